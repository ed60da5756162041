#include "server/zor/upgrade/controller.h"

#include "server/util/message/message.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <future>
#include <thread>

#include "quarnrt/bindings/type_converter.h"
#include "server/localization/localization.h"
#include "server/logger/logger.h"
#include "server/upgrade/progress/gojson.h"
#include "server/util/file/file.h"
#include "server/util/message/message.h"
#include "server/workflow/controller/adapter.h"
#include "server/workflow/engine/engine.h"
#include "server/workflow/env/env.h"
#include "server/zor/internal/adapter/adapter.h"
#include "server/zor/internal/cfg/catalogue.h"

namespace zelc::zor::upgrade {

namespace wf = workflow::process;
namespace engine = workflow::engine;
namespace wc = workflow::controller;
namespace file = util::file;
using internal::adapter::BareError;

namespace {

constexpr double kPreparedMiB = 10;

std::mutex& GlobalLock() {
  static std::mutex m;
  return m;
}
std::shared_ptr<Controller>& Global() {
  static std::shared_ptr<Controller> c;
  return c;
}

bool IsFrameworkError(const Error& err) { return err.Payload<quarn::bindings::StructurePayload>() != nullptr; }

double MiB(cfg::Bytes b) { return static_cast<double>(b.Value) / 1048576.0; }

}  // namespace

Controller::~Controller() {
  if (auto* h = SSH()) h->Stop();
  if (base_ && base_->Engine) {
    base_->Engine->Suspend();
    base_->Engine->Shutdown();
  }
}

transport::SSHHandler* Controller::SSH() const {
  if (!base_ || !base_->ExecuteTransport) return nullptr;
  return dynamic_cast<transport::SSHHandler*>(base_->ExecuteTransport->Handler.get());
}

void Controller::SetReporter(std::shared_ptr<ProgressReporter> r) {
  std::lock_guard l(reporterLock_);
  reporter_ = std::move(r);
}

std::shared_ptr<ProgressReporter> Controller::Reporter() const {
  std::lock_guard l(reporterLock_);
  return reporter_;
}

// ---- Driving ----

Status Controller::Execute(const Context& ctx, const std::string& pool, const std::string& label) {
  if (auto err = ctx.Err()) return Fail(*err);
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  auto eng = base_->Engine;
  std::thread watcher([&] {
    std::unique_lock l(mu);
    if (!ctx.Wait(cv, l, [&] { return done; })) {
      l.unlock();
      eng->Suspend();
    }
  });
  Status s = base_->SendEvent(ctx, wc::Event{.Op = "execute", .Peer = "", .Pool = pool, .Label = label});
  {
    std::lock_guard l(mu);
    done = true;
  }
  cv.notify_all();
  watcher.join();
  if (!s) return s;
  if (auto err = ctx.Err()) return Fail(*err);
  return Ok();
}

Status Controller::ExecuteCancel(const Context& ctx) {
  std::string name = base_->Engine->State().PoolName;
  std::string pool;
  for (const auto& p : base_->Process.Pools) {
    if (p.Name == name) pool = p.Name;
  }
  if (pool == process::kPoolSource) pool = process::kPoolSourceCancel;
  if (pool == process::kPoolTarget) pool = process::kPoolTargetCancel;
  return base_->SendEvent(ctx, wc::Event{.Op = "execute", .Peer = "", .Pool = pool, .Label = "PHASE:Cancel"});
}

bool Controller::IsTargetPeer() {
  auto st = base_->Engine->State();
  if (st.PoolName != process::kPoolTarget && st.PoolName != process::kPoolTargetCancel) return false;
  auto done = base_->Process.ObjectByTag(process::kPoolTarget, kTargetContractDone);
  if (!done || !st.Pools) return true;
  auto it = st.Pools->find(process::kPoolTarget);
  if (it == st.Pools->end() || !it->second || !it->second->Events) return true;
  auto evs = it->second->Events->find(done->ID);
  return evs == it->second->Events->end() || evs->second.empty();
}

void Controller::SetBreakpoints(zelc::upgrade::dataproviders::UpgradeContextProvider& ucp) {
  base_->SetActiveBreakpoints(ucp.Get().UpgradeParameters.BreakPoints);
}

std::string Controller::Pool() { return base_->Engine->State().PoolName; }

Status Controller::ResetEngine(const Context& ctx, const std::string& upgradeID) {
  return base_->ResetEngine(ctx, upgradeID);
}

void Controller::ShutdownEngine() {
  base_->Engine->Suspend();
  // A clean stop ends the control socket with the engine it serves; the
  // controller itself lives until the process ends.
  if (auto* l = base_->Control()) l->Stop();
}

void Controller::ReplicationProgress(const Context& ctx, const cfg::Cfg<cfg::Bytes>& variable, cfg::Bytes bytes) {
  auto log = logger::WithCtxOpID(ctx);
  if (auto s = variable.Store(ctx, bytes); !s) {
    log.Warnf("Failed to store {}: {}", variable.String(), s.error().Text());
    return;
  }
  auto db = cfg::DbReplDBRemainingReplicationSize.Load(ctx);
  auto files = cfg::DbReplFileRemainingReplicationSize.Load(ctx);
  if (!db || !files) return;
  if (MiB(*db) + MiB(*files) >= kPreparedMiB) return;
  auto end = cfg::ParamPreparationTimeEnd.Load(ctx);
  if (!end || *end != cfg::Time{}) return;
  if (auto s = cfg::ParamPreparationTimeEnd.Store(ctx, std::chrono::system_clock::now()); !s) {
    log.Warnf("Failed to store {}: {}", cfg::ParamPreparationTimeEnd.String(), s.error().Text());
  }
}

// ---- Engine hooks ----

void Controller::executeListener(const Context& ctx) {
  engine::ExecuteContext ec = engine::ExecCtx(ctx);
  const wf::Object* o = ec.Event.Object.get();
  if (o != nullptr && o->Name == "PHASE:Initialize" && o->SpecAs<wf::LabelSpec>() != nullptr) {
    if (auto s = cfg::ParamReportDir.Store(ctx, base_->ReportDirectory.Dir); !s) {
      logger::WithCtxOpID(ctx).Warnf("Failed to store {}: {}", cfg::ParamReportDir.String(), s.error().Text());
    }
  }
  if (o != nullptr && Reporter()) updateProgress(ctx, o, ec.Event.State.Code);
}

void Controller::updateProgress(const Context& ctx, const wf::Object* o, wf::StateCode code) {
  bool onEntry = false, onExit = false;
  if (o->Spec == nullptr || o->SpecAs<wf::LabelSpec>() != nullptr) {
    onEntry = onExit = true;
  } else if (o->SpecAs<wf::ActivitySpec>() != nullptr) {
    onEntry = code == wf::READY;
    onExit = code == wf::COMPLETE;
  }
  auto r = Reporter();
  if (!r) return;
  if (onEntry) {
    if (auto p = o->GetProgress()) reportProgress(ctx, *p, r);
  }
  if (onExit) {
    if (auto p = o->GetProgressOnExit()) reportProgress(ctx, *p, r);
  }
}

void Controller::reportProgress(const Context& ctx, const wf::ProgressSpec& p,
                                const std::shared_ptr<ProgressReporter>& r) {
  if (p.Message.empty()) {
    IgnoreError(r->UpdateProgress(ctx, p.Progress, std::nullopt));
    return;
  }
  std::vector<std::string> args;
  args.reserve(p.Args.size());
  for (const auto& read : p.Args) args.push_back(read ? read(ctx) : std::string());
  IgnoreError(r->UpdateProgress(ctx, p.Progress, localization::NewMessage(p.Message, args)));
}

// An event the peer never got (or whose answer could not be read): the peer
// reported nothing, so a bare error would leave the user no message at all.
constexpr util::message::Definition kPeerNotAnswering{"korvane.deployment.migration_upgrade.peer_not_answering.error",
                                                      "korvane.deployment.migration_upgrade.peer_not_answering.resolution"};

Error normalise(const Context& ctx, const wf::Object& o, std::string* outcome, const Error& err) {
  if (err.Is(ErrCanceled) || err.Is(ErrDeadlineExceeded)) return err;
  if (err.Payload<workflow::env::Error>() != nullptr) {
    *outcome = err.Text();
    return BareError();
  }
  if (IsFrameworkError(err)) return err;
  if (err.Is(wc::ErrNotDelivered)) {
    const auto* nd = err.Payload<wc::NotDelivered>();
    logger::WithCtxOpID(ctx).Errorf("The activity [{}] could not reach the peer {}: {}", wf::String(&o),
                                    nd ? nd->peer : std::string("?"), err.Text());
    return kPeerNotAnswering.Err();
  }
  if (!o.StringProperty(wc::kPropSendEventActivity).empty()) return BareError();
  logger::WithCtxOpID(ctx).Warnf("The activity [{}] failed with non-QUARN error: {}", wf::String(&o), err.Text());
  return err;
}

wf::ExecResult Controller::errorHandler(const Context& ctx, const wf::Object& o, const std::string& outcome,
                                        const Error& failure) {
  std::string out = outcome;
  std::optional<Error> err = normalise(ctx, o, &out, failure);
  std::any h = o.Property(process::kPropErrorHandler);
  if (const auto* handler = std::any_cast<process::ErrorHandler>(&h); handler && *handler && err) {
    wf::ExecResult r = (*handler)(ctx, o, out, *err);
    out = std::move(r.Outcome);
    err = std::move(r.Err);
  }
  if (err && o.StringProperty(process::kPropErrorTarget) == "yes") storeTargetError(ctx, *err);
  bool consumed = false;
  if (err && o.NextOnError == o.Next && !o.NextOnErrorWait) {
    std::any c = o.Property(process::kPropErrorToNotification);
    if (const auto* convert = std::any_cast<process::ErrorConversion>(&c); convert && *convert) {
      (*convert)(ctx, *err);
      consumed = true;
    }
  }
  if (err && !consumed) base_->ProcessEventError(o, *err);
  return {std::move(out), std::move(err)};
}

void Controller::storeTargetError(const Context& ctx, const Error& err) {
  namespace gojson = zelc::upgrade::progress::gojson;
  std::string text = gojson::Marshal(gojson::ErrorToJSON(IsFrameworkError(err) ? err : BareError()), false);
  cfg::ByteString bytes(text.begin(), text.end());
  if (auto s = cfg::ZorTargetError.Store(ctx, bytes); !s) {
    logger::WithCtxOpID(ctx).Errorf("Failed to store target error in the environment: {}", s.error().Text());
  }
}

// ---- Creation ----

// What the first half of the creation hands to the second.
struct PreparedController {
  std::shared_ptr<Controller> controller;
  std::shared_ptr<workflow::state::db::Store> store;
  wf::Process process;
  workflow::state::db::OpenResult opened;
  transport::GuestOps guest;
};

Result<std::shared_ptr<PreparedController>> prepareController(const Context& ctx, Provider ucp, ControllerConfig config) {
  auto store = config.Store ? config.Store
                            : workflow::state::db::NewFileStore({.Dir = kStateDir, .KeepLast = 3, .SingleInstance = true});
  // The store opens (reads or lays out its files; a first start leaves its
  // syncs to a thread of the store) while the process definition, which
  // needs nothing from it, is built. It is waited for before anything uses
  // it (the future's end waits too); without a thread to spare it opens
  // there instead.
  auto opening = std::async(std::launch::async | std::launch::deferred, [&] { return store->Open(ctx, ""); });

  auto base = std::make_shared<wc::Controller>();
  base->ReportDirectory = {.Dir = config.LogDir, .Link = "report", .Name = [](const std::string& id) { return id; }};
  auto c = std::make_shared<Controller>(base, ucp);
  // The hooks run on the engine's loop and activity tasks, which the
  // controller's destructor ends before anything else: they may refer to it
  // plainly (a strong reference taken there could end the controller on
  // its own loop).
  Controller* self = c.get();

  auto adapters = process::CreateAdapters(
      [self](const Context& ctx, const cfg::Cfg<cfg::Bytes>& v, cfg::Bytes b) { self->ReplicationProgress(ctx, v, b); });
  adapters.Workflow->EventSender = base.get();
  c->adapters_ = adapters;
  auto def = process::CreateProcess(ucp, adapters, config.Pools);
  workflow::state::db::OpenResult opened = opening.get();
  if (opened.Err) return Fail(*opened.Err);
  if (!def) return Fail(def.error());
  base->Process = *def;
  return std::make_shared<PreparedController>(
      PreparedController{c, std::move(store), std::move(*def), std::move(opened), std::move(config.Guest)});
}

namespace {

Result<std::shared_ptr<Controller>> startController(const Context& ctx, PreparedController& p) {
  std::shared_ptr<Controller> c = p.controller;
  Controller* self = c.get();
  const std::shared_ptr<wc::Controller>& base = c->Base();
  wc::Controller* ctl = base.get();

  auto eng = engine::CreateEngine(std::move(p.process), p.store, std::move(p.opened.State));
  eng->Listeners().Add(".processEvent", [ctl](const Context& ctx) { ctl->ProcessEventComplete(ctx); });
  eng->SetCheckpointFailureHandler([ctl](const Context&, const Error& err) { ctl->CheckpointFailed(err); });
  eng->Listeners().Add(".executeListener", [self](const Context& ctx) { self->executeListener(ctx); });
  eng->SetOptions(true, [self](const Context& ctx, const wf::Object& o, const std::string& out, const Error& err) {
    return self->errorHandler(ctx, o, out, err);
  });
  base->Engine = eng;

  std::weak_ptr<engine::Engine> weakEngine = eng;
  auto bind = [weakEngine](const Context& ctx) {
    return engine::WithExecCtx(ctx, engine::ExecuteContext{.Engine = weakEngine.lock(), .State = {}, .Event = {}});
  };
  base->ConnectTransport = transport::NewGuest(base.get(), std::move(p.guest), bind);
  auto ssh = transport::NewSSH(ctx, file::Name(process::kSSHDir, process::kSSHUpgradeKey),
                               file::Name(process::kSSHDir, process::kSSHKnownHosts), base.get());
  // On failure the controller's destructor ends the engine.
  if (!ssh) return Fail(ssh.error());
  (*ssh)->GetPeerAddress = [bind](const Context& ctx, const wc::Event& e) -> std::string {
    auto addr = cfg::NetAddress.For(e.Peer).Load(bind(ctx));
    if (!addr) {
      logger::WithCtxOpID(ctx).Errorf("Failed to load the address of {}: {}", e.Peer, addr.error().Text());
      return "";
    }
    return addr->Address.String();
  };
  base->ExecuteTransport = *ssh;
  c->SSH()->Start(ctx);
  IgnoreError(base->StartSocketListener(ctx, file::Name(kControlSocket)));

  std::string pool = eng->State().PoolName;
  for (const auto& p : eng->Process().Pools) {
    if (!pool.empty() && p.Name == pool) {
      eng->Resume(ctx, pool, nullptr);
      break;
    }
  }
  return c;
}

}  // namespace

Result<std::shared_ptr<Controller>> createController(const Context& ctx, Provider ucp, ControllerConfig config) {
  auto p = prepareController(ctx, std::move(ucp), std::move(config));
  if (!p) return Fail(p.error());
  return startController(ctx, **p);
}

Result<std::shared_ptr<PreparedController>> PrepareController(const Context& ctx, Provider ucp, ControllerConfig config) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Create ZOR upgrade controller");
  auto p = prepareController(ctx, std::move(ucp), std::move(config));
  if (!p) log.Errorf("Create ZOR upgrade controller failed: {}", p.error().Text());
  return p;
}

Status StartController(const Context& ctx, const std::shared_ptr<PreparedController>& prepared) {
  auto log = logger::WithCtxOpID(ctx);
  auto c = prepared ? startController(ctx, *prepared) : Fail("the controller was not prepared");
  {
    std::lock_guard l(GlobalLock());
    Global() = c ? *c : nullptr;
  }
  if (!c) {
    log.Errorf("Create ZOR upgrade controller failed: {}", c.error().Text());
    return Fail(c.error());
  }
  // The caller hands the controller to the orchestrator as its engine
  // (NewOrchestratorEngine, which adapts this controller).
  log.Info("Create ZOR upgrade controller completed");
  return Ok();
}

Status CreateController(const Context& ctx, Provider ucp, ControllerConfig config) {
  auto p = PrepareController(ctx, std::move(ucp), std::move(config));
  if (!p) {
    std::lock_guard l(GlobalLock());
    Global() = nullptr;
    return Fail(p.error());
  }
  return StartController(ctx, *p);
}

std::shared_ptr<Controller> GetController() {
  std::lock_guard l(GlobalLock());
  return Global();
}

}  // namespace zelc::zor::upgrade
