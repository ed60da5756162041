// Measures the JSON-RPC endpoint (parse, check, decode, dispatch, encode)
// over a unix socket with keep-alive clients, and a bare Boost.Beast server
// on a second socket answering the same response bytes.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "quarnrt/log/logger.h"
#include "quarnrt/protocol/server/endpoints.h"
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

class Echo : public quarn::core::APIProvider {
 public:
  quarn::core::MethodResultPtr Invoke(const std::string&, const std::string&, const quarn::data::DataValuePtr&,
                                      const quarn::core::ExecutionContextPtr&) override {
    return quarn::core::NewDataResult(quarn::data::NewStringValue("pong"));
  }
};

const std::string kBody =
    R"({"jsonrpc":"2.0","id":1,"method":"invoke","params":{"serviceId":"com.example.ping","operationId":"ping",)"
    R"("ctx":{"appCtx":{"opId":"bench"},"securityCtx":{"schemeId":"com.tarvik.quarn.std.security.session_id",)"
    R"("sessionId":"s"}},"input":{"STRUCTURE":{"operation-input":{}}}}})";

std::string Request() {
  return "POST /lcm/api HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(kBody.size()) + "\r\n\r\n" + kBody;
}

int Connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

// One response: headers, then Content-Length bytes.
bool ReadResponse(int fd, std::string& buf, std::string* body) {
  for (;;) {
    size_t end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t cl = buf.find("Content-Length: ");
      if (cl == std::string::npos || cl > end) {
        cl = buf.find("content-length: ");
      }
      size_t len = std::stoul(buf.substr(cl + 16));
      if (buf.size() >= end + 4 + len) {
        if (body) *body = buf.substr(end + 4, len);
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

Figures Load(const std::string& path, int clients, std::chrono::milliseconds duration) {
  const std::string req = Request();
  std::vector<std::vector<double>> lat(clients);
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int c = 0; c < clients; ++c) {
    ts.emplace_back([&, c] {
      int fd = Connect(path);
      std::string buf;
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
  auto pct = [&](double p) { return all.empty() ? 0.0 : all[static_cast<size_t>(p * (all.size() - 1))]; };
  return {all.size() / std::chrono::duration<double>(duration).count(), pct(0.50), pct(0.99)};
}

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
      std::thread([sock, responseBody] {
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
  quarn::log::SetLogger(std::make_shared<Quiet>());
  auto ms = std::chrono::milliseconds(argc > 1 ? std::atoi(argv[1]) : 2000);
  auto dir = std::filesystem::temp_directory_path() / ("serving-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string full = (dir / "full.sock").string();
  const std::string bare = (dir / "bare.sock").string();

  zelc::http::ServeMux mux;
  auto eps = quarn::protocol::server::MountEndpoints(mux, std::make_shared<Echo>(), {}, {});
  auto ln = zelc::http::ListenUnix(full);
  if (!ln) return 1;
  zelc::http::Server srv(mux.AsHandler());
  std::thread serving([&] { IgnoreError(srv.Serve(*ln)); });

  // The bare server answers exactly what the endpoint answers.
  std::string sample;
  {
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
  plainMux.Handle("/lcm/api", [&sample](zelc::http::ResponseWriter& w, const zelc::http::Request&) {
    w.GetHeader().Set("Content-Type", "application/json");
    w.Write(sample);
  });
  auto plainLn = zelc::http::ListenUnix(plain);
  if (!plainLn) return 1;
  zelc::http::Server plainSrv(plainMux.AsHandler());
  std::thread plainServing([&] { IgnoreError(plainSrv.Serve(*plainLn)); });
  std::printf("response: %s\n", sample.c_str());
  for (int clients : {1, 16}) {
    Figures f = Load(full, clients, ms);
    Figures b = Load(bare, clients, ms);
    Figures p = Load(plain, clients, ms);
    std::printf("%2d clients  endpoint %8.0f calls/s p50 %6.1f us p99 %6.1f us | bare %8.0f calls/s p50 %6.1f us "
                "p99 %6.1f us | ratio %.2f\n",
                clients, f.perSecond, f.p50us, f.p99us, b.perSecond, b.p50us, b.p99us, f.perSecond / b.perSecond);
    std::printf("            service HTTP server alone %8.0f calls/s p50 %6.1f us p99 %6.1f us | ratio to bare %.2f\n",
                p.perSecond, p.p50us, p.p99us, p.perSecond / b.perSecond);
  }
  auto [ctx, cancel] = zelc::WithTimeout(zelc::Context::Background(), std::chrono::seconds(1));
  IgnoreError(srv.Shutdown(ctx));
  IgnoreError(plainSrv.Shutdown(ctx));
  plainServing.join();
  cancel();
  serving.join();
  std::filesystem::remove_all(dir);
  std::fflush(stdout);
  std::_Exit(0);  // the bare server's threads are detached
}
