#include "server/zor/upgrade/orchestrator_engine.h"

#include "server/logger/logger.h"
#include "server/workflow/engine/engine.h"
#include "server/zor/externalcfg/externalcfg.h"
#include "server/zor/internal/adapter/adapter.h"
#include "server/zor/upgrade/process/process.h"

namespace zelc::zor::upgrade {
namespace {

namespace wc = workflow::controller;
using zelc::upgrade::progress::LocalizableMessage;

// The running state's reporter as the controller's progress reporter.
class ReporterBridge : public ProgressReporter {
 public:
  explicit ReporterBridge(std::shared_ptr<zelc::upgrade::progress::Reporter> r) : r_(std::move(r)) {}
  Status UpdateProgress(const Context& ctx, std::int64_t percent, std::optional<LocalizableMessage> msg) override {
    return r_->UpdateProgress(ctx, percent, std::move(msg));
  }

 private:
  std::shared_ptr<zelc::upgrade::progress::Reporter> r_;
};

class Engine : public zelc::upgrade::zor::UpgradeEngine {
 public:
  explicit Engine(std::shared_ptr<Controller> c) : c_(std::move(c)) {}

  void SetReporter(std::shared_ptr<zelc::upgrade::progress::Reporter> r) override {
    c_->SetReporter(r ? std::make_shared<ReporterBridge>(std::move(r)) : nullptr);
  }
  Status Execute(const Context& ctx, const std::string& label) override { return c_->Execute(ctx, "", label); }
  Status ExecuteCancel(const Context& ctx) override { return c_->ExecuteCancel(ctx); }
  void SetBreakpoints(zelc::upgrade::dataproviders::UpgradeContextProvider& store) override {
    c_->SetBreakpoints(store);
  }
  Status ResetEngine(const Context& ctx, const std::string& id) override { return c_->ResetEngine(ctx, id); }
  Status Connect(const Context& ctx, const std::string& pool, const std::string& label) override {
    return c_->Base()->SendEvent(ctx, wc::Event{.Op = "connect", .Peer = "", .Pool = pool, .Label = label});
  }
  std::string Pool() override { return c_->Pool(); }
  bool IsTargetPeer() override { return c_->IsTargetPeer(); }
  Context ExecCtx(const Context& ctx) override {
    return workflow::engine::WithExecCtx(
        ctx, workflow::engine::ExecuteContext{.Engine = c_->Base()->Engine, .State = {}, .Event = {}});
  }
  std::vector<std::string> PausePolicies(const Context& ctx) override {
    auto v = externalcfg::ParamPausePolicies.Load(ExecCtx(ctx));
    if (!v) {
      logger::WithCtxOpID(ctx).Warnf("Failed to load {}: {}", externalcfg::ParamPausePolicies.String(),
                                     v.error().Text());
      return {};
    }
    return *v;
  }
  void StorePausePolicies(const Context& ctx, const std::vector<std::string>& names) override {
    if (auto s = externalcfg::ParamPausePolicies.Store(ExecCtx(ctx), names); !s) {
      logger::WithCtxOpID(ctx).Warnf("Failed to store {}: {}", externalcfg::ParamPausePolicies.String(),
                                     s.error().Text());
    }
  }
  std::string SourceNetRevert(const Context& ctx) override {
    auto v = externalcfg::NetRevert.For(process::kPoolSource);
    v.load = nullptr;  // the stored value only
    auto got = v.Load(ExecCtx(ctx));
    return got ? *got : std::string();
  }
  std::string TargetTransfer(const Context& ctx) override {
    const Context bound = ExecCtx(ctx);
    // The target's part follows the source's: before this source began its
    // own Transfer there is nothing to ask the target.
    if (internal::adapter::getProcessProgress(bound, process::kPoolSource, {process::kSourceTransfer}, {}).empty()) {
      return "";
    }
    if (auto s = c_->Base()->SendEvent(bound, wc::Event{.Op = "sync", .Peer = "target", .Pool = "", .Label = ""});
        !s) {
      logger::WithCtxOpID(ctx).Warnf("The target could not be asked how the hand-over stands: {}", s.error().Text());
      return "unreachable";
    }
    const std::string p = internal::adapter::getProcessProgress(bound, process::kPoolTarget, {process::kTargetTransfer},
                                                                {process::kTargetTransferCompleted});
    if (p == process::kTargetTransferCompleted) return "completed";
    if (p == process::kTargetTransfer) return "running";
    return p == internal::adapter::kProgressInterrupted ? "interrupted" : "";
  }
  std::string SettleTargetTransfer(const Context& ctx, bool tookOver) override {
    auto log = logger::WithCtxOpID(ctx);
    const Context bound = ExecCtx(ctx);
    if (c_->Pool() != process::kPoolTarget) return "";
    // Begun, not ended, and nothing of the pool runs: the service stopped
    // inside it, and nothing resumes a phase the source started.
    if (internal::adapter::getProcessProgress(bound, process::kPoolTarget, {process::kTargetTransfer},
                                              {process::kTargetTransferCompleted}) !=
        internal::adapter::kProgressInterrupted) {
      return "";
    }
    const auto& def = c_->Base()->Process;
    const std::int64_t began = LastRun(def.Pool(process::kPoolTarget).Labels, process::kTargetTransfer);
    const std::int64_t handed = LastRun(def.Pool(process::kPoolTarget).Tags, process::kTargetTransferTakeOver);
    if (!tookOver || handed <= began) {
      log.Infof("The service stopped inside the target's part of the hand-over, before its orchestrator took over; "
                "the source's next request runs it anew");
      return "interrupted";
    }
    log.Infof("The service stopped inside the target's part of the hand-over after its orchestrator took over; "
              "the part counts as completed");
    // The label only reaches the part's end: bounded all the same, since
    // the service's start waits for it.
    auto [bounded, cancel] = WithTimeout(ctx, std::chrono::seconds(30));
    const Status s = c_->Execute(bounded, "", process::kTargetTransferTookOver);
    cancel();
    if (!s) {
      log.Errorf("The target's part of the hand-over could not be recorded as completed: {}", s.error().Text());
      return "interrupted";
    }
    return "completed";
  }
  void SetHooks(Hook cancelOnSource, Hook targetSwitchover) override {
    process::SetCancelHook(std::move(cancelOnSource));
    process::SetTargetSwitchoverHook(std::move(targetSwitchover));
  }

 private:
  // The number of the latest start of the target pool's object of that
  // label or tag, as this appliance recorded it; 0 when it never started.
  std::int64_t LastRun(const std::map<std::string, workflow::process::ObjectPtr>& by, const std::string& key) {
    auto o = by.find(key);
    if (o == by.end() || !o->second) return 0;
    auto st = c_->Base()->Engine->State();
    if (!st.Pools) return 0;
    auto p = st.Pools->find(process::kPoolTarget);
    if (p == st.Pools->end() || !p->second || !p->second->Events) return 0;
    auto evs = p->second->Events->find(o->second->ID);
    if (evs == p->second->Events->end()) return 0;
    std::int64_t last = 0;
    for (const auto& e : evs->second) {
      if (e.State.Code == workflow::process::RUN) last = std::max(last, e.ID);
    }
    return last;
  }

  std::shared_ptr<Controller> c_;
};

}  // namespace

std::shared_ptr<zelc::upgrade::zor::UpgradeEngine> NewOrchestratorEngine(std::shared_ptr<Controller> c) {
  return std::make_shared<Engine>(std::move(c));
}

}  // namespace zelc::zor::upgrade
