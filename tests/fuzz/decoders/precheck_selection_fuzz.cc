// Any bytes as the precheck selection file: the decode fails or gives the
// disabled identifiers, each a key of the file's "disabled" object.
#include <cstdint>
#include <string_view>

#include "server/component/upgradeprecheck/internal/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)zelc::component::upgradeprecheck::internal::DecodeSelection(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
