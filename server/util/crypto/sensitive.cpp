#include "server/util/crypto/sensitive.h"

#include <ostream>

#include "server/util/crypto/crypto.h"

namespace zelc::util::crypto {

Result<std::string> Sensitive::Marshal() const {
  if (value_.empty()) return std::string();
  auto enc = Encrypt(value_);
  if (!enc) return Fail(enc.error());
  return Base64Encode(*enc);
}

Status Sensitive::Unmarshal(std::string_view text) {
  value_.clear();
  if (text.empty()) return Ok();
  auto raw = Base64Decode(text);
  if (!raw) {
    auto url = Base64Decode(text, true);
    if (!url) return Fail(raw.error());
    raw = std::move(url);
  }
  auto plain = Decrypt(*raw);
  if (!plain) return Fail(plain.error());
  value_ = std::move(*plain);
  return Ok();
}

std::ostream& operator<<(std::ostream& os, const Sensitive& s) { return os << s.String(); }

}  // namespace zelc::util::crypto
