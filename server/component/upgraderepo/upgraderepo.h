// Repository operations: fetch a repository's files and prove them good,
// find payloads in the manifest or the local depot, unpack zips, and check
// repository addresses and release versions.
//
//   auto [f, s] = upgraderepo::DownloadFile(ctx, dir, repo, file);
//   if (!s && s.error().Is(config::ErrVerify)) ...     // class of failure
//   if (auto s = upgraderepo::ValidateRepositoryURI(ctx, uri); !s) ...
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/result.h"
#include "server/component/upgraderepo/config/config.h"
#include "server/util/appliance/version.h"
#include "server/util/notifications/notifications.h"

namespace zelc::component::upgraderepo {

using config::File;
using config::Repository;

// ---- downloads
// The file as completed by SetPaths, whatever the outcome.
std::pair<File, Status> DownloadFile(const Context& ctx, const std::string& dir, const Repository& r, File f);
// The manifest and its signature (beside it as "<manifest>.sha256"), checked.
std::pair<File, Status> DownloadManifest(const Context& ctx, const std::string& dir, const Repository& r, File m);
// The manifest's ".sha256" file, then the manifest checked against it.
std::pair<File, Status> DownloadManifestWithChecksum(const Context& ctx, const std::string& dir, const Repository& r,
                                                     File m);
// -1 when unknown or on error.
std::pair<int64_t, Status> GetFileSize(const Context& ctx, const Repository& r, File f);
std::pair<File, Status> CalculateChecksum(const Context& ctx, File f);

// ---- the local depot
Repository GetDepot();
inline constexpr std::string_view kDepotProductDir = "PROD/COMP/KORVANE/";
std::pair<File, Status> LocateFile(const Context& ctx, const std::string& catalogueDir, std::string_view pattern,
                                   const util::appliance::Version& v);
std::pair<File, Status> FindPackage(const Context& ctx, const std::string& dir, const std::string& name);

// Entries never land outside dest: one whose name leads out of it fails the
// unpacking. Special mode bits are dropped and no link is followed or made.
// More than maxBytes of unpacked content fails it too.
inline constexpr uint64_t kMaxUnzipBytes = uint64_t{4} << 30;
Status Unzip(const Context& ctx, const std::string& zip, const std::string& dest, uint64_t maxBytes);
inline Status Unzip(const Context& ctx, const std::string& zip, const std::string& dest) {
  return Unzip(ctx, zip, dest, kMaxUnzipBytes);
}

// ---- validation
using config::RedactURL;
Status ValidateRepositoryURI(const Context& ctx, std::string_view uri);
Status ValidateRepository(const Context& ctx, const Repository& r);
Result<util::appliance::Version> GetVersion(const Context& ctx, const std::string& dir);
util::notifications::Wrapper ValidateZELCVersion(const Context& ctx, const config::RPMManifest& m,
                                                 const util::appliance::Version& installed);
util::notifications::Wrapper ValidateZelcVersionWithSpecVersion(const Context& ctx, std::string_view specVersion,
                                                                const util::appliance::Version& installed);

namespace internal {
// "<count><unit>": "D" days, "M" months of 30 days.
Result<int> ParseCutoffDays(const Context& ctx, std::string_view text);
}  // namespace internal

}  // namespace zelc::component::upgraderepo
