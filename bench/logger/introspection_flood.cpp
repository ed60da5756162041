// Callers' floods against the log of the real zelc (see CMakeLists.txt).
//   introspection: a few marked calls first, then loops that each name a
//     service of 100 KB, none of which exists;
//   opid: the same with planned-downtime gets (no login) whose "opId" is of
//     1 MB, heading every line of its request.
// Each prints the log's bytes a second, its rotations, its longest line and
// whether the marked lines are still in the log or its backups at the end.
//   guessers: callers send root wrong passwords for a while; prints the
//     passwords the check refused against those logged as refused, and the
//     busy refusals answered, written and left out.
//   restore: a start that restores many handed-over sessions; prints their
//     "Created session for" lines and the lines left out.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/serving/sandboxed_zelc.h"
#include "bench/serving/unix_http.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The rotation size of the service log.
constexpr long long kRotateBytes = 10LL * 1024 * 1024;

std::string Post(const std::string& body, bool session) {
  return "POST /lcm/api HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n" +
         std::string(session ? bench::SandboxedZelc::kSessionField : "") +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string GetCall(const std::string& service) {
  return Post(R"({"jsonrpc":"2.0","id":"1","method":"invoke","params":{"serviceId":)"
              R"("com.tarvik.quarn.std.introspection.service","operationId":"get",)"
              R"("input":{"STRUCTURE":{"operation-input":{"id":")" +
                  service + R"("}}},"ctx":{"appCtx":{}}}})",
              true);
}

// The planned downtime, asked with no login under the caller's operation ID.
std::string DowntimeCall(const std::string& opId) {
  return Post(R"({"jsonrpc":"2.0","id":"1","method":"invoke","params":{"serviceId":)"
              R"("com.tarvik.korvane.lcm.deployment.migration_upgrade.planned_downtime","operationId":"get",)"
              R"("input":{"STRUCTURE":{"operation-input":{"duration":30}}},"ctx":{"appCtx":{"opId":")" +
                  opId + R"("}}}})",
              false);
}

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

std::string RootLogin(const std::string& password) {
  return "POST /lcm/rest/session HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\nConnection: close\r\n"
         "Authorization: Basic " +
         Base64("root:" + password) + "\r\n\r\n";
}

// Calls until the deadline or the count on one keep-alive connection (a
// new one when the server closes it); the count of answers.
long long Loop(const std::string& socket, const std::string& request, Clock::time_point until,
               long long most = -1) {
  long long n = 0;
  int fd = -1;
  std::string buf;
  while (Clock::now() < until && n != most) {
    if (fd < 0) {
      fd = bench::unixhttp::Connect(socket);
      buf.clear();
      if (fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
    }
    bool close = false;
    if (!bench::unixhttp::SendAll(fd, request) ||
        bench::unixhttp::ReadAnswer(fd, buf, close, 1 << 20) == 0 || close) {
      ::close(fd);
      fd = -1;
      if (close) ++n;
      continue;
    }
    ++n;
  }
  if (fd >= 0) ::close(fd);
  return n;
}

long long SizeOf(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

// The service log and its backups.
std::vector<fs::path> LogFiles(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root, ec)) {
    const std::string n = e.path().filename().string();
    if (n.rfind("zelc", 0) == 0 && (n.ends_with(".log") || n.ends_with(".log.gz"))) out.push_back(e.path());
  }
  return out;
}

struct Scan {
  std::size_t longest = 0;
  std::vector<bool> found;
};

// Reads every log file whole (backups through zcat) for its longest line
// and the markers, giving each line to each when set.
Scan ScanLogs(const fs::path& root, const std::vector<std::string>& markers,
              const std::function<void(const char*)>& each = {}) {
  Scan s;
  s.found.assign(markers.size(), false);
  for (const auto& f : LogFiles(root)) {
    std::string cmd = "zcat -f '" + f.string() + "' 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) continue;
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = ::getline(&line, &cap, p)) > 0) {
      s.longest = std::max(s.longest, static_cast<std::size_t>(n));
      if (each) each(line);
      for (std::size_t i = 0; i < markers.size(); ++i) {
        if (!s.found[i] && std::strstr(line, markers[i].c_str())) s.found[i] = true;
      }
    }
    std::free(line);
    ::pclose(p);
  }
  return s;
}

int Usage() {
  std::fprintf(stderr,
               "usage: zelc_log_introspection_flood SOURCE_DIR ZELC [ZELC...] "
               "[--flood introspection|opid|guessers|restore] "
               "[--seconds N] [--loops N] [--name-bytes N] [--rounds N]\n"
               "  (opid: --name-bytes is the opId's size; guessers, restore: --loops is the guessers' or the "
               "sessions' count)\n");
  return 2;
}

struct Options {
  std::string flood = "introspection";
  int rounds = 1;
  int seconds = 60;
  int loops = 16;
  long nameBytes = 100 * 1024;
};

// Root's wrong passwords from o.loops callers for o.seconds; true when
// every password the check refused is logged as refused.
bool RunGuessers(const std::string& zelc, const std::string& src, const Options& o) {
  bench::SandboxedZelc z;
  if (!z.Start(zelc, src, "zelc-log-guessers")) return false;
  std::mutex mu;
  long refused = 0, busy = 0, other = 0;
  const auto start = Clock::now(), until = start + std::chrono::seconds(o.seconds);
  {
    std::vector<std::jthread> ws;
    for (int g = 0; g < o.loops; ++g) {
      ws.emplace_back([&, g] {
        bench::Client c(z.socket, 1 << 20);
        const std::string req = RootLogin("guess-" + std::to_string(g));
        long r = 0, b = 0, x = 0;
        while (Clock::now() < until) {
          std::string body;
          const int st = c.Call(req, &body);
          if (st == 401 && body.find("busy") != std::string::npos) {
            ++b;
          } else if (st == 401) {
            ++r;
          } else {
            ++x;
            if (st == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        }
        std::lock_guard l(mu);
        refused += r, busy += b, other += x;
      });
    }
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  long loggedRefused = 0, loggedBusy = 0, leftOut = 0;
  constexpr std::string_view kLine = "Unable to authenticate local user, ";
  ScanLogs(z.root, {}, [&](const char* line) {
    const std::string_view l(line);
    if (l.find(kLine) != std::string_view::npos) {
      (l.find("busy") != std::string_view::npos ? loggedBusy : loggedRefused)++;
    } else if (l.find("auth/handlers.cpp") != std::string_view::npos && l.find(" left out") != std::string_view::npos) {
      const size_t at = l.find("] ", l.find("auth/handlers.cpp"));
      if (at != std::string_view::npos) leftOut += std::atol(line + at + 2);
    }
  });
  const int rc = z.Stop();
  std::printf("%s\n", zelc.c_str());
  std::printf("  %d guessers of root's password, %.1f s: %ld refused by the check, %ld refused busy, %ld other\n",
              o.loops, took, refused, busy, other);
  std::printf("  logged as refused by the check: %ld of %ld\n", loggedRefused, refused);
  std::printf("  busy refusals: %ld answered, %ld written, %ld left out (by the log's notes)\n", busy, loggedBusy,
              leftOut);
  std::printf("  zelc exit status %d\n", rc);
  std::fflush(stdout);
  return loggedRefused == refused;
}

// A start that restores o.loops handed-over sessions, one user each (the
// store keeps its last places for root, so the restore ends there); true
// when the log left no line out.
bool RunRestore(const std::string& zelc, const std::string& src, const Options& o) {
  bench::SandboxedZelc::Sessions sessions;
  for (int i = 0; i < o.loops; ++i) {
    sessions.emplace_back("s-" + std::to_string(i), "user" + std::to_string(i) + "@corp.local");
  }
  bench::SandboxedZelc z;
  if (!z.Start(zelc, src, "zelc-log-restore", sessions)) return false;
  // Started means answering: the restore came before the socket accepted.
  const int rc = z.End();
  long created = 0, leftOut = 0;
  std::string stopped;
  ScanLogs(z.root, {}, [&](const char* line) {
    created += std::strstr(line, "Created session for ") != nullptr;
    leftOut += std::strstr(line, " left out") != nullptr;
    if (const char* at = std::strstr(line, "Failed to restore session: ")) stopped = std::string(at).substr(0, 160);
  });
  z.Tidy(rc != 0);
  std::printf("%s\n", zelc.c_str());
  std::printf("  a start restoring %d sessions: %ld \"Created session for\" lines, %ld \"left out\" lines\n", o.loops,
              created, leftOut);
  if (!stopped.empty()) std::printf("  the restore ended with: %s", stopped.c_str());
  std::printf("  zelc exit status %d\n", rc);
  std::fflush(stdout);
  return leftOut == 0;
}

// One service's run; false when it did not come up or lost a marked line.
bool RunOne(const std::string& zelc, const std::string& src, const Options& o) {
  if (o.flood == "guessers") return RunGuessers(zelc, src, o);
  if (o.flood == "restore") return RunRestore(zelc, src, o);
  const bool opid = o.flood == "opid";
  auto call = [&](const std::string& text) { return opid ? DowntimeCall(text) : GetCall(text); };
  bench::SandboxedZelc z;
  if (!z.Start(zelc, src, "zelc-log-flood")) return false;
  const fs::path log = z.root / "zelc.log";

  // Normal activity first: calls whose lines carry a marker of their own.
  std::vector<std::string> markers;
  for (int i = 0; i < 5; ++i) {
    markers.push_back("before-the-flood-" + std::to_string(i));
    Loop(z.socket, call("com.example." + markers.back()), Clock::now() + std::chrono::seconds(10), 1);
  }
  const Scan before = ScanLogs(z.root, markers);
  const long markedBefore = std::count(before.found.begin(), before.found.end(), true);

  const std::string flood = call(std::string(static_cast<std::size_t>(o.nameBytes), 'n'));
  std::atomic<bool> done{false};
  std::atomic<long long> calls{0};
  // The log's size every 2 ms: a drop is a rotation, whose file held about
  // the rotation size.
  std::vector<long long> perSecond;
  int rotations = 0;
  std::thread watch([&] {
    long long last = SizeOf(log), written = 0, secondStart = 0;
    auto next = Clock::now() + std::chrono::seconds(1);
    while (!done) {
      const long long s = SizeOf(log);
      if (s < last) {
        ++rotations;
        written += std::max(0LL, kRotateBytes - last) + s;
      } else {
        written += s - last;
      }
      last = s;
      if (Clock::now() >= next) {
        perSecond.push_back(written - secondStart);
        secondStart = written;
        next += std::chrono::seconds(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const auto start = Clock::now(), until = start + std::chrono::seconds(o.seconds);
  {
    std::vector<std::jthread> ws;
    for (int i = 0; i < o.loops; ++i) ws.emplace_back([&] { calls += Loop(z.socket, flood, until); });
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  done = true;
  watch.join();
  const Scan after = ScanLogs(z.root, markers);
  const long markedAfter = std::count(after.found.begin(), after.found.end(), true);
  const std::size_t files = LogFiles(z.root).size();
  const int rc = z.Stop();

  long long total = 0, peak = 0;
  for (long long b : perSecond) total += b, peak = std::max(peak, b);
  std::printf("%s\n", zelc.c_str());
  std::printf("  %d loops, %s of %ld bytes, %.1f s: %lld calls (%.0f/s)\n", o.loops,
              opid ? "planned-downtime gets, opId" : "introspection gets, name", o.nameBytes, took, calls.load(),
              calls.load() / took);
  std::printf("  log: %.0f bytes/s on average, %lld at most in a second, %d rotations, %zu log files at the end\n",
              perSecond.empty() ? 0.0 : static_cast<double>(total) / perSecond.size(), peak, rotations, files);
  std::printf("  longest line: %zu bytes (before the flood %zu)\n", after.longest, before.longest);
  std::printf("  marked lines from before the flood: %ld of %zu logged, %ld of them still in the log\n",
              markedBefore, markers.size(), markedAfter);
  std::printf("  zelc exit status %d\n", rc);
  std::fflush(stdout);
  return markedAfter == markedBefore && markedBefore > 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string src = argv[1];
  std::vector<std::string> zelcs;
  Options o;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (!a.starts_with("--")) {
      zelcs.push_back(a);
      continue;
    }
    if (i + 1 >= argc) return Usage();
    if (a == "--flood") {
      o.flood = argv[++i];
      if (o.flood != "introspection" && o.flood != "opid" && o.flood != "guessers" && o.flood != "restore") {
        return Usage();
      }
      continue;
    }
    const long v = std::atol(argv[++i]);
    if (a == "--seconds") {
      o.seconds = static_cast<int>(std::clamp(v, 1L, 600L));
    } else if (a == "--loops") {
      o.loops = static_cast<int>(std::clamp(v, 1L, 1000L));
    } else if (a == "--rounds") {
      o.rounds = static_cast<int>(std::clamp(v, 1L, 20L));
    } else if (a == "--name-bytes") {
      o.nameBytes = std::clamp(v, 1L, 8L * 1024 * 1024);
    } else {
      return Usage();
    }
  }
  if (zelcs.empty()) return Usage();
  bool all = true;
  // The services in turn, round after round: A B A B ...
  for (int r = 0; r < o.rounds; ++r) {
    if (o.rounds > 1) std::printf("round %d\n", r + 1);
    for (const auto& z : zelcs) all = RunOne(z, src, o) && all;
  }
  return all ? 0 : 3;
}
