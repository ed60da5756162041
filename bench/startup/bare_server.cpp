// A bare Boost.Beast HTTP server on a unix socket, a thread per
// connection, answering every request with the same JSON body (a small
// one, or the bytes of BODY_FILE). It stops when its standard input
// closes, as zelc does.
//   zelc_startup_bare SOCKET [BODY_FILE]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

// Boost 1.74 Asio needs <utility> first in C++23 mode.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

int main(int argc, char** argv) {
  namespace asio = boost::asio;
  namespace bhttp = boost::beast::http;
  using asio::local::stream_protocol;
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s SOCKET [BODY_FILE]\n", argv[0]);
    return 2;
  }
  auto body = std::make_shared<std::string>(R"({"id":1,"jsonrpc":"2.0","result":{"output":"pong"}})");
  if (argc == 3) {
    std::ifstream in(argv[2], std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    *body = ss.str();
  }
  ::unlink(argv[1]);
  asio::io_context io;
  boost::system::error_code ec;
  stream_protocol::acceptor acc(io);
  acc.open(stream_protocol(), ec);
  if (!ec) acc.bind(stream_protocol::endpoint(argv[1]), ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "listen %s: %s\n", argv[1], ec.message().c_str());
    return 1;
  }
  std::thread([] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    std::_Exit(0);
  }).detach();
  for (;;) {
    auto sock = std::make_shared<stream_protocol::socket>(io);
    acc.accept(*sock, ec);
    if (ec) continue;
    std::thread([sock, body] {
      boost::beast::flat_buffer buf;
      boost::system::error_code ec;
      for (;;) {
        bhttp::request<bhttp::string_body> req;
        bhttp::read(*sock, buf, req, ec);
        if (ec) return;
        bhttp::response<bhttp::string_body> res{bhttp::status::ok, req.version()};
        res.set(bhttp::field::content_type, "application/json");
        res.keep_alive(req.keep_alive());
        res.body() = *body;
        res.prepare_payload();
        bhttp::write(*sock, res, ec);
        if (ec || !req.keep_alive()) return;
      }
    }).detach();
  }
}
