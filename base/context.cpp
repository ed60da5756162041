#include "base/context.h"

#include <thread>

namespace zelc {

struct Context::Node {
  // Stops a child's source when its parent's stops. A member type, not one in
  // the anonymous namespace: Node has external linkage and holds a callback
  // of it.
  struct StopChild {
    std::stop_source child;
    void operator()() noexcept { child.request_stop(); }
  };

  std::shared_ptr<const Node> parent;
  // Cancellation: the nearest cancellable node's source (a handle on its
  // shared state); none for a node that cannot be cancelled.
  std::stop_source source{std::nostopstate};
  // The link from the parent's token to this node's source, while the node
  // lives.
  std::optional<std::stop_callback<StopChild>> link;
  std::optional<Clock::time_point> deadline;
  const void* key = nullptr;
  std::shared_ptr<const void> value;
};

Context Context::Background() {
  // Lives as long as the process and is shared without a reference count:
  // the many contexts made on every thread from it count on no one shared
  // counter.
  static const Node* const root = new Node();
  return Context(std::shared_ptr<const Node>(std::shared_ptr<const Node>(), root));
}

std::stop_token Context::StopToken() const {
  if (node_->source.stop_possible()) return node_->source.get_token();
  return {};
}

std::optional<Clock::time_point> Context::Deadline() const { return node_->deadline; }

bool Context::Done() const { return Err().has_value(); }

std::optional<Error> Context::Err() const {
  if (node_->source.stop_requested()) return Error(ErrCanceled);
  if (node_->deadline && Clock::now() >= *node_->deadline) return Error(ErrDeadlineExceeded);
  return std::nullopt;
}

std::optional<Error> Context::Sleep(Clock::duration d) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  WaitUntil(cv, lock, Clock::now() + d, [] { return false; });
  return Err();
}

const void* Context::FindValue(const void* key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

namespace {

std::shared_ptr<Context::Node> Derive(const std::shared_ptr<const Context::Node>& parent) {
  auto n = std::make_shared<Context::Node>();
  n->parent = parent;
  n->source = parent->source;
  n->deadline = parent->deadline;
  return n;
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto n = Derive(parent.node_);
  std::stop_source src;
  if (parent.node_->source.stop_possible()) {
    n->link.emplace(parent.node_->source.get_token(), Context::Node::StopChild{src});
  }
  n->source = src;
  CancelFunc cancel = [src]() mutable { src.request_stop(); };
  return {Context(std::shared_ptr<const Context::Node>(std::move(n))), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  auto n = std::const_pointer_cast<Context::Node>(ctx.node_);
  if (!n->deadline || deadline < *n->deadline) n->deadline = deadline;
  return {ctx, cancel};
}

Context WithValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto n = Derive(parent.node_);
  n->key = key;
  n->value = std::move(value);
  return Context(std::shared_ptr<const Context::Node>(std::move(n)));
}

Context WithoutCancel(const Context& parent) {
  auto n = std::make_shared<Context::Node>();
  // Value lookup still walks the parent; source and deadline stay empty.
  n->parent = parent.node_;
  return Context(std::shared_ptr<const Context::Node>(std::move(n)));
}

}  // namespace zelc
