/*
 * Runs the filter against a simulated server and checks who is let through, who is asked about and
 * what is remembered. The fixture wraps a counting provider in a filter with the real table, so a
 * test can compare three things: the error name of a call, the number of questions the server
 * received, and the number of calls that reached the provider. Deny shapes the server's answers,
 * Reachable cuts the server off, and the member on is the switch the filter reads. The upgrade
 * memory, the session manager and the published filter are process-wide, so tests that use them
 * also put them back.
 */
#include "server/quarn/auth/authz_filter.h"

#include <gtest/gtest.h>

#include <tuple>

#include <nlohmann/json.hpp>

#include "quarnrt/security/identity.h"
#include "server/component/quarnauth/sessions.h"
#include "server/quarn/auth/privilege_memory.h"
#include "tests/sim/sim_server.h"

namespace zelc::quarnapi::auth {
namespace {

namespace core = quarn::core;
using nlohmann::json;
using testsim::SimServer;

// The wrapped provider: counts its calls and answers success.
struct Inner : core::APIProvider {
  // Counts the calls the filter let through; a refused call must not raise it.
  int calls = 0;
  core::MethodResultPtr Invoke(const std::string&, const std::string&, const quarn::data::DataValuePtr&,
                               const core::ExecutionContextPtr&) override {
    ++calls;
    return core::NewDataResult(quarn::data::NewVoidValue());
  }
};

// A null user leaves the security context without an identity, which is how a caller who never
// logged in looks to the filter.
core::ExecutionContextPtr Caller(const char* user, std::optional<std::string> domain = std::nullopt) {
  auto ec = core::NewExecutionContext(nullptr, core::NewSecurityContextImpl({}));
  if (user) ec->GetSecurityContext()->SetProperty(core::kAuthnIdentityKey,
                                                 quarn::security::NewUserIdentity(user, domain, std::nullopt));
  return ec;
}

// The empty string stands for success, so the tables of cases below can hold the wanted outcome in
// one field.
std::string ErrorName(const core::MethodResultPtr& r) {
  auto e = r->Error();
  return e ? e->Name() : "";
}

class AuthzTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = SimServer::Start();
    ASSERT_TRUE(s) << s.error().Text();
    // The suite takes over ownership here and deletes the server in TearDownTestSuite.
    sim_ = s->release();
  }
  static void TearDownTestSuite() {
    // The hook reads sim_ whenever it runs, so it is removed before the server it points to is
    // deleted.
    SetKaltoClientConnectionForTest(nullptr);
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override {
    // Denials and recorded requests must not carry over from the test before: the counts below are
    // absolute and start from zero.
    ASSERT_TRUE(sim_->Control("reset"));
    Reachable(true);
    inner = std::make_shared<Inner>();
    // The switch is read through this, so a test can flip on between two calls of the same filter;
    // the filter must therefore not be invoked after the fixture is gone.
    filter = NewAuthorizationFilter(inner, AuthorizationTable(), [this] { return on; });
  }
  // Pooled sessions are given up after each test, so that the next one starts by connecting anew.
  void TearDown() override { util::kaltoclient::ReleaseAll(Context::Background()); }

  // The server as the privilege check reaches it, or a closed port.
  void Reachable(bool up) {
    SetKaltoClientConnectionForTest([up](const Context&) {
      util::kaltoclient::Connection c;
      c.Name = "authz";
      c.Auth = "password";
      c.Host = sim_->Info().host;
      // The tests rely on nothing listening on port 1: the client cannot connect, and the check
      // ends as ErrSsoDown, not as a refusal.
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
  // Counts the questions the simulator recorded since the last reset, whether it granted or denied
  // them.
  size_t Asked() {
    return json::parse(*sim_->Control("requests", json{{"method", "HasUserPrivilegeOnEntities"}}.dump())).size();
  }
  // The error name of a call of op ("" for success).
  std::string Call(const std::string& op, core::ExecutionContextPtr ec) {
    // Splits at the last dot, and Invoke joins the halves again. A suffix such as "$task" stays
    // with the operation id.
    auto dot = op.rfind('.');
    return ErrorName(filter->Invoke(op.substr(0, dot), op.substr(dot + 1), nullptr, ec));
  }

  static SimServer* sim_;
  bool on = true;
  std::shared_ptr<Inner> inner;
  std::shared_ptr<AuthorizationFilter> filter;
};
SimServer* AuthzTest::sim_ = nullptr;

constexpr const char* kUnauthorized = "com.tarvik.quarn.std.errors.unauthorized";
constexpr const char* kUnauthenticated = "com.tarvik.quarn.std.errors.unauthenticated";

TEST(AuthorizationTable, NearestPatternWins) {
  // Neither a provider nor a switch is needed, because only the table lookup is used.
  AuthorizationFilter f(nullptr, AuthorizationTable(), nullptr);
  // Pins the number of rows, so a row that is added, removed or swallowed by a duplicate key shows
  // up here.
  EXPECT_EQ(AuthorizationTable().size(), 40u);
  struct Case {
    const char* op;
    std::optional<std::string> want;
  } cases[] = {
      {"com.tarvik.korvane.lcm.deployment.migration_upgrade.status.get", "KrLifecycle.View"},
      {"com.tarvik.korvane.lcm.deployment.migration_upgrade.get", "KrLifecycle.Upgrade"},
      {"com.tarvik.korvane.lcm.deployment.migration_upgrade.check$task", "KrLifecycle.Upgrade"},
      {"com.tarvik.korvane.lcm.deployment.migration_upgrade.recommendation.capacity.get", "KrLifecycle.Upgrade"},
      {"com.tarvik.korvane.lcm.deployment.migration_upgrade.planned_downtime.get", ""},
      {"com.tarvik.korvane.lcm.depot.services.set", "KrLifecycle.Upgrade"},
      {"com.tarvik.korvane.lcm.depot.services.get", "KrLifecycle.View"},
      {"com.tarvik.korvane.lcm.depot.services.delete", std::nullopt},
      {"com.tarvik.korvane.lcm.patcher.get_version", "KrLifecycle.View"},
      {"com.tarvik.korvane.lcm.patcher.stage", std::nullopt},
      {"com.tarvik.pqy.session.create", "authenticated"},
      {"com.tarvik.pqy.tasks.get", "authenticated"},
      // What changes stored data behind the interfaces a read privilege
      // opens: the bundle import and the hand-added products.
      {"com.tarvik.korvane.lcm.interop.interop_bundle.set", "KrLifecycle.Upgrade"},
      {"com.tarvik.korvane.lcm.interop.interop_bundle.set$task", "KrLifecycle.Upgrade"},
      {"com.tarvik.korvane.lcm.interop.interop_validation.create$task", "KrLifecycle.View"},
      {"com.tarvik.korvane.lcm.discovery.associated_products.create", "KrLifecycle.Upgrade"},
      {"com.tarvik.korvane.lcm.discovery.associated_products.update", "KrLifecycle.Upgrade"},
      {"com.tarvik.korvane.lcm.discovery.associated_products.delete", "KrLifecycle.Upgrade"},
      {"com.tarvik.korvane.lcm.discovery.associated_products.list", "KrLifecycle.View"},
      {"com.tarvik.korvane.lcm.discovery.associated_products.get", "KrLifecycle.View"},
      {"com.tarvik.korvane.lcm.discovery.product_catalog.list", "KrLifecycle.View"},
      {"com.tarvik.korvane.lcm.discovery.interop_report.create$task", "KrLifecycle.View"},
      {"com.tarvik.quarn.std.introspection.operation.list", ""},
      {"nodots", std::nullopt},
      {"", std::nullopt},
  };
  // nullopt and "" must be told apart: depot.services.delete tries six patterns from
  // depot.services.* up to com.* and finds none, while planned_downtime.get finds its own row with
  // an empty privilege before the stricter migration_upgrade.*.
  for (const auto& c : cases) EXPECT_EQ(f.privilegeForOperation(c.op), c.want) << c.op;
}

TEST_F(AuthzTest, WhoPassesWithoutAsking) {
  struct Case {
    const char* op;
    const char* user;
    std::optional<std::string> domain;
    const char* want;
  } cases[] = {
      {"com.tarvik.korvane.lcm.deployment.migration_upgrade.planned_downtime.get", nullptr, {}, ""},
      {"com.tarvik.korvane.lcm.deployment.migration_upgrade.status.get", nullptr, {}, kUnauthenticated},
      {"com.tarvik.pqy.session.create", "alice", "corp.local", ""},
      {"com.tarvik.korvane.lcm.notifications.ndc.certificate.notify", "root", {}, ""},
      {"com.tarvik.common_appliance.commands.scan", "root", {}, ""},
      {"com.tarvik.korvane.lcm.deployment.migration_upgrade.status.get", "switchoverUser", {}, ""},
      {"com.tarvik.korvane.lcm.depot.services.delete", "root", {}, kUnauthorized},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Call(c.op, Caller(c.user, c.domain)), c.want) << c.op << " " << (c.user ? c.user : "-");
  }
  // None of the seven cases may reach the server; a question here would mean that a shortcut was
  // lost.
  EXPECT_EQ(Asked(), 0u);
  // Five of the seven get through. The status call without an identity and root's call of an
  // operation without a row stop in the filter.
  EXPECT_EQ(inner->calls, 5);
}

TEST_F(AuthzTest, PrivilegesComeFromTheServer) {
  Deny("alice@corp.local", "KrLifecycle.Upgrade");
  Deny("switchoverUser", "KrLifecycle.Upgrade");
  const std::string status = "com.tarvik.korvane.lcm.deployment.migration_upgrade.status.get";
  const std::string get = "com.tarvik.korvane.lcm.deployment.migration_upgrade.get";
  // The status get needs only the view privilege, so a denied upgrade does not touch it.
  EXPECT_EQ(Call(status, Caller("alice", "corp.local")), "");
  EXPECT_EQ(Call(get, Caller("alice", "corp.local")), kUnauthorized);
  EXPECT_EQ(Call(get, Caller("bob", "corp.local")), "");
  // The switchover user is asked about everything but the status get.
  EXPECT_EQ(Call(get, Caller("switchoverUser")), kUnauthorized);
  // One question for each of the four calls so far: nothing is answered from an earlier check, not
  // even for the same user.
  EXPECT_EQ(Asked(), 4u);
  // A local OS user is asked about with its domain.
  Deny("ops@localos", "KrLifecycle.View");
  EXPECT_EQ(Call(status, Caller("ops", "localos")), kUnauthorized);
  // Names only like root's are asked about as any other.
  for (auto [user, domain, key] : {std::tuple<const char*, std::optional<std::string>, const char*>{"ROOT", {}, "ROOT"},
                                   {"root", "localos", "root@localos"},
                                   {"Root", "localos", "Root@localos"}}) {
    Deny(key, "KrLifecycle.View");
    EXPECT_EQ(Call(status, Caller(user, domain)), kUnauthorized) << key;
  }
  // The four calls of before, one for ops@localos and three for the names like root's.
  EXPECT_EQ(Asked(), 8u);
}

// A reader (View granted, Upgrade denied by the server) reads the
// discovery and interoperability interfaces but changes nothing stored.
TEST_F(AuthzTest, AReaderCannotChangeWhatTheReportsRead) {
  Deny("reader@corp.local", "KrLifecycle.Upgrade");
  struct Case {
    const char* op;
    const char* want;
  } cases[] = {
      {"com.tarvik.korvane.lcm.interop.interop_bundle.set$task", kUnauthorized},
      {"com.tarvik.korvane.lcm.discovery.associated_products.create", kUnauthorized},
      {"com.tarvik.korvane.lcm.discovery.associated_products.update", kUnauthorized},
      {"com.tarvik.korvane.lcm.discovery.associated_products.delete", kUnauthorized},
      {"com.tarvik.korvane.lcm.discovery.associated_products.list", ""},
      {"com.tarvik.korvane.lcm.discovery.associated_products.get", ""},
      {"com.tarvik.korvane.lcm.interop.interop_validation.create$task", ""},
      {"com.tarvik.korvane.lcm.discovery.interop_report.create$task", ""},
  };
  // The "$task" forms find the same patterns as the plain operations, so starting a change as a
  // task is refused as well, while creating a report or a validation needs just the view
  // privilege.
  for (const auto& c : cases) EXPECT_EQ(Call(c.op, Caller("reader", "corp.local")), c.want) << c.op;
  // The four reads and reports arrive at the provider; the four changes are stopped before it.
  EXPECT_EQ(inner->calls, 4);
  // One who may upgrade changes them.
  EXPECT_EQ(Call("com.tarvik.korvane.lcm.interop.interop_bundle.set$task", Caller("admin", "corp.local")), "");
  EXPECT_EQ(Call("com.tarvik.korvane.lcm.discovery.associated_products.delete", Caller("admin", "corp.local")), "");
}

TEST_F(AuthzTest, TheSwitchLetsOnlyLifecycleCallsThroughWhileTheServerIsDown) {
  const std::string upgrade = "com.tarvik.korvane.lcm.deployment.migration_upgrade.get";
  const std::string cert = "com.tarvik.korvane.lcm.notifications.ndc.certificate.notify";
  const std::string scan = "com.tarvik.common_appliance.commands.scan";
  Reachable(false);
  on = true;
  // With the switch on, a server that cannot be reached has the same effect as a refusal.
  EXPECT_EQ(Call(upgrade, Caller("bob", "corp.local")), kUnauthorized);
  on = false;
  // The context is kept in a variable because the mark the filter leaves is read from it after the
  // call.
  auto ec = Caller("bob", "corp.local");
  EXPECT_EQ(Call(upgrade, ec), "");
  const std::any* marked = ec->GetSecurityContext()->Property(kRequestAuthorized);
  ASSERT_NE(marked, nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*marked), kRequestAuthorized);
  // Another product's privileges are never waved through.
  EXPECT_EQ(Call(cert, Caller("bob", "corp.local")), kUnauthorized);
  EXPECT_EQ(Call(scan, Caller("bob", "corp.local")), kUnauthorized);
  // A definite refusal stands with the switch off.
  Reachable(true);
  Deny("bob@corp.local", "KrLifecycle.Upgrade");
  // The switch is still off here. The server can now be asked and says no, and that answer is
  // final.
  EXPECT_EQ(Call(upgrade, Caller("bob", "corp.local")), kUnauthorized);
  // Of the five calls only the one let through by the switch reached the provider.
  EXPECT_EQ(inner->calls, 1);
}

TEST_F(AuthzTest, HasPrivileges) {
  // An empty list is true for a user the server has never heard of, and costs no question.
  EXPECT_TRUE(filter->HasPrivileges(Context::Background(), "anyone", {}));
  EXPECT_EQ(Asked(), 0u);
  EXPECT_TRUE(filter->HasPrivileges(Context::Background(), "carol@corp.local", {"KrLifecycle.Upgrade", "KrLifecycle.View"}));
  Deny("carol@corp.local", "KrLifecycle.View");
  // The first privilege is still granted and the second is not, so one refusal is enough to fail
  // the whole list.
  EXPECT_FALSE(filter->HasPrivileges(Context::Background(), "carol@corp.local", {"KrLifecycle.Upgrade", "KrLifecycle.View"}));
  Reachable(false);
  on = false;
  // The switch is off and a lifecycle privilege is asked for, a case Invoke would let through.
  // HasPrivileges ignores the switch and says false.
  EXPECT_FALSE(filter->HasPrivileges(Context::Background(), "dave@corp.local", {"KrLifecycle.View"}));
}

// What the server answers about the upgrade privilege is remembered for
// the HTTP server's ranking of callers: a granted check confirms its user,
// a refusal drops it, a check that could not be made or of another
// privilege changes nothing, and root is never asked about.
TEST_F(AuthzTest, ChecksOfTheUpgradePrivilegeSetAndDropItsMemory) {
  auto& confirmed = UpgradeConfirmations();
  // The memory belongs to the process and not to the fixture, so it is cleared before use and
  // again at the end.
  confirmed.ClearForTest();
  const std::string upgrade = "com.tarvik.korvane.lcm.deployment.migration_upgrade.get";
  const std::string view = "com.tarvik.korvane.lcm.deployment.migration_upgrade.status.get";
  Deny("reader@corp.local", "KrLifecycle.Upgrade");
  // The two granted calls and the HasPrivileges call further down go through checkPrivilege and
  // confirm their users. Root's call succeeds too but skips the check, and the view call does not
  // concern the memory.
  EXPECT_EQ(Call(upgrade, Caller("alice", "corp.local")), "");
  EXPECT_EQ(Call(upgrade, Caller("ops", "localos")), "");
  EXPECT_EQ(Call(upgrade, Caller("root")), "");
  EXPECT_EQ(Call(view, Caller("bob", "corp.local")), "");
  EXPECT_EQ(Call(upgrade, Caller("reader", "corp.local")), kUnauthorized);
  // A direct question counts like a served call, since both share checkPrivilege.
  EXPECT_TRUE(filter->HasPrivileges(Context::Background(), "carol@corp.local", {"KrLifecycle.Upgrade"}));
  struct Case {
    const char* user;
    bool held;
  } cases[] = {
      {"alice@corp.local", true}, {"ops@localos", true},        {"carol@corp.local", true},
      {"root", false},            {"bob@corp.local", false},    {"reader@corp.local", false},
  };
  // The keys are the joined names, so ops from localos is held as ops@localos.
  for (const auto& c : cases) EXPECT_EQ(confirmed.Holds(c.user), c.held) << c.user;
  // A check that could not be made keeps what the last one said.
  Reachable(false);
  // The call is refused because the switch is on, yet the user stays confirmed: being refused a
  // call and being refused by the server are different things.
  EXPECT_EQ(Call(upgrade, Caller("alice", "corp.local")), kUnauthorized);
  EXPECT_TRUE(confirmed.Holds("alice@corp.local"));
  // A refusal ends a confirmation at once.
  Reachable(true);
  Deny("alice@corp.local", "KrLifecycle.Upgrade");
  EXPECT_EQ(Call(upgrade, Caller("alice", "corp.local")), kUnauthorized);
  EXPECT_FALSE(confirmed.Holds("alice@corp.local"));
  // Dropping one user must leave the others in place.
  EXPECT_TRUE(confirmed.Holds("ops@localos"));
  // So does a refusal that a hand-over's check gets.
  Deny("carol@corp.local", "KrLifecycle.Upgrade");
  EXPECT_FALSE(filter->HasPrivileges(Context::Background(), "carol@corp.local", {"KrLifecycle.Upgrade"}));
  EXPECT_FALSE(confirmed.Holds("carol@corp.local"));
  confirmed.ClearForTest();
}

// The hand-over keeps the sessions of users who may upgrade, grouped by
// user key: "root" and "root@localos" as "root", "LOCALOS" with its "@".
TEST_F(AuthzTest, GetSessionsKeepsTheUsersWhoMayUpgrade) {
  InitializeSessionManager(1000);
  auto* m = GetSessionManager();
  // Far enough ahead that no session can expire while the test runs.
  const auto exp = std::chrono::system_clock::now() + std::chrono::minutes(30);
  const Context bg = Context::Background();
  ASSERT_TRUE(m->Create(bg, "s1", exp, "root", std::nullopt, std::vector<std::string>{}));
  ASSERT_TRUE(m->Create(bg, "s2", exp, "root", std::string("localos"), std::vector<std::string>{}));
  ASSERT_TRUE(m->Create(bg, "s3", exp, "root", std::string("LOCALOS"), std::vector<std::string>{}));
  ASSERT_TRUE(m->Create(bg, "s4", exp, "erin", std::string("corp.local"), std::vector<std::string>{}));
  ASSERT_TRUE(m->Create(bg, "s5", exp, "erin", std::string("corp.local"), std::vector<std::string>{}));
  // Must come before GetSessions, which yields no sessions at all without a published filter, as
  // the end of the test shows.
  PublishAuthorizationFilter(filter);
  // The two denials hit different privileges, so a session is kept only if its user holds both.
  // The spelling with LOCALOS is a user of its own, and its denial leaves s1 and s2 alone.
  Deny("root@LOCALOS", "KrLifecycle.Upgrade");
  Deny("erin@corp.local", "KrLifecycle.View");
  std::vector<std::string> kept;
  for (const auto& s : component::quarnauth::GetSessions(bg)) kept.push_back(s.ID);
  // Sorted so that the comparison does not depend on the order in which the sessions come back.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"s1", "s2"}));
  json asked = json::parse(*sim_->Control("requests", json{{"method", "HasUserPrivilegeOnEntities"}}.dump()));
  // One question per user and privilege, never per session.
  EXPECT_EQ(asked.size(), 5u);
  // The published filter reads the switch through this fixture, so it is withdrawn before the
  // fixture ends. The same step sets up the last check, that without a filter no session is kept.
  PublishAuthorizationFilter(nullptr);
  EXPECT_TRUE(component::quarnauth::GetSessions(bg).empty());
  InitializeSessionManager(1000);
}

}  // namespace
}  // namespace zelc::quarnapi::auth
