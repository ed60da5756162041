#include "tests/fakes/namespaces.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include "tests/testutil/child.h"

namespace zelc::fakes {

namespace {

int Status(int rc) { return rc == -1 || !WIFEXITED(rc) ? -1 : WEXITSTATUS(rc); }

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

std::unique_ptr<NetNamespace> NetNamespace::New() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return nullptr;
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(p[0]);
    ::close(p[1]);
    return nullptr;
  }
  if (pid == 0) {
    // Only async-signal-safe calls here: the test may have threads.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    char ok = ::unshare(CLONE_NEWNET) == 0 ? '1' : '0';
    if (::write(p[1], &ok, 1) != 1 || ok != '1') ::_exit(1);
    ::execl("/bin/sleep", "sleep", "infinity", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(p[1]);
  char ok = '0';
  ssize_t n;
  do {
    n = ::read(p[0], &ok, 1);
  } while (n < 0 && errno == EINTR);
  ::close(p[0]);
  std::unique_ptr<NetNamespace> ns(new NetNamespace(pid));
  if (n != 1 || ok != '1' || ns->Run("ip link set lo up") != 0) return nullptr;
  return ns;
}

NetNamespace::~NetNamespace() {
  for (pid_t p : spawned_) testutil::StopChild(p);
  ::kill(holder_, SIGKILL);
  int st;
  ::waitpid(holder_, &st, 0);
}

std::string NetNamespace::Path() const { return "/proc/" + std::to_string(holder_) + "/ns/net"; }

int NetNamespace::Run(const std::string& shellCommand) const {
  std::string cmd = "nsenter --net=" + Path() + " sh -c " + Quote(shellCommand);
  return Status(std::system(cmd.c_str()));
}

bool NetNamespace::Listens(int port, const std::string& ipv4) const {
  // Lines of "sl local_address rem_address st ...": the local address as
  // hex digits and the port, state 0A a listening socket. IPv4 addresses
  // are printed as the 32-bit word in this machine's byte order.
  char want[16] = "";
  if (!ipv4.empty()) {
    in_addr a{};
    if (::inet_pton(AF_INET, ipv4.c_str(), &a) != 1) return false;
    std::snprintf(want, sizeof want, "%08X", a.s_addr);
  }
  char portHex[8];
  std::snprintf(portHex, sizeof portHex, "%04X", port);
  const std::string base = "/proc/" + std::to_string(holder_) + "/net/";
  for (const char* table : {"tcp", "tcp6"}) {
    if (*want != '\0' && std::string_view(table) == "tcp6") break;
    std::ifstream in(base + table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      char local[64], remote[64], state[8];
      if (std::sscanf(line.c_str(), " %*[^:]: %63s %63s %7s", local, remote, state) != 3) continue;
      std::string_view l(local);
      const auto colon = l.rfind(':');
      if (colon == std::string_view::npos || std::string_view(state) != "0A") continue;
      if (l.substr(colon + 1) != portHex) continue;
      if (*want == '\0' || l.substr(0, colon) == want) return true;
    }
  }
  return false;
}

std::string NetNamespace::Output(const std::string& shellCommand) const {
  std::string cmd = "nsenter --net=" + Path() + " sh -c " + Quote(shellCommand) + " 2>/dev/null";
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

pid_t NetNamespace::Spawn(const std::vector<std::string>& argv, const std::string& outputFile) {
  std::vector<std::string> args = {"nsenter", "--net=" + Path()};
  args.insert(args.end(), argv.begin(), argv.end());
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execvp(cargs[0], cargs.data());
    ::_exit(127);
  }
  ::close(out);
  if (pid > 0) spawned_.push_back(pid);
  return pid;
}

int NetNamespace::StopSpawned(pid_t pid) {
  std::erase(spawned_, pid);
  // A program may miss one SIGTERM (nginx without its master process).
  const int st = testutil::StopChild(pid);
  return st < 0 ? -1 : Status(st);
}

bool AddVeth(const NetNamespace& a, const std::string& aName, const NetNamespace& b, const std::string& bName,
             const std::string& aMAC) {
  std::string cmd = "ip link add " + aName + (aMAC.empty() ? "" : " address " + aMAC) + " type veth peer name " +
                    bName + " netns " + std::to_string(b.HolderPid()) + " && ip link set " + aName + " up";
  return a.Run(cmd) == 0 && b.Run("ip link set " + bName + " up") == 0;
}

ThreadIn::ThreadIn(const NetNamespace& ns) {
  saved_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int fd = ::open(ns.Path().c_str(), O_RDONLY | O_CLOEXEC);
  ok_ = saved_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
  if (fd >= 0) ::close(fd);
  // What the thread does next would reach the machine's own network.
  if (!ok_) ADD_FAILURE() << "could not enter the network namespace " << ns.Path();
}

ThreadIn::~ThreadIn() {
  if (saved_ < 0) return;
  if (ok_) (void)::setns(saved_, CLONE_NEWNET);
  ::close(saved_);
}

}  // namespace zelc::fakes
