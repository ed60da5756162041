// The upgrade-draft interface on the real zelc binary in the sandbox, over
// its own wiring: the draft's lifecycle over REST and JSON-RPC, its routes'
// refusals, who may call, and patches validated against the simulated
// managed server.
#include <gtest/gtest.h>

#include <regex>

#include "server/cmd/operator/sandbox_zelc.h"
#include "tests/sim/sim_server.h"
#include "tests/tlsservers/tlsservers.h"

namespace zelc::cmd::draft_api {
namespace {

using namespace sandbox;

const std::string kIface = "com.tarvik.korvane.lcm.deployment.upgrade_draft";
const std::string kCreate = R"({"target_korvane_version":"9.0.2","target_korvane_build_number":"77"})";

// The number of notifications anywhere in a validation result.
size_t Findings(const json& j) {
  size_t n = 0;
  if (j.is_object()) {
    for (const auto& [k, v] : j.items()) {
      n += (k == "errors" || k == "warnings" || k == "info") && v.is_array() ? v.size() : Findings(v);
    }
  } else if (j.is_array()) {
    for (const auto& v : j) n += Findings(v);
  }
  return n;
}

class DraftApi : public SandboxZelc {
 protected:
  std::string Draft() { return testutil::ReadFile(Path("/etc/tarvik-zelc/draft.json")); }
};

TEST_F(DraftApi, LifecycleAndRoutes) {
  Start();
  Answer created = Rest("POST", "draft", kCreate);
  ASSERT_EQ(created.status, 201) << created.body << testutil::ReadFile(log_);
  ASSERT_TRUE(created.Json().is_string()) << created.body;
  const std::string version = created.Json();
  EXPECT_EQ(fs::status(Path("/etc/tarvik-zelc/draft.json")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const std::string stored = Draft();

  // A second create is the draft service's general refusal: 500.
  Answer again = Rest("POST", "draft", kCreate);
  EXPECT_EQ(again.status, 500) << again.body;
  EXPECT_EQ(again.FirstMessage(), "korvane.deployment.upgrade_draft.already_exist.error");

  Answer got = Rest("GET", "draft?draft_version=" + version);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.Json()["version"], version);
  EXPECT_EQ(got.Json()["target_version"], "9.0.2");
  EXPECT_EQ(got.Json()["user_name"], "root");
  Answer other = Rest("GET", "draft?draft_version=1");
  EXPECT_EQ(other.status, 500) << other.body;
  EXPECT_EQ(other.FirstMessage(), "korvane.deployment.upgrade_draft.not_found.error");

  // Refused before the draft service: the draft stays as it was.
  struct Case {
    std::string method, target, body, type;
    int status;
    std::string message;
  } cases[] = {
      {"GET", "draft?action=validate&draft_version=1", "", "", 400, "quarn.protocol.server.rest.unsupported_property"},
      {"GET", "draft?action=validate&action=validate", "", "", 400, "quarn.protocol.server.rest.unsupported_property"},
      {"GET", "draft?action=other", "", "", 400, "quarn.protocol.server.rest.unsupported_property"},
      {"PATCH", "draft?x=1", R"({"version":")" + version + R"(","target_version":"1","subsection_on_focus":"None"})",
       "application/json", 400, "quarn.protocol.server.rest.unsupported_property"},
      {"PATCH", "draft", R"({"version":")" + version + R"(","target_version":"1","subsection_on_focus":"None"})",
       "application/json; charset=utf-8", 400, "quarn.protocol.server.rest.unsupported_media_type"},
      {"POST", "draft", kCreate, "application/json; charset=utf-8", 400,
       "quarn.protocol.server.rest.unsupported_media_type"},
      {"DELETE", "draft", "", "", 404, "quarn.protocol.server.rest.http_not_found"},
      {"POST", "draft?tvk-task=true", kCreate, "application/json", 404, "quarn.protocol.server.rest.http_not_found"},
  };
  for (const auto& c : cases) {
    Answer a = Rest(c.method, c.target, c.body, "s-root", c.type.empty() ? "application/json" : c.type);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << ": " << a.body;
    EXPECT_EQ(a.FirstMessage(), c.message) << c.method << " " << c.target;
  }
  EXPECT_EQ(Draft(), stored);

  // JSON-RPC: the spec is required, the version optional.
  EXPECT_EQ(ErrorKind(Rpc(kIface, "create")), "com.tarvik.quarn.std.errors.invalid_argument");
  EXPECT_EQ(ErrorKind(Rpc(kIface, "update")), "com.tarvik.quarn.std.errors.invalid_argument");
  EXPECT_EQ(ErrorKind(Rpc(kIface, "create$task")), "com.tarvik.quarn.std.errors.operation_not_found");
  json rpc = Rpc(kIface, "get");
  ASSERT_TRUE(rpc.contains("output")) << rpc.dump();
  rpc = Rpc(kIface, "get", {{"draft_version", {{"OPTIONAL", version}}}});
  ASSERT_TRUE(rpc.contains("output")) << rpc.dump();
  EXPECT_EQ(Draft(), stored);

  // Introspection lists the interface.
  json services = Rpc("com.tarvik.quarn.std.introspection.service", "list");
  EXPECT_NE(services.dump().find(kIface), std::string::npos) << services.dump();

  Answer deleted = Rest("DELETE", "draft/" + version);
  EXPECT_EQ(deleted.status, 204) << deleted.body;
  EXPECT_TRUE(deleted.body.empty());
  EXPECT_FALSE(fs::exists(Path("/etc/tarvik-zelc/draft.json")));
  Answer gone = Rest("DELETE", "draft/" + version);
  EXPECT_EQ(gone.status, 500) << gone.body;
  EXPECT_EQ(gone.FirstMessage(), "korvane.deployment.upgrade_draft.not_found.error");
  EXPECT_EQ(Stop(), 0);
}

// Without a caller every route is 401; a caller without "KrLifecycle.Upgrade"
// gets 403 (the operations declare the unauthorized error), over JSON-RPC
// the unauthorized error; nothing is created.
TEST_F(DraftApi, CallersWithoutTheUpgradePrivilegeAreRefused) {
  Start();
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"POST", "draft"},
      {"GET", "draft"},
      {"GET", "draft?action=validate"},
      {"PATCH", "draft"},
      {"DELETE", "draft/1"},
      {"GET", "draft/target/eula"},
      {"GET", "draft/target/ceip"},
      {"GET", "draft/target/config"},
      {"GET", "draft/target/container/folder"},
      {"GET", "draft/target/container/compute-resource"},
      {"GET", "draft/target/size"},
      {"GET", "draft/target/container/datastore"},
      {"GET", "draft/target/container/network"},
      {"GET", "source-config"},
      {"POST", "container?action=connect"},
      {"POST", "target/location"},
  };
  for (const auto& [method, target] : routes) {
    const std::string body = method == "POST" && target == "draft" ? kCreate
                             : target == "target/location"         ? "{}"
                             : method == "POST"                    ? R"({"hostname":"127.0.0.1"})"
                             : method == "PATCH"
                                 ? R"({"version":"1","target_version":"1","subsection_on_focus":"None"})"
                                 : "";
    Answer none = Rest(method, target, body, kNoSession);
    EXPECT_EQ(none.status, 401) << method << " " << target << ": " << none.body;
    EXPECT_EQ(none.Json()["error_type"], "UNAUTHENTICATED") << none.body;
    EXPECT_FALSE(none.Json().contains("challenge")) << none.body;
    Answer alice = Rest(method, target, body, "s-alice");
    EXPECT_EQ(alice.status, 403) << method << " " << target << ": " << alice.body;
  }
  for (const char* op : {"create", "get", "validate", "get_eula", "get_network"}) {
    EXPECT_EQ(ErrorKind(Rpc(kIface, op, json::object(), "s-alice")), "com.tarvik.quarn.std.errors.unauthorized") << op;
  }
  for (const auto& [iface, op] : std::vector<std::pair<std::string, std::string>>{
           {"com.tarvik.korvane.lcm.deployment.source_config", "get"},
           {"com.tarvik.korvane.lcm.deployment.container", "connect"},
           {"com.tarvik.korvane.lcm.deployment.target", "target_deployment_location"}}) {
    EXPECT_EQ(ErrorKind(Rpc(iface, op, json::object(), "s-alice")), "com.tarvik.quarn.std.errors.unauthorized") << op;
  }
  EXPECT_FALSE(fs::exists(Path("/etc/tarvik-zelc/draft.json")));
  EXPECT_EQ(Stop(), 0);
}

// The simulator as the appliance's own managing server (localhost:1080,
// reached with the service account's token), the appliance's VM found there
// by its BIOS UUID ("korvane-src" of the fixture).
class DraftOnTheServer : public DraftApi {
 protected:
  void StartOn(testsim::SimServer& sim, int cpus = 0) {
    std::vector<std::string> env = ApplianceEnv(sim, R"({"version":"9.0.0"})");
    // The interface reader's kernel settings: those of the test's own
    // network namespace, never the machine's.
    fs::create_directories(Path("/proc/sys"));
    fs::create_directory_symlink("/proc/sys/net", Path("/proc/sys/net"));
    fs::create_directory_symlink("/proc/self/net", Path("/proc/net"));
    env.insert(env.end(), {"ZELC_FAKE_BIOS_UUID=4210a0b1-1111-4c2d-8e3f-000000000041", "ZELC_SIM_URL=http://localhost:1080",
                           "ZELC_SIM_SELF_VM=vm-41"});
    // The checks' layout folders go to a temporary folder of this sandbox's
    // own, never the one other runs share.
    env.push_back("TMPDIR=" + Path("/tmp").string());
    Start(env, cpus);
  }
  std::string Patch(const std::string& version, const json& placement, const json& extra = json::object()) {
    json p = {{"version", version},
              {"target_version", "9.0.2"},
              {"subsection_on_focus", "Placement"},
              {"appliance_deployment_config",
               {{"appliance", {{"root_password", ""}}}, {"location", {{"korvane", {{"placement_config", placement}}}}}}}};
    p.update(extra);
    return p.dump();
  }
};

TEST_F(DraftOnTheServer, APatchIsValidatedAgainstTheServerAndStored) {
  auto started = testsim::SimServer::Start({.args = {"--http-port", "1080"}});
  ASSERT_TRUE(started) << started.error().Text();
  // A source larger than every size of its table (its memory).
  testutil::WriteFile(Path("/usr/lib/tarvik/pqy_upgrade_runner/config/deployment-size-layout.json"),
                      R"({"tiny": {"cpu": 2, "memory": 1024, "disk-root": "50", "disk-seat": "25"}})");
  ASSERT_NO_FATAL_FAILURE(StartOn(**started));
  Answer created = Rest("POST", "draft", kCreate);
  ASSERT_EQ(created.status, 201) << created.body << testutil::ReadFile(log_);
  const std::string version = created.Json();

  // The first folder: stored, and the call answers at once with an empty
  // validation result.
  Answer folder = Rest("PATCH", "draft", Patch(version, {{"vm_folder_path", "/dc1/vm/infra"}},
                                               {{"vm_folder_path_moid", "/datacenter-1/group-v4/group-v40"}}));
  ASSERT_EQ(folder.status, 200) << folder.body << testutil::ReadFile(log_);
  EXPECT_EQ(folder.Json(), json({{"notifications", json::object()}})) << folder.body;
  Answer got = Rest("GET", "draft");
  ASSERT_EQ(got.status, 200) << got.body;
  json d = got.Json();
  EXPECT_EQ(d["appliance_deployment_config"]["location"]["korvane"]["placement_config"]["vm_folder_path"],
            "/dc1/vm/infra")
      << got.body;
  EXPECT_EQ(d["vm_folder_path_moid"], "/datacenter-1/group-v4/group-v40");
  EXPECT_EQ(d["source_vm_name"], "korvane-src") << got.body << testutil::ReadFile(log_);
  const std::string second = d["version"];
  EXPECT_NE(second, version);

  // A cluster that the server does not have: the resource's finding, and
  // nothing stored.
  const std::string before = Draft();
  Answer wrong = Rest("PATCH", "draft",
                      Patch(second, {{"vm_folder_path", "/dc1/vm/infra"}, {"cluster_path", "/dc1/host/no-such-cluster"}},
                            {{"vm_folder_path_moid", "/datacenter-1/group-v4/group-v40"}, {"resource_path_moid", "domain-c99"}}));
  ASSERT_EQ(wrong.status, 200) << wrong.body;
  EXPECT_EQ(wrong.Json()["resource"]["notifications"]["errors"][0]["id"],
            "korvane.deployment.migration_upgrade.deployer.cannot_find_cluster_error")
      << wrong.body;
  EXPECT_EQ(Draft(), before);

  // The server's own cluster passes the lookup and reaches the resources
  // precheck, which needs the source appliance's size: no size of its table
  // holds it, so that is its finding, and nothing is stored.
  Answer cluster = Rest("PATCH", "draft",
                        Patch(second, {{"vm_folder_path", "/dc1/vm/infra"}, {"cluster_path", "/dc1/host/cluster1"}},
                              {{"vm_folder_path_moid", "/datacenter-1/group-v4/group-v40"},
                               {"resource_path_moid", "domain-c20"},
                               {"resource_path_moid_type", "/Datacenter/Folder/ClusterComputeResource"}}));
  ASSERT_EQ(cluster.status, 200) << cluster.body << testutil::ReadFile(log_);
  EXPECT_EQ(cluster.Json()["resource"]["notifications"]["errors"][0]["id"],
            "korvane.deployment.migration_upgrade.failed_to_retrieve_original_kr_deployment.error")
      << cluster.body;
  EXPECT_EQ(Draft(), before);
  EXPECT_EQ(Rest("GET", "draft").Json()["appliance_deployment_config"], d["appliance_deployment_config"]);
  // No layout folder of the checks is left.
  for (const auto& e : fs::directory_iterator(Path("/tmp"))) {
    EXPECT_FALSE(e.path().filename().string().starts_with("deploymentSize-validation-")) << e.path();
  }
  EXPECT_EQ(Stop(), 0);
}

// A draft filled in step by step as the wizard does it, on the appliance's
// own server: the folder, the cluster (its resources checked against the
// source's size), the size, the datastore and the network (its name), each
// step stored with no finding; the whole placement once more passes every
// check at once and changes nothing. The source measures as "tiny" (two CPUs, the
// sandbox's memory and size table).
TEST_F(DraftOnTheServer, APatchPassesTheResourceSizeDatastoreAndNetworkChecks) {
  auto started = testsim::SimServer::Start({.args = {"--http-port", "1080"}});
  ASSERT_TRUE(started) << started.error().Text();
  ASSERT_NO_FATAL_FAILURE(StartOn(**started, 2));
  Answer created = Rest("POST", "draft", kCreate);
  ASSERT_EQ(created.status, 201) << created.body << testutil::ReadFile(log_);
  std::string version = created.Json();

  const json ids = {{"vm_folder_path_moid", "/datacenter-1/group-v4/group-v40"},
                    {"resource_path_moid", "domain-c20"},
                    {"resource_path_moid_type", "/Datacenter/Folder/ClusterComputeResource"}};
  json placement = {{"vm_folder_path", "/dc1/vm/infra"}, {"cluster_path", "/dc1/host/cluster1"}};
  json appliance = {{"root_password", ""}};
  auto patch = [&](const char* step) {
    SCOPED_TRACE(step);
    json p = {{"version", version},
              {"target_version", "9.0.2"},
              {"subsection_on_focus", "Placement"},
              {"appliance_deployment_config",
               {{"appliance", appliance}, {"location", {{"korvane", {{"placement_config", placement}}}}}}}};
    p.update(ids);
    Answer a = Rest("PATCH", "draft", p.dump());
    EXPECT_EQ(a.status, 200) << a.body << testutil::ReadFile(log_);
    EXPECT_TRUE(a.Json().is_object()) << a.body;
    EXPECT_EQ(Findings(a.Json()), 0u) << a.body;
    Answer got = Rest("GET", "draft");
    EXPECT_EQ(got.status, 200) << got.body;
    version = got.Json().value("version", "");
    return got.Json();
  };
  patch("the folder and the cluster");
  patch("the cluster's resources");
  appliance["size"] = "TINY";
  appliance["disk_size"] = "REGULAR";
  patch("the size");
  placement["datastore_name"] = "datastore2";
  patch("the datastore");
  // Without network settings: their IP family is checked against the
  // source's eth0, which the sandbox has not.
  placement["network_name"] = "pg-mgmt";
  json stored = patch("the network");
  const json& adc = stored["appliance_deployment_config"];
  const json& kp = adc["location"]["korvane"]["placement_config"];
  EXPECT_EQ(kp["cluster_path"], "/dc1/host/cluster1") << stored.dump();
  EXPECT_EQ(kp["datastore_name"], "datastore2") << stored.dump();
  EXPECT_EQ(kp["network_name"], "pg-mgmt") << stored.dump();
  EXPECT_EQ(adc["appliance"]["size"], "TINY") << stored.dump();
  EXPECT_EQ(adc["appliance"]["disk_size"], "REGULAR") << stored.dump();
  EXPECT_EQ(stored["resource_path_moid"], "domain-c20");
  EXPECT_TRUE(LogHas("Source Korvane size determined as: tiny")) << testutil::ReadFile(log_);

  json again = patch("everything again");
  for (const char* changing : {"version", "last_updated_time", "current_system_time"}) {
    again.erase(changing);
    stored.erase(changing);
  }
  EXPECT_EQ(again, stored);
  EXPECT_EQ(Stop(), 0);
}

// The wizard's browsing of the appliance's own server (no target location
// in the draft): folders, compute resources, sizes from the target layout,
// and the source's own configuration as the "SAME" choice.
TEST_F(DraftOnTheServer, TheServersInventoryIsBrowsed) {
  auto started = testsim::SimServer::Start({.args = {"--http-port", "1080"}});
  ASSERT_TRUE(started) << started.error().Text();
  testsim::SimServer& sim = **started;
  ASSERT_TRUE(sim.Control("about", R"({"set":{"name":"Tarvik Korvane Server"}})"));
  testutil::WriteFile(Path("/var/lib/tarvik-zelc/operator/current/layout.json"),
                      R"({"small": {"cpu": 4, "memory": 21504, "required-disk-space": "694GB"}})");
  ASSERT_NO_FATAL_FAILURE(StartOn(sim, 2));
  Answer created = Rest("POST", "draft", kCreate);
  ASSERT_EQ(created.status, 201) << created.body << testutil::ReadFile(log_);
  const std::string version = created.Json();

  Answer root = Rest("GET", "draft/target/container/folder");
  ASSERT_EQ(root.status, 200) << root.body << testutil::ReadFile(log_);
  EXPECT_EQ(root.Json(), json::parse(R"({"folders": [{"id": "datacenter-1", "name": "dc1", "path": "/dc1",
                                                     "type": "DATACENTER"}]})"))
      << root.body;
  Answer dc = Rest("GET", "draft/target/container/folder?id=datacenter-1&type=DATACENTER");
  ASSERT_EQ(dc.status, 200) << dc.body;
  EXPECT_EQ(dc.Json()["folders"][0]["path"], "/dc1/vm/infra") << dc.body;

  // Before a folder is chosen the compute resources have no datacenter.
  Answer early = Rest("GET", "draft/target/container/compute-resource");
  EXPECT_EQ(early.status, 500) << early.body;
  EXPECT_EQ(early.FirstMessage(), "korvane.deployment.upgrade_draft.incorrect_folder");

  Answer folder = Rest("PATCH", "draft", Patch(version, {{"vm_folder_path", "/dc1/vm/infra"}},
                                               {{"vm_folder_path_moid", "/datacenter-1/group-f100/group-v40"},
                                                {"vm_folder_path_moid_type", "/Datacenter/Folder/Folder"}}));
  ASSERT_EQ(folder.status, 200) << folder.body << testutil::ReadFile(log_);
  Answer resources = Rest("GET", "draft/target/container/compute-resource");
  ASSERT_EQ(resources.status, 200) << resources.body << testutil::ReadFile(log_);
  json r = resources.Json();
  EXPECT_EQ(r["previous_selection"]["resource_path"], "#$#dc1#$#") << resources.body;
  ASSERT_EQ(r["resources"].size(), 2u) << resources.body;
  EXPECT_EQ(r["resources"][0]["name"], "cluster1");
  Answer hosts = Rest("GET", "draft/target/container/compute-resource?id=domain-c20&type=CLUSTER_COMPUTE_RESOURCE");
  ASSERT_EQ(hosts.status, 200) << hosts.body;
  EXPECT_EQ(hosts.Json()["resources"].size(), 3u) << hosts.body;
  // No compute resource chosen yet: no networks, no datastores.
  Answer networks = Rest("GET", "draft/target/container/network");
  ASSERT_EQ(networks.status, 200) << networks.body;
  EXPECT_EQ(networks.Json(), json::parse(R"({"networks": []})")) << networks.body;
  Answer datastores = Rest("GET", "draft/target/container/datastore");
  ASSERT_EQ(datastores.status, 200) << datastores.body;
  EXPECT_EQ(datastores.Json(), json::parse(R"({"datastore": []})")) << datastores.body;

  // The target layout's sizes, and the source's own as its table and the
  // sandbox measure it ("tiny" on two CPUs).
  Answer sizes = Rest("GET", "draft/target/size");
  ASSERT_EQ(sizes.status, 200) << sizes.body << testutil::ReadFile(log_);
  EXPECT_EQ(sizes.Json()["available_sizes"]["SMALL"]["REGULAR"]["storage"], 694) << sizes.body;
  EXPECT_EQ(sizes.Json()["source_size"]["cpu"], 2) << sizes.body;
  EXPECT_EQ(sizes.Json()["source_size"]["memory"], 14336) << sizes.body;

  // The source's own placement, read from the server that holds it.
  Answer same = Rest("GET", "draft/target/config");
  ASSERT_EQ(same.status, 200) << same.body << testutil::ReadFile(log_);
  json c = same.Json();
  EXPECT_EQ(c["folder"]["path"], "/dc1/vm/infra") << same.body;
  EXPECT_EQ(c["folder"]["path_moid"], "/datacenter-1/group-f100/group-v40") << same.body;
  EXPECT_EQ(c["resource"]["path"], "/dc1/host/cluster1/Resources/rp-mgmt") << same.body;
  EXPECT_EQ(c["data_store"]["id"], "datastore1") << same.body;
  EXPECT_EQ(Stop(), 0);
}

// The wizard's checks on the real binary: the source's own configuration,
// a container's certificate, a target location (the simulator, logged in to
// with the location's credentials and certificate).
TEST_F(DraftOnTheServer, TheWizardsChecksOfSourceContainerAndTarget) {
  // The appliance (9.0.0) reaches other servers through its sidecar.
  auto started = StartServerWithSidecar();
  ASSERT_TRUE(started);
  testsim::SimServer& sim = *started;
  ASSERT_TRUE(sim.Control("about", R"({"set":{"name":"Tarvik Korvane Server","version":"9.1.0"}})"));
  const fs::path minimum = Path("/var/lib/tarvik-zelc/operator/current/min_supported_host_deployment.yaml");
  testutil::WriteFile(minimum, "MIN_HOST_VERSION: 8.0.0\n");
  ASSERT_NO_FATAL_FAILURE(StartOn(sim));

  // The source: self-managed; the switch is on, so the marker decides.
  struct Marker {
    std::optional<std::string> text;
    json want;
  } markers[] = {
      {std::nullopt, {{"self_managed", true}}},
      {"auto\n", {{"self_managed", true}, {"krha_manual", false}}},
      {"AUTO", {{"self_managed", true}, {"krha_manual", true}}},
      {"automatic", {{"self_managed", true}, {"krha_manual", true}}},
      {"", {{"self_managed", true}, {"krha_manual", true}}},
  };
  for (const auto& m : markers) {
    fs::remove(Path("/etc/tarvik-krha/krha.aware"));
    if (m.text) testutil::WriteFile(Path("/etc/tarvik-krha/krha.aware"), *m.text);
    Answer a = Rest("GET", "source-config");
    ASSERT_EQ(a.status, 200) << a.body << testutil::ReadFile(log_);
    EXPECT_EQ(a.Json(), m.want) << m.text.value_or("no marker");
  }

  // A container's certificate, also a self-signed or an expired one.
  const std::regex thumbprint("([0-9A-F]{2}:){19}[0-9A-F]{2}");
  for (bool expired : {false, true}) {
    auto s = testtls::SServer::Start((root_.path() / (expired ? "old" : "new")).string(), {.expired = expired});
    ASSERT_TRUE(s) << s.error().Text();
    const json loc = {{"hostname", "127.0.0.1"}, {"https_port", (*s)->Port()}};
    for (const json& body : {loc, json{{"location", loc}}}) {
      Answer a = Rest("POST", "container?action=connect", body.dump());
      ASSERT_EQ(a.status, 200) << a.body << testutil::ReadFile(log_);
      EXPECT_EQ(a.Json()["certificate"], (*s)->CertPEM());
      const std::string tp = a.Json().value("thumbprint", "");
      EXPECT_EQ(tp.size(), 59u) << tp;
      EXPECT_TRUE(std::regex_match(tp, thumbprint)) << tp;
    }
  }
  // Nothing there: the general error naming host and port, the cause only
  // in the log; no port and port 0 are 443.
  testtls::ClosedPort nothing;
  ASSERT_GT(nothing.Port(), 0);
  const int closed = nothing.Port();
  struct Refused {
    json body;
    std::string port;
  } refused[] = {{{{"hostname", "127.0.0.1"}, {"https_port", closed}}, std::to_string(closed)},
                 {{{"hostname", "127.0.0.1"}, {"https_port", 0}}, "443"},
                 {{{"hostname", "127.0.0.1"}}, "443"}};
  for (const auto& r : refused) {
    Answer a = Rest("POST", "container?action=connect", r.body.dump());
    EXPECT_EQ(a.status, 500) << a.body;
    json e = a.Json();
    EXPECT_EQ(e["error_type"], "ERROR") << a.body;
    ASSERT_EQ(e["messages"].size(), 2u) << a.body;
    EXPECT_EQ(e["messages"][0]["id"], "korvane.deployment.upgrade.container.unable_to_connect");
    EXPECT_EQ(e["messages"][0]["params"], json({{"0", {{"s", "127.0.0.1"}}}, {"1", {{"s", r.port}}}})) << a.body;
    EXPECT_EQ(e["messages"][1]["id"], "korvane.deployment.upgrade.container.unable_to_connect.resolution");
    EXPECT_EQ(a.body.find("refused"), std::string::npos) << a.body;
  }
  EXPECT_TRUE(LogHas("Could not connect to the container. Failed with error:"));
  // A host name of 100 KB (no lookup sends it): the log grows by a bounded
  // part of it, not by a copy per line.
  const std::size_t before = testutil::ReadFile(log_).size();
  Answer huge = Rest("POST", "container?action=connect", json{{"hostname", std::string(100 * 1024, 'a')}}.dump());
  EXPECT_EQ(huge.status, 500) << huge.body.substr(0, 300);
  EXPECT_LT(testutil::ReadFile(log_).size() - before, 16u * 1024u);
  // The route takes "action=connect" exactly once; no other query key.
  const std::string any = json{{"hostname", "127.0.0.1"}}.dump();
  EXPECT_EQ(Rest("POST", "container", any).status, 404);
  EXPECT_EQ(Rest("POST", "container?action=connect&action=connect", any).status, 404);
  Answer extra = Rest("POST", "container?action=connect&x=1", any);
  EXPECT_EQ(extra.status, 400) << extra.body;
  EXPECT_EQ(extra.FirstMessage(), "quarn.protocol.server.rest.unsupported_property");

  // A target location at or above the minimum version, then below it.
  json target = {{"location",
                  {{"hostname", "127.0.0.1"},
                   {"https_port", sim.Info().httpsPort},
                   {"username", "administrator@tarvik.local"},
                   {"password", "Sim-Admin-1!"},
                   {"certificate", sim.Info().certPem}}}};
  Answer ok = Rest("POST", "target/location", target.dump());
  ASSERT_EQ(ok.status, 200) << ok.body << testutil::ReadFile(log_);
  json t = ok.Json();
  EXPECT_EQ(t["host_type"], "KORVANE") << ok.body;
  EXPECT_EQ(t["is_managed"], false);
  EXPECT_EQ(t["notifications"], json::object()) << ok.body;
  EXPECT_EQ(t["thumb_print"], sim.Info().thumbprintSha1);
  EXPECT_EQ(t["certificate"], sim.Info().certPem);
  // The login was verified against the certificate the location gave.
  auto seen = sim.Control("sidecar");
  ASSERT_TRUE(seen);
  EXPECT_NE(seen->find(R"("mode":"external-cert")"), std::string::npos) << *seen;
  testutil::WriteFile(minimum, "MIN_HOST_VERSION: 9.2.0\n");
  Answer old = Rest("POST", "target/location", target.dump());
  ASSERT_EQ(old.status, 200) << old.body;
  t = old.Json();
  EXPECT_EQ(t["host_type"], "") << old.body;
  ASSERT_EQ(t["notifications"]["errors"].size(), 1u) << old.body;
  EXPECT_EQ(t["notifications"]["errors"][0]["id"], "korvane.deployment.upgrade.target.incompatible_version");
  EXPECT_EQ(t["thumb_print"], "");
  EXPECT_FALSE(t.contains("certificate")) << old.body;
  // A wrong password: the login's own error.
  target["location"]["password"] = "wrong";
  Answer refusedLogin = Rest("POST", "target/location", target.dump());
  EXPECT_EQ(refusedLogin.status, 500) << refusedLogin.body;
  EXPECT_EQ(refusedLogin.FirstMessage(),
            "korvane.deployment.migration_upgrade.container.remote_sdk_unable_to_connect")
      << refusedLogin.body;
  // No location: no session can be had.
  for (const std::string body : {"{}", ""}) {
    Answer none = Rest("POST", "target/location", body);
    EXPECT_EQ(none.status, 500) << body << ": " << none.body;
    EXPECT_EQ(none.FirstMessage(), "korvane.deployment.migration_upgrade.container.remote_sdk_unable_to_connect")
        << none.body;
  }

  // The three over JSON-RPC as well.
  json rpc = Rpc("com.tarvik.korvane.lcm.deployment.source_config", "get");
  EXPECT_TRUE(rpc.contains("output")) << rpc.dump();
  rpc = Rpc("com.tarvik.korvane.lcm.deployment.container", "connect",
            {{"location", {{"STRUCTURE", {{"com.tarvik.korvane.lcm.deployment.container.connection",
                                             {{"hostname", "127.0.0.1"}, {"https_port", {{"OPTIONAL", closed}}}}}}}}}});
  EXPECT_EQ(ErrorKind(rpc), "com.tarvik.quarn.std.errors.error") << rpc.dump();
  rpc = Rpc("com.tarvik.korvane.lcm.deployment.target", "target_deployment_location");
  EXPECT_EQ(ErrorKind(rpc), "com.tarvik.quarn.std.errors.error") << rpc.dump();

  // The appliance's VM gone from its own server: not self-managed.
  ASSERT_TRUE(sim.Control("remove", R"({"obj":"VirtualMachine:vm-41"})"));
  Answer alone = Rest("GET", "source-config");
  ASSERT_EQ(alone.status, 200) << alone.body;
  EXPECT_EQ(alone.Json()["self_managed"], false) << alone.body;
  EXPECT_EQ(Stop(), 0);
}

}  // namespace
}  // namespace zelc::cmd::draft_api
