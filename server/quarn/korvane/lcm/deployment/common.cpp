#include "server/quarn/korvane/lcm/deployment/common.h"

#include "quarnrt/bindings/record.h"

namespace zelc::quarnapi::korvane::lcm::deployment::common {

using namespace quarn::bindings;

namespace {

std::string Name(std::string_view shortName) {
  return "com.tarvik.korvane.lcm.deployment.common." + std::string(shortName);
}
BindingTypePtr Opt(BindingTypePtr t) { return NewOptionalType(std::move(t)); }
template <class E>
BindingTypePtr EnumOf(std::string_view wire) {
  return NewEnumType<E>(std::string(wire));
}

}  // namespace

BindingTypePtr NetworkBindingType() {
  using R = Network;
  return RecordBuilder<R>(Name("network"))
      .Field("ip_family", QUARN_MEMBER(R, IpFamily), Opt(EnumOf<NetworkIpTypeEnum>(kNetworkIpTypeEnumName)))
      .Field("mode", QUARN_MEMBER(R, Mode), EnumOf<NetworkNetworkModeEnum>(kNetworkNetworkModeEnumName))
      .Field("ip", QUARN_MEMBER(R, Ip), Opt(NewStringType()))
      .Field("dns_servers", QUARN_MEMBER(R, DnsServers), Opt(NewListType(NewStringType())))
      .Field("prefix", QUARN_MEMBER(R, Prefix), Opt(NewIntegerType()))
      .Field("gateway", QUARN_MEMBER(R, Gateway), Opt(NewStringType()))
      .Field("hostname", QUARN_MEMBER(R, Hostname), Opt(NewStringType()))
      // STATIC needs the four and may carry the host name; DHCP and every
      // other mode carry none of the five.
      .Validator(NewUnionValidator("mode", {{"STATIC",
                                             {{"ip", true},
                                              {"dns_servers", true},
                                              {"prefix", true},
                                              {"gateway", true},
                                              {"hostname", false}}},
                                            {"DHCP", {}}}))
      .Struct();
}

BindingTypePtr ResourceAllocationInfoBindingType() {
  using R = ResourceAllocationInfo;
  return RecordBuilder<R>(Name("resource_allocation_info"))
      .Field("reservation", QUARN_MEMBER(R, Reservation), NewIntegerType())
      .Field("allocate", QUARN_MEMBER(R, Allocate), Opt(EnumOf<AllocateResourceEnum>(kAllocateResourceEnumName)))
      .Struct();
}

BindingTypePtr OvaInfoBindingType() {
  using R = OvaInfo;
  return RecordBuilder<R>(Name("ova_info"))
      .Field("location", QUARN_MEMBER(R, Location), NewUriType())
      .Field("ssl_verify", QUARN_MEMBER(R, SslVerify), Opt(NewBooleanType()))
      .Field("ova_checksum", QUARN_MEMBER(R, OvaChecksum), Opt(NewStringType()))
      .Field("ova_checksum_algorithm", QUARN_MEMBER(R, OvaChecksumAlgorithm),
             Opt(EnumOf<HashAlgorithmEnum>(kHashAlgorithmEnumName)))
      .Field("certificate", QUARN_MEMBER(R, Certificate), Opt(NewStringType()))
      .Struct();
}

BindingTypePtr ApplianceDeploymentBindingType() {
  using R = ApplianceDeployment;
  return RecordBuilder<R>(Name("appliance_deployment"))
      .Field("name", QUARN_MEMBER(R, Name), Opt(NewStringType()))
      .Field("size", QUARN_MEMBER(R, Size), Opt(EnumOf<ApplianceSizeEnum>(kApplianceSizeEnumName)))
      .Field("thin_disk_mode", QUARN_MEMBER(R, ThinDiskMode), Opt(NewBooleanType()))
      .Field("disk_size", QUARN_MEMBER(R, DiskSize), Opt(EnumOf<StorageSizeEnum>(kStorageSizeEnumName)))
      .Field("root_password", QUARN_MEMBER(R, RootPassword), NewSecretType())
      .Field("network_settings", QUARN_MEMBER(R, NetworkSettings), Opt(NewReferenceType(&NetworkBindingType)))
      .Field("ova_info", QUARN_MEMBER(R, OvaInfo), Opt(NewReferenceType(&OvaInfoBindingType)))
      .Field("ceip_enabled", QUARN_MEMBER(R, CeipEnabled), Opt(NewBooleanType()))
      .Field("cpu_allocation", QUARN_MEMBER(R, CpuAllocation),
             Opt(NewReferenceType(&ResourceAllocationInfoBindingType)))
      .Field("memory_allocation", QUARN_MEMBER(R, MemoryAllocation),
             Opt(NewReferenceType(&ResourceAllocationInfoBindingType)))
      .Struct();
}

BindingTypePtr ConnectionBindingType() {
  using R = Connection;
  return RecordBuilder<R>(Name("connection"))
      .Field("hostname", QUARN_MEMBER(R, Hostname), NewStringType())
      .Field("username", QUARN_MEMBER(R, Username), NewStringType())
      .Field("password", QUARN_MEMBER(R, Password), NewSecretType())
      .Field("https_port", QUARN_MEMBER(R, HttpsPort), Opt(NewIntegerType()))
      .Field("ssl_verify", QUARN_MEMBER(R, SslVerify), Opt(NewBooleanType()))
      .Field("certificate", QUARN_MEMBER(R, Certificate), Opt(NewStringType()))
      .Struct();
}

BindingTypePtr NodrPlacementConfigBindingType() {
  using R = NodrPlacementConfig;
  return RecordBuilder<R>(Name("nodr_placement_config"))
      .Field("datastore_name", QUARN_MEMBER(R, DatastoreName), NewStringType())
      .Field("network_name", QUARN_MEMBER(R, NetworkName), Opt(NewStringType()))
      .Field("resource_pool_path", QUARN_MEMBER(R, ResourcePoolPath), Opt(NewStringType()))
      .Struct();
}

BindingTypePtr StoragePolicySpecBindingType() {
  using R = StoragePolicySpec;
  return RecordBuilder<R>(Name("storage_policy_spec"))
      .Field("policy", QUARN_MEMBER(R, Policy), NewIdType({"com.tarvik.korvane.StoragePolicy"}))
      .Struct();
}

BindingTypePtr KrPlacementConfigBindingType() {
  using R = KrPlacementConfig;
  return RecordBuilder<R>(Name("kr_placement_config"))
      .Field("vm_folder_path", QUARN_MEMBER(R, VmFolderPath), Opt(NewStringType()))
      .Field("resource_pool_path", QUARN_MEMBER(R, ResourcePoolPath), Opt(NewStringType()))
      .Field("cluster_path", QUARN_MEMBER(R, ClusterPath), Opt(NewStringType()))
      .Field("host_path", QUARN_MEMBER(R, HostPath), Opt(NewStringType()))
      .Field("datastore_name", QUARN_MEMBER(R, DatastoreName), Opt(NewStringType()))
      .Field("datastore_cluster_name", QUARN_MEMBER(R, DatastoreClusterName), Opt(NewStringType()))
      .Field("storage_policy", QUARN_MEMBER(R, StoragePolicy), Opt(NewReferenceType(&StoragePolicySpecBindingType)))
      .Field("network_name", QUARN_MEMBER(R, NetworkName), Opt(NewStringType()))
      .Struct();
}

BindingTypePtr NodrBindingType() {
  using R = Nodr;
  return RecordBuilder<R>(Name("nodr"))
      .Field("connection", QUARN_MEMBER(R, Connection), NewReferenceType(&ConnectionBindingType))
      .Field("placement_config", QUARN_MEMBER(R, PlacementConfig), NewReferenceType(&NodrPlacementConfigBindingType))
      .Struct();
}

BindingTypePtr KorvaneBindingType() {
  using R = Korvane;
  // The one wire name with an underscore after its first letter.
  return RecordBuilder<R>(Name("K_orvane"))
      .Field("connection", QUARN_MEMBER(R, Connection), Opt(NewReferenceType(&ConnectionBindingType)))
      .Field("placement_config", QUARN_MEMBER(R, PlacementConfig), NewReferenceType(&KrPlacementConfigBindingType))
      .Struct();
}

BindingTypePtr LocationBindingType() {
  using R = Location;
  return RecordBuilder<R>(Name("location"))
      .Field("nodr", QUARN_MEMBER(R, Nodr), Opt(NewReferenceType(&NodrBindingType)))
      .Field("korvane", QUARN_MEMBER(R, Korvane), Opt(NewReferenceType(&KorvaneBindingType)))
      .Struct();
}

BindingTypePtr ApplianceDeploymentConfigBindingType() {
  using R = ApplianceDeploymentConfig;
  return RecordBuilder<R>(Name("appliance_deployment_config"))
      .Field("source_container", QUARN_MEMBER(R, SourceContainer), Opt(NewReferenceType(&ConnectionBindingType)))
      .Field("appliance", QUARN_MEMBER(R, Appliance), NewReferenceType(&ApplianceDeploymentBindingType))
      .Field("location", QUARN_MEMBER(R, Location), Opt(NewReferenceType(&LocationBindingType)))
      .Struct();
}

// The converter keeps one description per record (its member layout lives
// in it); the binding functions above build a new one on every call.
#define ZELC_KEPT_TYPE(R)                    \
  BindingTypePtr R::Type__() {               \
    static const BindingTypePtr t = R##BindingType(); \
    return t;                                \
  }
ZELC_KEPT_TYPE(Network)
ZELC_KEPT_TYPE(ResourceAllocationInfo)
ZELC_KEPT_TYPE(OvaInfo)
ZELC_KEPT_TYPE(ApplianceDeployment)
ZELC_KEPT_TYPE(Connection)
ZELC_KEPT_TYPE(NodrPlacementConfig)
ZELC_KEPT_TYPE(StoragePolicySpec)
ZELC_KEPT_TYPE(KrPlacementConfig)
ZELC_KEPT_TYPE(Nodr)
ZELC_KEPT_TYPE(Korvane)
ZELC_KEPT_TYPE(Location)
ZELC_KEPT_TYPE(ApplianceDeploymentConfig)
#undef ZELC_KEPT_TYPE

}  // namespace zelc::quarnapi::korvane::lcm::deployment::common
