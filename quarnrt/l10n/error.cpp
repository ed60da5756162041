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

namespace {

// The error's text as the log takes it: a caller's parameter (a service's
// name, a path) cut to its first bytes, the message's own words whole.
std::string LogText(std::string_view id, const Params& args, const std::string& text) {
  if (text.size() <= log::kCallerTextLimit) return text;
  Params bounded;
  bool cut = false;
  for (const auto& [k, v] : args) {
    cut = cut || v.size() > log::kCallerTextLimit;
    bounded.emplace(k, log::Truncated(v));
  }
  if (!cut) return log::TruncatedError(text);
  return log::TruncatedError(DefaultMessageFormatter().GetLocalizedMessage(id, bounded));
}

}  // namespace

Error NewRuntimeError(std::string_view id, Params args) {
  std::string text = DefaultMessageFormatter().GetLocalizedMessage(id, args);
  // Counted per message, not at this one line that writes them all.
  log::ErrorAt(log::Site::At(std::source_location::current(), id), LogText(id, args, text));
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
