// The web-client plugin's session store: what the service learned about a
// web-client session (the SAML token the web client pushed, the identity
// once authenticated), kept for a short time; and the one session carried
// across an upgrade's switchover in the switchover session file, which the
// taking-over service reads back for the user "switchoverUser".
//
//   auto store = plugin::Sessions();
//   store->Update(ctx, id, {}, token, std::nullopt);   // lives "session-validity"
//   auto s = store->Get(ctx, id);                      // s.ID empty: unknown or dead
//   store->WriteToFile(ctx, id, plugin::kExtendSource);
//
// Session identifiers are secrets: logs show them only through Mask.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "quarnrt/security/identity.h"

namespace zelc::component::plugin {

using TimePoint = std::chrono::system_clock::time_point;

inline constexpr std::string_view kExtendSource = "ExtendExpiresSwitchoverUserSource";
inline constexpr std::string_view kExtendTarget = "ExtendExpiresSwitchoverUserTarget";
inline constexpr std::string_view kSwitchoverUser = "switchoverUser";
// Relative to the file helper's root.
inline constexpr std::string_view kSwitchoverSessionFile = "/storage/lifecycle/zelc/current/switchover_session.json";

struct Session {
  std::string ID;  // empty in the record of a failed lookup
  TimePoint Expires{};
  std::string Token;
  std::optional<quarn::security::UserIdentity> Identity;
};

class SessionManagerImpl {
 public:
  explicit SessionManagerImpl(std::function<TimePoint()> timeNow) : timeNow_(std::move(timeNow)) {}

  // The live record, or the empty record.
  Session Get(const Context& ctx, const std::string& id);
  // With no expiry (the zero instant) the record lives "session-validity".
  void Update(const Context& ctx, const std::string& id, TimePoint expires, const std::string& token,
              std::optional<quarn::security::UserIdentity> identity);
  // Prolongs the cached record by the extension's lifetime and writes the
  // (trimmed) identifier, encrypted, to the switchover session file.
  Status WriteToFile(const Context& ctx, const std::string& id, std::string_view extension);
  // Caches the file's session for "switchoverUser"; a missing file is no
  // error and the file is left in place.
  Status ReadFromFile(const Context& ctx, std::string_view extension);

 private:
  // The lock is held by the callers of these.
  void set(const Context& ctx, std::string_view extension, const std::string& id, TimePoint expires,
           const std::string& token, std::optional<quarn::security::UserIdentity> identity);
  bool isExpired(const Session& s) const;
  void deleteExpiredSessions();

  std::map<std::string, Session> sessions_;
  std::mutex sessionsLock_;
  std::function<TimePoint()> timeNow_;
};

// The process's one store, made empty on first use with the system clock.
std::shared_ptr<SessionManagerImpl> Sessions();

// "-" for the empty identifier, else the first 12 bytes of its SHA-256 as
// 24 lower-case hexadecimal digits.
std::string Mask(std::string_view id);

// The switchover session file under the file helper's root.
std::string SwitchoverSessionPath();

}  // namespace zelc::component::plugin
