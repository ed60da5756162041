// Bearer JSON Web Tokens ("com.tarvik.quarn.std.security.oauth"): claim
// checks, signature checks against the identity provider's published keys,
// and the key cache that discovers and refreshes those keys.
//
//   auto cache = NewOidcJwksVerificationKeyCache({});
//   auto handler = NewJwtAuthenticationHandler(*cache, {});
//   auto id = (*handler)->Authenticate(securityContext);
//
// Only asymmetric signatures whose algorithm fits the key are accepted; a
// token naming "none" or an HMAC algorithm is refused.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "quarnrt/security/identity.h"

struct evp_pkey_st;

namespace quarn::security {

using PublicKey = std::shared_ptr<evp_pkey_st>;

class VerificationKeyProvider {
 public:
  virtual ~VerificationKeyProvider() = default;
  virtual zelc::Result<std::vector<PublicKey>> Get(const std::string& issuer) = 0;
};

class VerificationKeyCache : public VerificationKeyProvider {
 public:
  virtual zelc::Status Refresh(const std::string& issuer) = 0;
};

using Clock = std::function<int64_t()>;  // seconds since 1970

class JwtAuthenticationHandler : public AuthenticationHandler {
 public:
  zelc::Result<UserIdentityPtr> Authenticate(core::SecurityContext& sc) override;
  std::string SupportedScheme() const override;

  std::shared_ptr<VerificationKeyProvider> keyProvider;
  int64_t maxClockSkew = 600;
  std::vector<std::string> acceptableAudiences{"tarvik-tes:quarn"};
  Clock now;
};

using HandlerOption = std::function<zelc::Status(JwtAuthenticationHandler&)>;
zelc::Result<std::shared_ptr<JwtAuthenticationHandler>> NewJwtAuthenticationHandler(
    std::shared_ptr<VerificationKeyProvider> keyProvider, const std::vector<HandlerOption>& options);

// Checks the claims of a decoded token (JSON text of the payload).
zelc::Status ValidateClaims(const std::string& claimsJSON, int64_t now, int64_t skew,
                            const std::vector<std::string>& audiences);

class OidcJwksVerificationKeyCache : public VerificationKeyCache {
 public:
  zelc::Result<std::vector<PublicKey>> Get(const std::string& issuer) override;
  zelc::Status Refresh(const std::string& issuer) override;

  bool useHttps = false;
  std::string oidcPath = "/openidconnect/.well-known/openid-configuration";
  std::string host = "127.0.0.1:1080";
  std::chrono::milliseconds minTimeBetweenRefreshCalls{1000};
  // A hung identity provider must not stall every call.
  std::chrono::milliseconds fetchTimeout{5000};
  std::atomic<int> fetches{0};  // for tests

 private:
  zelc::Status InitLocked();
  zelc::Status Init();
  zelc::Result<std::string> HttpGet(const std::string& url);
  zelc::Result<std::vector<PublicKey>> FetchKeys();

  std::mutex lock_;
  std::string jwksUri_;
  std::string issuer_;
  std::chrono::steady_clock::time_point lastRefreshTime_{};
  std::atomic<std::shared_ptr<const std::vector<PublicKey>>> keys_;
  std::atomic<int> generationCounter_{0};
};

using CacheOption = std::function<zelc::Status(OidcJwksVerificationKeyCache&)>;
zelc::Result<std::shared_ptr<OidcJwksVerificationKeyCache>> NewOidcJwksVerificationKeyCache(
    const std::vector<CacheOption>& options);

zelc::Result<std::vector<PublicKey>> ParseJwks(std::string_view bytes);

}  // namespace quarn::security
