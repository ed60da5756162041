// The web-client plug-in's session handler, the sixth of the list: a call
// that carries only the user's web-client session identifier runs as that
// user. An unknown session is pushed to the web client, which hands its
// SAML token to the session hook; the token is exchanged for a JWT and the
// identity kept with the session.
//
//   auto h = auth::NewPluginSessionAuthenticationHandler(ctx, SharedTesClient());
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "quarnrt/security/identity.h"
#include "server/quarn/auth/tes_client.h"

namespace zelc::quarnapi::auth {

inline constexpr const char* kPluginSessionSchemeID = "com.tarvik.korvane.lcm.plugin.session";
inline constexpr const char* kPluginSessionKey = "plugin_session";
inline constexpr const char* kPluginHostKey = "host";
inline constexpr const char* kH5SamlPath = "/api/ui/session/sso/local-domain/saml-token";
// The web client answers a push once it has handed the token over.
inline constexpr std::chrono::seconds kPushTimeLimit{60};
// The first appliance version whose pushes go to the local server.
inline constexpr const char* kDefaultPluginHandlerVersion = "7.0.1.00200";

// The variant for the appliance version (unreadable: the default one).
std::shared_ptr<quarn::security::AuthenticationHandler> NewPluginSessionAuthenticationHandler(
    const Context& ctx, std::shared_ptr<TesClientIf> tes);
std::shared_ptr<quarn::security::AuthenticationHandler> NewDefaultPluginSessionAuthenticationHandler(
    std::shared_ptr<TesClientIf> tes);
std::shared_ptr<quarn::security::AuthenticationHandler> NewLegacyPluginSessionAuthenticationHandler(
    std::shared_ptr<TesClientIf> tes);
bool IsDefaultPluginSessionVersion(const std::string& version);

// The parts.
Result<bool> pushPluginSessionToH5(const Context& ctx, const std::string& url, const std::string& id);
Result<quarn::security::UserIdentityPtr> getIdentityFromSession(const Context& ctx, TesClientIf& tes,
                                                                const std::string& id);
bool contains(const std::vector<std::string>& hosts, const std::string& host);

// For tests: the local server's URL of a path (empty: quarnurl::Local).
void SetLocalURLForTest(std::function<Result<std::string>(const Context&, const std::string&)> f);

}  // namespace zelc::quarnapi::auth
