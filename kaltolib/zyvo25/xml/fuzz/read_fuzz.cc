// Reads arbitrary input into API records, then writes and reads the result
// again: the second read must succeed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kaltolib/zyvo25/types/types.h"
#include "kaltolib/zyvo25/xml/decoder.h"
#include "kaltolib/zyvo25/xml/encoder.h"

namespace {

template <class T>
void RoundTrip(std::string_view in) {
  T v;
  kalto::xml::Decoder d(in);
  d.TypeFunc = kalto::types::TypeFunc();
  if (!d.DecodeElement(&v)) return;
  auto out = kalto::xml::Marshal(v);
  if (!out) return;  // values such as years past 9999 have no text form
  T back;
  kalto::xml::Decoder d2(*out);
  d2.TypeFunc = kalto::types::TypeFunc();
  if (auto st = d2.DecodeElement(&back); !st) {
    fprintf(stderr, "re-read failed: %s\n%s\n", st.error().Text().c_str(), out->c_str());
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: RoundTrip<kalto::types::RetrieveResult>(in); break;
    case 1: RoundTrip<kalto::types::LocalizedMethodFault>(in); break;
    case 2: RoundTrip<kalto::types::TaskInfo>(in); break;
    default: RoundTrip<kalto::types::HostSecret>(in); break;
  }
  return 0;
}
