// The source container check over a fake session pool and VM lookup.
#include <gtest/gtest.h>

#include "server/component/upgradeprecheck/config/notifications_testing.h"
#include "server/component/upgradeprecheck/config/target.h"
#include "server/localization/localization_testing.h"

namespace zelc::component::upgradeprecheck::config {
// Named: the unity build joins the module's tests.
namespace source_container_test {

namespace dm = upgrade::datamodels;
using V = std::vector<std::string>;

// Runs the validator once per row with its client factory and VM lookup replaced, so neither a
// server nor a real session is needed. The rows cover each way out of the check, and the first one
// also shows that the policies raise nothing once the VM is found.
TEST(SourceContainerValidator, FindsTheAppliancesVM) {
  localization::testing::Localized loc(localization::testing::FourLocales());
  struct Case {
    const char* name;
    bool container;
    bool connects;
    int vm;  // 1 found, 0 not found, -1 lookup failed
    bool preserveName, deleteSource;
    V errors, warnings;
  } cases[] = {
      {"found", true, true, 1, true, true, {}, {}},
      {"not found in the given container", true, true, 0, false, false, {"vm_not_found.source(src.example)"}, {}},
      {"not found on the own server: a warning", false, true, 0, false, false, {},
       {"source_container.korvane_vm_not_found_warning"}},
      {"not found, with policies that need it", true, true, 0, true, true,
       {"preserve_original_vm_name_not_allowed", "delete_source_not_allowed", "vm_not_found.source(src.example)"}, {}},
      {"the lookup failed", true, true, -1, false, false, {"vm_not_found.source(src.example)"}, {}},
      {"no session", true, false, 1, false, false, {"com.tarvik.korvane.zelc.undetected.product.general.error"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SourceContainerValidator v;
    v.createClient = [&](const Context&, const std::optional<dm::Connection>&) {
      ClientResult r;
      r.Conn.Host = "own.example";
      // Returns with no client set, so this row also checks that the validator stops at Err before
      // using the client. The row's vm value is then never read.
      if (!c.connects) {
        r.Err = Error("refused");
        return r;
      }
      // A client the pool does not know: its release is only logged.
      r.Client = std::make_shared<kalto::Client>(std::make_shared<kalto::zyvo25::Client>());
      return r;
    };
    v.findVM = [&](const Context&,
                   const kalto::zyvo25::ClientPtr& api) -> Result<std::optional<kalto::object::VirtualMachine>> {
      // Gives the validator the three answers it must tell apart: a failed lookup, a successful
      // one without a VM, and one with a VM.
      if (c.vm < 0) return Fail("search failed");
      if (c.vm == 0) return std::optional<kalto::object::VirtualMachine>();
      return std::optional<kalto::object::VirtualMachine>(kalto::object::VirtualMachine(api, {"VirtualMachine", "vm-41", ""}));
    };
    Params p;
    if (c.container) p.SourceContainer = dm::Connection{.Hostname = "src.example"};
    // A false flag leaves the whole policy unset, so those rows exercise the absent optional and
    // not a policy holding false.
    if (c.preserveName) p.PostUpgradeConfiguration.RenameVMPolicy = dm::RenameVMPolicy{.PreserveOriginalVMName = true};
    if (c.deleteSource) p.PostUpgradeConfiguration.DeleteVMPolicy = dm::DeleteVMPolicy{.SourceKR = true};
    auto o = v.Validate(Context::Background(), p);
    // Findings are not failures: even a refused connection arrives as a notification with Err
    // empty. The assertion after this guards the dereferences below.
    EXPECT_FALSE(o.Err);
    ASSERT_TRUE(o.Notifications);
    // Whole lists are compared, so an extra, missing or reordered message fails the row. The
    // expected ids leave out the prefix passed here; the refused connection's id has a different
    // one and is written in full.
    EXPECT_EQ(testing::Show(o.Notifications->Errors, "korvane.deployment.migration_upgrade."), c.errors);
    EXPECT_EQ(testing::Show(o.Notifications->Warnings, "korvane.deployment.migration_upgrade."), c.warnings);
  }
}

}  // namespace source_container_test
}  // namespace zelc::component::upgradeprecheck::config
