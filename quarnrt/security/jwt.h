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
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/shared_slot.h"
#include "quarnrt/security/identity.h"

struct evp_pkey_st;

namespace quarn::security {

using PublicKey = std::shared_ptr<evp_pkey_st>;

// Both may block on a fetch; they give up when ctx ends.
class VerificationKeyProvider {
 public:
  virtual ~VerificationKeyProvider() = default;
  virtual zelc::Result<std::vector<PublicKey>> Get(const zelc::Context& ctx, const std::string& issuer) = 0;
};

class VerificationKeyCache : public VerificationKeyProvider {
 public:
  virtual zelc::Status Refresh(const zelc::Context& ctx, const std::string& issuer) = 0;
};

using Clock = std::function<int64_t()>;  // seconds since 1970

class JwtAuthenticationHandler : public AuthenticationHandler {
 public:
  zelc::Result<UserIdentityPtr> Authenticate(core::SecurityContext& sc) override;
  zelc::Result<UserIdentityPtr> Authenticate(const zelc::Context& ctx, core::SecurityContext& sc) override;
  std::string SupportedScheme() const override;

  std::shared_ptr<VerificationKeyProvider> keyProvider;
  int64_t maxClockSkew = 600;
  std::vector<std::string> acceptableAudiences{"tarvik-tes:quarn"};
  Clock now;
};

using HandlerOption = std::function<zelc::Status(JwtAuthenticationHandler&)>;
zelc::Result<std::shared_ptr<JwtAuthenticationHandler>> NewJwtAuthenticationHandler(
    std::shared_ptr<VerificationKeyProvider> keyProvider, const std::vector<HandlerOption>& options);

// Tokens and their header and claims are bounded before they are parsed.
inline constexpr size_t kMaxTokenSize = 64 * 1024;
inline constexpr size_t kMaxClaimsDepth = 16;

// Checks the claims of a decoded token (JSON text of the payload). Numeric
// claims outside the 64-bit range of seconds, or whose sum with the skew
// would leave it, are refused as invalid.
zelc::Status ValidateClaims(const std::string& claimsJSON, int64_t now, int64_t skew,
                            const std::vector<std::string>& audiences);

// One fetch at a time: callers that arrive while the discovery or a key-set
// fetch is under way wait for that fetch and share its result (and so its
// time limit), each giving up when its own context ends. The fetch itself
// runs on a thread of the cache and is not cut short by any caller.
class OidcJwksVerificationKeyCache : public VerificationKeyCache {
 public:
  ~OidcJwksVerificationKeyCache() override;
  zelc::Result<std::vector<PublicKey>> Get(const zelc::Context& ctx, const std::string& issuer) override;
  zelc::Status Refresh(const zelc::Context& ctx, const std::string& issuer) override;
  zelc::Result<std::vector<PublicKey>> Get(const std::string& issuer) { return Get(zelc::Context::Background(), issuer); }
  zelc::Status Refresh(const std::string& issuer) { return Refresh(zelc::Context::Background(), issuer); }

  bool useHttps = false;
  std::string oidcPath = "/openidconnect/.well-known/openid-configuration";
  std::string host = "127.0.0.1:1080";
  std::chrono::milliseconds minTimeBetweenRefreshCalls{1000};
  // A hung identity provider must not stall every call.
  std::chrono::milliseconds fetchTimeout{5000};
  // A failed discovery is given back as it was, without a new fetch, for
  // this long.
  std::chrono::milliseconds discoveryFailureMemory{10000};
  std::atomic<int> fetches{0};  // for tests
  std::atomic<int> waiters{0};  // for tests: callers that joined a fetch under way

 private:
  struct Flight {
    bool done = false;
    zelc::Status result;
  };
  zelc::Status Init(const zelc::Context& ctx);
  // Starts work on the fetch thread unless a fetch is under way, then waits
  // for whichever fetch runs. Called with l held; returns with it held.
  zelc::Status Fly(const zelc::Context& ctx, std::unique_lock<std::mutex>& l, std::function<zelc::Status()> work);
  zelc::Status Discover();
  zelc::Result<std::string> HttpGet(const std::string& url);
  zelc::Result<std::vector<PublicKey>> FetchKeys(const std::string& jwksUri);

  std::mutex lock_;
  std::condition_variable_any landed_;
  std::shared_ptr<Flight> flight_;
  // Written by the fetch thread before the keys are first published.
  std::string jwksUri_;
  std::string issuer_;
  std::chrono::steady_clock::time_point lastRefreshTime_{};
  std::optional<zelc::Error> discoveryErr_;
  std::chrono::steady_clock::time_point discoveryFailedAt_{};
  zelc::SharedSlot<const std::vector<PublicKey>> keys_;
  std::atomic<int> generationCounter_{0};
  std::stop_source stop_;
  // Last member: joined before the rest is destroyed.
  std::jthread fetcher_;
};

using CacheOption = std::function<zelc::Status(OidcJwksVerificationKeyCache&)>;
zelc::Result<std::shared_ptr<OidcJwksVerificationKeyCache>> NewOidcJwksVerificationKeyCache(
    const std::vector<CacheOption>& options);

zelc::Result<std::vector<PublicKey>> ParseJwks(std::string_view bytes);

}  // namespace quarn::security
