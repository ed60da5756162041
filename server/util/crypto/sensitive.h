// Sensitive: a secret text that is encrypted whenever its record is written.
//
// In memory it holds the plain secret. Written to JSON (sensitive_json.h) or
// YAML (sensitive_yaml.h) it becomes the standard-Base64 text of its
// encrypted value; read back it is decrypted (URL-safe Base64 is accepted
// too). The empty secret is written as the empty text. Printed, it shows
// "***" (the empty secret prints empty), so it never reaches a log.
//
//   struct Conn { std::string user; crypto::Sensitive password; };
//   conn.password = crypto::Sensitive("pw");
//   fmt::format("{}", conn.password) == "***"
//   conn.password.Value() == "pw"
#pragma once

#include <fmt/core.h>

#include <algorithm>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace zelc::util::crypto {

class Sensitive {
 public:
  Sensitive() = default;
  explicit Sensitive(std::string plain) : value_(std::move(plain)) {}

  // The plain secret.
  const std::string& Value() const { return value_; }
  bool Empty() const { return value_.empty(); }
  // "***", or "" for the empty secret.
  std::string String() const { return value_.empty() ? std::string() : std::string("***"); }

  // The stored text: "" for the empty secret, else the standard Base64 of
  // the encrypted value.
  Result<std::string> Marshal() const;
  // Reads a stored text. The secret is empty unless decryption succeeds.
  Status Unmarshal(std::string_view text);

  friend bool operator==(const Sensitive& a, const Sensitive& b) { return a.value_ == b.value_; }

 private:
  std::string value_;
};

// Prints String().
std::ostream& operator<<(std::ostream& os, const Sensitive& s);

}  // namespace zelc::util::crypto

// Format specifications are not taken: the printed form is fixed.
template <>
struct fmt::formatter<zelc::util::crypto::Sensitive> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class FormatContext>
  auto format(const zelc::util::crypto::Sensitive& s, FormatContext& ctx) const {
    std::string_view t = s.Empty() ? std::string_view() : std::string_view("***");
    return std::copy(t.begin(), t.end(), ctx.out());
  }
};
