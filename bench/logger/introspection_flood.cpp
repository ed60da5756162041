// Refused introspection calls against the log of the real zelc (see
// CMakeLists.txt): a few marked calls first, then loops that each name a
// service of 100 KB, none of which exists. Prints the log's bytes a second,
// its rotations, its longest line and whether the marked lines are still in
// the log or its backups at the end.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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

std::string GetCall(const std::string& service) {
  const std::string body =
      R"({"jsonrpc":"2.0","id":"1","method":"invoke","params":{"serviceId":)"
      R"("com.tarvik.quarn.std.introspection.service","operationId":"get",)"
      R"("input":{"STRUCTURE":{"operation-input":{"id":")" +
      service + R"("}}},"ctx":{"appCtx":{}}}})";
  return "POST /lcm/api HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n" +
         std::string(bench::SandboxedZelc::kSessionField) + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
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
// and the markers.
Scan ScanLogs(const fs::path& root, const std::vector<std::string>& markers) {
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
               "usage: zelc_log_introspection_flood SOURCE_DIR ZELC [ZELC...] [--seconds N] [--loops N] "
               "[--name-bytes N]\n");
  return 2;
}

struct Options {
  int seconds = 60;
  int loops = 16;
  long nameBytes = 100 * 1024;
};

// One service's run; false when it did not come up or lost a marked line.
bool RunOne(const std::string& zelc, const std::string& src, const Options& o) {
  bench::SandboxedZelc z;
  if (!z.Start(zelc, src, "zelc-log-flood")) return false;
  const fs::path log = z.root / "zelc.log";

  // Normal activity first: calls whose lines carry a marker of their own.
  std::vector<std::string> markers;
  for (int i = 0; i < 5; ++i) {
    markers.push_back("before-the-flood-" + std::to_string(i));
    Loop(z.socket, GetCall("com.example." + markers.back()), Clock::now() + std::chrono::seconds(10), 1);
  }
  const Scan before = ScanLogs(z.root, markers);
  const long markedBefore = std::count(before.found.begin(), before.found.end(), true);

  const std::string flood = GetCall(std::string(static_cast<std::size_t>(o.nameBytes), 'n'));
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
  std::printf("  %d loops, name of %ld bytes, %.1f s: %lld calls (%.0f/s)\n", o.loops, o.nameBytes, took,
              calls.load(), calls.load() / took);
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
    const long v = std::atol(argv[++i]);
    if (a == "--seconds") {
      o.seconds = static_cast<int>(std::clamp(v, 1L, 600L));
    } else if (a == "--loops") {
      o.loops = static_cast<int>(std::clamp(v, 1L, 256L));
    } else if (a == "--name-bytes") {
      o.nameBytes = std::clamp(v, 1L, 8L * 1024 * 1024);
    } else {
      return Usage();
    }
  }
  if (zelcs.empty()) return Usage();
  bool all = true;
  for (const auto& z : zelcs) all = RunOne(z, src, o) && all;
  return all ? 0 : 3;
}
