/*
 * Fetches the compatibility bundle over HTTP and decodes it, through one of two clients that share
 * an interface. Both send the caller's checksum and give a decoded document, an empty optional
 * when there is nothing newer, or an error. One asks a depot whose address comes from injected
 * functions and sends no credentials. The other first trades a client secret for a token, keeps
 * the token for later calls, and then requests the bundle with it. Both end in the same decoding
 * step, which runs under the caller's context.
 */
#include "server/interop/depot/depot.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "quarnrt/bindings/uri.h"
#include "server/discovery/error.h"
#include "server/logger/logger.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/http/http.h"
#include "server/util/preld/preld.h"
#include "server/util/quarnurl/quarnurl.h"

namespace zelc::interop::depot {

namespace {

// Carries the access token on the bundle request. logRequest masks the values of exactly this
// header, so a token moved to another header would appear in the debug log.
constexpr const char* kClientHeader = "X-Tvk-Esp-Client";
constexpr const char* kClientID = "kr_prechecker";

// Gives s as a JSON string with its surrounding quotes and escapes, so a quote or backslash in a
// secret cannot break the body it is joined into. Compact output, non-ASCII text kept as it is;
// invalid UTF-8 is replaced, where the library's default would throw.
std::string Quote(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Headers are masked here but the body is written as given, so a caller must pass one with its
// secrets already taken out, as getAccessToken does.
void logRequest(const Context& ctx, const std::string& url, const util::http::Header& headers, const std::string& body) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("URL: {}", logger::Truncated(url));
  // Groups the values of names that differ only in case: Accept: a and accept: b become one line,
  // [a b], under the spelling met first.
  std::map<std::string, std::vector<std::string>, zelc::http::CaseLess> byName;
  for (const auto& [k, v] : headers.All()) byName[k].push_back(v);
  for (const auto& [k, vs] : byName) {
    // Neither name sorts before the other, which means they are equal without regard to case; a
    // plain comparison would let a differently cased token header through unmasked.
    const bool secret = !zelc::http::CaseLess{}(k, kClientHeader) && !zelc::http::CaseLess{}(kClientHeader, k);
    log.Debugf("-H {}: {}",
               logger::Truncated(k),
               logger::Truncated(secret ? std::string("[***]") : fmt::format("[{}]", fmt::join(vs, " "))));
  }
  log.Debugf("Request body: {}", logger::Truncated(body));
}

// Logs a failure once for both clients and hands on the decoder's own error, so a caller can still
// tell a cancelled context from a malformed document.
Result<datamodel::ProductInterop> DecodeBundle(const Context& ctx, const std::string& body) {
  auto doc = datamodel::DecodeProductInterop(ctx, body);
  if (!doc) {
    logger::WithCtxOpID(ctx).Errorf("Failed to unmarshal Product Interop Info response: {}",
                                    logger::TruncatedError(doc.error().Text()));
    return Fail(doc.error());
  }
  return doc;
}

class depotClient final : public DepotClient {
 public:
  // A client like the process's default one (its proxy and TLS settings,
  // bounded through the context), that follows as few redirects as the
  // versioning service's.
  depotClient(DepotURLFunc url, DepotSupportedFunc supported)
      : getDepotURLFunc_(std::move(url)), depotSupportedFn_(std::move(supported)),
        http_(util::http::NewClient(Context::Background(), util::http::ClientOptions{.Timeout = util::http::Duration{0}})) {
    http_->MaxRedirects = kMaxRedirects;
  }

  // The endpoint is worked out anew on each call. An empty optional is a success meaning the
  // caller's bundle is current; a failure is reported as an error.
  Result<std::optional<datamodel::ProductInterop>> GetCompatibilityData(const Context& ctx,
                                                                        const std::string& checksum) override {
    auto log = logger::WithCtxOpID(ctx);
    auto endpoint = getDepotEndpoint(ctx);
    if (!endpoint) {
      log.Error("Depot endpoint is not available");
      return Fail("depot endpoint is not available");
    }
    log.Infof("Getting compatibility data from depot: {}", logger::Truncated(*endpoint));
    // The caller's cancellation and deadline, and at most kRequestTimeout.
    auto [bctx, cancel] = WithTimeout(ctx, kRequestTimeout);
    util::http::Request req{.Method = "GET", .URL = *endpoint};
    // Tells the depot which bundle the caller already holds, which lets it answer 204 instead of
    // sending the same one again.
    req.Headers.Set("Checksum", checksum);
    auto resp = http_->Do(bctx, std::move(req));
    if (!resp) {
      cancel();
      log.Errorf("Unable to get Product Interop Data: {}", logger::TruncatedError(resp.error().Text()));
      return Fail(resp.error());
    }
    // The lambda gives its several returns one way out, so the response is closed and the timeout
    // context released after it whatever the outcome. That context must stay live until the body
    // has been read.
    Result<std::optional<datamodel::ProductInterop>> out = [&]() -> Result<std::optional<datamodel::ProductInterop>> {
      if (resp->StatusCode == 204) {
        log.Info("Local bundle is latest");
        return std::nullopt;
      }
      if (resp->StatusCode != 200) {
        log.Errorf("Non 200 response received while fetching interoperability data: {}", resp->StatusCode);
        return Fail(fmt::format("received unexpected response {}", resp->StatusCode));
      }
      auto body = resp->ReadAll(kMaxBundleBytes);
      if (!body) {
        log.Errorf("Error while reading interop response body: {}", logger::TruncatedError(body.error().Text()));
        return Fail(body.error());
      }
      // Decodes under ctx, not bctx: time spent on the request does not count against a large
      // document, which only the caller's own deadline can cut short.
      auto doc = DecodeBundle(ctx, *body);
      if (!doc) return Fail(doc.error());
      return std::optional<datamodel::ProductInterop>(std::move(*doc));
    }();
    resp->Close();
    cancel();
    return out;
  }

 private:
  // Logs the particular reason and returns nothing, so the caller reports one general error.
  // Support is checked first; the file name and depot address are not asked for when the depot is
  // unsupported.
  std::optional<std::string> getDepotEndpoint(const Context& ctx) {
    auto log = logger::WithCtxOpID(ctx);
    auto supported = depotSupportedFn_(ctx);
    if (!supported) {
      log.Errorf("Error while checking if depot is supported: {}", logger::TruncatedError(supported.error().Text()));
      return std::nullopt;
    }
    if (!*supported) {
      log.Warn("Depot is not supported");
      return std::nullopt;
    }
    std::string file = util::preld::GetCompatibilityDataFile(ctx);
    log.Debugf("Using compatibility data file: {}", logger::Truncated(file));
    // One slash is added between the two parts: base depot and file data.json give
    // depot/data.json. The parse below is only a check; the text is returned unchanged.
    std::string text = fmt::format("{}/{}", getDepotURLFunc_().URL, file);
    if (auto u = quarn::bindings::Uri::Parse(text); !u) {
      log.Errorf("Error while parsing depot URL: {}", logger::TruncatedError(u.error().Text()));
      return std::nullopt;
    }
    return text;
  }

  DepotURLFunc getDepotURLFunc_;
  DepotSupportedFunc depotSupportedFn_;
  util::http::ClientPtr http_;
};

class beximClient final : public DepotClient {
 public:
  // Settings are copied at construction, so a later configuration change reaches only clients
  // built after it. The timeout sits on the HTTP client here, while depotClient sets its own
  // through a context.
  beximClient(const Context& ctx, const std::optional<util::tls::Settings>& tls) {
    const auto cfg = serviceconfig::Get().Interoperability;
    beximAuthUrl_ = cfg.BeximAuthUrl;
    beximUrl_ = cfg.BundleDownloadHostname;
    beximBundleName_ = cfg.BundleName;
    secret_ = cfg.BeximClientSecret;
    httpClient_ = util::http::NewClient(ctx, util::http::ClientOptions{.TLS = tls, .Timeout = kRequestTimeout});
    httpClient_->transport.ConnectTimeout = kConnectTimeout;
    httpClient_->MaxRedirects = kMaxRedirects;
  }

  // Addresses are checked, parsed and routed before the token is requested, so a bad configuration
  // fails without the secret being sent.
  Result<std::optional<datamodel::ProductInterop>> GetCompatibilityData(const Context& ctx,
                                                                        const std::string& checksum) override {
    auto log = logger::WithCtxOpID(ctx);
    // Without its addresses a request would go to a bare path and fail with
    // the HTTP client's parse error: say what is missing instead.
    if (beximUrl_.empty() || beximAuthUrl_.empty()) {
      log.Error("The versioning service is not configured");
      return Fail(
          "the versioning service is not configured: \"bundle-download-hostname\" and \"bexim-auth-url\" of "
          "\"interoperability\" in zelc_config.yaml");
    }
    // The bundle name is put into the path as it stands: a name of b1 ends the address in
    // type/b1?format=json.
    std::string text = beximUrl_ + fmt::format("/v1/products/bundles/type/{}?format=json", beximBundleName_);
    auto parsed = quarn::bindings::Uri::Parse(text);
    if (!parsed) {
      log.Error("Error while parsing bexim URL for fetching bundle");
      return Fail(parsed.error());
    }
    auto url = util::quarnurl::ExternalOS(ctx, *parsed);
    if (!url) {
      log.Error("Error while parsing bexim URL for fetching bundle");
      return Fail(url.error());
    }
    log.Infof("The request URL is :{}", logger::Truncated(url->String()));
    auto headers = getCommonHeaders(ctx);
    if (!headers) {
      log.Errorf("Failed to get common headers: {}", logger::TruncatedError(headers.error().Text()));
      return Fail(headers.error());
    }
    headers->Set("Checksum", checksum);
    auto body = doGetRequest(ctx, url->String(), std::move(*headers));
    if (!body) {
      log.Errorf("Unable to get Product Interop Data: {}", logger::TruncatedError(body.error().Text()));
      return Fail(body.error());
    }
    // A 204 and a 200 with a blank body both mean nothing new. Without the blank test the decoder
    // would fail such a body as an empty document.
    if (!*body || (*body)->find_first_not_of(" \t\r\n\v\f") == std::string::npos) return std::nullopt;
    auto doc = DecodeBundle(ctx, **body);
    if (!doc) return Fail(doc.error());
    return std::optional<datamodel::ProductInterop>(std::move(*doc));
  }

 private:
  // A token already held is returned without a request. An empty token_ means none is held, so
  // after a failure the next call asks again.
  Result<std::string> getAccessToken(const Context& ctx) {
    if (!token_.empty()) return token_;
    auto log = logger::WithCtxOpID(ctx);
    const std::string body = "{\"client_id\":" + Quote(kClientID) + ",\"client_secret\":" + Quote(secret_.Value()) +
                             ",\"grant_type\":\"client_credentials\"}";
    // The same body with the secret masked, for the log only. A field added to the real body has
    // to be added here too for the log to stay true.
    const std::string shownBody =
        "{\"client_id\":" + Quote(kClientID) + ",\"client_secret\":\"***\",\"grant_type\":\"client_credentials\"}";
    util::http::Request req{.Method = "POST", .URL = beximAuthUrl_ + "/api/auth/v1/tokens", .Body = body};
    if (auto u = quarn::bindings::Uri::Parse(req.URL); !u) {
      log.Errorf("Failed to create http request to get access token: {}", logger::TruncatedError(u.error().Text()));
      return Fail(u.error());
    }
    req.Headers.Set("Content-Type", "application/json");
    req.Headers.Set("Accept", "application/json");
    logRequest(ctx, req.URL, req.Headers, shownBody);
    // The token goes only to the configured service: no redirect is followed.
    httpClient_->CheckRedirect = [](const Context&, util::http::Request&) -> Status {
      return Fail("redirects are not followed for the token request");
    };
    // The redirect rule is held by the client, not the request, so it has to be set before this
    // call. doGetRequest puts its own rule in its place before the bundle request.
    auto resp = httpClient_->Do(ctx, std::move(req));
    if (!resp) {
      log.Errorf("Error sending request: {}", logger::TruncatedError(resp.error().Text()));
      return Fail(resp.error());
    }
    log.Infof("Received response: {}", logger::Truncated(resp->Status));
    // Closes the response on every return below, early failures included.
    struct Closer {
      util::http::Response& r;
      ~Closer() { r.Close(); }
    } closer{*resp};
    if (resp->StatusCode != 200) {
      // The service's status is kept in the error, so a 401 stays a 401; doGetRequest instead
      // reports 500 and names the real status in the text.
      return Fail(::zelc::discovery::NewError(resp->StatusCode, fmt::format("received response {}", resp->StatusCode)));
    }
    auto text = resp->ReadAll(kMaxTokenBytes);
    if (!text) {
      log.Errorf("Error reading response body: {}", logger::TruncatedError(text.error().Text()));
      return Fail(text.error());
    }
    std::string token;
    try {
      // Stricter than the bundle's decoder: text after the JSON value makes the parse throw, and
      // the handler below turns that into an error result.
      auto j = nlohmann::json::parse(*text);
      if (!j.is_object()) throw std::runtime_error("json: cannot decode " + std::string(j.type_name()) + " into token");
      if (auto it = j.find("access_token"); it != j.end() && !it->is_null()) {
        if (!it->is_string()) throw std::runtime_error("json: access_token is not a string");
        token = it->get<std::string>();
      }
    } catch (const std::exception& e) {
      log.Errorf("Failed to unmarshal Access Token response: {}", logger::TruncatedError(e.what()));
      return Fail(std::string(e.what()));
    }
    token_ = token;
    log.Info("Got the access token successfully");
    return token_;
  }

  Result<util::http::Header> getCommonHeaders(const Context& ctx) {
    auto token = getAccessToken(ctx);
    if (!token) {
      logger::WithCtxOpID(ctx).Errorf("Unable to get access token: {}", logger::TruncatedError(token.error().Text()));
      return Fail(token.error());
    }
    util::http::Header h;
    h.Set("Content-Type", "application/json");
    h.Set("accept", "application/json");
    h.Set(kClientHeader, *token);
    return h;
  }

  // The body of a 200 answer; nothing for 204.
  Result<std::optional<std::string>> doGetRequest(const Context& ctx, const std::string& url, util::http::Header headers) {
    auto log = logger::WithCtxOpID(ctx);
    util::http::Request req{.Method = "GET", .URL = url};
    if (auto u = quarn::bindings::Uri::Parse(url); !u) {
      log.Errorf("Failed to create http request for get: {}", logger::TruncatedError(u.error().Text()));
      return Fail(u.error());
    }
    req.Headers = std::move(headers);
    logRequest(ctx, req.URL, req.Headers, "");
    // A redirect goes through the sidecar's trust-store route and carries
    // no header at all: neither the token nor the checksum.
    httpClient_->CheckRedirect = [](const Context& rctx, util::http::Request& next) -> Status {
      // Emptied before the new address is parsed and routed, so no path through this hook leaves
      // the first request's headers on the next one. An address that cannot be parsed or routed
      // fails the hook.
      next.Headers = util::http::Header{};
      auto u = quarn::bindings::Uri::Parse(next.URL);
      if (!u) return Fail(u.error());
      auto routed = util::quarnurl::ExternalOS(rctx, *u);
      if (!routed) return Fail(routed.error());
      next.URL = routed->String();
      return Ok();
    };
    auto resp = httpClient_->Do(ctx, std::move(req));
    if (!resp) {
      log.Errorf("Error while sending request: {}", logger::TruncatedError(resp.error().Text()));
      return Fail(resp.error());
    }
    log.Infof("Received response: {}", logger::Truncated(resp->Status));
    struct Closer {
      util::http::Response& r;
      ~Closer() { r.Close(); }
    } closer{*resp};
    if (resp->StatusCode == 204) {
      log.Info("No content received from BEXIM, local bundle is the same as remote one");
      // An optional without a value, distinct from an empty string, which a 200 with no body would
      // give.
      return std::optional<std::string>();
    }
    if (resp->StatusCode != 200) {
      return Fail(::zelc::discovery::NewError(500, fmt::format("received unexpected response {}", resp->StatusCode)));
    }
    auto body = resp->ReadAll(kMaxBundleBytes);
    if (!body) {
      log.Errorf("Error reading response body: {}", logger::TruncatedError(body.error().Text()));
      return Fail(body.error());
    }
    return std::optional<std::string>(std::move(*body));
  }

  util::http::ClientPtr httpClient_;
  // Empty until a token has been fetched; set only after the answer has been fully parsed.
  std::string token_;
  std::string beximAuthUrl_;
  std::string beximUrl_;
  std::string beximBundleName_;
  util::crypto::Sensitive secret_;
};

}  // namespace

// Wires in the process's own depot lookup and support check; the overload below takes any pair of
// functions, which allows substitutes.
DepotClientPtr NewDepotClient() {
  return NewDepotClient(component::upgraderepo::GetDepot, util::preld::Supported);
}

DepotClientPtr NewDepotClient(DepotURLFunc getDepotURL, DepotSupportedFunc depotSupported) {
  return std::make_shared<depotClient>(std::move(getDepotURL), std::move(depotSupported));
}

DepotClientPtr NewBEXIMClient(const Context& ctx, const std::optional<util::tls::Settings>& tls) {
  return std::make_shared<beximClient>(ctx, tls);
}

}  // namespace zelc::interop::depot
