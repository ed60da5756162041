/*
 * Builds the binding types of three message records, each from a field table kept in a
 * function-local static, so the first call builds it and later calls share it. A message maps
 * names to params, and a param can hold a nested message with params of its own, so the types form
 * a cycle. The structure definition is derived from the message type and kept in the same way.
 */
#include "quarnrt/bindings/localizable_message.h"

#include "quarnrt/bindings/record.h"
#include "quarnrt/log/logger.h"

namespace quarn::bindings {

// Defined out of line because LocalizationParam is still incomplete where the struct is declared.
// Comparing Params recurses through each param's L. An absent map and an empty one are unequal.
bool operator==(const NestedLocalizableMessage& a, const NestedLocalizableMessage& b) {
  return a.Id == b.Id && a.Params == b.Params;
}

namespace {
// The map value is a reference, not LocalizationParam::Type__(), because a direct call would lead
// back into the static still being initialized.
BindingTypePtr ParamsType() {
  return NewOptionalType(NewMapType(NewStringType(), NewReferenceType<LocalizationParam>()));
}
}  // namespace

BindingTypePtr NestedLocalizableMessage::Type__() {
  static const BindingTypePtr t = RecordBuilder<NestedLocalizableMessage>(std::string(kNestedLocalizableMessageName))
                                      .Field("id", QUARN_MEMBER(NestedLocalizableMessage, Id), NewStringType())
                                      .Field("params", QUARN_MEMBER(NestedLocalizableMessage, Params), ParamsType())
                                      .Struct();
  return t;
}

BindingTypePtr LocalizationParam::Type__() {
  static const BindingTypePtr t =
      RecordBuilder<LocalizationParam>(std::string(kLocalizationParamName))
          .Field("s", QUARN_MEMBER(LocalizationParam, S), NewOptionalType(NewStringType()))
          .Field("dt", QUARN_MEMBER(LocalizationParam, Dt), NewOptionalType(NewDateTimeType()))
          .Field("i", QUARN_MEMBER(LocalizationParam, I), NewOptionalType(NewIntegerType()))
          .Field("d", QUARN_MEMBER(LocalizationParam, D), NewOptionalType(NewDoubleType()))
          .Field("l", QUARN_MEMBER(LocalizationParam, L), NewOptionalType(NewReferenceType<NestedLocalizableMessage>()))
          .Field("format", QUARN_MEMBER(LocalizationParam, Format),
                 NewOptionalType(NewEnumType<LocalizationParam_DateTimeFormat>(std::string(kDateTimeFormatName))))
          .Field("precision", QUARN_MEMBER(LocalizationParam, Precision), NewOptionalType(NewIntegerType()))
          .Struct();
  return t;
}

BindingTypePtr LocalizableMessage::Type__() {
  static const BindingTypePtr t =
      RecordBuilder<LocalizableMessage>(std::string(kLocalizableMessageName))
          .Field("id", QUARN_MEMBER(LocalizableMessage, Id), NewStringType())
          .Field("default_message", QUARN_MEMBER(LocalizableMessage, DefaultMessage), NewStringType())
          .Field("args", QUARN_MEMBER(LocalizableMessage, Args), NewListType(NewStringType()))
          .Field("params", QUARN_MEMBER(LocalizableMessage, Params), ParamsType())
          .Field("localized", QUARN_MEMBER(LocalizableMessage, Localized), NewOptionalType(NewStringType()))
          .Struct();
  return t;
}

data::StructDefinitionPtr LocalizableMessageDefinition() {
  // The fallback is kept too: a failed derivation is logged once and not retried.
  static const data::StructDefinitionPtr def = []() -> data::StructDefinitionPtr {
    auto d = ConvertToDataDefinition(LocalizableMessageType());
    // Tests d before reading it; the kind check is what makes the static downcast below valid.
    if (!d || (*d)->Type() != data::DataType::STRUCTURE) {
      log::Error("Error creating definition for LocalizableMessage");
      return data::NewStructDefinition(std::string(), {});
    }
    return std::static_pointer_cast<const data::StructDefinition>(*d);
  }();
  return def;
}

}  // namespace quarn::bindings
