// The appliance's feature-switch overrides carried by an upgrade: read from
// the overrides file on the source, written on the target, and merged into
// the target's platform features file.
//
//   auto o = fss::GetOverrides(ctx);          // none when there is no file
//   fss::SetOverrides(ctx, *o);               // on the other appliance
//   fss::ApplyOverrides(ctx);                 // "name = enabled|disabled"
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"

namespace zelc::component::fss {

using Overrides = std::map<std::string, bool>;

inline constexpr const char* kOverridesFile = "/etc/tarvik/velmoraFeatures/b2b_fss_override.json";
inline constexpr const char* kFeaturesFile = "/etc/tarvik/velmoraFeatures/velmoraFeatures.cfg";
// Bound of an overrides file read.
inline constexpr std::size_t kMaxOverridesBytes = 1 << 20;

// None when the file does not exist (or holds null).
Result<std::optional<Overrides>> GetOverrides(const Context& ctx);
// Writes the file (an empty map too); none removes it.
Status SetOverrides(const Context& ctx, const std::optional<Overrides>& o);
// Sets each override, in name order, in the features file's default
// section; nothing without overrides or without the features file.
Status ApplyOverrides(const Context& ctx);

}  // namespace zelc::component::fss
