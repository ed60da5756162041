#include "server/util/certificates/certificates.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

#include <fmt/core.h>

namespace zelc::util::certificates {

namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

std::string OpenSSLError(std::string_view what) {
  unsigned long e = ERR_get_error();
  char buf[256] = {0};
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return e != 0 ? fmt::format("{}: {}", what, buf) : std::string(what);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

Result<TimePoint> ToTimePoint(const ASN1_TIME* t) {
  struct tm tm {};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return Fail("x509: malformed validity time");
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n > 0 ? n : 0));
}

}  // namespace

std::string FormatTime(TimePoint t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  std::time_t tt = system_clock::to_time_t(secs);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  std::string frac;
  auto ns = duration_cast<nanoseconds>(t - secs).count();
  if (ns != 0) {
    frac = fmt::format(".{:09d}", ns);
    while (frac.back() == '0') frac.pop_back();
  }
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}{} +0000 UTC", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

Result<Certificate> Parse(std::string_view pem) {
  pem = Trim(pem);
  if (!pem.starts_with(kBegin) || !pem.ends_with(kEnd)) return Fail("missing mandatory header or suffix");
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return Fail("failed to decode certificate");
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  int ok = PEM_read_bio(bio, &name, &header, &data, &len);
  BIO_free(bio);
  ERR_clear_error();
  std::string type = ok == 1 && name ? name : "";
  std::string der = ok == 1 ? std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len)) : "";
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  if (ok != 1 || type != "CERTIFICATE") return Fail("failed to decode certificate");
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) return Fail(OpenSSLError("x509: malformed certificate"));
  return Certificate(x, X509_free);
}

Status ValidateExpiryAt(const Certificate& cert, TimePoint now) {
  if (!cert) return Fail("no certificate");
  auto nb = ToTimePoint(X509_get0_notBefore(cert.get()));
  if (!nb) return Fail(nb.error());
  auto na = ToTimePoint(X509_get0_notAfter(cert.get()));
  if (!na) return Fail(na.error());
  if (now < *nb) return Fail(fmt::format("certificate not valid before {}", FormatTime(*nb)));
  if (now > *na) return Fail(fmt::format("certificate expired at {}", FormatTime(*na)));
  return Ok();
}

Status ValidateExpiry(const Certificate& cert) { return ValidateExpiryAt(cert, std::chrono::system_clock::now()); }

std::string EncodePEM(x509_st* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  std::string out = BioText(bio);
  BIO_free(bio);
  return out;
}

std::string EncodeDER(x509_st* cert) {
  unsigned char* buf = nullptr;
  int n = i2d_X509(cert, &buf);
  std::string out;
  if (n > 0) out.assign(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return out;
}

Result<std::pair<std::string, std::string>> GenerateSelfSigned(const std::string& commonName, TimePoint notBefore,
                                                               TimePoint notAfter) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  if (!key) return Fail(OpenSSLError("rsa: key generation failed"));
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  if (!x) return Fail(OpenSSLError("x509: cannot create certificate"));
  X509_set_version(x.get(), 2);  // version 3

  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return Fail(OpenSSLError("rand: no random bytes"));
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(serial, sizeof serial, nullptr), BN_free);
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x.get()))) {
    return Fail(OpenSSLError("x509: cannot set serial number"));
  }
  ASN1_TIME_set(X509_getm_notBefore(x.get()), std::chrono::system_clock::to_time_t(notBefore));
  ASN1_TIME_set(X509_getm_notAfter(x.get()), std::chrono::system_clock::to_time_t(notAfter));
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  X509_set_pubkey(x.get(), key.get());

  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x.get(), x.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                            std::pair{NID_basic_constraints, "critical,CA:FALSE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (!ext) return Fail(OpenSSLError("x509: cannot add extension"));
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) return Fail(OpenSSLError("x509: signing failed"));

  std::string certPEM = EncodePEM(x.get());
  BIO* bio = BIO_new(BIO_s_mem());
  // PKCS #1 form: the traditional RSA private key block.
  int ok = PEM_write_bio_PrivateKey_traditional(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  std::string keyPEM = BioText(bio);
  BIO_free(bio);
  if (ok != 1) return Fail(OpenSSLError("rsa: cannot encode key"));
  return std::pair{certPEM, keyPEM};
}

}  // namespace zelc::util::certificates
