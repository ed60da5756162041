/*
 * Covers the version rules first and then the two checks of the validator, which rely on those
 * rules to match bundle releases with components. The checks run against a small bundle and
 * whitelist held in memory, so each row of a decision table can be traced by hand. Every row
 * compares the status, the newer compatible releases in their order, and the ids of the warnings.
 * The last test looks at which notifications wrapper an answer carries.
 */
#include "server/interop/validator.h"

#include <gtest/gtest.h>

#include "server/localization/localization_testing.h"

namespace zelc::interop {
namespace {

namespace lt = localization::testing;
using datamodel::ProductInteropRelease;
using discovery::lookup::Product;
using discovery::lookup::ProductWhitelist;

constexpr const char* kKorvane = "com.tarvik.Korvane";
constexpr const char* kNodri = "com.tarvik.Nodri";
constexpr const char* kSupervisor = "com.tarvik.korvane.supervisor";
constexpr const char* kRuntime = "runtime.pakra.tarvik.com";

// The result is the sign of bundle version against component version: 1 when the bundle's is
// newer, 0 when they count as equal. Numbers are compared as numbers, so 8.0.10 is newer than
// 8.0.9. Extra parts on one side don't matter: 8.0.3 equals 8.0.3.00500.
TEST(VersionRules, CompareToComponent) {
  lt::Localized loc{lt::FourLocales()};
  Context ctx;
  struct Case {
    std::string bundle, product, component;
    int want;
    // True where the component's version can't be read in full, which is expected to log one
    // error. The comparison then uses what could be read: 6.7 U10 becomes 6, and 6.9.9 equals it
    // because only the first part is left to compare.
    bool logged = false;
  } cases[] = {
      {"8.0.3", kKorvane, "8.0.3.00500", 0},
      {"8.0.10", kKorvane, "8.0.9", 1},
      {"8.0.9", kKorvane, "8.0.10", -1},
      {"8.x", kKorvane, "8.0", 0},
      {"08.0", "other", "8.0", 0},
      {"8.0.3", kKorvane, "8.0 U3", 0},
      {"6.7.3", kNodri, "6.7 U3", 0},
      // "6.7 U10" reads as 6.
      {"6.9.9", kNodri, "6.7 U10", 0, true},
      {"7.0.0", kNodri, "7.0 U3c", 0, true},
      {"8.0.0", kNodri, "8.0.2-123", 0, true},
      // Only the component's version is normalized.
      {"8.0 U3", kKorvane, "8.0.3", 0},
      // Supervisors: Kubernetes version, "-vsc", supervisor release.
      {"v1.29.0-vsc9.1.0", kSupervisor, "v1.29.0-vsc9.0.0", 1},
      {"v1.29.0-vsc9.0.0", kSupervisor, "v1.29.0-vsc9.1.0", -1},
      {"v1.29.0-vsc9.0", kSupervisor, "v1.29.0-vsc9.0.0", 0},
      {"v1.28.0-vsc9.1.0", kSupervisor, "v1.29.0-vsc9.0.0", -1},
      {"v1.29.0-vsc9.0.0", kSupervisor, "v1.28.0-vsc9.1.0", -1},
      {"9.1.0", kSupervisor, "v1.29.0-vsc9.1.0", -1},
      {"v1.29.0-vsc9.1.0", kSupervisor, "9.1.0", -1},
      {"v1.29.0-vsc9.1.0", kSupervisor, "v1.29.0-vsc9.1.0", 0},
      // The Kubernetes runtime service drops suffixes on both sides.
      {"3.1.0+build.7", kRuntime, "3.1.0-fips.1", 0},
      {"3.1.0-fips.1", kRuntime, "3.1.0+build.7", 0},
      {"3.2.0", kRuntime, "3.1.9-rc.1", 1},
  };
  for (const auto& c : cases) {
    // The log is shared by all cases, so it is cleared to make the count below belong to this case
    // alone.
    loc.log->lines.clear();
    EXPECT_EQ(CompareToComponent(ctx, c.bundle, c.product, c.component), c.want)
        << c.bundle << " vs " << c.component << " (" << c.product << ")";
    EXPECT_EQ(loc.log->Count(lt::Level::Error), c.logged ? 1 : 0) << c.component;
  }
}

// Pins what remains of a component's version after normalizing. An update suffix with one digit
// becomes the third part, so 6.7 U3 gives 6.7.3. Text that doesn't fit is cut back further than
// one might expect: 8.0.2-123 gives 8.0, not 8.0.2.
TEST(VersionRules, ParseVersion) {
  lt::Localized loc{lt::FourLocales()};
  Context ctx;
  const std::pair<std::string, std::string> cases[] = {
      {"6.7 U3", "6.7.3"}, {"6.7 U10", "6"},  {"8.0.3.00500", "8.0.3.00500"}, {"8.0.2-123", "8.0"},
      {"7.0 U3c", "7"},    {"", ""},          {"6.x U3", ""},                 {"9", "9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(parseVersion(ctx, in), want) << in;
}

TEST(VersionRules, ReleaseVersionFromNumbers) {
  // Minor and Update differ on purpose, so the result shows which of the two was used. The Version
  // text must not appear in either result.
  ProductInteropRelease r{.Version = "text", .Major = 8, .Medium = 0, .Minor = 2, .Update = 3};
  EXPECT_EQ(getReleaseVersion(true, r), "8.0.3");
  EXPECT_EQ(getReleaseVersion(false, r), "8.0.2");
}

// A bundle manager over a fixed set of products.
class FixedBundle : public compatibility::BundleManager {
 public:
  std::pair<std::optional<util::notifications::Wrapper>, Status> Download(const Context&) override {
    return {util::notifications::NewWrapper(), Ok()};
  }
  // An unknown product gives an info without releases, so the validator finds no matching release
  // and takes its not-found path.
  datamodel::InteropInfo GetInterop(const Context&, std::string_view name) override {
    auto it = products.find(std::string(name));
    return it == products.end() ? datamodel::InteropInfo{} : it->second;
  }
  std::map<std::string, datamodel::InteropInfo> products;
};

// The name serves as both internal and display name. Only the internal name and the version matter
// to the checks.
datamodel::ComponentInstancePtr Component(const std::string& product, const std::string& version) {
  auto c = std::make_shared<datamodel::ComponentInstance>();
  c->Version = version;
  c->Product = datamodel::ProductInfo{product, product, std::string(datamodel::kInfrastructure)};
  return c;
}

// Each test gets its own bundle and whitelist. Validators made by V() share these two, but each
// has a new notifications wrapper.
class ChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Server 9.0.1 works with Nodri 8.0 U2 (by its numbers), not with 7.0,
    // unknown otherwise; a newer compatible Nodri 8.0.3 and 9.0 exist. It can
    // move to 9.1.0, not to 9.2.0. A backup product has two equal relations.
    ProductInteropRelease k901{.ReleaseId = 1, .Version = "9.0.1"};
    // The first relation has Minor 9 and Update 2, so it equals 8.0 U2 only when Update is used;
    // with Minor it would read 8.0.9. Product 77 belongs to no whitelisted product, so its 9.9
    // must never show up among the releases. The two relations of product 4 contradict each other
    // to show which one decides.
    k901.Interops = {
        {.Version = "8.0 U2 text", .Major = 8, .Medium = 0, .Minor = 9, .Update = 2, .ProductId = 9, .Compatible = true},
        {.Version = "7.0", .ProductId = 9, .Compatible = false},
        {.Version = "8.0.3", .ProductId = 9, .Compatible = true},
        {.Version = "9.0", .ProductId = 9, .Compatible = true},
        {.Version = "9.5", .ProductId = 9, .Compatible = false},
        {.Version = "9.9", .ProductId = 77, .Compatible = true},
        {.Version = "2.0", .ProductId = 4, .Compatible = true},
        {.Version = "2.0", .ProductId = 4, .Compatible = false},
    };
    ProductInteropRelease k80{.ReleaseId = 2, .Version = "8.0.3"};
    // These carry no product id, which works because ValidateUpgrade doesn't filter by product.
    k80.Upgrades = {{.Version = "9.1.0", .Compatible = true},
                    {.Version = "9.2.0", .Compatible = false},
                    {.Version = "9.3.0", .Compatible = true}};
    bundle_->products[kKorvane] = {7, "Korvane", {k901, k80}};
    // The last number of each entry is the id that the relations above refer to: 9 for Nodri, 4
    // for the backup product.
    whitelist_ = std::make_shared<const ProductWhitelist>(std::vector<Product>{
        {"Korvane", kKorvane, {}, 7}, {"Nodri", kNodri, {}, 9}, {"Backup", "com.tarvik.backup", {}, 4}});
  }
  Validator V() { return NewValidator(ctx_, whitelist_, bundle_); }

  lt::Localized loc_{lt::FourLocales()};
  Context ctx_;
  std::shared_ptr<FixedBundle> bundle_ = std::make_shared<FixedBundle>();
  discovery::lookup::ProductWhitelistPtr whitelist_;
};

std::vector<std::string> Versions(const ValidationAnswer& a) {
  std::vector<std::string> out;
  for (const auto& r : a.CompatibleReleases) out.push_back(r.Version);
  return out;
}
// Returns ids in the order the warnings were raised; a missing wrapper or an unset list gives an
// empty vector.
std::vector<std::string> WarningIDs(const ValidationAnswer& a) {
  std::vector<std::string> out;
  if (a.Issues && a.Issues->Warnings)
    for (const auto& n : *a.Issues->Warnings) out.push_back(n.Id);
  return out;
}

constexpr const char* kBadTarget = "com.tarvik.korvane.zelc.interop.invalid_target_version.warning";
constexpr const char* kBadAssociated = "com.tarvik.korvane.zelc.interop.invalid_associated_version.warning";

// The first three rows each lack one of the three inputs and expect UNKNOWN without a warning. In
// the others the release is looked up by the wanted version, 9.0.1, and not by the target's
// installed 8.0.3. For Nodri 7.0.1 the relation 7.0 is equal and incompatible; 8.0.2, 8.0.3 and
// 9.0 are newer and compatible, and the first is reported by its text. The backup product's two
// relations are both equal to 2.0.0, so neither is listed as newer.
TEST_F(ChecksTest, InteropDecisionTable) {
  struct Case {
    const char* name;
    datamodel::ComponentInstancePtr target;
    std::string version;
    datamodel::ComponentInstancePtr associated;
    CompatibilityStatus want;
    std::vector<std::string> releases;
    std::vector<std::string> warnings;
  } cases[] = {
      {"no target", nullptr, "9.0.1", Component(kNodri, "8.0 U2"), CompatibilityStatus::Unknown, {}, {}},
      {"no version", Component(kKorvane, "8.0.3"), "", Component(kNodri, "8.0 U2"), CompatibilityStatus::Unknown, {}, {}},
      {"no associated", Component(kKorvane, "8.0.3"), "9.0.1", nullptr, CompatibilityStatus::Unknown, {}, {}},
      {"compatible by its numbers", Component(kKorvane, "8.0.3"), "9.0.1", Component(kNodri, "8.0 U2"),
       CompatibilityStatus::Compatible, {"8.0.3", "9.0"}, {}},
      {"not compatible", Component(kKorvane, "8.0.3"), "9.0.1", Component(kNodri, "7.0.1"),
       CompatibilityStatus::Incompatible, {"8.0 U2 text", "8.0.3", "9.0"}, {}},
      {"no equal relation", Component(kKorvane, "8.0.3"), "9.0.1", Component(kNodri, "6.5"),
       CompatibilityStatus::Unknown, {"8.0 U2 text", "8.0.3", "9.0"}, {}},
      {"last equal relation decides", Component(kKorvane, "8.0.3"), "9.0.1", Component("com.tarvik.backup", "2.0.0"),
       CompatibilityStatus::Incompatible, {}, {}},
      {"target release not in the bundle", Component(kKorvane, "8.0.3"), "9.9.9", Component(kNodri, "8.0 U2"),
       CompatibilityStatus::Unknown, {}, {kBadTarget}},
      {"associated product not whitelisted", Component(kKorvane, "8.0.3"), "9.0.1",
       Component("com.tarvik.uncertified", "9.9"), CompatibilityStatus::Unknown, {}, {kBadAssociated}},
      {"both warnings, target's first", Component(kKorvane, "8.0.3"), "1.0",
       Component("com.tarvik.uncertified", "9.9"), CompatibilityStatus::Unknown, {}, {kBadTarget, kBadAssociated}},
  };
  for (const auto& c : cases) {
    // A new validator for each row, because its wrapper keeps every warning raised through its
    // copies. It stays in a variable so that the wrapper can also be read from the validator the
    // chain started from.
    auto v = V();
    auto a = v.ForTarget(c.target).WithTargetVersion(c.version).WithDependency(c.associated).ValidateInterop();
    EXPECT_EQ(StatusText(a.Status), StatusText(c.want)) << c.name;
    EXPECT_EQ(Versions(a), c.releases) << c.name;
    EXPECT_EQ(WarningIDs(a), c.warnings) << c.name;
    // The shared wrapper holds what every copy raised.
    EXPECT_EQ(v.Issues()->Warnings.value_or(std::vector<util::notifications::Notification>{}).size(),
              c.warnings.size())
        << c.name;
  }
}

TEST_F(ChecksTest, UpgradeDecisionTable) {
  struct Case {
    const char* name;
    datamodel::ComponentInstancePtr target;
    std::string version;
    CompatibilityStatus want;
    std::vector<std::string> releases;
    std::vector<std::string> warnings;
  } cases[] = {
      {"no target", nullptr, "9.1.0", CompatibilityStatus::Unknown, {}, {}},
      {"no version", Component(kKorvane, "8.0.3"), "", CompatibilityStatus::Unknown, {}, {}},
      {"compatible", Component(kKorvane, "8.0.3.00500"), "9.1.0", CompatibilityStatus::Compatible, {"9.3.0"}, {}},
      {"not compatible", Component(kKorvane, "8.0 U3"), "9.2.0", CompatibilityStatus::Incompatible, {"9.3.0"}, {}},
      {"no equal relation", Component(kKorvane, "8.0.3"), "9.0.0", CompatibilityStatus::Incompatible,
       {"9.1.0", "9.3.0"}, {}},
      // The installed release missing from the bundle is only logged.
      {"installed release not in the bundle", Component(kKorvane, "7.0.0"), "9.1.0",
       CompatibilityStatus::Incompatible, {}, {}},
      {"product not whitelisted", Component("com.tarvik.uncertified", "1.0"), "2.0",
       CompatibilityStatus::Incompatible, {}, {kBadAssociated}},
  };
  for (const auto& c : cases) {
    // The validator is a temporary, but the answer holds a shared pointer to its wrapper, so the
    // warnings can still be read afterwards.
    auto a = V().ForTarget(c.target).WithTargetVersion(c.version).ValidateUpgrade();
    EXPECT_EQ(StatusText(a.Status), StatusText(c.want)) << c.name;
    EXPECT_EQ(Versions(a), c.releases) << c.name;
    EXPECT_EQ(WarningIDs(a), c.warnings) << c.name;
  }
}

TEST_F(ChecksTest, ACheckWithNothingToCheckHandsANewWrapper) {
  auto v = V();
  // Release 1.0 isn't in the bundle while Nodri is whitelisted, so exactly one warning goes into
  // the shared wrapper.
  auto first = v.ForTarget(Component(kKorvane, "8.0.3")).WithTargetVersion("1.0")
                   .WithDependency(Component(kNodri, "8.0")).ValidateInterop();
  ASSERT_EQ(WarningIDs(first).size(), 1u);
  auto none = v.ForTarget(nullptr).ValidateInterop();
  // The pointers must differ, and the new wrapper must be empty even though the shared one already
  // holds a warning.
  EXPECT_NE(none.Issues, v.Issues());
  EXPECT_TRUE(none.Issues->Empty());
}

}  // namespace
}  // namespace zelc::interop
