#include <cmath>

#include "server/component/deployment/internal/internal.h"
#include "server/component/deployment/internal/quall/quall.h"
#include "server/component/deployment/planning.h"
#include "server/logger/logger.h"
#include "server/util/finder/finder.h"
#include "server/util/message/message.h"

namespace zelc::component::deployment {
namespace {

using util::message::Definition;
namespace types = kalto::types;
namespace dm = upgrade::datamodels;

constexpr std::string_view kGeneralRes = "korvane.deployment.migration_upgrade.general_resolution";
constexpr Definition kDRSError{"korvane.deployment.migration_upgrade.cluster.drs_error",
                               "korvane.deployment.migration_upgrade.cluster.drs_resolution"};
constexpr Definition kNotEnoughResources{
    "korvane.deployment.migration_upgrade.not_enough_resources_available_error",
    "korvane.deployment.migration_upgrade.not_enough_resources_available.resolution"};
constexpr Definition kNoDiskSpace{"korvane.deployment.migration_upgrade.resources_not_enough_diskspace_available_error",
                                  "korvane.deployment.migration_upgrade.resources_not_enough_resolution"};
constexpr Definition kQuallSkipped{"korvane.deployment.migration_upgrade.validation.quall_datastore_skipped",
                                   "korvane.deployment.migration_upgrade.validation.quall_datastore_skipped.resolution"};
constexpr Definition kNoFDNumber{"korvane.deployment.migration_upgrade.failed_to_retrieve_quall_fd_number.error",
                                 "korvane.deployment.migration_upgrade.failed_to_retrieve_quall_fd_number.resolution"};
constexpr Definition kNoTargetHost{"korvane.deployment.migration_upgrade.no_target_deployment_host.error",
                                   "korvane.deployment.migration_upgrade.no_target_deployment_host.resolution"};
constexpr Definition kNoDRSHost{"korvane.deployment.migration_upgrade.no_host_for_drs_validation.error",
                                kGeneralRes};
constexpr Definition kUnableToValidate{"korvane.deployment.migration_upgrade.unable_to_validate_resources",
                                       kGeneralRes};

constexpr double kGiB = 1073741824.0;
constexpr double kThinDiskSpace = 65;  // GB a thin-provisioned target needs

std::string GB(double v) { return fmt::format("{:.2f} GB", v); }

// The CPU and memory checks of one host; true when neither has an error.
bool HostFits(const Context& ctx, const std::string& name, const config::ResourceUsage& u, Wrapper* warnings) {
  auto cpu = internal::ValidateCPUResources(ctx, name, u.CPU.RequiredResources, u.CPU.FreeResources,
                                            u.CPU.Reservation, u.CPU.VCPUs, u.CPU.CPUMHz, u.MinResources,
                                            u.RecommendedResources);
  auto mem = internal::ValidateMemoryResources(ctx, name, u.Memory.RequiredResources, u.Memory.FreeResources,
                                               u.Memory.Reservation, u.MinResources, u.RecommendedResources);
  if (warnings) {
    for (const auto* w : {&cpu, &mem})
      if (w->Warnings)
        for (const auto& n : *w->Warnings) warnings->WithWarning(n);
  }
  return !cpu.HasErrors() && !mem.HasErrors();
}

types::ResourceAllocationInfo Allocation(int64_t reservation) {
  types::ResourceAllocationInfo a;
  a.Reservation = reservation;
  a.Limit = int64_t(-1);
  types::SharesInfo s;
  s.Shares = 1;
  s.Level = types::SharesLevelNormal;
  a.Shares = s;
  return a;
}

}  // namespace

PlaceVmFunc& PlaceVmOperation() {
  static PlaceVmFunc f = [](const Context& ctx, const kalto::object::ClusterComputeResource& cl,
                            types::PlacementSpec spec) { return cl.PlaceVm(ctx, std::move(spec)); };
  return f;
}
CollectFunc& CollectOperation() {
  static CollectFunc f = CollectTargetResourcesData;
  return f;
}
HostChoiceFunc& HostChoiceOperation() {
  static HostChoiceFunc f = GetTargetDeploymentHost;
  return f;
}

std::pair<config::TargetResourcesData, Wrapper> CollectTargetResourcesData(const Context& ctx, const ClientPtr& c,
                                                                          const dm::ValidationParams& params,
                                                                          const VMResource& target) {
  auto log = logger::WithCtxOpID(ctx);
  auto result = util::notifications::NewWrapper();
  auto [finder, fw] = util::finder::Get(ctx, c, params.Location);
  if (fw.HasErrors() || !finder) {
    log.Error("Failed to get finder");
    result.Append(fw);
    return {config::TargetResourcesData{}, std::move(result)};
  }
  config::TargetResourcesData data;
  const std::pair<const char*, std::function<Wrapper()>> steps[] = {
      {"Failed to get Korvane hosts and resource pool",
       [&] { return internal::GetHostsAndResourcePool(ctx, params.Location, *finder, c, data); }},
      {"Failed to populate resource data",
       [&] { return internal::PopulateResourceDetails(ctx, *finder, c, data, params, target); }},
      {"Failed to populate resource data usage",
       [&] { return internal::GetHostsCPUMemoryUsage(ctx, *finder, c, params.Location, data); }},
  };
  for (const auto& [failure, step] : steps) {
    result.Append(step());
    if (result.HasErrors()) {
      log.Error(failure);
      return {config::TargetResourcesData{}, std::move(result)};
    }
  }
  return {std::move(data), std::move(result)};
}

Result<types::PlacementSpec> createPlacementSpec(const Context& ctx, const config::TargetResourcesData& data) {
  auto log = logger::WithCtxOpID(ctx);
  const auto& t = data.TargetResource;
  const auto& size = t.RequiredResource;
  types::VirtualMachineConfigSpec cs;
  cs.NumCPUs = int32_t(size.CPU);
  cs.MemoryMB = size.Memory;
  cs.CpuAllocation = Allocation(t.CPUReservation != 0 ? t.CPUReservation : 100);
  // The reservation's exact MB: whole gigabytes would turn 1.5 GB into 1024 MB.
  int64_t memMB = 100;
  if (t.MemoryReservation != 0) {
    double mb = std::round(t.MemoryReservation * 1024);
    memMB = mb > double(size.Memory) ? size.Memory : int64_t(mb);
  }
  cs.MemoryAllocation = Allocation(memMB);
  if (t.HAOptimized) {
    log.Info("The resource validation uses preemtible pair for validation.");
    types::OptionValue o;
    o.Key = "haPreemptible";
    o.Value = kalto::xml::Any::Of(std::string("True"));
    cs.ExtraConfig = {kalto::xml::Poly<types::OptionValue>(o)};
  }
  types::VirtualMachineRelocateSpec rs;
  if (!data.DatastoreInfo.Name.empty()) rs.Datastore = data.DatastoreInfo.Reference;
  if (!config::IsEmpty(data.ResourcePool.ResourcePoolReference)) rs.Pool = data.ResourcePool.ResourcePoolReference;
  if (data.TelemetryLocation == "Host") {
    if (data.Hosts.HostsMO.empty()) {
      log.Error("Host parameter was expected for DRS validation but no host was found");
      return Fail("no host available for DRS evaluation");
    }
    rs.Host = data.Hosts.HostsMO.front().HostSystem.Self;
    log.Infof("Constraining DRS evaluation to specific host: {}", logger::Truncated(rs.Host->String()));
  }
  types::PlacementSpec spec;
  spec.ConfigSpec = std::move(cs);
  spec.RelocateSpec = std::move(rs);
  spec.PlacementType = "relocate";
  return spec;
}

void logPlacementResult(const Context& ctx, const types::PlacementResult* r) {
  auto log = logger::WithCtxOpID(ctx);
  if (!r) {
    log.Warn("PlaceVM API returned nil result");
    return;
  }
  log.Infof("PlaceVM API result: {} recommendation(s), DRS faults: {}", r->Recommendations.size(),
            r->DrsFault ? "true" : "false");
  if (r->DrsFault) {
    log.Warnf("PlaceVM DRS fault reason: {}", logger::Truncated(r->DrsFault->Reason));
    for (const auto& byVm : r->DrsFault->FaultsByVm) {
      const auto* f = byVm.Get();
      if (!f) continue;
      for (const auto& m : f->Fault) log.Warnf("PlaceVM fault: {}", logger::Truncated(m.LocalizedMessage));
    }
  }
  if (r->Recommendations.empty()) return;
  const auto& rec = r->Recommendations.front();
  log.Infof("PlaceVM recommendation: key={}, rating={}, actions={}",
            logger::Truncated(rec.Key), rec.Rating, rec.Action.size());
  for (const auto& a : rec.Action) {
    const auto* pa = a.As<types::PlacementAction>();
    if (pa && pa->TargetHost) {
      log.Infof("PlaceVM target host: {}", logger::Truncated(pa->TargetHost->String()));
      break;
    }
  }
}

std::pair<std::optional<types::PlacementResult>, Wrapper> performDRSValidation(const Context& ctx, const ClientPtr& c,
                                                                              const config::TargetResourcesData& data) {
  auto log = logger::WithCtxOpID(ctx);
  auto w = util::notifications::NewWrapper();
  const auto& size = data.TargetResource.RequiredResource;
  log.Infof("Creating VM placement spec using configuration: CPU cores: {}, Memory in MB: {}",
            size.CPU, size.Memory);
  auto spec = createPlacementSpec(ctx, data);
  if (!spec) {
    log.Errorf("Failed to create placement spec: {}", logger::TruncatedError(spec.error().Text()));
    w.WithError(kNoDRSHost.Notification());
    return {std::nullopt, std::move(w)};
  }
  log.Info("Performing resource validation using placeVm API");
  kalto::object::ClusterComputeResource cl(c, data.ClusterInfo.Cluster);
  auto r = PlaceVmOperation()(ctx, cl, std::move(*spec));
  if (!r) {
    w.WithError(kUnableToValidate.MsgArgs(data.FullPath).Notification());
    log.Errorf("Failed to run the placeVm precheck, err: {}", logger::TruncatedError(r.error().Text()));
    return {std::nullopt, std::move(w)};
  }
  logPlacementResult(ctx, &*r);
  return {std::move(*r), std::move(w)};
}

Wrapper ValidateDRSResources(const Context& ctx, const ClientPtr& c, const config::TargetResourcesData& data) {
  auto log = logger::WithCtxOpID(ctx);
  auto result = util::notifications::NewWrapper();
  auto [answer, w] = performDRSValidation(ctx, c, data);
  if (w.HasErrors()) {
    result.Append(w);
    return result;
  }
  if (answer && answer->DrsFault) {
    log.Errorf("PlaceVm API check raised DRS faults, reason: {}", logger::Truncated(answer->DrsFault->Reason));
    for (const auto& byVm : answer->DrsFault->FaultsByVm) {
      const auto* f = byVm.Get();
      if (!f) continue;
      for (const auto& m : f->Fault) {
        log.Errorf("DRS fault message: {}", logger::Truncated(m.LocalizedMessage));
        result.WithError(kDRSError.MsgArgs(m.LocalizedMessage).Notification());
      }
    }
  }
  util::notifications::Log(ctx, "ValidateDeploymentDRSResources", &result);
  return result;
}

Wrapper ValidateNonDRSResources(const Context& ctx, const config::TargetResourcesData& data) {
  auto log = logger::WithCtxOpID(ctx);
  auto result = util::notifications::NewWrapper();
  for (const auto& h : data.Hosts.HostsMO) {
    if (HostFits(ctx, h.ResourceUsage.ResourceName, h.ResourceUsage, &result)) {
      log.Infof("Found suitable host ({}) to deploy the target appliance",
                logger::Truncated(h.ResourceUsage.ResourceName));
      util::notifications::Log(ctx, "ValidateDeploymentNonDRSResources", &result);
      return result;
    }
  }
  log.Error("There is no suitable target host to deploy the target KR");
  result.WithError(kNotEnoughResources.MsgArgs(data.FullPath).ResArgs(data.FullPath).Notification());
  return result;
}

Wrapper ValidateDatastoreResources(const Context& ctx, const std::string& name, const dm::Location& loc,
                                   const ClientPtr& c, const config::TargetResourcesData& data) {
  auto log = logger::WithCtxOpID(ctx);
  auto result = util::notifications::NewWrapper();
  const auto& ds = data.DatastoreInfo;
  double required = data.TargetResource.IsThinDiskMode ? kThinDiskSpace : data.TargetResource.RequiredDatastoreSpace;
  double available = double(ds.FreeSpace) / kGiB;
  double multiplier = 1;
  if (ds.Type == config::kDatastoreQuall && loc.KRDeployment) {
    auto [fd, w] = internal::quall::GetDatastoreFDNumber(ctx, loc.Connection, c, ds.ManagedObjectID);
    if (w.HasErrors()) {
      log.Error("Failed to retrieve Quall datastore FD number");
      result.Append(w);
      return result;
    }
    if (fd < 0) {
      log.Error("Failed to retrieve Quall datastore FD number");
      result.WithError(kNoFDNumber.Notification());
      return result;
    }
    multiplier = double(fd) + 1;
  } else if (ds.Type == config::kDatastoreQuall) {
    log.Info("Skipping Quall datastore validation as the target location is not on a Korvane Server Appliance");
    result.WithWarning(kQuallSkipped.create().ResArgs(GB(required)).Notification());
  }
  double needed = required * multiplier;
  if (needed > available) {
    log.Errorf("Resource validation failed: not enough Disk Space resources. Available disk space: {:.2f} GB; Disk "
               "Space required by appliance: {:.2f} GB",
               available, needed);
    result.WithError(kNoDiskSpace.MsgArgs(name, GB(needed - available)).ResArgs("disk space").Notification());
  }
  util::notifications::Log(ctx, "ValidateDeploymentDatastoreResources", &result);
  return result;
}

TargetPlacement GetTargetDeploymentHost(const Context& ctx, const ClientPtr& c, config::TargetResourcesData& data) {
  auto log = logger::WithCtxOpID(ctx);
  auto fail = [&](Wrapper w) {
    TargetPlacement p;
    p.Notifications = std::move(w);
    return p;
  };
  auto noHost = [&] {
    auto w = util::notifications::NewWrapper();
    w.WithError(kNoTargetHost.Notification());
    return fail(std::move(w));
  };
  data.Hosts.TargetCandidate = {};
  if (data.ClusterInfo.IsDRSEnabled) {
    auto [answer, w] = performDRSValidation(ctx, c, data);
    if (w.HasErrors()) return fail(std::move(w));
    if (!answer || answer->Recommendations.empty() || answer->DrsFault) {
      log.Error("No target deployment host was given as recommendation by DRS API");
      return noHost();
    }
    const auto& rec = answer->Recommendations.front();
    const types::PlacementAction* pa = rec.Action.empty() ? nullptr : rec.Action.front().As<types::PlacementAction>();
    if (!pa || !pa->TargetHost) {
      log.Error("No target deployment host was given as recommendation by DRS API");
      return noHost();
    }
    data.Hosts.TargetCandidate = *pa->TargetHost;
  } else {
    for (const auto& h : data.Hosts.HostsMO) {
      if (!HostFits(ctx, data.FullPath, h.ResourceUsage, nullptr)) continue;
      data.Hosts.TargetCandidate = h.HostSystem.Self;
      log.Infof("Found suitable host ({}) to deploy the target appliance",
                logger::Truncated(h.ResourceUsage.ResourceName));
      break;
    }
  }
  if (config::IsEmpty(data.Hosts.TargetCandidate)) {
    log.Error("Failed to find host to deploy the target KR");
    return noHost();
  }
  auto o = internal::GetTargetDeploymentData(c, data);
  TargetPlacement p;
  p.Pool = std::move(o.Pool);
  p.Host = std::move(o.Host);
  p.Datastore = std::move(o.Datastore);
  p.Network = std::move(o.Network);
  p.Folder = std::move(o.Folder);
  return p;
}

}  // namespace zelc::component::deployment
