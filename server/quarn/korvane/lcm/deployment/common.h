// Deployment placement records of the served deployment API: where and how a
// new appliance is deployed (connection, standalone-host or managed-server
// placement, name, size, disks, root password, network, OVA source,
// reservations), and the enumerations several interfaces share.
//
//   common::Network n;
//   n.Mode = common::NetworkNetworkModeEnum{"DHCP"};
//   auto dv = n.GetDataValue__();   // a STRUCTURE value, or the messages
//
// Each record R has R##BindingType(), which builds a new description on every
// call; R::Type__() is the one the converter keeps. No defaults and no checks
// but the union rule of Network: the consumer decides what an absent field
// means. Enumerations carry any text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarnrt/bindings/binding_type.h"
#include "quarnrt/bindings/native.h"
#include "quarnrt/bindings/type_converter.h"
#include "quarnrt/bindings/uri.h"

namespace zelc::quarnapi::korvane::lcm::deployment::common {

using Uri = quarn::bindings::Uri;
using TimePoint = quarn::bindings::TimePoint;
using quarn::bindings::BindingTypePtr;

// The structure operations of a record R: R as a data value (or the
// converter's messages, logged at error level) and its description. A plain
// base, so that the records stay aggregates; AsStructure gives the
// framework's Structure interface over a copy.
template <class R>
struct Record {
  quarn::bindings::MessagesOr<quarn::data::DataValuePtr> GetDataValue__() const {
    auto out = quarn::bindings::TypeConverter().ConvertToQuarn(quarn::bindings::RefOf(static_cast<const R&>(*this)),
                                                               R::Type__());
    if (!out) quarn::bindings::converter_detail::LogGetDataValueFailure(quarn::bindings::NativeTypeOf<R>().name,
                                                                        out.error());
    return out;
  }
  BindingTypePtr GetType__() const { return R::Type__(); }
  std::shared_ptr<const quarn::bindings::Structure> AsStructure() const;
};

namespace record_detail {
template <class R>
class Held final : public quarn::bindings::Structure {
 public:
  explicit Held(R r) : r_(std::move(r)) {}
  quarn::bindings::MessagesOr<quarn::data::DataValuePtr> GetDataValue__() const override { return r_.GetDataValue__(); }
  BindingTypePtr GetType__() const override { return r_.GetType__(); }

 private:
  R r_;
};
}  // namespace record_detail

template <class R>
std::shared_ptr<const quarn::bindings::Structure> Record<R>::AsStructure() const {
  return std::make_shared<record_detail::Held<R>>(static_cast<const R&>(*this));
}

// An enumeration's native text, comparable with plain text.
struct TextEnum : quarn::bindings::Enum {
  using Enum::Enum;
  friend bool operator==(const TextEnum& a, std::string_view b) { return a.Text() == b; }
};

#define ZELC_DEPLOYMENT_ENUM(Name) \
  struct Name : TextEnum {         \
    using TextEnum::TextEnum;      \
  }
ZELC_DEPLOYMENT_ENUM(NetworkIpTypeEnum);        // "IPV4", "IPV6"
ZELC_DEPLOYMENT_ENUM(NetworkNetworkModeEnum);   // "STATIC", "DHCP"
ZELC_DEPLOYMENT_ENUM(AllocateResourceEnum);     // "ON_DEPLOYMENT", "ON_SUCCESSFUL_UPGRADE"
ZELC_DEPLOYMENT_ENUM(HashAlgorithmEnum);        // carried only
ZELC_DEPLOYMENT_ENUM(ApplianceSizeEnum);        // "TINY", "SMALL", "MEDIUM", "LARGE", "XLARGE"
ZELC_DEPLOYMENT_ENUM(StorageSizeEnum);          // "REGULAR", "LARGE", "XLARGE"
ZELC_DEPLOYMENT_ENUM(StatusEnum);               // "PENDING" ... "CANCELED"
ZELC_DEPLOYMENT_ENUM(PrecheckStateEnum);        // "EXECUTED", "SKIPPED", "DISABLED"
ZELC_DEPLOYMENT_ENUM(PerspectiveEnum);          // "GENERAL_UPGRADE_READINESS" ...
#undef ZELC_DEPLOYMENT_ENUM

inline constexpr std::string_view kNetworkIpTypeEnumName = "com.tarvik.korvane.lcm.deployment.common.network.ip_type";
inline constexpr std::string_view kNetworkNetworkModeEnumName =
    "com.tarvik.korvane.lcm.deployment.common.network.network_mode";
inline constexpr std::string_view kAllocateResourceEnumName = "com.tarvik.korvane.lcm.deployment.common.allocate_resource";
inline constexpr std::string_view kHashAlgorithmEnumName = "com.tarvik.korvane.lcm.deployment.common.hash_algorithm";
inline constexpr std::string_view kApplianceSizeEnumName = "com.tarvik.korvane.lcm.deployment.common.appliance_size";
inline constexpr std::string_view kStorageSizeEnumName = "com.tarvik.korvane.lcm.deployment.common.storage_size";
inline constexpr std::string_view kStatusEnumName = "com.tarvik.korvane.lcm.deployment.common.status";
inline constexpr std::string_view kPrecheckStateEnumName = "com.tarvik.korvane.lcm.deployment.common.precheck_state";
inline constexpr std::string_view kPerspectiveEnumName = "com.tarvik.korvane.lcm.deployment.common.perspective";

// "com.tarvik.korvane.lcm.deployment.common.network"; union on Mode.
struct Network : Record<Network> {
  std::optional<NetworkIpTypeEnum> IpFamily;
  NetworkNetworkModeEnum Mode;
  std::optional<std::string> Ip;
  std::optional<std::vector<std::string>> DnsServers;  // absent differs from empty
  std::optional<std::int64_t> Prefix;
  std::optional<std::string> Gateway;
  std::optional<std::string> Hostname;
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.deployment.common.resource_allocation_info"
struct ResourceAllocationInfo : Record<ResourceAllocationInfo> {
  std::int64_t Reservation = 0;
  std::optional<AllocateResourceEnum> Allocate;
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.deployment.common.ova_info"
struct OvaInfo : Record<OvaInfo> {
  Uri Location;
  std::optional<bool> SslVerify;
  std::optional<std::string> OvaChecksum;
  std::optional<HashAlgorithmEnum> OvaChecksumAlgorithm;
  std::optional<std::string> Certificate;
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.deployment.common.appliance_deployment"
struct ApplianceDeployment : Record<ApplianceDeployment> {
  std::optional<std::string> Name;
  std::optional<ApplianceSizeEnum> Size;
  std::optional<bool> ThinDiskMode;
  std::optional<StorageSizeEnum> DiskSize;
  std::string RootPassword;  // secret on the wire
  std::optional<Network> NetworkSettings;
  std::optional<common::OvaInfo> OvaInfo;
  std::optional<bool> CeipEnabled;
  std::optional<ResourceAllocationInfo> CpuAllocation;
  std::optional<ResourceAllocationInfo> MemoryAllocation;
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.deployment.common.connection"
struct Connection : Record<Connection> {
  std::string Hostname;
  std::string Username;
  std::string Password;  // secret on the wire
  std::optional<std::int64_t> HttpsPort;
  std::optional<bool> SslVerify;
  std::optional<std::string> Certificate;
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.deployment.common.nodr_placement_config"
struct NodrPlacementConfig : Record<NodrPlacementConfig> {
  std::string DatastoreName;
  std::optional<std::string> NetworkName;
  std::optional<std::string> ResourcePoolPath;
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.deployment.common.storage_policy_spec"
struct StoragePolicySpec : Record<StoragePolicySpec> {
  std::string Policy;  // ID of a "com.tarvik.korvane.StoragePolicy"
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.deployment.common.kr_placement_config"; inventory
// paths of the managed server.
struct KrPlacementConfig : Record<KrPlacementConfig> {
  std::optional<std::string> VmFolderPath;
  std::optional<std::string> ResourcePoolPath;
  std::optional<std::string> ClusterPath;
  std::optional<std::string> HostPath;
  std::optional<std::string> DatastoreName;
  std::optional<std::string> DatastoreClusterName;
  std::optional<StoragePolicySpec> StoragePolicy;
  std::optional<std::string> NetworkName;
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.deployment.common.nodr"
struct Nodr : Record<Nodr> {
  common::Connection Connection;
  NodrPlacementConfig PlacementConfig;
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.deployment.common.K_orvane"
struct Korvane : Record<Korvane> {
  std::optional<common::Connection> Connection;
  KrPlacementConfig PlacementConfig;
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.deployment.common.location"; both or neither
// convert, the consumer chooses.
struct Location : Record<Location> {
  std::optional<common::Nodr> Nodr;
  std::optional<common::Korvane> Korvane;
  static BindingTypePtr Type__();
};

// "com.tarvik.korvane.lcm.deployment.common.appliance_deployment_config"
struct ApplianceDeploymentConfig : Record<ApplianceDeploymentConfig> {
  std::optional<Connection> SourceContainer;
  ApplianceDeployment Appliance;
  std::optional<common::Location> Location;
  static BindingTypePtr Type__();
};

BindingTypePtr NetworkBindingType();
BindingTypePtr ResourceAllocationInfoBindingType();
BindingTypePtr OvaInfoBindingType();
BindingTypePtr ApplianceDeploymentBindingType();
BindingTypePtr ConnectionBindingType();
BindingTypePtr NodrPlacementConfigBindingType();
BindingTypePtr StoragePolicySpecBindingType();
BindingTypePtr KrPlacementConfigBindingType();
BindingTypePtr NodrBindingType();
BindingTypePtr KorvaneBindingType();
BindingTypePtr LocationBindingType();
BindingTypePtr ApplianceDeploymentConfigBindingType();

}  // namespace zelc::quarnapi::korvane::lcm::deployment::common
