// Token identity: the token-signing keys of the single sign-on domain, the
// checks of a token-exchange JWT (signature, audience, issuer) and the
// identity built from its claims; and GetIdentity, with which an API
// implementation reads who the caller is.
//
//   if (auto s = auth::Initialize(ctx); !s) log.Errorf("Unable to init auth: {}", ...);
//   auto claims = auth::getClaims(ctx, jwt);
//   auth::validateTokenAudience(ctx, *claims, "tarvik-tes:quarn");
//   auto id = auth::GetIdentity(ctx, ec);     // nullptr when none
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/result.h"
#include "quarnrt/core/execution_context.h"
#include "quarnrt/security/identity.h"

struct evp_pkey_st;

namespace zelc::quarnapi::auth {

using quarn::security::UserIdentityPtr;
using PublicKey = std::shared_ptr<evp_pkey_st>;
using Claims = nlohmann::json;

inline constexpr const char* kTesAudience = "tarvik-tes:quarn";
// Bounds on what the key-set and discovery fetches read.
inline constexpr size_t kMaxKeySetBytes = size_t{1} << 20;
inline constexpr size_t kMaxKeys = 64;
inline constexpr size_t kMaxDiscoveryBytes = size_t{256} << 10;
// How long a fetched issuer and domain name are reused.
inline constexpr std::chrono::seconds kIssuerCacheTime{30};

// The appliance's administrator: the local user "root", which carries no
// domain. The session store's kept places, the root password check and the
// authorization filter all ask this one rule, so that a name only like it
// ("ROOT", "root@localos") is root in none of them.
inline constexpr const char* kRootUser = "root";
inline bool IsRootUser(std::string_view user, const std::optional<std::string>& domain) {
  return !domain && user == kRootUser;
}

// The unauthenticated error with "korvane.zelc.authentication.general".
Error GeneralAuthError();

// The caller's identity stored by authentication, or nullptr.
UserIdentityPtr GetIdentity(const Context& ctx, const quarn::core::ExecutionContext& ec);

// The token-signing keys by key ID. A good key-set fetch replaces them all.
class KeyStore {
 public:
  std::pair<PublicKey, bool> Get(const std::string& kid) const;
  void Set(const std::string& kid, PublicKey key);
  void Replace(std::map<std::string, PublicKey> keys);
  size_t Len() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, PublicKey> keys_;
};
KeyStore& Keys();

Status Initialize(const Context& ctx);
Status loadCertificates(const Context& ctx, int attempts);
// Key ID to the PEM text of its first certificate.
Result<std::map<std::string, std::string>> getCertificatesforJWT(const Context& ctx);
Result<Claims> getClaims(const Context& ctx, const std::string& jwt);
Status validateTokenAudience(const Context& ctx, const Claims& claims, const std::string& audience);
Status validateTokenIssuer(const Context& ctx, const Claims& claims);
Result<std::string> getTokenIssuer(const Context& ctx);
Result<UserIdentityPtr> getIdentityFromClaims(const Context& ctx, const Claims& claims);

// The outside calls, replaceable by tests (unset: the real ones).
struct HttpAnswer {
  int status = 0;
  std::string body;
  std::optional<Error> readError;  // the body could not be read whole
};
struct IdentityHooks {
  std::function<Result<HttpAnswer>(const Context&, const std::string& url, size_t limit)> httpGet;
  std::function<Result<std::string>(const Context&)> domainName;  // the SSO domain-name query
  std::function<std::string()> ssoDomain;                          // the domain the SSO library holds
  std::function<Result<std::string>(const Context&, const std::string& path)> localURL;
  std::function<std::chrono::seconds()> retryInterval;
  std::function<int64_t()> now;  // seconds since 1970
};
void SetIdentityHooksForTest(IdentityHooks h);
// For tests: empty key store, forgotten issuer cache, real hooks.
void ResetIdentityForTest();

}  // namespace zelc::quarnapi::auth
