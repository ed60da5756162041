// Measures the JSON-RPC endpoint (parse, check, decode, dispatch, encode),
// with the single-sign-on verifier as its pre-processor as the service
// mounts it, over a unix socket with keep-alive clients, and a bare
// Boost.Beast server on a second socket answering the same response bytes.
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "quarnrt/log/logger.h"
#include "quarnrt/protocol/server/endpoints.h"
#include "quarnrt/security/sso.h"
// Boost 1.74 Asio needs <utility> first in C++23 mode.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/http.h"

namespace {

using Clock = std::chrono::steady_clock;

// The framework logs every call at debug level; a service logger drops
// those below its level, so the benchmark drops them all.
class Quiet : public quarn::log::Logger {
 public:
  void Debug(std::string_view) override {}
  void Error(std::string_view) override {}
  void Info(std::string_view) override {}
};

// Gives the same small answer to every call, so the figures show the cost of the framework around
// an operation and not of an operation.
class Echo : public quarn::core::APIProvider {
 public:
  quarn::core::MethodResultPtr Invoke(const std::string&, const std::string&, const quarn::data::DataValuePtr&,
                                      const quarn::core::ExecutionContextPtr&) override {
    return quarn::core::NewDataResult(quarn::data::NewStringValue("pong"));
  }
};

// The session scheme passes the verifier without a signature check, so the figures do not include
// the cost of verifying a signed request.
const std::string kBody =
    R"({"jsonrpc":"2.0","id":1,"method":"invoke","params":{"serviceId":"com.example.ping","operationId":"ping",)"
    R"("ctx":{"appCtx":{"opId":"bench"},"securityCtx":{"schemeId":"com.tarvik.quarn.std.security.session_id",)"
    R"("sessionId":"s"}},"input":{"STRUCTURE":{"operation-input":{}}}}})";

// Sends no Connection header: HTTP/1.1 connections are kept open by default, so a client can
// repeat this text on one socket.
std::string Request() {
  return "POST /lcm/api HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(kBody.size()) + "\r\n\r\n" + kBody;
}

// Ends the whole process when the connection fails, also from a client thread, so callers get a
// connected socket and need no check.
int Connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Copies at most one byte less than the array holds; the struct was zeroed above, so the path
  // stays terminated.
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

// One response: headers, then Content-Length bytes.
bool ReadResponse(int fd, std::string& buf, std::string* body) {
  // Loops until buf holds one full response. buf belongs to the caller and must be passed again
  // for the next response on the same socket.
  for (;;) {
    size_t end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t cl = buf.find("Content-Length: ");
      // A match behind the blank line lies in the body, not in the headers, so the lower-case
      // spelling is tried instead.
      if (cl == std::string::npos || cl > end) {
        cl = buf.find("content-length: ");
      }
      // Both spellings are 16 characters long with the colon and space, so cl + 16 is the first
      // digit; stoul stops at the line end.
      size_t len = std::stoul(buf.substr(cl + 16));
      // The 4 is the blank line's "\r\n\r\n": with end at 80 and a length of 20, the response is
      // complete at 104 bytes.
      if (buf.size() >= end + 4 + len) {
        if (body) *body = buf.substr(end + 4, len);
        // Removes just this response, so bytes already read of a following one stay for the next
        // call.
        buf.erase(0, end + 4 + len);
        return true;
      }
    }
    char tmp[16384];
    ssize_t n = ::read(fd, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, n);
  }
}

struct Figures {
  double perSecond;
  double p50us, p99us;
};

// Runs a closed loop: every client waits for its answer before it sends again, so at most
// `clients` requests are in flight at a time.
Figures Load(const std::string& path, int clients, std::chrono::milliseconds duration) {
  const std::string req = Request();
  // One vector per client lets the threads append without a lock. The outer vector must not change
  // size while they run.
  std::vector<std::vector<double>> lat(clients);
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int c = 0; c < clients; ++c) {
    // c is captured by value because the loop goes on changing it. The other captures are
    // references to locals, which stay valid because the threads are joined before this function
    // returns.
    ts.emplace_back([&, c] {
      int fd = Connect(path);
      std::string buf;
      // The flag is looked at between requests, so a call in flight when it is set is still
      // finished and counted.
      while (!stop) {
        auto t0 = Clock::now();
        if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) break;
        if (!ReadResponse(fd, buf, nullptr)) break;
        lat[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      ::close(fd);
    });
  }
  std::this_thread::sleep_for(duration);
  stop = true;
  for (auto& t : ts) t.join();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  // The index is cut to a whole number: with 100 samples p50 takes 49.5 as 49 and p99 takes 98.01
  // as 98. The empty check comes first because size() - 1 would wrap around.
  auto pct = [&](double p) { return all.empty() ? 0.0 : all[static_cast<size_t>(p * (all.size() - 1))]; };
  // Divides by the requested duration, not by a measured one, so 2000 ms counts as exactly 2
  // seconds.
  return {all.size() / std::chrono::duration<double>(duration).count(), pct(0.50), pct(0.99)};
}

// The endpoint's handler alone, without sockets or the server: its share
// of each call.
class NullWriter : public zelc::http::ResponseWriter {
 public:
  zelc::http::Header& GetHeader() override { return h; }
  void WriteHeader(int) override {}
  void Write(std::string_view d) override { bytes += d.size(); }
  zelc::http::Header h;
  std::size_t bytes = 0;
};

// Returns the mean over all calls, so calls must be above zero. One request object serves every
// call.
double HandlerMicros(const zelc::http::Handler& h, int calls) {
  zelc::http::Request r;
  r.method = "POST";
  r.target = r.path = r.rawPath = "/lcm/api";
  r.header.Set("Host", "localhost");
  r.header.Set("Content-Type", "application/json");
  r.header.Set("Content-Length", std::to_string(kBody.size()));
  r.body = kBody;
  // A context that ends, as the server gives every request.
  auto [ctx, cancel] = zelc::WithCancel(zelc::Context::Background());
  r.ctx = ctx;
  // The thread's own CPU time: a loaded machine taking the core away now
  // and then does not count.
  auto cpuNow = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    // Microseconds from both parts: 1 s and 500000 ns give 1000000 + 500 = 1000500.
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
  };
  double t0 = cpuNow();
  for (int i = 0; i < calls; ++i) {
    // A new writer for every call, so response headers do not pile up from one call to the next.
    NullWriter w;
    h(w, r);
  }
  double us = (cpuNow() - t0) / calls;
  cancel();
  return us;
}

// The machine's load average, printed beside the figures: other work on
// the cores moves them.
std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

long ProcessThreads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // rfind from position 0 can match only at the start of the line. stol skips the white space
    // after the 8 characters of "Threads:".
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

// Returns once the acceptor listens, so clients can connect at once. The threads are detached and
// use the static io and acceptor, which therefore outlive this call; being static, they keep the
// path of the first call.
void BareServer(const std::string& path, const std::string& responseBody) {
  namespace asio = boost::asio;
  namespace bhttp = boost::beast::http;
  static asio::io_context io;
  static asio::local::stream_protocol::acceptor acc(io, asio::local::stream_protocol::endpoint(path));
  std::thread([responseBody] {
    for (;;) {
      auto sock = std::make_shared<asio::local::stream_protocol::socket>(io);
      boost::system::error_code ec;
      acc.accept(*sock, ec);
      if (ec) return;
      // The thread's copy of the shared pointer keeps the connection open until its loop returns.
      std::thread([sock, responseBody] {
        // Lives outside the loop because a read may take in bytes of the next request, which the
        // next read then needs.
        boost::beast::flat_buffer buf;
        boost::system::error_code ec;
        for (;;) {
          bhttp::request<bhttp::string_body> req;
          bhttp::read(*sock, buf, req, ec);
          if (ec) return;
          bhttp::response<bhttp::string_body> res{bhttp::status::ok, req.version()};
          res.set(bhttp::field::content_type, "application/json");
          res.keep_alive(true);
          res.body() = responseBody;
          // Sets Content-Length from the body, which ReadResponse relies on to find the end of the
          // response.
          res.prepare_payload();
          bhttp::write(*sock, res, ec);
          if (ec) return;
        }
      }).detach();
    }
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before the endpoints are mounted, as mounting already logs a line.
  quarn::log::SetLogger(std::make_shared<Quiet>());
  auto ms = std::chrono::milliseconds(argc > 1 ? std::atoi(argv[1]) : 2000);
  // At least one round, because the summaries below take the front and back of vectors that get
  // one value per round.
  const int rounds = std::max(1, argc > 2 ? std::atoi(argv[2]) : 5);
  // For profiling one side: any of "endpoint", "bare", "plain".
  const std::string only = argc > 3 ? argv[3] : "endpoint,bare,plain";
  // The process id in the name keeps the sockets of two simultaneous runs apart.
  auto dir = std::filesystem::temp_directory_path() / ("serving-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string full = (dir / "full.sock").string();
  const std::string bare = (dir / "bare.sock").string();

  zelc::http::ServeMux mux;
  auto eps = quarn::protocol::server::MountEndpoints(mux, std::make_shared<Echo>(), {},
                                                     {std::make_shared<quarn::security::JSONSsoVerifier>()});
  // The same endpoint without pre-processors, for the handler-alone figure.
  zelc::http::ServeMux bareMux;
  auto bareEps = quarn::protocol::server::MountEndpoints(bareMux, std::make_shared<Echo>(), {}, {});
  auto ln = zelc::http::ListenUnix(full);
  if (!ln) return 1;
  zelc::http::Server srv(mux.AsHandler());
  // Serve occupies its thread until the shutdown near the end of main, so the load runs from other
  // threads.
  std::thread serving([&] { IgnoreError(srv.Serve(*ln)); });

  // The bare server answers exactly what the endpoint answers.
  std::string sample;
  {
    // One real call yields the body the two comparison servers repeat, and stops the benchmark
    // early if the endpoint does not answer.
    int fd = Connect(full);
    std::string req = Request(), buf;
    if (::write(fd, req.data(), req.size()) < 0 || !ReadResponse(fd, buf, &sample)) return 1;
    ::close(fd);
  }
  BareServer(bare, sample);
  // The service's HTTP server alone, answering the same bytes, to tell the
  // server's share from the endpoint's.
  const std::string plain = (dir / "plain.sock").string();
  zelc::http::ServeMux plainMux;
  // Holds sample by reference, so sample must stay unchanged and alive until this server has
  // stopped.
  plainMux.Handle("/lcm/api", [&sample](zelc::http::ResponseWriter& w, const zelc::http::Request&) {
    w.GetHeader().Set("Content-Type", "application/json");
    w.Write(sample);
  });
  auto plainLn = zelc::http::ListenUnix(plain);
  if (!plainLn) return 1;
  zelc::http::Server plainSrv(plainMux.AsHandler());
  std::thread plainServing([&] { IgnoreError(plainSrv.Serve(*plainLn)); });
  std::printf("response: %s\n", sample.c_str());
  std::printf("load average before: %s\n", LoadAverage().c_str());
  // Each round runs the three servers one after another at every client
  // count, so that load on the machine falls on all of them alike.
  struct Series {
    // One entry per round in each vector, so equal indexes belong to the same round.
    std::vector<double> full, bare, plain, fullP99, bareP99, ratio, plainRatio;
  };
  // A fifth argument, such as "64" or "1,16", runs only those client counts.
  std::vector<int> counts{1, 16, 64};
  if (argc > 4) {
    counts.clear();
    for (const char* p = argv[4]; *p;) {
      char* end = nullptr;
      long n = std::strtol(p, &end, 10);
      // A bad or out-of-range entry ends the list but keeps what came before it: "1,x" gives {1},
      // and "x" falls back to the defaults below.
      if (end == p || n < 1 || n > 4096) break;
      counts.push_back(static_cast<int>(n));
      p = *end == ',' ? end + 1 : end;
    }
    if (counts.empty()) counts = {1, 16, 64};
  }
  std::map<int, Series> series;
  for (int round = 0; round < rounds; ++round) {
    for (int clients : counts) {
      // A side that is left out reports a rate of 1, so the divisions below stay defined; without
      // "bare" the ratio is simply the other side's rate.
      Figures f = only.find("endpoint") != std::string::npos ? Load(full, clients, ms) : Figures{1, 0, 0};
      Figures b = only.find("bare") != std::string::npos ? Load(bare, clients, ms) : Figures{1, 0, 0};
      Figures p = only.find("plain") != std::string::npos ? Load(plain, clients, ms) : Figures{1, 0, 0};
      auto& s = series[clients];
      s.full.push_back(f.perSecond);
      s.bare.push_back(b.perSecond);
      s.plain.push_back(p.perSecond);
      s.fullP99.push_back(f.p99us);
      s.bareP99.push_back(b.p99us);
      // The ratio is taken within a round, from runs close together in time, so slow changes in
      // machine load weigh less than in a ratio of medians.
      s.ratio.push_back(f.perSecond / b.perSecond);
      s.plainRatio.push_back(p.perSecond / b.perSecond);
    }
  }
  // Takes a copy because it sorts. The middle is v[size / 2]: index 2 for 5 rounds, and the upper
  // of the two middle values for 4.
  auto mmm = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    char out[96];
    std::snprintf(out, sizeof out, "%.2f/%.2f/%.2f", v.front(), v[v.size() / 2], v.back());
    return std::string(out);
  };
  auto mmm0 = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    char out[96];
    std::snprintf(out, sizeof out, "%.0f/%.0f/%.0f", v.front(), v[v.size() / 2], v.back());
    return std::string(out);
  };
  std::vector<double> handlerUs, handlerBareUs;
  for (int i = 0; i < rounds; ++i) {
    // The two muxes differ only in the verifier, so the gap between these two series is its cost.
    handlerUs.push_back(HandlerMicros(mux.AsHandler(), 20000));
    handlerBareUs.push_back(HandlerMicros(bareMux.AsHandler(), 20000));
  }
  std::printf("load average after: %s\n", LoadAverage().c_str());
  std::printf("%d rounds of %lld ms; figures min/median/max\n", rounds, static_cast<long long>(ms.count()));
  for (int clients : counts) {
    auto& s = series[clients];
    std::printf("%2d clients  endpoint %s calls/s p99 %s us | bare Beast %s calls/s p99 %s us\n", clients,
                mmm0(s.full).c_str(), mmm0(s.fullP99).c_str(), mmm0(s.bare).c_str(), mmm0(s.bareP99).c_str());
    std::printf("            ratio endpoint/bare %s | service HTTP server alone %s calls/s, ratio to bare %s\n",
                mmm(s.ratio).c_str(), mmm0(s.plain).c_str(), mmm(s.plainRatio).c_str());
  }
  std::printf("endpoint handler alone, one thread, no sockets: %s us of CPU a call (%s without the verifier)\n",
              mmm(handlerUs).c_str(), mmm(handlerBareUs).c_str());
  auto st = srv.Stats();
  std::printf("service server threads: peak %d (limit %d); process threads now %ld\n", st.peakThreads,
              srv.GetLimits().maxThreads, ProcessThreads());
  // Both shutdowns share this context, so the second gets only what the first left of the one
  // second.
  auto [ctx, cancel] = zelc::WithTimeout(zelc::Context::Background(), std::chrono::seconds(1));
  IgnoreError(srv.Shutdown(ctx));
  IgnoreError(plainSrv.Shutdown(ctx));
  plainServing.join();
  cancel();
  serving.join();
  std::filesystem::remove_all(dir);
  // _Exit flushes no stdio buffers, so without this the figures could be lost when the output goes
  // to a pipe or file.
  std::fflush(stdout);
  std::_Exit(0);  // the bare server's threads are detached
}
