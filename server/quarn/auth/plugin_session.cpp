#include "server/quarn/auth/plugin_session.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "kaltolib/zyvo25/types/types.h"
#include "quarnrt/bindings/uri.h"
#include "server/component/plugin/session_store.h"
#include "server/krlib/lookup_service.h"
#include "server/logger/logger.h"
#include "server/quarn/auth/identity.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/appliance/version.h"
#include "server/util/http/http.h"
#include "server/util/kaltoclient/kaltoclient.h"
#include "server/util/quarnurl/quarnurl.h"

namespace zelc::quarnapi::auth {

namespace {

namespace core = quarn::core;
namespace security = quarn::security;
namespace plugin = component::plugin;
using security::UserIdentityPtr;

std::mutex gLocalURLMu;
std::function<Result<std::string>(const Context&, const std::string&)> gLocalURL;

Result<std::string> PluginLocalURL(const Context& ctx, const std::string& path) {
  std::function<Result<std::string>(const Context&, const std::string&)> f;
  {
    std::lock_guard l(gLocalURLMu);
    f = gLocalURL;
  }
  if (f) return f(ctx, path);
  auto u = util::quarnurl::Local(ctx, path);
  if (!u) return Fail(u.error());
  return u->String();
}

const std::string* PluginText(const std::any* v) { return v ? std::any_cast<std::string>(v) : nullptr; }

std::string PluginSchemeOf(const core::SecurityContext& sc) {
  const std::string* s = PluginText(sc.Property(core::kSchemeID));
  return s ? *s : std::string();
}

std::string PluginLower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// The session's identity when the store has one.
UserIdentityPtr getAuthenticatedIdentity(const Context& ctx, const std::string& id) {
  auto log = logger::WithCtxOpID(ctx);
  auto s = plugin::Sessions()->Get(ctx, id);
  if (s.ID.empty()) {
    log.Infof("Hashed session ID [{}] is not authenticated", logger::Truncated(plugin::Mask(id)));
    return nullptr;
  }
  log.Infof("Hashed session ID [{}] is already authenticated", logger::Truncated(plugin::Mask(id)));
  if (!s.Identity) return nullptr;
  return std::make_shared<security::UserIdentity>(*s.Identity);
}

// The session identifier property, or the error that ends the chain.
Result<std::string> PluginSessionID(const Context& ctx, core::SecurityContext& sc, const char* missing) {
  const std::any* v = sc.Property(kPluginSessionKey);
  auto log = logger::WithCtxOpID(ctx);
  if (!v) {
    log.Error(missing);
    return Fail("empty plugin session id received");
  }
  const std::string* id = PluginText(v);
  if (!id) {
    log.Error("expected string type for plugin session id");
    return Fail("invalid plugin session id format");
  }
  return *id;
}

Result<UserIdentityPtr> PluginPushThenExchange(const Context& ctx, TesClientIf& tes, const std::string& url,
                                         const std::string& id) {
  auto pushed = pushPluginSessionToH5(ctx, url, id);
  if (!pushed || !*pushed) return Fail("failed to authenticate with plugin session");
  return getIdentityFromSession(ctx, tes, id);
}

class DefaultHandler : public security::AuthenticationHandler {
 public:
  explicit DefaultHandler(std::shared_ptr<TesClientIf> t) : tesClient(std::move(t)) {}
  std::string SupportedScheme() const override { return kPluginSessionSchemeID; }
  Result<UserIdentityPtr> Authenticate(core::SecurityContext& sc) override {
    return Authenticate(Context::Background(), sc);
  }
  Result<UserIdentityPtr> Authenticate(const Context&, core::SecurityContext& sc) override {
    if (PluginSchemeOf(sc) != kPluginSessionSchemeID) return UserIdentityPtr();
    Context ctx = logger::PutLoggerInContext(Context::Background());
    auto id = PluginSessionID(ctx, sc, "Plugin session authentication requires plugin session to be passed");
    if (!id) return Fail(id.error());
    logger::WithCtxOpID(ctx).Infof("Received UI Plugin Authentication request with hashed session id '{}'",
                                   plugin::Mask(*id));
    if (auto known = getAuthenticatedIdentity(ctx, *id)) return known;
    auto url = PluginLocalURL(ctx, kH5SamlPath);
    if (!url) return Fail("failed to authenticate with plugin session");
    return PluginPushThenExchange(ctx, *tesClient, *url, *id);
  }

  std::shared_ptr<TesClientIf> tesClient;
};

Result<std::vector<std::string>> getAllH5EndpointsFromLS(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  util::kaltoclient::Connection conn;
  conn.Auth = "token";
  auto c = util::kaltoclient::Get(ctx, conn);
  if (!c) {
    log.Errorf("Unable to retrieve Lookup Service Client: {}", logger::TruncatedError(c.error().Text()));
    return Fail(c.error());
  }
  struct Releaser {
    const Context& ctx;
    util::kaltoclient::ClientPtr c;
    ~Releaser() { util::kaltoclient::Release(ctx, c); }
  } release{ctx, *c};
  auto ls = krlib::NewLookupServiceZyvo(ctx, (*c)->API());
  if (!ls) {
    log.Errorf("Unable to retrieve Lookup Service Client: {}", logger::TruncatedError(ls.error().Text()));
    return Fail(ls.error());
  }
  kalto::types::LookupServiceRegistrationFilter f;
  f.ServiceType = kalto::types::LookupServiceRegistrationServiceType{"com.tarvik.pqy", "velmoraui"};
  kalto::types::LookupServiceRegistrationEndpointType et;
  et.Protocol = "http";
  et.Type = "com.tarvik.pqy.client";
  f.EndpointType = et;
  auto regs = (*ls)->List(ctx, f);
  if (!regs) {
    log.Errorf("Failed to retrieve Lookup Service info: {}", logger::TruncatedError(regs.error().Text()));
    return Fail(regs.error());
  }
  std::vector<std::string> hosts;
  for (const auto& r : *regs) {
    for (const auto& e : r.ServiceEndpoints) {
      auto u = quarn::bindings::Uri::Parse(e.Url);
      if (!u) {
        log.Debugf("Unable to parse URL: {}", logger::Truncated(e.Url));
        continue;
      }
      hosts.push_back(u->Host());
    }
  }
  return hosts;
}

// The names of an address, in the resolver's order.
Result<std::vector<std::string>> PluginReverseLookup(const std::string& address) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    len = sizeof *v6;
  } else {
    return Fail("not an address");
  }
  char host[NI_MAXHOST];
  int rc = ::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, nullptr, 0, NI_NAMEREQD);
  if (rc != 0) return Fail(::gai_strerror(rc));
  return std::vector<std::string>{host};
}

bool PluginIsAddress(const std::string& host) {
  in6_addr a6{};
  in_addr a4{};
  return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// The host part of a URL text: no port, no brackets; empty without a
// scheme.
Result<std::string> PluginHostName(const std::string& text) {
  auto u = quarn::bindings::Uri::Parse(text);
  if (!u) return Fail(u.error());
  if (text.find("://") == std::string::npos) return std::string();
  std::string h = u->Host();
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

class LegacyHandler : public security::AuthenticationHandler {
 public:
  explicit LegacyHandler(std::shared_ptr<TesClientIf> t) : tesClient(std::move(t)) {}
  std::string SupportedScheme() const override { return kPluginSessionSchemeID; }
  Result<UserIdentityPtr> Authenticate(core::SecurityContext& sc) override {
    return Authenticate(Context::Background(), sc);
  }
  Result<UserIdentityPtr> Authenticate(const Context&, core::SecurityContext& sc) override {
    if (PluginSchemeOf(sc) != kPluginSessionSchemeID) return UserIdentityPtr();
    Context ctx = logger::PutLoggerInContext(Context::Background());
    auto log = logger::WithCtxOpID(ctx);
    const std::any* hv = sc.Property(kPluginHostKey);
    if (!hv) {
      log.Error("Plugin session authentication requires Host/IP");
      return Fail("host/ip is required for plugin session authentication");
    }
    const std::string* hostProp = PluginText(hv);
    if (!hostProp) {
      log.Error("expected string type for host field");
      return Fail("invalid host field format");
    }
    auto id = PluginSessionID(ctx, sc, "Legacy Plugin session authentication requires plugin session to be passed");
    if (!id) return Fail(id.error());
    log.Infof("Received Legacy UI Plugin Authentication request with hashed session id '{}'",
              logger::Truncated(plugin::Mask(*id)));
    if (auto known = getAuthenticatedIdentity(ctx, *id)) return known;
    auto host = PluginHostName(*hostProp);
    if (!host) {
      log.Errorf("Unable to parse ctx host property, {}", logger::TruncatedError(host.error().Text()));
      return Fail(host.error());
    }
    auto hosts = getAllH5EndpointsFromLS(ctx);
    if (!hosts) {
      log.Errorf("Unable to poll LS: {}", logger::TruncatedError(hosts.error().Text()));
      return Fail("unable to poll LS");
    }
    std::string name = *host;
    if (!contains(*hosts, name)) {
      if (!PluginIsAddress(name)) {
        log.Errorf("Provided H5 host {} is not registered in LS. Make sure you don't use any aliases to access the KR. "
                   "Use the PNID instead.", name);
        return Fail("h5 host is not registered in LS");
      }
      auto names = PluginReverseLookup(name);
      if (!names) {
        log.Errorf("Unable to resolve host names for: {}", logger::Truncated(*hostProp));
        return Fail("provided H5 IP cannot be resolved to any hostname");
      }
      std::string joined;
      for (const auto& n : *names) joined += (joined.empty() ? "" : " ") + n;
      log.Infof("Resolved hostnames for ({}): [{}]", logger::Truncated(name), logger::Truncated(joined));
      std::string found;
      for (auto n : *names) {
        if (!n.empty() && n.back() == '.') n.pop_back();
        if (contains(*hosts, n)) {
          found = n;
          break;
        }
      }
      if (found.empty()) {
        log.Errorf("No resolved hostname for ({}) is present in LS", logger::Truncated(name));
        return Fail("h5 host is not registered in LS");
      }
      name = found;
    }
    std::string url = "https://" + name + ":" + std::to_string(serviceconfig::Get().KrPort) + kH5SamlPath;
    return PluginPushThenExchange(ctx, *tesClient, url, *id);
  }

  std::shared_ptr<TesClientIf> tesClient;
};

}  // namespace

bool contains(const std::vector<std::string>& hosts, const std::string& host) {
  std::string want = PluginLower(host);
  return std::any_of(hosts.begin(), hosts.end(), [&](const std::string& h) { return PluginLower(h) == want; });
}

void SetLocalURLForTest(std::function<Result<std::string>(const Context&, const std::string&)> f) {
  std::lock_guard l(gLocalURLMu);
  gLocalURL = std::move(f);
}

bool IsDefaultPluginSessionVersion(const std::string& version) {
  util::appliance::Version v;
  v.Version = version;
  auto ge = v.GreaterOrEqual(kDefaultPluginHandlerVersion);
  return !ge || *ge;
}

Result<bool> pushPluginSessionToH5(const Context& ctx, const std::string& url, const std::string& id) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Pushing plugin session ID to {}", logger::Truncated(url));
  // The host comes from the lookup service: a URL that does not parse is
  // refused here, before any connection.
  if (auto u = quarn::bindings::Uri::Parse(url); !u) {
    log.Errorf("Unable to generate request for h5 saml: {}", logger::TruncatedError(u.error().Text()));
    return Fail(u.error());
  }
  util::http::Request req;
  req.Method = "POST";
  req.URL = url;
  req.Headers.Set("Content-Type", "application/json");
  req.Headers.Set("Accept", "application/json");
  // In clear: the web client finds the session by it.
  req.Headers.Set("tarvik-api-session-id", id);
  // Bounded: a web client that never answers would hold the API call.
  util::http::ClientOptions opts;
  opts.Timeout = kPushTimeLimit;
  auto client = util::http::NewClient(ctx, opts);
  auto resp = client->Do(ctx, std::move(req));
  if (!resp) {
    log.Errorf("Post request to h5 saml api failed: {}", logger::TruncatedError(resp.error().Text()));
    return Fail(resp.error());
  }
  int status = resp->StatusCode;
  resp->Close();
  if (status != 204) {
    log.Errorf("H5 SAML Response Code Expected {}, but got {}", 204, status);
    return false;
  }
  return true;
}

Result<UserIdentityPtr> getIdentityFromSession(const Context& ctx, TesClientIf& tes, const std::string& id) {
  auto log = logger::WithCtxOpID(ctx);
  auto s = plugin::Sessions()->Get(ctx, id);
  if (s.ID.empty()) return Fail("No session found");
  auto jwt = tes.IssueJWT(ctx, s.Token, kTesAudience);
  if (!jwt) {
    log.Errorf("Error while issuing JWT: {}", logger::TruncatedError(jwt.error().Text()));
    return Fail(jwt.error());
  }
  auto claims = getClaims(ctx, *jwt);
  if (!claims) {
    log.Errorf("Error while getting claims: {}", logger::TruncatedError(claims.error().Text()));
    return Fail(claims.error());
  }
  if (!validateTokenAudience(ctx, *claims, kTesAudience)) return Fail(GeneralAuthError());
  if (!validateTokenIssuer(ctx, *claims)) {
    log.Error("Issuer of JWT Token is invalid");
    return Fail("Issuer of JWT Token is invalid");
  }
  auto identity = getIdentityFromClaims(ctx, *claims);
  if (!identity) {
    log.Errorf("Error while creating identity from claims: {}", logger::TruncatedError(identity.error().Text()));
    return Fail(identity.error());
  }
  plugin::Sessions()->Update(ctx, s.ID, s.Expires, s.Token, **identity);
  log.Info("UI Plugin Authentication Successful");
  return identity;
}

std::shared_ptr<security::AuthenticationHandler> NewDefaultPluginSessionAuthenticationHandler(
    std::shared_ptr<TesClientIf> tes) {
  return std::make_shared<DefaultHandler>(std::move(tes));
}
std::shared_ptr<security::AuthenticationHandler> NewLegacyPluginSessionAuthenticationHandler(
    std::shared_ptr<TesClientIf> tes) {
  return std::make_shared<LegacyHandler>(std::move(tes));
}

std::shared_ptr<security::AuthenticationHandler> NewPluginSessionAuthenticationHandler(
    const Context& ctx, std::shared_ptr<TesClientIf> tes) {
  auto v = util::appliance::GetVersion(ctx);
  if (v && !IsDefaultPluginSessionVersion(v->Version)) return NewLegacyPluginSessionAuthenticationHandler(std::move(tes));
  return NewDefaultPluginSessionAuthenticationHandler(std::move(tes));
}

}  // namespace zelc::quarnapi::auth
