// The framework's localizable message records and their binding types.
//
//   LocalizableMessage m{.Id = "x.y", .DefaultMessage = "Hello", .Args = {}};
//   auto dv = TypeConverter().ToQuarn(m, LocalizableMessageType());
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quarnrt/bindings/binding_type.h"
#include "quarnrt/bindings/native.h"

namespace quarn::bindings {

// A date-time format name of the message formatter ("SHORT_DATE", ...).
struct LocalizationParam_DateTimeFormat : Enum {
  using Enum::Enum;
};

inline constexpr std::string_view kLocalizableMessageName = "com.tarvik.quarn.std.localizable_message";
inline constexpr std::string_view kLocalizationParamName = "com.tarvik.quarn.std.localization_param";
inline constexpr std::string_view kNestedLocalizableMessageName = "com.tarvik.quarn.std.nested_localizable_message";
inline constexpr std::string_view kDateTimeFormatName = "com.tarvik.quarn.std.localization_param.date_time_format";

struct LocalizationParam;

struct NestedLocalizableMessage {
  std::string Id;
  std::optional<std::map<std::string, LocalizationParam>> Params;

  static BindingTypePtr Type__();
  friend bool operator==(const NestedLocalizableMessage&, const NestedLocalizableMessage&);
};

// Exactly one of S, Dt, I, D, L is set; Format and Precision qualify Dt and D.
struct LocalizationParam {
  std::optional<std::string> S;
  std::optional<TimePoint> Dt;
  std::optional<std::int64_t> I;
  std::optional<double> D;
  std::optional<NestedLocalizableMessage> L;
  std::optional<LocalizationParam_DateTimeFormat> Format;
  std::optional<std::int64_t> Precision;

  static BindingTypePtr Type__();
  friend bool operator==(const LocalizationParam&, const LocalizationParam&) = default;
};

struct LocalizableMessage {
  std::string Id;
  std::string DefaultMessage;
  std::vector<std::string> Args;
  std::optional<std::map<std::string, LocalizationParam>> Params;
  std::optional<std::string> Localized;

  static BindingTypePtr Type__();
  friend bool operator==(const LocalizableMessage&, const LocalizableMessage&) = default;
};

inline BindingTypePtr LocalizableMessageType() { return LocalizableMessage::Type__(); }
inline BindingTypePtr LocalizationParamType() { return LocalizationParam::Type__(); }
inline BindingTypePtr NestedLocalizableMessageType() { return NestedLocalizableMessage::Type__(); }

// The structure definition of LocalizableMessageType, derived once; an
// empty definition when the derivation fails.
data::StructDefinitionPtr LocalizableMessageDefinition();

}  // namespace quarn::bindings
