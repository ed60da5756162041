// One registered extension of the network-virtualisation product: its key
// and its parsed version.
#pragma once

#include <string>

#include "server/util/appliance/version.h"

namespace zelc::component::cadrix::config {

// The key that marks the network product's extensions.
inline constexpr std::string_view kExtensionKey = "com.tarvik.cadrix.management.cadrixt";

struct CADRIX {
  std::string ExtensionKey;
  util::appliance::SemVer Version;
};

// The normalised text of a version: "4.2.1", with "-pre" and "+meta".
std::string VersionText(const util::appliance::SemVer& v);

}  // namespace zelc::component::cadrix::config
