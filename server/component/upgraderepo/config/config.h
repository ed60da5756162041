// Upgrade repositories: where a repository is, the files it holds, the
// failure classes of its operations, and the readers of the catalogues a
// repository or the depot carries.
//
//   config::Repository r{.URL = "https://repo.example/upd/"};
//   config::File f{.Path = "/manifest/manifest-latest.xml"};
//   auto done = r.SetPaths(f, "/storage/tmp");   // localPath /storage/tmp/manifest-latest.xml
//   if (err.Is(config::ErrVerify)) ...            // class of a failed download
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "quarnrt/bindings/uri.h"
#include "server/util/appliance/version.h"
#include "server/util/crypto/sensitive.h"

namespace zelc::component::upgraderepo::config {

// Classes of a failed repository operation.
inline constexpr ErrorKind ErrDownload{"download"};
inline constexpr ErrorKind ErrVerify{"verify"};
inline constexpr ErrorKind ErrTimeout{"timeout"};
inline constexpr ErrorKind ErrPVC{"pvc"};
inline constexpr ErrorKind ErrFind{"find"};

// "<class>: <msg>", of the class's kind.
Error MakeError(const ErrorKind& cls, std::string_view msg);

struct Repository;

// A local repository ("file" or a plain path) that may be set lies below
// this folder; its files are copied (as root) resolved beneath the
// repository's own folder.
inline constexpr std::string_view kLocalRepositoryRoot = "/storage";

// The address as log lines show it: without the user info of its
// authority ("https://u:pw@host/x" -> "https://host/x").
std::string RedactURL(std::string_view url);

struct File {
  std::string PackageName;        // "packageName"
  std::string Path;               // "path"
  std::string Checksum;           // "checksum"
  std::string ChecksumAlgorithm;  // "checksumAlgorithm"
  std::string ValidationType;     // "validationType"
  uint64_t Size = 0;              // "size"
  std::chrono::nanoseconds DownloadTimeout{0};  // "downloadTimeout", nanoseconds
  bool SkipLocalCopy = false;                   // "skipLocalCopy"
  std::string LocalPath;                        // "localPath"
  std::optional<quarn::bindings::Uri> RemotePath;  // "remotePath", the URL text

  friend bool operator==(const File&, const File&) = default;
};

struct Repository {
  std::string URL;                    // "url"
  std::string Username;               // "userName"
  util::crypto::Sensitive Password;   // "password", stored encrypted
  bool InsecureSkipVerify = false;    // "insecureSkipVerify"
  std::optional<std::string> Certificate;  // DER; "certificate": Base64 or null

  // Completes f's local path (directly in dir) and remote URL. On a URL
  // that does not parse the record still comes back, with the remote path
  // "*", beside the error.
  std::pair<File, Status> SetPaths(File f, const std::string& dir) const;

  friend bool operator==(const Repository&, const Repository&) = default;
};

// JSON of the records. Reading a certificate that is not DER X.509 fails.
void to_json(nlohmann::json& j, const Repository& r);
void from_json(const nlohmann::json& j, Repository& r);
void to_json(nlohmann::json& j, const File& f);
void from_json(const nlohmann::json& j, File& f);

// ---- repository manifest "manifest-latest.xml"
struct UpdateInfo {
  std::string IntroducedVersion, Category, Severity, AffectedVersion, Description, ReferenceType, ReferenceID,
      ReferenceURL;
};
struct ExtendedConfig {
  std::string Name, Value;
};
struct Package {
  std::string Name, Version, Arch, PackageType;
  int64_t Size = 0;
  bool NonTarvik = false;
  std::string Location, Sha1, Sha256;
};
struct Group {
  std::vector<Package> Packages;
};
struct PackageGroup {
  std::vector<Group> Groups;
};
struct Manifest {
  std::string Version, Product, FullVersion;
  int64_t BuildNumber = 0, ChangeNumber = 0;
  std::string Description, Vendor;
  std::vector<UpdateInfo> UpdateInfoList;
  std::vector<ExtendedConfig> ExtendedConfigList;
  std::string ReleaseDate;
  std::vector<PackageGroup> PackageGroups;
};
inline constexpr std::string_view kManifestFile = "manifest-latest.xml";
Result<Manifest> ReadManifest(const std::string& dir);

// ---- the depot's "productVersionCatalog.json"
struct PVCBinary {
  std::string FileName;
  uint64_t Size = 0;
  std::string Checksum;
};
struct PVCBundle {
  std::string Type;
  std::vector<PVCBinary> Binaries;
};
struct PVCPatch {
  std::string ProductVersion;
  std::vector<PVCBundle> Bundles;  // "artifacts"."bundles"
};
struct PVCFound {
  std::string FileName;
  uint64_t Size = 0;
  std::string Checksum;
};
struct PVC {
  std::vector<PVCPatch> Korvane;  // "patches"."KORVANE"

  Result<PVCFound> FindFile(std::string_view pattern, const util::appliance::Version& v) const;
  Result<std::string> FindBuildnumber(const util::appliance::Version& v) const;
};
inline constexpr std::string_view kPVCFile = "productVersionCatalog.json";
Result<PVC> ReadPVC(const std::string& dir);

// ---- "rpm-manifest.json"
struct RPMFile {
  std::string Release, Version;
};
struct RPMHeader {
  std::string BuildNumber, ChangesetNumber, CutoffDays, Name, ReleaseDate, Version;
  std::vector<std::string> VersionUpgradeSupported, SupportedMajorVersions;
  std::optional<bool> OnPremRduAvailable;
  std::string Severity, Category, Kb, ProductName, Vendor, Summary, PayloadType;
};
struct RPMManifest {
  std::vector<std::pair<std::string, RPMFile>> Files;
  RPMHeader Header;
};
inline constexpr std::string_view kRPMManifestFile = "rpm-manifest.json";
Result<RPMManifest> ReadRPMManifest(const std::string& dir);

// Catalogue files larger than this are refused unread.
inline constexpr uint64_t kMaxCatalogueBytes = 64ull << 20;

}  // namespace zelc::component::upgraderepo::config
