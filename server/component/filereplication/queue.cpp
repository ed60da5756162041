/*
 * Keeps nodes in the order they are to be taken and turns delayed pushes into entries when their
 * timers fire. A node's Age serves as its generation: a delayed push raises it and remembers the
 * value, and a later push or change raises it again, so an outdated timer sees another number and
 * does nothing. All of this lives in one shared state under one mutex. A consumer calls WaitWakeup
 * and then Pop, which may find nothing, because wake-ups count pushes and not the entries left.
 */
#include "server/component/filereplication/queue.h"

#include <base/gotext.h>

#include <cstdint>
#include <map>
#include <unordered_map>

#include "server/logger/logger.h"

namespace zelc::component::filereplication {

// The thread starts in the initialiser list; thread_ is declared last, so the mutex, the condition
// variable and due_ exist before it uses them.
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
            // Only an earlier timer cuts this wait short: while waiting for second 10, one due at
            // second 2 ends it and one due at second 12 does not.
            cv_.wait_until(l, st, first, [&] { return !due_.empty() && due_.begin()->first < first; });
            continue;
          }
          auto fn = std::move(due_.begin()->second);
          due_.erase(due_.begin());
          // Callbacks run unlocked. PushWithDelay calls After with the queue's mutex held and the
          // callback takes that mutex, so keeping mu_ here could deadlock.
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

// pushWithDelay0 takes the mutex itself; the other three methods expect the caller to hold it.
struct replicationQueue::state {
  void pushWithDelay0(const Context& ctx, const NodePtr& node, int64_t generation);
  bool removeFromQueue(const Context& ctx, const NodePtr& node);
  void push(const NodePtr& node);
  std::pair<NodePtr, bool> popLocked();

  std::mutex mutex;
  std::condition_variable_any cv;
  // Places are counted from the start of the run, so an index entry stays
  // valid as nodes leave the front.
  std::map<uint64_t, NodePtr> nodes;
  uint64_t next = 0;
  // The latest place of each queued node; the entry in nodes keeps the pointer used as key alive.
  std::unordered_map<fsNode*, uint64_t> index;
  std::unordered_map<fsNode*, NodePtr> scheduledNodes;
  uint64_t trigger = 0;
  bool alive = true;  // false from the queue's destruction on
};

replicationQueue::replicationQueue(std::shared_ptr<Timers> timers, QueueDelays d)
    : s_(std::make_shared<state>()),
      delays_(d),
      timers_(timers ? std::move(timers) : std::make_shared<ThreadTimers>()) {}

replicationQueue::~replicationQueue() {
  std::lock_guard l(s_->mutex);
  s_->alive = false;
}

void replicationQueue::PushWithDelay(const Context& ctx, const NodePtr& node) {
  std::lock_guard l(s_->mutex);
  // The node still waits for its initial copy, which will pick up this change; popping it clears
  // the flag.
  if (node->IsSet(NodeInitialCopy)) return;
  auto delay = delays_.quiet;
  bool queued = s_->removeFromQueue(ctx, node);
  if (queued || s_->scheduledNodes.contains(node.get())) delay = delays_.busy;
  // With Age 4, a first change takes 5 and is due after 2 s. A second one a second later takes 6
  // and waits 10 s; the first timer then finds 6 instead of 5 and skips.
  const int64_t gen = ++node->Age;
  s_->scheduledNodes[node.get()] = node;
  logger::WithCtxOpID(ctx).Debugf("Node({}) is scheduled to be added to the queue after {}", node->String(),
                                  FormatDuration(delay));
  // The timer may outlive the queue (a test clock, or a timer shared
  // beyond the run) and fire as it is destroyed: the callback touches only
  // the state it holds, never the queue.
  timers_->After(delay, [w = std::weak_ptr<state>(s_), ctx, node, gen] {
    if (auto s = w.lock()) s->pushWithDelay0(ctx, node, gen);
  });
}

void replicationQueue::state::pushWithDelay0(const Context& ctx, const NodePtr& node, int64_t generation) {
  std::lock_guard l(mutex);
  if (!alive) return;
  if (node->Age == generation) {
    push(node);
    logger::WithCtxOpID(ctx).Debugf("Node({}) pushed in the queue", node->String());
  } else {
    logger::WithCtxOpID(ctx).Debugf("Node({}) is older than expected, skipping it", node->String());
  }
}

// Removes only the indexed place: a node pushed twice keeps its earlier one.
bool replicationQueue::state::removeFromQueue(const Context& ctx, const NodePtr& node) {
  auto it = index.find(node.get());
  if (it == index.end()) return false;
  logger::WithCtxOpID(ctx).Debugf("Node({}) is already in the queue", node->String());
  nodes.erase(it->second);
  index.erase(it);
  return true;
}

void replicationQueue::Push(const NodePtr& node) {
  std::lock_guard l(s_->mutex);
  s_->push(node);
}

void replicationQueue::state::push(const NodePtr& node) {
  if (node) {
    ++node->Age;
    scheduledNodes.erase(node.get());
  }
  nodes.emplace(next, node);
  if (node) index[node.get()] = next;
  ++next;
  ++trigger;
  cv.notify_all();
}

std::pair<NodePtr, bool> replicationQueue::Pop() {
  std::lock_guard l(s_->mutex);
  return s_->popLocked();
}

// The mutex is not recursive, so take must not call the queue. The wake-up of a node popped here
// stays counted.
std::pair<NodePtr, bool> replicationQueue::PopIf(const std::function<bool(const NodePtr&)>& take) {
  std::lock_guard l(s_->mutex);
  if (s_->nodes.empty() || !take(s_->nodes.begin()->second)) return {nullptr, false};
  return s_->popLocked();
}

std::pair<NodePtr, bool> replicationQueue::state::popLocked() {
  if (nodes.empty()) return {nullptr, false};
  auto first = nodes.begin();
  NodePtr n = std::move(first->second);
  const uint64_t place = first->first;
  nodes.erase(first);
  if (n) {
    n->ClearFlags(NodeInitialCopy);
    // A node queued twice keeps its entry for the later place.
    auto it = index.find(n.get());
    // For a node at places 0 and 1 the index says 1: popping 0 keeps the entry, popping 1 removes
    // it.
    if (it != index.end() && it->second == place) index.erase(it);
  }
  return {n, true};
}

void replicationQueue::FlushSchedule(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  log.Debug("Flushing the scheduled nodes");
  std::lock_guard l(s_->mutex);
  // Iterates over a copy, since push erases from scheduledNodes.
  auto pending = s_->scheduledNodes;
  for (const auto& [_, n] : pending) {
    log.Debugf("Push a node {}", n->String());
    s_->push(n);
  }
  log.Debug("Scheduled nodes flushed");
}

void replicationQueue::Clear(const Context& ctx) {
  logger::WithCtxOpID(ctx).Debug("Clearing the queue");
  std::lock_guard l(s_->mutex);
  // Raising Age disarms the timers still running for these nodes. Wake-ups are not reset, so a
  // later wait may return with the queue empty.
  for (auto& [_, n] : s_->scheduledNodes) ++n->Age;
  s_->scheduledNodes.clear();
  s_->index.clear();
  s_->nodes.clear();
}

std::vector<NodePtr> replicationQueue::PeekAll() {
  std::lock_guard l(s_->mutex);
  std::vector<NodePtr> out;
  out.reserve(s_->nodes.size());
  for (const auto& [_, n] : s_->nodes) out.push_back(n);
  return out;
}

bool replicationQueue::Empty() {
  std::lock_guard l(s_->mutex);
  return s_->nodes.empty();
}

bool replicationQueue::WaitWakeup(const Context& ctx) {
  std::unique_lock l(s_->mutex);
  if (!ctx.Wait(s_->cv, l, [&] { return s_->trigger > 0; })) return false;
  --s_->trigger;
  return true;
}

}  // namespace zelc::component::filereplication
