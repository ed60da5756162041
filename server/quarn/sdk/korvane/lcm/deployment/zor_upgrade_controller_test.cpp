// The upgrade-controller client against the project's own JSON-RPC endpoint
// on a unix socket, with a provider that answers as a peer would.
#include "server/quarn/sdk/korvane/lcm/deployment/zor_upgrade_controller.h"

#include <gtest/gtest.h>

#include <thread>

#include "http/http.h"
#include "quarnrt/core/method.h"
#include "quarnrt/protocol/server/jsonrpc_handler.h"
#include "server/util/http/http.h"
#include "tests/testutil/testutil.h"

namespace zelc::quarnsdk::lcm::deployment {
namespace {

using namespace std::chrono_literals;
namespace qd = quarn::data;

class Peer : public quarn::core::APIProvider {
 public:
  quarn::core::MethodResultPtr Invoke(const std::string& serviceId, const std::string& op, const qd::DataValuePtr&,
                                      const quarn::core::ExecutionContextPtr&) override {
    std::lock_guard l(mu);
    seen.push_back(serviceId + " " + op);
    if (refuse) {
      auto e = qd::NewErrorValue("com.tarvik.quarn.std.errors.unauthenticated");
      e->SetField("messages", qd::NewListValue());
      return quarn::core::NewErrorResult(e);
    }
    auto info = qd::NewStructValue("com.tarvik.korvane.lcm.deployment.ZOR_upgrade_controller.info");
    info->SetField("is_healthy", qd::NewBooleanValue(true));
    info->SetField("is_target", qd::NewBooleanValue(target));
    return quarn::core::NewDataResult(info);
  }
  std::mutex mu;
  std::vector<std::string> seen;
  bool target = false, refuse = false;
};

class ZORUpgradeControllerClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handler_ = quarn::protocol::server::NewJsonRpcHandler(peer_);
    mux_.Handle("/lcm/api", handler_->AsHandler());
    ln_.emplace(http::ListenUnix(dir_ / "peer.sock"));
    ASSERT_TRUE(*ln_) << ln_->error().Text();
    serving_ = std::thread([this] { IgnoreError(server_.Serve(**ln_)); });
    util::http::ClientOptions o;
    o.NoProxy = true;
    auto hc = util::http::NewClient(Context::Background(), o);
    hc->transport.UnixSocket = dir_ / "peer.sock";
    client_ = NewZORUpgradeControllerClient(
        quarn::protocol::client::NewConnector("http://localhost/lcm/api", {quarn::protocol::client::WithHttpClient(hc)}));
  }
  void TearDown() override {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
    IgnoreError(server_.Shutdown(ctx));
    if (serving_.joinable()) serving_.join();
  }

  testutil::TempDir dir_;
  std::shared_ptr<Peer> peer_ = std::make_shared<Peer>();
  std::shared_ptr<quarn::protocol::server::JsonRpcHandler> handler_;
  http::ServeMux mux_;
  http::Server server_{mux_.AsHandler()};
  std::optional<Result<http::Listener>> ln_;
  std::thread serving_;
  ZORUpgradeControllerClientPtr client_;
};

TEST_F(ZORUpgradeControllerClientTest, GetAsksTheControllerInterfaceAndReadsBothFlags) {
  for (bool target : {false, true}) {
    peer_->target = target;
    auto info = client_->GetWithContext(Context::Background());
    ASSERT_TRUE(info) << info.error().Text();
    EXPECT_TRUE(info->IsHealthy);
    EXPECT_EQ(info->IsTarget, target);
  }
  EXPECT_EQ(peer_->seen, (std::vector<std::string>{"com.tarvik.korvane.lcm.deployment.ZOR_upgrade_controller get",
                                                  "com.tarvik.korvane.lcm.deployment.ZOR_upgrade_controller get"}));
  peer_->refuse = true;
  auto refused = client_->GetWithContext(Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "com.tarvik.quarn.std.errors.unauthenticated");
}

}  // namespace
}  // namespace zelc::quarnsdk::lcm::deployment
