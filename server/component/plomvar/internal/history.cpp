#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include "quarnrt/bindings/uri.h"
#include "server/component/plomvar/internal/internal.h"
#include "server/logger/logger.h"

namespace zelc::component::plomvar::internal {

namespace {

std::vector<std::string_view> Split(std::string_view v) {
  std::vector<std::string_view> out;
  for (size_t pos = 0;;) {
    size_t dot = v.find('.', pos);
    out.push_back(v.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos));
    if (dot == std::string_view::npos) return out;
    pos = dot + 1;
  }
}

std::optional<std::uint64_t> Number(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// Numbers as numbers (so 10 is above 9); anything else byte by byte.
int ComparePart(std::string_view a, std::string_view b) {
  auto na = Number(a), nb = Number(b);
  if (na && nb) return *na < *nb ? -1 : *na > *nb ? 1 : 0;
  return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

}  // namespace

std::function<Result<upgraderepo::config::RPMManifest>(const std::string& dir)> readRPMManifest =
    upgraderepo::config::ReadRPMManifest;

std::string getReleaseType(std::string_view sourceVersion, std::string_view targetVersion) {
  auto s = Split(sourceVersion), t = Split(targetVersion);
  auto minor = [](const std::vector<std::string_view>& p) { return p.size() > 1 ? p[1] : std::string_view("0"); };
  if (ComparePart(t[0], s[0]) > 0) return "UPGRADE";
  if (ComparePart(minor(t), minor(s)) > 0) return "UPDATE";
  return "PATCH";
}

std::string getPayloadType(std::string_view manifestType, std::string_view releaseType) {
  if (releaseType != "PATCH") return "ENHANCEMENT";
  std::string t(manifestType);
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  if (t == "security") return "SECURITY";
  if (t == "enhancement") return "ENHANCEMENT";
  if (t == "informational") return "INFORMATIONAL";
  if (t == "bugfix_and_security") return "BUGFIX_AND_SECURITY";
  return "BUGFIX";
}

std::optional<std::int64_t> getBuildNumber(std::string_view text) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::optional<TimePoint> getReleaseDate(std::string_view text) {
  static constexpr std::array<std::string_view, 12> kMonths = {"January", "February", "March",     "April",
                                                              "May",     "June",     "July",      "August",
                                                              "September", "October", "November", "December"};
  size_t sp = text.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  auto m = std::find(kMonths.begin(), kMonths.end(), text.substr(0, sp));
  if (m == kMonths.end()) return std::nullopt;
  std::string_view rest = text.substr(sp + 1);
  size_t comma = rest.find(", ");
  if (comma == std::string_view::npos || comma < 1 || comma > 2) return std::nullopt;
  auto day = Number(rest.substr(0, comma));
  std::string_view yearText = rest.substr(comma + 2);
  auto year = yearText.size() == 4 ? Number(yearText) : std::nullopt;
  if (!day || !year) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(*year)),
                                  std::chrono::month(static_cast<unsigned>(m - kMonths.begin() + 1)),
                                  std::chrono::day(static_cast<unsigned>(*day))};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd);
}

std::optional<quarn::bindings::Uri> getKnowledgeBaseURL(std::string_view text) {
  auto u = quarn::bindings::Uri::Parse(text);
  if (!u) return std::nullopt;
  return *u;
}

Result<std::pair<std::string, HistoryInternalInfo>> getUpdateSetParams(const Context& ctx,
                                                                      const std::string& sourceVersion,
                                                                      const upgrade::datamodels::UpgradeContext& uc) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Building the update spec for the history API");
  auto m = readRPMManifest(uc.UpgradeParameters.ScriptsLocation.LocalPath);
  if (!m) {
    log.Errorf("Unable to load rpm manifest file: {}", m.error().Text());
    return Fail(m.error());
  }
  const auto& h = m->Header;
  const auto now = std::chrono::system_clock::now();
  HistoryInternalInfo info;
  info.Name = h.Name;
  info.InstallDate = now;
  info.Product = h.ProductName;
  info.Vendor = h.Vendor;
  if (auto kb = getKnowledgeBaseURL(h.Kb)) {
    info.KnowledgeBase = *kb;
  } else {
    log.Errorf("Unable to parse the KB article URL [{}]: invalid URI", h.Kb);
  }
  const std::string& repo = uc.UpgradeParameters.ScriptsLocation.RepositorySettings.URL;
  if (auto r = quarn::bindings::Uri::Parse(repo)) {
    info.UpdateRepo = *r;
  } else {
    log.Warnf("Unable to parse the UpdateRepo URL, defaulting to empty: {}", r.error().Text());
  }
  if (auto b = getBuildNumber(h.BuildNumber)) {
    info.Build = *b;
  } else {
    log.Errorf("Unable to parse buildnumber [{}]: invalid syntax", h.BuildNumber);
  }
  if (uc.CombinedStatus.StartTime) {
    info.EulaAcceptTime = *uc.CombinedStatus.StartTime;
  } else {
    log.Warn("EULA accept time is nil, defaulting to the current time");
    info.EulaAcceptTime = now;
  }
  info.Description.Id = "korvane.deployment.migration_upgrade.post_upgrade.upgrade_description";
  info.Description.DefaultMessage = h.Summary;
  const std::string release = getReleaseType(sourceVersion, h.Version);
  info.ReleaseType = update::CommonInfoReleaseTypeEnum(release);
  info.PayloadType = update::CommonInfoPayloadTypeEnum(getPayloadType(h.PayloadType, release));
  info.Critical = h.Severity == "CRITICAL";
  if (auto d = getReleaseDate(h.ReleaseDate)) {
    info.ReleaseDate = *d;
  } else {
    log.Errorf("Unable to parse the release date [{}]: not a date of the form January 2, 2006", h.ReleaseDate);
  }
  return std::pair{h.Version, std::move(info)};
}

Status RecordUpgradeInformationOnKR(const Context& ctx, HistoryClient& client, const std::string& sourceVersion,
                                    const upgrade::datamodels::UpgradeContext& uc) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Calling plomvar history internal API to record upgrade information");
  auto params = getUpdateSetParams(ctx, sourceVersion, uc);
  if (!params) {
    log.Errorf("Unable to build history update set spec: {}", params.error().Text());
    return Fail(params.error());
  }
  if (auto s = client.SetWithContext(ctx, params->first, params->second); !s) {
    log.Errorf("Error calling plomvar API to preserve history upgrade information: {}", s.error().Text());
    return Fail(s.error());
  }
  log.Infof("Successfully recorded version [{}] as applied", params->first);
  return Ok();
}

}  // namespace zelc::component::plomvar::internal
