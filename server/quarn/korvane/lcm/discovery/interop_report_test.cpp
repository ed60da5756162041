#include "server/quarn/korvane/lcm/discovery/interop_report.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "quarnrt/bindings/type_converter.h"
#include "quarnrt/data/serializers/cleanjson/cleanjson.h"
#include "server/quarn/korvane/lcm/discovery/associated_products.h"

namespace zelc::quarnapi::korvane::lcm::discovery {
namespace {

using namespace std::chrono_literals;
using quarn::bindings::MessagesOr;
using quarn::data::DataValuePtr;

std::string Clean(const DataValuePtr& v) {
  auto text = quarn::data::serializers::cleanjson::DataValueToJsonEncoder().Encode(v);
  return text ? *text : "encode: " + text.error().Text();
}

// Each record of the wire as a data value, and the record read back from it
// gives the same value again.
template <class R>
std::function<std::string(std::string*)> Converted(R r) {
  return [r](std::string* name) -> std::string {
    MessagesOr<DataValuePtr> dv = r.GetDataValue__();
    if (!dv) return "failed: " + quarn::l10n::GetErrorsString(dv.error());
    *name = static_cast<const quarn::data::StructValue&>(**dv).Name();
    auto back = quarn::bindings::TypeConverter().ToNative<R>(*dv, r.GetType__());
    if (!back) return "not read back: " + quarn::l10n::GetErrorsString(back.error());
    auto again = back->GetDataValue__();
    if (!again || Clean(*again) != Clean(*dv)) return "changed on the way back: " + Clean(again ? *again : nullptr);
    return Clean(*dv);
  };
}

TEST(InteropReportRecords, GetDataValue) {
  Product p;
  p.InstalledProduct = "com.tarvik.Nodri";
  p.Name = "Nodri";
  p.Version = "8.0.3";
  p.Deployments = {"host01"};
  InteropReportReleaseInfo rel;
  rel.Version = "9.0.1";
  rel.Note = *quarn::bindings::Uri::Parse("https://rn.example/9.0.1");
  InteropReportReportRow row;
  row.Product_ = p;
  row.Compatible = true;
  row.CompatibleReleases = {rel, InteropReportReleaseInfo{{}, "9.0.2", std::nullopt}};
  InteropReportResult dated;
  dated.Report_.DateCreated = quarn::bindings::TimePoint(1700000000123ms);
  dated.Report_.TargetProduct.Name = "Korvane Server";
  dated.Report_.TargetProduct.TargetVersion = "9.0.2";
  dated.Report_.Products = {row};
  dated.Report_.Summary_.CompatibleCount = 1;
  dated.CsvReport = "interop_report_1.csv";
  quarnapi::notifications::Notifications issues;
  issues.Errors.emplace().push_back(
      {.Id = "e.1", .Time = std::nullopt, .Message = {.Id = "e.1", .DefaultMessage = "bad"}});
  InteropReportReport withIssues;
  withIssues.Issues = issues;

  struct Case {
    const char* name;
    std::function<std::string(std::string*)> convert;
    const char* structName;
    const char* json;
  } cases[] = {
      {"spec", Converted(InteropReportSpec{{}, "9.0.2"}), "interop_report.spec", R"({"target_version":"9.0.2"})"},
      {"product", Converted(p), "product",
       R"({"auto":false,"deployments":["host01"],"installed_product":"com.tarvik.Nodri","name":"Nodri","version":"8.0.3"})"},
      {"release with a note", Converted(rel), "interop_report.release_info",
       R"({"note":"https://rn.example/9.0.1","version":"9.0.1"})"},
      {"row", Converted(row), "interop_report.report_row",
       R"({"compatible":true,"compatible_releases":[{"note":"https://rn.example/9.0.1","version":"9.0.1"},{"version":"9.0.2"}],"product":{"auto":false,"deployments":["host01"],"installed_product":"com.tarvik.Nodri","name":"Nodri","version":"8.0.3"}})"},
      {"summary", Converted(InteropReportReportSummary{{}, 2, 3}), "interop_report.report_summary",
       R"({"compatible_count":2,"incompatible_count":3})"},
      // No date: the zero point in time.
      {"empty report", Converted(InteropReportReport{}), "interop_report.report",
       R"({"date_created":"0001-01-01T00:00:00.000Z","products":[],"summary":{"compatible_count":0,"incompatible_count":0},"target_product":{"auto":false,"deployments":[],"installed_product":"","name":"","version":""}})"},
      {"report with issues", Converted(withIssues), "interop_report.report",
       R"({"date_created":"0001-01-01T00:00:00.000Z","issues":{"errors":[{"id":"e.1","message":{"args":[],"default_message":"bad","id":"e.1"}}]},"products":[],"summary":{"compatible_count":0,"incompatible_count":0},"target_product":{"auto":false,"deployments":[],"installed_product":"","name":"","version":""}})"},
      {"dated result", Converted(dated), "interop_report.result",
       R"({"csv_report":"interop_report_1.csv","report":{"date_created":"2023-11-14T22:13:20.123Z","products":[{"compatible":true,"compatible_releases":[{"note":"https://rn.example/9.0.1","version":"9.0.1"},{"version":"9.0.2"}],"product":{"auto":false,"deployments":["host01"],"installed_product":"com.tarvik.Nodri","name":"Nodri","version":"8.0.3"}}],"summary":{"compatible_count":1,"incompatible_count":0},"target_product":{"auto":false,"deployments":[],"installed_product":"","name":"Korvane Server","target_version":"9.0.2","version":""}}})"},
      {"empty result", Converted(InteropReportResult{}), "interop_report.result",
       R"({"report":{"date_created":"0001-01-01T00:00:00.000Z","products":[],"summary":{"compatible_count":0,"incompatible_count":0},"target_product":{"auto":false,"deployments":[],"installed_product":"","name":"","version":""}}})"},
      {"associated product", Converted(AssociatedProductsCreateSpec{{}, "Nodri", "8.0.3", {"host01"}}),
       "associated_products.create_spec", R"({"deployments":["host01"],"product_name":"Nodri","version":"8.0.3"})"},
      {"associated product update", Converted(AssociatedProductsUpdateSpec{}), "associated_products.update_spec",
       R"({"deployments":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name;
    EXPECT_EQ(c.convert(&name), c.json);
    EXPECT_EQ(name, std::string("com.tarvik.korvane.lcm.discovery.") + c.structName);
  }
}

TEST(InteropReportReleaseInfo, UnmarshalJSON) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::string version;
    std::optional<std::string> note;
  } cases[] = {
      {"version alone", R"({"version":"9.0.1"})", true, "9.0.1", std::nullopt},
      {"null note", R"({"version":"9.0.1","note":null})", true, "9.0.1", std::nullopt},
      {"capitalised name", R"({"Version":"9.0.2","NOTE":"https://rn.example/9.0.2"})", true, "9.0.2",
       "https://rn.example/9.0.2"},
      {"other members ignored", R"({"version":"1","extra":[1,2]})", true, "1", std::nullopt},
      {"a bad escape", R"({"version":"9.0.3","note":"https://rn.example/%zz"})", false, "9.0.3", "https://kept"},
      {"a numeric note", R"({"version":"9.0.4","note":7})", false, "old", "https://kept"},
      {"not an object", R"([1])", false, "old", "https://kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InteropReportReleaseInfo r;
    r.Version = "old";
    r.Note = *quarn::bindings::Uri::Parse("https://kept");
    Status st = r.UnmarshalJSON(c.text);
    EXPECT_EQ(static_cast<bool>(st), c.ok);
    EXPECT_EQ(r.Version, c.version);
    EXPECT_EQ(r.Note ? std::optional<std::string>(r.Note->String()) : std::nullopt, c.note);
  }
}

TEST(InteropReportTable, OneTaskOperation) {
  auto t = InteropReportTable();
  EXPECT_EQ(t.identifier, "com.tarvik.korvane.lcm.discovery.interop_report");
  ASSERT_EQ(t.operations.size(), 1u);
  const auto& op = t.operations[0];
  EXPECT_TRUE(op.task);
  EXPECT_EQ(op.wire, "create");
  EXPECT_EQ(op.httpMethod, "POST");
  EXPECT_EQ(op.urlTemplate, "/korvane/lcm/discovery/interop-report");
  EXPECT_EQ(op.successCode, 202);
  ASSERT_EQ(op.errors.size(), 3u);
  EXPECT_EQ(op.errors[0].Identifier(), "com.tarvik.quarn.std.errors.unauthenticated");
  EXPECT_EQ(op.errors[1].Identifier(), "com.tarvik.quarn.std.errors.error");
  // Past the report tasks' bound a create answers at once.
  EXPECT_EQ(op.errors[2].Identifier(), "com.tarvik.quarn.std.errors.service_unavailable");
}

}  // namespace
}  // namespace zelc::quarnapi::korvane::lcm::discovery
