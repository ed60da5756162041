// The server skeleton of the API session interface "com.tarvik.pqy.session":
// create (POST /session, 201, the new identifier), delete (DELETE /session,
// 204) and get (GET /session, 200, the session's record). None takes input;
// the provider reads the caller from the execution context.
//
//   auto api = quarnapi::pqy::NewSessionApiInterface(std::make_shared<impl::pqy::SessionImpl>());
//   localProvider->RegisterInterfaces({api});
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "quarnrt/bindings/binding_type.h"
#include "quarnrt/bindings/record.h"
#include "quarnrt/bindings/type_converter.h"
#include "quarnrt/core/method.h"
#include "quarnrt/protocol/operation_metadata.h"

namespace zelc::quarnapi::pqy {

inline constexpr const char* kSessionInterface = "com.tarvik.pqy.session";
inline constexpr const char* kSessionInfoName = "com.tarvik.pqy.session.info";

struct SessionInfo : quarn::bindings::StructureOf<SessionInfo> {
  std::string User;
  quarn::bindings::TimePoint CreatedTime{};
  quarn::bindings::TimePoint LastAccessedTime{};
  static quarn::bindings::BindingTypePtr Type__();
};
quarn::bindings::BindingTypePtr SessionInfoBindingType();

// Errors are standard error records (their text is the wire name).
class SessionProvider {
 public:
  virtual ~SessionProvider() = default;
  virtual Result<std::string> Create(quarn::core::ExecutionContext& ec) = 0;
  virtual Status Delete(quarn::core::ExecutionContext& ec) = 0;
  virtual Result<SessionInfo> Get(quarn::core::ExecutionContext& ec) = 0;
};

class SessionApiInterface final : public quarn::core::DualInterface {
 public:
  explicit SessionApiInterface(std::shared_ptr<SessionProvider> impl);

  const quarn::core::InterfaceDefinition& Definition() const override { return interfaceDefinition_; }
  quarn::core::InterfaceIdentifier Identifier() const override { return quarn::core::InterfaceIdentifier(interfaceName_); }
  quarn::core::MethodDefinitionPtr GetMethodDefinition(const quarn::core::MethodIdentifier& methodId) const override;
  quarn::core::MethodResultPtr Invoke(const quarn::core::ExecutionContextPtr& ec,
                                      const quarn::core::MethodIdentifier& methodId,
                                      const quarn::data::DataValuePtr& input) override;
  // Routes create, delete, get, in that order, and the not-found pair.
  void RegisterRoutesHandlers(
      quarn::protocol::rest::Router& router, const quarn::core::APIProviderPtr& provider,
      const std::vector<std::shared_ptr<quarn::protocol::rest::ApplicationContextBuilder>>& appCtxBuilders,
      const std::vector<std::shared_ptr<quarn::protocol::rest::SecurityContextBuilder>>& secCtxBuilders,
      const quarn::protocol::rest::RequestHandlerOptions& options) override;

 private:
  std::string interfaceName_;
  quarn::core::InterfaceDefinition interfaceDefinition_;
  std::map<std::string, quarn::core::MethodIdentifier> methodIdentifiers_;
  std::map<std::string, quarn::protocol::OperationMetadata> methodMetadataMap_;
  std::map<std::string, quarn::core::MethodDefinitionPtr> methodDefinitions_;
  std::shared_ptr<SessionProvider> impl_;
};

std::shared_ptr<SessionApiInterface> NewSessionApiInterface(std::shared_ptr<SessionProvider> provider);

quarn::protocol::OperationRestMetadata sessionCreateRestMetadata();
quarn::protocol::OperationRestMetadata sessionDeleteRestMetadata();
quarn::protocol::OperationRestMetadata sessionGetRestMetadata();

}  // namespace zelc::quarnapi::pqy
