#include "kaltolib/internal/transfer_url.h"

#include <arpa/inet.h>

#include <cstdlib>

namespace kalto::internal {

namespace {

std::optional<std::string> CanonicalIP(const std::string& s) {
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) {
    if (inet_ntop(AF_INET, buf, out, sizeof out) != nullptr) return std::string(out);
  } else if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    if (inet_ntop(AF_INET6, buf, out, sizeof out) != nullptr) return std::string(out);
  }
  return std::nullopt;
}

std::string EnvOr(const char* name, const char* def) {
  const char* v = std::getenv(name);
  return v == nullptr || *v == '\0' ? std::string(def) : std::string(v);
}

}  // namespace

std::vector<std::string> HostSystemManagementIPs(const std::vector<types::VirtualNicManagerNetConfig>& configs) {
  std::vector<std::string> out;
  for (const auto& nc : configs) {
    if (nc.NicType != "management") continue;
    for (const auto& cand : nc.CandidateVnic) {
      for (const auto& key : nc.SelectedVnic) {
        if (cand.Key != key || !cand.Spec.Ip) continue;
        if (auto ip = CanonicalIP(cand.Spec.Ip->IpAddress)) out.push_back(*ip);
      }
    }
  }
  return out;
}

bool UsingEnvoySidecar(const soap::URLParts& u) {
  std::string port = EnvOr("KALTOLIB_ENVOY_SIDECAR_PORT", "1080");
  std::string host = EnvOr("KALTOLIB_ENVOY_SIDECAR_HOST", "localhost");
  return u.Hostname() == host && u.Scheme == "http" && !u.Port.empty() && u.Port == port;
}

bool UsingEnvoySidecar(const zyvo25::Client& c) {
  return c.SoapClient != nullptr && UsingEnvoySidecar(c.SoapClient->URL());
}

soap::URLParts HostGatewayTransferURL(const std::optional<soap::URLParts>& u, const types::ManagedObjectReference& host) {
  if (!u) return {};
  soap::URLParts out = *u;
  out.Host = "localhost";
  out.Port.clear();
  out.Scheme = "http";
  out.Path = "/hgw/" + host.Value + u->Path;
  return out;
}

}  // namespace kalto::internal
