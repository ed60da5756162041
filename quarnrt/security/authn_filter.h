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

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "quarnrt/core/method.h"
#include "quarnrt/security/identity.h"

namespace quarn::security {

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
  std::vector<std::string> Level(const std::map<std::string, std::vector<std::string>>& m, const std::string& key) const;

  std::vector<std::shared_ptr<AuthenticationHandler>> authHandlers_;
  core::APIProviderPtr provider_;
  std::map<std::string, Scheme> schemes_;
  std::map<std::string, std::vector<std::string>> packages_;
  std::map<std::string, std::vector<std::string>> services_;
  std::map<std::string, std::vector<std::string>> operations_;
};

zelc::Result<std::shared_ptr<AuthenticationFilter>> NewAuthenticationFilter(
    std::vector<std::shared_ptr<AuthenticationHandler>> handlers, core::APIProviderPtr next,
    const std::vector<std::string>& metadataFiles);

}  // namespace quarn::security
