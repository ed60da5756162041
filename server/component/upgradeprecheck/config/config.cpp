#include "server/component/upgradeprecheck/config/config.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "server/component/appliance/validation.h"
#include "server/component/deployment/address.h"
#include "server/component/kr/facts.h"
#include "server/component/kr/validation.h"
#include "server/component/network/network.h"
#include "server/component/plomvar/plomvar.h"
#include "server/component/service/service.h"
#include "server/component/upgraderepo/upgraderepo.h"
#include "server/component/appliance/filesystem.h"
#include "server/component/kr/version_validation.h"
#include "server/component/upgradeprecheck/config/source_validators.h"
#include "server/component/upgradeprecheck/config/target.h"
#include "server/component/upgradeprecheck/config/validators.h"
#include "server/component/upgradeprecheck/config/network_validator.h"
#include "server/component/upgradeprecheck/config/ova_validator.h"
#include "server/component/upgradeprecheck/config/interop.h"
#include "server/component/upgradeprecheck/config/source_network.h"
#include "server/component/upgradeprecheck/config/source_state.h"
#include "server/component/ntp/ntp.h"
#include "server/component/kr/kr.h"
#include "server/quarn/connector/connector.h"
#include "server/util/appliance/pnid.h"
#include "server/local/local.h"
#include "server/util/file/file.h"

namespace zelc::component::upgradeprecheck::config {

namespace {

struct Entry {
  const char* id;  // after "migration_upgrade.precheck."
  const char* type;
  std::vector<Perspective> perspectives;
};

constexpr Perspective C = kCheck, D = kDeclared, G = kGeneralReadiness, R = kReadinessCheck;

// The catalogue in its order; every entry is built in makePrecheck.
const std::vector<Entry>& Catalogue() {
  static const std::vector<Entry> entries = {
      {"answers", "AnswersValidator", {C, R}},
      {"spec.location.container_type", "ContainerTypeValidator", {C}},
      {"spec.cancellation_policy", "CancellationPolicyValidator", {C}},
      {"spec.certificates", "CertificateValidator", {C}},
      {"spec.location", "ResourcesValidator", {C}},
      {"alarms", "Alarms", {C}},
      {"spec.deployment.vmname", "TargetVMNameValidator", {C}},
      {"standalone_host.managed_by_kr", "TargetHostManagement", {C}},
      {"source.root_account", "RootPasswordValidator", {C, G, R}},
      {"spec.deployment.password", "TargetPasswordValidator", {C}},
      {"spec.deployment.network.static", "TargetStaticNetworkValidator", {C}},
      {"spec.deployment.size", "DeploymentSizeValidator", {C}},
      {"ova", "OVAValidator", {C}},
      {"source.network", "SourceNetworkValidator", {C}},
      {"spec.shutdown_policy", "SourceShutdownPolicyValidator", {C}},
      {"source.file_system", "SourceFileSystemValidator", {C, G, D, R}},
      {"source.version", "SourceVersionValidator", {C, D, R}},
      {"yiq", "YIQValidator", {C, G, D, R}},
      {"target.health", "TargetHealthValidator", {C}},
      {"spec.location.mac_changes", "NetworkValidator", {C}},
      {"service_health", "CoreServicesHealthValidator", {C, G, D, R}},
      {"health.storage", "StorageHealthValidator", {C, G, D, R}},
      {"health.system", "SystemHealthValidator", {C, G, D, R}},
      {"upgrader.version", "ZELCVersionValidator", {C, D, R}},
      {"defer_import", "DeferImportValidator", {C, G, D, R}},
      {"ssh", "SSHValidator", {C, G, D, R}},
      {"spec.source_container", "SourceContainerValidator", {C}},
      {"same_network", "SameNetworkValidator", {C}},
      {"database.inventory", "KRDBValidator", {C, D, R}},
      {"source.unknown_packages", "ThirdPartyProductsValidator", {C, D}},
      {"spec.location.quall_cluster_health", "QuallHealthValidator", {C}},
      {"cadrix.unsupported", "CADRIXValidator", {C, G, D}},
      {"health.memory", "MemoryHealthValidator", {C, G, D, R}},
      {"spec.source_certificate", "SourceCertificateValidator", {C, D, G, R}},
      {"backup_present", "BackupValidator", {C}},
      {"inplace_upgrade.running", "RunningUpgrade", {C}},
      {"source.interop", "InteropValidator", {C, D}},
  };
  return entries;
}

PrecheckPtr makePrecheck(const Entry& e) {
  const std::string id = std::string(kIDPrefix) + e.id;
  const std::string_view type = e.type;
  auto check = [&](ApplianceCheck::Applies applies, ApplianceCheck::Check fn) {
    return std::make_shared<ApplianceCheck>(id, e.type, e.perspectives, applies, fn);
  };
  if (auto p = makeTargetPrecheck(type)) return p;
  if (type == "StorageHealthValidator") return check(IsBeforeStage, kr::ValidateStorageHealth);
  if (type == "SystemHealthValidator") return check(IsBeforeStage, kr::ValidateSystemHealth);
  if (type == "MemoryHealthValidator") return check(IsBeforeStage, kr::ValidateMemoryHealth);
  if (type == "SourceCertificateValidator") return check(IsBeforeSwitchover, kr::ValidatePublicCertificate);
  if (type == "KRDBValidator") {
    auto v = std::make_shared<KRDBValidator>();
    v->getMinHostVersion = kr::GetMinimumInventoryContainerVersion;
    return v;
  }
  if (type == "RootPasswordValidator") return std::make_shared<RootPasswordValidator>();
  if (type == "ThirdPartyProductsValidator") return NewThirdPartyProductsValidator();
  if (type == "SSHValidator") {
    auto v = std::make_shared<SSHValidator>();
    v->getService = service::Get;
    return v;
  }
  if (type == "SourceFileSystemValidator") {
    auto v = std::make_shared<SourceFileSystemValidator>();
    v->getFileSystems = appliance::GetFileSystems;
    return v;
  }
  if (type == "SourceNetworkValidator") {
    auto v = std::make_shared<SourceNetworkValidator>();
    v->getNTP = ntp::GetNTP;
    v->getDNS = network::GetDNS;
    v->getInterfaces = network::GetInterfaces;
    v->getHostName = network::GetHostName;
    v->validateDNS = network::ValidateDNS;
    v->validateNTP = ntp::ValidateNTP;
    v->validatePNID = appliance::ValidateNameToAddress;
    v->findKorvaneVM = kr::FindVirtualMachineZyvo;
    v->vmClientFactory = krlib::NewVMClient;
    v->pnid = util::appliance::PNID;
    return v;
  }
  if (type == "InteropValidator") {
    auto v = std::make_shared<InteropValidator>();
    v->getTaskClientFn = getTaskClient;
    v->getConnector = connector::LocalSAMLConnector;
    v->runInteropTaskFn = runInteropTask;
    return v;
  }
  if (type == "YIQValidator") {
    auto v = std::make_shared<YIQValidator>();
    v->nodesYiqClient = nodesYiqClient;
    v->pnid = util::appliance::PNID;
    return v;
  }
  if (type == "SourceVersionValidator") return std::make_shared<SourceVersionValidator>();
  if (type == "SourceContainerValidator") {
    auto v = std::make_shared<SourceContainerValidator>();
    v->findKorvaneVM = kr::FindVirtualMachineZyvo;
    return v;
  }
  if (type == "CADRIXValidator") return std::make_shared<CADRIXValidator>();
  if (type == "CoreServicesHealthValidator") {
    auto v = std::make_shared<CoreServicesHealthValidator>();
    v->coreServices = CoreServices();
    v->validateHealth = service::ValidateHealth;
    return v;
  }
  if (type == "BackupValidator") {
    auto v = std::make_shared<BackupValidator>();
    v->getYiq = kr::GetYiq;
    // Only the successful jobs and their ends are read.
    v->listSucceededBackups = [](const Context& ctx) -> Result<BackupValidator::Jobs> {
      auto all = plomvar::ListBackupJobsDetails(ctx);
      if (!all) return Fail(all.error());
      BackupValidator::Jobs out;
      for (const auto& [id, job] : *all)
        if (job.Status == quarn::pqy::task::kSucceeded) out[id] = job.EndTime;
      return out;
    };
    return v;
  }
  if (type == "RunningUpgrade") {
    auto v = std::make_shared<RunningUpgrade>();
    v->isInPlaceUpgradeRunning = plomvar::IsInPlaceUpgradeRunning;
    return v;
  }
  if (type == "TargetPasswordValidator") {
    auto v = std::make_shared<TargetPasswordValidator>();
    v->validatePassword = appliance::ValidatePassword;
    return v;
  }
  if (type == "AnswersValidator") return std::make_shared<AnswersValidator>();
  if (type == "CertificateValidator") return std::make_shared<CertificateValidator>();
  if (type == "SourceShutdownPolicyValidator") return std::make_shared<SourceShutdownPolicyValidator>();
  if (type == "CancellationPolicyValidator") {
    auto v = std::make_shared<CancellationPolicyValidator>();
    v->getInterfaces = network::GetInterfaces;
    return v;
  }
  if (type == "SameNetworkValidator") {
    auto v = std::make_shared<SameNetworkValidator>();
    v->getInterfaces = network::GetInterfaces;
    return v;
  }
  if (type == "DeferImportValidator") {
    auto v = std::make_shared<DeferImportValidator>();
    v->getDeferImportStatus = kr::GetDeferImportStatus;
    return v;
  }
  if (type == "ZELCVersionValidator") {
    auto v = std::make_shared<ZELCVersionValidator>();
    v->getRPMManifest = upgraderepo::config::ReadRPMManifest;
    v->getZELCVersion = service::GetZELCVersion;
    v->validateZELCVersion = upgraderepo::ValidateZELCVersion;
    v->validateZelcVersionWithSpecVersion = upgraderepo::ValidateZelcVersionWithSpecVersion;
    return v;
  }
  if (type == "TargetStaticNetworkValidator") {
    auto v = std::make_shared<TargetStaticNetworkValidator>();
    v->getInterfaces = network::GetInterfaces;
    v->validateTargetHostname = appliance::ValidateAddressToName;
    v->validateIPAvailability = deployment::ValidateIPAvailability;
    v->validateIPAddress = deployment::ValidateIPAddress;
    v->validateDNSCount = deployment::ValidateDNSCount;
    return v;
  }
  if (type == "OVAValidator") {
    auto v = std::make_shared<OVAValidator>("/storage/lifecycle/zelc");
    v->getFreeSpace = [](const Context& ctx, const std::string& dir) {
      return local::GetFreeSpace(ctx, util::file::Name(dir));
    };
    v->getFileSize = upgraderepo::GetFileSize;
    return v;
  }
  if (type == "NetworkValidator") {
    auto v = std::make_shared<NetworkValidator>();
    v->datacenterGetter = std::make_shared<upgrade::deployment::datacenterInfo>();
    v->vmClientFactory = krlib::NewVMClient;
    v->getInterfaces = network::GetInterfaces;
    return v;
  }
  return nullptr;
}

}  // namespace

Status CheckValidatorTypes(const std::vector<std::string_view>& types) {
  std::vector<std::string_view> missing;
  for (auto type : types) {
    const std::string name(type);
    if (!makePrecheck({"check", name.c_str(), {}})) missing.push_back(type);
  }
  if (missing.empty()) return Ok();
  return Fail(fmt::format("no validator for the precheck types {}", fmt::join(missing, ", ")));
}

Status CheckCatalogue() {
  std::vector<std::string_view> types;
  for (const auto& e : Catalogue()) types.push_back(e.type);
  return CheckValidatorTypes(types);
}

std::vector<PrecheckPtr> GetPrechecks() {
  std::vector<PrecheckPtr> out;
  out.reserve(Catalogue().size());
  // The start-up refuses a catalogue with a type that builds nothing.
  for (const auto& e : Catalogue()) {
    if (auto p = makePrecheck(e)) out.push_back(std::move(p));
  }
  return out;
}

PrecheckPtr NewPrecheck(std::string_view type) {
  for (const auto& e : Catalogue()) {
    if (e.type == type) return makePrecheck(e);
  }
  return nullptr;
}

}  // namespace zelc::component::upgradeprecheck::config
