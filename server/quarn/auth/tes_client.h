// The one operation of the token-exchange client that the authentication
// handlers use, apart from the handlers themselves so that each handler's
// file can name it.
#pragma once

#include <string>

#include "base/context.h"
#include "base/result.h"

namespace zelc::quarnapi::auth {

class TesClientIf {
 public:
  virtual ~TesClientIf() = default;
  virtual Result<std::string> IssueJWT(const Context& ctx, const std::string& samlToken, const std::string& audience) = 0;
};

}  // namespace zelc::quarnapi::auth
