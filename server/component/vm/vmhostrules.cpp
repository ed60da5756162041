#include <algorithm>

#include "kaltolib/object/common.h"
#include "server/component/vm/vm.h"
#include "server/logger/logger.h"
#include "server/util/kaltovm/kaltovm.h"

namespace zelc::component::vm {

namespace types = kalto::types;
namespace xml = kalto::xml;
using Ref = types::ManagedObjectReference;

namespace {

struct Found {
  std::optional<kalto::object::VirtualMachine> vm;
  std::optional<kalto::object::ClusterComputeResource> cluster;
};

Result<Found> VmAndCluster(const Context& ctx, const kalto::zyvo25::ClientPtr& api, const std::string& uuid) {
  auto log = logger::WithCtxOpID(ctx);
  Found f;
  auto vm = util::kaltovm::FindByInstanceUuid(ctx, api, uuid);
  if (!vm) {
    log.Errorf("Failed to find VM: {}", logger::TruncatedError(vm.error().Text()));
    return Fail(vm.error());
  }
  f.vm = *vm;
  auto pool = vm->ResourcePool(ctx);
  if (!pool) {
    log.Errorf("Failed to get VM's cluster: {}", logger::TruncatedError(pool.error().Text()));
    return Fail(pool.error());
  }
  auto owner = pool->Owner(ctx);
  if (!owner) {
    log.Errorf("Failed to get VM's cluster: {}", logger::TruncatedError(owner.error().Text()));
    return Fail(owner.error());
  }
  if (*owner && (*owner)->Reference().Type == "ClusterComputeResource")
    f.cluster.emplace(api, (*owner)->Reference());
  return f;
}

struct Both {
  Found src, tgt;
};

Result<Both> Collect(const Context& ctx, const kalto::zyvo25::ClientPtr& api, const Reference& src,
                     const Reference& tgt) {
  auto log = logger::WithCtxOpID(ctx);
  Both b;
  auto s = VmAndCluster(ctx, api, src.UUID);
  if (!s) return Fail(s.error());
  b.src = std::move(*s);
  log.Infof("VM/Host Rules: srcVm:[{}], srcCluster:[{}]", b.src.vm->String(),
            b.src.cluster ? b.src.cluster->String() : "<nil>");
  if (!b.src.cluster) return b;
  auto t = VmAndCluster(ctx, api, tgt.UUID);
  if (!t) return Fail(t.error());
  b.tgt = std::move(*t);
  log.Infof("VM/Host Rules: tgtVm:[{}], tgtCluster:[{}]", b.tgt.vm->String(),
            b.tgt.cluster ? b.tgt.cluster->String() : "<nil>");
  return b;
}

bool SameCluster(const Both& b) {
  return b.src.cluster && b.tgt.cluster && b.src.cluster->Reference() == b.tgt.cluster->Reference();
}

// The first occurrence of src becomes tgt; false when src is not listed.
bool Patch(std::vector<Ref>& vms, const Ref& src, const Ref& tgt) {
  auto it = std::find(vms.begin(), vms.end(), src);
  if (it == vms.end()) return false;
  *it = tgt;
  return true;
}

Status UpdateCluster(const Context& ctx, const kalto::object::ClusterComputeResource& cluster, const Ref& src,
                     const Ref& tgt) {
  auto cfg = cluster.Configuration(ctx);
  if (!cfg) return Fail(cfg.error());
  types::ClusterConfigSpecEx spec;
  for (const auto& r : cfg->Rule) {
    xml::Poly<types::ClusterRuleInfo> changed;
    if (const auto* a = r.As<types::ClusterAffinityRuleSpec>()) {
      auto c = *a;
      if (Patch(c.Vm, src, tgt)) changed = xml::Poly<types::ClusterRuleInfo>(std::move(c));
    } else if (const auto* a = r.As<types::ClusterAntiAffinityRuleSpec>()) {
      auto c = *a;
      if (Patch(c.Vm, src, tgt)) changed = xml::Poly<types::ClusterRuleInfo>(std::move(c));
    }
    if (changed.Empty()) continue;
    types::ClusterRuleSpec rs;
    rs.Operation = types::ArrayUpdateOperation("edit");
    rs.Info = std::move(changed);
    spec.RulesSpec.push_back(std::move(rs));
  }
  for (const auto& g : cfg->Group) {
    const auto* vg = g.As<types::ClusterVmGroup>();
    if (!vg) continue;
    auto c = *vg;
    if (!Patch(c.Vm, src, tgt)) continue;
    types::ClusterGroupSpec gs;
    gs.Operation = types::ArrayUpdateOperation("edit");
    gs.Info = xml::Poly<types::ClusterGroupInfo>(std::move(c));
    spec.GroupSpec.push_back(std::move(gs));
  }
  if (spec.RulesSpec.empty() && spec.GroupSpec.empty()) return Ok();
  auto t = cluster.Reconfigure(ctx, xml::Poly<types::ComputeResourceConfigSpec>(std::move(spec)), true);
  if (!t) return Fail(t.error());
  return t->WaitForResult(ctx, nullptr);
}

struct Session {
  const Context& ctx;
  util::kaltoclient::ClientPtr c;
  ~Session() {
    if (c) util::kaltoclient::Release(ctx, c);
  }
};

}  // namespace

Result<bool> ShouldUpdateVmHostRules(const Context& ctx, const Connection& conn, const Reference& src,
                                     const Reference& tgt) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Should update VM/Host Rules");
  auto c = util::kaltoclient::Get(ctx, conn);
  if (!c) {
    log.Errorf("Should update VM/Host Rules: could not connect to {}: {}",
               logger::Truncated(conn.String()), logger::TruncatedError(c.error().Text()));
    return Fail(ErrVmHostRules().Wrap(c.error()));
  }
  Session s{ctx, *c};
  auto b = Collect(ctx, (*c)->API(), src, tgt);
  if (!b) {
    if (!b.error().Is(config::ErrNotFound().Kind())) {
      log.Errorf("Should update VM/Host Rules failed");
      return Fail(ErrVmHostRules().Wrap(b.error()));
    }
    log.Infof("Not updating host rules");
    return false;
  }
  if (SameCluster(*b)) {
    log.Infof("Will update VM/Host Rules");
    return true;
  }
  log.Infof("Not updating host rules");
  return false;
}

Status UpdateVmHostRules(const Context& ctx, const Connection& conn, const Reference& src, const Reference& tgt) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Update VM/Host Rules");
  auto c = util::kaltoclient::Get(ctx, conn);
  if (!c) {
    log.Errorf("Update VM/Host Rules: could not connect to {}: {}",
               logger::Truncated(conn.String()), logger::TruncatedError(c.error().Text()));
    return Fail(ErrVmHostRules().Wrap(c.error()));
  }
  Session s{ctx, *c};
  auto b = Collect(ctx, (*c)->API(), src, tgt);
  if (!b) {
    log.Errorf("Update VM/Host Rules failed");
    return Fail(ErrVmHostRules().Wrap(b.error()));
  }
  if (!SameCluster(*b)) {
    Error e = ErrVmHostRules().Wrap().Msg("Different source and target cluster");
    log.Errorf("Update VM/Host Rules failed: {}", logger::TruncatedError(e.Text()));
    return Fail(std::move(e));
  }
  if (auto st = UpdateCluster(ctx, *b->src.cluster, b->src.vm->Reference(), b->tgt.vm->Reference()); !st) {
    Error e = ErrVmHostRules().Wrap(st.error());
    log.Errorf("Update VM/Host Rules failed: {}", logger::TruncatedError(e.Text()));
    return Fail(std::move(e));
  }
  log.Infof("Update VM/Host Rules completed successfully");
  return Ok();
}

}  // namespace zelc::component::vm
