/*
 * Runs the steps of the HA, network-product and patch runner adapters with lambdas in place of
 * their component operations, so no VM or hook script is needed. A test usually sets the upgrade
 * parameters or stored values, replaces the operations, runs the step and checks its outcome, its
 * error IDs and what it stored. The lambdas also record their arguments, which shows what the step
 * read from the context. The upgrade context lives in the inherited ucp, so the steps run within
 * one test see what earlier ones left there.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "server/component/ha/preemptible.h"
#include "server/component/patchrunner/config/config.h"
#include "server/logger/logger.h"
#include "server/pkg/logger/output.h"
#include "server/upgrade/dataproviders/upgrade_context_provider.h"
#include "server/util/crypto/crypto.h"
#include "server/util/message/message.h"
#include "server/zor/internal/adapter/adapter_testing.h"
#include "server/zor/internal/adapter/infra.h"
#include "server/zor/internal/status/notifications.h"

namespace zelc::zor::internal::adapter {
namespace {

namespace dp = zelc::upgrade::dataproviders;
namespace dm = zelc::upgrade::datamodels;
namespace vmc = component::vm::config;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Common start of the expected message IDs, written out here so that a changed prefix in the
// adapter makes the tests fail.
const std::string kIn = "korvane.deployment.migration_upgrade.";

// Every log line of the process while it lives.
class InLines : public pkg::logger::Output {
 public:
  // Entries may come from several threads, hence the lock. Each message ends with a newline, which
  // keeps neighbouring messages from joining into a false match.
  void Write(const pkg::logger::Entry& e) override {
    std::lock_guard l(mu);
    text += std::string(e.message) + "\n";
  }
  // Returns a copy, so the caller searches the text without holding the lock.
  std::string All() {
    std::lock_guard l(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
};

class InfraStepsTest : public testing::ContextStepTest {
 protected:
  void SetUp() override {
    ContextStepTest::SetUp();
  }
  // Edits a copy of the current parameters and publishes it through the provider, so fields the
  // callback leaves alone keep their values from earlier calls.
  void SetParams(const std::function<void(dm::UpgradeParameters&)>& f) {
    auto p = ucp->Get().UpgradeParameters;
    f(p);
    ASSERT_TRUE(ucp->UpdateUpgradeParameters(ctx, p));
  }
};

// ---- HA slot

TEST_F(InfraStepsTest, HaSlotAndThePreemptibleMarkFailures) {
  // No operation is set yet, which SetUpgradeSpec does not mind: it only reads the parameters and
  // stores the answer.
  haImpl h;
  EXPECT_EQ(Run(h.SetUpgradeSpec(ucp)).Outcome, "Param:HaSlot=no");
  SetParams([](dm::UpgradeParameters& p) { p.Deployment.DesiredStateInstallParam.HaSlotDeployment = true; });
  EXPECT_EQ(Run(h.SetUpgradeSpec(ucp)).Outcome, "Param:HaSlot=yes");
  EXPECT_EQ(Get(cfg::ParamHaSlot), "yes");

  vmc::Reference tr;
  // The UUID is the marker that shows, further down, that the step loaded the reference stored for
  // "target".
  tr.UUID = "tgt-uuid";
  ASSERT_TRUE(StoreReference(ctx, cfg::VmVirtualMachine.For("target"), tr));
  const auto& pre = component::ha::ErrPreemptible();
  // An absent failure makes the operation succeed, and the empty want list then stands for no
  // error at all.
  struct Case {
    const char* name;
    std::optional<Error> failure;
    std::vector<std::string> want;
  } cases[] = {
      {"marked", std::nullopt, {}},
      // The extra-configuration kind anywhere in the chain picks its message.
      {"mark on the VM failed", Error(pre.Wrap(component::ha::ErrExtraConfig().Wrap(Error("reconfigure refused")))),
       {kIn + "deployer.failed_to_set_haPreemptible_extra_config", "com.tarvik.korvane.zelc.general_resolution"}},
      {"cluster reconfiguration failed", Error(pre.Wrap(component::ha::ErrInitialize().Wrap(Error("task failed")))),
       {kIn + "deployer.failed_to_set_preemptible_pair", kIn + "deployer.failed_to_set_preemptible_pair.resolution"}},
  };
  for (const auto& c : cases) {
    std::string uuid;
    // The lambda refers to uuid and c of this round, so it must be replaced before the next one;
    // each pass of the loop does that.
    h.ops.addPreemptible = [&](const Context&, const Provider&, const vmc::Connection&, const vmc::Reference& r) {
      uuid = r.UUID;
      return c.failure ? Status(Fail(*c.failure)) : Ok();
    };
    auto r = Run(h.AddPreemptible("target", ucp));
    EXPECT_EQ(uuid, "tgt-uuid") << c.name;
    EXPECT_EQ(testing::IDs(r.Err), c.want) << c.name;
  }
  // A peer never stored hands empty records on; the removal's own failure.
  h.ops.removePreemptible = [](const Context&, const vmc::Connection& conn, const vmc::Reference& r) -> Status {
    // Fails only if both records are empty. Were anything else handed on for "source", the step
    // would succeed and the ID check below would not hold.
    return conn.Host.empty() && r.UUID.empty() ? Fail("no VM") : Ok();
  };
  EXPECT_THAT(testing::IDs(Run(h.RemovePreemptible("source")).Err),
              ElementsAre(kIn + "deployer.failed_to_remove_haPreemptible_extra_config",
                          "com.tarvik.korvane.zelc.general_resolution"));
  // Starts as false, so the check at the end proves that the true given to UpdateClusterConfig
  // reached the operation.
  bool removed = false;
  h.ops.updateClusterConfig = [&](const Context&, const Provider&, bool remove) -> Status {
    removed = remove;
    return Fail("db down");
  };
  EXPECT_THAT(testing::IDs(Run(h.UpdateClusterConfig(true, ucp)).Err),
              ElementsAre(kIn + "update_cluster_config_in_krdb_error", "com.tarvik.korvane.zelc.general_resolution"));
  EXPECT_TRUE(removed);
}

// ---- network-product wait

class CadrixWaitTest : public InfraStepsTest {
 protected:
  void SetUp() override {
    InfraStepsTest::SetUp();
    notes = std::make_shared<status::Notifications>(cfg::CadrixNotifications, ucp);
    c.ops.minimumVersion = [](const Context&) -> Result<util::appliance::SemVer> {
      return util::appliance::SemVer{{9, 0}, "", ""};
    };
    // One millisecond between attempts instead of the default minute, so tests with several
    // attempts finish quickly.
    c.ops.interval = std::chrono::milliseconds(1);
    // Zero means no time limit, so by default a test ends only through its findings; the one on
    // giving up sets its own limit.
    c.ops.limit = [](const Context&) { return std::chrono::nanoseconds(0); };
  }
  // The findings of attempt i, counted from 1.
  void Findings(std::function<util::notifications::Wrapper(int)> f) {
    // Captures f by value because the function passed to Findings is gone by the time the step
    // calls this.
    c.ops.validateUnsupported = [this, f](const Context&, const util::appliance::SemVer& min, const vmc::Connection&) {
      EXPECT_EQ(min.numbers.front(), 9);
      int i = ++attempts;
      // Taken before the findings are returned, so entry i shows what the step had published after
      // attempt i - 1.
      waitingSeen.push_back(ucp->Get().WaitingForCADRIXUpgrade);
      return f(i);
    };
  }
  static util::notifications::Wrapper Warning() {
    auto w = util::notifications::NewWrapper();
    w.WithWarning(util::message::Definition{"cadrix.old", "cadrix.old.resolution"}.Notification());
    return w;
  }
  cadrixAdapter c;
  std::shared_ptr<status::Notifications> notes;
  std::atomic<int> attempts{0};
  std::vector<bool> waitingSeen;  // the flag as each attempt found it
};

TEST_F(CadrixWaitTest, AWarningKeepsWaitingUntilNothingIsUnsupported) {
  // Attempts 1 and 2 return a warning and attempt 3 returns nothing, so the wait must end after
  // exactly three calls.
  Findings([](int i) { return i < 3 ? Warning() : util::notifications::NewWrapper(); });
  auto r = Run(c.WaitForCADRIXUpgrade(notes, ucp));
  ASSERT_FALSE(r.Err) << r.Err->Text();
  EXPECT_EQ(attempts, 3);
  // The first attempt finds the flag unset because only a warning raises it; the second and third
  // run while the step is waiting.
  EXPECT_THAT(waitingSeen, ElementsAre(false, true, true));
  EXPECT_FALSE(ucp->Get().WaitingForCADRIXUpgrade);
  auto published = ucp->Get().Notifications;
  // The warning of the earlier attempts is still published after the wait succeeded; the clean
  // last attempt does not remove it.
  ASSERT_TRUE(published && published->Warnings && !published->Warnings->empty());
  EXPECT_EQ(published->Warnings->front().Id, "cadrix.old");
}

TEST_F(CadrixWaitTest, NothingUnsupportedCompletesAtOnce) {
  Findings([](int) { return util::notifications::NewWrapper(); });
  ASSERT_FALSE(Run(c.WaitForCADRIXUpgrade(notes, ucp)).Err);
  // A single attempt, with neither the waiting flag nor a warning left behind.
  EXPECT_EQ(attempts, 1);
  EXPECT_FALSE(ucp->Get().WaitingForCADRIXUpgrade);
  auto published = ucp->Get().Notifications;
  EXPECT_FALSE(published && published->Warnings && !published->Warnings->empty());
}

TEST_F(CadrixWaitTest, GivingUpClearsTheWaitingFlag) {
  // The limit passes while the product stays unsupported.
  c.ops.limit = [](const Context&) { return std::chrono::milliseconds(30); };
  // The warning never goes away, so only the 30 ms limit can end this wait; with 1 ms between
  // attempts there is time for several.
  Findings([](int) { return Warning(); });
  auto timedOut = Run(c.WaitForCADRIXUpgrade(notes, ucp));
  ASSERT_TRUE(timedOut.Err);
  EXPECT_EQ(timedOut.Err->Text(), "retry: timeout reached");
  EXPECT_FALSE(ucp->Get().WaitingForCADRIXUpgrade);

  // Cancelled while waiting: after the third attempt.
  c.ops.limit = [](const Context&) { return std::chrono::nanoseconds(0); };
  // Cancels a child context, which leaves ctx itself usable for the rest of the fixture.
  auto [cctx, cancel] = WithCancel(ctx);
  // The timed-out run has already counted attempts. Without the reset the counter could be past 3,
  // cancel would never be called, and with no limit the wait would not end.
  attempts = 0;
  Findings([&cancel = cancel](int i) {
    if (i == 3) cancel();
    return Warning();
  });
  auto cancelled = Run(c.WaitForCADRIXUpgrade(notes, ucp), cctx);
  ASSERT_TRUE(cancelled.Err);
  // At least three, not exactly three, so the test does not depend on how soon the step notices
  // the cancellation.
  EXPECT_GE(attempts, 3);
  EXPECT_FALSE(ucp->Get().WaitingForCADRIXUpgrade);
}

// ---- patch runner

TEST_F(InfraStepsTest, HookScriptsPackageAndDirectory) {
  patchRunnerImpl x;
  x.ops.scriptsPackage = "/var/lib/tarvik-zelc/operator/current/package-pool/patch-metadata-scripts.zip";
  // The directory the step reports and stores comes from the scripts location in the upgrade
  // parameters.
  SetParams([](dm::UpgradeParameters& p) { p.ScriptsLocation.LocalPath = "/storage/lifecycle/zelc/scripts"; });
  EXPECT_EQ(Run(x.SetUpgradeSpec(ucp)).Outcome, "/storage/lifecycle/zelc/scripts");
  EXPECT_EQ(Get(cfg::PatchRunnerDir), "/storage/lifecycle/zelc/scripts");
  EXPECT_EQ(Get(cfg::PatchRunnerPackage).PackageName, "patch-metadata-scripts");
  EXPECT_EQ(Get(cfg::PatchRunnerPackage).LocalPath, "");  // missing on disk

  // Once the file exists, the same step on the same parameters fills in LocalPath; before that it
  // succeeded with the package name alone.
  Put(x.ops.scriptsPackage, "zip");
  ASSERT_FALSE(Run(x.SetUpgradeSpec(ucp)).Err);
  EXPECT_EQ(Get(cfg::PatchRunnerPackage).LocalPath, x.ops.scriptsPackage);
}

TEST_F(InfraStepsTest, DiscoverySkipsTheDisabledAndKeepsWhatTheHooksFound) {
  patchRunnerImpl x;
  Set(cfg::PatchRunnerDir, std::string("/s"));
  std::vector<std::string> skipped;
  // Two disabled prechecks, which the step has to merge with the IDs passed to Discovery.
  x.ops.disabledPrecheckIDs = [](const Context&) -> Result<std::map<std::string, bool>> {
    return std::map<std::string, bool>{{"a.precheck", true}, {"b.precheck", true}};
  };
  component::patchrunner::Found found;
  // One mismatch with a message argument and one replication entry, enough to show below that
  // nested values survive being stored and parsed.
  found.MisMatches.push_back({.ID = "p1",
                              .RelatedUserID = "",
                              .Message = {"m.id", "text %(0)", {"x"}, std::nullopt},
                              .Resolution = std::nullopt,
                              .Severity = "error"});
  found.ReplicationConfig["k"] = "v";
  x.ops.discovery = [&](const Context&, const std::string& dir, const patchRunnerOps::Answers&,
                        const std::vector<std::string>& skip) -> Result<component::patchrunner::Found> {
    EXPECT_EQ(dir, "/s");
    skipped = skip;
    return found;
  };
  // Without IDs to skip the name has no suffix; with them it lists them, as the next name shows.
  EXPECT_EQ(x.Discovery(ucp, {})->Name, "patchRunner.Discovery");
  auto step = x.Discovery(ucp, {"krha.target.placement.validation"});
  EXPECT_EQ(step->Name, "patchRunner.Discovery(SKIP:krha.target.placement.validation)");
  ASSERT_FALSE(Run(step).Err);
  // The disabled IDs come first, in the map's sorted order, followed by the ID given to the step.
  EXPECT_THAT(skipped, ElementsAre("a.precheck", "b.precheck", "krha.target.placement.validation"));
  // Stored in the form the hooks write, so its readers parse it back.
  auto back = component::patchrunner::config::ParseDiscovery(Get(cfg::PatchRunnerHookDiscovery).Text);
  ASSERT_TRUE(back) << back.error().Text();
  ASSERT_EQ(back->MisMatches.size(), 1u);
  EXPECT_EQ(back->MisMatches[0].Message.Args, std::vector<std::string>{"x"});
  EXPECT_EQ(back->ReplicationConfig.at("k"), "v");

  // A failed discovery keeps an empty record and leaves no notifications.
  auto n = util::notifications::NewWrapper();
  // An old error is published first, so that the last check can show the step removed it rather
  // than that there was none.
  n.WithError(util::message::Definition{"old.error", "r"}.Notification());
  ASSERT_TRUE(ucp->UpdateNotifications(ctx, n));
  x.ops.discovery = [](const Context&, const std::string&, const patchRunnerOps::Answers&,
                       const std::vector<std::string>&) -> Result<component::patchrunner::Found> {
    return Fail("script crashed");
  };
  auto failed = Run(x.Discovery(ucp, {}));
  EXPECT_THAT(testing::IDs(failed.Err), ElementsAre("com.tarvik.korvane.zelc.undetected.product.general.error",
                                                   "com.tarvik.korvane.zelc.general_resolution"));
  // The successful run above stored the mismatch p1 under the same key, so an empty list here
  // proves that the failed run overwrote the record.
  auto empty = component::patchrunner::config::ParseDiscovery(Get(cfg::PatchRunnerHookDiscovery).Text);
  ASSERT_TRUE(empty);
  EXPECT_THAT(empty->MisMatches, IsEmpty());
  auto left = ucp->Get().Notifications;
  EXPECT_FALSE(left && left->Errors && !left->Errors->empty());
}

TEST_F(InfraStepsTest, RunGivesTheAnswersToTheHooksAndNeverToTheLog) {
  auto lines = std::make_shared<InLines>();
  // The lowest level lets detailed messages through as well, where an answer would most easily
  // slip into the log.
  lines->level = pkg::logger::Level::Trace;
  logger::SetProcessLoggerForTest(logger::Logger(lines));
  patchRunnerImpl x;
  Set(cfg::PatchRunnerDir, std::string("/s"));
  // A recognisable value that occurs nowhere else, so finding it in the log can only mean that the
  // answer leaked.
  SetParams([](dm::UpgradeParameters& p) { p.Answers["vc.sso.password"] = "Sekr3t-Answer"; });
  std::vector<std::string> phases;
  std::string given;
  x.ops.run = [&](const Context&, const std::string& phase, const std::string&, const patchRunnerOps::Answers& a) {
    phases.push_back(phase);
    given = a.count("vc.sso.password") ? a.at("vc.sso.password") : "";
    // The execution's ID rides among the hooks' optional entries.
    EXPECT_NE(a.count("optional") ? a.at("optional").find("\"upgradeUUID\":\"exec-1\"") : std::string::npos,
              std::string::npos);
    // The contract phase fails with the answer inside the error text, which covers the case where
    // a hook repeats its input and the step logs the failure.
    return phase == "contract" ? Status(Fail("hook failed: Sekr3t-Answer")) : Ok();
  };
  EXPECT_FALSE(Run(x.Run("switchover", ucp)).Err);
  EXPECT_EQ(given, "Sekr3t-Answer");
  auto r = Run(x.Run("contract", ucp));
  ASSERT_TRUE(r.Err);
  EXPECT_THAT(testing::IDs(r.Err), IsEmpty());  // the bare error
  // The failure points: "expand" is its own, "switchover" is the point
  // "upgrade"; the other phases read none, even when the file names them.
  Put("/storage/lifecycle/zelc/current/simulate-failure-at", "upgrade contract EXPAND onsuccess");
  // The file spells it EXPAND and the phase is still stopped, so the case of the name does not
  // matter.
  for (const char* phase : {"switchover", "expand"}) {
    auto simulated = Run(x.Run(phase, ucp));
    EXPECT_EQ(simulated.Outcome, "Simulated failure") << phase;
    EXPECT_THAT(testing::IDs(simulated.Err), ElementsAre("korvane.deployment.zor.testability.error")) << phase;
  }
  // The file lists onsuccess too, yet the hook runs and succeeds, because that phase has no
  // failure point.
  EXPECT_TRUE(Run(x.Run("onsuccess", ucp)).Err == std::nullopt);
  // The simulated failures never reached the hooks: switchover appears once, from the first run,
  // and expand not at all.
  EXPECT_THAT(phases, ElementsAre("switchover", "contract", "onsuccess"));
  // The process logger is shared by the whole test binary, so the default goes back before later
  // tests log.
  logger::SetProcessLoggerForTest(pkg::logger::DefaultLogger());
  EXPECT_EQ(lines->All().find("Sekr3t-Answer"), std::string::npos) << lines->All();
}

}  // namespace
}  // namespace zelc::zor::internal::adapter
