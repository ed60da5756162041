#include <functional>
#include <thread>

#include "server/component/network/network.h"
#include "server/logger/logger.h"
#include "server/util/clock/clock.h"
#include "server/util/exec/exec.h"

namespace zelc::component::network {

namespace {

namespace exec = util::exec;

std::string_view Trim(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

using AnnounceFunc = void (*)(const Context&, const std::string&, const std::string&);

void arping(const Context& ctx, const std::string& ifName, const std::string& ip) {
  auto log = logger::WithCtxOpID(ctx);
  for (const char* mode : {"-U", "-A"}) {
    auto r = exec::RunOptions(ctx, {}, ArpingPath(), {mode, "-c", 1, "-I", ifName, "-s", ip, ip});
    if (!r.ok()) log.Warnf("arping {} {} failed: out: {}, err: {}",
                           logger::Truncated(mode), logger::Truncated(ifName), logger::Truncated(Trim(r.output)),
                           logger::TruncatedError(r.status.error().Text()));
  }
}

void ndsend(const Context& ctx, const std::string& ifName, const std::string& ip) {
  auto r = exec::RunOptions(ctx, {}, exec::Program(kNdsend), {ip, ifName});
  if (!r.ok()) {
    logger::WithCtxOpID(ctx).Warnf("ndsend {} failed: out: {}, err: {}",
                                   logger::Truncated(ifName), logger::Truncated(Trim(r.output)),
                                   logger::TruncatedError(r.status.error().Text()));
  }
}

AnnounceFunc AnnouncerOf(std::string_view family) {
  if (family == config::kInet) return arping;
  if (family == config::kInet6) return ndsend;
  return nullptr;
}

void notify(const Context& ctx, util::clock::Clock& clock, AnnounceFunc announce, const std::string& ifName,
            const std::string& ip) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Notify neighbors on {} for {}", logger::Truncated(ifName), logger::Truncated(ip));
  announce(ctx, ifName, ip);
  uint64_t count = 1;
  // Once more at once, then at the interval until stopped.
  while (!ctx.Done()) {
    ++count;
    announce(ctx, ifName, ip);
    if (clock.Sleep(ctx, kNotifyInterval)) break;
  }
  log.Infof("Neighbors notified on {} for {} (count: {})", logger::Truncated(ifName), logger::Truncated(ip), count);
}

class notifyNeighbours final : public NotifyNeighbours {
 public:
  notifyNeighbours(std::string id, util::clock::ClockPtr clock) : id_(std::move(id)), clock_(std::move(clock)) {}

  std::string ID() const override { return id_; }

  void Notify(const Context& ctx, const std::vector<Interface>& list) override {
    logger::WithCtxOpID(ctx).Info("Notify neighbors");
    auto [c, cancel] = WithCancel(ctx);
    bool owner = false;
    {
      std::lock_guard l(mu_);
      switch (state_) {
        case State::Idle:
          state_ = State::Running;
          cancel_ = cancel;
          owner = true;
          break;
        case State::PreStopped:
          // The stop asked for in advance ends this run at once.
          cancel();
          state_ = State::Stopping;
          cancel_ = cancel;
          owner = true;
          break;
        case State::Running:
        case State::Stopping:
          // One run at a time: the one in progress stays reachable by Stop.
          cancel();
          break;
      }
    }
    std::vector<std::jthread> tasks;
    for (const auto& i : list) {
      if (!config::IsEthInterface(i.Name) || !i.Managed) continue;
      for (const auto& a : i.Address) {
        AnnounceFunc f = AnnouncerOf(a.Family);
        if (f == nullptr || (a.Type != config::kStatic && a.Type != config::kDHCP)) continue;
        tasks.emplace_back([c = c, clock = clock_, f, name = i.Name, ip = a.AsString()] { notify(c, *clock, f, name, ip); });
      }
    }
    for (auto& t : tasks) t.join();
    cancel();
    if (owner) {
      std::lock_guard l(mu_);
      state_ = State::Idle;
      cancel_ = nullptr;
    }
  }

  void Stop() override {
    std::lock_guard l(mu_);
    switch (state_) {
      case State::Idle:
        state_ = State::PreStopped;
        break;
      case State::Running:
        state_ = State::Stopping;
        cancel_();
        break;
      case State::Stopping:
      case State::PreStopped:
        break;
    }
  }

 private:
  enum class State { Idle, Running, Stopping, PreStopped };
  const std::string id_;
  const util::clock::ClockPtr clock_;
  std::mutex mu_;
  State state_ = State::Idle;
  CancelFunc cancel_;
};

}  // namespace

std::shared_ptr<NotifyNeighbours> NewNotifyNeighbours(std::string id, util::clock::ClockPtr clock) {
  return std::make_shared<notifyNeighbours>(std::move(id), std::move(clock));
}

}  // namespace zelc::component::network
