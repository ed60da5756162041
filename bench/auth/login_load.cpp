// Logins under load, against the real zelc started in a sandbox root of
// its own (scripts/sandbox.sh; the root password of the PAM stand-in is
// "pw"). Prints its figures; no pass or fail of its own.
//
//   sessions: a session of one user without privileges ("eve@corp.local",
//     handed over in the sessions file) makes 1,100 session creates, then
//     root logs in by password. Prints the answers' counts, the create at
//     which eve was first refused, the refusal's text and root's answer.
//   guessers: one caller asks the introspection list over and over, first
//     alone, then beside GUESSERS callers that send root wrong passwords as
//     fast as they are answered; a right-password login runs meanwhile.
//     Prints the caller's p50/p99/max and the guessers' answers.
//   rootlogins: for each count of GUESSERS (a list, "16,50,200"), that many
//     callers send root wrong passwords as fast as they are answered, while
//     root's right password is tried every 0.5 s for SECONDS. Prints how
//     many of root's logins got their session, and the answers' texts.
//   tenusers: ten users without privileges (sessions handed over in the
//     sessions file) make 110 session creates each, then root logs in by
//     password. Prints each user's count and root's status and text.
//
//   zelc_auth_load ZELC SANDBOX_SH sessions|guessers|rootlogins|tenusers|all [GUESSERS] [SECONDS]
//   (ZELC_AUTH_CHECK=sh: the PAM check's stand-in is a shell script, not
//   the Python one; the check's run time decides how many guessers it
//   serves before its callers' bound fills)
//   bench/auth.sh [sessions|guessers|all]   (in a network namespace of its own)
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/serving/unix_http.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::unixhttp::Connect;
using bench::unixhttp::SendAll;

constexpr size_t kMaxAnswer = 1u << 20;
constexpr const char* kEve = "5e55105e55105e55105e55105e55105e";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string Base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += i + 1 < in.size() ? t[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? t[v & 63] : '=';
  }
  return out;
}

std::string UtcText(std::chrono::system_clock::time_point t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string Login(const std::string& user, const std::string& password, bool close) {
  return "POST /lcm/rest/session HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n" +
         std::string(close ? "Connection: close\r\n" : "") + "Authorization: Basic " + Base64(user + ":" + password) +
         "\r\n\r\n";
}

// A keep-alive connection that reconnects when the server closes it.
class Conn {
 public:
  explicit Conn(std::string sock) : sock_(std::move(sock)) {}
  ~Conn() { Drop(); }
  // The answer's status (0: none).
  int Call(const std::string& req) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0 && (fd_ = Connect(sock_)) < 0) return 0;
      if (!SendAll(fd_, req)) {
        Drop();
        continue;
      }
      bool close = false;
      std::string before = buf_;
      int status = bench::unixhttp::ReadAnswer(fd_, buf_, close, kMaxAnswer);
      if (status == 0) {
        Drop();
        if (attempt == 0 && before.empty()) continue;  // closed while idle
        return 0;
      }
      if (close) Drop();
      return status;
    }
    return 0;
  }

 private:
  void Drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buf_.clear();
  }
  std::string sock_;
  int fd_ = -1;
  std::string buf_;
};

// One call on a fresh connection, its whole answer kept.
std::string Once(const std::string& sock, const std::string& req) {
  int fd = Connect(sock);
  if (fd < 0) return "";
  std::string out;
  if (SendAll(fd, req)) {
    char buf[16384];
    ssize_t n;
    while (out.size() < kMaxAnswer && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

int StatusOf(const std::string& answer) {
  return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
}

// An answer's body, cut for printing.
std::string BodyOf(const std::string& answer, size_t max = 240) {
  size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "(none)" : answer.substr(at + 4, max);
}

// Once, but each read and write of the call waits at most `limit`.
std::string OnceWithin(const std::string& sock, const std::string& req, std::chrono::seconds limit) {
  int fd = Connect(sock);
  if (fd < 0) return "";
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string out;
  if (SendAll(fd, req)) {
    char buf[16384];
    ssize_t n;
    while (out.size() < kMaxAnswer && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

struct Service {
  fs::path root;
  std::string sock;
  pid_t pid = -1;
  int stdinFd = -1;
};

// A sandbox root, the root password and what the caller adds, then zelc
// started on it; false when it does not answer within a minute.
bool Start(Service& s, const std::string& zelc, const std::string& sandbox,
           const std::vector<std::pair<std::string, std::string>>& files) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/zelc-auth-load.XXXXXX";
  if (!::mkdtemp(tmpl.data())) return false;
  s.root = tmpl;
  if (std::system(("'" + sandbox + "' '" + s.root.string() + "' >/dev/null").c_str()) != 0) return false;
  auto put = [&](const std::string& rel, const std::string& text) {
    fs::create_directories((s.root / rel).parent_path());
    std::ofstream(s.root / rel, std::ios::binary) << text;
  };
  put("etc/tarvik-zelc/fake/root_password", "pw");
  // ZELC_AUTH_CHECK=sh: a shell stand-in of the PAM check in place of the
  // Python one, a few milliseconds a run instead of a Python start-up.
  if (const char* c = std::getenv("ZELC_AUTH_CHECK"); c && std::string(c) == "sh") {
    put("usr/lib/tarvik-zelc/authentication/pam_auth.py", "#!/bin/sh\n[ \"$(cat)\" = pw ]\n");
  }
  for (const auto& [rel, text] : files) put(rel, text);
  s.sock = (s.root / "var/lib/tarvik-zelc/operator/current/zelc.socket").string();
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return false;
  const std::string rootEnv = "ZELC_ROOT=" + s.root.string();
  const std::string log = (s.root / "zelc.log").string();
  const std::string out = (s.root / "zelc.out").string();
  s.pid = ::fork();
  if (s.pid == 0) {
    ::dup2(in[0], 0);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o >= 0) ::dup2(o, 1), ::dup2(o, 2);
    ::putenv(const_cast<char*>(rootEnv.c_str()));
    ::execl(zelc.c_str(), zelc.c_str(), "-logfile", log.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  s.stdinFd = in[1];
  for (auto until = Clock::now() + std::chrono::minutes(1); Clock::now() < until;) {
    int fd = Connect(s.sock);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    if (::waitpid(s.pid, nullptr, WNOHANG) == s.pid) {
      s.pid = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The end of its input stops zelc; a minute later it is killed.
void Stop(Service& s) {
  if (s.stdinFd >= 0) ::close(s.stdinFd);
  if (s.pid > 0) {
    int st = 0;
    auto until = Clock::now() + std::chrono::minutes(1);
    while (::waitpid(s.pid, &st, WNOHANG) == 0) {
      if (Clock::now() > until) {
        ::kill(s.pid, SIGKILL);
        ::waitpid(s.pid, &st, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::error_code ec;
  if (!s.root.empty() && std::getenv("ZELC_KEEP_ROOT") == nullptr) fs::remove_all(s.root, ec);
}

int Sessions(const std::string& zelc, const std::string& sandbox) {
  const auto now = std::chrono::system_clock::now();
  const std::string file = std::string(R"([{"ID":")") + kEve +
                           R"(","Username":"eve","Domain":"corp.local","Groups":[],"CreatedAt":")" + UtcText(now) +
                           R"(","LastAccessAt":")" + UtcText(now) + R"(","Expiration":")" +
                           UtcText(now + std::chrono::minutes(25)) + R"("}])";
  Service s;
  if (!Start(s, zelc, sandbox, {{"var/lib/tarvik-zelc/sessions", file + "\n"}})) {
    std::fprintf(stderr, "zelc did not start (%s)\n", s.root.c_str());
    Stop(s);
    return 1;
  }
  const std::string create = std::string("POST /lcm/rest/session HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n") +
                             "tarvik-api-session-id: " + kEve + "\r\n\r\n";
  Conn c(s.sock);
  std::map<int, int> counts;
  int firstRefused = 0;
  std::string refusal;
  const auto t0 = Clock::now();
  for (int i = 1; i <= 1100; ++i) {
    int st = c.Call(create);
    ++counts[st];
    if (st != 201 && firstRefused == 0) firstRefused = i;
  }
  const double took = Ms(Clock::now() - t0);
  refusal = Once(s.sock, create.substr(0, create.size() - 2) + "Connection: close\r\n\r\n");
  const auto t1 = Clock::now();
  const std::string root = Once(s.sock, Login("root", "pw", true));
  const double rootMs = Ms(Clock::now() - t1);
  std::printf("1100 session creates by eve@corp.local (one keep-alive connection) in %.0f ms:", took);
  for (auto [st, n] : counts) std::printf(" %d x %d", n, st);
  std::printf("\n  first refused at create %d; the refusal: %s\n", firstRefused,
              refusal.empty() ? "(none)" : refusal.substr(refusal.rfind("\r\n\r\n") + 4).substr(0, 300).c_str());
  std::printf("root's login by password afterwards: %d in %.0f ms\n", StatusOf(root), rootMs);
  Stop(s);
  return 0;
}

struct Lat {
  std::vector<double> ms;
  void Print(const char* name) {
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
    std::printf("%s: %zu calls, p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", name, ms.size(), at(0.5), at(0.99),
                ms.empty() ? 0.0 : ms.back());
  }
};

int Guessers(const std::string& zelc, const std::string& sandbox, int guessers, int seconds) {
  Service s;
  if (!Start(s, zelc, sandbox, {})) {
    std::fprintf(stderr, "zelc did not start (%s)\n", s.root.c_str());
    Stop(s);
    return 1;
  }
  const std::string body =
      R"({"jsonrpc":"2.0","id":"1","method":"invoke","params":{"serviceId":"com.tarvik.quarn.std.introspection.service",)"
      R"("operationId":"list","input":{"STRUCTURE":{"operation-input":{}}},"ctx":{"appCtx":{}}}})";
  const std::string intro = "POST /lcm/api HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  auto introspect = [&](Clock::time_point until, Lat& lat, int& failed) {
    Conn c(s.sock);
    while (Clock::now() < until) {
      auto t = Clock::now();
      int st = c.Call(intro);
      lat.ms.push_back(Ms(Clock::now() - t));
      if (st != 200) ++failed;
      // About a hundred calls a second: a caller, not a load of its own.
      std::this_thread::sleep_until(t + std::chrono::milliseconds(10));
    }
  };
  Lat alone;
  int aloneFailed = 0;
  introspect(Clock::now() + std::chrono::seconds(3), alone, aloneFailed);

  std::atomic<bool> stop{false};
  std::mutex mu;
  std::map<int, int> statuses;
  Lat guessLat;
  std::vector<std::thread> threads;
  for (int g = 0; g < guessers; ++g) {
    threads.emplace_back([&, g] {
      Conn c(s.sock);
      std::map<int, int> mine;
      std::vector<double> lat;
      for (int n = 0; !stop; ++n) {
        auto t = Clock::now();
        int st = c.Call(Login("root", "guess-" + std::to_string(g) + "-" + std::to_string(n), false));
        lat.push_back(Ms(Clock::now() - t));
        ++mine[st];
        if (st == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      std::lock_guard l(mu);
      for (auto [k, v] : mine) statuses[k] += v;
      guessLat.ms.insert(guessLat.ms.end(), lat.begin(), lat.end());
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // let them in
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  int rootStatus = 0;
  double rootMs = 0;
  std::thread rootLogin([&] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds) / 2);
    auto t = Clock::now();
    rootStatus = StatusOf(Once(s.sock, Login("root", "pw", true)));
    rootMs = Ms(Clock::now() - t);
  });
  Lat beside;
  int besideFailed = 0;
  introspect(until, beside, besideFailed);
  rootLogin.join();
  stop = true;
  for (auto& t : threads) t.join();
  alone.Print("introspection alone (3 s)");
  std::printf("  not answered 200: %d\n", aloneFailed);
  char name[96];
  std::snprintf(name, sizeof name, "introspection beside %d guessers (%d s)", guessers, seconds);
  beside.Print(name);
  std::printf("  not answered 200: %d\n", besideFailed);
  std::printf("guessers' answers:");
  for (auto [st, n] : statuses) std::printf(" %d x %d", n, st);
  std::printf("\n");
  size_t paused = std::count_if(guessLat.ms.begin(), guessLat.ms.end(), [](double m) { return m >= 2000; });
  std::printf("  of them answered after 2 s or more (a checked wrong password): %zu\n", paused);
  guessLat.Print("  guessers' answer times");
  std::printf("root's right password during the guessing: %d in %.0f ms\n", rootStatus, rootMs);
  Stop(s);
  return 0;
}

// Wrong-password guessers beside root's right password every 0.5 s.
int RootLogins(const std::string& zelc, const std::string& sandbox, const std::vector<int>& counts, int seconds) {
  for (int guessers : counts) {
    Service s;
    if (!Start(s, zelc, sandbox, {})) {
      std::fprintf(stderr, "zelc did not start (%s)\n", s.root.c_str());
      Stop(s);
      return 1;
    }
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::map<int, int> guessStatuses;
    std::map<std::string, int> guessTexts;
    std::vector<std::thread> threads;
    for (int g = 0; g < guessers; ++g) {
      threads.emplace_back([&, g] {
        std::map<int, int> mine;
        std::map<std::string, int> texts;
        for (int n = 0; !stop; ++n) {
          std::string a = OnceWithin(s.sock, Login("root", "guess-" + std::to_string(g) + "-" + std::to_string(n), true),
                                     std::chrono::seconds(30));
          int st = StatusOf(a);
          ++mine[st];
          if (texts.size() < 8) ++texts[st == 401 ? BodyOf(a, 160) : std::to_string(st)];
          if (st == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::lock_guard l(mu);
        for (auto [k, v] : mine) guessStatuses[k] += v;
        for (auto& [k, v] : texts) guessTexts[k] += v;
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // let them in
    int tries = 0, got = 0;
    std::map<int, int> rootStatuses;
    std::map<std::string, int> rootTexts;
    Lat rootLat;
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    for (auto next = Clock::now(); next < until; next += std::chrono::milliseconds(500)) {
      std::this_thread::sleep_until(next);
      auto t = Clock::now();
      std::string a = OnceWithin(s.sock, Login("root", "pw", true), std::chrono::seconds(30));
      rootLat.ms.push_back(Ms(Clock::now() - t));
      int st = StatusOf(a);
      ++tries;
      ++rootStatuses[st];
      if (st == 201) {
        ++got;
      } else if (rootTexts.size() < 4) {
        ++rootTexts[BodyOf(a)];
      }
      if (Clock::now() > next + std::chrono::milliseconds(500)) next = Clock::now() - std::chrono::milliseconds(500);
    }
    stop = true;
    for (auto& t : threads) t.join();
    std::printf("%d guessers, root's right password every 0.5 s for %d s: %d of %d logins got a session (%.1f %%)\n",
                guessers, seconds, got, tries, tries ? 100.0 * got / tries : 0.0);
    std::printf("  root's answers:");
    for (auto [st, n] : rootStatuses) std::printf(" %d x %d", n, st);
    std::printf("\n");
    for (auto& [text, n] : rootTexts) std::printf("    %d x %s\n", n, text.c_str());
    rootLat.Print("  root's login times");
    std::printf("  guessers' answers:");
    for (auto [st, n] : guessStatuses) std::printf(" %d x %d", n, st);
    std::printf("\n");
    for (auto& [text, n] : guessTexts) std::printf("    %d x %s\n", n, text.c_str());
    Stop(s);
  }
  return 0;
}

// Ten users without privileges fill their shares, then root logs in.
int TenUsers(const std::string& zelc, const std::string& sandbox) {
  const auto now = std::chrono::system_clock::now();
  std::vector<std::string> ids;
  std::string file = "[";
  for (int u = 0; u < 10; ++u) {
    char id[40];
    std::snprintf(id, sizeof id, "5e55105e55105e55105e55105e5510%02d", u);
    ids.push_back(id);
    file += std::string(u ? "," : "") + R"({"ID":")" + id + R"(","Username":"user)" + std::to_string(u) +
            R"(","Domain":"corp.local","Groups":[],"CreatedAt":")" + UtcText(now) + R"(","LastAccessAt":")" +
            UtcText(now) + R"(","Expiration":")" + UtcText(now + std::chrono::minutes(25)) + R"("})";
  }
  file += "]\n";
  Service s;
  if (!Start(s, zelc, sandbox, {{"var/lib/tarvik-zelc/sessions", file}})) {
    std::fprintf(stderr, "zelc did not start (%s)\n", s.root.c_str());
    Stop(s);
    return 1;
  }
  std::string lastRefusal;
  std::printf("ten users (user0..user9@corp.local), 110 session creates each from their own session:\n");
  for (int u = 0; u < 10; ++u) {
    const std::string create = "POST /lcm/rest/session HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n"
                               "tarvik-api-session-id: " + ids[static_cast<size_t>(u)] + "\r\n\r\n";
    Conn c(s.sock);
    std::map<int, int> counts;
    for (int i = 0; i < 110; ++i) ++counts[c.Call(create)];
    std::printf("  user%d:", u);
    for (auto [st, n] : counts) std::printf(" %d x %d", n, st);
    std::printf("\n");
  }
  const std::string refusal = OnceWithin(s.sock, "POST /lcm/rest/session HTTP/1.1\r\nHost: localhost\r\n"
                                                 "Content-Length: 0\r\nConnection: close\r\ntarvik-api-session-id: " +
                                                     ids[9] + "\r\n\r\n", std::chrono::seconds(30));
  std::printf("  user9's next create: %d %s\n", StatusOf(refusal), BodyOf(refusal).c_str());
  const std::string root = OnceWithin(s.sock, Login("root", "pw", true), std::chrono::seconds(30));
  std::printf("root's login by password afterwards: %d %s\n", StatusOf(root), BodyOf(root).c_str());
  Stop(s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s ZELC SANDBOX_SH sessions|guessers|all [GUESSERS] [SECONDS]\n", argv[0]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const std::string mode = argv[3];
  const int guessers = argc > 4 ? std::atoi(argv[4]) : 200;
  const int seconds = argc > 5 ? std::atoi(argv[5]) : 10;
  int rc = 0;
  if (mode == "sessions" || mode == "all") rc |= Sessions(argv[1], argv[2]);
  if (mode == "guessers" || mode == "all") rc |= Guessers(argv[1], argv[2], guessers, seconds);
  if (mode == "tenusers" || mode == "all") rc |= TenUsers(argv[1], argv[2]);
  if (mode == "rootlogins" || mode == "all") {
    std::vector<int> counts;
    for (const char* p = argc > 4 ? argv[4] : "16,50,200"; *p;) {
      char* end = nullptr;
      long n = std::strtol(p, &end, 10);
      if (end == p || n <= 0 || n > 1000) {
        std::fprintf(stderr, "GUESSERS: counts from 1 to 1000, comma-separated\n");
        return 2;
      }
      counts.push_back(static_cast<int>(n));
      p = *end == ',' ? end + 1 : end;
      if (*end && *end != ',') return 2;
    }
    rc |= RootLogins(argv[1], argv[2], counts, argc > 5 ? seconds : 20);
  }
  return rc;
}
