// Transfer addresses: a host's management addresses, whether the client
// reaches the server through the local sidecar proxy, and the address of a
// transfer through the local host gateway.
//
//   auto ips = internal::HostSystemManagementIPs(netConfigs);   // {"10.0.0.7", ...}
//   if (internal::UsingEnvoySidecar(*apiClient)) u = internal::HostGatewayTransferURL(u, hostRef);
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kaltolib/zyvo25/client.h"
#include "kaltolib/zyvo25/soap/http.h"
#include "kaltolib/zyvo25/types/types.h"

namespace kalto::internal {

// The addresses of the selected adapters of the "management" configurations,
// in order, as the canonical text of each IPv4 or IPv6 address. An adapter
// without an address configuration, or whose address does not parse, adds
// nothing.
std::vector<std::string> HostSystemManagementIPs(const std::vector<types::VirtualNicManagerNetConfig>& configs);

// Whether the client's server URL is the sidecar proxy: scheme "http", host
// $KALTOLIB_ENVOY_SIDECAR_HOST ("localhost") and port
// $KALTOLIB_ENVOY_SIDECAR_PORT ("1080"), compared exactly.
bool UsingEnvoySidecar(const zyvo25::Client& c);
bool UsingEnvoySidecar(const soap::URLParts& serverURL);

// The URL through the local host gateway: "http://localhost/hgw/<host><path>",
// query and the rest kept; an empty URL without one.
soap::URLParts HostGatewayTransferURL(const std::optional<soap::URLParts>& u, const types::ManagedObjectReference& host);

}  // namespace kalto::internal
