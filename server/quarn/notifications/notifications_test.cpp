/*
 * Checks that notification lists keep three states apart, absent, empty and filled, both as data
 * values and as clean JSON. The first test inspects the converted structure and reads it back; the
 * second compares exact JSON through Wire and repeats the round trip for each case.
 */
#include "server/quarn/notifications/notifications.h"

#include <gtest/gtest.h>

#include <chrono>

#include "quarnrt/data/serializers/cleanjson/cleanjson.h"

namespace zelc::quarnapi::notifications {
namespace {

using namespace std::chrono_literals;
using quarn::data::DataType;
using quarn::data::OptionalValue;
using quarn::data::StructValue;

// Derives the default text from the id, so "a.error" gets "text of a.error". Localized is set and
// therefore shows up in the JSON; Params is left unset.
LocalizableMessage Msg(std::string id) {
  return LocalizableMessage{.Id = id, .DefaultMessage = "text of " + id, .Args = {}, .Params = {}, .Localized = "t"};
}

TEST(NotificationsTest, RoundTripKeepsAbsentAndEmptyListsApart) {
  Notification full{.Id = "a.error",
                    .Time = TimePoint(1700000000123ms),
                    .Message = Msg("a.error"),
                    .Resolution = Msg("a.resolution")};
  Notification bare{.Id = "b.warning", .Time = std::nullopt, .Message = Msg("b.warning"), .Resolution = std::nullopt};
  Notifications in;
  in.Errors = std::vector<Notification>{full, bare};
  // Warnings is present but empty while Info stays unset, so both states pass through the same
  // conversion.
  in.Warnings = std::vector<Notification>{};

  auto dv = GetDataValue__(in);
  ASSERT_TRUE(dv) << quarn::l10n::GetErrorsString(dv.error());
  ASSERT_EQ((*dv)->Type(), DataType::STRUCTURE);
  const auto& s = static_cast<const StructValue&>(**dv);
  EXPECT_EQ(s.Name(), kNotificationsName);
  // An absent list still has its field in the structure, holding an optional that is not set; only
  // the JSON leaves it out.
  const auto* info = s.FindField("info");
  ASSERT_NE(info, nullptr);
  ASSERT_EQ(info->Type(), DataType::OPTIONAL);
  EXPECT_FALSE(static_cast<const OptionalValue*>(info)->IsSet());

  auto back = NotificationsFromDataValue(*dv);
  ASSERT_TRUE(back) << quarn::l10n::GetErrorsString(back.error());
  EXPECT_EQ(*back, in);
  EXPECT_FALSE(back->Info.has_value());
  ASSERT_TRUE(back->Warnings.has_value());
  EXPECT_TRUE(back->Warnings->empty());
}

// The clean JSON of the record as REST bodies carry it.
std::string Wire(const Notifications& n) {
  auto dv = GetDataValue__(n);
  // Failures come back as text in place of the JSON, so the comparison in the test prints the
  // reason.
  if (!dv) return "conversion failed: " + quarn::l10n::GetErrorsString(dv.error());
  auto text = quarn::data::serializers::cleanjson::DataValueToJsonEncoder().Encode(*dv);
  return text ? *text : "encoding failed: " + text.error().Text();
}

// The expected texts have their keys in alphabetical order. An unset time or resolution is
// omitted, while an empty args list is written as [].
TEST(NotificationsTest, EmptyAndAbsentListsOnTheWire) {
  Notification bare{.Id = "b.warning", .Time = std::nullopt, .Message = Msg("b.warning"), .Resolution = std::nullopt};
  Notifications empty;
  empty.Info.emplace();
  empty.Warnings.emplace();
  empty.Errors.emplace();
  Notifications oneError;
  oneError.Errors = std::vector<Notification>{bare};
  struct Case {
    const char* name;
    Notifications in;
    std::string wire;
  } cases[] = {
      {"absent", Notifications{}, "{}"},
      {"empty", empty, R"({"errors":[],"info":[],"warnings":[]})"},
      {"one error", oneError, R"({"errors":[{"id":"b.warning","message":{"args":[],"default_message":"text of b.warning",)"
       R"("id":"b.warning","localized":"t"}}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Wire(c.in), c.wire);
    auto dv = GetDataValue__(c.in);
    ASSERT_TRUE(dv);
    auto back = NotificationsFromDataValue(*dv);
    ASSERT_TRUE(back) << quarn::l10n::GetErrorsString(back.error());
    EXPECT_EQ(*back, c.in);
  }
}

}  // namespace
}  // namespace zelc::quarnapi::notifications
