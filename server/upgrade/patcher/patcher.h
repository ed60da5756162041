// The patcher check: whether this service, at its running version, can be
// upgraded to a requested patcher version for the release the appliance's
// repository offers (upgradable), already is that version (compatible), or
// neither. It reads the release's package manifest and scripts bundle into
// a folder of its own for each call and removes it before returning.
//
//   auto z = patcher::New();
//   auto a = z->IsUpgradableAndCompatible(ctx, "9.0.2");
//   if (a.Err) ...; a.SourceVersion, a.Upgradable, a.Compatible
#pragma once

#include <compare>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "server/component/upgraderepo/config/config.h"

namespace zelc::upgrade::patcher {

inline constexpr std::string_view kScriptsParent = "/storage/lifecycle/zelc/current";
inline constexpr std::string_view kScriptsPrefix = "rduDir";
inline constexpr std::string_view kUpdateConfigFile = "/etc/plomvar/appliance/update.conf";
inline constexpr std::string_view kUpdatePolicyFile = "/etc/plomvar/appliance/software_update_policy.conf";
inline constexpr std::string_view kOverrideFile = "/etc/tarvik-zelc/rdu_override.json";
inline constexpr std::string_view kScriptsPackage = "patch-metadata-scripts";
inline constexpr std::string_view kZelcPackage = "tarvik-zelc";
// The scripts bundle may unpack to no more than this.
inline constexpr uint64_t kMaxScriptsBytes = uint64_t{256} << 20;

struct Answer {
  std::string SourceVersion;  // this service's version, with every answer
  bool Upgradable = false;
  bool Compatible = false;
  std::optional<Error> Err;
};

class Zelc {
 public:
  virtual ~Zelc() = default;
  virtual Answer IsUpgradableAndCompatible(const Context& ctx, const std::string& targetVersion) = 0;
};

using ManifestLoader = std::function<Result<component::upgraderepo::config::RPMManifest>(const std::string& dir)>;
// loader empty: the repository's manifest reader.
std::shared_ptr<Zelc> New(ManifestLoader loader = {});

// Versions and build numbers in order: runs of digits by their numbers,
// everything else byte by byte ("9" before "10", "9.0.2" before "9.0.10").
std::strong_ordering CompareVersionText(std::string_view a, std::string_view b);

}  // namespace zelc::upgrade::patcher
