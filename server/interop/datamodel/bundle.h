// The compatibility bundle: for each product its releases, and for each
// release the releases of other products it works with and the releases it
// can be upgraded to. One JSON document, read leniently and written in a
// fixed key order.
//
//   auto doc = datamodel::DecodeProductInterop(ctx, text);   // first JSON value
//   if (doc && doc->Metadata) checksum = doc->Metadata->Checksum;
//   std::string out = datamodel::EncodeProductInterop(*doc);   // compact, no "\n"
//
// Reading: unknown keys are ignored, a key is matched exactly or else
// without regard to case, null and missing keys leave a field zero, a value
// of the wrong type fails the document, text after the first value is not
// read, and nesting deeper than kMaxNesting fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace zelc::interop::datamodel {

inline constexpr int kMaxNesting = 64;

// One release; the same record is nested for related releases.
struct ProductInteropRelease {
  int64_t ReleaseId = 0;    // "releaseId"
  std::string Version;      // "version"
  int64_t Major = 0;        // "major"
  int64_t Medium = 0;       // "medium"
  int64_t Minor = 0;        // "minor"
  int64_t Update = 0;       // "update"
  int64_t ProductId = 0;    // "productId", omitted when 0
  std::string ProductName;  // "productName", omitted when empty
  bool Compatible = false;  // "compatible", omitted when false
  std::vector<ProductInteropRelease> Interops;  // "interops", omitted when empty
  std::vector<ProductInteropRelease> Upgrades;  // "upgrades", omitted when empty

  friend bool operator==(const ProductInteropRelease&, const ProductInteropRelease&) = default;
};

// One product.
struct InteropInfo {
  int64_t ProductId = 0;                        // "productId"
  std::string ProductName;                      // "productName"
  std::vector<ProductInteropRelease> Releases;  // "releases", omitted when empty

  friend bool operator==(const InteropInfo&, const InteropInfo&) = default;
};

struct InteropBundleMetadata {
  int64_t Size = 0;      // "size"
  std::string Checksum;  // "checksum": the source's, opaque here
  int64_t Timestamp = 0; // "timestamp": milliseconds since the epoch

  friend bool operator==(const InteropBundleMetadata&, const InteropBundleMetadata&) = default;
};

// The whole document.
struct ProductInterop {
  std::vector<InteropInfo> ProductInteropInfos;    // "products"; empty is written as null
  std::optional<InteropBundleMetadata> Metadata;   // "metadata"; absent is written as null

  friend bool operator==(const ProductInterop&, const ProductInterop&) = default;
};

// Release information keyed by release identifier elsewhere.
struct Reference {
  std::string ReleaseNotes;  // "releaseNotes", omitted when empty
};
struct ProductReleaseInfo {
  int64_t ReleaseId = 0;
  std::string Version;
  int64_t Major = 0, Medium = 0, Minor = 0;
  std::string Update;  // text here, unlike the release's number
  int64_t ProductId = 0;
  std::string ProductName;
  std::optional<Reference> References;
};

// The first JSON value of text; what follows it is not read. The work is
// linear in the text.
Result<ProductInterop> DecodeProductInterop(std::string_view text);
// Same, ending with the context's error once ctx ends (a large bundle takes
// seconds).
Result<ProductInterop> DecodeProductInterop(const Context& ctx, std::string_view text);
// Compact JSON without a line end; "<", ">" and "&" are not escaped.
std::string EncodeProductInterop(const ProductInterop& doc);

}  // namespace zelc::interop::datamodel
