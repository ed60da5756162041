/*
 * Registers interfaces and carries calls to them. Each registration enters the interface in two
 * maps: the provider's own, which Invoke searches, and the introspector's, from which
 * introspection answers. Invoke narrows a call down step by step, and the first step that fails
 * ends it with an error result. What the interface returns is checked in turn and, unless it is a
 * stream, handed back in a new result.
 */
#include "quarnrt/provider/local/local_provider.h"

#include <string_view>

#include "quarnrt/bindings/error_values.h"
#include "quarnrt/l10n/error.h"
#include "quarnrt/log/logger.h"

namespace quarn::provider::local {

namespace {

using data::DataType;

constexpr std::string_view kOperationNotFound = "com.tarvik.quarn.std.errors.operation_not_found";

// The definition decides which error the caller sees, while the id and params make up its message.
core::MethodResultPtr Refuse(const data::ErrorDefinitionPtr& def, std::string_view id, l10n::Params params) {
  return core::NewErrorResult(bindings::CreateErrorValueFromMessageId(def, id, std::move(params)));
}

const data::ErrorDefinitionPtr& OperationNotFoundDefinition() {
  // Built on first use and then shared. C++ initialises a local static once even if several
  // threads arrive together.
  static const data::ErrorDefinitionPtr def = bindings::StdErrorDefinition(kOperationNotFound);
  return def;
}

}  // namespace

zelc::Result<LocalProviderPtr> NewLocalProvider(std::string name, bool loadIntrospection) {
  // Done before the introspector is made, so that both carry the default name.
  if (name.empty()) name = kDefaultProviderName;
  auto introspector = introspection::NewLocalProviderIntrospector(name);
  if (!introspector) return zelc::Fail(introspector.error());
  // The name is moved only now because the introspector needed it first.
  auto p = std::make_shared<LocalProvider>(std::move(name), std::move(*introspector));
  if (loadIntrospection) {
    log::Info("Loading Introspection Services");
    // Goes through the normal registration, so a later interface with one of these names fails as
    // a duplicate.
    if (auto st = p->AddInterfaces(p->Introspector()->GetIntrospectionServices()); !st) {
      return zelc::Fail(st.error());
    }
  }
  return p;
}

zelc::Status LocalProvider::AddInterface(const core::ApiInterfacePtr& iface) {
  if (!iface) return zelc::Fail("interface cannot be nil");
  const std::string name = iface->Identifier().Name();
  if (serviceMap_.count(name) > 0) {
    // Returned to the caller as it stands, trailing space included; the tests compare the whole
    // text.
    std::string msg = "Duplicate interface " + name + " found. Registration failed ";
    log::Error(msg);
    return zelc::Fail(std::move(msg));
  }
  // Both maps are written together and only after the checks, so a refused interface changes
  // neither of them.
  serviceMap_.emplace(name, iface);
  introspector_->ServiceData()[name] = iface;
  log::Info("Registered service " + name);
  return zelc::Ok();
}

zelc::Status LocalProvider::AddInterfaces(const std::vector<core::ApiInterfacePtr>& ifaces) {
  for (const auto& i : ifaces) {
    if (auto st = AddInterface(i); !st) return st;
  }
  return zelc::Ok();
}

// A vector of DualInterfacePtr does not convert to one of ApiInterfacePtr, although each element
// does, hence a loop of its own.
zelc::Status LocalProvider::RegisterInterfaces(const std::vector<core::DualInterfacePtr>& ifaces) {
  for (const auto& i : ifaces) {
    if (auto st = AddInterface(i); !st) return st;
  }
  return zelc::Ok();
}

l10n::Messages CheckReportedError(const core::MethodDefinition& def, const data::ErrorValue& error) {
  // A declared name is not enough, as the fields must fit too: an unknown_person error without its
  // "who" field still yields a message.
  if (auto errDef = def.ErrorDefinition(error.Name())) return errDef->Validate(&error);
  // A task operation's definition carries the method's own name.
  return {l10n::NewRuntimeError("quarn.method.status.errors.invalid",
                                {{"errorName", error.Name()}, {"methodName", def.Identifier().Name()}})};
}

core::MethodResultPtr LocalProvider::Invoke(const std::string& serviceId, const std::string& operationId,
                                            const data::DataValuePtr& input, const core::ExecutionContextPtr& given) {
  // The wire layer always makes one; an in-process caller may not.
  const core::ExecutionContextPtr ec = given ? given : core::NewExecutionContext(nullptr, nullptr);
  log::Debugf("Searching for service {}", log::Bounded{serviceId});
  auto found = serviceMap_.find(serviceId);
  if (found == serviceMap_.end()) {
    return Refuse(OperationNotFoundDefinition(), "quarn.method.input.invalid.interface", {{"serviceId", serviceId}});
  }
  const core::ApiInterfacePtr& iface = found->second;

  log::Debugf("Searching for operation {}", log::Bounded{operationId});
  const core::MethodIdentifier methodId(core::InterfaceIdentifier(serviceId), operationId);
  core::MethodDefinitionPtr def = iface->GetMethodDefinition(methodId);
  if (!def) {
    return Refuse(OperationNotFoundDefinition(), "quarn.method.input.invalid.method", {{"methodId", operationId}});
  }

  log::Debug("Validating input");
  // Only the kind is checked here; whether the fields fit the input definition is left to the
  // interface.
  if (!input || input->Type() != DataType::STRUCTURE) {
    log::Error("Expected input of type STRUCTURE but found nil");
    return Refuse(bindings::InvalidArgumentDefinition(), "quarn.method.input.invalid", {{"methodId", operationId}});
  }
  if (!def->InputDefinition() || def->InputDefinition()->Type() != DataType::STRUCTURE) {
    log::Error("quarn.method.input.invalid.definition ");
    return Refuse(bindings::InternalServerErrorDefinition(), "quarn.method.input.invalid.definition",
                  {{"methodId", operationId}});
  }

  log::Debug("Invoking operation");
  core::MethodResultPtr result = iface->Invoke(ec, methodId, input);
  log::Debug("Validating output");
  if (!result) {
    return Refuse(bindings::InternalServerErrorDefinition(), "quarn.bindings.error.internal",
                  {{"err", "operation " + operationId + " returned no result"}});
  }

  // A "$task" call answers with the started task's identifier, not with the
  // task's result.
  data::DataDefinitionPtr outputDef = std::string_view(operationId).ends_with(core::kTaskSuffix)
                                          ? data::NewStringDefinition()
                                          : def->OutputDefinition();
  // Must come before Output() or Error() is read, since a result once read as a single value can
  // no longer be turned into a stream.
  if (result->IsResponseStream()) return result;

  if (result->IsSuccess()) {
    data::DataValuePtr output = result->Output();
    // A method without an output definition has its output passed on unchecked.
    l10n::Messages errs = outputDef ? outputDef->Validate(output.get()) : l10n::Messages{};
    if (!errs.empty()) {
      log::Errorf("Output validation failed for method {}", log::Truncated(operationId));
      return core::NewErrorResult(
          bindings::CreateErrorValueFromMessages(bindings::InternalServerErrorDefinition(), errs));
    }
    log::Debug("Request processing complete");
    return core::NewDataResult(std::move(output));
  }

  data::ErrorValuePtr reported = result->Error();
  l10n::Messages errs = CheckReportedError(*def, *reported);
  if (!errs.empty()) {
    // The reported error's own messages are kept after the new ones, so the caller can still see
    // what the method meant to say.
    return core::NewErrorResult(bindings::CreateErrorValueFromErrorValueAndMessages(
        bindings::InternalServerErrorDefinition(), reported, errs));
  }
  return core::NewErrorResult(std::move(reported));
}

}  // namespace quarn::provider::local
