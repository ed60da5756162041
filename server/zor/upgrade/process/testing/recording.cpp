#include "server/zor/upgrade/process/testing/recording.h"

#include <algorithm>

#include "server/zor/internal/adapter/adapter.h"
#include "server/zor/internal/cfg/catalogue.h"

namespace zelc::zor::upgrade::process::testing {

namespace cfg = internal::cfg;

void Log::Add(std::string name) {
  {
    std::lock_guard l(mu_);
    names_.push_back(std::move(name));
  }
  cv_.notify_all();
}

std::vector<std::string> Log::Names() const {
  std::lock_guard l(mu_);
  return names_;
}

std::vector<std::string> Log::From(const std::string& from) const {
  std::lock_guard l(mu_);
  auto it = std::find(names_.begin(), names_.end(), from);
  return {it, names_.end()};
}

std::size_t Log::Count(const std::string& name) const {
  std::lock_guard l(mu_);
  return static_cast<std::size_t>(std::count(names_.begin(), names_.end(), name));
}

bool Log::WaitFor(const std::string& name, std::size_t count) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, kEventTimeout, [&] {
    return static_cast<std::size_t>(std::count(names_.begin(), names_.end(), name)) >= count;
  });
}

void Log::Clear() {
  std::lock_guard l(mu_);
  names_.clear();
}

Body Outcome(std::string outcome) {
  return [outcome](const Context&) { return wf::ExecResult{outcome, std::nullopt}; };
}

Body Failure(std::string outcome) {
  return [outcome](const Context&) { return wf::ExecResult{outcome, internal::adapter::BareError()}; };
}

Body FailureWith(Error err) {
  return [err](const Context&) { return wf::ExecResult{"", err}; };
}

Body InTurn(std::vector<Body> bodies) {
  auto state = std::make_shared<std::pair<std::mutex, std::size_t>>();
  return [state, bodies](const Context& ctx) -> wf::ExecResult {
    std::size_t i;
    {
      std::lock_guard l(state->first);
      i = std::min(state->second++, bodies.size() - 1);
    }
    return bodies[i](ctx);
  };
}

RecordingSteps::RecordingSteps(std::shared_ptr<Log> log, std::string tag) : log_(std::move(log)), tag_(std::move(tag)) {}

wf::ObjectPtr RecordingSteps::Make(const StepRequest& r) {
  {
    std::lock_guard l(mu_);
    requests_.push_back(r);
  }
  std::string name = r.Name(), step = r.Step();
  auto run = [this, name, step](const Context& ctx) -> wf::ExecResult {
    log_->Add(tag_ + name);
    Body b = find(name, step);
    return b ? b(ctx) : wf::ExecResult{};
  };
  return internal::adapter::NewStep(r.Prefix, r.Method, r.Params, run);
}

void RecordingSteps::On(const std::string& name, Body body) {
  std::lock_guard l(mu_);
  scripts_[name] = std::move(body);
}

std::vector<StepRequest> RecordingSteps::Requests() const {
  std::lock_guard l(mu_);
  return requests_;
}

Body RecordingSteps::find(const std::string& name, const std::string& step) const {
  std::lock_guard l(mu_);
  if (auto it = scripts_.find(name); it != scripts_.end()) return it->second;
  if (auto it = scripts_.find(step); it != scripts_.end()) return it->second;
  return nullptr;
}

void FakeSwap::Install(RecordingSteps& steps) {
  steps.On("netSwap.Start", [this](const Context& ctx) { return start(ctx); });
  steps.On("netSwap.Complete", [this](const Context& ctx) { return complete(ctx); });
  steps.On("netSwap.WaitAck", [this](const Context& ctx) { return waitAck(ctx); });
  steps.On("netSwap.Failed", Failure());
}

void FakeSwap::Advance(std::chrono::seconds d) {
  {
    std::lock_guard l(mu_);
    now_ += d;
  }
  cv_.notify_all();
}

bool FakeSwap::WaitReady() const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, kEventTimeout, [&] { return ready_; });
}

wf::ExecResult FakeSwap::start(const Context& ctx) {
  if (auto s = cfg::NetSwapComplete.Store(ctx, "no"); !s) return {"", s.error()};
  std::lock_guard l(mu_);
  armed_ = true;
  ready_ = acked_ = false;
  return {};
}

wf::ExecResult FakeSwap::complete(const Context& ctx) {
  std::unique_lock l(mu_);
  if (!armed_) return {"timeout", internal::adapter::BareError()};
  ready_ = true;
  deadline_ = now_ + timeout_;
  cv_.notify_all();
  bool ended = ctx.Wait(cv_, l, [&] { return acked_ || now_ >= deadline_; });
  armed_ = ready_ = false;
  if (!ended) return {"", ctx.Err().value_or(Error(ErrCanceled))};
  if (!acked_) return {"timeout", internal::adapter::BareError()};
  return {"yes", std::nullopt};
}

wf::ExecResult FakeSwap::waitAck(const Context& ctx) {
  bool ok;
  {
    std::lock_guard l(mu_);
    ok = armed_ && ready_ && now_ < deadline_;
    if (ok) acked_ = true;
  }
  cv_.notify_all();
  std::string answer = ok ? "yes" : "no";
  if (auto s = cfg::NetSwapComplete.Store(ctx, answer); !s) return {"", s.error()};
  return {answer, std::nullopt};
}

}  // namespace zelc::zor::upgrade::process::testing
