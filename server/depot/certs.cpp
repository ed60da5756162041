/*
 * Validates the certificate chains that services' nodes present and registers their CA
 * certificates as trusted roots through a local HTTP endpoint. AddCertificates runs each node's
 * chain through parsing, CA checks and signature checks, collects the CAs and uploads them in one
 * request, so a single bad chain means nothing is uploaded. The upload returns the new chain's
 * identifier, which RemoveCertificates takes to delete it again. Validation failures come back as
 * localised messages naming the service and node.
 */
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <nlohmann/json.hpp>

#include "server/depot/depot.h"
#include "server/depot/preld/preld.h"
#include "server/logger/logger.h"
#include "server/quarn/connector/connector.h"
#include "server/util/crypto/crypto.h"
#include "server/util/http/http.h"
#include "server/util/message/message.h"
#include "server/util/quarnurl/quarnurl.h"

namespace zelc::depot {

namespace {

using util::certificates::Certificate;
constexpr std::string_view kSessionHeader = "tarvik-api-session-id";
// 65536 bytes, the most that is read of the answer to an upload.
constexpr size_t kMaxChainAnswer = 64 << 10;

std::string Id(std::string_view name) { return "com.tarvik.korvane.zelc.depot." + std::string(name); }

// One name gives both message ids: certificate_expiry yields an id ending in
// certificate_expiry.error and one ending in certificate_expiry.resolution. The two argument lists
// fill these texts in order, so they must match their placeholders.
Error CertInvalid(std::string_view name, std::vector<std::string> msgArgs, std::vector<std::string> resArgs) {
  const std::string msg = Id(std::string(name) + ".error"), res = Id(std::string(name) + ".resolution");
  return util::message::Definition{msg, res}
      .create()
      .MsgArgs(std::move(msgArgs))
      .ResArgs(std::move(resArgs))
      .InvalidArgumentErr();
}

// OpenSSL sets this flag from the basic constraints extension, so a certificate without that
// extension is no CA here.
bool CertIsCA(const Certificate& c) { return (X509_get_extension_flags(c.get()) & EXFLAG_CA) != 0; }

// The first common name of the subject as UTF-8, or an empty string when there is none or it
// cannot be converted. It serves the error messages only, so a missing name is no failure.
std::string CN(const Certificate& c) {
  X509_NAME* n = X509_get_subject_name(c.get());
  int at = n ? X509_NAME_get_index_by_NID(n, NID_commonName, -1) : -1;
  if (at < 0) return "";
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(n, at));
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, s);
  if (len < 0) return "";
  // Built from the length, as an ASN.1 string may hold zero bytes. The buffer was allocated by
  // OpenSSL and has to be released with OPENSSL_free after the copy.
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

// Whether issuer signed child, as X.509 issuer-signature verification: the
// issuer a CA (a version 3 one through its basic constraints), allowed to
// sign certificates when it states a key usage, a known key, and the
// signature valid and not over MD5 or SHA-1.
bool SignedBy(const Certificate& child, const Certificate& issuer) {
  X509* is = issuer.get();
  const uint32_t flags = X509_get_extension_flags(is);
  // Version numbers are stored from zero, so 2 means version 3. Older versions have no extensions
  // and skip this test.
  if (X509_get_version(is) >= 2 && !((flags & EXFLAG_BCONS) && (flags & EXFLAG_CA))) return false;
  // An issuer that states no key usage passes here; validateCertificateChain is stricter and
  // demands it of each CA.
  if ((flags & EXFLAG_KUSAGE) && !(X509_get_key_usage(is) & KU_KEY_CERT_SIGN)) return false;
  int mdNid = NID_undef, pkNid = NID_undef;
  // Splits the signature algorithm into digest and key type, for example sha256WithRSAEncryption
  // into SHA-256 and RSA. An algorithm OpenSSL does not know counts as not signed.
  if (!OBJ_find_sigid_algs(X509_get_signature_nid(child.get()), &mdNid, &pkNid)) return false;
  if (mdNid == NID_md5 || mdNid == NID_sha1 || mdNid == NID_md5_sha1) return false;
  // The key still belongs to the issuer certificate and must not be freed here.
  EVP_PKEY* key = X509_get0_pubkey(is);
  if (key == nullptr) return false;
  // Only 1 means a valid signature; 0 is a mismatch and a negative value an error, and both count
  // as not signed.
  const bool ok = X509_verify(child.get(), key) == 1;
  // A failed verification leaves entries in the thread's OpenSSL error queue, which a later call
  // could take for its own.
  ERR_clear_error();
  return ok;
}

}  // namespace

// Keeps the order of the input, on which the chain check depends. The first text that does not
// parse fails the whole list.
Result<std::vector<Certificate>> parseCertificates(const std::vector<std::string>& pems, const std::string& service,
                                                   const std::string& node) {
  std::vector<Certificate> out;
  for (const auto& pem : pems) {
    // Every block of a text would be trusted by the listener: a text of
    // more than one block is refused, so that nothing goes unvalidated.
    auto c = preld::CountPEMBlocks(pem) == 1 ? util::certificates::Parse(pem)
                                             : Result<Certificate>(Fail(Error("not one PEM block")));
    if (!c) return Fail(CertInvalid("certificate_parse", {service, node}, {service, node}));
    out.push_back(std::move(*c));
  }
  return out;
}

// Expects the order leaf to root, each certificate signed by the next. With three, 0 is checked
// against 1 and 1 against 2, then 2 must be a CA that signed itself. A single certificate skips
// the loop and so has to be a self-signed CA.
Status validateChainSignatures(const std::vector<Certificate>& certs, const std::string& service,
                               const std::string& node) {
  // Nothing to check, and it keeps the size minus one below from wrapping around.
  if (certs.empty()) return {};
  for (size_t i = 0; i + 1 < certs.size(); ++i) {
    if (!SignedBy(certs[i], certs[i + 1])) {
      return Fail(CertInvalid("certificate_chain_signature",
                          {std::to_string(i), CN(certs[i]), std::to_string(i + 1), CN(certs[i + 1]), service, node},
                          {}));
    }
  }
  const size_t last = certs.size() - 1;
  const auto& root = certs[last];
  if (!CertIsCA(root)) {
    return Fail(CertInvalid("certificate_root_not_ca", {std::to_string(last), CN(root), service, node}, {service, node}));
  }
  if (!SignedBy(root, root)) {
    return Fail(
        CertInvalid("certificate_root_not_self_signed", {std::to_string(last), CN(root), service, node}, {service, node}));
  }
  return {};
}

// Returns the CA certificates alone, in chain order. The whole chain has to parse and its
// signatures have to hold, or nothing is returned.
Result<std::vector<Certificate>> validateCertificateChain(const Context& ctx, const std::string& service,
                                                          const std::string& node,
                                                          const std::vector<std::string>& pems) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Parse all certificate for service {} and node {}", logger::Truncated(service), logger::Truncated(node));
  auto certs = parseCertificates(pems, service, node);
  if (!certs) {
    log.Errorf("Failed to parse certificates for service {} and node {} : {}",
               logger::Truncated(service), logger::Truncated(node), logger::TruncatedError(certs.error().Text()));
    return Fail(certs.error());
  }
  log.Infof("Validate certificate expiry and CA constraints for service {} and node {}",
            logger::Truncated(service), logger::Truncated(node));
  std::vector<Certificate> cas;
  for (size_t i = 0; i < certs->size(); ++i) {
    const auto& c = (*certs)[i];
    // Other certificates skip the expiry and key usage checks and stay out of the result, but the
    // signature check below still covers them.
    if (!CertIsCA(c)) continue;
    if (auto s = util::certificates::ValidateExpiry(c); !s) {
      log.Errorf("Failed to validate certificate expiry for service {} and node {}: {}",
                 logger::Truncated(service), logger::Truncated(node), logger::TruncatedError(s.error().Text()));
      return Fail(CertInvalid("certificate_expiry", {std::to_string(i), CN(c), service, node}, {service, node}));
    }
    const bool kus = (X509_get_extension_flags(c.get()) & EXFLAG_KUSAGE) != 0;
    // A CA that states no key usage is refused just like one whose usage lacks certificate
    // signing.
    if (!kus || !(X509_get_key_usage(c.get()) & KU_KEY_CERT_SIGN)) {
      log.Errorf("Failed to validate certificate CA constraints for service {} and node {}: {}", service, node,
                 "CA cert missing KeyCertSign usage");
      return Fail(CertInvalid("certificate_ca_constraints", {std::to_string(i), CN(c), service, node}, {service, node}));
    }
    cas.push_back(c);
  }
  log.Infof("Verify certificate chain for service {} and node {}", logger::Truncated(service), logger::Truncated(node));
  // Given all the certificates, not just the CAs, since each link needs its neighbour.
  if (auto s = validateChainSignatures(*certs, service, node); !s) {
    log.Errorf("Certificate chain signature validation failed for service {} and node {} : {}", service, node,
               s.error().Text());
    return Fail(s.error());
  }
  return cas;
}

std::vector<std::string> certsToPEMStrings(const std::vector<Certificate>& certs) {
  std::vector<std::string> out;
  for (const auto& c : certs) {
    const std::string b64 = util::crypto::Base64Encode(util::certificates::EncodeDER(c.get()), false);
    std::string pem = "-----BEGIN CERTIFICATE-----\n";
    // PEM lines hold 64 characters, the last one what is left: 100 characters give a line of 64
    // and one of 36. substr stops at the end by itself.
    for (size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
    pem += "-----END CERTIFICATE-----\n";
    out.push_back(std::move(pem));
  }
  return out;
}

std::string createCertificatePayload(const std::vector<Certificate>& certs) {
  // The list of PEM texts sits two levels deep, under cert_chain inside cert_chain. The ordered
  // type keeps the keys in the order written.
  nlohmann::ordered_json body = {{"cert_chain", {{"cert_chain", certsToPEMStrings(certs)}}}, {"chain", ""}};
  return body.dump();
}

// For callers that need no identifier and so cannot remove the chain later through it.
Status uploadCert(const Context& ctx, const std::vector<Certificate>& certs) {
  if (auto id = uploadCertChain(ctx, certs); !id) return Fail(id.error());
  return {};
}

Result<std::string> uploadCertChain(const Context& ctx, const std::vector<Certificate>& certs) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Updating CA certs to LUMBO");
  auto url = util::quarnurl::Local(ctx, kTrustedRootChainsPath);
  if (!url) return Fail(url.error());
  util::http::Request req;
  req.Method = "POST";
  req.URL = url->String();
  req.Headers.Set("Content-Type", "application/json");
  req.Body = createCertificatePayload(certs);
  util::kaltoclient::Connection conn;
  conn.Auth = "token";
  conn.Host = "localhost";
  // Gives a client together with its session id; the id has to go into the request's header before
  // the request is moved into Do.
  auto session = connector::GetSessionID(ctx, conn);
  if (!session) {
    return Fail(Error::WithCause("error creating Session based HTTP client: " + session.error().Text(),
                                 session.error()));
  }
  req.Headers.Set(std::string(kSessionHeader), session->second);
  // Not bound to the caller's context: a cancelled call does not stop it.
  auto resp = session->first->Do(Context::Background(), std::move(req));
  if (!resp) {
    log.Error("Failed to update certificates in Korvane LUMBO");
    return Fail(resp.error());
  }
  const int status = resp->StatusCode;
  // Read before Close ends the response, and before the status is judged.
  auto body = resp->ReadAll(kMaxChainAnswer);
  resp->Close();
  // Only 201 counts as success; another 2xx status ends in the error below.
  if (status == 201) {
    log.Info("CA certificates were successfully updated in Korvane LUMBO");
    // The answer is the new chain's identifier, a JSON string.
    auto id = body ? nlohmann::json::parse(*body, nullptr, false) : nlohmann::json();
    // The parse is told not to throw: a body that could not be read, is not JSON or is no string
    // gives an empty identifier, and the upload still counts as done.
    return id.is_string() ? id.get<std::string>() : std::string();
  }
  log.Errorf("Unexpected response code: [{}]", status);
  return Fail(Error(fmt::format("unexpected response code: {}", status)));
}

Status ValidateCertsAndUpdateLUMBO(const Context& ctx, const std::vector<ServicesService>& services) {
  if (auto id = AddCertificates(ctx, services); !id) return Fail(id.error());
  return {};
}

// Deletes one chain by the identifier that uploadCertChain returned; the identifier is checked
// before any session is opened.
Status RemoveCertificates(const Context& ctx, const std::string& chainID) {
  auto log = logger::WithCtxOpID(ctx);
  // Only an identifier the server gave goes into the path.
  for (unsigned char c : chainID) {
    // Leaves out the slash, the percent sign and the question mark, so the identifier stays one
    // path segment. The loop variable is an unsigned char because isalnum is undefined for
    // negative values.
    if (!std::isalnum(c) && c != '-' && c != '_' && c != '.') return Fail(Error("invalid trusted root chain identifier"));
  }
  // The loop lets these three through: an empty text has no character to refuse, and the dots are
  // allowed ones. Each would make the path point somewhere other than a single chain.
  if (chainID.empty() || chainID == "." || chainID == "..") return Fail(Error("invalid trusted root chain identifier"));
  auto url = util::quarnurl::Local(ctx, std::string(kTrustedRootChainsPath) + "/" + chainID);
  if (!url) return Fail(url.error());
  util::http::Request req;
  req.Method = "DELETE";
  req.URL = url->String();
  util::kaltoclient::Connection conn;
  conn.Auth = "token";
  conn.Host = "localhost";
  auto session = connector::GetSessionID(ctx, conn);
  if (!session) return Fail(session.error());
  req.Headers.Set(std::string(kSessionHeader), session->second);
  auto resp = session->first->Do(Context::Background(), std::move(req));
  if (!resp) return Fail(resp.error());
  const int status = resp->StatusCode;
  resp->Close();
  // Any 2xx status will do here, unlike the upload, which insists on 201.
  if (status < 200 || status > 299) return Fail(Error(fmt::format("unexpected response code: {}", status)));
  log.Infof("Removed the trusted root chain {}", logger::Truncated(chainID));
  return {};
}

// Returns the identifier of the uploaded chain, or an empty string when no node had certificates.
Result<std::string> AddCertificates(const Context& ctx, const std::vector<ServicesService>& services) {
  auto log = logger::WithCtxOpID(ctx);
  std::vector<Certificate> all;
  for (const auto& s : services) {
    for (const auto& n : s.Nodes) {
      if (n.Certificates.empty()) {
        log.Infof("No certificates provided for service {}, node {}",
                  logger::Truncated(s.Name), logger::Truncated(n.Name));
        continue;
      }
      log.Infof("Validating certificates for service {}, node {}",
                logger::Truncated(s.Name), logger::Truncated(n.Name));
      auto cas = validateCertificateChain(ctx, s.Name, n.Name, n.Certificates);
      // Leaves before the upload, so the CAs collected from earlier nodes are dropped too.
      if (!cas) return Fail(cas.error());
      // Duplicates are kept: a CA shared by two nodes is sent twice.
      all.insert(all.end(), cas->begin(), cas->end());
    }
  }
  // A chain that passes validation ends in a CA and so adds at least one certificate; the list is
  // empty only when there was no chain at all.
  if (all.empty()) return std::string();
  auto id = uploadCertChain(ctx, all);
  if (!id) {
    log.Errorf("Failed to upload CA certificates to LUMBO: {}", logger::TruncatedError(id.error().Text()));
    // The caller gets a general message; the actual cause stands in the log line above.
    return Fail(util::message::Definition{"com.tarvik.korvane.zelc.depot.certificate_update.error",
                                          "com.tarvik.korvane.zelc.depot.general.resolution"}
                    .Err());
  }
  return *id;
}

}  // namespace zelc::depot
