// The reverse proxy's sidecar listener for a registered depot: every
// request under "/depot" goes to the depot's first node over TLS, trusting
// the node's CA certificates. The listener is written through the proxy's
// local configuration interface, conditional on the configuration version
// read just before.
//
//   auto st = preld::ConfigureEnvoy(ctx, service);   // GET clusters/all (ETag), PUT json/preld.json (If-Match)
//
// A version read that fails, or that names no version, stops before the
// write: the write would otherwise go without its precondition.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/result.h"
#include "server/quarn/korvane/lcm/depot/services.h"

namespace zelc::depot::preld {

using quarnapi::korvane::lcm::depot::ServicesAddress;
using quarnapi::korvane::lcm::depot::ServicesService;

inline constexpr std::string_view kEdgeproxyAudience = "tarvik-tes:kr:edgeproxy";
inline constexpr std::string_view kEdgeproxyEndpoint = "http://localhost:1080";
inline constexpr std::string_view kClustersPath = "/edgeproxy/rest/edgeproxy/config/clusters/all";
inline constexpr std::string_view kListenerPath = "/edgeproxy/rest/edgeproxy/config/json/preld.json";

Status ConfigureEnvoy(const Context& ctx, const ServicesService& service);

// The listener configuration document for one node (two-space indented JSON).
Result<std::string> getListenerConfig(const Context& ctx, const std::string& nodeName,
                                      const std::vector<ServicesAddress>& addresses, const std::string& port,
                                      const std::string& baseUrl, const std::vector<std::string>& certificates);

// The "listeners" and "clusters" lists of the document.
std::pair<nlohmann::ordered_json, nlohmann::ordered_json> NewHttpProxyConfiguration(const std::string& prefixRewrite,
                                                                                    const std::string& address,
                                                                                    const std::string& port,
                                                                                    const std::string& trustedCA,
                                                                                    bool isHostname);

// Where the token of the proxy's interface comes from (by default the
// service account's, from the token-exchange service) and where that
// interface is; each returns the one before.
using TokenSource = std::function<Result<std::string>(const Context&, const std::string& audience)>;
TokenSource SetTokenSource(TokenSource f);
std::string SetEdgeproxyEndpoint(std::string baseURL);

// The number of PEM certificate blocks in a text.
size_t CountPEMBlocks(std::string_view text);

}  // namespace zelc::depot::preld
