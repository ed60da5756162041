#include "server/component/plugin/session_store.h"

#include <openssl/sha.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "server/logger/logger.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/crypto/sensitive.h"
#include "server/util/crypto/sensitive_json.h"
#include "server/util/file/file.h"
#include "server/util/file/file_json.h"

namespace zelc::component::plugin {

namespace {

constexpr std::chrono::seconds kDefaultValidity{10};
constexpr off_t kMaxFileSize = 64 * 1024;

std::string TrimSpaces(std::string_view s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(' ');
  return std::string(s.substr(b, e - b + 1));
}

std::chrono::nanoseconds SessionValidity(const Context& ctx) {
  return serviceconfig::GetTimeout(ctx, "session-validity", kDefaultValidity);
}

// The switchover extensions take their upgrade setting. One that is not
// configured (zero) would make the switchover session die at once, so it
// falls back to "session-validity".
std::chrono::nanoseconds Lifetime(const Context& ctx, std::string_view extension) {
  serviceconfig::Duration d{0};
  const char* key = nullptr;
  if (extension == kExtendSource) {
    d = serviceconfig::Get().Upgrade.RduOnPremSourceSwitchoverSessionExpiry;
    key = "rdu-on-prem-source-switchover-session-expiry";
  } else if (extension == kExtendTarget) {
    d = serviceconfig::Get().Upgrade.RduOnPremTargetSwitchoverSessionExpiry;
    key = "rdu-on-prem-target-switchover-session-expiry";
  } else {
    return SessionValidity(ctx);
  }
  if (d > serviceconfig::Duration::zero()) return d;
  auto fallback = SessionValidity(ctx);
  logger::WithCtxOpID(ctx).Warnf("Plugin session: {} is not configured, using session-validity {}s", key,
                                 std::chrono::duration_cast<std::chrono::seconds>(fallback).count());
  return fallback;
}

// The switchover session file's one record.
struct switchoverSession {
  util::crypto::Sensitive ID;
};
void to_json(nlohmann::json& j, const switchoverSession& s) { j = nlohmann::json{{"session_id", s.ID}}; }
void from_json(const nlohmann::json& j, switchoverSession& s) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "switchover session is not an object", &j);
  auto it = j.find("session_id");
  s.ID = it == j.end() ? util::crypto::Sensitive() : it->get<util::crypto::Sensitive>();
}

}  // namespace

std::string Mask(std::string_view id) {
  if (id.empty()) return "-";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(id.data()), id.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(24);
  for (int i = 0; i < 12; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

std::string SwitchoverSessionPath() { return util::file::Name(kSwitchoverSessionFile); }

std::shared_ptr<SessionManagerImpl> Sessions() {
  static auto store = std::make_shared<SessionManagerImpl>([] { return std::chrono::system_clock::now(); });
  return store;
}

bool SessionManagerImpl::isExpired(const Session& s) const { return timeNow_() > s.Expires; }

void SessionManagerImpl::deleteExpiredSessions() {
  std::erase_if(sessions_, [this](const auto& kv) { return isExpired(kv.second); });
}

void SessionManagerImpl::set(const Context& ctx, std::string_view extension, const std::string& id,
                             TimePoint expires, const std::string& token,
                             std::optional<quarn::security::UserIdentity> identity) {
  TimePoint at = expires;
  if (!extension.empty() || expires == TimePoint{}) {
    at = timeNow_() + std::chrono::duration_cast<TimePoint::duration>(Lifetime(ctx, extension));
  }
  sessions_.insert_or_assign(id, Session{id, at, token, std::move(identity)});
}

Session SessionManagerImpl::Get(const Context& ctx, const std::string& id) {
  auto log = logger::WithCtxOpID(ctx);
  std::lock_guard lock(sessionsLock_);
  deleteExpiredSessions();
  auto it = sessions_.find(id);
  if (it == sessions_.end()) {
    log.Warnf("Plugin session: lookup session [{}]: not found", Mask(id));
    return {};
  }
  log.Infof("Plugin session: lookup session [{}]", Mask(id));
  return it->second;
}

void SessionManagerImpl::Update(const Context& ctx, const std::string& id, TimePoint expires,
                                const std::string& token, std::optional<quarn::security::UserIdentity> identity) {
  logger::WithCtxOpID(ctx).Infof("Plugin session: update session [{}]", Mask(id));
  std::lock_guard lock(sessionsLock_);
  deleteExpiredSessions();
  set(ctx, "", id, expires, token, std::move(identity));
}

Status SessionManagerImpl::WriteToFile(const Context& ctx, const std::string& rawID, std::string_view extension) {
  auto log = logger::WithCtxOpID(ctx);
  const std::string id = TrimSpaces(rawID);
  log.Infof("Plugin session: write to file [{}]", Mask(id));
  if (id.empty()) {
    log.Error("Plugin session: write to file failed: invalid session");
    return Fail("invalid sessionID");
  }
  bool cached = false;
  {
    std::lock_guard lock(sessionsLock_);
    deleteExpiredSessions();
    if (auto it = sessions_.find(id); it != sessions_.end()) {
      Session s = it->second;
      set(ctx, extension, id, s.Expires, s.Token, std::move(s.Identity));
      cached = true;
    }
  }
  if (!cached) log.Warnf("Plugin session: write to file [{}]: session is not cached", Mask(id));
  if (auto s = util::file::WriteJSON(SwitchoverSessionPath(), switchoverSession{util::crypto::Sensitive(id)}, 0600);
      !s) {
    log.Errorf("Plugin session: write to file failed: {}", s.error().Text());
    return s;
  }
  log.Infof("Plugin session: write to file [{}] completed", Mask(id));
  return Ok();
}

Status SessionManagerImpl::ReadFromFile(const Context& ctx, std::string_view extension) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Plugin session: read from file");
  switchoverSession rec;
  // One encrypted identifier: a file far larger is not ours.
  struct stat st{};
  if (::stat(SwitchoverSessionPath().c_str(), &st) == 0 && st.st_size > kMaxFileSize) {
    log.Errorf("Plugin session: read from file failed: {} is larger than {} bytes", SwitchoverSessionPath(), kMaxFileSize);
    return Fail("switchover session file too large");
  }
  if (auto s = util::file::ReadJSON(SwitchoverSessionPath(), &rec); !s) {
    if (s.error().Is(ErrNotExist)) {
      log.Info("Plugin session: read from file: file not exists");
      return Ok();
    }
    log.Errorf("Plugin session: read from file failed: {}", s.error().Text());
    return s;
  }
  const std::string id = TrimSpaces(rec.ID.Value());
  if (!id.empty()) {
    std::lock_guard lock(sessionsLock_);
    deleteExpiredSessions();
    TimePoint expires{};
    std::string token;
    if (auto it = sessions_.find(id); it != sessions_.end()) {
      expires = it->second.Expires;
      token = it->second.Token;
    }
    set(ctx, extension, id, expires, token, quarn::security::UserIdentity(std::string(kSwitchoverUser), {}, {}));
  }
  log.Infof("Plugin session: read from file completed [{}]", Mask(id));
  return Ok();
}

}  // namespace zelc::component::plugin
