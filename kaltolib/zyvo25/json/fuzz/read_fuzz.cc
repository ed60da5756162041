// Reads arbitrary input with the API's settings into a few targets, then
// writes what was read and reads it again: the second read must succeed and
// give the same text once more.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kaltolib/zyvo25/types/json_codec.h"

namespace {

template <class T>
void RoundTrip(std::string_view in) {
  T v;
  if (!kalto::types::NewJSONDecoder(in).Decode(&v)) return;
  std::string out;
  if (!kalto::types::NewJSONEncoder(&out).Encode(v)) return;  // no text form (a year past 9999, NaN)
  T back;
  if (auto st = kalto::types::NewJSONDecoder(out).Decode(&back); !st) {
    fprintf(stderr, "re-read failed: %s\n%s\n", st.error().Text().c_str(), out.c_str());
    abort();
  }
  std::string again;
  if (!kalto::types::NewJSONEncoder(&again).Encode(back) || again != out) {
    fprintf(stderr, "second write differs:\n%s%s", out.c_str(), again.c_str());
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: RoundTrip<kalto::xml::Any>(in); break;
    case 1: RoundTrip<kalto::types::LocalizedMethodFault>(in); break;
    case 2: RoundTrip<kalto::types::TaskInfo>(in); break;
    default: RoundTrip<kalto::types::ObjectContent>(in); break;
  }
  return 0;
}
