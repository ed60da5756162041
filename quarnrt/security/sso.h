// Signing and verification of JSON-RPC requests made with a SAML
// holder-of-key token.
//
// The signer replaces the request's security context by one carrying a time
// stamp and a signature (RSA PKCS#1 v1.5 over the canonical JSON of the
// whole request); the verifier checks it on arrival. The request object is
// the JSON-RPC request as a JSON value.
//
//   JSONSsoSigner signer;   status = signer.Process(request, ec);
//   JSONSsoVerifier verifier;   status = verifier.Process(request);
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

struct evp_pkey_st;
struct x509_st;

namespace quarn::core {
class ExecutionContext;
}

namespace quarn::security {

// The canonical JSON form both ends sign.
zelc::Result<std::string> CanonicalJSON(const nlohmann::json& v);

// The map at "params"."ctx"."securityCtx", or nullptr when there is none.
zelc::Result<nlohmann::json*> GetSecurityContext(nlohmann::json& request);
zelc::Status SetSecurityContext(nlohmann::json& request, nlohmann::json sc);
// {"created": now, "expires": now + 20 minutes} in UTC with milliseconds.
nlohmann::json GenerateRequestTimeStamp(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

using PrivateKey = std::shared_ptr<evp_pkey_st>;
using Certificate = std::shared_ptr<x509_st>;

// hash: "RS256", "RS384" or "RS512".
zelc::Result<std::string> Sign(const std::string& bytes, const std::string& alg, evp_pkey_st* key);
zelc::Status VerifySignature(evp_pkey_st* key, const std::string& alg, const std::string& bytes, const std::string& sig);
zelc::Result<PrivateKey> ParsePrivateKey(const std::string& pem);
zelc::Result<Certificate> ExtractCertificate(const std::string& samlToken);
// "SAML_HOK_TOKEN" or "SAML_BEARER_TOKEN".
zelc::Result<std::string> GetSamlTokenType(const std::string& samlToken);

// What the JSON-RPC endpoint knows of a request before, and without,
// building it whole as a tree: its body as received and the members on the
// way to its security context. Repeated names: the later member counts.
class RequestEnvelope {
 public:
  enum class Kind { kAbsent, kNull, kString, kObject, kOther };
  virtual ~RequestEnvelope() = default;
  virtual std::string_view Body() const = 0;
  // "params"; "params"."ctx" (absent unless "params" is an object); and
  // "params"."ctx"."securityCtx" (absent unless "ctx" is an object).
  virtual Kind Params() const = 0;
  virtual Kind Ctx() const = 0;
  virtual Kind SecurityCtx() const = 0;
  // A member of the security context; *text gets a string's value.
  virtual Kind SecurityMember(std::string_view name, std::string_view* text) const = 0;
};

class JSONRPCRequestPreProcessor {
 public:
  virtual ~JSONRPCRequestPreProcessor() = default;
  virtual zelc::Status Process(nlohmann::json& request) = 0;
  // Decides on the envelope alone when it can, with the same outcome as
  // Process. Absent: Process must see the whole request (nothing was done).
  virtual std::optional<zelc::Status> ProcessEnvelope(const RequestEnvelope&) { return std::nullopt; }
};

class JSONSsoVerifier : public JSONRPCRequestPreProcessor {
 public:
  zelc::Status Process(nlohmann::json& request) override;
  // Requests without a security context or with a scheme other than the
  // holder-of-key one; a signed request, or one naming no scheme, needs
  // the whole request.
  std::optional<zelc::Status> ProcessEnvelope(const RequestEnvelope& request) override;

  // A signed request is accepted only within its time stamp's window
  // (widened by the skew), and only once. Its "expires" may lie at most the
  // signer's twenty minutes (plus the skew) ahead, so that every remembered
  // signature is forgotten within that time; at most maxSeenRequests are
  // remembered, and a request that finds the memory full is refused.
  std::chrono::seconds maxClockSkew{600};
  size_t maxSeenRequests = 100000;
  std::function<std::chrono::system_clock::time_point()> now;

 private:
  enum class Seen { kNew, kBefore, kFull };
  Seen SeenBefore(const std::string& signature, std::chrono::system_clock::time_point expires);
  std::mutex mu_;
  std::multimap<std::chrono::system_clock::time_point, std::string> seenByExpiry_;
  std::map<std::string, std::chrono::system_clock::time_point> seen_;
};

class JSONSsoSigner {
 public:
  zelc::Status Process(nlohmann::json& request, const core::ExecutionContext* ec);
};

}  // namespace quarn::security
