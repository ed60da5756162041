// Verification of requests signed with a holder-of-key token: the
// "Authorization: SIGN token=..., nonce=..., bodyhash=..., signature_alg=...,
// signature=..." header of the token signer. The token's SAML assertion
// must be signed by one of the trusted token-service certificates, be
// valid now, and hold the certificate whose key made the request signature;
// each nonce is accepted once.
//
//   krrestlib::RegisterTrustedSTSSigningCerts({stsCertDER});
//   if (auto st = krrestlib::VerifySignedRequest(ctx, req, req.body); !st) ... 403
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "http/http.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace zelc::krrestlib {

// The most a token may hold once decompressed, and the most nonces
// remembered at once (a request that finds the memory full is refused).
inline constexpr size_t kMaxTokenBytes = size_t{1} << 20;
inline constexpr size_t kMaxNonces = 100000;
inline constexpr auto kNonceLifetime = std::chrono::minutes(70);

// Replaces the trusted list (DER certificates).
void RegisterTrustedSTSSigningCerts(std::vector<std::string> certsDER);
// Called at the start of every verification to reload the trusted list;
// empty: none.
void SetSigningCertsRefresh(std::function<Status(const Context&)> refresh);

// Parameters of all values of one header; the prefix is removed from the
// first value. A repeated name gets its values joined without separator.
std::map<std::string, std::string> ParseMultiValueHeaderArguments(const std::vector<std::string>& values,
                                                                  std::string_view prefix);

Status VerifySignedRequest(const Context& ctx, const zelc::http::Request& req, std::string_view body);
Result<bool> IsHOKToken(std::string_view assertionXML);
Result<std::shared_ptr<EVP_PKEY>> GetHOKTokenPublicKey(std::string_view assertionXML);

// For tests: the clock, and an empty nonce memory (nullptr: the real clock).
void SetClockForTest(std::function<std::chrono::system_clock::time_point()> now);
void ResetNoncesForTest();
void SetMaxNoncesForTest(size_t n);
// For tests: what stands for the XML signature library's start (nullptr: the
// library itself), which the next signature check runs again.
void SetSignatureLibraryStartForTest(std::function<Status()> start);

}  // namespace zelc::krrestlib
