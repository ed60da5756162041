// The interoperability validation and the bundle import on the real zelc
// binary in the sandbox, over its own wiring: the simulator on
// localhost:1080 is the managed server (the interoperability inventory,
// reached with the service account's token) and its reverse proxy's route
// to this service's socket; the compatibility bundle is the file of the
// sandbox.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <fstream>
#include <map>
#include <re2/re2.h>

#include "http/http.h"
#include "quarnrt/protocol/server/endpoints.h"
#include "quarnrt/provider/local/local_provider.h"
#include "quarnrt/security/base64.h"
#include "server/cmd/operator/components.h"
#include "server/component/upgradeprecheck/config/config.h"
#include "server/component/upgradeprecheck/config/interop.h"
#include "server/quarn/connector/connector.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/appliance/pnid.h"
#include "server/util/file/file.h"
#include "server/util/quarnurl/quarnurl.h"
#include "server/cmd/operator/sandbox_zelc.h"
#include "server/cmd/operator/served_api.h"
#include "server/localization/localization_testing.h"
#include "server/pkg/ssolib/ssolib.h"
#include "server/util/svcaccount/svcaccount.h"
#include "tests/fakes/fakes.h"
#include "tests/sim/sim_server.h"

namespace zelc::cmd::interop_api {
namespace {

using namespace sandbox;
using namespace std::chrono_literals;

constexpr const char* kValidation = "com.tarvik.korvane.lcm.interop.interop_validation";
constexpr const char* kBundleFile = "/storage/lifecycle/zelc/interop/TarvikCompatibilityData.json";

using served::Gzip;

json Release(int64_t product, const std::string& version, bool compatible) {
  return {{"productId", product}, {"version", version}, {"compatible", compatible}};
}

// The server's release 9.0.0 with the hosts' releases, and the upgrade of
// the inventory's 8.0.3 to it; refreshed now, so no source is asked.
std::string Bundle(const std::string& checksum) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  json r900 = Release(0, "9.0.0", false);
  r900["interops"] = {Release(2, "8.0.0", true), Release(2, "8.0.2", false), Release(2, "9.1.2", true),
                      Release(2, "9.0.1", true)};
  json r803 = Release(0, "8.0.3", false);
  r803["upgrades"] = {Release(1, "9.0.0", true), Release(1, "9.1.0", true)};
  return json{{"products", {{{"productId", 1}, {"productName", "Korvane"}, {"releases", {r900, r803}}}}},
              {"metadata", {{"size", 1}, {"checksum", checksum}, {"timestamp", now.count()}}}}
      .dump();
}

// The result without the times of this run.
json Timeless(json j) {
  if (j.is_object()) {
    for (auto& [k, v] : j.items()) {
      if (k == "date_created" || k == "time") {
        v = "<time>";
      } else {
        v = Timeless(v);
      }
    }
  } else if (j.is_array()) {
    for (auto& v : j) v = Timeless(v);
  }
  return j;
}

class InteropApi : public SandboxZelc {
 protected:
  void SetUp() override {
    SandboxZelc::SetUp();
    if (IsSkipped()) return;
    restBase_ = "/lcm/rest/korvane/lcm/";
    auto sim = testsim::SimServer::Start(
        {.fixture = Source() + "/tests/sim/fixtures/interop.json", .args = {"--http-port", "1080"}});
    ASSERT_TRUE(sim) << sim.error().Text();
    sim_ = std::move(*sim);
    ASSERT_TRUE(sim_->Control("lcm_proxy", json{{"socket", sock_}}.dump()));
    if (ServedBundle()) {
      // No bundle on the appliance: the versioning service's stand-in
      // serves the simulator's own, through the sidecar's route (the
      // simulator's port 1080), its token straight from the simulator.
      const fs::path conf = Path("/var/lib/tarvik-zelc/operator/current/zelc_config.yaml");
      testutil::WriteFile(conf, testutil::ReadFile(conf) +
                                    "interoperability:\n  bundle-download-hostname: https://versioning.sim.local\n"
                                    "  bundle-name: lab\n  bexim-auth-url: http://127.0.0.1:1080\n"
                                    "  bexim-client-secret: 0d2f6c1e-4b7a-4e59-8c3d-6a1b2c3d4e5f\n");
      ASSERT_TRUE(sim_->Control("bexim", R"({"bundle":"compatibility_bundle.json","clear":true})"));
    } else {
      testutil::WriteFile(Path(kBundleFile), Bundle("local"));
    }
    Start(ApplianceEnv(*sim_));
  }
  // Polls the task until it has ended; its clean-JSON information.
  json Task(const std::string& id) {
    json last;
    for (auto until = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < until;) {
      const std::string base = restBase_;
      restBase_ = "/lcm/rest/pqy/tasks/";
      Answer a = Rest("GET", id);
      restBase_ = base;
      last = a.Json();
      if (a.status == 200 && (last["status"] == "SUCCEEDED" || last["status"] == "FAILED")) return last;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "task never ended: " << last.dump().substr(0, 2000);
    return last;
  }
  // The catalogue's interoperability precheck of the target VERSION, run in
  // this process as the service runs it (its own connector); its outcome
  // and what it logged.
  std::pair<component::upgradeprecheck::config::Outcome, std::string> PrecheckOverHolderOfKey(
      const std::string& version) {
    namespace pc = component::upgradeprecheck::config;
    localization::testing::Localized loc{localization::testing::FourLocales()};
    fakes::FakePath path;
    const std::string params = Path("/params").string();
    ::setenv("ZELC_FAKE_INSTALL_PARAMS", params.c_str(), 1);
    util::file::SetRoot(root_.path().string());
    serviceconfig::ResetForTest();
    ssolib::ResetForTest();
    util::svcaccount::ResetForTest();
    pc::Outcome out;
    std::string logged;
    {
      fakes::LogCapture log;
      if (serviceconfig::Initialize(Context::Background()) && util::appliance::ReadPNID(Context::Background()) &&
          ssolib::Initialize(Context::Background())) {
        auto precheck = std::dynamic_pointer_cast<pc::InteropValidator>(pc::NewPrecheck("InteropValidator"));
        if (precheck) {
          pc::Params p;
          p.Version = version;
          out = precheck->Validate(Context::Background(), p);
        }
      }
      for (const auto& l : log.Lines()) logged += l.msg + "\n";
    }
    serviceconfig::ResetForTest();
    ssolib::ResetForTest();
    util::svcaccount::ResetForTest();
    util::file::SetRoot("");
    ::unsetenv("ZELC_FAKE_INSTALL_PARAMS");
    return {std::move(out), logged};
  }
  static std::vector<std::string> Ids(const std::optional<std::vector<util::notifications::Notification>>& list) {
    std::vector<std::string> ids;
    for (const auto& n : list.value_or(std::vector<util::notifications::Notification>{})) ids.push_back(n.Id);
    return ids;
  }
  static constexpr std::string_view kFailedToRun = "korvane.deployment.migration_upgrade.failed_to_run_interop.warn";
  // Whether the appliance starts without a bundle and is served one.
  virtual bool ServedBundle() const { return false; }
  std::unique_ptr<testsim::SimServer> sim_;
};

class InteropApiServedBundle : public InteropApi {
 protected:
  bool ServedBundle() const override { return true; }
};

// A validation over REST and over JSON-RPC: 202 and the task's identifier,
// then the same result, the golden one, on the task.
TEST_F(InteropApi, AValidationIsATaskWithTheGoldenResult) {
  Answer started = Rest("POST", "interop?tvk-task=true",
                        R"({"spec":{"components":[{"product_name":"com.tarvik.Korvane","version":"9.0.0"}]}})");
  ASSERT_EQ(started.status, 202) << started.body << testutil::ReadFile(log_);
  ASSERT_TRUE(started.Json().is_string()) << started.body;
  const std::string id = started.Json();
  EXPECT_TRUE(RE2::FullMatch(id, "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}:" + std::string(kValidation)))
      << id;
  json task = Task(id);
  ASSERT_EQ(task["status"], "SUCCEEDED") << task.dump().substr(0, 3000) << testutil::ReadFile(log_);
  std::ifstream golden(Source() + "/server/cmd/operator/testdata/interop_validation_result.json");
  ASSERT_TRUE(golden.good());
  const json want = json::parse(golden);
  EXPECT_EQ(Timeless(task["result"]), want) << Timeless(task["result"]).dump(2);

  const std::string spec = std::string(kValidation) + ".spec", component = std::string(kValidation) + ".component_spec";
  json rpc = Rpc(kValidation, "create$task",
                 {{"spec",
                   {{"STRUCTURE",
                     {{spec,
                       {{"components",
                         {{{"STRUCTURE",
                            {{component,
                              {{"product_name", "com.tarvik.Korvane"},
                               {"version", {{"OPTIONAL", "9.0.0"}}},
                               {"identifier", {{"OPTIONAL", nullptr}}},
                               {"deployment_config", {{"OPTIONAL", nullptr}}}}}}}}}}}}}}}},
                  {"filter", {{"OPTIONAL", nullptr}}}});
  ASSERT_TRUE(rpc["output"].is_string()) << rpc.dump();
  const std::string second = rpc["output"];
  EXPECT_NE(second, id);
  json other = Task(second);
  ASSERT_EQ(other["status"], "SUCCEEDED") << other.dump().substr(0, 3000);
  EXPECT_EQ(Timeless(other["result"]), want);
  EXPECT_TRUE(LogHas("Adding Bundle Upload API"));
  EXPECT_TRUE(LogHas("Adding interop v2 api"));
  EXPECT_EQ(Stop(), 0);
}

// The upgrade's interoperability precheck, as the precheck catalogue builds
// it, over its own client of this service's API: it starts the validation
// on the running zelc, waits for the task and reads its rows, instead of
// warning that it could not run. (Its connector here is the operator
// socket's, with root's session: the test process has no appliance proxy
// of its own.)
TEST_F(InteropApi, TheInteropPrecheckReadsTheServedValidation) {
  namespace pc = component::upgradeprecheck::config;
  util::file::SetRoot(root_.path().string());
  serviceconfig::ResetForTest();
  ASSERT_TRUE(serviceconfig::Initialize(Context::Background()));
  (void)util::appliance::ReadPNID(Context::Background());
  auto precheck = std::dynamic_pointer_cast<pc::InteropValidator>(pc::NewPrecheck("InteropValidator"));
  ASSERT_TRUE(precheck && precheck->runInteropTaskFn && precheck->getTaskClientFn);
  precheck->getConnector = [](const Context&, const util::quarnurl::Uri&) -> Result<pc::InteropValidator::ConnectorPtr> {
    return connector::GetOperatorConnectorWithContext(quarn::core::NewSessionSecurityContext("s-root"),
                                                      quarn::core::NewDefaultApplicationContext());
  };
  pc::Params params;
  params.Version = "9.0.0";
  pc::Outcome out = precheck->Validate(Context::Background(), params);
  serviceconfig::ResetForTest();
  util::file::SetRoot("");
  ASSERT_FALSE(out.Err) << out.Err->Text();
  ASSERT_TRUE(out.Notifications);
  std::vector<std::string> ids;
  for (const auto* l : {&out.Notifications->Info, &out.Notifications->Warnings, &out.Notifications->Errors})
    for (const auto& n : l->value_or(std::vector<util::notifications::Notification>{})) ids.push_back(n.Id);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "korvane.deployment.migration_upgrade.failed_to_run_interop.warn"), 0)
      << testutil::ReadFile(log_);
  EXPECT_TRUE(LogHas("Creating interop report"));
  EXPECT_TRUE(LogHas("Interop task finished."));
  EXPECT_EQ(Stop(), 0);
}

// The precheck as the catalogue builds it, over the connector the service
// uses for its own API: JSON-RPC with the service account's holder-of-key
// token, through the local address (the simulator's sidecar route to this
// service's socket). Its target release is not in the bundle, so the
// validation's result carries issues, whose messages take arguments: the
// precheck reads them as warnings instead of failing to convert them.
TEST_F(InteropApi, ThePrecheckOverTheHolderOfKeyConnectorReadsTheValidationsIssues) {
  // One supervisor to judge against the release the bundle lacks.
  json supervisors = {
      {"properties", {"name", "@modelKey", "clusters", "network_provider", "current_version", "config_status"}},
      {"items", {{{"v", {"sv-1", "sv-1-key", {"domain-c10:kr-uuid-1"}, "VDS", "v1.30.1-vsc9.0.1", "RUNNING"}}}}}};
  ASSERT_TRUE(sim_->Control(
      "resource_models",
      json{{"models", {{"com.tarvik.pakra.SupervisorModel", {{"status", 200}, {"body", supervisors}}}}}}.dump()));
  auto [out, logged] = PrecheckOverHolderOfKey("9.0.5");
  ASSERT_FALSE(out.Err) << out.Err->Text();
  ASSERT_TRUE(out.Notifications);
  const auto warnings = Ids(out.Notifications->Warnings);
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), std::string(kFailedToRun)), 0) << logged;
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), "com.tarvik.korvane.zelc.interop.invalid_target_version.warning"),
            warnings.end())
      << ::testing::PrintToString(warnings) << logged;
  EXPECT_NE(logged.find("Using service account HOK signer"), std::string::npos) << logged;
  EXPECT_TRUE(LogHas("Interop task finished."));
  EXPECT_EQ(Stop(), 0);
}

// A validation through the socket over a bundle that nobody put on the
// appliance: the bundle manager refreshes it from the versioning service
// (its token first, then the bundle with that token), stores it, and the
// rows judge the inventory's hosts by it.
TEST_F(InteropApiServedBundle, AValidationReadsTheBundleTheVersioningServiceServes) {
  ASSERT_FALSE(fs::exists(Path(kBundleFile)));
  Answer started = Rest("POST", "interop?tvk-task=true",
                        R"({"spec":{"components":[{"product_name":"com.tarvik.Korvane","version":"9.0.1"}]}})");
  ASSERT_EQ(started.status, 202) << started.body << testutil::ReadFile(log_);
  json task = Task(started.Json());
  ASSERT_EQ(task["status"], "SUCCEEDED") << task.dump().substr(0, 3000) << testutil::ReadFile(log_);
  const json& rows = task["result"]["report"]["rows"];
  ASSERT_EQ(rows.size(), 1u) << task["result"].dump(2);
  EXPECT_EQ(rows[0]["target_component"]["product"]["name"], "com.tarvik.Korvane");
  EXPECT_EQ(rows[0]["target_component"]["version"], "9.0.1");
  // The bundle's release 9.0.1 names the hosts' 9.1.0 and 9.1.2, and no
  // upgrade from the server's 8.0.3.
  std::map<std::string, std::string> judged;
  for (const auto& c : rows[0]["associated_components"]) {
    std::string releases;
    for (const auto& r : c["compatible_releases"]) releases += " " + r["version"].get<std::string>();
    judged[c["component"]["name"]] = c["status"].get<std::string>() + releases;
  }
  EXPECT_EQ(judged["appliance.sandbox.local"], "INCOMPATIBLE") << rows[0].dump(2);
  EXPECT_EQ(judged["h910.sim.local"], "COMPATIBLE") << rows[0].dump(2);
  EXPECT_EQ(judged["h900.sim.local"], "UNKNOWN 9.1.0 9.1.2") << rows[0].dump(2);
  // Stored as it came, for the next run.
  EXPECT_NE(testutil::ReadFile(Path(kBundleFile)).find("sim-compatibility-bundle-1"), std::string::npos);
  json seen = json::parse(*sim_->Control("bexim"), nullptr, false);
  ASSERT_TRUE(seen.is_array() && seen.size() >= 2) << seen.dump();
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["path"], "/api/auth/v1/tokens");
  EXPECT_EQ(seen[1]["path"], "/v1/products/bundles/type/lab");
  bool token = false;
  for (const auto& h : seen[1]["headers"]) {
    std::string name = h[0];
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (name == "x-tvk-esp-client" && h[1] == "sim-bexim-token") token = true;
  }
  EXPECT_TRUE(token) << seen[1].dump();
  EXPECT_EQ(Stop(), 0);
}

// The served bundle cannot be stored (a file stands where its folder
// belongs): the validation's task fails with the missing bundle's message,
// and the precheck over its own connector reads it from the task's error
// as that warning, not as a failure to run.
TEST_F(InteropApiServedBundle, ThePrecheckOverTheHolderOfKeyConnectorReportsTheMissingBundle) {
  const fs::path folder = Path(kBundleFile).parent_path();
  fs::remove_all(folder);
  testutil::WriteFile(folder, "not a folder");
  auto [out, logged] = PrecheckOverHolderOfKey("9.0.1");
  ASSERT_FALSE(out.Err) << out.Err->Text();
  ASSERT_TRUE(out.Notifications);
  EXPECT_EQ(Ids(out.Notifications->Warnings), std::vector<std::string>{"com.tarvik.korvane.zelc.interop.missing.bundle.error"})
      << logged;
  EXPECT_TRUE(LogHas("Error while persisting latest compatibility data"));
  EXPECT_EQ(Stop(), 0);
}

// What is refused before any task exists.
TEST_F(InteropApi, RefusedCalls) {
  const std::string body = R"({"spec":{"components":[{"product_name":"com.tarvik.Korvane"}]}})";
  Answer untasked = Rest("POST", "interop", body);
  EXPECT_EQ(untasked.status, 404) << untasked.body;
  EXPECT_EQ(untasked.FirstMessage(), "quarn.protocol.server.rest.http_not_found") << untasked.body;
  Answer wrongVerb = Rest("PUT", "interop?tvk-task=true", body);
  EXPECT_EQ(wrongVerb.status, 404) << wrongVerb.body;
  Answer empty = Rest("POST", "interop?tvk-task=true", "");
  EXPECT_EQ(empty.status, 400) << empty.body;
  Answer unknown = Rest("POST", "interop?tvk-task=true", R"({"spec":{"components":[]},"extra":1})");
  EXPECT_EQ(unknown.status, 400) << unknown.body;
  EXPECT_EQ(ErrorKind(Rpc(kValidation, "create", {{"spec", nullptr}})), "com.tarvik.quarn.std.errors.operation_not_found");
  EXPECT_EQ(Stop(), 0);
}

// A gzipped bundle replaces the file; plain JSON fails its task and leaves
// the file; data that is not Base64 is refused with no task.
TEST_F(InteropApi, BundleUpload) {
  auto put = [&](const std::string& data) {
    return Rest("PUT", "interop/bundle?tvk-task=true", json{{"data", data}}.dump());
  };
  Answer ok = put(quarn::security::Base64Encode(Gzip(Bundle("uploaded"))));
  ASSERT_EQ(ok.status, 202) << ok.body << testutil::ReadFile(log_);
  EXPECT_TRUE(RE2::FullMatch(ok.Json().get<std::string>(), "[0-9a-f-]{36}:com\\.tarvik\\.korvane\\.lcm\\.interop\\.interop_bundle"))
      << ok.body;
  json done = Task(ok.Json());
  EXPECT_EQ(done["status"], "SUCCEEDED") << done.dump();
  const std::string written = testutil::ReadFile(Path(kBundleFile));
  EXPECT_NE(written.find("\"checksum\":\"uploaded\""), std::string::npos) << written;

  for (const std::string& bad : {Bundle("plain"), Gzip("null")}) {
    Answer a = put(quarn::security::Base64Encode(bad));
    ASSERT_EQ(a.status, 202) << a.body;
    EXPECT_EQ(Task(a.Json())["status"], "FAILED");
    EXPECT_EQ(testutil::ReadFile(Path(kBundleFile)), written);
  }
  Answer notBase64 = put("not base64 !!");
  EXPECT_EQ(notBase64.status, 400) << notBase64.body;
  EXPECT_EQ(Rest("PUT", "interop/bundle?tvk-task=true", "{}").status, 400);
  EXPECT_EQ(Rest("PUT", "interop/bundle", json{{"data", ""}}.dump()).status, 404);
  EXPECT_EQ(testutil::ReadFile(Path(kBundleFile)), written);
  EXPECT_EQ(Stop(), 0);
}

// One release with n interoperability entries and the checksum.
std::string LargeBundle(int n, const std::string& checksum = "large") {
  std::string s = R"({"products":[{"productId":1,"productName":"Korvane","releases":[{"releaseId":1,"version":"9.0.0","interops":[)";
  for (int i = 0; i < n; ++i) {
    if (i) s += ',';
    s += R"({"releaseId":)" + std::to_string(i) + R"(,"version":"8.0.)" + std::to_string(i % 100) +
         R"(","productId":2,"compatible":true})";
  }
  return s + R"(]}]}],"metadata":{"size":1,"checksum":")" + checksum + R"(","timestamp":1}})";
}

// A stop while a large import runs ends the import where the stop found
// it: its document is decoded no further and not saved, so the bundle is
// the previous one (the import failed as cancelled). Only an import that
// had come to saving its decoded document before the stop began may still
// write it, whole. The stop is sent as the import begins, which is far
// from its end: that it came to saving after the stop began is told by the
// service's log, in order, whatever the pace of either side.
TEST_F(InteropApi, TheStopDuringALargeImportEndsTheServiceWithinSeconds) {
  constexpr int kEntries = 150000;
  // Until the log holds text, bounded.
  auto logged = [&](const std::string& text) {
    for (auto until = std::chrono::steady_clock::now() + 180s; std::chrono::steady_clock::now() < until;) {
      if (testutil::ReadFile(log_).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  const std::string before = testutil::ReadFile(Path(kBundleFile));
  Answer a = Rest("PUT", "interop/bundle?tvk-task=true",
                  json{{"data", quarn::security::Base64Encode(Gzip(LargeBundle(kEntries, "large")))}}.dump());
  ASSERT_EQ(a.status, 202) << a.body << testutil::ReadFile(log_);
  ASSERT_TRUE(logged("Saving Interop Bundle")) << testutil::ReadFile(log_);
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  // Far more than a stop takes: it only tells a slow one from one that hangs.
  EXPECT_EQ(Wait(60s), 0);
  const std::string log = testutil::ReadFile(log_);
  const size_t began = log.find("Saving Interop Bundle");
  const size_t stop = log.find("Initiating shutdown...", began);
  ASSERT_NE(stop, std::string::npos) << log;
  // The store's step, once the document is decoded.
  const size_t saving = log.find("Saving Compatibility Data", began);
  EXPECT_TRUE(saving == std::string::npos || saving < stop) << "the import decoded on after the stop began:\n" << log;
  const std::string after = testutil::ReadFile(Path(kBundleFile));
  if (after == before) {
    // The import's task failed as cancelled.
    EXPECT_TRUE(LogHas("interop_bundle failed with error: com.tarvik.quarn.std.errors.canceled")) << log;
    EXPECT_EQ(log.find("Successfully saved interop bundle", began), std::string::npos) << log;
  } else {
    EXPECT_LT(saving, stop) << "the import saved what it decoded after the stop began:\n" << log;
    json doc = json::parse(after, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << after.substr(0, 200);
    EXPECT_EQ(doc["metadata"]["checksum"], "large");
    EXPECT_EQ(doc["products"][0]["releases"][0]["interops"].size(), static_cast<size_t>(kEntries));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(Path(kBundleFile).parent_path()), fs::directory_iterator()), 1);
}

struct Recorder : zelc::http::ResponseWriter {
  zelc::http::Header& GetHeader() override { return header; }
  void WriteHeader(int s) override {
    if (!wrote) status = s;
    wrote = true;
  }
  void Write(std::string_view d) override {
    WriteHeader(200);
    body.append(d);
  }
  zelc::http::Header header;
  int status = 200;
  bool wrote = false;
  std::string body;
};

// The wiring's two rows ask the feature switch, which the built-in table
// has on; registered as the wiring registers them, the routes and methods
// exist only when the switch answers on.
TEST(InteropRows, ServedOnlyWhileTheSwitchIsOn) {
  const std::vector<std::string> rows = {"com.tarvik.korvane.lcm.interop.interop_bundle", kValidation};
  for (const auto& e : ServedInterfaces()) {
    if (std::find(rows.begin(), rows.end(), e.name) == rows.end()) continue;
    ASSERT_TRUE(e.condition) << e.name;
    EXPECT_TRUE(e.condition(Context::Background())) << e.name;
  }
  ApiDeps deps{GetTaskManager()};
  deps.reportTasks = ReportTaskStarter();
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "on" : "off");
    std::vector<quarn::core::DualInterfacePtr> interfaces;
    for (const auto& e : ServedInterfaces()) {
      if (e.condition && !(on && e.condition(Context::Background()))) continue;
      if (auto i = e.make(deps)) interfaces.push_back(std::move(i));
    }
    served::ServedApi api;
    ASSERT_TRUE(api.Mount(interfaces));
    zelc::http::ServeMux& mux = api.Mux();
    auto call = [&](const std::string& method, const std::string& target, const std::string& body) {
      zelc::http::Request r;
      r.method = method;
      r.target = target;
      r.path = r.rawPath = target.substr(0, target.find('?'));
      if (auto q = target.find('?'); q != std::string::npos) r.rawQuery = target.substr(q + 1);
      r.header.Set("Content-Type", "application/json");
      r.header.Set("Content-Length", std::to_string(body.size()));
      r.body = body;
      r.host = "localhost";
      r.ctx = Context::Background();
      Recorder rec;
      mux.Serve(rec, r);
      return std::pair(rec.status, rec.body);
    };
    auto [status, body] = call("PUT", "/lcm/rest/korvane/lcm/interop/bundle?tvk-task=true", R"({"data":"!"})");
    EXPECT_EQ(status, on ? 400 : 404) << body;
    std::tie(status, body) = call("POST", "/lcm/rest/korvane/lcm/interop?tvk-task=true", "");
    EXPECT_EQ(status, on ? 400 : 404) << body;
    if (!on) {
      EXPECT_NE(body.find("quarn.protocol.server.rest.http_not_found"), std::string::npos) << body;
    }
    json rpc = {{"jsonrpc", "2.0"},
                {"id", "1"},
                {"method", "invoke"},
                {"params",
                 {{"serviceId", kValidation},
                  {"operationId", "create$task"},
                  {"input", {{"STRUCTURE", {{"operation-input", json::object()}}}}},
                  {"ctx", {{"appCtx", json::object()}}}}}};
    std::tie(status, body) = call("POST", "/lcm/api", rpc.dump());
    EXPECT_EQ(body.find("operation_not_found") != std::string::npos, !on) << body;
  }
}

}  // namespace
}  // namespace zelc::cmd::interop_api
