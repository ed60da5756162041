#include "server/util/kaltoclient/kaltoclient.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <atomic>
#include <charconv>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "server/util/crypto/crypto.h"
#include "server/util/file/file.h"
#include "server/util/kaltoclient/kaltolib/lookup/lookup.h"
#include "server/util/quarnurl/quarnurl.h"
#include "tests/fakes/fakes.h"
#include "tests/sim/sim_server.h"
#include "tests/testutil/testutil.h"

namespace zelc::util::kaltoclient {
namespace {

using json = nlohmann::json;
using testsim::SimServer;

const Context& Bg() {
  static const Context c = Context::Background();
  return c;
}

class PoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = SimServer::Start();
    ASSERT_TRUE(s) << s.error().Text();
    sim_ = s->release();
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(sim_->Control("reset"));
    ConfigurePool(PoolSettings{});
    quarnurl::ResetForTest(false);
  }
  void TearDown() override { ReleaseAll(Bg()); }
  static Connection Conn(std::string name, std::string user = "administrator@tarvik.local",
                         std::string password = "Sim-Admin-1!") {
    Connection c;
    c.Name = std::move(name);
    c.Auth = "password";
    c.Host = sim_->Info().host;
    c.Port = sim_->Info().httpsPort;
    c.Username = std::move(user);
    c.Password = crypto::Sensitive(std::move(password));
    c.Certificate = sim_->Info().certPem;  // checked against the peer's certificate
    return c;
  }
  static size_t Count(std::string_view method) {
    return json::parse(*sim_->Control("requests", json{{"method", method}}.dump())).size();
  }

  static SimServer* sim_;
};
SimServer* PoolTest::sim_ = nullptr;

TEST_F(PoolTest, EqualConnectionsShareOneSession) {
  auto a = Get(Bg(), Conn("deploy"));
  ASSERT_TRUE(a) << a.error().Text();
  auto b = Get(Bg(), Conn("precheck"));
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(UseCount(*a), 2);
  EXPECT_EQ(Count("Login"), 1u);
  EXPECT_EQ((*a)->API()->SoapClient->Version, "9.1.0.0");
  auto other = Get(Bg(), Conn("x", "svc-zelc@tarvik.local", "Sim-Svc-1!"));
  ASSERT_TRUE(other) << other.error().Text();
  EXPECT_NE(*other, *a);
  Release(Bg(), *a);
  Release(Bg(), *b);
  Release(Bg(), *other);
  EXPECT_EQ(UseCount(*a), 0);
  // Idle entries are revived without a login.
  auto again = Get(Bg(), Conn("later"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *a);
  EXPECT_EQ(Count("Login"), 2u);
  Release(Bg(), *again);
  EXPECT_EQ(Conn("n").String(), "conn:[n(password), " + sim_->Info().host + ":" + std::to_string(sim_->Info().httpsPort) + "]");
}

// The count of users that a pool log line names ("client(active:N, ...").
std::optional<int> Active(const std::string& line) {
  constexpr std::string_view kHead = "client(active:";
  auto at = line.find(kHead);
  if (at == std::string::npos) return std::nullopt;
  int n = 0;
  const char* b = line.data() + at + kHead.size();
  auto [end, ec] = std::from_chars(b, line.data() + line.size(), n);
  if (ec != std::errc() || *end != ',') return std::nullopt;
  return n;
}

// Callers on threads of their own share one client: each Get and Release
// counts under the pool's lock, and the log lines they write name the count.
TEST_F(PoolTest, OneClientGotAndReleasedFromManyThreads) {
  auto held = Get(Bg(), Conn("held"));
  ASSERT_TRUE(held) << held.error().Text();
  constexpr int kThreads = 4, kRounds = 25;
  std::atomic<int> failed{0};
  fakes::LogCapture log;
  {
    std::vector<std::jthread> callers;
    for (int t = 0; t < kThreads; ++t) {
      callers.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          auto c = Get(Bg(), Conn("caller" + std::to_string(t)));
          if (!c || *c != *held) {
            ++failed;
            return;
          }
          Release(Bg(), *c);
        }
      });
    }
  }
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(UseCount(*held), 1);
  EXPECT_EQ(Count("Login"), 1u);
  // Each reuse names the count it raised, each release the count it left,
  // as the lock saw them: between one holder and the next time it is the
  // only one, the count climbs to each level as often as it comes down
  // from it.
  std::map<int, int> raisedTo, loweredTo;
  for (const auto& l : log.Lines()) {
    auto n = Active(l.msg);
    if (l.msg.starts_with("Get KALTO client: client(") && l.msg.ends_with(" reused")) {
      ASSERT_TRUE(n) << l.msg;
      EXPECT_GE(*n, 2) << l.msg;
      EXPECT_LE(*n, kThreads + 1) << l.msg;
      ++raisedTo[*n];
    } else if (l.msg.starts_with("Release KALTO client: client(")) {
      ASSERT_TRUE(n) << l.msg;
      EXPECT_GE(*n, 1) << l.msg;
      EXPECT_LE(*n, kThreads) << l.msg;
      ++loweredTo[*n];
    }
  }
  int gets = 0, releases = 0;
  for (auto [n, times] : raisedTo) {
    gets += times;
    EXPECT_EQ(loweredTo[n - 1], times) << "count " << n;
  }
  for (auto [n, times] : loweredTo) releases += times;
  EXPECT_EQ(gets, kThreads * kRounds);
  EXPECT_EQ(releases, kThreads * kRounds);
  Release(Bg(), *held);
}

TEST_F(PoolTest, LostSessionLogsInOnceAndRepeatsOnce) {
  auto c = Get(Bg(), Conn("t"));
  ASSERT_TRUE(c) << c.error().Text();
  size_t logins = Count("Login"), retrievals = Count("RetrievePropertiesEx");
  ASSERT_TRUE(sim_->Control("fault", R"({"method":"RetrievePropertiesEx","fault":"NotAuthenticated"})"));
  kalto::mo::Folder root;
  auto st = (*c)->RetrieveOne(Bg(), (*c)->API()->ServiceContent.RootFolder, {"name"}, &root);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(Count("Login") - logins, 1u);
  EXPECT_EQ(Count("RetrievePropertiesEx") - retrievals, 2u);
  EXPECT_EQ(root.Name, "Datacenters");
  // A lost session whose login fails too gives the first failure, once.
  ASSERT_TRUE(sim_->Control("fault", R"({"method":"RetrievePropertiesEx","fault":"NotAuthenticated"})"));
  ASSERT_TRUE(sim_->Control("fault", R"({"method":"Login","fault":"InvalidLogin"})"));
  st = (*c)->RetrieveOne(Bg(), (*c)->API()->ServiceContent.RootFolder, {"name"}, &root);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Payload<kalto::soap::SoapFaultError>()->As<kalto::types::NotAuthenticated>(), nullptr);
  Release(Bg(), *c);
}

TEST_F(PoolTest, FailuresAreConnectErrors) {
  struct Case {
    const char* name;
    std::string control, args;
    Connection conn;
    std::string text;
  } cases[] = {
      {"version document missing", "http_status", R"({"path":"/sdk/zyvoServiceVersions.xml","status":404})", Conn("v"),
       "http.Get(/sdk/zyvoServiceVersions.xml): 404 Not Found"},
      {"wrong password", "clear", "{}", Conn("p", "administrator@tarvik.local", "wrong"), "Cannot complete login"},
      {"insecure remote host", "clear", "{}", [] {
         Connection c = Conn("i");
         c.Host = "192.0.2.10";
         c.InsecureSkipVerify = true;
         c.Certificate.clear();
         return c;
       }(), "insecure connection is refused"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(sim_->Control(tc.control, tc.args));
    auto c = Get(Bg(), tc.conn);
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().Is(ErrConnect().Kind()));
    EXPECT_NE(c.error().Text().find(tc.text), std::string::npos) << c.error().Text();
    EXPECT_TRUE(c.error().Text().starts_with("connect(conn:conn:[" + std::string(tc.conn.Name))) << c.error().Text();
    auto conn = errorx::Param<Connection>(c.error(), &ErrConnect(), "conn");
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->Host, tc.conn.Host);
    EXPECT_EQ(PoolSize(), 0u);
  }
}

// A connection marked insecure that names a certificate is pinned to it:
// another server's certificate ends the handshake before any password is
// sent.
TEST_F(PoolTest, InsecureConnectionIsPinnedToItsCertificate) {
  struct Case {
    const char* name;
    std::string cert;
    bool ok;
  } cases[] = {
      {"the server's certificate", sim_->Info().certPem, true},
      {"another certificate", sim_->Info().stsCertPem, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(sim_->Control("reset"));
    Connection conn = Conn("pin");
    conn.InsecureSkipVerify = true;
    conn.Certificate = tc.cert;
    auto c = Get(Bg(), conn);
    EXPECT_EQ(bool(c), tc.ok) << (c ? "" : c.error().Text());
    EXPECT_EQ(Count("Login"), tc.ok ? 1u : 0u);
    if (c) {
      Release(Bg(), *c);
    } else {
      EXPECT_NE(c.error().Text().find("unknown certificate"), std::string::npos) << c.error().Text();
    }
    ReleaseAll(Bg());
  }
}

// A Get that waits for another caller's login of the same connection ends
// with its own context.
TEST_F(PoolTest, WaitingForAnotherLoginEndsWithTheContext) {
  ASSERT_TRUE(sim_->Control("delay", R"({"method":"Login","ms":3000})"));
  Result<ClientPtr> first = Fail("not run");
  std::atomic<bool> firstDone{false};
  std::thread t([&] {
    first = Get(Bg(), Conn("first"));
    firstDone = true;
  });
  // The first Get's entry is in the pool while its login runs.
  while (PoolSize() == 0) std::this_thread::yield();
  auto [ctx, cancel] = WithCancel(Bg());
  cancel();
  auto second = Get(ctx, Conn("second"));
  bool firstDoneThen = firstDone;
  t.join();
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrCanceled)) << second.error().Text();
  EXPECT_TRUE(second.error().Is(ErrConnect().Kind()));
  EXPECT_FALSE(firstDoneThen);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(UseCount(*first), 1);
  Release(Bg(), *first);
}

TEST_F(PoolTest, ReaperLogsOutIdleSessions) {
  ConfigurePool(PoolSettings{.overrideIdleTime = std::chrono::milliseconds(150),
                             .reaperInterval = std::chrono::milliseconds(50)});
  auto c = Get(Bg(), Conn("r"));
  ASSERT_TRUE(c) << c.error().Text();
  auto released = std::chrono::steady_clock::now();
  Release(Bg(), *c);
  // Wait for the logout to reach the server.
  auto deadline = released + std::chrono::seconds(30);
  while (Count("Logout") == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(Count("Logout"), 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - released, std::chrono::milliseconds(150));
  EXPECT_EQ(PoolSize(), 0u);
  // Releasing what is no longer pooled only logs.
  Release(Bg(), *c);
}

TEST(ServiceURLTest, SiblingPaths) {
  EXPECT_EQ(ServiceURL(nullptr, "/lookupservice/sdk"), "");
  kalto::zyvo25::Client c;
  c.SoapClient = *kalto::soap::NewClient("http://localhost:1080/external-tp/http1/kr.example/443/AB12/sdk", false);
  EXPECT_EQ(ServiceURL(&c, "/lookupservice/sdk"), "http://localhost:1080/external-tp/http1/kr.example/443/AB12/lookupservice/sdk");
}

// The sidecar stand-in of the simulator on a unix socket under the file
// root, where the service looks for the sidecar's socket.
class SidecarPoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new testutil::TempDir();
    std::string sock = *root_ / "var/run/envoy-system-proxy/https_proxy";
    auto s = SimServer::Start({.args = {"--sidecar-socket", sock}});
    ASSERT_TRUE(s) << s.error().Text();
    sim_ = s->release();
  }
  static void TearDownTestSuite() {
    delete sim_;
    delete root_;
  }
  void SetUp() override {
    ASSERT_TRUE(sim_->Control("reset"));
    ConfigurePool(PoolSettings{});
    util::file::SetRoot(root_->path().string());
    quarnurl::ResetForTest(true);
  }
  void TearDown() override {
    ReleaseAll(Bg());
    quarnurl::ResetForTest();
    util::file::SetRoot("");
  }
  static Connection Conn(std::string cert, bool insecure) {
    Connection c;
    c.Name = "sidecar";
    c.Auth = "password";
    c.Host = sim_->Info().host;
    c.Port = sim_->Info().httpsPort;
    c.Username = "administrator@tarvik.local";
    c.Password = crypto::Sensitive("Sim-Admin-1!");
    c.InsecureSkipVerify = insecure;
    c.Certificate = std::move(cert);
    return c;
  }
  static json Seen() { return json::parse(*sim_->Control("sidecar", R"({"clear":true})")); }

  static testutil::TempDir* root_;
  static SimServer* sim_;
};
testutil::TempDir* SidecarPoolTest::root_ = nullptr;
SimServer* SidecarPoolTest::sim_ = nullptr;

// With the sidecar a password connection dials its socket, the remote and
// its trust rule in the path and the expected certificate in the header;
// without it the connection goes straight to the server.
TEST_F(SidecarPoolTest, PasswordConnectionsTravelThroughTheSidecar) {
  struct Case {
    const char* name;
    bool sidecar;
    std::string cert;
    bool insecure;
    std::string mode;  // empty: straight to the server
    bool ok;
  } cases[] = {
      {"certificate", true, sim_->Info().certPem, false, "external-cert", true},
      {"system authorities", true, "", false, "external-ca", true},
      {"insecure, trusted by the sidecar", true, "", true, "external-ca", true},
      {"another certificate", true, sim_->Info().stsCertPem, false, "external-cert", false},
      {"no sidecar", false, sim_->Info().certPem, false, "", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    quarnurl::ResetForTest(tc.sidecar);
    Seen();
    auto c = Get(Bg(), Conn(tc.cert, tc.insecure));
    ASSERT_EQ(bool(c), tc.ok) << (c ? "" : c.error().Text());
    json seen = Seen();
    if (tc.mode.empty()) {
      EXPECT_TRUE(seen.empty()) << seen.dump();
    } else {
      ASSERT_FALSE(seen.empty());
      for (const auto& r : seen) {
        if (r["method"] == "HEAD") continue;  // the sidecar's trust check
        EXPECT_EQ(r["mode"], tc.mode);
        EXPECT_EQ(r["host"], sim_->Info().host);
        EXPECT_EQ(r["port"], std::to_string(sim_->Info().httpsPort));
        if (tc.cert.empty()) {
          EXPECT_TRUE(r["cert_header"].is_null());
        } else {
          EXPECT_EQ(r["cert_header"], crypto::Base64Encode(*quarnurl::CertificateDER(tc.cert)));
        }
      }
      EXPECT_EQ(seen.back()["path"], "/sdk") << seen.dump();
    }
    if (!c) continue;
    // The lookup client beside it travels the same way.
    auto lc = kaltolib::lookup::NewClient(Bg(), *(*c)->API());
    ASSERT_TRUE(lc) << lc.error().Text();
    json more = Seen();
    if (tc.mode.empty()) {
      EXPECT_TRUE(more.empty());
    } else {
      ASSERT_EQ(more.size(), 1u) << more.dump();
      EXPECT_EQ(more[0]["path"], "/lookupservice/sdk");
      EXPECT_EQ(more[0]["mode"], tc.mode);
    }
    Release(Bg(), *c);
    ReleaseAll(Bg());
  }
}

}  // namespace
}  // namespace zelc::util::kaltoclient
