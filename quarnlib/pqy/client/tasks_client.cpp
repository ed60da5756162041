#include "quarnlib/pqy/client/tasks_client.h"

#include "quarnlib/pqy/server/tasks_api.h"
#include "quarnlib/quarn/std/errors/errors.h"
#include "quarnrt/bindings/error_values.h"
#include "quarnrt/bindings/struct_value_builder.h"
#include "quarnrt/l10n/error.h"
#include "quarnrt/protocol/client/internal/transport.h"

namespace quarn::pqy::client {

namespace {

using zelc::Fail;

class tasksClient final : public TasksClient {
 public:
  explicit tasksClient(protocol::client::ConnectorPtr c)
      : connector_(std::move(c)),
        interfaceDefinition_(core::NewInterfaceDefinition(
            core::InterfaceIdentifier(std::string(kTasksInterface)),
            {core::NewMethodIdentifier(std::string(kTasksInterface), server::kGetOperation),
             core::NewMethodIdentifier(std::string(kTasksInterface), server::kListOperation),
             core::NewMethodIdentifier(std::string(kTasksInterface), server::kCancelOperation)})) {}

  zelc::Status Cancel(const std::string& task) override {
    auto r = Call(server::kCancelOperation, server::tasksCancelRestMetadata(), [&](bindings::StructValueBuilder& b) {
      b.AddStructField("Task", task);
    }, server::tasksCancelInputType());
    if (!r) return Fail(r.error());
    return zelc::Ok();
  }

  zelc::Result<task::Info> Get(const std::string& task, const std::optional<TasksGetSpec>& spec) override {
    auto r = Call(server::kGetOperation, server::tasksGetRestMetadata(), [&](bindings::StructValueBuilder& b) {
      b.AddStructField("Task", task);
      b.AddStructField("Spec", spec);
    }, server::tasksGetInputType());
    if (!r) return Fail(r.error());
    auto info = connector_->TypeConverter().ToNative<task::Info>(*r, bindings::NewReferenceType(&task::InfoBindingType));
    if (!info) return Fail(bindings::QUARNerrorsToError(info.error()));
    return *info;
  }

  zelc::Result<std::map<std::string, task::Info>> List(const std::optional<TasksFilterSpec>& filter,
                                                      const std::optional<TasksGetSpec>& spec) override {
    auto r = Call(server::kListOperation, server::tasksListRestMetadata(), [&](bindings::StructValueBuilder& b) {
      b.AddStructField("FilterSpec", filter);
      b.AddStructField("ResultSpec", spec);
    }, server::tasksListInputType());
    if (!r) return Fail(r.error());
    auto type = bindings::NewMapType(bindings::NewIdType({std::string(task::kTaskResourceType)}),
                                     bindings::NewReferenceType(&task::InfoBindingType));
    auto m = connector_->TypeConverter().ToNative<std::map<std::string, task::Info>>(*r, type);
    if (!m) return Fail(bindings::QUARNerrorsToError(m.error()));
    return *m;
  }

 private:
  template <class Fill>
  zelc::Result<data::DataValuePtr> Call(const char* operation, protocol::OperationRestMetadata rest, Fill fill,
                                        std::shared_ptr<const bindings::StructType> inputType) {
    auto ec = connector_->NewExecutionContext();
    ec->SetConnectionMetadata(protocol::client::internal::kRESTMetadataKey, std::move(rest));
    ec->SetConnectionMetadata(core::kResponseTypeKey, core::ResponseType{true, false});
    bindings::StructValueBuilder b(std::move(inputType), connector_->TypeConverter());
    fill(b);
    auto input = b.GetStructValue();
    if (!input) return Fail(bindings::QUARNerrorsToError(input.error()));
    auto result = connector_->GetApiProvider()->Invoke(std::string(kTasksInterface), operation, *input, ec);
    if (result->IsSuccess()) return result->Output();
    return Fail(NativeError(result->Error()));
  }

  zelc::Error NativeError(const data::ErrorValuePtr& ev) const {
    if (!ev) return zelc::Error("com.tarvik.quarn.std.errors.internal_server_error");
    const bool known = errorsBindingMap_.count(ev->Name()) || common::StandardErrorBindings().count(ev->Name());
    if (!known) {
      return bindings::QUARNerrorsToError(l10n::Messages{l10n::NewRuntimeErrorNoParam("quarn.bindings.typeconverter.nil.type")});
    }
    if (auto e = standard::errors::StandardErrorFromValue(ev)) return *e;
    return zelc::Error(" cannot convert the error value " + ev->Name());
  }

  protocol::client::ConnectorPtr connector_;
  core::InterfaceDefinition interfaceDefinition_;
  // Consulted before the standard errors; this client adds nothing.
  std::map<std::string, bindings::BindingTypePtr> errorsBindingMap_;
};

}  // namespace

TasksClientPtr NewTasksClient(protocol::client::ConnectorPtr connector) {
  return std::make_shared<tasksClient>(std::move(connector));
}

}  // namespace quarn::pqy::client
