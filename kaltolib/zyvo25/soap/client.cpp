#include "kaltolib/zyvo25/soap/client.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "base/context_keys.h"
#include "kaltolib/zyvo25/xml/encoder.h"

namespace kalto::soap {

namespace {

constexpr zelc::ContextKey<ContextHeader> kHeaderKey{"soap-header"};

constexpr std::string_view kXMLDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

bool EnvTrue(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::string_view(v) == "true";
}

}  // namespace

namespace detail {
std::string_view InternTag(std::string s) {
  static std::mutex mu;
  static std::set<std::string, std::less<>> pool;
  std::lock_guard l(mu);
  return *pool.insert(std::move(s)).first;
}
}  // namespace detail

zelc::Context WithHeader(const zelc::Context& ctx, ContextHeader h) { return zelc::WithValue(ctx, kHeaderKey, std::move(h)); }

const std::string& DefaultUserAgent() {
  static const std::string ua = [] {
    std::string prog = "N/A";
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) {
      std::string_view p(buf, static_cast<size_t>(n));
      p = p.substr(p.rfind('/') + 1);
      if (p.ends_with(".exe")) p.remove_suffix(4);
      prog = std::string(p);
    }
    return fmt::format("{} kaltolib/0.54.2 (gcc{}.{};linux;amd64)", prog, __GNUC__, __GNUC_MINOR__);
  }();
  return ua;
}

bool IsCertificateUntrusted(const zelc::Error& e) {
  if (e.Is(kUnknownAuthority) || e.Is(kHostnameMismatch)) return true;
  const std::string& t = e.Text();
  return t.ends_with("certificate is not trusted") || t.ends_with("certificate signed by unknown authority");
}

// --- pins -----------------------------------------------------------------

void HostPins::Set(std::string_view host, std::string_view thumbprint) {
  std::string h = NormalizeHostPort(host);
  std::lock_guard l(mu_);
  if (thumbprint.empty()) {
    hosts_.erase(h);
  } else {
    hosts_[h] = std::string(thumbprint);
  }
}

std::string HostPins::Get(std::string_view host) const {
  std::string h = NormalizeHostPort(host);
  std::lock_guard l(mu_);
  auto it = hosts_.find(h);
  return it == hosts_.end() ? std::string() : it->second;
}

bool HostPins::Known(std::string_view thumbprint) const {
  if (thumbprint.empty()) return false;
  std::lock_guard l(mu_);
  for (const auto& [h, t] : hosts_) {
    if (t == thumbprint) return true;
  }
  return false;
}

bool HostPins::KnownFor(std::string_view host, std::string_view thumbprint) const {
  return !thumbprint.empty() && Get(host) == thumbprint;
}

std::map<std::string, std::string> HostPins::All() const {
  std::lock_guard l(mu_);
  return hosts_;
}

// --- construction ---------------------------------------------------------

Client::Client(Private, const URLParts& u, bool insecure, std::shared_ptr<Transport> t)
    : u_(u), k_(insecure), t_(std::move(t)), hosts_(std::make_shared<HostPins>()),
      jar_(std::make_shared<CookieJar>()) {
  u_.UserInfo.clear();
  Types = types::TypeFunc();
  if (u_.Scheme == "http") insecureCookies_ = EnvTrue("KALTOLIB_INSECURE_COOKIES");
}

ClientPtr NewClient(const URLParts& u, bool insecure) {
  auto t = std::make_shared<Transport>();
  t->HTTP2 = EnvTrue("KALTOLIB_HTTP2");
  t->TLS.InsecureSkipVerify = insecure;
  auto c = std::make_shared<Client>(Client::Private{}, u, insecure, t);
  // The transport's TLS check asks this client's pins; the pins outlive
  // neither the transport nor a child that shares it.
  std::weak_ptr<HostPins> pins = c->hosts_;
  t->PinnedThumbprint = [pins](std::string_view hostPort) {
    auto p = pins.lock();
    return p ? p->Get(hostPort) : std::string();
  };
  return c;
}

zelc::Result<ClientPtr> NewClient(std::string_view url, bool insecure) {
  auto u = ParseURLParts(url);
  if (!u) return zelc::Fail(u.error());
  return NewClient(*u, insecure);
}

std::shared_ptr<Client> Client::NewServiceClient(std::string_view path, std::string_view ns) const {
  URLParts u;
  auto p = ParseURLParts(path);
  if (p) u = *p;
  if (u.Host.empty()) {
    u.Scheme = u_.Scheme;
    u.Host = u_.Host;
    u.Port = u_.Port;
  }
  u.Query = u_.Query;
  auto c = std::make_shared<Client>(Private{}, u, k_, t_);
  c->Namespace = "urn:" + std::string(ns);
  // The child has pins of its own, copied from the parent; connections
  // through the shared transport are checked against the parent's.
  for (const auto& [h, tp] : hosts_->All()) c->hosts_->Set(h, tp);
  auto cookies = jar_->Cookies(c->u_);
  if (!cookies.empty()) c->jar_->SetCookies(c->u_, cookies);
  c->UserAgent = UserAgent;
  auto parentTypes = Types;
  std::string prefix = std::string(ns) + ":";
  c->Types = [parentTypes, prefix](std::string_view name) -> std::pair<const xml::Type*, bool> {
    auto r = parentTypes(name);
    if (r.second) return r;
    return parentTypes(prefix + std::string(name));
  };
  return c;
}

std::optional<HeaderElement> Client::SessionCookie() const {
  for (const auto& c : jar_->Cookies(u_)) {
    if (c.Name == kSessionCookieName) return HeaderElement{c.Value};
  }
  URLParts root = u_;
  root.Path = "/";
  for (const auto& c : jar_->Cookies(root)) {
    if (c.Name == kSessionCookieName) return HeaderElement{c.Value};
  }
  return std::nullopt;
}

std::function<std::optional<HeaderElement>()> Client::CookieSource() const {
  std::lock_guard l(cookieMu_);
  return jsonCookie_ ? jsonCookie_ : Cookie;
}

void Client::SetThumbprint(std::string_view host, std::string_view thumbprint) { hosts_->Set(host, thumbprint); }
std::string Client::Thumbprint(std::string_view host) const { return hosts_->Get(host); }
bool Client::KnownThumbprint(std::string_view host, std::string_view thumbprint) const {
  return hosts_->KnownFor(host, thumbprint);
}

zelc::Result<URLParts> Client::ParseURL(std::string_view text) const {
  auto u = ParseURLParts(text);
  if (!u) return u;
  if (u->Host == "*") {
    u->Host = u_.Host;
    u->Port = u_.Port;
  }
  return u;
}

// --- HTTP -----------------------------------------------------------------

zelc::Status Client::Do(const zelc::Context& ctx, HttpRequest req,
                        const std::function<zelc::Status(HttpResponse&)>& handler) {
  std::call_once(uaOnce_, [this] { ua_ = UserAgent.empty() ? DefaultUserAgent() : UserAgent; });
  req.Headers.Set("User-Agent", ua_);
  auto u = ParseURLParts(req.URL);
  if (!u) return zelc::Fail(u.error());
  std::string jarCookies = jar_->Header(*u);
  if (!jarCookies.empty()) {
    std::string have = req.Headers.Get("Cookie");
    req.Headers.Set("Cookie", have.empty() ? jarCookies : have + "; " + jarCookies);
  }
  auto resp = t_->RoundTrip(ctx, std::move(req));
  if (!resp) return zelc::Fail(resp.error());
  auto lines = (*resp)->Headers.Values("Set-Cookie");
  if (!lines.empty()) {
    std::vector<soap::Cookie> cs;
    for (const auto& l : lines) {
      if (auto c = ParseSetCookie(l)) {
        if (insecureCookies_) c->Secure = false;
        cs.push_back(std::move(*c));
      }
    }
    if (!cs.empty()) jar_->SetCookies(insecureCookies_ ? u_ : *u, cs);
  }
  return handler(**resp);
}

// --- SOAP -----------------------------------------------------------------

zelc::Result<std::string> Client::Envelope(const zelc::Context& ctx, const HasFault& req, std::string* action) {
  Header h;
  std::shared_ptr<Signer> signer;
  if (const ContextHeader* ch = ctx.Value(kHeaderKey)) {
    h = ch->header;
    signer = ch->signer;
  }
  if (const std::string* id = ctx.Value(zelc::kSoapOpIDKey)) h.ID = *id;
  if (auto source = CookieSource()) {
    if (auto c = source()) {
      h.Cookie = *c;
    } else {
      h.Cookie.reset();
    }
  }
  *action = h.Action;
  std::string doc(kXMLDecl);
  if (signer) {
    auto signedDoc = signer->Sign(h, req);
    if (!signedDoc) return zelc::Fail(signedDoc.error());
    doc += *signedDoc;
    return doc;
  }
  doc += "<Envelope xmlns=\"";
  doc += kEnvelopeNamespace;
  doc += "\">";
  bool withHeader = static_cast<bool>(h.Cookie) || !h.ID.empty() || !h.Security.Empty();
  xml::Encoder e(&doc);
  if (withHeader) {
    xml::StartElement hs{{std::string(kEnvelopeNamespace), "Header"}, {}};
    if (auto st = e.EncodeValueElement(xml::TypeOf<Header>(), &h, hs); !st) return zelc::Fail(st.error());
  }
  xml::StartElement bs{{"", "Body"}, {}};
  if (auto st = e.EncodeValueElement(req.BodyType(), req.BodyRecord(), bs); !st) return zelc::Fail(st.error());
  if (auto st = e.Flush(); !st) return zelc::Fail(st.error());
  doc += "</Envelope>";
  return doc;
}

zelc::Status Client::ReadEnvelope(HttpResponse& r, HasFault& res) {
  size_t total = 0;
  xml::Decoder d([&r, &total](char* buf, size_t n) -> zelc::Result<size_t> {
    auto got = r.Read(buf, n);
    if (!got) return got;
    total += *got;
    if (total > kMaxResponseBytes) return zelc::Fail(fmt::format("response exceeds {} bytes", kMaxResponseBytes));
    return got;
  });
  d.TypeFunc = Types;
  bool inEnvelope = false;
  bool sawBody = false;
  while (true) {
    auto tok = d.Token();
    if (!tok) {
      if (tok.error().Is(zelc::ErrEOF)) {
        if (!inEnvelope) return zelc::Fail("EOF");
        return zelc::Fail(tok.error());
      }
      return zelc::Fail(tok.error());
    }
    const xml::Token& t = **tok;
    if (t.kind == xml::TokenKind::StartElement) {
      if (!inEnvelope) {
        if (t.start.Name.Local != "Envelope" || t.start.Name.Space != kEnvelopeNamespace) {
          return zelc::Fail(fmt::format("expected element type <Envelope> but have <{}>", t.start.Name.Local));
        }
        inEnvelope = true;
        continue;
      }
      xml::StartElement s = t.start;
      if (s.Name.Local == "Body" && !sawBody) {
        sawBody = true;
        if (auto st = d.DecodeValue(res.BodyType(), res.BodyRecord(), &s); !st) return st;
      } else if (auto st = d.Skip(); !st) {
        return st;
      }
    } else if (t.kind == xml::TokenKind::EndElement && inEnvelope) {
      return zelc::Ok();
    }
  }
}

zelc::Status Client::RoundTrip(const zelc::Context& ctx, const HasFault& req, HasFault& res) {
  if (useJSON_) return jsonRoundTrip(ctx, req, res);
  std::string action;
  auto doc = Envelope(ctx, req, &action);
  if (!doc) return zelc::Fail(doc.error());
  HttpRequest hr;
  hr.Method = "POST";
  hr.URL = u_.String();
  hr.Body = std::move(*doc);
  hr.Headers.Set("Content-Type", "text/xml; charset=\"utf-8\"");
  hr.Headers.Set("SOAPAction", action.empty() ? fmt::format("{}/{}", Namespace, Version) : action);
  std::string path = u_.Path;
  return Do(ctx, std::move(hr), [&](HttpResponse& r) -> zelc::Status {
    if (r.StatusCode != 200 && r.StatusCode != 500) return zelc::Fail(NewStatusError("POST", path, r.StatusCode, r.Status));
    if (auto st = ReadEnvelope(r, res); !st) return st;
    if (const Fault* f = res.GetFault()) return zelc::Fail(WrapSoapFault(*f));
    // A server error without a fault is no answer.
    if (r.StatusCode == 500) return zelc::Fail(NewStatusError("POST", path, r.StatusCode, r.Status));
    return zelc::Ok();
  });
}

// --- saved form -----------------------------------------------------------

std::string Client::MarshalJSON() const {
  nlohmann::json cookies = nlohmann::json::array();
  for (const auto& c : jar_->Cookies(u_)) {
    nlohmann::json j{{"Name", c.Name}, {"Value", c.Value}, {"Path", c.Path}, {"Domain", c.Domain},
                     {"Secure", c.Secure}, {"HttpOnly", c.HttpOnly}};
    cookies.push_back(std::move(j));
  }
  nlohmann::json j{{"cookies", cookies}, {"url", u_.String()}, {"insecure", k_}, {"version", Version},
                   {"useJSON", useJSON_}};
  return j.dump();
}

zelc::Result<std::shared_ptr<Client>> Client::UnmarshalJSON(std::string_view data) {
  nlohmann::json j = nlohmann::json::parse(data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return zelc::Fail("invalid character in the saved client");
  if (!j.contains("url") || !j["url"].is_string()) return zelc::Fail("saved client: url missing");
  auto c = NewClient(j["url"].get<std::string>(), j.value("insecure", false));
  if (!c) return zelc::Fail(c.error());
  if (j.contains("version") && j["version"].is_string()) (*c)->Version = j["version"].get<std::string>();
  if (j.contains("useJSON") && j["useJSON"].is_boolean()) (*c)->useJSON_ = j["useJSON"].get<bool>();
  if (j.contains("cookies") && j["cookies"].is_array()) {
    std::vector<soap::Cookie> cs;
    for (const auto& x : j["cookies"]) {
      if (!x.is_object()) continue;
      soap::Cookie ck;
      ck.Name = x.value("Name", "");
      ck.Value = x.value("Value", "");
      ck.Path = x.value("Path", "");
      ck.Domain = x.value("Domain", "");
      ck.Secure = x.value("Secure", false);
      ck.HttpOnly = x.value("HttpOnly", false);
      if (!ck.Name.empty()) cs.push_back(std::move(ck));
    }
    (*c)->jar_->SetCookies((*c)->u_, cs);
  }
  return c;
}

}  // namespace kalto::soap
