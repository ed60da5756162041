// Test helper: a self-signed key and certificate inside a holder-of-key
// assertion, and the same certificate in one that names the bearer
// confirmation. For the single-sign-on verifier's tests and its callers'.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstddef>
#include <string>

namespace quarn::security::testing {

struct Assertion {
  Assertion() {
    key = EVP_RSA_gen(2048);
    X509* x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_set_issuer_name(x, X509_get_subject_name(x));
    X509_sign(x, key, EVP_sha256());
    std::string pem = Pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
    X509_free(x);
    keyPem = Pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
    // The body only, lines joined with literal "\n" as some tokens carry it.
    std::string body;
    std::size_t start = pem.find('\n') + 1, end = pem.find("-----END");
    for (char c : pem.substr(start, end - start)) body += c == '\n' ? std::string("\\n") : std::string(1, c);
    auto token = [&](const char* method) {
      return std::string("<saml2:Assertion xmlns:saml2=\"urn:oasis:names:tc:SAML:2.0:assertion\"><saml2:Subject>"
                         "<saml2:SubjectConfirmation Method=\"urn:oasis:names:tc:SAML:2.0:cm:") +
             method +
             "\"><saml2:SubjectConfirmationData><KeyInfo><X509Data><X509Certificate>" + body +
             "</X509Certificate></X509Data></KeyInfo></saml2:SubjectConfirmationData>"
             "</saml2:SubjectConfirmation></saml2:Subject></saml2:Assertion>";
    };
    hok = token("holder-of-key");
    bearer = token("bearer");
  }
  ~Assertion() { EVP_PKEY_free(key); }
  Assertion(const Assertion&) = delete;
  Assertion& operator=(const Assertion&) = delete;

  EVP_PKEY* key;
  std::string keyPem, hok, bearer;

 private:
  template <typename Write>
  static std::string Pem(Write write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string s(p, static_cast<std::size_t>(n));
    BIO_free(b);
    return s;
  }
};

}  // namespace quarn::security::testing
