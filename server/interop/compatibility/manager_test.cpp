#include "server/interop/compatibility/manager.h"

#include <gtest/gtest.h>

#include <deque>
#include <limits>

#include "quarnrt/common/std_errors.h"
#include "server/localization/localization_testing.h"
#include "tests/testutil/testutil.h"

namespace zelc::interop::compatibility {
namespace {

using namespace std::chrono_literals;
using discovery::lookup::Product;
using discovery::lookup::ProductWhitelist;
using SysClock = std::chrono::system_clock;

// A source that answers from a script and counts what it was asked.
class ScriptedSource : public depot::DepotClient {
 public:
  using Answer = Result<std::optional<datamodel::ProductInterop>>;
  explicit ScriptedSource(Answer a) : answer_(std::move(a)) {}
  Answer GetCompatibilityData(const Context&, const std::string& checksum) override {
    checksums.push_back(checksum);
    return answer_;
  }
  std::vector<std::string> checksums;

 private:
  Answer answer_;
};

ScriptedSource::Answer Failing() { return Fail("source down"); }
ScriptedSource::Answer Current() { return std::optional<datamodel::ProductInterop>(); }
ScriptedSource::Answer Doc(int64_t timestamp, const std::string& checksum, std::vector<datamodel::InteropInfo> products) {
  datamodel::ProductInterop d;
  d.ProductInteropInfos = std::move(products);
  d.Metadata = datamodel::InteropBundleMetadata{1, checksum, timestamp};
  return std::optional<datamodel::ProductInterop>(d);
}

localization::testing::Bundles Messages() {
  auto b = localization::testing::FourLocales();
  b["en"] +=
      "com.tarvik.korvane.zelc.interop.stale.bundle.warning = The compatibility data is older than {0}.\n"
      "com.tarvik.korvane.zelc.interop.stale.bundle.resolution = Refresh it.\n"
      "com.tarvik.korvane.zelc.interop.missing.bundle.error = The compatibility data is missing.\n"
      "com.tarvik.korvane.zelc.interop.missing.bundle.resolution = Download it.\n";
  b["fr"] += "com.tarvik.korvane.zelc.interop.missing.bundle.error = Les données de compatibilité manquent.\n";
  return b;
}

class BundleManagerTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    ASSERT_TRUE(loc_.status);
    whitelist_ = std::make_shared<const ProductWhitelist>(std::vector<Product>{
        {"Korvane", "com.tarvik.Korvane", {}, 7}, {"Nodri", "com.tarvik.Nodri", {}, 9}});
  }
  int64_t AgoMs(std::chrono::milliseconds d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>((now_ - d).time_since_epoch()).count();
  }
  void StoreBundle(std::optional<int64_t> timestamp, const std::string& checksum = "local") {
    datamodel::ProductInterop d;
    d.ProductInteropInfos = {{7, "Korvane", {{.ReleaseId = 1, .Version = "8.0.3"}}}};
    if (timestamp) d.Metadata = datamodel::InteropBundleMetadata{1, checksum, *timestamp};
    ASSERT_TRUE(store_->Save(ctx_, d));
  }
  BundleManagerPtr Manager() {
    return NewBundleManager(whitelist_, store_, BundleSources{bexim_, depot_, [this] { return now_; }});
  }
  std::optional<int64_t> StoredTimestamp() {
    auto md = store_->GetMetadata(ctx_);
    if (!md || !*md) return std::nullopt;
    return (*md)->Timestamp;
  }

  localization::testing::Localized loc_{Messages()};
  Context ctx_;
  SysClock::time_point now_ = SysClock::time_point(std::chrono::milliseconds(1'700'000'000'000));
  discovery::lookup::ProductWhitelistPtr whitelist_;
  CompatibilityBundlePtr store_ = NewFileDataStore();
  std::shared_ptr<ScriptedSource> depot_ = std::make_shared<ScriptedSource>(Failing());
  std::shared_ptr<ScriptedSource> bexim_ = std::make_shared<ScriptedSource>(Failing());
};

TEST_F(BundleManagerTest, TheRefreshRuleByAge) {
  struct Case {
    std::chrono::milliseconds age;
    bool refreshTried;
    std::optional<int64_t> at;  // the timestamp itself, in place of the age
  } cases[] = {{11h, false},
               {12h, false},
               {12h + 1ms, true},
               {13h, true},
               // A source whose clock runs ahead of ours: its bundle is recent.
               {-1ms, false},
               {-24h, false},
               {0ms, false, std::numeric_limits<int64_t>::max()},
               {0ms, true, std::numeric_limits<int64_t>::min()}};
  for (const auto& c : cases) {
    StoreBundle(c.at ? *c.at : AgoMs(c.age));
    depot_ = std::make_shared<ScriptedSource>(Failing());
    bexim_ = std::make_shared<ScriptedSource>(Failing());
    auto [issues, st] = Manager()->Download(ctx_);
    const std::string name = c.at ? "timestamp " + std::to_string(*c.at) : "age " + std::to_string(c.age.count()) + " ms";
    ASSERT_TRUE(st) << name << ": " << st.error().Text();
    ASSERT_TRUE(issues) << name;
    EXPECT_EQ(depot_->checksums.size(), c.refreshTried ? 1u : 0u) << name;
    EXPECT_EQ(bexim_->checksums.size(), c.refreshTried ? 1u : 0u) << name;
    if (!c.refreshTried) {
      EXPECT_TRUE(issues->Empty()) << name;
      continue;
    }
    // Both sources failed: one warning naming the interval, the local copy used.
    ASSERT_TRUE(issues->Warnings && issues->Warnings->size() == 1) << name;
    const auto& w = issues->Warnings->front();
    EXPECT_EQ(w.Id, "com.tarvik.korvane.zelc.interop.stale.bundle.warning");
    EXPECT_EQ(w.Message.DefaultMessage, "The compatibility data is older than 12h0m0s.");
    EXPECT_EQ(depot_->checksums.front(), "local");
  }
}

TEST_F(BundleManagerTest, WhatEachSourceAnswerLeadsTo) {
  struct Case {
    const char* name;
    bool local;
    ScriptedSource::Answer depot, bexim;
    bool depotAsked, beximAsked;
    std::optional<int64_t> storedAfter;
    bool ok;
  } cases[] = {
      // The depot says the stale copy is current: nothing saved, no warning,
      // the versioning service not asked.
      {"depot current", true, Current(), Failing(), true, false, 100, true},
      {"depot fails, service answers", true, Failing(), Doc(200, "new", {}), true, true, 200, true},
      {"depot answers", true, Doc(300, "new", {}), Failing(), true, false, 300, true},
      {"no local file, depot answers", false, Doc(400, "new", {}), Failing(), true, false, 400, true},
      {"no local file, both fail", false, Failing(), Failing(), true, true, std::nullopt, false},
  };
  for (auto& c : cases) {
    std::filesystem::remove_all(Real("/storage/lifecycle/zelc/interop"));
    if (c.local) StoreBundle(100);
    depot_ = std::make_shared<ScriptedSource>(c.depot);
    bexim_ = std::make_shared<ScriptedSource>(c.bexim);
    auto [issues, st] = Manager()->Download(ctx_);
    EXPECT_EQ(bool(st), c.ok) << c.name;
    EXPECT_EQ(!depot_->checksums.empty(), c.depotAsked) << c.name;
    EXPECT_EQ(!bexim_->checksums.empty(), c.beximAsked) << c.name;
    EXPECT_EQ(StoredTimestamp(), c.storedAfter) << c.name;
    if (c.ok) { EXPECT_TRUE(issues && issues->Empty()) << c.name; }
    if (!c.local && !depot_->checksums.empty()) { EXPECT_EQ(depot_->checksums.front(), "") << c.name; }
  }
}

TEST_F(BundleManagerTest, BundlesThatCannotTellTheirAgeAreRefreshed) {
  // No metadata: present, stale, no checksum to send.
  StoreBundle(std::nullopt);
  depot_ = std::make_shared<ScriptedSource>(Current());
  auto [issues, st] = Manager()->Download(ctx_);
  ASSERT_TRUE(st);
  ASSERT_EQ(depot_->checksums.size(), 1u);
  EXPECT_EQ(depot_->checksums.front(), "");
}

TEST_F(BundleManagerTest, LookupsByWhitelistedNameAndOneRefreshForMisses) {
  StoreBundle(AgoMs(1h));
  // The refreshed bundle has Nodri (whitelisted) and identifier 5 (not).
  depot_ = std::make_shared<ScriptedSource>(Doc(AgoMs(0ms), "n", {{5, "Other", {}}, {9, "Nodri", {}}}));
  auto m = Manager();
  ASSERT_TRUE(m->Download(ctx_).second);
  EXPECT_EQ(m->GetInterop(ctx_, "com.tarvik.Korvane").ProductId, 7);
  EXPECT_TRUE(depot_->checksums.empty()) << "a hit asks no source";
  EXPECT_EQ(m->GetInterop(ctx_, "com.tarvik.Nodri").ProductId, 9) << "a miss refreshes";
  EXPECT_EQ(m->GetInterop(ctx_, "Other").ProductId, 0);
  EXPECT_EQ(m->GetInterop(ctx_, "com.tarvik.Unknown").ProductId, 0);
  EXPECT_EQ(depot_->checksums.size(), 1u) << "a run refreshes once for its misses";
  // The map keeps what it loaded before the refreshed bundle.
  EXPECT_EQ(m->GetInterop(ctx_, "com.tarvik.Korvane").ProductId, 7);
}

TEST_F(BundleManagerTest, ASaveFailureIsTheMissingBundleErrorInTheCallersLocale) {
  // A file where the folder should be: the save cannot create it.
  Put("/storage/lifecycle/zelc/interop", "not a folder");
  depot_ = std::make_shared<ScriptedSource>(Doc(1, "x", {}));
  auto fr = WithValue(ctx_, kLocaleKey, std::string("fr"));
  auto [issues, st] = Manager()->Download(fr);
  ASSERT_FALSE(st);
  const auto* p = st.error().Payload<::quarn::bindings::StructurePayload>();
  ASSERT_NE(p, nullptr) << st.error().Text();
  const auto* e = dynamic_cast<const ::quarn::common::StandardErrorFields*>(p->record.get());
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->Messages.size(), 2u);
  EXPECT_EQ(e->Messages[0].Id, "com.tarvik.korvane.zelc.interop.missing.bundle.error");
  EXPECT_EQ(e->Messages[0].Localized.value_or(""), "Les données de compatibilité manquent.");
  EXPECT_EQ(e->Messages[1].Id, "com.tarvik.korvane.zelc.interop.missing.bundle.resolution");
}

}  // namespace
}  // namespace zelc::interop::compatibility
