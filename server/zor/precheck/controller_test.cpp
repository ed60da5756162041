#include "server/zor/precheck/controller.h"

#include <gtest/gtest.h>

#include <any>
#include <filesystem>
#include <set>

#include "server/localization/localization_testing.h"
#include "server/upgrade/dataproviders/upgrade_context_provider.h"
#include "server/zor/precheck/process/process.h"
#include "server/zor/upgrade/process/testing/recording.h"
#include "tests/testutil/testutil.h"

namespace zelc::zor::precheck {
namespace {

namespace fs = std::filesystem;
namespace rec = upgrade::process::testing;
namespace dp = zelc::upgrade::dataproviders;

class PrecheckControllerTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    testutil::RootedTest::SetUp();
    process::SetSteps(steps_, false);
    ucp_ = dp::NewUpgradeContextProvider(dp::NewInMemoryUpgradeContextProvider());
    fs::create_directories(Real("/var/log/zelc"));
    SetReportDir("/var/log/zelc");
  }
  void TearDown() override {
    process::SetSteps(nullptr);
    SetReportDir("");
    testutil::RootedTest::TearDown();
  }
  std::shared_ptr<Controller> Create(const std::string& name, const std::string& task) {
    auto c = NewFactory()->CreateController(bg_, {name, task, ucp_});
    EXPECT_TRUE(c) << c.error().Text();
    return c ? *c : nullptr;
  }
  std::vector<std::string> Executions(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(StoreDir(name))) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  localization::testing::Localized loc_{localization::testing::FourLocales()};
  Context bg_ = Context::Background();
  std::shared_ptr<rec::Log> log_ = std::make_shared<rec::Log>();
  std::shared_ptr<rec::RecordingSteps> steps_ = std::make_shared<rec::RecordingSteps>(log_);
  std::shared_ptr<dp::UpgradeContextProvider> ucp_;
};

TEST(ExecutionIDTest, ColonNotFirstCutsTheSuffix) {
  struct Case {
    std::string task, id;
  } cases[] = {{"abc:1", "abc"}, {":x", ":x"}, {"abc", "abc"}, {"a:b:c", "a"}};
  for (const auto& c : cases) EXPECT_EQ(ExecutionID(c.task), c.id) << c.task;
}

// Every step the adapters make, the upgrade-control step "zor.SetTargetVersion"
// among them (asked of the registry, where no adapter registers it, it failed
// every check, readiness and defaults run), comes from the adapters.
TEST_F(PrecheckControllerTest, ApplianceStepsComeFromTheAdapters) {
  process::SetSteps(steps_, true);
  for (const char* name : {"preCheck", "populateSpec", "readiness"}) {
    SCOPED_TRACE(name);
    auto def = process::CreateProcess(name, ucp_, process::CreateAdapters());
    ASSERT_TRUE(def) << def.error().Text();
    ASSERT_EQ(def->Pools.size(), 1u);
  }
  std::set<std::string> asked;
  for (const auto& r : steps_->Requests()) asked.insert(r.Step());
  for (const char* local : {"net.GetInterfaces", "os.CreateDir", "os.RemovePath", "fss.Enabled", "vm.SetUpgradeSpec",
                            "autoPopulation.Init", "patchRunner.Discovery", "upgradeRepo.Unzip",
                            "kr.FindVirtualMachine", "zor.SetTargetVersion", "service.GetZELCVersion"}) {
    EXPECT_FALSE(asked.count(local)) << local;
  }
  // The upgrade-control steps too: nothing is left to the registry.
  EXPECT_TRUE(asked.empty()) << *asked.begin();
  EXPECT_EQ(process::CreateProcess("preCheck", ucp_, process::CreateAdapters())->Name, "ZOR:PreCheck");
  EXPECT_TRUE(process::CreateProcess("other", ucp_, process::CreateAdapters())->Pools.empty());
}

TEST_F(PrecheckControllerTest, TaskIDsThatNameNoExecutionFolderAreRefused) {
  // A folder beside the stores that a crafted ID would name.
  const std::string upgradeStore = Real("/storage/lifecycle/zelc/upgrade/db");
  fs::create_directories(upgradeStore + "/current");
  for (const std::string task : {"", "../db", "..", "a/b", "x:../y", "a..b"}) {
    auto c = NewFactory()->CreateController(bg_, {"preCheck", task, ucp_});
    EXPECT_FALSE(c) << task;
  }
  EXPECT_TRUE(fs::exists(upgradeStore + "/current"));
  EXPECT_FALSE(NewFactory()->CreateController(bg_, {"other", "t1", ucp_}));
}

TEST_F(PrecheckControllerTest, RequiresSpecNoRunsOnlyTheFirstSteps) {
  struct Case {
    bool requiresSpec;
    std::vector<std::string> initialize, rest;
  } cases[] = {
      {false, {"zor.SetTargetVersion", "net.GetInterfaces(source)"}, {}},
      {true,
       {"zor.SetTargetVersion", "net.GetInterfaces(source)", "vm.SetUpgradeSpec(source:net.Interfaces)",
        "upgradeRepo.SetStageDir", "os.CreateDir(upgRepo.StageDir,0755)", "upgradeRepo.IsCustomScriptRepoSet"},
       {"patchRunner.Discovery", "os.RemovePath(patchRunner.Dir)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requiresSpec);
    log_->Clear();
    auto ctl = Create("preCheck", "abc:1");
    ASSERT_TRUE(ctl);
    ASSERT_TRUE(ctl->Connect(bg_, {"NotRunning", c.requiresSpec}, "preCheck", "PHASE:Initialize"));
    auto names = log_->Names();
    ASSERT_GE(names.size(), c.initialize.size());
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + c.initialize.size()), c.initialize);
    if (!c.requiresSpec) { EXPECT_EQ(names, c.initialize); }
    auto status = internal::cfg::ParamUpgradeStatus.Load(ctl->ExecCtx(bg_));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, "NotRunning");
    log_->Clear();
    ASSERT_TRUE(ctl->Execute(bg_, "PHASE:Validate"));
    ASSERT_TRUE(ctl->Execute(bg_, "PHASE:Cleanup"));
    EXPECT_EQ(log_->Names(), c.rest);
    ctl->ShutdownEngine(bg_);
  }
  EXPECT_TRUE(fs::exists(Real("/var/log/zelc/precheck-abc"))) << "report directory";
}

TEST_F(PrecheckControllerTest, ReadinessTakesTheScriptsWithoutDownloadsWhereItCan) {
  // A custom script repository and a staged release: neither the depot,
  // the switch nor any download is consulted.
  steps_->On("upgradeRepo.IsCustomScriptRepoSet", rec::Outcome("yes"));
  steps_->On("operator.IsOperatorStaged", rec::Outcome("yes"));
  auto ctl = Create("readiness", "r1");
  ASSERT_TRUE(ctl);
  ASSERT_TRUE(ctl->Connect(bg_, {"-", false}, "readiness", "PHASE:Initialize"));
  ASSERT_TRUE(ctl->Execute(bg_, "PHASE:Validate"));
  // The remove step's failure does not stop the clean-up.
  steps_->On("os.RemovePath", rec::Failure());
  ASSERT_TRUE(ctl->Execute(bg_, "PHASE:Cleanup"));
  ctl->ShutdownEngine(bg_);
  EXPECT_EQ(log_->Names(), (std::vector<std::string>{
                               "kr.GetVersion(source)", "service.GetZELCVersion", "upgradeRepo.SetStageDir",
                               "os.CreateDir(upgRepo.StageDir,0755)", "upgradeRepo.IsCustomScriptRepoSet",
                               "upgradeRepo.SetCustomScriptRepo", "patchRunner.SetUpgradeSpec",
                               "operator.IsOperatorStaged", "operator.CopyManifestToStageDir(upgRepo.StageDir)",
                               "upgradeRepo.GetVersion(upgRepo.StageDir)",
                               "upgradeRepo.Unzip(patchRunner.Package,patchRunner.Dir)", "patchRunner.Discovery",
                               "os.RemovePath(patchRunner.Dir)"}));
  // Readiness skips the placement hook in discovery.
  for (const auto& r : steps_->Requests()) {
    if (r.Step() != "patchRunner.Discovery") continue;
    ASSERT_EQ(r.Inputs.size(), 2u);
    EXPECT_EQ(std::any_cast<std::vector<std::string>>(r.Inputs[1]),
              std::vector<std::string>{"krha.target.placement.validation"});
  }
}

TEST_F(PrecheckControllerTest, PopulateSpecReachesItsEndPastAFailedUsageDataStep) {
  steps_->On("autoPopulation.Init", [](const Context& ctx) -> workflow::process::ExecResult {
    auto s = internal::cfg::AutopopulationPopulateCEIP.Store(ctx, std::string("yes"));
    return {"", s ? std::nullopt : std::optional<Error>(s.error())};
  });
  steps_->On("autoPopulation.PopulateCEIP", rec::FailureWith(Error("no usage data")));
  auto ctl = Create("populateSpec", "s1");
  ASSERT_TRUE(ctl);
  EXPECT_TRUE(ctl->Connect(bg_, {"", false}, "populateSpec", "PHASE:Initialize"));
  EXPECT_EQ(log_->Count("autoPopulation.PopulateCEIP"), 1u);
  EXPECT_EQ(log_->Count("autoPopulation.PopulateTargetName"), 0u);  // only what is missing
  ctl->ShutdownEngine(bg_);
}

TEST_F(PrecheckControllerTest, OnlyTheLastThreeFinishedExecutionsStay) {
  for (const std::string task : {"t1", "t2", "t3", "t4"}) {
    auto ctl = Create("readiness", task);
    ASSERT_TRUE(ctl);
    ASSERT_TRUE(ctl->Connect(bg_, {"-", false}, "readiness", "PHASE:Initialize"));
    ctl->ShutdownEngine(bg_);
  }
  EXPECT_EQ(Executions("readiness"), (std::vector<std::string>{"t2", "t3", "t4"}));
  // The same task again starts afresh: nothing of its earlier run is left.
  auto ctl = Create("readiness", "t4");
  ASSERT_TRUE(ctl);
  auto stored = internal::cfg::ParamUpgradeStatus.Load(ctl->ExecCtx(bg_));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, "");
  ctl->ShutdownEngine(bg_);
}

TEST_F(PrecheckControllerTest, FailuresKeepTheirKind) {
  struct Case {
    const char* name;
    rec::Body body;
    std::function<void(const Error&)> check;
  } cases[] = {
      {"cancelled", rec::FailureWith(Error(ErrCanceled)), [](const Error& e) { EXPECT_TRUE(e.Is(ErrCanceled)); }},
      {"plain error", rec::FailureWith(Error("disk on fire")),
       [](const Error& e) { EXPECT_NE(e.Text().find("disk on fire"), std::string::npos) << e.Text(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    steps_->On("net.GetInterfaces", c.body);
    auto ctl = Create("populateSpec", "p1");
    ASSERT_TRUE(ctl);
    auto s = ctl->Connect(bg_, {"", false}, "populateSpec", "PHASE:Initialize");
    ASSERT_FALSE(s);
    c.check(s.error());
    EXPECT_TRUE(ctl->Execute(bg_, "PHASE:Cleanup"));
    ctl->ShutdownEngine(bg_);
  }
}

}  // namespace
}  // namespace zelc::zor::precheck
