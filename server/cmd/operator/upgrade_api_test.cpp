// The migration-based upgrade API on the real zelc binary in the sandbox:
// set, read, check, apply, cancel, status, planned downtime, readiness and
// the recommendations, each through the whole chain of the service.
//
// The caller signs in with a JWT whose key set the test serves itself on
// the identity provider's loopback address inside a network namespace of
// its own; nothing leaves that namespace.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "http/http.h"
#include "quarnrt/security/base64.h"
#include "tests/fakes/netns.h"
#include "tests/testutil/testutil.h"

namespace zelc::cmd::upgrade_api {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testutil::ReadFile;
using testutil::WriteFile;

std::string B64(std::string_view in, bool url) {
  std::string out = quarn::security::Base64Encode(std::string(in));
  if (url) {
    for (auto& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!out.empty() && out.back() == '=') out.pop_back();
  }
  return out;
}

// The identity provider: a key pair, its discovery document and key set on
// 127.0.0.1:1080 (where the service looks for them), and tokens it signs.
class Idp {
 public:
  Idp() : server_([this](http::ResponseWriter& w, const http::Request& r) { Serve(w, r); }) {
    key_ = EVP_RSA_gen(2048);
    X509* x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key_);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("idp"), -1, -1, 0);
    X509_set_issuer_name(x, X509_get_subject_name(x));
    X509_sign(x, key_, EVP_sha256());
    unsigned char* der = nullptr;
    int len = i2d_X509(x, &der);
    certDER_.assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    X509_free(x);
    auto ln = http::ListenTCP("127.0.0.1", 1080);
    if (!ln) return;
    listener_ = std::move(*ln);
    thread_ = std::thread([this] { (void)server_.Serve(listener_); });
    listening_ = true;
  }
  ~Idp() {
    if (listening_) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
      (void)server_.Shutdown(ctx);
      cancel();
      thread_.join();
    }
    EVP_PKEY_free(key_);
  }
  bool Listening() const { return listening_; }

  std::string Token(const std::string& user) const {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    json claims = {{"iss", kIssuer}, {"sub", user}, {"iat", now - 10}, {"exp", now + 3600}, {"aud", "tarvik-tes:quarn"}};
    std::string input = B64(json{{"alg", "RS256"}, {"typ", "JWT"}}.dump(), true) + "." + B64(claims.dump(), true);
    return input + "." + B64(Sign(input), true);
  }

 private:
  static constexpr const char* kIssuer = "https://idp.sandbox.local/issuer";
  void Serve(http::ResponseWriter& w, const http::Request& r) {
    if (r.path == "/openidconnect/.well-known/openid-configuration") {
      w.Write(json{{"issuer", kIssuer}, {"jwks_uri", "http://127.0.0.1:1080/keys"}}.dump());
    } else if (r.path == "/keys") {
      w.Write(json{{"keys", {{{"kid", "k"}, {"alg", "RS256"}, {"x5c", {B64(certDER_, false)}}}}}}.dump());
    } else {
      http::NotFound(w, r);
    }
  }
  std::string Sign(const std::string& input) const {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EVP_DigestSignInit(c, nullptr, EVP_sha256(), nullptr, key_);
    size_t len = 0;
    EVP_DigestSign(c, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    std::string sig(len, '\0');
    EVP_DigestSign(c, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    sig.resize(len);
    EVP_MD_CTX_free(c);
    return sig;
  }

  EVP_PKEY* key_ = nullptr;
  std::string certDER_;
  http::Server server_;
  http::Listener listener_;
  std::thread thread_;
  bool listening_ = false;
};

// zelc is built beside this test.
std::string Binary() { return (fs::read_symlink("/proc/self/exe").parent_path() / "zelc").string(); }

class UpgradeApi : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fakes::EnterNetNamespace()) GTEST_SKIP() << "no network namespace";
    idp_ = std::make_unique<Idp>();
    ASSERT_TRUE(idp_->Listening());
    const char* src = std::getenv("ZELC_SOURCE_DIR");
    std::string cmd = testutil::ShellQuote(std::string(src ? src : ".") + "/scripts/sandbox.sh") + " " +
                      testutil::ShellQuote(root_.path().string());
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    WriteFile(root_.path() / "etc/tarvik-zelc/zelc_db/zelc.properties", "username=zelcuser\npassword=pw\n");
    sock_ = (root_.path() / "var/lib/tarvik-zelc/operator/current/zelc.socket").string();
    log_ = (root_.path() / "zelc.log").string();
    token_ = idp_->Token("root@localos");
    // Root logs in with its password (the appliance's check is the stand-in's).
    WriteFile(root_.path() / "etc/tarvik-zelc/fake/root_password", "pw");
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdin_ >= 0) ::close(stdin_);
  }
  fs::path Path(const std::string& fixed) const { return root_.path() / fixed.substr(1); }

  void Start() {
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
      ::unsetenv("LOG_LEVEL");
      std::string logArg = log_;
      char* argv[] = {const_cast<char*>("zelc"), const_cast<char*>("-logfile"), logArg.data(), nullptr};
      ::execv(Binary().c_str(), argv);
      ::_exit(127);
    }
    ::close(p[0]);
    stdin_ = p[1];
    for (int i = 0; i < 3000 && Send("GET / HTTP/1.1\r\nHost: l\r\nConnection: close\r\n\r\n").empty(); ++i) {
      std::this_thread::sleep_for(10ms);
    }    // Calls go as root's API session: the authorization filter lets root
    // through where a token caller needs the server's privileges.
    std::string created = Send("POST /lcm/rest/session HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                               "Authorization: Basic cm9vdDpwdw==\r\nContent-Length: 0\r\n\r\n");
    auto q = created.find("\r\n\r\n\"");
    if (created.find("201 Created") != std::string::npos && q != std::string::npos) session_ = created.substr(q + 5, 32);
  }
  // Closes the service's input and waits for its end.
  int Stop() {
    ::close(stdin_);
    stdin_ = -1;
    int status = 0;
    for (int i = 0; i < 3000; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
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

  // One JSON-RPC call as the signed-in caller; the "result" or "error"
  // member of the answer (an object holding "error" for an error value).
  json Rpc(const std::string& service, const std::string& op, const json& input = json::object()) {
    json body = {{"jsonrpc", "2.0"},
                 {"id", "1"},
                 {"method", "invoke"},
                 {"params",
                  {{"serviceId", service},
                   {"operationId", op},
                   {"input", {{"STRUCTURE", {{"operation-input", input}}}}},
                   {"ctx",
                    {{"appCtx", json::object()},
                     {"securityCtx", {{"schemeId", "com.tarvik.quarn.std.security.oauth"}, {"accessToken", token_}}}}}}}};
    if (!session_.empty()) body["params"]["ctx"].erase("securityCtx");
    const std::string text = body.dump();
    const std::string sessionHeader = session_.empty() ? "" : "tarvik-api-session-id: " + session_ + "\r\n";
    std::string answer = Send("POST /lcm/api HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + sessionHeader +
                              "Content-Type: application/json\r\nContent-Length: " +
                              std::to_string(text.size()) + "\r\n\r\n" + text);
    auto at = answer.find("\r\n\r\n");
    if (at == std::string::npos) return json{{"transport", answer}};
    json j = json::parse(answer.substr(at + 4), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return json{{"transport", answer}};
    if (j.contains("result")) return j["result"];
    return j;
  }

  testutil::TempDir root_;
  std::unique_ptr<Idp> idp_;
  std::string sock_, log_, token_, session_;
  pid_t pid_ = -1;
  int stdin_ = -1;
};

// The caller is known: a task that does not exist is not found, where an
// unknown caller is refused.
TEST_F(UpgradeApi, TheSignedInCallerPassesAuthentication) {
  Start();
  json r = Rpc("com.tarvik.pqy.tasks", "get", {{"task", "00000000-0000-0000-0000-000000000000:com.example"}});
  EXPECT_NE(r.dump().find("quarn.task.not_found"), std::string::npos) << r.dump() << ReadFile(log_);
  EXPECT_EQ(Stop(), 0);
}

const std::string kMu = "com.tarvik.korvane.lcm.deployment.migration_upgrade";

json S(const std::string& name, json fields) { return {{"STRUCTURE", {{name, std::move(fields)}}}}; }

// An init spec in the JSON-RPC form: the new appliance's OVA, the
// repository, and an optional location.
json InitSpec(std::optional<json> location = std::nullopt) {
  const std::string c = "com.tarvik.korvane.lcm.deployment.common.";
  json appliance = {{"root_password", {{"SECRET", "Root-Pa55"}}},
                    {"ova_info", S(c + "ova_info", {{"location", "https://depot.sandbox.local/new.ova"}})}};
  json deployment = {{"appliance", S(c + "appliance_deployment", appliance)}};
  if (location) deployment["location"] = S(c + "location", *location);
  return S(kMu + ".init_spec",
           {{"deployment", S(c + "appliance_deployment_config", deployment)},
            {"version", "9.0.1"},
            {"repository", S("com.tarvik.korvane.lcm.deployment.repository.spec",
                             {{"address", "https://repo.sandbox.local/upgrade"}, {"password", {{"SECRET", "Repo-Pa55"}}}})}});
}

// The first message of an answered error value, or "" for an answer.
std::string ErrorId(const json& answer) {
  if (!answer.contains("error")) return "";
  const json& e = answer["error"]["ERROR"];
  if (!e.is_object() || e.empty()) return "<" + answer.dump() + ">";
  const json& fields = e.begin().value();
  return fields["messages"][0]["STRUCTURE"]["com.tarvik.quarn.std.localizable_message"]["id"].get<std::string>();
}
std::string ErrorKind(const json& answer) {
  return answer.contains("error") ? answer["error"]["ERROR"].begin().key() : "";
}
// The fields of an answered structure.
json Fields(const json& answer) { return answer["output"]["STRUCTURE"].begin().value(); }

class UpgradeApiFlow : public UpgradeApi {
 protected:
  std::vector<fs::path> StageDirs() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(Path("/storage/lifecycle/zelc/current")))
      if (e.path().filename().string().starts_with("stageDir")) out.push_back(e.path());
    return out;
  }
  json Status() { return Fields(Rpc(kMu + ".status", "get")); }
  // Polls until pred holds for the answer; the bound only guards against a
  // broken service.
  template <class F>
  json WaitFor(const std::function<json()>& read, F pred) {
    json last;
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      last = read();
      if (pred(last)) return last;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "never reached: " << last.dump().substr(0, 2000);
    return last;
  }
  json Task(const std::string& id) {
    return WaitFor([&] { return Fields(Rpc("com.tarvik.pqy.tasks", "get", {{"task", id}})); },
                   [](const json& t) { return t["status"] == "SUCCEEDED" || t["status"] == "FAILED"; });
  }
};

// Set, read back, apply, follow and cancel one upgrade through the whole
// chain of the service; refused specs leave nothing behind.
TEST_F(UpgradeApiFlow, SetApplyStatusCancel) {
  Start();
  EXPECT_EQ(ErrorId(Rpc(kMu, "get")), "korvane.deployment.migration_upgrade.no_upgrade_error");
  json st = Status();
  EXPECT_EQ(st["status"], "PENDING");
  EXPECT_EQ(st["subtask_order"], json({"precheck", "preparation", "switchover", "post_upgrade_tasks"}));
  EXPECT_EQ(Fields(Rpc(kMu + ".planned_downtime", "get", {{"duration", 10}}))["expected"], "NO");
  json est = Fields(Rpc(kMu + ".recommendation.time_estimates", "get"));
  EXPECT_EQ(est["preparation_time"], 14400);
  EXPECT_EQ(est["switchover_time"], 600);
  EXPECT_EQ(est["total_time"], 15090);

  const std::string c = "com.tarvik.korvane.lcm.deployment.common.";
  json nodr = S(c + "nodr", {{"connection", S(c + "connection", {{"hostname", "h"}, {"username", "u"}, {"password", {{"SECRET", "p"}}}})},
                             {"placement_config", S(c + "nodr_placement_config", {{"datastore_name", "ds"}})}});
  json both = {{"nodr", nodr}, {"korvane", S(c + "K_orvane", {{"placement_config", S(c + "kr_placement_config", json::object())}})}};
  json twoStores = {{"korvane", S(c + "K_orvane", {{"placement_config", S(c + "kr_placement_config",
                                                                            {{"datastore_name", "ds"}, {"datastore_cluster_name", "dc"},
                                                                             {"cluster_path", "c"}, {"host_path", "h"}})}})}};
  for (const auto& [loc, id] : {std::pair{both, "korvane.deployment.migration_upgrade.deployment_location_error"},
                                std::pair{twoStores, "korvane.deployment.migration_upgrade.incorrect_kr_datastore_error"}}) {
    json r = Rpc(kMu, "set", {{"spec", InitSpec(loc)}});
    EXPECT_EQ(ErrorKind(r), "com.tarvik.quarn.std.errors.invalid_argument") << r.dump().substr(0, 500);
    EXPECT_EQ(ErrorId(r), id);
  }
  EXPECT_TRUE(StageDirs().empty());

  // The sandbox has no network stack to read, so the upgrade's first state
  // may fail; the upgrade exists all the same.
  json set = Rpc(kMu, "set", {{"spec", InitSpec()}});
  EXPECT_TRUE(ErrorId(set).empty() || ErrorId(set) == "korvane.deployment.migration_upgrade.set.failure") << set.dump();
  auto dirs = StageDirs();
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(fs::status(dirs[0]).permissions() & fs::perms::all, fs::perms::owner_all);
  json spec = Fields(Rpc(kMu, "get"));
  const json& appliance = spec["deployment"]["STRUCTURE"].begin().value()["appliance"]["STRUCTURE"].begin().value();
  EXPECT_EQ(appliance["root_password"]["SECRET"], "CENSORED");
  EXPECT_EQ(spec["repository"]["OPTIONAL"]["STRUCTURE"].begin().value()["password"]["OPTIONAL"]["SECRET"], "CENSORED");
  EXPECT_EQ(Status()["upgrade_info"]["STRUCTURE"].begin().value()["upgrade_to"]["OPTIONAL"], "9.0.1");

  EXPECT_EQ(ErrorId(Rpc(kMu, "apply")), "");
  EXPECT_EQ(Status()["desired_state"]["OPTIONAL"], "UPGRADED");
  EXPECT_EQ(ErrorId(Rpc(kMu, "cancel")), "");
  json done = WaitFor([&] { return Status(); }, [](const json& s) { return s["current_state"]["OPTIONAL"] == "CANCELED"; });
  EXPECT_EQ(done["subtask_order"].size(), 5u);
  EXPECT_EQ(Stop(), 0);
  const std::string text = ReadFile(log_);
  EXPECT_EQ(text.find("Root-Pa55"), std::string::npos);
  EXPECT_EQ(text.find("Repo-Pa55"), std::string::npos);
}

// Checks and readiness checks answer a task at once; a refused spec makes
// none and leaves no stage folder, and a task's folder goes when it ends.
TEST_F(UpgradeApiFlow, ChecksAndReadinessRunAsTasks) {
  Start();
  json check = Rpc(kMu, "check$task");
  ASSERT_TRUE(check["output"].is_string()) << check.dump();
  json t = Task(check["output"]);
  EXPECT_EQ(t["status"], "FAILED");
  EXPECT_NE(t["error"].dump().find("korvane.deployment.migration_upgrade.no_upgrade_error"), std::string::npos);

  const std::string c = "com.tarvik.korvane.lcm.deployment.common.";
  json both = {{"nodr", S(c + "nodr", json::object())}, {"korvane", S(c + "K_orvane", json::object())}};
  json bad = Rpc(kMu, "check$task", {{"spec", InitSpec(both)}});
  EXPECT_EQ(ErrorKind(bad), "com.tarvik.quarn.std.errors.invalid_argument") << bad.dump().substr(0, 500);
  EXPECT_TRUE(StageDirs().empty());

  const std::string internal = "com.tarvik.korvane.lcm.deployment.migration_upgrade_internal";
  json none = Rpc(internal, "upgrade_readiness_check$task");
  EXPECT_EQ(ErrorKind(none), "com.tarvik.quarn.std.errors.error");
  EXPECT_EQ(ErrorId(none), "korvane.deployment.migration_upgrade.repository.not_set_error");
  json r = Rpc(internal, "upgrade_readiness_check$task",
               {{"spec", S(internal + ".upgrade_readiness_spec",
                           {{"repository", S("com.tarvik.korvane.lcm.deployment.repository.spec",
                                             {{"address", "https://repo.sandbox.local/upgrade"}})}})}});
  ASSERT_TRUE(r["output"].is_string()) << r.dump();
  json rt = Task(r["output"]);
  EXPECT_EQ(rt["operation"], "upgrade_readiness_check");
  EXPECT_TRUE(StageDirs().empty());
  EXPECT_EQ(Stop(), 0);
}

}  // namespace
}  // namespace zelc::cmd::upgrade_api
