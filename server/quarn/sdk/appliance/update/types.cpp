#include "server/quarn/sdk/appliance/update/types.h"

#include "quarnrt/bindings/record.h"

namespace zelc::update {

using namespace quarn::bindings;

namespace internal {
ValidatorPtr UpdateTypeUnion() {
  return NewUnionValidator("update_type",
                           {{"UPGRADE", {{"upgrade_type", false}}}, {"SECURITY", {}}, {"FIX", {}}, {"UPDATE", {}}});
}
}  // namespace internal

BindingTypePtr Summary::Type__() {
  using S = Summary;
  static const auto t =
      RecordBuilder<S>("com.tarvik.appliance.update.summary")
          .Field("version", QUARN_MEMBER(S, Version), NewIdType({"com.tarvik.appliance.update.pending"}))
          .Field("name", QUARN_MEMBER(S, Name), NewStringType())
          .Field("description", QUARN_MEMBER(S, Description), NewReferenceType<LocalizableMessage>())
          .Field("priority", QUARN_MEMBER(S, Priority),
                 NewEnumType<CommonInfoPriorityEnum>("com.tarvik.appliance.update.common_info.priority"))
          .Field("severity", QUARN_MEMBER(S, Severity),
                 NewEnumType<CommonInfoSeverityEnum>("com.tarvik.appliance.update.common_info.severity"))
          .Field("update_type", QUARN_MEMBER(S, UpdateType),
                 NewEnumType<CommonInfoCategoryEnum>("com.tarvik.appliance.update.common_info.category"))
          .Field("upgrade_type", QUARN_MEMBER(S, UpgradeType),
                 NewOptionalType(
                     NewEnumType<CommonInfoUpgradeTypeEnum>("com.tarvik.appliance.update.common_info.upgrade_type")))
          .Field("release_type", QUARN_MEMBER(S, ReleaseType),
                 NewOptionalType(
                     NewEnumType<CommonInfoReleaseTypeEnum>("com.tarvik.appliance.update.common_info.release_type")))
          .Field("payload_type", QUARN_MEMBER(S, PayloadType),
                 NewOptionalType(
                     NewEnumType<CommonInfoPayloadTypeEnum>("com.tarvik.appliance.update.common_info.payload_type")))
          .Field("critical", QUARN_MEMBER(S, Critical), NewOptionalType(NewBooleanType()))
          .Field("release_date", QUARN_MEMBER(S, ReleaseDate), NewDateTimeType())
          .Field("quick_patch", QUARN_MEMBER(S, QuickPatch), NewOptionalType(NewBooleanType()))
          .Field("reboot_required", QUARN_MEMBER(S, RebootRequired), NewBooleanType())
          .Field("size", QUARN_MEMBER(S, Size), NewIntegerType())
          .Validator(internal::UpdateTypeUnion())
          .Struct();
  return t;
}

BindingTypePtr ServiceInfo::Type__() {
  static const auto t =
      RecordBuilder<ServiceInfo>("com.tarvik.appliance.update.service_info")
          .Field("service", QUARN_MEMBER(ServiceInfo, Service), NewIdType({"com.tarvik.appliance.service"}))
          .Field("description", QUARN_MEMBER(ServiceInfo, Description), NewReferenceType<LocalizableMessage>())
          .Struct();
  return t;
}

}  // namespace zelc::update
