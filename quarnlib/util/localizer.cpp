/*
 * Renders a message twice, with the caller's formatter and with the default one, and can attach
 * the parameters as typed records. Parameter values are first turned into text by the formatter
 * that will render the message, so the same time may read differently in the two texts.
 * MessageFactory must be set before either Get method is called.
 */
#include "quarnlib/util/localizer.h"

namespace quarn::util {

using standard::LocalizableMessage;
using standard::LocalizationParam;

namespace {

// Without an execution context there is no caller locale to ask for, so both texts come from the
// default formatter.
l10n::MessageFormatter CallerFormatter(const l10n::LocalizableMessageFactory& factory,
                                       const core::ExecutionContext* ec) {
  if (ec == nullptr) return factory.GetDefaultFormatter();
  return ec->GetMessageFormatter(factory);
}

std::string PlainText(const ParamValue& v, const l10n::MessageFormatter& f) {
  // One overload per variant alternative; unsigned integers and booleans get a text here although
  // convertValToLocalizationParam leaves them empty.
  struct Visitor {
    const l10n::MessageFormatter& f;
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(std::uint64_t u) const { return std::to_string(u); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(double d) const { return f.FormatInterfaceParam(d); }
    std::string operator()(float d) const { return f.FormatInterfaceParam(d); }
    std::string operator()(TimePoint t) const { return f.FormatInterfaceParam(t); }
    std::string operator()(const LocalizationParam& p) const { return formatLocalizationParam(p, f); }
  };
  return std::visit(Visitor{f}, v.Get());
}

}  // namespace

l10n::Params formatParams(const LocalizerParams& params, const l10n::MessageFormatter& f) {
  l10n::Params out;
  for (const auto& [name, value] : params) out.emplace(name, PlainText(value, f));
  return out;
}

// The first field set wins, in the order S, I, D, Dt: with S "txt" and I 3 the result is "txt". A
// param with none of these, such as one holding only L, gives an empty text.
std::string formatLocalizationParam(const LocalizationParam& p, const l10n::MessageFormatter& f) {
  if (p.S) return *p.S;
  if (p.I) return std::to_string(*p.I);
  if (p.D) return f.FormatFloat(p.Precision, *p.D);
  if (!p.Dt) return "";
  if (p.Format) return f.FormatDateTime(*p.Dt, std::string_view(p.Format->Text()));
  return f.FormatDateTime(*p.Dt);
}

// No value, unsigned integers and booleans match no branch and return a param with no field set.
LocalizationParam convertValToLocalizationParam(const ParamValue& v, const l10n::MessageFormatter& f) {
  LocalizationParam p;
  const auto& var = v.Get();
  if (const auto* s = std::get_if<std::string>(&var)) {
    p.S = *s;
  } else if (const auto* i = std::get_if<std::int64_t>(&var)) {
    p.I = *i;
  } else if (const auto* d = std::get_if<double>(&var)) {
    p.D = *d;
    // Kept with the number, so that a client rendering 2.5 again can use the same count of digits.
    p.Precision = f.FloatPrecision();
  } else if (const auto* fl = std::get_if<float>(&var)) {
    p.D = static_cast<double>(*fl);
    p.Precision = f.FloatPrecision();
  } else if (const auto* t = std::get_if<TimePoint>(&var)) {
    p.Dt = *t;
    p.Format = standard::LocalizationParamDateTimeFormatEnum(f.DateTimeFormat());
  } else if (const auto* lp = std::get_if<LocalizationParam>(&var)) {
    p = *lp;
  }
  return p;
}

std::map<std::string, LocalizationParam> convertToLocalizableParam(const LocalizerParams& params,
                                                                  const l10n::MessageFormatter& f) {
  std::map<std::string, LocalizationParam> out;
  for (const auto& [name, value] : params) out.emplace(name, convertValToLocalizationParam(value, f));
  return out;
}

// Params stays unset here, while GetLocalizableMessage sets it even for an empty map.
LocalizableMessage Localizer::GetPlainLocalizableMessage(const core::ExecutionContext* ec, std::string_view id) const {
  l10n::MessageFormatter caller = CallerFormatter(*MessageFactory, ec);
  LocalizableMessage m;
  m.Id = std::string(id);
  m.Localized = caller.GetLocalizedMessage(id, {});
  m.DefaultMessage = MessageFactory->GetDefaultFormatter().GetLocalizedMessage(id, {});
  return m;
}

LocalizableMessage Localizer::GetLocalizableMessage(const core::ExecutionContext* ec, std::string_view id,
                                                    const LocalizerParams& params) const {
  l10n::MessageFormatter caller = CallerFormatter(*MessageFactory, ec);
  const l10n::MessageFormatter& def = MessageFactory->GetDefaultFormatter();
  LocalizableMessage m;
  m.Id = std::string(id);
  m.Localized = caller.GetLocalizedMessage(id, formatParams(params, caller));
  m.DefaultMessage = def.GetLocalizedMessage(id, formatParams(params, def));
  // The caller's formatter supplies only the precision and date format stored beside a value;
  // numbers are not rounded and times are not shifted.
  m.Params = convertToLocalizableParam(params, caller);
  return m;
}

}  // namespace quarn::util
