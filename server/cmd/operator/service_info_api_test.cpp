// The service-information interfaces on the real zelc binary in the
// sandbox, over its own wiring: the patcher, the report locations and their
// download, the linked topology nodes from a directory server of the test's
// own, the certificate change hook and the depot services, with callers of
// different privileges (root holds all; alice what the simulated server
// grants her). The simulator on localhost:1080 and its sidecar stand-in
// serve the managed server, the token services and the analytics sink.
#include <gtest/gtest.h>

#include "server/cmd/operator/components.h"
#include "server/cmd/operator/sandbox_zelc.h"
#include "server/depot/depot.h"
#include "server/upgrade/patcher/patcher.h"
#include "tests/fakes/slapd.h"
#include "tests/sim/sim_server.h"

namespace zelc::cmd::service_info_api {
namespace {

using namespace sandbox;

// Runs each test against a zelc process of its own start. SetUp leaves the simulator running but
// not zelc: a test first writes the files it needs and picks its directory server, then calls
// StartAppliance, or Start() alone where no appliance is needed. Deny, Sent and Requests go
// through sim_ and so need a SetUp that ran to its end.
class ServiceInfoApi : public SandboxZelc {
 protected:
  void SetUp() override {
    SandboxZelc::SetUp();
    // A skip in the base only returns from the base's SetUp, so without this check the simulator
    // would still be started for a test that will not run.
    if (IsSkipped()) return;
    sim_ = StartServerWithSidecar();
    // A fatal failure in SetUp keeps the test body from running, which is why the helpers and
    // tests use sim_ without checking it.
    ASSERT_TRUE(sim_);
    restBase_ = "/lcm/rest/korvane/lcm/";
  }
  // The appliance at version (9.x: behind its sidecar), its service
  // account, domain and machine certificate; the directory's machine
  // account for the finder.
  void StartAppliance(const std::string& version, const std::vector<std::string>& more = {}) {
    // The version is pasted into the JSON text as it is, so it must need no escaping: 9.0.2.00000
    // gives {"version":"9.0.2.00000","build":"100"}.
    std::vector<std::string> env = ApplianceEnv(*sim_, R"({"version":")" + version + R"(","build":"100"})");
    testutil::WriteFile(Path("/etc/tarvik-yult/instance.cfg"), "instanceUuid=kr-instance-1\n");
    // This account and password must stay the same as those of the kr1 entry that
    // PatcherAndTopology gives its directory, and as the text it later looks for in the log.
    env.push_back("ZELC_FAKE_DC_ACCOUNT_DN=" + fakes::Slapd::DN("kr1"));
    env.push_back("ZELC_FAKE_DC_ACCOUNT_PASSWORD=machine-pw");
    env.insert(env.end(), more.begin(), more.end());
    Start(env);
  }
  // Takes effect on a running zelc: the tests call it halfway, so the same user is allowed before
  // and refused after.
  void Deny(const std::string& user, const std::vector<std::string>& privileges) {
    ASSERT_TRUE(sim_->Control("privileges", json{{"user", user}, {"deny", privileges}}.dump()));
  }
  std::vector<json> Sent(const std::string& type) { return AnalyticsRecords(*sim_, type); }
  // An answer that is no object or has no messages gives an empty list, and a message without an
  // id gives an empty string. Comparing the whole list therefore checks order and number too, and
  // an empty list shows that no message was sent.
  std::vector<std::string> MessageIds(const Answer& a) {
    std::vector<std::string> out;
    json j = a.Json();
    if (j.is_object() && j.contains("messages")) {
      for (const auto& m : j["messages"]) out.push_back(m.value("id", ""));
    }
    return out;
  }
  // The count covers what the simulator has seen so far, zelc's start included, so compare it with
  // a count taken earlier, not with a fixed number.
  size_t Requests(const std::string& method) {
    return json::parse(*sim_->Control("requests", json{{"method", method}}.dump())).size();
  }

  std::unique_ptr<testsim::SimServer> sim_;
};

// The patcher's answers, its routes and who may call them; the topology
// nodes with their telemetry, then with the directory gone.
TEST_F(ServiceInfoApi, PatcherAndTopology) {
  auto dir = fakes::Slapd::Start(fakes::Slapd::Computer("kr1", "9.0.1", "machine-pw") +
                                 fakes::Slapd::Computer("kr2", "9.0.2"));
  ASSERT_TRUE(dir) << dir.error().Text();
  // A fatal assertion inside a helper ends only the helper; this wrapper ends the test as well,
  // instead of letting it go on without a running zelc.
  ASSERT_NO_FATAL_FAILURE(StartAppliance("9.0.2.00000"));

  Answer v = Rest("GET", "patcher/version");
  ASSERT_EQ(v.status, 200) << v.body << testutil::ReadFile(log_);
  // The appliance was started at 9.0.2.00000, so 9.0.1 shows that the answer is not the
  // appliance's version.
  EXPECT_EQ(v.Json(), (json{{"version", "9.0.1"}, {"build_number", "1"}}));
  Answer g = Rest("GET", "patcher");
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.Json(), (json{{"target_patcher_version", {{"version", "2.0,0"}}}}));
  Answer st = Rest("GET", "patcher/status");
  EXPECT_EQ(st.status, 200);
  EXPECT_EQ(st.Json()["status"], "SUCCESS") << st.body;
  // Only the presence of the time is checked, since its value changes from run to run.
  EXPECT_TRUE(st.Json().contains("start_time")) << st.body;
  const std::string spec = R"({"target_patcher_version":{"version":"9.0.2"}})";
  // The action must be given once and be a known one: none, the same one twice and an unknown one
  // each find no route. The body is the one the upgrade call below succeeds with, so the 404 comes
  // from the query alone.
  for (const char* q : {"patcher", "patcher?action=check&action=check", "patcher?action=other"}) {
    EXPECT_EQ(Rest("POST", q, spec).status, 404) << q;
  }
  EXPECT_EQ(Rest("POST", "patcher?action=upgrade", spec).status, 200);
  // A version that carries path parts after a good start is refused as a whole, not cut down to
  // 9.0.2.
  Answer bad = Rest("POST", "patcher?action=check", R"({"target_patcher_version":{"version":"9.0.2/../../x"}})");
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(bad.FirstMessage(), "com.tarvik.korvane.lcm.patcher.invalid_version.error") << bad.body;
  EXPECT_EQ(Rest("POST", "patcher?action=check", R"({"check_certificate":true})").status, 400);

  // View only: the version and nothing else of the patcher.
  Deny("alice", {"KrLifecycle.Upgrade"});
  EXPECT_EQ(Rest("GET", "patcher/version", "", "s-alice").status, 200);
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "patcher"}, {"GET", "patcher/status"}, {"POST", "patcher?action=check"},
           {"POST", "patcher?action=upgrade"}}) {
    // The POSTs carry the valid body, so that a 403 can only mean the missing privilege and not a
    // bad request.
    EXPECT_EQ(Rest(method, target, method == "POST" ? spec : "", "s-alice").status, 403) << target;
  }
  // Even the call that needs the least privilege wants a session: 401 stands for no session, 403
  // for a session without the right.
  EXPECT_EQ(Rest("GET", "patcher/version", "", kNoSession).status, 401);

  // The linked nodes, in the directory's order, and their telemetry.
  Answer nodes = Rest("GET", "topology/nodes", "", "s-alice");
  ASSERT_EQ(nodes.status, 200) << nodes.body << testutil::ReadFile(log_);
  EXPECT_EQ(nodes.Json(), (json{{{"address", "kr1"}, {"version", "9.0.1"}}, {{"address", "kr2"}, {"version", "9.0.2"}}}));
  // Read without waiting, so the record must have reached the simulator by the time the answer is
  // back. The size is asserted fatally because the lines below index into the list.
  auto mixed = Sent("mixed_mode");
  ASSERT_EQ(mixed.size(), 1u);
  // Two nodes at 9.0.1 and 9.0.2 are joined with a comma in the nodes' order, and since they
  // differ the mode is reported as the string "true", not as a boolean.
  EXPECT_EQ(mixed[0]["korvane_versions"], "9.0.1,9.0.2");
  EXPECT_EQ(mixed[0]["mixed_mode"], "true");
  EXPECT_EQ(mixed[0]["status"], "SUCCEEDED");
  EXPECT_FALSE(mixed[0].value("@id", "").empty());
  // Ends the directory server while zelc runs on, so the next call meets a directory that was
  // there a moment ago.
  dir->reset();
  Answer down = Rest("GET", "topology/nodes");
  EXPECT_EQ(down.status, 500) << down.body;
  EXPECT_EQ(MessageIds(down), (std::vector<std::string>{"com.tarvik.korvane.replication.partner.error",
                                                        "com.tarvik.korvane.replication.partner.resolution"}));
  mixed = Sent("mixed_mode");
  // Records add up over the test: the first is still the successful lookup, and the failed one is
  // second. A failure is reported too, not only answered with 500.
  ASSERT_EQ(mixed.size(), 2u);
  EXPECT_EQ(mixed[1]["status"], "FAILED");
  // The machine account's password reaches no log.
  EXPECT_EQ(testutil::ReadFile(log_).find("machine-pw"), std::string::npos);

  // On this appliance the depot integration is not supported: no depot
  // interface at all.
  EXPECT_EQ(Rest("GET", "depot/services").status, 404);
  // The body is a valid empty list, so 404 means the route is absent rather than the request
  // refused.
  EXPECT_EQ(Rest("PUT", "depot/services", R"({"services":[]})").status, 404);
  json rpc = Rpc("com.tarvik.korvane.lcm.depot.services", "get");
  EXPECT_FALSE(rpc.contains("output")) << rpc.dump();
  // The exit status is part of each test: Main returns 0 here only after the servers were shut
  // down and the last stop steps have run.
  EXPECT_EQ(Stop(), 0);
}

TEST_F(ServiceInfoApi, AnEmptyVersionRecordIsTheGeneralError) {
  // Written before the start. Only the build number is empty while the version is good, so one
  // missing half is enough to fail the whole answer.
  testutil::WriteFile(Path("/var/lib/tarvik-zelc/operator/current/zelc_version_info.yaml"), "VERSION: 9.0.1\nBUILDNUMBER: \"\"\n");
  Start();
  Answer v = Rest("GET", "patcher/version");
  EXPECT_EQ(v.status, 500) << v.body;
  EXPECT_EQ(MessageIds(v), (std::vector<std::string>{"com.tarvik.korvane.zelc.undetected.product.general.error",
                                                     "com.tarvik.korvane.zelc.general_resolution"}));
  // The caller sees just the general messages; the actual reason is found in the log alone.
  EXPECT_TRUE(LogHas("GetVersion: Couldn't get patcher version or buildNumber"));
  EXPECT_EQ(Stop(), 0);
}

// A report's location, its token, and the download the token opens.
TEST_F(ServiceInfoApi, ReportLocationsAndTheirDownload) {
  Start();
  const fs::path reports = Path("/storage/lifecycle/zelc/reports");
  testutil::WriteFile(reports / "precheck report.csv", "check,result\n");
  // A link inside the reports directory whose target lies outside it; the name itself looks like
  // any other report's.
  fs::create_symlink(Path("/etc/tarvik/systemname_info.json"), reports / "out.csv");
  Answer a = Rest("GET", "reports/precheck%20report.csv");
  ASSERT_EQ(a.status, 200) << a.body << testutil::ReadFile(log_);
  // The space arrives as %20 in the path but leaves as a plus sign in the query of the returned
  // address.
  EXPECT_EQ(a.Json()["uri"], "https://appliance.sandbox.local/lcm-reports?filename=precheck+report.csv");
  Answer b = Rest("GET", "reports/precheck%20report.csv");
  const std::string token = a.Json()["download_file_token"]["token"];
  // Each request for a location gets a new token, even for the same report.
  EXPECT_NE(token, b.Json()["download_file_token"]["token"].get<std::string>());
  EXPECT_EQ(token.size(), 36u);

  // Sends the request as raw text, since the download lies outside the REST base and carries the
  // token in the session-id header. The name goes in unchanged, so callers pass it already
  // encoded.
  auto download = [&](const std::string& name, const std::string& t) {
    return Send("GET /lcm-reports/?filename=" + name + " HTTP/1.1\r\nHost: l\r\nConnection: close\r\nsession-id: " + t +
                "\r\n\r\n");
  };
  std::string got = download("precheck+report.csv", token);
  EXPECT_NE(got.find("200 OK"), std::string::npos) << got;
  EXPECT_NE(got.find("check,result"), std::string::npos) << got;
  // The token was issued for the other report and must not open this name.
  EXPECT_NE(download("out.csv", token).find("401"), std::string::npos);

  // Three kinds of bad name get three answers: a name starting with two dots is a 500 with the
  // general messages, a file that does not exist a 404 without messages, and the link out of the
  // directory a 400 with its own message.
  Answer unsafe = Rest("GET", "reports/..x");
  EXPECT_EQ(unsafe.status, 500) << unsafe.body;
  EXPECT_EQ(MessageIds(unsafe), (std::vector<std::string>{"com.tarvik.korvane.zelc.undetected.product.general.error",
                                                          "com.tarvik.korvane.zelc.general_resolution"}));
  Answer missing = Rest("GET", "reports/none.csv");
  EXPECT_EQ(missing.status, 404) << missing.body;
  EXPECT_TRUE(MessageIds(missing).empty()) << missing.body;
  Answer out = Rest("GET", "reports/out.csv");
  EXPECT_EQ(out.status, 400) << out.body;
  EXPECT_EQ(out.FirstMessage(), "com.tarvik.korvane.lcm.reports.refused.error");
  // The file does not exist, yet the answer is 401 and not 404: the session is checked before the
  // file.
  EXPECT_EQ(Rest("GET", "reports/none.csv", "", kNoSession).status, 401);
  EXPECT_EQ(Stop(), 0);
}

// The hook renews trust and registers the plug-in again; only a caller
// with the certificate privilege reaches it.
TEST_F(ServiceInfoApi, TheCertificateHook) {
  ASSERT_NO_FATAL_FAILURE(StartAppliance("9.0.2.00000"));
  // The start-up's own registration first.
  for (int i = 0; i < 6000 && !LogHas("Register plugin extension completed"); ++i) {
    // At most 6000 rounds of 10 ms, about a minute.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The loop also ends when time runs out, so the log is checked again. The wait is needed because
  // Main registers the plug-in only after it lets requests through; a registration landing after
  // the count below would make it one too high.
  ASSERT_TRUE(LogHas("Register plugin extension completed")) << testutil::ReadFile(log_);
  const std::string note = R"({"subscription":"sub-1","certificate_store":"MACHINE_SSL_CERT"})";
  // Both calls are added up, so the test holds whether the plug-in is registered anew or updated.
  const size_t before = Requests("RegisterExtension") + Requests("UpdateExtension");
  Answer ok = Rest("POST", "notifications/ndc/certificate", note);
  EXPECT_EQ(ok.status, 200) << ok.body << testutil::ReadFile(log_);
  EXPECT_EQ(Requests("RegisterExtension") + Requests("UpdateExtension"), before + 1);
  EXPECT_TRUE(LogHas("Reloading STS client"));
  EXPECT_TRUE(LogHas("Handle NDC notification for MACHINE_SSL_CERT completed"));

  Deny("alice", {"CertificateManagement.Administer"});
  Answer refused = Rest("POST", "notifications/ndc/certificate", note, "s-alice");
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(Rest("POST", "notifications/ndc/certificate", note, kNoSession).status, 401);
  // Still just the one from the allowed call: neither refused request got as far as registering.
  EXPECT_EQ(Requests("RegisterExtension") + Requests("UpdateExtension"), before + 1);
  EXPECT_EQ(Stop(), 0);
}

// Where the depot integration is supported: the validation's findings,
// in order, and the lookup by exact type.
TEST_F(ServiceInfoApi, DepotServices) {
  // PatcherAndTopology gets 404 for the same routes; this test differs by the override file and by
  // version 9.1.0.00000, both in place before zelc starts.
  testutil::WriteFile(Path("/etc/tarvik/velmoraFeatures/b2b_fss_override.json"), R"({"KORVANE_PRELD_INTEGRATION": true})");
  fs::create_directories(Path("/var/tarvik-zelc"));
  ASSERT_NO_FATAL_FAILURE(StartAppliance("9.1.0.00000"));
  // A service of one node (none when node is null).
  auto service = [](const std::string& type, const json& node) {
    json nodes = json::array();
    if (!node.is_null()) nodes.push_back(node);
    return json{{"name", "depot"}, {"type", type}, {"key", "k"}, {"nodes", nodes}};
  };
  // An empty type leaves the address list empty, and a null port leaves the key out altogether,
  // whereas an empty string sends a port that is empty. The cases need these apart.
  auto node = [](const std::string& type, const std::string& value, const json& port) {
    json addresses = json::array();
    if (!type.empty()) addresses.push_back(json{{"type", type}, {"value", value}});
    json n = {{"name", "n1"}, {"addresses", addresses}, {"certificates", json::array()}};
    if (!port.is_null()) n["port"] = port;
    return n;
  };
  // Goes through a vector so that a single service still becomes an array of one; a braced JSON
  // list can be read in other ways.
  auto list = [](std::vector<json> services) { return json(services); };
  const json depot = node("Fqdn", "depot.example", nullptr);
  const std::string P = "com.tarvik.korvane.zelc.depot.";
  // Each refused case has one defect, except the one without an address, which also has port 0:
  // its expected message shows that the address is looked at first. Ports 0 and 65536 lie just
  // outside the valid range of 1 to 65535.
  struct Case {
    const char* name;
    json services;
    int status;
    std::string message;
  } cases[] = {
      {"duplicate type", list({service("HVFOLD_DEPOT", depot), service("HVFOLD_DEPOT", depot)}), 400,
       P + "duplicate_service_type.error"},
      {"unsupported type", list({service("OTHER", depot)}), 400, P + "unsupported_service_type.error"},
      {"no node", list({service("HVFOLD_DEPOT", nullptr)}), 400, P + "missing_node.error"},
      {"no address before the port", list({service("HVFOLD_DEPOT", node("", "", "0"))}), 400,
       P + "missing_address.error"},
      {"port 0", list({service("HVFOLD_DEPOT", node("Fqdn", "depot.example", "0"))}), 400, P + "invalid_port.error"},
      {"port 65536", list({service("HVFOLD_DEPOT", node("Fqdn", "depot.example", "65536"))}), 400,
       P + "invalid_port.error"},
      {"port abc", list({service("HVFOLD_DEPOT", node("Fqdn", "depot.example", "abc"))}), 400,
       P + "invalid_port.error"},
      {"a host name that is none", list({service("HVFOLD_DEPOT", node("Fqdn", "a b", nullptr))}), 400,
       P + "invalid_address.error"},
      {"an IPv4 that is none", list({service("HVFOLD_DEPOT", node("IPv4", "300.1.1.1", nullptr))}), 400,
       P + "invalid_address.error"},
      {"port 443", list({service("HVFOLD_DEPOT", node("Fqdn", "depot.example", "443"))}), 204, ""},
      {"an empty port", list({service("HVFOLD_DEPOT", node("Fqdn", "depot.example", ""))}), 204, ""},
      {"nothing", json::array(), 204, ""},
  };
  // All cases run against the same zelc, so an accepted one leaves its services behind for the
  // next.
  for (const auto& c : cases) {
    Answer a = Rest("PUT", "depot/services", json{{"services", c.services}}.dump());
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (!c.message.empty()) {
      EXPECT_EQ(a.FirstMessage(), c.message) << c.name;
    }
  }
  Answer got = Rest("GET", "depot/services", "", "s-alice");
  EXPECT_EQ(got.status, 200) << got.body;
  // Two accepted cases registered a depot, but the last case put an empty list, and a PUT replaces
  // the whole set. Keep that case last, or this and the lookups below change.
  EXPECT_EQ(got.Json(), (json{{"services", json::array()}}));
  EXPECT_EQ(Rest("GET", "depot/services/HVFOLD_DEPOT").status, 404);
  EXPECT_EQ(Rest("GET", "depot/services/hvfold_depot").status, 404);
  // Registering needs the upgrade privilege; reading needs View.
  Deny("alice", {"KrLifecycle.Upgrade"});
  EXPECT_EQ(Rest("PUT", "depot/services", R"({"services":[]})", "s-alice").status, 403);
  EXPECT_EQ(Rest("GET", "depot/services", "", "s-alice").status, 200);
  EXPECT_TRUE(LogHas("Adding APIs for configuring PRELD with Korvane"));
  EXPECT_EQ(Stop(), 0);
}

// The five rows in the wiring's order; the patcher over the one check, the
// depot services only over the one manager, last.
TEST(ServiceInfoRows, InTheWiringsOrder) {
  std::vector<std::string> order;
  for (const auto& e : ServedInterfaces()) order.push_back(e.name);
  // A name that is not found is recorded as a failure and gets the position past the end, so the
  // remaining comparisons still run.
  auto at = [&](const std::string& n) {
    auto it = std::find(order.begin(), order.end(), "com.tarvik.korvane.lcm." + n);
    EXPECT_NE(it, order.end()) << n;
    return it - order.begin();
  };
  const std::vector<std::string> expected = {"topology.nodes",
                                             "update.pending",
                                             "update.precheck_report",
                                             "reports",
                                             "notifications.ndc.certificate",
                                             "deployment.migration_upgrade",
                                             "patcher",
                                             "deployment.upgrade_draft",
                                             "upgrade_payload"};
  // Only neighbours are compared, which is enough for the whole order; other interfaces may stand
  // between them.
  for (size_t i = 1; i < expected.size(); ++i) EXPECT_LT(at(expected[i - 1]), at(expected[i])) << expected[i];
  EXPECT_EQ(order.back(), "com.tarvik.korvane.lcm.depot.services");

  // A row whose make returns null for the given dependencies is left out, so the list holds what
  // would really be served with them.
  auto built = [](const ApiDeps& d) {
    std::vector<std::string> names;
    for (const auto& e : ServedInterfaces()) {
      if (auto i = e.make(d)) names.push_back(i->Identifier().Name());
    }
    return names;
  };
  auto bare = built(ApiDeps{GetTaskManager()});
  EXPECT_EQ(std::count(bare.begin(), bare.end(), "com.tarvik.korvane.lcm.depot.services"), 0);
  EXPECT_EQ(std::count(bare.begin(), bare.end(), "com.tarvik.korvane.lcm.patcher"), 0);
  // The certificate hook needs no more than the task manager, which also shows that the two zeros
  // above are not due to an empty list.
  EXPECT_EQ(std::count(bare.begin(), bare.end(), "com.tarvik.korvane.lcm.notifications.ndc.certificate"), 1);
  ApiDeps deps{GetTaskManager()};
  deps.patcher = upgrade::patcher::New();
  deps.depotServices = depot::NewServicesManager();
  auto all = built(deps);
  EXPECT_EQ(std::count(all.begin(), all.end(), "com.tarvik.korvane.lcm.depot.services"), 1);
  EXPECT_EQ(std::count(all.begin(), all.end(), "com.tarvik.korvane.lcm.patcher"), 1);
}

}  // namespace
}  // namespace zelc::cmd::service_info_api
