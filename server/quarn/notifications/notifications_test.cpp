#include "server/quarn/notifications/notifications.h"

#include <gtest/gtest.h>

#include <chrono>

namespace zelc::quarnapi::notifications {
namespace {

using namespace std::chrono_literals;
using quarn::data::DataType;
using quarn::data::OptionalValue;
using quarn::data::StructValue;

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
  in.Warnings = std::vector<Notification>{};

  auto dv = GetDataValue__(in);
  ASSERT_TRUE(dv) << quarn::l10n::GetErrorsString(dv.error());
  ASSERT_EQ((*dv)->Type(), DataType::STRUCTURE);
  const auto& s = static_cast<const StructValue&>(**dv);
  EXPECT_EQ(s.Name(), kNotificationsName);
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

}  // namespace
}  // namespace zelc::quarnapi::notifications
