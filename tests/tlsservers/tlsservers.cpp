#include "tests/tlsservers/tlsservers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "server/util/certificates/certificates.h"
#include "tests/testutil/testutil.h"

extern char** environ;

namespace zelc::testtls {

namespace {

bool CanConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The program in its own process group, output to log (or nowhere).
Result<pid_t> Spawn(std::vector<std::string> args, const std::string& log) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.empty() ? "/dev/null" : log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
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

// Until the port takes connections or the program has ended.
Status Ready(pid_t pid, int port, const std::string& what) {
  for (int i = 0; i < 600; ++i) {
    if (CanConnect(port)) return Ok();
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return Fail(what + " ended before it listened");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Fail(what + " did not listen in time");
}

void StopGroup(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

Result<std::unique_ptr<SServer>> SServer::Start(const std::string& dir, SServerOptions opts) {
  const auto now = std::chrono::system_clock::now();
  auto made = opts.expired ? util::certificates::GenerateSelfSigned("localhost", now - std::chrono::hours(48),
                                                                     now - std::chrono::hours(1))
                           : util::certificates::GenerateSelfSigned("localhost", now - std::chrono::hours(1),
                                                                     now + std::chrono::hours(1));
  if (!made) return Fail(made.error());
  std::unique_ptr<SServer> s(new SServer());
  s->cert_ = made->first;
  testutil::WriteFile(dir + "/cert.pem", made->first);
  testutil::WriteFile(dir + "/key.pem", made->second);
  s->port_ = FreePort();
  auto pid = Spawn({"openssl", "s_server", "-quiet", "-www", "-accept", "127.0.0.1:" + std::to_string(s->port_),
                    "-cert", dir + "/cert.pem", "-key", dir + "/key.pem"},
                   dir + "/s_server.log");
  if (!pid) return Fail(pid.error());
  s->pid_ = *pid;
  if (auto st = Ready(s->pid_, s->port_, "openssl s_server"); !st) return Fail(st.error());
  return s;
}

SServer::~SServer() { StopGroup(pid_); }

Result<std::unique_ptr<Stalled>> Stalled::Start() {
  std::unique_ptr<Stalled> s(new Stalled());
  s->port_ = FreePort();
  // One child per connection, reading it into /dev/null: nothing goes back.
  auto pid = Spawn({"socat", "-u", "TCP-LISTEN:" + std::to_string(s->port_) + ",bind=127.0.0.1,reuseaddr,fork",
                    "OPEN:/dev/null"},
                   "");
  if (!pid) return Fail(pid.error());
  s->pid_ = *pid;
  if (auto st = Ready(s->pid_, s->port_, "socat"); !st) return Fail(st.error());
  return s;
}

Stalled::~Stalled() { StopGroup(pid_); }

}  // namespace zelc::testtls
