#include "server/component/kr/facts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "tests/fakes/fakes.h"
#include "tests/testutil/testutil.h"

namespace zelc::component::kr {
namespace {

namespace fs = std::filesystem;

class FactsTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    tmp_ = root_.path() / "tmp";
    fs::create_directories(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    for (auto v : {"TMPDIR", "ZELC_FAKE_IMPORT_HISTORY", "ZELC_FAKE_IMPORT_HISTORY_EXIT", "ZELC_FAKE_IMPORT_HISTORY_RUNS"})
      ::unsetenv(v);
    RootedTest::TearDown();
  }
  bool TmpEmpty() const { return fs::is_empty(tmp_); }
  fakes::FakePath path_;
  fs::path tmp_;
  Context ctx_ = Context::Background();
};

TEST_F(FactsTest, KRHAKindByMarkerAndParameters) {
  auto store = upgrade::dataproviders::NewUpgradeContextProvider(
      upgrade::dataproviders::NewInMemoryUpgradeContextProvider());
  upgrade::datamodels::UpgradeContext with;
  with.UpgradeParameters.KrhaConfiguration = upgrade::datamodels::KrhaConfiguration{};
  struct Case {
    bool marker, configured;
    std::string kind;
  } cases[] = {{false, false, ""}, {false, true, ""}, {true, false, "automatic"}, {true, true, "manual"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + (c.configured ? " configured" : ""));
    fs::remove(Real(std::string(kKRHAMarker)));
    if (c.marker) Put(std::string(kKRHAMarker), "");
    ASSERT_TRUE(store->Save(ctx_, c.configured ? with : upgrade::datamodels::UpgradeContext{}));
    auto k = GetKRHA(ctx_, *store);
    ASSERT_TRUE(k) << k.error().Text();
    EXPECT_EQ(*k, c.kind);
  }
}

TEST_F(FactsTest, DeferImportStatusThroughATemporaryFile) {
  ::setenv("ZELC_FAKE_IMPORT_HISTORY", R"({"status":"running","in_transition_state":true,"cancelable":false})", 1);
  ::setenv("ZELC_FAKE_IMPORT_HISTORY_RUNS", (root_.path() / "runs").c_str(), 1);
  auto st = GetDeferImportStatus(ctx_);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->Status, "running");
  EXPECT_TRUE(st->InTransitionState);
  EXPECT_FALSE(st->Cancelable);
  auto runs = testutil::ReadFile((root_.path() / "runs").string());
  EXPECT_EQ(runs.rfind("status " + (tmp_ / "defer-import-status-").string(), 0), 0u) << runs;
  EXPECT_TRUE(TmpEmpty());

  // The tool succeeds but writes no JSON: the decoding error, the file gone.
  ::unsetenv("ZELC_FAKE_IMPORT_HISTORY");
  EXPECT_FALSE(GetDeferImportStatus(ctx_));
  EXPECT_TRUE(TmpEmpty());
  for (const char* bad : {"[1]", "{\"status\": 5}", "{"}) {
    ::setenv("ZELC_FAKE_IMPORT_HISTORY", bad, 1);
    EXPECT_FALSE(GetDeferImportStatus(ctx_)) << bad;
  }
  ::setenv("ZELC_FAKE_IMPORT_HISTORY", "{}", 1);
  ::setenv("ZELC_FAKE_IMPORT_HISTORY_EXIT", "4", 1);
  EXPECT_FALSE(GetDeferImportStatus(ctx_));
  EXPECT_TRUE(TmpEmpty());
}

}  // namespace
}  // namespace zelc::component::kr
