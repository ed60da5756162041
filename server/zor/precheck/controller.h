// The precheck controller: one private workflow engine per API task, over
// the task's own in-memory upgrade context, running one of the three
// precheck processes ("preCheck", "readiness", "populateSpec"). Its events
// are processed locally; its execution state goes to its kind's store,
// which keeps the last three finished executions; its reports go beside the
// service's log file.
//
//   auto c = precheck::GetFactory()->CreateController(ctx, {"preCheck", taskID, ucp});
//   if (!c) return ...;
//   auto s = (*c)->Connect(ctx, {"NotRunning", true}, "preCheck", "PHASE:Initialize");
//   s = (*c)->Execute(ctx, "PHASE:Validate");
//   (*c)->ShutdownEngine(ctx);                 // on every way out
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "server/upgrade/dataproviders/upgrade_context_provider.h"
#include "server/workflow/controller/controller.h"
#include "server/workflow/process/process.h"

namespace zelc::zor::precheck {

using Provider = std::shared_ptr<zelc::upgrade::dataproviders::UpgradeContextProvider>;

struct FactoryParams {
  std::string Name;    // "preCheck", "readiness" or "populateSpec"
  std::string TaskID;  // the API task's identifier
  Provider UpgradeContextProvider;
};

struct InitEnv {
  std::string ParamUpgradeStatus;
  bool RequiresSpec = true;
};

// The execution ID of a task ID: up to its first ":" when that colon is not
// the first character, else the whole ID.
std::string ExecutionID(const std::string& taskID);

// The directory of the reports (the service log file's, a fixed path that
// the root prefix goes in front of); empty: none.
void SetReportDir(std::string dir);

class Controller {
 public:
  explicit Controller(std::shared_ptr<workflow::controller::Controller> base) : base_(std::move(base)) {}
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Installs the two values and runs the pool's section at label.
  Status Connect(const Context& ctx, const InitEnv& env, const std::string& pool, const std::string& label);
  // Runs the current pool's section at label.
  Status Execute(const Context& ctx, const std::string& label);
  // ctx carrying this controller's engine as the workflow execute context.
  Context ExecCtx(const Context& ctx) const;
  void ShutdownEngine(const Context& ctx);

  const std::shared_ptr<workflow::controller::Controller>& Base() const { return base_; }

  // The engine's error handler.
  workflow::process::ExecResult errorHandler(const Context& ctx, const workflow::process::Object& o,
                                             const std::string& outcome, const Error& err);

 private:
  friend Result<std::shared_ptr<Controller>> createPrecheckController(const Context&, const FactoryParams&);
  std::shared_ptr<workflow::controller::Controller> base_;
  // The pools' steps may refer to the adapters: they live as long as the
  // controller.
  std::shared_ptr<const void> adapters_;
  bool shutdown_ = false;
};

Result<std::shared_ptr<Controller>> createPrecheckController(const Context& ctx, const FactoryParams& p);

class ControllerFactory {
 public:
  virtual ~ControllerFactory() = default;
  virtual Result<std::shared_ptr<Controller>> CreateController(const Context& ctx, const FactoryParams& p) = 0;
};

// The process-wide factory, swapped whole.
std::shared_ptr<ControllerFactory> GetFactory();
void SetFactory(std::shared_ptr<ControllerFactory> f);
std::shared_ptr<ControllerFactory> NewFactory();

// The store directory of a kind, under the root prefix; empty for an
// unknown name.
std::string StoreDir(const std::string& name);

}  // namespace zelc::zor::precheck
