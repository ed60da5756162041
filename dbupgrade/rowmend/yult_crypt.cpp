/*
 * Encrypts and decrypts stored values with AES-256-CBC and loads the key for it from a text file.
 * The constructor of YultCrypterSym fills key_ by way of SetKey, which reads one line with
 * ReadBioLine and converts it with HexStrToBytes. The string overloads handle the stored layout,
 * IV first and then ciphertext, and leave the cipher work to the buffer overloads. Buffer-level
 * functions report failure by returning false and logging, while the constructor and string
 * overloads throw YultCryptException. Yultd::Crypter keeps one shared instance, which Init has to
 * create before Get returns anything but null.
 */
#include "dbupgrade/rowmend/yult_crypt.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "lib/fennix/log.h"
#include "lib/fennix/strutil.h"
#include "lib/fennix/system.h"
#include "dbupgrade/rowmend/os_layer.h"

using Fennix::Service::LogInternal;

namespace {

Fennix::Service::StaticLogger gCrypterLog("Crypter");
Fennix::Service::StaticLogger gHelperLog("CryptHelper");

const Fennix::Service::Logger* CryptLog() {
  static Fennix::Ref<Fennix::Service::Logger> lg = Fennix::Service::CreateLogger("yultCrypt");
  return lg.get();
}

// ERR_get_error removes each entry it returns, so this also empties the calling thread's queue.
// Entries left behind would show up in the log of a later, unrelated failure.
void LogOpenSslQueue(const Fennix::Service::Logger* lg, const char* sig) {
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    LogInternal(lg, 3, "[%1] ERR %2", sig, buf);
  }
}

void LogOpenSslError(const Fennix::Service::Logger* lg, const char* sig, const char* what) {
  LogInternal(lg, 3, "[%1] openssl error: %2", sig, what);
  LogOpenSslQueue(lg, sig);
}

// Lets unique_ptr free the context on every return path; EVP_CIPHER_CTX_free also clears the key
// material held in it.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

std::string gKeyFilePath;
Fennix::Ref<YultCrypterSym> gCrypter;

}  // namespace

namespace Yult::Common {

// Converts two digits at a time, so 64 digits give 32 bytes. The capacity is checked before
// anything is written, but a bad digit is found midway: out then holds the bytes converted so far
// and outLength the full count, so on false the caller must discard both.
bool CryptHelper::HexStrToBytes(const std::string& hex, unsigned int capacity, unsigned char* out,
                                unsigned int& outLength) {
  static const char sig[] =
      "static bool Yult::Common::CryptHelper::HexStrToBytes(const std::string&, unsigned int, unsigned char*, "
      "unsigned int&)";
  unsigned int required = static_cast<unsigned int>(hex.size() / 2);
  if (capacity < required) {
    LogInternal(gHelperLog.get(), 3, "[%1] insufficient output buffer: provided %2, required %3", sig, capacity,
                required);
    return false;
  }
  outLength = required;
  for (unsigned int i = 0; i < required; ++i) {
    char pair[3] = {hex[2 * i], hex[2 * i + 1], 0};
    unsigned int v;
    if (std::sscanf(pair, "%2x", &v) != 1) {
      // The mask stands in for the two characters because they belong to a key; the position alone
      // is enough to find the bad digit.
      LogInternal(gHelperLog.get(), 3, "[%1] Failed to parse as hex byte: string '%2' at pos %3", sig, "*****",
                  2 * i);
      return false;
    }
    out[i] = static_cast<unsigned char>(v);
  }
  return true;
}

// Returns the line length including its line feed, or a value below 1 on failure. A result from
// BIO_gets below 1 is passed on unchanged.
int CryptHelper::ReadBioLine(BIO* reader, char* buffer, int size) {
  static const char sig[] = "static int Yult::Common::CryptHelper::ReadBioLine(BIO*, char*, int)";
  int n = BIO_gets(reader, buffer, size);
  if (n < 1) {
    LogOpenSslError(gHelperLog.get(), sig, "error in BIO_gets()");
    return n;
  }
  // BIO_gets stops at size - 1 characters or at the end of the file, so a missing line feed means
  // that the line is too long or unfinished.
  if (buffer[n - 1] != '\n') {
    LogInternal(gHelperLog.get(), 3, "[%1] invalid line read", sig);
    return -1;
  }
  return n;
}

}  // namespace Yult::Common

YultCrypterSym::YultCrypterSym(const std::string& keyFile) {
  static const char sig[] = "YultCrypterSym::YultCrypterSym(const std::string&)";
  if (!Fennix::File_Exists(keyFile)) {
    LogInternal(CryptLog(), 3, "[%1] invalid path %2 to symmetric encryption key", sig, keyFile);
    throw YultCryptException("YultCrypterSym init failed: invalid path symmetric encryption key");
  }
  if (!SetKey(keyFile.c_str())) {
    // The destructor does not run for an object whose constructor throws, so key bytes already
    // converted have to be wiped here.
    OPENSSL_cleanse(key_, sizeof key_);
    LogInternal(CryptLog(), 3, "[%1] error in setting key for symmetric encryption", sig);
    throw YultCryptException("YultCrypterSym init failed: error in setting key for symmetric encryption");
  }
}

YultCrypterSym::~YultCrypterSym() { OPENSSL_cleanse(key_, sizeof key_); }

bool YultCrypterSym::SetKey(const char* keyFile) {
  static const char sig[] = "bool YultCrypterSym::SetKey(const char*)";
  BIO* bio = BIO_new(BIO_s_file());
  if (!bio) {
    LogInternal(CryptLog(), 3, "[%1] BIO error", sig);
    LogOpenSslError(CryptLog(), sig, "error in BIO_new()");
    return false;
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> guard(bio, BIO_free);
  if (BIO_read_filename(bio, keyFile) <= 0) {
    LogInternal(CryptLog(), 3, "[%1] init BIO error for file %2", sig, keyFile);
    LogOpenSslError(CryptLog(), sig, "error in BIO_read_filename()");
    return false;
  }
  // Room for 64 hex digits, the line feed and the terminating null. A complete line therefore
  // reads as 65 characters, while a 65-digit line fills the buffer before its line feed and is
  // refused by ReadBioLine.
  char line[66];
  std::memset(line, 0, sizeof line);
  std::string keyText;
  bool ok = false;
  int n = Yult::Common::CryptHelper::ReadBioLine(bio, line, sizeof line);
  if (n <= 0) {
    LogInternal(CryptLog(), 3, "[%1] error reading key from file %2: %3", sig, keyFile, n);
  } else if (n != 65) {
    LogInternal(CryptLog(), 3, "[%1] invalid key line length", sig);
  } else {
    // Overwrites the line feed, leaving just the digits.
    line[64] = '\0';
    keyText.assign(line, 64);
    unsigned int len = 0;
    if (!Yult::Common::CryptHelper::HexStrToBytes(keyText, sizeof key_, key_, len)) {
      LogInternal(CryptLog(), 3, "[%1], error getting key", sig);
    } else if (len != 32) {
      LogInternal(CryptLog(), 3, "[%1], invalid key bytes length after converting from hexstr, expected %2, got %3",
                  sig, 32, len);
    } else {
      ok = true;
    }
  }
  // Every outcome after the read ends here, so both copies of the key text are wiped on success
  // and failure alike. The returns further up happen before any key text is in memory.
  OPENSSL_cleanse(keyText.data(), keyText.size());
  OPENSSL_cleanse(line, sizeof line);
  return ok;
}

// Encrypts into a caller's buffer under a 16-byte IV that the caller supplies. If the buffer is
// too small, outLength still tells how much is needed.
bool YultCrypterSym::Encrypt(const unsigned char* in, size_t inLength, const unsigned char* iv,
                             unsigned int outCapacity, unsigned char* out, size_t& outLength) {
  static const char sig[] =
      "bool YultCrypterSym::Encrypt(const unsigned char*, size_t, const unsigned char*, unsigned int, unsigned "
      "char*, size_t&)";
  if (!out) {
    LogInternal(CryptLog(), 3, "[%1] received null buffer", sig);
    return false;
  }
  // PKCS#7 padding adds 1 to 16 bytes, so an input of whole blocks grows by one more block: 15
  // bytes need 16, and 16 bytes need 32.
  size_t required = (inLength / 16 + 1) * 16;
  outLength = required;
  if (outCapacity < required) {
    LogInternal(CryptLog(), 3, "[%1] insufficient buffer. minimum expected: %2, given: %3", sig, required,
                outCapacity);
    return false;
  }
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) {
    LogOpenSslError(CryptLog(), sig, "error in EVP_CIPHER_CTX()");
    return false;
  }
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key_, iv) != 1) {
    LogOpenSslError(CryptLog(), sig, "error in EVP_EncryptInit_ex()");
    return false;
  }
  int n1 = 0, n2 = 0;
  if (EVP_EncryptUpdate(ctx.get(), out, &n1, in, static_cast<int>(inLength)) != 1) {
    LogOpenSslError(CryptLog(), sig, "error in EVP_EncryptUpdate()");
    return false;
  }
  // Final writes the padded last block directly behind the output of Update. For 17 bytes, Update
  // yields 16 and Final another 16.
  if (EVP_EncryptFinal_ex(ctx.get(), out + n1, &n2) != 1) {
    LogOpenSslError(CryptLog(), sig, "error in EVP_EncryptFinal_ex()");
    return false;
  }
  outLength = static_cast<size_t>(n1 + n2);
  return true;
}

bool YultCrypterSym::Decrypt(const unsigned char* in, size_t inLength, const unsigned char* iv,
                             unsigned int outCapacity, unsigned char* out, size_t& outLength) {
  static const char sig[] =
      "bool YultCrypterSym::Decrypt(const unsigned char*, size_t, const unsigned char*, unsigned int, unsigned "
      "char*, size_t&)";
  if (!out) {
    LogInternal(CryptLog(), 3, "[%1] received null buffer", sig);
    return false;
  }
  // How much padding there is shows only after decryption, so the buffer has to be as large as the
  // ciphertext although the plaintext is shorter.
  if (outCapacity < inLength) {
    LogInternal(CryptLog(), 3, "[%1] plaintext buffer may be insufficient. expected: %2, given: %3", sig, inLength,
                outCapacity);
    return false;
  }
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) {
    LogOpenSslError(CryptLog(), sig, "error in EVP_CIPHER_CTX()");
    return false;
  }
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key_, iv) != 1) {
    LogOpenSslError(CryptLog(), sig, "error in EVP_DecryptInit_ex()");
    return false;
  }
  int n1 = 0, n2 = 0;
  if (EVP_DecryptUpdate(ctx.get(), out, &n1, in, static_cast<int>(inLength)) != 1) {
    LogOpenSslError(CryptLog(), sig, "error in EVP_DecryptUpdate()");
    return false;
  }
  outLength = static_cast<size_t>(n1);
  // Update holds back the last block until its padding can be checked here. On failure out already
  // contains the earlier blocks and outLength their size, so the caller must throw them away.
  if (EVP_DecryptFinal_ex(ctx.get(), out + n1, &n2) != 1) {
    LogOpenSslError(CryptLog(), sig, "error in EVP_DecryptFinal_ex()");
    return false;
  }
  outLength += static_cast<size_t>(n2);
  return true;
}

void YultCrypterSym::Encrypt(const std::string& plaintext, std::string& stored) {
  static const char sig[] = "virtual void YultCrypterSym::Encrypt(const std::string&, std::string&)";
  size_t length = (plaintext.size() / 16 + 1) * 16;
  // The first 16 bytes hold the IV and the rest the ciphertext: a 5-byte text gives a length of 16
  // and a buffer of 32.
  std::vector<unsigned char> buf(length + 16);
  // Wipes the buffer on normal return and on each throw below. Being declared after buf, it is
  // destroyed while the vector still exists.
  struct Wipe {
    std::vector<unsigned char>& b;
    ~Wipe() { OPENSSL_cleanse(b.data(), b.size()); }
  } wipe{buf};
  // A new IV for each call makes equal plaintexts give different stored values. It need not be
  // secret and is stored in front of the ciphertext for Decrypt.
  if (Fennix::CryptoRandom_GetBytes(buf.data(), 16) != 0) {
    LogInternal(CryptLog(), 3, "[%1] error generating random IV", sig);
    throw YultCryptException("error in generating random IV");
  }
  size_t outLen = 0;
  if (!Encrypt(reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(), buf.data(),
               static_cast<unsigned int>(length), buf.data() + 16, outLen)) {
    LogInternal(CryptLog(), 3, "[%1] encryption failed", sig);
    throw YultCryptException("encryption error");
  }
  // The whole buffer is encoded below, so a shorter ciphertext would carry stray bytes into the
  // stored value.
  if (outLen != length) {
    LogInternal(CryptLog(), 3, "[%1] ciphertext length different from expected", sig);
    throw YultCryptException("encryption error: incorrect ciphertext length");
  }
  stored = Fennix::StringUtil::Base64Encode(buf.data(), buf.size());
}

// Splits the value into IV and ciphertext and sizes plaintext to fit. Input refused before the
// cipher runs leaves plaintext as it was; a failure in the cipher leaves it empty.
void YultCrypterSym::Decrypt(const std::string& ciphertext, std::vector<unsigned char>& plaintext, bool isBase64) {
  static const char sig[] = "virtual void YultCrypterSym::Decrypt(const std::string&, std::vector<unsigned char>&, bool)";
  if (ciphertext.empty()) throw YultCryptException("empty ciphertext, can not decrypt");
  std::vector<unsigned char> data;
  if (isBase64) {
    try {
      data = Fennix::StringUtil::Base64Decode(ciphertext);
    } catch (const Fennix::Base64FormatException& e) {
      LogInternal(CryptLog(), 3, "[%1 error in base64 decoding the encoded data: %2", sig, e.what());
      throw YultCryptException("error in base64 decoding the encoded data");
    }
  } else {
    data.assign(ciphertext.begin(), ciphertext.end());
  }
  // 16 bytes or fewer would be an IV without ciphertext. As CBC works on whole blocks, the
  // shortest value accepted is 32 bytes.
  if (data.size() <= 16) throw YultCryptException("malformed ciphertext or missing IV");
  if (data.size() % 16 != 0) throw YultCryptException("malformed ciphertext");
  plaintext.assign(data.size() - 16, 0);
  size_t outLen = 0;
  bool ok = Decrypt(data.data() + 16, data.size() - 16, data.data(), static_cast<unsigned int>(plaintext.size()),
                    plaintext.data(), outLen);
  OPENSSL_cleanse(data.data(), data.size());
  if (!ok) {
    // Blocks decrypted before the failure may already be in the buffer, so it is wiped before
    // being emptied.
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    plaintext.clear();
    throw YultCryptException("error decrypting the password");
  }
  // Cuts off the space that the padding took: 32 bytes of ciphertext leave between 16 and 31 bytes
  // of text.
  plaintext.resize(outLen);
}

namespace Yultd {

std::string Crypter::KeyFilePath() {
  // Worked out once and kept, so a later change of the configuration directory has no effect. The
  // directory is joined as it is and must end in a slash.
  if (gKeyFilePath.empty()) gKeyFilePath = YultOsLayer::GetConfigDirectory() + "ssl" + "/" + "symkey.dat";
  return gKeyFilePath;
}

bool Crypter::Init() {
  std::string path = KeyFilePath();
  try {
    gCrypter = Fennix::Ref<YultCrypterSym>(new YultCrypterSym(path));
  } catch (const YultCryptException& e) {
    LogInternal(gCrypterLog.get(), 3,
                "[%1] Failed to init yultd crypter based on symmetric key using file %2 with error: %3",
                "static bool Yultd::Crypter::Init()", path, e.what());
    // Drops a crypter from an earlier successful Init too, so after a failure Get returns null and
    // not one with the former key. Init may be called again.
    gCrypter = nullptr;
  }
  return static_cast<bool>(gCrypter);
}

Fennix::Ref<YultCrypterSym> Crypter::Get() { return gCrypter; }

}  // namespace Yultd
