/*
 * Checks the builder through its public steps and then reads the finished rows, so the tests pin
 * where each call lands as well as what it stores. The first tests cover the status a cluster
 * derives from its hosts and the counts built on it, the next ones the empty builder and the
 * copied fields. The last test leaves the builder out and sends a hand-made result through the
 * type converter and the JSON encoder.
 */
#include "server/interop/result_builder.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quarnrt/bindings/type_converter.h"
#include "quarnrt/data/serializers/cleanjson/cleanjson.h"

namespace zelc::interop {
namespace {

using CS = CompatibilityStatus;
using datamodel::ComponentInstance;

// Fills the fields the builder copies. The product category is set here too, so a target that ends
// up without one shows that WithTarget left it out.
ComponentInstance Comp(const std::string& id, const std::string& version = "1.0") {
  ComponentInstance c;
  c.Identifier = id;
  c.Name = id + "-name";
  c.Version = version;
  c.Product = datamodel::ProductInfo{"com.tarvik.Nodri", "Nodri", "INFRASTRUCTURE"};
  return c;
}

// A cluster takes its hosts' status at Done, unless it was given one.
TEST(ResultBuilder, ClusterStatusFromItsHosts) {
  // own is the status given to the cluster itself; nullopt leaves it at the UNKNOWN it starts
  // with, which lets Done derive one.
  struct Case {
    std::string name;
    std::optional<CS> own;
    std::vector<CS> hosts;
    std::string want;
  } cases[] = {
      {"C,C,U", std::nullopt, {CS::Compatible, CS::Compatible, CS::Unknown}, "UNKNOWN"},
      {"C,I,U", std::nullopt, {CS::Compatible, CS::Incompatible, CS::Unknown}, "INCOMPATIBLE"},
      {"none", std::nullopt, {}, "UNKNOWN"},
      {"C,C", std::nullopt, {CS::Compatible, CS::Compatible}, "COMPATIBLE"},
      {"own I over C,C", CS::Incompatible, {CS::Compatible, CS::Compatible}, "INCOMPATIBLE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResultBuilder b;
    b.AddRow().WithTarget(Comp("kr"), "9.0.1");
    b.WithLastRow().AddAssociatedComponent(Comp("cluster"));
    // Has to come before the first child: after that, With would set the child's status and the
    // cluster would stay UNKNOWN.
    if (c.own) b.With(*c.own);
    int i = 0;
    // Each With lands on the host added just before it, so the hosts keep the order and statuses
    // of the case.
    for (CS s : c.hosts) b.AddChildComponent(Comp("h" + std::to_string(i++))).With(s);
    b.Done();
    const auto& a = b.Result().Report.Rows.at(0).AssociatedComponents.at(0);
    EXPECT_EQ(a.Status.Text(), c.want);
    // The status went to the host, not to its cluster.
    if (!c.own && !c.hosts.empty()) {
      ASSERT_EQ(a.LinkedComponents->size(), c.hosts.size());
      EXPECT_EQ(a.LinkedComponents->back().Status.Text(), StatusText(c.hosts.back()));
    }
  }
}

// The summary counts the row's own components; hosts under a cluster only
// through the cluster's derived status.
TEST(ResultBuilder, SummaryCountsTheTopLevel) {
  ResultBuilder b;
  b.AddRow().WithTarget(Comp("kr"), "9.0.1");
  // None of these has linked components, so Done changes nothing here: the UNKNOWN one has no
  // children to derive from, and the other two are already decided.
  for (CS s : {CS::Compatible, CS::Unknown, CS::Incompatible}) b.WithLastRow().AddAssociatedComponent(Comp("c")).With(s).Done();
  b.WithLastRow().AddAssociatedComponent(Comp("cluster"));
  b.AddChildComponent(Comp("h1")).With(CS::Compatible);
  b.AddChildComponent(Comp("h2")).With(CS::Compatible);
  b.AddChildComponent(Comp("h3")).With(CS::Unknown);
  // The hosts count as compatible 2, other 1, so the cluster stays UNKNOWN.
  b.Done();
  b.WithLastRow().AddSummary();
  auto r = b.Create();
  const auto& s = r.Report.Rows.at(0).Summary;
  // UnknownCount is 2 from the plain unknown component and the cluster. Counting the hosts as well
  // would have given 3 compatible and 3 unknown.
  EXPECT_EQ(std::tuple(s.CompatibleCount, s.IncompatibleCount, s.UnknownCount), std::tuple(1, 1, 2));
}

// Component steps before any associated component, and a summary without
// rows: nothing breaks, one empty row with counts 0.
TEST(ResultBuilder, StepsWithoutAComponentDoNothing) {
  ResultBuilder b;
  // The first step already creates the row while looking for a component, and the later ones find
  // that row again, which is why exactly one exists below.
  b.With(CS::Compatible).WithCompatibleReleases({{"2.0", ""}}).AddChildComponent(Comp("h")).Done();
  b.WithLastRow().AddSummary();
  auto r = b.Create();
  ASSERT_EQ(r.Report.Rows.size(), 1u);
  EXPECT_TRUE(r.Report.Rows[0].AssociatedComponents.empty());
  EXPECT_EQ(r.Report.Rows[0].Summary.UnknownCount, 0);
  EXPECT_EQ(r.Report.Rows[0].TargetComponent.Version, "");
  // The constructor sets the notification lists, so they are present without a call to
  // WithNotifications.
  ASSERT_TRUE(r.Issues.has_value());
  EXPECT_FALSE(r.CsvReport.has_value());
}

// Target and component fields: the target keeps an empty version and gets
// no category; a component without a version has none on the wire.
TEST(ResultBuilder, TargetAndComponentFields) {
  ResultBuilder b;
  ComponentInstance noVersion = Comp("ext", "");
  noVersion.Product->Category_ = "EXTENSION";
  // The second WithTarget replaces the first in the same row. Its empty argument wins over the
  // component's own version 8.0.
  b.AddRow().WithTarget(Comp("first"), "x").WithTarget(Comp("kr", "8.0"), "");
  b.WithLastRow().AddAssociatedComponent(noVersion).WithCompatibleReleases({{"2.0", ""}, {"3.0", ""}}).Done();
  auto r = b.Create();
  const auto& row = r.Report.Rows.at(0);
  EXPECT_EQ(row.TargetComponent.Identifier, "kr");
  EXPECT_EQ(row.TargetComponent.Version, "");
  // Comp gave the product the category INFRASTRUCTURE, but only associated components carry a
  // category over.
  EXPECT_EQ(row.TargetComponent.Product.Category.Text(), "");
  const auto& a = row.AssociatedComponents.at(0);
  EXPECT_FALSE(a.Component.Version.has_value());
  EXPECT_TRUE(a.Component.Auto);
  EXPECT_EQ(a.Component.Product.Category.Text(), "EXTENSION");
  ASSERT_EQ(a.CompatibleReleases.size(), 2u);
  EXPECT_EQ(a.CompatibleReleases[1].Version, "3.0");
  // The note is present though the release gave none, and reads as an empty string.
  ASSERT_TRUE(a.CompatibleReleases[1].Note.has_value());
  EXPECT_EQ(a.CompatibleReleases[1].Note->String(), "");
}

// Linked components nested three deep convert and read back alike; a null
// linked list stays absent, an empty one an empty list.
TEST(ResultBuilder, NestedLinksReadBackAlike) {
  using AC = iv::InteropValidationAssociatedComponent;
  // Leaves LinkedComponents unset, so each node below chooses between no list and an empty one.
  auto node = [](const std::string& id) {
    AC a;
    a.Component.Identifier = id;
    a.Component.Name = id;
    a.Status = iv::InteropValidationCompatibilityStatusEnum(std::string("COMPATIBLE"));
    return a;
  };
  AC leaf = node("c3");
  leaf.LinkedComponents = std::vector<AC>{};
  AC mid = node("c2");
  mid.LinkedComponents = std::vector<AC>{leaf};
  AC top = node("c1");
  // The tree is c1 over c2 and c2b, and c2 over c3. c3 has an empty list and c2b has none, so both
  // forms occur in one result.
  top.LinkedComponents = std::vector<AC>{mid, node("c2b")};
  iv::InteropValidationResult r;
  iv::InteropValidationReportRow row;
  row.AssociatedComponents = {top};
  r.Report.Rows = {row};
  quarn::bindings::TypeConverter conv;
  auto dv = conv.ToQuarn(r, iv::InteropValidationResultBindingType());
  ASSERT_TRUE(dv) << "conversion failed";
  auto back = conv.ToNative<iv::InteropValidationResult>(*dv, iv::InteropValidationResultBindingType());
  ASSERT_TRUE(back) << "read back failed";
  // Converting the read-back value once more lets the two sides be compared as encoded text, which
  // covers the whole result and needs no equality on the native types.
  auto again = conv.ToQuarn(*back, iv::InteropValidationResultBindingType());
  ASSERT_TRUE(again);
  quarn::data::serializers::cleanjson::DataValueToJsonEncoder enc;
  EXPECT_EQ(*enc.Encode(*again), *enc.Encode(*dv));
  const auto& b = back->Report.Rows[0].AssociatedComponents[0];
  EXPECT_EQ(b.LinkedComponents->at(0).LinkedComponents->at(0).Component.Identifier, "c3");
  EXPECT_TRUE(b.LinkedComponents->at(0).LinkedComponents->at(0).LinkedComponents->empty());
  EXPECT_FALSE(b.LinkedComponents->at(1).LinkedComponents.has_value());
  auto text = enc.Encode(*dv);
  ASSERT_TRUE(text);
  auto j = nlohmann::json::parse(*text);
  const auto& c1 = j["report"]["rows"][0]["associated_components"][0];
  // On the wire the two forms differ as well: c2b lacks the key, while c3 has it with an empty
  // array.
  EXPECT_FALSE(c1["linked_components"][1].contains("linked_components")) << c1.dump();
  EXPECT_EQ(c1["linked_components"][0]["linked_components"][0]["linked_components"], nlohmann::json::array());
}

}  // namespace
}  // namespace zelc::interop
