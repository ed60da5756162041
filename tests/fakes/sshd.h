// An OpenSSH server for tests, in a network namespace made by the test and
// in a private root of its own (a mount namespace: tmpfs root, read-only
// binds of /usr, /etc, /dev and /proc, writable /storage, /tmp, /root), so
// whatever a client copies lands there and the machine stays untouched.
//
//   auto ns = zelc::fakes::NetNamespace::New();
//   auto sshd = zelc::fakes::SshTarget::Start(*ns, "192.0.2.5");
//   if (!sshd) GTEST_SKIP() << "no sshd";
//   // ssh -i sshd->KeyFile() -o UserKnownHostsFile=sshd->KnownHosts() root@192.0.2.5
//   std::ifstream(sshd->Root() + "/etc/x");   // what the target holds
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "tests/fakes/namespaces.h"

namespace zelc::fakes {

class SshTarget {
 public:
  // Brings the address up on the loopback interface of ns and starts sshd on
  // port 22 there; waits until it listens. nullptr when that fails (no
  // sshd, no permission).
  static std::unique_ptr<SshTarget> Start(NetNamespace& ns, const std::string& address);
  ~SshTarget();
  SshTarget(const SshTarget&) = delete;
  SshTarget& operator=(const SshTarget&) = delete;

  // A short private folder of the test (also fits a control socket path).
  const std::string& Base() const { return base_; }
  // The client key that logs in as root, and the pinned known-hosts file.
  std::string KeyFile() const { return base_ + "/id_ecdsa"; }
  std::string KnownHosts() const { return base_ + "/known_hosts"; }
  // A known-hosts file that pins a different host key.
  std::string WrongKnownHosts() const { return base_ + "/wrong_known_hosts"; }
  // The server's root as this process sees it ("/proc/<pid>/root").
  std::string Root() const;
  // The server's log so far.
  std::string Log() const;

 private:
  SshTarget() = default;
  NetNamespace* ns_ = nullptr;
  pid_t pid_ = -1;
  std::string base_;
};

}  // namespace zelc::fakes
