// The "targetCancel" pool: the rollback of the target appliance. It seals
// the target, keeps its failure for the source, tells the source to roll
// back where it can be reached, and hands the network identity back after
// a completed exchange.
#include "server/workflow/process/options.h"
#include "server/workflow/process/pool_builder.h"
#include "server/zor/internal/cfg/catalogue.h"
#include "server/zor/upgrade/process/appliance_steps.h"
#include "server/zor/upgrade/process/pool_kit.h"
#include "server/zor/upgrade/process/pools.h"
#include "server/zor/upgrade/process/replication_steps.h"
#include "server/zor/upgrade/process/target_pools.h"

namespace zelc::zor::upgrade::process {

namespace {
namespace cfg = internal::cfg;
using wf::End;
using wf::IgnoreError;
constexpr const char* kCancelFromTarget = "PHASE:Cancel(FromTarget)";
}  // namespace

std::vector<wf::ObjectPtr> targetCancelObjects(const Provider& ucp, const Adapters& a, StepMaker& steps) {
  Kit k(steps);
  auto& w = *a.Workflow;
  const std::string kept = Exclude(KeptRunning());
  std::vector<wf::ObjectPtr> o;
  auto add = [&o](wf::ObjectPtr p) { o.push_back(std::move(p)); };

  add(w.Entry("PHASE:Cancel"));
  add(k.os("SetFirewall", {"block"}));
  add(k.os("SetShadowFileRecord", {"target"}));
  add(k.zor("PreserveTargetError", {}, {ucp}));
  // After a completed exchange the old source answers as "target"; when
  // the exchange was chosen but not made it still answers as "source"; a
  // reverted exchange or a source already shut down gets no request.
  // Without the exchange the source has shut down only once the target saw
  // it leave the network: until then it still holds its identity (its
  // hand-over failed, or the target stopped inside it) and rolls back too,
  // else it would stay with its services stopped beside a sealed target.
  // It may have left after all: then nothing answers, which is no failure.
  add(Value(cfg::NetRevert.For("target"))
          ->When("yes", w.Execute("target", kPoolSourceCancel, kCancelFromTarget),
                 k.net("RestoreInterfaces", {"target", "disable"})->With(IgnoreError()))
          ->When("no", Value(cfg::ParamNetSwap)
                           ->When("yes", Value(cfg::NetSwapFailed.For("target"))
                                             ->When("no", w.Execute("source", kPoolSourceCancel, kCancelFromTarget)))
                           ->When("no", w.CheckFor(kPoolTarget, kTargetSourceLeft, wf::COMPLETE)
                                            ->When("no", w.Execute("source", kPoolSourceCancel, kCancelFromTarget)
                                                             ->With(IgnoreError())))));
  add(k.service("StopAll", {"target", kept}));
  add(k.service("DisableAll", {"target", kept})->With(IgnoreError()));
  add(k.os("SetFirewall", {"target"}));
  add(Value(cfg::ParamLinkLocal)->When("yes", k.net("UnlockConfiguration")));
  // Authorization may have stayed off since the sessions were handed over:
  // a rolled-back target must not serve without it.
  add(k.quarnauth("EnableAuthorization"));
  add(End());
  return o;
}

Result<wf::Pool> poolTargetCancel(const Provider& ucp, const Adapters& a, StepMaker& steps) {
  return wf::CreatePool(kPoolTargetCancel, targetCancelObjects(ucp, a, steps));
}

PoolBuilders UpgradePools(std::shared_ptr<StepMaker> steps) {
  PoolBuilders b = SourcePools(steps);
  b.Target = [steps](Adapters a, const Provider& ucp) {
    ApplianceSteps appliance(a, *steps);
    ReplicationSteps local(a, ucp, appliance);
    return targetObjects(ucp, a, local);
  };
  b.TargetCancel = [steps](Adapters a, const Provider& ucp) {
    ApplianceSteps appliance(a, *steps);
    ReplicationSteps local(a, ucp, appliance);
    return targetCancelObjects(ucp, a, local);
  };
  return b;
}

}  // namespace zelc::zor::upgrade::process
