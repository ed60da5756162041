// Client of the appliance management's pending-updates interface
// "com.tarvik.appliance.update.pending": list the updates the appliance can
// take, and precheck one of them.
//
//   auto c = update::NewPendingClient(connector);          // makes no call
//   auto list = c->ListWithContext(ctx, update::PendingSourceTypeEnum("LOCAL_AND_ONLINE"), std::nullopt, std::nullopt);
//   auto r = c->PrecheckWithContext(ctx, "9.0.2.0", std::nullopt);   // r->Issues
//   if (!r && quarnsdk::HasMessage(r.error(), update::kNotEnoughDiskSpace)) ...
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "quarnlib/quarn/std/std_types.h"
#include "quarnrt/bindings/native.h"
#include "quarnrt/protocol/client/connector.h"
#include "server/quarn/sdk/appliance/update/types.h"

namespace zelc::update {

inline constexpr std::string_view kPendingInterface = "com.tarvik.appliance.update.pending";
// Among the messages of a precheck error when the appliance lacks disk
// space (the error's text is its kind alone).
inline constexpr std::string_view kNotEnoughDiskSpace = "com.tarvik.appliance.not_enough_disk_space";

// "com.tarvik.appliance.notification"
struct ApplianceNotification : quarn::bindings::StructureOf<ApplianceNotification> {
  std::string Id;
  std::optional<quarn::bindings::TimePoint> Time;
  ::quarn::standard::LocalizableMessage Message;
  std::optional<::quarn::standard::LocalizableMessage> Resolution;
  static quarn::bindings::BindingTypePtr Type__();
};

// "com.tarvik.appliance.notifications"; a list may be absent.
struct ApplianceNotifications : quarn::bindings::StructureOf<ApplianceNotifications> {
  std::optional<std::vector<ApplianceNotification>> Info;
  std::optional<std::vector<ApplianceNotification>> Warnings;
  std::optional<std::vector<ApplianceNotification>> Errors;
  static quarn::bindings::BindingTypePtr Type__();
};

// "com.tarvik.appliance.update.pending.source_type"; the service sends
// "LOCAL_AND_ONLINE".
struct PendingSourceTypeEnum : quarn::bindings::Enum {
  using Enum::Enum;
};
// "com.tarvik.appliance.update.pending.question.input_type"
struct PendingQuestionInputTypeEnum : quarn::bindings::Enum {
  using Enum::Enum;
};

// "com.tarvik.appliance.update.pending.question". Only a "PLAIN_TEXT"
// question may carry allowed values, a pattern or a default answer.
struct PendingQuestion : quarn::bindings::StructureOf<PendingQuestion> {
  std::string DataItem;                                 // "data_item"
  ::quarn::standard::LocalizableMessage Text;           // "text"
  ::quarn::standard::LocalizableMessage Description;    // "description"
  PendingQuestionInputTypeEnum Type_;                   // "type"
  std::optional<std::vector<std::string>> AllowedValues;  // "allowed_values"
  std::optional<std::string> Regexp;                    // "regexp"
  std::optional<std::string> DefaultAnswer;             // "default_answer"
  static quarn::bindings::BindingTypePtr Type__();
};

// "com.tarvik.appliance.update.pending.precheck_result"
struct PendingPrecheckResult : quarn::bindings::StructureOf<PendingPrecheckResult> {
  quarn::bindings::TimePoint CheckTime{};
  std::optional<std::int64_t> EstimatedTimeToInstall;
  std::optional<std::int64_t> EstimatedTimeToRollback;
  bool RebootRequired = false;
  std::optional<ApplianceNotifications> Issues;
  std::vector<PendingQuestion> Questions;
  static quarn::bindings::BindingTypePtr Type__();
};

class PendingClient {
 public:
  virtual ~PendingClient() = default;
  virtual Result<std::vector<Summary>> ListWithContext(const Context& ctx, const PendingSourceTypeEnum& sourceType,
                                                              const std::optional<std::string>& url,
                                                              const std::optional<bool>& enableMajor) = 0;
  virtual Result<PendingPrecheckResult> PrecheckWithContext(const Context& ctx, const std::string& version,
                                                            const std::optional<std::string>& component) = 0;
};
using PendingClientPtr = std::shared_ptr<PendingClient>;

// Makes no call and cannot fail.
PendingClientPtr NewPendingClient(quarn::protocol::client::ConnectorPtr connector);

}  // namespace zelc::update
