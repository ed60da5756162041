// Assembly of the upgrade process "ZOR": the adapter set every pool uses,
// the four pools in their fixed order, and the options and small steps the
// pool builders share.
//
//   auto adapters = process::CreateAdapters(progress);
//   auto zor = process::CreateProcess(ucp, adapters, builders);   // name "ZOR", four pools
//   Activity(run, "net.Notify")->With(process::ConvertErrorTo("Warning", ucp), process::TargetError());
//
// The engine identifies steps by their position in a pool, so a persisted
// execution resumes correctly only on pools built in the same order: the
// builders must be deterministic.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "server/upgrade/dataproviders/upgrade_context_provider.h"
#include "server/workflow/engine/engine.h"
#include "server/workflow/process/process.h"
#include "server/zor/internal/adapter/adapter.h"
#include "server/zor/internal/cfg/cfg.h"

namespace zelc::zor::upgrade::process {

namespace wf = workflow::process;
using internal::adapter::Adapters;
using internal::adapter::ReplicationProgressFunc;
using Provider = std::shared_ptr<zelc::upgrade::dataproviders::UpgradeContextProvider>;

inline constexpr const char* kProcessName = "ZOR";
inline constexpr const char* kPoolSource = "source";
inline constexpr const char* kPoolTarget = "target";
inline constexpr const char* kPoolSourceCancel = "sourceCancel";
inline constexpr const char* kPoolTargetCancel = "targetCancel";
// The source's part of the hand-over; the target's, and the tag of its end.
inline constexpr const char* kSourceTransfer = "Transfer";
// The copy of the upgrade context to the target before the hand-over.
inline constexpr const char* kSourceTransferContext = "Transfer.Context";
inline constexpr const char* kTargetTransfer = "PHASE:SourceSwitchover(Transfer)";
inline constexpr const char* kTargetTransferCompleted = "PHASE:SourceSwitchover(Transfer.Completed)";
// The target's step in it that hands the run to its own orchestrator, and
// the label that records the part as ended once that took over (for a
// target started again inside it).
inline constexpr const char* kTargetTransferTakeOver = "PHASE:SourceSwitchover(Transfer.TakeOver)";
inline constexpr const char* kTargetTransferTookOver = "PHASE:SourceSwitchover(Transfer.TookOver)";
// The target's wait for the source to leave the network (completed: it left).
inline constexpr const char* kTargetSourceLeft = "WaitSourceUnreachable(os.WaitHostUnreachable)";

// Step properties read by the upgrade controller's error handler.
inline constexpr const char* kPropErrorToNotification = "ZOR.ErrorToNotification";
inline constexpr const char* kPropErrorHandler = "ZOR.ErrorHandler";
inline constexpr const char* kPropErrorTarget = "ZOR.ErrorTarget";

// The value types of those properties.
using ErrorConversion = std::function<void(const Context&, const Error&)>;
using ErrorHandler = workflow::engine::ExecErrorHandler;

// The fixed paths of the upgrade's SSH trust and temporary files.
inline constexpr const char* kSSHDir = "/storage/lifecycle/zelc/.ssh";
inline constexpr const char* kSSHUpgradeKey = "id_ecdsa";
inline constexpr const char* kSSHKnownHosts = "known_hosts";
inline constexpr const char* kTempDir = "/storage/lifecycle/zelc/.tmpfiles";

// The adapter set with its shared state; the workflow adapter's event
// sender is set later by the upgrade controller.
Adapters CreateAdapters(ReplicationProgressFunc progress);
// Bindings of CreateAdapters. The telemetry adapter's send: the record
// pushed to the local analytics service once, its failure returned.
Status SendTelemetry(const Context& ctx, const internal::cfg::RawJSON& record);
// The plugin adapter's registration: the web-client plug-in's extension
// record over a pooled token session; a record there that cannot be
// updated is logged and is no error.
Status RegisterPlugin(const Context& ctx);

// A pool builder: the objects of one pool, from its own copy of the set.
using PoolBuilder = std::function<std::vector<wf::ObjectPtr>(Adapters, const Provider&)>;
struct PoolBuilders {
  PoolBuilder Source, SourceCancel, Target, TargetCancel;
};

// The assembly check: fails naming every adapter the set lacks and every
// slot of its adapters (internal::adapter::Slots) left unbound, apart from
// the pending ones, which are only logged.
Status CheckAdapters(const Adapters& adapters);
// The slots whose components are still to come: unbound, their steps fail
// when run, and the service starts all the same.
const std::vector<std::string>& PendingSlots();

// Builds source, source cancel, target and target cancel, in this order,
// and lists them as source, target, sourceCancel, targetCancel. A builder
// left unset gives an empty pool. Fails when the adapter set does not pass
// CheckAdapters or a pool is malformed.
Result<wf::Process> CreateProcess(const Provider& ucp, const Adapters& adapters, const PoolBuilders& builders);

// Options of the pool builders.
// The failure does not stop the pool and becomes notifications of the kind
// ("Info", "Warning", "Error") in the upgrade context.
wf::Option ConvertErrorTo(std::string kind, Provider ucp);
wf::Option TranslateError(ErrorHandler handler);
wf::Option Breakpoint(std::string name);
// The failure is also stored in "zor.TargetError" for the peer.
wf::Option TargetError();

// Steps of the pool builders.
// "wait": sleeps for the milliseconds (ends early, failing, on cancellation).
wf::ObjectPtr wait(std::int64_t milliseconds);
// "StartCancelOnSource": calls the cancel hook.
wf::ObjectPtr startCancelOnSource(Provider ucp);
using internal::cfg::HasValue;
using internal::cfg::HasValues;

// Process-wide hooks, set from outside at start-up and swapped whole: a
// reader sees the old or the new function. An unset hook fails when called.
using Hook = std::function<Status(const Context&)>;
void SetCancelHook(Hook h);
void SetTargetSwitchoverHook(Hook h);
Status CallCancelHook(const Context& ctx);
Status CallTargetSwitchoverHook(const Context& ctx);

// The telemetry collector: the record of the run for the upgrade context.
using TelemetryCollector =
    std::function<Result<internal::cfg::RawJSON>(const Context&, const zelc::upgrade::datamodels::UpgradeContext&)>;
void SetTelemetryCollector(TelemetryCollector c);
// Empty when none was set.
TelemetryCollector GetTelemetryCollector();
// The telemetry step's record builder: calls the collector set when the
// step runs (none set: fails, and the step sends nothing).
TelemetryCollector collectorAtRun();

}  // namespace zelc::zor::upgrade::process
