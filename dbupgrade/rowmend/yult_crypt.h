// The stored-value cipher: AES-256-CBC under the key of the key file, stored
// as Base64 of a 16-byte random IV followed by the PKCS#7-padded ciphertext.
//
//   Yultd::Crypter::Init();                    // reads <config dir>ssl/symkey.dat
//   Fennix::Ref<YultCrypterSym> c(new YultCrypterSym(path));
//   std::string stored; c->Encrypt("secret", stored);
//   std::vector<unsigned char> plain; c->Decrypt(stored, plain, true);
#pragma once

#include <openssl/bio.h>

#include <cstddef>
#include <string>
#include <vector>

#include "lib/fennix/exception.h"
#include "lib/fennix/object.h"

class YultCryptException : public Fennix::Exception {
 public:
  explicit YultCryptException(const std::string& msg) : Fennix::Exception(msg) {}
};

class YultEncrypter : public virtual Fennix::Object {
 public:
  virtual void Encrypt(const std::string& plaintext, std::string& stored) = 0;
  virtual ~YultEncrypter() = default;
};

class YultDecrypter : public virtual Fennix::Object {
 public:
  virtual void Decrypt(const std::string& ciphertext, std::vector<unsigned char>& plaintext, bool isBase64) = 0;
  virtual ~YultDecrypter() = default;
};

class YultCrypterSym : public Fennix::ObjectImpl, public YultEncrypter, public YultDecrypter {
 public:
  // Reads the key file; YultCryptException when it cannot be used.
  explicit YultCrypterSym(const std::string& keyFile);
  ~YultCrypterSym() override;

  bool SetKey(const char* keyFile);
  void Encrypt(const std::string& plaintext, std::string& stored) override;
  void Decrypt(const std::string& ciphertext, std::vector<unsigned char>& plaintext, bool isBase64) override;
  bool Encrypt(const unsigned char* in, size_t inLength, const unsigned char* iv, unsigned int outCapacity,
               unsigned char* out, size_t& outLength);
  bool Decrypt(const unsigned char* in, size_t inLength, const unsigned char* iv, unsigned int outCapacity,
               unsigned char* out, size_t& outLength);

 private:
  unsigned char key_[32] = {};
};

namespace Yult::Common {
class CryptHelper {
 public:
  static bool HexStrToBytes(const std::string& hex, unsigned int capacity, unsigned char* out,
                            unsigned int& outLength);
  static int ReadBioLine(BIO* reader, char* buffer, int size);
};
}  // namespace Yult::Common

namespace Yultd {
class Crypter {
 public:
  static bool Init();
  // The process-wide crypter, null when Init failed or never ran.
  static Fennix::Ref<YultCrypterSym> Get();
  static std::string KeyFilePath();
};
}  // namespace Yultd
