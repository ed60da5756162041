// The one local copy of the compatibility bundle, as a JSON file under the
// root prefix. Every store value works on the same file under one
// process-wide read-write lock: saves are exclusive, reads shared, and the
// atomic rename keeps the file whole for any reader.
//
//   auto store = compatibility::NewFileDataStore();
//   if (auto s = store->Save(ctx, doc); !s) ...
//   auto md = store->GetMetadata(ctx);   // discovery error 13 or 12 on failure
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "server/interop/datamodel/bundle.h"

namespace zelc::interop::compatibility {

inline constexpr std::string_view kInteropDir = "/storage/lifecycle/zelc/interop";
inline constexpr std::string_view kBundleFileName = "TarvikCompatibilityData.json";

class CompatibilityBundle {
 public:
  virtual ~CompatibilityBundle() = default;
  // The whole document; a missing file is the platform's not-found error.
  virtual Result<datamodel::ProductInterop> Get(const Context& ctx) = 0;
  // The document's metadata, absent when it has none. A missing file gives
  // discovery::LocalBundleMissingError(), an unreadable one
  // discovery::LocalBundleParseError().
  virtual Result<std::optional<datamodel::InteropBundleMetadata>> GetMetadata(const Context& ctx) = 0;
  // Replaces the file whole (mode 0644) through a synced temporary file
  // renamed over it, creating its folder (mode 0000) first; a ctx that has
  // ended leaves the previous file.
  virtual Status Save(const Context& ctx, const datamodel::ProductInterop& doc) = 0;
};
using CompatibilityBundlePtr = std::shared_ptr<CompatibilityBundle>;

CompatibilityBundlePtr NewFileDataStore();
// The file's real path (root prefix included).
std::string BundleFilePath();

}  // namespace zelc::interop::compatibility
