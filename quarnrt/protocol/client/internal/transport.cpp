#include "quarnrt/protocol/client/internal/transport.h"

#include <cerrno>
#include <cctype>

#include <fmt/core.h>

#include "quarnrt/bindings/error_values.h"
#include "quarnrt/l10n/error.h"
#include "quarnrt/log/logger.h"

namespace quarn::protocol::client::internal {

namespace http = zelc::util::http;
using zelc::Fail;

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

}  // namespace

const std::string& AgentText() {
#if defined(__x86_64__)
  static const char* arch = "amd64";
#elif defined(__aarch64__)
  static const char* arch = "arm64";
#else
  static const char* arch = "unknown";
#endif
  static const std::string text = fmt::format("Quarn/{} gcc/{} (linux; {})", kQuarnVersion, __VERSION__, arch);
  return text;
}

void SetHeader(core::OutgoingRequest& req, const std::string& name, const std::string& value) {
  for (auto it = req.headers.begin(); it != req.headers.end();) {
    it = EqualFold(it->first, name) ? req.headers.erase(it) : std::next(it);
  }
  req.headers.emplace(http::CanonicalHeaderKey(name), value);
}

const std::string* FindHeader(const core::OutgoingRequest& req, const std::string& name) {
  for (const auto& [k, v] : req.headers) {
    if (EqualFold(k, name)) return &v;
  }
  return nullptr;
}

void copyContextsToHeaders(const core::ExecutionContext& ec, core::OutgoingRequest& req) {
  if (const auto& ac = ec.GetApplicationContext()) {
    for (const auto& [key, value] : ac->GetAllProperties()) {
      if (!value) continue;
      const std::string k = Lower(key);
      if (k == "user-agent") {
        const std::string* cur = FindHeader(req, "User-Agent");
        SetHeader(req, "User-Agent", *value + " " + (cur ? *cur : ""));
      } else if (k == "accept-language") {
        SetHeader(req, "Accept-Language", *value);
      } else {
        SetHeader(req, "quarn-ctx-" + k, *value);
      }
    }
  }
  const auto& sc = ec.GetSecurityContext();
  if (sc && sc->StringProperty(core::kSchemeID) == core::kSessionSchemeID) {
    const std::any* id = sc->Property(core::kSessionID);
    const std::string* s = id ? std::any_cast<std::string>(id) : nullptr;
    if (s) {
      SetHeader(req, "tarvik-api-session-id", *s);
    } else {
      log::Errorf("Invalid session ID in security context. Skipping setting request header. Expected string but was {}",
                  id ? id->type().name() : "nil");
    }
  }
}

namespace {

data::ErrorValuePtr ErrorOf(const data::ErrorDefinitionPtr& def, std::string_view id, const std::string& errMsg) {
  auto msg = l10n::NewRuntimeError(id, {{"errMsg", errMsg}});
  log::Errorf("{}", msg.Text());
  return bindings::CreateErrorValueFromMessages(def, l10n::Messages{msg});
}

}  // namespace

data::ErrorValuePtr RequestErrorValue(const zelc::Error& err) {
  return ErrorOf(bindings::InvalidRequestDefinition(), "quarn.protocol.client.request.error", err.Text());
}

data::ErrorValuePtr TransportErrorValue(const zelc::Error& err) {
  // The failure is judged as reported; causes it wraps are not looked into.
  if (http::IsTimeout(err)) return ErrorOf(bindings::TimedOutDefinition(), "quarn.server.timedout", err.Text());
  if (!err.OwnPayload<http::RequestFailure>() && err.Cause() == nullptr && err.Errno() == ECONNREFUSED) {
    return ErrorOf(bindings::ServiceUnavailableDefinition(), "quarn.server.unavailable", err.Text());
  }
  return ErrorOf(bindings::ServiceUnavailableDefinition(), "quarn.protocol.client.request.error", err.Text());
}

data::ErrorValuePtr ResponseErrorValue(const std::string& errMsg) {
  return ErrorOf(bindings::InternalServerErrorDefinition(), "quarn.protocol.client.response.error", errMsg);
}

core::MethodResultPtr ErrorMethodResult(data::ErrorValuePtr ev) { return core::NewErrorResult(std::move(ev)); }

HttpTransport::HttpTransport() : httpClient_(http::NewClient(zelc::Context::Background())) {}

zelc::Result<http::Response> HttpTransport::executeRequest(const core::ExecutionContext& ec, core::OutgoingRequest& req,
                                                           const zelc::Context& ctx) const {
  if (const auto& rd = ec.GetRuntimeData()) {
    for (const auto& p : rd->GetRequestProcessors()) {
      if (auto st = p(req); !st) return Fail(st.error());
    }
  }
  for (const auto& p : requestProcessors_) {
    if (auto st = p(req); !st) return Fail(st.error());
  }
  http::Request hr{req.method, req.url, {}, req.body};
  for (const auto& [k, v] : req.headers) hr.Headers.Add(k, v);
  auto resp = httpClient_->Do(ctx, std::move(hr));
  if (!resp) return Fail(resp.error());

  const core::ResponseType rt = core::GetResponseType(ec.GetContext());
  if (rt.streamResponse && !rt.monoResponse) {
    std::string ct = resp->Headers.Get("Content-Type");
    if (ct != kStreamMediaType && ct != kCleanStreamMediaType) {
      resp->Close();
      return Fail("response content type doesn't match any of the acceptable types");
    }
  }
  core::IncomingResponse seen;
  seen.status = resp->StatusCode;
  for (const auto& [k, v] : resp->Headers.All()) seen.headers.emplace(k, v);
  if (const auto& rd = ec.GetRuntimeData()) {
    for (const auto& a : rd->GetResponseAcceptors()) a(seen);
  }
  for (const auto& a : responseAcceptors_) a(seen);
  return resp;
}

// --- REST

RestClientOptionsPtr NewRestClientOptions(bool enableDefaultContentType,
                                          std::map<std::string, data::serializers::rest::SecurityContextSerializerPtr> m) {
  return std::make_shared<DefaultRestClientOptions>(enableDefaultContentType, std::move(m));
}

RestClientOptionsPtr DefaultRestOptions() {
  namespace rest = data::serializers::rest;
  return NewRestClientOptions(true, {{core::kUserPasswordSchemeID, rest::NewUserPwdSecContextSerializer()},
                                     {core::kSessionSchemeID, rest::NewSessionSecContextSerializer()},
                                     {core::kOAuthSchemeID, rest::NewOauthSecContextSerializer()},
                                     {core::kSAMLBearerSchemeID, rest::NewSamlBearerSecContextSerializer()}});
}

RESTHttpProtocol::RESTHttpProtocol(std::string address, RestClientOptionsPtr options)
    : address_(std::move(address)), options_(options ? std::move(options) : DefaultRestOptions()) {}

std::shared_ptr<RESTHttpProtocol> NewRESTHttpProtocol(std::string address, RestClientOptionsPtr options) {
  return std::make_shared<RESTHttpProtocol>(std::move(address), std::move(options));
}

zelc::Result<core::OutgoingRequest> RESTHttpProtocol::BuildRequest(const std::string& operationId,
                                                                   const data::DataValuePtr& input,
                                                                   const core::ExecutionContext& ec,
                                                                   const OperationRestMetadata** meta,
                                                                   OperationRestMetadata* holder) {
  auto md = ec.ConnectionMetadata(kRESTMetadataKey);
  if (!md) return Fail(l10n::NewRuntimeError("quarn.bindings.stub.rest_metadata.unavailable").ToError());
  if (const auto* rec = std::any_cast<OperationRestMetadata>(md->get())) {
    *holder = *rec;
  } else if (const auto* ptr = std::any_cast<std::shared_ptr<const OperationRestMetadata>>(md->get()); ptr && *ptr) {
    *holder = **ptr;
  } else {
    return Fail(l10n::NewRuntimeError("quarn.bindings.stub.rest_metadata.type.mismatch").ToError());
  }
  *meta = holder;
  if (!input || input->Type() != data::DataType::STRUCTURE) {
    return Fail(l10n::NewRuntimeError("quarn.protocol.server.rest.response.not_structure").ToError());
  }

  const data::serializers::rest::SecurityContextSerializer* serializer = nullptr;
  if (const auto& sc = ec.GetSecurityContext()) {
    if (const std::any* scheme = sc->Property(core::kSchemeID)) {
      const auto* id = std::any_cast<std::string>(scheme);
      if (!id) {
        auto v = data::serializers::rest::GetSecurityCtxStrValue(sc.get(), core::kSchemeID);
        return Fail(v ? zelc::Error("schemeId is not a text") : v.error());
      }
      log::Debugf("SecurityContext schemeID is: {}", *id);
      const auto& m = options_->SecurityContextSerializers();
      if (auto it = m.find(*id); it != m.end()) {
        serializer = it->second.get();
      } else {
        log::Debugf(
            "No appropriate SecurityContextSerializer for schemeID {}. Security related HTTP headers will not be added to "
            "request",
            *id);
      }
    }
  }
  auto sreq = data::serializers::rest::SerializeRequestsWithSecCtxSerializers(
      static_pointer_cast<data::StructValue>(input), ec, holder, serializer);
  if (!sreq) return Fail(sreq.error());

  core::OutgoingRequest req;
  req.method = holder->httpMethod;
  req.url = address_ + sreq->URLPath();
  req.body = sreq->RequestBody();
  log::Debugf("Invoking action: \"{}\" and url: \"{}\"", req.method, req.url);
  for (const auto& [name, values] : sreq->InputHeaders()) {
    if (!values.empty()) SetHeader(req, name, values.back());
  }
  if (!FindHeader(req, "Content-Type") && options_->EnableDefaultContentType()) {
    SetHeader(req, "Content-Type", "application/json");
  }
  SetHeader(req, "User-Agent", AgentText());
  copyContextsToHeaders(ec, req);
  if (std::string_view(operationId).ends_with(core::kTaskSuffix)) {
    auto u = http::SetQueryParams(req.url, {{"tvk-task", "true"}});
    if (!u) return Fail(u.error());
    req.url = *u;
  }
  return req;
}

core::MethodResultPtr RESTHttpProtocol::Invoke(const std::string&, const std::string& operationId,
                                               const data::DataValuePtr& input, const core::ExecutionContextPtr& ec) {
  const OperationRestMetadata* meta = nullptr;
  OperationRestMetadata holder;
  auto req = BuildRequest(operationId, input, *ec, &meta, &holder);
  if (!req) return ErrorMethodResult(RequestErrorValue(req.error()));
  auto resp = transport_.executeRequest(*ec, *req, ec->GetContext());
  if (!resp) return ErrorMethodResult(TransportErrorValue(resp.error()));
  auto body = resp->ReadAll(kMaxResponseBody);
  if (!body) return ErrorMethodResult(ResponseErrorValue(body.error().Text()));
  data::serializers::rest::Headers headers;
  for (const auto& [k, v] : resp->Headers.All()) headers[k].push_back(v);
  auto result = data::serializers::rest::DeserializeResponse(resp->StatusCode, headers, *body, meta);
  resp->Close();
  return result;
}

}  // namespace quarn::protocol::client::internal
