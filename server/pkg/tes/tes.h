// Client of the managed server's token-exchange service: a SAML
// holder-of-key assertion becomes a JSON Web Token for a named audience
// (OAuth 2.0 token exchange). GetJWTToken does it for the service account
// on one process-wide client, so its API session is reused, not made anew
// on every call.
//
//   auto jwt = tes::GetJWTToken(ctx, "tarvik-tes:quarn");
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "server/pkg/krrestlib/client.h"

namespace zelc::tes {

inline constexpr std::string_view kExchangePath = "/rest/korvane/tokenservice/token-exchange";

class Client {
 public:
  Client(krrestlib::Client base, krrestlib::GetSignerFunc getSigner) : c_(std::move(base), std::move(getSigner)) {}
  Result<std::string> IssueJWT(const Context& ctx, const std::string& assertionXML, const std::string& audience);
  // Deletes the client's API session.
  Status Close(const Context& ctx) { return c_.Close(ctx); }
  const krrestlib::SessionOrientedClient& Session() const { return c_; }

 private:
  krrestlib::SessionOrientedClient c_;
};

// A client of the local server endpoint.
Result<std::shared_ptr<Client>> NewClient(const Context& ctx, krrestlib::GetSignerFunc getSigner);

Result<std::string> GetJWTToken(const Context& ctx, const std::string& audience);

// Replaces the shared client with a new one whose signer is the machine's
// current identity (after the appliance took over another's); the old
// client's session is closed. A failure keeps the old client.
Status RenewSharedClient(const Context& ctx);

// For tests: closes and drops the shared client.
void ResetForTest(const Context& ctx);

}  // namespace zelc::tes
