// Findings for users: a message paired with the resolution fixed beside it,
// made into a standard API error or a notification in the caller's locale.
//
//   inline constexpr message::Definition kDiskFull{"com.tarvik.korvane.zelc.disk.full.error",
//                                                  "com.tarvik.korvane.zelc.disk.full.resolution"};
//   return Fail(kDiskFull.MsgArgs(disk, host).WithExecutionContext(ec).InvalidArgumentErr());
//   wrapper.WithWarning(kDiskFull.MsgArgs(disk, host).Notification());
//
// Every error made here carries exactly two messages, the message and then
// its resolution.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "quarnrt/core/execution_context.h"
#include "server/quarn/notifications/notifications.h"

namespace zelc::util::message {

using quarnapi::notifications::Notification;

class Builder;

// A message ID and the ID of its resolution, declared by the code that raises
// the message. Each builder operation is offered here too, on a new builder.
struct Definition {
  std::string_view MsgID;
  std::string_view ResID;

  Builder create() const;
  template <class... A>
  Builder MsgArgs(A&&... args) const;
  template <class... A>
  Builder ResArgs(A&&... args) const;
  Builder WithExecutionContext(::quarn::core::ExecutionContextPtr ec) const;
  Builder WithLocale(std::string locale) const;
  Error Err() const;
  Error InvalidArgumentErr() const;
  Error NotAllowedInCurrentStateErr() const;
  Error UnauthenticatedErr() const;
  Error NotFoundErr() const;
  Error AlreadyExistsErr() const;
  Error ServiceUnavailableErr() const;
  quarnapi::notifications::Notification Notification() const;
};

// Lives for one statement: arguments, perhaps a locale or execution context,
// then one error or notification.
class Builder {
 public:
  explicit Builder(Definition def) : def_(def) {}

  // Each replaces earlier arguments.
  Builder& MsgArgs(std::vector<std::string> args) {
    msgArgs_ = std::move(args);
    return *this;
  }
  Builder& ResArgs(std::vector<std::string> args) {
    resArgs_ = std::move(args);
    return *this;
  }
  template <class... A>
    requires(sizeof...(A) != 1 || (!std::is_same_v<std::remove_cvref_t<A>, std::vector<std::string>> && ...))
  Builder& MsgArgs(A&&... args) {
    return MsgArgs(std::vector<std::string>{std::string(std::forward<A>(args))...});
  }
  template <class... A>
    requires(sizeof...(A) != 1 || (!std::is_same_v<std::remove_cvref_t<A>, std::vector<std::string>> && ...))
  Builder& ResArgs(A&&... args) {
    return ResArgs(std::vector<std::string>{std::string(std::forward<A>(args))...});
  }
  // The caller's execution context; the messages write its accept-language
  // entry (sanitised).
  Builder& WithExecutionContext(::quarn::core::ExecutionContextPtr ec) {
    ectx_ = std::move(ec);
    return *this;
  }
  // Sets "accept-language" in the builder's execution context (a new, empty
  // one when it has none) -- in the caller's own context when one was given.
  Builder& WithLocale(std::string locale);

  Error Err() const;
  Error InvalidArgumentErr() const;
  Error NotAllowedInCurrentStateErr() const;
  Error UnauthenticatedErr() const;
  Error NotFoundErr() const;
  Error AlreadyExistsErr() const;
  Error ServiceUnavailableErr() const;
  // Id is the message ID; Time is now.
  message::Notification Notification() const;

  const Definition& GetDefinition() const { return def_; }
  const std::vector<std::string>& GetMsgArgs() const { return msgArgs_; }
  const std::vector<std::string>& GetResArgs() const { return resArgs_; }
  const ::quarn::core::ExecutionContextPtr& GetExecutionContext() const { return ectx_; }

 private:
  std::vector<::quarn::standard::LocalizableMessage> createMessages() const;
  template <class E>
  Error make(std::string_view errorType) const;

  Definition def_;
  std::vector<std::string> msgArgs_;
  std::vector<std::string> resArgs_;
  ::quarn::core::ExecutionContextPtr ectx_;
};

inline Builder Definition::create() const { return Builder(*this); }
template <class... A>
Builder Definition::MsgArgs(A&&... args) const {
  Builder b = create();
  b.MsgArgs(std::forward<A>(args)...);
  return b;
}
template <class... A>
Builder Definition::ResArgs(A&&... args) const {
  Builder b = create();
  b.ResArgs(std::forward<A>(args)...);
  return b;
}

}  // namespace zelc::util::message
