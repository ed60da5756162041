// A connector: the service's handle on one remote Quarn endpoint. It holds
// the address, the protocol (JSON-RPC unless UsingRest), the security and
// application contexts every call carries and the type converter that
// generated clients use.
//
//   auto c = client::NewConnector("http://localhost/lcm/rest",
//                                 {client::UsingRest(), client::WithHttpClient(httpClient)});
//   auto ec = c->NewExecutionContext();
//   auto r = c->GetApiProvider()->Invoke("com.tarvik.pqy.tasks", "get", input, ec);
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quarnrt/bindings/type_converter.h"
#include "quarnrt/core/execution_context.h"
#include "quarnrt/core/method.h"
#include "quarnrt/protocol/client/internal/transport.h"

namespace quarn::protocol::client {

using internal::DefaultRestClientOptions;
using internal::NewRestClientOptions;
using internal::RestClientOptions;
using internal::RestClientOptionsPtr;

class Connector {
 public:
  virtual ~Connector() = default;
  virtual const std::string& Address() const = 0;
  virtual std::shared_ptr<core::ApplicationContext> ApplicationContext() const = 0;
  virtual core::APIProviderPtr GetApiProvider() const = 0;
  // A fresh context for one call: a new "opId", the connector's security
  // context, empty runtime data and the mono-only response type.
  virtual core::ExecutionContextPtr NewExecutionContext() const = 0;
  virtual std::shared_ptr<core::SecurityContext> SecurityContext() const = 0;
  virtual void SetSecurityContext(std::shared_ptr<core::SecurityContext> sc) = 0;
  virtual const bindings::TypeConverter& TypeConverter() const = 0;
};
using ConnectorPtr = std::shared_ptr<Connector>;

class connector;
using ConnectorOption = std::function<void(connector&)>;

// Not for direct use: what the options change while a connector is built.
class connector final : public Connector, public core::APIProvider, public std::enable_shared_from_this<connector> {
 public:
  explicit connector(std::string address);
  const std::string& Address() const override { return address_; }
  std::shared_ptr<core::ApplicationContext> ApplicationContext() const override { return appContext_; }
  core::APIProviderPtr GetApiProvider() const override { return provider_; }
  core::ExecutionContextPtr NewExecutionContext() const override;
  std::shared_ptr<core::SecurityContext> SecurityContext() const override;
  void SetSecurityContext(std::shared_ptr<core::SecurityContext> sc) override;
  const bindings::TypeConverter& TypeConverter() const override { return typeConverter_; }
  core::MethodResultPtr Invoke(const std::string& serviceId, const std::string& operationId,
                               const data::DataValuePtr& input, const core::ExecutionContextPtr& ec) override;

  internal::ClientProtocolPtr protocol;
  std::vector<core::APIProviderDecorator> decorators;
  std::shared_ptr<core::ApplicationContext> appContext_;

 private:
  friend ConnectorPtr NewConnector(std::string, std::vector<ConnectorOption>);
  std::string address_;
  core::APIProviderPtr provider_;
  bindings::TypeConverter typeConverter_;
  mutable std::mutex mu_;
  std::shared_ptr<core::SecurityContext> securityContext_;
};

ConnectorPtr NewConnector(std::string address, std::vector<ConnectorOption> options = {});

// A REST protocol with a fresh transport; give it first, as it replaces
// what earlier transport options set.
ConnectorOption UsingRest(RestClientOptionsPtr options = nullptr);
ConnectorOption WithHttpClient(zelc::util::http::ClientPtr client);
ConnectorOption WithRequestProcessors(std::vector<core::RequestProcessor> processors);
ConnectorOption WithSecurityContext(std::shared_ptr<core::SecurityContext> sc);
ConnectorOption WithApplicationContext(std::shared_ptr<core::ApplicationContext> ac);
// Wraps the connector's provider; the last decorator is the outermost.
ConnectorOption WithDecorators(std::vector<core::APIProviderDecorator> decorators);

}  // namespace quarn::protocol::client
