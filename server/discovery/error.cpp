#include "server/discovery/error.h"

#include <fmt/format.h>

namespace zelc::discovery {

Error NewError(ErrorCode code, const std::string& message) {
  return Error(fmt::format("error_code: {} error_message: {}", code, message))
      .WithPayload(ErrorPayload{code, message});
}

std::optional<ErrorCode> CodeOf(const Error& err) {
  if (const auto* p = err.Payload<ErrorPayload>()) return p->Code;
  return std::nullopt;
}

}  // namespace zelc::discovery
