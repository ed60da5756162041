// The source appliance's prechecks as the running service reaches them:
// "zor.Validate" of the assembled adapters runs each by its identifier.
#include <gtest/gtest.h>

#include <filesystem>

#include "server/localization/localization_testing.h"
#include "server/util/exec/exec.h"
#include "server/zor/internal/adapter/adapter.h"
#include "server/zor/upgrade/process/process.h"
#include "tests/fakes/fakes.h"
#include "tests/fakes/standins.h"
#include "tests/testutil/testutil.h"

namespace zelc::cmd {
namespace {

namespace fs = std::filesystem;
namespace ad = zor::internal::adapter;
using Ids = std::vector<std::string>;

Ids IdsOf(const std::optional<std::vector<util::notifications::Notification>>& list) {
  Ids out;
  for (const auto& n : list.value_or(std::vector<util::notifications::Notification>{})) out.push_back(n.Id);
  return out;
}

class SourcePrechecksWiring : public testutil::RootedTest {};

// SSH through the service tools' stand-ins, network file systems through
// the real findmnt over a mount table of the test, the server database
// check without its minimum host version, the machine certificate without
// a certificate store, the packages check without the release's lists.
TEST_F(SourcePrechecksWiring, ZorValidateRunsTheRealSourceChecks) {
  localization::testing::Localized loc{localization::testing::FourLocales()};
  fakes::StandIns tools(root_.path().string());
  Put("/services", "sshd os STOPPED MANUAL 0\n");
  ::setenv("ZELC_FAKE_SERVICES", Real("/services").c_str(), 1);
  // The stand-ins beside a findmnt that reads the test's mount table.
  testutil::TempDir standins;
  for (const auto& e : fs::directory_iterator(fakes::BinDir()))
    if (e.path().filename() != "findmnt") fs::create_symlink(e.path(), standins.path() / e.path().filename());
  testutil::WriteFile(standins / "tab", "nas:/a /mnt/a nfs rw 0 0\nnas:/b /mnt/b nfs4 ro 0 0\n");
  testutil::WriteFile(standins / "findmnt",
                      "#!/bin/sh\nexec /usr/bin/findmnt --tab-file '" + (standins / "tab") + "' \"$@\"\n");
  fs::permissions(standins / "findmnt", fs::perms::owner_all);
  util::exec::TestStandIns own({standins.path().string()});

  auto adapters = zor::upgrade::process::CreateAdapters(nullptr);
  auto zorAdapter = std::dynamic_pointer_cast<ad::zorImpl>(adapters.ZOR);
  ASSERT_TRUE(zorAdapter && zorAdapter->validate);
  const std::string M = "korvane.deployment.migration_upgrade.";
  struct Case {
    std::string id;
    Ids info, warnings, errors;
  } cases[] = {
      {"ssh", {M + "ssh.stopped.info"}, {}, {}},
      {"source.file_system", {}, {M + "filesystem.validate", M + "filesystem.validate"}, {}},
      {"database.inventory", {}, {}, {M + "krdb_validations.failed_to_parse_min_host_version.error"}},
      {"spec.source_certificate", {}, {}, {M + "certificate_not_found"}},
      {"source.unknown_packages", {}, {M + "third_party_products.failed_discovery_warning"}, {}},
  };
  // A source of 8.0.0 without the release's package lists.
  Put("/etc/plomvar/appliance/update.conf", R"({"version":"8.0.0","build":"100","changeset":"1"})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto found = zorAdapter->validate(Context::Background(), upgrade::datamodels::ValidationParams{},
                                      {.IDs = {"migration_upgrade.precheck." + c.id}, .ForcePrechecks = true});
    ASSERT_FALSE(found.Err) << found.Err->Text();
    ASSERT_EQ(found.Executions.size(), 1u);
    EXPECT_EQ(IdsOf(found.Executions[0].Info), c.info);
    EXPECT_EQ(IdsOf(found.Executions[0].Warnings), c.warnings);
    EXPECT_EQ(IdsOf(found.Executions[0].Errors), c.errors);
  }
  ::unsetenv("ZELC_FAKE_SERVICES");
}

// The state prechecks in a sandbox with no managed server, no appliance
// management, no interoperability service and no NTP settings: each check
// runs and says what it could not reach; the core services through the
// service tools' stand-ins, one of them stopped.
TEST_F(SourcePrechecksWiring, ZorValidateRunsTheRealStateChecks) {
  localization::testing::Localized loc{localization::testing::FourLocales()};
  fakes::StandIns tools(root_.path().string());
  Put("/services",
      "yultd kmon STARTED AUTOMATIC 1\ntarvik-zpostgres kmon STARTED AUTOMATIC 2\nmirvod kmon STARTED AUTOMATIC 3\n"
      "ktafd kmon STARTED AUTOMATIC 4\nsts kmon STOPPED AUTOMATIC 0\nquall-health kmon STARTED AUTOMATIC 6\n"
      "lookupsvc kmon STARTED AUTOMATIC 7\n");
  ::setenv("ZELC_FAKE_SERVICES", Real("/services").c_str(), 1);
  Put("/etc/plomvar/appliance/update.conf", R"({"version":"8.0.0","build":"100","changeset":"1"})");

  auto adapters = zor::upgrade::process::CreateAdapters(nullptr);
  auto zorAdapter = std::dynamic_pointer_cast<ad::zorImpl>(adapters.ZOR);
  ASSERT_TRUE(zorAdapter && zorAdapter->validate);
  const std::string M = "korvane.deployment.migration_upgrade.";
  struct Case {
    std::string id;
    Ids warnings, errors;
  } cases[] = {
      {"source.network", {}, {M + "network.config_collection_error"}},
      {"source.interop", {M + "failed_to_run_interop.warn"}, {}},
      {"yiq", {}, {M + "unable_to_detect_yiq.error"}},
      {"backup_present", {M + "backup_not_validated.warning"}, {}},
      {"source.version", {}, {M + "repository.manifest.load.error"}},
      {"spec.source_container", {}, {M + "container.local_sdk_unable_to_connect"}},
      {"service_health", {}, {M + "services_are_not_running.error"}},
      {"cadrix.unsupported", {}, {"unsupported.cadrix.general_error"}},
      {"health.storage", {}, {M + "appliance_health.connection"}},
      {"health.system", {}, {M + "appliance_health.connection"}},
      {"health.memory", {}, {M + "appliance_health.connection"}},
      {"inplace_upgrade.running", {M + "failed.to.get.state"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto found = zorAdapter->validate(Context::Background(), upgrade::datamodels::ValidationParams{},
                                      {.IDs = {"migration_upgrade.precheck." + c.id}, .ForcePrechecks = true});
    ASSERT_FALSE(found.Err) << found.Err->Text();
    ASSERT_EQ(found.Executions.size(), 1u);
    EXPECT_EQ(IdsOf(found.Executions[0].Info), Ids{});
    EXPECT_EQ(IdsOf(found.Executions[0].Warnings), c.warnings);
    EXPECT_EQ(IdsOf(found.Executions[0].Errors), c.errors);
  }
  ::unsetenv("ZELC_FAKE_SERVICES");
}
}  // namespace
}  // namespace zelc::cmd
