// The OpenSSL functions zelc calls (libssl and libcrypto), forwarded to
// libssl opened on first use (library.h): a start that neither signs,
// hashes, encrypts nor talks TLS maps neither library. The definitions are
// hidden, so the libraries opened later (libcurl, libpq, libssl itself) bind
// to the real functions. Without the library each call fails as OpenSSL
// reports a failure: no object, 0, an empty text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <tuple>
#include <type_traits>

#include <inttypes.h>
#include <stdarg.h>
#include <sys/types.h>

#pragma GCC visibility push(hidden)
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#pragma GCC visibility pop

#include "server/cmd/operator/ondemand/library.h"

namespace {

// Builds a forwarding definition for each listed OpenSSL function out of its header declaration:
// Sig splits the function's type, the P macros write the parameters and the C macros pass them on.
// A call goes through Find to the shared Ssl() library once, keeps the address in a static, and
// falls back to Missing when that address is null. The functions written out after the list are
// those where the general fallback would mislead the caller, leave memory untouched, or where
// variadic arguments must be read by type.
template <typename F>
using Sig = zelc::cmd::ondemand::Signature<F>;

// What a call returns without the library.
template <typename R>
R Missing() {
  // Chosen at compile time from the exact return type, so X509_verify_cert_error_string gives an
  // empty text, X509_new a null pointer and RAND_bytes 0.
  if constexpr (std::is_void_v<R>) {
    return;
  } else if constexpr (std::is_same_v<R, const char*>) {
    // Callers may build a std::string from such a text, which must not be done from null.
    return "";
  } else {
    // Zero is a failure for the OpenSSL functions that return 1 on success. A function where 0
    // means success or equality must not use this fallback and needs a definition of its own, as
    // X509_cmp has below.
    return R{};
  }
}

// Names from libcrypto are looked up here as well as those from libssl, because opening libssl
// brings libcrypto with it.
template <typename Fn>
Fn Find(const char* name) {
  return zelc::cmd::ondemand::Ssl().Function<Fn>(name);
}

}  // namespace

// The operand of decltype is not evaluated, so naming the function here takes its type without
// making the program need the symbol at load time.
#define ZELC_SSL_T(name) decltype(&::name)
// Declares parameter number i, counted from 0, with the type the header gives it; an index past
// the last parameter does not compile.
#define ZELC_SSL_A(name, i) Sig<ZELC_SSL_T(name)>::Arg<i> a##i
// Each P macro extends the one before it by one parameter. For ASN1_TIME_set with 2, P2 becomes P1
// and then index 1, which yields Arg<0> a0, Arg<1> a1, while C2 yields a0, a1 for the call. P0 and
// C0 are empty, giving an empty parameter list. Seven is the longest form, used by HMAC among
// others; a function with eight parameters needs a P8 and a C8 first.
#define ZELC_SSL_P0(n)
#define ZELC_SSL_P1(n) ZELC_SSL_A(n, 0)
#define ZELC_SSL_P2(n) ZELC_SSL_P1(n), ZELC_SSL_A(n, 1)
#define ZELC_SSL_P3(n) ZELC_SSL_P2(n), ZELC_SSL_A(n, 2)
#define ZELC_SSL_P4(n) ZELC_SSL_P3(n), ZELC_SSL_A(n, 3)
#define ZELC_SSL_P5(n) ZELC_SSL_P4(n), ZELC_SSL_A(n, 4)
#define ZELC_SSL_P6(n) ZELC_SSL_P5(n), ZELC_SSL_A(n, 5)
#define ZELC_SSL_P7(n) ZELC_SSL_P6(n), ZELC_SSL_A(n, 6)
#define ZELC_SSL_C0
// The names must stay in step with the a##i that ZELC_SSL_A declares.
#define ZELC_SSL_C1 a0
#define ZELC_SSL_C2 ZELC_SSL_C1, a1
#define ZELC_SSL_C3 ZELC_SSL_C2, a2
#define ZELC_SSL_C4 ZELC_SSL_C3, a3
#define ZELC_SSL_C5 ZELC_SSL_C4, a4
#define ZELC_SSL_C6 ZELC_SSL_C5, a5
#define ZELC_SSL_C7 ZELC_SSL_C6, a6
// Defines `name` with the declared signature and `n` parameters.
#define ZELC_SSL(name, n)                                                          \
  extern "C" Sig<ZELC_SSL_T(name)>::Ret name(ZELC_SSL_P##n(name)) {                \
    static const auto fn = Find<ZELC_SSL_T(name)>(#name);                          \
    if (fn == nullptr) return Missing<Sig<ZELC_SSL_T(name)>::Ret>();               \
    return fn(ZELC_SSL_C##n);                                                      \
  }

// The number is the function's parameter count, and a wrong one fails to compile against the
// header. Where OpenSSL offers a macro, the function beneath it is listed, such as SSL_CTX_ctrl or
// CRYPTO_free. A newly used OpenSSL function needs an entry here, since a direct reference would
// have the loader map the library at exec again.
ZELC_SSL(ASN1_STRING_to_UTF8, 2)
ZELC_SSL(ASN1_TIME_set, 2)
ZELC_SSL(ASN1_TIME_to_tm, 2)
ZELC_SSL(BIO_ctrl, 4)
ZELC_SSL(BIO_free, 1)
ZELC_SSL(BIO_new, 1)
ZELC_SSL(BIO_new_mem_buf, 2)
ZELC_SSL(BIO_s_mem, 0)
ZELC_SSL(BN_bin2bn, 3)
ZELC_SSL(BN_free, 1)
ZELC_SSL(BN_to_ASN1_INTEGER, 2)
ZELC_SSL(CRYPTO_clear_free, 4)
ZELC_SSL(CRYPTO_free, 3)
ZELC_SSL(ECDSA_SIG_free, 1)
ZELC_SSL(ECDSA_SIG_new, 0)
ZELC_SSL(ECDSA_SIG_set0, 3)
ZELC_SSL(ERR_clear_error, 0)
ZELC_SSL(ERR_error_string_n, 3)
ZELC_SSL(ERR_get_error, 0)
ZELC_SSL(EVP_CIPHER_CTX_free, 1)
ZELC_SSL(EVP_CIPHER_CTX_new, 0)
ZELC_SSL(EVP_CipherFinal_ex, 3)
ZELC_SSL(EVP_CipherInit_ex, 6)
ZELC_SSL(EVP_CipherUpdate, 5)
ZELC_SSL(EVP_DecodeBlock, 3)
ZELC_SSL(EVP_DecryptFinal_ex, 3)
ZELC_SSL(EVP_DecryptInit_ex, 5)
ZELC_SSL(EVP_DecryptUpdate, 5)
ZELC_SSL(EVP_Digest, 6)
ZELC_SSL(EVP_DigestFinal_ex, 3)
ZELC_SSL(EVP_DigestInit_ex, 3)
ZELC_SSL(EVP_DigestSign, 5)
ZELC_SSL(EVP_DigestSignInit, 5)
ZELC_SSL(EVP_DigestUpdate, 3)
ZELC_SSL(EVP_DigestVerify, 5)
ZELC_SSL(EVP_DigestVerifyInit, 5)
ZELC_SSL(EVP_EncodeBlock, 3)
ZELC_SSL(EVP_MD_CTX_free, 1)
ZELC_SSL(EVP_MD_CTX_new, 0)
ZELC_SSL(EVP_PKCS82PKEY, 1)
ZELC_SSL(EVP_PKEY_CTX_free, 1)
ZELC_SSL(EVP_PKEY_CTX_new, 2)
ZELC_SSL(EVP_PKEY_CTX_set_rsa_padding, 2)
ZELC_SSL(EVP_PKEY_CTX_set_rsa_pss_saltlen, 2)
ZELC_SSL(EVP_PKEY_CTX_set_signature_md, 2)
ZELC_SSL(EVP_PKEY_free, 1)
ZELC_SSL(EVP_PKEY_get0_type_name, 1)
ZELC_SSL(EVP_PKEY_get_base_id, 1)
ZELC_SSL(EVP_PKEY_get_bits, 1)
ZELC_SSL(EVP_PKEY_verify, 5)
ZELC_SSL(EVP_PKEY_verify_init, 1)
ZELC_SSL(EVP_aes_128_cbc, 0)
ZELC_SSL(EVP_aes_192_cbc, 0)
ZELC_SSL(EVP_aes_256_cbc, 0)
ZELC_SSL(EVP_aes_256_cfb128, 0)
ZELC_SSL(EVP_sha1, 0)
ZELC_SSL(EVP_sha256, 0)
ZELC_SSL(EVP_sha384, 0)
ZELC_SSL(EVP_sha512, 0)
ZELC_SSL(HMAC, 7)
ZELC_SSL(OBJ_find_sigid_algs, 3)
ZELC_SSL(OPENSSL_sk_new_null, 0)
ZELC_SSL(OPENSSL_sk_pop_free, 2)
ZELC_SSL(OPENSSL_sk_push, 2)
ZELC_SSL(OPENSSL_sk_value, 2)
ZELC_SSL(PEM_read_bio, 5)
ZELC_SSL(PEM_read_bio_PrivateKey, 4)
ZELC_SSL(PEM_read_bio_X509, 4)
ZELC_SSL(PEM_write_bio_PrivateKey_traditional, 7)
ZELC_SSL(PEM_write_bio_X509, 2)
ZELC_SSL(PKCS8_PRIV_KEY_INFO_free, 1)
ZELC_SSL(RAND_bytes, 2)
ZELC_SSL(SSL_CTX_ctrl, 4)
ZELC_SSL(SSL_CTX_free, 1)
ZELC_SSL(SSL_CTX_new, 1)
ZELC_SSL(SSL_CTX_set_cert_store, 2)
ZELC_SSL(SSL_CTX_set_cert_verify_callback, 3)
ZELC_SSL(SSL_CTX_set_cipher_list, 2)
ZELC_SSL(SSL_CTX_set_ciphersuites, 2)
ZELC_SSL(SSL_CTX_set_default_verify_paths, 1)
ZELC_SSL(SSL_CTX_set_verify, 3)
ZELC_SSL(SSL_CTX_use_PrivateKey, 2)
ZELC_SSL(SSL_CTX_use_certificate, 2)
ZELC_SSL(SSL_connect, 1)
ZELC_SSL(SSL_ctrl, 4)
ZELC_SSL(SSL_free, 1)
ZELC_SSL(SSL_get1_peer_certificate, 1)
ZELC_SSL(SSL_get_error, 2)
ZELC_SSL(SSL_get_ex_data_X509_STORE_CTX_idx, 0)
ZELC_SSL(SSL_get_peer_cert_chain, 1)
ZELC_SSL(SSL_get_servername, 2)
ZELC_SSL(SSL_new, 1)
ZELC_SSL(SSL_set_fd, 2)
ZELC_SSL(SSL_shutdown, 1)
ZELC_SSL(TLS_client_method, 0)
ZELC_SSL(X509V3_EXT_conf_nid, 4)
ZELC_SSL(X509V3_set_ctx, 6)
ZELC_SSL(X509_EXTENSION_free, 1)
ZELC_SSL(X509_NAME_ENTRY_get_data, 1)
ZELC_SSL(X509_NAME_add_entry_by_txt, 7)
ZELC_SSL(X509_NAME_get_entry, 2)
ZELC_SSL(X509_NAME_get_index_by_NID, 3)
ZELC_SSL(X509_STORE_CTX_free, 1)
ZELC_SSL(X509_STORE_CTX_get0_cert, 1)
ZELC_SSL(X509_STORE_CTX_get0_param, 1)
ZELC_SSL(X509_STORE_CTX_get0_untrusted, 1)
ZELC_SSL(X509_STORE_CTX_get_ex_data, 2)
ZELC_SSL(X509_STORE_CTX_init, 4)
ZELC_SSL(X509_STORE_CTX_new, 0)
ZELC_SSL(X509_STORE_CTX_set_error, 2)
ZELC_SSL(X509_STORE_add_cert, 2)
ZELC_SSL(X509_STORE_free, 1)
ZELC_SSL(X509_STORE_new, 0)
ZELC_SSL(X509_STORE_set_default_paths, 1)
ZELC_SSL(X509_STORE_up_ref, 1)
ZELC_SSL(X509_VERIFY_PARAM_set1_host, 3)
ZELC_SSL(X509_VERIFY_PARAM_set1_ip_asc, 2)
ZELC_SSL(X509_VERIFY_PARAM_set_purpose, 2)
ZELC_SSL(X509_add_ext, 3)
ZELC_SSL(X509_check_host, 5)
ZELC_SSL(X509_check_ip_asc, 3)
ZELC_SSL(X509_cmp_time, 2)
ZELC_SSL(X509_digest, 4)
ZELC_SSL(X509_free, 1)
ZELC_SSL(X509_get0_notAfter, 1)
ZELC_SSL(X509_get0_notBefore, 1)
ZELC_SSL(X509_get0_pubkey, 1)
ZELC_SSL(X509_get_X509_PUBKEY, 1)
ZELC_SSL(X509_get_default_cert_dir_env, 0)
ZELC_SSL(X509_get_default_cert_file, 0)
ZELC_SSL(X509_get_default_cert_file_env, 0)
ZELC_SSL(X509_get_extension_flags, 1)
ZELC_SSL(X509_get_key_usage, 1)
ZELC_SSL(X509_get_pubkey, 1)
ZELC_SSL(X509_get_serialNumber, 1)
ZELC_SSL(X509_get_signature_nid, 1)
ZELC_SSL(X509_get_subject_name, 1)
ZELC_SSL(X509_get_version, 1)
ZELC_SSL(X509_getm_notAfter, 1)
ZELC_SSL(X509_getm_notBefore, 1)
ZELC_SSL(X509_new, 0)
ZELC_SSL(X509_set_issuer_name, 2)
ZELC_SSL(X509_set_pubkey, 2)
ZELC_SSL(X509_set_version, 2)
ZELC_SSL(X509_sign, 3)
ZELC_SSL(X509_verify, 2)
ZELC_SSL(X509_verify_cert, 1)
ZELC_SSL(X509_verify_cert_error_string, 1)
ZELC_SSL(d2i_PKCS8_PRIV_KEY_INFO, 3)
ZELC_SSL(d2i_PrivateKey, 4)
ZELC_SSL(d2i_X509, 3)
ZELC_SSL(i2d_ECDSA_SIG, 2)
ZELC_SSL(i2d_PrivateKey, 2)
ZELC_SSL(i2d_X509, 2)
ZELC_SSL(i2d_X509_PUBKEY, 2)

// Failures that a plain zero would turn into a success.
extern "C" int X509_cmp(const X509* a, const X509* b) {
  static const auto fn = Find<ZELC_SSL_T(X509_cmp)>("X509_cmp");
  // Zero would mean that the two certificates are the same.
  return fn != nullptr ? fn(a, b) : -1;  // never equal
}
extern "C" int X509_STORE_CTX_get_error(const X509_STORE_CTX* ctx) {
  static const auto fn = Find<ZELC_SSL_T(X509_STORE_CTX_get_error)>("X509_STORE_CTX_get_error");
  // Zero is X509_V_OK, so the general fallback would report a verified chain.
  return fn != nullptr ? fn(ctx) : X509_V_ERR_UNSPECIFIED;
}
extern "C" int OPENSSL_sk_num(const OPENSSL_STACK* st) {
  static const auto fn = Find<ZELC_SSL_T(OPENSSL_sk_num)>("OPENSSL_sk_num");
  // A loop that counts up to this number then runs no rounds.
  return fn != nullptr ? fn(st) : -1;  // as for no stack
}
// The digest is zeroed rather than left as it was.
extern "C" unsigned char* SHA1(const unsigned char* d, size_t n, unsigned char* md) {
  static const auto fn = Find<ZELC_SSL_T(SHA1)>("SHA1");
  if (fn != nullptr) return fn(d, n, md);
  // Clears the 20 bytes of a SHA-1 digest, so a caller that ignores the null result does not use
  // stale bytes as a hash. With a null md there is no caller's buffer to clear.
  if (md != nullptr) std::memset(md, 0, SHA_DIGEST_LENGTH);
  return nullptr;
}
extern "C" unsigned char* SHA256(const unsigned char* d, size_t n, unsigned char* md) {
  static const auto fn = Find<ZELC_SSL_T(SHA256)>("SHA256");
  if (fn != nullptr) return fn(d, n, md);
  // The same for the 32 bytes of SHA-256.
  if (md != nullptr) std::memset(md, 0, SHA256_DIGEST_LENGTH);
  return nullptr;
}
// The memory is wiped without the library too.
extern "C" void OPENSSL_cleanse(void* ptr, size_t len) {
  static const auto fn = Find<ZELC_SSL_T(OPENSSL_cleanse)>("OPENSSL_cleanse");
  if (fn != nullptr) return fn(ptr, len);
  // explicit_bzero is used because a plain memset of memory that is not read again may be dropped
  // by the optimizer.
  if (ptr != nullptr) ::explicit_bzero(ptr, len);
}
// Variadic: the key type says what follows, as EVP_RSA_gen and EVP_EC_gen
// pass it (a size_t of bits, a curve name); other types take nothing more.
extern "C" EVP_PKEY* EVP_PKEY_Q_keygen(OSSL_LIB_CTX* libctx, const char* propq, const char* type, ...) {
  static const auto fn = Find<ZELC_SSL_T(EVP_PKEY_Q_keygen)>("EVP_PKEY_Q_keygen");
  // Leaves before va_start, so no va_end is owed, and keeps a null type away from strcmp.
  if (fn == nullptr || type == nullptr) return nullptr;
  va_list ap;
  va_start(ap, type);
  EVP_PKEY* key = nullptr;
  // The comparison is exact: callers must spell the types RSA and EC in capitals for their extra
  // argument to be passed on.
  if (std::strcmp(type, "RSA") == 0) {
    // A variadic list cannot be handed on as it is, so the argument is read and passed again. It
    // must arrive as a size_t, as in (size_t)2048; a plain int would be read with the wrong type.
    key = fn(libctx, propq, type, va_arg(ap, size_t));
  } else if (std::strcmp(type, "EC") == 0) {
    key = fn(libctx, propq, type, va_arg(ap, char*));
  } else {
    key = fn(libctx, propq, type);
  }
  // Every branch stores its key instead of returning, so that this runs on each path after
  // va_start.
  va_end(ap);
  return key;
}
