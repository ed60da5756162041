// The draft service that the API wiring builds: one for the process, on
// the service's own engine and validation driver, its policy restore
// through the one payload stage manager. Target preparation with nothing
// staged fails with the general error and says why, and never passes.
#include <gtest/gtest.h>

#include <filesystem>

#include "quarnrt/common/std_errors.h"
#include "server/cmd/operator/components.h"
#include "server/localization/localization_testing.h"
#include "server/quarn/impl/korvane/lcm/draft/draft.h"
#include "server/upgrade/draft/draft_file.h"
#include "server/upgrade/iso/iso.h"
#include "server/util/crypto/crypto.h"
#include "tests/fakes/fakes.h"
#include "tests/testutil/testutil.h"

namespace zelc::cmd {
namespace {

namespace lt = localization::testing;
namespace ud = upgrade::draft;

std::string MsgID(const Error& e) {
  const auto* p = e.Payload<quarn::bindings::StructurePayload>();
  const auto* f = p ? dynamic_cast<const quarn::common::StandardErrorFields*>(p->record.get()) : nullptr;
  return f && !f->Messages.empty() ? f->Messages[0].Id : "not a standard error";
}

class DraftWiring : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    Put(std::string(util::crypto::kKeyFile), "test-service-key-0123456789abcdef");
    std::filesystem::create_directories(Real("/etc/tarvik-zelc"));
  }
  bool ErrorLogged(const std::string& text) const {
    for (const auto& m : loc_.log->Messages(lt::Level::Error)) {
      if (m.find(text) != std::string::npos) return true;
    }
    return false;
  }
  lt::Localized loc_{lt::FourLocales()};
};

TEST_F(DraftWiring, TargetPreparationWithoutAStageFailsWithTheGeneralError) {
  auto svc = DraftService();
  ASSERT_TRUE(svc);
  EXPECT_EQ(svc, DraftService());
  auto ec = lt::CallerIn("");
  auto v = svc->Create({.TargetKorvaneVersion = "9.0.0", .TargetKorvaneBuildNumber = "1"}, *ec);
  ASSERT_TRUE(v) << v.error().Text();
  const std::string before = testutil::ReadFile(Real(std::string(ud::kDraftFile)));
  loc_.log->lines.clear();
  ud::UpgradeDraftUpdateSpec p;
  p.Version = *v;
  p.SubsectionOnFocus = ud::UpgradeDraftSubsectionEnum{"TargetPreparation"};
  auto r = svc->Update(p, *ec);
  ASSERT_FALSE(r);
  EXPECT_EQ(MsgID(r.error()), ud::kGeneral.MsgID);
  EXPECT_TRUE(ErrorLogged("Error while restoring the software policy file: "));
  EXPECT_EQ(testutil::ReadFile(Real(std::string(ud::kDraftFile))), before);
  ASSERT_TRUE(svc->Delete(*v, *ec));
}

// After an ISO stage (its record and the policy backup it made), moving
// the draft on to target preparation puts the policy back through the
// wiring's one stage manager, which then has nothing left to revert.
TEST_F(DraftWiring, TargetPreparationRestoresTheStagedPolicy) {
  fakes::FakePath path;  // the privilege tool's stand-in
  namespace iso = upgrade::iso;
  Put(std::string(iso::kPolicyFile), R"({"custom_url":"https://127.0.0.1:443/lcm-ui/repos/patcher"})");
  Put(std::string(iso::kPolicyBackupFile), R"({"custom_url":"https://mine.example/repo"})");
  const iso::StageDetails staged{.Version = "9.0.1.0", .Build = "2", .IsPolicyPresent = true, .RepoType = "ISO"};
  Put(std::string(iso::kStageDetailsFile), iso::EncodeStageDetails(staged));
  auto svc = DraftService();
  auto ec = lt::CallerIn("");
  auto v = svc->Create({.TargetKorvaneVersion = "9.0.1.0", .TargetKorvaneBuildNumber = "2"}, *ec);
  ASSERT_TRUE(v) << v.error().Text();
  ud::UpgradeDraftUpdateSpec p;
  p.Version = *v;
  p.SubsectionOnFocus = ud::UpgradeDraftSubsectionEnum{"TargetPreparation"};
  auto r = svc->Update(p, *ec);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(testutil::ReadFile(Real(std::string(iso::kPolicyFile))), R"({"custom_url":"https://mine.example/repo"})");
  EXPECT_FALSE(std::filesystem::exists(Real(std::string(iso::kPolicyBackupFile))));
  auto record = iso::DecodeStageDetails(testutil::ReadFile(Real(std::string(iso::kStageDetailsFile))));
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->IsPolicyCleanedUp);
  // The policy set since then stays through the unstage.
  Put(std::string(iso::kPolicyFile), R"({"custom_url":"https://users.example/repo"})");
  ASSERT_TRUE(PayloadStageManager()->Unstage(Context::Background()));
  EXPECT_EQ(testutil::ReadFile(Real(std::string(iso::kPolicyFile))), R"({"custom_url":"https://users.example/repo"})");
  EXPECT_FALSE(std::filesystem::exists(Real(std::string(iso::kStageDetailsFile))));
  auto now = svc->Get(std::nullopt, *ec);  // the update gave the draft a new version
  ASSERT_TRUE(now) << now.error().Text();
  ASSERT_TRUE(svc->Delete(now->Version, *ec));
}

// The driver is wired: a patch of the appliance deployment is validated
// (here without a target to look at) and stored, and so is validate.
TEST_F(DraftWiring, TheValidationDriverIsWired) {
  auto svc = DraftService();
  auto ec = lt::CallerIn("");
  auto v = svc->Create({.TargetKorvaneVersion = "9.0.0", .TargetKorvaneBuildNumber = "1"}, *ec);
  ASSERT_TRUE(v) << v.error().Text();
  ud::UpgradeDraftUpdateSpec p;
  p.Version = *v;
  p.SubsectionOnFocus = ud::UpgradeDraftSubsectionEnum{"Placement"};
  p.ApplianceDeploymentConfig.emplace().Location.emplace();
  auto r = svc->Update(p, *ec);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(ud::HasError(*r));
  auto d = svc->Get(std::nullopt, *ec);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_NE(d->Version, *v);
  // Nothing to store of a location that names no target.
  EXPECT_FALSE(d->ApplianceDeploymentConfig.Location);
  auto ran = [&] {
    int n = 0;
    for (const auto& l : loc_.log->lines) n += l.msg == "Starting validation of draft";
    return n;
  };
  EXPECT_EQ(ran(), 1);
  auto checked = svc->Validate(*ec);
  ASSERT_TRUE(checked) << checked.error().Text();
  EXPECT_FALSE(ud::HasError(*checked));
  EXPECT_EQ(ran(), 2);
  ASSERT_TRUE(svc->Delete(d->Version, *ec));
}

}  // namespace
}  // namespace zelc::cmd
