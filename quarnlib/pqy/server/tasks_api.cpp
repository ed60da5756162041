#include "quarnlib/pqy/server/tasks_api.h"

#include <fmt/core.h>

#include <map>
#include <mutex>
#include <utility>

#include "quarnrt/bindings/error_values.h"
#include "quarnrt/bindings/struct_value_builder.h"
#include "quarnrt/bindings/type_converter.h"
#include "quarnrt/common/std_errors.h"
#include "quarnrt/log/logger.h"
#include "quarnrt/protocol/server/rest/request_handler.h"

namespace quarn::pqy::server {

using namespace quarn::bindings;
using protocol::OperationMetadata;
using protocol::OperationRestMetadata;

namespace {

constexpr const char* kInputName = "operation-input";
constexpr const char* kUnauthenticated = "com.tarvik.quarn.std.errors.unauthenticated";

std::string StdName(const char* shortName) { return std::string(kStdErrorPrefix) + shortName; }

struct DeclaredError {
  const char* shortName;  // "not_found"
  const char* typeName;   // "NotFound", as logs name it
  int status;             // REST status
  // The standard error's binding type, the one StandardErrorBindings() holds
  // under its name; asked of the type itself, so that the start does not
  // build all the standard errors' types for the few the tasks declare.
  BindingTypePtr (*type)();
};

const std::vector<DeclaredError>& GetErrors() {
  static const std::vector<DeclaredError> e = {
      {"error", "Error", 500, &common::Error::Type__},
      {"not_found", "NotFound", 404, &common::NotFound::Type__},
      {"resource_inaccessible", "ResourceInaccessible", 500, &common::ResourceInaccessible::Type__},
      {"service_unavailable", "ServiceUnavailable", 503, &common::ServiceUnavailable::Type__},
      {"unauthenticated", "Unauthenticated", 401, &common::Unauthenticated::Type__},
      {"unauthorized", "Unauthorized", 403, &common::Unauthorized::Type__},
  };
  return e;
}
const std::vector<DeclaredError>& ListErrors() {
  static const std::vector<DeclaredError> e = {
      {"invalid_argument", "InvalidArgument", 400, &common::InvalidArgument::Type__},
      {"resource_inaccessible", "ResourceInaccessible", 500, &common::ResourceInaccessible::Type__},
      {"service_unavailable", "ServiceUnavailable", 503, &common::ServiceUnavailable::Type__},
      {"unauthenticated", "Unauthenticated", 401, &common::Unauthenticated::Type__},
      {"unauthorized", "Unauthorized", 403, &common::Unauthorized::Type__},
  };
  return e;
}
const std::vector<DeclaredError>& CancelErrors() {
  static const std::vector<DeclaredError> e = {
      {"error", "Error", 500, &common::Error::Type__},
      {"not_allowed_in_current_state", "NotAllowedInCurrentState", 400, &common::NotAllowedInCurrentState::Type__},
      {"not_found", "NotFound", 404, &common::NotFound::Type__},
      {"resource_inaccessible", "ResourceInaccessible", 500, &common::ResourceInaccessible::Type__},
      {"service_unavailable", "ServiceUnavailable", 503, &common::ServiceUnavailable::Type__},
      {"unauthenticated", "Unauthenticated", 401, &common::Unauthenticated::Type__},
      {"unauthorized", "Unauthorized", 403, &common::Unauthorized::Type__},
      {"unsupported", "Unsupported", 400, &common::Unsupported::Type__},
  };
  return e;
}

const std::vector<DeclaredError>& ErrorsOf(const std::string& op) {
  return op == kGetOperation ? GetErrors() : op == kListOperation ? ListErrors() : CancelErrors();
}

// The data definition of a declared error, converted once per process: the
// three operations share most of their errors, and the types never change.
MessagesOr<data::DataDefinitionPtr> ErrorDefinitionOf(const DeclaredError& e) {
  static std::mutex mu;
  static std::map<std::string, data::DataDefinitionPtr, std::less<>> done;
  {
    std::lock_guard l(mu);
    if (auto it = done.find(e.shortName); it != done.end()) return it->second;
  }
  auto d = ConvertToDataDefinition(e.type());
  if (d) {
    std::lock_guard l(mu);
    done.emplace(e.shortName, *d);
  }
  return d;
}

BindingTypePtr TaskIdType() { return NewIdType({std::string(task::kTaskResourceType)}); }

std::shared_ptr<const StructType> InputType(FieldList fields, std::map<std::string, std::string> names) {
  return NewStructType(kInputName, std::move(fields), &NativeTypeOf<data::StructValuePtr>(), std::move(names));
}

void FillFields(OperationRestMetadata& r, const StructType& input) {
  for (const auto& f : input.Fields()) {
    r.fields[f.name] = f.type;
    r.fieldNameMap[f.name] = f.nativeName;
  }
}

void FillErrors(OperationRestMetadata& r, const std::vector<DeclaredError>& errs) {
  for (const auto& e : errs) r.errorCodeMap[StdName(e.shortName)] = e.status;
  r.errorHeadersNameMap[kUnauthenticated] = {{"challenge", "WWW-Authenticate"}};
}

// Null, after one logged line, when a part does not convert.
core::MethodDefinitionPtr BuildDefinition(const std::string& iface, const std::string& op, const BindingTypePtr& input,
                                          const BindingTypePtr& output, const std::vector<DeclaredError>& errs) {
  auto in = ConvertToDataDefinition(input);
  if (!in) {
    log::Errorf("Error in ConvertToDataDefinition for TasksApiInterface.{} method's input - {}", op,
                QUARNerrorsToError(in.error()).Text());
    return nullptr;
  }
  auto out = ConvertToDataDefinition(output);
  if (!out) {
    log::Errorf("Error in ConvertToDataDefinition for TasksApiInterface.{} method's output - {}", op,
                QUARNerrorsToError(out.error()).Text());
    return nullptr;
  }
  std::vector<data::ErrorDefinitionPtr> defs;
  for (const auto& e : errs) {
    auto d = ErrorDefinitionOf(e);
    auto ed = d ? std::dynamic_pointer_cast<const data::ErrorDefinition>(*d) : nullptr;
    if (!ed) {
      log::Errorf("Error in ConvertToDataDefinition for TasksApiInterface.{} method's quarnStdErrors_.{} error - {}", op,
                  e.typeName, d ? std::string() : QUARNerrorsToError(d.error()).Text());
      return nullptr;
    }
    defs.push_back(std::move(ed));
  }
  return std::make_shared<const core::MethodDefinition>(core::NewMethodDefinition(iface, op, *in, *out, defs));
}

// All but the method definition, which Operations::Define adds.
OperationMetadata BuildMetadata(std::shared_ptr<const StructType> input, BindingTypePtr output,
                                const std::vector<DeclaredError>& errs, OperationRestMetadata rest) {
  OperationMetadata md;
  md.inputType = std::move(input);
  md.outputType = std::move(output);
  for (const auto& e : errs) md.errorBindingMap[StdName(e.shortName)] = e.type();
  md.restMetadata = std::move(rest);
  return md;
}

core::MethodResultPtr ErrorResult(const data::ErrorDefinitionPtr& def, const std::vector<zelc::Error>& errs,
                                  std::string_view logText) {
  log::Error(logText);
  return core::NewErrorResult(CreateErrorValueFromMessages(def, errs));
}

// createTasksErrorInput.
core::MethodResultPtr InputError(const Messages& msgs) {
  log::Error("Invalid input");
  return core::NewErrorResult(CreateErrorValueFromMessages(InvalidArgumentDefinition(), msgs));
}

// A provider's error as the operation reports it.
core::MethodResultPtr ProviderError(const OperationMetadata& md, const zelc::Error& err) {
  auto it = md.errorBindingMap.find(err.Text());
  if (it == md.errorBindingMap.end()) {
    return ErrorResult(InternalServerErrorDefinition(), {err}, "Invalid error returned by server");
  }
  const auto* p = err.Payload<StructurePayload>();
  if (p == nullptr || !p->record) {
    return ErrorResult(InternalServerErrorDefinition(), {}, "Invalid error");
  }
  auto dv = p->record->GetDataValue__();
  if (!dv) {
    log::Error("Invalid error");
    return core::NewErrorResult(CreateErrorValueFromMessages(InternalServerErrorDefinition(), dv.error()));
  }
  auto ev = dynamic_pointer_cast<data::ErrorValue>(*dv);
  if (!ev || ev->Name() != it->first) return ErrorResult(InternalServerErrorDefinition(), {}, "Invalid error");
  return core::NewErrorResult(ev);
}

core::MethodResultPtr OutputResult(MessagesOr<data::DataValuePtr> out) {
  if (!out) {
    log::Error("Invalid output");
    return core::NewErrorResult(CreateErrorValueFromMessages(InternalServerErrorDefinition(), out.error()));
  }
  return core::NewDataResult(std::move(*out));
}

}  // namespace

std::shared_ptr<const StructType> tasksGetInputType() {
  return InputType({{"task", TaskIdType()}, {"spec", NewOptionalType(NewReferenceType(&TasksGetSpecBindingType))}},
                   {{"task", "Task"}, {"spec", "Spec"}});
}

std::shared_ptr<const StructType> tasksListInputType() {
  return InputType({{"filter_spec", NewOptionalType(NewReferenceType(&TasksFilterSpecBindingType))},
                    {"result_spec", NewOptionalType(NewReferenceType(&TasksGetSpecBindingType))}},
                   {{"filter_spec", "FilterSpec"}, {"result_spec", "ResultSpec"}});
}

std::shared_ptr<const StructType> tasksCancelInputType() {
  return InputType({{"task", TaskIdType()}}, {{"task", "Task"}});
}

OperationRestMetadata tasksGetRestMetadata() {
  OperationRestMetadata r;
  FillFields(r, *tasksGetInputType());
  r.paramsTypeMap = {{"task", TaskIdType()},
                     {"spec.exclude_result", NewOptionalType(NewBooleanType())},
                     {"spec.return_all", NewOptionalType(NewBooleanType())}};
  r.pathParamsNameMap = {{"task", "task"}};
  r.queryParamsNameMap = {{"spec.exclude_result", "exclude_result"}, {"spec.return_all", "return_all"}};
  r.httpMethod = "GET";
  r.urlTemplate = "/pqy/tasks/{task}";
  r.successCode = 200;
  FillErrors(r, GetErrors());
  return r;
}

OperationRestMetadata tasksListRestMetadata() {
  OperationRestMetadata r;
  FillFields(r, *tasksListInputType());
  r.bodyFieldsMap = {{"filter_spec", "filter_spec"}, {"result_spec", "result_spec"}};
  r.dispatchParam = "action=list";
  r.httpMethod = "POST";
  r.urlTemplate = "/pqy/tasks";
  r.operationConsumes = "application/json";
  r.successCode = 200;
  FillErrors(r, ListErrors());
  return r;
}

OperationRestMetadata tasksCancelRestMetadata() {
  OperationRestMetadata r;
  FillFields(r, *tasksCancelInputType());
  r.paramsTypeMap = {{"task", TaskIdType()}};
  r.pathParamsNameMap = {{"task", "task"}};
  r.dispatchParam = "action=cancel";
  r.httpMethod = "POST";
  r.urlTemplate = "/pqy/tasks/{task}";
  r.successCode = 204;
  FillErrors(r, CancelErrors());
  return r;
}

struct TasksApiInterface::Operations {
  std::string interfaceName;
  // In the order the definitions are built: get, list, cancel.
  std::vector<std::string> order;
  std::map<std::string, OperationMetadata> metadata;
  std::map<std::string, core::MethodDefinitionPtr> definitions;
  std::once_flag defined;

  // Builds the method definitions, once; a reader of one calls it first.
  // Nothing else of the metadata changes.
  void Define() {
    std::call_once(defined, [this] {
      for (const auto& op : order) {
        OperationMetadata& md = metadata.at(op);
        auto def = BuildDefinition(interfaceName, op, md.inputType, md.outputType, ErrorsOf(op));
        if (!def) continue;
        md.methodDefinition = *def;
        definitions[op] = std::move(def);
      }
    });
  }
};

TasksApiInterface::TasksApiInterface(std::shared_ptr<TasksProvider> impl)
    : interfaceName_(kTasksInterface), ops_(std::make_shared<Operations>()), impl_(std::move(impl)) {
  ops_->interfaceName = interfaceName_;
  std::vector<core::MethodIdentifier> ids;
  for (const char* op : {kGetOperation, kListOperation, kCancelOperation}) {
    methodIdentifiers_[op] = core::NewMethodIdentifier(interfaceName_, op);
    ids.push_back(methodIdentifiers_[op]);
  }
  interfaceDefinition_ = core::NewInterfaceDefinition(core::InterfaceIdentifier(interfaceName_), ids);

  auto add = [&](const char* op, std::shared_ptr<const StructType> in, BindingTypePtr out,
                 const std::vector<DeclaredError>& errs, OperationRestMetadata rest) {
    ops_->order.emplace_back(op);
    ops_->metadata[op] = BuildMetadata(std::move(in), std::move(out), errs, std::move(rest));
  };
  add(kGetOperation, tasksGetInputType(), NewReferenceType(&task::InfoBindingType), GetErrors(), tasksGetRestMetadata());
  add(kListOperation, tasksListInputType(),
      NewMapType(TaskIdType(), NewReferenceType(&task::InfoBindingType),
                 &NativeTypeOf<std::map<std::string, task::Info>>()),
      ListErrors(), tasksListRestMetadata());
  add(kCancelOperation, tasksCancelInputType(), NewVoidType(), CancelErrors(), tasksCancelRestMetadata());
}

std::shared_ptr<TasksApiInterface> NewTasksApiInterface(std::shared_ptr<TasksProvider> provider) {
  return std::make_shared<TasksApiInterface>(std::move(provider));
}

core::MethodDefinitionPtr TasksApiInterface::GetMethodDefinition(const core::MethodIdentifier& methodId) const {
  ops_->Define();
  auto it = ops_->definitions.find(methodId.Name());
  return it == ops_->definitions.end() ? nullptr : it->second;
}

const OperationMetadata* TasksApiInterface::Metadata(const std::string& operation) const {
  ops_->Define();
  if (!ops_->definitions.count(operation)) return nullptr;
  auto it = ops_->metadata.find(operation);
  return it == ops_->metadata.end() ? nullptr : &it->second;
}

core::MethodResultPtr TasksApiInterface::Invoke(const core::ExecutionContextPtr& ec,
                                                const core::MethodIdentifier& methodId,
                                                const data::DataValuePtr& input) {
  const std::string& op = methodId.Name();
  if (op != kGetOperation && op != kListOperation && op != kCancelOperation) {
    log::Error("Invalid method call");
    return core::NewErrorResult(CreateErrorValueFromMessages(InternalServerErrorDefinition(), Messages{}));
  }
  auto check = core::ValidateServerBindings(*ec, core::ServerBindingInfo{op, false, false});
  if (!check.accepted) return check.result;
  // Its parts that Define leaves as they are.
  const OperationMetadata& md = ops_->metadata.at(op);
  auto in = dynamic_pointer_cast<data::StructValue>(input);
  if (op == kGetOperation) return RunGet(*ec, md, in);
  if (op == kListOperation) return RunList(*ec, md, in);
  return RunCancel(*ec, md, in);
}

core::MethodResultPtr TasksApiInterface::RunGet(core::ExecutionContext& ec, const OperationMetadata& md,
                                                const data::StructValuePtr& input) {
  StructValueExtractor x(std::static_pointer_cast<const StructType>(md.inputType), input, TypeConverter());
  auto task = x.ExtractValue<std::string>("task");
  if (!task) return InputError(task.error());
  auto spec = x.ExtractValue<std::optional<TasksGetSpec>>("spec");
  if (!spec) return InputError(spec.error());
  auto info = impl_->Get(*task, *spec, ec);
  if (!info) return ProviderError(md, info.error());
  return OutputResult(TypeConverter().ToQuarn(*info, md.outputType));
}

core::MethodResultPtr TasksApiInterface::RunList(core::ExecutionContext& ec, const OperationMetadata& md,
                                                 const data::StructValuePtr& input) {
  StructValueExtractor x(std::static_pointer_cast<const StructType>(md.inputType), input, TypeConverter());
  auto filter = x.ExtractValue<std::optional<TasksFilterSpec>>("filter_spec");
  if (!filter) return InputError(filter.error());
  auto spec = x.ExtractValue<std::optional<TasksGetSpec>>("result_spec");
  if (!spec) return InputError(spec.error());
  if (auto answer = HeldList(ec, *filter, *spec)) return core::NewDataResult(std::move(answer));
  auto tasks = impl_->List(*filter, *spec, ec);
  if (!tasks) return ProviderError(md, tasks.error());
  return OutputResult(TypeConverter().ToQuarn(*tasks, md.outputType));
}

data::DataValuePtr TasksApiInterface::HeldList(core::ExecutionContext& ec, const std::optional<TasksFilterSpec>& filter,
                                               const std::optional<TasksGetSpec>& spec) {
  // The answer's own nodes in one arena; the records are the provider's.
  data::ValueArena arena;
  auto held = impl_->ListValues(filter, spec, ec);
  if (!held) return nullptr;
  // The form the converter gives the list's map type: entries in key order.
  auto list = data::NewListValue();
  list->MarkAsMap();
  list->Reserve(held->size());
  for (auto& entry : *held) list->Add(std::move(entry));
  return list;
}

core::MethodResultPtr TasksApiInterface::RunCancel(core::ExecutionContext& ec, const OperationMetadata& md,
                                                   const data::StructValuePtr& input) {
  StructValueExtractor x(std::static_pointer_cast<const StructType>(md.inputType), input, TypeConverter());
  auto task = x.ExtractValue<std::string>("task");
  if (!task) return InputError(task.error());
  if (auto st = impl_->Cancel(*task, ec); !st) return ProviderError(md, st.error());
  return core::NewDataResult(data::NewVoidValue());
}

void TasksApiInterface::RegisterRoutesHandlers(
    protocol::rest::Router& router, const core::APIProviderPtr& provider,
    const std::vector<std::shared_ptr<protocol::rest::ApplicationContextBuilder>>& appCtxBuilders,
    const std::vector<std::shared_ptr<protocol::rest::SecurityContextBuilder>>& secCtxBuilders,
    const protocol::rest::RequestHandlerOptions& options) {
  std::vector<protocol::rest::RestOperation> ops;
  // The routes now, their handlers with the method definition at their
  // first request.
  auto op = [&](const char* name, const char* action) {
    ops.push_back({ops_->metadata.at(name), action, false, [o = ops_, key = std::string(name)] {
                     o->Define();
                     return o->metadata.at(key);
                   }});
  };
  op(kListOperation, "list");
  op(kCancelOperation, "cancel");
  op(kGetOperation, "");
  protocol::rest::RegisterRestOperations(router, provider, ops, appCtxBuilders, secCtxBuilders, options);
}

}  // namespace quarn::pqy::server
