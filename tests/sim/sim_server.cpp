/*
 * Runs the Python simulator as a child process and talks to it over plain HTTP. Start spawns it
 * with pipes on its standard input and output, waits for one JSON line that tells its ports, URLs
 * and certificates, and writes the HTTPS certificate to a temporary file. Control wraps Http,
 * which opens a new connection per call. Stop closes the input pipe, waits for the exit, kills if
 * needed and removes the temporary folder.
 */
#include "tests/sim/sim_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

extern char** environ;

namespace zelc::testsim {
namespace {

#ifndef ZELC_SIM_BUILD_DIR
#define ZELC_SIM_BUILD_DIR ""
#endif
#ifndef ZELC_SIM_PYTHON
// A bare name is enough, since posix_spawnp searches PATH.
#define ZELC_SIM_PYTHON "python3"
#endif

constexpr int kStartTimeoutMs = 30000;

// Reads errno when called, so it has to come before any other call that may change it.
Error Errno(std::string_view what) { return Error(std::string(what) + ": " + std::strerror(errno)); }

// Reads one line from fd within the time limit.
Result<std::string> ReadLine(int fd, int timeoutMs) {
  std::string line;
  // One deadline covers the whole line, so output that trickles in does not extend the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail("simulator start line did not come in time");
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errno("poll"));
    }
    // A timed-out poll goes round once more, and the check at the top reports it.
    if (n == 0) continue;
    char c;
    // One byte at a time, so nothing after the newline is taken out of the pipe.
    ssize_t r = ::read(fd, &c, 1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Errno("read"));
    }
    if (r == 0) return Fail("simulator exited before it was ready");
    if (c == '\n') return line;
    line.push_back(c);
  }
}

// Polls every 10 ms, as waitpid has no timeout, and reaps the child when it has ended. ECHILD
// counts as ended too: there is no such child left to wait for.
bool WaitExit(pid_t pid, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::string SimDir() {
  // A variable that is set but empty counts as unset.
  if (const char* d = std::getenv("ZELC_SIM_DIR"); d && *d) return d;
  if (const char* s = std::getenv("ZELC_SOURCE_DIR"); s && *s) return std::string(s) + "/tests/sim";
  return ZELC_SIM_BUILD_DIR;
}

// Until the child runs, each failure closes its descriptors by hand. From then on the SimServer
// owns them, and an early return stops the simulator through the destructor.
Result<std::unique_ptr<SimServer>> SimServer::Start(const SimOptions& opts) {
  std::string script = SimDir() + "/korvane_sim.py";
  if (!std::filesystem::exists(script)) return Fail("simulator not found at " + script);
  std::vector<std::string> args = {ZELC_SIM_PYTHON, script};
  if (!opts.fixture.empty()) {
    args.push_back("--fixture");
    args.push_back(opts.fixture);
  }
  args.insert(args.end(), opts.args.begin(), opts.args.end());
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change before the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Named from the child's side: in feeds its standard input, out takes its standard output.
  // Close-on-exec keeps the write end of in out of other programs the test starts; a copy there
  // would keep the simulator's input open after Stop closes it.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return Fail(Errno("pipe"));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return Fail(Errno("pipe"));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The duplicates on 0 and 1 do not carry close-on-exec, so they survive into the simulator.
  // Standard error stays that of the test.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  // The child's ends are closed in this process next. If out[1] stayed open here, ReadLine would
  // get no end of file from a simulator that died and would wait out its full time.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    // posix_spawnp returns its error code, so it is put in errno for Errno to describe.
    errno = rc;
    return Fail(Errno(std::string("starting ") + ZELC_SIM_PYTHON));
  }
  std::unique_ptr<SimServer> s(new SimServer());
  s->pid_ = pid;
  s->stdinFd_ = in[1];
  s->stdoutFd_ = out[0];
  auto line = ReadLine(s->stdoutFd_, kStartTimeoutMs);
  if (!line) return Fail(line.error());
  // A missing key, a value of the wrong type and text that is not JSON all throw nlohmann
  // exceptions, so one handler covers them.
  try {
    auto j = nlohmann::json::parse(*line);
    SimInfo& i = s->info_;
    i.host = j.at("host").get<std::string>();
    i.httpsPort = j.at("https_port").get<int>();
    i.httpPort = j.at("http_port").get<int>();
    i.httpsUrl = j.at("https_url").get<std::string>();
    i.httpUrl = j.at("http_url").get<std::string>();
    i.thumbprintSha1 = j.at("thumbprint_sha1").get<std::string>();
    i.thumbprintSha256 = j.at("thumbprint_sha256").get<std::string>();
    i.certPem = j.at("cert_pem").get<std::string>();
    i.stsCertPem = j.at("sts_cert_pem").get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string("simulator start line is not what was expected: ") + e.what());
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "simcert-XXXXXX").string();
  // mkdtemp overwrites the X characters in place, so tmpl holds the real path afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(Errno("mkdtemp"));
  s->tmpDir_ = tmpl;
  s->certFile_ = s->tmpDir_ + "/sim.pem";
  // The temporary stream is closed at the end of this statement, so the file is complete before a
  // caller gets its path.
  std::ofstream(s->certFile_) << s->info_.certPem;
  return s;
}

// Each resource is reset once released, so a second call, such as the destructor's after an
// explicit Stop, does nothing.
void SimServer::Stop() {
  if (stdinFd_ >= 0) {
    ::close(stdinFd_);  // the simulator stops when its input closes
    stdinFd_ = -1;
  }
  if (pid_ > 0) {
    // Up to 5 s for an orderly exit, then SIGKILL and another wait to reap the child, so no zombie
    // is left.
    if (!WaitExit(pid_, 5000)) {
      ::kill(pid_, SIGKILL);
      WaitExit(pid_, 5000);
    }
    pid_ = -1;
  }
  if (stdoutFd_ >= 0) {
    ::close(stdoutFd_);
    stdoutFd_ = -1;
  }
  if (!tmpDir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(tmpDir_, ec);
    tmpDir_.clear();
  }
}

SimServer::~SimServer() { Stop(); }

Result<HttpReply> SimServer::Http(std::string_view method, std::string_view path, std::string_view body,
                                  const std::vector<std::string>& headers) const {
  // A colon in the host means an IPv6 address.
  int fd = ::socket(info_.host.find(':') != std::string::npos ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errno("socket"));
  // Closes the socket on every return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Only against a simulator that hangs: a call that does real work (an
  // import laying out an appliance) answered after more than 30 s beside a
  // loaded machine.
  timeval tv{300, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc;
  if (info_.host.find(':') != std::string::npos) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(info_.httpPort));
    ::inet_pton(AF_INET6, info_.host.c_str(), &a.sin6_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(info_.httpPort));
    ::inet_pton(AF_INET, info_.host.c_str(), &a.sin_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) return Fail(Errno("connecting to the simulator"));
  // Connection: close makes the end of the stream mark the end of the answer, so the read loop
  // runs until recv gives 0 and does not look at Content-Length.
  std::string req = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: " + info_.host +
                    "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  // Each entry is a whole "Name: value" line without its line end.
  for (const auto& h : headers) req += h + "\r\n";
  req += "\r\n";
  req.append(body);
  for (size_t off = 0; off < req.size();) {
    ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errno("sending to the simulator"));
    }
    off += static_cast<size_t>(n);
  }
  std::string raw;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errno("reading from the simulator"));
    }
    if (n == 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  auto end = raw.find("\r\n\r\n");
  if (raw.compare(0, 5, "HTTP/") != 0 || end == std::string::npos) return Fail("malformed HTTP answer");
  HttpReply r;
  auto sp = raw.find(' ');
  // In "HTTP/1.1 200 OK" the first space is at 8, and atoi reads from 9 up to the next non-digit:
  // 200. The status line also stays as the first line of r.headers.
  r.status = std::atoi(raw.c_str() + sp + 1);
  r.headers = raw.substr(0, end);
  r.body = raw.substr(end + 4);
  return r;
}

Result<std::string> SimServer::Control(std::string_view name, std::string_view jsonArgs) const {
  auto r = Http("POST", "/_sim/" + std::string(name), jsonArgs, {"Content-Type: application/json"});
  if (!r) return Fail(r.error());
  try {
    auto j = nlohmann::json::parse(r->body);
    // The "ok" member decides, not the HTTP status, and an answer without it counts as failed. The
    // error text falls back to the whole body.
    if (!j.value("ok", false)) return Fail("control " + std::string(name) + ": " + j.value("error", r->body));
    // A missing "result" is read as null, so the caller gets the text "null".
    return j["result"].dump();
  } catch (const nlohmann::json::exception& e) {
    return Fail("control " + std::string(name) + " answered no JSON: " + e.what());
  }
}

}  // namespace zelc::testsim
