/*
 * Runs nginx as a private file server for one test. Start finds the program, refuses the machine's
 * own network namespace, writes a configuration into a new temporary folder and forks nginx. It
 * then tries the port until a connection succeeds, nginx exits or 20 s pass. The destructor ends
 * nginx and removes the folder, also when Start fails halfway.
 */
#include "tests/sim/webdav.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace zelc::testsim {
namespace {

// Whether the calling thread is still in the network namespace the test
// process started in, as the namespace guard of tests/fakes records it.
bool InMachineNetNamespace() {
  const char* machine = std::getenv("ZELC_TEST_MACHINE_NETNS");
  char buf[64];
  // Read through thread-self because a network namespace belongs to a thread, not to the whole
  // process. readlink adds no NUL, so the length is passed on below.
  ssize_t n = ::readlink("/proc/thread-self/ns/net", buf, sizeof buf);
  // When the link cannot be read, or the variable is unset, the answer is true and Start refuses.
  if (n <= 0) return true;
  std::string here(buf, static_cast<size_t>(n));
  return machine == nullptr || here == machine;
}

// Makes a real connection and drops it at once; success shows that something is listening on the
// port.
bool Accepts(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

constexpr int kPort = 8080;

const char* Nginx() {
  for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return nullptr;
}

}  // namespace

Result<std::unique_ptr<WebDav>> WebDav::Start(const WebDavOptions& opts) {
  const char* bin = Nginx();
  if (bin == nullptr) return Fail("nginx is not installed (scripts/deps.sh installs nginx-light)");
  // nginx listens only on a port of its configuration's: a fixed one, so
  // only in the test's own network namespace, where no other run has it.
  if (InMachineNetNamespace()) {
    return Fail("the WebDAV server listens on a fixed port: start it in a network namespace of the test's own "
                "(fakes::EnterNetNamespace, ThreadIn)");
  }
  std::unique_ptr<WebDav> w(new WebDav());
  // An array, not a pointer to a literal, since mkdtemp writes the final name into it.
  char tmpl[] = "/tmp/zelc-webdav-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return Fail(std::string("mkdtemp: ") + std::strerror(errno));
  w->dir_ = tmpl;
  w->root_ = w->dir_ + "/www";
  std::filesystem::create_directories(w->root_);
  std::filesystem::create_directories(w->dir_ + "/tmp");
  w->port_ = kPort;
  std::string conf = w->dir_ + "/nginx.conf";
  {
    // The stream closes at the end of this block, before the fork, so nginx reads a complete file.
    std::ofstream f(conf);
    const std::string& d = w->dir_;
    // The pid file, log and temporary paths all lie in the test's folder and go away with it. When
    // started as root the workers stay root; under another user they could not enter the folder,
    // which mkdtemp makes with mode 0700.
    f << "worker_processes 1;\n"
      << (::geteuid() == 0 ? "user root;\n" : "")
      << "pid " << d << "/nginx.pid;\nerror_log " << d << "/error.log;\n"
      << "events { worker_connections 64; }\n"
      << "http {\n  access_log off;\n  client_max_body_size 0;\n"
      << "  client_body_temp_path " << d << "/tmp;\n  proxy_temp_path " << d << "/tmp;\n"
      << "  fastcgi_temp_path " << d << "/tmp;\n  uwsgi_temp_path " << d << "/tmp;\n"
      << "  scgi_temp_path " << d << "/tmp;\n"
      << "  server {\n    listen 127.0.0.1:" << w->port_ << ";\n    root " << w->root_ << ";\n"
      << "    location / { dav_methods PUT DELETE; create_full_put_path off; "
      << (opts.listFolders ? "autoindex on; " : "") << "}\n  }\n}\n";
  }
  // With "daemon off" nginx stays the forked process itself, so this pid is the one to signal and
  // wait for.
  pid_t pid = ::fork();
  if (pid < 0) return Fail(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::execl(bin, bin, "-p", w->dir_.c_str(), "-c", conf.c_str(), "-g", "daemon off;", static_cast<char*>(nullptr));
    // Reached only when exec fails. _exit skips the exit handlers and buffered output copied from
    // the test process, and the loop below then finds the child gone.
    _exit(127);
  }
  w->pid_ = pid;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Accepts(w->port_)) return w;
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      // Already reaped, so the destructor must not signal a number the system may have given to
      // another process.
      w->pid_ = -1;
      return Fail("nginx did not start (see its error.log)");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Fail("nginx did not start listening in time");
}

WebDav::~WebDav() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // Waits for nginx to end before the folder is removed, as it may still be writing there.
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

// The path is appended as it is, so it has to begin with a slash.
std::string WebDav::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace zelc::testsim
