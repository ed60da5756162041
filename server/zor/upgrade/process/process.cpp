/*
 * Builds the upgrade workflow: it binds each step adapter to the component behind it, checks that
 * the set is complete, and turns the caller's pool builders into one process of four pools.
 * CreateAdapters comes first, and its result goes to CreateProcess, which refuses to build
 * anything while CheckAdapters reports an unbound slot. The remaining functions supply options and
 * activities for workflow objects. Hooks and the telemetry collector live in one mutex-guarded,
 * process-wide store, and steps read them when they run rather than when pools are built, so they
 * may be installed after the process exists.
 */
#include "server/zor/upgrade/process/process.h"

#include <algorithm>
#include <mutex>

#include <fmt/ranges.h>

#include "server/component/certrefresh/certrefresh.h"
#include "server/component/coordination/wait.h"
#include "server/component/deployment/planning.h"
#include "server/component/dbreplication/dbreplication.h"
#include "server/component/fss/overrides.h"
#include "server/component/ndc/ndc.h"
#include "server/component/plomvar/plomvar.h"
#include "server/component/plugin/session_store.h"
#include "server/component/quarnauth/sessions.h"
#include "server/component/svcaccount/svcaccount.h"
#include "server/component/upgradeprecheck/upgradeprecheck.h"
#include "server/component/upgradeschedule/upgradeschedule.h"
#include "server/component/filereplication/filereplication.h"
#include "server/logger/logger.h"
#include "server/telemetry/telemetry.h"
#include "server/util/file/file.h"
#include "server/util/fss/fss.h"
#include "server/workflow/controller/controller.h"
#include "server/workflow/process/options.h"
#include "server/workflow/process/pool_builder.h"
#include "server/zor/internal/status/notifications.h"

namespace zelc::zor::upgrade::process {

namespace adapter = internal::adapter;

namespace {

// The mutex guards the three pointers, not the callables behind them. A null pointer means nothing
// is installed, and the pointed-to objects are const, so replacing one means swapping the pointer.
struct Hooks {
  std::mutex mu;
  std::shared_ptr<const Hook> cancel, targetSwitchover;
  std::shared_ptr<const TelemetryCollector> telemetry;
};

// A function-local static is constructed on first use, and C++ makes that thread-safe, so a setter
// works even if it is called during another unit's static initialisation.
Hooks& H() {
  static Hooks h;
  return h;
}

// Replaces a slot. An empty callable is stored as a null pointer, so passing one clears the slot.
// A caller that has already read the old value keeps its own reference and can finish with it.
template <class T>
void Swap(std::shared_ptr<const T>& slot, T value) {
  // Allocated before the lock is taken, so the critical section holds just the pointer exchange.
  auto next = value ? std::make_shared<const T>(std::move(value)) : nullptr;
  std::lock_guard l(H().mu);
  slot = std::move(next);
}

// Takes the slot by reference so that the pointer is copied under the lock. Passing it by value
// would copy it in the caller, unguarded, and race with Swap.
template <class T>
std::shared_ptr<const T> Read(const std::shared_ptr<const T>& slot) {
  std::lock_guard l(H().mu);
  return slot;
}

// Works on the caller's shared pointer with the mutex already released, so a slow hook blocks no
// other reader, and a hook may itself call a setter without deadlock. The shared reference keeps
// the callable alive if it is replaced during the call.
Status Call(const std::shared_ptr<const Hook>& h, const Context& ctx, const char* name) {
  // A pool resumed at start-up may reach a hook before the orchestrator has
  // installed it.
  if (!h || !*h) return Fail(fmt::format("the {} hook is not set", name));
  return (*h)(ctx);
}

// The upgrade's record as the analytics service takes it: the collector's
// JSON unchanged.
class upgradeRecord final : public telemetry::Record {
 public:
  // Copies the text, so the record does not depend on the lifetime of the collector's result.
  explicit upgradeRecord(const internal::cfg::RawJSON& r) : text_(r.Text) {}
  Result<std::string> MarshalJSON() const override { return text_; }
  std::string String() const override { return "reduced-downtime upgrade telemetry"; }

 private:
  std::string text_;
};

}  // namespace

// The service is created on the first call and shared by later ones. The record is a temporary
// that lasts until PushTelemetry returns.
Status SendTelemetry(const Context& ctx, const internal::cfg::RawJSON& record) {
  static const std::unique_ptr<telemetry::AnalyticsService> service = telemetry::NewAnalyticsService();
  return service->PushTelemetry(ctx, upgradeRecord(record), false);
}

// Creates new adapter objects on each call. The progress callback is copied into both the database
// and the file replication adapters, so it can receive reports from either.
Adapters CreateAdapters(ReplicationProgressFunc progress) {
  // File replication takes these joined paths, while the SSH adapter further down gets the
  // directory and key name separately.
  const std::string key = util::file::Name(kSSHDir, kSSHUpgradeKey);
  const std::string knownHosts = util::file::Name(kSSHDir, kSSHKnownHosts);
  Adapters a;
  a.Workflow = std::make_shared<workflow::controller::Adapter>();
  auto zor = std::make_shared<adapter::zorImpl>();
  zor->validate = [](const Context& ctx, const zelc::upgrade::datamodels::ValidationParams& p,
                     const adapter::PrecheckOptions& o) {
    component::upgradeprecheck::ValidationOptions vo;
    vo.IDs = o.IDs;
    vo.MaxConcurrency = o.MaxConcurrency;
    vo.ForcePrechecks = o.ForcePrechecks;
    vo.Perspective = o.Perspective;
    auto [result, err] = component::upgradeprecheck::Validate(ctx, vo, p);
    // Notifications are kept even when validation returned an error, so the caller gets both the
    // findings and the error.
    adapter::PrecheckFindings f;
    f.Executions.push_back(result.Notifications());
    f.Err = std::move(err);
    return f;
  };
  zor->waitForSchedule = [](const Context& ctx, const Provider& ucp) -> Status {
    // Must precede the dereference below, since the component takes the context itself and not the
    // provider.
    if (!ucp) return Fail("no upgrade context");
    return component::upgradeschedule::scheduleWaiter{}.WaitForSchedule(ctx, *ucp);
  };
  a.ZOR = zor;
  auto fss = std::make_shared<adapter::fssImpl>();
  fss->port.enabled = [](const Context& ctx, const std::string& name) { return util::fss::Enabled(ctx, name); };
  fss->port.getOverrides = component::fss::GetOverrides;
  fss->port.setOverrides = component::fss::SetOverrides;
  fss->port.applyOverrides = component::fss::ApplyOverrides;
  a.FSS = fss;
  auto db = std::make_shared<adapter::dbReplicationImpl>();
  db->monitor = component::dbreplication::NewMonitor();
  db->updateProgress = progress;
  a.DBReplication = db;
  a.DBUpgrade = std::make_shared<adapter::dbupgradeImpl>();
  a.Deployment = adapter::NewDeployment();
  a.EnvoyProxy = adapter::NewEnvoyProxy();
  auto files = std::make_shared<adapter::fileReplicationImpl>();
  files->sshPrivateKey = key;
  files->sshKnownHosts = knownHosts;
  // Stored for the target pool, whose directory step roots it itself.
  files->tempDir = kTempDir;
  files->updateProgress = progress;
  files->replicator = component::filereplication::NewReplicator();
  a.FileReplication = files;
  // Lets the database adapter hold flushes on the same replicator the file adapter uses. The
  // capture copies the pointer as it is now, so this line has to stay after the replicator is
  // assigned.
  db->holdFileFlush = [r = files->replicator] { return r->HoldFlush(); };
  a.HA = adapter::NewHA();
  auto ndc = std::make_shared<adapter::ndcImpl>();
  ndc->refresher = component::ndc::Service();
  a.NDC = ndc;
  a.Network = adapter::NewNetwork();
  auto swap = std::make_shared<adapter::netSwapAdapter>();
  swap->wait = component::coordination::NewWait("NetConfig Swap", std::chrono::seconds(180));
  a.NetworkSwap = swap;
  a.CADRIX = adapter::NewCADRIX();
  a.NTP = adapter::NewNTP();
  a.Appliance = adapter::NewAppliance();
  a.PatchRunner = adapter::NewPatchRunner();
  auto plugin = std::make_shared<adapter::pluginImpl>();
  plugin->sessionReadFromFile = [](const Context& ctx, const std::string& expiry) {
    // The session store is looked up at each call, not when the adapter is bound.
    return component::plugin::Sessions()->ReadFromFile(ctx, expiry);
  };
  plugin->registerPlugin = RegisterPlugin;
  a.Plugin = plugin;
  a.Service = adapter::NewService();
  auto svcaccount = std::make_shared<adapter::svcaccountImpl>();
  svcaccount->supported = component::svcaccount::Supported;
  svcaccount->recreateIfNeeded = component::svcaccount::RecreateIfNeeded;
  svcaccount->reload = component::svcaccount::Reload;
  svcaccount->clearFiles = component::svcaccount::ClearFiles;
  a.ServiceAccount = svcaccount;
  // The SSH component roots its paths itself.
  auto ssh = std::make_shared<adapter::sshImpl>();
  ssh->sshDir = kSSHDir;
  ssh->sshUpgradeKey = kSSHUpgradeKey;
  a.SSH = ssh;
  a.UpgradeRepo = adapter::NewUpgradeRepo();
  a.KR = adapter::NewKR();
  auto vm = std::make_shared<adapter::vmImpl>();
  vm->ops = adapter::VMComponentOps();
  a.VM = vm;
  auto quarnAuth = std::make_shared<adapter::quarnAuthImpl>();
  quarnAuth->getSessions = component::quarnauth::GetSessions;
  a.QUARNAuth = quarnAuth;
  auto telemetry = std::make_shared<adapter::telemetryImpl>();
  telemetry->send = SendTelemetry;
  a.Telemetry = telemetry;
  auto plomvar = std::make_shared<adapter::plomVarImpl>();
  plomvar->setUpgradeInProgress = component::plomvar::SetUpgradeInProgress;
  plomvar->setUpgradeCompleted = component::plomvar::SetUpgradeCompleted;
  plomvar->recordUpgradeHistory = [](const Context& ctx, const adapter::Provider& ucp, const std::string& source) {
    // The explicit Status gives both branches of the conditional a common type; the null test
    // again guards the dereference.
    return ucp ? component::plomvar::RecordUpgradeHistory(ctx, *ucp, source) : Status(Fail("no upgrade context"));
  };
  a.PlomVar = plomvar;
  a.Operator = std::make_shared<adapter::operatorImpl>();
  auto dir = std::make_shared<adapter::mirvo>();
  dir->resetMode = component::svcaccount::ResetMode;
  a.Mirvo = dir;
  auto fill = std::make_shared<adapter::autoPopulationImpl>();
  fill->getSourceDeploymentSize = component::deployment::GetSourceDeploymentSize;
  fill->getTargetDeploymentSize = component::deployment::GetTargetVMResourcesWithValidation;
  fill->ops = adapter::VMComponentOps();
  fill->placement = adapter::PlacementComponentOps();
  a.AutoPopulation = fill;
  return a;
}

// Names of slots allowed to be unbound. While the list is empty, CheckAdapters treats each unbound
// slot as an error.
const std::vector<std::string>& PendingSlots() {
  static const std::vector<std::string> v;
  return v;
}

// Sorts unbound slots into tolerated and fatal ones. If slots A and B are unbound and just B is
// listed in PendingSlots, B is logged as a warning and the call fails naming A. All fatal names
// are gathered first, so one failure shows the whole gap.
Status CheckAdapters(const Adapters& adapters) {
  std::vector<std::string> unbound, pending;
  const auto& later = PendingSlots();
  for (const auto& s : adapter::Slots(adapters)) {
    if (s.Bound) continue;
    (std::find(later.begin(), later.end(), s.Name) != later.end() ? pending : unbound).push_back(s.Name);
  }
  if (!pending.empty()) {
    logger::Process().Warnf("Upgrade steps without their component yet (they fail when run): {}",
                            fmt::join(pending, ", "));
  }
  if (!unbound.empty()) return Fail(fmt::format("upgrade adapters left unbound: {}", fmt::join(unbound, ", ")));
  return Ok();
}

// Returns either a complete process or the first error, never a partial set of pools. Builders
// receive the adapters by reference, after the check has passed.
Result<wf::Process> CreateProcess(const Provider& ucp, const Adapters& adapters, const PoolBuilders& builders) {
  if (auto s = CheckAdapters(adapters); !s) return Fail(s.error());
  auto build = [&](const char* name, const PoolBuilder& b) -> Result<wf::Pool> {
    std::vector<wf::ObjectPtr> objects;
    // A missing builder is not an error here: the pool is then created from an empty object list.
    if (b) objects = b(adapters, ucp);
    auto pool = wf::CreatePool(name, std::move(objects));
    // Adds the pool's name, since the callers below pass the error on unchanged.
    if (!pool) return Fail(Error::Wrap(pool.error(), fmt::format("pool {}", name)));
    return pool;
  };
  auto source = build(kPoolSource, builders.Source);
  if (!source) return Fail(source.error());
  // Pools are built in a different order from the one they are stored in. If both the
  // source-cancel and target pools are faulty, the source-cancel error is the one returned.
  auto sourceCancel = build(kPoolSourceCancel, builders.SourceCancel);
  if (!sourceCancel) return Fail(sourceCancel.error());
  auto target = build(kPoolTarget, builders.Target);
  if (!target) return Fail(target.error());
  auto targetCancel = build(kPoolTargetCancel, builders.TargetCancel);
  if (!targetCancel) return Fail(targetCancel.error());
  wf::Process p;
  p.Name = kProcessName;
  // Moved in one by one: a braced list would copy every pool's indexes.
  p.Pools.reserve(4);
  p.Pools.push_back(std::move(*source));
  p.Pools.push_back(std::move(*target));
  p.Pools.push_back(std::move(*sourceCancel));
  p.Pools.push_back(std::move(*targetCancel));
  return p;
}

// Makes an object's failure non-fatal through IgnoreError and attaches a converter that turns the
// error into notifications of the given kind. Kind and provider are captured by value because the
// converter outlives this call, and they are copied again per object so one option can be applied
// to several.
wf::Option ConvertErrorTo(std::string kind, Provider ucp) {
  return [kind = std::move(kind), ucp = std::move(ucp)](wf::Object& o) {
    wf::IgnoreError()(o);
    ErrorConversion convert = [kind, ucp](const Context& ctx, const Error& err) {
      auto w = internal::status::ErrorToNotifications(err, kind);
      // Without a provider there is no status to update, and the notifications are dropped.
      if (ucp) internal::status::UpdateStatus(ctx, &w, *ucp, false);
    };
    o.AddProperty(kPropErrorToNotification, std::move(convert));
  };
}

// Attaches just the handler. Unlike ConvertErrorTo, it does not apply IgnoreError.
wf::Option TranslateError(ErrorHandler handler) {
  return [handler = std::move(handler)](wf::Object& o) { o.AddProperty(kPropErrorHandler, handler); };
}

// The property key belongs to the workflow controller, not to this namespace.
wf::Option Breakpoint(std::string name) {
  return [name = std::move(name)](wf::Object& o) { o.AddProperty(workflow::controller::kPropBreakpoint, name); };
}

wf::Option TargetError() {
  return [](wf::Object& o) { o.AddProperty(kPropErrorTarget, std::string("yes")); };
}

// The pause happens when the activity runs, not when it is created: wait(5000) sleeps five seconds
// at that point. An error from Sleep becomes the activity's error.
wf::ObjectPtr wait(std::int64_t milliseconds) {
  auto run = [milliseconds](const Context& ctx) -> wf::ExecResult {
    if (auto err = ctx.Sleep(std::chrono::milliseconds(milliseconds))) return {"", *err};
    return {};
  };
  return wf::Activity(run, "wait");
}

// Fetches the hook at run time, so the activity can be placed in a pool before SetCancelHook is
// called. If the hook is still missing by then, the activity fails with the error from Call.
wf::ObjectPtr startCancelOnSource(Provider) {
  auto run = [](const Context& ctx) -> wf::ExecResult {
    auto log = logger::WithCtxOpID(ctx);
    log.Info("Start cancel on source.");
    if (auto s = CallCancelHook(ctx); !s) {
      log.Error("Failed to start cancel on source");
      return {"", s.error()};
    }
    return {};
  };
  return wf::Activity(run, "StartCancelOnSource");
}

void SetCancelHook(Hook h) { Swap(H().cancel, std::move(h)); }
void SetTargetSwitchoverHook(Hook h) { Swap(H().targetSwitchover, std::move(h)); }
Status CallCancelHook(const Context& ctx) { return Call(Read(H().cancel), ctx, "cancel"); }
Status CallTargetSwitchoverHook(const Context& ctx) {
  return Call(Read(H().targetSwitchover), ctx, "target-switchover");
}

void SetTelemetryCollector(TelemetryCollector c) { Swap(H().telemetry, std::move(c)); }
// Returns a copy, which is empty when nothing is installed, so callers must test it before calling
// it.
TelemetryCollector GetTelemetryCollector() {
  auto c = Read(H().telemetry);
  return c ? *c : TelemetryCollector{};
}

// Gives a stable callable to bind early. Each run looks up the current collector, so one installed
// or replaced after binding is still picked up, and a missing one yields an error instead of a
// call on an empty function.
TelemetryCollector collectorAtRun() {
  return [](const Context& ctx, const zelc::upgrade::datamodels::UpgradeContext& uc) -> Result<internal::cfg::RawJSON> {
    auto c = GetTelemetryCollector();
    if (!c) return Fail("no telemetry collector is set");
    return c(ctx, uc);
  };
}

}  // namespace zelc::zor::upgrade::process
