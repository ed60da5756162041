// Hand-over of API sessions: to the next instance of the service through
// the sessions file, and between appliances during an upgrade.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "server/quarn/auth/session_manager.h"

namespace zelc::component::quarnauth {

// "/var/lib/tarvik-zelc/sessions" under the root prefix.
std::string SessionsFilePath();

// The sessions of the users that hold both "KrLifecycle.Upgrade" and
// "KrLifecycle.View" (asked once per user, of the authorization filter).
std::vector<quarnapi::auth::Session> GetSessions(const Context& ctx);

// Restores the records into the process-wide store; with reset each gets 30
// minutes from now. Stops at the first failure.
Status SetSessions(const Context& ctx, const std::vector<quarnapi::auth::Session>& sessions, bool reset);
// Writes every session (mode 0400).
Status PersistSessions(const Context& ctx, const std::string& path);
Status LoadSessions(const Context& ctx, const std::string& path);

// The authorization filter's switch, on at start and never persisted:
// while off, a request whose privilege check failed only because single
// sign-on is down passes. The setter returns the previous value.
bool SetAuthorizationEnabled(bool on);
bool AuthorizationEnabled();

// The sessions file's JSON form.
std::string EncodeSessions(const std::vector<quarnapi::auth::Session>& sessions);
Result<std::vector<quarnapi::auth::Session>> DecodeSessions(const std::string& text);

}  // namespace zelc::component::quarnauth
