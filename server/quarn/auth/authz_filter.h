// The authorization filter: the provider between the authentication filter
// and the served interfaces. A fixed table gives the privilege each
// operation needs (exact key, else the nearest enclosing ".*" pattern);
// privileges are asked of the Korvane server for the caller on its root
// folder, through a pooled managed-object session. "root", and the
// switchover user on the status get, pass without asking.
//
//   auto f = auth::NewAuthorizationFilter(local, auth::AuthorizationTable(), quarnauth::AuthorizationEnabled);
//   auth::PublishAuthorizationFilter(f);
//   auto authn = quarn::security::NewAuthenticationFilter(handlers, f, metadata);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "quarnrt/core/method.h"
#include "server/util/kaltoclient/kaltoclient.h"

namespace zelc::quarnapi::auth {

inline constexpr ErrorKind ErrSsoDown{"sso service is down"};
inline constexpr ErrorKind ErrNotAuthorized{"user is not authorized"};

inline constexpr const char* kAuthenticatedOnly = "authenticated";
inline constexpr const char* kDeferred = "deferred";
inline constexpr const char* kRequestAuthorized = "REQUEST_AUTHORIZED";
inline constexpr const char* kSwitchoverUser = "switchoverUser";

// The 36 rows: operation pattern to privilege.
const std::map<std::string, std::string>& AuthorizationTable();

class AuthorizationFilter : public quarn::core::APIProvider {
 public:
  // enabled reads the switch: on, a check that cannot reach the server refuses.
  AuthorizationFilter(quarn::core::APIProviderPtr provider, std::map<std::string, std::string> table,
                      std::function<bool()> enabled);

  quarn::core::MethodResultPtr Invoke(const std::string& serviceId, const std::string& operationId,
                                      const quarn::data::DataValuePtr& input,
                                      const quarn::core::ExecutionContextPtr& ec) override;
  // Every privilege granted to the user on the root folder; false whenever
  // that cannot be confirmed.
  bool HasPrivileges(const Context& ctx, const std::string& user, const std::vector<std::string>& privileges);

  std::optional<std::string> privilegeForOperation(const std::string& operation) const;
  // ErrNotAuthorized when the server refuses, ErrSsoDown when it could not
  // be asked. A check of the upgrade privilege confirms or drops its user
  // in UpgradeConfirmations (privilege_memory.h).
  Status checkPrivilege(const Context& ctx, const std::string& user, const std::string& privilege);

 private:
  // privilegeForOperation as a pointer into the table; null: none.
  const std::string* PrivilegeFor(std::string_view operation) const;

  quarn::core::APIProviderPtr provider_;
  std::map<std::string, std::string, std::less<>> authzMap_;
  std::function<bool()> enabled_;
};

std::shared_ptr<AuthorizationFilter> NewAuthorizationFilter(quarn::core::APIProviderPtr provider,
                                                            std::map<std::string, std::string> table,
                                                            std::function<bool()> enabled);

// The process-wide filter (null before start-up published it).
void PublishAuthorizationFilter(std::shared_ptr<AuthorizationFilter> f);
std::shared_ptr<AuthorizationFilter> GetAuthorizationFilter();

// The connection record of a privilege check; replaceable as a whole.
util::kaltoclient::Connection kaltoClientConnectionImpl(const Context& ctx);
void SetKaltoClientConnectionForTest(std::function<util::kaltoclient::Connection(const Context&)> f);

}  // namespace zelc::quarnapi::auth
