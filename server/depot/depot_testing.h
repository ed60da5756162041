// Test support: certificate chains made on the spot (P-256 keys), each
// certificate with its PEM text.
//
//   auto root = depot::testing::Make({.cn = "Root CA", .ca = true});
//   auto leaf = depot::testing::Make({.cn = "depot.example"}, &root);
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <memory>
#include <string>

namespace zelc::depot::testing {

struct Made {
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
  std::string pem;
};

struct Spec {
  std::string cn;
  bool ca = false;
  bool keyCertSign = true;  // for a CA
  bool keyUsage = true;     // false: no key usage extension
  long fromDays = -1, toDays = 365;
  const EVP_MD* (*md)() = EVP_sha256;
};

inline void AddExt(X509* x, X509V3_CTX* v3, int nid, const char* value) {
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, v3, nid, value);
  X509_add_ext(x, e, -1);
  X509_EXTENSION_free(e);
}

// Signed by issuer, or by itself without one.
inline Made Make(const Spec& s, const Made* issuer = nullptr) {
  static std::atomic<long> serial{1000};
  Made m;
  m.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
  m.cert.reset(X509_new(), X509_free);
  X509* x = m.cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), s.fromDays * 86400L);
  X509_gmtime_adj(X509_getm_notAfter(x), s.toDays * 86400L);
  X509_set_pubkey(x, m.key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(s.cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->cert.get()) : name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer ? issuer->cert.get() : x, x, nullptr, nullptr, 0);
  AddExt(x, &v3, NID_basic_constraints, s.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  if (s.keyUsage) {
    AddExt(x, &v3, NID_key_usage,
           s.ca ? (s.keyCertSign ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature")
                : "critical,digitalSignature,keyEncipherment");
  }
  X509_sign(x, issuer ? issuer->key.get() : m.key.get(), s.md());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  m.pem.assign(data, static_cast<size_t>(n));
  BIO_free(bio);
  return m;
}

// The usual chain: a root, an intermediate it signed, a leaf of that.
struct Chain {
  Made root = Make({.cn = "Depot Root CA", .ca = true});
  Made inter = Make({.cn = "Depot Intermediate CA", .ca = true}, &root);
  Made leaf = Make({.cn = "depot.example"}, &inter);
};

}  // namespace zelc::depot::testing
