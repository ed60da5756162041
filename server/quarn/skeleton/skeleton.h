// The one shape of every served interface of the upgrade API: a table of
// operations (wire name, inputs, output, declared errors, REST mapping and
// the provider method that does the work) served over JSON-RPC through the
// local provider and over REST through the service's router.
//
//   skeleton::Table<MigrationUpgradeProvider> t{"MigrationUpgrade", "com.tarvik...migration_upgrade", {
//       {.wire = "get", .invokeName = "get", .output = ..., .errors = {...},
//        .httpMethod = "GET", .urlTemplate = "/korvane/lcm/deployment/migration-upgrade",
//        .successCode = 200, .call = skeleton::Call(&MigrationUpgradeProvider::Get)}}};
//   auto api = skeleton::NewApiInterface(std::move(t), provider);   // a DualInterface
//
// A provider method takes the operation's inputs in table order (an input
// that may be left out as std::optional, the others by value or const
// reference), then the execution context; it returns zelc::Status, or
// zelc::Result<T> with T the output's native type (the task identifier for
// a task operation). Its error, as a rule a standard error record, is
// answered when the operation declares that error, and as the internal-
// server error otherwise.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"
#include "quarnrt/bindings/binding_type.h"
#include "quarnrt/bindings/native.h"
#include "quarnrt/bindings/struct_value_builder.h"
#include "quarnrt/core/execution_context.h"
#include "quarnrt/core/method.h"
#include "quarnrt/protocol/operation_metadata.h"
#include "quarnrt/protocol/server/rest/request_handler.h"

namespace zelc::quarnapi::skeleton {

using quarn::bindings::BindingTypePtr;

// A standard error an operation declares: its kind ("not_found"), its type
// name as log lines give it ("NotFound"), its REST status and its binding.
struct DeclaredError {
  std::string kind;
  std::string typeName;
  int status = 0;
  BindingTypePtr (*type)() = nullptr;
  // An interface's own error: its full wire name; empty for a standard one.
  std::string name;
  std::string Identifier() const { return name.empty() ? "com.tarvik.quarn.std.errors." + kind : name; }
};

DeclaredError Unauthorized();              // 403
DeclaredError Unauthenticated();           // 401
DeclaredError NotAllowedInCurrentState();  // 400
DeclaredError InvalidArgument();           // 400
DeclaredError AlreadyExists();             // 400, not 409
DeclaredError NotFound();                  // 404
DeclaredError ErrorKind();                 // "error", 500
DeclaredError ServiceUnavailable();        // 503

enum class Placement {
  kBody,   // the whole request body
  kQuery,  // the query parameter of the input's wire name
  kBodyField,  // the body object's field of the input's wire name
  kPath,       // the URL template's variable of the input's wire name
  kQueryFields,  // a structure whose fields are query parameters (Input::queryFields)
};

// One field of a kQueryFields input: the structure's field and the query
// parameter that carries it.
struct QueryField {
  std::string field;  // "id"
  std::string query;  // "id"
  BindingTypePtr type;
};

struct Input {
  std::string wire;    // "spec"
  std::string native;  // "Spec"
  BindingTypePtr type;
  Placement placement = Placement::kBody;
  std::vector<QueryField> queryFields;
};

// What a provider call gave: the conversion errors of an input, the
// provider's error, or its native output (none for an operation that
// returns nothing).
struct Outcome {
  quarn::l10n::Messages inputErrors;
  std::optional<zelc::Error> error;
  std::shared_ptr<const void> value;  // null: nothing returned
  const quarn::bindings::NativeType* type = nullptr;
};

// Extracts the inputs in table order (the first that fails stops it), runs
// beforeCall, then calls the provider.
template <class P>
using Invoker = std::function<Outcome(P& provider, const quarn::bindings::StructValueExtractor& in,
                                      const std::vector<Input>& inputs, quarn::core::ExecutionContext& ec,
                                      const std::function<void()>& beforeCall)>;

template <class P>
struct Operation {
  std::string wire;        // "populate_upgrade_defaults"
  std::string invokeName;  // "populateUpgradeDefaults", as log lines name it
  bool task = false;       // served only as "<wire>$task", answers the task identifier
  std::vector<Input> inputs;
  BindingTypePtr output;      // the immediate output; a task operation's is StringType
  BindingTypePtr taskResult;  // a task operation: the binding of the task's result
  std::vector<DeclaredError> errors;
  std::string httpMethod;
  std::string urlTemplate;  // below the router's prefix
  std::string dispatch;     // the "action" word; empty: none
  int successCode = 200;
  Invoker<P> call;
  // A plain operation that also takes the requests on its method and path
  // with an "action" no sibling's route took; otherwise "action" is an
  // unknown query parameter of it.
  bool otherActions = false;
};

template <class P>
struct Table {
  std::string name;        // "MigrationUpgrade": record MigrationUpgradeApiInterface
  std::string identifier;  // the interface identifier
  std::vector<Operation<P>> operations;
};

namespace detail {

template <class... Args>
struct Split;
template <class Last>
struct Split<Last> {
  using Head = std::tuple<>;
};
template <class First, class... Rest>
struct Split<First, Rest...> {
  using Head = decltype(std::tuple_cat(std::declval<std::tuple<std::decay_t<First>>>(),
                                       std::declval<typename Split<Rest...>::Head>()));
};

template <class Tuple, std::size_t I = 0>
quarn::l10n::Messages ExtractInto(Tuple& t, const quarn::bindings::StructValueExtractor& x,
                                  const std::vector<Input>& inputs) {
  if constexpr (I == std::tuple_size_v<Tuple>) {
    return {};
  } else {
    using T = std::tuple_element_t<I, Tuple>;
    if (I >= inputs.size()) return {quarn::l10n::NewError("quarn.skeleton.input.missing", "input not in table", {})};
    auto v = x.ExtractValue<T>(inputs[I].wire);
    if (!v) return std::move(v.error());
    std::get<I>(t) = std::move(*v);
    return ExtractInto<Tuple, I + 1>(t, x, inputs);
  }
}

template <class R>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<zelc::Result<T>> : std::true_type {
  using Value = T;
};

template <class R>
Outcome FromResult(R r) {
  Outcome o;
  if constexpr (std::is_same_v<R, zelc::Status>) {
    if (!r) o.error = std::move(r.error());
  } else {
    static_assert(IsResult<R>::value, "a provider method returns zelc::Status or zelc::Result<T>");
    using T = typename IsResult<R>::Value;
    if (!r) {
      o.error = std::move(r.error());
    } else {
      o.value = std::make_shared<const T>(std::move(*r));
      o.type = &quarn::bindings::NativeTypeOf<T>();
    }
  }
  return o;
}

}  // namespace detail

// The invoker of a provider method R P::m(inputs..., ExecutionContext&).
template <class P, class R, class... Args>
Invoker<P> Call(R (P::*method)(Args...)) {
  using Inputs = typename detail::Split<Args...>::Head;
  return [method](P& p, const quarn::bindings::StructValueExtractor& x, const std::vector<Input>& inputs,
                  quarn::core::ExecutionContext& ec, const std::function<void()>& beforeCall) -> Outcome {
    Inputs args;
    if (auto errs = detail::ExtractInto(args, x, inputs); !errs.empty()) return Outcome{.inputErrors = std::move(errs)};
    beforeCall();
    return detail::FromResult(std::apply([&](auto&... a) { return (p.*method)(a..., ec); }, args));
  };
}

// One operation as the skeleton keeps it, bound to its provider.
struct BoundOperation {
  std::string wire, invokeName;
  bool task = false;
  std::vector<Input> inputs;
  BindingTypePtr output, taskResult;
  std::vector<DeclaredError> errors;
  std::string httpMethod, urlTemplate, dispatch;
  int successCode = 200;
  bool otherActions = false;
  std::function<Outcome(const quarn::bindings::StructValueExtractor&, quarn::core::ExecutionContext&,
                        const std::function<void()>&)>
      call;
  std::string Key() const { return task ? wire + std::string(quarn::core::kTaskSuffix) : wire; }
};

// An operation of a table as its wire alone describes it, without the
// provider's call: what the served skeleton answers and what a client of
// the same interface sends and reads, so the two cannot differ.
template <class P>
BoundOperation Describe(const Operation<P>& o) {
  return BoundOperation{.wire = o.wire,
                        .invokeName = o.invokeName,
                        .task = o.task,
                        .inputs = o.inputs,
                        .output = o.output,
                        .taskResult = o.taskResult,
                        .errors = o.errors,
                        .httpMethod = o.httpMethod,
                        .urlTemplate = o.urlTemplate,
                        .dispatch = o.dispatch,
                        .successCode = o.successCode,
                        .otherActions = o.otherActions,
                        .call = {}};
}

// The REST mapping of one operation: how the skeleton reads its requests
// and how a REST client writes them. (A table's plain operation that takes
// other "action" words gets "action" as its dispatch on the served side
// only.)
quarn::protocol::OperationRestMetadata RestMetadataOf(const BoundOperation& op);

// The served interface of a table. Built once at start-up, all but the
// operations' data definitions: those are built at their first use (a call,
// the introspection, Metadata, a REST route's first request), for all the
// interface's operations at once. Afterwards only read, by any number of
// requests at once.
class ApiInterface final : public quarn::core::DualInterface {
 public:
  ApiInterface(std::string name, std::string identifier, std::vector<BoundOperation> operations);

  const quarn::core::InterfaceDefinition& Definition() const override { return interfaceDefinition_; }
  quarn::core::InterfaceIdentifier Identifier() const override {
    return quarn::core::InterfaceIdentifier(interfaceName_);
  }
  // By operation key ("check$task"); null when there is none or when its
  // definition could not be built.
  quarn::core::MethodDefinitionPtr GetMethodDefinition(const quarn::core::MethodIdentifier& methodId) const override;
  quarn::core::MethodResultPtr Invoke(const quarn::core::ExecutionContextPtr& ec,
                                      const quarn::core::MethodIdentifier& methodId,
                                      const quarn::data::DataValuePtr& input) override;
  // The operations with a dispatch word first, then the others, each in
  // table order; then the not-found pair (404 also for a wrong method).
  void RegisterRoutesHandlers(quarn::protocol::rest::Router& router, const quarn::core::APIProviderPtr& provider,
                              const quarn::protocol::rest::AppCtxBuilders& appCtxBuilders,
                              const quarn::protocol::rest::SecCtxBuilders& secCtxBuilders,
                              const quarn::protocol::rest::RequestHandlerOptions& options) override;

  // By operation key; null when there is no such operation.
  const quarn::protocol::OperationMetadata* Metadata(const std::string& key) const;
  // "MigrationUpgradeApiInterface".
  const std::string& RecordName() const { return recordName_; }

 private:
  quarn::core::MethodResultPtr Run(const BoundOperation& op, quarn::core::ExecutionContext& ec,
                                   const quarn::core::MethodIdentifier& methodId, const quarn::data::DataValuePtr& input);
  quarn::core::MethodResultPtr ErrorResult(const quarn::data::ErrorDefinitionPtr& def,
                                           const std::vector<zelc::Error>& errs, std::string_view text) const;

  // The operations, their metadata and definitions, shared with the REST
  // routes' handlers.
  struct Operations;

  std::string recordName_;
  std::string interfaceName_;
  quarn::core::InterfaceDefinition interfaceDefinition_;
  std::map<std::string, quarn::core::MethodIdentifier> methodIdentifiers_;
  std::shared_ptr<Operations> ops_;
};

using ApiInterfacePtr = std::shared_ptr<ApiInterface>;

template <class P>
ApiInterfacePtr NewApiInterface(Table<P> table, std::shared_ptr<P> impl) {
  std::vector<BoundOperation> ops;
  for (auto& o : table.operations) {
    BoundOperation b = Describe(o);
    b.call = [impl, call = std::move(o.call), in = b.inputs](const quarn::bindings::StructValueExtractor& x,
                                                               quarn::core::ExecutionContext& ec,
                                                               const std::function<void()>& before) {
      return call(*impl, x, in, ec, before);
    };
    ops.push_back(std::move(b));
  }
  return std::make_shared<ApiInterface>(std::move(table.name), std::move(table.identifier), std::move(ops));
}

// The "operation-input" structure of a list of inputs.
std::shared_ptr<const quarn::bindings::StructType> InputType(const std::vector<Input>& inputs);

}  // namespace zelc::quarnapi::skeleton
