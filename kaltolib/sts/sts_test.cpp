/*
 * Checks the token client against a running simulator and against outside tools, so that the XML
 * and signatures it writes are judged by code other than its own. Tokens are issued through sts_,
 * the raw requests are read back from the simulator's log, and xmlsec1, xmllint or openssl then
 * checks them. The simulator, the scratch directory and the key pair in it live for the whole
 * suite, while the clients and the simulator's state are renewed before each test. Fixture tests
 * share file names in that directory and index logged requests from the last reset, so they have
 * to run one after another within a process.
 */
#include "kaltolib/sts/sts.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "kaltolib/session/session.h"
#include "kaltolib/zyvo25/methods/methods.h"
#include "tests/sim/sim_server.h"

namespace kalto::sts {
namespace {

using json = nlohmann::json;
using zelc::testsim::SimServer;

const zelc::Context& Bg() {
  static const zelc::Context c = zelc::Context::Background();
  return c;
}

std::string Read(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Runs a command line; its exit status and output.
std::pair<int, std::string> Shell(const std::string& cmd) {
  // Standard error is folded into the output, so a tool's complaint shows up in the failure
  // message. A command that could not be started, or that was ended by a signal, gives -1, which
  // no normal exit status equals.
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, ""};
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int st = ::pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// sim_ and dir_ are static because starting the server and making an RSA key are needed once per
// suite; the other members are rebuilt in SetUp for each test.
class StsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's files.
    dir_ = new std::string(std::filesystem::temp_directory_path() / ("zelc-sts-" + std::to_string(::getpid())));
    std::filesystem::create_directories(*dir_);
    auto [rc, out] = Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=zelc-ext -keyout " + *dir_ +
                         "/key.pem -out " + *dir_ + "/cert.pem");
    ASSERT_EQ(rc, 0) << out;
    auto s = SimServer::Start();
    ASSERT_TRUE(s) << s.error().Text();
    // Ownership moves to the raw static pointer; TearDownTestSuite deletes it.
    sim_ = s->release();
  }
  static void TearDownTestSuite() {
    delete sim_;
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }
  void SetUp() override {
    // Tests expect exact request counts and use fixed positions such as [0] and [2], so what
    // earlier tests left in the log has to go first.
    ASSERT_TRUE(sim_->Control("reset"));
    auto sc = *soap::NewClient(sim_->SdkUrl(), false);
    // The thumbprint is registered under host:port, which is how the client learns to accept the
    // simulator's certificate. It must be set before the service client is derived from sc in the
    // lines below.
    sc->SetThumbprint(sim_->Info().host + ":" + std::to_string(sim_->Info().httpsPort), sim_->Info().thumbprintSha256);
    sdk_ = sc;
    // The second argument becomes the client's Namespace; the renewal test reads it back as the
    // token type to ask for.
    sts_ = std::make_shared<Client>(sc->NewServiceClient("/sts/STSService/tarvik.local", "oasis:names:tc:SAML:2.0:assertion"));
    cert_ = *Certificate::FromPEM(Read(*dir_ + "/cert.pem"), Read(*dir_ + "/key.pem"));
  }
  // The logged calls of one method as a JSON array in the order sent: [0] is the oldest since the
  // reset and back() the newest.
  static json Requests(std::string_view method) {
    return json::parse(*sim_->Control("requests", json{{"method", method}}.dump()));
  }
  // xmlsec1's verdict on a signed document, with the test key.
  static std::pair<int, std::string> Verify(const std::string& doc) {
    // Without a schema xmlsec1 can't know that Id is an ID attribute, so the command names it for
    // Timestamp and Body; otherwise the signature's references to those two elements would not
    // resolve.
    std::string f = *dir_ + "/doc.xml";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the tool opens it.
    std::ofstream(f) << doc;
    // The request's own signature, not the one inside the assertion.
    return Shell("xmlsec1 --verify --pubkey-cert-pem " + *dir_ + "/cert.pem --id-attr:Id Timestamp --id-attr:Id Body "
                 "--node-xpath \"/*[local-name()='Envelope']/*[local-name()='Header']/*[local-name()='Security']"
                 "/*[local-name()='Signature']\" " + f);
  }

  // The exclusive canonical form of a standalone document, by xmllint.
  static std::string ExcC14N(const std::string& doc) {
    std::string f = *dir_ + "/c14n.xml";
    std::ofstream(f) << doc;
    // The exit status is dropped, but Shell merges in the error output, so a complaint from
    // xmllint becomes part of the text and breaks the comparison with it.
    return Shell("xmllint --exc-c14n " + f).second;
  }

  static SimServer* sim_;
  static std::string* dir_;
  soap::ClientPtr sdk_;
  std::shared_ptr<Client> sts_;
  Certificate cert_;
};
SimServer* StsTest::sim_ = nullptr;
std::string* StsTest::dir_ = nullptr;

// Follows one key through two signed messages: the token request, signed with the certificate in
// its header, and the login, signed with the same key but pointing at the token instead. KeyID
// ties the two together.
TEST_F(StsTest, HolderOfKeyTokenLoginVerifiesWithXmlsec) {
  auto signer = sts_->Issue(Bg(), TokenRequest{.Certificate = cert_, .Renewable = true, .Delegatable = true});
  ASSERT_TRUE(signer) << signer.error().Text();
  // An XML ID may not begin with a digit, hence the leading underscore.
  EXPECT_TRUE((*signer)->KeyID.starts_with("_"));
  EXPECT_NE((*signer)->Token.find("holder-of-key"), std::string::npos);
  EXPECT_GT((*signer)->Life.Expires, (*signer)->Life.Created);

  // The token request: signed by the key, the certificate travels in the header.
  auto rst = Requests("RequestSecurityToken");
  ASSERT_EQ(rst.size(), 1u);
  std::string doc = rst[0]["body"];
  // The SOAPAction value is logged with its surrounding quotes, which belong to the header's text.
  EXPECT_EQ(rst[0]["soapAction"], "\"http://docs.oasis-open.org/ws-sx/ws-trust/200512/RST/Issue\"");
  EXPECT_TRUE(rst[0]["operationID"].is_null() || rst[0]["operationID"] == "");
  EXPECT_NE(doc.find("<wsse:BinarySecurityToken "), std::string::npos);
  EXPECT_NE(doc.find("<KeyType>http://docs.oasis-open.org/ws-sx/ws-trust/200512/PublicKey</KeyType>"), std::string::npos);
  // UseKey names the signature by its Id, and the same KeyID must turn up as the Id of the login's
  // signature below.
  EXPECT_NE(doc.find("<UseKey Sig=\"" + (*signer)->KeyID + "\"></UseKey>"), std::string::npos);
  // A first request has no token to carry yet; an assertion appears only in ActAs and renewal
  // requests.
  EXPECT_EQ(doc.find("<saml2:Assertion"), std::string::npos);
  auto [rc1, out1] = Verify(doc);
  EXPECT_EQ(rc1, 0) << out1 << doc;

  // The token login: accepted by the server, and its envelope verifies.
  auto api = zyvo25::NewClient(Bg(), sdk_);
  ASSERT_TRUE(api);
  session::Manager m(*api);
  // The signer travels in the context's header, so LoginByToken needs no argument for it. Bg()
  // itself stays unsigned.
  auto ctx = soap::WithHeader(Bg(), soap::ContextHeader{.header = {}, .signer = *signer});
  auto st = m.LoginByToken(ctx);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(m.UserSession()->UserName, "zelc-ext@tarvik.local");
  std::string login = Requests("LoginByToken")[0]["body"];
  // Here the key is identified by the assertion's ID, not by a certificate in the header as in the
  // token request.
  EXPECT_NE(login.find("<wsse:KeyIdentifier ValueType=\"http://docs.oasis-open.org/wss/oasis-wss-saml-token-profile-1.1#SAMLID\">"),
            std::string::npos);
  EXPECT_NE(login.find("<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"" + (*signer)->KeyID + "\">"),
            std::string::npos);
  auto [rc2, out2] = Verify(login);
  EXPECT_EQ(rc2, 0) << out2 << login;

  // A tampered body no longer verifies: the oracle is not a rubber stamp.
  std::string bad = login;
  // 22 is the length of the searched element: 8 for the opening tag, 5 for en_US and 9 for the
  // closing tag. Were the element absent, find would give npos and replace would throw, so the
  // check can't pass on an unchanged body.
  bad.replace(bad.find("<locale>en_US</locale>"), 22, "<locale>de_DE</locale>");
  EXPECT_NE(Verify(bad).first, 0);
}

// With a user name and password the token is a bearer token: the request carries credentials
// instead of a signature, and so has no UseKey that would refer to one.
TEST_F(StsTest, BearerTokenAndFailures) {
  auto signer = sts_->Issue(Bg(), TokenRequest{.Userinfo = UserInfo{"administrator@tarvik.local", "Sim-Admin-1!"}});
  ASSERT_TRUE(signer) << signer.error().Text();
  std::string doc = Requests("RequestSecurityToken")[0]["body"];
  EXPECT_NE(doc.find("<wsse:UsernameToken><wsse:Username>administrator@tarvik.local</wsse:Username>"), std::string::npos);
  EXPECT_NE(doc.find("/Bearer</KeyType>"), std::string::npos);
  EXPECT_EQ(doc.find("<ds:Signature"), std::string::npos);
  EXPECT_EQ(doc.find("<UseKey"), std::string::npos);
  // Unsigned, the request element is the typed writer's text of the
  // request's records: it stands alone with its namespaces, is its own
  // exclusive canonical form, and leaves out what is empty.
  struct Case {
    bool renewable, delegatable;
    std::string middle;  // between the lifetime and the key type
  };
  // Renewing is written even when it is false, while Delegatable is left out entirely when false.
  const Case cases[] = {
      {false, false, "<Renewing Allow=\"false\" OK=\"false\"></Renewing>"},
      {true, true, "<Renewing Allow=\"true\" OK=\"false\"></Renewing><Delegatable>true</Delegatable>"},
  };
  const std::string wsu = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.middle);
    auto issued = sts_->Issue(Bg(), TokenRequest{.Userinfo = UserInfo{"administrator@tarvik.local", "Sim-Admin-1!"},
                                                 .Renewable = c.renewable, .Delegatable = c.delegatable});
    ASSERT_TRUE(issued) << issued.error().Text();
    // Each pass adds a request to the log, after the one sent at the top of the test, so the
    // newest is taken from the back.
    std::string sent = Requests("RequestSecurityToken").back()["body"];
    // The space after the name keeps the search from stopping at a longer element name that begins
    // the same way.
    size_t from = sent.find("<RequestSecurityToken "), to = sent.find("</RequestSecurityToken>");
    ASSERT_NE(from, std::string::npos) << sent;
    ASSERT_NE(to, std::string::npos) << sent;
    // 23 is the length of the closing tag: 20 letters and 3 characters of markup. The cut thus
    // includes the tag.
    std::string req = sent.substr(from, to + 23 - from);
    EXPECT_EQ(ExcC14N(req), req);
    // Lifts a timestamp out of the request so that the expected text below can contain it. The 11
    // covers the markup around the tag name and namespace: 1 for the opening bracket, 8 for the
    // xmlns part up to its quote, 2 for the closing quote and bracket. 24 is the width of a time
    // such as 2023-11-14T22:13:20.123Z.
    auto time = [&](const std::string& tag) {
      size_t p = req.find("<" + tag + " xmlns=\"" + wsu + "\">");
      return p == std::string::npos ? std::string() : req.substr(p + tag.size() + wsu.size() + 11, 24);
    };
    EXPECT_EQ(req, "<RequestSecurityToken xmlns=\"http://docs.oasis-open.org/ws-sx/ws-trust/200512\"><TokenType>"
                   "urn:oasis:names:tc:SAML:2.0:assertion</TokenType><RequestType>"
                   "http://docs.oasis-open.org/ws-sx/ws-trust/200512/Issue</RequestType><Lifetime><Created xmlns=\"" +
                       wsu + "\">" + time("Created") + "</Created><Expires xmlns=\"" + wsu + "\">" + time("Expires") +
                       "</Expires></Lifetime>" + c.middle +
                       "<KeyType>http://docs.oasis-open.org/ws-sx/ws-trust/200512/Bearer</KeyType>"
                       "</RequestSecurityToken>");
    // The times were copied from the request itself, so the comparison above can't judge them.
    // This shows that one was found and that it has the expected 24 characters in UTC.
    EXPECT_TRUE(time("Created").ends_with("Z")) << req;
  }

  // Texts put into the request are escaped: a name with markup is a wrong
  // name for the server, not a broken request.
  auto evil = sts_->Issue(Bg(), TokenRequest{.Userinfo = UserInfo{"a</wsse:Username><x>&\"", "p<"}});
  // The name would close its own element early if it were written raw. An authentication fault
  // shows that the server could still parse the request and read the name as text.
  ASSERT_FALSE(evil);
  EXPECT_EQ(evil.error().Text(), "ns0:FailedAuthentication: Authenticate failed: invalid user name or password.");

  auto none = sts_->Issue(Bg(), TokenRequest{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "one of TokenRequest Certificate or Userinfo is required");
}

// Rebuilds the text that SignRequest signs and lets openssl check the signature over it, so a
// change in the order, case or separators of the signed fields fails here.
TEST_F(StsTest, SignedHttpRequestVerifiesWithOpenssl) {
  auto signer = sts_->Issue(Bg(), TokenRequest{.Certificate = cert_});
  ASSERT_TRUE(signer);
  // The host is signed in lower case and an IPv6 address keeps its brackets. A URL without a port
  // is signed with 80, for https as well as http. The first URL's query is not part of the signed
  // text, which has only /rest/x.
  struct Case {
    std::string url;
    std::string host;  // as signed
    std::string port;
  } cases[] = {{"https://Appliance.Example:5480/rest/x?y=1", "appliance.example", "5480"},
               {"https://[FE80::1]/rest/x", "[fe80::1]", "80"},
               {"http://10.0.0.1/rest/x", "10.0.0.1", "80"}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.url);
    soap::HttpRequest r;
    r.Method = "POST";
    r.URL = tc.url;
    r.Body = "{\"a\":1}";
    ASSERT_TRUE((*signer)->SignRequest(r));
    std::string h = r.Headers.Get("Authorization");
    ASSERT_TRUE(h.starts_with("SIGN token=\""));
    // Returns the quoted value that follows the name, or an empty string when there is none.
    // Searching for the equals sign and quote too keeps signature from matching signature_alg; the
    // 2 added below skips those two characters.
    auto part = [&](const std::string& name) {
      size_t p = h.find(name + "=\"");
      if (p == std::string::npos) return std::string();
      p += name.size() + 2;
      return h.substr(p, h.find('"', p) - p);
    };
    EXPECT_EQ(part("signature_alg"), "RSA-SHA256");
    std::string nonce = part("nonce");
    // Decodes a header value into a file of that name. The -A option makes openssl read the base64
    // as one line, however long it is.
    auto b64file = [&](const std::string& name, const std::string& b64) {
      std::ofstream(*dir_ + "/" + name + ".b64") << b64 << "\n";
      return Shell("openssl base64 -d -A -in " + *dir_ + "/" + name + ".b64 -out " + *dir_ + "/" + name).first;
    };
    ASSERT_EQ(b64file("sig", part("signature")), 0);
    ASSERT_EQ(b64file("hash", part("bodyhash")), 0);
    // The signed text holds the hash as raw bytes, not as the base64 of the header, so both the
    // read and the later write use binary mode.
    std::string hash = Read(*dir_ + "/hash");
    // One field per line, with a newline after the last too. For the first case that is the nonce,
    // POST, /rest/x, appliance.example, 5480 and the hash. The hash comes from the header, so the
    // body itself is not checked here; the next test changes a body for that.
    std::string signedText = nonce + "\nPOST\n/rest/x\n" + tc.host + "\n" + tc.port + "\n" + hash + "\n";
    std::ofstream(*dir_ + "/signed.txt", std::ios::binary) << signedText;
    // The verify step wants a bare public key, so it is first extracted from the certificate.
    ASSERT_EQ(Shell("openssl x509 -in " + *dir_ + "/cert.pem -pubkey -noout > " + *dir_ + "/pub.pem").first, 0);
    auto [rc, out] = Shell("openssl dgst -sha256 -verify " + *dir_ + "/pub.pem -signature " + *dir_ + "/sig " + *dir_ +
                         "/signed.txt");
    EXPECT_EQ(rc, 0) << out;
  }
  // A bearer signer sets only the token part.
  Signer bearer;
  bearer.Token = "<t/>";
  soap::HttpRequest r;
  r.URL = "https://x/";
  ASSERT_TRUE(bearer.SignRequest(r));
  // The header's parts are separated by commas, so a header without one has the token alone.
  EXPECT_EQ(r.Headers.Get("Authorization").find(","), std::string::npos);
}

TEST_F(StsTest, SimulatorRefusesBadSignatures) {
  auto signer = sts_->Issue(Bg(), TokenRequest{.Certificate = cert_});
  ASSERT_TRUE(signer);
  // Signs a fresh request, lets the case alter it after signing, sends it and returns the HTTP
  // status. A 401 also reaches the handler and Do still succeeds, which is why the status is read
  // there and not from an error.
  auto send = [&](const std::function<void(soap::HttpRequest&)>& tamper) {
    soap::HttpRequest r;
    r.Method = "POST";
    r.URL = sim_->Info().httpsUrl + "/sdk/zyvoServiceVersions.xml";
    r.Body = "payload";
    EXPECT_TRUE((*signer)->SignRequest(r));
    tamper(r);
    int status = 0;
    EXPECT_TRUE(sdk_->Do(Bg(), std::move(r), [&](soap::HttpResponse& resp) {
      status = resp.StatusCode;
      return zelc::Ok();
    }));
    return status;
  };
  struct Case {
    const char* name;
    std::function<void(soap::HttpRequest&)> tamper;
    bool accepted;
  } cases[] = {
      {"as signed", [](soap::HttpRequest&) {}, true},
      {"body changed", [](soap::HttpRequest& r) { r.Body = "other"; }, false},
      {"path changed", [](soap::HttpRequest& r) { r.URL += "x"; }, false},
      {"signature of another request",
       [&](soap::HttpRequest& r) {
         // A genuine signature by the same key, but over a GET without the body. Only the
         // signature value is moved across, so the header stays well formed and the rest of it
         // still describes the first request.
         soap::HttpRequest o;
         o.Method = "GET";
         o.URL = r.URL;
         ASSERT_TRUE((*signer)->SignRequest(o));
         std::string h = r.Headers.Get("Authorization");
         std::string oh = o.Headers.Get("Authorization");
         auto sig = [](const std::string& v) {
           // 11 is the length of the searched text, up to and including the opening quote. The
           // pair is the position and length of the value, as replace and substr take them.
           size_t p = v.find("signature=\"") + 11;
           return std::make_pair(p, v.find('"', p) - p);
         };
         auto [p1, n1] = sig(h);
         auto [p2, n2] = sig(oh);
         h.replace(p1, n1, oh.substr(p2, n2));
         r.Headers.Set("Authorization", h);
       },
       false},
      {"holder-of-key token without signature",
       [&](soap::HttpRequest& r) {
         std::string h = r.Headers.Get("Authorization");
         // Cutting at the first comma leaves the token part only, the form a bearer signer
         // produces; a holder-of-key token must not pass that way.
         r.Headers.Set("Authorization", h.substr(0, h.find(',')));
       },
       false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    int st = send(tc.tamper);
    // Only 401 counts as a refusal; any other status is taken as accepted.
    EXPECT_EQ(st == 401, !tc.accepted) << st;
  }
  // A bearer token needs no signature.
  auto bearer = sts_->Issue(Bg(), TokenRequest{.Userinfo = UserInfo{"administrator@tarvik.local", "Sim-Admin-1!"}});
  ASSERT_TRUE(bearer);
  soap::HttpRequest r;
  r.URL = sim_->Info().httpsUrl + "/sdk/zyvoServiceVersions.xml";
  ASSERT_TRUE((*bearer)->SignRequest(r));
  int status = 0;
  ASSERT_TRUE(sdk_->Do(Bg(), std::move(r), [&](soap::HttpResponse& resp) {
    status = resp.StatusCode;
    return zelc::Ok();
  }));
  EXPECT_EQ(status, 200);
}

// Tokens inside a signed request travel as received and are signed in
// their canonical form: an ActAs request and the renewal of its token both
// verify, and the tokens read back to their own canonical text.
TEST_F(StsTest, ActAsAndRenewedTokensVerifyWithXmlsec) {
  auto first = sts_->Issue(Bg(), TokenRequest{.Certificate = cert_, .Renewable = true, .Delegatable = true});
  ASSERT_TRUE(first) << first.error().Text();
  std::vector<std::string> logged;
  // Collects log lines, so that the test can show that well-formed tokens log nothing and a broken
  // one logs exactly one line.
  SetStdLogOutput([&](std::string_view l) { logged.emplace_back(l); });
  auto acting = sts_->Issue(Bg(), TokenRequest{.Certificate = cert_, .Renewable = true, .Delegatable = true,
                                               .ActAs = true, .Token = (*first)->Token});
  ASSERT_TRUE(acting) << acting.error().Text();
  auto rst = Requests("RequestSecurityToken");
  ASSERT_EQ(rst.size(), 2u);
  std::string doc = rst[1]["body"];
  // ActAs is in the 200802 namespace although the request around it uses 200512. The token follows
  // as it was received, with its own prefix.
  EXPECT_NE(doc.find("<wst:ActAs xmlns:wst=\"http://docs.oasis-open.org/ws-sx/ws-trust/200802\"><saml2:Assertion"),
            std::string::npos);
  auto [rc1, out1] = Verify(doc);
  EXPECT_EQ(rc1, 0) << out1 << doc;

  // The delegated token names its delegate in a typed condition.
  Assertion a;
  ASSERT_TRUE(Unmarshal((*acting)->Token, &a));
  // The typed reading, written back out, must equal what xmllint makes of the raw token. A field
  // lost or reordered in the reading would show here.
  EXPECT_EQ(C14N(a), ExcC14N((*acting)->Token));
  EXPECT_EQ(a.Subject.NameID.ID, "zelc-ext@tarvik.local");
  ASSERT_TRUE(a.Conditions.ProxyRestriction);
  EXPECT_EQ(a.Conditions.ProxyRestriction->Count, 10);
  ASSERT_EQ(a.Conditions.Condition.size(), 2u);
  // As gives null when the condition is of another type, so these two lines also fix the order:
  // the delegate first, the renewal second.
  const auto* del = a.Conditions.Condition[0].As<wire::DelegateRestriction>();
  const auto* ren = a.Conditions.Condition[1].As<wire::RenewRestriction>();
  ASSERT_NE(del, nullptr);
  ASSERT_NE(ren, nullptr);
  EXPECT_EQ(del->Delegate.NameID.ID, "zelc-ext@tarvik.local");
  EXPECT_EQ(ren->Count, 10);

  // Its renewal: the renew target is the token, signed by the same key.
  TokenRequestBody body;
  // Issue only makes issue requests, so the renewal is assembled by hand and sent through
  // RoundTrip.
  body.Req.TokenType = sts_->SoapClient->Namespace;
  body.Req.RequestType = std::string(kWST) + "/Renew";
  auto now = std::chrono::system_clock::now();
  body.Req.LifetimeTexts = std::make_pair(FormatTime(now), FormatTime(now + std::chrono::minutes(5)));
  // Must be the KeyID of the signer set below, since it names the signature that signer will
  // write.
  body.Req.UseKeySig = (*acting)->KeyID;
  body.Req.RenewTarget = (*acting)->Token;
  soap::ContextHeader h;
  // Action turns the request type .../Renew into .../RST/Renew; the quotes are added here because
  // they are part of the header's value.
  h.header.Action = "\"" + body.Req.Action() + "\"";
  h.signer = *acting;
  TokenRequestBody res;
  ASSERT_TRUE(sts_->RoundTrip(soap::WithHeader(Bg(), h), body, res));
  ASSERT_NE(res.Assertion(), nullptr);
  Assertion renewed;
  ASSERT_TRUE(Unmarshal(*res.Assertion(), &renewed));
  EXPECT_EQ(C14N(renewed), ExcC14N(*res.Assertion()));
  std::string renewDoc = Requests("RequestSecurityToken")[2]["body"];
  EXPECT_NE(renewDoc.find("<RenewTarget><saml2:Assertion"), std::string::npos);
  auto [rc2, out2] = Verify(renewDoc);
  EXPECT_EQ(rc2, 0) << out2 << renewDoc;
  EXPECT_TRUE(logged.empty());

  // A token that does not read is logged and canonicalised as far as read.
  RequestSecurityToken broken = body.Req;
  // Leaves ActAs as the only token in the copy, so the single log line expected below can come
  // from nowhere else.
  broken.RenewTarget.reset();
  // Cut off inside the start tag of Issuer: the assertion's own start tag is complete and can
  // still be read.
  broken.ActAs = "<saml2:Assertion xmlns:saml2=\"urn:oasis:names:tc:SAML:2.0:assertion\" ID=\"_1\"><saml2:Issuer";
  std::string canonical = broken.C14N();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("decode ActAs: ")) << logged[0];
  EXPECT_NE(canonical.find("<saml2:Assertion xmlns:saml2=\"urn:oasis:names:tc:SAML:2.0:assertion\" ID=\"_1\""),
            std::string::npos);
  // String keeps the broken token exactly as given, while C14N above could write only what had
  // been read.
  EXPECT_NE(broken.String().find(*broken.ActAs), std::string::npos);
  // The hook refers to logged, a local variable, and must not outlive it.
  SetStdLogOutput(nullptr);
}

// A token whose lifetime does not parse comes back with the error.
TEST_F(StsTest, UnreadableLifetimeReturnsTheSignerWithTheError) {
  // Just enough of an assertion to be carried through; the test is about the lifetime beside it.
  std::string token = "<saml2:Assertion xmlns:saml2=\"urn:oasis:names:tc:SAML:2.0:assertion\" ID=\"_x\"></saml2:Assertion>";
  // Created is no timestamp while Expires is a valid one, so the failure has a single cause.
  std::string answer =
      "<?xml version=\"1.0\"?><S:Envelope xmlns:S=\"http://schemas.xmlsoap.org/soap/envelope/\"><S:Body>"
      "<wst:RequestSecurityTokenResponseCollection xmlns:wst=\"http://docs.oasis-open.org/ws-sx/ws-trust/200512\">"
      "<wst:RequestSecurityTokenResponse><wst:Lifetime>"
      "<wsu:Created xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\">"
      "yesterday</wsu:Created>"
      "<wsu:Expires xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\">"
      "2030-01-01T00:00:00.000Z</wsu:Expires></wst:Lifetime>"
      "<wst:RequestedSecurityToken>" + token + "</wst:RequestedSecurityToken>"
      "</wst:RequestSecurityTokenResponse></wst:RequestSecurityTokenResponseCollection></S:Body></S:Envelope>";
  // The canned answer has status 200, so the client takes it as a normal reply and gets as far as
  // reading the lifetime.
  ASSERT_TRUE(sim_->Control("http_status", json{{"path", "/sts/STSService/tarvik.local"}, {"status", 200},
                                                {"body", answer}}.dump()));
  auto s = sts_->Issue(Bg(), TokenRequest{.Certificate = cert_});
  ASSERT_FALSE(s);
  // The error carries the signer as its payload, so a caller can still use the issued token. The
  // token must be the received text, and the KeyID must be filled in.
  const auto* issued = s.error().Payload<IssuedSigner>();
  ASSERT_NE(issued, nullptr) << s.error().Text();
  ASSERT_NE(issued->signer, nullptr);
  EXPECT_EQ(issued->signer->Token, token);
  EXPECT_FALSE(issued->signer->KeyID.empty());
}

TEST(StsTextTest, RequestTextsAndTimes) {
  RequestSecurityToken r;
  // The trailing slash must not count as an empty last segment: .../Issue/ gives .../RST/Issue.
  r.RequestType = std::string(kWST) + "/Issue/";
  EXPECT_EQ(r.Action(), std::string(kWST) + "/RST/Issue");
  // 1700000000 seconds after the epoch is 22:13:20 on that day, and the remaining 123 milliseconds
  // become the fraction. ParseTime below must give back the same count.
  EXPECT_EQ(FormatTime(std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123))),
            "2023-11-14T22:13:20.123Z");
  auto t = ParseTime("2023-11-14T22:13:20.123Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count(), 1700000000123);
  EXPECT_TRUE(NewID().starts_with("_"));
  // The underscore and 36 characters after it.
  EXPECT_EQ(NewID().size(), 37u);
  EXPECT_TRUE(IsIPv6("fe80::1"));
  // An IPv4 address mapped into IPv6 counts as IPv4, although its text has colons.
  EXPECT_FALSE(IsIPv6("::ffff:10.0.0.1"));
  EXPECT_FALSE(IsIPv6("10.0.0.1"));
  EXPECT_FALSE(IsIPv6("host"));
}

}  // namespace
}  // namespace kalto::sts
