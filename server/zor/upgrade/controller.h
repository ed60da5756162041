// The upgrade controller: the one object through which the service drives
// the workflow engine of the reduced-downtime upgrade. At start-up it opens
// the persisted execution, assembles the process "ZOR", wires the engine's
// listeners and error handler, creates the two peer transports, starts the
// receiver and the control socket, and resumes the pool that was running.
//
//   if (auto s = upgrade::CreateController(ctx, ucp, config); !s) return s;   // fatal
//   auto c = upgrade::GetController();
//   c->SetReporter(reporter);                     // the running state's progress
//   c->ResetEngine(ctx, uc.UUID);
//   c->Execute(ctx, "", "PHASE:Stage");           // waits for the label
//   c->ShutdownEngine();                          // at service stop
//
// Failures of steps reach callers in the form the rest of the system
// expects: a step's environment error becomes its outcome text and a bare
// error, a failure of a step that sent an event becomes a bare error (the
// peer reported the real one), framework errors pass unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "quarnrt/bindings/localizable_message.h"
#include "server/upgrade/dataproviders/upgrade_context_provider.h"
#include "server/workflow/controller/controller.h"
#include "server/workflow/state/db/db.h"
#include "server/zor/internal/cfg/cfg.h"
#include "server/zor/upgrade/process/process.h"
#include "server/zor/upgrade/transport/transport.h"

namespace zelc::zor::upgrade {

namespace cfg = internal::cfg;
using Provider = process::Provider;

inline constexpr const char* kStateDir = "/storage/lifecycle/zelc/upgrade/db";
inline constexpr const char* kControlSocket = "/var/run/tarvik-zelc/zor/upgrade/zelc.sock";
inline constexpr const char* kTargetContractDone = "PHASE:Contract(Done)";

class ProgressReporter {
 public:
  virtual ~ProgressReporter() = default;
  virtual Status UpdateProgress(const Context& ctx, std::int64_t percent,
                                std::optional<quarn::bindings::LocalizableMessage> msg) = 0;
};

// What creation takes from the service host.
struct ControllerConfig {
  process::PoolBuilders Pools;
  transport::GuestOps Guest;
  // The directory of the service's log file: reports go below it.
  std::string LogDir;
  // None: the file store under kStateDir (keep 3, one execution).
  std::shared_ptr<workflow::state::db::Store> Store;
};

// The first half of a creation (PrepareController).
struct PreparedController;

// The service's guest operations for ControllerConfig::Guest: the VM
// component's, in the VM the upgrade stored for the peer.
transport::GuestOps VMGuestOps();

class Controller : public std::enable_shared_from_this<Controller> {
 public:
  Controller(std::shared_ptr<workflow::controller::Controller> base, Provider ucp)
      : base_(std::move(base)), ucp_(std::move(ucp)) {}
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Runs one label on this appliance and waits for it; cancelling ctx
  // suspends the engine.
  Status Execute(const Context& ctx, const std::string& pool, const std::string& label);
  // "PHASE:Cancel" in the cancel pool of the active pool.
  Status ExecuteCancel(const Context& ctx);
  // This appliance is the target and has not finished the contract phase.
  bool IsTargetPeer();
  void SetBreakpoints(zelc::upgrade::dataproviders::UpgradeContextProvider& ucp);
  // The replication adapters' callback: stores the remaining bytes and
  // records the first moment less than 10 MiB were left.
  void ReplicationProgress(const Context& ctx, const cfg::Cfg<cfg::Bytes>& variable, cfg::Bytes bytes);
  std::string Pool();
  Status ResetEngine(const Context& ctx, const std::string& upgradeID);
  void ShutdownEngine();

  // Swapped whole: the engine's listener sees the old or the new one.
  void SetReporter(std::shared_ptr<ProgressReporter> r);
  std::shared_ptr<ProgressReporter> Reporter() const;

  const std::shared_ptr<workflow::controller::Controller>& Base() const { return base_; }
  transport::SSHHandler* SSH() const;

  // The engine's hooks.
  void executeListener(const Context& ctx);
  workflow::process::ExecResult errorHandler(const Context& ctx, const workflow::process::Object& o,
                                             const std::string& outcome, const Error& err);

 private:
  friend Result<std::shared_ptr<PreparedController>> prepareController(const Context&, Provider, ControllerConfig);
  void updateProgress(const Context& ctx, const workflow::process::Object* o, workflow::process::StateCode code);
  void reportProgress(const Context& ctx, const workflow::process::ProgressSpec& p,
                      const std::shared_ptr<ProgressReporter>& r);
  void storeTargetError(const Context& ctx, const Error& err);

  std::shared_ptr<workflow::controller::Controller> base_;
  Provider ucp_;
  // The pools' steps refer to the adapters: they live as long as the
  // process does.
  process::Adapters adapters_;
  mutable std::mutex reporterLock_;
  std::shared_ptr<ProgressReporter> reporter_;
};

// Builds the controller and keeps it process-wide (nothing kept on
// failure); logs "Create ZOR upgrade controller" and its end.
Status CreateController(const Context& ctx, Provider ucp, ControllerConfig config);
// CreateController in two halves, for a start-up that makes the first
// beside its other steps. The first needs nothing else of the service and
// starts nothing: the persisted execution opened, the process assembled
// (logs the start and a failure). The second creates the engine over them,
// the transports, the receiver and the control socket, resumes the pool
// that was running, and keeps the controller as CreateController does.
// Handing it to the orchestrator as its engine (NewOrchestratorEngine of
// orchestrator_engine.h) is the caller's step.
Result<std::shared_ptr<PreparedController>> PrepareController(const Context& ctx, Provider ucp,
                                                              ControllerConfig config);
Status StartController(const Context& ctx, const std::shared_ptr<PreparedController>& prepared);
std::shared_ptr<Controller> GetController();
Result<std::shared_ptr<Controller>> createController(const Context& ctx, Provider ucp, ControllerConfig config);
Result<std::shared_ptr<PreparedController>> prepareController(const Context& ctx, Provider ucp, ControllerConfig config);

// The failure forms of the error handler.
Error normalise(const Context& ctx, const workflow::process::Object& o, std::string* outcome, const Error& err);

}  // namespace zelc::zor::upgrade
