#include "server/quarn/pqy/session_api.h"

#include <fmt/core.h>

#include "quarnrt/bindings/error_values.h"
#include "quarnrt/bindings/type_converter.h"
#include "quarnrt/common/std_errors.h"
#include "quarnrt/log/logger.h"
#include "quarnrt/protocol/server/rest/request_handler.h"

namespace zelc::quarnapi::pqy {

using namespace quarn::bindings;
using quarn::protocol::OperationMetadata;
using quarn::protocol::OperationRestMetadata;
namespace core = quarn::core;
namespace data = quarn::data;
namespace common = quarn::common;

namespace {

constexpr const char* kCreate = "create";
constexpr const char* kDelete = "delete";
constexpr const char* kGet = "get";
constexpr const char* kUnauthenticated = "com.tarvik.quarn.std.errors.unauthenticated";
constexpr const char* kServiceUnavailable = "com.tarvik.quarn.std.errors.service_unavailable";

struct DeclaredError {
  const char* name;
  const char* typeName;
  int status;
  BindingTypePtr (*type)();
};

// Every operation declares the same two errors.
const std::vector<DeclaredError>& Errors() {
  static const std::vector<DeclaredError> e = {
      {kUnauthenticated, "Unauthenticated", 401, &common::Unauthenticated::Type__},
      {kServiceUnavailable, "ServiceUnavailable", 503, &common::ServiceUnavailable::Type__},
  };
  return e;
}

std::shared_ptr<const StructType> EmptyInput() {
  return NewStructType("operation-input", {}, &NativeTypeOf<data::StructValuePtr>(), {});
}

OperationRestMetadata Rest(const char* method, int success) {
  OperationRestMetadata r;
  r.httpMethod = method;
  r.urlTemplate = "/session";
  r.successCode = success;
  for (const auto& e : Errors()) r.errorCodeMap[e.name] = e.status;
  r.errorHeadersNameMap[kUnauthenticated] = {{"challenge", "WWW-Authenticate"}};
  return r;
}

core::MethodDefinitionPtr BuildDefinition(const std::string& iface, const std::string& op, const BindingTypePtr& output) {
  auto in = ConvertToDataDefinition(EmptyInput());
  if (!in) {
    quarn::log::Errorf("Error in ConvertToDataDefinition for SessionApiInterface.{} method's input - {}", op,
                       QUARNerrorsToError(in.error()).Text());
    return nullptr;
  }
  auto out = ConvertToDataDefinition(output);
  if (!out) {
    quarn::log::Errorf("Error in ConvertToDataDefinition for SessionApiInterface.{} method's output - {}", op,
                       QUARNerrorsToError(out.error()).Text());
    return nullptr;
  }
  std::vector<data::ErrorDefinitionPtr> defs;
  for (const auto& e : Errors()) {
    auto d = ConvertToDataDefinition(e.type());
    auto ed = d ? std::dynamic_pointer_cast<const data::ErrorDefinition>(*d) : nullptr;
    if (!ed) {
      quarn::log::Errorf("Error in ConvertToDataDefinition for SessionApiInterface.{} method's quarnStdErrors_.{} error - {}",
                         op, e.typeName, d ? std::string() : QUARNerrorsToError(d.error()).Text());
      return nullptr;
    }
    defs.push_back(std::move(ed));
  }
  return std::make_shared<const core::MethodDefinition>(core::NewMethodDefinition(iface, op, *in, *out, defs));
}

core::MethodResultPtr ErrorResult(const std::vector<Error>& errs, std::string_view logText) {
  quarn::log::Error(logText);
  return core::NewErrorResult(CreateErrorValueFromMessages(InternalServerErrorDefinition(), errs));
}

core::MethodResultPtr ProviderError(const OperationMetadata& md, const Error& err) {
  auto it = md.errorBindingMap.find(err.Text());
  if (it == md.errorBindingMap.end()) return ErrorResult({err}, "Invalid error returned by server");
  const auto* p = err.Payload<StructurePayload>();
  if (p == nullptr || !p->record) return ErrorResult({}, "Invalid error");
  auto dv = p->record->GetDataValue__();
  if (!dv) {
    quarn::log::Error("Invalid error");
    return core::NewErrorResult(CreateErrorValueFromMessages(InternalServerErrorDefinition(), dv.error()));
  }
  auto ev = dynamic_pointer_cast<data::ErrorValue>(*dv);
  if (!ev || ev->Name() != it->first) return ErrorResult({}, "Invalid error");
  return core::NewErrorResult(ev);
}

core::MethodResultPtr OutputResult(MessagesOr<data::DataValuePtr> out) {
  if (!out) {
    quarn::log::Error("Invalid output");
    return core::NewErrorResult(CreateErrorValueFromMessages(InternalServerErrorDefinition(), out.error()));
  }
  return core::NewDataResult(std::move(*out));
}

}  // namespace

BindingTypePtr SessionInfo::Type__() {
  static const BindingTypePtr t = RecordBuilder<SessionInfo>(kSessionInfoName)
                                      .Field("user", QUARN_MEMBER(SessionInfo, User), NewStringType())
                                      .Field("created_time", QUARN_MEMBER(SessionInfo, CreatedTime), NewDateTimeType())
                                      .Field("last_accessed_time", QUARN_MEMBER(SessionInfo, LastAccessedTime),
                                             NewDateTimeType())
                                      .Struct();
  return t;
}
BindingTypePtr SessionInfoBindingType() { return SessionInfo::Type__(); }

OperationRestMetadata sessionCreateRestMetadata() { return Rest("POST", 201); }
OperationRestMetadata sessionDeleteRestMetadata() { return Rest("DELETE", 204); }
OperationRestMetadata sessionGetRestMetadata() { return Rest("GET", 200); }

SessionApiInterface::SessionApiInterface(std::shared_ptr<SessionProvider> impl)
    : interfaceName_(kSessionInterface), impl_(std::move(impl)) {
  std::vector<core::MethodIdentifier> ids;
  for (const char* op : {kCreate, kDelete, kGet}) {
    methodIdentifiers_[op] = core::NewMethodIdentifier(interfaceName_, op);
    ids.push_back(methodIdentifiers_[op]);
  }
  interfaceDefinition_ = core::NewInterfaceDefinition(core::InterfaceIdentifier(interfaceName_), ids);
  auto add = [&](const char* op, BindingTypePtr out, OperationRestMetadata rest) {
    OperationMetadata md;
    auto def = BuildDefinition(interfaceName_, op, out);
    if (def) md.methodDefinition = *def;
    md.inputType = EmptyInput();
    md.outputType = std::move(out);
    for (const auto& e : Errors()) md.errorBindingMap[e.name] = e.type();
    md.restMetadata = std::move(rest);
    methodMetadataMap_[op] = std::move(md);
    if (def) methodDefinitions_[op] = std::move(def);
  };
  add(kCreate, NewSecretType(), sessionCreateRestMetadata());
  add(kDelete, NewVoidType(), sessionDeleteRestMetadata());
  add(kGet, NewReferenceType(&SessionInfoBindingType), sessionGetRestMetadata());
}

std::shared_ptr<SessionApiInterface> NewSessionApiInterface(std::shared_ptr<SessionProvider> provider) {
  return std::make_shared<SessionApiInterface>(std::move(provider));
}

core::MethodDefinitionPtr SessionApiInterface::GetMethodDefinition(const core::MethodIdentifier& methodId) const {
  auto it = methodDefinitions_.find(methodId.Name());
  return it == methodDefinitions_.end() ? nullptr : it->second;
}

core::MethodResultPtr SessionApiInterface::Invoke(const core::ExecutionContextPtr& ec,
                                                  const core::MethodIdentifier& methodId,
                                                  const data::DataValuePtr&) {
  const std::string& op = methodId.Name();
  if (op != kCreate && op != kDelete && op != kGet) return ErrorResult({}, "Invalid method call");
  auto check = core::ValidateServerBindings(*ec, core::ServerBindingInfo{op, false, false});
  if (!check.accepted) return check.result;
  const OperationMetadata md = methodMetadataMap_.at(op);
  TypeConverter conv;
  if (op == kCreate) {
    auto id = impl_->Create(*ec);
    if (!id) return ProviderError(md, id.error());
    return OutputResult(conv.ToQuarn(*id, md.outputType));
  }
  if (op == kDelete) {
    if (auto s = impl_->Delete(*ec); !s) return ProviderError(md, s.error());
    return core::NewDataResult(data::NewVoidValue());
  }
  auto info = impl_->Get(*ec);
  if (!info) return ProviderError(md, info.error());
  return OutputResult(conv.ToQuarn(*info, md.outputType));
}

void SessionApiInterface::RegisterRoutesHandlers(
    quarn::protocol::rest::Router& router, const core::APIProviderPtr& provider,
    const std::vector<std::shared_ptr<quarn::protocol::rest::ApplicationContextBuilder>>& appCtxBuilders,
    const std::vector<std::shared_ptr<quarn::protocol::rest::SecurityContextBuilder>>& secCtxBuilders,
    const quarn::protocol::rest::RequestHandlerOptions& options) {
  std::vector<quarn::protocol::rest::RestOperation> ops;
  for (const char* op : {kCreate, kDelete, kGet}) ops.push_back({methodMetadataMap_.at(op), "", false});
  quarn::protocol::rest::RegisterRestOperations(router, provider, ops, appCtxBuilders, secCtxBuilders, options);
}

}  // namespace zelc::quarnapi::pqy
