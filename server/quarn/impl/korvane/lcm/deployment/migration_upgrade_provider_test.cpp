/*
 * Exercises the migration upgrade provider against a fake orchestrator and a rooted file tree. The
 * fixture hands the provider callbacks that read fixture members when called, so a test can change
 * the orchestrator's answers or the high-availability flag after the provider is built. Specs then
 * go through validation, parameter creation, Set, Get and Apply, and the tests compare the first
 * message id of an error, what the fake recorded, and which stage folders or session file are left
 * on disk. The converter's repository check is a process-wide hook, replaced before a test and put
 * back after it.
 */
#include "server/quarn/impl/korvane/lcm/deployment/migration_upgrade_provider.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "quarnlib/quarn/std/errors/errors.h"
#include "server/component/plugin/session_store.h"
#include "server/localization/localization_testing.h"
#include "server/upgrade/zor/converters/quarnconverter.h"
#include "tests/testutil/testutil.h"

namespace zelc::quarnimpl::korvane::lcm::deployment {
namespace {

namespace fs = std::filesystem;
namespace dm = upgrade::datamodels;
namespace common = quarnapi::korvane::lcm::deployment::common;
namespace errors = ::quarn::standard::errors;

// Reduces an error to one string that a table can compare. Without a structure payload that
// carries standard fields and a message, the error's text comes back in angle brackets: text x
// gives <x>. That can't be mistaken for the empty string, which the tables use for success, and it
// shows the real error in a failed expectation.
std::string FirstId(const Error& e) {
  const auto* p = e.Payload<quarn::bindings::StructurePayload>();
  const auto* f = p ? dynamic_cast<const quarn::common::StandardErrorFields*>(p->record.get()) : nullptr;
  return f && !f->Messages.empty() ? f->Messages[0].Id : "<" + e.Text() + ">";
}

// Records what the provider hands on; answers what the test sets.
class FakeOrchestrator final : public upgrade::zor::UpgradeOrchestrator {
 public:
  // The vectors are written under the mutex; the tests read them without it, after the provider
  // call has returned.
  zelc::Status Apply(const Context&, const dm::ApplySpec& s) override {
    std::lock_guard l(mu);
    applied.push_back(s);
    return Ok();
  }
  zelc::Status CanRunPrecheck(const Context&, bool) override { return Ok(); }
  zelc::Status Cancel(const Context&) override { return Ok(); }
  std::string CheckPlannedDowntime(const Context&, std::int64_t) override { return "NO"; }
  // Returned by value, so changes the provider makes to its result don't reach the member the test
  // set.
  dm::ValidationParams GetValidationParams() override { return running; }
  // The parameters are recorded before the configured error is returned, so a refused call adds an
  // entry too. A test that calls Set several times has to read back() for the latest one.
  zelc::Status Initialize(const Context&, const dm::UpgradeParameters& p) override {
    std::lock_guard l(mu);
    initialized.push_back(p);
    if (initializeError) return Fail(*initializeError);
    return Ok();
  }
  std::optional<upgrade::zor::config::Status> Status(const Context&) override { return std::nullopt; }
  zelc::Status Switchover(const Context&, std::optional<dm::TimePoint>) override { return Ok(); }
  zelc::Status TargetSwitchover(const Context&) override { return Ok(); }
  zelc::Status ValidateApplySpec(const Context&, const dm::ApplySpec&) override { return Ok(); }
  zelc::Status ValidateVersionSupport(const Context&, const dm::UpgradeParameters&) override { return Ok(); }

  std::mutex mu;
  std::vector<dm::ApplySpec> applied;
  std::vector<dm::UpgradeParameters> initialized;
  // Empty means Initialize succeeds. Once set, it fails each further call until the test resets
  // it.
  std::optional<Error> initializeError;
  // Default-constructed until a test fills it, and in that state Get is expected to report that
  // there is no upgrade.
  dm::ValidationParams running;
};

class MigrationUpgradeTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    Put("/etc/tarvik-zelc/zelc_db/encrypt.txt", "0123456789abcdef0123456789abcdef");
    // The partition has to exist before a test starts: StageDirs opens it with the
    // directory_iterator constructor that throws when the path is missing.
    fs::create_directories(Real(std::string(kDownloadPartition)));
    fs::create_directories(Real("/var/lib/tarvik-zelc"));
    Preld(false);
    MigrationUpgradeEnv env;
    // Both callbacks capture the fixture and not the values, so setting ha_ in the middle of a
    // test affects the next call on the same provider.
    env.Orchestrator = [this]() -> Result<std::shared_ptr<upgrade::zor::UpgradeOrchestrator>> { return orch_; };
    env.HAEnabled = [this](const Context&) { return ha_; };
    p_ = NewMigrationUpgrade(nullptr, true, env);
    // The repository check of the converter asks nobody here.
    upgrade::zor::converters::ValidateRepositoryURI = [](const Context&, std::string_view) { return Ok(); };
  }
  // The hook outlives the fixture, so without this line the accept-all check would stay in force
  // for later tests in the same process.
  void TearDown() override {
    upgrade::zor::converters::ValidateRepositoryURI = upgrade::zor::converters::DefaultValidateRepositoryURI;
    RootedTest::TearDown();
  }
  // Rewrites the whole override file, so the last call wins. The deliverables table switches the
  // flag under a provider that already exists and so relies on the value being read at call time,
  // not at construction.
  void Preld(bool on) {
    Put("/etc/tarvik/velmoraFeatures/b2b_fss_override.json",
        std::string(R"({"KORVANE_PRELD_INTEGRATION": )") + (on ? "true" : "false") + "}");
  }
  // Writes a policy file under the test root, with values that differ from those in Spec so that a
  // test can tell which source was used. A failed assertion in here ends only this helper, not the
  // test that called it.
  void StoreRepository() {
    auto m = upgrade::repository::NewManager(Real(std::string(upgrade::repository::kPolicyFile)));
    // The stored record is the fixture; its trial download is not.
    upgrade::repository::ValidateRepository = [](const Context&, const component::upgraderepo::config::Repository&) -> Status {
      return Ok();
    };
    Status stored = m->Set(ctx_, {"https://stored/repo", "su", util::crypto::Sensitive("stored-pw"), true, ""});
    // Cleared before the assertion, because ASSERT_TRUE returns on failure and would leave the
    // accept-all hook installed.
    upgrade::repository::ValidateRepository = nullptr;
    ASSERT_TRUE(stored);
  }
  // Builds a spec with just the chosen deliverables: Spec(true, false) has an OVA location and no
  // repository. The deployment location stays unset, which validation accepts, so tests about
  // other fields don't have to fill it.
  static api::MigrationUpgradeInitSpec Spec(bool ova, bool repo) {
    api::MigrationUpgradeInitSpec s;
    s.Version = "9.1.0";
    s.Deployment.Appliance.RootPassword = "root-pw";
    if (ova) {
      common::OvaInfo o;
      o.Location = *quarn::bindings::Uri::Parse("https://depot/new.ova");
      s.Deployment.Appliance.OvaInfo = o;
    }
    if (repo) {
      api::RepositorySpec r;
      r.Address = *quarn::bindings::Uri::Parse("https://given/repo");
      r.Password = "given-pw";
      s.Repository = r;
    }
    return s;
  }
  // Yields paths with the test root in front, so they compare with Real(LocalPath) and not with
  // LocalPath itself. Directory iteration has no fixed order, so comparing the whole list is only
  // dependable for at most one folder.
  std::vector<std::string> StageDirs() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(Real(std::string(kDownloadPartition))))
      if (e.path().filename().string().starts_with("stageDir")) out.push_back(e.path().string());
    return out;
  }
  // In a call such as Set(spec, *Ec()) the temporary pointer keeps the context alive until the
  // full expression ends, which covers the provider call.
  std::shared_ptr<quarn::core::ExecutionContext> Ec() { return localization::NewEmptyExecutionContext(); }

  localization::testing::Localized loc_{localization::testing::FourLocales()};
  Context ctx_ = Context::Background();
  std::shared_ptr<FakeOrchestrator> orch_ = std::make_shared<FakeOrchestrator>();
  bool ha_ = false;
  // Declared last and so destroyed first: the fixture lets go of the provider before orch_ and
  // ha_, which the provider's callbacks reach.
  std::shared_ptr<MigrationUpgrade> p_;
};

// A spec may leave the location out, but one that is present must hold exactly one of Nodr and
// Korvane: both and neither give the same error id.
TEST_F(MigrationUpgradeTest, LocationAndPlacementChecks) {
  // Varies only the placement and leaves the connection empty, so the outcome of these cases
  // depends on the placement rules alone.
  auto kr = [](common::KrPlacementConfig c) {
    api::MigrationUpgradeInitSpec s = Spec(true, true);
    s.Deployment.Location = common::Location{.Nodr = std::nullopt, .Korvane = common::Korvane{.Connection = {}, .PlacementConfig = c}};
    return s;
  };
  api::MigrationUpgradeInitSpec both = Spec(true, true);
  both.Deployment.Location = common::Location{.Nodr = common::Nodr{}, .Korvane = common::Korvane{}};
  api::MigrationUpgradeInitSpec neither = Spec(true, true);
  neither.Deployment.Location = common::Location{};
  api::MigrationUpgradeInitSpec host = Spec(true, true);
  host.Deployment.Location = common::Location{.Nodr = common::Nodr{}, .Korvane = std::nullopt};
  // The case with both datastore names also gives two paths, breaking two rules at once. It
  // expects the datastore error, which fixes the order of the two checks, and its empty
  // DatastoreName doesn't spare it from refusal.
  struct Case {
    const char* name;
    api::MigrationUpgradeInitSpec spec;
    std::string id;  // empty: passes
  } cases[] = {
      {"no location", Spec(true, true), ""},
      {"host only", host, ""},
      {"host and server", both, "korvane.deployment.migration_upgrade.deployment_location_error"},
      {"empty location", neither, "korvane.deployment.migration_upgrade.deployment_location_error"},
      {"datastore and cluster, two paths", kr({.ClusterPath = "c", .HostPath = "h", .DatastoreName = "",
                                               .DatastoreClusterName = "dc"}),
       "korvane.deployment.migration_upgrade.incorrect_kr_datastore_error"},
      {"cluster and host path", kr({.ClusterPath = "c", .HostPath = "h"}),
       "korvane.deployment.migration_upgrade.incorrect_kr_path_error"},
      {"one path and a folder", kr({.VmFolderPath = "f", .ResourcePoolPath = "rp"}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = validateInitSpec(ctx_, c.spec);
    EXPECT_EQ(s ? "" : FirstId(s.error()), c.id);
  }
}

// The OVA and the repository must both be given unless the depot supplies
// both; a stored repository counts as given.
TEST_F(MigrationUpgradeTest, DeliverablesTable) {
  // With the flag on, giving both or neither passes, and giving one alone is refused with the id
  // of the missing one. An empty resolution means that the second message is not compared, as in
  // the row that has an OVA but no repository from either source.
  struct Case {
    bool preld, ova, repo, stored;
    std::string id, resolution;  // empty: accepted
  } cases[] = {
      {false, true, true, false, "", ""},
      {true, true, true, false, "", ""},
      {true, false, false, false, "", ""},
      {true, false, true, false, "korvane.deployment.migration_upgrade.spec.ova_not_present",
       "korvane.deployment.migration_upgrade.missing_param_or_preld.resolution"},
      {true, true, false, false, "korvane.deployment.migration_upgrade.repo_not_present",
       "korvane.deployment.migration_upgrade.missing_param_or_preld.resolution"},
      {false, false, true, false, "korvane.deployment.migration_upgrade.spec.ova_not_present",
       "korvane.deployment.migration_upgrade.spec.ova_not_present.resolution"},
      {false, false, false, true, "korvane.deployment.migration_upgrade.spec.ova_not_present",
       "korvane.deployment.migration_upgrade.spec.ova_not_present.resolution"},
      {false, true, false, true, "", ""},
      {false, true, false, false, "korvane.deployment.migration_upgrade.repository.not_set_error", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "preld " << c.preld << " ova " << c.ova << " repo " << c.repo << " stored "
                                      << c.stored);
    Preld(c.preld);
    // Each row starts without a stored repository. The last row expects the not-set error and
    // follows a row that stores one, so it would be accepted if the file stayed. A file that is
    // already absent does no harm, as the result is ignored.
    std::remove(Real(std::string(upgrade::repository::kPolicyFile)).c_str());
    if (c.stored) StoreRepository();
    auto p = p_->createUpgradeParams(ctx_, Spec(c.ova, c.repo));
    if (c.id.empty()) {
      ASSERT_TRUE(p) << p.error().Text();
      // Named as the appliance names it; the steps put the file root in front.
      EXPECT_EQ(p->ScriptsLocation.LocalPath.rfind(std::string(kDownloadPartition) + "/stageDir", 0), 0u)
          << p->ScriptsLocation.LocalPath;
      EXPECT_TRUE(fs::is_directory(Real(p->ScriptsLocation.LocalPath)));
      // The accepted row with a stored repository gives none in its spec, so these values can only
      // have come from the policy file.
      if (c.stored) {
        EXPECT_EQ(p->ScriptsLocation.RepositorySettings.URL, "https://stored/repo");
        EXPECT_EQ(p->ScriptsLocation.RepositorySettings.Password.Value(), "stored-pw");
      }
      // Creating parameters leaves a folder behind on success. It is removed here so that the
      // emptiness check of a later refused row sees only what that row left.
      fs::remove_all(Real(p->ScriptsLocation.LocalPath));
      continue;
    }
    ASSERT_FALSE(p);
    EXPECT_EQ(FirstId(p.error()), c.id);
    if (!c.resolution.empty()) {
      // The narrower type is checked along with the ids: the first message names the problem, the
      // second the resolution. The size is asserted before index 1 is read.
      const auto* e = errors::AsStandardError<errors::InvalidArgument>(p.error());
      ASSERT_NE(e, nullptr);
      ASSERT_EQ(e->Messages.size(), 2u);
      EXPECT_EQ(e->Messages[1].Id, c.resolution);
    }
    // A refused spec leaves no stage folder behind.
    EXPECT_TRUE(StageDirs().empty());
  }
}

// Three calls run on one provider: one accepted, one refused by the orchestrator, one accepted
// with high availability on.
TEST_F(MigrationUpgradeTest, StageFoldersAreKeptOnlyForASetUpgrade) {
  ASSERT_TRUE(p_->Set(Spec(true, true), *Ec()));
  ASSERT_EQ(orch_->initialized.size(), 1u);
  const std::string dir = Real(orch_->initialized[0].ScriptsLocation.LocalPath);
  // Comparing the whole list shows both that the folder exists and that it is the only one.
  EXPECT_EQ(StageDirs(), std::vector<std::string>{dir});
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode; what remains must be 0700, access for the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A refused Set takes its folder with it.
  orch_->initializeError = Error("another upgrade");
  EXPECT_FALSE(p_->Set(Spec(true, true), *Ec()));
  // The list still holds just the first folder, so the refused call removed its own and left the
  // accepted upgrade's folder in place.
  EXPECT_EQ(StageDirs(), std::vector<std::string>{dir});
  // The desired state and the high-availability marker.
  ha_ = true;
  orch_->initializeError.reset();
  ASSERT_TRUE(p_->Set(Spec(true, true), *Ec()));
  // By now the fake holds three records, the refused one included, and back() is that of the call
  // made with ha_ set.
  EXPECT_TRUE(orch_->initialized.back().Deployment.DesiredStateInstallParam.HaSlotDeployment);
}

TEST_F(MigrationUpgradeTest, GetCensorsEverySecret) {
  auto none = p_->Get(*Ec());
  ASSERT_FALSE(none);
  EXPECT_EQ(FirstId(none.error()), "korvane.deployment.migration_upgrade.no_upgrade_error");
  EXPECT_NE(errors::AsStandardError<errors::NotFound>(none.error()), nullptr);

  auto params = upgrade::zor::converters::migrationInitSpecConverter{}.GetInternalModel(ctx_, Spec(true, true));
  ASSERT_TRUE(params);
  params->Answers = {{"vc.Password", "a-pw"}, {"user", "bob"}};
  // The cast assigns only the UpgradeParameters part of running; the fields that ValidationParams
  // adds keep their defaults.
  static_cast<dm::UpgradeParameters&>(orch_->running) = *params;
  auto got = p_->Get(*Ec());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Deployment.Appliance.RootPassword, "CENSORED");
  EXPECT_EQ(got->Repository->Password, "CENSORED");
  EXPECT_EQ(got->Answers->at("vc.Password"), "CENSORED");
  // Censoring must work on a copy: the orchestrator's own parameters still need the real password
  // after a Get.
  EXPECT_EQ(orch_->running.Answers.at("vc.Password"), "a-pw");
}

TEST_F(MigrationUpgradeTest, ApplyKeepsTheWebClientSession) {
  struct Case {
    const char* name;
    std::optional<std::any> session;  // none: no security context
    std::string id;                   // empty: applied
    bool file;
  } cases[] = {
      {"no security context", std::nullopt, "", false},
      {"no plug-in session", std::any(), "", false},
      {"empty plug-in session", std::any(std::string()), "", false},
      {"not a text", std::any(42), "korvane.deployment.migration_upgrade.plugin_session_type", false},
      {"a web-client session", std::any(std::string("ui-1")), "", true},
  };
  const std::string file = Real(std::string(component::plugin::kSwitchoverSessionFile));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // File and records are cleared for each case, since the count of applied specs is per case and
    // a leftover session file would make the cases that expect none fail.
    std::remove(file.c_str());
    orch_->applied.clear();
    std::shared_ptr<quarn::core::SecurityContext> sc;
    // Absence has two levels: no value gives a null security context, while an empty any gives a
    // context without the property. Both must apply normally and write no file.
    if (c.session) {
      sc = std::make_shared<quarn::core::SecurityContextImpl>();
      if (c.session->has_value()) sc->SetProperty("plugin_session", *c.session);
    }
    quarn::core::ExecutionContext ec(std::make_shared<quarn::core::ApplicationContext>(), sc);
    api::MigrationUpgradeApplySpec spec;
    spec.Pause = api::MigrationUpgradePausePolicyEnum("BEFORE_SWITCHOVER");
    Status s = p_->Apply(spec, ec);
    EXPECT_EQ(s ? "" : FirstId(s.error()), c.id);
    // A session of the wrong type stops the call before the orchestrator is reached, whereas an
    // empty text is simply treated as no session.
    EXPECT_EQ(orch_->applied.size(), c.id.empty() ? 1u : 0u);
    if (c.id.empty()) {
      EXPECT_EQ(orch_->applied[0].Pause, std::optional<std::string>("BEFORE_SWITCHOVER"));
    }
    EXPECT_EQ(fs::exists(file), c.file);
  }
  // Without a spec the upgrade is still applied, with neither a pause nor a switchover start
  // filled in.
  ASSERT_TRUE(p_->Apply(std::nullopt, *Ec()));
  EXPECT_FALSE(orch_->applied.back().Pause || orch_->applied.back().StartSwitchover);
}

TEST_F(MigrationUpgradeTest, UpgradeOperatorIsRefusedInsideTheService) {
  Status s = p_->UpgradeOperator(std::string("9.1.0.1"), std::nullopt, *Ec());
  ASSERT_FALSE(s);
  // Checks the kind of error and not a message id, so the message can change without touching this
  // test.
  EXPECT_NE(errors::AsStandardError<errors::NotAllowedInCurrentState>(s.error()), nullptr);
}

}  // namespace
}  // namespace zelc::quarnimpl::korvane::lcm::deployment
