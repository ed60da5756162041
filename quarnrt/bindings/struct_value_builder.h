// Structure-value builder and extractor, and the has-fields-of validator.
//
// Client stubs put an operation's native arguments into its input structure
// with the builder; server skeletons take each argument back out with the
// extractor.
//
//   StructValueBuilder b(inputType, TypeConverter());
//   b.AddStructField("Name", std::string("vm-1"));
//   auto input = b.GetStructValue();                       // MessagesOr<StructValuePtr>
//   StructValueExtractor x(inputType, *input, TypeConverter());
//   auto name = x.ExtractValue<std::string>("name");
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quarnrt/bindings/binding_type.h"
#include "quarnrt/bindings/type_converter.h"

namespace quarn::bindings {

class StructValueBuilder {
 public:
  StructValueBuilder(std::shared_ptr<const StructType> type, TypeConverter converter)
      : type_(std::move(type)), converter_(converter) {}

  // By native field name; a later value replaces an earlier one.
  template <class T>
  void AddStructField(std::string nativeName, T value) {
    auto held = std::make_shared<T>(std::move(value));
    const NativeType* t = &NativeTypeOf<T>();
    values_.insert_or_assign(std::move(nativeName), Held{std::shared_ptr<const void>(held, held.get()), t});
  }

  // Converts every field (no value for fields never added), then runs the
  // structure's validators; stops at the first failure.
  MessagesOr<data::StructValuePtr> GetStructValue() const;

 private:
  struct Held {
    std::shared_ptr<const void> value;
    const NativeType* type;
  };
  std::shared_ptr<const StructType> type_;
  TypeConverter converter_;
  std::map<std::string, Held, std::less<>> values_;
};

class StructValueExtractor {
 public:
  StructValueExtractor(std::shared_ptr<const StructType> type, data::StructValuePtr value, TypeConverter converter)
      : type_(std::move(type)), value_(std::move(value)), converter_(converter) {}

  // The native value of a wire field; a missing field converts as no value.
  template <class T>
  MessagesOr<T> ExtractValue(std::string_view field) const {
    data::DataValuePtr v;
    if (value_) {
      auto it = value_->Fields().find(field);
      if (it != value_->Fields().end()) v = it->second;
    }
    return converter_.ToNative<T>(v, type_ ? type_->Field(field) : nullptr);
  }

 private:
  std::shared_ptr<const StructType> type_;
  data::StructValuePtr value_;
  TypeConverter converter_;
};

// Requires that a dynamic structure converts to each listed structure type.
class HasFieldsOfValidator final : public Validator {
 public:
  explicit HasFieldsOfValidator(std::vector<std::shared_ptr<const ReferenceType>> types) : types_(std::move(types)) {}
  Messages Validate(const data::StructValue* value) const override;

 private:
  std::vector<std::shared_ptr<const ReferenceType>> types_;
};

inline ValidatorPtr NewHasFieldsOfValidator(std::vector<std::shared_ptr<const ReferenceType>> types = {}) {
  return std::make_shared<HasFieldsOfValidator>(std::move(types));
}

}  // namespace quarn::bindings
