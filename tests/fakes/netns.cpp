/*
 * Network namespaces are told apart by the text of their /proc links: the link read before main is
 * put in the environment, and the guard compares the calling thread's link with that record. The
 * guard stands in front of the dnsmasq launch, so a refused object never gets a child process.
 * Entering a namespace is tracked per thread, and the hosts-file helper builds on it before it
 * binds its own file over /etc/hosts.
 */
#include "tests/fakes/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

extern char** environ;

namespace zelc::fakes {

namespace {

std::string NamespaceOf(const char* link) {
  // readlink does not terminate the buffer, so the string is built from the returned length.
  char buf[64];
  ssize_t n = ::readlink(link, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Before main, so before any test moved a thread elsewhere. A test process
// started by another keeps the first one's record.
const std::string kMachine = [] {
  std::string own = NamespaceOf("/proc/self/ns/net");
  if (!own.empty()) ::setenv("ZELC_TEST_MACHINE_NETNS", own.c_str(), 0);
  return own;
}();

}  // namespace

std::string MachineNetNamespace() {
  const char* v = std::getenv("ZELC_TEST_MACHINE_NETNS");
  return v && *v ? std::string(v) : kMachine;
}

bool InMachineNetNamespace() {
  // Threads of one process can be in different namespaces, hence thread-self rather than self,
  // which would show the main thread's.
  std::string here = NamespaceOf("/proc/thread-self/ns/net");
  // Unreadable counts as inside: the guard errs towards refusing.
  return here.empty() || here == MachineNetNamespace();
}

bool RefuseMachineNetNamespace(const std::string& what) {
  if (!InMachineNetNamespace()) return true;
  ADD_FAILURE() << "refused " << what << " in the machine's own network namespace "
                << NamespaceOf("/proc/thread-self/ns/net")
                << ": run it in a namespace the test made (fakes::NetNamespace, ThreadIn, EnterNetNamespace)";
  return false;
}

bool EnterNetNamespace() {
  thread_local bool inside = false;
  if (inside) return true;
  if (::unshare(CLONE_NEWNET) != 0) return false;
  // Runs after unshare because the shell inherits the calling thread's namespace, and lo starts
  // down in a new one.
  if (std::system("ip link set lo up") != 0) return false;
  inside = true;
  return true;
}

ThreadHosts::ThreadHosts(const std::string& lines) {
  if (!EnterNetNamespace() || !mount_.ok()) return;
  std::string path = (std::filesystem::temp_directory_path() / "zelc-hosts-XXXXXX").string();
  int fd = ::mkstemp(path.data());
  if (fd < 0) return;
  // mkstemp creates the file with mode 0600; 0644 lets programs under other users read the names
  // too.
  bool written = ::fchmod(fd, 0644) == 0 && ::write(fd, lines.data(), lines.size()) == ssize_t(lines.size());
  ::close(fd);
  // The mount keeps the file for as long as the namespace lives.
  ok_ = written && mount_.Bind(path, "/etc/hosts");
  ::unlink(path.c_str());
}

Dnsmasq::Dnsmasq(std::string address, std::vector<std::string> options) {
  if (!RefuseMachineNetNamespace("dnsmasq on " + address)) return;
  std::vector<std::string> args = {"dnsmasq",        "--no-daemon", "--conf-file=/dev/null", "--no-resolv",
                                   "--no-hosts",     "--bind-interfaces", "--listen-address=" + address,
                                   "--port=53",      "--pid-file=", "--user=root", "--log-facility=/dev/null"};
  for (auto& o : options) args.push_back(std::move(o));
  std::vector<char*> argv;
  // These pointers lead into the strings of args, so args must not change from here until the
  // spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, "dnsmasq", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return;
  pid_ = pid;
  // dig exits with 0 on any reply, even one saying the name does not exist, so the probe needs no
  // record.
  std::string probe = "dig @" + address + " +time=1 +tries=1 +short zelc-probe.invalid >/dev/null 2>&1";
  for (int i = 0; i < 50; ++i) {
    if (std::system(probe.c_str()) == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
}

Dnsmasq::~Dnsmasq() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int st;
  ::waitpid(pid_, &st, 0);
}

}  // namespace zelc::fakes
