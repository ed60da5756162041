// Bundle imports against a sandboxed zelc. For each size (default 2000,
// 8000, 32000 entries, one release's "interops"), ROUNDS uploads of a
// gzipped bundle, each timed from the upload to the end of its task (polled
// every 5 ms); prints the best and median time and the time per entry.
// Then one more upload of the largest, a SIGTERM as soon as it is accepted,
// and the time until the process has ended, with how the import ended (its
// log lines) and whether the stored bundle is whole. Exits 1 when an
// import failed, the stored bundle is torn, or the process outlived LIMIT
// seconds after the signal (then it is killed).
//
//   zelc_bundle_import_bench ZELC SOURCE_DIR [sizes, e.g. 2000,8000,32000] [rounds] [limit]   (default 3 rounds, 60 s)
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/serving/sandboxed_zelc.h"
#include "bench/serving/unix_http.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr size_t kMaxAnswer = 1u << 20;

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string Gzip(const std::string& text) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string Base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

// One release with n interoperability entries.
std::string Bundle(long n, const std::string& checksum) {
  std::string s = R"({"products":[{"productId":1,"productName":"Korvane","releases":[{"releaseId":1,"version":"9.0.0","interops":[)";
  for (long i = 0; i < n; ++i) {
    if (i) s += ',';
    s += R"({"releaseId":)" + std::to_string(i) + R"(,"version":"8.0.)" + std::to_string(i % 100) +
         R"(","productId":2,"compatible":true})";
  }
  return s + R"(]}]}],"metadata":{"size":1,"checksum":")" + checksum + R"(","timestamp":1}})";
}

struct Reply {
  int status = 0;
  std::string body;
};

// One request on a connection of its own, which the server closes after
// its answer.
Reply Call(const std::string& sock, const std::string& method, const std::string& target, const std::string& body) {
  Reply r;
  int fd = bench::unixhttp::Connect(sock);
  if (fd < 0) return r;
  std::string req = method + " " + target +
                    " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\ntarvik-api-session-id: s-bench\r\n";
  if (!body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  std::string all;
  if (bench::unixhttp::SendAll(fd, req)) {
    char tmp[16384];
    for (;;) {
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || all.size() > kMaxAnswer) break;
      all.append(tmp, static_cast<size_t>(n));
    }
  }
  // The whole answer is read: ReadAnswer only takes it apart.
  std::string rest = all;
  bool close = false;
  r.status = bench::unixhttp::ReadAnswer(fd, rest, close, kMaxAnswer);
  if (auto at = all.find("\r\n\r\n"); r.status != 0 && at != std::string::npos) {
    r.body = all.substr(at + 4, all.size() - rest.size() - at - 4);
  }
  ::close(fd);
  return r;
}

// The value of "key": "..." in a flat JSON text.
std::string Field(const std::string& json, const std::string& key) {
  auto at = json.find("\"" + key + "\"");
  if (at == std::string::npos) return "";
  at = json.find('"', json.find(':', at) + 1);
  if (at == std::string::npos) return "";
  return json.substr(at + 1, json.find('"', at + 1) - at - 1);
}

// Uploads a bundle; the task's identifier, "" when refused.
std::string Upload(const std::string& sock, const std::string& data) {
  Reply r = Call(sock, "PUT", "/lcm/rest/korvane/lcm/interop/bundle?tvk-task=true", R"({"data":")" + data + R"("})");
  if (r.status != 202 || r.body.size() < 3) {
    std::fprintf(stderr, "upload answered %d: %.300s\n", r.status, r.body.c_str());
    return "";
  }
  return r.body.substr(1, r.body.size() - 2);
}

// Polls the task until it ends; its status.
std::string AwaitTask(const std::string& sock, const std::string& id) {
  for (auto until = Clock::now() + std::chrono::minutes(30); Clock::now() < until;) {
    Reply r = Call(sock, "GET", "/lcm/rest/pqy/tasks/" + id, "");
    std::string status = Field(r.body, "status");
    if (status == "SUCCEEDED" || status == "FAILED") return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return "TIMEOUT";
}

std::vector<long> Sizes(const char* arg) {
  std::vector<long> out;
  std::stringstream s(arg);
  for (std::string part; std::getline(s, part, ',');) out.push_back(std::atol(part.c_str()));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ZELC SOURCE_DIR [sizes] [rounds] [limit]\n", argv[0]);
    return 2;
  }
  const std::string zelc = fs::absolute(argv[1]).string(), src = fs::absolute(argv[2]).string();
  const std::vector<long> sizes = Sizes(argc > 3 ? argv[3] : "2000,8000,32000");
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
  const int limit = argc > 5 ? std::atoi(argv[5]) : 60;
  if (sizes.empty() || rounds <= 0 || limit <= 0) return 2;
  for (long n : sizes)
    if (n <= 0) return 2;
  // In a network namespace of its own: nothing the service does at start
  // reaches the machine's network.
  bench::SandboxedZelc z;
  if (!z.Start(zelc, src, "bundle-import")) return 2;
  const std::string sock = z.socket;
  const fs::path log = z.root / "zelc.log";
  const fs::path stored = z.root / "storage/lifecycle/zelc/interop/TarvikCompatibilityData.json";

  int rc = 0;
  std::printf("%8s %10s %10s %10s %14s\n", "entries", "upload KB", "best s", "median s", "best us/entry");
  for (long n : sizes) {
    const std::string data = Base64(Gzip(Bundle(n, "bench-" + std::to_string(n))));
    std::vector<double> secs;
    for (int r = 0; r < rounds; ++r) {
      const auto t0 = Clock::now();
      const std::string id = Upload(sock, data);
      const std::string status = id.empty() ? "REFUSED" : AwaitTask(sock, id);
      secs.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      if (status != "SUCCEEDED") {
        std::fprintf(stderr, "import of %ld entries: %s\n", n, status.c_str());
        rc = 1;
      }
    }
    std::sort(secs.begin(), secs.end());
    std::printf("%8ld %10.0f %10.3f %10.3f %14.1f\n", n, data.size() / 1024.0, secs.front(), secs[secs.size() / 2],
                secs.front() / double(n) * 1e6);
    std::fflush(stdout);
  }

  // The stop during the largest import.
  const long largest = *std::max_element(sizes.begin(), sizes.end());
  const std::string before = ReadFile(stored);
  const std::string id = Upload(sock, Base64(Gzip(Bundle(largest, "stopped"))));
  if (id.empty()) rc = 1;
  double stopSecs = 0;
  int status = 0;
  const bool ended = z.Terminate(std::chrono::seconds(limit), &stopSecs, &status);
  const std::string text = ReadFile(log), after = ReadFile(stored);
  const bool cancelled = text.find("context canceled") != std::string::npos;
  const bool saved = text.find("Successfully saved interop bundle") != std::string::npos &&
                     after.find("\"checksum\":\"stopped\"") != std::string::npos;
  const bool whole = after == before || (after.find("\"checksum\":\"stopped\"") != std::string::npos &&
                                         after.size() > before.size() / 2 && after.back() == '\n');
  std::printf("stop during the import of %ld entries: the process %s after %.3f s (exit %d); the import %s; the "
              "stored bundle is %s\n",
              largest, ended ? "ended" : "was killed", stopSecs,
              ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1,
              cancelled ? "was cancelled" : (saved ? "had ended" : "had not ended"),
              after == before ? "the previous one" : (whole ? "the new one" : "TORN"));
  if (!ended || !whole) rc = 1;
  std::error_code ec;
  fs::remove_all(z.root, ec);
  return rc;
}
