#include "server/quarn/impl/pqy/session.h"

#include <sys/random.h>

#include <cerrno>
#include <mutex>

#include "quarnrt/common/std_errors.h"
#include "quarnrt/security/identity.h"
#include "server/localization/localization.h"
#include "server/logger/logger.h"
#include "server/quarn/auth/session_manager.h"

namespace zelc::quarnapi::impl::pqy {

namespace {

namespace core = quarn::core;

std::mutex randomMu;
std::function<Status(unsigned char*, size_t)> randomSource;

Status SystemRandom(unsigned char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(buf + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("getrandom", "", errno));
    }
    got += static_cast<size_t>(r);
  }
  return Ok();
}

// The two messages, no error type: the session API's errors carry nothing else.
template <class E>
Error Failure(const char* msg, const char* res) {
  E e;
  e.Messages = {localization::NewMessage(msg), localization::NewMessage(res)};
  return e.ToError();
}
Error General() {
  return Failure<quarn::common::ServiceUnavailable>("korvane.zelc.authentication.general",
                                                   "korvane.zelc.authentication.general.resolution");
}
Error NotFound() {
  return Failure<quarn::common::Unauthenticated>("korvane.zelc.session.notFound", "korvane.zelc.session.notFound.resolution");
}

// A logger of its own operation, not the caller's.
Context OwnContext() { return logger::WithContext(Context::Background(), ""); }

const std::string* Text(const std::any* v) { return v ? std::any_cast<std::string>(v) : nullptr; }

}  // namespace

Result<std::string> generateSessionID() {
  unsigned char b[16];
  std::function<Status(unsigned char*, size_t)> f;
  {
    std::lock_guard l(randomMu);
    f = randomSource;
  }
  if (auto s = f ? f(b, sizeof b) : SystemRandom(b, sizeof b); !s) return Fail(s.error());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

void SetRandomSourceForTest(std::function<Status(unsigned char*, size_t)> f) {
  std::lock_guard l(randomMu);
  randomSource = std::move(f);
}

Result<std::string> SessionImpl::Create(core::ExecutionContext& ec) {
  const Context ctx = OwnContext();
  auto log = logger::WithCtxOpID(ctx);
  auto id = generateSessionID();
  if (!id) {
    log.Errorf("Failed to generate session ID: {}", logger::TruncatedError(id.error().Text()));
    return Fail(General());
  }
  const auto expiry = std::chrono::system_clock::now() + auth::kIdleLifetime;
  auto sc = ec.GetSecurityContext();
  const std::any* ip = sc ? sc->Property(core::kAuthnIdentityKey) : nullptr;
  const auto* identity = ip ? std::any_cast<quarn::security::UserIdentityPtr>(ip) : nullptr;
  if (!identity || !*identity) {
    // The authorization table lets no caller without an identity here.
    log.Error("Received empty security context.");
    return Fail(General());
  }
  auth::SessionManager* m = auth::GetSessionManager();
  if (!m) return Fail(General());
  std::vector<std::string> groups = (*identity)->Groups().value_or(std::vector<std::string>{});
  if (auto s = m->Create(ctx, *id, expiry, (*identity)->UserName(), (*identity)->Domain(), std::move(groups)); !s) {
    log.Errorf("Failed to create session: {}", logger::TruncatedError(s.error().Text()));
    return Fail(Failure<quarn::common::ServiceUnavailable>("korvane.zelc.session.max_num_exceeded",
                                                          "korvane.zelc.session.max_num_exceeded.resolution"));
  }
  log.Debug("Created session, returning session id");
  return id;
}

Status SessionImpl::Delete(core::ExecutionContext& ec) {
  const Context ctx = OwnContext();
  auto log = logger::WithCtxOpID(ctx);
  auto sc = ec.GetSecurityContext();
  const std::string* scheme = sc ? Text(sc->Property(core::kSchemeID)) : nullptr;
  if (!scheme || *scheme != core::kSessionSchemeID) {
    log.Error("Session Delete not authenticated using session token");
    return Fail(NotFound());
  }
  const std::string* id = Text(sc->Property(core::kSessionID));
  if (!id || id->empty()) {
    log.Error("Couldn't get token from security context");
    return Fail(General());
  }
  if (auto* m = auth::GetSessionManager()) m->Cancel(ctx, *id);
  return Ok();
}

Result<quarnapi::pqy::SessionInfo> SessionImpl::Get(core::ExecutionContext& ec) {
  const Context ctx = OwnContext();
  auto log = logger::WithCtxOpID(ctx);
  auto sc = ec.GetSecurityContext();
  const std::string* scheme = sc ? Text(sc->Property(core::kSchemeID)) : nullptr;
  if (!scheme || *scheme != core::kSessionSchemeID) {
    log.Error("Session Get not authenticated using session token");
    return Fail(NotFound());
  }
  const std::string* id = Text(sc->Property(core::kSessionID));
  if (!id || id->empty()) {
    log.Error("Couldn't get token from security context");
    return Fail(General());
  }
  auth::SessionManager* m = auth::GetSessionManager();
  auto s = m ? m->Get(ctx, *id) : std::nullopt;
  if (!s) return Fail(NotFound());
  quarnapi::pqy::SessionInfo info;
  info.User = s->Domain ? s->Username + "@" + *s->Domain : s->Username;
  info.CreatedTime = s->CreatedAt;
  info.LastAccessedTime = s->LastAccessAt;
  return info;
}

}  // namespace zelc::quarnapi::impl::pqy
