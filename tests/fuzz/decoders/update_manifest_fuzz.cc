// Any bytes as an update manifest: the decode fails or gives a manifest
// whose header normalises without a fault.
#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "server/upgrade/manifest/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = zelc::upgrade::manifest::Decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (m) (void)m->ParseUpdate(zelc::Context::Background());
  return 0;
}
