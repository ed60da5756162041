// The update package's shared records of the appliance management API: the
// common-info enumerations, an update's summary and a stopped service.
//
//   update::Summary s;                         // one entry of "pending" "list"
//   s.UpdateType = update::CommonInfoCategoryEnum("UPGRADE");
//   s.UpgradeType = update::CommonInfoUpgradeTypeEnum("MAJOR");   // only with "UPGRADE"
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "quarnrt/bindings/localizable_message.h"
#include "quarnrt/bindings/native.h"
#include "quarnrt/bindings/type_converter.h"

namespace zelc::update {

// The enumerations pass any text; the service names their values.
struct CommonInfoPriorityEnum : quarn::bindings::Enum {
  using Enum::Enum;
};
struct CommonInfoSeverityEnum : quarn::bindings::Enum {
  using Enum::Enum;
};
struct CommonInfoCategoryEnum : quarn::bindings::Enum {
  using Enum::Enum;
};
struct CommonInfoUpgradeTypeEnum : quarn::bindings::Enum {
  using Enum::Enum;
};
struct CommonInfoReleaseTypeEnum : quarn::bindings::Enum {
  using Enum::Enum;
};
struct CommonInfoPayloadTypeEnum : quarn::bindings::Enum {
  using Enum::Enum;
};

// "com.tarvik.appliance.update.summary": one pending update. The category
// "UPGRADE" alone may carry an upgrade type.
struct Summary : quarn::bindings::StructureOf<Summary> {
  std::string Version;                                   // "version"
  std::string Name;                                      // "name"
  quarn::bindings::LocalizableMessage Description;       // "description"
  CommonInfoPriorityEnum Priority;                       // "priority"
  CommonInfoSeverityEnum Severity;                       // "severity"
  CommonInfoCategoryEnum UpdateType;                     // "update_type"
  std::optional<CommonInfoUpgradeTypeEnum> UpgradeType;  // "upgrade_type"
  std::optional<CommonInfoReleaseTypeEnum> ReleaseType;  // "release_type"
  std::optional<CommonInfoPayloadTypeEnum> PayloadType;  // "payload_type"
  std::optional<bool> Critical;                          // "critical"
  quarn::bindings::TimePoint ReleaseDate{};              // "release_date"
  std::optional<bool> QuickPatch;                        // "quick_patch"
  bool RebootRequired = false;                           // "reboot_required"
  std::int64_t Size = 0;                                 // "size"
  static quarn::bindings::BindingTypePtr Type__();
};

// "com.tarvik.appliance.update.service_info"
struct ServiceInfo : quarn::bindings::StructureOf<ServiceInfo> {
  std::string Service;                              // "service"
  quarn::bindings::LocalizableMessage Description;  // "description"
  static quarn::bindings::BindingTypePtr Type__();
};

namespace internal {
// The union rule of the records keyed by "update_type".
quarn::bindings::ValidatorPtr UpdateTypeUnion();
}  // namespace internal

}  // namespace zelc::update
