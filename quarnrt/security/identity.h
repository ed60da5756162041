// Who the caller is, once an authentication handler accepted the call.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace quarn::core {
class SecurityContext;
}

namespace quarn::security {

class UserIdentity {
 public:
  UserIdentity(std::string userName, std::optional<std::string> domain, std::optional<std::vector<std::string>> groups)
      : userName_(std::move(userName)), domain_(std::move(domain)), groups_(std::move(groups)) {}
  const std::string& UserName() const { return userName_; }
  const std::optional<std::string>& Domain() const { return domain_; }
  void SetDomain(std::optional<std::string> d) { domain_ = std::move(d); }
  const std::optional<std::vector<std::string>>& Groups() const { return groups_; }
  void SetGroups(std::optional<std::vector<std::string>> g) { groups_ = std::move(g); }

 private:
  std::string userName_;
  std::optional<std::string> domain_;
  std::optional<std::vector<std::string>> groups_;
};

using UserIdentityPtr = std::shared_ptr<UserIdentity>;

inline UserIdentityPtr NewUserIdentity(std::string userName, std::optional<std::string> domain,
                                       std::optional<std::vector<std::string>> groups) {
  return std::make_shared<UserIdentity>(std::move(userName), std::move(domain), std::move(groups));
}

// Answers (nullptr, ok) for a context it does not handle, (identity, ok)
// when it accepts the caller, and an error for bad credentials of its kind.
class AuthenticationHandler {
 public:
  virtual ~AuthenticationHandler() = default;
  virtual zelc::Result<UserIdentityPtr> Authenticate(core::SecurityContext& sc) = 0;
  // With the request's context, for handlers that may block (a key fetch).
  virtual zelc::Result<UserIdentityPtr> Authenticate(const zelc::Context& ctx, core::SecurityContext& sc) {
    (void)ctx;
    return Authenticate(sc);
  }
  virtual std::string SupportedScheme() const = 0;
};

}  // namespace quarn::security
