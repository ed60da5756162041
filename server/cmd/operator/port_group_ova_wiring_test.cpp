// The service's own precheck wiring reaches the port-group and OVA
// prechecks: "zor.Validate" of the assembled adapters runs them by
// identifier, and they answer as the real checks do.
#include <gtest/gtest.h>

#include "server/localization/localization_testing.h"
#include "server/zor/internal/adapter/adapter.h"
#include "server/zor/internal/adapter/infra.h"
#include "server/zor/upgrade/process/process.h"
#include "tests/testutil/testutil.h"

namespace zelc::cmd {
namespace {

class PortGroupOvaWiring : public testutil::RootedTest {};

TEST_F(PortGroupOvaWiring, ZorValidateRunsTheRealChecks) {
  localization::testing::Localized loc{localization::testing::FourLocales()};
  Put("/etc/tarvik/velmoraFeatures/b2b_fss_override.json", R"({"KORVANE_PRELD_INTEGRATION":false})");
  auto adapters = zor::upgrade::process::CreateAdapters(nullptr);
  auto zorAdapter = std::dynamic_pointer_cast<zor::internal::adapter::zorImpl>(adapters.ZOR);
  ASSERT_TRUE(zorAdapter && zorAdapter->validate);
  const std::string M = "korvane.deployment.migration_upgrade.";
  struct Case {
    std::string id;
    std::vector<std::string> errors;
  } cases[] = {
      // A location that is no HTTPS URL is never asked for its size.
      {"migration_upgrade.precheck.ova", {M + "insecure_ova_url_error", M + "inaccessible_url_error"}},
      // No target container given: this appliance's own server, which
      // cannot be reached here without its token signer.
      {"migration_upgrade.precheck.spec.location.mac_changes", {M + "network_validation.skipped_error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    upgrade::datamodels::ValidationParams p;
    p.Deployment.Ova = {.Location = "FILE:///etc/passwd", .Checksum = "ab"};
    auto found = zorAdapter->validate(Context::Background(), p, {.IDs = {c.id}, .ForcePrechecks = true});
    ASSERT_FALSE(found.Err) << found.Err->Text();
    ASSERT_EQ(found.Executions.size(), 1u);
    std::vector<std::string> ids;
    for (const auto& n : found.Executions[0].Errors.value_or(std::vector<util::notifications::Notification>{}))
      ids.push_back(n.Id);
    EXPECT_EQ(ids, c.errors);
  }
}

}  // namespace
}  // namespace zelc::cmd
