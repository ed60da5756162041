// The appliance's version record and the rules for comparing versions.
//
//   auto v = appliance::GetVersion(ctx);                 // from update.conf
//   if (auto ge = v->GreaterOrEqual("9.1.0"); ge && *ge) ...
//   auto u = appliance::ParseUnifiedVersion("9.0.2.00100.42");   // build 42
//
// A version text is one or more dot-separated decimal numbers (any count),
// optionally with a pre-release suffix ("-rc.1") and build metadata
// ("+abc"); numbers compare from the left, a missing one counting as 0, and
// a pre-release orders before its release.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace zelc::util::appliance {

using Time = std::chrono::sys_seconds;
// The zero point in time: January 1 of the year 1, UTC.
inline constexpr Time kZeroTime = std::chrono::sys_days{std::chrono::year{1} / 1 / 1};

// JSON: "Version", "Build", "Change", "ReleaseDate" (RFC 3339),
// "CutoffDays".
struct Version {
  std::string Version;
  int64_t Build = 0;
  int64_t Change = 0;
  Time ReleaseDate = kZeroTime;
  int CutoffDays = 0;

  // -1, 0 or 1 for this record's Version against other; identical texts
  // are 0 without being parsed.
  Result<int> Compare(std::string_view other) const;
  Result<bool> GreaterOrEqual(std::string_view other) const;
  // The same version, and the same build unless either build is 0.
  Result<bool> EqualUnifiedVersion(std::string_view unified) const;
  // "9.0.2, Build 42, Change 7, Date 2024-03-05 00:00:00 +0000 UTC".
  std::string String() const;

  friend bool operator==(const struct Version&, const struct Version&) = default;
};

void to_json(nlohmann::json& j, const Version& v);
void from_json(const nlohmann::json& j, Version& v);

// A parsed version text: numbers, pre-release, metadata.
struct SemVer {
  std::vector<int64_t> numbers;
  std::string pre;
  std::string meta;
};
Result<SemVer> ParseVersion(std::string_view text);
int CompareVersions(const SemVer& a, const SemVer& b);

// Whether a caller's text is a version the service may compare or put into
// URLs and file names: one to kMaxVersionParts runs of decimal digits joined
// by single points, at most kMaxVersionTextSize characters.
inline constexpr std::size_t kMaxVersionTextSize = 64;
inline constexpr int kMaxVersionParts = 8;
bool IsVersionText(std::string_view v);

// "a.b.c.d.build": the fifth dotted part is the build.
Result<Version> ParseUnifiedVersion(std::string_view text);
// A hot patch (fourth part XXYY with YY non-zero) maps to its base patch
// (XX00, or 0 when XX is 0); other texts are returned unchanged.
Result<std::string> ResolveHotPatchVersion(const Context& ctx, std::string_view text);

// The appliance's update file.
inline constexpr std::string_view kUpdateFile = "/etc/plomvar/appliance/update.conf";
// Reads kUpdateFile (under the file helper's root).
Result<Version> GetVersion(const Context& ctx);

// Time texts: "2024-03-05 00:00:00 +0000 UTC", RFC 3339 in UTC, and the
// update file's "March 05, 2024".
std::string FormatTime(Time t);
std::string FormatRFC3339(Time t);
Result<Time> ParseRFC3339(std::string_view text);
Result<Time> ParseReleaseDate(std::string_view text);

}  // namespace zelc::util::appliance
