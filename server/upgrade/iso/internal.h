// What the manager and the validator share inside the payload staging.
#pragma once

#include <string>

#include "base/result.h"
#include "server/upgrade/iso/iso.h"

namespace zelc::upgrade::iso::detail {

// The whole of a regular file of at most limit bytes.
Result<std::string> ReadSmall(const std::string& path, size_t limit = kMaxSmallFile);
bool PathExists(const std::string& path);
// M joined with rel, when the path names something inside the image M
// (no "..", no link leaves it); "does not exist" when it names nothing.
Result<std::string> Confined(const std::string& mountPoint, const std::string& rel);

// The image's "iso-manifest.json": every value a string.
struct ISOManifest {
  std::vector<std::pair<std::string, std::string>> entries;
  std::string Get(std::string_view key) const;
};
Result<ISOManifest> ReadISOManifest(const std::string& mountPoint);

// Empty members of h take the service's own.
Hooks Complete(Hooks h);

}  // namespace zelc::upgrade::iso::detail
