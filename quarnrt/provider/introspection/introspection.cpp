/*
 * Answers questions about a provider's registered interfaces as data values, through interfaces
 * served like any other. A call enters IntrospectionInterface::Invoke, which finds the function
 * stored under the method identifier and runs it on the introspector; that reads the map of
 * interfaces and wraps its answer in a result. Definitions are turned into nested structure values
 * by DataDefinitionToStruct, whose own shape is given by DataDefinitionStructDefinition. The
 * introspector owns its interfaces while they refer back weakly, so they answer only as long as it
 * lives. The map is read here without a lock, so registrations must be finished before calls
 * arrive.
 */
#include "quarnrt/provider/introspection/introspection.h"

#include <openssl/evp.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "quarnrt/bindings/error_values.h"
#include "quarnrt/l10n/error.h"
#include "quarnrt/log/logger.h"

namespace quarn::provider::introspection {

namespace {

using core::MethodIdentifier;
using core::MethodResultPtr;
using data::DataType;

// The errors that the introspection methods declare, in this order.
const std::vector<data::ErrorDefinitionPtr>& IntrospectionErrors() {
  // Built on the first call and shared afterwards. GetOperationInfo appends this list to the
  // errors of the operation it describes, so a change here shows in the description of every
  // operation, not only of the introspection ones.
  static const std::vector<data::ErrorDefinitionPtr> defs = {
      bindings::InternalServerErrorDefinition(),
      bindings::InvalidArgumentDefinition(),
      bindings::NotFoundDefinition(),
      bindings::StdErrorDefinition("com.tarvik.quarn.std.errors.unexpected_input"),
  };
  return defs;
}

data::ErrorValuePtr NotFound(std::string_view id, l10n::Params params) {
  return bindings::CreateErrorValueFromMessages(bindings::NotFoundDefinition(),
                                                l10n::Messages{l10n::NewRuntimeError(id, std::move(params))});
}

data::ErrorValuePtr ServiceNotFound(const std::string& serviceId) {
  return NotFound("quarn.introspection.service.not_found", {{"serviceName", serviceId}});
}

// A text field of the input; the empty text when it is missing or not a string.
std::string TextField(const data::DataValuePtr& input, std::string_view name) {
  // The type tag is checked before each cast because static_cast itself checks nothing. Bad input
  // is not reported here: it goes on as the empty text and the caller's lookup decides the answer.
  if (!input || input->Type() != DataType::STRUCTURE) return {};
  const data::DataValue* v = static_cast<const data::StructValue&>(*input).FindField(name);
  if (!v || v->Type() != DataType::STRING) return {};
  return std::string(static_cast<const data::StringValue*>(v)->Value());
}

data::ListValuePtr StringList(const std::vector<std::string>& texts) {
  auto l = data::NewListValue();
  l->Reserve(texts.size());
  for (const auto& t : texts) l->Add(data::NewStringValue(t));
  return l;
}

// Takes the name held in each identifier, not the key it is filed under. GetOperationInfo compares
// against the same name, so an operation listed here can be asked for by that text.
std::vector<std::string> MethodNames(const core::ApiInterface& iface) {
  std::vector<std::string> names;
  const auto& def = iface.Definition();
  for (const auto& [name, id] : def.MethodIdentifiers()) names.push_back(id.Name());
  return names;
}

// A method without arguments still takes a structure, one with an empty field table, rather than
// having no input definition.
data::DataDefinitionPtr InputOf(data::DefinitionTable fields) {
  return data::NewStructDefinition(std::string(data::kOperationInput), std::move(fields));
}

// The served form shared by the three interfaces: fixed definitions and one
// function per method.
class IntrospectionInterface final : public core::ApiInterface {
 public:
  using Method = std::function<MethodResultPtr(const APIIntrospection&, const data::DataValuePtr&)>;

  // The introspector holds these interfaces in shared pointers, so a shared pointer back would
  // form a cycle and neither side would ever be freed.
  IntrospectionInterface(std::string name, std::weak_ptr<const APIIntrospection> in)
      : id_(std::move(name)), introspection_(std::move(in)) {}

  // Files the definition, the function and the identifier of one method together, so the lookups
  // by identifier agree with the published definition. Nothing here is locked: add all methods
  // before the interface is handed out.
  void Add(const std::string& method, data::DataDefinitionPtr input, data::DataDefinitionPtr output,
           const std::vector<data::ErrorDefinitionPtr>& errors, Method fn) {
    MethodIdentifier mid(id_, method);
    methodDefs_[mid] = std::make_shared<const core::MethodDefinition>(
        core::NewMethodDefinition(id_.Name(), method, std::move(input), std::move(output), errors));
    methods_[mid] = std::move(fn);
    // This is a copy, extended and then used to build a whole new definition. References into the
    // previous definition's table do not outlast this call.
    auto ids = definition_.MethodIdentifiers();
    ids.emplace(method, mid);
    definition_ = core::InterfaceDefinition(id_, std::move(ids));
  }

  const core::InterfaceDefinition& Definition() const override { return definition_; }
  core::InterfaceIdentifier Identifier() const override { return id_; }

  // An unknown method and an introspector that is already gone give the same internal error as a
  // result; nothing is thrown for either. The input is passed on unchecked, so each function has
  // to cope with null or badly typed input itself.
  MethodResultPtr Invoke(const core::ExecutionContextPtr&, const MethodIdentifier& methodId,
                         const data::DataValuePtr& input) override {
    auto fn = methods_.find(methodId);
    // The locked pointer keeps the introspector alive until the function below has returned, even
    // if the provider lets go of it meanwhile.
    auto in = introspection_.lock();
    if (fn == methods_.end() || !in) {
      return core::NewErrorResult(bindings::CreateErrorValueFromMessageId(
          bindings::InternalServerErrorDefinition(), "quarn.bindings.error.internal",
          {{"err", "introspection method " + methodId.String() + " is not available"}}));
    }
    return fn->second(*in, input);
  }

  // Gives nullptr for an unknown method, which callers must check before use.
  core::MethodDefinitionPtr GetMethodDefinition(const MethodIdentifier& methodId) const override {
    auto it = methodDefs_.find(methodId);
    return it == methodDefs_.end() ? nullptr : it->second;
  }

 private:
  core::InterfaceIdentifier id_;
  std::map<MethodIdentifier, core::MethodDefinitionPtr> methodDefs_;
  std::weak_ptr<const APIIntrospection> introspection_;
  std::map<MethodIdentifier, Method> methods_;
  core::InterfaceDefinition definition_;
};

// Input, output and each error share one structure definition, as all of them are described by
// DataDefinitionToStruct. The field names must match those that GetOperationInfo sets.
data::StructDefinitionPtr OperationInfoDefinition() {
  auto dds = DataDefinitionStructDefinition();
  return data::NewStructDefinition(kOperationInfoName, {{"input_definition", dds},
                                                        {"output_definition", dds},
                                                        {"error_definitions", data::NewListDefinition(dds)}});
}

}  // namespace

// Only the two types whose published name differs are listed; any other type falls through to its
// usual name. The text is part of the answers that clients read.
std::string IntrospectionTypeName(DataType t) {
  switch (t) {
    case DataType::INTEGER: return "LONG";
    case DataType::BLOB: return "BINARY";
    default: return std::string(data::String(t));
  }
}

// The structure contains itself, through its element and through the values of its fields. The
// reference is therefore made first by name, used inside the structure, and pointed at the
// structure once that exists. It is built once and shared by later calls.
data::StructDefinitionPtr DataDefinitionStructDefinition() {
  static const data::StructDefinitionPtr def = [] {
    auto ref = data::NewStructRefDefinition(kDataDefinitionName);
    auto entry = data::NewStructDefinition(std::string(data::kMapEntry),
                                           {{"key", data::NewStringDefinition()}, {"value", ref}});
    auto d = data::NewStructDefinition(
        kDataDefinitionName, {{"type", data::NewStringDefinition()},
                              {"element_definition", data::NewOptionalDefinition(ref)},
                              {"name", data::NewOptionalDefinition(data::NewStringDefinition())},
                              {"fields", data::NewOptionalDefinition(data::NewListDefinition(entry))}});
    ref->SetTarget(d);
    return d;
  }();
  return def;
}

// Works by recursion: elements and fields are described by the same function. For a list of
// integers the outer value has the list's type name and an element_definition whose type is
// "LONG", and neither level has a name or fields.
data::StructValuePtr DataDefinitionToStruct(const data::DataDefinition& def) {
  auto s = data::NewStructValue(kDataDefinitionName);
  const DataType t = def.Type();
  s->SetStringField("type", IntrospectionTypeName(t));

  data::DataValuePtr name;
  data::DataValuePtr element;
  const data::DefinitionTable* fields = nullptr;
  switch (t) {
    case DataType::ERROR: {
      const auto& e = static_cast<const data::ErrorDefinition&>(def);
      name = data::NewStringValue(e.Name());
      fields = &e.Fields();
      break;
    }
    case DataType::STRUCTURE: {
      const auto& st = static_cast<const data::StructDefinition&>(def);
      name = data::NewStringValue(st.Name());
      fields = &st.Fields();
      break;
    }
    // Following the target would never end for a definition that contains itself, such as the one
    // from DataDefinitionStructDefinition. The name is enough for a reader to find the structure
    // further out.
    case DataType::STRUCTURE_REF:
      name = data::NewStringValue(static_cast<const data::StructRefDefinition&>(def).Name());
      break;
    case DataType::OPTIONAL:
      if (const auto& el = static_cast<const data::OptionalDefinition&>(def).ElementType()) {
        element = DataDefinitionToStruct(*el);
      }
      break;
    case DataType::LIST:
      if (const auto& el = static_cast<const data::ListDefinition&>(def).ElementType()) {
        element = DataDefinitionToStruct(*el);
      }
      break;
    default: break;
  }
  // Both pointers are still null for types without a name or element. The fields are set all the
  // same, so the value has the same members whatever the type.
  s->SetField("name", data::NewOptionalValue(name));
  s->SetField("element_definition", data::NewOptionalValue(element));
  // The pointer tells two cases apart: a structure or error with no fields gives an empty list,
  // while a type that cannot have fields gives an optional without a value.
  if (fields) {
    auto list = data::NewListValue();
    for (const auto& [fieldName, fieldDef] : *fields) {
      // A field without a definition is left out altogether, name included, since there is nothing
      // to describe.
      if (!fieldDef) continue;
      auto entry = data::NewStructValue(std::string(data::kMapEntry));
      entry->SetStringField("key", fieldName);
      entry->SetField("value", DataDefinitionToStruct(*fieldDef));
      list->Add(entry);
    }
    s->SetField("fields", data::NewOptionalValue(list));
  } else {
    s->SetField("fields", data::NewOptionalValue());
  }
  return s;
}

// ---------------------------------------------------------------------------

data::ListValuePtr APIIntrospection::GetServiceList() const { return StringList(GetServices()); }

data::ListValuePtr LocalProviderIntrospector::GetServiceList() const {
  // The answer's values together in one block rather than one each.
  data::ValueArena arena(data::ValueArena::Compact{});
  auto l = data::NewListValue();
  l->Reserve(serviceData_.size());
  for (const auto& [name, iface] : serviceData_) l->Add(data::NewStringValue(name));
  return l;
}

// Here the names come out in the map's byte order, though the interface promises no order. The
// introspection interfaces appear only if they too were put in the map.
std::vector<std::string> LocalProviderIntrospector::GetServices() const {
  std::vector<std::string> names;
  names.reserve(serviceData_.size());
  for (const auto& [name, iface] : serviceData_) names.push_back(name);
  return names;
}

// The map's entries are dereferenced without a check, here and in the other queries, so a
// registration must never store a null interface.
MethodResultPtr LocalProviderIntrospector::GetServiceInfo(const std::string& serviceId) const {
  auto it = serviceData_.find(serviceId);
  if (it == serviceData_.end()) return core::NewErrorResult(ServiceNotFound(serviceId));
  auto info = data::NewStructValue(kServiceInfoName);
  info->SetField("operations", StringList(MethodNames(*it->second)));
  return core::NewDataResult(info);
}

MethodResultPtr LocalProviderIntrospector::GetOperations(const std::string& serviceId) const {
  auto it = serviceData_.find(serviceId);
  if (it == serviceData_.end()) return core::NewErrorResult(ServiceNotFound(serviceId));
  return core::NewDataResult(StringList(MethodNames(*it->second)));
}

// Finds the method by the name in its identifier, then asks the interface for the definition. An
// unknown service and an unknown operation give different messages, both under the not-found
// error.
MethodResultPtr LocalProviderIntrospector::GetOperationInfo(const std::string& serviceId,
                                                            const std::string& operationId) const {
  auto it = serviceData_.find(serviceId);
  if (it == serviceData_.end()) return core::NewErrorResult(ServiceNotFound(serviceId));
  const core::ApiInterface& iface = *it->second;
  core::MethodDefinitionPtr def;
  const auto& ifaceDef = iface.Definition();
  for (const auto& [name, mid] : ifaceDef.MethodIdentifiers()) {
    if (mid.Name() == operationId) {
      def = iface.GetMethodDefinition(mid);
      break;
    }
  }
  // Also reached when the name matched but the interface gave no definition for it; the caller
  // sees both cases as an unknown operation.
  if (!def) {
    return core::NewErrorResult(NotFound("quarn.introspection.operation.not_found",
                                         {{"serviceName", serviceId}, {"operationName", operationId}}));
  }
  // The empty definition (a method built without input or output) is
  // described with empty definitions rather than dereferenced.
  auto describe = [](const data::DataDefinitionPtr& d) {
    // The temporary void definition lives until the end of this full expression, long enough for
    // the description to be made from it.
    return DataDefinitionToStruct(d ? *d : *data::NewVoidDefinition());
  };
  auto info = data::NewStructValue(kOperationInfoName);
  info->SetField("input_definition", describe(def->InputDefinition()));
  info->SetField("output_definition", describe(def->OutputDefinition()));
  auto errors = data::NewListValue();
  // The operation's own errors come first, then the common ones. Duplicates are not removed: a
  // definition that already carries those four yields eight entries.
  for (const auto& e : def->ErrorDefinitions()) errors->Add(DataDefinitionToStruct(*e));
  for (const auto& e : IntrospectionErrors()) errors->Add(DataDefinitionToStruct(*e));
  info->SetField("error_definitions", errors);
  return core::NewDataResult(info);
}

// The digest depends on the exact order of what is fed: interface name, then for each method its
// name and printed definition. Changing that order, or how definitions print, changes the checksum
// of an unchanged API. If the digest cannot be set up, the result is the empty text.
std::string LocalProviderIntrospector::GetCheckSum() const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (md == nullptr || EVP_DigestInit_ex(md, EVP_sha512(), nullptr) != 1) {
    // Freeing a null context does nothing, so one branch serves both a failed allocation and a
    // failed start.
    EVP_MD_CTX_free(md);
    log::Error("Cannot compute the API checksum: SHA-512 is not available");
    return {};
  }
  auto feed = [md](const std::string& s) { EVP_DigestUpdate(md, s.data(), s.size()); };
  // The map is ordered by name in byte order.
  for (const auto& [name, iface] : serviceData_) {
    feed(name);
    const auto& def = iface->Definition();
    // Sorted here so that the checksum does not rest on the order in which the interface keeps its
    // identifiers.
    std::vector<std::string> methods;
    for (const auto& [key, mid] : def.MethodIdentifiers()) methods.push_back(mid.Name());
    std::sort(methods.begin(), methods.end());
    for (const auto& m : methods) {
      feed(m);
      auto mid = def.MethodIdentifiers().find(m);
      // The name has been fed already; without an entry under that key only the definition is left
      // out.
      if (mid == def.MethodIdentifiers().end()) continue;
      if (auto mdef = iface->GetMethodDefinition(mid->second)) feed(mdef->String());
    }
  }
  // Sized for the largest digest the library supports; len then receives the real size, 64 bytes
  // for SHA-512, which makes 128 digits.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, digest, &len);
  EVP_MD_CTX_free(md);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: the byte 0x3c gives 3 and then 12, written as "3c".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

// ---------------------------------------------------------------------------

core::ApiInterfacePtr NewProviderApiInterface(const std::string&, std::weak_ptr<const APIIntrospection> in) {
  // The provider's name plays no part in the interface. The parameter "in" of the function below
  // is not the weak pointer but the live introspector that Invoke has locked for the call.
  auto iface = std::make_shared<IntrospectionInterface>(kProviderInterface, std::move(in));
  auto info = data::NewStructDefinition(
      kProviderInfoName, {{"id", data::NewStringDefinition()}, {"checksum", data::NewStringDefinition()}});
  iface->Add("get", InputOf({}), info, {}, [](const APIIntrospection& in, const data::DataValuePtr&) {
    // The structure's own name, whatever the provider is called.
    auto s = data::NewStructValue(kProviderInfoName);
    s->SetStringField("id", kProviderInfoName);
    // Each call walks and hashes all registered interfaces again, so the cost grows with the size
    // of the API.
    s->SetStringField("checksum", in.GetCheckSum());
    return core::NewDataResult(s);
  });
  return iface;
}

core::ApiInterfacePtr NewServiceApiInterface(const std::string&, std::weak_ptr<const APIIntrospection> in) {
  auto iface = std::make_shared<IntrospectionInterface>(kServiceInterface, std::move(in));
  // One definition serves both as the output of "list" and as the type of the "operations" field.
  auto strings = data::NewListDefinition(data::NewStringDefinition());
  iface->Add("list", InputOf({}), strings, {}, [](const APIIntrospection& in, const data::DataValuePtr&) {
    return core::NewDataResult(in.GetServiceList());
  });
  // The output definition must be kept in step with what GetServiceInfo builds, since the two are
  // written separately.
  iface->Add("get", InputOf({{"id", data::NewStringDefinition()}}),
             data::NewStructDefinition(kServiceInfoName, {{"operations", strings}}), IntrospectionErrors(),
             [](const APIIntrospection& in, const data::DataValuePtr& input) {
               return in.GetServiceInfo(TextField(input, "id"));
             });
  return iface;
}

core::ApiInterfacePtr NewOperationApiInterface(const std::string&, std::weak_ptr<const APIIntrospection> in) {
  auto iface = std::make_shared<IntrospectionInterface>(kOperationInterface, std::move(in));
  iface->Add("list", InputOf({{"service_id", data::NewStringDefinition()}}),
             data::NewListDefinition(data::NewStringDefinition()), IntrospectionErrors(),
             [](const APIIntrospection& in, const data::DataValuePtr& input) {
               return in.GetOperations(TextField(input, "service_id"));
             });
  iface->Add("get",
             InputOf({{"service_id", data::NewStringDefinition()}, {"operation_id", data::NewStringDefinition()}}),
             OperationInfoDefinition(), IntrospectionErrors(),
             [](const APIIntrospection& in, const data::DataValuePtr& input) {
               return in.GetOperationInfo(TextField(input, "service_id"), TextField(input, "operation_id"));
             });
  return iface;
}

// The introspector has to exist before its interfaces, as each needs a weak pointer taken from the
// shared one. The interfaces are stored but not entered in the map; whoever registers them there
// makes them visible to the queries and the checksum.
zelc::Result<LocalProviderIntrospectorPtr> NewLocalProviderIntrospector(std::string providerName) {
  auto in = std::make_shared<LocalProviderIntrospector>(providerName);
  std::weak_ptr<const APIIntrospection> weak = in;
  in->services_ = {NewProviderApiInterface(providerName, weak), NewServiceApiInterface(providerName, weak),
                   NewOperationApiInterface(providerName, weak)};
  return in;
}

}  // namespace quarn::provider::introspection
