// URLs through the appliance's sidecar proxy: on appliances that have it
// (version 9.0.0 and later) outbound HTTPS goes as plain HTTP to the sidecar
// on localhost, the remote host, port and trust rule encoded in the path.
//
//   if (quarnurl::EnvoyServicesAvailable(ctx)) ...
//   auto u = quarnurl::ExternalProxyAutoSelect(ctx, url, insecure, certB64, "");
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "quarnrt/bindings/uri.h"

namespace zelc::util::quarnurl {

inline constexpr std::string_view kSidecarHost = "localhost:1080";
inline constexpr std::string_view kSidecarSocket = "/var/run/envoy-system-proxy/https_proxy";

// Computed once per process; an unreadable version counts as no.
bool EnvoyServicesAvailable(const Context& ctx);
// For tests: forget the kept answer, or fix it.
void ResetForTest(std::optional<bool> value = std::nullopt);

// The sidecar form of url for the trust kind ("external-ca", ...), with the
// thumbprint segment when one is given (then always "external-tp").
std::string Remote(const quarn::bindings::Uri& url, std::string_view kind, std::string_view thumbprint);

// Without the sidecar the URL unchanged; otherwise rewritten with the
// trust mode the switches ask for. certDERBase64: the expected
// certificate, or empty.
Result<std::optional<quarn::bindings::Uri>> ExternalProxyAutoSelect(const Context& ctx,
                                                                    const quarn::bindings::Uri& url, bool insecure,
                                                                    std::string_view certDERBase64,
                                                                    std::string_view thumbprint);

}  // namespace zelc::util::quarnurl
