// The migration-upgrade, status and planned-downtime interfaces served over
// the service's HTTP stack on a unix socket, in front of fake providers:
// REST through the curl program, JSON-RPC through the project's client.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <thread>

#include "quarnlib/tasks/manager.h"
#include "quarnrt/common/std_errors.h"
#include "quarnrt/data/serializers/cleanjson/cleanjson.h"
#include "quarnrt/log/logger.h"
#include "quarnrt/protocol/client/connector.h"
#include "quarnrt/protocol/server/endpoints.h"
#include "quarnrt/provider/local/local_provider.h"
#include "server/quarn/korvane/lcm/deployment/migration_upgrade_api.h"
#include "server/quarn/korvane/lcm/deployment/status_api.h"
#include "server/util/exec/exec.h"
#include "server/util/http/http.h"
#include "http/http.h"
#include "tests/testutil/testutil.h"

namespace zelc::quarnapi::korvane::lcm::deployment {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace core = ::quarn::core;
namespace data = ::quarn::data;
namespace qclient = ::quarn::protocol::client;
namespace mu = migration_upgrade;

constexpr const char* kPath = "/lcm/rest/korvane/lcm/deployment/migration-upgrade";

// Records the framework log's lines.
class ApiLog : public ::quarn::log::Logger {
 public:
  void Debug(std::string_view m) override { Add(m); }
  void Error(std::string_view m) override { Add(m); }
  void Info(std::string_view m) override { Add(m); }
  bool Has(std::string_view text) {
    std::lock_guard l(mu_);
    return all_.find(text) != std::string::npos;
  }

 private:
  void Add(std::string_view m) {
    std::lock_guard l(mu_);
    all_.append(m).append("\n");
  }
  std::mutex mu_;
  std::string all_;
};

// What the fake providers were asked.
struct Seen {
  std::mutex mu;
  std::vector<std::string> calls;
  std::optional<MigrationUpgradeInitSpec> spec;
  std::optional<std::string> version;
  bool operatorSpec = false;
  std::optional<core::TaskInvocationContext> task;
  std::optional<std::int64_t> duration;
  void Call(std::string name) {
    std::lock_guard l(mu);
    calls.push_back(std::move(name));
  }
  std::vector<std::string> Calls() {
    std::lock_guard l(mu);
    return calls;
  }
};

class FakeMigration : public MigrationUpgradeProvider {
 public:
  explicit FakeMigration(Seen& s) : seen_(s) {}
  std::optional<zelc::Error> fail;  // answered by every call

  zelc::Status Apply(const std::optional<MigrationUpgradeApplySpec>&, core::ExecutionContext&) override {
    return Answer("Apply");
  }
  zelc::Status Cancel(core::ExecutionContext&) override { return Answer("Cancel"); }
  zelc::Result<std::string> Check(const std::optional<MigrationUpgradeInitSpec>& spec,
                                  core::ExecutionContext& ec) override {
    {
      std::lock_guard l(seen_.mu);
      seen_.spec = spec;
      if (auto t = core::GetTaskInvocationContext(ec.GetContext())) seen_.task = *t;
    }
    if (auto s = Answer("Check"); !s) return Fail(s.error());
    return std::string("check-task-1:com.tarvik.korvane.lcm.deployment.migration_upgrade");
  }
  zelc::Result<MigrationUpgradeInitSpec> Get(core::ExecutionContext&) override {
    if (auto s = Answer("Get"); !s) return Fail(s.error());
    MigrationUpgradeInitSpec spec;
    spec.Version = "9.0.1";
    spec.Deployment.Appliance.RootPassword = "CENSORED";
    return spec;
  }
  zelc::Result<std::string> PopulateUpgradeDefaults(const MigrationUpgradeUpgradeDefaultsRequest& r,
                                                    core::ExecutionContext& ec) override {
    {
      std::lock_guard l(seen_.mu);
      seen_.spec = r.InitSpec;
      if (auto t = core::GetTaskInvocationContext(ec.GetContext())) seen_.task = *t;
    }
    if (auto s = Answer("PopulateUpgradeDefaults"); !s) return Fail(s.error());
    return std::string("defaults-task-1");
  }
  zelc::Status Set(const MigrationUpgradeInitSpec& spec, core::ExecutionContext&) override {
    {
      std::lock_guard l(seen_.mu);
      seen_.spec = spec;
    }
    return Answer("Set");
  }
  std::shared_ptr<::quarn::tasks::Manager> TaskResultsProvider() override { return nullptr; }
  zelc::Status UpgradeOperator(const std::optional<std::string>& version,
                               const std::optional<MigrationUpgradeUpgradeOperatorSpec>& spec,
                               core::ExecutionContext&) override {
    {
      std::lock_guard l(seen_.mu);
      seen_.version = version;
      seen_.operatorSpec = spec.has_value();
    }
    return Answer("UpgradeOperator");
  }

 private:
  zelc::Status Answer(std::string name) {
    seen_.Call(std::move(name));
    if (fail) return Fail(*fail);
    return Ok();
  }
  Seen& seen_;
};

class FakeStatus : public mu::StatusProvider {
 public:
  std::mutex m;
  mu::StatusInfo info;
  zelc::Result<mu::StatusInfo> Get(core::ExecutionContext&) override {
    std::lock_guard l(m);
    return info;
  }
};

class FakeDowntime : public mu::PlannedDowntimeProvider {
 public:
  explicit FakeDowntime(Seen& s) : seen_(s) {}
  zelc::Result<mu::PlannedDowntimeInfo> Get(std::int64_t duration, core::ExecutionContext&) override {
    std::lock_guard l(seen_.mu);
    seen_.calls.push_back("Downtime");
    seen_.duration = duration;
    mu::PlannedDowntimeInfo out;
    out.Expected = mu::PlannedDowntimeExpectedEnum("NO");
    return out;
  }

 private:
  Seen& seen_;
};

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  json Json() const { return json::parse(body, nullptr, false); }
};

// The first message ID of an error in clean JSON.
std::string FirstMessage(const json& err) {
  if (!err.contains("messages") || err["messages"].empty()) return "";
  return err["messages"][0].value("id", "");
}

class DeploymentApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::quarn::log::SetLogger(log_);
    auto lp = ::quarn::provider::local::NewLocalProvider("localprovider", true);
    ASSERT_TRUE(lp.has_value());
    provider_ = *lp;
    std::vector<core::DualInterfacePtr> apis = {NewMigrationUpgradeApiInterface(migration_),
                                                mu::NewStatusApiInterface(status_),
                                                mu::NewPlannedDowntimeApiInterface(downtime_)};
    ASSERT_TRUE(provider_->RegisterInterfaces(apis).has_value());
    endpoints_ = ::quarn::protocol::server::MountEndpoints(mux_, provider_, apis, {});
    server_ = std::make_unique<zelc::http::Server>(mux_.AsHandler());
    auto ln = zelc::http::ListenUnix(sock_);
    ASSERT_TRUE(ln.has_value()) << ln.error().Text();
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
    ::quarn::log::SetLogger(std::make_shared<::quarn::log::DefaultLogger>());
  }

  // One request through the curl program.
  Reply Curl(const std::string& method, const std::string& pathAndQuery, const std::string& body = "") {
    std::vector<util::exec::Arg> args = {"-sS", "-i", "--max-time", "20", "--unix-socket", sock_, "-X", method,
                                         "-H", "Content-Type: application/json"};
    if (!body.empty()) {
      testutil::WriteFile(dir_ / "body.json", body);
      args.push_back("--data-binary");
      args.push_back("@" + (dir_ / "body.json"));
    }
    args.push_back("http://localhost" + pathAndQuery);
    auto r = util::exec::RunOptions(Context::Background(), {.Setup = [](util::exec::Command& c) {
                                                               c.separateStderr = true;
                                                             }},
                                    "curl", args);
    EXPECT_TRUE(r.ok()) << r.errOutput;
    Reply out;
    std::string text = r.output;
    auto end = text.find("\r\n\r\n");
    if (end == std::string::npos) return out;
    std::string head = text.substr(0, end);
    out.body = text.substr(end + 4);
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);
    if (line.size() > 12) out.status = std::stoi(line.substr(9, 3));
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      out.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    return out;
  }

  // One call through the project's JSON-RPC client.
  core::MethodResultPtr Rpc(const std::string& service, const std::string& op, data::StructValuePtr input) {
    util::http::ClientOptions o;
    o.NoProxy = true;
    auto hc = util::http::NewClient(Context::Background(), o);
    hc->transport.UnixSocket = sock_;
    auto c = qclient::NewConnector("http://localhost/lcm/api", {qclient::WithHttpClient(hc)});
    return c->GetApiProvider()->Invoke(service, op, input, c->NewExecutionContext());
  }
  static data::StructValuePtr Input() { return data::NewStructValue(std::string(data::kOperationInput)); }
  static json ErrorJson(const core::MethodResultPtr& r) {
    auto ev = r->Error();
    if (!ev) return json();
    auto text = data::serializers::cleanjson::DataValueToJsonEncoder().Encode(ev);
    json j = text ? json::parse(*text, nullptr, false) : json();
    j["__name"] = ev->Name();
    return j;
  }

  static std::string SpecJson() {
    MigrationUpgradeInitSpec s;
    s.Version = "9.0.1";
    s.Deployment.Appliance.RootPassword = "root-pw";
    auto dv = s.GetDataValue__();
    return *data::serializers::cleanjson::DataValueToJsonEncoder().Encode(*dv);
  }

  std::shared_ptr<ApiLog> log_ = std::make_shared<ApiLog>();
  Seen seen_;
  std::shared_ptr<FakeMigration> migration_ = std::make_shared<FakeMigration>(seen_);
  std::shared_ptr<FakeStatus> status_ = std::make_shared<FakeStatus>();
  std::shared_ptr<FakeDowntime> downtime_ = std::make_shared<FakeDowntime>(seen_);
  testutil::TempDir dir_;
  std::string sock_ = dir_ / "zelc.socket";
  ::quarn::provider::local::LocalProviderPtr provider_;
  zelc::http::ServeMux mux_;
  ::quarn::protocol::server::Endpoints endpoints_;
  std::unique_ptr<zelc::http::Server> server_;
  zelc::http::Listener listener_;
  std::thread serving_;
};

TEST_F(DeploymentApiTest, CheckAsTaskAnswersTheTaskAndHandsOverItsContext) {
  Reply r = Curl("POST", std::string(kPath) + "?action=check&tvk-task=true", SpecJson());
  EXPECT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.Json(), json("check-task-1:com.tarvik.korvane.lcm.deployment.migration_upgrade"));
  std::lock_guard l(seen_.mu);
  ASSERT_TRUE(seen_.task);
  EXPECT_EQ(seen_.task->ServiceId, kMigrationUpgradeInterface);
  EXPECT_EQ(seen_.task->OperationId, "check");
  ASSERT_TRUE(seen_.task->OutputBindingType);
  auto result = std::static_pointer_cast<const ::quarn::bindings::ReferenceType>(seen_.task->OutputBindingType);
  EXPECT_EQ(result->Resolve()->Name(), "com.tarvik.korvane.lcm.deployment.migration_upgrade.validation_result");
  ASSERT_TRUE(seen_.spec);
  EXPECT_EQ(seen_.spec->Version, "9.0.1");
  EXPECT_EQ(seen_.spec->Deployment.Appliance.RootPassword, "root-pw");
}

TEST_F(DeploymentApiTest, RouteTable) {
  const std::string spec = SpecJson();
  struct Case {
    const char* method;
    std::string query;
    std::string body;
    int status;
    const char* call;  // the provider method reached; empty: none
  } cases[] = {
      {"POST", "?action=check", spec, 404, ""},
      {"DELETE", "", "", 404, ""},
      {"POST", "?action=check&action=apply", spec, 404, ""},
      {"POST", "?action=restart", "", 404, ""},
      {"POST", "?action=apply&tvk-task=true", "", 404, ""},
      {"POST", "?action=populate-upgrade-defaults", "{\"init_spec\":" + spec + "}", 404, ""},
      {"PUT", "", spec, 204, "Set"},
      {"GET", "", "", 200, "Get"},
      {"POST", "?action=cancel", "", 204, "Cancel"},
      {"POST", "?action=apply", "{\"pause\":\"BEFORE_SWITCHOVER\"}", 204, "Apply"},
      {"POST", "?action=upgrade-operator&version=9.1.0", "", 204, "UpgradeOperator"},
      {"POST", "?action=populate-upgrade-defaults&tvk-task=true", "{\"init_spec\":" + spec + "}", 202,
       "PopulateUpgradeDefaults"},
  };
  for (const auto& c : cases) {
    const auto before = seen_.Calls().size();
    Reply r = Curl(c.method, kPath + c.query, c.body);
    const std::string what = std::string(c.method) + " " + c.query;
    EXPECT_EQ(r.status, c.status) << what << ": " << r.body;
    auto calls = seen_.Calls();
    if (std::string(c.call).empty()) {
      EXPECT_EQ(calls.size(), before) << what;
    } else {
      ASSERT_EQ(calls.size(), before + 1) << what;
      EXPECT_EQ(calls.back(), c.call) << what;
    }
    if (c.status == 404) {
      EXPECT_EQ(r.headers["content-type"], "application/json") << what;
      EXPECT_EQ(FirstMessage(r.Json()), "quarn.protocol.server.rest.http_not_found") << what;
    }
  }
  std::lock_guard l(seen_.mu);
  EXPECT_EQ(seen_.version, "9.1.0");
  EXPECT_FALSE(seen_.operatorSpec);
  ASSERT_TRUE(seen_.task);
  EXPECT_EQ(seen_.task->OperationId, "populate_upgrade_defaults");
}

TEST_F(DeploymentApiTest, GetAnswersTheSpec) {
  Reply r = Curl("GET", kPath);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["version"], "9.0.1");
  EXPECT_EQ(r.Json()["deployment"]["appliance"]["root_password"], "CENSORED");
}

TEST_F(DeploymentApiTest, JsonRpcOperationKeysAndInputs) {
  const std::string svc(kMigrationUpgradeInterface);
  auto noTask = Rpc(svc, "check", Input());
  EXPECT_EQ(ErrorJson(noTask)["__name"], "com.tarvik.quarn.std.errors.operation_not_found");
  auto noSpec = Rpc(svc, "set", Input());
  EXPECT_EQ(ErrorJson(noSpec)["__name"], "com.tarvik.quarn.std.errors.invalid_argument");
  auto defaults = Rpc(svc, "populate_upgrade_defaults$task", Input());
  EXPECT_EQ(ErrorJson(defaults)["__name"], "com.tarvik.quarn.std.errors.invalid_argument");
  EXPECT_TRUE(log_->Has("Invalid input"));
  EXPECT_TRUE(seen_.Calls().empty());

  auto op = Rpc(svc, "upgrade_operator", Input());
  EXPECT_TRUE(op->IsSuccess());
  {
    std::lock_guard l(seen_.mu);
    EXPECT_FALSE(seen_.version);
    EXPECT_FALSE(seen_.operatorSpec);
  }
  auto task = Rpc(svc, "check$task", Input());
  ASSERT_TRUE(task->IsSuccess()) << ErrorJson(task).dump();
  ASSERT_EQ(task->Output()->Type(), data::DataType::STRING);
  std::lock_guard l(seen_.mu);
  EXPECT_FALSE(seen_.spec);  // left out: reaches the provider as absent
}

TEST_F(DeploymentApiTest, ProviderErrors) {
  // Not declared: REST answers 400 "not supported", JSON-RPC the
  // internal-server error itself.
  migration_->fail = zelc::Error("disk full while writing the spec");
  Reply r = Curl("POST", std::string(kPath) + "?action=apply");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(FirstMessage(r.Json()), "quarn.protocol.server.rest.error.not_supported");
  EXPECT_EQ(r.Json()["messages"][0]["args"][0], "com.tarvik.quarn.std.errors.internal_server_error")
      << r.body;
  EXPECT_TRUE(log_->Has("Invalid error returned by server"));
  EXPECT_TRUE(log_->Has("disk full while writing the spec"));  // the real error is kept in the log
  auto rpc = Rpc(std::string(kMigrationUpgradeInterface), "apply", Input());
  EXPECT_EQ(ErrorJson(rpc)["__name"], "com.tarvik.quarn.std.errors.internal_server_error");

  ::quarn::common::ServiceUnavailable undeclared;
  migration_->fail = undeclared.ToError();
  rpc = Rpc(std::string(kMigrationUpgradeInterface), "cancel", Input());
  EXPECT_EQ(ErrorJson(rpc)["__name"], "com.tarvik.quarn.std.errors.internal_server_error");
  EXPECT_TRUE(ErrorJson(rpc)["messages"].empty());

  ::quarn::common::NotFound nf;
  nf.ErrorType = ::quarn::common::ErrorTypeEnum("NOT_FOUND");
  ::quarn::bindings::LocalizableMessage m;
  m.Id = "korvane.deployment.migration_upgrade.spec.not_found";
  m.DefaultMessage = "No spec is set.";
  nf.Messages = {m};
  migration_->fail = nf.ToError();
  r = Curl("GET", kPath);
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_EQ(FirstMessage(r.Json()), "korvane.deployment.migration_upgrade.spec.not_found");

  ::quarn::common::Unauthenticated un;
  un.Challenge = "Basic realm=\"zelc\"";
  migration_->fail = un.ToError();
  r = Curl("PUT", kPath, SpecJson());
  EXPECT_EQ(r.status, 401) << r.body;
  EXPECT_EQ(r.headers["www-authenticate"], "Basic realm=\"zelc\"");
}

// A password of the wrong kind is refused without its value in the answer
// or in the log.
TEST_F(DeploymentApiTest, WrongKindPasswordStaysOutOfTheLog) {
  json spec = json::parse(SpecJson());
  spec["deployment"]["source_container"] = {{"hostname", "kr.example"}, {"username", "admin"}, {"password", 987654321}};
  Reply r = Curl("PUT", kPath, spec.dump());
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.body.find("987654321"), std::string::npos) << r.body;
  EXPECT_FALSE(log_->Has("987654321"));
  EXPECT_TRUE(seen_.Calls().empty());
}

// The declared errors as introspection reports them. It lists a method's
// errors by name, after them its own, so the declared order is not seen there.
TEST_F(DeploymentApiTest, IntrospectionListsTheDeclaredErrors) {
  struct Case {
    std::string_view service;
    const char* op;
    std::vector<const char*> errors;
  } cases[] = {
      {mu::kStatusInterface, "get", {"unauthenticated", "unauthorized", "error"}},
      {mu::kPlannedDowntimeInterface, "get", {"unauthorized", "unauthenticated", "error"}},
      {kMigrationUpgradeInterface, "check$task", {"unauthorized", "unauthenticated", "invalid_argument",
                                                  "not_allowed_in_current_state", "error"}},
  };
  for (const auto& c : cases) {
    auto in = Input();
    in->SetField("service_id", data::NewStringValue(c.service));
    in->SetField("operation_id", data::NewStringValue(c.op));
    auto r = Rpc("com.tarvik.quarn.std.introspection.operation", "get", in);
    ASSERT_TRUE(r->IsSuccess()) << c.service << ": " << ErrorJson(r).dump();
    auto text = data::serializers::cleanjson::DataValueToJsonEncoder().Encode(r->Output());
    ASSERT_TRUE(text);
    for (const char* e : c.errors) {
      EXPECT_NE(text->find("\"com.tarvik.quarn.std.errors." + std::string(e) + "\""), std::string::npos)
          << c.service << " " << e << ": " << *text;
    }
  }
}

TEST_F(DeploymentApiTest, StatusUnionGuardsTheAnswer) {
  const std::string svc(mu::kStatusInterface);
  const auto t0 = ::quarn::bindings::TimePoint(1700000000000ms);
  auto err = data::NewErrorValue("com.tarvik.quarn.std.errors.error");
  struct Case {
    const char* name;
    std::function<void(mu::StatusInfo&)> set;
    bool ok;
  } cases[] = {
      {"failed without end time",
       [&](auto& s) {
         s.Status = common::StatusEnum("FAILED");
         s.Progress.emplace();
         s.StartTime = t0;
       },
       false},
      {"running with error",
       [&](auto& s) {
         s.Status = common::StatusEnum("RUNNING");
         s.Progress.emplace();
         s.StartTime = t0;
         s.Error_ = err;
       },
       false},
      {"pending with progress",
       [&](auto& s) {
         s.Status = common::StatusEnum("PENDING");
         s.Progress.emplace();
       },
       false},
      {"failed without error",
       [&](auto& s) {
         s.Status = common::StatusEnum("FAILED");
         s.Progress.emplace();
         s.StartTime = t0;
         s.EndTime = t0 + 1s;
       },
       true},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard l(status_->m);
      status_->info = mu::StatusInfo{};
      c.set(status_->info);
    }
    auto r = Rpc(svc, "get", Input());
    if (c.ok) {
      EXPECT_TRUE(r->IsSuccess()) << c.name << ": " << ErrorJson(r).dump();
      Reply rest = Curl("GET", "/lcm/rest/korvane/lcm/deployment/migration-upgrade/status");
      EXPECT_EQ(rest.status, 200) << rest.body;
      EXPECT_EQ(rest.Json()["status"], "FAILED");
      EXPECT_EQ(rest.Json()["upgrade_info"]["remaining_replication_data"], 0);
      continue;
    }
    EXPECT_EQ(ErrorJson(r)["__name"], "com.tarvik.quarn.std.errors.internal_server_error") << c.name;
    EXPECT_EQ(FirstMessage(ErrorJson(r)).rfind("quarn.data.structure.union.", 0), 0u) << c.name;
  }
  EXPECT_TRUE(log_->Has("Invalid output"));
}

TEST_F(DeploymentApiTest, PlannedDowntimeDuration) {
  const std::string path = "/lcm/rest/korvane/lcm/deployment/migration-upgrade/planned-downtime";
  Reply r = Curl("GET", path + "?duration=-5");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["expected"], "NO");
  {
    std::lock_guard l(seen_.mu);
    EXPECT_EQ(seen_.duration, -5);
  }
  for (const char* query : {"", "?duration=x"}) {
    const auto before = seen_.Calls().size();
    r = Curl("GET", path + query);
    EXPECT_EQ(r.status, 400) << query << ": " << r.body;
    EXPECT_EQ(seen_.Calls().size(), before) << query;
  }
  auto rpc = Rpc(std::string(mu::kPlannedDowntimeInterface), "get", Input());
  EXPECT_EQ(ErrorJson(rpc)["__name"], "com.tarvik.quarn.std.errors.invalid_argument");
  auto in = Input();
  in->SetField("duration", data::NewStringValue("x"));
  rpc = Rpc(std::string(mu::kPlannedDowntimeInterface), "get", in);
  EXPECT_EQ(ErrorJson(rpc)["__name"], "com.tarvik.quarn.std.errors.invalid_argument");
}

}  // namespace
}  // namespace zelc::quarnapi::korvane::lcm::deployment
