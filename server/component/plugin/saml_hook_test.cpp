// The session hook with holder-of-key and bearer tokens of the simulator's
// token service and requests signed as the web client signs them; the
// exchange at the token service is replaced.
#include "server/component/plugin/saml_hook.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "kaltolib/sts/sts.h"
#include "server/component/plugin/session_store.h"
#include "server/pkg/krrestlib/verify.h"
#include "server/util/crypto/crypto.h"
#include "server/util/svcaccount/svcaccount.h"
#include "tests/fakes/fakes.h"
#include "tests/sim/sim_server.h"
#include "tests/testutil/testutil.h"

namespace zelc::component::plugin {
namespace {

std::string DERBase64(const std::string& pem) {
  std::string b;
  std::istringstream in(pem);
  for (std::string line; std::getline(in, line);)
    if (!line.starts_with("-----")) b += line;
  return b;
}

std::string Gzip(const std::string& s) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, s.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  z.avail_in = static_cast<uInt>(s.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string Body(const std::string& token, const std::string& id) {
  return R"({"token":")" + token + R"(","tarvik_api_session_id":")" + id + R"("})";
}

struct Answer {
  int status = 200;
  std::string body;
};
class Recorder : public zelc::http::ResponseWriter {
 public:
  zelc::http::Header& GetHeader() override { return h_; }
  void WriteHeader(int status) override {
    if (!wrote_) a.status = status;
    wrote_ = true;
  }
  void Write(std::string_view d) override {
    wrote_ = true;
    a.body += d;
  }
  Answer a;

 private:
  zelc::http::Header h_;
  bool wrote_ = false;
};

class SamlHook : public testutil::RootedTest {
 protected:
  static void SetUpTestSuite() {
    auto s = testsim::SimServer::Start();
    ASSERT_TRUE(s) << s.error().Text();
    sim_ = s->release();
    dir_ = new testutil::TempDir;
    std::string key = (dir_->path() / "k.pem").string(), crt = (dir_->path() / "c.pem").string();
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=h5 -keyout " + key + " -out " + crt +
                      " 2>/dev/null";
    ASSERT_EQ(WEXITSTATUS(std::system(cmd.c_str())), 0);
    auto cert = kalto::sts::Certificate::FromPEM(testutil::ReadFile(crt), testutil::ReadFile(key));
    ASSERT_TRUE(cert) << cert.error().Text();
    auto sc = *kalto::soap::NewClient(sim_->SdkUrl(), false);
    sc->SetThumbprint(sim_->Info().host + ":" + std::to_string(sim_->Info().httpsPort), sim_->Info().thumbprintSha256);
    kalto::sts::Client sts(sc->NewServiceClient("/sts/STSService/tarvik.local", "oasis:names:tc:SAML:2.0:assertion"));
    kalto::sts::TokenRequest hok;
    hok.Certificate = *cert;
    auto h = sts.Issue(Context(), hok);
    ASSERT_TRUE(h) << h.error().Text();
    hok_ = new std::shared_ptr<kalto::sts::Signer>(*h);
    kalto::sts::TokenRequest bearer;
    bearer.Userinfo = kalto::sts::UserInfo{"administrator@tarvik.local", std::string("Sim-Admin-1!")};
    auto b = sts.Issue(Context(), bearer);
    ASSERT_TRUE(b) << b.error().Text();
    bearer_ = new std::string((*b)->Token);
  }
  static void TearDownTestSuite() {
    delete hok_;
    delete bearer_;
    delete dir_;
    delete sim_;
  }
  void SetUp() override {
    RootedTest::SetUp();
    krrestlib::RegisterTrustedSTSSigningCerts({*util::crypto::Base64Decode(DERBase64(sim_->Info().stsCertPem))});
    SetExchangeForTest([this](const Context&, const std::string& assertion) -> Result<std::string> {
      ++exchanges_;
      if (failExchange_) return Fail("token service: fault");
      return "act-as:" + std::to_string(assertion.size());
    });
  }
  void TearDown() override {
    SetExchangeForTest(nullptr);
    krrestlib::RegisterTrustedSTSSigningCerts({});
    RootedTest::TearDown();
  }
  static std::string Pushed(const std::string& assertion) { return util::crypto::Base64Encode(Gzip(assertion)); }
  // The request as the hook gets it behind the prefix strip; signed over
  // signedBody (the body itself when empty) unless sign is false.
  static zelc::http::Request Request(const std::string& body, const std::string& signedBody = "", bool sign = true,
                                     const std::string& method = "POST") {
    kalto::soap::HttpRequest s;
    s.Method = method;
    s.URL = "https://kr.example/lcm-ui/rest/saml-hook";
    s.Body = signedBody.empty() ? body : signedBody;
    EXPECT_TRUE((*hok_)->SignRequest(s));
    zelc::http::Request r;
    r.method = method;
    r.path = "rest/saml-hook";
    r.host = "kr.example";
    r.body = body;
    if (sign) r.header.Add("Authorization", s.Headers.Get("Authorization"));
    return r;
  }
  static Answer Send(const zelc::http::Request& r) {
    Recorder w;
    SAMLSessionHandler(w, r);
    return w.a;
  }

  static testsim::SimServer* sim_;
  static testutil::TempDir* dir_;
  static std::shared_ptr<kalto::sts::Signer>* hok_;
  static std::string* bearer_;
  int exchanges_ = 0;
  bool failExchange_ = false;
};
testsim::SimServer* SamlHook::sim_ = nullptr;
testutil::TempDir* SamlHook::dir_ = nullptr;
std::shared_ptr<kalto::sts::Signer>* SamlHook::hok_ = nullptr;
std::string* SamlHook::bearer_ = nullptr;

TEST_F(SamlHook, AnswersEachFaultWithItsStatusAndStoresNothing) {
  const std::string hok = Pushed((*hok_)->Token);
  const std::string exact = (*hok_)->Token + std::string(kMaxDecompressedToken - (*hok_)->Token.size(), ' ');
  const std::string good = Body(hok, "s-good");
  struct Case {
    std::string name;
    zelc::http::Request req;
    int status;
  } cases[] = {
      {"GET", Request(good, "", true, "GET"), 500},
      {"not JSON", Request("token=x"), 500},
      {"a JSON list", Request("[1]"), 500},
      {"a token that is no text", Request(R"({"token":5,"tarvik_api_session_id":"s"})"), 500},
      {"data after the object", Request(good + " {}", good), 500},
      {"a key given twice", Request(R"({"token":"x","token":")" + hok + R"(","tarvik_api_session_id":"s"})",
                                    Body(hok, "s")), 500},
      {"a key given twice in other letter case", Request(R"({"token":")" + hok + R"(","tarvik_api_session_id":"s",)"
                                                         R"("TARVIK_API_SESSION_ID":"s"})", Body(hok, "s")), 500},
      {"not Base64", Request(Body("*not base64*", "s")), 500},
      {"Base64 but not gzip", Request(Body(util::crypto::Base64Encode("plain text"), "s")), 500},
      {"gzip cut short", Request(Body(util::crypto::Base64Encode(Gzip((*hok_)->Token).substr(0, 40)), "s")), 500},
      {"not an assertion", Request(Body(Pushed("<a/>junk"), "s")), 500},
      {"one byte over the size", Request(Body(Pushed(exact + " "), "s")), 500},
      {"a bearer token", Request(Body(Pushed(*bearer_), "s")), 401},
      {"a signature over another body, with Authorization", Request(good, Body(hok, "other")), 403},
      {"no Authorization", Request(good, "", false), 401},
      {"a body at the bound", Request(std::string(kMaxHookBody, ' ')), 500},
      {"a body over the bound", Request(std::string(kMaxHookBody + 1, ' ')), 413},
  };
  for (const auto& c : cases) {
    auto a = Send(c.req);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
  }
  EXPECT_EQ(exchanges_, 0);
  EXPECT_TRUE(Sessions()->Get(Context(), "s").ID.empty());
  EXPECT_TRUE(Sessions()->Get(Context(), "s-good").ID.empty());
}

TEST_F(SamlHook, TheRefusedSignatureKeepsItsDetailInTheLog) {
  fakes::LogCapture log;
  const std::string hok = Pushed((*hok_)->Token);
  auto a = Send(Request(Body(hok, "s"), Body(hok, "other")));
  ASSERT_EQ(a.status, 403);
  EXPECT_TRUE(a.body.starts_with("Failed to verify request signature: ")) << a.body;
  auto detail = log.Containing("Error while verifying signature of HOK Token, err: ");
  ASSERT_EQ(detail.size(), 1u);
  std::string why = detail[0].msg.substr(std::string("Error while verifying signature of HOK Token, err: ").size());
  EXPECT_EQ(a.body.find(why), std::string::npos) << a.body;
}

TEST_F(SamlHook, ATokenIsExchangedAndStoredUnderItsSession) {
  const std::string hok = Pushed((*hok_)->Token);
  const std::string exact = (*hok_)->Token + std::string(kMaxDecompressedToken - (*hok_)->Token.size(), ' ');
  struct Case {
    std::string name, id;
    zelc::http::Request req;
    std::string stored;
  } cases[] = {
      {"the two keys", "ui-1", Request(Body(hok, "ui-1")), "act-as:" + std::to_string((*hok_)->Token.size())},
      {"further keys and other letter case", "ui-2",
       Request(R"({"Token":")" + hok + R"(","extra":{"a":[1]},"TARVIK_API_SESSION_ID":"ui-2"})", Body(hok, "ui-2")),
       "act-as:" + std::to_string((*hok_)->Token.size())},
      {"exactly the largest token", "ui-3", Request(Body(Pushed(exact), "ui-3")),
       "act-as:" + std::to_string(kMaxDecompressedToken)},
      {"a session identifier the encoder escapes", "a<b&c>", Request(Body(hok, "a<b&c>"),
       R"({"token":")" + hok + R"(","tarvik_api_session_id":"a\u003cb\u0026c\u003e"})"), "act-as:" + std::to_string((*hok_)->Token.size())},
  };
  for (const auto& c : cases) {
    auto a = Send(c.req);
    EXPECT_EQ(a.status, 204) << c.name << ": " << a.body;
    auto s = Sessions()->Get(Context(), c.id);
    EXPECT_EQ(s.ID, c.id) << c.name;
    EXPECT_EQ(s.Token, c.stored) << c.name;
    EXPECT_FALSE(s.Identity) << c.name;
  }
}

TEST_F(SamlHook, AFailedExchangeIsA500) {
  failExchange_ = true;
  auto a = Send(Request(Body(Pushed((*hok_)->Token), "ui-9")));
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(exchanges_, 1);
  EXPECT_TRUE(Sessions()->Get(Context(), "ui-9").ID.empty());
}

// Without service accounts a refused exchange at the token service goes to
// the script, whose files live in a private folder that is gone afterwards.
class SolutionUserFallBack : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    util::svcaccount::ResetForTest();
    Put("/etc/plomvar/appliance/update.conf", R"({"version":"8.0.3"})");
    std::string store = Real("/lumbo/yultd-extension");
    std::filesystem::create_directories(store);
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=yultd-extension -keyout " + store +
                      "/yultd-extension.key -out " + store + "/yultd-extension.crt 2>/dev/null";
    ASSERT_EQ(WEXITSTATUS(std::system(cmd.c_str())), 0);
    ::setenv("ZELC_FAKE_LUMBO_DIR", Real("/lumbo").c_str(), 1);
    ::setenv("TMPDIR", Real("/tmp").c_str(), 1);
    std::filesystem::create_directories(Real("/tmp"));
    ::setenv("PYKALTO_RECORD", Real("/record.json").c_str(), 1);
    Put(kFallbackScript, R"(import json, os, stat, sys, time
paths = sys.argv[1:]
mode = lambda p: oct(stat.S_IMODE(os.stat(p).st_mode))
rec = {"paths": paths, "folder": mode(os.path.dirname(paths[0])), "modes": [mode(p) for p in paths],
       "texts": [open(p).read() for p in paths]}
json.dump(rec, open(os.environ["PYKALTO_RECORD"], "w"))
how = os.environ.get("PYKALTO_MODE", "ok")
if how == "fail":
    sys.exit(3)
if how == "hang":
    time.sleep(600)
open(paths[3], "w").write("exchanged-by-script")
)");
    SetSolutionUserIssueForTest(
        [this](const Context&, const kalto::sts::TokenRequest& req) -> Result<std::string> {
          issued_.push_back(req);
          return Fail("token service: ActAs refused");
        },
        std::chrono::milliseconds(5000));
  }
  void TearDown() override {
    SetSolutionUserIssueForTest(nullptr);
    util::svcaccount::ResetForTest();
    for (const char* v : {"ZELC_FAKE_LUMBO_DIR", "TMPDIR", "PYKALTO_RECORD", "PYKALTO_MODE"}) ::unsetenv(v);
    RootedTest::TearDown();
  }
  nlohmann::json Record() { return nlohmann::json::parse(testutil::ReadFile(Real("/record.json"))); }

  fakes::FakePath path_;
  std::vector<kalto::sts::TokenRequest> issued_;
};

TEST_F(SolutionUserFallBack, TheScriptGetsFourPrivateFilesThatAreGoneAfterwards) {
  struct Case {
    std::string mode;
    bool ok;
  } cases[] = {{"ok", true}, {"fail", false}, {"hang", false}};
  for (const auto& c : cases) {
    ::setenv("PYKALTO_MODE", c.mode.c_str(), 1);
    std::filesystem::remove(Real("/record.json"));
    auto r = exchangeToken(Context(), "<assertion/>");
    EXPECT_EQ(bool(r), c.ok) << c.mode << ": " << (r ? *r : r.error().Text());
    if (c.ok) {
      EXPECT_EQ(*r, "exchanged-by-script");
    }
    auto rec = Record();
    ASSERT_EQ(rec["paths"].size(), 4u) << c.mode;
    EXPECT_EQ(rec["folder"], "0o700") << c.mode;
    EXPECT_EQ(rec["modes"], nlohmann::json::array({"0o600", "0o600", "0o600", "0o600"})) << c.mode;
    EXPECT_EQ(rec["texts"][0], testutil::ReadFile(Real("/lumbo/yultd-extension/yultd-extension.crt"))) << c.mode;
    EXPECT_EQ(rec["texts"][2], "<assertion/>") << c.mode;
    for (const auto& p : rec["paths"]) EXPECT_FALSE(std::filesystem::exists(p.get<std::string>())) << p;
    EXPECT_TRUE(std::filesystem::is_empty(Real("/tmp"))) << c.mode;
  }
  ASSERT_EQ(issued_.size(), 3u);
  EXPECT_TRUE(issued_[0].ActAs);
  EXPECT_FALSE(issued_[0].Renewable);
  EXPECT_FALSE(issued_[0].Delegatable);
  EXPECT_EQ(issued_[0].Token, "<assertion/>");
  EXPECT_EQ(issued_[0].Lifetime, std::chrono::seconds(600));
  EXPECT_TRUE(issued_[0].Certificate.has_value());
  EXPECT_FALSE(issued_[0].Userinfo.has_value());
}

}  // namespace
}  // namespace zelc::component::plugin
