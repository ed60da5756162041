#include "server/quarn/impl/korvane/lcm/deployment/migration_upgrade/internal/status_builder.h"

#include <gtest/gtest.h>

#include "quarnlib/quarn/std/errors/errors.h"
#include "server/localization/localization_testing.h"
#include "server/util/message/message.h"

namespace zelc::quarnimpl::korvane::lcm::deployment::migration_upgrade::internal {
namespace {

namespace progress = upgrade::progress;
using namespace std::chrono_literals;
using TP = std::chrono::system_clock::time_point;

const TP kT0 = TP{} + std::chrono::hours(24 * 365 * 56);

constexpr util::message::Definition kStageFailed{"test.stage.error", "test.stage.resolution"};
constexpr util::message::Definition kCancelFailed{"test.cancel.error", "test.cancel.resolution"};

localization::testing::Bundles StatusBundles() {
  auto b = localization::testing::FourLocales();
  b["en"] += "korvane.deployment.migration_upgrade.preparation.desc = Preparation\n"
             "korvane.deployment.migration_upgrade.precheck.desc = Prechecks\n"
             "test.stage.error = Staging failed.\ntest.stage.resolution = Retry.\n"
             "test.progress = Copying {0}.\n";
  b["fr"] += "korvane.deployment.migration_upgrade.preparation.desc = Préparation\n"
             "korvane.deployment.migration_upgrade.precheck.desc = Prévérifications\n"
             "test.stage.error = La préparation a échoué.\ntest.stage.resolution = Réessayez.\n"
             "test.progress = Copie de {0}.\n";
  return b;
}

progress::Status St(std::string key, std::int64_t pct, TP last = kT0) {
  progress::Status s;
  s.Key = std::move(key);
  s.StartTime = kT0;
  s.LastUpdate = last;
  s.Progress = pct;
  return s;
}

upgrade::zor::config::Status WithSubs(std::vector<progress::Status> subs, std::string current = "STAGING") {
  upgrade::zor::config::Status st;
  st.CurrentState = std::move(current);
  st.DesiredState = "SWITCHOVER";
  st.UpgradeInfo.UpgradeTo = "9.1.0";
  st.UpgradeInfo.Identifier = "u-1";
  progress::CombinedStatus c;
  static_cast<progress::Status&>(c) = progress::NewCombinedStatus("upgrade", 14, subs);
  c.SubStatus = std::move(subs);
  st.CombinedStatus = std::move(c);
  return st;
}

std::string FirstMessage(const quarn::data::ErrorValuePtr& v) {
  if (!v) return "";
  auto e = quarn::standard::errors::StandardErrorFromValue(v);
  if (!e) return "<not standard>";
  const auto* f = dynamic_cast<const quarn::common::StandardErrorFields*>(
      e->Payload<quarn::bindings::StructurePayload>()->record.get());
  return f && !f->Messages.empty() ? f->Messages[0].Id + "|" + f->Messages[0].Localized.value_or("") : "";
}

class StatusBuilderTest : public ::testing::Test {
 protected:
  api::StatusInfo Build(const std::optional<upgrade::zor::config::Status>& st, const std::string& lang = "") {
    return NewStatusInfoBuilder(localization::testing::CallerIn(lang)).WithStatus(st).Build();
  }
  localization::testing::Localized loc_{StatusBundles()};
};

TEST_F(StatusBuilderTest, WithoutAnUpgradeEverythingIsPending) {
  api::StatusInfo s = Build(std::nullopt);
  EXPECT_EQ(s.Status, "PENDING");
  EXPECT_TRUE(s.Cancelable);
  EXPECT_EQ(s.SubtaskOrder, (std::vector<std::string>{"precheck", "preparation", "switchover", "post_upgrade_tasks"}));
  ASSERT_EQ(s.Subtasks.size(), 4u);
  for (const auto& [name, t] : s.Subtasks) {
    EXPECT_EQ(t.Status, "PENDING") << name;
    EXPECT_FALSE(t.Cancelable) << name;
    EXPECT_FALSE(t.Progress) << name;
  }
  EXPECT_FALSE(s.Progress || s.StartTime || s.EndTime || s.Error_ || s.CurrentState || s.DesiredState ||
               s.Notifications);
  EXPECT_EQ(s.UpgradeInfo.RemainingReplicationData, 0);
  EXPECT_FALSE(s.UpgradeInfo.UpgradeTo || s.UpgradeInfo.Identifier);
  // A combined status without any start reports no progress either.
  s = Build(WithSubs({}));
  EXPECT_EQ(s.Status, "PENDING");
  EXPECT_FALSE(s.Progress || s.StartTime);
  EXPECT_EQ(*s.CurrentState, "STAGING");
  EXPECT_EQ(*s.UpgradeInfo.Identifier, "u-1");
}

TEST_F(StatusBuilderTest, SubtasksAndOverallStatus) {
  progress::Status paused = St("OvaDownload", 100);
  paused.PausedAt = "BEFORE_NETWORK_IS_PRESERVED";
  progress::Status failed = St("Stage", 40);
  failed.FailureError = kStageFailed.Err();
  struct Case {
    std::string name;
    std::vector<progress::Status> subs;
    std::map<std::string, std::pair<std::string, std::int64_t>> want;  // subtask: status, progress (-1 none)
    std::int64_t overall;
    std::string overallStatus;
  } cases[] = {
      {"two of six preparation states done",
       {St("Precheck", 100), St("OvaDownload", 100), St("Stage", 100)},
       {{"precheck", {"SUCCEEDED", 100}}, {"preparation", {"RUNNING", 33}}, {"switchover", {"PENDING", -1}}},
       33,
       "RUNNING"},
      {"100 50 0 0",
       {St("Precheck", 100), St("OvaDownload", 100), St("Stage", 100), St("Expand", 100), St("Switchover", 0),
        St("PostUpgrade", 0)},
       {{"preparation", {"RUNNING", 50}}, {"switchover", {"RUNNING", 0}}, {"post_upgrade_tasks", {"RUNNING", 0}}},
       37,
       "RUNNING"},
      {"breakpoint at 100", {St("Precheck", 100), paused}, {{"preparation", {"BLOCKED", 16}}}, 29, "BLOCKED"},
      {"failure wins", {St("Precheck", 100), failed}, {{"preparation", {"FAILED", 6}}}, 26, "FAILED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api::StatusInfo s = Build(WithSubs(c.subs));
    EXPECT_EQ(s.SubtaskOrder.size(), 4u);
    for (const auto& [name, w] : c.want) {
      const auto& t = s.Subtasks.at(name);
      EXPECT_EQ(t.Status, w.first) << name;
      if (w.second < 0) {
        EXPECT_FALSE(t.Progress) << name;
      } else {
        ASSERT_TRUE(t.Progress) << name;
        EXPECT_EQ(t.Progress->Completed, w.second) << name;
        EXPECT_EQ(t.Progress->Total, 100) << name;
      }
    }
    ASSERT_TRUE(s.Progress);
    EXPECT_EQ(s.Progress->Completed, c.overall);
    EXPECT_EQ(s.Status, c.overallStatus);
  }
  api::StatusInfo s = Build(WithSubs({St("Precheck", 100), paused}));
  ASSERT_TRUE(s.UpgradeInfo.PausedAt);
  EXPECT_EQ(*s.UpgradeInfo.PausedAt, "BEFORE_NETWORK_IS_PRESERVED");
  s = Build(WithSubs({St("Precheck", 100), failed}));
  EXPECT_EQ(FirstMessage(s.Subtasks.at("preparation").Error_), "test.stage.error|Staging failed.");
  EXPECT_EQ(FirstMessage(s.UpgradeInfo.Error_), "test.stage.error|Staging failed.");
}

TEST_F(StatusBuilderTest, ACancelBecomesTheOverallStatus) {
  progress::Status early = St("Stage", 40, kT0 + 1s);
  early.FailureError = kStageFailed.Err();
  progress::Status late = St("Expand", 10, kT0 + 5s);
  late.FailureError = kCancelFailed.Err();
  progress::Status cancelDone = St("Cancel", 100);
  progress::Status cancelFailed = St("Cancel", 30);
  cancelFailed.FailureError = kCancelFailed.Err();

  api::StatusInfo s = Build(WithSubs({St("Precheck", 100), late, early, cancelDone}, "CANCELED"));
  EXPECT_EQ(s.SubtaskOrder,
            (std::vector<std::string>{"precheck", "preparation", "switchover", "post_upgrade_tasks", "cancel"}));
  EXPECT_EQ(s.Status, "CANCELED");
  EXPECT_EQ(FirstMessage(s.Error_), "test.stage.error|Staging failed.");  // the earliest other failure
  ASSERT_TRUE(s.Progress);
  EXPECT_EQ(s.Progress->Completed, 100);

  s = Build(WithSubs({St("Precheck", 100), cancelDone}, "CANCELED"));
  EXPECT_EQ(s.Status, "CANCELED");
  EXPECT_FALSE(s.Error_);

  s = Build(WithSubs({St("Precheck", 100), early, cancelFailed}, "CANCELING"));
  EXPECT_EQ(s.Status, "FAILED");
  EXPECT_EQ(FirstMessage(s.Error_).substr(0, 18), "test.cancel.error|");
  EXPECT_EQ(FirstMessage(s.UpgradeInfo.Error_), "test.stage.error|Staging failed.");
  EXPECT_EQ(s.Progress->Completed, 30);
}

TEST_F(StatusBuilderTest, MessagesInTheCallersLanguage) {
  progress::Status stage = St("Stage", 50);
  stage.ProgressMessage = localization::NewMessage("test.progress", {"db"});
  stage.FailureError = kStageFailed.Err();
  auto st = WithSubs({St("Precheck", 100), stage});
  api::StatusInfo fr = Build(st, "fr-FR");
  EXPECT_EQ(fr.Subtasks.at("preparation").Description.Localized, "Préparation");
  EXPECT_EQ(fr.Subtasks.at("preparation").Progress->Message.Localized, "Copie de db.");
  EXPECT_EQ(FirstMessage(fr.Subtasks.at("preparation").Error_), "test.stage.error|La préparation a échoué.");
  api::StatusInfo en = Build(st, "en-US");
  EXPECT_EQ(en.Subtasks.at("preparation").Description.Localized, "Preparation");
  EXPECT_EQ(en.Subtasks.at("preparation").Progress->Message.Localized, "Copying db.");
}

// One cache entry per bundle locale, whatever header text the caller sends.
TEST_F(StatusBuilderTest, TaskCacheKeysOnTheBundleLocale) {
  for (const char* lang : {"", "en-US", "EN", "en_GB,en", "fr-FR", "fr-CA", "FR", "xx-YY", "zh-CN", "zh-TW"}) {
    (void)Build(std::nullopt, lang);
  }
  EXPECT_LE(taskCacheSize(), 2u);
  for (int i = 0; i < 50; ++i) (void)Build(std::nullopt, "zz-" + std::to_string(i));
  EXPECT_LE(taskCacheSize(), 2u);
}

}  // namespace
}  // namespace zelc::quarnimpl::korvane::lcm::deployment::migration_upgrade::internal
