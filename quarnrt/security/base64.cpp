/*
 * Converts between bytes and base64 text with OpenSSL's block functions, sizing the output
 * beforehand and trimming it afterwards; URL-safe input is first rewritten to the padded standard
 * form.
 */
#include "quarnrt/security/base64.h"

#include <openssl/evp.h>

#include <cctype>

namespace quarn::security {

std::string Base64Encode(std::string_view in) {
  // Each started group of three bytes becomes four characters, and EVP_EncodeBlock also writes a
  // closing NUL: 4 input bytes need 8 + 1.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

zelc::Result<std::string> Base64Decode(std::string_view in, bool url) {
  std::string s(in);
  if (url) {
    for (auto& c : s) {
      if (c == '-') c = '+';
      else if (c == '_') c = '/';
    }
    while (s.size() % 4) s += '=';
  }
  if (s.size() % 4) return zelc::Fail("illegal base64 data at input byte " + std::to_string(s.size()));
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=')) {
      return zelc::Fail("illegal base64 data");
    }
  }
  std::string out(s.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  if (n < 0) return zelc::Fail("illegal base64 data");
  // EVP_DecodeBlock counts padding as decoded zero bytes: "QQ==" gives n = 3 and pad = 2, so one
  // byte remains.
  size_t pad = (!s.empty() && s.back() == '=') + (s.size() > 1 && s[s.size() - 2] == '=');
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace quarn::security
