/*
 * Builds error chains in which each link keeps its kind, message and typed parameters next to the
 * printed text. Wrap starts a link, Msg and SetParam fill it, and Build freezes it into a
 * zelc::Error carrying the link as payload. LinkOf reads that payload back, which lets Wrap
 * recognize a cause of its own kind.
 */
#include "server/errorx/errorx.h"

#include <deque>
#include <mutex>

namespace zelc::errorx {

namespace {

// Payload that marks a zelc::Error node as an errorx link.
struct LinkPayload {
  std::shared_ptr<const Error::Link> link;
};

std::string LinkText(const Error::Link& l) {
  std::string t = l.kind ? l.kind->Message() : "";
  if (l.kind && !l.kind->Params().empty()) {
    std::string joined;
    for (size_t i = 0; i < l.kind->Params().size(); ++i) {
      // The kind's list sets the order and which names are printed; a listed parameter without a
      // value shows as its name and a colon.
      const std::string& name = l.kind->Params()[i];
      if (i) joined += ", ";
      joined += name + ":";
      if (auto it = l.params.find(name); it != l.params.end()) joined += it->second.second;
    }
    t += "(" + joined + ")";
  }
  if (!l.msg.empty()) t += (t.empty() ? "" : ": ") + l.msg;
  return t;
}

}  // namespace

// Members initialize in declaration order, so msg_ must stay declared before kind_, which is built
// from its buffer.
ErrorKind::ErrorKind(std::string msg, std::vector<std::string> params)
    : msg_(std::move(msg)), params_(std::move(params)), kind_{msg_.c_str()} {}

const ErrorKind& New(std::string msg, std::vector<std::string> params) {
  static std::mutex mu;
  static std::deque<ErrorKind> kinds;  // stable addresses
  // Each call adds a new kind even for a repeated text, since kinds are compared by address.
  std::lock_guard l(mu);
  return kinds.emplace_back(std::move(msg), std::move(params));
}

const Error::Link* LinkOf(const zelc::Error& e) {
  // Only the node itself, not its causes, tells whether it is a link.
  const LinkPayload* p = e.OwnPayload<LinkPayload>();
  return p && p->link ? p->link.get() : nullptr;
}

Error ErrorKind::Wrap(std::optional<zelc::Error> cause) const {
  if (cause) {
    if (const Error::Link* l = LinkOf(*cause); l && l->kind == this) {
      Error e;
      e.link_ = *l;
      // Link and cause are taken over separately; keeping the old node as the cause would print
      // its text twice.
      if (cause->Cause()) e.cause_ = *cause->Cause();
      return e;
    }
  }
  Error e;
  e.link_.kind = this;
  e.cause_ = std::move(cause);
  return e;
}

Error& Error::Msg(const std::string& text) {
  // An empty text keeps the message a rewrapped link already had.
  if (!text.empty()) link_.msg = text;
  return *this;
}

void Error::SetParam(const std::string& name, std::any v, std::string printed) {
  link_.params[name] = {std::move(v), std::move(printed)};
}

zelc::Error Error::Build() const {
  std::string text = LinkText(link_);
  if (cause_) {
    const std::string& c = cause_->Text();
    if (!c.empty()) text += (text.empty() ? "" : ": ") + c;
  }
  // A copy, so later changes to the builder do not reach errors already built.
  auto payload = LinkPayload{std::make_shared<const Link>(link_)};
  // The kind travels as the node's kind so Is() finds it through wrapping.
  const zelc::ErrorKind* kind = link_.kind ? &link_.kind->Kind() : nullptr;
  zelc::Error out = cause_ ? zelc::Error::WithCause(text, *cause_, kind)
                           : (kind ? zelc::Error(*kind, text) : zelc::Error(text));
  return out.WithPayload(payload);
}

}  // namespace zelc::errorx
