#include "quarnrt/protocol/server/rest/utils.h"

#include <cctype>

namespace quarn::protocol::rest {

namespace {
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

zelc::Result<std::string> PathUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) {
      return zelc::Fail("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
    }
    int h = Hex(s[i + 1]);
    int l = Hex(s[i + 2]);
    if (h < 0 || l < 0) return zelc::Fail("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
    out += static_cast<char>(h * 16 + l);
    i += 2;
  }
  return out;
}

ParsedQuery ParseQUARNQuery(std::string_view raw) {
  ParsedQuery out;
  // "+" is read as itself: decoding "%2B" gives the same as keeping it.
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view piece = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    auto key = PathUnescape(piece.substr(0, eq));
    if (!key) {
      if (!out.error) out.error = key.error();
      continue;
    }
    std::optional<std::string> value;
    if (eq != std::string_view::npos) {
      auto v = PathUnescape(piece.substr(eq + 1));
      if (!v) {
        if (!out.error) out.error = v.error();
        continue;
      }
      value = std::move(*v);
    }
    out.values[*key].push_back(std::move(value));
  }
  return out;
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

std::map<std::string, std::string> canonicalKeyMap(const std::map<std::string, std::string>& m) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : m) out[CanonicalHeaderKey(k)] = v;
  return out;
}

}  // namespace quarn::protocol::rest
