// Holder-of-key tokens for the service's own calls to the managed server:
// from its service account where service accounts exist (an ephemeral
// self-signed certificate, the account's name and password, and one
// password change and retry when the token service reports the password
// expired), else from the server daemon's solution user, whose certificate
// and key come from the appliance's certificate store.
//
//   auto signer = ssolib::GetHOKSigner(ctx);      // (*signer)->SignRequest(req)
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/result.h"
#include "kaltolib/sts/sts.h"

namespace zelc::ssolib {

// The domain used when the install parameter cannot be read.
inline constexpr std::string_view kDefaultSsoDomain = "tarvik.local";
inline constexpr std::string_view kSolutionUser = "yultd-extension";
inline constexpr std::string_view kLumboCLI = "/usr/lib/tarvik-ktaf/bin/lumbo-cli";

using SignerPtr = std::shared_ptr<kalto::sts::Signer>;

Status Initialize(const Context& ctx);
// Initialize on a thread of its own (its failure only logged), for a start
// that need not wait for the install-parameter tool: returns at once, and
// until the domain is known Initialize, GetSsoDomain and what needs the
// domain wait for it.
void InitializeInBackground(const Context& ctx);
std::string GetSsoDomain();
Result<std::shared_ptr<kalto::sts::Client>> GetSTSClient(const Context& ctx);
Status ReloadSTSClient(const Context& ctx);

Result<SignerPtr> GetHOKSigner(const Context& ctx);
using RequestModifier = std::function<void(kalto::sts::TokenRequest&)>;
Result<SignerPtr> GetHOKSignerServiceAccount(const Context& ctx, const RequestModifier& modifier = nullptr);
Result<SignerPtr> GetHOKSignerSolutionUser(const Context& ctx, const std::string& store, const std::string& alias,
                                           bool forceNew);
Result<std::pair<std::string, std::string>> LUMBOGetKeyPair(const Context& ctx, const std::string& store,
                                                            const std::string& alias);
Result<std::pair<std::string, std::string>> EphemeralCertPEM(const Context& ctx);
Result<kalto::sts::Certificate> EphemeralCert(const Context& ctx);

// Whether the error is the token service's expired-password fault.
bool PasswordExpired(const Error& err);

// Replaceable parts (empty: the default).
using IssueFunc =
    std::function<Result<SignerPtr>(const Context&, kalto::sts::Client&, const kalto::sts::TokenRequest&)>;
void SetIssueHook(IssueFunc f);
void SetPasswordChanger(std::function<Status(const Context&)> f);
void SetClockForTest(std::function<std::chrono::system_clock::time_point()> now);
// For tests: forget the domain, the client, the certificate and the signers.
void ResetForTest();

}  // namespace zelc::ssolib
