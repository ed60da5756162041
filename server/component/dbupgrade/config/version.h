// The version of the database engine: Major is server_version_num / 100
// (1400 for 14.x, 906 for 9.6), Patch the rest. The zero Version is the
// engine installed as current.
//
//   Version v{1400, 5};
//   v.CmdPath("bin/pg_ctl");   // "/opt/tarvik/zpostgres/14/bin/pg_ctl" (under the root prefix)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelc::component::dbupgrade::config {

inline constexpr std::string_view kEngineRoot = "/opt/tarvik/zpostgres";

struct Version {
  int64_t Major = 0;
  int64_t Patch = 0;

  static Version FromNum(int64_t serverVersionNum) { return {serverVersionNum / 100, serverVersionNum % 100}; }
  bool IsZero() const { return Major == 0 && Patch == 0; }
  // "14" for 1400, "9.6" for 906.
  std::string FilePathPart() const;
  // The engine's file under its version's folder ("current" for zero).
  std::string CmdPath(std::string_view rel) const;
  // "major.patch=1400.5".
  std::string String() const;
  friend bool operator==(const Version&, const Version&) = default;
};

}  // namespace zelc::component::dbupgrade::config
