// The pending update provider and the patcher check that the API wiring
// builds, one of each for the process, on the appliance's own settings.
// The patcher interface calls the check.
#include <gtest/gtest.h>

#include "quarnrt/common/std_errors.h"
#include "server/cmd/operator/components.h"
#include "server/discovery/config/config.h"
#include "server/discovery/error.h"
#include "server/discovery/updateprovider/updateprovider.h"
#include "server/localization/localization_testing.h"
#include "server/upgrade/patcher/patcher.h"
#include "tests/testutil/testutil.h"

namespace zelc::cmd {
namespace {

namespace lt = localization::testing;

std::string MsgID(const std::optional<Error>& e) {
  if (!e) return "";
  const auto* p = e->Payload<quarn::bindings::StructurePayload>();
  const auto* f = p ? dynamic_cast<const quarn::common::StandardErrorFields*>(p->record.get()) : nullptr;
  return f && !f->Messages.empty() ? f->Messages[0].Id : "not a standard error";
}

class PendingUpdatesWiring : public testutil::RootedTest {
 protected:
  lt::Localized loc_{lt::FourLocales()};
  Context ctx_ = Context::Background();
};

TEST_F(PendingUpdatesWiring, TheProviderReadsTheAppliancesUpdateSettings) {
  auto p = PendingUpdateProvider();
  ASSERT_TRUE(p);
  EXPECT_EQ(p, PendingUpdateProvider());
  Put("/etc/plomvar/appliance/update.conf",
      R"({"version":"9.0.2.00000","build":"100","defaultURL":"https://maker.example/upd/9.0.2"})");
  // A plain HTTP custom repository with certificate checking on is refused
  // before anything is fetched.
  Put("/etc/plomvar/appliance/software_update_policy.conf",
      R"({"custom_url":"http://repo.example/kr-rid-9/9.0.2","certificate_check":true})");
  Put("/etc/tarvik/appliance/customization.conf", R"({"PRODUCT_RID":"kr-rid-9"})");
  Put("/etc/sysconfig/proxy", "PROXY_ENABLED=\"no\"\n");
  auto kr = discovery::config::GetKrConfig(ctx_);
  ASSERT_TRUE(kr) << kr.error().Text();
  ASSERT_TRUE(kr->IsCustomURL);
  auto l = p->ListPendingUpdates(ctx_, *kr);
  ASSERT_FALSE(l);
  EXPECT_EQ(discovery::CodeOf(l.error()), discovery::InvalidURLFormatError) << l.error().Text();
  auto one = p->GetUpdate(ctx_, "9.0.3.00000", *kr);
  ASSERT_FALSE(one);
  EXPECT_EQ(discovery::CodeOf(one.error()), discovery::InvalidURLFormatError);
}

TEST_F(PendingUpdatesWiring, ThePatcherCheckNeedsTheAppliancesVersion) {
  auto z = PatcherCheck();
  ASSERT_TRUE(z);
  EXPECT_EQ(z, PatcherCheck());
  auto a = z->IsUpgradableAndCompatible(ctx_, "9.0.3");
  EXPECT_EQ(MsgID(a.Err), "korvane.deployment.patcher.update_config.read.error");
  EXPECT_FALSE(a.Upgradable || a.Compatible);
}

}  // namespace
}  // namespace zelc::cmd
