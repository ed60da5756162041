#include "server/discovery/error.h"

#include <fmt/format.h>

namespace zelc::discovery {

Error NewError(ErrorCode code, const std::string& message) {
  return Error(fmt::format("error_code: {} error_message: {}", code, message))
      .WithPayload(ErrorPayload{code, message});
}

Error NewError(const ErrorKind& kind, ErrorCode code, const std::string& message) {
  return Error(kind, fmt::format("error_code: {} error_message: {}", code, message))
      .WithPayload(ErrorPayload{code, message});
}

const Error& LocalBundleMissingError() {
  static const Error e = NewError(ErrLocalBundleMissing, BundleMissingError, ErrLocalBundleMissing.name);
  return e;
}

const Error& LocalBundleParseError() {
  static const Error e = NewError(ErrLocalBundleUnparsable, BundleParseError, ErrLocalBundleUnparsable.name);
  return e;
}

std::optional<ErrorCode> CodeOf(const Error& err) {
  if (const auto* p = err.Payload<ErrorPayload>()) return p->Code;
  return std::nullopt;
}

}  // namespace zelc::discovery
