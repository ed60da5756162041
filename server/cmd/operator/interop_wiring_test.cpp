// The interoperability data that the API wiring builds on: the one store of
// the compatibility bundle and the product whitelist installed with the
// service.
#include <gtest/gtest.h>

#include <cstdlib>

#include "server/cmd/operator/components.h"
#include "server/interop/compatibility/store.h"
#include "server/interop/discovery/lookup/whitelist.h"
#include "tests/testutil/testutil.h"

namespace zelc::cmd {
namespace {

namespace lookup = interop::discovery::lookup;

class InteropWiring : public testutil::RootedTest {
 protected:
  Context ctx_ = Context::Background();
};

TEST_F(InteropWiring, OneBundleStoreUnderTheRootPrefix) {
  auto store = InteropBundleStore();
  ASSERT_TRUE(store);
  EXPECT_EQ(store, InteropBundleStore());
  interop::datamodel::ProductInterop doc;
  doc.ProductInteropInfos.push_back({1, "Korvane Server", {}});
  doc.Metadata = interop::datamodel::InteropBundleMetadata{1, "c1", 100};
  ASSERT_TRUE(store->Save(ctx_, doc));
  EXPECT_EQ(interop::compatibility::BundleFilePath(),
            Real("/storage/lifecycle/zelc/interop/TarvikCompatibilityData.json"));
  auto md = store->GetMetadata(ctx_);
  ASSERT_TRUE(md && *md) << (md ? "no metadata" : md.error().Text());
  EXPECT_EQ((*md)->Checksum, "c1");
}

// The installed file names every product the lookups look up by name, each
// under its own bundle identifier.
TEST_F(InteropWiring, TheInstalledWhitelistNamesTheLookedUpProducts) {
  const char* src = std::getenv("ZELC_SOURCE_DIR");
  Put(std::string(lookup::kWhitelistFile),
      testutil::ReadFile(std::string(src ? src : ".") + "/server/cmd/operator/productWhitelist.json"));
  auto [wl, err] = lookup::GetProductWhitelist(ctx_);
  ASSERT_TRUE(err) << err.error().Text();
  for (auto name : {lookup::kKorvaneProduct, lookup::kNodriProduct, lookup::kSupervisorProduct, lookup::kCadrixProduct,
                    lookup::kUlmarProduct, lookup::kKubernetesRuntimeServiceProduct}) {
    const lookup::Product* p = wl->GetProductByInternalName(name);
    ASSERT_NE(p, nullptr) << name;
    ASSERT_NE(p->BEXIMProductID, 0) << name;
    EXPECT_EQ(wl->GetProductByID(p->BEXIMProductID), p) << name;
  }
}

}  // namespace
}  // namespace zelc::cmd
