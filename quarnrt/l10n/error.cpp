#include "quarnrt/l10n/error.h"

#include "quarnrt/l10n/message_factory.h"
#include "quarnrt/log/logger.h"

namespace quarn::l10n {

zelc::Error Error::ToError() const { return zelc::Error(text_).WithPayload(*this); }

const Error* Error::FromError(const zelc::Error& e) {
  const Error* p = e.Payload<Error>();
  if (p == nullptr) return nullptr;
  // Payload() searches the causes too; only the error's own payload counts.
  if (e.Cause() != nullptr && e.Cause()->Payload<Error>() == p) return nullptr;
  return p;
}

Error NewError(std::string id, std::string text, Params args) {
  return Error(std::move(id), std::move(text), std::move(args));
}

Error NewRuntimeError(std::string_view id, Params args) {
  std::string text = DefaultMessageFormatter().GetLocalizedMessage(id, args);
  log::Error(text);
  return Error(std::string(id), std::move(text), std::move(args));
}

Error NewRuntimeErrorNoParam(std::string_view id) { return NewRuntimeError(id, {}); }

std::string GetErrorsString(const Messages& errs) {
  std::string out;
  for (const Error& e : errs) {
    if (!out.empty()) out += "; ";
    out += e.Text();
  }
  return out;
}

std::string GetErrorsString(const std::vector<zelc::Error>& errs) {
  std::string out;
  for (const zelc::Error& e : errs) {
    if (!out.empty()) out += "; ";
    out += e.Text();
  }
  return out;
}

}  // namespace quarn::l10n
