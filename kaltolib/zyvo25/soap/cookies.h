// A cookie store in the manner of RFC 6265 (host-only and domain cookies,
// path and secure matching, Max-Age and Expires), without a public-suffix
// list. Safe for concurrent use; bounded in count and size.
//
//   soap::CookieJar jar;
//   jar.SetCookies(url, resp.Headers.Values("Set-Cookie"));
//   for (const soap::Cookie& c : jar.Cookies(url)) ...
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kaltolib/zyvo25/soap/http.h"

namespace kalto::soap {

struct Cookie {
  std::string Name;
  std::string Value;
  std::string Path;
  std::string Domain;  // without a leading "."; empty: the request's host
  bool Secure = false;
  bool HttpOnly = false;
  // Unset: a session cookie.
  std::optional<std::chrono::system_clock::time_point> Expires;
  bool operator==(const Cookie&) const = default;
};

// One "Set-Cookie" value; nullopt when it is not a cookie.
std::optional<Cookie> ParseSetCookie(std::string_view line);

class CookieJar {
 public:
  static constexpr size_t kMaxCookies = 200;
  static constexpr size_t kMaxCookieBytes = 8192;

  void SetCookies(const URLParts& u, const std::vector<Cookie>& cookies);
  void SetCookieLines(const URLParts& u, const std::vector<std::string>& lines);
  // The cookies to send to the URL, longest path first.
  std::vector<Cookie> Cookies(const URLParts& u) const;
  // "a=1; b=2", or empty.
  std::string Header(const URLParts& u) const;

 private:
  struct Entry {
    Cookie c;
    std::string domain;  // canonical host or domain
    bool hostOnly = true;
    uint64_t seq = 0;
  };
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  uint64_t seq_ = 0;
};

}  // namespace kalto::soap
