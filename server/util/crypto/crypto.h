// Encryption of the secrets that the service stores, and password generation.
//
// AES-256 in CFB mode (128-bit feedback) under the service key file; an
// encrypted value is a random 16-byte IV followed by the ciphertext, which is
// as long as the plain text. The key file is read on every call, so a
// replaced key takes effect at once.
//
//   auto text = crypto::EncryptString("s3cret");   // URL-safe Base64
//   auto back = crypto::DecryptString(*text);       // "s3cret"
//   auto pw = crypto::GeneratePassword(15);
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zelc::util::crypto {

// The key file, relative to the file helper's root prefix.
inline constexpr std::string_view kKeyFile = "/etc/tarvik-zelc/zelc_db/encrypt.txt";

// The 32-byte AES key: the key file's bytes repeated to at least 32 and cut.
// An empty key file is refused.
Result<std::string> LoadKey();

// IV (16 random bytes) + ciphertext.
Result<std::string> Encrypt(std::string_view plain);
// REQUIRES: at least 16 bytes ("decrypt: invalid ciphertext" otherwise). A
// wrong key is not detected: it yields wrong plain text.
Result<std::string> Decrypt(std::string_view encrypted);

// Encrypt, then URL-safe Base64 with padding.
Result<std::string> EncryptString(std::string_view plain);
// URL-safe Base64 with padding only, then Decrypt.
Result<std::string> DecryptString(std::string_view text);

// At least one special character, one lower-case and one upper-case letter
// and one digit, then length-4 characters of the whole alphabet, shuffled;
// never shorter than 4. Every choice is drawn from the system's
// cryptographic random source.
Result<std::string> GeneratePassword(int length);

// Base64 with "=" padding: the standard alphabet, or the URL-safe one
// ("-", "_"). Decoding is strict about the alphabet and the padding; line
// ends are skipped.
std::string Base64Encode(std::string_view bytes, bool urlSafe = false);
Result<std::string> Base64Decode(std::string_view text, bool urlSafe = false);

// A uniform random number in [0, bound) from the cryptographic source.
// REQUIRES: bound > 0.
Result<size_t> RandInt(size_t bound);

}  // namespace zelc::util::crypto
