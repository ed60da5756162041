/*
 * Binds the session interface to a provider through one table of three operations. The skeleton
 * turns each row into a route and calls the provider method named in it. The session record's
 * type, built once on first use, describes the output of get.
 */
#include "server/quarn/pqy/session_api.h"

namespace zelc::quarnapi::pqy {

using namespace quarn::bindings;

BindingTypePtr SessionInfo::Type__() {
  static const BindingTypePtr t = RecordBuilder<SessionInfo>(kSessionInfoName)
                                      .Field("user", QUARN_MEMBER(SessionInfo, User), NewStringType())
                                      .Field("created_time", QUARN_MEMBER(SessionInfo, CreatedTime), NewDateTimeType())
                                      .Field("last_accessed_time", QUARN_MEMBER(SessionInfo, LastAccessedTime),
                                             NewDateTimeType())
                                      .Struct();
  return t;
}
// Gives the type as a plain function, whose address the table hands to NewReferenceType.
BindingTypePtr SessionInfoBindingType() { return SessionInfo::Type__(); }

skeleton::ApiInterfacePtr NewSessionApiInterface(std::shared_ptr<SessionProvider> provider) {
  // Every operation declares the same two errors.
  const std::vector<skeleton::DeclaredError> errors = {skeleton::Unauthenticated(), skeleton::ServiceUnavailable()};
  // All rows share the URL "/session" and differ by HTTP method alone, so no two may use the same
  // one. Create's output is typed as a secret, not a plain string, because it is the new session
  // identifier. Delete returns nothing, which fits its 204.
  skeleton::Table<SessionProvider> t{
      "Session",
      kSessionInterface,
      {
          {.wire = "create", .invokeName = "create", .output = NewSecretType(), .errors = errors,
           .httpMethod = "POST", .urlTemplate = "/session", .successCode = 201,
           .call = skeleton::Call(&SessionProvider::Create)},
          {.wire = "delete", .invokeName = "delete", .output = NewVoidType(), .errors = errors,
           .httpMethod = "DELETE", .urlTemplate = "/session", .successCode = 204,
           .call = skeleton::Call(&SessionProvider::Delete)},
          {.wire = "get", .invokeName = "get", .output = NewReferenceType(&SessionInfoBindingType), .errors = errors,
           .httpMethod = "GET", .urlTemplate = "/session", .successCode = 200,
           .call = skeleton::Call(&SessionProvider::Get)},
      }};
  // The interface takes over this reference to the provider.
  return skeleton::NewApiInterface(std::move(t), std::move(provider));
}

}  // namespace zelc::quarnapi::pqy
