// The contract between the provider chain and the interfaces it serves:
// identifiers and definitions of interfaces and methods, the served-interface
// and provider interfaces, and the single-use result every call returns.
//
//   auto def = quarn::core::NewMethodDefinition("com.example.echo", "say", inputDef,
//                                               quarn::data::NewStringDefinition(), {});
//   quarn::core::MethodResultPtr r = provider->Invoke("com.example.echo", "say", input, ec);
//   if (r->IsSuccess()) use(r->Output()); else report(r->Error());
//
// A result is read once: either as a mono result (Output, Error, IsSuccess,
// any number of times) or as a stream (ResponseStream), never both.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "quarnrt/core/execution_context.h"
#include "quarnrt/data/data_definition.h"
#include "quarnrt/data/data_value.h"

// REST routing belongs to the wire protocols; skeletons only pass these on.
namespace quarn::protocol::rest {
class Router;
class ApplicationContextBuilder;
class SecurityContextBuilder;
struct RequestHandlerOptions;
}  // namespace quarn::protocol::rest

namespace quarn::core {

// The suffix of a task operation's method name as invoked.
inline constexpr std::string_view kTaskSuffix = "$task";

class InterfaceIdentifier {
 public:
  InterfaceIdentifier() = default;
  explicit InterfaceIdentifier(std::string interfaceName) : interfaceName_(std::move(interfaceName)) {}
  const std::string& Name() const { return interfaceName_; }
  const std::string& String() const { return interfaceName_; }
  friend auto operator<=>(const InterfaceIdentifier&, const InterfaceIdentifier&) = default;

 private:
  std::string interfaceName_;
};

class MethodIdentifier {
 public:
  MethodIdentifier() = default;
  MethodIdentifier(InterfaceIdentifier iface, std::string methodName)
      : interfaceIdentifier_(std::move(iface)), methodName_(std::move(methodName)) {}
  const InterfaceIdentifier& GetInterfaceIdentifier() const { return interfaceIdentifier_; }
  const std::string& Name() const { return methodName_; }
  // "{{com.example.echo} say}", the form log lines show.
  std::string String() const;
  // Both names empty.
  bool IsEmpty() const { return interfaceIdentifier_.Name().empty() && methodName_.empty(); }
  friend auto operator<=>(const MethodIdentifier&, const MethodIdentifier&) = default;

 private:
  InterfaceIdentifier interfaceIdentifier_;
  std::string methodName_;
};

inline MethodIdentifier NewMethodIdentifier(std::string interfaceName, std::string methodName) {
  return MethodIdentifier(InterfaceIdentifier(std::move(interfaceName)), std::move(methodName));
}

// What an interface offers, keyed by method name as invoked: a task
// operation appears only as "name$task", and its identifier carries that name.
class InterfaceDefinition {
 public:
  using MethodIds = std::map<std::string, MethodIdentifier, std::less<>>;
  InterfaceDefinition() = default;
  InterfaceDefinition(InterfaceIdentifier id, MethodIds methodIds)
      : id_(std::move(id)), methodIds_(std::move(methodIds)) {}
  const InterfaceIdentifier& Identifier() const { return id_; }
  const MethodIds& MethodIdentifiers() const { return methodIds_; }

 private:
  InterfaceIdentifier id_;
  MethodIds methodIds_;
};

// Builds the definition from the method identifiers alone.
InterfaceDefinition NewInterfaceDefinition(InterfaceIdentifier id, const std::vector<MethodIdentifier>& methods);

// The typed description of one method. Made by NewMethodDefinition only; it
// always declares the four implicit errors (internal_server_error,
// invalid_argument, unexpected_input, operation_not_found).
class MethodDefinition {
 public:
  using ErrorMap = std::map<std::string, data::ErrorDefinitionPtr, std::less<>>;
  // The empty definition: no identifier, no definitions, no errors.
  MethodDefinition() = default;

  const MethodIdentifier& Identifier() const { return id_; }
  // nullptr for the empty definition.
  const data::DataDefinitionPtr& InputDefinition() const { return input_; }
  const data::DataDefinitionPtr& OutputDefinition() const { return output_; }
  const ErrorMap& ErrorDefinitionMap() const { return errors_; }
  // nullptr when the method does not declare the error.
  data::ErrorDefinitionPtr ErrorDefinition(std::string_view name) const;
  // Sorted by name in byte order.
  std::vector<data::ErrorDefinitionPtr> ErrorDefinitions() const;
  // "Name: a.b.get" "Input: STRUCTURE" "Output: VOID" "Error: <name>"...,
  // run together; the introspection checksum depends on it byte for byte.
  std::string String() const;

 private:
  friend MethodDefinition NewMethodDefinition(std::string, std::string, data::DataDefinitionPtr,
                                              data::DataDefinitionPtr, const std::vector<data::ErrorDefinitionPtr>&);
  MethodIdentifier id_;
  data::DataDefinitionPtr input_;
  data::DataDefinitionPtr output_;
  ErrorMap errors_;
};

using MethodDefinitionPtr = std::shared_ptr<const MethodDefinition>;

// A missing input or output definition is logged and gives the empty
// definition. A given error named like an implicit one replaces it.
MethodDefinition NewMethodDefinition(std::string interfaceName, std::string methodName,
                                     data::DataDefinitionPtr input, data::DataDefinitionPtr output,
                                     const std::vector<data::ErrorDefinitionPtr>& errors);

// The four errors every method may report, built once.
const std::vector<data::ErrorDefinitionPtr>& ImplicitErrorDefinitions();

// ---------------------------------------------------------------------------
// Results.

// One outcome: an output, or an error value.
class MonoResult {
 public:
  virtual ~MonoResult() = default;
  virtual data::ErrorValuePtr Error() = 0;
  // True exactly when there is no error value.
  virtual bool IsSuccess() = 0;
  virtual data::DataValuePtr Output() = 0;
};

using MonoResultPtr = std::shared_ptr<MonoResult>;
// The queue of a result; the consumer reads until it is closed.
using ResponseStreamChannel = zelc::Channel<MonoResultPtr>;
using ResponseStreamPtr = std::shared_ptr<ResponseStreamChannel>;

// Set on results that a client built from an HTTP response.
struct MethodResultRuntimeData {
  int StatusCode = 0;
  std::map<std::string, std::vector<std::string>> Headers;
};

// The result of every call. Single use: the first of Output, Error and
// IsSuccess takes the one mono result from the queue (waiting for it) and
// runs the closer; ResponseStream hands the queue itself over instead.
// Mixing the two is a programming error and aborts. Produced by one task and
// read by one consumer; not locked.
class MethodResult : public MonoResult {
 public:
  data::ErrorValuePtr Error() override;
  bool IsSuccess() override;
  data::DataValuePtr Output() override;
  bool IsResponseStream() const { return initAsStream_; }
  ResponseStreamPtr ResponseStream();
  // nullptr unless built from an HTTP response.
  const MethodResultRuntimeData* GetRuntimeData() const {
    return runtimeData_ ? &*runtimeData_ : nullptr;
  }

  // Use the constructors below.
  MethodResult(bool initAsStream, ResponseStreamPtr stream, std::function<void()> closer,
               std::optional<MethodResultRuntimeData> runtimeData);
  // A mono result that is there already: its stream of one is made only
  // when a caller asks for it.
  MethodResult(MonoResultPtr ready, std::optional<MethodResultRuntimeData> runtimeData);

 private:
  void ReadMono();

  bool initAsStream_;
  int resultState_ = 0;  // 0 unread, 1 taken as a stream, 2 read as mono
  MonoResultPtr result_;
  ResponseStreamPtr responseStream_;
  std::function<void()> closer_;
  std::optional<MethodResultRuntimeData> runtimeData_;
};

using MethodResultPtr = std::shared_ptr<MethodResult>;

MonoResultPtr NewMonoResult(data::DataValuePtr output, data::ErrorValuePtr error);
MethodResultPtr NewMethodResult(data::DataValuePtr output, data::ErrorValuePtr error);
MethodResultPtr NewDataResult(data::DataValuePtr output);
MethodResultPtr NewErrorResult(data::ErrorValuePtr error);
MethodResultPtr NewDataResultWithData(data::DataValuePtr output, MethodResultRuntimeData runtimeData);
MethodResultPtr NewErrorResultWithData(data::ErrorValuePtr error, MethodResultRuntimeData runtimeData);
// REQUIRES: stream and closer (aborts without them).
MethodResultPtr NewStreamMethodResult(ResponseStreamPtr stream, std::function<void()> closer);
// A stream of one error result; the execution context's standard context is
// replaced by a cancellable child whose cancel is the stream's closer.
MethodResultPtr NewStreamErrorMethodResult(ExecutionContext& ec, data::ErrorValuePtr error);

// ---------------------------------------------------------------------------
// Served interfaces and providers.

class ApiInterface {
 public:
  virtual ~ApiInterface() = default;
  // Built with the interface and kept by it.
  virtual const InterfaceDefinition& Definition() const = 0;
  virtual InterfaceIdentifier Identifier() const = 0;
  // REQUIRES: GetMethodDefinition(methodId) gave a definition.
  virtual MethodResultPtr Invoke(const ExecutionContextPtr& ec, const MethodIdentifier& methodId,
                                 const data::DataValuePtr& input) = 0;
  // By method name as invoked; "check$task" gives the definition of "check".
  // nullptr when the interface has no such method.
  virtual MethodDefinitionPtr GetMethodDefinition(const MethodIdentifier& methodId) const = 0;
};

using ApiInterfacePtr = std::shared_ptr<ApiInterface>;

class APIProvider {
 public:
  virtual ~APIProvider() = default;
  // Never fails by itself: every refusal is an error result.
  // REQUIRES: ec is not null.
  virtual MethodResultPtr Invoke(const std::string& serviceId, const std::string& operationId,
                                 const data::DataValuePtr& input, const ExecutionContextPtr& ec) = 0;
};

using APIProviderPtr = std::shared_ptr<APIProvider>;
// Wraps a provider in another one.
using APIProviderDecorator = std::function<APIProviderPtr(APIProviderPtr)>;

// A served interface that also mounts its REST routes, sending their calls
// to the given provider.
class DualInterface : public ApiInterface {
 public:
  virtual void RegisterRoutesHandlers(
      protocol::rest::Router& router, const APIProviderPtr& provider,
      const std::vector<std::shared_ptr<protocol::rest::ApplicationContextBuilder>>& appCtxBuilders,
      const std::vector<std::shared_ptr<protocol::rest::SecurityContextBuilder>>& secCtxBuilders,
      const protocol::rest::RequestHandlerOptions& options) = 0;
};

using DualInterfacePtr = std::shared_ptr<DualInterface>;

// ---------------------------------------------------------------------------
// Response kinds.

// The connection-metadata key under which the wire layer stores the
// caller's ResponseType.
inline constexpr const char* kResponseTypeKey = "ResponseType";

// Which kinds of response the caller accepts; the default (nothing stored)
// is mono only.
struct ResponseType {
  bool monoResponse = true;
  bool streamResponse = false;
};

// The response type stored in the context, else the default.
ResponseType GetResponseType(const zelc::Context& ctx);
bool ClientAcceptsStream(const zelc::Context& ctx);
bool ClientAcceptsMono(const zelc::Context& ctx);

// What a generated operation tells ValidateServerBindings.
struct ServerBindingInfo {
  std::string MethodName;  // as invoked
  bool ProducesStream = false;
  bool IsTaskOperation = false;
};

// Every generated operation calls it first; when accepted is false it
// returns the result at once and does nothing else.
struct BindingCheck {
  bool accepted = true;
  MethodResultPtr result;  // set when refused
};
BindingCheck ValidateServerBindings(ExecutionContext& ec, const ServerBindingInfo& binding);

}  // namespace quarn::core
