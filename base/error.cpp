#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace zelc {

namespace {
struct ErrnoPayload {
  int value;
};
}  // namespace

Error::Error(std::string text)
    : node_(std::make_shared<Node>(Node{std::move(text), nullptr, nullptr, {}})) {}

Error::Error(const ErrorKind& kind)
    : node_(std::make_shared<Node>(Node{kind.name, &kind, nullptr, {}})) {}

Error::Error(const ErrorKind& kind, std::string text)
    : node_(std::make_shared<Node>(Node{std::move(text), &kind, nullptr, {}})) {}

Error Error::Wrap(Error cause, std::string_view prefix) {
  std::string text(prefix);
  text += ": ";
  text += cause.Text();
  return WithCause(std::move(text), std::move(cause));
}

Error Error::WithCause(std::string text, Error cause, const ErrorKind* kind) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->kind = kind;
  n->cause = std::make_shared<const Error>(std::move(cause));
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

Error Error::FromErrno(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  char buf[256];
  text += strerror_r(err, buf, sizeof buf);
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  switch (err) {
    case ENOENT: n->kind = &ErrNotExist; break;
    case EEXIST: n->kind = &ErrExist; break;
    case EACCES:
    case EPERM: n->kind = &ErrPermission; break;
    default: break;
  }
  n->payload = ErrnoPayload{err};
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

bool Error::Is(const ErrorKind& kind) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->node_->kind == &kind) return true;
  }
  return false;
}

int Error::Errno() const {
  const ErrnoPayload* p = Payload<ErrnoPayload>();
  return p ? p->value : 0;
}

Error Error::WithAny(std::any payload) const {
  auto n = std::make_shared<Node>(*node_);
  n->payload = std::move(payload);
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

}  // namespace zelc
