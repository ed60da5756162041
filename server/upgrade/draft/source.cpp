#include "server/upgrade/draft/source.h"

#include "server/component/deployment/planning.h"
#include "server/component/kr/kr.h"
#include "server/component/network/network.h"
#include "server/logger/logger.h"

namespace zelc::upgrade::draft {

Session ServerAccess::Open(const Context& ctx, const std::optional<datamodels::Connection>& conn) const {
  return Session(this, ctx, createClient(ctx, conn));
}

ServerAccess WithDefaults(ServerAccess a) {
  if (!a.createClient) a.createClient = zor::client::CreateClient;
  if (!a.release) a.release = [](const Context& ctx, const KaltoClient& c) { util::kaltoclient::Release(ctx, c); };
  if (!a.findVM) a.findVM = component::kr::FindVirtualMachineZyvo;
  if (!a.vmName) {
    a.vmName = [](const Context& ctx, const KaltoClient& c, const kalto::object::VirtualMachine& vm) -> Result<std::string> {
      kalto::mo::VirtualMachine rec;
      if (auto s = c->RetrieveOne(ctx, vm.Reference(), {"name"}, &rec); !s) return Fail(s.error());
      return rec.Name;
    };
  }
  if (!a.vmClient) a.vmClient = krlib::NewVMClient;
  if (!a.getNetwork) {
    a.getNetwork = [factory = a.vmClient](const Context& ctx, const kalto::object::VirtualMachine& vm,
                                          const ApiClient& api) -> Result<SourceNetwork> {
      auto list = component::network::GetInterfaces(ctx);
      if (!list) {
        logger::WithCtxOpID(ctx).Errorf("Failed to get nic details for eth0: {}",
                                        logger::TruncatedError(list.error().Text()));
        return Fail(list.error());
      }
      auto vc = factory(api);
      return GetKRNetwork(ctx, vm, *vc, *list);
    };
  }
  if (!a.sourceSize) a.sourceSize = component::deployment::GetSourceDeploymentSize;
  return a;
}

Result<SourceNetwork> GetKRNetwork(const Context& ctx, const kalto::object::VirtualMachine& vm, krlib::VMClient& vc,
                                   const Interfaces& interfaces) {
  auto log = logger::WithCtxOpID(ctx);
  // The first entry is the aggregate or loopback one; without a second
  // there is no ethernet interface to ask about.
  if (interfaces.size() < 2) {
    log.Errorf("The appliance has {} network interfaces; eth0 is missing", interfaces.size());
    return Fail("failed to find the configured network for eth0");
  }
  const auto& eth0 = interfaces[1];
  SourceNetwork out;
  for (const auto& a : eth0.Address) {
    if (a.Family == component::network::config::kInet) out.Families.emplace_back("IPV4");
    if (a.Family == component::network::config::kInet6) out.Families.emplace_back("IPV6");
  }
  if (out.Families.empty()) {
    Error e(eth0.Address.empty() ? "cannot determine ip family" : "unknown ip family");
    log.Errorf("Error while determining IP family {}", logger::TruncatedError(e.Text()));
    return Fail(std::move(e));
  }
  auto nets = vc.GetNetworksWithModeForVM(ctx, vm, {eth0});
  if (!nets) return Fail(nets.error());
  if (nets->empty()) return Fail("failed to find the configured network for eth0");
  const auto& first = nets->front();
  if (const auto* n = first.NetworkRef.As<kalto::mo::DistributedVirtualPortgroup>()) {
    out.Name = n->Name;
  } else if (const auto* o = first.NetworkRef.As<kalto::mo::OpaqueNetwork>()) {
    out.Name = o->Name;
  } else if (const auto* s = first.NetworkRef.As<kalto::mo::Network>()) {
    out.Name = s->Name;
  } else {
    if (!first.NetworkRef.Empty()) log.Error("Unknown network found for eth0");
    return Fail("failed to find the configured network for eth0");
  }
  out.Mode = Upper(first.NetworkMode);
  return out;
}

Result<std::pair<std::string, std::string>> GetSourceApplianceDeploymentSize(const Context& ctx,
                                                                           const ServerAccess& a) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Fetching source appliance deploymentsize");
  auto size = a.sourceSize(ctx);
  if (!size) {
    log.Errorf("Error occurred while getting the current deployment size. {}",
               logger::TruncatedError(size.error().Text()));
    return Fail(size.error());
  }
  return component::deployment::MapDeploymentTypeToApplianceSizes(size->TypeName);
}

}  // namespace zelc::upgrade::draft
