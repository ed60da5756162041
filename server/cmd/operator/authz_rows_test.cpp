// The upgrade's served rows behind the service's two filters, as the wiring
// chains them (authentication with its metadata files and handlers, then
// the authorization table), called over a unix socket with API sessions;
// privileges come from the simulator.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "http/http.h"
#include "quarnrt/protocol/server/endpoints.h"
#include "quarnrt/provider/local/local_provider.h"
#include "quarnrt/security/authn_filter.h"
#include "server/cmd/operator/components.h"
#include "server/cmd/operator/served_api.h"
#include "server/component/quarnauth/sessions.h"
#include "server/localization/localization_testing.h"
#include "server/quarn/korvane/lcm/deployment/migration_upgrade_api.h"
#include "server/quarn/korvane/lcm/deployment/status_api.h"
#include "server/quarn/auth/authz_filter.h"
#include "server/quarn/auth/handlers.h"
#include "server/quarn/auth/session_manager.h"
#include "server/util/kaltoclient/kaltoclient.h"
#include "tests/sim/sim_server.h"
#include "tests/testutil/testutil.h"

namespace zelc::cmd {
namespace {

using namespace std::chrono_literals;
namespace core = ::quarn::core;
namespace dep = quarnapi::korvane::lcm::deployment;
using nlohmann::json;

struct RowStatus : dep::migration_upgrade::StatusProvider {
  zelc::Result<dep::migration_upgrade::StatusInfo> Get(core::ExecutionContext&) override {
    dep::migration_upgrade::StatusInfo s;
    s.Status = dep::common::StatusEnum("PENDING");
    return s;
  }
};
struct RowDowntime : dep::migration_upgrade::PlannedDowntimeProvider {
  zelc::Result<dep::migration_upgrade::PlannedDowntimeInfo> Get(std::int64_t, core::ExecutionContext&) override {
    dep::migration_upgrade::PlannedDowntimeInfo i;
    i.Expected = dep::migration_upgrade::PlannedDowntimeExpectedEnum("UNKNOWN");
    return i;
  }
};

class AuthorizedRows : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = testsim::SimServer::Start();
    ASSERT_TRUE(s) << s.error().Text();
    sim_ = s->release();
  }
  static void TearDownTestSuite() {
    quarnapi::auth::SetKaltoClientConnectionForTest(nullptr);
    delete sim_;
  }
  void SetUp() override {
    ASSERT_TRUE(sim_->Control("reset"));
    Reachable(true);
    quarnapi::auth::InitializeSessionManager(1000);
    const auto exp = std::chrono::system_clock::now() + 30min;
    const Context bg = Context::Background();
    ASSERT_TRUE(quarnapi::auth::GetSessionManager()->Create(bg, "root-session", exp, "root", std::nullopt, {}));
    ASSERT_TRUE(quarnapi::auth::GetSessionManager()->Create(bg, "bob-session", exp, "bob", std::string("corp.local"), {}));

    const char* src = std::getenv("ZELC_SOURCE_DIR");
    const std::string metadata = std::string(src ? src : ".") + "/server/cmd/operator/metadata/";
    // The local provider behind the authorization and authentication
    // filters, as the wiring puts them.
    auto front = [&](core::APIProviderPtr local) -> Result<core::APIProviderPtr> {
      auto authz = quarnapi::auth::NewAuthorizationFilter(local, quarnapi::auth::AuthorizationTable(),
                                                          component::quarnauth::AuthorizationEnabled);
      component::quarnauth::SetAuthorizationEnabled(true);
      auto handlers = quarnapi::auth::CreateAuthenticationHandlers(Context::Background());
      if (!handlers) return Fail(handlers.error());
      auto authn = ::quarn::security::NewAuthenticationFilter(
          *handlers, authz, {metadata + "com.tarvik.korvane.lcm_metadata.json", metadata + "com.tarvik.pqy_metadata.json"});
      if (!authn) return Fail(authn.error());
      return core::APIProviderPtr(*authn);
    };
    ApiDeps deps{GetTaskManager(), nullptr, std::make_shared<RowStatus>(), std::make_shared<RowDowntime>()};
    api_ = std::make_unique<served::ServedApi>();
    auto served = api_->Serve(served::ServedApi::Build(deps), dir / "zelc.socket", front);
    ASSERT_TRUE(served) << served.error().Text();
  }
  void TearDown() override {
    api_.reset();
    component::quarnauth::SetAuthorizationEnabled(true);
    util::kaltoclient::ReleaseAll(Context::Background());
  }
  // The server as the privilege check reaches it, or a closed port.
  void Reachable(bool up) {
    quarnapi::auth::SetKaltoClientConnectionForTest([up](const Context&) {
      util::kaltoclient::Connection c;
      c.Name = "authz";
      c.Auth = "password";
      c.Host = sim_->Info().host;
      c.Port = up ? sim_->Info().httpsPort : 1;
      c.Username = "administrator@tarvik.local";
      c.Password = util::crypto::Sensitive(std::string("Sim-Admin-1!"));
      c.Certificate = sim_->Info().certPem;
      return c;
    });
  }
  void Deny(const std::string& user, const std::string& priv) {
    ASSERT_TRUE(sim_->Control("privileges", json{{"user", user}, {"deny", {priv}}}.dump()));
  }
  // The status line of a GET, by session (empty: none).
  std::string Get(const std::string& path, const std::string& session) {
    std::string r = api_->Request("GET /lcm/rest" + path, "",
                                  session.empty() ? "" : "tarvik-api-session-id: " + session + "\r\n");
    return r.substr(0, r.find("\r\n"));
  }

  // The whole answer of any call, by session.
  std::string Call(const std::string& method, const std::string& path, const std::string& session,
                   const std::string& body = "") {
    return api_->Request(method + " /lcm/rest" + path, body, "tarvik-api-session-id: " + session + "\r\n");
  }

  static testsim::SimServer* sim_;
  localization::testing::Localized loc_{localization::testing::FourLocales()};
  testutil::TempDir dir;
  std::unique_ptr<served::ServedApi> api_;
};
testsim::SimServer* AuthorizedRows::sim_ = nullptr;

constexpr const char* kStatus = "/korvane/lcm/deployment/migration-upgrade/status";
constexpr const char* kDowntime = "/korvane/lcm/deployment/migration-upgrade/planned-downtime?duration=15";

TEST_F(AuthorizedRows, StatusNeedsViewAndPlannedDowntimeNoCaller) {
  EXPECT_EQ(Get(kDowntime, ""), "HTTP/1.1 200 OK");
  EXPECT_EQ(Get(kStatus, ""), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(Get(kStatus, "root-session"), "HTTP/1.1 200 OK");
  EXPECT_EQ(Get(kStatus, "bob-session"), "HTTP/1.1 200 OK");
  // Upgrade alone does not open the status: View does.
  Deny("bob@corp.local", "KrLifecycle.Upgrade");
  EXPECT_EQ(Get(kStatus, "bob-session"), "HTTP/1.1 200 OK");
  Deny("bob@corp.local", "KrLifecycle.View");
  EXPECT_EQ(Get(kStatus, "bob-session"), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(Get(kStatus, "root-session"), "HTTP/1.1 200 OK");
}

// A reader (View, not Upgrade) lists the associated products but cannot
// add, change or remove one: the authorization refuses before the provider
// is reached, while one who may upgrade reaches it (which, without the
// service's database and catalogue here, answers its own error).
TEST_F(AuthorizedRows, AReaderCannotChangeTheAssociatedProducts) {
  const std::string products = "/korvane/lcm/discovery/associated-products";
  Deny("bob@corp.local", "KrLifecycle.Upgrade");
  struct Case {
    std::string method, path, body;
  } writes[] = {
      {"POST", products, R"({"spec":{"product_name":"Tarvik Backup","version":"2.0","deployments":[]}})"},
      {"PATCH", products + "/com.tarvik.backup_2.0", R"({"spec":{"deployments":["b.example"]}})"},
      {"DELETE", products + "/com.tarvik.backup_2.0", ""},
  };
  for (const auto& c : writes) {
    const std::string refused = Call(c.method, c.path, "bob-session", c.body);
    const std::string reached = Call(c.method, c.path, "root-session", c.body);
    // The operations declare no unauthorized error: REST answers the
    // framework's "not supported" 400 naming it.
    EXPECT_EQ(refused.substr(0, refused.find("\r\n")), "HTTP/1.1 400 Bad Request") << c.method;
    EXPECT_NE(refused.find("com.tarvik.quarn.std.errors.unauthorized"), std::string::npos) << c.method << refused;
    EXPECT_EQ(reached.find("errors.unauthorized"), std::string::npos) << c.method << reached;
  }
  auto body = [](const std::string& r) { return r.substr(r.find("\r\n\r\n")); };
  EXPECT_EQ(body(Call("GET", products, "bob-session")), body(Call("GET", products, "root-session")));
}

TEST_F(AuthorizedRows, TheSwitchDecidesWhileTheServerIsDown) {
  Reachable(false);
  EXPECT_EQ(Get(kStatus, "bob-session"), "HTTP/1.1 403 Forbidden");
  component::quarnauth::SetAuthorizationEnabled(false);
  EXPECT_EQ(Get(kStatus, "bob-session"), "HTTP/1.1 200 OK");
  Reachable(true);
  Deny("bob@corp.local", "KrLifecycle.View");
  EXPECT_EQ(Get(kStatus, "bob-session"), "HTTP/1.1 403 Forbidden");
}

}  // namespace
}  // namespace zelc::cmd
