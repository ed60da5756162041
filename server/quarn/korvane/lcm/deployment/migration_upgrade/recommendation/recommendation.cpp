#include "server/quarn/korvane/lcm/deployment/migration_upgrade/recommendation/recommendation.h"

#include "quarnrt/bindings/record.h"

namespace zelc::quarnapi::korvane::lcm::deployment::migration_upgrade::recommendation {

using namespace quarn::bindings;

namespace {

constexpr std::string_view kPrefix = "com.tarvik.korvane.lcm.deployment.migration_upgrade.recommendation.";
std::string Name(std::string_view shortName) { return std::string(kPrefix) + std::string(shortName); }
BindingTypePtr NotificationsRef() { return NewReferenceType(&notifications::NotificationsBindingType); }

std::vector<skeleton::DeclaredError> Errors() {
  return {skeleton::Unauthorized(), skeleton::Unauthenticated(), skeleton::NotAllowedInCurrentState(),
          skeleton::ErrorKind()};
}

template <class P, class Info>
skeleton::Table<P> GetTable(std::string name, std::string_view identifier, BindingTypePtr (*output)(),
                            std::string url) {
  skeleton::Operation<P> get{.wire = "get",
                             .invokeName = "get",
                             .task = false,
                             .inputs = {},
                             .output = NewReferenceType(output),
                             .taskResult = nullptr,
                             .errors = Errors(),
                             .httpMethod = "GET",
                             .urlTemplate = std::move(url),
                             .dispatch = "",
                             .successCode = 200,
                             .call = skeleton::Call(&P::Get)};
  return skeleton::Table<P>{std::move(name), std::string(identifier), {std::move(get)}};
}

}  // namespace

BindingTypePtr CapacityCapacityBindingType() {
  using R = CapacityCapacity;
  return RecordBuilder<R>(Name("capacity.capacity"))
      .Field("size", QUARN_MEMBER(R, Size), NewEnumType<common::ApplianceSizeEnum>(std::string(common::kApplianceSizeEnumName)))
      .Field("storage_size", QUARN_MEMBER(R, StorageSize),
             NewEnumType<common::StorageSizeEnum>(std::string(common::kStorageSizeEnumName)))
      .Field("required_cpu", QUARN_MEMBER(R, RequiredCpu), NewIntegerType())
      .Field("required_memory", QUARN_MEMBER(R, RequiredMemory), NewIntegerType())
      .Field("required_storage", QUARN_MEMBER(R, RequiredStorage), NewIntegerType())
      .Field("host_count", QUARN_MEMBER(R, HostCount), NewIntegerType())
      .Field("vm_count", QUARN_MEMBER(R, VmCount), NewIntegerType())
      .Struct();
}

BindingTypePtr CapacityInfoBindingType() {
  using R = CapacityInfo;
  return RecordBuilder<R>(Name("capacity.info"))
      .Field("notifications", QUARN_MEMBER(R, Notifications), NewOptionalType(NotificationsRef()))
      .Field("recommended_size", QUARN_MEMBER(R, RecommendedSize), NewReferenceType(&CapacityCapacityBindingType))
      .Field("available_sizes", QUARN_MEMBER(R, AvailableSizes),
             NewListType(NewReferenceType(&CapacityCapacityBindingType)))
      .Struct();
}

BindingTypePtr TimeEstimatesInfoBindingType() {
  using R = TimeEstimatesInfo;
  return RecordBuilder<R>(Name("time_estimates.info"))
      .Field("notifications", QUARN_MEMBER(R, Notifications), NewOptionalType(NotificationsRef()))
      .Field("preparation_time", QUARN_MEMBER(R, PreparationTime), NewIntegerType())
      .Field("switchover_time", QUARN_MEMBER(R, SwitchoverTime), NewIntegerType())
      .Field("total_time", QUARN_MEMBER(R, TotalTime), NewIntegerType())
      .Struct();
}

#define ZELC_KEPT_TYPE(R)                             \
  BindingTypePtr R::Type__() {                        \
    static const BindingTypePtr t = R##BindingType(); \
    return t;                                         \
  }
ZELC_KEPT_TYPE(CapacityCapacity)
ZELC_KEPT_TYPE(CapacityInfo)
ZELC_KEPT_TYPE(TimeEstimatesInfo)
#undef ZELC_KEPT_TYPE

skeleton::ApiInterfacePtr NewCapacityApiInterface(std::shared_ptr<CapacityProvider> impl) {
  return skeleton::NewApiInterface(
      GetTable<CapacityProvider, CapacityInfo>("Capacity", kCapacityInterface, &CapacityInfoBindingType,
                                               "/korvane/lcm/deployment/migration-upgrade/recommendation/capacity"),
      std::move(impl));
}

skeleton::ApiInterfacePtr NewTimeEstimatesApiInterface(std::shared_ptr<TimeEstimatesProvider> impl) {
  return skeleton::NewApiInterface(
      GetTable<TimeEstimatesProvider, TimeEstimatesInfo>(
          "TimeEstimates", kTimeEstimatesInterface, &TimeEstimatesInfoBindingType,
          "/korvane/lcm/deployment/migration-upgrade/recommendation/time-estimates"),
      std::move(impl));
}

}  // namespace zelc::quarnapi::korvane::lcm::deployment::migration_upgrade::recommendation
