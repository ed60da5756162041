#include "tests/tlsservers/tlsservers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "server/util/certificates/certificates.h"
#include "tests/testutil/testutil.h"

extern char** environ;

namespace zelc::testtls {

namespace {

// The program in its own process group, standard input from the descriptor
// (or nothing), output and error to the other (or nowhere).
Result<pid_t> Spawn(std::vector<std::string> args, int log, int in = -1) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in >= 0) posix_spawn_file_actions_adddup2(&fa, in, 0);
  else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (log >= 0) posix_spawn_file_actions_adddup2(&fa, log, 1);
  else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&at, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, &at, argv.data(), environ);
  posix_spawnattr_destroy(&at);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return Fail(Error::FromErrno("posix_spawnp", args[0], rc));
  return pid;
}

std::string ReadFrom(int fd) {
  std::string out;
  char buf[4096];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, size_t(n));
    at += n;
  }
}

// The port a program bound itself (port 0) and wrote to its log after the
// marker, as "<marker><port>\n"; waits until the line is whole or the
// program has ended (bounded against a broken start).
Result<int> ReportedPort(pid_t pid, int log, const std::string& marker, const std::string& what) {
  for (int i = 0; i < 3000; ++i) {
    std::string text = ReadFrom(log);
    if (auto at = text.find(marker); at != std::string::npos) {
      size_t from = at + marker.size(), to = from;
      while (to < text.size() && std::isdigit(static_cast<unsigned char>(text[to]))) ++to;
      if (to < text.size() && to > from && text[to] == '\n') {
        int port = std::atoi(text.substr(from, to - from).c_str());
        if (port > 0 && port < 65536) return port;
        return Fail(what + " reported no port: " + text.substr(at, to - at));
      }
    }
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return Fail(what + " ended before it listened: " + text);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Fail(what + " did not listen in time: " + ReadFrom(log));
}

void StopGroup(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

ClosedPort::ClosedPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port_ = ntohs(a.sin_port);
  }
}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<SServer>> SServer::Start(const std::string& dir, SServerOptions opts) {
  std::unique_ptr<SServer> s(new SServer());
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::string cert = opts.certFile, key = opts.keyFile;
  if (cert.empty()) {
    const auto now = std::chrono::system_clock::now();
    auto made = opts.expired ? util::certificates::GenerateSelfSigned("localhost", now - std::chrono::hours(48),
                                                                       now - std::chrono::hours(1))
                             : util::certificates::GenerateSelfSigned("localhost", now - std::chrono::hours(1),
                                                                       now + std::chrono::hours(1));
    if (!made) return Fail(made.error());
    s->cert_ = made->first;
    cert = dir + "/cert.pem";
    key = dir + "/key.pem";
    testutil::WriteFile(cert, made->first);
    testutil::WriteFile(key, made->second);
  }
  // A log of its own: several servers may share the folder.
  std::string logPath = dir + "/s_server.XXXXXX.log";
  Fd log{::mkostemps(logPath.data(), 4, O_CLOEXEC)};
  if (log.fd < 0) return Fail(Error::FromErrno("mkostemps", logPath, errno));
  // Port 0: the kernel's choice, which s_server prints as "ACCEPT <address>"
  // (so no -quiet).
  std::vector<std::string> args{"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert, "-key", key};
  if (opts.www) args.push_back("-www");
  args.insert(args.end(), opts.extra.begin(), opts.extra.end());
  // Its input a pipe that stays open while the object lives: s_server ends
  // at its input's end (with the test process, too), and without -quiet it
  // would end at once on /dev/null.
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return Fail(Error::FromErrno("pipe2", "", errno));
  Fd readEnd{in[0]};
  s->input_ = in[1];
  auto pid = Spawn(std::move(args), log.fd, readEnd.fd);
  if (!pid) return Fail(pid.error());
  s->pid_ = *pid;
  auto port = ReportedPort(s->pid_, log.fd, "ACCEPT 127.0.0.1:", "openssl s_server");
  if (!port) return Fail(port.error());
  s->port_ = *port;
  return s;
}

SServer::~SServer() {
  StopGroup(pid_);
  if (input_ >= 0) ::close(input_);
}

Result<std::unique_ptr<Stalled>> Stalled::Start() {
  std::unique_ptr<Stalled> s(new Stalled());
  Fd log{::memfd_create("socat.log", MFD_CLOEXEC)};
  if (log.fd < 0) return Fail(Error::FromErrno("memfd_create", "socat.log", errno));
  // One child per connection, reading it into /dev/null: nothing goes back.
  // -d -d logs the port the kernel gave ("listening on AF=2 <address>").
  auto pid = Spawn({"socat", "-d", "-d", "-u", "TCP-LISTEN:0,bind=127.0.0.1,fork", "OPEN:/dev/null"}, log.fd);
  if (!pid) return Fail(pid.error());
  s->pid_ = *pid;
  auto port = ReportedPort(s->pid_, log.fd, "listening on AF=2 127.0.0.1:", "socat");
  if (!port) return Fail(port.error());
  s->port_ = *port;
  return s;
}

Stalled::~Stalled() { StopGroup(pid_); }

}  // namespace zelc::testtls
