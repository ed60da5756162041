// The service's authentication handlers, in the order the authentication
// filter asks them: API session, SAML holder-of-key token, SAML bearer
// token, user name and password (root through the appliance's PAM check,
// SSO users through the token service), and the framework's JWT handler.
// SAML tokens are exchanged for a JWT at the token-exchange service and
// the JWT gives the identity.
//
//   auto handlers = auth::CreateAuthenticationHandlers(ctx);
//   auto filter = quarn::security::NewAuthenticationFilter(*handlers, authzFilter, metadataFiles);
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "kaltolib/sts/sts.h"
#include "quarnrt/core/execution_context.h"
#include "quarnrt/security/identity.h"
#include "server/quarn/auth/tes_client.h"

namespace zelc::tes {
class Client;
}

namespace zelc::quarnapi::auth {

inline constexpr const char* kPamAuthScript = "/usr/lib/tarvik-zelc/authentication/pam_auth.py";
inline constexpr const char* kTokenClaimsKey = "TokenClaims";
// The root check: each run may take this long (whatever its caller does),
// this many run at once, and a refused password is answered only after the
// pause. Each caller waiting for a run or running holds one of the HTTP
// server's handler threads: past kMaxRootCheckCallers a new one is refused
// ("the root password check is busy", ErrAuthenticationBusy), after the
// same pause, so guessers cannot take the threads every other caller needs
// nor come straight back for a freed place. The pause holds no place: a
// served request's connection keeps the answer until it ends
// (http::HoldAnswerUntil), with no thread; a direct caller waits it out on
// its own thread. A password the script took is remembered as a keyed
// digest (HMAC-SHA256 under a random key of the process, in memory only):
// a caller with it still runs the script, but in a lane of its own,
// kMaxProvenRootCallers at once, and takes the next free run before the
// others; the script refusing it forgets it.
inline constexpr std::chrono::seconds kRootCheckTimeLimit{30};
inline constexpr int kMaxRootChecks = 4;
inline constexpr int kMaxRootCheckCallers = 16;
inline constexpr int kMaxProvenRootCallers = 4;
inline constexpr std::chrono::seconds kRootFailurePause{2};
// An SSO user's password goes to the token service and holds a handler
// thread for that call: past this many at once a new one is refused as busy
// ("the SSO password check is busy", ErrAuthenticationBusy), not as a wrong
// password. Both refusals, busy and a password the token service refused,
// are answered after root's pause (kRootFailurePause), kept on a served
// request's connection as root's are, with no thread and no place held.
inline constexpr int kMaxSsoCheckCallers = 16;

// The token-service client as the SSO user check uses it.
class StsClientIf {
 public:
  virtual ~StsClientIf() = default;
  virtual std::optional<kalto::sts::Certificate> Certificate() const = 0;
  virtual Result<std::shared_ptr<kalto::sts::Signer>> Issue(const Context& ctx, kalto::sts::TokenRequest req) = 0;
};

// The holder every handler uses: replacing its client redirects them all.
class ReloadableTesClient : public TesClientIf {
 public:
  Result<std::string> IssueJWT(const Context& ctx, const std::string& samlToken, const std::string& audience) override;
  void Set(std::shared_ptr<TesClientIf> c);

 private:
  std::mutex mu_;
  std::shared_ptr<TesClientIf> client_;
};
std::shared_ptr<ReloadableTesClient> SharedTesClient();
// A token-exchange client of the local server (tes::NewClient with the
// service's holder-of-key signer).
Result<std::shared_ptr<TesClientIf>> NewTesClient(const Context& ctx);

using HandlerList = std::vector<std::shared_ptr<quarn::security::AuthenticationHandler>>;
// Handlers 1 to 5, then the web-client plug-in's session handler of the
// appliance version's variant. The
// shared token-exchange client is made at its first exchange.
Result<HandlerList> CreateAuthenticationHandlers(const Context& ctx);

std::shared_ptr<quarn::security::AuthenticationHandler> NewSessionAuthenticationHandler();
std::shared_ptr<quarn::security::AuthenticationHandler> NewSamlHokAuthenticationHandler(std::shared_ptr<TesClientIf> tes);
std::shared_ptr<quarn::security::AuthenticationHandler> NewSamlBearerAuthenticationHandler(std::shared_ptr<TesClientIf> tes);
std::shared_ptr<quarn::security::AuthenticationHandler> NewUserPasswordAuthenticationHandler(std::shared_ptr<TesClientIf> tes);

// The token check: exchange, claims, audience, issuer, identity.
Result<quarn::security::UserIdentityPtr> samlAuthenticate(const Context& ctx, TesClientIf& tes,
                                                          quarn::core::SecurityContext& sc, const std::any* token);
Status authenticateRootUser(const Context& ctx, const std::string& password);
Result<quarn::security::UserIdentityPtr> authenticateSsoUser(const Context& ctx, quarn::core::SecurityContext& sc,
                                                             TesClientIf& tes, const std::string& user,
                                                             const std::string& password);

// Replaceable parts (unset: the real ones).
void SetStsClientGetterForTest(std::function<Result<std::shared_ptr<StsClientIf>>(const Context&)> f);
void SetRootCheckForTest(std::function<Status(const Context&, const std::string&)> f);
// Root's check's pause and the SSO users'. A new pause applies to the
// direct callers' pauses under way too (zero ends them); an answer a
// connection keeps keeps its time.
void SetRootFailurePauseForTest(std::chrono::milliseconds pause);
void SetRootCheckTimeLimitForTest(std::chrono::milliseconds limit);
// Callers in the root check now (waiting for a run or running, in either
// lane).
int RootCheckCallersForTest();
void ForgetRootPasswordForTest();

}  // namespace zelc::quarnapi::auth
