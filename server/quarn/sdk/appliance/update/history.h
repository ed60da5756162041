// Client of the appliance management's internal update history
// "com.tarvik.appliance.update.history_internal": files a finished update
// under its version.
//
//   auto c = update::NewHistoryInternalClient(connector);   // makes no call
//   update::HistoryInternalInfo info;
//   info.Name = "korvane";
//   auto filed = c->SetWithContext(ctx, "9.0.0.0", info);    // the record as kept
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "quarnrt/bindings/localizable_message.h"
#include "quarnrt/bindings/native.h"
#include "quarnrt/bindings/type_converter.h"
#include "quarnrt/protocol/client/connector.h"
#include "server/quarn/sdk/appliance/update/types.h"

namespace zelc::update {

inline constexpr std::string_view kHistoryInternalInterface = "com.tarvik.appliance.update.history_internal";

// One applied update; the category "UPGRADE" alone may carry an upgrade type.
struct HistoryInternalInfo : quarn::bindings::StructureOf<HistoryInternalInfo> {
  std::string Name;                                       // "name"
  quarn::bindings::TimePoint InstallDate{};               // "install_date"
  std::string Product;                                    // "product"
  std::string Vendor;                                     // "vendor"
  quarn::bindings::Uri KnowledgeBase;                     // "knowledge_base"
  quarn::bindings::Uri UpdateRepo;                        // "update_repo"
  std::int64_t Build = 0;                                 // "build"
  quarn::bindings::TimePoint EulaAcceptTime{};            // "eula_accept_time"
  std::optional<std::string> Tags;                        // "tags"
  quarn::bindings::LocalizableMessage Description;        // "description"
  CommonInfoPriorityEnum Priority;                        // "priority"
  CommonInfoSeverityEnum Severity;                        // "severity"
  CommonInfoCategoryEnum UpdateType;                      // "update_type"
  std::optional<CommonInfoUpgradeTypeEnum> UpgradeType;   // "upgrade_type"
  std::optional<CommonInfoReleaseTypeEnum> ReleaseType;   // "release_type"
  std::optional<CommonInfoPayloadTypeEnum> PayloadType;   // "payload_type"
  std::optional<bool> Critical;                           // "critical"
  quarn::bindings::TimePoint ReleaseDate{};               // "release_date"
  std::optional<bool> QuickPatch;                         // "quick_patch"
  bool RebootRequired = false;                            // "reboot_required"
  std::int64_t Size = 0;                                  // "size"
  static quarn::bindings::BindingTypePtr Type__();
};

class HistoryInternalClient {
 public:
  virtual ~HistoryInternalClient() = default;
  virtual Result<HistoryInternalInfo> Set(const std::string& version, const HistoryInternalInfo& info) = 0;
  virtual Result<HistoryInternalInfo> SetWithContext(const Context& ctx, const std::string& version,
                                                     const HistoryInternalInfo& info) = 0;
};
using HistoryInternalClientPtr = std::shared_ptr<HistoryInternalClient>;

// Makes no call and cannot fail.
HistoryInternalClientPtr NewHistoryInternalClient(quarn::protocol::client::ConnectorPtr connector);

}  // namespace zelc::update
