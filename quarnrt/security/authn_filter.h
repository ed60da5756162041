// The authentication filter: the outermost provider of the chain.
//
// Declarative metadata says which schemes an operation accepts (by
// operation, service and package); the filter checks the call's scheme, runs
// the handlers, records the caller's identity as "authnIdentity" and passes
// the call on.
//
//   auto f = NewAuthenticationFilter(handlers, next, {lcmMetadata, pqyMetadata});
//   auto result = (*f)->Invoke(serviceId, operationId, input, ec);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "quarnrt/core/method.h"
#include "quarnrt/security/identity.h"

namespace quarn::security {

// A handler's refusal because its check is full, not because of the
// credentials: still unauthenticated, but answered with its own message
// ("quarn.security.authentication.busy", the error's text as "reason"), so
// that the caller can tell it from a wrong password.
inline constexpr zelc::ErrorKind ErrAuthenticationBusy{"the authentication check is busy"};

struct Scheme {
  std::string Type;
  std::string AuthenticationScheme;
};

class AuthenticationFilter : public core::APIProvider {
 public:
  core::MethodResultPtr Invoke(const std::string& serviceId, const std::string& operationId,
                               const data::DataValuePtr& input, const core::ExecutionContextPtr& ec) override;
  // The scheme identifiers an operation accepts, in order, without repeats.
  std::vector<std::string> AllowedSchemes(const std::string& serviceId, const std::string& operationId) const;

 private:
  friend zelc::Result<std::shared_ptr<AuthenticationFilter>> NewAuthenticationFilter(
      std::vector<std::shared_ptr<AuthenticationHandler>>, core::APIProviderPtr, const std::vector<std::string>&);
  zelc::Status Load(const std::string& path);
  using Table = std::map<std::string, std::vector<std::string>, std::less<>>;
  // Appends the schemes of one level's references (none: null).
  void Level(const std::vector<std::string>* refs, std::vector<const std::string*>& into) const;
  // AllowedSchemes as pointers into the tables.
  void Allowed(const std::string& serviceId, const std::string& operationId,
               std::vector<const std::string*>& out) const;

  std::vector<std::shared_ptr<AuthenticationHandler>> authHandlers_;
  core::APIProviderPtr provider_;
  std::map<std::string, Scheme, std::less<>> schemes_;
  Table packages_;
  Table services_;
  Table operations_;
};

zelc::Result<std::shared_ptr<AuthenticationFilter>> NewAuthenticationFilter(
    std::vector<std::shared_ptr<AuthenticationHandler>> handlers, core::APIProviderPtr next,
    const std::vector<std::string>& metadataFiles);

}  // namespace quarn::security
