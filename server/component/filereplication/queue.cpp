#include "server/component/filereplication/queue.h"

#include <base/gotext.h>

#include "server/logger/logger.h"

namespace zelc::component::filereplication {

ThreadTimers::ThreadTimers()
    : thread_([this](std::stop_token st) {
        std::unique_lock l(mu_);
        while (!st.stop_requested()) {
          if (due_.empty()) {
            cv_.wait(l, st, [&] { return !due_.empty(); });
            continue;
          }
          auto first = due_.begin()->first;
          if (std::chrono::steady_clock::now() < first) {
            cv_.wait_until(l, st, first, [&] { return !due_.empty() && due_.begin()->first < first; });
            continue;
          }
          auto fn = std::move(due_.begin()->second);
          due_.erase(due_.begin());
          l.unlock();
          fn();
          l.lock();
        }
      }) {}

ThreadTimers::~ThreadTimers() {
  thread_.request_stop();
  thread_.join();
}

void ThreadTimers::After(std::chrono::nanoseconds d, std::function<void()> fn) {
  std::lock_guard l(mu_);
  due_.emplace(std::chrono::steady_clock::now() + d, std::move(fn));
  cv_.notify_all();
}

replicationQueue::replicationQueue(std::shared_ptr<Timers> timers, QueueDelays d)
    : delays_(d), alive_(std::make_shared<bool>(true)), timers_(timers ? std::move(timers) : std::make_shared<ThreadTimers>()) {}

replicationQueue::~replicationQueue() {
  std::lock_guard l(mutex_);
  *alive_ = false;
}

void replicationQueue::PushWithDelay(const Context& ctx, const NodePtr& node) {
  std::lock_guard l(mutex_);
  if (node->IsSet(NodeInitialCopy)) return;
  auto delay = delays_.quiet;
  bool queued = removeFromQueue(ctx, node);
  if (queued || scheduledNodes_.contains(node.get())) delay = delays_.busy;
  const int64_t gen = ++node->Age;
  scheduledNodes_[node.get()] = node;
  logger::WithCtxOpID(ctx).Debugf("Node({}) is scheduled to be added to the queue after {}", node->String(),
                                  FormatDuration(delay));
  // The timer may outlive the queue (a test clock, or a timer shared
  // beyond the run): it checks that the queue still exists.
  std::weak_ptr<bool> alive = alive_;
  timers_->After(delay, [this, alive, ctx, node, gen] {
    auto a = alive.lock();
    if (!a || !*a) return;
    pushWithDelay0(ctx, node, gen);
  });
}

void replicationQueue::pushWithDelay0(const Context& ctx, const NodePtr& node, int64_t generation) {
  std::lock_guard l(mutex_);
  if (!*alive_) return;
  if (node->Age == generation) {
    push(node);
    logger::WithCtxOpID(ctx).Debugf("Node({}) pushed in the queue", node->String());
  } else {
    logger::WithCtxOpID(ctx).Debugf("Node({}) is older than expected, skipping it", node->String());
  }
}

bool replicationQueue::removeFromQueue(const Context& ctx, const NodePtr& node) {
  auto it = index_.find(node.get());
  if (it == index_.end()) return false;
  logger::WithCtxOpID(ctx).Debugf("Node({}) is already in the queue", node->String());
  nodes_.erase(it->second);
  index_.erase(it);
  return true;
}

void replicationQueue::Push(const NodePtr& node) {
  std::lock_guard l(mutex_);
  push(node);
}

void replicationQueue::push(const NodePtr& node) {
  if (node) {
    ++node->Age;
    scheduledNodes_.erase(node.get());
  }
  nodes_.emplace(next_, node);
  if (node) index_[node.get()] = next_;
  ++next_;
  ++trigger_;
  cv_.notify_all();
}

std::pair<NodePtr, bool> replicationQueue::Pop() {
  std::lock_guard l(mutex_);
  return popLocked();
}

std::pair<NodePtr, bool> replicationQueue::PopIf(const std::function<bool(const NodePtr&)>& take) {
  std::lock_guard l(mutex_);
  if (nodes_.empty() || !take(nodes_.begin()->second)) return {nullptr, false};
  return popLocked();
}

std::pair<NodePtr, bool> replicationQueue::popLocked() {
  if (nodes_.empty()) return {nullptr, false};
  auto first = nodes_.begin();
  NodePtr n = std::move(first->second);
  const uint64_t place = first->first;
  nodes_.erase(first);
  if (n) {
    n->ClearFlags(NodeInitialCopy);
    // A node queued twice keeps its entry for the later place.
    auto it = index_.find(n.get());
    if (it != index_.end() && it->second == place) index_.erase(it);
  }
  return {n, true};
}

void replicationQueue::FlushSchedule(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  log.Debug("Flushing the scheduled nodes");
  std::lock_guard l(mutex_);
  auto pending = scheduledNodes_;
  for (const auto& [_, n] : pending) {
    log.Debugf("Push a node {}", n->String());
    push(n);
  }
  log.Debug("Scheduled nodes flushed");
}

void replicationQueue::Clear(const Context& ctx) {
  logger::WithCtxOpID(ctx).Debug("Clearing the queue");
  std::lock_guard l(mutex_);
  for (auto& [_, n] : scheduledNodes_) ++n->Age;
  scheduledNodes_.clear();
  index_.clear();
  nodes_.clear();
}

std::vector<NodePtr> replicationQueue::PeekAll() {
  std::lock_guard l(mutex_);
  std::vector<NodePtr> out;
  out.reserve(nodes_.size());
  for (const auto& [_, n] : nodes_) out.push_back(n);
  return out;
}

bool replicationQueue::WaitWakeup(const Context& ctx) {
  std::unique_lock l(mutex_);
  if (!ctx.Wait(cv_, l, [&] { return trigger_ > 0; })) return false;
  --trigger_;
  return true;
}

}  // namespace zelc::component::filereplication
