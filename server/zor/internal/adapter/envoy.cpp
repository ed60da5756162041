// The proxy maintenance adapter: the reverse proxy's override and failover
// modes, and whether a release has them.
#include "server/component/envoy/envoy.h"

#include "server/zor/internal/adapter/steps.h"

namespace zelc::zor::internal::adapter {

namespace {

namespace envoy = component::envoy;
using steps::Done;
using steps::Failed;
using steps::kUR;

Error Msg(std::string_view id) { return steps::Localized(id, kUR); }

Step Mode(const char* method, const char* msg, Status (*op)(const Context&)) {
  return NewStep(EnvoyProxy::kPrefix, method, {},
                 [=](const Context& ctx) -> steps::ExecResult { return op(ctx) ? Done() : Failed(Msg(msg)); });
}

struct envoyProxyImpl final : EnvoyProxy {
  Step MaintenanceAvailable(std::string peer) const override {
    return steps::Supporting(
        NewStep(kPrefix, "MaintenanceAvailable", {peer}, [peer](const Context& ctx) -> steps::ExecResult {
          auto v = cfg::KrApplianceVersion.For(peer).Load(ctx);
          if (!v) return Failed(v.error(), "no");
          auto ok = envoy::MaintenanceAvailable(ctx, *v);
          if (!ok)
            return Failed(Msg("korvane.deployment.migration_upgrade.envoy.check_envoy_maintenance_is_available.error"),
                          "no");
          return Done(steps::YesNo(*ok));
        }));
  }
  Step EnableOverride() const override {
    return Mode("EnableOverride",
                "korvane.deployment.migration_upgrade.envoy.configure_envoy_override_maintenance.error",
                &envoy::EnableOverrideMode);
  }
  Step EnableFailover() const override {
    return Mode("EnableFailover",
                "korvane.deployment.migration_upgrade.envoy.configure_envoy_failover_maintenance.error",
                &envoy::EnableFailoverMode);
  }
  Step DisableOverride() const override {
    return Mode("DisableOverride",
                "korvane.deployment.migration_upgrade.envoy.disable_envoy_override_maintenance.error",
                &envoy::DisableOverrideMode);
  }
  Step DisableFailover() const override {
    return Mode("DisableFailover",
                "korvane.deployment.migration_upgrade.envoy.disable_envoy_failover_maintenance.error",
                &envoy::DisableFailoverMode);
  }
};

}  // namespace

std::shared_ptr<EnvoyProxy> NewEnvoyProxy() { return std::make_shared<envoyProxyImpl>(); }

}  // namespace zelc::zor::internal::adapter
