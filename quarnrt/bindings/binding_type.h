// Binding types: how a native type of an API looks as data values.
//
// A binding type tells the converters (type_converter.h) at every level of a
// tree which kind of data value is meant and which native type carries it,
// and gives the data definition that validation uses. Binding types are
// immutable and shared; records build theirs once from their field table
// (record.h).
//
//   auto t = NewOptionalType(NewListType(NewStringType()));
//   auto def = ConvertToDataDefinition(t);   // OptionalDefinition(ListDefinition(STRING))
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarnrt/bindings/native.h"
#include "quarnrt/data/data_definition.h"
#include "quarnrt/data/data_value.h"
#include "quarnrt/l10n/error.h"

namespace quarn::bindings {

using l10n::Messages;
using l10n::MessagesOr;

enum class BindingKind {
  kVoid,
  kInteger,
  kDouble,
  kBoolean,
  kString,
  kBlob,
  kSecret,
  kOpaque,
  kDateTime,
  kUri,
  kAnyError,
  kEnum,
  kId,
  kOptional,
  kList,
  kSet,
  kMap,
  kStruct,
  kError,
  kDynamicStruct,
  kReference,
};

// "IntegerType", "StructType", ...
std::string_view KindName(BindingKind k);

class BindingType {
 public:
  explicit BindingType(BindingKind kind) : kind_(kind) {}
  virtual ~BindingType() = default;
  // The data definition (ConvertToDataDefinition of this type).
  virtual MessagesOr<data::DataDefinitionPtr> Definition() const;
  virtual data::DataType Type() const = 0;
  BindingKind Kind() const { return kind_; }

 private:
  BindingKind kind_;
};

// A structure rule; empty when the value passes.
class Validator {
 public:
  virtual ~Validator() = default;
  virtual Messages Validate(const data::StructValue* value) const = 0;
};
using ValidatorPtr = std::shared_ptr<const Validator>;

// VOID, INTEGER, DOUBLE, BOOLEAN, STRING, BLOB, SECRET, OPAQUE, DATE_TIME
// (STRING on the wire), URI (STRING) and ANY_ERROR.
class SimpleType final : public BindingType {
 public:
  using BindingType::BindingType;
  data::DataType Type() const override;
};

BindingTypePtr NewVoidType();
BindingTypePtr NewIntegerType();
BindingTypePtr NewDoubleType();
BindingTypePtr NewBooleanType();
BindingTypePtr NewStringType();
BindingTypePtr NewBlobType();
BindingTypePtr NewSecretType();
BindingTypePtr NewOpaqueType();
BindingTypePtr NewDateTimeType();
BindingTypePtr NewUriType();
BindingTypePtr NewAnyErrorType();

class EnumType final : public BindingType {
 public:
  EnumType(std::string name, const NativeType* bindingStruct)
      : BindingType(BindingKind::kEnum), name_(std::move(name)), bindingStruct_(bindingStruct) {}
  data::DataType Type() const override { return data::DataType::STRING; }
  const std::string& Name() const { return name_; }
  const NativeType* BindingStruct() const { return bindingStruct_; }

 private:
  std::string name_;
  const NativeType* bindingStruct_;
};

template <class E>
BindingTypePtr NewEnumType(std::string name) {
  return std::make_shared<EnumType>(std::move(name), &NativeTypeOf<E>());
}

class IdType final : public BindingType {
 public:
  IdType(std::vector<std::string> resourceTypes, std::string holder)
      : BindingType(BindingKind::kId), ResourceTypes(std::move(resourceTypes)), ResourceTypeHolder(std::move(holder)) {}
  data::DataType Type() const override { return data::DataType::STRING; }
  const std::vector<std::string> ResourceTypes;
  const std::string ResourceTypeHolder;
};

inline BindingTypePtr NewIdType(std::vector<std::string> resourceTypes = {}, std::string holder = {}) {
  return std::make_shared<IdType>(std::move(resourceTypes), std::move(holder));
}

class OptionalType final : public BindingType {
 public:
  explicit OptionalType(BindingTypePtr element) : BindingType(BindingKind::kOptional), element_(std::move(element)) {}
  data::DataType Type() const override { return data::DataType::OPTIONAL; }
  const BindingTypePtr& ElementType() const { return element_; }

 private:
  BindingTypePtr element_;
};

// LIST (kList) and SET (kSet): a sequence, or a set of distinct elements.
class ListType final : public BindingType {
 public:
  ListType(BindingKind kind, BindingTypePtr element, const NativeType* bindingStruct)
      : BindingType(kind), element_(std::move(element)), bindingStruct_(bindingStruct) {}
  data::DataType Type() const override { return data::DataType::LIST; }
  const BindingTypePtr& ElementType() const { return element_; }
  const NativeType* BindingStruct() const { return bindingStruct_; }

 private:
  BindingTypePtr element_;
  const NativeType* bindingStruct_;
};
using SetType = ListType;

class MapType final : public BindingType {
 public:
  MapType(BindingTypePtr key, BindingTypePtr value, const NativeType* bindingStruct)
      : BindingType(BindingKind::kMap), KeyType(std::move(key)), ValueType(std::move(value)), bindingStruct_(bindingStruct) {}
  data::DataType Type() const override { return data::DataType::LIST; }
  const NativeType* BindingStruct() const { return bindingStruct_; }
  const BindingTypePtr KeyType;
  const BindingTypePtr ValueType;

 private:
  const NativeType* bindingStruct_;
};

inline BindingTypePtr NewOptionalType(BindingTypePtr element) {
  return std::make_shared<OptionalType>(std::move(element));
}
inline BindingTypePtr NewListType(BindingTypePtr element, const NativeType* bindingStruct = nullptr) {
  return std::make_shared<ListType>(BindingKind::kList, std::move(element), bindingStruct);
}
inline BindingTypePtr NewSetType(BindingTypePtr element, const NativeType* bindingStruct = nullptr) {
  return std::make_shared<ListType>(BindingKind::kSet, std::move(element), bindingStruct);
}
inline BindingTypePtr NewMapType(BindingTypePtr key, BindingTypePtr value, const NativeType* bindingStruct = nullptr) {
  return std::make_shared<MapType>(std::move(key), std::move(value), bindingStruct);
}

// One field of a structure or error: wire name, binding, native member name
// and, for records described by a field table, the member itself.
struct FieldBinding {
  std::string name;
  BindingTypePtr type;
  std::string nativeName;
  const MemberInfo* member = nullptr;
};

// StructType (kStruct) and ErrorType (kError).
class RecordType : public BindingType {
 public:
  RecordType(BindingKind kind, std::string name, std::vector<FieldBinding> fields, const NativeType* bindingStruct,
             std::shared_ptr<const RecordLayout> layout);
  const std::string& Name() const { return *name_; }
  // The name, to be shared by the values of the type.
  const data::SharedName& SharedName() const { return name_; }
  // The binding of a wire field, or nullptr.
  BindingTypePtr Field(std::string_view name) const;
  std::vector<std::string> FieldNames() const;
  const std::vector<FieldBinding>& Fields() const { return fields_; }
  const NativeType* BindingStruct() const { return bindingStruct_; }
  // Wire field name to native member name.
  std::map<std::string, std::string> CanonicalFieldMap() const;
  // The member layout of the native record, when the binding was built from
  // the record's field table.
  const RecordLayout* Layout() const { return layout_.get(); }
  // The indexes of Fields() in the order of their names; empty when a name
  // comes twice.
  const std::vector<std::uint32_t>& NameOrder() const { return nameOrder_; }

 private:
  data::SharedName name_;
  std::vector<FieldBinding> fields_;
  std::vector<std::uint32_t> nameOrder_;
  const NativeType* bindingStruct_;
  std::shared_ptr<const RecordLayout> layout_;
};

class StructType final : public RecordType {
 public:
  StructType(std::string name, std::vector<FieldBinding> fields, const NativeType* bindingStruct,
             std::shared_ptr<const RecordLayout> layout, std::vector<ValidatorPtr> validators)
      : RecordType(BindingKind::kStruct, std::move(name), std::move(fields), bindingStruct, std::move(layout)),
        validators_(std::move(validators)) {}
  data::DataType Type() const override { return data::DataType::STRUCTURE; }
  // Runs the validators in order; the first that reports ends the run.
  Messages Validate(const data::StructValue* value) const;
  const std::vector<ValidatorPtr>& Validators() const { return validators_; }

 private:
  std::vector<ValidatorPtr> validators_;
};

class ErrorType final : public RecordType {
 public:
  ErrorType(std::string name, std::vector<FieldBinding> fields, const NativeType* bindingStruct,
            std::shared_ptr<const RecordLayout> layout)
      : RecordType(BindingKind::kError, std::move(name), std::move(fields), bindingStruct, std::move(layout)) {}
  data::DataType Type() const override { return data::DataType::ERROR; }
};

using FieldList = std::vector<std::pair<std::string, BindingTypePtr>>;

// Structure and error bindings for native types described elsewhere; members
// are then found by name at conversion time.
std::shared_ptr<const StructType> NewStructType(std::string name, FieldList fields, const NativeType* bindingStruct,
                                                std::map<std::string, std::string> canonicalFieldMap,
                                                std::vector<ValidatorPtr> validators = {});
std::shared_ptr<const ErrorType> NewErrorType(std::string name, FieldList fields, const NativeType* bindingStruct,
                                              std::map<std::string, std::string> canonicalFieldMap);

inline constexpr std::string_view kDynamicStructName = "tarvik.quarn.dynamic_struct";

class DynamicStructType final : public BindingType {
 public:
  explicit DynamicStructType(ValidatorPtr validator)
      : BindingType(BindingKind::kDynamicStruct), validator_(std::move(validator)) {}
  data::DataType Type() const override { return data::DataType::DYNAMIC_STRUCTURE; }
  std::string_view Name() const { return kDynamicStructName; }
  // No validator: every value passes.
  Messages Validate(const data::StructValue* value) const;

 private:
  ValidatorPtr validator_;
};

inline BindingTypePtr NewDynamicStructType(ValidatorPtr validator = nullptr) {
  return std::make_shared<DynamicStructType>(std::move(validator));
}

// Gives a structure's binding type; every record has one (its Type__).
using BindingTypeFunction = BindingTypePtr (*)();

// A use of a structure by its binding function, so types may refer to
// themselves or to each other.
class ReferenceType final : public BindingType {
 public:
  explicit ReferenceType(BindingTypeFunction fn) : BindingType(BindingKind::kReference), Fn(fn) {}
  data::DataType Type() const override { return data::DataType::STRUCTURE_REF; }
  // The structure type Fn gives; nullptr when it gives something else.
  std::shared_ptr<const StructType> Resolve() const;
  const BindingTypeFunction Fn;
};

inline BindingTypePtr NewReferenceType(BindingTypeFunction fn) { return std::make_shared<ReferenceType>(fn); }
template <NativeRecord R>
BindingTypePtr NewReferenceType() {
  return std::make_shared<ReferenceType>(&R::Type__);
}

// One field of a union case.
struct FieldData {
  std::string name;
  bool isRequired;
};

// The tag field selects a case; the case's required fields must be set and
// the fields of other cases must be unset.
class UnionValidator final : public Validator {
 public:
  UnionValidator(std::string tagName, std::map<std::string, std::vector<FieldData>> caseMap);
  Messages Validate(const data::StructValue* value) const override;
  const std::vector<std::string>& AllCaseFields() const { return allCaseFields_; }

 private:
  std::string tagName_;
  std::map<std::string, std::vector<FieldData>> caseMap_;
  std::vector<std::string> allCaseFields_;
};

inline ValidatorPtr NewUnionValidator(std::string tagName, std::map<std::string, std::vector<FieldData>> caseMap) {
  return std::make_shared<UnionValidator>(std::move(tagName), std::move(caseMap));
}

// The data definition a binding type describes, every structure reference
// in it resolved; or "quarn.bindings.typeconverter.nil.type" for no type.
MessagesOr<data::DataDefinitionPtr> ConvertToDataDefinition(const BindingType* type);
inline MessagesOr<data::DataDefinitionPtr> ConvertToDataDefinition(const BindingTypePtr& type) {
  return ConvertToDataDefinition(type.get());
}

// A native record or native error that can give itself as a data value.
class Structure {
 public:
  virtual ~Structure() = default;
  virtual MessagesOr<data::DataValuePtr> GetDataValue__() const = 0;
  virtual BindingTypePtr GetType__() const = 0;
};

// A native error record travelling inside a zelc::Error as its payload.
struct StructurePayload {
  std::shared_ptr<const Structure> record;
};

}  // namespace quarn::bindings
