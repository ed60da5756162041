// The clients of this service's own deployment API. The family's behaviour
// (errors, operation IDs, cancellation, the plain form's bound, the input's
// rules) against a scripted peer on the project's own JSON-RPC endpoint on
// a unix socket; what goes on the wire against the simulator's route,
// which reads the request with its own JSON parser.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "http/http.h"
#include "quarnlib/quarn/std/errors/errors.h"
#include "quarnrt/core/method.h"
#include "quarnrt/protocol/server/jsonrpc_handler.h"
#include "server/logger/request_context.h"
#include "server/quarn/connector/connector.h"
#include "server/quarn/sdk/call.h"
#include "server/quarn/sdk/korvane/lcm/deployment/migration_upgrade.h"
#include "server/quarn/sdk/korvane/lcm/deployment/zor_upgrade_controller.h"
#include "server/util/http/http.h"
#include "server/util/quarnurl/quarnurl.h"
#include "tests/sim/sim_server.h"
#include "tests/testutil/testutil.h"

namespace zelc::quarnsdk::lcm::deployment {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace qd = quarn::data;
namespace errors = quarn::standard::errors;

// The framework messages' identifiers a joined conversion error carries.
std::vector<std::string> Ids(const Error& e, std::vector<std::string>* fields = nullptr) {
  std::vector<std::string> out;
  if (const auto* m = e.Payload<quarn::l10n::Messages>()) {
    for (const auto& x : *m) {
      out.push_back(x.ID());
      if (fields && x.Args().contains("fieldName")) fields->push_back(x.Args().at("fieldName"));
    }
  }
  return out;
}

// A peer: answers the controller's "get" and the check task as scripted,
// and keeps what each call carried.
class Peer : public quarn::core::APIProvider {
 public:
  quarn::core::MethodResultPtr Invoke(const std::string& serviceId, const std::string& op, const qd::DataValuePtr&,
                                      const quarn::core::ExecutionContextPtr& ec) override {
    std::unique_lock l(mu);
    seen.push_back(serviceId + " " + op);
    opIds.push_back(ec->GetApplicationContext()->GetProperty("opId").value_or(""));
    cv.notify_all();
    if (hold) {
      // Until the test lets go, or the call's own context ends.
      cv.wait_for(l, 60s, [&] { return !hold || ec->GetContext().Done(); });
    }
    if (!errorName.empty()) {
      auto e = qd::NewErrorValue(errorName);
      auto messages = qd::NewListValue();
      auto m = qd::NewStructValue("com.tarvik.quarn.std.localizable_message");
      m->SetField("id", qd::NewStringValue("peer.message"));
      m->SetField("default_message", qd::NewStringValue("the peer says no"));
      m->SetField("args", qd::NewListValue());
      messages->Add(m);
      e->SetField("messages", messages);
      return quarn::core::NewErrorResult(e);
    }
    if (op == "check$task") return quarn::core::NewDataResult(qd::NewStringValue("task-7:" + serviceId));
    auto info = qd::NewStructValue("com.tarvik.korvane.lcm.deployment.ZOR_upgrade_controller.info");
    if (badOutput) {
      info->SetField("is_healthy", qd::NewStringValue("yes"));
    } else {
      info->SetField("is_healthy", qd::NewBooleanValue(healthy));
    }
    info->SetField("is_target", qd::NewBooleanValue(false));
    return quarn::core::NewDataResult(info);
  }
  void Release() {
    std::lock_guard l(mu);
    hold = false;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen, opIds;
  std::string errorName;
  bool healthy = true, badOutput = false, hold = false;
};

class ClientsTest : public ::testing::Test {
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
    conn_ = quarn::protocol::client::NewConnector("http://localhost/lcm/api",
                                                  {quarn::protocol::client::WithHttpClient(hc)});
  }
  void TearDown() override {
    peer_->Release();
    auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
    IgnoreError(server_.Shutdown(ctx));
    if (serving_.joinable()) serving_.join();
  }
  size_t Calls() {
    std::lock_guard l(peer_->mu);
    return peer_->seen.size();
  }
  // Until the peer holds a call.
  void WaitForCall(size_t n) {
    std::unique_lock l(peer_->mu);
    ASSERT_TRUE(peer_->cv.wait_for(l, 60s, [&] { return peer_->seen.size() >= n; }));
  }

  testutil::TempDir dir_;
  std::shared_ptr<Peer> peer_ = std::make_shared<Peer>();
  std::shared_ptr<quarn::protocol::server::JsonRpcHandler> handler_;
  http::ServeMux mux_;
  http::Server server_{mux_.AsHandler()};
  std::optional<Result<http::Listener>> ln_;
  std::thread serving_;
  quarn::protocol::client::ConnectorPtr conn_;
};

// A spec with a target network of the given mode and address fields.
MigrationUpgradeInitSpec WithNetwork(const std::string& mode, bool ip, bool dns, bool prefix, bool gateway,
                                     bool hostname) {
  MigrationUpgradeInitSpec s;
  s.Version = "9.0.1";
  s.Deployment.Appliance.RootPassword = "Root-Pa55";
  common::Network n;
  n.Mode = common::NetworkNetworkModeEnum(mode);
  if (ip) n.Ip = "192.0.2.10";
  if (dns) n.DnsServers = std::vector<std::string>{"192.0.2.53"};
  if (prefix) n.Prefix = 24;
  if (gateway) n.Gateway = "192.0.2.1";
  if (hostname) n.Hostname = "target.example";
  s.Deployment.Appliance.NetworkSettings = n;
  return s;
}

// The network's union rule decides before anything is sent: STATIC needs
// its four fields, DHCP and every other mode carry none of the five.
TEST_F(ClientsTest, TheNetworksUnionRuleRefusesBeforeAnythingIsSent) {
  auto c = NewMigrationUpgradeClient(conn_);
  struct Case {
    std::string what, mode;
    bool ip, dns, prefix, gateway, hostname;
    std::string error, field;  // empty: sent
  } cases[] = {
      {"static, all four", "STATIC", true, true, true, true, false, "", ""},
      {"static with its host name", "STATIC", true, true, true, true, true, "", ""},
      {"static without a gateway", "STATIC", true, true, true, false, false, "quarn.data.structure.union.missing",
       "gateway"},
      {"static with nothing", "STATIC", false, false, false, false, true, "quarn.data.structure.union.missing", "ip"},
      {"dhcp", "DHCP", false, false, false, false, false, "", ""},
      {"dhcp with an address", "DHCP", true, false, false, false, false, "quarn.data.structure.union.extra", "ip"},
      {"dhcp with a host name", "DHCP", false, false, false, false, true, "quarn.data.structure.union.extra",
       "hostname"},
      {"another mode", "MANUAL", false, false, false, false, false, "", ""},
      {"another mode, lower case static", "static", false, true, false, false, false,
       "quarn.data.structure.union.extra", "dns_servers"},
  };
  // Neither the joined errors nor any log line shows the root password.
  ::testing::internal::CaptureStderr();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const size_t before = Calls();
    auto id = c->Check_TaskWithContext(Context::Background(),
                                       WithNetwork(k.mode, k.ip, k.dns, k.prefix, k.gateway, k.hostname));
    if (k.error.empty()) {
      ASSERT_TRUE(id) << id.error().Text();
      EXPECT_EQ(*id, "task-7:com.tarvik.korvane.lcm.deployment.migration_upgrade");
      EXPECT_EQ(Calls(), before + 1);
      continue;
    }
    ASSERT_FALSE(id);
    std::vector<std::string> fields;
    auto ids = Ids(id.error(), &fields);
    ASSERT_FALSE(ids.empty()) << id.error().Text();
    EXPECT_EQ(ids.front(), k.error);
    EXPECT_EQ(fields.front(), k.field);
    EXPECT_EQ(id.error().Text().find("Root-Pa55"), std::string::npos);
    EXPECT_EQ(Calls(), before) << "sent despite the rule";
  }
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("union"), std::string::npos) << "the refusals are logged";
  EXPECT_EQ(logged.find("Root-Pa55"), std::string::npos) << logged;
  std::lock_guard l(peer_->mu);
  EXPECT_EQ(peer_->seen.front(), "com.tarvik.korvane.lcm.deployment.migration_upgrade check$task");
}

// An error answer is the standard error it names, with the peer's
// messages; a name outside the standard ones and an output that does not
// fit are the joined conversion errors.
TEST_F(ClientsTest, ErrorsAreTheStandardErrorsTheyName) {
  auto c = NewZORUpgradeControllerClient(conn_);
  for (const std::string name : {"com.tarvik.quarn.std.errors.unauthenticated",
                                 "com.tarvik.quarn.std.errors.operation_not_found",
                                 "com.tarvik.quarn.std.errors.not_allowed_in_current_state"}) {
    SCOPED_TRACE(name);
    peer_->errorName = name;
    auto got = c->GetWithContext(Context::Background());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), name);
    const auto* p = got.error().Payload<quarn::bindings::StructurePayload>();
    ASSERT_TRUE(p && p->record);
    const auto* std = dynamic_cast<const quarn::common::StandardErrorFields*>(p->record.get());
    ASSERT_TRUE(std);
    ASSERT_EQ(std->Messages.size(), 1u);
    EXPECT_EQ(std->Messages[0].Id, "peer.message");
  }
  peer_->errorName = "com.example.errors.private";
  auto unknown = c->GetWithContext(Context::Background());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(Ids(unknown.error()), std::vector<std::string>{"quarn.bindings.typeconverter.nil.type"});

  peer_->errorName.clear();
  peer_->badOutput = true;
  auto bad = c->GetWithContext(Context::Background());
  ASSERT_FALSE(bad);
  EXPECT_FALSE(Ids(bad.error()).empty()) << bad.error().Text();
  peer_->badOutput = false;
  auto good = c->GetWithContext(Context::Background());
  ASSERT_TRUE(good) << good.error().Text();
  EXPECT_TRUE(good->IsHealthy);
  EXPECT_FALSE(good->IsTarget);
}

// Each call carries an operation ID of its own, not the caller's.
TEST_F(ClientsTest, EveryCallHasAFreshOperationID) {
  auto ec = quarn::core::NewExecutionContext(
      quarn::core::NewApplicationContext({{"opId", std::string("caller-op-1")}}), nullptr);
  auto [ctx, log] = logger::MakeRequestContext(Context::Background(), *ec);
  auto mu = NewMigrationUpgradeClient(conn_);
  auto zc = NewZORUpgradeControllerClient(conn_);
  ASSERT_TRUE(zc->GetWithContext(ctx));
  ASSERT_TRUE(zc->GetWithContext(ctx));
  ASSERT_TRUE(mu->Check_TaskWithContext(ctx, std::nullopt));
  std::lock_guard l(peer_->mu);
  ASSERT_EQ(peer_->opIds.size(), 3u);
  std::set<std::string> distinct(peer_->opIds.begin(), peer_->opIds.end());
  EXPECT_EQ(distinct.size(), 3u);
  for (const auto& id : peer_->opIds) {
    EXPECT_EQ(id.size(), 36u) << id;
    EXPECT_EQ(id.find("caller-op-1"), std::string::npos);
  }
}

// A context-taking call ends with its caller's context; a plain one at its
// own bound, which no caller can end.
TEST_F(ClientsTest, ACallEndsWithItsContextAndAPlainOneAtItsBound) {
  peer_->hold = true;
  auto c = NewZORUpgradeControllerClient(conn_);
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto call = std::async(std::launch::async, [&, ctx = ctx] { return c->GetWithContext(ctx); });
  WaitForCall(1);
  cancel();
  ASSERT_EQ(call.wait_for(60s), std::future_status::ready) << "the call outlived its context";
  EXPECT_FALSE(call.get());

  SetPlainCallTimeoutForTest(300ms);
  static const quarnsdk::Interface remote(quarnapi::korvane::lcm::deployment::ZORUpgradeControllerTable());
  auto plain = std::async(std::launch::async, [&] { return quarnsdk::InvokePlain(*conn_, remote, "get"); });
  ASSERT_EQ(plain.wait_for(60s), std::future_status::ready) << "the plain call has no bound";
  SetPlainCallTimeoutForTest(std::nullopt);
  EXPECT_FALSE(plain.get());
  peer_->Release();
  EXPECT_TRUE(c->GetWithContext(Context::Background()));
}

// On the wire: the simulator's own reading of a check request, over HTTPS
// with a user and password, as a peer gets it.
class CheckOnTheWire : public ::testing::Test {
 protected:
  void SetUp() override {
    util::quarnurl::ResetForTest(false);
    auto s = testsim::SimServer::Start();
    ASSERT_TRUE(s) << s.error().Text();
    sim_ = std::move(*s);
  }
  void TearDown() override { util::quarnurl::ResetForTest(std::nullopt); }
  quarn::protocol::client::ConnectorPtr Connector() {
    auto url = *util::quarnurl::Uri::Parse("https://root:Peer-Pa55@" + sim_->Info().host + ":" +
                                           std::to_string(sim_->Info().httpsPort) + "/lcm/api");
    auto c = connector::UserPasswordConnector(Context::Background(), url, sim_->Info().certPem);
    EXPECT_TRUE(c) << c.error().Text();
    return c ? *c : nullptr;
  }
  std::unique_ptr<testsim::SimServer> sim_;
};

json S(const std::string& name, json fields) { return {{"STRUCTURE", {{name, std::move(fields)}}}}; }
json O(json v) { return {{"OPTIONAL", std::move(v)}}; }

// The init spec goes out field for field as the served record has it,
// secrets as secret values; the answer is the task's identifier.
TEST_F(CheckOnTheWire, TheInitSpecGoesOutAsItCame) {
  ASSERT_TRUE(sim_->Control("migration_check", R"({"task":"task-42:com.tarvik.korvane.lcm.deployment.migration_upgrade","clear":true})"));
  MigrationUpgradeInitSpec spec = WithNetwork("STATIC", true, true, true, true, false);
  spec.Deployment.Appliance.Size = common::ApplianceSizeEnum("tiny");  // any text passes
  common::Connection source;
  source.Hostname = "source.example";
  source.Username = "administrator@tarvik.local";
  source.Password = "Source-Pa55";
  source.HttpsPort = 443;
  spec.Deployment.SourceContainer = source;
  spec.Answers = std::map<std::string, std::string>{{"plugin.answer", "Answer-1"}};
  RepositorySpec repo;
  repo.Address = *quarn::bindings::Uri::Parse("https://repo.example/upgrade");
  repo.Password = "Repo-Pa55";
  spec.Repository = repo;
  common::Location both;
  both.Nodr.emplace().Connection = source;
  both.Korvane.emplace();
  spec.Deployment.Location = both;  // no rule: both go out

  auto id = NewMigrationUpgradeClient(Connector())->Check_TaskWithContext(Context::Background(), spec);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, "task-42:com.tarvik.korvane.lcm.deployment.migration_upgrade");

  auto seen = json::parse(*sim_->Control("migration_check", "{}"));
  ASSERT_EQ(seen.size(), 1u);
  const json& params = seen[0]["params"];
  EXPECT_EQ(params["serviceId"], "com.tarvik.korvane.lcm.deployment.migration_upgrade");
  EXPECT_EQ(params["operationId"], "check$task");
  EXPECT_EQ(params["ctx"]["securityCtx"]["userName"], "root");
  const std::string c = "com.tarvik.korvane.lcm.deployment.common.";
  const json& in = params["input"]["STRUCTURE"]["operation-input"]["spec"]["OPTIONAL"];
  const json& init = in["STRUCTURE"]["com.tarvik.korvane.lcm.deployment.migration_upgrade.init_spec"];
  ASSERT_TRUE(init.is_object()) << params.dump(1);
  EXPECT_EQ(init["version"], "9.0.1");
  EXPECT_EQ(init["answers"]["OPTIONAL"][0]["STRUCTURE"]["map-entry"]["value"], "Answer-1");
  EXPECT_EQ(init["repository"]["OPTIONAL"]["STRUCTURE"]["com.tarvik.korvane.lcm.deployment.repository.spec"]
                ["password"],
            O(json{{"SECRET", "Repo-Pa55"}}));
  const json& deployment = init["deployment"]["STRUCTURE"][c + "appliance_deployment_config"];
  const json& appliance = deployment["appliance"]["STRUCTURE"][c + "appliance_deployment"];
  EXPECT_EQ(appliance["root_password"], json({{"SECRET", "Root-Pa55"}}));
  EXPECT_EQ(appliance["size"], O("tiny"));
  EXPECT_EQ(appliance["network_settings"],
            O(S(c + "network", {{"ip_family", O(nullptr)},
                                {"mode", "STATIC"},
                                {"ip", O("192.0.2.10")},
                                {"dns_servers", O(json::array({"192.0.2.53"}))},
                                {"prefix", O(24)},
                                {"gateway", O("192.0.2.1")},
                                {"hostname", O(nullptr)}})));
  const json& src = deployment["source_container"]["OPTIONAL"]["STRUCTURE"][c + "connection"];
  EXPECT_EQ(src["password"], json({{"SECRET", "Source-Pa55"}}));
  EXPECT_EQ(src["https_port"], O(443));
  const json& location = deployment["location"]["OPTIONAL"]["STRUCTURE"][c + "location"];
  EXPECT_TRUE(location["nodr"]["OPTIONAL"].is_object());
  EXPECT_TRUE(location["korvane"]["OPTIONAL"].is_object());
}

}  // namespace
}  // namespace zelc::quarnsdk::lcm::deployment
