// The web-client plug-in's extension record on the managed server: built
// from the service configuration, the appliance's version and its machine
// certificate, then registered, or put in place of the record of the same
// key.
//
//   auto s = plugin::Register(ctx, serviceconfig::Get(), conn);   // own pooled session
//   auto s = plugin::RegisterZyvo(ctx, cfg, client->API());        // caller's session
//
// A record of the key that is there but cannot be replaced is logged and
// counts as registered: the call succeeds and the old record stays.
#pragma once

#include <string>

#include "base/context.h"
#include "base/result.h"
#include "kaltolib/zyvo25/client.h"
#include "kaltolib/zyvo25/types/types.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/kaltoclient/kaltoclient.h"

namespace zelc::component::plugin {

inline constexpr const char* kExtensionKey = "com.tarvik.lcm.client";
inline constexpr const char* kMachineCertStore = "MACHINE_SSL_CERT";
inline constexpr const char* kMachineCertAlias = "__MACHINE_CERT";

// Takes a pooled session for conn, registers, releases the session.
Status Register(const Context& ctx, const serviceconfig::ServiceConfig& cfg, const util::kaltoclient::Connection& conn);
Status RegisterZyvo(const Context& ctx, const serviceconfig::ServiceConfig& cfg, const kalto::zyvo25::ClientPtr& c);

// The parts, for their own tests.
Result<kalto::types::Extension> buildPluginExtension(const Context& ctx, const serviceconfig::ServiceConfig& cfg);
// "https://<PNID>:<KrPort>/lcm-ui/plugin.zip", an IPv6 address in brackets.
std::string pluginManifestURL(const serviceconfig::ServiceConfig& cfg);
std::string pluginManifestURL(const std::string& host, int port);
// Whether the managed server of this appliance version takes only a
// thumbprint, not the full certificate.
bool thumbprintOnly(const std::string& version);
// Upper-case hexadecimal pairs joined by ":" of the SHA-1 ("7." versions)
// or SHA-256 digest of the first PEM block's certificate.
Result<std::string> thumbprintOf(const std::string& version, const std::string& pem);
Result<std::string> generateThumbprint(const Context& ctx, const std::string& version);
Result<std::string> getMachineSSLCert(const Context& ctx);

}  // namespace zelc::component::plugin
