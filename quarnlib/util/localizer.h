// The Localizer: a message identifier and named parameter values to a
// LocalizableMessage with two texts, the caller's (localized, by the call's
// accept-language, format locale and time zone) and the default locale's
// (default_message), plus the parameters as typed LocalizationParam records
// so a client can render the message again in another locale.
//
//   quarn::util::Localizer loc{factory};
//   auto m = loc.GetLocalizableMessage(ec, "com.example.disk.low",
//                                      {{"0", "datastore1"}, {"free", 2.5}});
//   // m.Localized: the caller's text; m.DefaultMessage: the English one
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "quarnlib/quarn/std/std_types.h"
#include "quarnrt/core/execution_context.h"
#include "quarnrt/l10n/message_factory.h"

namespace quarn::util {

using TimePoint = l10n::TimePoint;

// One parameter value: a text, a signed integer of any width, a floating-
// point number, a point in time, a ready LocalizationParam, or a kind the
// Localizer does not convert (unsigned integers, booleans, no value), which
// still prints in its plain text form.
class ParamValue {
 public:
  ParamValue() = default;  // no value
  ParamValue(std::nullptr_t) {}
  ParamValue(std::string s) : v_(std::move(s)) {}
  ParamValue(std::string_view s) : v_(std::string(s)) {}
  ParamValue(const char* s) : v_(std::string(s)) {}
  template <std::signed_integral I>
  ParamValue(I i) : v_(static_cast<std::int64_t>(i)) {}
  template <std::unsigned_integral U>
    requires(!std::same_as<U, bool>)
  ParamValue(U u) : v_(static_cast<std::uint64_t>(u)) {}
  ParamValue(bool b) : v_(b) {}
  ParamValue(double d) : v_(d) {}
  ParamValue(float f) : v_(f) {}
  ParamValue(TimePoint t) : v_(t) {}
  ParamValue(standard::LocalizationParam p) : v_(std::move(p)) {}

  using Variant = std::variant<std::monostate, std::string, std::int64_t, std::uint64_t, bool, double, float,
                               TimePoint, standard::LocalizationParam>;
  const Variant& Get() const { return v_; }

 private:
  Variant v_;
};

using LocalizerParams = std::map<std::string, ParamValue, std::less<>>;

struct Localizer {
  // Holds the catalogue and the default formatter; set by the owner.
  std::shared_ptr<const l10n::LocalizableMessageFactory> MessageFactory;

  // For messages without parameters: empty args, params absent. A null
  // execution context, or one without application context, renders like the
  // default locale.
  standard::LocalizableMessage GetPlainLocalizableMessage(const core::ExecutionContext* ec, std::string_view id) const;
  standard::LocalizableMessage GetLocalizableMessage(const core::ExecutionContext* ec, std::string_view id,
                                                     const LocalizerParams& params) const;
};

// The steps, each with the formatter that renders.
l10n::Params formatParams(const LocalizerParams& params, const l10n::MessageFormatter& f);
std::string formatLocalizationParam(const standard::LocalizationParam& p, const l10n::MessageFormatter& f);
std::map<std::string, standard::LocalizationParam> convertToLocalizableParam(const LocalizerParams& params,
                                                                            const l10n::MessageFormatter& f);
standard::LocalizationParam convertValToLocalizationParam(const ParamValue& v, const l10n::MessageFormatter& f);

}  // namespace quarn::util
