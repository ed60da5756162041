#include "quarnrt/bindings/uri.h"

#include <cctype>

namespace quarn::bindings {

namespace {

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

zelc::Status CheckText(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return zelc::Fail(std::string("invalid control character in URL"));
    if (c == '%') {
      if (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2])) {
        std::string_view esc = text.substr(i, 3);
        return zelc::Fail("invalid URL escape \"" + std::string(esc) + "\"");
      }
    }
  }
  return zelc::Ok();
}

}  // namespace

zelc::Result<Uri> Uri::Parse(std::string_view text) {
  if (auto st = CheckText(text); !st) return zelc::Fail(st.error());
  Uri u;
  std::string_view rest = text;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.hasFragment_ = true;
    u.fragment_ = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.hasQuery_ = true;
    u.query_ = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.empty() && rest.front() == ':') return zelc::Fail(std::string("missing protocol scheme"));
  if (!rest.empty() && std::isalpha(static_cast<unsigned char>(rest.front()))) {
    std::size_t i = 1;
    while (i < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[i])) || rest[i] == '+' ||
                               rest[i] == '-' || rest[i] == '.'))
      ++i;
    if (i < rest.size() && rest[i] == ':') {
      u.scheme_ = std::string(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
  }
  if (rest.substr(0, 2) == "//") {
    u.hasAuthority_ = true;
    rest = rest.substr(2);
    auto slash = rest.find('/');
    std::string_view auth = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    if (auto at = auth.rfind('@'); at != std::string_view::npos) {
      u.hasUserInfo_ = true;
      u.userInfo_ = std::string(auth.substr(0, at));
      auth = auth.substr(at + 1);
    }
    std::string_view host = auth;
    std::size_t colon = std::string_view::npos;
    if (!auth.empty() && auth.front() == '[') {
      auto close = auth.find(']');
      if (close == std::string_view::npos) return zelc::Fail(std::string("missing ']' in host"));
      if (close + 1 < auth.size()) {
        if (auth[close + 1] != ':') return zelc::Fail("invalid port \"" + std::string(auth.substr(close + 1)) + "\" after host");
        colon = close + 1;
      }
    } else {
      colon = auth.rfind(':');
    }
    if (colon != std::string_view::npos) {
      std::string_view port = auth.substr(colon + 1);
      for (char c : port) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
          return zelc::Fail("invalid port \"" + std::string(auth.substr(colon)) + "\" after host");
        }
      }
      u.hasPort_ = true;
      u.port_ = std::string(port);
      host = auth.substr(0, colon);
    }
    u.host_ = std::string(host);
  }
  u.path_ = std::string(rest);
  return u;
}

std::string Uri::String() const {
  std::string out;
  if (!scheme_.empty()) out += scheme_ + ":";
  if (hasAuthority_) {
    out += "//";
    if (hasUserInfo_) out += userInfo_ + "@";
    out += host_;
    if (hasPort_) out += ":" + port_;
  }
  out += path_;
  if (hasQuery_) out += "?" + query_;
  if (hasFragment_) out += "#" + fragment_;
  return out;
}

}  // namespace quarn::bindings
