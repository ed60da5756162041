#include "server/upgrade/highavailability/operations.h"

#include <mutex>
#include <vector>

namespace zelc::upgrade::highavailability {

namespace {

namespace ha = component::ha;
namespace se = zor::stateexecutors;

struct Shared {
  std::shared_ptr<ha::HAInventory> inventory = ha::NewHAInventory();
  std::shared_ptr<database::HostDetails> hosts = database::NewHostDetails();
  SwitchoverMaker make;
  std::mutex mu;
  std::vector<ha::Host> listed;  // the full records behind the names handed out
  std::shared_ptr<HaSwitchover> sw;

  Result<std::shared_ptr<HaSwitchover>> Switchover(const Context& ctx) {
    std::lock_guard l(mu);
    if (!sw) {
      auto made = make(ctx, inventory, hosts);
      if (!made) return Fail(made.error());
      sw = *made;
    }
    return sw;
  }
};

}  // namespace

se::HaOperations NewHaOperations(std::shared_ptr<dataproviders::UpgradeContextProvider> store, SwitchoverMaker make) {
  auto sh = std::make_shared<Shared>();
  sh->make = make ? std::move(make)
                  : SwitchoverMaker([store](const Context& ctx, std::shared_ptr<ha::HAInventory> inv,
                                            std::shared_ptr<database::HostDetails> hosts) {
                      return NewHaSwitchover(ctx, store, std::move(inv), std::move(hosts));
                    });
  se::HaOperations ops;
  ops.GetHostList = [sh](const Context& ctx, const datamodels::Location& loc) -> Result<std::vector<se::HaHost>> {
    auto hosts = sh->inventory->GetHostList(ctx, loc);
    if (!hosts) return Fail(hosts.error());
    std::vector<se::HaHost> out;
    for (const auto& h : *hosts) out.push_back({h.Name});
    std::lock_guard l(sh->mu);
    sh->listed = *hosts;
    return out;
  };
  ops.ScanForHAPrimary = [sh](const Context& ctx, const datamodels::Location& loc,
                              const std::vector<se::HaHost>& names) -> Result<std::optional<se::HaHost>> {
    std::vector<ha::Host> hosts;
    {
      std::lock_guard l(sh->mu);
      for (const auto& n : names) {
        for (const auto& h : sh->listed) {
          if (h.Name == n.Name) {
            hosts.push_back(h);
            break;
          }
        }
      }
    }
    auto found = sh->inventory->ScanForHAPrimary(ctx, loc, hosts);
    if (!found) return Fail(found.error());
    if (!*found) return std::optional<se::HaHost>();
    return std::optional<se::HaHost>(se::HaHost{(*found)->Name});
  };
  ops.UpdateHostSecret = [sh](const Context& ctx) { return sh->hosts->UpdateHostSecret(ctx); };
  ops.FindSourceAndTargetKR = [sh](const Context& ctx) -> Result<std::pair<std::string, std::string>> {
    auto sw = sh->Switchover(ctx);
    if (!sw) return Fail(sw.error());
    return (*sw)->FindSourceAndTargetKR(ctx);
  };
  ops.Switchover = [sh](const Context& ctx, const std::string& primary, const std::string& source,
                        const std::string& target) -> Status {
    auto sw = sh->Switchover(ctx);
    if (!sw) return Fail(sw.error());
    return (*sw)->Switchover(ctx, primary, source, target);
  };
  return ops;
}

}  // namespace zelc::upgrade::highavailability
