#include <string>
#include <vector>

#include "server/component/ssh/internal.h"
#include "server/component/ssh/ssh.h"
#include "server/util/file/file.h"

namespace zelc::component::ssh {

namespace file = util::file;

Status SetKnownHosts(const std::string& dir, const std::vector<HostKey>& keys,
                     const network::config::Interface& iface) {
  std::string hosts;
  for (const auto& a : iface.Address) {
    if (a.Type == network::config::kLoopback) continue;
    if (!hosts.empty()) hosts += ',';
    hosts += a.AsString();
  }
  std::vector<std::string> entries;
  for (const auto& k : keys) {
    if (k.PublicKey.size() != 1) continue;
    auto f = internal::Fields(k.PublicKey[0]);
    if (f.size() < 2) continue;
    entries.push_back(hosts + " " + f[0] + " " + f[1]);
  }
  std::string d = file::Name(dir);
  if (auto s = internal::MkdirAll(d, 0700); !s) return s;
  return file::Write(file::Name(dir, "known_hosts"), entries, 0600);
}

}  // namespace zelc::component::ssh
