#include "server/interop/version.h"

#include <charconv>

#include "server/interop/discovery/lookup/whitelist.h"
#include "server/logger/logger.h"

namespace zelc::interop {

namespace {

constexpr std::string_view kSupervisorMarker = "-vsc";

std::vector<std::string_view> SplitAt(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + sep.size();
  }
}

bool Digit(char c) { return c >= '0' && c <= '9'; }

// Semantic version: optional "v", dot-separated numbers, then an optional
// pre-release after "-" and build metadata after "+", padded to three.
std::optional<std::vector<int64_t>> SemVer(std::string_view s) {
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  size_t end = s.find_first_of("-+");
  std::string_view core = s.substr(0, end);
  if (end != std::string_view::npos) {
    std::string_view rest = s.substr(end + 1);
    if (rest.empty()) return std::nullopt;
  }
  if (core.empty()) return std::nullopt;
  std::vector<int64_t> out;
  for (auto part : SplitAt(core, ".")) {
    if (part.empty()) return std::nullopt;
    for (char c : part)
      if (!Digit(c)) return std::nullopt;
    int64_t v = 0;
    auto r = std::from_chars(part.data(), part.data() + part.size(), v);
    if (r.ec != std::errc()) return std::nullopt;
    out.push_back(v);
  }
  while (out.size() < 3) out.push_back(0);
  return out;
}

int ComparePrefix(const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
  }
  return 0;
}

struct SupervisorVersion {
  std::vector<int64_t> release;
  std::vector<int64_t> kubernetes;
};

SupervisorVersion normalizeSupervisorVersion(std::string_view v) {
  auto pieces = SplitAt(v, kSupervisorMarker);
  if (pieces.size() < 2) return {};
  auto rel = SemVer(pieces[1]);
  auto kube = SemVer(pieces[0]);
  if (!rel || !kube) return {};
  return {std::move(*rel), std::move(*kube)};
}

}  // namespace

std::optional<std::int64_t> VersionInt(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  int64_t v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
  return v;
}

VersionParts SplitVersion(std::string_view text) {
  VersionParts out;
  for (std::string_view part : SplitAt(text, ".")) {
    if (VersionInt(part)) {
      out.numbers.push_back(part);
      continue;
    }
    out.stop = part;
    // "0 U3": the release digit, a blank, "U" and the update digit.
    if (part.size() == 4 && part.find(" U") != std::string_view::npos) {
      out.first = part[0];
      out.fourth = part[3];
      out.end = Digit(out.first) && Digit(out.fourth) ? VersionParts::End::Legacy : VersionParts::End::LegacyDigits;
    } else {
      out.end = VersionParts::End::Other;
    }
    return out;
  }
  return out;
}

int compareVersion(std::string_view a, std::string_view b) {
  auto pa = SplitAt(a, ".");
  auto pb = SplitAt(b, ".");
  for (size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    int64_t x = VersionInt(pa[i]).value_or(0);
    int64_t y = VersionInt(pb[i]).value_or(0);
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}

std::string parseVersion(const Context& ctx, std::string_view v) {
  const VersionParts p = SplitVersion(v);
  if (p.end == VersionParts::End::Whole) return std::string(v);
  std::string kept;
  auto keep = [&](std::string_view part) {
    if (!kept.empty()) kept += '.';
    kept += part;
  };
  for (auto n : p.numbers) keep(n);
  if (p.end == VersionParts::End::Legacy) {
    keep(std::string_view(&p.first, 1));
    keep(std::string_view(&p.fourth, 1));
    return kept;
  }
  logger::WithCtxOpID(ctx).Errorf("Could not parse legacy version format: {}", logger::Truncated(v));
  return p.end == VersionParts::End::LegacyDigits ? std::string() : kept;
}

std::string normalizeSupervisorServiceVersion(std::string_view v) {
  if (size_t p = v.find('-'); p != std::string_view::npos) return std::string(v.substr(0, p));
  if (size_t p = v.find('+'); p != std::string_view::npos) return std::string(v.substr(0, p));
  return std::string(v);
}

int compareSVVersion(std::string_view a, std::string_view b) {
  auto x = normalizeSupervisorVersion(a);
  auto y = normalizeSupervisorVersion(b);
  if (x.release.empty() || x.kubernetes.empty() || y.release.empty() || y.kubernetes.empty()) return -1;
  int p = ComparePrefix(x.release, y.release);
  int k = ComparePrefix(x.kubernetes, y.kubernetes);
  if (p == 0) return k;
  if (p > 0 && k >= 0) return 1;
  return -1;
}

int CompareToComponent(const Context& ctx, std::string_view bundleVersion, std::string_view internalName,
                       std::string_view componentVersion) {
  if (internalName == discovery::lookup::kKubernetesRuntimeServiceProduct) {
    return compareVersion(normalizeSupervisorServiceVersion(bundleVersion),
                          normalizeSupervisorServiceVersion(componentVersion));
  }
  if (internalName == discovery::lookup::kSupervisorProduct) return compareSVVersion(bundleVersion, componentVersion);
  return compareVersion(bundleVersion, parseVersion(ctx, componentVersion));
}

std::string getReleaseVersion(bool legacy, const datamodel::ProductInteropRelease& r) {
  return std::to_string(r.Major) + "." + std::to_string(r.Medium) + "." +
         std::to_string(legacy ? r.Update : r.Minor);
}

std::vector<std::int64_t> ParseVersionNumbers(const Context& ctx, std::string_view text) {
  std::vector<std::int64_t> out;
  if (text.empty()) return out;
  const VersionParts p = SplitVersion(text);
  for (auto n : p.numbers) out.push_back(*VersionInt(n));
  if (p.end == VersionParts::End::Whole) return out;
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Version {} contains non-numeric characters. Attempting to parse legacy version format",
            logger::Truncated(text));
  if (p.end == VersionParts::End::Legacy) {
    out.push_back(p.first - '0');
    out.push_back(p.fourth - '0');
    return out;
  }
  log.Infof("Could not parse legacy version format: {}", logger::Truncated(p.stop));
  return out;
}

std::int64_t CompareVersionNumbers(const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& b) {
  const size_t n = std::min<size_t>({3, a.size(), b.size()});
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;  // the sign alone: no overflow
  }
  return 0;
}

}  // namespace zelc::interop
