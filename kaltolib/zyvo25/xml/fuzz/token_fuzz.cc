// Tokenizes arbitrary input to its end or its first error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kaltolib/zyvo25/xml/decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kalto::xml::Decoder d(std::string_view(reinterpret_cast<const char*>(data), size));
  if (size > 0 && data[0] == 'L') {
    d.Strict = false;
    d.AutoClose = {"br", "p"};
  }
  for (size_t i = 0; i <= size; ++i) {
    auto t = d.Token();
    if (!t) break;
  }
  return 0;
}
