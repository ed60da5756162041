#include "server/component/quarnauth/sessions.h"

#include <atomic>
#include <map>
#include <cstdio>
#include <ctime>
#include <sstream>

#include <nlohmann/json.hpp>

#include "server/logger/logger.h"
#include "server/quarn/auth/authz_filter.h"
#include "server/util/file/file.h"

namespace zelc::component::quarnauth {

namespace {

using quarnapi::auth::Session;
using quarnapi::auth::TimePoint;

// RFC 3339 in the local zone, up to nine fraction digits without trailing zeros.
std::string RFC3339(TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09ld", frac);
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  long a = std::labs(off);
  char z[32];
  std::snprintf(z, sizeof z, "%c%02d:%02d", off < 0 ? '-' : '+', static_cast<int>(a / 3600 % 100),
                static_cast<int>(a % 3600 / 60));
  return out + z;
}

Result<TimePoint> ParseRFC3339(const std::string& s) {
  std::tm tm{};
  const char* p = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!p) return Fail("parsing time \"" + s + "\": not RFC 3339");
  long long frac = 0;
  int digits = 0;
  if (*p == '.') {
    ++p;
    while (*p >= '0' && *p <= '9') {
      if (digits < 9) {
        frac = frac * 10 + (*p - '0');
        ++digits;
      }
      ++p;
    }
    for (; digits < 9; ++digits) frac *= 10;
  }
  long off = 0;
  if (*p == 'Z') {
    ++p;
  } else if (*p == '+' || *p == '-') {
    int h = 0, m = 0;
    if (std::sscanf(p + 1, "%2d:%2d", &h, &m) != 2) return Fail("parsing time \"" + s + "\": bad zone");
    off = (h * 3600 + m * 60) * (*p == '-' ? -1 : 1);
    p += 6;
  } else {
    return Fail("parsing time \"" + s + "\": missing zone");
  }
  if (*p) return Fail("parsing time \"" + s + "\": extra text");
  std::time_t secs = timegm(&tm) - off;
  // Points in time are kept in nanoseconds: about the years 1678 to 2262.
  constexpr std::time_t kLimit = 9'000'000'000LL;
  if (secs > kLimit || secs < -kLimit) return Fail("parsing time \"" + s + "\": year out of range");
  return std::chrono::system_clock::from_time_t(secs) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(frac));
}

}  // namespace

std::string SessionsFilePath() { return util::file::Name("/var/lib/tarvik-zelc/sessions"); }

std::string EncodeSessions(const std::vector<Session>& sessions) {
  if (sessions.empty()) return "null\n";
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& s : sessions) {
    nlohmann::ordered_json o;
    o["ID"] = s.ID;
    o["Username"] = s.Username;
    o["Domain"] = s.Domain ? nlohmann::ordered_json(*s.Domain) : nlohmann::ordered_json(nullptr);
    o["Groups"] = s.Groups ? nlohmann::ordered_json(*s.Groups) : nlohmann::ordered_json(nullptr);
    o["CreatedAt"] = RFC3339(s.CreatedAt);
    o["LastAccessAt"] = RFC3339(s.LastAccessAt);
    o["Expiration"] = RFC3339(s.Expiration);
    a.push_back(std::move(o));
  }
  return a.dump() + "\n";
}

Result<std::vector<Session>> DecodeSessions(const std::string& text) {
  nlohmann::json j;
  std::istringstream in(text);
  try {
    in >> j;  // the first value only
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string("json: ") + e.what());
  }
  std::vector<Session> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return Fail("json: cannot unmarshal into []auth.Session");
  for (const auto& o : j) {
    if (!o.is_object()) return Fail("json: cannot unmarshal into auth.Session");
    Session s;
    auto str = [&](const char* k, std::string* dst) -> Status {
      if (auto it = o.find(k); it != o.end() && !it->is_null()) {
        if (!it->is_string()) return Fail(std::string("json: ") + k + " is not a string");
        *dst = it->get<std::string>();
      }
      return Ok();
    };
    auto time = [&](const char* k, TimePoint* dst) -> Status {
      std::string t;
      if (auto st = str(k, &t); !st) return st;
      if (t.empty()) return Ok();
      auto p = ParseRFC3339(t);
      if (!p) return Fail(p.error());
      *dst = *p;
      return Ok();
    };
    std::string domain;
    for (auto st : {str("ID", &s.ID), str("Username", &s.Username), time("CreatedAt", &s.CreatedAt),
                    time("LastAccessAt", &s.LastAccessAt), time("Expiration", &s.Expiration)}) {
      if (!st) return Fail(st.error());
    }
    if (auto it = o.find("Domain"); it != o.end() && !it->is_null()) {
      if (!it->is_string()) return Fail("json: Domain is not a string");
      s.Domain = it->get<std::string>();
    }
    if (auto it = o.find("Groups"); it != o.end() && !it->is_null()) {
      if (!it->is_array()) return Fail("json: Groups is not a list");
      std::vector<std::string> g;
      for (const auto& e : *it) {
        if (!e.is_string()) return Fail("json: Groups holds a non-string");
        g.push_back(e.get<std::string>());
      }
      s.Groups = std::move(g);
    }
    out.push_back(std::move(s));
  }
  return out;
}

Status SetSessions(const Context& ctx, const std::vector<Session>& sessions, bool reset) {
  auto log = logger::WithCtxOpID(ctx);
  auto* store = quarnapi::auth::GetSessionManager();
  if (!store) return Fail("session manager is not initialized");
  // A user past its own share loses only its later records; the others'
  // are restored all the same.
  size_t skipped = 0;
  // A restore logs each session it creates, as one listing: none is left out.
  logger::KeepWhole whole;
  for (Session s : sessions) {
    if (reset) s.Expiration = std::chrono::system_clock::now() + quarnapi::auth::kIdleLifetime;
    if (auto st = store->Reload(ctx, s); !st) {
      if (st.error().Is(quarnapi::auth::ErrTooManyUserSessions)) {
        ++skipped;
        continue;
      }
      log.Warnf("Failed to restore session: {}", st.error().Text());
      return st;
    }
  }
  if (skipped > 0) log.Warnf("Skipped {} sessions of users that reached their own limit", skipped);
  log.Info("Preserve all collected sessions completed");
  return Ok();
}

Status PersistSessions(const Context& ctx, const std::string& path) {
  logger::WithCtxOpID(ctx).Infof("Persisting sessions to {}", path);
  auto* store = quarnapi::auth::GetSessionManager();
  std::vector<Session> all = store ? store->GetAllSessions() : std::vector<Session>{};
  return util::file::WriteBytes(path, EncodeSessions(all), 0400);
}

Status LoadSessions(const Context& ctx, const std::string& path) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Loading sessions from {}", path);
  auto text = util::file::ReadBytes(path);
  Result<std::vector<Session>> list = text ? DecodeSessions(*text) : Result<std::vector<Session>>(Fail(text.error()));
  if (!list) {
    log.Errorf("Failed to read sessions from location: {}", list.error().Text());
    return Fail(list.error());
  }
  if (auto st = SetSessions(ctx, *list, false); !st) {
    log.Errorf("Failed to set sessions: {}", st.error().Text());
    return st;
  }
  return Ok();
}

namespace {
std::atomic<bool>& authorizationSwitch() {
  static std::atomic<bool> on{true};
  return on;
}
}  // namespace

bool SetAuthorizationEnabled(bool on) { return authorizationSwitch().exchange(on); }
bool AuthorizationEnabled() { return authorizationSwitch().load(); }

std::vector<Session> GetSessions(const Context& ctx) {
  logger::WithCtxOpID(ctx).Info("Get all sessions");
  auto* store = quarnapi::auth::GetSessionManager();
  if (!store) return {};
  std::map<std::string, std::vector<Session>> byUser;
  for (auto& s : store->GetAllSessions()) {
    std::string key = !s.Domain || *s.Domain == "localos" ? s.Username : s.Username + "@" + *s.Domain;
    byUser[key].push_back(std::move(s));
  }
  auto filter = quarnapi::auth::GetAuthorizationFilter();
  std::vector<Session> kept;
  for (auto& [user, list] : byUser) {
    if (!filter || !filter->HasPrivileges(ctx, user, {"KrLifecycle.Upgrade", "KrLifecycle.View"})) continue;
    for (auto& s : list) kept.push_back(std::move(s));
  }
  return kept;
}

}  // namespace zelc::component::quarnauth
