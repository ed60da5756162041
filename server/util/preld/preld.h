// Whether the appliance integrates with the depot service, and where the
// depot keeps what the service reads from it (compatibility data, the
// product version catalog, the server product's metadata directory).
//
//   if (auto on = preld::Supported(ctx); on && *on) ...
//   std::string meta = preld::GetKorvaneMetaDir(ctx);     // "/PROD/COMP/.../"
//   preld::GetPVCConfig(ctx, &file);                      // repository File record
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace zelc::util::preld {

inline constexpr std::string_view kDepotConfigFile = "/etc/tarvik/depot_config.json";
inline constexpr std::string_view kSwitch = "KORVANE_PRELD_INTEGRATION";

inline constexpr std::string_view kDefaultCompatibilityDataFile =
    "PROD/metadata/Compatibility/v2/TarvikCompatibilityData.json";
inline constexpr std::string_view kDefaultPVCFile = "PROD/metadata/productVersionCatalog/v1/productVersionCatalog.json";
inline constexpr std::string_view kDefaultKorvaneMetaDir =
    "/PROD/COMP/KORVANE/tvk/8d3c1a52-6f0e-4b7a-9c21-5e4f3a2b1c0d/";

// The depot settings file; a missing or empty member counts as not given.
struct DepotConfig {
  std::string KorvaneMetaDir;         // "korvane_meta_dir"
  std::string PVCDir;                 // "pvc_dir"
  std::string CompatibilityDataFile;  // "compatibility_data_file"
};

// On when the appliance is 9.1.0 or later and the switch is on. The first
// successful answer is kept for the life of the process; an error is not.
Result<bool> Supported(const Context& ctx);
// Nothing (without error) when the file does not exist.
Result<std::optional<DepotConfig>> GetDepotConfig(const Context& ctx);

// The locations never fail: any problem gives the built-in default.
std::string GetCompatibilityDataFile(const Context& ctx);
std::string GetKorvaneMetaDir(const Context& ctx);
// The product version catalog's depot path.
std::string PVCPath(const Context& ctx);

// Overwrites a repository file descriptor (a record with Path and
// ValidationType among its fields) with the catalog: every other field
// cleared.
template <class File>
void GetPVCConfig(const Context& ctx, File* file) {
  *file = File{};
  file->Path = PVCPath(ctx);
  file->ValidationType = ".sig";
}

// For tests: forget the kept answer of Supported.
void ResetForTest();

}  // namespace zelc::util::preld
