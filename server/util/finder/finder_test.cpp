/*
 * Runs finder::Get against a simulated inventory with two datacenters, so a correct answer has to
 * come from the placement's paths. A table pairs each placement with the expected datacenter
 * reference or the expected error ids, and one loop checks both halves of the returned pair. The
 * fixture loads the English message bundle, which the error notifications are resolved against.
 */
#include "server/util/finder/finder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "server/localization/localization_testing.h"

#include "server/util/mob/mob.h"
#include "tests/sim/login/sim_login.h"

namespace zelc::util::finder {
namespace {

using upgrade::datamodels::KorvaneInventory;
using upgrade::datamodels::Location;

// Fills just the Korvane side of a placement; the cases below name one path at a time, so pool,
// cluster and host are tested apart.
Location Kr(std::string pool, std::string cluster, std::string host) {
  Location l;
  l.KRDeployment = KorvaneInventory{};
  l.KRDeployment->ResourcePoolPath = std::move(pool);
  l.KRDeployment->ClusterPath = std::move(cluster);
  l.KRDeployment->HostPath = std::move(host);
  return l;
}

// An absent Errors list counts as empty, so a success compares equal to {}.
std::vector<std::string> ErrorIDs(const notifications::Wrapper& w) {
  std::vector<std::string> out;
  for (const auto& n : w.Errors.value_or(std::vector<notifications::Notification>{})) out.push_back(n.Message.Id);
  return out;
}

class FinderGetTest : public testsim::LoggedInTest {
 protected:
  // The service's English texts, which the notifications resolve.
  static localization::testing::Bundles Shipped() {
    // Without the variable the path is relative to the working directory, which then must be the
    // source root.
    const char* src = std::getenv("ZELC_SOURCE_DIR");
    std::ifstream in(std::string(src != nullptr ? src : ".") + "/server/localization/locale/en/zelc.kelmsg");
    return {{"en", std::string(std::istreambuf_iterator<char>(in), {})}};
  }
  localization::testing::Localized loc_{Shipped()};
};

TEST_F(FinderGetTest, BindsThePlacementsDatacenter) {
  // A second datacenter, so that the finder has no default one.
  Control("entities", {{"entities", {{{"type", "Datacenter"}, {"name", "dc2"}, {"parent", "/"}},
                                     {{"type", "ClusterComputeResource"}, {"name", "c2"}, {"parent", "/dc2/host"}}}}});
  std::string dc2 = Control("lookup", {{"path", "/dc2"}}).get<std::string>();
  std::string dc1 = Control("lookup", {{"path", "/dc1"}}).get<std::string>();
  const std::string poolMissing(mob::kResourcePoolNotFound.MsgID), dcMissing(mob::kDatacenterNotFound.MsgID),
      clusterMissing(mob::kClusterNotFound.MsgID);
  struct Case {
    const char* what;
    Location loc;
    std::string dc;  // empty: no finder
    std::vector<std::string> errors;
  } cases[] = {
      {"pool of the second datacenter", Kr("/dc2/host/c2/Resources", "", ""), dc2, {}},
      {"cluster of the first", Kr("", "/dc1/host/cluster1", ""), dc1, {}},
      {"host of the first", Kr("", "", "/dc1/host/cluster1/host01.sim.local"), dc1, {}},
      {"bad pool path", Kr("/dc2/host/nope/Resources", "", ""), "", {poolMissing}},
      {"bad cluster path", Kr("", "/dc9/host/c", ""), "", {clusterMissing}},
      {"no path", Kr("", "", ""), "", {dcMissing}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto [f, w] = Get(bg_, api_, tc.loc);
    EXPECT_EQ(ErrorIDs(w), tc.errors);
    // ASSERT, because the lines below dereference f; the error cases end at the continue.
    ASSERT_EQ(f.has_value(), !tc.dc.empty());
    if (!f) continue;
    ASSERT_TRUE(f->Datacenter());
    EXPECT_EQ(f->Datacenter()->Reference().String(), tc.dc);
    // Relative paths now resolve in that datacenter.
    auto ds = f->Datastore(bg_, "datastore1");
    // dc2 was created with a cluster alone, so the datastore is demanded just of dc1.
    if (tc.dc == dc1) { EXPECT_TRUE(ds) << ds.error().Text(); }
  }
}

}  // namespace
}  // namespace zelc::util::finder
