// The framework's standard structure types for user-visible text and for
// references to objects of any kind.
//
// LocalizableMessage, NestedLocalizableMessage and LocalizationParam are the
// data model's own records (quarnrt/bindings/localizable_message.h); this
// header gives them their standard names, binding-type constructors and
// structure operations, and adds DynamicID.
//
//   quarn::standard::LocalizableMessage m{.Id = "x.y", .DefaultMessage = "Hello", .Args = {}};
//   auto dv = quarn::standard::GetDataValue__(m);       // a STRUCTURE value
//   quarn::standard::DynamicID target{"com.example.vm", "vm-12"};
#pragma once

#include <string>
#include <string_view>

#include "quarnrt/bindings/binding_type.h"
#include "quarnrt/bindings/localizable_message.h"
#include "quarnrt/bindings/type_converter.h"
#include "quarnrt/data/data_value.h"

namespace quarn::standard {

using bindings::LocalizableMessage;
using bindings::LocalizationParam;
using bindings::NestedLocalizableMessage;
using LocalizationParamDateTimeFormatEnum = bindings::LocalizationParam_DateTimeFormat;

inline constexpr std::string_view kDynamicIDName = "com.tarvik.quarn.std.dynamic_ID";

// An object's identifier together with its resource type.
struct DynamicID : bindings::StructureOf<DynamicID> {
  DynamicID() = default;
  DynamicID(std::string type, std::string id) : Type_(std::move(type)), Id(std::move(id)) {}
  std::string Type_;
  std::string Id;  // of the resource type in Type_

  static bindings::BindingTypePtr Type__();
  friend bool operator==(const DynamicID& a, const DynamicID& b) { return a.Type_ == b.Type_ && a.Id == b.Id; }
};

bindings::BindingTypePtr LocalizableMessageBindingType();
bindings::BindingTypePtr NestedLocalizableMessageBindingType();
bindings::BindingTypePtr LocalizationParamBindingType();
bindings::BindingTypePtr DynamicIDBindingType();

// The structure operations of the three message records: the record as a
// STRUCTURE value, or the converter's messages after one error-level line
// "Error in ConvertToQuarn for <type>._GetDataValue method - <errors>".
bindings::MessagesOr<data::DataValuePtr> GetDataValue__(const LocalizableMessage& m);
bindings::MessagesOr<data::DataValuePtr> GetDataValue__(const NestedLocalizableMessage& m);
bindings::MessagesOr<data::DataValuePtr> GetDataValue__(const LocalizationParam& m);
inline bindings::BindingTypePtr GetType__(const LocalizableMessage&) { return LocalizableMessageBindingType(); }
inline bindings::BindingTypePtr GetType__(const NestedLocalizableMessage&) {
  return NestedLocalizableMessageBindingType();
}
inline bindings::BindingTypePtr GetType__(const LocalizationParam&) { return LocalizationParamBindingType(); }

}  // namespace quarn::standard
