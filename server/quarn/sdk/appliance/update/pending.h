// Client of the appliance management's pending-updates interface
// "com.tarvik.appliance.update.pending": list the updates the appliance can
// take, and precheck one of them.
//
//   auto c = update::NewPendingClient(connector);          // makes no call
//   auto list = c->ListWithContext(ctx, "LOCAL_AND_ONLINE", std::nullopt, std::nullopt);
//   auto r = c->PrecheckWithContext(ctx, "9.0.2.0", std::nullopt);   // r->Issues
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

namespace zelc::update {

inline constexpr std::string_view kPendingInterface = "com.tarvik.appliance.update.pending";
// In the text of a precheck error when the appliance lacks disk space.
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

// "com.tarvik.appliance.update.pending.summary"
struct PendingSummary : quarn::bindings::StructureOf<PendingSummary> {
  std::string Version;
  std::optional<std::string> Name;
  static quarn::bindings::BindingTypePtr Type__();
};

// "com.tarvik.appliance.update.pending.question"
struct PendingQuestion : quarn::bindings::StructureOf<PendingQuestion> {
  std::string DataItem;
  ::quarn::standard::LocalizableMessage Text;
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
  virtual Result<std::vector<PendingSummary>> ListWithContext(const Context& ctx, const std::string& sourceType,
                                                              const std::optional<std::string>& url,
                                                              const std::optional<bool>& enableMajor) = 0;
  virtual Result<PendingPrecheckResult> PrecheckWithContext(const Context& ctx, const std::string& version,
                                                            const std::optional<std::string>& component) = 0;
};
using PendingClientPtr = std::shared_ptr<PendingClient>;

// Makes no call and cannot fail.
PendingClientPtr NewPendingClient(quarn::protocol::client::ConnectorPtr connector);

}  // namespace zelc::update
