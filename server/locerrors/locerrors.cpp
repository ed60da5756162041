/*
 * Moves failures between three forms: stored JSON text, errors carrying a typed record, and the
 * framework's error values. Reading JSON picks a record type from the error type text through a
 * lookup table, then a recursive decoder fills that record; a failure on the way is logged and
 * ends in one generic internal error. Writing an error value tries the same list of record types
 * against the error's record and falls back to a generic value when none fits. The way back reads
 * a value as the plain standard Error. The generic messages come from localization, which has to
 * be initialised first.
 */
#include "server/locerrors/locerrors.h"

#include <fmt/format.h>

#include <cctype>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>

#include "quarnrt/bindings/error_values.h"
#include "quarnrt/bindings/type_converter.h"
#include "quarnrt/common/std_errors.h"
#include "server/localization/localization.h"
#include "server/logger/logger.h"

namespace zelc::locerrors {

namespace {

namespace common = quarn::common;
using json = nlohmann::ordered_json;
using quarn::bindings::StructurePayload;
using quarn::bindings::TypeConverter;
using quarn::data::ErrorValuePtr;
using quarn::standard::LocalizationParam;
using quarn::standard::NestedLocalizableMessage;

// Both the decode table and the conversion chain expand this list, so a type added here is handled
// in both. X receives the bare type name, which must exist in quarn::common with a kWireName.
#define LOCERRORS_STANDARD_ERRORS(X)                                                                      \
  X(AlreadyExists) X(AlreadyInDesiredState) X(Canceled) X(ConcurrentChange) X(Error) X(FeatureInUse)      \
  X(InternalServerError) X(InvalidArgument) X(InvalidElementConfiguration) X(InvalidElementType)           \
  X(InvalidRequest) X(NotAllowedInCurrentState) X(NotFound) X(OperationNotFound) X(ResourceBusy)          \
  X(ResourceInUse) X(ResourceInaccessible) X(ServiceUnavailable) X(TimedOut) X(UnableToAllocateResource) \
  X(Unauthenticated) X(Unauthorized) X(UnexpectedInput) X(Unsupported) X(UnverifiedPeer)

// The standard record inside an error, if any.
const quarn::bindings::Structure* StandardRecordOf(const std::optional<zelc::Error>& err) {
  // The result points into the error's payload, so use it only while err is alive. It may be a
  // structure outside the standard list; ConvertIf sorts that out by type.
  if (!err) return nullptr;
  const auto* p = err->Payload<StructurePayload>();
  return p ? p->record.get() : nullptr;
}

zelc::Error GenericInternalError() {
  common::Error e;
  e.ErrorType = common::ErrorTypeEnum("ERROR");
  e.Messages = {localization::GetDefaultInternalErrorMessage(),
                localization::GetDefaultInternalErrorResolutionMessage()};
  return e.ToError();
}

// --- Reading the stored form. Members match field names without regard to
// case; null leaves a field as it is; a member of the wrong kind fails.

constexpr int kMaxNesting = 32;

// Compares byte by byte: "messages" matches "Messages", but "error_type" (10 bytes) cannot match
// "ErrorType" (9). The cast to unsigned char keeps bytes above 127 valid arguments for tolower.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// One decoder serves one stored error. Its reading methods return false on failure and their
// callers pass that straight up, leaving the output half filled, so the output must be dropped;
// why then holds the reason.
struct Decoder {
  std::string why;

  bool Fail(std::string text) {
    if (why.empty()) why = std::move(text);
    return false;
  }
  bool Want(const json& v, bool ok, std::string_view field, std::string_view kind) {
    if (ok) return true;
    return Fail(fmt::format("json: cannot unmarshal {} into field {} of type {}", v.type_name(), field, kind));
  }

  bool String(const json& v, std::string_view field, std::string& out) {
    if (!Want(v, v.is_string(), field, "string")) return false;
    out = v.get_ref<const std::string&>();
    return true;
  }
  bool Int(const json& v, std::string_view field, std::int64_t& out) {
    // The parser stores non-negative integers as unsigned, so a value above 9223372036854775807
    // has to be refused here before get would turn it negative. 1.5 is refused because it is held
    // as a float.
    bool ok = v.is_number_integer() &&
              !(v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()));
    if (!Want(v, ok, field, "int64")) return false;
    out = v.get<std::int64_t>();
    return true;
  }

  // Calls fn(name, value) for each non-null member; fails for a non-object.
  template <class Fn>
  bool Object(const json& v, std::string_view what, Fn fn) {
    if (!Want(v, v.is_object(), what, "object")) return false;
    // Members come in document order, so when two names differ only in case the later non-null one
    // wins.
    for (auto it = v.begin(); it != v.end(); ++it) {
      // Skipping null before fn runs also keeps fn from calling emplace: "Localized": null leaves
      // the optional unset, not set to an empty string.
      if (it.value().is_null()) continue;
      if (!fn(std::string_view(it.key()), it.value())) return false;
    }
    return true;
  }

  // Keys are parameter names and keep their case, unlike field names. A null value still makes an
  // entry, holding an empty parameter, which is why this does not go through Object.
  bool Params(const json& v, std::map<std::string, LocalizationParam>& out, int depth) {
    if (!Want(v, v.is_object(), "Params", "map")) return false;
    for (auto it = v.begin(); it != v.end(); ++it) {
      LocalizationParam p;
      if (!it.value().is_null() && !Param(it.value(), p, depth + 1)) return false;
      out[it.key()] = std::move(p);
    }
    return true;
  }

  // Each step from a parameter into its "L" message and on to that message's parameters adds 2 to
  // depth. The first parameter is at 1 and its message at 2, so the 16th message sits at 32 and is
  // accepted, while a non-null parameter inside it would be at 33 and fails. The limit bounds the
  // recursion on stored input.
  bool Nested(const json& v, NestedLocalizableMessage& out, int depth) {
    if (depth > kMaxNesting) return Fail("json: nested localizable messages too deep");
    return Object(v, "L", [&](std::string_view k, const json& m) {
      if (SameName(k, "Id")) return String(m, "Id", out.Id);
      if (SameName(k, "Params")) return Params(m, out.Params.emplace(), depth);
      return true;
    });
  }

  bool Param(const json& v, LocalizationParam& out, int depth) {
    if (depth > kMaxNesting) return Fail("json: nested localizable messages too deep");
    return Object(v, "Params", [&](std::string_view k, const json& m) {
      if (SameName(k, "S")) return String(m, "S", out.S.emplace());
      if (SameName(k, "I")) return Int(m, "I", out.I.emplace());
      if (SameName(k, "Precision")) return Int(m, "Precision", out.Precision.emplace());
      if (SameName(k, "D")) {
        // Integers pass too: 2 is read as 2.0.
        if (!Want(m, m.is_number(), "D", "float64")) return false;
        out.D = m.get<double>();
        return true;
      }
      if (SameName(k, "Format")) {
        std::string f;
        if (!String(m, "Format", f)) return false;
        out.Format.emplace(std::move(f));
        return true;
      }
      if (SameName(k, "Dt")) {
        std::string t;
        if (!String(m, "Dt", t)) return false;
        auto parsed = quarn::bindings::ParseDateTime(t);
        if (!parsed) return Fail(fmt::format("parsing time \"{}\": {}", t, parsed.error().Text()));
        out.Dt = *parsed;
        return true;
      }
      if (SameName(k, "L")) return Nested(m, out.L.emplace(), depth + 1);
      return true;
    });
  }

  bool Message(const json& v, LocalizableMessage& out) {
    return Object(v, "Messages", [&](std::string_view k, const json& m) {
      if (SameName(k, "Id")) return String(m, "Id", out.Id);
      if (SameName(k, "DefaultMessage")) return String(m, "DefaultMessage", out.DefaultMessage);
      if (SameName(k, "Localized")) return String(m, "Localized", out.Localized.emplace());
      if (SameName(k, "Params")) return Params(m, out.Params.emplace(), 0);
      if (SameName(k, "Args")) {
        if (!Want(m, m.is_array(), "Args", "[]string")) return false;
        out.Args.clear();
        for (const auto& a : m) {
          // A null argument fails the whole decode, since String accepts nothing but text; a null
          // in "Messages" is treated differently.
          if (!String(a, "Args", out.Args.emplace_back())) return false;
        }
        return true;
      }
      return true;
    });
  }

  bool Record(const json& v, common::StandardErrorFields& out) {
    return Object(v, "error", [&](std::string_view k, const json& m) {
      if (SameName(k, "Messages")) {
        if (!Want(m, m.is_array(), "Messages", "[]LocalizableMessage")) return false;
        out.Messages.clear();
        for (const auto& e : m) {
          LocalizableMessage lm;
          // A null entry becomes an empty message, so the messages after it keep their positions.
          if (!e.is_null() && !Message(e, lm)) return false;
          out.Messages.push_back(std::move(lm));
        }
        return true;
      }
      // This overwrites the type that Decode put in beforehand. "error_type" does not match the
      // name, so it is passed over here like an unknown member.
      if (SameName(k, "ErrorType")) {
        std::string t;
        if (!String(m, "ErrorType", t)) return false;
        out.ErrorType = common::ErrorTypeEnum(std::move(t));
        return true;
      }
      return true;  // "Data" carries no content in this form
    });
  }
};

// Instantiated once per standard record type, which lets the table hold plain function pointers of
// one signature. The type text goes in first and serves when the object has no "ErrorType" member.
template <class E>
std::optional<zelc::Error> Decode(const json& obj, const std::string& type, std::string* why) {
  E rec;
  rec.ErrorType = common::ErrorTypeEnum(type);
  Decoder d;
  bool ok = d.Record(obj, rec);
  // Challenge is outside the fields Record fills, so the object is walked a second time for it.
  // The lambda returns true for other names, and "ok &&" skips the walk once Record has failed.
  if constexpr (std::is_same_v<E, common::Unauthenticated>) {
    ok = ok && d.Object(obj, "error", [&](std::string_view k, const json& m) {
      return !SameName(k, "Challenge") || d.String(m, "Challenge", rec.Challenge.emplace());
    });
  }
  if (!ok) {
    *why = d.why;
    return std::nullopt;
  }
  return rec.ToError();
}

using DecodeFn = std::optional<zelc::Error> (*)(const json&, const std::string&, std::string*);

// Built on first use; initialisation of a function's static is thread-safe. Keys are error type
// texts, such as "NOT_FOUND" leading to Decode<common::NotFound>, and are matched with exact case.
// ErrorTypeOfName must know the wire name of every listed type, because its result is dereferenced
// directly.
const std::map<std::string, DecodeFn, std::less<>>& DecodeTable() {
  static const std::map<std::string, DecodeFn, std::less<>> t = [] {
    std::map<std::string, DecodeFn, std::less<>> m;
#define LOCERRORS_DECODER(T) m.emplace(*quarn::bindings::ErrorTypeOfName(common::T::kWireName), &Decode<common::T>);
    LOCERRORS_STANDARD_ERRORS(LOCERRORS_DECODER)
#undef LOCERRORS_DECODER
    return m;
  }();
  return t;
}

// Log form of the object: {"error_type":"NOT_FOUND","Messages":[]} gives
// map[error_type:"NOT_FOUND" Messages:[]].
std::string MemberMap(const json& obj) {
  std::string out = "map[";
  bool first = true;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (!first) out += ' ';
    first = false;
    out += it.key();
    out += ':';
    // The replace handler substitutes invalid UTF-8 where the default handler would throw.
    out += it.value().dump(-1, ' ', false, json::error_handler_t::replace);
  }
  return out + "]";
}

// --- Conversion to error values.

template <class E>
bool ConvertIf(const quarn::bindings::Structure* rec, const MessageTransformation& transform,
               quarn::l10n::MessagesOr<quarn::data::DataValuePtr>* out) {
  // Matches by the record's dynamic type, not by its error type text. transform runs only after a
  // match.
  const E* e = dynamic_cast<const E*>(rec);
  if (!e) return false;
  // A fresh record leaves the caller's error untouched. Only the three fields below are carried
  // over, so Unauthenticated loses its Challenge.
  E copy;
  copy.Messages = transform(e->Messages);
  copy.Data = e->Data;
  copy.ErrorType = e->ErrorType;
  *out = TypeConverter().ToQuarn(copy, E::Type__());
  // True means the type matched, even if ToQuarn failed; the failure stays in out and the caller
  // then returns nullptr instead of the generic value.
  return true;
}

std::string SourceForm(const std::optional<zelc::Error>& err) {
  if (!err) return "<nil>";
  return fmt::format("zelc::Error{{\"{}\"}}", err->Text());
}

}  // namespace

zelc::Error NewQuarnErrorFromJSON(std::string_view bytes) {
  Context ctx = logger::WithContext(Context::Background(), "");
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Parsing Quarn error json to real object");
  // The last argument turns exceptions off: a syntax error or empty input gives a discarded value,
  // which the next test catches along with arrays and bare strings.
  json obj = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (obj.is_discarded() || !obj.is_object()) {
    log.Error("Failed to find type of error.");
    return GenericInternalError();
  }
  log.Infof("Error type: {}", MemberMap(obj));

  // Stands when neither spelling is present, so such an object is read as the standard Error.
  std::string type = "ERROR";
  const json* member = nullptr;
  // These lookups are case-sensitive, unlike the decoder's, and "error_type" wins when both are
  // there.
  if (auto it = obj.find("error_type"); it != obj.end()) {
    member = &*it;
  } else if (auto it2 = obj.find("ErrorType"); it2 != obj.end()) {
    member = &*it2;
  }
  if (member) {
    if (member->is_null()) {
      // An explicit null is not the same as a missing member: the empty type finds no decoder and
      // ends in the generic error.
      type.clear();
    } else if (member->is_string()) {
      type = member->get<std::string>();
    } else {
      log.Error("Failed to find type of error.");
      return GenericInternalError();
    }
  }
  log.Infof("Error type: {}", type);

  const auto& table = DecodeTable();
  auto fn = table.find(type);
  if (fn == table.end()) {
    log.Errorf("Failed to translate error type {}.", type);
    return GenericInternalError();
  }
  std::string why;
  auto rec = fn->second(obj, type, &why);
  if (!rec) {
    log.Errorf("Failed to parse error. {}", why);
    return GenericInternalError();
  }
  return *rec;
}

ErrorValuePtr ConvertQuarnErrorToErrorValueWithMessageTransformation(const std::optional<zelc::Error>& err,
                                                                     const MessageTransformation& transform) {
  Context ctx = logger::WithContext(Context::Background(), "");
  auto log = logger::WithCtxOpID(ctx);
  log.Debug("Parsing Quarn error to ErrorValue");

  // Only a starting value; either a matching ConvertIf or the fallback below replaces it.
  quarn::l10n::MessagesOr<quarn::data::DataValuePtr> out = quarn::l10n::Failed({});
  const quarn::bindings::Structure* rec = StandardRecordOf(err);
  bool standard = false;
  if (rec) {
// Expands to one statement per type. The short circuit stops at the first match, so transform is
// called once.
#define LOCERRORS_CONVERT(T) standard = standard || ConvertIf<common::T>(rec, transform, &out);
    LOCERRORS_STANDARD_ERRORS(LOCERRORS_CONVERT)
#undef LOCERRORS_CONVERT
  }
  // Reached with no error, with an error that has no structure payload, and with a structure of an
  // unlisted type.
  if (!standard) {
    log.Warnf("Could not cast error to ErrorValue as the error is unknown: {}.", SourceForm(err));
    // The internal server error's name with the error type "ERROR".
    common::InternalServerError generic;
    generic.ErrorType = common::ErrorTypeEnum("ERROR");
    generic.Messages = transform({localization::GetDefaultInternalErrorMessage(),
                                  localization::GetDefaultInternalErrorResolutionMessage()});
    out = TypeConverter().ToQuarn(generic, common::InternalServerError::Type__());
  }
  // The order matters: out must hold a result before it is dereferenced, and the value must be
  // non-null before Type is asked. The type check is what makes the static cast below valid.
  if (!out || !*out || (*out)->Type() != quarn::data::DataType::ERROR) return nullptr;
  return static_pointer_cast<quarn::data::ErrorValue>(*out);
}

ErrorValuePtr ConvertQuarnErrorToErrorValue(const std::optional<zelc::Error>& err) {
  return ConvertQuarnErrorToErrorValueWithMessageTransformation(
      err, [](std::vector<LocalizableMessage> m) { return m; });
}

zelc::Error ConvertErrorValueToQuarnError(const Context& ctx, const ErrorValuePtr& value) {
  auto log = logger::WithCtxOpID(ctx);
  if (!value) return zelc::Error("no error value to convert");
  // Reads into common::Error whatever the value's name. A not_found value therefore comes back as
  // the plain Error record, and only its ErrorType still says "NOT_FOUND".
  auto native = TypeConverter().ToNative<common::Error>(value, common::Error::Type__());
  if (!native) {
    log.Infof("Error converting quarn ErrorValue to a quarn error: {}.", value ? value->Name() : "<nil>");
    return quarn::bindings::QUARNerrorsToError(native.error());
  }
  return native->ToError();
}

}  // namespace zelc::locerrors
