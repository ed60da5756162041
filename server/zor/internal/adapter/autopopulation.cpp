// The auto-population adapter: what the user's upgrade spec leaves out,
// worked out from the source appliance and written back to the spec.
#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <random>

#include "server/component/deployment/planning.h"
#include "server/logger/logger.h"
#include "server/util/message/message.h"
#include "server/zor/internal/adapter/steps.h"

namespace zelc::zor::internal::adapter {

namespace {

constexpr const char* kApOnSuccess = "ON_SUCCESSFUL_UPGRADE";
constexpr const char* kApM = "korvane.deployment.migration_upgrade.";

Error apOwn(std::string_view id, std::string_view res) { return steps::Localized(id, res); }

std::string apRandomUUID() {
  std::random_device rd;
  unsigned char b[16];
  for (auto& c : b) c = static_cast<unsigned char>(rd() & 0xff);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  std::string s;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += fmt::format("{:02x}", b[i]);
  }
  return s;
}

// Writes the spec back; the activity's own failure on error.
std::optional<Error> apSave(const Context& ctx, const Provider& ucp, const zelc::upgrade::datamodels::UpgradeParameters& p,
                          const Error& own) {
  if (auto s = ucp->UpdateUpgradeParameters(ctx, p); !s) {
    logger::WithCtxOpID(ctx).Errorf("Error occurred while updating the upgrade parameters. {}",
                                    logger::TruncatedError(s.error().Text()));
    return own;
  }
  return std::nullopt;
}

struct apVMPair {
  component::vm::config::Connection conn;
  component::vm::config::Reference ref;
};
Result<apVMPair> apPair(const Context& ctx, const std::string& connPeer) {
  auto c = LoadConnection(ctx, cfg::VmConn.For(connPeer));
  if (!c) return Fail(c.error());
  auto r = LoadReference(ctx, cfg::VmVirtualMachine.For("source"));
  if (!r) return Fail(r.error());
  return apVMPair{*c, *r};
}

}  // namespace

std::optional<std::int64_t> ReservationForShare(double sourcePercent, std::int64_t targetMemory) {
  if (targetMemory <= 0 || !std::isfinite(sourcePercent) || sourcePercent < 0) return std::nullopt;
  double v = sourcePercent * static_cast<double>(targetMemory) / 100.0;
  if (!std::isfinite(v) || v >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(std::trunc(v));
}

Step autoPopulationImpl::PopulateTargetName(Provider ucp) const {
  return NewStep(kPrefix, "PopulateTargetName", {}, [ucp](const Context& ctx) -> steps::ExecResult {
    auto uc = ucp->Get();
    std::string id = uc.UUID.empty() ? apRandomUUID() : uc.UUID;
    std::string name = fmt::format("korvane-upgrade-{}", id);
    logger::WithCtxOpID(ctx).Infof("Using generated target name: '{}'", logger::Truncated(name));
    auto p = uc.UpgradeParameters;
    p.Deployment.Name = name;
    if (auto e = apSave(ctx, ucp, p,
                      apOwn(std::string(kApM) + "auto_population.name", std::string(kApM) + "auto_population.name.resolution"))) {
      return steps::Failed(*e);
    }
    return steps::Done();
  });
}

Step autoPopulationImpl::PopulateTargetApplianceSize(Provider ucp) const {
  auto source = getSourceDeploymentSize;
  return NewStep(kPrefix, "PopulateTargetApplianceSize", {}, [source, ucp](const Context& ctx) -> steps::ExecResult {
    auto log = logger::WithCtxOpID(ctx);
    const Error own = apOwn(std::string(kApM) + "auto_population.size", std::string(kApM) + "auto_population.size.resolution");
    auto p = ucp->Get().UpgradeParameters;
    log.Infof("Appliance size parameter is missing in the init spec, will be auto populated");
    auto size = source ? source(ctx) : Result<component::deployment::config::VMResource>(Fail("no size lookup"));
    if (!size) {
      log.Errorf("Error occurred while getting the current deployment size. {}",
                 logger::TruncatedError(size.error().Text()));
      return steps::Failed(own);
    }
    auto [appliance, storage] = component::deployment::MapDeploymentTypeToApplianceSizes(size->TypeName);
    if (p.Deployment.Size == "unknown") {
      p.Deployment.Size = appliance;
      log.Infof("Auto populated the appliance size with value: {}", logger::Truncated(appliance));
    }
    if (p.Deployment.DiskSize == "unknown") {
      p.Deployment.DiskSize = storage;
      log.Infof("Auto populated the appliance disk size with value: {}", logger::Truncated(storage));
    }
    if (auto e = apSave(ctx, ucp, p, own)) return steps::Failed(*e);
    return steps::Done();
  });
}

Step autoPopulationImpl::PopulateThinDiskMode(Provider ucp) const {
  auto f = ops.thinDiskMode;
  return NewStep(kPrefix, "PopulateThinDiskMode", {}, [f, ucp](const Context& ctx) -> steps::ExecResult {
    const Error own = apOwn(std::string(kApM) + "autopopulating.thin_disk_mode.warning",
                          std::string(kApM) + "autopopulating.thin_disk_mode.resolution");
    auto p = ucp->Get().UpgradeParameters;
    auto vm = apPair(ctx, "source");
    Result<bool> thin = vm ? (f ? f(ctx, vm->conn, vm->ref) : Result<bool>(Fail("no disk-mode lookup")))
                           : Result<bool>(Fail(vm.error()));
    p.Deployment.ThinDiskMode = thin ? *thin : true;
    if (auto e = apSave(ctx, ucp, p, own)) return steps::Failed(*e);
    if (!thin) {
      logger::WithCtxOpID(ctx).Warnf("Error occurred while discovering the thin disk mode, assume it is set to true: {}",
                                     thin.error().Text());
      return steps::Failed(own);
    }
    return steps::Done();
  });
}

Step autoPopulationImpl::PopulateCEIP(Provider ucp) const {
  auto f = ops.getCeip;
  return NewStep(kPrefix, "PopulateCEIP", {}, [f, ucp](const Context& ctx) -> steps::ExecResult {
    const Error own = apOwn(std::string(kApM) + "ceip.warning", std::string(kApM) + "ceip.resolution");
    auto p = ucp->Get().UpgradeParameters;
    Result<bool> on = f ? f(ctx) : Result<bool>(Fail("no usage-data lookup"));
    // A setting that could not be read is no consent: the target's
    // programme stays off, and the step reports the failure.
    p.Deployment.CEIP = on ? *on : false;
    logger::WithCtxOpID(ctx).Infof("Setting CEIP property to {}", *p.Deployment.CEIP);
    if (auto e = apSave(ctx, ucp, p, own)) return steps::Failed(*e);
    if (!on) {
      logger::WithCtxOpID(ctx).Warnf("Failed to get CEIP response: {}. Assuming it is not set",
                                     logger::TruncatedError(on.error().Text()));
      return steps::Failed(own);
    }
    return steps::Done();
  });
}

Step autoPopulationImpl::PopulateReservations(std::shared_ptr<status::Notifications> n, Provider ucp) const {
  auto get = ops.getResourceAllocation;
  auto source = getSourceDeploymentSize;
  auto target = getTargetDeploymentSize;
  return NewStep(kPrefix, "PopulateReservations", {}, [get, source, target, n, ucp](const Context& ctx) -> steps::ExecResult {
    auto log = logger::WithCtxOpID(ctx);
    const Error own =
        apOwn(std::string(kApM) + "get_source_reservation", std::string(kApM) + "get_source_reservation.resolution");
    auto warn = [&](const util::message::Builder& b) {
      util::notifications::Wrapper w;
      w.WithWarning(b.Notification());
      if (n) {
        if (auto s = n->Add(ctx, &w); !s) log.Warnf("Failed to keep the warning: {}",
                                                    logger::TruncatedError(s.error().Text()));
        if (auto s = n->PublishNotifications(ctx, false); !s) log.Warnf("Failed to publish: {}",
                                                                        logger::TruncatedError(s.error().Text()));
      }
    };
    auto p = ucp->Get().UpgradeParameters;
    auto vm = apPair(ctx, "target");
    if (!vm) return steps::Failed(own);
    auto res = get ? get(ctx, vm->conn, vm->ref) : Result<component::vm::Reservations>(Fail("no reservation lookup"));
    if (!res) {
      log.Errorf("Error occurred while getting the resource allocation. {}",
                 logger::TruncatedError(res.error().Text()));
      return steps::Failed(own);
    }
    auto& d = p.Deployment;
    // CPU: the source's reservation is kept; a lower one of the user's is
    // warned about.
    std::optional<std::int64_t> srcCPU;
    if (res->CPU && res->CPU->Allocation.Reservation != 0) srcCPU = res->CPU->Allocation.Reservation;
    if (srcCPU) {
      if (d.CPUAllocation && d.CPUAllocation->Reservation < *srcCPU) {
        log.Warnf("User specified CPU allocation in the init spec {} is lower than the CPU allocation on the source {}.",
                  d.CPUAllocation->Reservation, *srcCPU);
        static constexpr util::message::Definition kCPU{"korvane.deployment.migration_upgrade.reservation.cpu",
                                                        "korvane.deployment.migration_upgrade.reservation.cpu.resolution"};
        warn(kCPU.MsgArgs(std::to_string(*srcCPU), std::to_string(d.CPUAllocation->Reservation))
                 .ResArgs(std::to_string(*srcCPU)));
      }
      d.CPUAllocation = zelc::upgrade::datamodels::ResourceAllocationInfo{*srcCPU, kApOnSuccess};
    } else {
      log.Infof("No CPU reservation was set on the VM and thus will not preserve any");
    }
    // Memory: the same share of the target's memory as the source holds of
    // its own. A size without memory has no share: the step fails rather
    // than divide by zero.
    auto memory = [&]() -> Status {
      auto s = source ? source(ctx) : Result<component::deployment::config::VMResource>(Fail("no size lookup"));
      if (!s) {
        log.Errorf("Failed to get the source deployment size: {}", logger::TruncatedError(s.error().Text()));
        return Fail(s.error());
      }
      if (s->Memory <= 0) return Fail(fmt::format("the source size {} has no memory", s->TypeName));
      double srcRes = res->Memory ? static_cast<double>(res->Memory->Allocation.Reservation) : 0.0;
      double ps = srcRes / static_cast<double>(s->Memory) * 100.0;
      if (!target) return Fail("no target size lookup");
      auto [t, notes] = target(ctx, p);
      if (notes.HasErrors()) {
        log.Errorf("Failed to get the resources information for the determined target size.");
        return Fail("no target size");
      }
      if (t.Memory <= 0) return Fail(fmt::format("the target size {} has no memory", t.TypeName));
      auto keep = ReservationForShare(ps, t.Memory);
      if (!keep) return Fail("the source's reservation share is out of range");
      if (!d.MemoryAllocation) {
        if (ps > 0) {
          log.Infof(
              "No memory allocation for the target was passed in the init spec. Using the same percentage of memory "
              "reservation on the source.");
          d.MemoryAllocation = zelc::upgrade::datamodels::ResourceAllocationInfo{*keep, kApOnSuccess};
        }
        return Ok();
      }
      double pt = static_cast<double>(d.MemoryAllocation->Reservation) / static_cast<double>(t.Memory) * 100.0;
      log.Infof("Expected target memory {}, source memory reservation percentage {:f}%, expected target memory "
                "reservation percentage {:f}%",
                t.Memory, ps, pt);
      if (ps > pt) {
        log.Warnf("Adding warning that the target reservation percentage {:f}% is lower that the source {:f}%.",
                  pt, ps);
        static constexpr util::message::Definition kMem{
            "korvane.deployment.migration_upgrade.reservation.memory",
            "korvane.deployment.migration_upgrade.reservation.memory.resolution"};
        warn(kMem.MsgArgs(fmt::format("{:.2f}", ps), fmt::format("{:.2f}", pt)).ResArgs(std::to_string(*keep)));
      }
      return Ok();
    };
    if (auto s = memory(); !s) {
      log.Errorf("Error occurred while populating Memory reservation. {}", logger::TruncatedError(s.error().Text()));
      return steps::Failed(own);
    }
    if (n) {
      if (auto s = n->PublishNotifications(ctx, false); !s) log.Warnf("Failed to publish: {}",
                                                                      logger::TruncatedError(s.error().Text()));
    }
    if (auto e = apSave(ctx, ucp, p, own)) return steps::Failed(*e);
    return steps::Done();
  });
}

}  // namespace zelc::zor::internal::adapter
