#include "server/util/crypto/stored_value.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "server/util/crypto/crypto.h"
#include "server/util/file/file.h"

namespace zelc::util::crypto {
namespace {

constexpr size_t kIVSize = 16;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

Result<std::string> Cbc(const std::string& key, std::string_view iv, std::string_view in, bool enc) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> c(EVP_CIPHER_CTX_new());
  if (!c || EVP_CipherInit_ex(c.get(), EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                              reinterpret_cast<const unsigned char*>(iv.data()), enc ? 1 : 0) != 1) {
    return Fail("crypto: cannot initialise AES-256-CBC");
  }
  std::string out(in.size() + 16, '\0');
  int n = 0, tail = 0;
  if (EVP_CipherUpdate(c.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                       reinterpret_cast<const unsigned char*>(in.data()), int(in.size())) != 1 ||
      EVP_CipherFinal_ex(c.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) != 1) {
    // A wrong key or damaged text shows here, through the padding.
    return Fail(enc ? "crypto: AES-256-CBC failed" : "crypto: cannot decrypt stored value: bad padding");
  }
  out.resize(size_t(n + tail));
  return out;
}

}  // namespace

Result<std::string> LoadSymKey() {
  std::string path = file::Name(kSymKeyFile);
  auto text = file::ReadBytes(path);
  if (!text) return Fail(text.error());
  std::string_view t = *text;
  size_t b = t.find_first_not_of(" \t\r\n");
  size_t e = t.find_last_not_of(" \t\r\n");
  t = b == std::string_view::npos ? std::string_view() : t.substr(b, e - b + 1);
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (t.size() != 64) return Fail("crypto: " + path + " does not hold 64 hexadecimal digits");
  std::string key;
  for (size_t i = 0; i < 64; i += 2) {
    int hi = hex(t[i]), lo = hex(t[i + 1]);
    if (hi < 0 || lo < 0) return Fail("crypto: " + path + " does not hold 64 hexadecimal digits");
    key += char(hi << 4 | lo);
  }
  return key;
}

Result<std::string> DecryptStoredValue(std::string_view text) {
  auto key = LoadSymKey();
  if (!key) return Fail(key.error());
  auto raw = Base64Decode(text);
  if (!raw) return Fail(raw.error());
  if (raw->size() < kIVSize + 16 || (raw->size() - kIVSize) % 16 != 0) {
    return Fail("crypto: stored value has an invalid length");
  }
  return Cbc(*key, std::string_view(*raw).substr(0, kIVSize), std::string_view(*raw).substr(kIVSize), false);
}

Result<std::string> EncryptStoredValue(std::string_view plain) {
  auto key = LoadSymKey();
  if (!key) return Fail(key.error());
  std::string iv(kIVSize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), int(iv.size())) != 1) {
    return Fail("crypto: random source failed");
  }
  auto ct = Cbc(*key, iv, plain, true);
  if (!ct) return ct;
  return Base64Encode(iv + *ct);
}

}  // namespace zelc::util::crypto
