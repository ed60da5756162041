#include "kaltolib/zyvo25/soap/cookies.h"

#include <strings.h>
#include <time.h>

#include <algorithm>
#include <charconv>

namespace kalto::soap {

namespace {

std::string Lower(std::string_view s) {
  std::string o(s);
  for (char& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool ValidName(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool ValidValue(std::string_view v) {
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f || c == ';' || c == '"' || c == '\\') return false;
  }
  return true;
}

// The default path of a request path (RFC 6265 5.1.4).
std::string DefaultPath(std::string_view p) {
  if (p.empty() || p.front() != '/') return "/";
  size_t i = p.rfind('/');
  if (i == 0) return "/";
  return std::string(p.substr(0, i));
}

bool PathMatch(std::string_view reqPath, std::string_view cookiePath) {
  if (reqPath.empty()) reqPath = "/";
  if (reqPath == cookiePath) return true;
  if (reqPath.starts_with(cookiePath)) {
    return cookiePath.ends_with('/') || reqPath[cookiePath.size()] == '/';
  }
  return false;
}

bool DomainMatch(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

bool IsIP(std::string_view h) {
  if (h.find(':') != std::string_view::npos) return true;
  return !h.empty() && std::all_of(h.begin(), h.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

}  // namespace

std::optional<Cookie> ParseSetCookie(std::string_view line) {
  if (line.size() > CookieJar::kMaxCookieBytes) return std::nullopt;
  size_t semi = line.find(';');
  std::string_view pair = Trim(line.substr(0, semi));
  size_t eq = pair.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  Cookie c;
  std::string_view name = Trim(pair.substr(0, eq));
  std::string_view value = Trim(pair.substr(eq + 1));
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  if (!ValidName(name) || !ValidValue(value)) return std::nullopt;
  c.Name = std::string(name);
  c.Value = std::string(value);
  std::optional<std::chrono::system_clock::time_point> maxAge, expires;
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
  while (!rest.empty()) {
    size_t s = rest.find(';');
    std::string_view attr = Trim(rest.substr(0, s));
    rest = s == std::string_view::npos ? std::string_view() : rest.substr(s + 1);
    size_t e = attr.find('=');
    std::string key = Lower(Trim(attr.substr(0, e)));
    std::string_view val = e == std::string_view::npos ? std::string_view() : Trim(attr.substr(e + 1));
    if (key == "secure") {
      c.Secure = true;
    } else if (key == "httponly") {
      c.HttpOnly = true;
    } else if (key == "path") {
      if (!val.empty() && val.front() == '/') c.Path = std::string(val);
    } else if (key == "domain") {
      std::string d = Lower(val);
      while (!d.empty() && d.front() == '.') d.erase(0, 1);
      c.Domain = d;
    } else if (key == "max-age") {
      long long secs = 0;
      auto [p, ec] = std::from_chars(val.data(), val.data() + val.size(), secs);
      if (ec == std::errc() && p == val.data() + val.size()) {
        secs = std::clamp<long long>(secs, -1, 100LL * 365 * 86400);
        maxAge = secs <= 0 ? std::chrono::system_clock::time_point::min()
                           : std::chrono::system_clock::now() + std::chrono::seconds(secs);
      }
    } else if (key == "expires") {
      std::string v(val);
      struct tm tm {};
      const char* end = strptime(v.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
      if (end == nullptr) end = strptime(v.c_str(), "%a, %d-%b-%Y %H:%M:%S GMT", &tm);
      if (end != nullptr) expires = std::chrono::system_clock::from_time_t(timegm(&tm));
    }
  }
  c.Expires = maxAge ? maxAge : expires;
  return c;
}

void CookieJar::SetCookies(const URLParts& u, const std::vector<Cookie>& cookies) {
  std::string host = Lower(u.Hostname());
  std::lock_guard l(mu_);
  auto now = std::chrono::system_clock::now();
  for (const Cookie& in : cookies) {
    Entry e;
    e.c = in;
    if (e.c.Path.empty()) e.c.Path = DefaultPath(u.Path);
    if (!e.c.Domain.empty() && e.c.Domain != host) {
      // A domain cookie must cover the host; IP hosts take none.
      if (IsIP(host) || !DomainMatch(host, e.c.Domain)) continue;
      e.domain = e.c.Domain;
      e.hostOnly = false;
    } else {
      e.domain = host;
      e.hostOnly = true;
    }
    auto same = [&](const Entry& x) { return x.c.Name == e.c.Name && x.domain == e.domain && x.c.Path == e.c.Path; };
    std::erase_if(entries_, same);
    if (e.c.Expires && *e.c.Expires <= now) continue;  // a deletion
    e.seq = ++seq_;
    entries_.push_back(std::move(e));
    if (entries_.size() > kMaxCookies) entries_.erase(entries_.begin());
  }
}

void CookieJar::SetCookieLines(const URLParts& u, const std::vector<std::string>& lines) {
  std::vector<Cookie> cs;
  for (const std::string& l : lines) {
    if (auto c = ParseSetCookie(l)) cs.push_back(std::move(*c));
  }
  if (!cs.empty()) SetCookies(u, cs);
}

std::vector<Cookie> CookieJar::Cookies(const URLParts& u) const {
  std::string host = Lower(u.Hostname());
  bool https = u.Scheme == "https";
  auto now = std::chrono::system_clock::now();
  std::vector<const Entry*> hits;
  std::lock_guard l(mu_);
  for (const Entry& e : entries_) {
    if (e.c.Expires && *e.c.Expires <= now) continue;
    if (e.hostOnly ? host != e.domain : !DomainMatch(host, e.domain)) continue;
    if (!PathMatch(u.Path, e.c.Path)) continue;
    if (e.c.Secure && !https) continue;
    hits.push_back(&e);
  }
  std::stable_sort(hits.begin(), hits.end(), [](const Entry* a, const Entry* b) {
    if (a->c.Path.size() != b->c.Path.size()) return a->c.Path.size() > b->c.Path.size();
    return a->seq < b->seq;
  });
  std::vector<Cookie> out;
  for (const Entry* e : hits) out.push_back(e->c);
  return out;
}

std::string CookieJar::Header(const URLParts& u) const {
  std::string s;
  for (const Cookie& c : Cookies(u)) {
    if (!s.empty()) s += "; ";
    s += c.Name + "=" + c.Value;
  }
  return s;
}

}  // namespace kalto::soap
