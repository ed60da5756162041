#include "server/util/crypto/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <memory>
#include <vector>

#include "server/util/file/file.h"

namespace zelc::util::crypto {
namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kIVSize = 16;

constexpr std::string_view kSpecial = "!@#$%&*";
constexpr std::string_view kLower = "abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kAll =
    "!@#$%&*abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// One CFB pass; CFB keeps the length, so out has in's size.
Result<std::string> Cfb(const std::string& key, std::string_view iv, std::string_view in, bool enc) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> c(EVP_CIPHER_CTX_new());
  if (!c) return Fail("crypto: cannot create cipher");
  if (EVP_CipherInit_ex(c.get(), EVP_aes_256_cfb128(), nullptr,
                        reinterpret_cast<const unsigned char*>(key.data()),
                        reinterpret_cast<const unsigned char*>(iv.data()), enc ? 1 : 0) != 1) {
    return Fail("crypto: cannot initialise AES-256-CFB");
  }
  std::string out(in.size(), '\0');
  int n = 0;
  if (!in.empty() &&
      EVP_CipherUpdate(c.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                       reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) != 1) {
    return Fail("crypto: AES-256-CFB failed");
  }
  int tail = 0;
  if (EVP_CipherFinal_ex(c.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) != 1) {
    return Fail("crypto: AES-256-CFB failed");
  }
  return out;
}

Status RandomBytes(unsigned char* buf, size_t n) {
  if (RAND_bytes(buf, static_cast<int>(n)) != 1) return Fail("crypto: random source failed");
  return Ok();
}

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

Result<std::string> LoadKey() {
  auto material = file::ReadBytes(file::Name(kKeyFile));
  if (!material) return Fail(material.error());
  if (material->empty()) return Fail("crypto: key file " + file::Name(kKeyFile) + " is empty");
  std::string key = *material;
  while (key.size() < kKeySize) key += key;
  key.resize(kKeySize);
  return key;
}

Result<std::string> Encrypt(std::string_view plain) {
  auto key = LoadKey();
  if (!key) return Fail(key.error());
  std::array<unsigned char, kIVSize> iv{};
  if (auto s = RandomBytes(iv.data(), iv.size()); !s) return Fail(s.error());
  std::string_view ivText(reinterpret_cast<const char*>(iv.data()), iv.size());
  auto body = Cfb(*key, ivText, plain, true);
  if (!body) return body;
  return std::string(ivText) + *body;
}

Result<std::string> Decrypt(std::string_view encrypted) {
  auto key = LoadKey();
  if (!key) return Fail(key.error());
  if (encrypted.size() < kIVSize) return Fail("decrypt: invalid ciphertext");
  return Cfb(*key, encrypted.substr(0, kIVSize), encrypted.substr(kIVSize), false);
}

Result<std::string> EncryptString(std::string_view plain) {
  auto enc = Encrypt(plain);
  if (!enc) return enc;
  return Base64Encode(*enc, true);
}

Result<std::string> DecryptString(std::string_view text) {
  auto raw = Base64Decode(text, true);
  if (!raw) return raw;
  return Decrypt(*raw);
}

std::string Base64Encode(std::string_view bytes, bool urlSafe) {
  std::string_view abc = urlSafe ? kURLAlphabet : kStdAlphabet;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) |
                 uint32_t(uint8_t(bytes[i + 2]));
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += abc[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += rest == 2 ? abc[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text, bool urlSafe) {
  std::string_view abc = urlSafe ? kURLAlphabet : kStdAlphabet;
  std::array<int, 256> val;
  val.fill(-1);
  for (size_t k = 0; k < abc.size(); ++k) val[uint8_t(abc[k])] = int(k);
  auto illegal = [](size_t pos) {
    return Fail("illegal base64 data at input byte " + std::to_string(pos));
  };
  // Symbols with their places in the text; line ends are skipped.
  std::string sym;
  std::vector<size_t> at;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') continue;
    sym += text[i];
    at.push_back(i);
  }
  std::string out;
  out.reserve(sym.size() / 4 * 3);
  for (size_t q = 0; q < sym.size(); q += 4) {
    if (q + 4 > sym.size()) return illegal(at[q]);
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char ch = sym[q + k];
      if (ch == '=') {
        // "=" may close the last quantum only, in its third and fourth place.
        bool last = q + 4 == sym.size();
        if (!last || k < 2 || (k == 2 && sym[q + 3] != '=')) return illegal(at[q + k]);
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0 || (v[k] = val[uint8_t(ch)]) < 0) return illegal(at[q + k]);
    }
    out += char((v[0] << 2) | (v[1] >> 4));
    if (pad < 2) out += char(((v[1] & 15) << 4) | (v[2] >> 2));
    if (pad < 1) out += char(((v[2] & 3) << 6) | v[3]);
  }
  return out;
}

Result<size_t> RandInt(size_t bound) {
  // Rejection sampling keeps the draw uniform for any bound.
  const uint64_t limit = UINT64_MAX - (UINT64_MAX % bound);
  for (;;) {
    uint64_t v = 0;
    if (auto s = RandomBytes(reinterpret_cast<unsigned char*>(&v), sizeof v); !s) return Fail(s.error());
    if (v < limit) return size_t(v % bound);
  }
}

Result<std::string> GeneratePassword(int length) {
  std::string pw;
  auto append = [&pw](std::string_view set, int count) -> Status {
    for (int i = 0; i < count; ++i) {
      auto k = RandInt(set.size());
      if (!k) return Fail(k.error());
      pw += set[*k];
    }
    return Ok();
  };
  for (std::string_view set : {kSpecial, kLower, kUpper, kDigits}) {
    if (auto s = append(set, 1); !s) return Fail(s.error());
  }
  if (auto s = append(kAll, length - 4); !s) return Fail(s.error());
  // Fisher-Yates, from the same cryptographic source: a predictable order
  // would tell where the required characters sit.
  for (size_t i = pw.size() - 1; i >= 1; --i) {
    auto j = RandInt(i + 1);
    if (!j) return Fail(j.error());
    std::swap(pw[i], pw[*j]);
  }
  return pw;
}

}  // namespace zelc::util::crypto
