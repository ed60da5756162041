// Any bytes as a compatibility bundle: the decode fails or gives a document
// whose encoding decodes to the same document.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/interop/datamodel/bundle.h"

namespace dm = zelc::interop::datamodel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = dm::DecodeProductInterop(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc) return 0;
  const std::string once = dm::EncodeProductInterop(*doc);
  auto back = dm::DecodeProductInterop(once);
  if (!back || dm::EncodeProductInterop(*back) != once) std::abort();
  return 0;
}
