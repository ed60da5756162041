// The API session interface's provider: create turns the caller's identity
// into a session of the process-wide store, delete and get act on the
// session the call was made with.
//
//   auto api = quarnapi::pqy::NewSessionApiInterface(std::make_shared<impl::pqy::SessionImpl>());
#pragma once

#include <functional>
#include <string>

#include "base/result.h"
#include "server/quarn/pqy/session_api.h"

namespace zelc::quarnapi::impl::pqy {

// 32 lower-case hexadecimal characters from 16 random bytes.
Result<std::string> generateSessionID();
// For tests: the random source (unset: the system's).
void SetRandomSourceForTest(std::function<Status(unsigned char* buf, size_t n)> f);

class SessionImpl : public quarnapi::pqy::SessionProvider {
 public:
  Result<std::string> Create(quarn::core::ExecutionContext& ec) override;
  Status Delete(quarn::core::ExecutionContext& ec) override;
  Result<quarnapi::pqy::SessionInfo> Get(quarn::core::ExecutionContext& ec) override;
};

}  // namespace zelc::quarnapi::impl::pqy
