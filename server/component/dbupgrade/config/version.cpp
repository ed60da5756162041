#include "server/component/dbupgrade/config/version.h"

#include <fmt/format.h>

#include "server/util/file/file.h"

namespace zelc::component::dbupgrade::config {

std::string Version::FilePathPart() const {
  if (Major >= 1000) return std::to_string(Major / 100);
  return fmt::format("{}.{}", Major / 100, Major % 100);
}

std::string Version::CmdPath(std::string_view rel) const {
  // Only the Major counts: a zero Major with a Patch still names "current".
  std::string part = Major == 0 ? "current" : FilePathPart();
  return util::file::Name(kEngineRoot, part, rel);
}

std::string Version::String() const { return fmt::format("major.patch={}.{}", Major, Patch); }

}  // namespace zelc::component::dbupgrade::config
