#include "server/upgrade/deployment/datacenter.h"

#include <gtest/gtest.h>

#include "tests/sim/login/sim_login.h"

namespace zelc::upgrade::deployment {
namespace {

class DatacenterTest : public testsim::LoggedInTest {};

TEST_F(DatacenterTest, WalksParentsToTheDatacenter) {
  datacenterInfo dcs;
  kalto::types::ManagedObjectReference dcRef;
  ASSERT_TRUE(dcRef.FromString(Control("lookup", {{"path", "/dc1"}}).get<std::string>()));
  // A datacenter is its own, without asking the server.
  Mark();
  auto self = dcs.Get(bg_, api_, dcRef);
  ASSERT_TRUE(self) << self.error().Text();
  EXPECT_EQ(self->Reference(), dcRef);
  EXPECT_TRUE(Requests("").empty());
  // A VM in a folder of a folder, a pool below a cluster: folder by folder.
  Control("entities", {{"entities", {{{"type", "Folder"}, {"name", "infra2"}, {"parent", "/dc1/vm"}},
                                     {{"type", "VirtualMachine"}, {"name", "deep"}, {"parent", "/dc1/vm/infra2"},
                                      {"pool", "/dc1/host/cluster1/Resources"}}}}});
  for (const char* path : {"/dc1/vm/infra2/deep", "/dc1/host/cluster1/Resources/rp-mgmt", "/dc1/datastore/datastore1"}) {
    kalto::types::ManagedObjectReference ref;
    ASSERT_TRUE(ref.FromString(Control("lookup", {{"path", path}}).get<std::string>())) << path;
    auto dc = dcs.Get(bg_, api_, ref);
    ASSERT_TRUE(dc) << path << ": " << dc.error().Text();
    EXPECT_EQ(dc->Reference(), dcRef) << path;
    EXPECT_TRUE(dc->InventoryPath().empty());
  }
  // Above every datacenter there is none; a vanished object is the server's fault.
  auto root = dcs.Get(bg_, api_, api_->ServiceContent.RootFolder);
  EXPECT_FALSE(root);
  auto gone = dcs.Get(bg_, api_, {"VirtualMachine", "vm-999", ""});
  EXPECT_FALSE(gone);
}

}  // namespace
}  // namespace zelc::upgrade::deployment
