// The HA adapter: whether the deployment takes an HA slot, the target
// marked preemptible in its cluster and unmarked, and the cluster's HA
// configuration at switchover.
#include "server/component/ha/cluster.h"
#include "server/component/ha/preemptible.h"
#include "server/logger/logger.h"
#include "server/upgrade/highavailability/highavailability.h"
#include "server/zor/internal/adapter/infra.h"
#include "server/zor/internal/adapter/steps.h"

namespace zelc::zor::internal::adapter {

namespace {

// Prefix of the message IDs in this file; the steps append the rest, and the full ID selects the
// localized text.
constexpr const char* kHaM = "korvane.deployment.migration_upgrade.";

struct haPair {
  component::vm::config::Connection conn;
  component::vm::config::Reference ref;
};
// Values never stored load as empty records; the component then fails to
// reach the VM and the step reports its own failure.
haPair haLoad(const Context& ctx, const std::string& peer) {
  // Both records start empty and are filled independently, so a failed load of one logs a warning
  // and still leaves the other usable.
  haPair p;
  if (auto c = LoadConnection(ctx, cfg::VmConn.For(peer))) p.conn = std::move(*c);
  else logger::WithCtxOpID(ctx).Warnf("The VM container of {} does not load: {}",
                                      logger::Truncated(peer), logger::TruncatedError(c.error().Text()));
  if (auto r = LoadReference(ctx, cfg::VmVirtualMachine.For(peer))) p.ref = std::move(*r);
  else logger::WithCtxOpID(ctx).Warnf("The VM of {} does not load: {}",
                                      logger::Truncated(peer), logger::TruncatedError(r.error().Text()));
  return p;
}

// This text reaches only the log, since the steps answer a failed operation with their own
// localized messages.
std::string haUnset(const char* what) { return std::string("the HA operation ") + what + " is not available"; }

}  // namespace

// Binds each operation to the real component. Nothing is contacted here; the work starts when a
// step calls the function.
haOps HAComponentOps() {
  haOps o;
  o.addPreemptible = [](const Context& ctx, const Provider& ucp, const haOps::Conn& c, const haOps::Ref& r) {
    return component::ha::AddPreemptible(ctx, ucp, c, r);
  };
  o.removePreemptible = component::ha::RemovePreemptible;
  o.updateClusterConfig = [](const Context& ctx, const Provider& ucp, bool remove) -> Status {
    // Building the switchover can fail by itself, and its error is then returned as the
    // operation's status, so the step handles both failures in one place.
    auto sw = zelc::upgrade::highavailability::NewHaSwitchover(ctx, ucp, component::ha::NewHAInventory());
    if (!sw) return Fail(sw.error());
    return (*sw)->UpdateHaClusterConfig(ctx, remove);
  };
  return o;
}

// Fills the operations in. A haImpl made directly has empty ones, and its steps then fail with the
// haUnset text in the log, except SetUpgradeSpec, which calls no operation.
std::shared_ptr<HA> NewHA() {
  auto h = std::make_shared<haImpl>();
  h->ops = HAComponentOps();
  return h;
}

Step haImpl::SetUpgradeSpec(Provider ucp) const {
  return steps::Supporting(NewStep(kPrefix, "SetUpgradeSpec", {}, [ucp](const Context& ctx) -> steps::ExecResult {
    // Read when the step runs, not when it is built, so parameters changed in between still count.
    bool slot = ucp->Get().UpgradeParameters.Deployment.DesiredStateInstallParam.HaSlotDeployment;
    const std::string v = steps::YesNo(slot);
    // The outcome is reported only after the store succeeded. A deployment with an HA slot stores
    // "yes" and reports "Param:HaSlot=yes".
    if (auto s = cfg::ParamHaSlot.Store(ctx, v); !s) return steps::Failed(s.error());
    return steps::Done(cfg::ParamHaSlot.String() + "=" + v);
  }));
}

Step haImpl::AddPreemptible(std::string peer, Provider ucp) const {
  // The step keeps its own copy of the operation, so replacing ops.addPreemptible later affects
  // only steps built afterwards.
  auto f = ops.addPreemptible;
  return NewStep(kPrefix, "AddPreemptible", {}, [f, peer, ucp](const Context& ctx) -> steps::ExecResult {
    // Loaded at run time because earlier steps may store the connection and the reference after
    // this step was built.
    auto p = haLoad(ctx, peer);
    Status s = f ? f(ctx, ucp, p.conn, p.ref) : Fail(haUnset("AddPreemptible"));
    if (s) return steps::Done();
    // The component's cause goes to the log here; the step's error below carries only the
    // localized message and its resolution.
    logger::WithCtxOpID(ctx).Errorf("Failed to mark {} preemptible: {}",
                                    logger::Truncated(p.ref.String()), logger::TruncatedError(s.error().Text()));
    // Only a failed mark on the VM itself is the extra-configuration failure.
    if (s.error().Is(component::ha::ErrExtraConfig().Kind()))
      return steps::Failed(steps::Localized(std::string(kHaM) + "deployer.failed_to_set_haPreemptible_extra_config",
                                            steps::kZR));
    // Fallback for the other failures, including an operation that is not set: the message about
    // the preemptible pair, with a resolution of its own instead of the general one.
    return steps::Failed(steps::Localized(std::string(kHaM) + "deployer.failed_to_set_preemptible_pair",
                                          std::string(kHaM) + "deployer.failed_to_set_preemptible_pair.resolution"));
  });
}

Step haImpl::RemovePreemptible(std::string peer) const {
  auto f = ops.removePreemptible;
  return NewStep(kPrefix, "RemovePreemptible", {}, [f, peer](const Context& ctx) -> steps::ExecResult {
    auto p = haLoad(ctx, peer);
    // No kinds of error are told apart on removal, unlike in AddPreemptible: whatever fails, the
    // user gets the extra-configuration message below.
    Status s = f ? f(ctx, p.conn, p.ref) : Fail(haUnset("RemovePreemptible"));
    if (s) return steps::Done();
    logger::WithCtxOpID(ctx).Errorf("Failed to unmark {} preemptible: {}",
                                    logger::Truncated(p.ref.String()), logger::TruncatedError(s.error().Text()));
    return steps::Failed(steps::Localized(std::string(kHaM) + "deployer.failed_to_remove_haPreemptible_extra_config",
                                          steps::kZR));
  });
}

// removePair is fixed when the step is built and handed to the operation as its remove argument.
// The step loads no VM records, because the operation works from the context provider.
Step haImpl::UpdateClusterConfig(bool removePair, Provider ucp) const {
  auto f = ops.updateClusterConfig;
  return NewStep(kPrefix, "UpdateClusterConfig", {}, [f, removePair, ucp](const Context& ctx) -> steps::ExecResult {
    Status s = f ? f(ctx, ucp, removePair) : Fail(haUnset("UpdateClusterConfig"));
    if (s) return steps::Done();
    logger::WithCtxOpID(ctx).Errorf("Failed to update the HA cluster configuration: {}",
                                    logger::TruncatedError(s.error().Text()));
    return steps::Failed(steps::Localized(std::string(kHaM) + "update_cluster_config_in_krdb_error", steps::kZR));
  });
}

}  // namespace zelc::zor::internal::adapter
