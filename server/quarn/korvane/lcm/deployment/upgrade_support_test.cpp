// The unified prechecks and earlier-controller skeletons served over the
// service's HTTP stack on a unix socket in front of fake providers: the
// spec's union rules, the task route, and the controller's parameters that
// travel as fields of the body object.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "http/http.h"
#include "quarnrt/protocol/server/endpoints.h"
#include "quarnrt/provider/local/local_provider.h"
#include "server/quarn/korvane/lcm/deployment/upgrade_support.h"
#include "tests/testutil/testutil.h"

namespace zelc::quarnapi::korvane::lcm::deployment {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace core = ::quarn::core;

struct SupportAsked {
  std::mutex mu;
  std::vector<std::string> calls;
  void Add(std::string c) {
    std::lock_guard l(mu);
    calls.push_back(std::move(c));
  }
  std::vector<std::string> Take() {
    std::lock_guard l(mu);
    return std::exchange(calls, {});
  }
};

struct FakePrechecks : PrechecksProvider {
  explicit FakePrechecks(SupportAsked& a) : asked(a) {}
  Result<std::string> Validate(const PrechecksPrecheckSpec& spec, core::ExecutionContext& ec) override {
    auto tic = core::GetTaskInvocationContext(ec.GetContext());
    asked.Add("validate " + spec.Perspective.Text() + (tic ? " " + tic->OperationId : std::string(" no task context")));
    return std::string("task-1");
  }
  std::shared_ptr<::quarn::tasks::Manager> TaskResultsProvider() override { return nullptr; }
  SupportAsked& asked;
};

struct FakeController : ZORUpgradeControllerProvider {
  explicit FakeController(SupportAsked& a) : asked(a) {}
  Result<ZORUpgradeControllerUpgradeConfiguration> ConfigureForUpgrade(const ZORUpgradeControllerUpgradeConfiguration& c,
                                                                       core::ExecutionContext&) override {
    asked.Add("configure " + c.Version);
    return c;
  }
  Result<ZORUpgradeControllerInfo> Get(core::ExecutionContext&) override {
    asked.Add("get");
    return ZORUpgradeControllerInfo{.IsHealthy = true};
  }
  Result<ZORUpgradeControllerFileReplicationConfig> GetDefaultReplicationConfig(core::ExecutionContext&) override {
    return ZORUpgradeControllerFileReplicationConfig{};
  }
  Result<ZORUpgradeControllerReplicationInfo> GetReplicationInfo(core::ExecutionContext&) override {
    return ZORUpgradeControllerReplicationInfo{};
  }
  Result<std::string> PreStartServices(core::ExecutionContext&) override { return std::string("t"); }
  Status SetupPassiveReplicationNode(const std::string& address, std::int64_t version, core::ExecutionContext&) override {
    asked.Add("passive " + address + " " + std::to_string(version));
    return Ok();
  }
  Status SetupSecondaryNetwork(const std::vector<ZORUpgradeControllerNetworkInterface>& nics,
                               core::ExecutionContext&) override {
    asked.Add("network " + (nics.empty() ? std::string("-") : nics[0].MAC + " " + (nics[0].IPv4 ? nics[0].IPv4->Address : "")));
    return Ok();
  }
  Status Switchover(core::ExecutionContext&) override { return Ok(); }
  std::shared_ptr<::quarn::tasks::Manager> TaskResultsProvider() override { return nullptr; }
  SupportAsked& asked;
};

struct SupportReply {
  int status = 0;
  std::string body;
};

class UpgradeSupportSkeletons : public ::testing::Test {
 protected:
  void SetUp() override {
    auto lp = ::quarn::provider::local::NewLocalProvider("localprovider", true);
    ASSERT_TRUE(lp);
    std::vector<core::DualInterfacePtr> apis = {NewPrechecksApiInterface(std::make_shared<FakePrechecks>(asked_)),
                                                NewZORUpgradeControllerApiInterface(std::make_shared<FakeController>(asked_))};
    ASSERT_TRUE((*lp)->RegisterInterfaces(apis));
    endpoints_ = ::quarn::protocol::server::MountEndpoints(mux_, *lp, apis, {});
    server_ = std::make_unique<zelc::http::Server>(mux_.AsHandler());
    auto ln = zelc::http::ListenUnix(sock_);
    ASSERT_TRUE(ln) << ln.error().Text();
    listener_ = std::move(*ln);
    serving_ = std::thread([this] { IgnoreError(server_->Serve(listener_)); });
  }
  void TearDown() override {
    if (serving_.joinable()) {  // not when the set-up failed before it served
      auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
      IgnoreError(server_->Shutdown(ctx));
      cancel();
      serving_.join();
    }
  }
  SupportReply Send(const std::string& method, const std::string& target, const std::string& body) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" +
                      "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                      body;
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, sock_.c_str(), sizeof a.sun_path - 1);
    std::string raw;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      EXPECT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) raw.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    SupportReply r;
    if (raw.size() > 12) r.status = std::atoi(raw.substr(9, 3).c_str());
    if (auto at = raw.find("\r\n\r\n"); at != std::string::npos) r.body = raw.substr(at + 4);
    return r;
  }
  // The JSON-RPC result of one call with the spec given.
  json Rpc(const std::string& service, const std::string& op, const json& input) {
    json body = {{"jsonrpc", "2.0"},
                 {"id", "1"},
                 {"method", "invoke"},
                 {"params",
                  {{"serviceId", service},
                   {"operationId", op},
                   {"input", {{"STRUCTURE", {{"operation-input", input}}}}},
                   {"ctx", {{"appCtx", json::object()}}}}}};
    json j = json::parse(Send("POST", "/lcm/api", body.dump()).body, nullptr, false);
    return j.is_object() && j.contains("result") ? j["result"] : json{{"transport", j}};
  }

  SupportAsked asked_;
  testutil::TempDir dir_;
  std::string sock_ = dir_ / "api.socket";
  zelc::http::ServeMux mux_;
  ::quarn::protocol::server::Endpoints endpoints_;
  std::unique_ptr<zelc::http::Server> server_;
  zelc::http::Listener listener_;
  std::thread serving_;
};

// The first message of an answered error value ("" for an answer) and the
// error's kind.
std::pair<std::string, std::string> SupportKindAndMessage(const json& r) {
  if (!r.contains("error")) return {"", ""};
  const json& e = r["error"]["ERROR"];
  const json& fields = e.begin().value();
  std::string id = fields["messages"].empty()
                       ? ""
                       : fields["messages"][0]["STRUCTURE"]["com.tarvik.quarn.std.localizable_message"]["id"].get<std::string>();
  return {e.begin().key(), id};
}

TEST_F(UpgradeSupportSkeletons, PrecheckSpecShapes) {
  const std::string p = "com.tarvik.korvane.lcm.deployment.prechecks.";
  const json inPlace = {{"STRUCTURE", {{p + "in_place_upgrade_spec", {{"version", "9.0.2"}}}}}};
  struct Case {
    json fields;
    std::string message;  // "" when the provider is reached
  } cases[] = {
      {{{"perspective", "UPGRADE_PLANNING"}}, ""},
      {{{"perspective", "UPGRADE_REALIZE_POST_FLIGHT"}}, ""},
      {{{"perspective", "UPGRADE_COMMIT"}, {"upgrade_mechanism", {{"OPTIONAL", "IN_PLACE_UPGRADE"}}},
        {"in_place_upgrade_spec", {{"OPTIONAL", inPlace}}}},
       ""},
      {{{"perspective", "UPGRADE_PLANNING"}, {"upgrade_mechanism", {{"OPTIONAL", "IN_PLACE_UPGRADE"}}}},
       "quarn.data.structure.union.extra"},
      {{{"perspective", "UPGRADE_COMMIT"}}, "quarn.data.structure.union.missing"},
      {{{"perspective", "UPGRADE_COMMIT"}, {"upgrade_mechanism", {{"OPTIONAL", "MIGRATION_UPGRADE"}}}},
       "quarn.data.structure.union.missing"},
      {{{"perspective", "UPGRADE_COMMIT"}, {"upgrade_mechanism", {{"OPTIONAL", "MIGRATION_UPGRADE"}}},
        {"in_place_upgrade_spec", {{"OPTIONAL", inPlace}}}},
       "quarn.data.structure.union.missing"},
      {{{"perspective", "GENERAL_UPGRADE_READINESS"}, {"in_place_upgrade_spec", {{"OPTIONAL", inPlace}}}},
       "quarn.data.structure.union.extra"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields.dump());
    json r = Rpc(std::string(kPrechecksInterface), "validate$task",
                 {{"spec", {{"STRUCTURE", {{p + "precheck_spec", c.fields}}}}}});
    auto [kind, message] = SupportKindAndMessage(r);
    if (c.message.empty()) {
      EXPECT_EQ(r["output"], "task-1") << r.dump();
      auto calls = asked_.Take();
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0], "validate " + c.fields["perspective"].get<std::string>() + " validate");
    } else {
      EXPECT_EQ(kind, "com.tarvik.quarn.std.errors.invalid_argument") << r.dump();
      EXPECT_EQ(message, c.message) << r.dump();
      EXPECT_TRUE(asked_.Take().empty());
    }
  }
  // Only as a task: the plain name is unknown, the route needs "tvk-task=true".
  EXPECT_EQ(SupportKindAndMessage(Rpc(std::string(kPrechecksInterface), "validate", json::object())).second,
            "quarn.method.input.invalid.method");
  const std::string body = R"({"perspective":"UPGRADE_PLANNING"})";
  EXPECT_EQ(Send("POST", "/lcm/rest/korvane/lcm/deployment/prechecks", body).status, 404);
  SupportReply task = Send("POST", "/lcm/rest/korvane/lcm/deployment/prechecks?tvk-task=true", body);
  EXPECT_EQ(task.status, 202);
  EXPECT_EQ(task.body, "\"task-1\"");
  SupportReply refused = Send("POST", "/lcm/rest/korvane/lcm/deployment/prechecks?tvk-task=true", R"({"perspective":"UPGRADE_COMMIT"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("quarn.protocol.server.rest.error.not_supported"), std::string::npos) << refused.body;
}

// The two operations whose parameters are fields of the body object, and
// the plain `get` that takes what the action routes leave.
TEST_F(UpgradeSupportSkeletons, ControllerRoutesAndBodyFields) {
  const std::string path = "/lcm/rest/korvane/lcm/deployment/zor-upgrade-controller";
  EXPECT_EQ(Send("POST", path + "?action=setup-passive-replication-node",
                 R"({"active_node_address":"10.0.0.7","source_postgres_version":14})")
                .status,
            204);
  EXPECT_EQ(asked_.Take(), std::vector<std::string>{"passive 10.0.0.7 14"});
  EXPECT_EQ(Send("POST", path + "?action=prepare-secondary-network",
                 R"({"interfaces":[{"ID":"eth0","network_type":"v","unsupported_network_type":"","MAC":"00:50:56:aa:bb:cc",)"
                 R"("DUID":"","IAID":"","I_pv4":{"address":"10.0.0.8","prefix":"24","default_gateway":"10.0.0.1"},"is_active":true}]})")
                .status,
            204);
  EXPECT_EQ(asked_.Take(), std::vector<std::string>{"network 00:50:56:aa:bb:cc 10.0.0.8"});
  // A body key that is no parameter of the operation is refused.
  EXPECT_EQ(Send("POST", path + "?action=setup-passive-replication-node", R"({"other":1})").status, 400);
  SupportReply configured = Send("POST", path + "?action=configure",
                          R"({"version":"9.0.1","public_key":"k","known_host_entries":["h"],"address":"a"})");
  EXPECT_EQ(configured.status, 200);
  EXPECT_EQ(json::parse(configured.body, nullptr, false)["version"], "9.0.1");
  asked_.Take();
  for (const std::string q : {"", "?action=foo", "?action=replication-info&action=replication-info", "?action="}) {
    SupportReply got = Send("GET", path + q, "");
    EXPECT_EQ(got.status, 200) << q << ": " << got.body;
    EXPECT_EQ(asked_.Take(), std::vector<std::string>{"get"}) << q;
  }
  EXPECT_EQ(Send("POST", path + "?action=foo", "").status, 404);
}

}  // namespace
}  // namespace zelc::quarnapi::korvane::lcm::deployment
