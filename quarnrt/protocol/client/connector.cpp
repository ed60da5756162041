/*
 * Builds connectors and the context that a call starts from. NewConnector starts with a JSON-RPC
 * protocol, applies the options in the order given and then builds the provider chain. A call
 * through that chain passes the decorators, then SelfProvider, then the connector's Invoke, which
 * hands it to the protocol. A mutex guards the security context, which may be replaced between
 * calls.
 */
#include "quarnrt/protocol/client/connector.h"

namespace quarn::protocol::client {

connector::connector(std::string address)
    : appContext_(std::make_shared<core::ApplicationContext>()), address_(std::move(address)) {
  protocol = internal::NewJsonRpcHttpProtocol(address_);
}

core::ExecutionContextPtr connector::NewExecutionContext() const {
  // The properties go into a new context, so setting "opId" below leaves the connector's own
  // context unchanged and overrides an "opId" it held. A null application context counts as an
  // empty one.
  auto ac = std::make_shared<core::ApplicationContext>(appContext_ ? appContext_->GetAllProperties()
                                                                   : core::ApplicationContext::Map{});
  ac->SetProperty("opId", core::NewUUID());
  auto ec = core::NewExecutionContext(std::move(ac), SecurityContext());
  ec->WithContext(zelc::Context::Background());
  ec->SetConnectionMetadata(core::kResponseTypeKey, core::ResponseType{true, false});
  return ec;
}

// The caller gets its own shared_ptr, so a context in use stays alive when SetSecurityContext
// replaces it.
std::shared_ptr<core::SecurityContext> connector::SecurityContext() const {
  std::lock_guard l(mu_);
  return securityContext_;
}

void connector::SetSecurityContext(std::shared_ptr<core::SecurityContext> sc) {
  std::lock_guard l(mu_);
  securityContext_ = std::move(sc);
}

core::MethodResultPtr connector::Invoke(const std::string& serviceId, const std::string& operationId,
                                        const data::DataValuePtr& input, const core::ExecutionContextPtr& ec) {
  return protocol->Invoke(serviceId, operationId, input, ec);
}

namespace {

// The connector as a provider without an ownership cycle: the provider
// chain does not keep its connector alive.
class SelfProvider final : public core::APIProvider {
 public:
  explicit SelfProvider(std::weak_ptr<connector> c) : c_(std::move(c)) {}
  core::MethodResultPtr Invoke(const std::string& serviceId, const std::string& operationId,
                               const data::DataValuePtr& input, const core::ExecutionContextPtr& ec) override {
    // The locked pointer keeps the connector alive for the whole call. A provider that outlives
    // its connector answers with an error result.
    auto c = c_.lock();
    if (!c) {
      return internal::ErrorMethodResult(internal::TransportErrorValue(zelc::Error("connector is gone")));
    }
    return c->Invoke(serviceId, operationId, input, ec);
  }

 private:
  std::weak_ptr<connector> c_;
};

}  // namespace

ConnectorPtr NewConnector(std::string address, std::vector<ConnectorOption> options) {
  auto c = std::make_shared<connector>(std::move(address));
  for (const auto& o : options) o(*c);
  core::APIProviderPtr p = std::make_shared<SelfProvider>(c);
  // The decorators are read once, after the options have run. With {A, B}, A wraps SelfProvider
  // and B wraps A.
  for (const auto& d : c->decorators) p = d(p);
  c->provider_ = p;
  return c;
}

ConnectorOption UsingRest(RestClientOptionsPtr options) {
  return [options](connector& c) { c.protocol = internal::NewRESTHttpProtocol(c.Address(), options); };
}

ConnectorOption WithHttpClient(zelc::util::http::ClientPtr client) {
  return [client](connector& c) { c.protocol->Transport().SetHttpClient(client); };
}

ConnectorOption WithRequestProcessors(std::vector<core::RequestProcessor> processors) {
  return [processors](connector& c) { c.protocol->Transport().WithRequestProcessors(processors); };
}

ConnectorOption WithSecurityContext(std::shared_ptr<core::SecurityContext> sc) {
  return [sc](connector& c) { c.SetSecurityContext(sc); };
}

ConnectorOption WithApplicationContext(std::shared_ptr<core::ApplicationContext> ac) {
  return [ac](connector& c) { c.appContext_ = ac; };
}

ConnectorOption WithDecorators(std::vector<core::APIProviderDecorator> decorators) {
  // This assigns the list, so a second WithDecorators replaces the first one.
  return [decorators](connector& c) { c.decorators = decorators; };
}

}  // namespace quarn::protocol::client
