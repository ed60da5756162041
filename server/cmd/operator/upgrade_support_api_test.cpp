// The upgrade-support interfaces on the real zelc binary in the sandbox:
// the precheck list, the desired state, the capabilities, the earlier
// controller and the repository, each over the service's socket through
// its own wiring.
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
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fmt/format.h>
#include <map>
#include <re2/re2.h>
#include <set>
#include <nlohmann/json.hpp>
#include <thread>

#include "quarnrt/security/base64.h"
#include "tests/fakes/netns.h"
#include "tests/sim/sim_server.h"
#include "tests/testutil/testutil.h"

namespace zelc::cmd::upgrade_support_api {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testutil::ReadFile;
using testutil::WriteFile;

std::string Binary() { return (fs::read_symlink("/proc/self/exe").parent_path() / "zelc").string(); }
std::string Source() {
  const char* src = std::getenv("ZELC_SOURCE_DIR");
  return src ? src : ".";
}
int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }

std::string RecentTime() {
  std::time_t t = std::time(nullptr) - 60;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

struct Answer {
  int status = 0;
  std::string body;
};

constexpr const char* kBase = "/lcm/rest/korvane/lcm/deployment/";
const std::string kDeployment = "com.tarvik.korvane.lcm.deployment.";

class UpgradeSupport : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fakes::EnterNetNamespace()) GTEST_SKIP() << "no network namespace";
    ASSERT_EQ(Sh(testutil::ShellQuote(Source() + "/scripts/sandbox.sh") + " " + testutil::ShellQuote(root_.path().string())), 0);
    WriteFile(Path("/etc/tarvik-zelc/zelc_db/zelc.properties"), "username=zelcuser\npassword=pw\n");
    const std::string t = RecentTime();
    auto session = [&](const std::string& id, const std::string& user) {
      return R"({"ID":")" + id + R"(","Username":")" + user + R"(","Domain":null,"Groups":[],"CreatedAt":")" + t +
             R"(","LastAccessAt":")" + t + R"(","Expiration":"2200-01-01T00:00:00Z"})";
    };
    WriteFile(Path("/var/lib/tarvik-zelc/sessions"), "[" + session("s-root", "root") + "," + session("s-alice", "alice") + "]");
    // The system's temporary folder below the root prefix.
    fs::create_directories(root_.path() / "tmp");
    sock_ = Path("/var/lib/tarvik-zelc/operator/current/zelc.socket").string();
    log_ = (root_.path() / "zelc.log").string();
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdin_ >= 0) ::close(stdin_);
  }
  fs::path Path(const std::string& fixed) const { return root_.path() / fixed.substr(1); }

  void Start(const std::vector<std::string>& env = {}) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::close(p[1]);
      ::dup2(p[0], 0);
      int err = ::open((root_.path() / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(err, 1);
      ::dup2(err, 2);
      ::setenv("ZELC_ROOT", root_.path().c_str(), 1);
      for (const auto& e : env) ::putenv(::strdup(e.c_str()));
      ::unsetenv("LOG_LEVEL");
      std::string logArg = log_;
      char* argv[] = {const_cast<char*>("zelc"), const_cast<char*>("-logfile"), logArg.data(), nullptr};
      ::execv(Binary().c_str(), argv);
      ::_exit(127);
    }
    ::close(p[0]);
    stdin_ = p[1];
    // Until the socket answers (bounded against a broken service).
    for (int i = 0; i < 3000 && Send("GET / HTTP/1.1\r\nHost: l\r\nConnection: close\r\n\r\n").empty(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(Send("GET / HTTP/1.1\r\nHost: l\r\nConnection: close\r\n\r\n").empty()) << ReadFile(log_);
  }
  int Stop() {
    ::close(stdin_);
    stdin_ = -1;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string Send(const std::string& req) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, sock_.c_str(), sizeof a.sun_path - 1);
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      (void)!::write(fd, req.data(), req.size());
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
  }
  // One REST request as the session's user, through curl on the socket;
  // "" sends no body.
  Answer Rest(const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& session = "s-root") {
    const fs::path in = root_.path() / "request.json", out = root_.path() / "response";
    WriteFile(in, body);
    std::string cmd = "curl -sS -i --max-time 60 --unix-socket '" + sock_ + "' -X " + method +
                      " -H 'tarvik-api-session-id: " + session + "'";
    if (!body.empty()) cmd += " -H 'Content-Type: application/json' --data-binary '@" + in.string() + "'";
    cmd += " 'http://localhost" + std::string(kBase) + target + "' > '" + out.string() + "'";
    EXPECT_EQ(Sh(cmd), 0) << cmd;
    const std::string raw = ReadFile(out);
    Answer a;
    if (raw.size() > 12) a.status = std::atoi(raw.substr(9, 3).c_str());
    auto at = raw.find("\r\n\r\n");
    if (at != std::string::npos) a.body = raw.substr(at + 4);
    return a;
  }
  // One JSON-RPC call; its "result" member.
  json Rpc(const std::string& service, const std::string& op, const json& input = json::object(),
           const std::string& session = "s-root") {
    json body = {{"jsonrpc", "2.0"},
                 {"id", "1"},
                 {"method", "invoke"},
                 {"params",
                  {{"serviceId", service},
                   {"operationId", op},
                   {"input", {{"STRUCTURE", {{"operation-input", input}}}}},
                   {"ctx", {{"appCtx", json::object()}}}}}};
    const std::string text = body.dump();
    std::string raw = Send("POST /lcm/api HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\ntarvik-api-session-id: " +
                           session + "\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(text.size()) + "\r\n\r\n" + text);
    auto at = raw.find("\r\n\r\n");
    json j = at == std::string::npos ? json() : json::parse(raw.substr(at + 4), nullptr, false);
    if (!j.is_object() || !j.contains("result")) return json{{"transport", raw}};
    return j["result"];
  }
  bool LogHas(const std::string& text) { return ReadFile(log_).find(text) != std::string::npos; }

  testutil::TempDir root_;
  std::string sock_, log_;
  pid_t pid_ = -1;
  int stdin_ = -1;
};

json Body(const Answer& a) { return json::parse(a.body, nullptr, false); }
// The ID of the first message of a clean-JSON error body.
std::string FirstMessage(const Answer& a) {
  json j = Body(a);
  return j.is_object() && j.contains("messages") && !j["messages"].empty() ? j["messages"][0].value("id", "") : "";
}
// The kind of an answered JSON-RPC error value, "" for an answer.
std::string ErrorKind(const json& r) {
  return r.contains("error") && r["error"].contains("ERROR") ? r["error"]["ERROR"].begin().key() : "";
}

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
      EXPECT_EQ(FirstMessage(alice), "quarn.protocol.server.rest.error.not_supported") << r.target;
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
    const json body = Body(a);  // the loop must not range over a temporary's member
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
  auto flag = [&] { return Body(Rest("GET", "desired-state"))["ha_resource_optimised_deployment_enabled"]; };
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
    EXPECT_EQ(Body(a)["messages"].size(), 1u) << a.body;
    EXPECT_EQ(FirstMessage(a), "korvane.deployment.migration_upgrade.desired_state.failed_to_get_error");
  }
  EXPECT_EQ(Stop(), 0);
}

TEST_F(UpgradeSupport, CapabilitiesIsTheFlagFile) {
  Start();
  const fs::path flag = Path("/storage/lifecycle/zelc/current/haOptimisedDeployment");
  auto on = [&] { return Body(Rest("GET", "capabilities")); };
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
  EXPECT_EQ(FirstMessage(post), "quarn.protocol.server.rest.http_not_found");
  EXPECT_EQ(Rest("PUT", "capabilities", R"({"HA_resource_optimised_deployment_enabled":false})").status, 204);
  EXPECT_FALSE(fs::exists(flag));
  EXPECT_EQ(Rest("PUT", "capabilities", R"({"HA_resource_optimised_deployment_enabled":false})").status, 204);
  EXPECT_EQ(Stop(), 0);
}

TEST_F(UpgradeSupport, EarlierControllerAnswersOnlyGet) {
  Start();
  Answer got = Rest("GET", "zor-upgrade-controller?action=foo");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(Body(got), json({{"is_healthy", true}, {"is_target", false}}));
  Answer info = Rest("GET", "zor-upgrade-controller?action=replication-info");
  EXPECT_EQ(info.status, 400);
  EXPECT_EQ(FirstMessage(info), "quarn.protocol.server.rest.error.not_supported");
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
    if (nginx_ > 0) {
      ::kill(nginx_, SIGTERM);
      ::waitpid(nginx_, nullptr, 0);
    }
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
  json info = Body(got);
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
  EXPECT_EQ(FirstMessage(none), "korvane.deployment.migration_upgrade.repository.not_set_error");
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
    EXPECT_EQ(FirstMessage(a), c.message) << c.address << ": " << a.body;
    EXPECT_FALSE(fs::exists(Path("/etc/tarvik-zelc/conf.yaml"))) << c.address;
  }
  EXPECT_EQ(Stop(), 0);
  EXPECT_FALSE(LogHas("Url-Secret-1"));
  EXPECT_TRUE(LogHas("Set Repo failed with :"));
}

// ---- unified prechecks

// The fields of an answered structure, and a structure in the JSON-RPC form.
json Fields(const json& answer) { return answer["output"]["STRUCTURE"].begin().value(); }
json S(const std::string& name, json fields) { return {{"STRUCTURE", {{name, std::move(fields)}}}}; }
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
    const std::string machine = "5c0f9a2e-7a3b-4c7e-9d2f-1b2c3d4e5f60";
    ASSERT_TRUE(server_->Control("users", R"({"name":"zelc-)" + machine + R"(@tarvik.local","password":"Svc-1!"})"));
    WriteFile(Path("/etc/plomvar/appliance/update.conf"), R"({"version":"9.0.0","build":"100"})");
    WriteFile(Path("/var/cache/svcaccounts/zelc/.zelc"), quarn::security::Base64Encode("Svc-1!"));
    WriteFile(Path("/params"), "mirvo.domain-name=tarvik.local\n");
    const fs::path store = Path("/lumbo/MACHINE_SSL_CERT");
    fs::create_directories(store);
    ASSERT_EQ(Sh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=appliance -keyout " +
                 (store / "__MACHINE_CERT.key").string() + " -out " + (store / "__MACHINE_CERT.crt").string() +
                 " 2>/dev/null"),
              0);
    ASSERT_TRUE(server_->Control("lcm_proxy", json{{"socket", sock_}}.dump()));
    // The sandbox's system name is a node of the server's topology, on its
    // own (the linked-mode precheck asks).
    ASSERT_TRUE(server_->Control(
        "server_facts", json{{"nodes", {{"appliance.sandbox.local", {{"replication_partners", json::array()}}}}}}.dump()));
    Start({"ZELC_FAKE_INSTALL_PARAMS=" + Path("/params").string(), "ZELC_FAKE_KTAF_MACHINE_ID=" + machine,
           "ZELC_FAKE_LUMBO_DIR=" + Path("/lumbo").string()});
  }
  // Polls the task API until the task has ended; the bound only guards
  // against a broken service.
  json Task(const std::string& id) {
    json last;
    for (auto until = std::chrono::steady_clock::now() + 40s; std::chrono::steady_clock::now() < until;) {
      json r = Rpc("com.tarvik.pqy.tasks", "get", {{"task", id}});
      if (r.contains("output")) {
        last = Fields(r);
        if (last["status"] == "SUCCEEDED" || last["status"] == "FAILED") return last;
      }
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "task never ended: " << last.dump().substr(0, 2000) << ReadFile(log_);
    return last;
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
  json planning = Task(Body(started).get<std::string>());
  EXPECT_EQ(planning["status"], "SUCCEEDED") << planning["result"].dump();
  json results = Results(planning);
  ASSERT_TRUE(results.is_array()) << planning.dump().substr(0, 2000);
  std::map<std::string, std::string> states;
  for (const auto& r : results) states[r["STRUCTURE"].begin().value()["id"]] = r["STRUCTURE"].begin().value()["state"];
  EXPECT_EQ(states["migration_upgrade.precheck.defer_import"], "DISABLED");
  EXPECT_EQ(states["migration_upgrade.precheck.ssh"], "EXECUTED");

  Answer extra = Rest("POST", "prechecks?tvk-task=true", R"({"perspective":"UPGRADE_PLANNING","upgrade_mechanism":"IN_PLACE_UPGRADE"})");
  EXPECT_EQ(extra.status, 400);
  EXPECT_EQ(FirstMessage(extra), "quarn.protocol.server.rest.error.not_supported") << extra.body;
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
  ASSERT_TRUE(mgmt_->Control("appliance_health", R"({"levels":{"system":"","storage":"gray","memory":"green"}})"));
  Answer started = Rest("POST", "../update/pending/9.0.2.0/precheck-report?tvk-task=true");
  ASSERT_EQ(started.status, 202) << started.body;
  ASSERT_TRUE(Body(started).is_string()) << started.body;
  json t = Task(Body(started).get<std::string>());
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
  EXPECT_FALSE(has(ids("warnings"), m + "memory.warning")) << issues.dump();
  EXPECT_FALSE(result["csv_report"]["OPTIONAL"].is_null()) << result.dump();

  for (const char* bad : {"latest", "9.0..2", "9.0.2.0%3Bid"}) {
    SCOPED_TRACE(bad);
    Answer refused = Rest("POST", std::string("../update/pending/") + bad + "/precheck-report?tvk-task=true");
    EXPECT_EQ(refused.status, 404) << refused.body;
    EXPECT_EQ(FirstMessage(refused), "com.tarvik.korvane.lcm.precheck.update.notfound.error") << refused.body;
  }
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
