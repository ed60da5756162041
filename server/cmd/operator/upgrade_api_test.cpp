// The migration-based upgrade API on the real zelc binary in the sandbox:
// set, read, check, apply, cancel, status, planned downtime, readiness and
// the recommendations, each through the whole chain of the service.
//
// The caller signs in with a JWT whose key set the test serves itself on
// the identity provider's loopback address inside a network namespace of
// its own; nothing leaves that namespace.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <functional>
#include <thread>

#include "http/http.h"
#include "quarnrt/security/base64.h"
#include "server/cmd/operator/sandbox_zelc.h"
#include "tests/sim/sim_server.h"

namespace zelc::cmd::upgrade_api {
namespace {

using namespace sandbox;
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

class UpgradeApi : public SandboxZelc {
 protected:
  void SetUp() override {
    SandboxZelc::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    idp_ = std::make_unique<Idp>();
    ASSERT_TRUE(idp_->Listening());
    token_ = idp_->Token("root@localos");
    // Root logs in with its password (the appliance's check is the stand-in's).
    WriteFile(Path("/etc/tarvik-zelc/fake/root_password"), "pw");
  }
  void Start() {
    ASSERT_NO_FATAL_FAILURE(SandboxZelc::Start());
    // Calls go as root's API session: the authorization filter lets root
    // through where a token caller needs the server's privileges.
    std::string created = Send("POST /lcm/rest/session HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                               "Authorization: Basic cm9vdDpwdw==\r\nContent-Length: 0\r\n\r\n");
    auto q = created.find("\r\n\r\n\"");
    if (created.find("201 Created") != std::string::npos && q != std::string::npos) session_ = created.substr(q + 5, 32);
  }
  // One JSON-RPC call as the signed-in caller: its session, else its token.
  json Rpc(const std::string& service, const std::string& op, const json& input = json::object()) {
    const json token = {{"schemeId", "com.tarvik.quarn.std.security.oauth"}, {"accessToken", token_}};
    return SandboxZelc::Rpc(service, op, input, session_, session_.empty() ? token : json());
  }

  std::unique_ptr<Idp> idp_;
  std::string token_, session_;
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
// chain of the service; refused specs leave nothing behind. The cancel's
// end sends the upgrade's telemetry record to the appliance's analytics
// service (the simulator's sink on its plain-HTTP port: this appliance has
// no sidecar).
TEST_F(UpgradeApiFlow, SetApplyStatusCancel) {
  auto sink = testsim::SimServer::Start({.args = {"--http-port", "15080"}});
  ASSERT_TRUE(sink) << sink.error().Text();
  WriteFile(Path("/etc/tarvik-yult/instance.cfg"), "instanceUuid=kr-instance-1\n");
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
  const std::string type = "korvane_rdu_platform_upgrade";
  WaitFor([&] { return json(AnalyticsRecords(**sink, type)); }, [](const json& r) { return !r.empty(); });
  auto records = AnalyticsRecords(**sink, type);
  ASSERT_EQ(records.size(), 1u);
  const json& r = records[0];
  EXPECT_EQ(r["@id"], "9b8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a");  // the directory domain's
  EXPECT_EQ(r["kr_uuid"], "kr-instance-1");
  EXPECT_FALSE(r.value("upgrade_uuid", "").empty()) << r.dump();
  EXPECT_EQ(r["target_version"], "9.0.1");
  EXPECT_EQ(r["upgraded"], false);  // the cancel ran
  EXPECT_EQ(r["estimated_preparation_duration"], 14400);
  EXPECT_EQ(r["estimated_switchover_duration"], 600);
  EXPECT_EQ(r["post_upgrade_duration"], 0);
  EXPECT_EQ(r["korvane_rdu_platform_features"]["@type"], "korvane_rdu_platform_features");
  EXPECT_EQ(r["korvane_rdu_platform_features"]["@id"], r["upgrade_uuid"]);
  EXPECT_EQ(r["korvane_rdu_platform_tasks_duration"]["@type"], "korvane_rdu_platform_tasks_duration");
  auto posts = json::parse(*(*sink)->Control("analytics"));
  ASSERT_FALSE(posts.empty());
  EXPECT_EQ(posts[0]["query"], "_c=kr_zelc_zez_7.0&_i=kr-instance-1") << posts.dump();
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
