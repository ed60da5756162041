#include "server/quarn/skeleton/skeleton.h"

#include <fmt/core.h>

#include <exception>
#include <map>
#include <mutex>

#include "quarnrt/bindings/error_values.h"
#include "quarnrt/bindings/type_converter.h"
#include "quarnrt/common/std_errors.h"
#include "quarnrt/log/logger.h"
#include "quarnrt/protocol/server/rest/utils.h"

namespace zelc::quarnapi::skeleton {

namespace core = quarn::core;
namespace data = quarn::data;
namespace rest = quarn::protocol::rest;
using namespace quarn::bindings;
using quarn::protocol::OperationMetadata;
using quarn::protocol::OperationRestMetadata;

DeclaredError Unauthorized() { return {"unauthorized", "Unauthorized", 403, &quarn::common::Unauthorized::Type__}; }
DeclaredError Unauthenticated() {
  return {"unauthenticated", "Unauthenticated", 401, &quarn::common::Unauthenticated::Type__};
}
DeclaredError NotAllowedInCurrentState() {
  return {"not_allowed_in_current_state", "NotAllowedInCurrentState", 400,
          &quarn::common::NotAllowedInCurrentState::Type__};
}
DeclaredError InvalidArgument() {
  return {"invalid_argument", "InvalidArgument", 400, &quarn::common::InvalidArgument::Type__};
}
DeclaredError AlreadyExists() {
  return {"already_exists", "AlreadyExists", 400, &quarn::common::AlreadyExists::Type__};
}
DeclaredError NotFound() { return {"not_found", "NotFound", 404, &quarn::common::NotFound::Type__}; }
DeclaredError ErrorKind() { return {"error", "Error", 500, &quarn::common::Error::Type__}; }
DeclaredError ServiceUnavailable() {
  return {"service_unavailable", "ServiceUnavailable", 503, &quarn::common::ServiceUnavailable::Type__};
}

std::shared_ptr<const StructType> InputType(const std::vector<Input>& inputs) {
  FieldList fields;
  std::map<std::string, std::string> names;
  for (const auto& in : inputs) {
    fields.push_back({in.wire, in.type});
    names[in.wire] = in.native;
  }
  return NewStructType(std::string(data::kOperationInput), std::move(fields), &NativeTypeOf<data::StructValuePtr>(),
                       std::move(names));
}

OperationRestMetadata RestMetadataOf(const BoundOperation& op) {
  OperationRestMetadata r;
  for (const auto& in : op.inputs) {
    r.fields[in.wire] = in.type;
    r.fieldNameMap[in.wire] = in.native;
    if (in.placement == Placement::kBodyField) {
      // A field of the body object: the request handler reads it through
      // the fields, not as a parameter of its own.
      r.bodyFieldsMap[in.wire] = in.wire;
      r.operationConsumes = "application/json";
      continue;
    }
    if (in.placement == Placement::kQueryFields) {
      for (const auto& f : in.queryFields) {
        const std::string path = in.wire + "." + f.field;
        r.paramsTypeMap[path] = f.type;
        r.queryParamsNameMap[path] = f.query;
      }
      continue;
    }
    r.paramsTypeMap[in.wire] = in.type;
    if (in.placement == Placement::kQuery) r.queryParamsNameMap[in.wire] = in.wire;
    if (in.placement == Placement::kPath) r.pathParamsNameMap[in.wire] = in.wire;
    if (in.placement == Placement::kBody) {
      r.bodyParamActualName = in.wire;
      r.operationConsumes = "application/json";
    }
  }
  if (!op.dispatch.empty()) r.dispatchParam = "action=" + op.dispatch;
  r.httpMethod = op.httpMethod;
  r.urlTemplate = op.urlTemplate;
  r.successCode = op.successCode;
  for (const auto& e : op.errors) {
    r.errorCodeMap[e.Identifier()] = e.status;
    if (e.kind == "unauthorized" || e.kind == "unauthenticated") {
      r.errorHeadersNameMap[e.Identifier()] = {{"challenge", "WWW-Authenticate"}};
    }
  }
  return r;
}

namespace {

// A declared error's definition: the same few error types are declared by
// nearly every operation of every interface, so each is converted once.
quarn::l10n::MessagesOr<data::DataDefinitionPtr> DeclaredErrorDefinition(BindingTypePtr (*type)()) {
  if (!type) return ConvertToDataDefinition(BindingTypePtr());
  static std::mutex mu;
  static std::map<BindingTypePtr (*)(), quarn::l10n::MessagesOr<data::DataDefinitionPtr>> converted;
  std::lock_guard l(mu);
  auto it = converted.find(type);
  if (it == converted.end()) it = converted.emplace(type, ConvertToDataDefinition(type())).first;
  return it->second;
}

// Null, after one logged line, when a part does not convert.
core::MethodDefinitionPtr BuildDefinition(const std::string& record, const std::string& iface,
                                          const BoundOperation& op, const BindingTypePtr& input) {
  const std::string prefix = fmt::format("Error in ConvertToDataDefinition for {}.{}", record, op.invokeName);
  auto in = ConvertToDataDefinition(input);
  if (!in) {
    quarn::log::Errorf("{} method's input - {}", prefix, QUARNerrorsToError(in.error()).Text());
    return nullptr;
  }
  auto out = ConvertToDataDefinition(op.output);
  if (!out) {
    quarn::log::Errorf("{} method's output - {}", prefix, QUARNerrorsToError(out.error()).Text());
    return nullptr;
  }
  std::vector<data::ErrorDefinitionPtr> defs;
  for (const auto& e : op.errors) {
    auto d = DeclaredErrorDefinition(e.type);
    auto ed = d ? std::dynamic_pointer_cast<const data::ErrorDefinition>(*d) : nullptr;
    if (!ed) {
      quarn::log::Errorf("{} method's quarnStdErrors_.{} error - {}", prefix, e.typeName,
                  d ? std::string("not an error definition") : QUARNerrorsToError(d.error()).Text());
      return nullptr;
    }
    defs.push_back(std::move(ed));
  }
  return std::make_shared<const core::MethodDefinition>(core::NewMethodDefinition(iface, op.wire, *in, *out, defs));
}

}  // namespace

struct ApiInterface::Operations {
  std::string recordName, interfaceName;
  std::vector<BoundOperation> list;
  // By operation key; each method definition is set by Define.
  std::map<std::string, OperationMetadata> metadata;
  std::map<std::string, core::MethodDefinitionPtr> definitions;
  std::once_flag defined;

  // Builds the method definitions, once; a reader of a method definition
  // calls it first. (Nothing else of the metadata changes.)
  void Define() {
    std::call_once(defined, [this] {
      for (const auto& op : list) {
        OperationMetadata& md = metadata.at(op.Key());
        auto def = BuildDefinition(recordName, interfaceName, op, md.inputType);
        if (!def) continue;
        md.methodDefinition = *def;
        definitions[op.Key()] = std::move(def);
      }
    });
  }
};

ApiInterface::ApiInterface(std::string name, std::string identifier, std::vector<BoundOperation> operations)
    : recordName_(std::move(name) + "ApiInterface"), interfaceName_(std::move(identifier)),
      ops_(std::make_shared<Operations>()) {
  ops_->recordName = recordName_;
  ops_->interfaceName = interfaceName_;
  ops_->list = std::move(operations);
  const std::vector<BoundOperation>& list = ops_->list;
  std::vector<core::MethodIdentifier> ids;
  for (const auto& op : list) {
    methodIdentifiers_[op.Key()] = core::NewMethodIdentifier(interfaceName_, op.Key());
    ids.push_back(methodIdentifiers_[op.Key()]);
  }
  interfaceDefinition_ = core::NewInterfaceDefinition(core::InterfaceIdentifier(interfaceName_), ids);
  for (const auto& op : list) {
    OperationMetadata md;
    md.inputType = InputType(op.inputs);
    md.outputType = op.output;
    for (const auto& e : op.errors) md.errorBindingMap[e.Identifier()] = e.type ? e.type() : nullptr;
    md.restMetadata = RestMetadataOf(op);
    // A plain operation takes the requests on its method and path that no
    // "action" route of a sibling took: the key is then no parameter of it.
    for (const auto& other : list) {
      if (op.otherActions && op.dispatch.empty() && !other.dispatch.empty() && other.httpMethod == op.httpMethod &&
          other.urlTemplate == op.urlTemplate) {
        md.restMetadata.dispatchParam = "action";
      }
    }
    ops_->metadata[op.Key()] = std::move(md);
  }
}

core::MethodDefinitionPtr ApiInterface::GetMethodDefinition(const core::MethodIdentifier& methodId) const {
  ops_->Define();
  auto it = ops_->definitions.find(methodId.Name());
  return it == ops_->definitions.end() ? nullptr : it->second;
}

const OperationMetadata* ApiInterface::Metadata(const std::string& key) const {
  ops_->Define();
  auto it = ops_->metadata.find(key);
  return it == ops_->metadata.end() ? nullptr : &it->second;
}

core::MethodResultPtr ApiInterface::ErrorResult(const data::ErrorDefinitionPtr& def,
                                                const std::vector<zelc::Error>& errs, std::string_view text) const {
  quarn::log::Error(text);
  return core::NewErrorResult(CreateErrorValueFromMessages(def, errs));
}

core::MethodResultPtr ApiInterface::Invoke(const core::ExecutionContextPtr& ec, const core::MethodIdentifier& methodId,
                                           const data::DataValuePtr& input) {
  for (const auto& op : ops_->list) {
    if (op.Key() == methodId.Name()) return Run(op, *ec, methodId, input);
  }
  return ErrorResult(InternalServerErrorDefinition(), {}, "Invalid method call");
}

core::MethodResultPtr ApiInterface::Run(const BoundOperation& op, core::ExecutionContext& ec,
                                        const core::MethodIdentifier& methodId, const data::DataValuePtr& input) {
  auto check = core::ValidateServerBindings(ec, core::ServerBindingInfo{methodId.Name(), false, op.task});
  if (!check.accepted) return check.result;
  // Its parts that Define leaves as they are.
  const OperationMetadata& md = ops_->metadata.at(op.Key());

  StructValueExtractor x(std::static_pointer_cast<const StructType>(md.inputType),
                         data::dynamic_pointer_cast<data::StructValue>(input), TypeConverter());
  auto beforeCall = [&] {
    if (!op.task) return;
    // The provider starts the task from what this says.
    ec.WithContext(core::WithTaskInvocationContext(
        ec.GetContext(), core::TaskInvocationContext{methodId.GetInterfaceIdentifier().Name(), op.wire, op.taskResult}));
  };
  Outcome out;
  // A provider that throws (a library call it did not guard, an absent
  // value it read) must not take the process down: the caller gets the
  // internal-server error, the log the reason.
  try {
    out = op.call(x, ec, beforeCall);
  } catch (const std::exception& e) {
    quarn::log::Errorf("{}.{}: the provider failed: {}", recordName_, op.invokeName, e.what());
    return ErrorResult(InternalServerErrorDefinition(), {}, "Invalid error returned by server");
  } catch (...) {
    quarn::log::Errorf("{}.{}: the provider failed", recordName_, op.invokeName);
    return ErrorResult(InternalServerErrorDefinition(), {}, "Invalid error returned by server");
  }
  if (!out.inputErrors.empty()) {
    quarn::log::Error("Invalid input");
    return core::NewErrorResult(CreateErrorValueFromMessages(InvalidArgumentDefinition(), out.inputErrors));
  }
  if (out.error) {
    const zelc::Error& err = *out.error;
    auto it = md.errorBindingMap.find(err.Text());
    if (it == md.errorBindingMap.end()) {
      // The caller sees an internal-server error; the log keeps what it was.
      quarn::log::Errorf("{}.{}: {}", recordName_, op.invokeName, err.Text());
      return ErrorResult(InternalServerErrorDefinition(), {err}, "Invalid error returned by server");
    }
    const auto* p = err.Payload<StructurePayload>();
    if (p == nullptr || !p->record) return ErrorResult(InternalServerErrorDefinition(), {}, "Invalid error");
    auto dv = p->record->GetDataValue__();
    if (!dv) {
      quarn::log::Error("Invalid error");
      return core::NewErrorResult(CreateErrorValueFromMessages(InternalServerErrorDefinition(), dv.error()));
    }
    auto ev = data::dynamic_pointer_cast<data::ErrorValue>(*dv);
    if (!ev || ev->Name() != it->first) return ErrorResult(InternalServerErrorDefinition(), {}, "Invalid error");
    return core::NewErrorResult(ev);
  }
  if (op.task) {
    const auto* id = out.type == &NativeTypeOf<std::string>() ? static_cast<const std::string*>(out.value.get()) : nullptr;
    if (id == nullptr) return ErrorResult(InternalServerErrorDefinition(), {}, "Invalid output");
    return core::NewDataResult(data::NewStringValue(*id));
  }
  auto dv = TypeConverter().ConvertToQuarn(NativeRef{out.type, out.value.get()}, md.outputType);
  if (!dv) {
    quarn::log::Error("Invalid output");
    return core::NewErrorResult(CreateErrorValueFromMessages(InternalServerErrorDefinition(), dv.error()));
  }
  return core::NewDataResult(std::move(*dv));
}

void ApiInterface::RegisterRoutesHandlers(rest::Router& router, const core::APIProviderPtr& provider,
                                          const rest::AppCtxBuilders& appCtxBuilders,
                                          const rest::SecCtxBuilders& secCtxBuilders,
                                          const rest::RequestHandlerOptions& options) {
  std::vector<rest::RequestHandlerOption> opts = options.options;
  opts.push_back(rest::WithApplicationContextBuilders(appCtxBuilders));
  opts.push_back(rest::WithSecurityContextBuilders(secCtxBuilders));
  // The router takes the first route that matches: the routes with a
  // dispatch word go before the plain ones on the same method and path.
  for (bool dispatched : {true, false}) {
    for (const auto& op : ops_->list) {
      if (op.dispatch.empty() == dispatched) continue;
      const OperationMetadata& md = ops_->metadata.at(op.Key());
      rest::Route& route = router.AddRoute();
      route.Methods({md.restMetadata.httpMethod}).Path(md.restMetadata.urlTemplate);
      const std::string action = op.dispatch;
      const bool task = op.task;
      // "action" exactly once and exactly the word; "tvk-task=true" only on
      // a task operation's route, so that a plain operation asked for as a
      // task finds no route.
      route.Matcher([action, task](const rest::Request& r, const rest::RouteMatch&) {
        auto q = rest::ParseQUARNQuery(r.rawQuery);
        if (!action.empty()) {
          auto it = q.values.find("action");
          if (it == q.values.end() || it->second.size() != 1 || !it->second.front() || *it->second.front() != action) {
            return false;
          }
        }
        if (!task) {
          auto it = q.values.find("tvk-task");
          if (it != q.values.end()) {
            for (const auto& v : it->second)
              if (v && *v == "true") return false;
          }
        }
        return true;
      });
      if (task) route.Queries({"tvk-task", "true"});
      // The request handler carries the whole metadata, the method
      // definition too: it is made at the route's first request.
      struct Lazy {
        std::once_flag made;
        std::shared_ptr<const rest::RequestHandler> handler;
      };
      auto lazy = std::make_shared<Lazy>();
      route.Handler(rest::RouteHandler([lazy, ops = ops_, key = op.Key(), provider, opts](
                                           rest::ResponseWriter& w, const rest::Request& r, const rest::RouteMatch& m) {
        std::call_once(lazy->made, [&] {
          ops->Define();
          auto h = std::make_shared<rest::RequestHandler>();
          h->nextApiProvider = provider;
          h->opMetadata = ops->metadata.at(key);
          for (const auto& o : opts) o(*h);
          lazy->handler = std::move(h);
        });
        lazy->handler->ServeHTTP(w, r, m);
      }));
    }
  }
  router.AddNotFoundHandler(rest::NotFoundHandler);
  router.AddMethodNotAllowedHandler(rest::NotFoundHandler);
}

}  // namespace zelc::quarnapi::skeleton
