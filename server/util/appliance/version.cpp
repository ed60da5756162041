#include "server/util/appliance/version.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <cerrno>
#include <charconv>
#include <climits>

#include "server/util/file/file_json.h"

namespace zelc::util::appliance {
namespace {

using namespace std::chrono;

constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

// strconv.ParseInt-style decimal parse with its error texts.
Result<int64_t> ParseInt(std::string_view fn, std::string_view s) {
  auto bad = [&](std::string_view why) {
    return Fail("strconv." + std::string(fn) + ": parsing \"" + std::string(s) + "\": " + std::string(why));
  };
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return bad("invalid syntax");
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return bad("invalid syntax");
  }
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  (void)p;
  if (ec == std::errc::result_out_of_range || v > uint64_t(INT64_MAX) + (neg ? 1 : 0)) return bad("value out of range");
  return neg ? int64_t(0 - v) : int64_t(v);
}

int ComparePre(const std::string& a, const std::string& b) {
  if (a == b) return 0;
  if (a.empty()) return 1;  // a release orders after its pre-releases
  if (b.empty()) return -1;
  auto split = [](const std::string& s) {
    std::vector<std::string> out;
    size_t pos = 0;
    for (;;) {
      size_t dot = s.find('.', pos);
      out.push_back(s.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos));
      if (dot == std::string::npos) break;
      pos = dot + 1;
    }
    return out;
  };
  auto numeric = [](const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
  };
  auto x = split(a), y = split(b);
  for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    if (i >= x.size()) return -1;
    if (i >= y.size()) return 1;
    if (x[i] == y[i]) continue;
    bool nx = numeric(x[i]), ny = numeric(y[i]);
    if (nx && ny) {
      std::string_view u = x[i], v = y[i];
      while (u.size() > 1 && u[0] == '0') u.remove_prefix(1);
      while (v.size() > 1 && v[0] == '0') v.remove_prefix(1);
      if (u.size() != v.size()) return u.size() < v.size() ? -1 : 1;
      return u < v ? -1 : 1;
    }
    if (nx != ny) return nx ? -1 : 1;
    return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}

Result<int64_t> Int64AsString(const nlohmann::json& j, const char* key, bool optional) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return int64_t(0);
  if (!it->is_string()) return Fail(std::string("json: \"") + key + "\" must be a string, got " + it->type_name());
  const std::string& s = it->get_ref<const std::string&>();
  if (s.empty()) return int64_t(0);
  auto n = ParseInt("ParseInt", s);
  if (n) return n;
  if (!optional) return Fail(n.error());
  // What the parser gives: the nearest limit out of range, else 0.
  if (n.error().Text().ends_with("value out of range")) return s[0] == '-' ? INT64_MIN : INT64_MAX;
  return int64_t(0);
}

}  // namespace

bool IsVersionText(std::string_view v) {
  if (v.empty() || v.size() > kMaxVersionTextSize) return false;
  int parts = 1;
  bool digit = false;
  for (char c : v) {
    if (c == '.') {
      if (!digit || ++parts > kMaxVersionParts) return false;
      digit = false;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else {
      return false;
    }
  }
  return digit;
}

Result<SemVer> ParseVersion(std::string_view text) {
  static const RE2 kRe(R"(v?([0-9]+(?:\.[0-9]+)*)(?:-([0-9A-Za-z\-~]+(?:\.[0-9A-Za-z\-~]+)*))?(?:\+([0-9A-Za-z\-~]+(?:\.[0-9A-Za-z\-~]+)*))?)");
  std::string nums, pre, meta;
  if (!RE2::FullMatch(text, kRe, &nums, &pre, &meta)) return Fail("Malformed version: " + std::string(text));
  SemVer v;
  size_t pos = 0;
  for (;;) {
    size_t dot = nums.find('.', pos);
    std::string part = nums.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    auto n = ParseInt("ParseInt", part);
    if (!n) return Fail("Error parsing version: " + n.error().Text());
    v.numbers.push_back(*n);
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  v.pre = pre;
  v.meta = meta;
  return v;
}

int CompareVersions(const SemVer& a, const SemVer& b) {
  size_t n = std::max(a.numbers.size(), b.numbers.size());
  for (size_t i = 0; i < n; ++i) {
    int64_t x = i < a.numbers.size() ? a.numbers[i] : 0;
    int64_t y = i < b.numbers.size() ? b.numbers[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return ComparePre(a.pre, b.pre);
}

Result<int> Version::Compare(std::string_view other) const {
  if (Version == other) return 0;
  auto a = ParseVersion(Version);
  if (!a) return Fail(a.error());
  auto b = ParseVersion(other);
  if (!b) return Fail(b.error());
  return CompareVersions(*a, *b);
}

Result<bool> Version::GreaterOrEqual(std::string_view other) const {
  auto c = Compare(other);
  if (!c) return Fail(c.error());
  return *c >= 0;
}

Result<bool> Version::EqualUnifiedVersion(std::string_view unified) const {
  auto u = ParseUnifiedVersion(unified);
  if (!u) return Fail(u.error());
  auto c = Compare(u->Version);
  if (!c) return Fail(c.error());
  if (*c != 0) return false;
  if (Build != 0 && u->Build != 0 && Build != u->Build) return false;
  return true;
}

std::string Version::String() const {
  return fmt::format("{}, Build {}, Change {}, Date {}", Version, Build, Change, FormatTime(ReleaseDate));
}

Result<struct Version> ParseUnifiedVersion(std::string_view text) {
  std::vector<std::string> parts;
  size_t pos = 0;
  for (;;) {
    size_t dot = text.find('.', pos);
    parts.emplace_back(text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos));
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  if (parts.size() > 5) return Fail("invalid version " + std::string(text));
  struct Version v;
  if (parts.size() == 5) {
    auto b = ParseInt("ParseInt", parts[4]);
    if (!b) return Fail(b.error());
    v.Build = *b;
    v.Version = parts[0] + "." + parts[1] + "." + parts[2] + "." + parts[3];
  } else {
    v.Version = std::string(text);
  }
  if (auto p = ParseVersion(v.Version); !p) return Fail(p.error());
  return v;
}

Result<std::string> ResolveHotPatchVersion(const Context&, std::string_view text) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (parts.size() < 3) {
    size_t dot = text.find('.', pos);
    if (dot == std::string_view::npos) break;
    parts.emplace_back(text.substr(pos, dot - pos));
    pos = dot + 1;
  }
  if (parts.size() < 3) return std::string(text);
  std::string fourth(text.substr(pos));
  if (fourth.size() != 4) return std::string(text);
  auto yy = ParseInt("Atoi", fourth.substr(2, 2));
  if (!yy) return Fail(Error::WithCause("invalid format found in the version " + std::string(text) + ": " +
                                           yy.error().Text(), yy.error()));
  if (*yy == 0) return std::string(text);
  auto xx = ParseInt("Atoi", fourth.substr(0, 2));
  if (!xx) return Fail(Error::WithCause("invalid format found in the version " + std::string(text) + ": " +
                                           xx.error().Text(), xx.error()));
  fourth = *xx != 0 ? fourth.substr(0, 2) + "00" : "0";
  return parts[0] + "." + parts[1] + "." + parts[2] + "." + fourth;
}

std::string FormatTime(Time t) {
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<seconds> hms{t - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} +0000 UTC", int(ymd.year()), unsigned(ymd.month()),
                     unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

std::string FormatRFC3339(Time t) {
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<seconds> hms{t - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", int(ymd.year()), unsigned(ymd.month()),
                     unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

Result<Time> ParseRFC3339(std::string_view text) {
  static const RE2 kRe(R"((\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(?:\.\d+)?(?:([Zz])|([+-])(\d{2}):(\d{2})))");
  int y, mo, d, h, mi, s;
  std::string z, sign, ohText, omText;
  if (!RE2::FullMatch(text, kRe, &y, &mo, &d, &h, &mi, &s, &z, &sign, &ohText, &omText)) {
    return Fail("parsing time \"" + std::string(text) + "\": not an RFC 3339 date-time");
  }
  int oh = ohText.empty() ? 0 : std::stoi(ohText), om = omText.empty() ? 0 : std::stoi(omText);
  year_month_day ymd{year{y}, month(unsigned(mo)), day(unsigned(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59 || oh > 23 || om > 59) {
    return Fail("parsing time \"" + std::string(text) + "\": out of range");
  }
  Time t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{s};
  auto off = hours{oh} + minutes{om};
  return sign == "-" ? t + off : t - off;
}

Result<Time> ParseReleaseDate(std::string_view text) {
  auto bad = [&] {
    return Fail("parsing time \"" + std::string(text) + "\" as \"January 02, 2006\": cannot parse");
  };
  size_t sp = text.find(' ');
  if (sp == std::string_view::npos) return bad();
  std::string_view name = text.substr(0, sp);
  int mo = 0;
  for (int i = 0; i < 12; ++i) {
    std::string_view m = kMonths[i];
    if (m.size() != name.size()) continue;
    bool eq = true;
    for (size_t k = 0; k < m.size(); ++k) eq &= std::tolower(m[k]) == std::tolower(name[k]);
    if (eq) mo = i + 1;
  }
  std::string_view rest = text.substr(sp + 1);
  if (mo == 0 || rest.size() != 8 || rest[2] != ',' || rest[3] != ' ') return bad();
  auto dd = ParseInt("Atoi", rest.substr(0, 2));
  auto yy = ParseInt("Atoi", rest.substr(4, 4));
  if (!dd || !yy || rest.substr(0, 2).find_first_not_of("0123456789") != std::string_view::npos ||
      rest.substr(4).find_first_not_of("0123456789") != std::string_view::npos) {
    return bad();
  }
  year_month_day ymd{year{int(*yy)}, month(unsigned(mo)), day(unsigned(*dd))};
  if (!ymd.ok()) return Fail("parsing time \"" + std::string(text) + "\": day out of range");
  return Time{sys_days{ymd}};
}

void to_json(nlohmann::json& j, const struct Version& v) {
  j = {{"Version", v.Version},
       {"Build", v.Build},
       {"Change", v.Change},
       {"ReleaseDate", FormatRFC3339(v.ReleaseDate)},
       {"CutoffDays", v.CutoffDays}};
}

void from_json(const nlohmann::json& j, struct Version& v) {
  v = {};
  if (auto it = j.find("Version"); it != j.end() && !it->is_null()) it->get_to(v.Version);
  if (auto it = j.find("Build"); it != j.end() && !it->is_null()) it->get_to(v.Build);
  if (auto it = j.find("Change"); it != j.end() && !it->is_null()) it->get_to(v.Change);
  if (auto it = j.find("CutoffDays"); it != j.end() && !it->is_null()) it->get_to(v.CutoffDays);
  if (auto it = j.find("ReleaseDate"); it != j.end() && !it->is_null()) {
    auto t = ParseRFC3339(it->get<std::string>());
    if (!t) throw nlohmann::json::other_error::create(501, t.error().Text(), &j);
    v.ReleaseDate = *t;
  }
}

Result<struct Version> GetVersion(const Context&) {
  nlohmann::json j;
  if (auto s = file::ReadJSONValue(file::Name(kUpdateFile), &j); !s) return Fail(s.error());
  if (!j.is_object()) return Fail("json: update file is not an object");
  struct Version v;
  if (auto it = j.find("version"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail(std::string("json: \"version\" must be a string, got ") + it->type_name());
    v.Version = it->get<std::string>();
  }
  auto build = Int64AsString(j, "build", false);
  if (!build) return Fail(build.error());
  v.Build = *build;
  auto change = Int64AsString(j, "changeset", true);
  if (!change) return Fail(change.error());
  v.Change = *change;
  if (auto it = j.find("releasedate"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail(std::string("json: \"releasedate\" must be a string, got ") + it->type_name());
    const std::string& d = it->get_ref<const std::string&>();
    if (!d.empty()) {
      auto t = ParseReleaseDate(d);
      if (!t) return Fail(t.error());
      v.ReleaseDate = *t;
    }
  }
  return v;
}

}  // namespace zelc::util::appliance
