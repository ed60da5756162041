#include "server/discovery/interop/planning_report.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/discovery/error.h"
#include "server/discovery/interop/csv.h"
#include "server/discovery/interop/ovix.h"
#include "server/interop/version.h"
#include "server/localization/localization.h"
#include "tests/testutil/testutil.h"

namespace zelc::discovery::interop {
namespace {

using Clock = std::chrono::system_clock;
namespace bundle = ::zelc::interop::datamodel;

// The shipped message bundles, for the notifications.
class Messages : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* src = std::getenv("ZELC_SOURCE_DIR");
    ASSERT_TRUE(localization::Initialize(Context::Background(), std::string(src ? src : ".") + "/server/localization/locale"));
  }
  void TearDown() override { localization::ResetForTest(); }
};
[[maybe_unused]] ::testing::Environment* const kMessages = ::testing::AddGlobalTestEnvironment(new Messages);

TEST(Versions, PartsAndComparison) {
  struct Case {
    std::string text;
    std::vector<std::int64_t> parts;
  } cases[] = {
      {"7.0.3", {7, 0, 3}},           {"6.7.0 U3", {6, 7, 0, 3}}, {"8.0.2-abc", {8, 0}},
      {"", {}},                        {"abc", {}},                {"8.0 U3", {8, 0, 3}},
      {"99999999999999999999.1", {}},  {"-1.2", {-1, 2}},          {"1.0 Ux", {1}},
  };
  for (const auto& c : cases) EXPECT_EQ(::zelc::interop::ParseVersionNumbers(Context::Background(), c.text), c.parts) << c.text;
  EXPECT_EQ(::zelc::interop::CompareVersionNumbers({8, 0, 2}, {8, 0}), 0);
  EXPECT_EQ(::zelc::interop::CompareVersionNumbers({7, 0, 3, 9}, {7, 0, 3, 1}), 0);
  EXPECT_GT(::zelc::interop::CompareVersionNumbers({9, 0, 1}, {8, 0, 3}), 0);
  EXPECT_LT(::zelc::interop::CompareVersionNumbers({8, 0, 1}, {8, 0, 3}), 0);
  EXPECT_EQ(::zelc::interop::CompareVersionNumbers({}, {1}), 0);
}

TEST(ReportModel, WireForms) {
  Report r;
  r.TargetProduct.product = {"kr-1", "Korvane Server", "com.tarvik.Korvane", "9.0.2", true, {"kr.example"}, "KR"};
  r.TargetProduct.TargetVersion = "9.0.3";
  r.Interops = {Interop{{"n1", "Nodri", "com.tarvik.Nodri", "8.0.3", true, {"h1"}, "NODR"},
                        true,
                        {{"9.0", std::nullopt}, {"9.1", std::string()}}}};
  r.Summary = {1, 0};
  const nlohmann::json j = r;
  // The target product flat, a row's product nested, a missing note null.
  EXPECT_EQ(j["target_product"]["target_version"], "9.0.3");
  EXPECT_EQ(j["target_product"]["Identifier"], "kr-1");
  EXPECT_TRUE(j["target_product"].contains("upgrade_rank"));
  EXPECT_EQ(j["interops"][0]["product"]["internal_name"], "com.tarvik.Nodri");
  EXPECT_TRUE(j["interops"][0]["compatible_releases"][0]["note"].is_null());
  EXPECT_EQ(j["interops"][0]["compatible_releases"][1]["note"], "");
  auto back = ReportFromJSON(j);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->TargetProduct.TargetVersion, "9.0.3");
  EXPECT_EQ(back->Interops[0].Product, r.Interops[0].Product);
  EXPECT_FALSE(back->Interops[0].CompatibleReleases[0].ReleaseNote);
  EXPECT_EQ(back->Interops[0].CompatibleReleases[1].ReleaseNote, std::optional<std::string>(""));
  EXPECT_FALSE(ReportFromJSON(nlohmann::json::parse(R"({"interops":[{"compatible":"yes"}]})")));
  EXPECT_FALSE(ReportFromJSON(nlohmann::json::parse(R"({"summary":{"compatible_count":"1"}})")));
}

class FixedCollector final : public products::Collector {
 public:
  Result<std::vector<datamodels::Product>> Collect(const Context&, const ::kalto::zyvo25::ClientPtr&,
                                                   const std::optional<products::ProductFilter>& f,
                                                   stats::Interop* st) override {
    everySource = f && f->Korvane && f->NODR && f->Products && f->Supervisor && st;
    return products;
  }
  std::vector<datamodels::Product> products;
  bool everySource = false;
};

class Source final : public ::zelc::interop::depot::DepotClient {
 public:
  Result<std::optional<bundle::ProductInterop>> GetCompatibilityData(const Context&, const std::string& checksum) override {
    asked.push_back(checksum);
    return answer;
  }
  Result<std::optional<bundle::ProductInterop>> answer = Fail(Error("unreachable"));
  std::vector<std::string> asked;
};

class RecordingWriter final : public ReportWriter {
 public:
  Result<std::string> Write(const Context&, const InteropResult& r, const config::ReportGeneratorConfig&,
                            const serviceconfig::UpdateConfig&) override {
    written.push_back(r);
    return std::string("interop_report_1.csv");
  }
  std::vector<InteropResult> written;
};

class FakeDataApp final : public DataAppClient {
 public:
  Result<bool> IsCEIPEnabled(const Context&) override { return ceip; }
  Status SendRequest(const Context&, const OvixInteropInput& in) override {
    sent.push_back(in);
    return Ok();
  }
  Result<OvixInteropResult> RetrieveResult(const Context&) override { return answer; }
  Result<bool> ceip = true;
  std::vector<OvixInteropInput> sent;
  Result<OvixInteropResult> answer = OvixInteropResult{};
};

datamodels::Product P(std::string name, std::string internal, std::string version) {
  return {internal + "_" + version, name, internal, version, true, {name + ".example"}, ""};
}

bundle::ProductInteropRelease R(std::string version, std::int64_t major, std::int64_t minor, std::int64_t update,
                               std::int64_t product, bool compatible) {
  bundle::ProductInteropRelease r;
  r.Version = std::move(version);
  r.Major = major;
  r.Minor = minor;
  r.Update = update;
  r.ProductId = product;
  r.Compatible = compatible;
  return r;
}

const Clock::time_point kNow = Clock::time_point(std::chrono::milliseconds(1797195907000));

class PlanningManager : public testutil::RootedTest {
 protected:
  void SetUp() override {
    testutil::RootedTest::SetUp();
    products::ProductMap byInternal, byPublic;
    auto add = [&](std::string pub, std::string internal, std::int64_t id) {
      auto e = std::make_shared<const products::ProductReference>(products::ProductReference{pub, internal, {}, id});
      byInternal[internal] = e;
      byPublic[pub] = e;
    };
    add("Tarvik Korvane Server", "com.tarvik.Korvane", 1);
    add("Tarvik Nodri", "com.tarvik.Nodri", 2);
    add("Quorm Manager", "com.tarvik.QuormManager", 3);
    whitelist_ = std::make_shared<const products::ProductWhitelist>(byInternal, byPublic);
    collector_->products = {P("Tarvik Korvane Server", "com.tarvik.Korvane", "9.0.2"),
                            P("Tarvik Nodri", "com.tarvik.Nodri", "8.0.3"), P("Foo", "com.other.Foo", "1.5"),
                            P("Quorm Manager", "com.tarvik.QuormManager", "4.0")};
    // The server's releases: 9.0.2 (update-level: 9, 0, update 2) and 8.0.1.
    bundle::ProductInteropRelease r902 = R("9.0.2", 9, 7, 2, 1, true);
    r902.Interops = {R("8.0.3", 8, 0, 3, 2, true), R("9.0.1", 9, 0, 1, 2, true), R("7.0.0", 7, 0, 0, 2, true),
                     R("9.0.3", 9, 0, 3, 2, false), R("1.5", 0, 0, 0, 0, true)};
    bundle::ProductInteropRelease r801 = R("8.0.1", 0, 0, 0, 1, true);
    r801.Interops = {R("4.1", 0, 0, 0, 3, true)};
    doc_.ProductInteropInfos = {{1, "Korvane", {r902, r801}}, {2, "Nodri", {}}};
    doc_.Metadata = bundle::InteropBundleMetadata{1, "stored-sum", 0};
  }
  void Store(std::chrono::milliseconds age) {
    doc_.Metadata->Timestamp = std::chrono::duration_cast<std::chrono::milliseconds>((kNow - age).time_since_epoch()).count();
    ASSERT_TRUE(store_->Save(Context::Background(), doc_));
  }
  ManagerPtr Make(bool local = true) {
    ManagerDeps d;
    d.collector = collector_;
    d.whitelist = whitelist_;
    d.csvWriter = writer_;
    d.ovixClient = dataApp_;
    d.depotClient = depot_;
    d.beximClient = bexim_;
    d.compatibilityData = store_;
    d.localInterop = [local](const Context&) { return local; };
    d.publish = [this](const Context&, telemetry::Data&) { return ++published, true; };
    d.now = [] { return kNow; };
    auto m = NewManagerWith(std::move(d));
    EXPECT_TRUE(m);
    return m ? *m : nullptr;
  }
  static std::vector<std::string> IDs(const std::optional<quarnapi::notifications::Notifications>& n, bool warnings) {
    std::vector<std::string> out;
    if (!n) return out;
    const auto& l = warnings ? n->Warnings : n->Errors;
    if (l) {
      for (const auto& e : *l) out.push_back(e.Id);
    }
    return out;
  }

  std::shared_ptr<FixedCollector> collector_ = std::make_shared<FixedCollector>();
  products::ProductWhitelistPtr whitelist_;
  std::shared_ptr<RecordingWriter> writer_ = std::make_shared<RecordingWriter>();
  std::shared_ptr<FakeDataApp> dataApp_ = std::make_shared<FakeDataApp>();
  std::shared_ptr<Source> depot_ = std::make_shared<Source>(), bexim_ = std::make_shared<Source>();
  ::zelc::interop::compatibility::CompatibilityBundlePtr store_ = ::zelc::interop::compatibility::NewFileDataStore();
  bundle::ProductInterop doc_;
  int published = 0;
};

TEST_F(PlanningManager, TargetReleasesAndProductRows) {
  Store(std::chrono::hours(1));
  struct Case {
    std::string target;
    std::optional<ErrorCode> code;
    std::string used;
  } cases[] = {
      {"9.0.2", std::nullopt, "9.0.2"},
      {"", std::nullopt, "9.0.2"},    // the installed release
      {"9.0", std::nullopt, "9.0"},   // two parts compared
      {"abc", InvalidTargetVersionError, ""},  // would match the first release on no parts
      {"7.0", InvalidTargetVersionError, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    writer_->written.clear();
    auto r = Make()->Generate(Context::Background(), nullptr, c.target);
    EXPECT_TRUE(collector_->everySource);
    if (c.code) {
      ASSERT_FALSE(r);
      EXPECT_EQ(CodeOf(r.error()), c.code);
      EXPECT_TRUE(writer_->written.empty());
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    const InteropResult& res = **r;
    EXPECT_EQ(res.Report.TargetProduct.product.Name, "Tarvik Korvane Server");
    EXPECT_EQ(res.Report.TargetProduct.TargetVersion, c.used);
    EXPECT_EQ(res.CsvReport, "interop_report_1.csv");
    EXPECT_EQ(res.DateCreated, kNow);
    EXPECT_FALSE(res.Issues);
    ASSERT_EQ(res.Report.Interops.size(), 3u);
    // Nodri 8.0.3 (update-level: 8, 0, update 3) is compatible; 9.0.1 is a
    // newer compatible release, 7.0.0 older, 9.0.3 not compatible.
    const Interop& nodri = res.Report.Interops[0];
    EXPECT_TRUE(nodri.Compatible);
    ASSERT_EQ(nodri.CompatibleReleases.size(), 1u);
    EXPECT_EQ(nodri.CompatibleReleases[0].Version, "9.0.1");
    EXPECT_EQ(nodri.CompatibleReleases[0].ReleaseNote, std::optional<std::string>(""));
    // Not in the catalogue: matched against the entries without a product.
    EXPECT_TRUE(res.Report.Interops[1].Compatible);
    EXPECT_FALSE(res.Report.Interops[2].Compatible);
    EXPECT_EQ(res.Report.Summary.CompatibleCount, 2);
    EXPECT_EQ(res.Report.Summary.IncompatibleCount, 1);
    ASSERT_EQ(writer_->written.size(), 1u);
  }
  EXPECT_EQ(published, 3);
  EXPECT_TRUE(depot_->asked.empty());  // a recent bundle is not refreshed
}

TEST_F(PlanningManager, OnlyTheServerGivesCode11) {
  collector_->products.resize(1);
  auto r = Make()->Generate(Context::Background(), nullptr, "9.0.2");
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), NoProductsError);
}

TEST_F(PlanningManager, BundleFreshness) {
  const auto interval = std::chrono::hours(12);
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> age;  // none: no stored bundle
    Result<std::optional<bundle::ProductInterop>> depot, bexim;
    std::optional<ErrorCode> code;
    std::vector<std::string> asked;  // of the depot
    bool stale;
  } cases[] = {
      {"no bundle, no source", std::nullopt, Fail(Error("down")), Fail(Error("down")), BundleMissingError, {""}, false},
      {"no bundle, a source calls nothing current", std::nullopt, std::optional<bundle::ProductInterop>{},
       Fail(Error("down")), BundleMissingError, {""}, false},
      {"no bundle, from the versioning service", std::nullopt, Fail(Error("down")), std::optional(doc_), std::nullopt,
       {""}, false},
      {"exactly the interval old", interval, Fail(Error("down")), Fail(Error("down")), std::nullopt, {}, false},
      {"a millisecond older, refresh fails", interval + std::chrono::milliseconds(1), Fail(Error("down")),
       Fail(Error("down")), std::nullopt, {"stored-sum"}, true},
      {"stale, the stored one is current", interval + std::chrono::hours(1), std::optional<bundle::ProductInterop>{},
       Fail(Error("unused")), std::nullopt, {"stored-sum"}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(::zelc::interop::compatibility::BundleFilePath());
    if (c.age) {
      ASSERT_NO_FATAL_FAILURE(Store(*c.age));
    }
    depot_->asked.clear();
    depot_->answer = c.depot;
    bexim_->answer = c.bexim;
    auto r = Make()->Generate(Context::Background(), nullptr, "9.0.2");
    EXPECT_EQ(depot_->asked, c.asked);
    if (c.code) {
      ASSERT_FALSE(r);
      EXPECT_EQ(CodeOf(r.error()), c.code);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    if (c.stale) {
      EXPECT_EQ(IDs((*r)->Issues, true), std::vector<std::string>{"com.tarvik.korvane.zelc.interop.stale.bundle.warning"});
      EXPECT_NE((*r)->Issues->Warnings->at(0).Message.DefaultMessage.find("12h0m0s"), std::string::npos);
    } else {
      EXPECT_FALSE((*r)->Issues);
    }
    // A fetched bundle is kept.
    EXPECT_TRUE(store_->Get(Context::Background()));
  }
}

TEST_F(PlanningManager, ThroughTheAnalyticsDataApp) {
  // CEIP off or unreadable: nothing is sent.
  dataApp_->ceip = false;
  auto off = Make(false)->Generate(Context::Background(), nullptr, "9.0.2");
  ASSERT_FALSE(off);
  EXPECT_EQ(CodeOf(off.error()), ConsentDisabledError);
  dataApp_->ceip = Fail(Error("analytics down"));
  auto down = Make(false)->Generate(Context::Background(), nullptr, "9.0.2");
  EXPECT_EQ(down ? std::nullopt : CodeOf(down.error()), AnalyticsServiceError);
  EXPECT_TRUE(dataApp_->sent.empty());

  dataApp_->ceip = true;
  OvixInteropResult answer;
  answer.Report.Interops = {Interop{P("Tarvik Nodri", "com.tarvik.Nodri", "8.0.3"), true, {{"9.0", "https://rn"}}}};
  dataApp_->answer = answer;
  auto ok = Make(false)->Generate(Context::Background(), nullptr, "");
  ASSERT_TRUE(ok) << ok.error().Text();
  ASSERT_EQ(dataApp_->sent.size(), 1u);
  EXPECT_EQ(dataApp_->sent[0].TargetProduct.TargetVersion, "9.0.2");
  EXPECT_EQ(dataApp_->sent[0].Products.size(), 3u);
  EXPECT_EQ((*ok)->CsvReport, "interop_report_1.csv");
  ASSERT_TRUE((*ok)->Issues);  // present, if empty

  answer.Errors = {{"no data", 201, {}}};
  dataApp_->answer = answer;
  writer_->written.clear();
  auto failed = Make(false)->Generate(Context::Background(), nullptr, "9.0.2");
  ASSERT_TRUE(failed);
  EXPECT_EQ(IDs((*failed)->Issues, false),
            std::vector<std::string>{"com.tarvik.korvane.zelc.interop.interop_data_unavailable.error"});
  EXPECT_TRUE((*failed)->CsvReport.empty());
  EXPECT_TRUE(writer_->written.empty());
}

}  // namespace
}  // namespace zelc::discovery::interop
