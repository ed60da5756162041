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
  void SetHooks(Hook cancelOnSource, Hook targetSwitchover) override {
    process::SetCancelHook(std::move(cancelOnSource));
    process::SetTargetSwitchoverHook(std::move(targetSwitchover));
  }

 private:
  std::shared_ptr<Controller> c_;
};

}  // namespace

std::shared_ptr<zelc::upgrade::zor::UpgradeEngine> NewOrchestratorEngine(std::shared_ptr<Controller> c) {
  return std::make_shared<Engine>(std::move(c));
}

}  // namespace zelc::zor::upgrade
