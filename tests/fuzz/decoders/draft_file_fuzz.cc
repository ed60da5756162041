// Any bytes as the draft file: the decode fails or gives a draft that
// encodes again, and decodes back to the same text; the log form never
// fails.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/upgrade/draft/draft_file.h"

namespace ud = zelc::upgrade::draft;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)ud::Redacted<ud::UpgradeDraftInfo>(text);
  auto d = ud::DecodeNative<ud::UpgradeDraftInfo>(text);
  if (!d) return 0;
  auto once = ud::EncodeNative(*d);
  if (!once) return 0;  // a decoded text that is no UTF-8 does not encode
  auto back = ud::DecodeNative<ud::UpgradeDraftInfo>(*once);
  if (!back) std::abort();
  auto twice = ud::EncodeNative(*back);
  if (!twice || *twice != *once) std::abort();
  return 0;
}
