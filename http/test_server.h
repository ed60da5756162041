// Test fixture: an http::Server on a unix socket in a temporary folder,
// served by a thread of the fixture's own and shut down at the end.
//
//   class Bounds : public http::testing::ServedOnASocket {};
//   TEST_F(Bounds, X) { Start(handler, limits); auto fd = testutil::Dial(sock); ... }
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "http/http.h"
#include "tests/testutil/testutil.h"

namespace zelc::http::testing {

class ServedOnASocket : public ::testing::Test {
 protected:
  // configure: called before serving starts (SetKnownCaller and the like).
  void Start(Handler h, Limits limits, const std::function<void(Server&)>& configure = {}) {
    server = std::make_unique<Server>(std::move(h), limits);
    server->SetErrorLog([](const std::string&) {});
    if (configure) configure(*server);
    auto ln = ListenUnix(sock);
    ASSERT_TRUE(ln) << ln.error().Text();
    listener = std::move(*ln);
    serving = std::jthread([this] { IgnoreError(server->Serve(listener)); });
  }
  void TearDown() override {
    if (!server || !serving.joinable()) return;
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
    IgnoreError(server->Shutdown(ctx));
    cancel();
    serving.join();
  }
  ServerStats Stats() const { return server->Stats(); }
  testutil::TempDir dir;
  std::string sock = dir / "s.sock";
  std::unique_ptr<Server> server;
  Listener listener;
  std::jthread serving;
};

}  // namespace zelc::http::testing
