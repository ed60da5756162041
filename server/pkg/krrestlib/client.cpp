/*
 * Sends JSON requests to a REST service and keeps a login session going across them. Client::Do
 * makes one exchange and takes its credentials from a setter stored in the context, so one client
 * can send under a session ID or a signer. SessionOrientedClient::Do sends with the stored
 * session; when there is none, or the answer is 401, it gets one through RenewSession and sends
 * again. An answer with an error code becomes an Error with an ErrHTTPFailure payload, which the
 * session code reads to recognize a 401. mux_ guards the stored ID and is not held during a
 * request.
 */
#include "server/pkg/krrestlib/client.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "server/logger/logger.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/http/http.h"
#include "server/util/tls/tls.h"

namespace zelc::krrestlib {

namespace tls = util::tls;

namespace {

const ContextKey<SetterPtr> authorizationSetterInContext{"krrestlib.authorizationSetter"};

class sessionRequestAuthorizationSetter : public RequestAuthorizationSetter {
 public:
  explicit sessionRequestAuthorizationSetter(std::string id) : sessionID(std::move(id)) {}
  Status SetRequestAuthorization(const Context&, kalto::soap::HttpRequest& req) const override {
    req.Headers.Set(std::string(kSessionHeader), sessionID);
    return Ok();
  }
  std::string sessionID;
};

class samlRequestAuthorizationSetter : public RequestAuthorizationSetter {
 public:
  explicit samlRequestAuthorizationSetter(std::shared_ptr<const kalto::sts::Signer> s) : signer(std::move(s)) {}
  Status SetRequestAuthorization(const Context&, kalto::soap::HttpRequest& req) const override {
    if (!signer) return Fail("no signer");
    return signer->SignRequest(req);
  }
  std::shared_ptr<const kalto::sts::Signer> signer;
};

struct createSessionResult {
  std::string Value;
};

}  // namespace

std::string ErrHTTPFailure::Text() const {
  return fmt::format("HTTP request failed; {}, url: {}, code: {}, body: '{}'", Method, URL, Code, Body);
}

// Null when the error carries no such payload, as with a connection or JSON failure.
const ErrHTTPFailure* AsHTTPFailure(const Error& err) { return err.Payload<ErrHTTPFailure>(); }

SetterPtr SessionSetter(std::string sessionID) {
  return std::make_shared<sessionRequestAuthorizationSetter>(std::move(sessionID));
}
SetterPtr SAMLSetter(std::shared_ptr<const kalto::sts::Signer> signer) {
  return std::make_shared<samlRequestAuthorizationSetter>(std::move(signer));
}
Context WithAuthorizationSetter(const Context& ctx, SetterPtr setter) {
  return WithValue(ctx, authorizationSetterInContext, std::move(setter));
}

Result<kalto::soap::ClientPtr> CreateSoapClient(const Context& ctx, bool secure, std::string_view host,
                                                std::string_view port) {
  bool insecure = !secure || host == "localhost" || host == "127.0.0.1";
  kalto::soap::URLParts u;
  u.Scheme = secure ? "https" : "http";
  // An IPv6 address such as ::1 needs brackets, or its colons would run into the port: [::1].
  u.Host = host.find(':') != std::string_view::npos ? fmt::format("[{}]", host) : std::string(host);
  u.Port = std::string(port);
  auto sc = kalto::soap::NewClient(u, insecure);
  kalto::soap::Transport& t = sc->HttpTransport();
  t.Proxy = [](const std::string& url) { return util::http::Proxy(url); };
  tls::Settings settings;
  settings.InsecureSkipVerify = insecure;
  // The lambda shares ownership of the configuration, which so stays alive as long as the
  // transport may call Configure.
  auto cfg = std::make_shared<tls::Config>(tls::ClientConfig(ctx, settings));
  t.TLS.Configure = [cfg](ssl_ctx_st* c) { return tls::Apply(*cfg, c); };
  t.TLS.InsecureSkipVerify = insecure;
  return sc;
}

Status Client::Do(const Context& ctx, std::string_view method, std::string_view path, std::string_view query,
                  const nlohmann::json* body, nlohmann::json* result) const {
  auto log = logger::WithCtxOpID(ctx);
  kalto::soap::URLParts u = soap_->URL();
  u.Path = std::string(path);
  u.Query = std::string(query);
  u.Fragment.clear();
  const std::string url = u.String();
  auto nonHTTP = [&](const Error& e) -> Status {
    log.Errorf("HTTP request failed with non-HTTP error; base: {}, path: {}, query: {}, err: {}", soap_->URL().String(),
               path, query, e.Text());
    return Fail(e);
  };

  kalto::soap::HttpRequest req;
  req.Method = std::string(method);
  req.URL = url;
  if (body) {
    try {
      // dump throws on text that is not valid UTF-8; that becomes an ordinary error here.
      req.Body = body->dump();
    } catch (const std::exception& e) {
      return nonHTTP(Error(fmt::format("json: {}", e.what())));
    }
  }
  req.Headers.Set("Content-Type", "application/json");
  req.Headers.Set("Accept", "application/json");
  if (const SetterPtr* s = ctx.Value(authorizationSetterInContext); s && *s) {
    if (auto st = (*s)->SetRequestAuthorization(ctx, req); !st) return nonHTTP(st.error());
  }

  // The limit covers one exchange, so a second try by SessionOrientedClient gets a fresh one.
  auto timeout = serviceconfig::GetTimeout(ctx, "quarn-request-timeout", std::chrono::seconds(60));
  auto [tctx, cancel] = WithTimeout(ctx, timeout);
  Status handled = Ok();
  Status st = soap_->Do(tctx, std::move(req), [&](kalto::soap::HttpResponse& r) -> Status {
    if (r.StatusCode < 300) {
      // Without a result pointer the body is neither read nor parsed, so an answer that is not
      // JSON still counts as success.
      if (!result) return Ok();
      auto text = r.ReadAll(kMaxResponseBytes);
      if (!text) {
        log.Errorf("Failed to read body of response from service; {}, url: {}, err: {}", method, url,
                   text.error().Text());
        return Fail(text.error());
      }
      auto parsed = nlohmann::json::parse(*text, nullptr, false);
      if (parsed.is_discarded()) {
        Error e(text->empty() ? "unexpected end of JSON input" : "invalid character in JSON input");
        log.Errorf("Failed to unmarshal body of response from service; {}, url: {}, body: '{}', err: {}", method, url,
                   *text, e.Text());
        return Fail(e);
      }
      *result = std::move(parsed);
      return Ok();
    }
    // A failed read of the error body does not hide the status: the code is reported with an empty
    // text.
    std::string text;
    if (auto b = r.ReadAll(kMaxResponseBytes); b) {
      text = std::move(*b);
    } else {
      log.Warnf("Failed to read body of response failure from service; {}, url: {}, err: {}", method, url,
                b.error().Text());
    }
    log.Warnf("Request to service failed; {}, url: {}, Code: {}, Body: '{}'",
              logger::Truncated(method), logger::Truncated(url), r.StatusCode,
              logger::Truncated(text));
    ErrHTTPFailure f{std::string(method), url, r.StatusCode, text};
    // The failure goes out through handled while the callback returns Ok, so it does not count as
    // a non-HTTP error and is not logged twice.
    handled = Fail(Error(f.Text()).WithPayload(f));
    return Ok();
  });
  cancel();
  if (!st) return nonHTTP(st.error());
  return handled;
}

Status SessionOrientedClient::Do(const Context& ctx, std::string_view method, std::string_view path,
                                 std::string_view query, const nlohmann::json* body, nlohmann::json* result) {
  std::string id = SessionID();
  if (!id.empty()) {
    Status st = client_.Do(WithAuthorizationSetter(ctx, SessionSetter(id)), method, path, query, body, result);
    const ErrHTTPFailure* f = st ? nullptr : AsHTTPFailure(st.error());
    // Success and failures other than 401 return at once. A 401 on the second send goes to the
    // caller, so there is no endless loop.
    if (!f || f->Code != 401) return st;
  }
  auto renewed = RenewSession(ctx, id);
  if (!renewed) return Fail(renewed.error());
  return client_.Do(WithAuthorizationSetter(ctx, SessionSetter(*renewed)), method, path, query, body, result);
}

std::string SessionOrientedClient::SessionID() const {
  std::lock_guard l(mux_);
  return sessionID_;
}

Result<std::string> SessionOrientedClient::RenewSession(const Context& ctx, const std::string& failed) {
  auto signer = fnGetSigner_(ctx);
  if (!signer) return Fail(signer.error());
  auto created = CreateQuarnSession(ctx, *signer);
  if (!created) return Fail(created.error());
  std::string use;
  {
    std::lock_guard l(mux_);
    // Two tasks may both fail with "A". The first stores its new "B"; the second, holding "C",
    // finds "B" where it expected "A", uses "B" and deletes "C". Without the comparison it would
    // overwrite "B", which would then stay open on the server.
    if (sessionID_ == failed) {
      sessionID_ = *created;
      return *created;
    }
    use = sessionID_;
  }
  // Another task renewed meanwhile: keep its session, drop ours.
  IgnoreError(DeleteQuarnSession(ctx, *created));
  return use;
}

Result<std::string> SessionOrientedClient::CreateQuarnSession(const Context& ctx,
                                                              std::shared_ptr<const kalto::sts::Signer> signer) const {
  nlohmann::json out;
  // Calls client_.Do, not this class's Do, where a 401 would start another renewal and recurse.
  auto st = client_.Do(WithAuthorizationSetter(ctx, SAMLSetter(std::move(signer))), "POST", kSessionPath, "", nullptr,
                       &out);
  if (!st) return Fail(st.error());
  if (!out.is_object() || !out.contains("value") || !out["value"].is_string())
    return Fail("json: the session answer has no text \"value\"");
  return out["value"].get<std::string>();
}

Status SessionOrientedClient::DeleteQuarnSession(const Context& ctx, const std::string& id) const {
  auto st = client_.Do(WithAuthorizationSetter(ctx, SessionSetter(id)), "POST", kSessionPath, "~action=delete",
                       nullptr, nullptr);
  if (st) return st;
  // A 401 means the server no longer accepts the session, so there is nothing left to delete.
  if (const ErrHTTPFailure* f = AsHTTPFailure(st.error()); f && f->Code == 401) return Ok();
  return st;
}

Status SessionOrientedClient::Close(const Context& ctx) {
  std::string id;
  {
    std::lock_guard l(mux_);
    // Taken and cleared in one step under the lock, so of two Close calls only one deletes the
    // session. The ID is gone even if the deletion fails, and a later Do opens a new session.
    id.swap(sessionID_);
  }
  if (id.empty()) return Ok();
  return DeleteQuarnSession(ctx, id);
}

}  // namespace zelc::krrestlib
