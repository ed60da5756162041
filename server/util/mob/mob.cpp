#include "server/util/mob/mob.h"

#include <fmt/format.h>

#include "kaltolib/property/property.h"
#include "server/logger/logger.h"

namespace zelc::util::mob {

using Ref = k::types::ManagedObjectReference;

namespace {

pkg::logger::Logger Log(const Context& ctx) { return logger::WithCtxOpID(ctx); }

// A list of texts as "[a b c]".
std::string List(const std::vector<std::string>& v) { return fmt::format("[{}]", fmt::join(v, " ")); }

template <class T>
Result<T> Logged(const Context& ctx, Result<T> r, std::string_view what, const std::string& path) {
  if (!r) Log(ctx).Error(fmt::format(fmt::runtime(what), path, r.error().Text()));
  return r;
}

template <class T>
Result<std::vector<T>> RetrieveAll(const Context& ctx, const k::zyvo25::ClientPtr& c, const std::vector<Ref>& refs,
                                   const std::vector<std::string>& props) {
  std::vector<T> out;
  auto st = k::property::DefaultCollector(c)->Retrieve(ctx, refs, props, &out);
  if (!st) return Fail(st.error());
  return out;
}

template <class T>
Result<T> RetrieveOne(const Context& ctx, const k::zyvo25::ClientPtr& c, const Ref& ref,
                      const std::vector<std::string>& props) {
  T out;
  auto st = k::property::DefaultCollector(c)->RetrieveOne(ctx, ref, props, &out);
  if (!st) return Fail(st.error());
  return out;
}

}  // namespace

Result<k::object::Datastore> GetDatastore(const Context& ctx, k::find::Finder& f, const std::string& path) {
  return Logged(ctx, f.Datastore(ctx, path), "Failed to find datastore in the given path ({}); err: {}", path);
}

Result<std::shared_ptr<k::object::Common>> GetNetwork(const Context& ctx, k::find::Finder& f, const std::string& path) {
  return Logged(ctx, f.Network(ctx, path), "Failed to find network in the given path ({}); err: {}", path);
}

Result<k::object::ResourcePool> GetResourcePool(const Context& ctx, k::find::Finder& f, const std::string& path) {
  return Logged(ctx, f.ResourcePool(ctx, path), "Failed to get resource pool in the given path {}; err: {}", path);
}

Result<k::object::ClusterComputeResource> GetCluster(const Context& ctx, k::find::Finder& f, const std::string& path) {
  return Logged(ctx, f.ClusterComputeResource(ctx, path), "Failed to find cluster in the given path {}, err: {}",
                path);
}

Result<k::object::HostSystem> GetHostsFromPath(const Context& ctx, k::find::Finder& f, const std::string& path) {
  return Logged(ctx, f.HostSystem(ctx, path), "Failed to find host system in the given path {}; err: {}", path);
}

Result<k::object::Folder> GetVMFolder(const Context& ctx, k::find::Finder& f, const std::string& path) {
  return Logged(ctx, f.FolderOrDefault(ctx, path), "Failed to find VM folder({}); err: {}", path);
}

Result<std::vector<k::object::HostSystem>> GetHosts(const Context& ctx, const k::object::ComputeResource& cr) {
  auto r = cr.Hosts(ctx);
  if (!r) Log(ctx).Errorf("Failed to hosts from host system object; err: {}", r.error().Text());
  return r;
}

Result<std::vector<k::object::HostSystem>> GetClusterHosts(const Context& ctx,
                                                           const k::object::ClusterComputeResource& cl) {
  auto r = cl.Hosts(ctx);
  if (!r) Log(ctx).Errorf("Failed to retrieve hosts from cluster resource; err: {}", r.error().Text());
  return r;
}

Result<std::shared_ptr<k::object::Common>> GetResourcePoolOwner(const Context& ctx, const k::object::ResourcePool& rp) {
  auto r = rp.Owner(ctx);
  if (!r) Log(ctx).Errorf("Failed to get the resource pool owner, err: {}", r.error().Text());
  return r;
}

Result<std::vector<k::mo::HostSystem>> GetHostMoObjects(const Context& ctx, const k::zyvo25::ClientPtr& c,
                                                        const std::vector<k::object::HostSystem>& hosts,
                                                        const std::vector<std::string>& props) {
  std::vector<Ref> refs;
  for (const auto& h : hosts) refs.push_back(h.Reference());
  auto r = RetrieveAll<k::mo::HostSystem>(ctx, c, refs, props);
  if (!r) Log(ctx).Errorf("Failed to retrieve host properties {} from hosts; err: {}", List(props), r.error().Text());
  return r;
}

Result<std::vector<k::mo::Alarm>> GetAlarmMoObjects(const Context& ctx, const k::zyvo25::ClientPtr& c,
                                                    const std::vector<k::types::AlarmState>& states,
                                                    const std::vector<std::string>& props) {
  std::vector<Ref> refs;
  for (const auto& s : states) refs.push_back(s.Alarm);
  auto r = RetrieveAll<k::mo::Alarm>(ctx, c, refs, props);
  if (!r) Log(ctx).Errorf("Failed to retrieve properties {} from alarms; err: {}", List(props), r.error().Text());
  return r;
}

Result<k::mo::ResourcePool> GetResourcePoolMO(const Context& ctx, const k::zyvo25::ClientPtr& c, const Ref& ref,
                                              const std::vector<std::string>& props) {
  auto r = RetrieveOne<k::mo::ResourcePool>(ctx, c, ref, props);
  if (!r) {
    Log(ctx).Errorf("Failed to retrieve resource pool properties {} resource pool {}; err: {}", List(props),
                    ref.String(), r.error().Text());
  }
  return r;
}

Result<k::mo::ClusterComputeResource> GetClusterMO(const Context& ctx, const k::zyvo25::ClientPtr& c, const Ref& ref,
                                                   const std::vector<std::string>& props) {
  auto r = RetrieveOne<k::mo::ClusterComputeResource>(ctx, c, ref, props);
  if (!r) {
    Log(ctx).Errorf("Failed to retrieve cluster properties {} resource pool {}; err: {}", List(props), ref.String(),
                    r.error().Text());
  }
  return r;
}

Result<k::mo::Datastore> GetDatastoreMO(const Context& ctx, const k::zyvo25::ClientPtr& c, const Ref& ref,
                                        const std::vector<std::string>& props) {
  auto r = RetrieveOne<k::mo::Datastore>(ctx, c, ref, props);
  if (!r) {
    Log(ctx).Errorf("Failed to retrieve datastore properties {} from datastore {}; err: {}", List(props),
                    ref.String(), r.error().Text());
  }
  return r;
}

Result<std::pair<k::object::HostSystem, std::string>> GetStandaloneHostAndInventoryPath(const Context& ctx,
                                                                                        k::find::Finder& f,
                                                                                        const k::zyvo25::ClientPtr& c) {
  auto log = Log(ctx);
  auto host = f.DefaultHostSystem(ctx);
  if (!host) {
    log.Errorf("Failed to find target deployment host: {}", host.error().Text());
    return Fail(host.error());
  }
  if (host->Reference().Value.empty()) {
    log.Error("Failed to find host object");
    return Fail(kStandaloneHostNotFound.Err());
  }
  auto path = k::find::InventoryPath(ctx, c, host->Reference());
  if (!path) {
    log.Errorf("Failed to find inventory path for target host deployment host {}", host->Name());
    return Fail(path.error());
  }
  if (path->empty()) {
    log.Error("Inventory path for host object is missing");
    return Fail(kStandaloneHostNoInventoryPath.Err());
  }
  return std::pair{*host, *path};
}

std::pair<std::optional<k::object::ResourcePool>, Wrapper> GetResourcePoolFromInventory(
    const Context& ctx, k::find::Finder& f, const k::zyvo25::ClientPtr& c, const upgrade::datamodels::Location& loc) {
  auto log = Log(ctx);
  Wrapper w = notifications::NewWrapper();
  std::optional<k::object::ResourcePool> none;
  if (!loc.KRDeployment) {
    auto h = GetStandaloneHostAndInventoryPath(ctx, f, c);
    if (!h) {
      w.WithError(kStandaloneHostNotFound.Notification());
      return {none, w};
    }
    auto rp = h->first.ResourcePool(ctx);
    if (!rp) {
      log.Errorf("Failed to get default resource pool from standalone host: {}", rp.error().Text());
      w.WithError(kStandaloneHostNoDefaultPool.MsgArgs(loc.Connection ? loc.Connection->Hostname : std::string())
                      .Notification());
      return {none, w};
    }
    return {*rp, w};
  }
  const auto& kr = *loc.KRDeployment;
  if (!kr.ResourcePoolPath.empty()) {
    auto rp = GetResourcePool(ctx, f, kr.ResourcePoolPath);
    if (!rp) {
      log.Errorf("Failed to get resource pool object from {}; err: {}", kr.ResourcePoolPath, rp.error().Text());
      w.WithError(kResourcePoolNotFound.MsgArgs(kr.ResourcePoolPath).Notification());
      return {none, w};
    }
    return {*rp, w};
  }
  if (!kr.ClusterPath.empty()) {
    auto cl = GetCluster(ctx, f, kr.ClusterPath);
    if (!cl) {
      log.Errorf("Failed to get cluster object from {}; err: {}", kr.ClusterPath, cl.error().Text());
      w.WithError(kClusterNotFound.MsgArgs(kr.ClusterPath).Notification());
      return {none, w};
    }
    auto rp = cl->ResourcePool(ctx);
    if (!rp) {
      log.Errorf("Failed to get resource pool object fom {}; err: {}", kr.ClusterPath, rp.error().Text());
      w.WithError(kResourcePoolNotFound.MsgArgs(kr.ClusterPath).Notification());
      return {none, w};
    }
    return {*rp, w};
  }
  if (!kr.HostPath.empty()) {
    auto h = GetHostsFromPath(ctx, f, kr.HostPath);
    if (!h) {
      log.Errorf("Failed to get host from {}; err: {}", kr.HostPath, h.error().Text());
      w.WithError(kHostUnreadable.MsgArgs(kr.HostPath).ResArgs(kr.HostPath).Notification());
      return {none, w};
    }
    auto rp = h->ResourcePool(ctx);
    if (!rp) {
      log.Errorf("Failed to get resource pool object fom {}; err: {}", kr.HostPath, rp.error().Text());
      w.WithError(kResourcePoolNotFound.MsgArgs(kr.HostPath).Notification());
      return {none, w};
    }
    return {*rp, w};
  }
  return {none, w};
}

PoolAndOwner GetResourcePoolAndPoolOwner(const Context& ctx, k::find::Finder& f, const std::string& path) {
  PoolAndOwner out{std::nullopt, nullptr, notifications::NewWrapper()};
  auto rp = GetResourcePool(ctx, f, path);
  if (!rp) {
    out.Notifications.WithError(kResourcePoolNotFound.MsgArgs(path).Notification());
    return out;
  }
  auto owner = GetResourcePoolOwner(ctx, *rp);
  if (!owner) {
    out.Notifications.WithError(kResourcePoolOwnerNotFound.MsgArgs(path).Notification());
    return out;
  }
  out.Pool = *rp;
  out.Owner = *owner;
  return out;
}

HostsAndPool GetHostsAndResourcePoolFromInventory(const Context& ctx, k::find::Finder& f, const k::zyvo25::ClientPtr& c,
                                                  const upgrade::datamodels::Location& loc) {
  auto log = Log(ctx);
  HostsAndPool r{{}, std::nullopt, notifications::NewWrapper()};
  auto [pool, pw] = GetResourcePoolFromInventory(ctx, f, c, loc);
  if (pw.HasErrors()) {
    r.Notifications.Append(pw);
    return r;
  }
  if (!pool) return r;
  auto done = [&](std::vector<k::object::HostSystem> hosts) {
    r.Hosts = std::move(hosts);
    r.Pool = *pool;
    return r;
  };
  if (!loc.KRDeployment) {
    auto h = GetStandaloneHostAndInventoryPath(ctx, f, c);
    if (!h) {
      r.Notifications.WithError(kStandaloneHostNotFound.Notification());
      return r;
    }
    return done({h->first});
  }
  const auto& kr = *loc.KRDeployment;
  if (!kr.ResourcePoolPath.empty()) {
    auto owner = GetResourcePoolOwner(ctx, *pool);
    if (!owner) {
      log.Errorf("Failed to get resource pool owner from {}", kr.ResourcePoolPath);
      r.Notifications.WithError(kResourcePoolOwnerNotFound.MsgArgs(kr.ResourcePoolPath).Notification());
      return r;
    }
    Result<std::vector<k::object::HostSystem>> hosts = Fail("unknown resource pool owner");
    if (auto* cl = dynamic_cast<k::object::ClusterComputeResource*>(owner->get())) {
      hosts = GetClusterHosts(ctx, *cl);
      if (!hosts) {
        log.Errorf("Failed to get hosts from cluster resource pool owner {}; err: {}", kr.ResourcePoolPath,
                   hosts.error().Text());
      }
    } else if (auto* cr = dynamic_cast<k::object::ComputeResource*>(owner->get())) {
      hosts = GetHosts(ctx, *cr);
      if (!hosts) {
        log.Errorf("Failed to get host from host resource pool owner {}; err: {}", kr.ResourcePoolPath,
                   hosts.error().Text());
      }
    } else {
      log.Errorf("Failed to get host from host resource pool owner {}; err: {}", kr.ResourcePoolPath,
                 hosts.error().Text());
    }
    if (!hosts) {
      r.Notifications.WithError(kPoolHostsUnreadable.MsgArgs(kr.ResourcePoolPath).Notification());
      return r;
    }
    return done(std::move(*hosts));
  }
  if (!kr.ClusterPath.empty()) {
    auto cl = GetCluster(ctx, f, kr.ClusterPath);
    if (!cl) {
      log.Errorf("Failed to get cluster object from {}; err: {}", kr.ClusterPath, cl.error().Text());
      r.Notifications.WithError(kClusterNotFound.MsgArgs(kr.ClusterPath).Notification());
      return r;
    }
    auto hosts = GetClusterHosts(ctx, *cl);
    if (!hosts) {
      log.Errorf("Failed to get hosts from cluster {}; err: {}", kr.ClusterPath, hosts.error().Text());
      r.Notifications.WithError(kClusterHostsUnreadable.MsgArgs(kr.ClusterPath).Notification());
      return r;
    }
    return done(std::move(*hosts));
  }
  if (!kr.HostPath.empty()) {
    auto h = GetHostsFromPath(ctx, f, kr.HostPath);
    if (!h) {
      log.Errorf("Failed to get host from {}; err: {}", kr.HostPath, h.error().Text());
      r.Notifications.WithError(kHostUnreadable.MsgArgs(kr.HostPath).ResArgs(kr.HostPath).Notification());
      return r;
    }
    return done({*h});
  }
  return r;
}

}  // namespace zelc::util::mob
