#include "server/depot/preld/preld.h"

#include <mutex>

#include <fmt/format.h>
#include <openssl/x509v3.h>

#include "server/logger/logger.h"
#include "server/pkg/tes/tes.h"
#include "server/util/certificates/certificates.h"
#include "server/util/http/http.h"

namespace zelc::depot::preld {

namespace {

using json = nlohmann::ordered_json;

struct Hooks {
  std::mutex mu;
  TokenSource token;
  std::string endpoint{kEdgeproxyEndpoint};
};
Hooks& H() {
  static Hooks h;
  return h;
}

Result<std::string> Token(const Context& ctx) {
  TokenSource f;
  {
    std::lock_guard l(H().mu);
    f = H().token;
  }
  if (f) return f(ctx, std::string(kEdgeproxyAudience));
  return tes::GetJWTToken(ctx, std::string(kEdgeproxyAudience));
}

std::string Endpoint() {
  std::lock_guard l(H().mu);
  return H().endpoint;
}

bool IsCA(const util::certificates::Certificate& c) { return (X509_get_extension_flags(c.get()) & EXFLAG_CA) != 0; }

// The requests are not bound to the caller's context; the client's own
// limit holds.
Result<util::http::Response> Send(util::http::Request req) {
  return util::http::DefaultClient()->Do(Context::Background(), std::move(req));
}

}  // namespace

TokenSource SetTokenSource(TokenSource f) {
  std::lock_guard l(H().mu);
  std::swap(H().token, f);
  return f;
}

std::string SetEdgeproxyEndpoint(std::string baseURL) {
  std::lock_guard l(H().mu);
  std::swap(H().endpoint, baseURL);
  return baseURL;
}

size_t CountPEMBlocks(std::string_view text) {
  size_t n = 0;
  for (size_t at = text.find("-----BEGIN "); at != std::string_view::npos; at = text.find("-----BEGIN ", at + 1)) ++n;
  return n;
}

std::pair<json, json> NewHttpProxyConfiguration(const std::string& prefixRewrite, const std::string& address,
                                                const std::string& port, const std::string& trustedCA,
                                                bool isHostname) {
  json route = {{"match", {{"path_separated_prefix", "/depot"}}},
                {"route", {{"cluster", "preld-depot"}, {"prefix_rewrite", prefixRewrite}, {"auto_host_rewrite", true}}}};
  json listener = {
      {"name", "SIDECAR_LISTENERS"},
      {"filter_chains",
       json::array({{{"filters",
                      json::array({{{"config", {{"route_config", {{"virtual_hosts", json::array({{{"routes",
                                                                                                    json::array({route})}}})}}}}}}})}}})}};
  json validation = json::object();
  if (isHostname) {
    validation["subject_alt_names_matchers"] = json::array({{{"san_type", "DNS"}, {"matcher", {{"exact", address}}}}});
  }
  validation["trusted_ca"] = {{"inline_string", trustedCA}};
  json tls = json::object();
  if (isHostname) tls["sni"] = address;
  tls["common_tls_context"] = {{"validation_context", validation}};
  json cluster = {{"name", "preld-depot"},
                  {"connect_timeout", 30},
                  {"type", "STRICT_DNS"},
                  {"endpoints", json::array({{{"socket_address", {{"address", address}, {"port_value", port}}}}})},
                  {"tls_context", tls}};
  return {json::array({listener}), json::array({cluster})};
}

Result<std::string> getListenerConfig(const Context& ctx, const std::string& nodeName,
                                      const std::vector<ServicesAddress>& addresses, const std::string& port,
                                      const std::string& baseUrl, const std::vector<std::string>& certificates) {
  auto log = logger::WithCtxOpID(ctx);
  std::vector<std::string> trusted = certificates;
  // Only what the certificate step validated is trusted: one block a text.
  for (const auto& c : certificates) {
    if (CountPEMBlocks(c) != 1) return Fail(Error("a certificate text holds more than one PEM block"));
  }
  if (!certificates.empty()) {
    auto first = util::certificates::Parse(certificates.front());
    if (!first) {
      log.Errorf("Failed to parse first certificate: {}", logger::TruncatedError(first.error().Text()));
      return Fail(Error::WithCause("failed to parse first certificate: " + first.error().Text(), first.error()));
    }
    if (!IsCA(*first)) {
      log.Info("First certificate is a leaf certificate (non-CA), skipping it for envoy configuration");
      trusted.erase(trusted.begin());
    }
  }
  std::string trustedCA;
  for (size_t i = 0; i < trusted.size(); ++i) trustedCA += (i ? "\n" : "") + trusted[i];
  const std::string portValue = port.empty() ? "443" : port;
  const std::string prefix = baseUrl.empty() ? "/" : baseUrl;
  const ServicesAddress* chosen = nullptr;
  for (const char* kind : {"Fqdn", "IPv4", "IPv6"}) {
    for (const auto& a : addresses) {
      if (a.Type_.Text() == kind) {
        chosen = &a;
        break;
      }
    }
    if (chosen) break;
  }
  if (!chosen) {
    log.Errorf("No valid address found for node");
    return Fail(Error("no valid address found"));
  }
  log.Infof("Address of type {} found with value {} (node {})",
            logger::TruncatedError(chosen->Type_.Text()), logger::Truncated(chosen->Value),
            logger::Truncated(nodeName));
  auto [listeners, clusters] =
      NewHttpProxyConfiguration(prefix, chosen->Value, portValue, trustedCA, chosen->Type_.Text() == "Fqdn");
  json doc = {{"proxy_configuration", {{"listeners", listeners}, {"clusters", clusters}}}};
  try {
    return doc.dump(2);
  } catch (const std::exception& e) {
    log.Errorf("Failed to generate envoy listener config: {}", logger::TruncatedError(e.what()));
    return Fail(Error(e.what()));
  }
}

Status ConfigureEnvoy(const Context& ctx, const ServicesService& service) {
  auto log = logger::WithCtxOpID(ctx);
  if (service.Nodes.empty()) return Fail(Error("the depot service has no node"));
  auto token = Token(ctx);
  if (!token) {
    log.Errorf("Failed to get JWT token: {}", logger::TruncatedError(token.error().Text()));
    return Fail(token.error());
  }
  const std::string base = Endpoint();
  util::http::Request get;
  get.Method = "GET";
  get.URL = base + std::string(kClustersPath);
  get.Headers.Set("Content-Type", "application/json");
  get.Headers.Set("Authorization", "Bearer " + *token);
  auto version = Send(get);
  if (!version) {
    log.Errorf("Failed to invoke edgeproxy clusters endpoint: {}", logger::TruncatedError(version.error().Text()));
    return Fail(version.error());
  }
  const int getStatus = version->StatusCode;
  const std::string etag = version->Headers.Get("ETag");
  version->Close();
  log.Infof("ETag value fetched from edgeproxy endpoint: {}", logger::Truncated(etag));
  // Without the version the write would go unconditionally: stop here.
  if (getStatus < 200 || getStatus > 299) {
    log.Errorf("Unexpected response code from edgeproxy clusters endpoint: [{}]", getStatus);
    return Fail(Error(fmt::format("unexpected response code from edgeproxy clusters endpoint: {}", getStatus)));
  }
  if (etag.empty()) return Fail(Error("edgeproxy clusters endpoint sent no ETag"));

  const auto& node = service.Nodes.front();
  auto doc = getListenerConfig(ctx, node.Name, node.Addresses, node.Port.value_or(""), node.BaseUrl.value_or(""),
                               node.Certificates);
  if (!doc) {
    log.Errorf("Failed to get PRELD listener config: {}", logger::TruncatedError(doc.error().Text()));
    return Fail(doc.error());
  }
  util::http::Request put = get;
  put.Method = "PUT";
  put.URL = base + std::string(kListenerPath);
  put.Headers.Set("If-Match", etag);
  put.Body = std::move(*doc);
  auto written = Send(std::move(put));
  if (!written) {
    log.Errorf("Failed to write envoy listener config: {}", logger::TruncatedError(written.error().Text()));
    return Fail(written.error());
  }
  const int status = written->StatusCode;
  written->Close();
  if (status >= 200 && status <= 299) {
    log.Info("Successfully performed PUT operation for envoy listener config");
    return {};
  }
  log.Errorf("Unexpected response code: [{}]", status);
  return Fail(Error(fmt::format("unexpected response code: {}", status)));
}

}  // namespace zelc::depot::preld
