// The parts of the plugin adapter's registration (process::RegisterPlugin):
// the registration over a logged-in client, the extension record and its
// manifest URL.
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "kaltolib/zyvo25/client.h"
#include "kaltolib/zyvo25/types/types.h"

namespace zelc::zor::upgrade::process {

inline constexpr const char* kPluginKey = "com.tarvik.lcm.client";

// Registers the record, or updates the one of the same key (a failed
// update is logged and ignored).
Status RegisterPluginExtension(const Context& ctx, const kalto::zyvo25::ClientPtr& c);
kalto::types::Extension PluginExtension(const std::string& version, const std::string& manifestURL,
                                        std::chrono::system_clock::time_point now);
// "https://<host>:<port>/lcm-ui/plugin.zip", an IPv6 host in brackets.
std::string PluginManifestURL(const std::string& host, int port);

}  // namespace zelc::zor::upgrade::process
