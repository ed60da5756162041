// The upgrade-draft interface served over the service's HTTP stack on a unix
// socket in front of a fake provider: REST through the curl program,
// JSON-RPC through the project's client.
#include "server/quarn/korvane/lcm/deployment/upgrade_draft/upgrade_draft.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "quarnrt/common/std_errors.h"
#include "quarnrt/data/serializers/cleanjson/cleanjson.h"
#include "quarnrt/log/logger.h"
#include "quarnrt/protocol/client/connector.h"
#include "quarnrt/protocol/server/endpoints.h"
#include "quarnrt/provider/local/local_provider.h"
#include "server/util/exec/exec.h"
#include "server/util/http/http.h"
#include "http/http.h"
#include "tests/testutil/testutil.h"

namespace zelc::quarnapi::korvane::lcm::deployment::upgrade_draft {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace core = ::quarn::core;
namespace data = ::quarn::data;
namespace qclient = ::quarn::protocol::client;

constexpr const char* kDraft = "/lcm/rest/korvane/lcm/deployment/draft";
const std::string kIface(kUpgradeDraftInterface);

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

// Records each call with what it was given; answers the error set for its
// method, or throws when told to.
class FakeDraft : public UpgradeDraftProvider {
 public:
  struct Call {
    std::string method;
    std::optional<std::string> text;  // a version, a spec's version or target version
    std::optional<std::pair<std::string, std::string>> parent;
  };
  std::map<std::string, zelc::Error> fail;
  std::string throwIn;

  std::vector<Call> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }

  Result<std::string> Create(const ud::UpgradeDraftCreateSpec& spec, ExecutionContext&) override {
    if (auto s = Seen({"Create", spec.TargetKorvaneVersion, {}}); !s) return Fail(s.error());
    return std::string("1700000000");
  }
  Status Delete(const std::string& draft, ExecutionContext&) override { return Seen({"Delete", draft, {}}); }
  Result<ud::UpgradeDraftInfo> Get(const std::optional<std::string>& v, ExecutionContext&) override {
    return Answer<ud::UpgradeDraftInfo>({"Get", v, {}});
  }
  Result<ud::UpgradeDraftCeip> GetCeip(ExecutionContext&) override { return Answer<ud::UpgradeDraftCeip>({"GetCeip"}); }
  Result<ud::UpgradeDraftResource> GetComputeResource(const std::optional<ud::UpgradeDraftResourceMoRef>& p,
                                                      ExecutionContext&) override {
    Call c{"GetComputeResource"};
    if (p) c.parent = {{p->Id, p->Type_.Text()}};
    return Answer<ud::UpgradeDraftResource>(c);
  }
  Result<ud::UpgradeDraftDatastore> GetDatastore(ExecutionContext&) override {
    return Answer<ud::UpgradeDraftDatastore>({"GetDatastore"});
  }
  Result<ud::UpgradeDraftDeploymentSizeSummary> GetDeploymentSize(ExecutionContext&) override {
    return Answer<ud::UpgradeDraftDeploymentSizeSummary>({"GetDeploymentSize"});
  }
  Result<ud::UpgradeDraftEula> GetEula(ExecutionContext&) override { return Answer<ud::UpgradeDraftEula>({"GetEula"}); }
  Result<ud::UpgradeDraftFolder> GetFolder(const std::optional<ud::UpgradeDraftFolderMoRef>& p,
                                           ExecutionContext&) override {
    Call c{"GetFolder"};
    if (p) c.parent = {{p->Id, p->Type_.Text()}};
    return Answer<ud::UpgradeDraftFolder>(c);
  }
  Result<ud::UpgradeDraftNetworkInfo> GetNetwork(ExecutionContext&) override {
    return Answer<ud::UpgradeDraftNetworkInfo>({"GetNetwork"});
  }
  Result<ud::UpgradeDraftSourceDeploymentConfig> GetSourceConfig(ExecutionContext&) override {
    return Answer<ud::UpgradeDraftSourceDeploymentConfig>({"GetSourceConfig"});
  }
  Result<ud::UpgradeDraftAppliancePlacementValidation> Update(const ud::UpgradeDraftUpdateSpec& spec,
                                                              ExecutionContext&) override {
    return Answer<ud::UpgradeDraftAppliancePlacementValidation>({"Update", spec.Version, {}});
  }
  Result<ud::UpgradeDraftAppliancePlacementValidation> Validate(ExecutionContext&) override {
    return Answer<ud::UpgradeDraftAppliancePlacementValidation>({"Validate"});
  }

 private:
  Status Seen(Call c) {
    const std::string m = c.method;
    {
      std::lock_guard l(mu_);
      calls_.push_back(std::move(c));
    }
    if (throwIn == m) throw std::runtime_error("provider bug in " + m);
    if (auto it = fail.find(m); it != fail.end()) return Fail(it->second);
    return Ok();
  }
  template <class T>
  Result<T> Answer(Call c) {
    if (auto s = Seen(std::move(c)); !s) return Fail(s.error());
    return T{};
  }
  std::mutex mu_;
  std::vector<Call> calls_;
};

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  json Json() const { return json::parse(body, nullptr, false); }
};

std::string FirstMessage(const json& err) {
  if (!err.is_object() || !err.contains("messages") || err["messages"].empty()) return "";
  return err["messages"][0].value("id", "");
}

template <class E>
zelc::Error Standard(const char* type, const char* msg = nullptr) {
  E e;
  e.ErrorType = ::quarn::common::ErrorTypeEnum(type);
  if (msg) {
    ::quarn::bindings::LocalizableMessage m;
    m.Id = msg;
    m.DefaultMessage = msg;
    e.Messages = {m};
  }
  return e.ToError();
}

class UpgradeDraftApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::quarn::log::SetLogger(log_);
    auto lp = ::quarn::provider::local::NewLocalProvider("localprovider", true);
    ASSERT_TRUE(lp.has_value());
    provider_ = *lp;
    std::vector<core::DualInterfacePtr> apis = {NewUpgradeDraftApiInterface(draft_)};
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

  Reply Curl(const std::string& method, const std::string& target, const std::string& body = "",
             const std::string& type = "application/json") {
    std::vector<util::exec::Arg> args = {"-sS", "-i", "--max-time", "20", "--unix-socket", sock_,
                                         "-X", method, "-H", "Content-Type: " + type};
    if (!body.empty()) {
      testutil::WriteFile(dir_ / "body.json", body);
      args.push_back("--data-binary");
      args.push_back("@" + (dir_ / "body.json"));
    }
    args.push_back("http://localhost" + target);
    auto r = util::exec::RunOptions(Context::Background(), {.Setup = [](util::exec::Command& c) {
                                                               c.separateStderr = true;
                                                             }},
                                    "curl", args);
    EXPECT_TRUE(r.ok()) << r.errOutput;
    Reply out;
    auto end = r.output.find("\r\n\r\n");
    if (end == std::string::npos) return out;
    std::istringstream lines(r.output.substr(0, end));
    out.body = r.output.substr(end + 4);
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

  core::MethodResultPtr Rpc(const std::string& op, data::StructValuePtr input) {
    util::http::ClientOptions o;
    o.NoProxy = true;
    auto hc = util::http::NewClient(Context::Background(), o);
    hc->transport.UnixSocket = sock_;
    auto c = qclient::NewConnector("http://localhost/lcm/api", {qclient::WithHttpClient(hc)});
    return c->GetApiProvider()->Invoke(kIface, op, input, c->NewExecutionContext());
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
  std::vector<std::string> Methods() {
    std::vector<std::string> out;
    for (const auto& c : draft_->Calls()) out.push_back(c.method);
    return out;
  }

  std::shared_ptr<ApiLog> log_ = std::make_shared<ApiLog>();
  std::shared_ptr<FakeDraft> draft_ = std::make_shared<FakeDraft>();
  testutil::TempDir dir_;
  std::string sock_ = dir_ / "zelc.socket";
  ::quarn::provider::local::LocalProviderPtr provider_;
  zelc::http::ServeMux mux_;
  ::quarn::protocol::server::Endpoints endpoints_;
  std::unique_ptr<zelc::http::Server> server_;
  zelc::http::Listener listener_;
  std::thread serving_;
};

// Every route, and the requests that reach none or are refused before the
// provider: the status, the provider method reached (none: ""), and for a
// refusal its message.
TEST_F(UpgradeDraftApiTest, RouteTable) {
  const std::string create = R"({"target_korvane_version":"9.0.1","target_korvane_build_number":"42"})";
  const std::string update = R"({"version":"1700000000","target_version":"9.0.1","subsection_on_focus":"None"})";
  const std::string t = std::string(kDraft) + "/target";
  struct Case {
    std::string method, target, body;
    int status;
    std::string call, message;
  } cases[] = {
      {"POST", kDraft, create, 201, "Create", ""},
      {"POST", kDraft, "{\"spec\":" + create + "}", 201, "Create", ""},
      {"GET", kDraft, "", 200, "Get", ""},
      {"GET", std::string(kDraft) + "?draft_version=17", "", 200, "Get", ""},
      {"GET", std::string(kDraft) + "?action=validate", "", 200, "Validate", ""},
      {"PATCH", kDraft, update, 200, "Update", ""},
      {"DELETE", std::string(kDraft) + "/1700000000", "", 204, "Delete", ""},
      {"GET", t + "/eula", "", 200, "GetEula", ""},
      {"GET", t + "/ceip", "", 200, "GetCeip", ""},
      {"GET", t + "/config", "", 200, "GetSourceConfig", ""},
      {"GET", t + "/container/folder", "", 200, "GetFolder", ""},
      {"GET", t + "/container/compute-resource", "", 200, "GetComputeResource", ""},
      {"GET", t + "/size", "", 200, "GetDeploymentSize", ""},
      {"GET", t + "/container/datastore", "", 200, "GetDatastore", ""},
      {"GET", t + "/container/network", "", 200, "GetNetwork", ""},
      {"GET", std::string(kDraft) + "?action=validate&draft_version=1", "", 400, "",
       "quarn.protocol.server.rest.unsupported_property"},
      {"GET", std::string(kDraft) + "?action=validate&action=validate", "", 400, "",
       "quarn.protocol.server.rest.unsupported_property"},
      {"GET", std::string(kDraft) + "?action=other", "", 400, "", "quarn.protocol.server.rest.unsupported_property"},
      {"GET", std::string(kDraft) + "?action", "", 400, "", "quarn.protocol.server.rest.unsupported_property"},
      {"PATCH", std::string(kDraft) + "?x=1", update, 400, "", "quarn.protocol.server.rest.unsupported_property"},
      {"GET", t + "/eula?lang=en", "", 400, "", "quarn.protocol.server.rest.unsupported_property"},
      // The skeleton's invalid argument, which get_folder does not declare.
      {"GET", t + "/container/folder?type=DATACENTER", "", 400, "", "quarn.protocol.server.rest.error.not_supported"},
      {"DELETE", kDraft, "", 404, "", "quarn.protocol.server.rest.http_not_found"},
      {"PUT", kDraft, create, 404, "", "quarn.protocol.server.rest.http_not_found"},
      {"POST", std::string(kDraft) + "?tvk-task=true", create, 404, "", "quarn.protocol.server.rest.http_not_found"},
      {"POST", std::string(kDraft) + "/target/eula", "", 404, "", "quarn.protocol.server.rest.http_not_found"},
      {"POST", kDraft, "", 400, "", ""},
  };
  for (const auto& c : cases) {
    const std::string what = c.method + " " + c.target;
    const size_t before = draft_->Calls().size();
    Reply r = Curl(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << what << ": " << r.body;
    auto calls = Methods();
    if (c.call.empty()) {
      EXPECT_EQ(calls.size(), before) << what;
    } else {
      ASSERT_EQ(calls.size(), before + 1) << what;
      EXPECT_EQ(calls.back(), c.call) << what;
    }
    if (!c.message.empty()) { EXPECT_EQ(FirstMessage(r.Json()), c.message) << what << ": " << r.body; }
    if (c.status == 404) { EXPECT_EQ(r.headers["content-type"], "application/json") << what; }
    if (c.status == 201) { EXPECT_EQ(r.Json(), json("1700000000")) << what; }
    if (c.status == 204) { EXPECT_TRUE(r.body.empty()) << what; }
  }
  auto calls = draft_->Calls();
  EXPECT_EQ(calls[0].text, "9.0.1");
  EXPECT_FALSE(calls[2].text);
  EXPECT_EQ(calls[3].text, "17");
  EXPECT_EQ(calls[6].text, "1700000000");
}

// A body's media type must be exactly "application/json" (or the form one).
TEST_F(UpgradeDraftApiTest, MediaTypeWithParametersIsRefused) {
  for (const char* method : {"POST", "PATCH"}) {
    Reply r = Curl(method, kDraft, R"({"target_korvane_version":"9","target_korvane_build_number":"1"})",
                   "application/json; charset=utf-8");
    EXPECT_EQ(r.status, 400) << method << ": " << r.body;
    EXPECT_EQ(FirstMessage(r.Json()), "quarn.protocol.server.rest.unsupported_media_type") << method;
  }
  EXPECT_TRUE(draft_->Calls().empty());
}

TEST_F(UpgradeDraftApiTest, JsonRpcInputs) {
  EXPECT_EQ(ErrorJson(Rpc("create", Input()))["__name"], "com.tarvik.quarn.std.errors.invalid_argument");
  EXPECT_EQ(ErrorJson(Rpc("update", Input()))["__name"], "com.tarvik.quarn.std.errors.invalid_argument");
  EXPECT_TRUE(log_->Has("Invalid input"));
  EXPECT_EQ(ErrorJson(Rpc("create$task", Input()))["__name"], "com.tarvik.quarn.std.errors.operation_not_found");
  EXPECT_EQ(ErrorJson(Rpc("get$task", Input()))["__name"], "com.tarvik.quarn.std.errors.operation_not_found");
  auto onlyType = Input();
  auto parent = data::NewStructValue("com.tarvik.korvane.lcm.deployment.upgrade_draft.folder_mo_ref");
  parent->SetField("type", data::NewStringValue("DATACENTER"));
  onlyType->SetField("parent_info", data::NewOptionalValue(parent));
  EXPECT_EQ(ErrorJson(Rpc("get_folder", onlyType))["__name"], "com.tarvik.quarn.std.errors.invalid_argument");
  EXPECT_TRUE(draft_->Calls().empty());

  auto r = Rpc("get", Input());
  ASSERT_TRUE(r->IsSuccess()) << ErrorJson(r).dump();
  auto in = Input();
  in->SetField("draft_version", data::NewOptionalValue(data::NewStringValue("42")));
  ASSERT_TRUE(Rpc("get", in)->IsSuccess());
  // Fields the operation does not take are not looked at.
  auto extra = Input();
  extra->SetField("whatever", data::NewStringValue("x"));
  ASSERT_TRUE(Rpc("get_eula", extra)->IsSuccess());
  ASSERT_TRUE(Rpc("validate", extra)->IsSuccess());
  auto both = Input();
  auto ref = data::NewStructValue("com.tarvik.korvane.lcm.deployment.upgrade_draft.resource_mo_ref");
  ref->SetField("id", data::NewStringValue("domain-c8"));
  ref->SetField("type", data::NewStringValue("CLUSTER_COMPUTE_RESOURCE"));
  both->SetField("parent_info", data::NewOptionalValue(ref));
  ASSERT_TRUE(Rpc("get_compute_resource", both)->IsSuccess());
  auto calls = draft_->Calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_FALSE(calls[0].text);
  EXPECT_EQ(calls[1].text, "42");
  EXPECT_EQ(calls[4].parent, (std::pair<std::string, std::string>{"domain-c8", "CLUSTER_COMPUTE_RESOURCE"}));
}

TEST_F(UpgradeDraftApiTest, ParentReferenceFromTheQuery) {
  const std::string folder = std::string(kDraft) + "/target/container/folder";
  ASSERT_EQ(Curl("GET", folder).status, 200);
  ASSERT_EQ(Curl("GET", folder + "?id=group-d1&type=FOLDER").status, 200);
  // The enumeration is open: any text passes on as it came.
  ASSERT_EQ(Curl("GET", folder + "?type=ANYTHING&id=a%2Bb+c").status, 200);
  Reply onlyId = Curl("GET", std::string(kDraft) + "/target/container/compute-resource?id=host-9");
  EXPECT_EQ(onlyId.status, 400) << onlyId.body;
  auto calls = draft_->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_FALSE(calls[0].parent);
  EXPECT_EQ(calls[1].parent, (std::pair<std::string, std::string>{"group-d1", "FOLDER"}));
  EXPECT_EQ(calls[2].parent, (std::pair<std::string, std::string>{"a+b+c", "ANYTHING"}));
}

// Declared errors reach the caller as they are (with their REST status);
// any other error, or a provider that throws, is the internal-server error
// without messages (over REST the "not supported" 400).
TEST_F(UpgradeDraftApiTest, ProviderErrors) {
  using namespace ::quarn::common;
  draft_->fail = {
      {"Get", Standard<NotAllowedInCurrentState>("NOT_ALLOWED_IN_CURRENT_STATE", "state.msg")},
      {"Delete", Standard<NotFound>("NOT_FOUND", "korvane.deployment.upgrade_draft.not_found.error")},
      {"GetEula", Standard<NotFound>("NOT_FOUND", "eula.missing")},
      {"GetDatastore", Standard<NotFound>("NOT_FOUND", "ds.missing")},
      {"Create", Standard<AlreadyExists>("ALREADY_EXISTS", "draft.exists")},
      {"Update", Standard<::quarn::common::Error>("ERROR", "korvane.deployment.upgrade_draft.not_latest.error")},
      {"Validate", zelc::Error("plain failure text")},
  };
  json r = ErrorJson(Rpc("get", Input()));
  EXPECT_EQ(r["__name"], "com.tarvik.quarn.std.errors.internal_server_error");
  EXPECT_EQ(r["messages"], json::array());
  EXPECT_EQ(r["error_type"], "INTERNAL_SERVER_ERROR");
  EXPECT_TRUE(log_->Has("Invalid error returned by server"));
  auto del = Input();
  del->SetField("draft", data::NewStringValue("5"));
  r = ErrorJson(Rpc("delete", del));
  EXPECT_EQ(r["__name"], "com.tarvik.quarn.std.errors.not_found");
  EXPECT_EQ(FirstMessage(r), "korvane.deployment.upgrade_draft.not_found.error");
  r = ErrorJson(Rpc("get_eula", Input()));
  EXPECT_EQ(r["__name"], "com.tarvik.quarn.std.errors.not_found");
  EXPECT_EQ(FirstMessage(r), "eula.missing");
  r = ErrorJson(Rpc("get_datastore", Input()));
  EXPECT_EQ(r["__name"], "com.tarvik.quarn.std.errors.internal_server_error");
  EXPECT_EQ(r["messages"], json::array());

  struct Case {
    std::string method, target, body;
    int status;
    std::string message;
  } cases[] = {
      {"GET", kDraft, "", 400, "quarn.protocol.server.rest.error.not_supported"},
      {"DELETE", std::string(kDraft) + "/5", "", 404, "korvane.deployment.upgrade_draft.not_found.error"},
      {"POST", kDraft, R"({"target_korvane_version":"9","target_korvane_build_number":"1"})", 400, "draft.exists"},
      {"PATCH", kDraft, R"({"version":"1","target_version":"9","subsection_on_focus":"None"})", 500,
       "korvane.deployment.upgrade_draft.not_latest.error"},
      {"GET", std::string(kDraft) + "?action=validate", "", 400, "quarn.protocol.server.rest.error.not_supported"},
      {"GET", std::string(kDraft) + "/target/container/datastore", "", 400,
       "quarn.protocol.server.rest.error.not_supported"},
  };
  for (const auto& c : cases) {
    Reply a = Curl(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << ": " << a.body;
    EXPECT_EQ(FirstMessage(a.Json()), c.message) << c.method << " " << c.target;
  }
  EXPECT_TRUE(log_->Has("plain failure text"));

  draft_->fail.clear();
  draft_->throwIn = "GetNetwork";
  r = ErrorJson(Rpc("get_network", Input()));
  EXPECT_EQ(r["__name"], "com.tarvik.quarn.std.errors.internal_server_error");
  EXPECT_EQ(r["messages"], json::array());
  EXPECT_TRUE(log_->Has("provider bug in GetNetwork"));
  // The service goes on serving.
  EXPECT_EQ(Curl("GET", std::string(kDraft) + "/target/size").status, 200);
}

TEST_F(UpgradeDraftApiTest, ChallengeGoesToTheHeader) {
  ::quarn::common::Unauthenticated un;
  un.Challenge = "Basic realm=\"zelc\"";
  draft_->fail = {{"GetCeip", un.ToError()}};
  Reply r = Curl("GET", std::string(kDraft) + "/target/ceip");
  EXPECT_EQ(r.status, 401) << r.body;
  EXPECT_EQ(r.headers["www-authenticate"], "Basic realm=\"zelc\"");
  EXPECT_FALSE(r.Json().contains("challenge")) << r.body;
}

// The identifiers as introspection gives them: the interface, its
// thirteen operations, and the draft identifier's resource type.
TEST_F(UpgradeDraftApiTest, Identifiers) {
  auto svc = Input();
  svc->SetField("id", data::NewStringValue(kIface));
  util::http::ClientOptions o;
  o.NoProxy = true;
  auto hc = util::http::NewClient(Context::Background(), o);
  hc->transport.UnixSocket = sock_;
  auto c = qclient::NewConnector("http://localhost/lcm/api", {qclient::WithHttpClient(hc)});
  auto r = c->GetApiProvider()->Invoke("com.tarvik.quarn.std.introspection.service", "get", svc,
                                       c->NewExecutionContext());
  ASSERT_TRUE(r->IsSuccess()) << ErrorJson(r).dump();
  auto text = data::serializers::cleanjson::DataValueToJsonEncoder().Encode(r->Output());
  ASSERT_TRUE(text);
  json ops = json::parse(*text)["operations"];
  std::set<std::string> names(ops.begin(), ops.end());
  EXPECT_EQ(names, (std::set<std::string>{"create", "get", "update", "delete", "get_eula", "get_ceip",
                                          "get_source_config", "get_folder", "get_compute_resource",
                                          "get_deployment_size", "get_datastore", "get_network", "validate"}));
  // The draft identifier of create, get and delete.
  auto api = NewUpgradeDraftApiInterface(draft_);
  auto id = [&](const std::string& op, const std::string& field) -> std::vector<std::string> {
    const auto* md = api->Metadata(op);
    if (!md) return {"no operation " + op};
    auto t = field.empty() ? md->outputType : md->restMetadata.paramsTypeMap.at(field);
    if (t && t->Kind() == ::quarn::bindings::BindingKind::kOptional) {
      t = static_cast<const ::quarn::bindings::OptionalType&>(*t).ElementType();
    }
    auto idType = std::dynamic_pointer_cast<const ::quarn::bindings::IdType>(t);
    return idType ? idType->ResourceTypes : std::vector<std::string>{"not an ID"};
  };
  const std::vector<std::string> draftType = {"com.tarvik.korvane.deployment.draft"};
  EXPECT_EQ(id("create", ""), draftType);
  EXPECT_EQ(id("get", "draft_version"), draftType);
  EXPECT_EQ(id("delete", "draft"), draftType);
}

}  // namespace
}  // namespace zelc::quarnapi::korvane::lcm::deployment::upgrade_draft
