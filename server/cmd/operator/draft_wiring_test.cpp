// The draft service that the API wiring builds: one for the process, on
// the service's own engine and validation driver. The payload staging's
// policy restore is not wired yet: an update that needs it fails with the
// general error and says what is missing, and never passes.
#include <gtest/gtest.h>

#include <filesystem>

#include "quarnrt/common/std_errors.h"
#include "server/cmd/operator/components.h"
#include "server/localization/localization_testing.h"
#include "server/quarn/impl/korvane/lcm/draft/draft.h"
#include "server/upgrade/draft/draft_file.h"
#include "server/util/crypto/crypto.h"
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

TEST_F(DraftWiring, MissingCollaboratorsFailWithTheGeneralError) {
  auto svc = DraftService();
  ASSERT_TRUE(svc);
  EXPECT_EQ(svc, DraftService());
  auto ec = lt::CallerIn("");
  auto v = svc->Create({.TargetKorvaneVersion = "9.0.0", .TargetKorvaneBuildNumber = "1"}, *ec);
  ASSERT_TRUE(v) << v.error().Text();
  const std::string before = testutil::ReadFile(Real(std::string(ud::kDraftFile)));

  struct Case {
    const char* name;
    const char* subsection;
    bool location;
    bool validate;
    const char* logged;
  } cases[] = {
      {"target preparation needs the policy restore", "TargetPreparation", false, false, "software policy restore"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    loc_.log->lines.clear();
    ud::UpgradeDraftUpdateSpec p;
    p.Version = *v;
    p.SubsectionOnFocus = ud::UpgradeDraftSubsectionEnum{c.subsection};
    if (c.location) p.ApplianceDeploymentConfig.emplace().Location.emplace();
    auto r = c.validate ? svc->Validate(*ec) : svc->Update(p, *ec);
    ASSERT_FALSE(r);
    EXPECT_EQ(MsgID(r.error()), ud::kGeneral.MsgID);
    EXPECT_TRUE(ErrorLogged(c.logged));
    EXPECT_EQ(testutil::ReadFile(Real(std::string(ud::kDraftFile))), before);
  }
  ASSERT_TRUE(svc->Delete(*v, *ec));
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
