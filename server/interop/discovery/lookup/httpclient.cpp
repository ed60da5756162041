#include "server/interop/discovery/lookup/httpclient.h"

#include <nlohmann/json.hpp>

#include "server/component/network/network.h"
#include "server/helper/verify.h"
#include "server/logger/logger.h"
#include "server/quarn/connector/connector.h"
#include "server/util/certificates/certificates.h"
#include "server/util/crypto/crypto.h"
#include "server/util/file/file.h"
#include "server/util/http/http.h"
#include "server/util/quarnurl/quarnurl.h"

namespace zelc::interop::discovery::lookup {

namespace {

namespace qurl = util::quarnurl;
namespace http = util::http;
using util::kaltoclient::Connection;

constexpr int kMaxNesting = 64;
constexpr std::chrono::seconds kLogoutTimeout{10};

// PEM, or a bare Base64 body given the certificate markers.
std::string AsPEM(const std::string& text) {
  size_t start = text.find_first_not_of(" \t\r\n");
  if (start != std::string::npos && text.compare(start, 10, "-----BEGIN") == 0) return text;
  return "-----BEGIN CERTIFICATE-----\n" + text + "\n-----END CERTIFICATE-----\n";
}

Result<std::string> CertificateDER(const std::string& text) {
  std::string pem = AsPEM(text);
  auto c = util::certificates::Parse(pem);
  if (!c) return Fail(c.error());
  return qurl::CertificateDER(pem);
}

bool SendsCredentials(const Connection& c) { return c.Auth == "password" || c.Auth == "token"; }

class httpSessionClient final : public HTTPClient {
 public:
  httpSessionClient(Context ctx, Connection conn, http::ClientPtr client, std::string session, AuthzSchema schema)
      : ctx_(std::move(ctx)),
        conn_(std::move(conn)),
        client_(std::move(client)),
        session_(std::move(session)),
        authzSchema_(schema) {}

  ~httpSessionClient() override {
    if (session_.empty()) return;
    // The session would otherwise stay open on the target until it expires.
    auto [c, cancel] = WithTimeout(WithoutCancel(ctx_), kLogoutTimeout);
    auto req = createRequest(c, "POST", std::string(connector::kSessionPath) + "?~action=delete", "");
    Status st = Ok();
    if (!req) {
      st = Fail(req.error());
    } else {
      auto resp = client_->Do(c, std::move(*req));
      if (!resp) {
        st = Fail(resp.error());
      } else {
        if (resp->StatusCode != 200 && resp->StatusCode != 204) st = Fail(std::to_string(resp->StatusCode));
        resp->Close();
      }
    }
    cancel();
    if (!st) logger::WithCtxOpID(ctx_).Warnf("Failed to log out the API session: {}",
                                             logger::TruncatedError(st.error().Text()));
  }

  Status Get(const std::string& path, const Decoder& out) override { return send("GET", path, "", out); }
  Status Post(const std::string& path, const std::string& body, const Decoder& out) override {
    return send("POST", path, body, out);
  }
  Status Put(const std::string& path, const std::string& body, const Decoder& out) override {
    return send("PUT", path, body, out);
  }

 private:
  Status send(const std::string& method, const std::string& path, const std::string& body, const Decoder& out) {
    auto req = createRequest(ctx_, method, path, body);
    if (!req) return Fail(req.error());
    return execute(std::move(*req), out);
  }

  // The URL of path on the target, and whether the target is this
  // appliance.
  Result<std::pair<std::string, bool>> createRequestURL(const Context& ctx, const std::string& path,
                                                        const std::string& query) {
    auto local = component::network::IsLocalAddress(ctx, conn_.Host);
    if (!local) return Fail(local.error());
    Result<qurl::Uri> u = Fail("no URL");
    if (*local) {
      u = qurl::Local(ctx, path);
    } else {
      auto remote = qurl::URL(conn_.Host, conn_.Port == 0 ? 443 : conn_.Port, path);
      if (!remote) return Fail(remote.error());
      // Without a certificate to hold the target to, the sidecar checks it
      // against the system's roots.
      u = conn_.Certificate.empty() ? qurl::ExternalOS(ctx, *remote) : qurl::ExternalCert(ctx, *remote);
    }
    if (!u) return Fail(u.error());
    std::string text = u->String();
    if (!query.empty()) text += "?" + query;
    return std::pair{text, *local};
  }

  Result<http::Request> createRequest(const Context& ctx, const std::string& method, const std::string& path,
                                      const std::string& body) {
    auto log = logger::WithCtxOpID(ctx);
    log.Infof("Creating HTTP Request {} {} ...", logger::Truncated(method), logger::Truncated(path));
    std::string p = path, query;
    if (auto q = p.find('?'); q != std::string::npos) {
      query = p.substr(q + 1);
      p.resize(q);
    }
    if (p.find("://") != std::string::npos || p.find('#') != std::string::npos) {
      log.Errorf("Error in creating supervisor query model URL : {}", "not a path: " + path);
      return Fail("not a path: " + path);
    }
    if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
    auto url = createRequestURL(ctx, p, query);
    if (!url) {
      log.Errorf("Error in creating supervisor query model URL : {}", logger::TruncatedError(url.error().Text()));
      return Fail(url.error());
    }
    http::Request req;
    req.Method = method;
    req.URL = url->first;
    req.Body = body;
    req.Headers.Set("Content-Type", "application/json");
    if (conn_.Auth == "password") {
      req.Headers.Set("Authorization",
                      "Basic " + util::crypto::Base64Encode(conn_.Username + ":" + conn_.Password.Value()));
    } else if (conn_.Auth == "token") {
      req.Headers.Set("Authorization", AuthzSchemaText(static_cast<int>(authzSchema_)) + " " + conn_.Password.Value());
    }
    if (!session_.empty()) req.Headers.Set(std::string(kSessionHeader), session_);
    if (qurl::EnvoyServicesAvailable(ctx) && !url->second && !conn_.Certificate.empty()) {
      auto der = CertificateDER(conn_.Certificate);
      if (!der) {
        log.Errorf("Error in creating supervisor query model request : {}", logger::TruncatedError(der.error().Text()));
        return Fail(der.error());
      }
      req.Headers.Set(std::string(qurl::kCertHeader), util::crypto::Base64Encode(*der));
    }
    return req;
  }

  Status execute(http::Request req, const Decoder& out) {
    auto log = logger::WithCtxOpID(ctx_);
    const std::string method = req.Method;
    std::string shown = req.URL;
    if (auto u = qurl::Uri::Parse(req.URL)) shown = qurl::Redact(*u);
    log.Infof("Executing {} {} ...", logger::Truncated(method), logger::Truncated(shown));
    auto resp = client_->Do(ctx_, std::move(req));
    if (!resp) {
      log.Errorf("Error executing HTTP request: {}", logger::TruncatedError(resp.error().Text()));
      return Fail(resp.error());
    }
    if (resp->StatusCode != 200) {
      Error e(std::to_string(resp->StatusCode));
      resp->Close();
      log.Errorf("Receiving HTTP error: {}", logger::TruncatedError(e.Text()));
      return Fail(e);
    }
    auto body = resp->ReadAll(kMaxAnswerBytes);
    resp->Close();
    if (!body) {
      log.Errorf("Failed reading response: {}", logger::TruncatedError(body.error().Text()));
      return Fail(body.error());
    }
    Status decoded = Ok();
    try {
      nlohmann::json::parser_callback_t cb = [](int depth, nlohmann::json::parse_event_t ev, nlohmann::json&) {
        if ((ev == nlohmann::json::parse_event_t::object_start || ev == nlohmann::json::parse_event_t::array_start) &&
            depth >= kMaxNesting) {
          throw std::runtime_error("nesting deeper than " + std::to_string(kMaxNesting));
        }
        return true;
      };
      auto j = nlohmann::json::parse(*body, cb);
      decoded = out ? out(j) : Ok();
    } catch (const std::exception& e) {
      decoded = Fail(std::string("json: ") + e.what());
    }
    if (!decoded) {
      log.Errorf("Failed to deserialize response: {}", logger::TruncatedError(decoded.error().Text()));
      return decoded;
    }
    log.Infof("Executed {} {} successfully.", logger::Truncated(method), logger::Truncated(shown));
    return Ok();
  }

  Context ctx_;
  Connection conn_;
  http::ClientPtr client_;
  std::string session_;
  AuthzSchema authzSchema_;
};

// A client whose peer is checked after the handshake: the connection's
// certificate must be its leaf, else it must verify against the system's
// roots and the name asked for.
Result<http::ClientPtr> createRegularHTTPClient(const Context& ctx, const Connection& conn) {
  if (conn.InsecureSkipVerify && SendsCredentials(conn)) {
    return Fail("certificate checking cannot be switched off for a connection that sends credentials");
  }
  const bool sidecar = qurl::EnvoyServicesAvailable(ctx);
  http::ClientOptions o;
  o.Timeout = kRequestTimeout;
  o.NoProxy = sidecar;
  if (!sidecar) {
    std::string pem;
    if (!conn.Certificate.empty()) {
      pem = AsPEM(conn.Certificate);
      if (auto c = util::certificates::Parse(pem); !c) return Fail(c.error());
    }
    util::tls::Settings s;
    s.InsecureSkipVerify = conn.InsecureSkipVerify;
    if (!conn.InsecureSkipVerify) {
      // The check below does the whole verification, also of a pinned
      // certificate that no authority signed.
      s.InsecureSkipVerify = true;
      s.VerifyConnection = [pem](const helper::ConnectionState& st) {
        return helper::VerifyConnection(Context::Background(), pem, st);
      };
    }
    o.TLS = s;
  }
  auto c = http::NewClient(ctx, o);
  if (sidecar) c->transport.UnixSocket = util::file::Name(std::string(qurl::kSidecarSocket));
  return c;
}

}  // namespace

std::string AuthzSchemaText(int schema) {
  switch (schema) {
    case 0:
      return "Session";
    case 1:
      return "Token";
    case 2:
      return "Bearer";
    default:
      return "Unknown";
  }
}

Result<HTTPClientPtr> NewHTTPClient(const Context& ctx, AuthzSchema schema, const Connection& conn) {
  auto c = createRegularHTTPClient(ctx, conn);
  if (!c) {
    logger::WithCtxOpID(ctx).Errorf("Error creating HTTP client: {}", logger::TruncatedError(c.error().Text()));
    return Fail(c.error());
  }
  return HTTPClientPtr(std::make_shared<httpSessionClient>(ctx, conn, std::move(*c), "", schema));
}

Result<HTTPClientPtr> NewHttpSessionClient(const Context& ctx, const Connection& conn) {
  auto s = connector::GetSessionID(ctx, conn);
  if (!s) {
    logger::WithCtxOpID(ctx).Errorf("Error creating Session based HTTP client: {}",
                                    logger::TruncatedError(s.error().Text()));
    return Fail(s.error());
  }
  s->first->Timeout = kRequestTimeout;
  return HTTPClientPtr(
      std::make_shared<httpSessionClient>(ctx, conn, std::move(s->first), std::move(s->second), AuthzSchema::Session));
}

}  // namespace zelc::interop::discovery::lookup
