/*
 * Builds the binding types, answers questions about their fields, checks structure values against
 * rules and turns a binding type into a data definition. Simple types are shared single instances,
 * while records keep their fields in declared order beside a name-sorted index computed at
 * construction. Conversion walks the type tree recursively with a fresh DefinitionConverter per
 * call, whose set of seen names and resolver let a structure refer to itself. Placeholders handed
 * out during the walk are bound after it, so a definition is complete only once
 * ConvertToDataDefinition has returned. Failures travel up as message lists, and the first one
 * ends the walk.
 */
#include "quarnrt/bindings/binding_type.h"

#include <algorithm>

#include <cxxabi.h>

#include <cstdlib>
#include <set>

#include "quarnrt/log/logger.h"

namespace quarn::bindings {

using data::DataType;
using l10n::NewRuntimeError;

namespace {

Messages One(l10n::Error e) {
  Messages m;
  m.push_back(std::move(e));
  return m;
}

}  // namespace

namespace native_detail {

std::string Demangle(const char* mangled) {
  int status = 0;
  char* out = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  // Falls back to the mangled name when demangling fails. The text is copied into the string
  // before the buffer is released.
  std::string name = (status == 0 && out) ? out : mangled;
  // __cxa_demangle allocates the result with malloc when given no buffer, so the caller must use
  // free; on failure out is null, which free accepts.
  std::free(out);
  return name;
}

const RecordLayout* LayoutOf(const BindingTypePtr& t) {
  // The kind check is what makes the static_cast below valid: kStruct and kError are the kinds
  // carried by RecordType. The result may still be null for a record built without a field table,
  // and it points into the type, so it must not outlive it.
  if (!t || (t->Kind() != BindingKind::kStruct && t->Kind() != BindingKind::kError)) return nullptr;
  return static_cast<const RecordType&>(*t).Layout();
}

}  // namespace native_detail

std::string_view KindName(BindingKind k) {
  // There is no default case, so compilers that check enum switches can point out a kind added
  // without a name. The return after the switch serves values outside the enum.
  switch (k) {
    case BindingKind::kVoid: return "VoidType";
    case BindingKind::kInteger: return "IntegerType";
    case BindingKind::kDouble: return "DoubleType";
    case BindingKind::kBoolean: return "BooleanType";
    case BindingKind::kString: return "StringType";
    case BindingKind::kBlob: return "BlobType";
    case BindingKind::kSecret: return "SecretType";
    case BindingKind::kOpaque: return "OpaqueType";
    case BindingKind::kDateTime: return "DateTimeType";
    case BindingKind::kUri: return "UriType";
    case BindingKind::kAnyError: return "AnyErrorType";
    case BindingKind::kEnum: return "EnumType";
    case BindingKind::kId: return "IdType";
    case BindingKind::kOptional: return "OptionalType";
    case BindingKind::kList: return "ListType";
    case BindingKind::kSet: return "SetType";
    case BindingKind::kMap: return "MapType";
    case BindingKind::kStruct: return "StructType";
    case BindingKind::kError: return "ErrorType";
    case BindingKind::kDynamicStruct: return "DynamicStructType";
    case BindingKind::kReference: return "ReferenceType";
  }
  return "BindingType";
}

MessagesOr<data::DataDefinitionPtr> BindingType::Definition() const { return ConvertToDataDefinition(this); }

DataType SimpleType::Type() const {
  switch (Kind()) {
    case BindingKind::kVoid: return DataType::VOID;
    case BindingKind::kInteger: return DataType::INTEGER;
    case BindingKind::kDouble: return DataType::DOUBLE;
    case BindingKind::kBoolean: return DataType::BOOLEAN;
    case BindingKind::kBlob: return DataType::BLOB;
    case BindingKind::kSecret: return DataType::SECRET;
    case BindingKind::kOpaque: return DataType::OPAQUE;
    case BindingKind::kAnyError: return DataType::ANY_ERROR;
    // Date-time and URI have no data type of their own and travel as strings. A new simple kind
    // that is not a string needs its own case above, or it silently becomes STRING.
    default: return DataType::STRING;  // string, date-time, URI
  }
}

// Each generated function holds one instance in a function-local static, whose initialization is
// thread-safe, and returns shared ownership of it. Repeated calls therefore allocate nothing and
// give the same pointer.
#define QUARN_SIMPLE_TYPE(fn, kind)                                          \
  BindingTypePtr fn() {                                                      \
    static const BindingTypePtr t = std::make_shared<SimpleType>(kind);     \
    return t;                                                                \
  }
QUARN_SIMPLE_TYPE(NewVoidType, BindingKind::kVoid)
QUARN_SIMPLE_TYPE(NewIntegerType, BindingKind::kInteger)
QUARN_SIMPLE_TYPE(NewDoubleType, BindingKind::kDouble)
QUARN_SIMPLE_TYPE(NewBooleanType, BindingKind::kBoolean)
QUARN_SIMPLE_TYPE(NewStringType, BindingKind::kString)
QUARN_SIMPLE_TYPE(NewBlobType, BindingKind::kBlob)
QUARN_SIMPLE_TYPE(NewSecretType, BindingKind::kSecret)
QUARN_SIMPLE_TYPE(NewOpaqueType, BindingKind::kOpaque)
QUARN_SIMPLE_TYPE(NewDateTimeType, BindingKind::kDateTime)
QUARN_SIMPLE_TYPE(NewUriType, BindingKind::kUri)
QUARN_SIMPLE_TYPE(NewAnyErrorType, BindingKind::kAnyError)
#undef QUARN_SIMPLE_TYPE

RecordType::RecordType(BindingKind kind, std::string name, std::vector<FieldBinding> fields,
                       const NativeType* bindingStruct, std::shared_ptr<const RecordLayout> layout)
    : BindingType(kind),
      name_(std::make_shared<const std::string>(std::move(name))),
      fields_(std::move(fields)),
      bindingStruct_(bindingStruct),
      layout_(std::move(layout)) {
  // Sorts indexes, not the fields, so fields_ keeps its declared order. Fields declared as
  // "title", "items" give the index order 1, 0.
  nameOrder_.resize(fields_.size());
  for (std::uint32_t i = 0; i < nameOrder_.size(); ++i) nameOrder_[i] = i;
  std::sort(nameOrder_.begin(), nameOrder_.end(),
            [&](std::uint32_t a, std::uint32_t b) { return fields_[a].name < fields_[b].name; });
  // After sorting, equal names are neighbours, so comparing adjacent pairs finds any duplicate.
  // The index is then emptied as a signal that lookup by sorted name cannot be used; a record with
  // no fields has an empty index too.
  for (std::size_t i = 1; i < nameOrder_.size(); ++i) {
    if (fields_[nameOrder_[i - 1]].name == fields_[nameOrder_[i]].name) {
      nameOrder_.clear();
      break;
    }
  }
}

BindingTypePtr RecordType::Field(std::string_view name) const {
  // Linear search in declared order, so the first field wins if a name comes twice.
  for (const auto& f : fields_)
    if (f.name == name) return f.type;
  return nullptr;
}

std::vector<std::string> RecordType::FieldNames() const {
  std::vector<std::string> out;
  for (const auto& f : fields_) out.push_back(f.name);
  return out;
}

std::map<std::string, std::string> RecordType::CanonicalFieldMap() const {
  std::map<std::string, std::string> out;
  // emplace keeps the first entry for a repeated name, which agrees with Field(). The native name
  // is empty for fields that had no canonical entry.
  for (const auto& f : fields_) out.emplace(f.name, f.nativeName);
  return out;
}

namespace {

std::vector<FieldBinding> ToFieldBindings(FieldList fields, const std::map<std::string, std::string>& canonical) {
  std::vector<FieldBinding> out;
  for (auto& [name, type] : fields) {
    auto it = canonical.find(name);
    // A field missing from the canonical map gets an empty native name instead of an error. The
    // member pointer stays null because these bindings come without a field table.
    out.push_back(FieldBinding{name, std::move(type), it == canonical.end() ? std::string() : it->second, nullptr});
  }
  return out;
}

}  // namespace

std::shared_ptr<const StructType> NewStructType(std::string name, FieldList fields, const NativeType* bindingStruct,
                                                std::map<std::string, std::string> canonicalFieldMap,
                                                std::vector<ValidatorPtr> validators) {
  // The null layout marks the type as not built from a field table, so LayoutOf returns nullptr
  // for it.
  return std::make_shared<StructType>(std::move(name), ToFieldBindings(std::move(fields), canonicalFieldMap),
                                      bindingStruct, nullptr, std::move(validators));
}

std::shared_ptr<const ErrorType> NewErrorType(std::string name, FieldList fields, const NativeType* bindingStruct,
                                              std::map<std::string, std::string> canonicalFieldMap) {
  return std::make_shared<ErrorType>(std::move(name), ToFieldBindings(std::move(fields), canonicalFieldMap),
                                     bindingStruct, nullptr);
}

Messages StructType::Validate(const data::StructValue* value) const {
  for (const auto& v : validators_) {
    // Null entries in the list are tolerated and count as passing.
    if (!v) continue;
    Messages errs = v->Validate(value);
    if (!errs.empty()) return errs;
  }
  return {};
}

Messages DynamicStructType::Validate(const data::StructValue* value) const {
  return validator_ ? validator_->Validate(value) : Messages{};
}

std::shared_ptr<const StructType> ReferenceType::Resolve() const {
  if (Fn == nullptr) return nullptr;
  // The function is called here and not when the reference is built. A record that refers to
  // itself would otherwise re-enter its own Type__ while that function's static is still being
  // initialized, which is undefined behaviour.
  BindingTypePtr t = Fn();
  // Only structures can be referenced; a function that gives an error type or no type yields
  // nullptr, which the definition converter reports as an invalid type.
  if (!t || t->Kind() != BindingKind::kStruct) return nullptr;
  return std::static_pointer_cast<const StructType>(t);
}

// --- union rule

UnionValidator::UnionValidator(std::string tagName, std::map<std::string, std::vector<FieldData>> caseMap)
    : tagName_(std::move(tagName)), caseMap_(std::move(caseMap)) {
  // Flattens the fields of every case into one list. A field shared by several cases appears more
  // than once, which is harmless because Validate only tests membership and presence.
  for (const auto& [_, fields] : caseMap_)
    for (const auto& f : fields) allCaseFields_.push_back(f.name);
}

Messages UnionValidator::Validate(const data::StructValue* value) const {
  if (value == nullptr) return {};
  std::string tag;
  const data::DataValue* tagValue = value->FindField(tagName_);
  // An optional tag is unwrapped first. If it is unset, the tag text stays empty, just as when the
  // tag field is absent.
  if (tagValue != nullptr && tagValue->Type() == DataType::OPTIONAL) {
    tagValue = static_cast<const data::OptionalValue*>(tagValue)->Value().get();
  }
  if (tagValue != nullptr) {
    if (tagValue->Type() != DataType::STRING) {
      log::Errorf("Expected StringValue for tag field named {}. But got {} value", tagName_,
                  data::String(tagValue->Type()));
      return {};
    }
    tag = static_cast<const data::StringValue*>(tagValue)->Value();
  }
  // A field counts as set when it is present and, if optional, holds a value. An optional that is
  // present but empty is treated like a missing field.
  auto isSet = [&](const std::string& name) {
    const data::DataValue* f = value->FindField(name);
    if (f == nullptr) return false;
    if (f->Type() == DataType::OPTIONAL) return static_cast<const data::OptionalValue*>(f)->IsSet();
    return true;
  };
  std::set<std::string, std::less<>> allowed;
  // A tag that matches no case leaves the allowed set empty, so the loop below then rejects every
  // case field that is set.
  if (auto it = caseMap_.find(tag); it != caseMap_.end()) {
    for (const auto& f : it->second) {
      allowed.insert(f.name);
      if (f.isRequired && !isSet(f.name)) {
        return One(NewRuntimeError("quarn.data.structure.union.missing",
                                   {{"structName", value->Name()}, {"fieldName", f.name}}));
      }
    }
  }
  // Fields allowed by the chosen case are skipped even if other cases list them too. With case A
  // holding x and y and case B holding y and z, tag A accepts y but reports z as extra when it is
  // set.
  for (const auto& name : allCaseFields_) {
    if (allowed.count(name) != 0) continue;
    if (isSet(name)) {
      return One(
          NewRuntimeError("quarn.data.structure.union.extra", {{"structName", value->Name()}, {"fieldName", name}}));
    }
  }
  return {};
}

// --- binding type to data definition

namespace {

// Holds the state of one conversion: the names of structures already entered and the resolver
// collecting definitions and open references. An instance should serve a single type tree, since
// both carry over between calls to Convert.
class DefinitionConverter {
 public:
  MessagesOr<data::DataDefinitionPtr> Convert(const BindingType& t) {
    using namespace data;
    switch (t.Kind()) {
      case BindingKind::kVoid: return NewVoidDefinition();
      case BindingKind::kInteger: return NewIntegerDefinition();
      case BindingKind::kDouble: return NewDoubleDefinition();
      case BindingKind::kBoolean: return NewBooleanDefinition();
      case BindingKind::kBlob: return NewBlobDefinition();
      case BindingKind::kSecret: return NewSecretDefinition();
      case BindingKind::kOpaque: return NewOpaqueDefinition();
      case BindingKind::kAnyError: return NewAnyErrorDefinition();
      case BindingKind::kString:
      case BindingKind::kDateTime:
      case BindingKind::kUri:
      case BindingKind::kEnum:
      case BindingKind::kId:
        return NewStringDefinition();
      case BindingKind::kDynamicStruct:
        return DataDefinitionPtr(NewDynamicStructDefinition({DataType::STRUCTURE}));
      case BindingKind::kOptional: {
        auto e = Element(static_cast<const OptionalType&>(t).ElementType());
        if (!e) return e;
        return DataDefinitionPtr(NewOptionalDefinition(*e));
      }
      case BindingKind::kList:
      case BindingKind::kSet: {
        // Sets share the ListType class, so one cast covers both kinds; the resulting definition
        // no longer shows that elements of a set must be distinct.
        auto e = Element(static_cast<const ListType&>(t).ElementType());
        if (!e) return e;
        return DataDefinitionPtr(NewListDefinition(*e));
      }
      case BindingKind::kMap: {
        const auto& m = static_cast<const MapType&>(t);
        auto k = Element(m.KeyType);
        if (!k) return k;
        auto v = Element(m.ValueType);
        if (!v) return v;
        // A map is described as a list of entry structures with the fields "key" and "value". The
        // entry is built directly and not through Struct(), so its common name never enters the
        // seen set and maps of different types do not collide.
        auto entry = NewStructDefinition(std::string(kMapEntry), {{"key", *k}, {"value", *v}});
        return DataDefinitionPtr(NewListDefinition(entry));
      }
      case BindingKind::kReference: {
        auto s = static_cast<const ReferenceType&>(t).Resolve();
        if (!s) return Invalid(t);
        return Struct(*s);
      }
      case BindingKind::kStruct: return Struct(static_cast<const StructType&>(t));
      case BindingKind::kError: return Error(static_cast<const ErrorType&>(t));
    }
    return Invalid(t);
  }

  data::ReferenceResolver resolver;

 private:
  MessagesOr<data::DataDefinitionPtr> Element(const BindingTypePtr& t) {
    if (!t) return l10n::Failed(One(l10n::NewRuntimeErrorNoParam("quarn.bindings.typeconverter.nil.type")));
    return Convert(*t);
  }

  MessagesOr<data::DataDefinitionPtr> Invalid(const BindingType& t) {
    return l10n::Failed(
        One(NewRuntimeError("quarn.bindings.typeconverter.invalid.type", {{"bindingType", std::string(KindName(t.Kind()))}})));
  }

  MessagesOr<data::DefinitionTable> Fields(const RecordType& t) {
    data::DefinitionTable fields;
    for (const auto& f : t.Fields()) {
      auto d = Element(f.type);
      if (!d) return l10n::Failed(std::move(d.error()));
      // For a repeated field name the last definition wins.
      fields.insert_or_assign(f.name, *d);
    }
    return fields;
  }

  MessagesOr<data::DataDefinitionPtr> Struct(const StructType& t) {
    const std::string& name = t.Name();
    // Structures are identified by name alone. A name seen before is either finished, and its
    // definition is reused, or still being built further up the call stack, and a reference is
    // given out to break the cycle.
    if (seen_.count(name) != 0) {
      if (auto def = resolver.Definition(name)) return data::DataDefinitionPtr(def);
      if (name.empty()) log::Error("StructRef name missing");
      auto ref = data::NewStructRefDefinition(name);
      resolver.AddReference(ref);
      return data::DataDefinitionPtr(ref);
    }
    // Must come before Fields(). For a structure "node" with an optional reference to "node", the
    // inner visit finds the name here but no definition yet, and returns a reference; without this
    // order the recursion would not end.
    seen_.insert(name);
    auto fields = Fields(t);
    if (!fields) return l10n::Failed(std::move(fields.error()));
    auto def = data::NewStructDefinition(name, std::move(*fields));
    // Registered only when all fields are converted, so later uses of the name get the complete
    // definition and pending references have a target.
    resolver.AddDefinition(def);
    return data::DataDefinitionPtr(def);
  }

  // Errors are not entered in the seen set, so each use builds its own definition. References
  // cannot lead back to an error because Resolve() accepts structures only.
  MessagesOr<data::DataDefinitionPtr> Error(const ErrorType& t) {
    auto fields = Fields(t);
    if (!fields) return l10n::Failed(std::move(fields.error()));
    return data::DataDefinitionPtr(data::NewErrorDefinition(t.Name(), std::move(*fields)));
  }

  std::set<std::string, std::less<>> seen_;
};

}  // namespace

MessagesOr<data::DataDefinitionPtr> ConvertToDataDefinition(const BindingType* type) {
  if (type == nullptr) return l10n::Failed(One(l10n::NewRuntimeErrorNoParam("quarn.bindings.typeconverter.nil.type")));
  DefinitionConverter c;
  auto out = c.Convert(*type);
  if (!out) return out;
  // Binds the references collected during the walk to their definitions. This has to wait until
  // the walk ends, because the enclosing structure is registered after its fields; any reference
  // that cannot be bound fails the whole conversion.
  Messages errs = c.resolver.ResolveReferences();
  if (!errs.empty()) return l10n::Failed(std::move(errs));
  return out;
}

}  // namespace quarn::bindings
