// The real zelc for the load programs: laid out by scripts/sandbox.sh in a
// root of its own, in a network namespace of its own (run as root), with
// callers handed over as sessions of an earlier instance, so that the
// program's requests pass the authentication filter: by default root
// ("s-bench") and alice ("s-alice"), whose privileges only the Korvane
// server could grant (none here).
//
//   bench::SandboxedZelc z;
//   if (!z.Start(zelcPath, sourceDir, "task-creates")) return 1;
//   ... requests on z.socket (bench::Client), z.Status() ...
//   int rc = z.Stop();   // the service's exit status
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/serving/unix_http.h"

namespace bench {

class SandboxedZelc {
 public:
  std::filesystem::path root;
  std::string socket;
  pid_t pid = -1;
  // Set before Start, from a thread that outlives the service (main's):
  // the service is killed when that thread ends, a crash of the program
  // too, so that no service outlives it.
  bool dieWithParent = false;
  // Set before Start: the service's descriptor limit, soft and hard (so
  // that it cannot raise it); 0 leaves it the program's.
  long nofile = 0;
  // The header fields a request needs to pass as the handed-over caller.
  static constexpr const char* kSessionField = "tarvik-api-session-id: s-bench\r\n";
  static constexpr const char* kRootSession = "s-bench";
  static constexpr const char* kAliceSession = "s-alice";

  // A JSON request as the given session's caller.
  static std::string Request(const std::string& method, const std::string& path, const std::string& body,
                             const std::string& session = "s-bench") {
    return method + " " + path + " HTTP/1.1\r\nHost: localhost\r\ntarvik-api-session-id: " + session +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  // The handed-over sessions: identifier and user ("name" or "name@domain").
  using Sessions = std::vector<std::pair<std::string, std::string>>;

  // False, with the reason on standard error, when the service did not
  // come up.
  bool Start(const std::string& zelc, const std::string& src, const std::string& name,
             const Sessions& sessions = {{kRootSession, "root"}, {kAliceSession, "alice"}}) {
    namespace fs = std::filesystem;
    if (::unshare(CLONE_NEWNET) != 0) {
      std::fprintf(stderr, "unshare(CLONE_NEWNET): %s (run as root)\n", std::strerror(errno));
      return false;
    }
    std::string tmpl = "/tmp/" + name + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return false;
    root = tmpl;
    if (std::system(("'" + src + "/scripts/sandbox.sh' '" + root.string() + "' >/dev/null").c_str()) != 0) return false;
    Write(root / "etc/tarvik-zelc/zelc_db/zelc.properties", "username=zelcuser\npassword=pw\n");
    std::time_t now = std::time(nullptr) - 60;
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char t[32];
    std::strftime(t, sizeof t, "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::string records;
    for (const auto& [id, user] : sessions) records += (records.empty() ? "" : ",") + SessionRecord(id, user, t);
    Write(root / "var/lib/tarvik-zelc/sessions", "[" + records + "]");
    fs::create_directories(root / "tmp");
    socket = (root / "var/lib/tarvik-zelc/operator/current/zelc.socket").string();
    int p[2];
    // Close-on-exec: another service started later must not hold this
    // one's input open.
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      if (dieWithParent) ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (nofile > 0) {
        const rlimit rl{static_cast<rlim_t>(nofile), static_cast<rlim_t>(nofile)};
        if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) ::_exit(126);
      }
      ::close(p[1]);
      ::dup2(p[0], 0);
      int err = ::open((root / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(err, 1);
      ::dup2(err, 2);
      ::setenv("ZELC_ROOT", root.c_str(), 1);
      ::setenv("ZELC_STANDIN_DIR", (src + "/tests/fakes/bin").c_str(), 1);
      ::unsetenv("LOG_LEVEL");
      std::string log = (root / "zelc.log").string();
      char* args[] = {const_cast<char*>("zelc"), const_cast<char*>("-logfile"), log.data(), nullptr};
      ::execv(zelc.c_str(), args);
      ::_exit(127);
    }
    ::close(p[0]);
    input_ = p[1];
    for (int i = 0; i < 6000; ++i) {
      int fd = unixhttp::Connect(socket);
      if (fd >= 0) {
        ::close(fd);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fprintf(stderr, "zelc did not come up; see %s\n", (root / "zelc.log").c_str());
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
    return false;
  }

  // "Threads" and "VmRSS" (kB) of the service.
  std::pair<long, long> Status() const {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    long threads = -1, rss = -1;
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("Threads:", 0) == 0) threads = std::atol(line.c_str() + 8);
      if (line.rfind("VmRSS:", 0) == 0) rss = std::atol(line.c_str() + 6);
    }
    return {threads, rss};
  }

  // Ends the service's input, which stops it, and gives its exit status
  // (128 + the signal when one ended it). The root stays when keep is set
  // or the status is not 0.
  int Stop(bool keep = false) {
    if (pid < 0) return -1;
    const int code = End();
    Tidy(keep || code != 0);
    return code;
  }

  // Stop's first half: the exit status, the root left for Tidy.
  int End() {
    if (pid < 0) return -1;
    ::close(input_);
    int st = 0;
    ::waitpid(pid, &st, 0);
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

  // End, waiting at most limit for the service to stop on its own before
  // it is killed (then 128 + SIGKILL).
  int EndWithin(std::chrono::seconds limit) {
    if (pid < 0) return -1;
    ::close(input_);
    int st = 0;
    const auto until = std::chrono::steady_clock::now() + limit;
    pid_t got = 0;
    while ((got = ::waitpid(pid, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (got == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
    }
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

  // Removes the root, or keeps it and says where.
  void Tidy(bool keep) const {
    if (keep) {
      std::printf("kept %s\n", root.c_str());
      return;
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  // Sends SIGTERM and waits up to limit for the process to end (then kills
  // it); *secs is the time to its end, *status its wait status. The root
  // stays for the caller.
  bool Terminate(std::chrono::seconds limit, double* secs, int* status) {
    using Clock = std::chrono::steady_clock;
    const auto t0 = Clock::now();
    ::kill(pid, SIGTERM);
    bool ended = false;
    while (Clock::now() - t0 < limit) {
      if (::waitpid(pid, status, WNOHANG) == pid) {
        ended = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    *secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, status, 0);
    }
    ::close(input_);
    pid = -1;
    return ended;
  }

 private:
  static std::string SessionRecord(const std::string& id, const std::string& user, const std::string& at) {
    const size_t a = user.find('@');
    const std::string domain = a == std::string::npos ? "null" : "\"" + user.substr(a + 1) + "\"";
    return R"({"ID":")" + id + R"(","Username":")" + user.substr(0, a) + R"(","Domain":)" + domain +
           R"(,"Groups":[],"CreatedAt":")" + at + R"(","LastAccessAt":")" + at + R"(","Expiration":"2200-01-01T00:00:00Z"})";
  }
  static void Write(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }
  int input_ = -1;
};

// A keep-alive client of the service; reconnects when the server closes.
class Client {
 public:
  Client(std::string sock, size_t maxAnswer) : sock_(std::move(sock)), maxAnswer_(maxAnswer) {}
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() { Close(); }

  // One request's status (0: unanswered), sent again once on a new
  // connection when the old one failed; the answer's body in *body when
  // given.
  int Call(const std::string& req, std::string* body = nullptr) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0) {
        fd_ = unixhttp::Connect(sock_);
        buf_.clear();
        if (fd_ < 0) return 0;
      }
      bool close = false;
      int status = 0;
      if (unixhttp::SendAll(fd_, req)) status = unixhttp::ReadAnswer(fd_, buf_, close, maxAnswer_, body);
      if (status == 0 || close) Close();
      if (status != 0) return status;
    }
    return 0;
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::string sock_;
  size_t maxAnswer_;
  int fd_ = -1;
  std::string buf_;
};

// Answers counted by status, from several clients at once.
struct Tally {
  std::mutex mu;
  std::map<int, long> byStatus;  // 0: unanswered
  void Add(int s) {
    std::lock_guard l(mu);
    ++byStatus[s];
  }
  // " N x STATUS" for each status, or " none".
  std::string Text() {
    std::lock_guard l(mu);
    std::string out;
    for (const auto& [s, n] : byStatus) out += " " + std::to_string(n) + " x " + std::to_string(s);
    return out.empty() ? " none" : out;
  }
};

// Task identifiers in a list answer whose interface's identifier starts
// with mark: each key ends in it, right after the UUID.
inline long CountTasks(const std::string& list, const std::string& mark = ":com.tarvik.") {
  long n = 0;
  for (size_t at = list.find(mark); at != std::string::npos; at = list.find(mark, at + 1)) {
    const char c = at > 0 ? list[at - 1] : ' ';
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) ++n;
  }
  return n;
}

}  // namespace bench
