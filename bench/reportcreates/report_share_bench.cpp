// One caller's flood of report tasks beside another user, against the real
// zelc in a sandbox root and a network namespace of its own. The other user
// first creates one report task and waits for its end; then FLOOD clients
// of the flooding caller send creates until TASKS were accepted (202; a 503
// is counted and sent again after a millisecond), while the other user
// sends a create every 20 ms. Prints how each side's creates were answered,
// the flood's accepted tasks a second, the flooding caller's and every
// ended task listed at the end, and whether the other user's finished task
// is still readable.
//
// The callers are sessions handed over from an earlier instance: FLOODER
// and OTHER are user names ("name" or "name@domain"). The sandbox has no
// server to ask a caller's privileges of, so its authorization lets only
// "root" create report tasks; any other name is answered as unauthorized
// there, and the program says so.
//
//   zelc_report_share_bench ZELC SOURCE_DIR [tasks] [flood] [FLOODER] [OTHER]   (default 1100 8 root eve@corp.local)
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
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
#include <vector>

#include "bench/serving/unix_http.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr size_t kMaxAnswer = 64u << 20;

void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

std::string Session(const std::string& id, const std::string& user, const std::string& at) {
  const size_t a = user.find('@');
  const std::string name = user.substr(0, a);
  const std::string domain = a == std::string::npos ? "null" : "\"" + user.substr(a + 1) + "\"";
  return R"({"ID":")" + id + R"(","Username":")" + name + R"(","Domain":)" + domain + R"(,"Groups":[],"CreatedAt":")" +
         at + R"(","LastAccessAt":")" + at + R"(","Expiration":"2200-01-01T00:00:00Z"})";
}

// A keep-alive client; reconnects when the server closes.
struct Conn {
  std::string sock;
  int fd = -1;
  std::string buf;
  ~Conn() {
    if (fd >= 0) ::close(fd);
  }
  int Call(const std::string& req, std::string* body = nullptr) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd < 0) {
        fd = bench::unixhttp::Connect(sock);
        buf.clear();
        if (fd < 0) return 0;
      }
      bool close = false;
      int status = 0;
      if (bench::unixhttp::SendAll(fd, req)) status = bench::unixhttp::ReadAnswer(fd, buf, close, kMaxAnswer, body);
      if (status == 0 || close) {
        ::close(fd);
        fd = -1;
      }
      if (status != 0) return status;
    }
    return 0;
  }
};

std::string Request(const std::string& method, const std::string& path, const std::string& session,
                    const std::string& body) {
  return method + " " + path + " HTTP/1.1\r\nHost: localhost\r\ntarvik-api-session-id: " + session +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The task identifier of a create's answer (a JSON string).
std::string IdOf(const std::string& body) {
  const size_t a = body.find('"'), b = body.rfind('"');
  return a != std::string::npos && b > a ? body.substr(a + 1, b - a - 1) : "";
}

// The value of "status" in a task's record.
std::string StatusOf(const std::string& body) {
  const size_t at = body.find("\"status\"");
  if (at == std::string::npos) return "";
  const size_t a = body.find('"', body.find(':', at) + 1);
  const size_t b = a == std::string::npos ? a : body.find('"', a + 1);
  return b == std::string::npos ? "" : body.substr(a + 1, b - a - 1);
}

// Report task identifiers in a list answer: each key ends in ":" and the
// interface's identifier, right after the UUID.
long CountReports(const std::string& body) {
  long n = 0;
  const std::string mark = ":com.tarvik.korvane.lcm.discovery.interop_report";
  for (size_t at = body.find(mark); at != std::string::npos; at = body.find(mark, at + 1)) {
    const char c = at > 0 ? body[at - 1] : ' ';
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) ++n;
  }
  return n;
}

struct Tally {
  std::mutex mu;
  std::map<int, long> byStatus;  // 0: unanswered
  void Add(int s) {
    std::lock_guard l(mu);
    ++byStatus[s];
  }
  std::string Text() {
    std::lock_guard l(mu);
    std::string out;
    for (const auto& [s, n] : byStatus) out += " " + std::to_string(n) + " x " + std::to_string(s);
    return out.empty() ? " none" : out;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ZELC SOURCE_DIR [tasks] [flood] [FLOODER] [OTHER]\n", argv[0]);
    return 2;
  }
  const std::string zelc = fs::absolute(argv[1]).string(), src = fs::absolute(argv[2]).string();
  const long tasks = argc > 3 ? std::atol(argv[3]) : 1100;
  const int flood = argc > 4 ? std::atoi(argv[4]) : 8;
  const std::string flooder = argc > 5 ? argv[5] : "root", other = argc > 6 ? argv[6] : "eve@corp.local";
  if (tasks <= 0 || tasks > 100000 || flood <= 0 || flood > 64) return 2;
  if (::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "unshare(CLONE_NEWNET): %s (run as root)\n", std::strerror(errno));
    return 2;
  }
  char tmpl[] = "/tmp/report-share-XXXXXX";
  if (!::mkdtemp(tmpl)) return 2;
  const fs::path root = tmpl;
  if (std::system(("'" + src + "/scripts/sandbox.sh' '" + root.string() + "' >/dev/null").c_str()) != 0) return 2;
  WriteFile(root / "etc/tarvik-zelc/zelc_db/zelc.properties", "username=zelcuser\npassword=pw\n");
  std::time_t now = std::time(nullptr) - 60;
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char t[32];
  std::strftime(t, sizeof t, "%Y-%m-%dT%H:%M:%SZ", &tm);
  WriteFile(root / "var/lib/tarvik-zelc/sessions",
            "[" + Session("s-flood", flooder, t) + "," + Session("s-other", other, t) + "]");
  fs::create_directories(root / "tmp");
  const std::string sock = (root / "var/lib/tarvik-zelc/operator/current/zelc.socket").string();

  int p[2];
  if (::pipe(p) != 0) return 2;
  pid_t pid = ::fork();
  if (pid < 0) return 2;
  if (pid == 0) {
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
  auto stop = [&](int rc) {
    ::close(p[1]);  // the service stops at the end of its input
    int st = 0;
    ::waitpid(pid, &st, 0);
    const int code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    std::printf("zelc exit %d\n", code);
    std::error_code ec;
    if (rc == 0 && code == 0) {
      fs::remove_all(root, ec);
    } else {
      std::printf("kept %s\n", root.c_str());
    }
    return rc == 0 && code == 0 ? 0 : 1;
  };

  const std::string body = R"({"target_version":"9.0.2"})";
  const std::string path = "/lcm/rest/korvane/lcm/discovery/interop-report?tvk-task=true";
  const std::string floodCreate = Request("POST", path, "s-flood", body);
  const std::string otherCreate = Request("POST", path, "s-other", body);
  const std::string list = Request("POST", "/lcm/rest/pqy/tasks?action=list", "s-flood", "{}");

  // The service answers once its API is wired, some seconds after its
  // socket accepts.
  Conn probe{sock};
  std::string answer;
  int st = 0;
  for (auto until = Clock::now() + std::chrono::seconds(90); Clock::now() < until; ) {
    st = probe.Call(list, &answer);
    if (st == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (st != 200) {
    std::fprintf(stderr, "zelc did not answer the task list (%d); see %s\n", st, (root / "zelc.log").c_str());
    return stop(1);
  }

  // The other user's one finished task.
  Conn otherConn{sock};
  std::string otherTask, otherStatus;
  st = otherConn.Call(otherCreate, &answer);
  std::printf("%s's first create answered %d\n", other.c_str(), st);
  if (st == 202) {
    otherTask = IdOf(answer);
    const std::string get = Request("GET", "/lcm/rest/pqy/tasks/" + otherTask, "s-other", "");
    for (auto until = Clock::now() + std::chrono::seconds(60); Clock::now() < until; ) {
      if (otherConn.Call(get, &answer) == 200) otherStatus = StatusOf(answer);
      if (otherStatus == "SUCCEEDED" || otherStatus == "FAILED") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::printf("%s's task %s ended %s\n", other.c_str(), otherTask.c_str(), otherStatus.c_str());
  } else {
    std::printf("  (%s)\n", answer.substr(0, 200).c_str());
  }

  // The flood, and the other user's creates beside it.
  Tally floodTally, otherTally;
  std::atomic<long> accepted{0};
  std::atomic<bool> done{false};
  const auto deadline = Clock::now() + std::chrono::minutes(10);
  const auto start = Clock::now();
  std::vector<std::thread> ts;
  for (int c = 0; c < flood; ++c) {
    ts.emplace_back([&] {
      Conn conn{sock};
      while (accepted.load() < tasks && Clock::now() < deadline) {
        int s = conn.Call(floodCreate);
        floodTally.Add(s);
        if (s == 202) {
          accepted.fetch_add(1);
        } else if (s == 503) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else {
          break;  // refused otherwise: no flood of this caller
        }
      }
    });
  }
  std::thread beside([&] {
    Conn conn{sock};
    while (!done.load()) {
      otherTally.Add(conn.Call(otherCreate));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  for (auto& th : ts) th.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  done = true;
  beside.join();

  // The flood's tasks end within a few seconds; then the store is read.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  st = probe.Call(list, &answer);
  const long listed = CountReports(answer);
  std::printf("%s's creates: %ld accepted of%s in %.1f s: %.1f accepted/s\n", flooder.c_str(), accepted.load(),
              floodTally.Text().c_str(), secs, accepted.load() / secs);
  std::printf("%s's creates beside the flood:%s\n", other.c_str(), otherTally.Text().c_str());
  std::printf("report tasks listed after the flood: %ld (list answered %d)\n", listed, st);
  if (!otherTask.empty()) {
    Conn reader{sock};
    const int got = reader.Call(Request("GET", "/lcm/rest/pqy/tasks/" + otherTask, "s-other", ""), &answer);
    std::printf("%s's finished task after the flood: %s (%d %s)\n", other.c_str(),
                got == 200 ? "still readable" : "gone", got, got == 200 ? StatusOf(answer).c_str() : "");
  }
  return stop(0);
}
