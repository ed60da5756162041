#include "server/util/kaltoclient/kaltoclient.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "tests/sim/sim_server.h"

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

}  // namespace
}  // namespace zelc::util::kaltoclient
