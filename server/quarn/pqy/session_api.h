// The server skeleton of the API session interface "com.tarvik.pqy.session":
// create (POST /session, 201, the new identifier), delete (DELETE /session,
// 204) and get (GET /session, 200, the session's record), on the served-
// interface skeleton. None takes input; the provider reads the caller from
// the execution context.
//
//   auto api = quarnapi::pqy::NewSessionApiInterface(std::make_shared<impl::pqy::SessionImpl>());
//   localProvider->RegisterInterfaces({api});
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "quarnrt/bindings/binding_type.h"
#include "quarnrt/bindings/record.h"
#include "quarnrt/bindings/type_converter.h"
#include "quarnrt/core/execution_context.h"
#include "server/quarn/skeleton/skeleton.h"

namespace zelc::quarnapi::pqy {

inline constexpr const char* kSessionInterface = "com.tarvik.pqy.session";
inline constexpr const char* kSessionInfoName = "com.tarvik.pqy.session.info";

struct SessionInfo : quarn::bindings::StructureOf<SessionInfo> {
  std::string User;
  quarn::bindings::TimePoint CreatedTime{};
  quarn::bindings::TimePoint LastAccessedTime{};
  static quarn::bindings::BindingTypePtr Type__();
};
quarn::bindings::BindingTypePtr SessionInfoBindingType();

// Errors are standard error records (their text is the wire name).
class SessionProvider {
 public:
  virtual ~SessionProvider() = default;
  virtual Result<std::string> Create(quarn::core::ExecutionContext& ec) = 0;
  virtual Status Delete(quarn::core::ExecutionContext& ec) = 0;
  virtual Result<SessionInfo> Get(quarn::core::ExecutionContext& ec) = 0;
};

skeleton::ApiInterfacePtr NewSessionApiInterface(std::shared_ptr<SessionProvider> provider);

}  // namespace zelc::quarnapi::pqy
