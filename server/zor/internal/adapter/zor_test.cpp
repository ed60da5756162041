// Upgrade-control steps: cancel methods, network swap, auto-cancel and
// shutdown parameters from the upgrade parameters, and the steps over a
// notification collector.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/upgrade/dataproviders/upgrade_context_provider.h"
#include "server/zor/internal/adapter/adapter_testing.h"

namespace zelc::zor::internal::adapter {
namespace {

namespace dp = zelc::upgrade::dataproviders;
namespace dm = zelc::upgrade::datamodels;
using ::testing::ElementsAre;
using testing::IDs;

class ZorSteps : public testing::StepTest {
 protected:
  void SetUp() override {
    StepTest::SetUp();
    ucp = dp::NewUpgradeContextProvider(dp::NewInMemoryUpgradeContextProvider());
  }
  void Params(std::optional<dm::CancellationPolicy> p, std::string shutdown = "") {
    auto c = ucp->Get();
    c.UUID = "u-1";
    c.UpgradeParameters.CancellationPolicy = std::move(p);
    c.UpgradeParameters.SourceShutdownPolicy = std::move(shutdown);
    ASSERT_TRUE(ucp->Save(ctx, c));
  }
  static quarnapi::notifications::Notification N(std::string id) {
    quarnapi::notifications::Notification n;
    n.Id = id;
    n.Message.Id = id;
    return n;
  }
  std::shared_ptr<dp::UpgradeContextProvider> ucp;
  zorImpl z;
};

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

}  // namespace
}  // namespace zelc::zor::internal::adapter
