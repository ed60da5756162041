// The upgrade-support interfaces on the real zelc binary in the sandbox:
// the precheck list, the desired state, the capabilities, the earlier
// controller and the repository, each over the service's socket through
// its own wiring; an operator release staged from the repository; the
// unified prechecks and the update's precheck report.
//
// Two callers come as sessions a previous instance handed over: root, and
// alice, whose privileges only the Korvane server could grant; it is not
// there (the test's own network namespace holds nothing else), so she
// holds none.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <functional>
#include <map>
#include <re2/re2.h>
#include <set>
#include <thread>

#include "quarnrt/core/execution_context.h"
#include "server/cmd/operator/sandbox_zelc.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/file/file.h"
#include "server/zor/operatorctl/controller.h"
#include "tests/sim/sim_server.h"
#include "tests/testutil/child.h"

namespace zelc::cmd::upgrade_support_api {
namespace {

using namespace sandbox;
using namespace std::chrono_literals;
using testutil::ReadFile;
using testutil::WriteFile;

const std::string kDeployment = "com.tarvik.korvane.lcm.deployment.";

class UpgradeSupport : public SandboxZelc {};

// Every route of the five interfaces: root reaches each, alice none.
// Over REST her refusal has the status of the operation's declared
// unauthorized error (403) where the operation declares it, and the
// standard "not supported" 400 where it does not; over JSON-RPC it is the
// unauthorized error on every operation. Nothing she asks for happens.
TEST_F(UpgradeSupport, EveryRouteAnswersRootAndRefusesTheUnprivileged) {
  Start();
  struct Route {
    std::string method, target, body;
    int root, alice;
  };
  const std::vector<Route> routes = {
      {"GET", "precheck-list", "", 200, 400},
      {"PATCH", "precheck-list", R"({"enabled":[],"disabled":["x.y"]})", 204, 400},
      {"GET", "desired-state", "", 200, 400},
      {"PATCH", "desired-state", R"({"ha_resource_optimised_deployment_enabled":true})", 204, 400},
      {"GET", "capabilities", "", 200, 400},
      {"PUT", "capabilities", R"({"HA_resource_optimised_deployment_enabled":false})", 204, 400},
      {"POST", "capabilities", "", 404, 404},
      {"GET", "zor-upgrade-controller", "", 200, 400},
      {"GET", "zor-upgrade-controller?action=foo", "", 200, 400},
      {"GET", "zor-upgrade-controller?action=replication-info", "", 400, 400},
      {"GET", "zor-upgrade-controller?action=replication-info&action=replication-info", "", 200, 400},
      {"GET", "zor-upgrade-controller?action=default-replication-config", "", 400, 400},
      {"POST", "zor-upgrade-controller?action=configure",
       R"({"version":"9","public_key":"k","known_host_entries":[],"address":"a"})", 400, 400},
      {"POST", "zor-upgrade-controller?action=setup-passive-replication-node",
       R"({"active_node_address":"a","source_postgres_version":14})", 400, 400},
      {"POST", "zor-upgrade-controller?action=prepare-secondary-network", R"({"interfaces":[]})", 400, 400},
      {"POST", "zor-upgrade-controller?action=switchover", "", 400, 400},
      {"POST", "zor-upgrade-controller?action=pre-start-services", "", 404, 404},
      {"POST", "zor-upgrade-controller?action=pre-start-services&tvk-task=true", "", 400, 400},
      {"POST", "zor-upgrade-controller", "", 404, 404},
      {"PUT", "zor-upgrade-controller", "", 404, 404},
      {"GET", "repository", "", 500, 403},
      {"PUT", "repository", R"({"address":"http://127.0.0.1:8080/repo"})", 400, 403},
      {"DELETE", "repository", "", 204, 403},
  };
  for (const auto& r : routes) {
    Answer alice = Rest(r.method, r.target, r.body, "s-alice");
    EXPECT_EQ(alice.status, r.alice) << r.method << " " << r.target << ": " << alice.body;
    if (r.alice == 400) {
      EXPECT_EQ(alice.FirstMessage(), "quarn.protocol.server.rest.error.not_supported") << r.target;
    }
    Answer root = Rest(r.method, r.target, r.body);
    EXPECT_EQ(root.status, r.root) << r.method << " " << r.target << ": " << root.body;
  }
  // Alice's requests came after root's at each step but changed nothing:
  // root's last writes stand.
  EXPECT_EQ(ReadFile(Path("/var/lib/tarvik-zelc/target_kr_desired_state")), "{\"ha_slot_deployment\":true}\n");

  struct Call {
    std::string service, op;
    json input;
  };
  const json spec = {{"STRUCTURE", {{kDeployment + "capabilities.set_info",
                                     {{"HA_resource_optimised_deployment_enabled", true}}}}}};
  const std::vector<Call> calls = {
      {"precheck_list", "get", json::object()},
      {"desired_state", "get", json::object()},
      {"capabilities", "set", {{"spec", spec}}},
      {"ZOR_upgrade_controller", "get", json::object()},
      {"ZOR_upgrade_controller", "switchover", json::object()},
      {"repository", "get", json::object()},
      {"repository", "delete", json::object()},
  };
  for (const auto& c : calls) {
    EXPECT_EQ(ErrorKind(Rpc(kDeployment + c.service, c.op, c.input, "s-alice")), "com.tarvik.quarn.std.errors.unauthorized")
        << c.service << "." << c.op;
  }
  EXPECT_FALSE(fs::exists(Path("/storage/lifecycle/zelc/current/haOptimisedDeployment")));
  EXPECT_EQ(Stop(), 0);
}

TEST_F(UpgradeSupport, PrecheckListShowsAndSwitchesTheSelection) {
  Start();
  auto list = [&] {
    std::map<std::string, bool> out;
    Answer a = Rest("GET", "precheck-list");
    EXPECT_EQ(a.status, 200) << a.body;
    const json body = a.Json();  // the loop must not range over a temporary's member
    for (const auto& p : body["prechecks"]) out[p["id"]] = p["enabled"];
    return out;
  };
  auto all = list();
  ASSERT_FALSE(all.empty());
  for (const auto& [id, on] : all) EXPECT_TRUE(on) << id;

  const std::string known = all.begin()->first;
  EXPECT_EQ(Rest("PATCH", "precheck-list", R"({"enabled":[],"disabled":["com.example.b2b",")" + known + R"("]})").status, 204);
  auto after = list();
  EXPECT_EQ(after.size(), all.size() + 1);
  EXPECT_FALSE(after.at("com.example.b2b"));
  EXPECT_FALSE(after.at(known));
  EXPECT_TRUE(LogHas("A disabled precheck with id com.example.b2b does not exists. Could be a B2B precheck"));

  // Named in both lists: enabled.
  EXPECT_EQ(Rest("PATCH", "precheck-list", R"({"enabled":[")" + known + R"("],"disabled":[")" + known + R"("]})").status, 204);
  EXPECT_TRUE(list().at(known));
  const std::string stored = ReadFile(Path("/var/lib/tarvik-zelc/prechecks.json"));
  EXPECT_EQ(Rest("PATCH", "precheck-list", R"({"enabled":[],"disabled":[]})").status, 204);
  EXPECT_EQ(ReadFile(Path("/var/lib/tarvik-zelc/prechecks.json")), stored);
  // A list missing from the spec is refused by the framework.
  EXPECT_EQ(Rest("PATCH", "precheck-list", R"({"enabled":[]})").status, 400);
  EXPECT_EQ(Stop(), 0);
}

TEST_F(UpgradeSupport, DesiredStateIsTheStoredFlag) {
  Start();
  const fs::path file = Path("/var/lib/tarvik-zelc/target_kr_desired_state");
  auto flag = [&] { return Rest("GET", "desired-state").Json()["ha_resource_optimised_deployment_enabled"]; };
  EXPECT_EQ(flag(), false);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(Rest("PATCH", "desired-state", R"({"ha_resource_optimised_deployment_enabled":true})").status, 204);
  EXPECT_EQ(flag(), true);
  // The whole state is written: no field is false.
  EXPECT_EQ(Rest("PATCH", "desired-state", "{}").status, 204);
  EXPECT_EQ(ReadFile(file), "{\"ha_slot_deployment\":false}\n");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(flag(), false);

  for (const std::string bad : {"", R"({"ha_slot_deployment":"yes"})"}) {
    WriteFile(file, bad);
    Answer a = Rest("GET", "desired-state");
    EXPECT_EQ(a.status, 500) << bad;
    EXPECT_EQ(a.Json()["messages"].size(), 1u) << a.body;
    EXPECT_EQ(a.FirstMessage(), "korvane.deployment.migration_upgrade.desired_state.failed_to_get_error");
  }
  EXPECT_EQ(Stop(), 0);
}

TEST_F(UpgradeSupport, CapabilitiesIsTheFlagFile) {
  Start();
  const fs::path flag = Path("/storage/lifecycle/zelc/current/haOptimisedDeployment");
  auto on = [&] { return Rest("GET", "capabilities").Json(); };
  EXPECT_EQ(on(), json({{"HA_resource_optimised_deployment_enabled", false}}));
  EXPECT_EQ(Rest("PUT", "capabilities", R"({"HA_resource_optimised_deployment_enabled":true})").status, 204);
  ASSERT_TRUE(fs::exists(flag));
  EXPECT_EQ(fs::file_size(flag), 0u);
  EXPECT_EQ(on()["HA_resource_optimised_deployment_enabled"], true);
  // Without the spec the framework refuses; the flag stays.
  EXPECT_EQ(Rest("PUT", "capabilities").status, 400);
  EXPECT_TRUE(fs::exists(flag));
  Answer post = Rest("POST", "capabilities", "{}");
  EXPECT_EQ(post.status, 404);
  EXPECT_EQ(post.FirstMessage(), "quarn.protocol.server.rest.http_not_found");
  EXPECT_EQ(Rest("PUT", "capabilities", R"({"HA_resource_optimised_deployment_enabled":false})").status, 204);
  EXPECT_FALSE(fs::exists(flag));
  EXPECT_EQ(Rest("PUT", "capabilities", R"({"HA_resource_optimised_deployment_enabled":false})").status, 204);
  EXPECT_EQ(Stop(), 0);
}

TEST_F(UpgradeSupport, EarlierControllerAnswersOnlyGet) {
  Start();
  Answer got = Rest("GET", "zor-upgrade-controller?action=foo");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.Json(), json({{"is_healthy", true}, {"is_target", false}}));
  Answer info = Rest("GET", "zor-upgrade-controller?action=replication-info");
  EXPECT_EQ(info.status, 400);
  EXPECT_EQ(info.FirstMessage(), "quarn.protocol.server.rest.error.not_supported");
  EXPECT_TRUE(LogHas("GetReplicationInfo() is deprecated"));

  const json config = {{"STRUCTURE",
                        {{kDeployment + "ZOR_upgrade_controller.upgrade_configuration",
                          {{"version", "9.0.1"}, {"public_key", "ssh-ed25519 AAAA"}, {"known_host_entries", json::array()},
                           {"address", "10.0.0.9"}}}}}};
  json r = Rpc(kDeployment + "ZOR_upgrade_controller", "configure_for_upgrade", {{"config", config}});
  EXPECT_EQ(ErrorKind(r), "com.tarvik.quarn.std.errors.internal_server_error") << r.dump();
  EXPECT_EQ(r["error"]["ERROR"].begin().value()["messages"], json::array());
  EXPECT_TRUE(LogHas("ConfigureForUpgrade() is deprecated"));
  EXPECT_EQ(Stop(), 0);
}

// ---- the repository, against nginx with basic authentication

class RepositoryApi : public UpgradeSupport {
 protected:
  void SetUp() override {
    UpgradeSupport::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (Sh("command -v nginx >/dev/null") != 0) GTEST_SKIP() << "no nginx here";
    const std::string d = www_.path().string();
    ASSERT_EQ(Sh("cd " + d + " && openssl req -x509 -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
                 "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.pem 2>/dev/null"),
              0);
    WriteFile(www_ / "www/repo/manifest/manifest-latest.xml", "<update><version>9.0.2</version></update>\n");
    ASSERT_EQ(Sh("cd " + d + "/www/repo/manifest && sha256sum manifest-latest.xml | cut -d' ' -f1 > manifest-latest.xml.sha256"), 0);
    WriteFile(www_ / "nginx.conf", fmt::format(R"(daemon off; master_process off; worker_processes 1;
pid {0}/nginx.pid; error_log {0}/error.log;
events {{ worker_connections 64; }}
http {{
  log_format t '$request_uri $status';
  access_log {0}/access.log t;
  client_body_temp_path {0}/t1; proxy_temp_path {0}/t2; fastcgi_temp_path {0}/t3; uwsgi_temp_path {0}/t4; scgi_temp_path {0}/t5;
  server {{
    listen 127.0.0.1:8443 ssl; ssl_certificate {0}/server.pem; ssl_certificate_key {0}/server.key;
    root {0}/www;
    location /repo/ {{ if ($http_authorization != "Basic dTpSZXBvLVBhNTU=") {{ return 401; }} }}
  }}
}}
)",
                                               d));
    nginx_ = ::fork();
    ASSERT_GE(nginx_, 0);
    if (nginx_ == 0) {
      int out = ::open((www_ / "nginx.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execlp("nginx", "nginx", "-p", d.c_str(), "-c", (d + "/nginx.conf").c_str(), nullptr);
      ::_exit(127);
    }
    // Until nginx accepts (bounded against a broken start).
    bool up = false;
    for (int i = 0; i < 1000 && !up; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(8443);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (!up) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(up) << ReadFile(www_ / "error.log") << ReadFile(www_ / "nginx.out");
    cert_ = ReadFile(www_ / "server.pem");
  }
  void TearDown() override {
    // Without its master process nginx may miss one SIGTERM.
    if (nginx_ > 0) testutil::StopChild(nginx_);
    UpgradeSupport::TearDown();
  }
  size_t Requests() {
    std::string log = ReadFile(www_ / "access.log");
    return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
  }
  json Spec(const std::string& address, const std::string& extra = "") {
    return json::parse(R"({"address":")" + address + R"(","username":"u","password":"Repo-Pa55")" + extra + "}");
  }

  testutil::TempDir www_;
  pid_t nginx_ = -1;
  std::string cert_;
};

TEST_F(RepositoryApi, SetReadDelete) {
  Start();
  const fs::path conf = Path("/etc/tarvik-zelc/conf.yaml");
  json spec = Spec("https://127.0.0.1:8443/repo");
  spec["certificate"] = "\n\n" + cert_ + "\n  \n";
  Answer set = Rest("PUT", "repository", spec.dump());
  ASSERT_EQ(set.status, 204) << set.body << ReadFile(log_);
  EXPECT_GE(Requests(), 2u);  // the manifest and its checksum, with the credentials

  const std::string yaml = ReadFile(conf);
  EXPECT_EQ(fs::status(conf).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  size_t at = 0;
  for (const char* key : {"url:", "username:", "password:", "sslverify:", "certificate:"}) {
    size_t next = yaml.find(key, at);
    ASSERT_NE(next, std::string::npos) << key << " in order in\n" << yaml;
    at = next;
  }
  EXPECT_EQ(yaml.find("Repo-Pa55"), std::string::npos) << yaml;

  Answer got = Rest("GET", "repository");
  ASSERT_EQ(got.status, 200) << got.body;
  json info = got.Json();
  EXPECT_EQ(info["address"], "https://127.0.0.1:8443/repo");
  EXPECT_EQ(info["username"], "u");
  EXPECT_EQ(info["ssl_verify"], true);
  EXPECT_FALSE(info.contains("password"));
  std::string trimmed = cert_;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.pop_back();
  EXPECT_EQ(info["certificate"], trimmed);

  // Refused before any request reaches nginx; the stored record stays.
  const size_t before = Requests();
  Answer http = Rest("PUT", "repository", Spec("http://127.0.0.1:8443/repo").dump());
  EXPECT_EQ(http.status, 400);
  EXPECT_EQ(Requests(), before);
  EXPECT_EQ(ReadFile(conf), yaml);

  EXPECT_EQ(Rest("DELETE", "repository").status, 204);
  EXPECT_EQ(Rest("DELETE", "repository").status, 204);
  EXPECT_FALSE(fs::exists(conf));
  Answer none = Rest("GET", "repository");
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(none.FirstMessage(), "korvane.deployment.migration_upgrade.repository.not_set_error");
  EXPECT_EQ(Stop(), 0);
  EXPECT_FALSE(LogHas("Repo-Pa55"));
}

// A repository the trial download cannot verify, with credentials in its
// address: nothing is stored and the credentials reach no log line.
TEST_F(RepositoryApi, RefusedRepositoriesLeaveNothingAndLogNoCredentials) {
  Start();
  struct Case {
    std::string address, extra;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      // Wrong password: nginx answers 401.
      {"https://127.0.0.1:8443/repo", R"(,"password":"wrong","ssl_verify":false)", 500,
       "korvane.deployment.migration_upgrade.repository.download_fail_error"},
      {"https://u:Url-Secret-1@127.0.0.1:8443/none", R"(,"ssl_verify":false)", 500,
       "korvane.deployment.migration_upgrade.repository.download_fail_error"},
      {"https://127.0.0.1:8443/repo", R"(,"certificate":"-----BEGIN CERTIFICATE-----\nAAAA")", 500,
       "korvane.deployment.migration_upgrade.certificate_validations.failed_to_parse.error"},
      {"file:///etc/tarvik-zelc", "", 400, "korvane.deployment.migration_upgrade.repository.invalid_repository_uri_error"},
      {"/storage/../etc", "", 400, "korvane.deployment.migration_upgrade.repository.invalid_repository_uri_error"},
      {"file://other/storage/repo", "", 400,
       "korvane.deployment.migration_upgrade.repository.remote_file_not_supported_error"},
  };
  for (const auto& c : cases) {
    json spec = json::parse(R"({"address":")" + c.address + R"(","username":"u")" + c.extra + "}");
    Answer a = Rest("PUT", "repository", spec.dump());
    EXPECT_EQ(a.status, c.status) << c.address << ": " << a.body;
    EXPECT_EQ(a.FirstMessage(), c.message) << c.address << ": " << a.body;
    EXPECT_FALSE(fs::exists(Path("/etc/tarvik-zelc/conf.yaml"))) << c.address;
  }
  EXPECT_EQ(Stop(), 0);
  EXPECT_FALSE(LogHas("Url-Secret-1"));
  EXPECT_TRUE(LogHas("Set Repo failed with :"));
}

// An operator release staged from the repository and switched to, with the
// test as the process that supervises the service (the controller's own
// loop, the real zelc as each release's operator): the supervisor reads
// the upgrade status through the running service, downloads the release's
// package (the manifests and the package with their checksums, over the
// repository's TLS with its certificate), extracts it into a folder of its
// own, stops the running instance, which hands its API sessions over,
// points "current" at the new folder and waits until the new instance
// removes the hand-over flag. A session made on the old instance works on
// the new one.
TEST_F(RepositoryApi, AnOperatorReleaseIsStagedFromTheRepositoryAndTakesOver) {
  if (Sh("command -v zip >/dev/null") != 0) GTEST_SKIP() << "no zip here";
  namespace op = zor::operatorctl;
  const fs::path dir = Path("/var/lib/tarvik-zelc/operator");
  // The sandbox's release becomes the baseline, run through its launcher.
  fs::rename(dir / "current", dir / "baseline");
  fs::create_directory_symlink(dir / "baseline", dir / "current");
  auto launcher = [&](const fs::path& release) {
    WriteFile(release / "operator.launcher",
              "#!/bin/sh\n[ -e '" + (root_.path() / "stop").string() + "' ] && exit 1\n"
              "export ZELC_ROOT='" + root_.path().string() + "'\n"
              "unset LOG_LEVEL\necho $$ > '" + (root_.path() / "zelc.pid").string() + "'\n"
              "exec '" + Binary() + "' -logfile '" + log_ + "' >>'" +
                  (root_.path() / "stderr").string() + "' 2>&1\n");
    fs::permissions(release / "operator.launcher", fs::perms::owner_all);
  };
  launcher(dir / "baseline");
  WriteFile(Path("/etc/tarvik-zelc/fake/root_password"), "pw");

  // The new release: the same files with its own version, packed; the
  // repository's manifests name it with its checksum.
  const std::string version = "9.0.2.00100", build = "5", folder = version + "." + build;
  const fs::path pack = www_.path() / "pack";
  fs::copy(dir / "baseline", pack, fs::copy_options::recursive);
  WriteFile(pack / "zelc_version_info.yaml", "VERSION: " + version + "\nBUILDNUMBER: \"" + build + "\"\nCHANGESET: next\n");
  launcher(pack);
  const fs::path repo = www_.path() / "www/repo";
  const std::string zip = "Tarvik-zelc-operator-" + folder + ".zip";
  fs::create_directories(repo / "package-pool");
  ASSERT_EQ(Sh("cd '" + pack.string() + "' && zip -qr '" + (repo / "package-pool" / zip).string() + "' ."), 0);
  auto sum = [&](const fs::path& f) {
    ASSERT_EQ(Sh("sha256sum '" + f.string() + "' | cut -d' ' -f1 > '" + f.string() + ".sha256'"), 0);
  };
  WriteFile(repo / "package-pool/rpm-manifest.json",
            json{{"header",
                  {{"version", version}, {"buildnumber", build}, {"changesetnumber", "7"},
                   {"releasedate", "November 02, 2026"}, {"cutoff_days", "6M"}}}}
                .dump());
  sum(repo / "package-pool/rpm-manifest.json");
  sum(repo / "package-pool" / zip);
  WriteFile(repo / "manifest/manifest-latest.xml",
            "<update><version>" + version + "</version><packageGroups><group><package name=\"Tarvik-zelc-operator-" +
                folder + "\"><location>package-pool/" + zip + "</location><checksum256>" +
                ReadFile(repo / "package-pool" / (zip + ".sha256")).substr(0, 64) +
                "</checksum256></package></group></packageGroups></update>\n");
  sum(repo / "manifest/manifest-latest.xml");

  // The supervisor: this process, over the sandbox's files (the
  // appliance's programs are the stand-ins the layout put at their paths).
  util::file::SetRoot(root_.path().string());
  serviceconfig::ResetForTest();
  ASSERT_TRUE(serviceconfig::Initialize(Context::Background()));
  struct Unroot {
    ~Unroot() {
      serviceconfig::ResetForTest();
      util::file::SetRoot("");
    }
  } unroot;
  op::Controller ctl;
  // The appliance management's in-place update state is the supervisor's
  // own business, outside the service.
  ctl.ops.IsInPlaceUpgradeRunning = [](const Context&) -> Result<bool> { return false; };
  std::thread loop([&] { ctl.Run(Context::Background()); });
  struct Join {
    std::thread& t;
    const fs::path stop;
    op::Controller& c;
    ~Join() {
      // The instance the launcher last started (its shell's ID, kept by
      // exec) ends; the loop gives up once the launcher refuses three times.
      WriteFile(stop, "");
      const std::string pid = ReadFile(stop.parent_path() / "zelc.pid");
      if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
      for (int i = 0; i < 6000 && c.ActiveRuns() > 0; ++i) std::this_thread::sleep_for(10ms);
      t.join();
    }
  } join{loop, root_.path() / "stop", ctl};
  ASSERT_TRUE(WaitForSocket()) << ReadFile(log_) << ReadFile(root_.path() / "stderr");
  // A session of the old instance, made by root's password.
  const std::string created = Send("POST /lcm/rest/session HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                                   "Authorization: Basic cm9vdDpwdw==\r\nContent-Length: 0\r\n\r\n");
  auto q = created.find("\r\n\r\n\"");
  ASSERT_TRUE(created.find("201 Created") != std::string::npos && q != std::string::npos) << created;
  const std::string session = created.substr(q + 5, 32);

  op::OperatorUpgradeSpec spec;
  spec.repository.emplace();
  spec.repository->Address = *quarn::bindings::Uri::Parse("https://127.0.0.1:8443/repo");
  spec.repository->Username = "u";
  spec.repository->Password = "Repo-Pa55";
  spec.repository->Certificate = cert_;
  auto ec = quarn::core::NewExecutionContext(quarn::core::NewDefaultApplicationContext(),
                                             quarn::core::NewSessionSecurityContext(session));
  Status switched = ctl.Upgrade(Context::Background(), version, spec, ec);
  ASSERT_TRUE(switched) << switched.error().Text() << ReadFile(log_);

  EXPECT_EQ(fs::read_symlink(dir / "current"), dir / folder);
  EXPECT_EQ(ReadFile(dir / folder / "zelc_version_info.yaml"), ReadFile(pack / "zelc_version_info.yaml"));
  EXPECT_FALSE(op::UpgradeFlagExists());  // the new instance took over
  EXPECT_TRUE(fs::exists(dir / "baseline/operator.launcher"));
  for (const auto& e : fs::directory_iterator(Path("/storage/lifecycle/zelc"))) {
    EXPECT_FALSE(e.path().filename().string().starts_with("download-")) << e.path();
  }
  // The new instance answers on the socket of its folder, the old session
  // still valid.
  ASSERT_TRUE(WaitForSocket());
  EXPECT_TRUE(fs::exists(dir / folder / "zelc.socket"));
  Answer got = Rest("GET", "capabilities", "", session);
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(ctl.ActiveRuns(), 1);
  EXPECT_FALSE(LogHas("Repo-Pa55"));
}

// ---- unified prechecks

json PrecheckSpec(json fields) { return {{"spec", S(kDeployment + "prechecks.precheck_spec", std::move(fields))}}; }
// The message IDs (and arguments) of an error value.
std::vector<std::string> Messages(const json& error) {
  std::vector<std::string> out;
  if (!error.is_object() || !error.contains("ERROR")) return out;
  for (const auto& m : error["ERROR"].begin().value()["messages"]) {
    const json& lm = m["STRUCTURE"]["com.tarvik.quarn.std.localizable_message"];
    out.push_back(lm["id"]);
    if (lm.contains("params") && lm["params"].contains("OPTIONAL") && lm["params"]["OPTIONAL"].is_array()) {
      for (const auto& e : lm["params"]["OPTIONAL"]) {
        const json& v = e["STRUCTURE"]["map-entry"]["value"]["STRUCTURE"].begin().value();
        out.push_back(v["s"]["OPTIONAL"]);
      }
    }
  }
  return out;
}

// The service with the local server (the simulator on localhost:1080,
// behind which the reverse proxy's route to this service's socket) and the
// appliance management (a second simulator on localhost:8201), in the
// test's own network namespace: an appliance of version 9.0.0 with its
// service account, whose holder-of-key token the first simulator issues.
class UnifiedPrechecks : public UpgradeSupport {
 protected:
  void SetUp() override {
    UpgradeSupport::SetUp();
    if (IsSkipped()) return;
    auto server = testsim::SimServer::Start({.args = {"--http-port", "1080"}});
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
    auto mgmt = testsim::SimServer::Start({.args = {"--http-port", "8201"}});
    ASSERT_TRUE(mgmt) << mgmt.error().Text();
    mgmt_ = std::move(*mgmt);
  }
  void StartAppliance() {
    std::vector<std::string> env = ApplianceEnv(*server_);
    ASSERT_TRUE(server_->Control("lcm_proxy", json{{"socket", sock_}}.dump()));
    // The sandbox's system name is a node of the server's topology, on its
    // own (the linked-mode precheck asks).
    ASSERT_TRUE(server_->Control(
        "server_facts", json{{"nodes", {{"appliance.sandbox.local", {{"replication_partners", json::array()}}}}}}.dump()));
    Start(env);
  }
  // The per-precheck results of a task's result value.
  static json Results(const json& task) {
    const json& v = task["result"]["OPTIONAL"];
    if (v.is_null()) return json();
    return v["STRUCTURE"].begin().value()["prechecks_results"]["OPTIONAL"];
  }
  std::unique_ptr<testsim::SimServer> server_, mgmt_;
};

// The union rules refuse before any task exists; a planning precheck runs
// the readiness checks as a task; a perspective that no checks serve fails
// its task.
TEST_F(UnifiedPrechecks, SpecsAndTheReadinessTask) {
  ASSERT_NO_FATAL_FAILURE(StartAppliance());
  EXPECT_EQ(Rest("POST", "prechecks", R"({"perspective":"UPGRADE_PLANNING"})").status, 404);
  // The sandbox has no deferred history import to read: that precheck is
  // switched off through the precheck list, and shows as disabled.
  ASSERT_EQ(Rest("PATCH", "precheck-list", R"({"enabled":[],"disabled":["migration_upgrade.precheck.defer_import"]})").status,
            204);
  Answer started = Rest("POST", "prechecks?tvk-task=true", R"({"perspective":"UPGRADE_PLANNING"})");
  ASSERT_EQ(started.status, 202) << started.body;
  json planning = Task(started.Json().get<std::string>());
  EXPECT_EQ(planning["status"], "SUCCEEDED") << planning["result"].dump();
  json results = Results(planning);
  ASSERT_TRUE(results.is_array()) << planning.dump().substr(0, 2000);
  std::map<std::string, std::string> states;
  for (const auto& r : results) states[r["STRUCTURE"].begin().value()["id"]] = r["STRUCTURE"].begin().value()["state"];
  EXPECT_EQ(states["migration_upgrade.precheck.defer_import"], "DISABLED");
  EXPECT_EQ(states["migration_upgrade.precheck.ssh"], "EXECUTED");

  Answer extra = Rest("POST", "prechecks?tvk-task=true", R"({"perspective":"UPGRADE_PLANNING","upgrade_mechanism":"IN_PLACE_UPGRADE"})");
  EXPECT_EQ(extra.status, 400);
  EXPECT_EQ(extra.FirstMessage(), "quarn.protocol.server.rest.error.not_supported") << extra.body;
  json rpcExtra = Rpc(kDeployment + "prechecks", "validate$task",
                      PrecheckSpec({{"perspective", "UPGRADE_PLANNING"}, {"upgrade_mechanism", {{"OPTIONAL", "IN_PLACE_UPGRADE"}}}}));
  EXPECT_EQ(ErrorKind(rpcExtra), "com.tarvik.quarn.std.errors.invalid_argument") << rpcExtra.dump();
  EXPECT_NE(rpcExtra.dump().find("quarn.data.structure.union.extra"), std::string::npos) << rpcExtra.dump();
  json missing = Rpc(kDeployment + "prechecks", "validate$task", PrecheckSpec({{"perspective", "UPGRADE_COMMIT"}}));
  EXPECT_NE(missing.dump().find("quarn.data.structure.union.missing"), std::string::npos) << missing.dump();

  json preflight = Rpc(kDeployment + "prechecks", "validate$task", PrecheckSpec({{"perspective", "UPGRADE_REALIZE_PRE_FLIGHT"}}));
  ASSERT_TRUE(preflight["output"].is_string()) << preflight.dump();
  json failed = Task(preflight["output"]);
  EXPECT_EQ(failed["status"], "FAILED");
  EXPECT_EQ(Messages(failed["error"]["OPTIONAL"]),
            (std::vector<std::string>{"unified_precheck.invalid.perspective.and.mechanism.error", "UPGRADE_REALIZE_PRE_FLIGHT",
                                      "null", "unified_precheck.invalid.perspective.and.mechanism.resolution"}))
      << failed.dump().substr(0, 2000);
  EXPECT_EQ(Stop(), 0);
}

// In-place checks are the appliance management's verdict, one result per
// notification, errors first; one in-place run at a time.
TEST_F(UnifiedPrechecks, InPlaceChecksAskTheApplianceManagement) {
  ASSERT_NO_FATAL_FAILURE(StartAppliance());
  ASSERT_TRUE(mgmt_->Control("appliance_pending", R"({"precheck":{"warnings":[{"id":"w.one","message":"first"},)"
                                                  R"({"id":"w.two","message":"second","resolution":"do"}],)"
                                                  R"("errors":[{"id":"e.one","message":"broken"}]}})"));
  const json inPlace = PrecheckSpec(
      {{"perspective", "UPGRADE_COMMIT"},
       {"upgrade_mechanism", {{"OPTIONAL", "IN_PLACE_UPGRADE"}}},
       {"in_place_upgrade_spec", {{"OPTIONAL", S(kDeployment + "prechecks.in_place_upgrade_spec", {{"version", "9.0.2.0"}})}}}});
  json started = Rpc(kDeployment + "prechecks", "validate$task", inPlace);
  ASSERT_TRUE(started["output"].is_string()) << started.dump();
  json t = Task(started["output"]);
  EXPECT_EQ(t["status"], "FAILED");
  EXPECT_EQ(Messages(t["error"]["OPTIONAL"]).at(0), "korvane.deployment.migration_upgrade.precheck_failed");
  json results = Results(t);
  ASSERT_EQ(results.size(), 3u) << t.dump().substr(0, 3000) << ReadFile(log_);
  std::vector<std::string> ids;
  std::set<std::string> uuids;
  for (const auto& r : results) {
    const json& f = r["STRUCTURE"].begin().value();
    EXPECT_EQ(f["state"], "EXECUTED");
    EXPECT_TRUE(RE2::FullMatch(f["id"].get<std::string>(), "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))
        << f["id"];
    uuids.insert(f["id"]);
    const json& n = f["notifications"]["OPTIONAL"]["STRUCTURE"].begin().value();
    for (const char* list : {"errors", "warnings"}) {
      if (!n[list]["OPTIONAL"].is_null()) ids.push_back(n[list]["OPTIONAL"][0]["STRUCTURE"].begin().value()["id"]);
    }
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"e.one", "w.one", "w.two"}));
  EXPECT_EQ(uuids.size(), 3u);
  auto calls = json::parse(*mgmt_->Control("appliance_pending", "{}"));
  ASSERT_EQ(calls.size(), 2u) << calls.dump();
  EXPECT_EQ(calls[0]["op"], "list");
  EXPECT_EQ(calls[1]["version"], "9.0.2.0");

  // A second run while one waits for the appliance fails at once.
  ASSERT_TRUE(mgmt_->Control("appliance_pending", R"({"hold":true,"clear":true})"));
  json first = Rpc(kDeployment + "prechecks", "validate$task", inPlace);
  ASSERT_TRUE(first["output"].is_string());
  for (auto until = std::chrono::steady_clock::now() + 60s;
       json::parse(*mgmt_->Control("appliance_pending", "{}")).size() < 2 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  json second = Task(Rpc(kDeployment + "prechecks", "validate$task", inPlace)["output"]);
  EXPECT_EQ(second["status"], "FAILED");
  EXPECT_NE(second["error"].dump().find("com.tarvik.quarn.std.errors.not_allowed_in_current_state"), std::string::npos)
      << second.dump();
  EXPECT_EQ(Messages(second["error"]["OPTIONAL"]).at(0), "unified_precheck.inplace.already.running.error");
  ASSERT_TRUE(mgmt_->Control("appliance_pending", R"({"hold":false})"));
  EXPECT_EQ(Results(Task(first["output"])).size(), 3u);
  ASSERT_TRUE(mgmt_->Control("appliance_pending", R"({"precheck":{}})"));
  json later = Task(Rpc(kDeployment + "prechecks", "validate$task", inPlace)["output"]);
  EXPECT_EQ(later["status"], "SUCCEEDED") << later.dump().substr(0, 2000);

  // The appliance lacks disk space: its identifier is among the error's
  // messages, and the check reports low disk space instead of failing.
  ASSERT_TRUE(mgmt_->Control("appliance_pending",
                             R"({"precheck":{"precheck_error":{"name":"error","ids":["com.tarvik.appliance.precheck)"
                             R"(.failed","com.tarvik.appliance.not_enough_disk_space"]}}})"));
  json low = Task(Rpc(kDeployment + "prechecks", "validate$task", inPlace)["output"]);
  json lowResults = Results(low);
  ASSERT_EQ(lowResults.size(), 1u) << low.dump().substr(0, 3000);
  const json& lowNote = lowResults[0]["STRUCTURE"].begin().value()["notifications"]["OPTIONAL"]["STRUCTURE"].begin().value();
  EXPECT_EQ(lowNote["errors"]["OPTIONAL"][0]["STRUCTURE"].begin().value()["id"],
            "com.tarvik.korvane.lcm.error.not_enough_disk_space");
  EXPECT_EQ(Stop(), 0);
}

// The precheck report of a pending update over REST: a task at once; the
// readiness checks reach the appliance management's health (an unknown
// level warns, "gray" is an error) and the report counts what they found.
// Text that is no version is refused before any task exists.
TEST_F(UnifiedPrechecks, PrecheckReportOfAPendingUpdate) {
  ASSERT_NO_FATAL_FAILURE(StartAppliance());
  ASSERT_TRUE(mgmt_->Control("appliance_health", R"({"levels":{"system":"orange","storage":"gray","memory":""}})"));
  Answer started = Rest("POST", "../update/pending/9.0.2.0/precheck-report?tvk-task=true");
  ASSERT_EQ(started.status, 202) << started.body;
  ASSERT_TRUE(started.Json().is_string()) << started.body;
  json t = Task(started.Json().get<std::string>());
  ASSERT_EQ(t["status"], "SUCCEEDED") << t.dump().substr(0, 3000) << ReadFile(log_);
  const json& result = t["result"]["OPTIONAL"]["STRUCTURE"].begin().value();
  const json& report = result["report"]["STRUCTURE"].begin().value();
  const json& issues = report["issues"]["OPTIONAL"]["STRUCTURE"].begin().value();
  auto ids = [&](const char* list) {
    std::vector<std::string> out;
    for (const auto& n : issues[list]["OPTIONAL"]) out.push_back(n["STRUCTURE"].begin().value()["id"]);
    return out;
  };
  const json& summary = report["summary"]["STRUCTURE"].begin().value();
  EXPECT_EQ(summary["error_count"], ids("errors").size());
  EXPECT_EQ(summary["warning_count"], ids("warnings").size());
  const std::string m = "korvane.deployment.migration_upgrade.appliance_health.";
  auto has = [](const std::vector<std::string>& v, const std::string& id) {
    return std::find(v.begin(), v.end(), id) != v.end();
  };
  EXPECT_TRUE(has(ids("errors"), m + "storage")) << issues.dump();
  EXPECT_TRUE(has(ids("warnings"), m + "system.warning")) << issues.dump();
  // An empty level is none of the four the check knows: nothing.
  EXPECT_FALSE(has(ids("warnings"), m + "memory.warning")) << issues.dump();
  EXPECT_FALSE(has(ids("errors"), m + "memory")) << issues.dump();
  EXPECT_FALSE(result["csv_report"]["OPTIONAL"].is_null()) << result.dump();

  for (const char* bad : {"latest", "9.0..2", "9.0.2.0%3Bid"}) {
    SCOPED_TRACE(bad);
    Answer refused = Rest("POST", std::string("../update/pending/") + bad + "/precheck-report?tvk-task=true");
    EXPECT_EQ(refused.status, 404) << refused.body;
    EXPECT_EQ(refused.FirstMessage(), "com.tarvik.korvane.lcm.precheck.update.notfound.error") << refused.body;
  }
  EXPECT_EQ(Stop(), 0);
}

// The precheck report's task fails, after its 202, wherever the settings it
// reads or the report it writes fail: the readiness error with its
// resolution, and the empty report as its partial result (no counts, no
// issues, no file). A failed report sends no record.
TEST_F(UnifiedPrechecks, PrecheckReportFailures) {
  ASSERT_NO_FATAL_FAILURE(StartAppliance());
  ASSERT_TRUE(server_->Control("analytics", R"({"clear":true})"));
  const fs::path reports = Path("/storage/lifecycle/zelc/reports");
  struct Case {
    std::string name;
    std::function<void()> breakIt, mendIt;
  };
  auto without = [&](const std::string& fixed) {
    const std::string kept = ReadFile(Path(fixed));
    return Case{fixed, [this, fixed] { fs::remove(Path(fixed)); },
                [this, fixed, kept] { WriteFile(Path(fixed), kept); }};
  };
  const std::string policy = "/etc/plomvar/appliance/software_update_policy.conf";
  std::vector<Case> cases = {
      without("/etc/plomvar/appliance/update.conf"),
      without("/etc/sysconfig/proxy"),
      without("/var/lib/tarvik-zelc/operator/current/report_generator.conf"),
      // A custom repository whose product the appliance does not name.
      {"a custom repository", [&] { WriteFile(Path(policy), R"({"custom_url":"https://repo.example/kr"})"); },
       [&] { fs::remove(Path(policy)); }},
      // The readiness checks ran, the file cannot be written.
      {"no report folder", [&] { fs::remove_all(reports); WriteFile(reports, "not a folder"); },
       [&] { fs::remove(reports); fs::create_directories(reports); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.breakIt();
    Answer started = Rest("POST", "../update/pending/9.0.2.0/precheck-report?tvk-task=true");
    ASSERT_EQ(started.status, 202) << started.body;
    json t = Task(started.Json().get<std::string>());
    c.mendIt();
    EXPECT_EQ(t["status"], "FAILED") << t.dump().substr(0, 2000);
    EXPECT_EQ(ErrorKind(json{{"error", t["error"]["OPTIONAL"]}}), "com.tarvik.quarn.std.errors.error") << t["error"].dump();
    EXPECT_EQ(Messages(t["error"]["OPTIONAL"]),
              (std::vector<std::string>{"com.tarvik.korvane.zelc.precheck.ur.error",
                                        "com.tarvik.korvane.zelc.precheck.ur.resolution"}))
        << t["error"].dump();
    ASSERT_FALSE(t["result"]["OPTIONAL"].is_null()) << t.dump().substr(0, 2000);
    const json& partial = t["result"]["OPTIONAL"]["STRUCTURE"].begin().value();
    const json& report = partial["report"]["STRUCTURE"].begin().value();
    const json& summary = report["summary"]["STRUCTURE"].begin().value();
    EXPECT_EQ(summary["error_count"], 0) << partial.dump();
    EXPECT_EQ(summary["warning_count"], 0) << partial.dump();
    EXPECT_TRUE(report["issues"]["OPTIONAL"].is_null()) << partial.dump();
    EXPECT_TRUE(partial["csv_report"]["OPTIONAL"].is_null()) << partial.dump();
  }
  EXPECT_TRUE(AnalyticsRecords(*server_, "precheck_report").empty());
  EXPECT_TRUE(LogHas("Error occurred while generating the precheck report, Err:"));
  // Mended, the report is written again.
  Answer started = Rest("POST", "../update/pending/9.0.2.0/precheck-report?tvk-task=true");
  ASSERT_EQ(started.status, 202) << started.body;
  EXPECT_EQ(Task(started.Json().get<std::string>())["status"], "SUCCEEDED");
  EXPECT_EQ(Stop(), 0);
}

// The migration-upgrade checks are this service's own check task, reached
// through its API with the service account's token.
TEST_F(UnifiedPrechecks, MigrationChecksRunTheServicesCheckTask) {
  ASSERT_NO_FATAL_FAILURE(StartAppliance());
  const std::string c = "com.tarvik.korvane.lcm.deployment.common.";
  const std::string mu = "com.tarvik.korvane.lcm.deployment.migration_upgrade";
  json appliance = {{"root_password", {{"SECRET", "Root-Pa55"}}},
                    {"ova_info", S(c + "ova_info", {{"location", "https://depot.sandbox.local/new.ova"}})}};
  json initSpec = S(mu + ".init_spec",
                    {{"deployment", S(c + "appliance_deployment_config", {{"appliance", S(c + "appliance_deployment", appliance)}})},
                     {"version", "9.0.1"},
                     {"repository", S("com.tarvik.korvane.lcm.deployment.repository.spec",
                                      {{"address", "https://repo.sandbox.local/upgrade"}})}});
  json started = Rpc(kDeployment + "prechecks", "validate$task",
                     PrecheckSpec({{"perspective", "UPGRADE_COMMIT"},
                                   {"upgrade_mechanism", {{"OPTIONAL", "MIGRATION_UPGRADE"}}},
                                   {"migration_upgrade_spec", {{"OPTIONAL", initSpec}}}}));
  ASSERT_TRUE(started["output"].is_string()) << started.dump();
  json t = Task(started["output"]);
  // The check task ran here, as the service account, and failed in the
  // sandbox (its network reading has no kernel parameters to read): its
  // error is the task's, its details (none) the results.
  EXPECT_EQ(t["status"], "FAILED");
  EXPECT_TRUE(Results(t).is_array()) << t.dump().substr(0, 3000);
  EXPECT_TRUE(Results(t).empty());
  EXPECT_TRUE(LogHas("Running migration upgrade prechecks through unified precheck API"));
  EXPECT_TRUE(LogHas("Prechecking the migration upgrade."));
  EXPECT_TRUE(LogHas("Failed to initialize precheck controller"));
  EXPECT_FALSE(LogHas("Error occurred while invoking pqy task client"));
  EXPECT_TRUE(t["error"]["OPTIONAL"]["ERROR"].contains("com.tarvik.quarn.std.errors.error")) << t["error"].dump();
  EXPECT_EQ(Stop(), 0);
}

}  // namespace
}  // namespace zelc::cmd::upgrade_support_api
