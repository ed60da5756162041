#include "server/quarn/auth/handlers.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <condition_variable>
#include <utility>

#include "http/http.h"
#include "quarnrt/security/authn_filter.h"
#include "quarnrt/security/jwt.h"
#include "server/logger/logger.h"
#include "server/pkg/logger/logger.h"
#include "server/pkg/ssolib/ssolib.h"
#include "server/pkg/tes/tes.h"
#include "server/quarn/auth/identity.h"
#include "server/quarn/auth/plugin_session.h"
#include "server/quarn/auth/session_manager.h"
#include "server/util/exec/exec.h"
#include "server/util/message/message.h"

namespace zelc::quarnapi::auth {

namespace {

namespace core = quarn::core;
namespace security = quarn::security;
using security::UserIdentityPtr;

constexpr util::message::Definition kInvalidCredentials{"korvane.zelc.invalid.credentials",
                                                        "korvane.zelc.authentication.general.resolution"};
constexpr util::message::Definition kNoSAMLToken{"korvane.zelc.authentication.noSAMLToken",
                                                 "korvane.zelc.authentication.general.resolution"};

std::mutex handlerHooksMu;
std::function<Result<std::shared_ptr<StsClientIf>>(const Context&)> stsGetter;
std::function<Status(const Context&, const std::string&)> rootCheck;
std::chrono::milliseconds rootTimeLimit = kRootCheckTimeLimit;

const std::string* Text(const std::any* v) { return v ? std::any_cast<std::string>(v) : nullptr; }

std::string SchemeOf(const core::SecurityContext& sc) {
  const std::string* s = Text(sc.Property(core::kSchemeID));
  return s ? *s : std::string();
}

class RealStsClient : public StsClientIf {
 public:
  explicit RealStsClient(std::shared_ptr<kalto::sts::Client> c) : c_(std::move(c)) {}
  std::optional<kalto::sts::Certificate> Certificate() const override { return std::nullopt; }
  Result<std::shared_ptr<kalto::sts::Signer>> Issue(const Context& ctx, kalto::sts::TokenRequest req) override {
    return c_->Issue(ctx, std::move(req));
  }

 private:
  std::shared_ptr<kalto::sts::Client> c_;
};

Result<std::shared_ptr<StsClientIf>> GetStsClient(const Context& ctx) {
  {
    std::lock_guard l(handlerHooksMu);
    if (stsGetter) return stsGetter(ctx);
  }
  auto c = ssolib::GetSTSClient(ctx);
  if (!c) return Fail(c.error());
  return std::shared_ptr<StsClientIf>(std::make_shared<RealStsClient>(*c));
}

class TesAdapter : public TesClientIf {
 public:
  explicit TesAdapter(std::shared_ptr<tes::Client> c) : c_(std::move(c)) {}
  Result<std::string> IssueJWT(const Context& ctx, const std::string& saml, const std::string& audience) override {
    return c_->IssueJWT(ctx, saml, audience);
  }

 private:
  std::shared_ptr<tes::Client> c_;
};

// Made at the first exchange: making it opens the HTTP and TLS libraries,
// which a service that exchanges no token never needs.
class LazyTesClient : public TesClientIf {
 public:
  Result<std::string> IssueJWT(const Context& ctx, const std::string& saml, const std::string& audience) override {
    std::shared_ptr<TesClientIf> c;
    {
      std::lock_guard l(mu_);
      if (!made_) {
        auto m = NewTesClient(ctx);
        if (!m) return Fail(m.error());
        made_ = *m;
      }
      c = made_;
    }
    return c->IssueJWT(ctx, saml, audience);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<TesClientIf> made_;
};

class SessionHandler : public security::AuthenticationHandler {
 public:
  std::string SupportedScheme() const override { return core::kSessionSchemeID; }
  Result<UserIdentityPtr> Authenticate(core::SecurityContext& sc) override {
    return Authenticate(Context::Background(), sc);
  }
  Result<UserIdentityPtr> Authenticate(const Context& ctx, core::SecurityContext& sc) override {
    if (SchemeOf(sc) != core::kSessionSchemeID) return UserIdentityPtr();
    // Every call with a session comes here: the logger is made only to log.
    auto log = [&ctx] { return logger::WithCtxOpID(ctx); };
    const std::any* v = sc.Property(core::kSessionID);
    if (!v) {
      log().Error("Session token missing from security context");
      return Fail(GeneralAuthError());
    }
    const std::string* id = Text(v);
    if (!id) {
      log().Error("Session token is not a string.");
      return Fail(GeneralAuthError());
    }
    SessionManager* m = GetSessionManager();
    auto s = m ? m->Get(ctx, *id) : std::nullopt;
    if (!s) {
      log().Error("Session not found.");
      return Fail(GeneralAuthError());
    }
    if (logger::Enabled(ctx, pkg::logger::Level::Debug)) log().Debug("Successfully validated session token.");
    return security::NewUserIdentity(s->Username, s->Domain, s->Groups);
  }
};

class SamlHokHandler : public security::AuthenticationHandler {
 public:
  explicit SamlHokHandler(std::shared_ptr<TesClientIf> t) : tes_(std::move(t)) {}
  std::string SupportedScheme() const override { return core::kSAMLHokSchemeID; }
  Result<UserIdentityPtr> Authenticate(core::SecurityContext& sc) override {
    return Authenticate(Context::Background(), sc);
  }
  Result<UserIdentityPtr> Authenticate(const Context& ctx, core::SecurityContext& sc) override {
    if (SchemeOf(sc) != core::kSAMLHokSchemeID) return UserIdentityPtr();
    const std::any* v = sc.Property(core::kSAMLTokenKey);
    if (!Text(v)) {
      logger::WithCtxOpID(ctx).Error("Key not present in signature map");
      return Fail("invalid key in map");
    }
    return samlAuthenticate(ctx, *tes_, sc, v);
  }

 private:
  std::shared_ptr<TesClientIf> tes_;
};

class SamlBearerHandler : public security::AuthenticationHandler {
 public:
  explicit SamlBearerHandler(std::shared_ptr<TesClientIf> t) : tes_(std::move(t)) {}
  std::string SupportedScheme() const override { return core::kSAMLBearerSchemeID; }
  Result<UserIdentityPtr> Authenticate(core::SecurityContext& sc) override {
    return Authenticate(Context::Background(), sc);
  }
  Result<UserIdentityPtr> Authenticate(const Context& ctx, core::SecurityContext& sc) override {
    if (SchemeOf(sc) != core::kSAMLBearerSchemeID) return UserIdentityPtr();
    return samlAuthenticate(ctx, *tes_, sc, sc.Property(core::kSAMLTokenKey));
  }

 private:
  std::shared_ptr<TesClientIf> tes_;
};

class UserPasswordHandler : public security::AuthenticationHandler {
 public:
  explicit UserPasswordHandler(std::shared_ptr<TesClientIf> t) : tes_(std::move(t)) {}
  std::string SupportedScheme() const override { return core::kUserPasswordSchemeID; }
  Result<UserIdentityPtr> Authenticate(core::SecurityContext& sc) override {
    return Authenticate(Context::Background(), sc);
  }
  Result<UserIdentityPtr> Authenticate(const Context& ctx, core::SecurityContext& sc) override {
    if (SchemeOf(sc) != core::kUserPasswordSchemeID) return UserIdentityPtr();
    auto log = logger::WithCtxOpID(ctx);
    const std::string* user = Text(sc.Property(core::kUserKey));
    const std::string* password = Text(sc.Property(core::kPasswordKey));
    if (!user || !password) {
      log.Debug("Invalid Username or Password");
      return Fail(kInvalidCredentials.UnauthenticatedErr());
    }
    if (user->empty() || password->empty()) {
      log.Debug("Credentials in security context contain empty values");
      return Fail(kInvalidCredentials.UnauthenticatedErr());
    }
    if (user->find('@') != std::string::npos) {
      auto id = authenticateSsoUser(ctx, sc, *tes_, *user, *password);
      if (!id) {
        // As root's: a full check's refusals are thinned apart from the
        // passwords the check refused, which are always logged.
        if (id.error().Is(security::ErrAuthenticationBusy)) {
          log.Infof("Unable to authenticate sso user, {}", logger::TruncatedError(id.error().Text()));
          return Fail(id.error());
        }
        {
          logger::KeepWhole whole;
          log.Infof("Unable to authenticate sso user, {}", logger::TruncatedError(id.error().Text()));
        }
        return Fail(id.error());
      }
      log.Debug("Successfully validated sso user");
      return id;
    }
    if (IsRootUser(*user, std::nullopt)) {
      if (auto s = authenticateRootUser(ctx, *password); !s) {
        // A full check says so: the caller must not take it for a wrong
        // password. Its refusals are thinned apart from the checked ones.
        if (s.error().Is(security::ErrAuthenticationBusy)) {
          log.Infof("Unable to authenticate local user, {}", logger::TruncatedError(s.error().Text()));
          return Fail(s.error());
        }
        {
          // A password the check refused is always logged: the check's
          // own places bound how often that can be.
          logger::KeepWhole whole;
          log.Infof("Unable to authenticate local user, {}", logger::TruncatedError(s.error().Text()));
        }
        return Fail(GeneralAuthError());
      }
      log.Debug("Successfully validated local user");
      return security::NewUserIdentity("root", std::nullopt, std::nullopt);
    }
    log.Info("Cannot authenticate non-root user");
    return Fail(kInvalidCredentials.UnauthenticatedErr());
  }

 private:
  std::shared_ptr<TesClientIf> tes_;
};

// At most kMaxRootChecks scripts run at once, and kMaxRootCheckCallers
// callers are in the check at once (waiting for a run or running), beside
// kMaxProvenRootCallers with root's proven password, who take the next
// free run before any other; a caller in its pause after a refusal is no
// longer counted.
using Digest = std::array<unsigned char, 32>;
struct RootSlots {
  std::mutex mu;
  std::condition_variable_any cv;
  std::condition_variable_any provenCv;
  int busy = 0;
  int callers = 0;
  int provenCallers = 0;
  int provenWaiting = 0;  // of them, waiting for a run
  // Root's password as the script last took it, keyed (DigestOf).
  std::optional<Digest> proven;
};
RootSlots& Slots() {
  static RootSlots s;
  return s;
}

// The key of the proven password's digest: random, one per process, kept
// in memory only. Made at the first root check rather than at the start,
// so that a start that checks no password maps no TLS library.
struct DigestKey {
  std::array<unsigned char, 32> bytes{};
  bool ok = false;
};
const DigestKey& Key() {
  static const DigestKey k = [] {
    DigestKey d;
    d.ok = RAND_bytes(d.bytes.data(), static_cast<int>(d.bytes.size())) == 1;
    return d;
  }();
  return k;
}

// HMAC-SHA256 of the password under the process's key; none without a key
// (then no password is ever remembered).
std::optional<Digest> DigestOf(const std::string& password) {
  const DigestKey& k = Key();
  if (!k.ok) return std::nullopt;
  Digest d{};
  unsigned int n = 0;
  if (HMAC(EVP_sha256(), k.bytes.data(), static_cast<int>(k.bytes.size()),
           reinterpret_cast<const unsigned char*>(password.data()), password.size(), d.data(), &n) == nullptr ||
      n != d.size()) {
    return std::nullopt;
  }
  return d;
}

// In constant time: how much of a guess matches says nothing.
bool SameDigest(const std::optional<Digest>& a, const std::optional<Digest>& b) {
  if (!a || !b) return false;
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a->size(); ++i) diff = diff | ((*a)[i] ^ (*b)[i]);
  return diff == 0;
}

// Leaves the check on every way out.
struct RootCaller {
  RootSlots& slots;
  bool proven;
  ~RootCaller() {
    std::lock_guard l(slots.mu);
    --(proven ? slots.provenCallers : slots.callers);
  }
};

Error RootCheckBusy() { return Error(security::ErrAuthenticationBusy, "the root password check is busy"); }

// The pause after a refusal, root's check's and the SSO users' alike: its
// length, and the direct callers waiting it out.
struct RefusalPause {
  std::mutex mu;
  std::condition_variable_any cv;
  std::chrono::milliseconds length = kRootFailurePause;
};
RefusalPause& Refusals() {
  static RefusalPause p;
  return p;
}

// The pause after a refusal, from its start, for a caller outside a served
// request (the connection keeps a served one's answer instead); no
// cancellation ends it, so a caller that goes away is not answered sooner
// than one that waits.
void PauseAfterRefusal(Clock::time_point from) {
  RefusalPause& p = Refusals();
  std::unique_lock l(p.mu);
  for (;;) {
    const Clock::time_point until = from + p.length;
    if (Clock::now() >= until) return;
    p.cv.wait_until(l, until);
  }
}

// A wrong password and a busy check cost the caller the same pause, so
// that guessing is slow and a refused guesser cannot come straight back
// for the next free place. A served request's connection keeps the answer
// until the pause ends, holding no thread (also for a client that shut
// its side); a direct caller waits it out on its own thread.
void Pause(const Context& ctx, Clock::time_point from) {
  std::chrono::milliseconds length;
  {
    RefusalPause& p = Refusals();
    std::lock_guard l(p.mu);
    length = p.length;
  }
  if (!http::HoldAnswerUntil(ctx, from + length)) PauseAfterRefusal(from);
}

Status RunPamScript(const Context& ctx, const std::string& password) {
  util::exec::CmdOptions o;
  o.UseContext = true;
  o.Setup = [password](util::exec::Command& c) {
    c.stdinText = password;
    c.detachOutput = true;
  };
  auto r = util::exec::RunOptions(ctx, std::move(o), util::exec::Program(kPamAuthScript), {});
  return r.status;
}

}  // namespace

Result<std::string> ReloadableTesClient::IssueJWT(const Context& ctx, const std::string& saml,
                                                  const std::string& audience) {
  std::shared_ptr<TesClientIf> c;
  {
    std::lock_guard l(mu_);
    c = client_;
  }
  if (!c) return Fail("a general error occurred while exchanging the token");
  return c->IssueJWT(ctx, saml, audience);
}

void ReloadableTesClient::Set(std::shared_ptr<TesClientIf> c) {
  std::lock_guard l(mu_);
  client_ = std::move(c);
}

std::shared_ptr<ReloadableTesClient> SharedTesClient() {
  static auto holder = std::make_shared<ReloadableTesClient>();
  return holder;
}

Result<std::shared_ptr<TesClientIf>> NewTesClient(const Context& ctx) {
  auto c = tes::NewClient(ctx, [](const Context& cx) { return ssolib::GetHOKSigner(cx); });
  if (!c) return Fail(c.error());
  return std::shared_ptr<TesClientIf>(std::make_shared<TesAdapter>(*c));
}

Result<HandlerList> CreateAuthenticationHandlers(const Context& ctx) {
  SharedTesClient()->Set(std::make_shared<LazyTesClient>());
  auto cache = security::NewOidcJwksVerificationKeyCache({});
  if (!cache) return Fail(cache.error());
  auto jwt = security::NewJwtAuthenticationHandler(*cache, {});
  if (!jwt) return Fail(jwt.error());
  std::shared_ptr<TesClientIf> shared = SharedTesClient();
  return HandlerList{NewSessionAuthenticationHandler(), NewSamlHokAuthenticationHandler(shared),
                     NewSamlBearerAuthenticationHandler(shared), NewUserPasswordAuthenticationHandler(shared), *jwt,
                     NewPluginSessionAuthenticationHandler(ctx, shared)};
}

std::shared_ptr<security::AuthenticationHandler> NewSessionAuthenticationHandler() {
  return std::make_shared<SessionHandler>();
}
std::shared_ptr<security::AuthenticationHandler> NewSamlHokAuthenticationHandler(std::shared_ptr<TesClientIf> tes) {
  return std::make_shared<SamlHokHandler>(std::move(tes));
}
std::shared_ptr<security::AuthenticationHandler> NewSamlBearerAuthenticationHandler(std::shared_ptr<TesClientIf> tes) {
  return std::make_shared<SamlBearerHandler>(std::move(tes));
}
std::shared_ptr<security::AuthenticationHandler> NewUserPasswordAuthenticationHandler(std::shared_ptr<TesClientIf> tes) {
  return std::make_shared<UserPasswordHandler>(std::move(tes));
}

Result<UserIdentityPtr> samlAuthenticate(const Context& ctx, TesClientIf& tes, core::SecurityContext& sc,
                                         const std::any* token) {
  auto log = logger::WithCtxOpID(ctx);
  const std::string* text = Text(token);
  if (!text) {
    log.Errorf("Got unexpected value of SAML token property; {}",
               logger::Truncated(token ? "<non-text value>" : "<nil>"));
    return Fail(kNoSAMLToken.UnauthenticatedErr());
  }
  auto jwt = tes.IssueJWT(ctx, *text, kTesAudience);
  if (!jwt) {
    log.Errorf("Error during token exchange: {}", logger::TruncatedError(jwt.error().Text()));
    return Fail(jwt.error());
  }
  auto claims = getClaims(ctx, *jwt);
  if (!claims) {
    log.Errorf("Failed to get claims from JWT: {}", logger::TruncatedError(claims.error().Text()));
    return Fail(claims.error());
  }
  if (!validateTokenAudience(ctx, *claims, kTesAudience)) return Fail(GeneralAuthError());
  if (auto s = validateTokenIssuer(ctx, *claims); !s) {
    log.Error("Error while validating token issuer");
    return Fail(s.error());
  }
  sc.SetProperty(kTokenClaimsKey, *claims);
  auto id = getIdentityFromClaims(ctx, *claims);
  if (!id) {
    log.Errorf("Failed to get identity from JWT token with error: {}", logger::TruncatedError(id.error().Text()));
    return Fail(id.error());
  }
  sc.SetProperty(core::kSessionID, *jwt);
  return id;
}

Status authenticateRootUser(const Context& ctx, const std::string& password) {
  std::function<Status(const Context&, const std::string&)> check;
  std::chrono::milliseconds timeLimit;
  {
    std::lock_guard l(handlerHooksMu);
    check = rootCheck;
    timeLimit = rootTimeLimit;
  }
  auto& slots = Slots();
  const std::optional<Digest> digest = DigestOf(password);
  // The check runs to its own bound: the request's context ends when the
  // client half-closes its socket, which says nothing of the password.
  auto [limited, cancel] = WithTimeout(WithoutCancel(ctx), timeLimit);
  bool proven = false;
  bool got = false;
  bool othersMayRun = false;
  Clock::time_point refusedAt;
  {
    std::unique_lock l(slots.mu);
    // Only root's right password can match: the lane tells a guesser
    // nothing. Past its bound, such a caller queues as any other.
    proven = SameDigest(slots.proven, digest) && slots.provenCallers < kMaxProvenRootCallers;
    if (proven) {
      ++slots.provenCallers;
      ++slots.provenWaiting;
      got = limited.Wait(slots.provenCv, l, [&] { return slots.busy < kMaxRootChecks; });
      othersMayRun = --slots.provenWaiting == 0;
      if (!got) --slots.provenCallers;
    } else if (slots.callers < kMaxRootCheckCallers) {
      ++slots.callers;
      got = limited.Wait(slots.cv, l,
                         [&] { return slots.busy < kMaxRootChecks && slots.provenWaiting == 0; });
      if (!got) --slots.callers;
    }
    if (got) ++slots.busy;
    refusedAt = Clock::now();
  }
  if (othersMayRun) slots.cv.notify_all();
  if (!got) {
    // Refused in no bound: the pause keeps no one out.
    cancel();
    Pause(ctx, refusedAt);
    return Fail(RootCheckBusy());
  }
  Status s = Ok();
  {
    RootCaller leave{slots, proven};
    s = check ? check(limited, password) : RunPamScript(limited, password);
    bool toProven;
    {
      std::lock_guard l(slots.mu);
      --slots.busy;
      // The script has the last word: a password it took is remembered, a
      // remembered one it refuses (the password changed) is forgotten.
      if (s && digest) {
        slots.proven = digest;
      } else if (!s && SameDigest(slots.proven, digest)) {
        slots.proven.reset();
      }
      toProven = slots.provenWaiting > 0;
      refusedAt = Clock::now();
    }
    (toProven ? slots.provenCv : slots.cv).notify_one();
    cancel();
  }
  // The caller has left the check's bound by now: a pausing guesser keeps
  // no other caller out.
  if (!s) Pause(ctx, refusedAt);
  return s;
}

Result<UserIdentityPtr> authenticateSsoUser(const Context& ctx, core::SecurityContext& sc, TesClientIf& tes,
                                            const std::string& user, const std::string& password) {
  auto log = logger::WithCtxOpID(ctx);
  static std::mutex mu;
  static int callers = 0;
  // A caller's place in the check, given up before its pause.
  struct Place {
    bool held = false;
    void Leave() {
      if (!std::exchange(held, false)) return;
      std::lock_guard l(mu);
      --callers;
    }
    ~Place() { Leave(); }
  } place;
  {
    std::lock_guard l(mu);
    if (callers < kMaxSsoCheckCallers) {
      ++callers;
      place.held = true;
    }
  }
  if (!place.held) {
    log.Info("The SSO password check is busy");
    Pause(ctx, Clock::now());
    return Fail(Error(security::ErrAuthenticationBusy, "the SSO password check is busy"));
  }
  auto sts = GetStsClient(ctx);
  if (!sts) {
    log.Errorf("Unable to retrieve sts client: {}", logger::TruncatedError(sts.error().Text()));
    return Fail(sts.error());
  }
  kalto::sts::TokenRequest req;
  req.Userinfo = kalto::sts::UserInfo{user, password};
  req.Certificate = (*sts)->Certificate();
  auto signer = (*sts)->Issue(ctx, std::move(req));
  if (!signer) {
    log.Errorf("Unable to get bearer token: {}", logger::TruncatedError(signer.error().Text()));
    place.Leave();
    Pause(ctx, Clock::now());
    return Fail(GeneralAuthError());
  }
  std::any token = (*signer)->Token;
  return samlAuthenticate(ctx, tes, sc, &token);
}

void SetStsClientGetterForTest(std::function<Result<std::shared_ptr<StsClientIf>>(const Context&)> f) {
  std::lock_guard l(handlerHooksMu);
  stsGetter = std::move(f);
}
void SetRootCheckForTest(std::function<Status(const Context&, const std::string&)> f) {
  std::lock_guard l(handlerHooksMu);
  rootCheck = std::move(f);
}
void SetRootFailurePauseForTest(std::chrono::milliseconds pause) {
  RefusalPause& p = Refusals();
  {
    std::lock_guard l(p.mu);
    p.length = pause;
  }
  p.cv.notify_all();
}
void SetRootCheckTimeLimitForTest(std::chrono::milliseconds limit) {
  std::lock_guard l(handlerHooksMu);
  rootTimeLimit = limit;
}
int RootCheckCallersForTest() {
  auto& slots = Slots();
  std::lock_guard l(slots.mu);
  return slots.callers + slots.provenCallers;
}
void ForgetRootPasswordForTest() {
  auto& slots = Slots();
  std::lock_guard l(slots.mu);
  slots.proven.reset();
}

}  // namespace zelc::quarnapi::auth
