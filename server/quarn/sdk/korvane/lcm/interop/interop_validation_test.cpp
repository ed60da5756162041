// The interoperability validation client against the interface's own
// skeleton on a unix socket: what it sends (the request as it went, and as
// the served provider read it) and what it makes of a refusal.
#include "server/quarn/sdk/korvane/lcm/interop/interop_validation.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "http/http.h"
#include "quarnlib/quarn/std/errors/errors.h"
#include "quarnrt/provider/local/local_provider.h"
#include "quarnrt/protocol/server/endpoints.h"
#include "server/util/http/http.h"
#include "tests/testutil/testutil.h"

namespace zelc::interop {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

class Served : public api::InteropValidationProvider {
 public:
  Result<std::string> Create(const InteropValidationSpec& spec, const std::optional<InteropValidationFilterSpec>& filter,
                             quarn::core::ExecutionContext&) override {
    std::lock_guard l(mu);
    specs.push_back(spec);
    filters.push_back(filter);
    if (refuse) {
      quarn::standard::errors::InvalidArgument e;
      quarn::bindings::LocalizableMessage m;
      m.Id = "interop.spec.refused";
      m.DefaultMessage = "not this spec";
      e.Messages.push_back(m);
      return Fail(e.ToError());
    }
    return std::string("task-1:") + std::string(kInteropValidationInterface);
  }
  std::mutex mu;
  std::vector<InteropValidationSpec> specs;
  std::vector<std::optional<InteropValidationFilterSpec>> filters;
  bool refuse = false;
};

class InteropClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto lp = quarn::provider::local::NewLocalProvider("", false);
    ASSERT_TRUE(lp.has_value());
    auto iface = api::NewInteropValidationApiInterface(served_);
    ASSERT_TRUE((*lp)->AddInterface(iface).has_value());
    endpoints_ = quarn::protocol::server::MountEndpoints(inner_, *lp, {}, {});
    outer_.Handle("/", [this](http::ResponseWriter& w, const http::Request& r) {
      {
        std::lock_guard l(mu_);
        bodies_.push_back(r.body);
      }
      inner_.AsHandler()(w, r);
    });
    auto ln = http::ListenUnix(sock_);
    ASSERT_TRUE(ln) << ln.error().Text();
    listener_ = std::move(*ln);
    serving_ = std::thread([this] { IgnoreError(server_.Serve(listener_)); });
    util::http::ClientOptions o;
    o.NoProxy = true;
    auto hc = util::http::NewClient(Context::Background(), o);
    hc->transport.UnixSocket = sock_;
    client_ = NewInteropValidationClient(
        quarn::protocol::client::NewConnector("http://localhost/lcm/api", {quarn::protocol::client::WithHttpClient(hc)}));
  }
  void TearDown() override {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
    IgnoreError(server_.Shutdown(ctx));
    cancel();
    if (serving_.joinable()) serving_.join();
  }
  // The operation input of the last request sent.
  json LastInput() {
    std::lock_guard l(mu_);
    if (bodies_.empty()) return json();
    json j = json::parse(bodies_.back(), nullptr, false);
    return j["params"]["input"]["STRUCTURE"]["operation-input"];
  }

  testutil::TempDir dir_;
  std::string sock_ = dir_ / "zelc.socket";
  std::shared_ptr<Served> served_ = std::make_shared<Served>();
  http::ServeMux inner_, outer_;
  quarn::protocol::server::Endpoints endpoints_;
  http::Server server_{outer_.AsHandler()};
  http::Listener listener_;
  std::thread serving_;
  std::mutex mu_;
  std::vector<std::string> bodies_;
  InteropValidationClientPtr client_;
};

InteropValidationSpec Spec() {
  InteropValidationComponentSpec korvane;
  korvane.ProductName = "com.tarvik.Korvane";
  korvane.Version = "9.0.1";
  InteropValidationComponent target;
  target.ProductName = "com.tarvik.korvane.supervisor";
  target.Identifier = "sv-1";
  korvane.DeploymentConfig = InteropValidationDeploymentConfig{{}, {target}};
  return InteropValidationSpec{{}, {korvane}};
}

// No filter goes as none; an empty one as an empty list: the service tells
// them apart.
TEST_F(InteropClientTest, NoFilterIsNotAnEmptyOne) {
  auto id = client_->Create_TaskWithContext(Context::Background(), Spec(), std::nullopt);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, "task-1:com.tarvik.korvane.lcm.interop.interop_validation");
  json in = LastInput();
  EXPECT_EQ(in["filter"], json({{"OPTIONAL", nullptr}})) << in.dump();
  const json& spec = in["spec"]["STRUCTURE"]["com.tarvik.korvane.lcm.interop.interop_validation.spec"];
  const json& c = spec["components"][0]["STRUCTURE"]["com.tarvik.korvane.lcm.interop.interop_validation.component_spec"];
  EXPECT_EQ(c["product_name"], "com.tarvik.Korvane") << in.dump();
  EXPECT_EQ(c["version"], json({{"OPTIONAL", "9.0.1"}}));
  EXPECT_EQ(c["identifier"], json({{"OPTIONAL", nullptr}}));

  InteropValidationFilterSpec none;
  ASSERT_TRUE(client_->Create_TaskWithContext(Context::Background(), Spec(), none));
  EXPECT_EQ(LastInput()["filter"]["OPTIONAL"]["STRUCTURE"]["com.tarvik.korvane.lcm.interop.interop_validation.filter_spec"]
                       ["product_names"],
            json::array());

  std::lock_guard l(served_->mu);
  ASSERT_EQ(served_->filters.size(), 2u);
  EXPECT_FALSE(served_->filters[0]);
  ASSERT_TRUE(served_->filters[1]);
  EXPECT_TRUE(served_->filters[1]->ProductNames.empty());
  const auto& got = served_->specs[0].Components.at(0);
  EXPECT_EQ(got.Version, "9.0.1");
  ASSERT_TRUE(got.DeploymentConfig);
  ASSERT_EQ(got.DeploymentConfig->DeploymentTargets.size(), 1u);
  EXPECT_EQ(got.DeploymentConfig->DeploymentTargets[0].Identifier, "sv-1");
}

// A refusal is the standard error the service answered, its messages
// with it.
TEST_F(InteropClientTest, ARefusalIsTheServicesError) {
  served_->refuse = true;
  auto id = client_->Create_TaskWithContext(Context::Background(), Spec(), std::nullopt);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Text(), "com.tarvik.quarn.std.errors.invalid_argument");
  const auto* e = quarn::standard::errors::AsStandardError<quarn::standard::errors::InvalidArgument>(id.error());
  ASSERT_TRUE(e);
  ASSERT_EQ(e->Messages.size(), 1u);
  EXPECT_EQ(e->Messages[0].Id, "interop.spec.refused");
}

}  // namespace
}  // namespace zelc::interop
