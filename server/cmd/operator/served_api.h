// Test helper: the API as the service's wiring serves it, inside the test
// process. The rows of ServedInterfaces built over the given dependencies,
// registered in one local provider, mounted on a mux (behind the filters a
// case puts in front of the provider) and served on a unix socket.
//
//   ServedApi api;
//   ASSERT_TRUE(api.Serve(ServedApi::Build(deps), dir / "zelc.socket"));
//   std::string answer = api.Request("GET /lcm/rest/korvane/lcm/deployment/migration-upgrade/status");
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "http/http.h"
#include "quarnrt/protocol/server/endpoints.h"
#include "quarnrt/provider/local/local_provider.h"
#include "server/cmd/operator/components.h"

namespace zelc::cmd::served {

// One request on a unix socket and the whole answer; empty when nothing
// listens there.
inline std::string Exchange(const std::string& path, const std::string& raw) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    EXPECT_EQ(::write(fd, raw.data(), raw.size()), static_cast<ssize_t>(raw.size()));
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The text as one gzip stream.
inline std::string Gzip(const std::string& text) {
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

class ServedApi {
 public:
  // What the endpoints call, given the local provider (the provider itself
  // when unset).
  using Front = std::function<Result<::quarn::core::APIProviderPtr>(::quarn::core::APIProviderPtr)>;

  // Every row served over deps, in the wiring's order (with their names).
  static std::vector<::quarn::core::DualInterfacePtr> Build(const ApiDeps& deps,
                                                            std::vector<std::string>* names = nullptr) {
    std::vector<::quarn::core::DualInterfacePtr> out;
    for (const auto& e : ServedInterfaces()) {
      auto i = e.make(deps);
      if (!i) continue;
      EXPECT_EQ(i->Identifier().Name(), e.name);
      if (names) names->push_back(e.name);
      out.push_back(std::move(i));
    }
    return out;
  }

  ServedApi() = default;
  ServedApi(const ServedApi&) = delete;
  ServedApi& operator=(const ServedApi&) = delete;
  ~ServedApi() { Shutdown(); }

  // Registers and mounts the interfaces; with a socket path, serves them there.
  Status Mount(const std::vector<::quarn::core::DualInterfacePtr>& interfaces, const Front& front = {}) {
    auto local = ::quarn::provider::local::NewLocalProvider("localprovider", true);
    if (!local) return Fail(local.error());
    if (auto s = (*local)->RegisterInterfaces(interfaces); !s) return s;
    ::quarn::core::APIProviderPtr provider = *local;
    if (front) {
      auto f = front(provider);
      if (!f) return Fail(f.error());
      provider = *f;
    }
    endpoints_ = ::quarn::protocol::server::MountEndpoints(mux_, provider, interfaces, {});
    return Ok();
  }
  Status Serve(const std::vector<::quarn::core::DualInterfacePtr>& interfaces, const std::string& sock,
               const Front& front = {}) {
    if (auto s = Mount(interfaces, front); !s) return s;
    auto ln = http::ListenUnix(sock);
    if (!ln) return Fail(ln.error());
    sock_ = sock;
    listener_ = std::move(*ln);
    serving_ = std::thread([this] { IgnoreError(server_.Serve(listener_)); });
    return Ok();
  }
  void Shutdown() {
    if (!serving_.joinable()) return;
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
    IgnoreError(server_.Shutdown(ctx));
    cancel();
    serving_.join();
  }

  // One request line (method and target) with the extra header lines and
  // the body, as a client sends it on the socket.
  std::string Request(const std::string& line, const std::string& body = "", const std::string& headers = "") {
    return Exchange(sock_, line + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + headers +
                               (body.empty() ? "" : "Content-Type: application/json\r\n") +
                               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  http::ServeMux& Mux() { return mux_; }
  const std::string& Socket() const { return sock_; }

 private:
  http::ServeMux mux_;
  ::quarn::protocol::server::Endpoints endpoints_;
  http::Server server_{mux_.AsHandler()};
  http::Listener listener_;
  std::thread serving_;
  std::string sock_;
};

}  // namespace zelc::cmd::served
