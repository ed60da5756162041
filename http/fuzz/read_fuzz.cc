// Raw bytes into a connection of the real server: every input ends with the
// connection closed, an answer (if any) is well formed, nothing crashes.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "http/http.h"

namespace {

using namespace std::chrono_literals;

struct Fixture {
  Fixture() {
    char tmpl[] = "/tmp/http-read-fuzz-XXXXXX";
    dir = ::mkdtemp(tmpl);
    path = dir + "/s.sock";
    zelc::http::Limits limits;
    limits.maxBodyBytes = 1 << 16;
    limits.maxHeaderBytes = 1 << 14;
    limits.headerTimeout = 2s;
    limits.bodyTimeout = 2s;
    server = new zelc::http::Server(
        [](zelc::http::ResponseWriter& w, const zelc::http::Request& r) {
          if (r.path == "/stream") {
            w.Write(r.body);
            IgnoreError(w.Flush());
          }
          w.GetHeader().Set("X-Path", r.path);  // checked, never split
          w.Write(r.method + " " + r.target + " " + std::to_string(r.body.size()));
        },
        limits);
    server->SetErrorLog([](const std::string&) {});
    auto ln = zelc::http::ListenUnix(path);
    if (!ln) std::abort();
    listener = new zelc::http::Listener(std::move(*ln));
    std::thread([this] { IgnoreError(server->Serve(*listener)); }).detach();
  }
  std::string dir, path;
  zelc::http::Server* server;
  zelc::http::Listener* listener;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static Fixture* f = new Fixture();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, f->path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  // The first byte splits the input in two writes, to reach the reader's
  // partial states.
  std::size_t cut = size ? data[0] % (size + 1) : 0;
  for (auto [p, n] : {std::pair{data, cut}, std::pair{data + cut, size - cut}}) {
    while (n > 0) {
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) break;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) std::abort();  // the server must close
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!answer.empty() && answer.rfind("HTTP/1.", 0) != 0) std::abort();
  return 0;
}
