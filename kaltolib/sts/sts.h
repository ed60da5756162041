// The security token service client and the token signer.
//
//   sts::Client c(soapClient->NewServiceClient("/sts/STSService/tarvik.local",
//                                              "oasis:names:tc:SAML:2.0:assertion"));
//   auto cert = sts::Certificate::FromPEM(certPem, keyPem);
//   auto signer = c.Issue(ctx, {.Certificate = *cert, .Renewable = true});
//   ctx = soap::WithHeader(ctx, {.signer = *signer});     // a token login signs with it
//   (*signer)->SignRequest(httpRequest);                   // "Authorization: SIGN ..."
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "kaltolib/sts/sts_gen.h"
#include "kaltolib/zyvo25/soap/client.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace kalto::sts {

inline constexpr std::string_view kWST = "http://docs.oasis-open.org/ws-sx/ws-trust/200512";
inline constexpr std::string_view kWST14 = "http://docs.oasis-open.org/ws-sx/ws-trust/200802";
inline constexpr std::string_view kWSSE =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
inline constexpr std::string_view kWSU =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
inline constexpr std::string_view kWSSE11 = "http://docs.oasis-open.org/wss/oasis-wss-wssecurity-secext-1.1.xsd";
inline constexpr std::string_view kDS = "http://www.w3.org/2000/09/xmldsig#";
inline constexpr std::string_view kExcC14N = "http://www.w3.org/2001/10/xml-exc-c14n#";
inline constexpr std::string_view kRSASHA256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
inline constexpr std::string_view kSHA256 = "http://www.w3.org/2001/04/xmlenc#sha256";
inline constexpr std::string_view kSAMLTokenProfile =
    "http://docs.oasis-open.org/wss/oasis-wss-saml-token-profile-1.1";
inline constexpr std::string_view kSOAPMessageSecurity =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0";
inline constexpr std::string_view kX509TokenProfile =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-x509-token-profile-1.0";
inline constexpr std::string_view kXSI = "http://www.w3.org/2001/XMLSchema-instance";

// SAML 2.0 assertions as read from a token, and their canonical texts (the
// exclusive canonical form the token has inside a signed request). Typed
// conditions are read by their xsi:type ("del:DelegationRestrictionType",
// "rsa:RenewRestrictionType"), registered with the managed-object types.
using wire::Assertion;
// Reads XML into a record; what was read before a failure stays.
zelc::Status Unmarshal(std::string_view data, wire::Assertion* a);
std::string C14N(const wire::Assertion& a);
std::string C14N(const wire::Issuer& i);
std::string C14N(const wire::Subject& s);
std::string C14N(const wire::Conditions& c);
std::string C14N(const wire::AuthnStatement& a);
std::string C14N(const wire::AttributeStatement& a);
std::string C14N(const wire::Attribute& a);
std::string C14N(const wire::AttributeValue& v);
std::string C14N(const wire::Signature& s);
std::string C14N(const wire::KeyInfo& k);
// The canonical text of a token, and the standard log's "decode <what>: ..."
// line when it does not read (the text is then made from what was read).
std::string CanonicalToken(std::string_view token, std::string_view what);
// The standard log's lines (default: standard error); for tests.
void SetStdLogOutput(std::function<void(std::string_view line)> out);

// A certificate chain (DER, leaf first) with its private key.
struct Certificate {
  std::vector<std::string> DER;
  std::shared_ptr<EVP_PKEY> Key;
  static zelc::Result<Certificate> FromPEM(std::string_view certPem, std::string_view keyPem);
};

struct UserInfo {
  std::string Username;
  std::optional<std::string> Password;
};

struct Lifetime {
  std::chrono::system_clock::time_point Created{};
  std::chrono::system_clock::time_point Expires{};
};

// "2006-01-02T15:04:05.000Z" in UTC.
std::string FormatTime(std::chrono::system_clock::time_point t);
zelc::Result<std::chrono::system_clock::time_point> ParseTime(std::string_view s);
// "_" and a random version-4 UUID.
std::string NewID();
// Text and attribute values for XML.
std::string Escape(std::string_view s);

// What a signer signs: the token request of the token service.
struct RequestSecurityToken {
  std::string TokenType;
  std::string RequestType;
  std::optional<std::pair<std::string, std::string>> LifetimeTexts;  // Created, Expires
  std::optional<std::pair<bool, bool>> Renewing;                     // Allow, OK
  bool Delegatable = false;
  std::string KeyType;
  std::string SignatureAlgorithm;
  std::string UseKeySig;
  bool HasUseKey = false;
  std::optional<std::string> ActAs;  // token XML
  std::optional<std::string> RenewTarget;

  std::string Action() const;
  // The text sent, and the canonical one (differs in the tokens inside).
  std::string String() const;
  std::string C14N() const;
};

// The body of a token request (the request record and the answer).
class TokenRequestBody : public soap::HasFault {
 public:
  RequestSecurityToken Req;
  const soap::Fault* GetFault() const override;
  const xml::Type* BodyType() const override;
  void* BodyRecord() override;
  struct Impl;
  std::shared_ptr<Impl> impl;
  TokenRequestBody();
  // The issued assertion and its lifetime texts, after the call.
  const std::string* Assertion() const;
  std::optional<std::pair<std::string, std::string>> ResponseLifetime() const;
};

class Signer : public soap::Signer {
 public:
  std::string Token;
  std::optional<Certificate> Cert;
  Lifetime Life;
  std::optional<UserInfo> User;
  std::string KeyID;

  zelc::Result<std::string> Sign(const soap::Header& header, const soap::HasFault& body) override;
  // Sets "Authorization: SIGN ..." on the request (its Body is hashed).
  zelc::Status SignRequest(soap::HttpRequest& req) const;
  zelc::Status SetLifetime(const std::optional<std::pair<std::string, std::string>>& texts);
};

struct TokenRequest {
  std::optional<UserInfo> Userinfo;
  std::optional<sts::Certificate> Certificate;
  std::chrono::milliseconds Lifetime{0};
  bool Renewable = false;
  bool Delegatable = false;
  bool ActAs = false;
  std::string Token;
  std::string KeyType;
  std::string KeyID;
};

// The payload of Issue's error when the token came but its lifetime does
// not parse: the signer, its token set.
struct IssuedSigner {
  std::shared_ptr<Signer> signer;
};

class Client : public soap::RoundTripper {
 public:
  explicit Client(soap::ClientPtr c) : SoapClient(c), RoundTripper_(std::move(c)) {}
  soap::ClientPtr SoapClient;
  std::shared_ptr<soap::RoundTripper> RoundTripper_;

  zelc::Result<std::shared_ptr<Signer>> Issue(const zelc::Context& ctx, TokenRequest req);
  // Token requests carry no operation ID.
  zelc::Status RoundTrip(const zelc::Context& ctx, const soap::HasFault& req, soap::HasFault& res) override;
};

bool IsIPv6(std::string_view host);

}  // namespace kalto::sts
