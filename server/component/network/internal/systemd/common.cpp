#include <sys/stat.h>

#include "server/component/network/internal/systemd/systemd.h"
#include "server/util/file/file.h"

namespace zelc::component::network::internal::systemd {

std::string systemdFileName(std::string_view rel) { return util::file::Name("/etc/systemd", rel); }

Result<Loaded> loadConfig(std::string_view pattern, std::string_view ifName) {
  std::string rel(pattern);
  if (size_t at = rel.find("%s"); at != std::string::npos) rel.replace(at, 2, ifName);
  Loaded l{cfg::New(systemdFileName(rel)), false};
  auto existed = l.file.Load();
  if (!existed) return Fail(existed.error());
  l.existed = *existed;
  return l;
}

std::string_view getLoadConfigNetFile(std::string_view ifName) {
  struct stat st;
  if (ifName == "eth0" && ::stat(util::file::Name(kKrhaAware).c_str(), &st) == 0) return kManualNetFilePattern;
  return kNetFilePattern;
}

}  // namespace zelc::component::network::internal::systemd
