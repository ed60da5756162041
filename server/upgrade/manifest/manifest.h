// A repository's RPM manifest ("package-pool/rpm-manifest.json"): its
// package files and its header, the update record plus the keys of its
// own. One decoder serves every reader of the file; ReadLocal checks the
// manifest's signature (".sha256" beside it) before decoding it, and
// ParseUpdate brings the header into the forms every reader expects.
//
//   auto m = manifest::NewReader()->ReadLocal(ctx, "/mnt/iso/package-pool/rpm-manifest.json");
//   m->Header.ReleaseDate;   // "2024-03-05T00:00:00.000Z"
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "server/upgrade/datamodels/update.h"

namespace zelc::upgrade::manifest {

inline constexpr std::string_view kRPMManifestFile = "rpm-manifest.json";
inline constexpr std::string_view kUpgradeManifestFile = "upgrade-manifest.json";
// A manifest larger than this is refused unread.
inline constexpr size_t kMaxManifestBytes = 64u << 20;

struct RpmFile {
  std::string RelativePath;  // "relativePath"
  std::string Version;       // "version"
  std::string Release;       // "release"
};

// "version_supported" as written: a list or one text.
struct VersionSupportedValue {
  std::optional<std::vector<std::string>> List;
  std::optional<std::string> Text;
};

struct Header : datamodels::Update {
  std::vector<std::string> LeafService;                 // "leaf_services"
  VersionSupportedValue VersionSupportedRaw;            // "version_supported"
  std::vector<std::string> OnPremRDUBlockedTopologies;  // "on_prem_rdu_blocked_topologies"
  // Read by the repository's own readers.
  std::string ChangesetNumber;                // "changesetnumber"
  std::string Name;                           // "name"
  std::string Vendor;                         // "vendor"
  std::optional<bool> OnPremRduAvailable;     // "onPremRduAvailable"
};

struct Manifest {
  std::map<std::string, RpmFile> Files;  // "files", by package file name
  manifest::Header Header;                // "header"

  // Normalises the header in place; only the release date can fail
  // ("error while parsing release date"), leaving the rest as read.
  Status ParseUpdate(const Context& ctx);
};

// The file's JSON; a value of the wrong type fails the whole decode.
Result<Manifest> Decode(std::string_view json);
Result<Manifest> DecodeFile(const std::string& path);

// "2006-01-02T15:04:05+00:00" or "January 2, 2006" into
// "2006-01-02T15:04:05.000Z"; nothing for any other form.
std::optional<std::string> NormaliseReleaseDate(std::string_view text);

class Reader {
 public:
  virtual ~Reader() = default;
  // The signature verified, decoded and normalised; the first failure.
  virtual Result<Manifest> ReadLocal(const Context& ctx, const std::string& path) = 0;
};
std::shared_ptr<Reader> NewReader();

}  // namespace zelc::upgrade::manifest
