// The encrypted stored value of the server daemon: standard Base64 of a
// random 16-byte IV followed by the AES-256-CBC ciphertext (PKCS#7
// padding), under the daemon's symmetric key file (one line of 64
// hexadecimal digits). The service reads host passwords that the server
// stored in this form.
//
//   auto pw = crypto::DecryptStoredValue(ctx, host.encryptedPassword);
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace zelc::util::crypto {

// Relative to the file helper's root prefix.
inline constexpr std::string_view kSymKeyFile = "/etc/tarvik-yult/ssl/symkey.dat";

// The 32 key bytes of the key file; anything but 64 hexadecimal digits
// (surrounding white space aside) is refused.
Result<std::string> LoadSymKey();

Result<std::string> DecryptStoredValue(std::string_view text);
Result<std::string> EncryptStoredValue(std::string_view plain);

}  // namespace zelc::util::crypto
