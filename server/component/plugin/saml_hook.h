// The web-client plug-in's session hook ("/lcm-ui/rest/saml-hook"): the web
// client pushes a user's holder-of-key SAML token, gzip-compressed and
// Base64-encoded, in a request signed with that token; the hook exchanges
// it for an act-as token of the service and keeps that in the plug-in
// session store under the web-client session identifier.
//
//   mux.Handle("/lcm-ui/rest/saml-hook", plugin::SAMLSessionHandler);
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "http/http.h"
#include "kaltolib/sts/sts.h"

namespace zelc::component::plugin {

inline constexpr const char* kHookPath = "/lcm-ui/rest/saml-hook";
inline constexpr size_t kMaxDecompressedToken = 1'048'576;
// The Base64 of the largest gzip stream of a token that passes the size
// check (stored blocks), with room for the keys and the session identifier.
inline constexpr size_t kMaxGzipToken = kMaxDecompressedToken + kMaxDecompressedToken / 16'000 * 5 + 1024;
inline constexpr size_t kMaxHookBody = (kMaxGzipToken + 2) / 3 * 4 + 64 * 1024;

// The fall-back exchange of the solution user when the token service
// refuses: a script run by Python with the certificate, key, token and
// output files.
inline constexpr const char* kPythonProgram = "/usr/bin/python";
inline constexpr const char* kFallbackScript = "/usr/lib/tarvik-zelc/scripts/pykalto_get_hok_saml_assertion.py";
inline constexpr std::chrono::milliseconds kScriptTimeLimit{120'000};
inline constexpr size_t kMaxScriptToken = 4u << 20;

void SAMLSessionHandler(zelc::http::ResponseWriter& w, const zelc::http::Request& r);

// The act-as token of the service for the user's assertion.
Result<std::string> exchangeToken(const Context& ctx, const std::string& assertion);

// The exchange, replaceable as a whole (empty: the real one).
void SetExchangeForTest(std::function<Result<std::string>(const Context&, const std::string&)> f);
// The token service's answer to the solution user (empty: the real one) and
// the script's time limit.
void SetSolutionUserIssueForTest(std::function<Result<std::string>(const Context&, const kalto::sts::TokenRequest&)> f,
                                 std::chrono::milliseconds scriptTimeLimit = kScriptTimeLimit);

}  // namespace zelc::component::plugin
