#include "quarnlib/pqy/task/info.h"

#include <gtest/gtest.h>

namespace quarn::pqy::task {
namespace {

using namespace std::chrono;
using namespace quarn::data;

Info Base(const StatusEnum& status) {
  Info i;
  i.Description = {.Id = "d", .DefaultMessage = "Doing", .Args = {}, .Params = std::nullopt, .Localized = std::nullopt};
  i.Service = "com.example.svc";
  i.Operation = "run";
  i.Status = status;
  i.Cancelable = true;
  return i;
}

Info With(Info i, bool progress, bool start, bool end, bool result, bool error) {
  if (progress) i.Progress = Progress{};
  if (start) i.StartTime = bindings::TimePoint(seconds(1700000000));
  if (end) i.EndTime = bindings::TimePoint(seconds(1700000060));
  if (result) i.Result = NewStringValue("out");
  if (error) i.Error_ = NewErrorValue("com.tarvik.quarn.std.errors.error");
  return i;
}

TEST(Info, UnionRule) {
  struct Case {
    const char* status;
    bool progress, start, end, result, error;
    const char* failure;  // nullptr: converts
    const char* field;
  } cases[] = {
      {"PENDING", false, false, false, false, false, nullptr, nullptr},
      {"PENDING", false, false, false, true, false, "quarn.data.structure.union.extra", "result"},
      {"RUNNING", true, true, false, false, false, nullptr, nullptr},
      {"RUNNING", true, true, false, true, false, nullptr, nullptr},
      {"RUNNING", false, true, false, false, false, "quarn.data.structure.union.missing", "progress"},
      {"RUNNING", true, false, false, false, false, "quarn.data.structure.union.missing", "start_time"},
      {"RUNNING", true, true, true, false, false, "quarn.data.structure.union.extra", "end_time"},
      {"BLOCKED", true, true, false, false, false, nullptr, nullptr},
      {"SUCCEEDED", true, true, true, true, false, nullptr, nullptr},
      {"SUCCEEDED", true, true, true, false, true, "quarn.data.structure.union.extra", "error"},
      {"SUCCEEDED", true, true, false, false, false, "quarn.data.structure.union.missing", "end_time"},
      {"FAILED", true, true, true, false, false, nullptr, nullptr},
      {"FAILED", true, true, true, true, true, nullptr, nullptr},
      {"FAILED", true, true, true, false, true, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    Info i = With(Base(StatusEnum(c.status)), c.progress, c.start, c.end, c.result, c.error);
    auto dv = i.GetDataValue__();
    std::string label = std::string(c.status) + (c.field ? std::string(" ") + c.field : "");
    if (!c.failure) {
      ASSERT_TRUE(dv) << label << ": " << l10n::GetErrorsString(dv.error());
      const auto& s = static_cast<const StructValue&>(**dv);
      EXPECT_EQ(s.Name(), "com.tarvik.pqy.task.info");
      // Back to native and equal in what matters.
      auto back = bindings::TypeConverter().ToNative<Info>(*dv, InfoBindingType());
      ASSERT_TRUE(back) << label;
      EXPECT_EQ(back->Status, i.Status);
      EXPECT_EQ(back->StartTime, i.StartTime);
      EXPECT_EQ(back->Error_ != nullptr, c.error);
      EXPECT_EQ(back->Result != nullptr, c.result);
      continue;
    }
    ASSERT_FALSE(dv) << label;
    bool found = false;
    for (const auto& m : dv.error()) {
      if (m.ID() == c.failure && m.Args().count("fieldName") && m.Args().at("fieldName") == c.field) {
        found = true;
        EXPECT_EQ(m.Args().at("structName"), "com.tarvik.pqy.task.info");
      }
    }
    EXPECT_TRUE(found) << label << ": " << l10n::GetErrorsString(dv.error());
  }
}

TEST(Info, WireNames) {
  Info i = With(Base(kFailed), true, true, true, false, true);
  i.User = "admin";
  i.Target = standard::DynamicID("com.example.vm", "vm-1");
  auto dv = i.GetDataValue__();
  ASSERT_TRUE(dv);
  const auto& s = static_cast<const StructValue&>(**dv);
  EXPECT_EQ(s.FieldNames(), (std::vector<std::string>{"cancelable", "description", "end_time", "error", "operation",
                                                      "parent", "progress", "result", "service", "start_time",
                                                      "status", "target", "user"}));
  const auto* err = static_cast<const OptionalValue*>(s.FindField("error"));
  ASSERT_TRUE(err->IsSet());
  EXPECT_EQ(err->Value()->Type(), DataType::ERROR);
  const auto* prog = static_cast<const OptionalValue*>(s.FindField("progress"));
  EXPECT_EQ(static_cast<const StructValue&>(*prog->Value()).Name(), "com.tarvik.pqy.task.progress");
  EXPECT_EQ(*s.StringField("status"), "FAILED");
  EXPECT_EQ(ProgressBindingType(), Progress::Type__());
}

}  // namespace
}  // namespace quarn::pqy::task
