// Upgrade-control steps: cancel methods, network swap, auto-cancel and
// shutdown parameters from the upgrade parameters, and the steps over a
// notification collector.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "server/database/database.h"
#include "server/upgrade/dataproviders/upgrade_context_provider.h"
#include "server/util/certificates/certificates.h"
#include "server/util/crypto/crypto.h"
#include "kaltolib/sts/sts.h"
#include "server/util/kaltoclient/kaltoclient.h"
#include "server/locerrors/locerrors.h"
#include "server/zor/internal/adapter/adapter_testing.h"
#include "server/zor/internal/adapter/steps.h"
#include "tests/sim/sim_server.h"

namespace zelc::zor::internal::adapter {
namespace {

namespace dp = zelc::upgrade::dataproviders;
namespace dm = zelc::upgrade::datamodels;
namespace engine = workflow::engine;
using ::testing::ElementsAre;
using testing::Args;
using testing::IDs;
using testing::Std;

class ZorSteps : public testing::StepTest {
 protected:
  void SetUp() override {
    StepTest::SetUp();
    Put(std::string(util::crypto::kKeyFile), "a key of the service for the test");
    ucp = dp::NewUpgradeContextProvider(dp::NewInMemoryUpgradeContextProvider());
  }
  void Params(std::optional<dm::CancellationPolicy> p, std::string shutdown = "") {
    auto c = ucp->Get();
    c.UUID = "u-1";
    c.UpgradeParameters.CancellationPolicy = std::move(p);
    c.UpgradeParameters.SourceShutdownPolicy = std::move(shutdown);
    c.Notifications.reset();
    ASSERT_TRUE(ucp->Save(ctx, c));
  }
  static quarnapi::notifications::Notification N(std::string id) {
    quarnapi::notifications::Notification n;
    n.Id = id;
    n.Message.Id = id;
    return n;
  }
  // A precheck runner that records what it was asked and answers with the
  // findings given.
  void Runner(std::vector<quarnapi::notifications::Notifications> found, std::optional<Error> err = std::nullopt) {
    z.validate = [this, found, err](const Context&, const dm::ValidationParams& p, const PrecheckOptions& o) {
      asked = o;
      askedTarget = p.TargetDeployment;
      return PrecheckFindings{found, err};
    };
  }
  static quarnapi::notifications::Notifications Errors(std::string id) {
    quarnapi::notifications::Notifications n;
    n.Errors.emplace().push_back(N(std::move(id)));
    return n;
  }
  void Discovery(nlohmann::json d) { Set(cfg::PatchRunnerHookDiscovery, cfg::RawJSON{d.dump()}); }
  std::string ErrorType(const std::optional<Error>& e) const {
    const auto* f = e ? Std(*e) : nullptr;
    return f && f->ErrorType ? f->ErrorType->Text() : "";
  }

  std::shared_ptr<dp::UpgradeContextProvider> ucp;
  zorImpl z;
  std::optional<PrecheckOptions> asked;
  std::optional<dm::TargetDeployment> askedTarget;
};

zelc::upgrade::progress::Status St(std::string key, std::optional<Error> failure = std::nullopt) {
  zelc::upgrade::progress::Status s;
  s.Key = std::move(key);
  s.FailureError = std::move(failure);
  return s;
}

const std::vector<std::string> kGeneral = {"com.tarvik.korvane.zelc.undetected.product.general.error",
                                           "com.tarvik.korvane.zelc.general_resolution"};
const std::vector<std::string> kValidationFailure = {
    "korvane.deployment.migration_upgrade.validation_failure_error",
    "korvane.deployment.migration_upgrade.validation_failure_resolution"};

TEST_F(ZorSteps, CancelMethodsKeepOnlyTheSupportedOne) {
  struct Case {
    std::optional<dm::CancellationPolicy> policy;
    std::vector<std::string> stored;
    std::string outcome;
  };
  std::vector<Case> cases{
      {dm::CancellationPolicy{.Methods = {"CLEAN_UP", "X"}}, {"CLEAN_UP"}, "Cancel via: CLEAN_UP, X(ignored)"},
      {std::nullopt, {"CLEAN_UP"}, "Cancel via: CLEAN_UP(default)"},
      {dm::CancellationPolicy{.Methods = {"X"}}, {"CLEAN_UP"}, "Cancel via: X(ignored), CLEAN_UP(default)"},
  };
  for (const auto& c : cases) {
    Params(c.policy);
    auto s = z.InitParamCancelMethod(ucp, cfg::ParamCancelMethod);
    EXPECT_EQ(s->Name, "zor.InitParamCancelMethod(Param:CancelMethod)");
    EXPECT_TRUE(Supports(s));
    auto r = Run(s);
    ASSERT_FALSE(r.Err);
    EXPECT_EQ(r.Outcome, c.outcome);
    EXPECT_EQ(Get(cfg::ParamCancelMethod), c.stored);
  }
}

TEST_F(ZorSteps, ParametersFromThePolicy) {
  Params(std::nullopt, "DURING_UPGRADE");
  EXPECT_EQ(Run(z.InitParamNetSwap(ucp, cfg::ParamNetSwap)).Outcome, "no");
  EXPECT_EQ(Run(z.InitParamAutoCancel(ucp, cfg::ParamAutoCancel)).Outcome, "no");
  EXPECT_EQ(Run(z.InitParamSourceShutdown(ucp, cfg::ParamSourceShutdown)).Outcome, "DURING_UPGRADE");
  EXPECT_EQ(Get(cfg::ParamSourceShutdown), "DURING_UPGRADE");
  for (auto [type, want] : std::vector<std::pair<std::string, std::string>>{{"DIRECT", "yes"}, {"direct", "no"}}) {
    Params(dm::CancellationPolicy{.AutoCancel = true, .SourceConnection = dm::SourceConnection{type}});
    auto s = z.InitParamNetSwap(ucp, cfg::ParamNetSwap);
    EXPECT_EQ(s->Name, "zor.InitParam(Param:NetSwap)");
    EXPECT_EQ(Run(s).Outcome, want) << type;
    EXPECT_EQ(Get(cfg::ParamNetSwap), want);
  }
  EXPECT_EQ(Run(z.InitParamAutoCancel(ucp, cfg::ParamAutoCancel)).Outcome, "yes");
  auto w = z.InitParamWorkDir("/storage/lifecycle/zelc/current", cfg::ParamWorkDir);
  EXPECT_TRUE(Supports(w));
  EXPECT_EQ(Run(w).Outcome, "/storage/lifecycle/zelc/current");
  EXPECT_EQ(Get(cfg::ParamWorkDir), "/storage/lifecycle/zelc/current");
}

TEST_F(ZorSteps, CollectorStepsFailOnlyOnErrors) {
  Params(std::nullopt);
  auto n = std::make_shared<status::Notifications>(cfg::DeploymentValidateDeploySpec, ucp);
  EXPECT_FALSE(Run(z.FailOnErrors(n)).Err);  // empty collector
  quarnapi::notifications::Notifications warn;
  warn.Warnings.emplace().push_back(N("w.1"));
  ASSERT_TRUE(n->Add(ctx, &warn));
  auto p = z.PublishNotifications(n, true, true);
  EXPECT_EQ(p->Name, "zor.PublishNotifications(deployment.ValidateDeploySpec)");
  EXPECT_FALSE(Run(p).Err);
  auto shown = ucp->Get().Notifications;
  ASSERT_TRUE(shown && shown->Warnings);
  EXPECT_EQ(shown->Warnings->size(), 1u);

  quarnapi::notifications::Notifications err;
  err.Errors.emplace().push_back(N("e.1"));
  ASSERT_TRUE(n->Add(ctx, &err));
  EXPECT_THAT(IDs(Run(z.PublishNotifications(n, false, true)).Err),
              ElementsAre("korvane.deployment.migration_upgrade.validation_failure_error",
                          "korvane.deployment.migration_upgrade.validation_failure_resolution"));
  EXPECT_FALSE(Run(z.PublishNotifications(n, false, false)).Err);
  EXPECT_TRUE(Run(z.FailOnErrors(n)).Err);
  EXPECT_FALSE(Run(z.ClearNotifications(n)).Err);
  EXPECT_FALSE(Run(z.FailOnErrors(n)).Err);
}

// Findings fail the step before the hooks' questions do; questions alone
// give the general error; the findings are published either way.
TEST_F(ZorSteps, ValidateFailsOnFindingsBeforeQuestions) {
  const nlohmann::json question = {{"requirements", {{"questions", {{{"userDataId", "q.1"}, {"kind", "text"}}}}}}};
  const nlohmann::json mismatch = {
      {"mismatches", {{{"problemId", "m.1"}, {"severity", "warning"}, {"text", {{"id", "hook.warn"}}}}}}};
  struct Case {
    const char* name;
    std::vector<quarnapi::notifications::Notifications> found;
    std::optional<Error> runErr;
    nlohmann::json discovery;
    std::vector<std::string> want;
    std::string type;
  };
  const Error framework = steps::Localized("korvane.deployment.migration_upgrade.target_health_error",
                                           steps::kUR);
  std::vector<Case> cases{
      {"clean", {}, std::nullopt, nlohmann::json::object(), {}, ""},
      {"warning and question", {}, std::nullopt, {{"requirements", question["requirements"]}, {"mismatches", {{{"problemId", "m.2"}, {"severity", "warning"}, {"text", {{"id", "hook.warn"}}}}}}}, kGeneral, "ERROR"},
      {"error and question", {Errors("p.err")}, std::nullopt, question, kValidationFailure, "INVALID_ARGUMENT"},
      {"question alone", {}, std::nullopt, question, kGeneral, "ERROR"},
      {"plain run error", {}, Error("runner broke"), mismatch, kValidationFailure, "INVALID_ARGUMENT"},
      {"framework run error", {}, framework, nlohmann::json::object(), IDs(framework), ErrorType(framework)},
  };
  for (const auto& c : cases) {
    Params(std::nullopt);
    auto n = std::make_shared<status::Notifications>(cfg::ZorValidateAll, ucp);
    Runner(c.found, c.runErr);
    Discovery(c.discovery);
    auto s = z.Validate(n, ucp);
    EXPECT_EQ(s->Name, "zor.Validate");
    auto r = Run(s);
    EXPECT_EQ(IDs(r.Err), c.want) << c.name;
    EXPECT_EQ(ErrorType(r.Err), c.type) << c.name;
    ASSERT_TRUE(asked) << c.name;
    EXPECT_TRUE(asked->IDs.empty());
    EXPECT_FALSE(asked->ForcePrechecks);
    EXPECT_EQ(asked->MaxConcurrency, 0);  // no service configuration: the runner's default
    auto shown = ucp->Get().Notifications;
    bool published = !c.found.empty() || c.discovery.contains("mismatches");
    EXPECT_EQ(shown.has_value() && (shown->Errors || shown->Warnings), published) << c.name;
    if (c.discovery.contains("mismatches")) {
      ASSERT_TRUE(shown && shown->Warnings);
      EXPECT_EQ(shown->Warnings->at(0).Message.Id, "hook.warn");
    }
  }
}

TEST_F(ZorSteps, ValidateWithoutARunnerFailsPlainly) {
  Params(std::nullopt);
  auto n = std::make_shared<status::Notifications>(cfg::ZorValidateAll, ucp);
  EXPECT_EQ(IDs(Run(z.Validate(n, ucp)).Err), kGeneral);
  EXPECT_EQ(IDs(Run(z.ValidateTargetHealth(ucp)).Err), kGeneral);
  EXPECT_EQ(IDs(Run(z.ValidateTargetHealth(nullptr)).Err), kGeneral);
}

// The target-health check runs even when disabled; its errors name the
// recorded target, and without a record the step still fails clearly.
TEST_F(ZorSteps, TargetHealthForcesItsCheckAndNamesTheTarget) {
  const std::vector<std::string> health = {"korvane.deployment.migration_upgrade.target_health_error",
                                           "korvane.deployment.migration_upgrade.target_health_resolution"};
  Params(std::nullopt);
  Runner({Errors("t.1")});
  auto s = z.ValidateTargetHealth(ucp);
  EXPECT_EQ(s->Name, "zor.ValidateTargetHealth");
  auto r = Run(s);
  ASSERT_TRUE(asked);
  EXPECT_THAT(asked->IDs, ElementsAre("migration_upgrade.precheck.target.health"));
  EXPECT_TRUE(asked->ForcePrechecks);
  EXPECT_EQ(asked->MaxConcurrency, 0);
  // No target record yet: the general resolution stands in for its address.
  EXPECT_THAT(IDs(r.Err), ElementsAre(health[0], "korvane.deployment.migration_upgrade.general_resolution"));

  dm::TargetDeployment t;
  t.Address = "10.0.0.7";
  ASSERT_TRUE(ucp->UpdateTargetDeployment(ctx, t));
  r = Run(s);
  EXPECT_EQ(IDs(r.Err), health);
  EXPECT_THAT(Args(r.Err, 1), ElementsAre("10.0.0.7"));
  EXPECT_FALSE(ucp->Get().Notifications) << "the health findings are not published";

  Runner({Errors("t.1")}, Error("cannot reach"));
  EXPECT_EQ(Run(z.ValidateTargetHealth(ucp)).Err->Text(), "cannot reach");
  quarnapi::notifications::Notifications warn;
  warn.Warnings.emplace().push_back(N("w.1"));
  Runner({warn});
  EXPECT_FALSE(Run(z.ValidateTargetHealth(ucp)).Err);
}

TEST_F(ZorSteps, TargetVersionIsParsedIntoTheTargetsRecord) {
  struct Case {
    std::string text;
    bool ok;
    std::string version;
    std::int64_t build;
  };
  for (const auto& c : std::vector<Case>{{"9.0.2.00100.42", true, "9.0.2.00100", 42},
                                         {"9.0.2", true, "9.0.2", 0},
                                         {"9.0.2.1.2.3", false, "", 0},
                                         {"", false, "", 0}}) {
    auto u = ucp->Get();
    u.UpgradeParameters.Version = c.text;
    ASSERT_TRUE(ucp->Save(ctx, u));
    auto before = Get(cfg::KrApplianceVersion.For("target"));
    auto r = Run(z.SetTargetVersion(ucp));
    EXPECT_EQ(r.Outcome, c.text);
    if (!c.ok) {
      EXPECT_THAT(IDs(r.Err), ElementsAre("korvane.deployment.migration_upgrade.invalid_target_version",
                                          "korvane.deployment.migration_upgrade.invalid_target_version.resolution"))
          << c.text;
      EXPECT_THAT(Args(r.Err, 0), ElementsAre(c.text));
      EXPECT_EQ(Get(cfg::KrApplianceVersion.For("target")), before);
      continue;
    }
    ASSERT_FALSE(r.Err) << c.text << ": " << r.Err->Text();
    auto v = Get(cfg::KrApplianceVersion.For("target"));
    EXPECT_EQ(v.Version, c.version);
    EXPECT_EQ(v.Build, c.build);
  }
}

// The deployment record from the target's catalogue values; a certificate
// that does not parse leaves the previous record as it was.
TEST_F(ZorSteps, TargetDeploymentRecordKeepsTheOldOneOnABadCertificate) {
  Params(std::nullopt);
  cfg::Reference vm;
  vm.UUID = "4203-aa";
  vm.Username = "root";
  vm.Password = util::crypto::Sensitive("Guest-1!");
  Set(cfg::VmVirtualMachine.For("target"), vm);
  cfg::Address addr;
  addr.Address = *component::network::config::IP::Parse("10.0.0.7");
  Set(cfg::NetAddress.For("target"), addr);
  Set(cfg::ZorTargetTopology, std::string("host_managed_kr"));
  auto now = std::chrono::system_clock::now();
  auto made = util::certificates::GenerateSelfSigned("target.local", now - std::chrono::hours(1),
                                                     now + std::chrono::hours(24));
  ASSERT_TRUE(made);
  auto s = z.SetTargetDeployment(ucp, "/k/id_ecdsa", "/k/known_hosts");
  EXPECT_EQ(s->Name, "zor.SetTargetDeployment");

  ASSERT_FALSE(Run(s).Err);  // no certificate collected yet
  auto t = ucp->Get().TargetDeployment;
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Address, "10.0.0.7");
  EXPECT_EQ(t->Username, "root");
  EXPECT_EQ(t->Password, "Guest-1!");
  EXPECT_EQ(t->PrivateKey, "/k/id_ecdsa");
  EXPECT_EQ(t->Knownhosts, "/k/known_hosts");
  EXPECT_EQ(t->InstanceUUID, "4203-aa");
  EXPECT_EQ(t->TargetTopology, "host_managed_kr");
  EXPECT_FALSE(t->PublicCert);

  // A bare body is read as well as the PEM text.
  std::string body = made->first;
  body = body.substr(body.find('\n') + 1);
  body = body.substr(0, body.find("-----END"));
  Set(cfg::KrTargetPublicCert, body);
  auto bodyRun = Run(s);
  ASSERT_FALSE(bodyRun.Err) << bodyRun.Err->Text() << "\n" << body;
  auto withCert = ucp->Get().TargetDeployment;
  ASSERT_TRUE(withCert && withCert->PublicCert);

  Set(cfg::KrTargetPublicCert, std::string("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n"));
  EXPECT_TRUE(Run(s).Err);
  EXPECT_TRUE(ucp->Get().TargetDeployment == withCert);
}

// The target's first failure other than the cancel's reaches the source's
// context as the failure of TargetSwitchover, through the bytes that travel
// in the environment.
TEST_F(ZorSteps, TargetErrorBecomesTheSourcesTargetSwitchoverFailure) {
  namespace progress = zelc::upgrade::progress;
  const Error cancelErr = steps::Localized("korvane.deployment.migration_upgrade.validation_failure_error", steps::kUR);
  const Error switchErr = steps::Localized("korvane.deployment.migration_upgrade.target_health_error",
                                           "korvane.deployment.migration_upgrade.target_health_resolution", {},
                                           {"10.0.0.7"});
  auto target = ucp->Get();
  target.UUID = "u-1";
  target.CombinedStatus.SubStatus = {St("Stage"),
                                     St("Cancel", cancelErr),
                                     St("Switchover", switchErr)};
  ASSERT_TRUE(ucp->Save(ctx, target));
  auto p = z.PreserveTargetError(ucp);
  EXPECT_EQ(p->Name, "zor.PreserveTargetError");
  ASSERT_FALSE(Run(p).Err);
  cfg::ByteString bytes = Get(cfg::ZorTargetError);
  ASSERT_FALSE(bytes.empty());

  // The source: its own context, another engine's environment.
  auto source = dp::NewUpgradeContextProvider(dp::NewInMemoryUpgradeContextProvider());
  dm::UpgradeContext sc;
  sc.UUID = "u-1";
  sc.CombinedStatus.SubStatus = {St("Stage")};
  ASSERT_TRUE(source->Save(ctx, sc));
  auto sourceStore = workflow::state::db::NewFileStore({"/db-source", 3, true});
  auto opened = sourceStore->Open(Context(), "exec-2");
  ASSERT_FALSE(opened.Err);
  auto pool = process::CreatePool("p", {process::Label("L")});
  ASSERT_TRUE(pool);
  auto sourceEngine = engine::CreateEngine(process::Process{"proc", {*pool}}, sourceStore, opened.State);
  Context sctx = engine::WithExecCtx(Context(), engine::ExecuteContext{sourceEngine, {}, {}});
  auto onSource = [&](const process::ObjectPtr& s) {
    workflow::state::Event ev;
    ev.Object = s;
    return s->SpecAs<process::ActivitySpec>()->Execute.Call(
        engine::WithExecCtx(Context(), engine::ExecuteContext{sourceEngine, {}, ev}));
  };

  auto u = z.UpdateTargetError(source);
  EXPECT_FALSE(onSource(u).Err) << "no target error: nothing to report";
  auto targetSwitchover = [&]() -> std::optional<progress::Status> {
    for (const auto& st : source->Get().CombinedStatus.SubStatus)
      if (st.Key == "TargetSwitchover") return st;
    return std::nullopt;
  };
  EXPECT_FALSE(targetSwitchover() && targetSwitchover()->IsFailed());

  ASSERT_TRUE(cfg::ZorTargetError.Store(sctx, bytes));
  ASSERT_FALSE(onSource(u).Err);
  auto ts = targetSwitchover();
  ASSERT_TRUE(ts);
  EXPECT_TRUE(ts->IsFailed());
  EXPECT_TRUE(ts->StartTime && ts->EndTime);
  EXPECT_EQ(IDs(ts->FailureError), IDs(switchErr));
  EXPECT_THAT(Args(ts->FailureError, 1), ElementsAre("10.0.0.7"));
  engine::testing::Stop(sourceEngine);

  // Only the cancel failed: the general error is kept for the source.
  target.CombinedStatus.SubStatus = {St("Cancel", cancelErr)};
  ASSERT_TRUE(ucp->Save(ctx, target));
  ASSERT_FALSE(Run(p).Err);
  bytes = Get(cfg::ZorTargetError);
  Error back = locerrors::NewQuarnErrorFromJSON(std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(IDs(back), kGeneral);
}

// The target's placement: a token connection is the source's own server,
// a password connection asks the server what it is; an unreachable
// container fails whatever the authentication.
TEST_F(ZorSteps, TargetTopologyFromTheContainer) {
  auto hub = testsim::SimServer::Start();
  ASSERT_TRUE(hub) << hub.error().Text();
  const char* src = std::getenv("ZELC_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  auto fixture = nlohmann::json::parse(testutil::ReadFile(std::string(src) + "/tests/sim/fixtures/default.json"));
  fixture["about"] = {{"apiType", "HostAgent"}, {"name", "Nodri"}};
  const std::string hostFixture = (root_.path() / "host-fixture.json").string();
  testutil::WriteFile(hostFixture, fixture.dump());
  auto host = testsim::SimServer::Start({.fixture = hostFixture});
  ASSERT_TRUE(host) << host.error().Text();

  auto conn = [](const testsim::SimServer& sim, std::string auth, std::string password) {
    component::vm::config::Connection c;
    c.Name = "t";
    c.Auth = std::move(auth);
    c.Host = sim.Info().host;
    c.Port = sim.Info().httpsPort;
    c.Username = "administrator@tarvik.local";
    c.Password = util::crypto::Sensitive(std::move(password));
    c.Certificate = sim.Info().certPem;
    return c;
  };
  // Token connections reach the local server, here the first simulator,
  // with a holder-of-key token of its token service.
  auto now = std::chrono::system_clock::now();
  auto hok = util::certificates::GenerateSelfSigned("zelc-ext", now - std::chrono::hours(1), now + std::chrono::hours(2));
  ASSERT_TRUE(hok);
  util::kaltoclient::PoolSettings settings;
  settings.localURL = (*hub)->Info().httpUrl + "/sdk";  // token connections check no certificate
  settings.hokSigner = [url = (*hub)->SdkUrl(), hok = *hok](const Context& c)
      -> Result<std::shared_ptr<kalto::sts::Signer>> {
    auto sc = kalto::soap::NewClient(url, true);
    if (!sc) return Fail(sc.error());
    kalto::sts::Client sts((*sc)->NewServiceClient("/sts/STSService/tarvik.local", "oasis:names:tc:SAML:2.0:assertion"));
    auto cert = kalto::sts::Certificate::FromPEM(hok.first, hok.second);
    if (!cert) return Fail(cert.error());
    kalto::sts::TokenRequest req;
    req.Certificate = *cert;
    return sts.Issue(c, req);
  };
  util::kaltoclient::ConfigurePool(settings);
  auto token = conn(**hub, "token", "");
  token.Host = "localhost";
  token.Port = 0;
  token.InsecureSkipVerify = true;
  std::vector<std::pair<component::vm::config::Connection, std::string>> cases{
      {conn(**hub, "password", "Sim-Admin-1!"), "uber_managed_kr"},
      {token, "self_managed_kr"},
      {conn(**host, "password", "Sim-Admin-1!"), "host_managed_kr"}};
  for (const auto& [c, want] : cases) {
    ASSERT_TRUE(StoreConnection(ctx, cfg::VmConn.For("target"), c));
    auto r = Run(z.GetTargetTopology());
    ASSERT_FALSE(r.Err) << want << ": " << r.Err->Text();
    EXPECT_EQ(Get(cfg::ZorTargetTopology), want);
  }
  // The local server gone: a token connection fails too, and nothing is
  // stored.
  util::kaltoclient::ReleaseAll(ctx);
  settings.localURL = "https://127.0.0.1:1/sdk";
  util::kaltoclient::ConfigurePool(settings);
  ASSERT_TRUE(StoreConnection(ctx, cfg::VmConn.For("target"), token));
  EXPECT_TRUE(Run(z.GetTargetTopology()).Err);
  EXPECT_EQ(Get(cfg::ZorTargetTopology), "host_managed_kr");
  util::kaltoclient::ReleaseAll(ctx);
  util::kaltoclient::ConfigurePool(util::kaltoclient::PoolSettings{});
}

// A new database handle is opened before the old one is closed, so a
// configuration whose handle does not open leaves the service its old one.
TEST_F(ZorSteps, InitializeServiceKeepsTheDatabaseWhenTheNewHandleFails) {
  std::vector<std::string> calls;
  serviceconfig::ServiceConfig next;
  z.service.readPNID = [&](const Context&) { calls.push_back("pnid"); return Ok(); };
  z.service.renewTokenClient = [&](const Context&) { calls.push_back("tes"); return Ok(); };
  z.service.initConfig = [&](const Context&) { calls.push_back("config"); return Ok(); };
  z.service.currentConfig = [&] { return next; };
  next.Db.ConnectionString = "host=127.0.0.1 port=1 dbname=KRDB connect_timeout=2";
  next.Db.MaxDBConnections = 1;
  auto s = z.InitializeService();
  EXPECT_EQ(s->Name, "zor.InitializeService");
  ASSERT_FALSE(Run(s).Err);
  EXPECT_THAT(calls, ElementsAre("pnid", "tes", "config"));
  auto first = database::GetSQLDb();

  next.Db.ConnectionString = "nosuchkeyword=1";
  auto r = Run(s);
  EXPECT_TRUE(r.Err);
  EXPECT_TRUE(IDs(r.Err).empty()) << "the bare error";
  ASSERT_EQ(database::GetSQLDb(), first);
  auto q = first->Query(ctx, "SELECT 1");
  ASSERT_FALSE(q);
  EXPECT_THAT(q.error().Text(), ::testing::Not(::testing::HasSubstr("closed")));

  next.Db.ConnectionString = "host=127.0.0.1 port=2 dbname=KRDB connect_timeout=2";
  ASSERT_FALSE(Run(s).Err);
  EXPECT_NE(database::GetSQLDb(), first);
  EXPECT_THAT(first->Query(ctx, "SELECT 1").error().Text(), ::testing::HasSubstr("closed"));

  // A failure stops the step where it happens.
  calls.clear();
  z.service.renewTokenClient = [&](const Context&) -> Status { calls.push_back("tes"); return Fail("no endpoint"); };
  EXPECT_TRUE(Run(z.InitializeService()).Err);
  EXPECT_THAT(calls, ElementsAre("pnid", "tes"));
  z.service.refreshConfig = [](const Context&) -> Status { return Fail("unreadable"); };
  auto rc = z.RefreshServiceConfig();
  EXPECT_EQ(rc->Name, "zor.RefreshServiceConfig");
  EXPECT_TRUE(IDs(Run(rc).Err).empty() && Run(rc).Err);
}

TEST_F(ZorSteps, SmallServiceSteps) {
  Params(std::nullopt);
  auto g = z.GetVersion("target");
  EXPECT_EQ(g->Name, "zor.GetVersion(target)");
  EXPECT_EQ(z.CheckVersion()->Name, "zor.CheckVersion");
  for (const auto& s : {g, z.CheckVersion()}) {
    auto r = Run(s);
    EXPECT_FALSE(r.Err);
    EXPECT_EQ(r.Outcome, "");
  }
  ASSERT_FALSE(Run(z.UpdateServicesPrestarted(ucp, true)).Err);
  EXPECT_TRUE(ucp->Get().ServicesPrestarted);
  ASSERT_FALSE(Run(z.UpdateServicesPrestarted(ucp, false)).Err);
  EXPECT_FALSE(ucp->Get().ServicesPrestarted);
  EXPECT_FALSE(Run(z.ReloadUpgradeContext(ucp)).Err);
  EXPECT_EQ(IDs(Run(z.WaitScheduledSwitchover(ucp)).Err), kGeneral);
  z.waitForSchedule = [](const Context&, const Provider&) -> Status { return Fail("window closed"); };
  EXPECT_EQ(Run(z.WaitScheduledSwitchover(ucp)).Err->Text(), "window closed");
}

}  // namespace
}  // namespace zelc::zor::internal::adapter
