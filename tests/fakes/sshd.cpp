/*
 * Starts a real sshd as a login target whose file system is its own: a shell script builds a root
 * on a tmpfs in a private mount namespace and then becomes sshd. Start first makes the keys, the
 * known_hosts files and the configuration in a temporary folder, adds the address to lo of the
 * given namespace, and spawns the script there. It returns once port 22 listens. The object keeps
 * a pointer to that namespace, which must therefore outlive it.
 */
#include "tests/fakes/sshd.h"

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace zelc::fakes {

namespace fs = std::filesystem;

namespace {

// Quotes a string as one shell word; a quote inside closes the word, adds an escaped quote and
// reopens it, so a'b becomes 'a'\''b'.
std::string Q(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string Read(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Builds the private root and execs sshd in it; runs as the spawned
// program, so sshd keeps the spawned pid.
constexpr const char* kScript = R"SH(set -e
R="$1"
mount -t tmpfs -o mode=755 tmpfs "$R"
for d in usr etc dev proc; do
  mkdir "$R/$d"
  mount --rbind "/$d" "$R/$d"
  mount -o remount,bind,ro "$R/$d" 2>/dev/null || true
done
for l in bin sbin lib lib64 lib32; do
  if [ -L "/$l" ]; then ln -s "$(readlink "/$l")" "$R/$l"; fi
done
mkdir -p "$R/storage/lifecycle/zelc/.tmpfiles" "$R/tmp" "$R/run/sshd" "$R/root/.ssh" "$R/hostkeys"
chmod 0700 "$R/storage/lifecycle/zelc/.tmpfiles" "$R/root" "$R/root/.ssh"
chmod 1777 "$R/tmp"
cp "$2/id_ecdsa.pub" "$R/root/.ssh/authorized_keys"
cp "$2/host_ecdsa" "$R/hostkeys/host_ecdsa"
chmod 0600 "$R/hostkeys/host_ecdsa"
cp "$2/sshd_config" "$R/sshd_config"
exec chroot "$R" /usr/sbin/sshd -D -e -f /sshd_config
)SH";

}  // namespace

std::unique_ptr<SshTarget> SshTarget::Start(NetNamespace& ns, const std::string& address) {
  if (::access("/usr/sbin/sshd", X_OK) != 0 || ::access("/usr/bin/ssh-keygen", X_OK) != 0) return nullptr;
  char tmpl[] = "/tmp/fsXXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return nullptr;
  std::unique_ptr<SshTarget> t(new SshTarget);
  t->ns_ = &ns;
  t->base_ = tmpl;
  const std::string b = t->base_;
  fs::create_directories(b + "/root");
  // The three key pairs are the client's login key, the server's host key, and an unrelated one
  // that the server never presents.
  for (const char* k : {"id_ecdsa", "host_ecdsa", "other_host"}) {
    if (std::system(("ssh-keygen -q -t ecdsa -N '' -f " + Q(b + "/" + k) + " >/dev/null 2>&1").c_str()) != 0) {
      return nullptr;
    }
  }
  auto pub = [&](const char* k) {
    std::string s = Read(b + "/" + k + ".pub");
    // Cuts at the second space: "type key user@host" becomes "type key", the form that follows the
    // address in a known_hosts line.
    return s.substr(0, s.find(' ', s.find(' ') + 1));  // type and key, no comment
  };
  std::ofstream(b + "/known_hosts") << address << " " << pub("host_ecdsa") << "\n";
  // Names the same address with the unrelated key, so a client checking against this file meets a
  // host key mismatch.
  std::ofstream(b + "/wrong_known_hosts") << address << " " << pub("other_host") << "\n";
  // One key exchange only: OpenSSH 9's first choice, the hybrid with
  // sntrup761, cost each connection about a third more CPU than
  // curve25519 alone, and the tests open dozens of connections each.
  std::ofstream(b + "/sshd_config") << "Port 22\nListenAddress " << address
                                    << "\nHostKey /hostkeys/host_ecdsa\nPermitRootLogin prohibit-password\n"
                                       "AuthorizedKeysFile /root/.ssh/authorized_keys\nPasswordAuthentication no\n"
                                       "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\nPidFile none\n"
                                       "MaxStartups 100\nMaxSessions 100\nKexAlgorithms curve25519-sha256\n";
  // A colon marks IPv6. nodad skips duplicate address detection, during which an address is
  // tentative and sshd could not bind to it yet.
  const std::string prefix = address.find(':') != std::string::npos ? "/128 nodad" : "/32";
  if (ns.Run("ip address add " + address + prefix + " dev lo") != 0) {
    return nullptr;
  }
  // After -c and the script, "sshd-root" becomes $0, the mount point $1 and the folder with keys
  // and configuration $2. Private propagation keeps the script's mounts out of the machine's mount
  // table. Each program execs the next, so the pid returned here ends up as sshd's.
  t->pid_ = ns.Spawn({"unshare", "--mount", "--propagation", "private", "sh", "-c", kScript, "sshd-root", b + "/root", b},
                     b + "/sshd.log");
  if (t->pid_ <= 0) return nullptr;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ns.Listens(22)) {
    // Gives up after 30 seconds, or at once when the child has ended, for example because a mount
    // in the script failed.
    if (std::chrono::steady_clock::now() > end || ::waitpid(t->pid_, nullptr, WNOHANG) == t->pid_) {
      // The log is printed now because returning destroys the object and with it the folder that
      // holds the log.
      std::fprintf(stderr, "sshd did not come up:\n%s\n", t->Log().c_str());
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return t;
}

SshTarget::~SshTarget() {
  // sshd is stopped before its folder is removed; its tmpfs goes away with the mount namespace
  // once no process uses it.
  if (pid_ > 0 && ns_ != nullptr) ns_->StopSpawned(pid_);
  std::error_code ec;
  if (!base_.empty()) fs::remove_all(base_, ec);
}

// The kernel resolves this link inside the process's own mount namespace, so the test can reach
// files on the tmpfs that its own mount table does not show. It works only while sshd runs.
std::string SshTarget::Root() const { return "/proc/" + std::to_string(pid_) + "/root"; }

std::string SshTarget::Log() const { return Read(base_ + "/sshd.log"); }

}  // namespace zelc::fakes
