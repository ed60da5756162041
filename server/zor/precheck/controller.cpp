#include "server/zor/precheck/controller.h"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "quarnrt/bindings/type_converter.h"
#include "server/logger/logger.h"
#include "server/util/file/file.h"
#include "server/workflow/engine/engine.h"
#include "server/workflow/env/env.h"
#include "server/workflow/state/db/db.h"
#include "server/zor/internal/adapter/adapter.h"
#include "server/zor/internal/cfg/catalogue.h"
#include "server/zor/precheck/process/process.h"

namespace zelc::zor::precheck {

namespace wf = workflow::process;
namespace wc = workflow::controller;
namespace engine = workflow::engine;
namespace cfg = internal::cfg;

namespace {

struct Kind {
  const char* storeDir;
  const char* reportPrefix;
};
const std::map<std::string, Kind>& kinds() {
  static const std::map<std::string, Kind> k = {
      {"preCheck", {"/storage/lifecycle/zelc/upgrade/db-precheck", "precheck"}},
      {"readiness", {"/storage/lifecycle/zelc/upgrade/db-readiness", "readiness"}},
      {"populateSpec", {"/storage/lifecycle/zelc/upgrade/db-populate-spec", "populate-spec"}},
  };
  return k;
}

std::mutex gMu;
std::string gReportDir;
std::shared_ptr<ControllerFactory> gFactory;
// One store per kind and root, shared by the controllers of that kind.
std::map<std::string, std::shared_ptr<workflow::state::db::Store>> gStores;

std::shared_ptr<workflow::state::db::Store> storeOf(const std::string& name) {
  const std::string dir = kinds().at(name).storeDir;
  std::lock_guard l(gMu);
  const std::string realDir = util::file::Name(dir);
  auto& s = gStores[realDir];
  if (!s) s = workflow::state::db::NewFileStore({.Dir = dir, .KeepLast = 3, .SingleInstance = false});
  return s;
}

bool isFrameworkError(const Error& err) { return err.Payload<quarn::bindings::StructurePayload>() != nullptr; }

class factory : public ControllerFactory {
 public:
  Result<std::shared_ptr<Controller>> CreateController(const Context& ctx, const FactoryParams& p) override;
};

}  // namespace

Result<std::shared_ptr<Controller>> createPrecheckController(const Context& ctx, const FactoryParams& p) {
  auto k = kinds().find(p.Name);
  if (k == kinds().end()) return Fail(fmt::format("unknown precheck kind {:?}", p.Name));
  const std::string execID = ExecutionID(p.TaskID);
  // The execution's folder is named after the task: an ID that names the
  // store itself or a folder outside it is refused before anything is
  // opened (opening removes the folder).
  if (auto s = workflow::state::db::CheckExecutionID(execID); !s) return Fail(s.error());
  if (p.TaskID.find('/') != std::string::npos || p.TaskID.find("..") != std::string::npos) {
    return Fail(fmt::format("invalid task ID: {}", p.TaskID));
  }
  auto store = storeOf(p.Name);
  auto opened = store->Open(ctx, execID);
  if (opened.Err) return Fail(*opened.Err);
  opened.State.ExternalID = p.TaskID;

  auto base = std::make_shared<wc::Controller>();
  std::string reportDir;
  {
    std::lock_guard l(gMu);
    reportDir = gReportDir;
  }
  const std::string prefix = k->second.reportPrefix;
  base->ReportDirectory = {.Dir = reportDir, .Link = "",
                           .Name = [prefix](const std::string& id) { return prefix + "-" + id; }};
  auto c = std::make_shared<Controller>(base);
  auto adapters = std::make_shared<process::Adapters>(process::CreateAdapters());
  adapters->Workflow->EventSender = base.get();
  c->adapters_ = adapters;
  auto def = process::CreateProcess(p.Name, p.UpgradeContextProvider, *adapters);
  if (!def) {
    IgnoreError(store->Close(ctx, opened.State));
    return Fail(def.error());
  }
  base->Process = *def;
  auto eng = engine::CreateEngine(*def, store, std::move(opened.State));
  wc::Controller* ctl = base.get();
  Controller* self = c.get();
  eng->Listeners().Add(".processEvent", [ctl](const Context& ctx) { ctl->ProcessEventComplete(ctx); });
  eng->SetCheckpointFailureHandler([ctl](const Context&, const Error& err) { ctl->CheckpointFailed(err); });
  eng->SetOptions(true, [self](const Context& ctx, const wf::Object& o, const std::string& out, const Error& err) {
    return self->errorHandler(ctx, o, out, err);
  });
  base->Engine = eng;
  return c;
}

namespace {

Result<std::shared_ptr<Controller>> factory::CreateController(const Context& ctx, const FactoryParams& p) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Create ZOR pre-check({}) controller", p.Name);
  auto c = createPrecheckController(ctx, p);
  if (!c) {
    log.Errorf("Create ZOR pre-check({}) controller failed", p.Name);
    return Fail(c.error());
  }
  log.Infof("Create ZOR pre-check({}) controller completed", p.Name);
  return c;
}

}  // namespace

std::string ExecutionID(const std::string& taskID) {
  auto colon = taskID.find(':');
  if (colon == std::string::npos || colon == 0) return taskID;
  return taskID.substr(0, colon);
}

void SetReportDir(std::string dir) {
  std::lock_guard l(gMu);
  gReportDir = std::move(dir);
}

std::string StoreDir(const std::string& name) {
  auto k = kinds().find(name);
  return k == kinds().end() ? "" : util::file::Name(k->second.storeDir);
}

std::shared_ptr<ControllerFactory> NewFactory() { return std::make_shared<factory>(); }

std::shared_ptr<ControllerFactory> GetFactory() {
  std::lock_guard l(gMu);
  if (!gFactory) gFactory = NewFactory();
  return gFactory;
}

void SetFactory(std::shared_ptr<ControllerFactory> f) {
  std::lock_guard l(gMu);
  gFactory = std::move(f);
}

Controller::~Controller() {
  if (!shutdown_ && base_ && base_->Engine) {
    base_->Engine->Suspend();
    base_->Engine->Shutdown();
  }
}

Status Controller::Connect(const Context& ctx, const InitEnv& env, const std::string& pool, const std::string& label) {
  auto eng = base_->Engine;
  std::weak_ptr<engine::Engine> weak = eng;
  const InitEnv values = env;
  eng->Listeners().Add(".initEnv", [weak, values](const Context& lctx) {
    auto log = logger::WithCtxOpID(lctx);
    if (auto s = cfg::ParamUpgradeStatus.Store(lctx, values.ParamUpgradeStatus); !s) {
      log.Errorf("Failed to store {}: {}", cfg::ParamUpgradeStatus.String(), s.error().Text());
    }
    if (!values.RequiresSpec) {
      if (auto s = cfg::ParamRequiresSpec.Store(lctx, std::string("no")); !s) {
        log.Errorf("Failed to store {}: {}", cfg::ParamRequiresSpec.String(), s.error().Text());
      }
    }
    if (auto e = weak.lock()) e->Listeners().Remove(".initEnv");
  });
  return base_->SendEvent(ctx, wc::Event{.Op = "connect", .Peer = "", .Pool = pool, .Label = label});
}

Status Controller::Execute(const Context& ctx, const std::string& label) {
  return base_->SendEvent(ctx, wc::Event{.Op = "execute", .Peer = "", .Pool = "", .Label = label});
}

Context Controller::ExecCtx(const Context& ctx) const {
  return engine::WithExecCtx(ctx, engine::ExecuteContext{.Engine = base_->Engine, .State = {}, .Event = {}});
}

void Controller::ShutdownEngine(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Controller.ShutdownEngine({})", base_->Process.Name);
  IgnoreError(base_->ResetEngine(ctx, ""));
  base_->Engine->Suspend();
  base_->Engine->Shutdown();
  shutdown_ = true;
  log.Infof("Controller.ShutdownEngine({}) completed", base_->Process.Name);
}

wf::ExecResult Controller::errorHandler(const Context& ctx, const wf::Object& o, const std::string& outcome,
                                        const Error& failure) {
  std::string out = outcome;
  std::optional<Error> err;
  if (failure.Is(ErrCanceled) || failure.Is(ErrDeadlineExceeded)) {
    err = failure;
  } else if (failure.Payload<workflow::env::Error>() != nullptr) {
    out = failure.Text();
    err = internal::adapter::BareError();
  } else if (isFrameworkError(failure)) {
    err = failure;
  } else if (!o.StringProperty(wc::kPropSendEventActivity).empty()) {
    err = internal::adapter::BareError();
  } else {
    logger::WithCtxOpID(ctx).Warnf("The activity [{}] failed with non-QUARN error: {}", wf::String(&o), failure.Text());
    err = failure;
  }
  if (err) base_->ProcessEventError(o, *err);
  return {std::move(out), std::move(err)};
}

}  // namespace zelc::zor::precheck
