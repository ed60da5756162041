#include "server/upgrade/datamodels/update.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>

#include "base/gotext.h"
#include "server/logger/logger.h"
#include "server/util/appliance/version.h"

namespace zelc::upgrade::datamodels {

namespace {

using namespace std::chrono;
using MilliTime = sys_time<milliseconds>;

constexpr std::string_view kBaseVersion = "9.0.0.0";
// Cut-off periods beyond these are no calendar arithmetic anyone means.
constexpr std::int64_t kMaxCutoffMonths = 12 * 1000;
constexpr std::int64_t kMaxCutoffDays = 366 * 1000;

std::vector<std::string_view> Split(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    auto dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

// A decimal integer, as the whole text.
std::optional<std::int64_t> Atoi(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::int64_t PartOrZero(const std::vector<std::string_view>& parts, std::size_t i) {
  if (i >= parts.size()) return 0;
  return Atoi(parts[i]).value_or(0);
}

bool Contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

void Normalise(std::string& field, std::initializer_list<std::string_view> allowed, std::string_view def) {
  field = Upper(field);
  if (std::find(allowed.begin(), allowed.end(), field) == allowed.end()) field = std::string(def);
}

std::string Format(MilliTime t) { return util::appliance::FormatTime(floor<seconds>(t)); }

// "2024-06-01T00:00:00.000Z" exactly.
Result<MilliTime> ParseUpdateDate(std::string_view s) {
  auto bad = [&] { return Fail("parsing time \"" + std::string(s) + "\" as \"2006-01-02T15:04:05.000Z\": cannot parse"); };
  if (s.size() != 24 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' || s[19] != '.' ||
      s[23] != 'Z') {
    return bad();
  }
  auto num = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), se = num(17, 2), ms = num(20, 3);
  if (!y || !mo || !d || !h || !mi || !se || !ms) return bad();
  year_month_day ymd{year{*y}, month(unsigned(*mo)), day(unsigned(*d))};
  if (!ymd.ok() || *h > 23 || *mi > 59 || *se > 59) return Fail("parsing time \"" + std::string(s) + "\": out of range");
  return MilliTime{sys_days{ymd}} + hours(*h) + minutes(*mi) + seconds(*se) + milliseconds(*ms);
}

// t minus n months; a day beyond the month's end rolls into the next month.
MilliTime MinusMonths(MilliTime t, std::int64_t n) {
  auto dp = floor<days>(t);
  year_month_day ymd{dp};
  std::int64_t total = std::int64_t(int(ymd.year())) * 12 + (unsigned(ymd.month()) - 1) - n;
  std::int64_t y = total >= 0 ? total / 12 : (total - 11) / 12;
  unsigned m = unsigned(total - y * 12) + 1;
  sys_days first{year{int(y)} / month(m) / 1};
  return MilliTime{first + days(unsigned(ymd.day()) - 1)} + (t - MilliTime{dp});
}

}  // namespace

void Update::SetDefaultCategoryIfInvalid() { Normalise(Category, {"BUG", "SECURITY", "FEATURE"}, "BUG"); }

void Update::SetDefaultPayloadTypeIfInvalid() {
  Normalise(PayloadType, {"BUGFIX", "SECURITY", "BUGFIX_AND_SECURITY", "ENHANCEMENT", "INFORMATIONAL"}, "BUGFIX");
}

void Update::SetDefaultSeverityIfInvalid() { Normalise(Severity, {"CRITICAL", "IMPORTANT", "MODERATE"}, "MODERATE"); }

zelc::Status Update::SetType(std::string_view sourceVersion) {
  auto src = Split(sourceVersion);
  auto upd = Split(Version);
  if (src.size() < 2 || upd.size() < 2) return Fail("invalid version");
  if (PartOrZero(src, 0) < PartOrZero(upd, 0)) {
    Type = "UPGRADE";
  } else if (PartOrZero(src, 1) < PartOrZero(upd, 1)) {
    Type = "UPDATE";
  } else {
    Type = "PATCH";
  }
  return Ok();
}

namespace {

struct Rules {
  const Update& u;
  const logger::Logger& log;

  Result<MilliTime> CutoffDate() const {
    auto rel = ParseUpdateDate(u.ReleaseDate);
    if (!rel) {
      log.Errorf("Error while parsing release date {}: {}", u.ReleaseDate, rel.error().Text());
      return Fail(rel.error());
    }
    if (u.CutoffDays.empty()) {
      log.Errorf("Error while reading cutoffDays {}: {}", u.CutoffDays, "empty cut-off period");
      return Fail("invalid cut-off period: empty");
    }
    std::string_view num(u.CutoffDays);
    char unit = num.back();
    num.remove_suffix(1);
    auto n = Atoi(num);
    if (!n) {
      std::string why = "strconv.Atoi: parsing \"" + std::string(num) + "\": invalid syntax";
      log.Errorf("Error while reading cutoffDays {}: {}", u.CutoffDays, why);
      return Fail(why);
    }
    if (unit == 'M') {
      if (*n > kMaxCutoffMonths || *n < -kMaxCutoffMonths) return Fail("invalid cut-off period: out of range");
      return MinusMonths(*rel, *n);
    }
    if (unit == 'D') {
      if (*n > kMaxCutoffDays || *n < -kMaxCutoffDays) return Fail("invalid cut-off period: out of range");
      return *rel - days(*n);
    }
    return *rel;
  }

  Result<bool> SourceUpgradable(std::string_view source, MilliTime sourceDate) const {
    if (Contains(u.VersionBlocked, source)) {
      log.Infof("Upgrade not supported as source version {} is marked as blocked for the update {}", source, u.Version);
      return false;
    }
    auto sp = Split(source);
    auto up = Split(u.Version);
    if (sp.size() < 2 || up.size() < 2) return Fail("invalid version");
    std::string srcMM = std::string(sp[0]) + "." + std::string(sp[1]);
    std::string updMM = std::string(up[0]) + "." + std::string(up[1]);
    const auto& supported = u.SupportedMajorVersions ? *u.SupportedMajorVersions : std::vector<std::string>{};
    if (!Contains(supported, srcMM) && srcMM != updMM && !Contains(u.VersionSupported, source)) {
      log.Info("Upgrade not supported as source version minor version is not present in the supported versions of the update");
      return false;
    }
    auto cutoff = CutoffDate();
    if (!cutoff) {
      log.Errorf("Error while getting cutoff date: {}", cutoff.error().Text());
      return Fail(cutoff.error());
    }
    if (sourceDate <= *cutoff) {
      log.Infof("Upgrade from version {} to version {} is supported", source, u.Version);
      return true;
    }
    log.Infof("Upgrade not supported as source version {} release date {} is after the cutoff date {}", source,
              Format(sourceDate), Format(*cutoff));
    return false;
  }

  Result<MilliTime> SourceDate(std::string_view text) const {
    auto t = util::appliance::ParseReleaseDate(text);
    if (!t) {
      log.Errorf("Error while parsing source release date: {}", t.error().Text());
      return Fail(t.error());
    }
    return MilliTime{*t};
  }
};

}  // namespace

Result<bool> Update::SupportsMajorUpgradeFromSource(const Context& ctx, std::string_view sourceVersion,
                                                    std::string_view sourceReleaseDate) const {
  auto log = logger::WithCtxOpID(ctx);
  Rules r{*this, log};
  if (PartOrZero(Split(sourceVersion), 0) >= PartOrZero(Split(Version), 0)) {
    log.Info("Upgrade not supported as not major update");
    return false;
  }
  if (SupportedMajorVersions) {
    auto date = r.SourceDate(sourceReleaseDate);
    if (!date) return Fail(date.error());
    auto ok = r.SourceUpgradable(sourceVersion, *date);
    if (!ok) {
      log.Errorf("Error while checking source version support: {}", ok.error().Text());
      return Fail(ok.error());
    }
    return *ok;
  }
  log.Info("Fields for new comparison are not present. Falling back to the old comparison logic.");
  log.Infof("allowedList {}", FormatList(AllowedUpgradeSourceVersion));
  return Contains(AllowedUpgradeSourceVersion, sourceVersion);
}

Result<bool> Update::SupportsPatchingFromSource(const Context& ctx, std::string_view sourceVersion,
                                                std::string_view sourceBuild,
                                                std::string_view sourceReleaseDate) const {
  auto log = logger::WithCtxOpID(ctx);
  Rules r{*this, log};
  auto src = util::appliance::ParseVersion(sourceVersion);
  if (!src) {
    log.Errorf("Invalid current version number {}. Error while parsing: {}", sourceVersion, src.error().Text());
    return Fail("source version is invalid");
  }
  auto upd = util::appliance::ParseVersion(Version);
  if (!upd) {
    log.Errorf("Invalid target update version number {}. Error while parsing: {}", Version, upd.error().Text());
    return Fail("target version is invalid");
  }
  if (util::appliance::CompareVersions(*src, *upd) == 0) {
    auto sb = Atoi(sourceBuild);
    if (!sb) {
      log.Errorf("Invalid current build number {}. Build number should be numeric: {}", sourceBuild, "invalid syntax");
      return Fail("invalid source build number");
    }
    auto ub = Atoi(Build);
    if (!ub) {
      log.Errorf("Invalid target build number {}. Build number should be numeric: {}", Build, "invalid syntax");
      return Fail("invalid target build number");
    }
    return *sb < *ub;
  }
  auto base = util::appliance::ParseVersion(kBaseVersion);
  if (util::appliance::CompareVersions(*src, *base) >= 0) {
    auto date = r.SourceDate(sourceReleaseDate);
    if (!date) return Fail(date.error());
    auto ok = r.SourceUpgradable(sourceVersion, *date);
    if (!ok) {
      log.Errorf("Error while checking source version support: {}", ok.error().Text());
      return Fail(ok.error());
    }
    if (!*ok) {
      log.Errorf("source version {} does not support update to target version {}", sourceVersion, Version);
      return false;
    }
  }
  if (Contains(AllowedSourceVersion, sourceVersion)) return true;
  // Only four-part numeric versions take a patch.
  auto fourParts = [](const util::appliance::SemVer& v) { return v.numbers.size() == 4 && v.pre.empty(); };
  if (!fourParts(*src)) {
    log.Errorf("Invalid source version {}", sourceVersion);
    return Fail("source version is invalid");
  }
  if (!fourParts(*upd)) {
    log.Errorf("Invalid target version {}", Version);
    return Fail("target version is invalid");
  }
  log.Infof("Comparing major numbers of source {} and target: {}", sourceVersion, Version);
  if (src->numbers[0] != upd->numbers[0]) {
    log.Infof("Not a patch update as the major number of source version {} is not same as major number of target version {}",
              sourceVersion, Version);
    return false;
  }
  log.Infof("Comparing minor versions of source {} and target: {}", sourceVersion, Version);
  bool newer = util::appliance::CompareVersions(*upd, *src) > 0;
  log.Infof("patch support from current version {} to target version {} is: {}", sourceVersion, Version, newer);
  return newer;
}

Result<bool> Update::IsSupportedFromSource(const Context& ctx, const serviceconfig::UpdateConfig& cfg) const {
  auto log = logger::WithCtxOpID(ctx);
  auto src = Split(cfg.Version);
  auto upd = Split(Version);
  if (src.size() < 4 || upd.size() < 4) {
    log.Errorf("Invalid source ({}) or target ({}) version", cfg.Version, Version);
    return Fail("invalid version");
  }
  auto ok = src[0] == upd[0] ? SupportsPatchingFromSource(ctx, cfg.Version, cfg.Build, cfg.ReleaseDate)
                             : SupportsMajorUpgradeFromSource(ctx, cfg.Version, cfg.ReleaseDate);
  if (!ok) {
    log.Errorf("Error while getting checking version support: {}", ok.error().Text());
    return Fail(ok.error());
  }
  return *ok;
}

}  // namespace zelc::upgrade::datamodels
