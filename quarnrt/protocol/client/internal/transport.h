// The client side's HTTP transport and its two protocols: JSON-RPC 2.0 and
// REST. A connector hands every call to one protocol; the protocol builds
// the HTTP request, the transport runs the request processors, sends it
// bound to the call's context and runs the response acceptors, and the
// protocol turns the answer into a method result.
//
//   auto p = internal::NewJsonRpcHttpProtocol("http://localhost/lcm/api");
//   core::MethodResultPtr r = p->Invoke("com.example.echo", "say", input, ec);
//
// Invoke never fails as a call: every failure is an error result holding a
// standard error value.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "quarnrt/core/execution_context.h"
#include "quarnrt/core/method.h"
#include "quarnrt/data/serializers/json_value.h"
#include "quarnrt/data/serializers/rest/rest.h"
#include "server/util/http/http.h"

namespace quarn::protocol::client::internal {

// The framework version in the agent text.
inline constexpr const char* kQuarnVersion = "2.100.0";
inline constexpr const char* kStreamMediaType = "application/vnd.tarvik.quarn.stream.json";
inline constexpr const char* kCleanStreamMediaType = "application/vnd.tarvik.quarn.clean.stream.json";
inline constexpr const char* kRESTMetadataKey = "RESTMetadata";
// The most of an answer read whole (a single result or a REST body).
inline constexpr std::size_t kMaxResponseBody = zelc::util::http::kMaxResponseBody;

// "Quarn/2.100.0 gcc/12.2.0 (linux; amd64)".
const std::string& AgentText();

class HttpClientTransport {
 public:
  virtual ~HttpClientTransport() = default;
  virtual void SetHttpClient(zelc::util::http::ClientPtr c) = 0;
  virtual void WithRequestProcessors(std::vector<core::RequestProcessor> p) = 0;
  virtual void WithResponseAcceptors(std::vector<core::ResponseAcceptor> a) = 0;
};

class HttpTransport final : public HttpClientTransport {
 public:
  HttpTransport();
  void SetHttpClient(zelc::util::http::ClientPtr c) override { httpClient_ = std::move(c); }
  void WithRequestProcessors(std::vector<core::RequestProcessor> p) override { requestProcessors_ = std::move(p); }
  void WithResponseAcceptors(std::vector<core::ResponseAcceptor> a) override { responseAcceptors_ = std::move(a); }
  const zelc::util::http::ClientPtr& HttpClient() const { return httpClient_; }

  // Processors (the call's, then the transport's), the exchange bound to
  // ctx, the stream content-type check, then the acceptors.
  zelc::Result<zelc::util::http::Response> executeRequest(const core::ExecutionContext& ec,
                                                          core::OutgoingRequest& req, const zelc::Context& ctx) const;

 private:
  zelc::util::http::ClientPtr httpClient_;
  std::vector<core::RequestProcessor> requestProcessors_;
  std::vector<core::ResponseAcceptor> responseAcceptors_;
};

// What the connector asks of a protocol.
class ClientProtocol : public core::APIProvider {
 public:
  virtual HttpClientTransport& Transport() = 0;
};
using ClientProtocolPtr = std::shared_ptr<ClientProtocol>;

// Context headers: "quarn-ctx-" plus each application-context key,
// "Accept-Language", "User-Agent" prefixes, and the session header.
void copyContextsToHeaders(const core::ExecutionContext& ec, core::OutgoingRequest& req);
// Replaces every header of that name (any case) by one canonical entry.
void SetHeader(core::OutgoingRequest& req, const std::string& name, const std::string& value);
const std::string* FindHeader(const core::OutgoingRequest& req, const std::string& name);

// The standard errors of the failure table.
data::ErrorValuePtr RequestErrorValue(const zelc::Error& err);
data::ErrorValuePtr TransportErrorValue(const zelc::Error& err);
data::ErrorValuePtr ResponseErrorValue(const std::string& errMsg);
core::MethodResultPtr ErrorMethodResult(data::ErrorValuePtr ev);

// --- REST

class RestClientOptions {
 public:
  virtual ~RestClientOptions() = default;
  virtual bool EnableDefaultContentType() const = 0;
  virtual const std::map<std::string, data::serializers::rest::SecurityContextSerializerPtr>&
  SecurityContextSerializers() const = 0;
};
using RestClientOptionsPtr = std::shared_ptr<const RestClientOptions>;

class DefaultRestClientOptions final : public RestClientOptions {
 public:
  DefaultRestClientOptions(bool enableDefaultContentType,
                           std::map<std::string, data::serializers::rest::SecurityContextSerializerPtr> m)
      : securityContextSerializerMap_(std::move(m)), enableDefaultContentType_(enableDefaultContentType) {}
  bool EnableDefaultContentType() const override { return enableDefaultContentType_; }
  const std::map<std::string, data::serializers::rest::SecurityContextSerializerPtr>& SecurityContextSerializers()
      const override {
    return securityContextSerializerMap_;
  }

 private:
  std::map<std::string, data::serializers::rest::SecurityContextSerializerPtr> securityContextSerializerMap_;
  bool enableDefaultContentType_;
};

RestClientOptionsPtr NewRestClientOptions(bool enableDefaultContentType,
                                          std::map<std::string, data::serializers::rest::SecurityContextSerializerPtr> m);
// Default content type on; the user/password, session, OAuth and SAML
// bearer serializers.
RestClientOptionsPtr DefaultRestOptions();

class RESTHttpProtocol final : public ClientProtocol {
 public:
  RESTHttpProtocol(std::string address, RestClientOptionsPtr options);
  core::MethodResultPtr Invoke(const std::string& serviceId, const std::string& operationId,
                               const data::DataValuePtr& input, const core::ExecutionContextPtr& ec) override;
  HttpClientTransport& Transport() override { return transport_; }
  const RestClientOptionsPtr& Options() const { return options_; }

 private:
  zelc::Result<core::OutgoingRequest> BuildRequest(const std::string& operationId, const data::DataValuePtr& input,
                                                   const core::ExecutionContext& ec,
                                                   const OperationRestMetadata** meta, OperationRestMetadata* holder);
  std::string address_;
  HttpTransport transport_;
  RestClientOptionsPtr options_;
};

std::shared_ptr<RESTHttpProtocol> NewRESTHttpProtocol(std::string address, RestClientOptionsPtr options);

// --- JSON-RPC

// Runs over the request object before it is written.
class ClientJSONRPCRequestProcessor {
 public:
  virtual ~ClientJSONRPCRequestProcessor() = default;
  virtual zelc::Status Process(data::serializers::JsonValue& request, const std::string& serviceId,
                               const std::string& operationId, const data::DataValuePtr& input,
                               const core::ExecutionContext& ec) = 0;
};
using ClientJSONRPCRequestProcessorPtr = std::shared_ptr<ClientJSONRPCRequestProcessor>;
// The holder-of-key signer.
ClientJSONRPCRequestProcessorPtr NewSsoSigningProcessor();

class JsonRpcHttpProtocol final : public ClientProtocol {
 public:
  explicit JsonRpcHttpProtocol(std::string address);
  core::MethodResultPtr Invoke(const std::string& serviceId, const std::string& operationId,
                               const data::DataValuePtr& input, const core::ExecutionContextPtr& ec) override;
  HttpClientTransport& Transport() override { return transport_; }
  void SetStreamingProtocol(std::string mediaType) { streamingAcceptHeader_ = std::move(mediaType); }

 private:
  zelc::Result<core::OutgoingRequest> BuildRequest(const std::string& serviceId, const std::string& operationId,
                                                   const data::DataValuePtr& input, core::ExecutionContext& ec);
  core::MethodResultPtr HandleResponse(zelc::util::http::Response resp, const zelc::Context& consumerCtx,
                                       zelc::CancelFunc closeConsumer);

  std::string address_;
  HttpTransport transport_;
  std::vector<ClientJSONRPCRequestProcessorPtr> requestPreProcessors_;
  std::string streamingAcceptHeader_ = kStreamMediaType;
};

std::shared_ptr<JsonRpcHttpProtocol> NewJsonRpcHttpProtocol(std::string address);

}  // namespace quarn::protocol::client::internal
