#include "server/interop/compatibility/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "server/discovery/error.h"
#include "tests/testutil/testutil.h"

namespace zelc::interop::compatibility {
namespace {

namespace fs = std::filesystem;

class BundleStore : public testutil::RootedTest {
 protected:
  mode_t ModeOf(const std::string& real) {
    struct stat st{};
    EXPECT_EQ(::stat(real.c_str(), &st), 0) << real;
    return st.st_mode & 07777;
  }
  Context ctx_;
  CompatibilityBundlePtr store_ = NewFileDataStore();
};

TEST_F(BundleStore, SaveLaysOutTheFolderAndFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "the folder is made without permissions, for the service that runs as root";
  // A restrictive creation mask leaves the file's mode as it is.
  mode_t old = ::umask(077);
  datamodel::ProductInterop doc;
  doc.ProductInteropInfos.push_back({7, "Korvane", {}});
  doc.Metadata = datamodel::InteropBundleMetadata{10, "sum", 5};
  Status s = store_->Save(ctx_, doc);
  ::umask(old);
  ASSERT_TRUE(s) << s.error().Text();
  const std::string file = Real("/storage/lifecycle/zelc/interop/TarvikCompatibilityData.json");
  EXPECT_EQ(BundleFilePath(), file);
  EXPECT_EQ(ModeOf(file), 0644u);
  EXPECT_EQ(ModeOf(Real("/storage/lifecycle/zelc/interop")), 0u);
  EXPECT_EQ(testutil::ReadFile(file),
            R"({"products":[{"productId":7,"productName":"Korvane"}],"metadata":{"size":10,"checksum":"sum","timestamp":5}})"
            "\n");
  auto back = store_->Get(ctx_);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, doc);
  // Another store value reads the same file.
  auto md = NewFileDataStore()->GetMetadata(ctx_);
  ASSERT_TRUE(md && *md);
  EXPECT_EQ((*md)->Checksum, "sum");
}

TEST_F(BundleStore, MetadataFailuresAreTheTwoFixedValues) {
  auto missing = store_->GetMetadata(ctx_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(::zelc::discovery::ErrLocalBundleMissing));
  EXPECT_EQ(::zelc::discovery::CodeOf(missing.error()), 13);
  EXPECT_EQ(missing.error().Text(), "error_code: 13 error_message: local bundle file does not exist");
  EXPECT_EQ(&missing.error().Text(), &::zelc::discovery::LocalBundleMissingError().Text());
  EXPECT_FALSE(store_->Get(ctx_));

  Put("/storage/lifecycle/zelc/interop/TarvikCompatibilityData.json", R"({"products": 5})");
  auto bad = store_->GetMetadata(ctx_);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(::zelc::discovery::ErrLocalBundleUnparsable));
  EXPECT_EQ(::zelc::discovery::CodeOf(bad.error()), 12);
  EXPECT_EQ(&bad.error().Text(), &::zelc::discovery::LocalBundleParseError().Text());
}

TEST_F(BundleStore, ADocumentWithoutMetadataHasNone) {
  Put("/storage/lifecycle/zelc/interop/TarvikCompatibilityData.json", R"({"products": null} and more)");
  auto md = store_->GetMetadata(ctx_);
  ASSERT_TRUE(md) << md.error().Text();
  EXPECT_FALSE(md->has_value());
  auto doc = store_->Get(ctx_);
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->ProductInteropInfos.empty());
}

TEST_F(BundleStore, AFailedWriteKeepsThePreviousFile) {
  // A folder that exists keeps its mode.
  const std::string dir = Real("/storage/lifecycle/zelc/interop");
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  datamodel::ProductInterop first;
  first.Metadata = datamodel::InteropBundleMetadata{1, "one", 1};
  ASSERT_TRUE(store_->Save(ctx_, first));
  EXPECT_EQ(ModeOf(dir), 0755u);
  // The folder is not writable: the temporary file cannot be made.
  ::chmod(dir.c_str(), 0555);
  datamodel::ProductInterop second;
  second.Metadata = datamodel::InteropBundleMetadata{2, "two", 2};
  Status s = store_->Save(ctx_, second);
  ::chmod(dir.c_str(), 0755);
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
  EXPECT_FALSE(s);
  auto md = store_->GetMetadata(ctx_);
  ASSERT_TRUE(md && *md);
  EXPECT_EQ((*md)->Checksum, "one");
}

// A save whose context has ended (the service's stop) writes nothing: the
// file stays the previous document, and no temporary is left beside it.
TEST_F(BundleStore, ASaveAfterItsContextEndedKeepsThePreviousFile) {
  datamodel::ProductInterop first;
  first.Metadata = datamodel::InteropBundleMetadata{1, "one", 1};
  ASSERT_TRUE(store_->Save(ctx_, first));
  const std::string file = BundleFilePath();
  const std::string before = testutil::ReadFile(file);
  auto [ctx, cancel] = WithCancel(ctx_);
  cancel();
  datamodel::ProductInterop second;
  second.Metadata = datamodel::InteropBundleMetadata{2, "two", 2};
  Status s = store_->Save(ctx, second);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrCanceled)) << s.error().Text();
  EXPECT_EQ(testutil::ReadFile(file), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(file).parent_path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace zelc::interop::compatibility
