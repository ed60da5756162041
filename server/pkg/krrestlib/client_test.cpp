/*
 * Runs the session-oriented REST client end to end against one simulated server shared by the
 * suite. A signer callback obtains a holder-of-key token from the simulator's token service, the
 * client trades it for an API session, and the tests then read the simulator's own record of
 * requests and live sessions to see what was really sent. Control calls reset the simulator before
 * each test, expire sessions and plant HTTP statuses on chosen paths. Renewal is covered both in
 * sequence and with two threads that are made to overlap.
 */
#include "server/pkg/krrestlib/client.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <condition_variable>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/sim/sim_server.h"
#include "tests/testutil/testutil.h"

namespace zelc::krrestlib {
namespace {

using json = nlohmann::json;

// The simulator and a holder-of-key certificate, shared by the suite.
class RestClientTest : public ::testing::Test {
 protected:
  // Needs an openssl command on the path: it writes a key and a self-signed certificate into the
  // temporary directory, and Signers reads both back for each token. The suite owns both pointers
  // until TearDownTestSuite.
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir;
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=zelc-ext -keyout " + (*dir_ / "key.pem") +
                      " -out " + (*dir_ / "cert.pem") + " 2>&1";
    ASSERT_EQ(WEXITSTATUS(std::system(cmd.c_str())), 0);
    auto s = testsim::SimServer::Start();
    ASSERT_TRUE(s) << s.error().Text();
    sim_ = s->release();
  }
  static void TearDownTestSuite() {
    delete sim_;
    delete dir_;
  }
  // The tests compare exact request counts, so each one has to start from a reset simulator.
  void SetUp() override { ASSERT_TRUE(sim_->Control("reset")); }

  // Issues a holder-of-key token from the simulator's token service.
  static GetSignerFunc Signers(int* count = nullptr) {
    // The lambda keeps the bare count pointer, so the caller's counter must outlive the client
    // holding this callback. Each run adds one, which tells a test how many tokens were asked for.
    return [count](const Context& ctx) -> Result<std::shared_ptr<kalto::sts::Signer>> {
      if (count) ++*count;
      auto sc = *kalto::soap::NewClient(sim_->SdkUrl(), true);
      kalto::sts::Client sts(sc->NewServiceClient("/sts/STSService/tarvik.local", "oasis:names:tc:SAML:2.0:assertion"));
      auto cert = kalto::sts::Certificate::FromPEM(testutil::ReadFile(*dir_ / "cert.pem"),
                                                   testutil::ReadFile(*dir_ / "key.pem"));
      if (!cert) return Fail(cert.error());
      kalto::sts::TokenRequest req;
      req.Certificate = *cert;
      req.Renewable = true;
      return sts.Issue(ctx, req);
    };
  }
  static SessionOrientedClient NewSOC(const GetSignerFunc& f) {
    auto sc = CreateSoapClient(Context(), true, sim_->Info().host, std::to_string(sim_->Info().httpsPort));
    EXPECT_TRUE(sc);
    return SessionOrientedClient(Client(*sc), f);
  }
  static json Requests(const std::string& path) {
    json out = json::array();
    for (auto& r : json::parse(*sim_->Control("rest_requests")))
      if (r["path"] == path) out.push_back(r);
    return out;
  }
  static json Sessions() { return json::parse(*sim_->Control("rest_sessions")); }

  static testsim::SimServer* sim_;
  static testutil::TempDir* dir_;
};
testsim::SimServer* RestClientTest::sim_ = nullptr;
testutil::TempDir* RestClientTest::dir_ = nullptr;

TEST_F(RestClientTest, SessionIsMadeOnFirstUseAndRenewedOnceOn401) {
  Context ctx;
  int signers = 0;
  auto c = NewSOC(Signers(&signers));
  json out;
  ASSERT_TRUE(c.Do(ctx, "POST", "/rest/_sim/whoami", "", nullptr, &out));
  EXPECT_EQ(out["value"]["user"], "zelc-ext@tarvik.local");
  auto made = Requests(std::string(kSessionPath));
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]["auth"], "SIGN");
  EXPECT_EQ(made[0]["contentType"], "application/json");
  EXPECT_EQ(made[0]["accept"], "application/json");
  auto calls = Requests("/rest/_sim/whoami");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["session"], c.SessionID());
  // The token is spent only on creating the session; the ordinary call carries the session ID and
  // no authorization.
  EXPECT_EQ(calls[0]["auth"], "");

  // Reused while the server knows it.
  ASSERT_TRUE(c.Do(ctx, "POST", "/rest/_sim/whoami", "", nullptr, &out));
  EXPECT_EQ(Requests(std::string(kSessionPath)).size(), 1u);

  // Expired at the server: one new session, one repeated call.
  std::string old = c.SessionID();
  ASSERT_TRUE(sim_->Control("rest_sessions", R"({"expire":true})"));
  ASSERT_TRUE(c.Do(ctx, "POST", "/rest/_sim/whoami", "", nullptr, &out));
  EXPECT_EQ(Requests(std::string(kSessionPath)).size(), 2u);
  EXPECT_NE(c.SessionID(), old);
  EXPECT_EQ(out["value"]["session"], c.SessionID());
  // One token for the first session and one for the renewal; the reused call in between asked for
  // none.
  EXPECT_EQ(signers, 2);

  // A 401 on the repeated call too is returned, not renewed again.
  ASSERT_TRUE(sim_->Control("http_status", R"({"path":"/rest/_sim/whoami","status":401,"body":"no","count":2})"));
  // The planted 401 is served twice: the first triggers a renewal, the second meets the repeated
  // call. So a third session and a third token are made although the call as a whole fails.
  auto st = c.Do(ctx, "POST", "/rest/_sim/whoami", "", nullptr, &out);
  ASSERT_FALSE(st);
  ASSERT_NE(AsHTTPFailure(st.error()), nullptr);
  EXPECT_EQ(AsHTTPFailure(st.error())->Code, 401);
  EXPECT_EQ(Requests(std::string(kSessionPath)).size(), 3u);
  EXPECT_EQ(signers, 3);

  // Close deletes the session; the server forgets it.
  std::string last = c.SessionID();
  ASSERT_TRUE(Sessions().contains(last));
  ASSERT_TRUE(c.Close(ctx));
  EXPECT_FALSE(Sessions().contains(last));
  auto del = Requests(std::string(kSessionPath)).back();
  EXPECT_EQ(del["query"], "~action=delete");
  EXPECT_EQ(del["session"], last);
  EXPECT_EQ(c.SessionID(), "");
}

TEST_F(RestClientTest, FailuresAndAnswers) {
  Context ctx;
  auto c = NewSOC(Signers());
  json out;
  ASSERT_TRUE(c.Do(ctx, "POST", "/rest/_sim/whoami", "", nullptr, &out));
  const int sessions = static_cast<int>(Requests(std::string(kSessionPath)).size());

  ASSERT_TRUE(sim_->Control("http_status", R"({"path":"/rest/x","status":404,"body":"not here"})"));
  // The query goes out as given, so the escaped %20 shows up unchanged in the URL of the error
  // text.
  auto st = c.Do(ctx, "GET", "/rest/x", "a=1&b=%20", nullptr, &out);
  ASSERT_FALSE(st);
  const ErrHTTPFailure* f = AsHTTPFailure(st.error());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Code, 404);
  EXPECT_EQ(f->Body, "not here");
  EXPECT_EQ(f->Method, "GET");
  EXPECT_EQ(st.error().Text(), "HTTP request failed; GET, url: " + sim_->Info().httpsUrl + "/rest/x?a=1&b=%20, code: 404, body: 'not here'");
  EXPECT_EQ(static_cast<int>(Requests(std::string(kSessionPath)).size()), sessions);  // no renewal

  ASSERT_TRUE(sim_->Control("http_status", R"({"path":"/rest/y","status":200,"body":""})"));
  // An empty body cannot be parsed into the result that was asked for, so even a 200 gives an
  // error. It is not an HTTP failure, hence the null from AsHTTPFailure. The 204 case passes no
  // result and succeeds.
  st = c.Do(ctx, "POST", "/rest/y", "", nullptr, &out);
  ASSERT_FALSE(st);
  EXPECT_EQ(AsHTTPFailure(st.error()), nullptr);
  ASSERT_TRUE(sim_->Control("http_status", R"({"path":"/rest/y","status":204,"body":""})"));
  EXPECT_TRUE(c.Do(ctx, "POST", "/rest/y", "", nullptr, nullptr));  // no result: the body is not read

  // A renewal that fails keeps the call's error and the stored session.
  auto broken = NewSOC([](const Context&) -> Result<std::shared_ptr<kalto::sts::Signer>> { return Fail("no signer"); });
  // This client has no session yet, so the call stops at the signer and the signer's error comes
  // back as is.
  st = broken.Do(ctx, "POST", "/rest/_sim/whoami", "", nullptr, &out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "no signer");
  EXPECT_EQ(broken.SessionID(), "");

  // Deleting a session the server no longer knows succeeds.
  ASSERT_TRUE(sim_->Control("rest_sessions", R"({"expire":true})"));
  EXPECT_TRUE(c.Close(ctx));
}

TEST_F(RestClientTest, BaseClientURLs) {
  Context ctx;
  struct Case {
    bool secure;
    std::string host, port, want;
    bool insecure;
  } cases[] = {
      {true, "127.0.0.1", "443", "https://127.0.0.1:443", true},
      {true, "localhost", "8443", "https://localhost:8443", true},
      {true, "kr.example", "443", "https://kr.example:443", false},
      {false, "kr.example", "80", "http://kr.example:80", true},
      {true, "fd00::5", "443", "https://[fd00::5]:443", false},
  };
  // The port stays in the URL even when it is the scheme's default, a bare IPv6 host gains
  // brackets, and checking is off for plain http as well as for the two loopback names.
  for (const auto& c : cases) {
    auto sc = CreateSoapClient(ctx, c.secure, c.host, c.port);
    ASSERT_TRUE(sc);
    EXPECT_EQ((*sc)->URL().String(), c.want);
    EXPECT_EQ((*sc)->Insecure(), c.insecure) << c.want;
  }
}

// Two tasks that meet 401 with the same session both make a new one; the
// first to store it wins and the other deletes its own.
TEST_F(RestClientTest, ConcurrentRenewalKeepsOneSession) {
  Context ctx;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  auto base = Signers();
  auto c = NewSOC([&](const Context& cx) {
    {
      // The lock covers only the meeting point and is released before the token is requested, so
      // both renewals run side by side. The 30 second limit ends the wait if only one task ever
      // gets here.
      std::unique_lock l(mu);
      ++arrived;
      cv.notify_all();
      // Both tasks are inside a renewal before either creates its session.
      cv.wait_for(l, std::chrono::seconds(30), [&] { return arrived >= 2; });
    }
    return base(cx);
  });
  json a, b;
  Status sa = Ok(), sb = Ok();
  std::thread t1([&] { sa = c.Do(ctx, "POST", "/rest/_sim/whoami", "", nullptr, &a); });
  std::thread t2([&] { sb = c.Do(ctx, "POST", "/rest/_sim/whoami", "", nullptr, &b); });
  t1.join();
  t2.join();
  ASSERT_TRUE(sa) << sa.error().Text();
  ASSERT_TRUE(sb) << sb.error().Text();
  // The task that lost has made its call with the stored session, so both answers name the same
  // ID.
  EXPECT_EQ(a["value"]["session"], c.SessionID());
  EXPECT_EQ(b["value"]["session"], c.SessionID());
  auto live = Sessions();
  EXPECT_EQ(live.size(), 1u) << live.dump();
  EXPECT_TRUE(live.contains(c.SessionID()));
}

}  // namespace
}  // namespace zelc::krrestlib
