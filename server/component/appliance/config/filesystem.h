// A mounted file system as the upgrade keeps it in its configuration values
// (JSON) and as the mount errors carry it.
//
//   config::FileSystem fs{"nfs4", "rw,vers=4.1", "nas:/share", "/storage/share"};
//   auto list = config::FileSystemsFromJSON(R"([{"type": "nfs4", ...}])");
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zelc::component::appliance::config {

struct FileSystem {
  std::string Type;     // as mount and findmnt name it, for example "nfs4"
  std::string Options;  // comma-separated, as findmnt prints them
  std::string Source;   // the mounted device or remote share
  std::string Target;   // the mount point

  // "{nfs4 rw nas:/share /mnt}": the fields in order, as errors and logs
  // show it.
  std::string String() const;
  friend bool operator==(const FileSystem&, const FileSystem&) = default;
};

inline constexpr size_t kMaxFileSystemsJSONBytes = 4 << 20;
inline constexpr size_t kMaxFileSystems = 4096;

std::string ToJSON(const std::vector<FileSystem>& list);
Result<std::vector<FileSystem>> FileSystemsFromJSON(std::string_view text);

}  // namespace zelc::component::appliance::config
