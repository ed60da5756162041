// Data definitions: the shape a data value must have, and its validation.
//
// Validate gives a list of framework messages, empty when the value fits.
// A structure definition remembers on a sealed value (see Seal) that it
// accepted it, and accepts it again without the walk.
// Definitions are immutable once built (a structure reference's target is set
// once, by ResolveReferences) and shared freely between threads.
//
//   auto def = quarn::data::NewStructDefinition(
//       "com.example.point", {{"x", quarn::data::NewIntegerDefinition()}});
//   quarn::l10n::Messages errs = def->Validate(value.get());
//   if (!errs.empty()) ...;                 // "quarn.data.structure.field.missing", ...
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quarnrt/data/data_value.h"
#include "quarnrt/l10n/error.h"

namespace quarn::data {

// The type check: empty when v has type expected, else one
// "quarn.data.validate.mismatch" (a missing value is "nil").
l10n::Messages ValidateType(DataType expected, const DataValue* v);

class DataDefinition {
 public:
  virtual ~DataDefinition() = default;
  virtual std::string String() const = 0;
  virtual DataType Type() const = 0;
  virtual l10n::Messages Validate(const DataValue* v) const = 0;
};

using DataDefinitionPtr = std::shared_ptr<const DataDefinition>;
using DefinitionTable = std::map<std::string, DataDefinitionPtr, std::less<>>;

// A definition table's fields in name order as one array, for the walk of
// validation: names point into the table's keys.
struct FieldRef {
  std::string_view name;
  const DataDefinition* def;  // null when the table holds none
  bool optional;              // def is an OPTIONAL definition
};
std::vector<FieldRef> FieldRefsOf(const DefinitionTable& fields);

// The kinds without fields: VOID, INTEGER, DOUBLE, BOOLEAN, BLOB, STRING,
// SECRET check the type; OPAQUE accepts any present value; ANY_ERROR any
// error value.
class SimpleDefinition final : public DataDefinition {
 public:
  explicit SimpleDefinition(DataType t) : type_(t) {}
  std::string String() const override { return std::string(data::String(type_)); }
  DataType Type() const override { return type_; }
  l10n::Messages Validate(const DataValue* v) const override;

 private:
  DataType type_;
};

DataDefinitionPtr NewVoidDefinition();
DataDefinitionPtr NewIntegerDefinition();
DataDefinitionPtr NewDoubleDefinition();
DataDefinitionPtr NewBooleanDefinition();
DataDefinitionPtr NewBlobDefinition();
DataDefinitionPtr NewStringDefinition();
DataDefinitionPtr NewSecretDefinition();
DataDefinitionPtr NewOpaqueDefinition();
DataDefinitionPtr NewAnyErrorDefinition();

class OptionalDefinition final : public DataDefinition {
 public:
  explicit OptionalDefinition(DataDefinitionPtr element) : element_(std::move(element)) {}
  // The empty text: it enters printed method definitions as it is.
  std::string String() const override { return {}; }
  DataType Type() const override { return DataType::OPTIONAL; }
  l10n::Messages Validate(const DataValue* v) const override;
  const DataDefinitionPtr& ElementType() const { return element_; }
  OptionalValuePtr NewValue() const { return NewOptionalValue(); }

 private:
  DataDefinitionPtr element_;
};

// A list of elements of one definition. A structure value passes only as the
// field form of a map ("map-struct"): the element definition must be a
// "map-entry" structure and every field's value must fit its "value".
class ListDefinition final : public DataDefinition {
 public:
  explicit ListDefinition(DataDefinitionPtr element) : element_(std::move(element)) {}
  std::string String() const override { return "LIST"; }
  DataType Type() const override { return DataType::LIST; }
  l10n::Messages Validate(const DataValue* v) const override;
  const DataDefinitionPtr& ElementType() const { return element_; }

 private:
  l10n::Messages ValidateMapStruct(const StructValue& s) const;
  DataDefinitionPtr element_;
};

class StructDefinition final : public DataDefinition {
 public:
  StructDefinition(std::string name, DefinitionTable fields)
      : name_(std::move(name)), fields_(std::move(fields)), refs_(FieldRefsOf(fields_)) {}
  // A copy's field array points into its own table.
  StructDefinition(const StructDefinition& o)
      : DataDefinition(o), name_(o.name_), fields_(o.fields_), refs_(FieldRefsOf(fields_)) {}
  StructDefinition& operator=(const StructDefinition&) = delete;
  std::string String() const override { return "STRUCTURE"; }
  DataType Type() const override { return DataType::STRUCTURE; }
  l10n::Messages Validate(const DataValue* v) const override;

  const std::string& Name() const { return name_; }
  // The field's definition, or nullptr.
  DataDefinitionPtr Field(std::string_view name) const;
  std::vector<std::string> FieldNames() const;
  const DefinitionTable& Fields() const { return fields_; }
  StructValuePtr NewValue() const { return NewStructValue(name_); }

 private:
  // This definition's mark on the sealed values it accepted, made on first
  // use; marks are never reused, so a value's mark outlives no check of
  // another definition. Below DataValue::kFirstMark once marks run out.
  std::uint16_t Mark() const;

  std::string name_;
  DefinitionTable fields_;
  std::vector<FieldRef> refs_;  // fields_, flat
  mutable std::atomic<std::uint16_t> mark_{0};
};

using StructDefinitionPtr = std::shared_ptr<const StructDefinition>;

// A use of a structure inside its own expansion; resolved once to the
// structure's definition. The target is not owned (the tree that holds the
// reference owns it), so cyclic definitions do not keep each other alive.
class StructRefDefinition final : public DataDefinition {
 public:
  explicit StructRefDefinition(std::string name) : name_(std::move(name)) {}
  std::string String() const override { return "STRUCTURE_REF"; }
  DataType Type() const override { return DataType::STRUCTURE_REF; }
  l10n::Messages Validate(const DataValue* v) const override;

  const std::string& Name() const { return name_; }
  // Sets the target once, and only to a definition of the reference's name.
  void SetTarget(const StructDefinitionPtr& target) const;
  // Empty when resolved, else "quarn.data.structref.not.resolved".
  l10n::Messages CheckResolved() const;
  StructDefinitionPtr Target() const { return target_.lock(); }

 private:
  std::string name_;
  mutable std::weak_ptr<const StructDefinition> target_;
};

using StructRefDefinitionPtr = std::shared_ptr<const StructRefDefinition>;

class ErrorDefinition final : public DataDefinition {
 public:
  ErrorDefinition(std::string name, DefinitionTable fields)
      : name_(std::move(name)), fields_(std::move(fields)), refs_(FieldRefsOf(fields_)) {}
  // A copy's field array points into its own table.
  ErrorDefinition(const ErrorDefinition& o)
      : DataDefinition(o), name_(o.name_), fields_(o.fields_), refs_(FieldRefsOf(fields_)) {}
  ErrorDefinition& operator=(const ErrorDefinition&) = delete;
  std::string String() const override { return "ERROR"; }
  DataType Type() const override { return DataType::ERROR; }
  l10n::Messages Validate(const DataValue* v) const override;

  const std::string& Name() const { return name_; }
  DataDefinitionPtr Field(std::string_view name) const;
  std::vector<std::string> FieldNames() const;
  bool HasField(std::string_view name) const { return fields_.find(name) != fields_.end(); }
  const DefinitionTable& Fields() const { return fields_; }
  ErrorValuePtr NewValue() const { return NewErrorValue(name_); }

 private:
  std::string name_;
  DefinitionTable fields_;
  std::vector<FieldRef> refs_;  // fields_, flat
};

using ErrorDefinitionPtr = std::shared_ptr<const ErrorDefinition>;

class DynamicStructDefinition final : public DataDefinition {
 public:
  explicit DynamicStructDefinition(std::vector<DataType> validDataTypes) : valid_(std::move(validDataTypes)) {}
  std::string String() const override { return "DYNAMIC_STRUCTURE"; }
  DataType Type() const override { return DataType::DYNAMIC_STRUCTURE; }
  l10n::Messages Validate(const DataValue* v) const override;
  const std::vector<DataType>& ValidDataTypes() const { return valid_; }

 private:
  std::vector<DataType> valid_;
};

// Log a missing name or field definition; a structure with a missing field
// definition comes back empty (no name, no fields).
StructDefinitionPtr NewStructDefinition(std::string name, DefinitionTable fields);
ErrorDefinitionPtr NewErrorDefinition(std::string name, DefinitionTable fields);
std::shared_ptr<StructRefDefinition> NewStructRefDefinition(std::string name);
std::shared_ptr<DynamicStructDefinition> NewDynamicStructDefinition(std::vector<DataType> validDataTypes);
inline std::shared_ptr<OptionalDefinition> NewOptionalDefinition(DataDefinitionPtr element) {
  return std::make_shared<OptionalDefinition>(std::move(element));
}
inline std::shared_ptr<ListDefinition> NewListDefinition(DataDefinitionPtr element) {
  return std::make_shared<ListDefinition>(std::move(element));
}

// Collects the structure definitions and references of one definition tree
// and points the references at their structures.
class ReferenceResolver {
 public:
  void AddDefinition(StructDefinitionPtr def);
  void AddReference(StructRefDefinitionPtr ref);
  bool IsDefined(std::string_view name) const { return definitions_.find(name) != definitions_.end(); }
  StructDefinitionPtr Definition(std::string_view name) const;
  // In the order added; stops at the first reference without a definition.
  l10n::Messages ResolveReferences();

 private:
  std::map<std::string, StructDefinitionPtr, std::less<>> definitions_;
  std::vector<StructRefDefinitionPtr> references_;
};

inline ReferenceResolver NewReferenceResolver() { return {}; }

}  // namespace quarn::data
