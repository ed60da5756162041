/*
 * Builds the binding type that maps DynamicID to a structure, and converts the three message
 * records to data values. The GetDataValue__ overloads share one template, which takes the binding
 * type from the record itself and uses the name passed in only for logging.
 */
#include "quarnlib/quarn/std/std_types.h"

#include "quarnrt/bindings/record.h"

namespace quarn::standard {

using namespace quarn::bindings;

BindingTypePtr DynamicID::Type__() {
  // Built once, on the first call, and shared by later ones. The "type" given to the id field
  // refers to the field declared just above it, so the two strings must stay equal.
  static const BindingTypePtr t =
      RecordBuilder<DynamicID>(std::string(kDynamicIDName))
          .Field("type", QUARN_MEMBER(DynamicID, Type_), NewStringType())
          .Field("id", QUARN_MEMBER(DynamicID, Id), NewIdType({}, "type"))
          .Struct();
  return t;
}

BindingTypePtr LocalizableMessageBindingType() { return LocalizableMessage::Type__(); }
BindingTypePtr NestedLocalizableMessageBindingType() { return NestedLocalizableMessage::Type__(); }
BindingTypePtr LocalizationParamBindingType() { return LocalizationParam::Type__(); }
BindingTypePtr DynamicIDBindingType() { return DynamicID::Type__(); }

namespace {
template <class R>
MessagesOr<data::DataValuePtr> Convert(const R& r, std::string_view name) {
  auto out = TypeConverter().ToQuarn(r, R::Type__());
  // Logging does not consume the failure: the caller still receives the same messages.
  if (!out) converter_detail::LogGetDataValueFailure(name, out.error());
  return out;
}
}  // namespace

MessagesOr<data::DataValuePtr> GetDataValue__(const LocalizableMessage& m) { return Convert(m, "LocalizableMessage"); }
MessagesOr<data::DataValuePtr> GetDataValue__(const NestedLocalizableMessage& m) {
  return Convert(m, "NestedLocalizableMessage");
}
MessagesOr<data::DataValuePtr> GetDataValue__(const LocalizationParam& m) { return Convert(m, "LocalizationParam"); }

}  // namespace quarn::standard
