#include "server/util/message/message.h"

#include <chrono>

#include "quarnrt/common/std_errors.h"
#include "server/localization/localization.h"

namespace zelc::util::message {

namespace common = quarn::common;
using quarn::core::ExecutionContextPtr;

Builder Definition::WithExecutionContext(ExecutionContextPtr ec) const {
  Builder b = create();
  b.WithExecutionContext(std::move(ec));
  return b;
}
Builder Definition::WithLocale(std::string locale) const {
  Builder b = create();
  b.WithLocale(std::move(locale));
  return b;
}
Error Definition::Err() const { return create().Err(); }
Error Definition::InvalidArgumentErr() const { return create().InvalidArgumentErr(); }
Error Definition::NotAllowedInCurrentStateErr() const { return create().NotAllowedInCurrentStateErr(); }
Error Definition::UnauthenticatedErr() const { return create().UnauthenticatedErr(); }
Error Definition::NotFoundErr() const { return create().NotFoundErr(); }
Error Definition::AlreadyExistsErr() const { return create().AlreadyExistsErr(); }
Error Definition::ServiceUnavailableErr() const { return create().ServiceUnavailableErr(); }
Notification Definition::Notification() const { return create().Notification(); }

Builder& Builder::WithLocale(std::string locale) {
  if (!ectx_) ectx_ = localization::NewEmptyExecutionContext();
  ectx_->GetApplicationContext()->SetProperty("accept-language", std::move(locale));
  return *this;
}

std::vector<quarn::standard::LocalizableMessage> Builder::createMessages() const {
  ExecutionContextPtr ec = ectx_ ? ectx_ : localization::NewEmptyExecutionContext();
  auto msg = localization::NewMessageWithCtx(*ec, def_.MsgID, msgArgs_);
  auto res = localization::NewMessageWithCtx(*ec, def_.ResID, resArgs_);
  return {std::move(msg), std::move(res)};
}

template <class E>
Error Builder::make(std::string_view errorType) const {
  E e;
  e.ErrorType = common::ErrorTypeEnum(std::string(errorType));
  e.Messages = createMessages();
  return e.ToError();
}

Error Builder::Err() const { return make<common::Error>("ERROR"); }
Error Builder::InvalidArgumentErr() const { return make<common::InvalidArgument>("INVALID_ARGUMENT"); }
Error Builder::NotAllowedInCurrentStateErr() const {
  return make<common::NotAllowedInCurrentState>("NOT_ALLOWED_IN_CURRENT_STATE");
}
Error Builder::UnauthenticatedErr() const { return make<common::Unauthenticated>("UNAUTHENTICATED"); }
Error Builder::NotFoundErr() const { return make<common::NotFound>("NOT_FOUND"); }
Error Builder::AlreadyExistsErr() const { return make<common::AlreadyExists>("ALREADY_EXISTS"); }
Error Builder::ServiceUnavailableErr() const { return make<common::ServiceUnavailable>("SERVICE_UNAVAILABLE"); }

message::Notification Builder::Notification() const {
  auto now = std::chrono::system_clock::now();
  ExecutionContextPtr ec = ectx_ ? ectx_ : localization::NewEmptyExecutionContext();
  auto res = localization::NewMessageWithCtx(*ec, def_.ResID, resArgs_);
  auto msg = localization::NewMessageWithCtx(*ec, def_.MsgID, msgArgs_);
  message::Notification n;
  n.Id = std::string(def_.MsgID);
  n.Time = now;
  n.Message = std::move(msg);
  n.Resolution = std::move(res);
  return n;
}

}  // namespace zelc::util::message
