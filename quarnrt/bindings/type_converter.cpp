/*
 * Converts values both ways between native C++ objects, seen through type-erased references, and
 * the runtime's data values, steered by a binding type. Each direction has a visitor that switches
 * on the binding kind, handles leaf kinds on the spot and recurses through records, optionals,
 * lists, sets and maps. Both collect messages innermost first: the place that finds a problem adds
 * its message, then the enclosing field or entry adds its own and returns false. Towards native,
 * scalars are also accepted as text, because JSON-like input may carry them as strings. Date-times
 * travel as text through a formatter and a parser that agree on one special zero time. The two
 * entry points at the end check the type, run a visitor and hand back the result or its messages.
 */
#include "quarnrt/bindings/type_converter.h"

#include <fmt/core.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "quarnrt/data/nesting.h"
#include "quarnrt/log/logger.h"

namespace quarn::bindings {

using data::DataType;
using data::DataValue;
using data::DataValuePtr;
using l10n::NewRuntimeError;

namespace converter_detail {
// Logs the messages on one line, each preceded by a space. For a nativeName of "a::b::C" the
// logged name is "C"; a name without "::" is logged whole.
void LogGetDataValueFailure(std::string_view nativeName, const Messages& errs) {
  // The type's own name, without its namespaces.
  std::string_view name = nativeName;
  if (auto pos = name.rfind("::"); pos != std::string_view::npos) name.remove_prefix(pos + 2);
  std::string joined;
  for (const auto& e : errs) {
    joined += ' ';
    joined += e.Text();
  }
  log::Errorf("Error in ConvertToQuarn for {}._GetDataValue method - {}", name, joined);
}
}  // namespace converter_detail

namespace {

// --- texts of the wire

constexpr std::string_view kDateTimePattern = "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)";

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns a view into s, so the result is valid only as long as the caller's text. Text made of
// nothing but spaces ends up empty, which the number, boolean and null checks of the callers then
// reject.
std::string_view TrimJson(std::string_view s) {
  while (!s.empty() && IsJsonSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsJsonSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Whether s is one JSON number; tells whether it has a fraction or exponent.
bool IsJsonNumber(std::string_view s, bool* integral) {
  std::size_t i = 0;
  // Consumes a run of digits and tells whether there was at least one, which is what makes "-",
  // "1." and "1e" fail.
  auto digits = [&] {
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  // A leading zero must stand alone. For "01" the index stops at 1, no fraction or exponent
  // follows, and the final length test fails because one character is left over.
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  *integral = true;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
    *integral = false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
    *integral = false;
  }
  // Trailing characters make the text invalid, so the callers get a yes only for the whole of s.
  // By then integral has been set; on a false result it may be untouched, which is why they
  // initialise it.
  return i == s.size();
}

// Reads an integer from JSON text. "null" counts as 0, " 42 " gives 42, while "4.0" and "1e3" are
// refused although their values are whole. A number beyond 64 bits makes from_chars report an
// error and gives nullopt instead of a clipped value.
std::optional<std::int64_t> JsonInteger(std::string_view text) {
  std::string_view s = TrimJson(text);
  if (s == "null") return 0;
  bool integral = false;
  // The grammar is checked first because from_chars alone is more lenient: it would read "007" as
  // 7.
  if (!IsJsonNumber(s, &integral) || !integral) return std::nullopt;
  std::int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Like JsonInteger, but with fractions and exponents allowed; "null" counts as 0.0. The grammar
// check keeps out "inf" and "nan", which from_chars would take, and a number too large for a
// double, such as "1e400", gives nullopt.
std::optional<double> JsonDouble(std::string_view text) {
  std::string_view s = TrimJson(text);
  if (s == "null") return 0.0;
  bool integral = false;
  if (!IsJsonNumber(s, &integral)) return std::nullopt;
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || std::isinf(v)) return std::nullopt;
  return v;
}

// Accepts exactly the lower-case JSON words, with "null" read as false. Numbers and other
// spellings such as "True" give nullopt.
std::optional<bool> JsonBool(std::string_view text) {
  std::string_view s = TrimJson(text);
  if (s == "true") return true;
  if (s == "false" || s == "null") return false;
  return std::nullopt;
}

// Standard alphabet with "=" padding; CR and LF are skipped.
zelc::Result<data::Bytes> DecodeBase64(std::string_view text) {
  // Maps a character to its six-bit value, or -1 when it is outside the alphabet. "=" also gives
  // -1, so the loop has to deal with padding before calling this.
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  data::Bytes out;
  // Four characters make three bytes. This is only a capacity hint: line breaks make it too large
  // and the vector grows if it is too small.
  out.reserve(text.size() / 4 * 3);
  int quad[4];
  int n = 0, pad = 0;
  std::size_t pos = 0, quadStart = 0;
  for (; pos < text.size(); ++pos) {
    char c = text[pos];
    if (c == '\r' || c == '\n') continue;
    // Remembers where the current group of four began, since an input that ends inside a group is
    // reported at that position and not at its end.
    if (n == 0) quadStart = pos;
    // Once padding has started, the group can only be filled up with more "=", so "TQ=A" fails at
    // byte 3.
    if (pad > 0 && c != '=') return zelc::Fail(fmt::format("illegal base64 data at input byte {}", pos));
    // Two characters are the least that yield a byte (12 bits), so "=" in the first or second
    // place of a group is an error: "T===" fails at byte 1. The padding's zero value only fills
    // the quad; its bits are not written out.
    if (c == '=') {
      if (n < 2) return zelc::Fail(fmt::format("illegal base64 data at input byte {}", pos));
      ++pad;
      quad[n++] = 0;
    } else {
      int v = value(c);
      if (v < 0) return zelc::Fail(fmt::format("illegal base64 data at input byte {}", pos));
      quad[n++] = v;
    }
    if (n == 4) {
      // Joins four six-bit values into 24 bits and cuts them into three bytes. "TWFu" has the
      // values 19, 22, 5 and 46, which make 0x4D616E, the bytes of "Man". "TQ==" has pad 2, so
      // just the first byte, 0x4D, is kept.
      std::uint32_t bits = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
      out.push_back(static_cast<std::uint8_t>(bits >> 16));
      if (pad < 2) out.push_back(static_cast<std::uint8_t>(bits >> 8));
      if (pad < 1) out.push_back(static_cast<std::uint8_t>(bits));
      n = 0;
      if (pad > 0) {
        // Only line breaks may follow the padding.
        for (std::size_t j = pos + 1; j < text.size(); ++j) {
          if (text[j] != '\r' && text[j] != '\n') return zelc::Fail(fmt::format("illegal base64 data at input byte {}", j));
        }
        return out;
      }
    }
  }
  // The input ended inside a group; missing padding is not made up. "TWFuTQ" leaves n at 2 and
  // reports byte 4, where the second group starts.
  if (n != 0) return zelc::Fail(fmt::format("illegal base64 data at input byte {}", quadStart));
  return out;
}

// --- messages

Messages One(l10n::Error e) {
  Messages m;
  m.push_back(std::move(e));
  return m;
}

l10n::Error Unexpected(std::string_view expected, std::string_view actual) {
  return NewRuntimeError("quarn.bindings.typeconverter.unexpected.runtime.value",
                         {{"expectedType", std::string(expected)}, {"actualType", std::string(actual)}});
}

l10n::Error StructFieldInvalid(const std::string& field, const std::string& structName) {
  return NewRuntimeError("quarn.bindings.typeconverter.struct.field.invalid",
                         {{"fieldName", field}, {"structName", structName}});
}

// Tests the pointer before touching the type, because an empty NativeRef need not have one. A
// missing value is therefore called "nil" in messages.
std::string_view NativeName(const NativeRef& v) { return v.ptr ? std::string_view(v.type->name) : "nil"; }

// Unchecked cast: the caller must already have compared v.type->kind with the kind that stands for
// T and know that v.ptr is not null.
template <class T>
const T& As(const NativeRef& v) {
  return *static_cast<const T*>(v.ptr);
}

bool IsDataValueKind(NativeKind k) {
  return k == NativeKind::kDataValue || k == NativeKind::kStructValue || k == NativeKind::kErrorValue;
}

// The data value a native data-value handle holds (null when none).
DataValuePtr HeldValue(const NativeRef& v) {
  // Needs a non-null v, since both its type and its pointer are read. Struct and error handles are
  // widened to the general pointer; a kind that is no data-value handle gives null, the same
  // answer as an empty handle.
  switch (v.type->kind) {
    case NativeKind::kDataValue: return As<DataValuePtr>(v);
    case NativeKind::kStructValue: return As<data::StructValuePtr>(v);
    case NativeKind::kErrorValue: return As<data::ErrorValuePtr>(v);
    default: return nullptr;
  }
}

// The name of what a data-value handle holds, for messages.
std::string HeldName(const DataValue& v) {
  switch (v.Type()) {
    case DataType::STRUCTURE: return "StructValue";
    case DataType::ERROR: return "ErrorValue";
    default: return std::string(data::String(v.Type())) + " DataValue";
  }
}

// A native value that is none: no value, or a null handle.
bool IsNone(const NativeRef& v) {
  // The pointer test has to come first, as the next tests read the type and the object. Only the
  // outermost layer is examined: a nullable that holds another, empty nullable is not none here.
  if (v.ptr == nullptr) return true;
  if (v.type->kind == NativeKind::kNullable) return v.type->get(v.ptr) == nullptr;
  if (IsDataValueKind(v.type->kind)) return HeldValue(v) == nullptr;
  return false;
}

// Follows a nullable handle to its value (none when null).
NativeRef Follow(NativeRef v) {
  // Loops so that nullables inside nullables collapse to one value. When a layer is empty the
  // result keeps the element type but has a null pointer, so callers must test ptr before they
  // read the object.
  while (v.ptr != nullptr && v.type->kind == NativeKind::kNullable) {
    const NativeType& e = v.type->element();
    v = NativeRef{&e, v.type->get(v.ptr)};
  }
  return v;
}

// A URI's text as a message may quote it: the user information (a password
// as often as not) replaced by "***".
std::string WithoutUserInfo(std::string_view text) {
  const size_t scheme = text.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t end = std::min(text.size(), text.find_first_of("/?#", start));
  const size_t at = text.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  return std::string(text.substr(0, start)) + "***" + std::string(text.substr(at));
}

// Text for a map key in error messages. Kinds without a short printable form are shown by their
// type name instead of their content.
std::string KeyText(const NativeRef& k) {
  if (k.ptr == nullptr) return "nil";
  switch (k.type->kind) {
    case NativeKind::kString: return As<std::string>(k);
    case NativeKind::kInt64: return std::to_string(As<std::int64_t>(k));
    case NativeKind::kEnum: return k.type->enumText(k.ptr);
    case NativeKind::kBool: return As<bool>(k) ? "true" : "false";
    case NativeKind::kDouble: return data::FormatDouble(As<double>(k));
    default: return k.type->name;
  }
}

// ======================= native -> data value

class QuarnVisitor {
 public:
  // Grows from the innermost cause outwards. A wrong element in a list field leaves three
  // messages: the type mismatch, the list index, and the field with its structure.
  Messages errs;

  // Writes out only on success. A false result means that at least one message was added to errs,
  // so callers add their own context and return false too. The leaf cases compare the native kind
  // exactly and do not look through nullables; Optional does that before it calls back here.
  bool Visit(const BindingType& t, NativeRef v, DataValuePtr& out) {
    switch (t.Kind()) {
      case BindingKind::kInteger:
        if (v.ptr && v.type->kind == NativeKind::kInt64) return Set(out, data::NewIntegerValue(As<std::int64_t>(v)));
        return Fail(Unexpected("std::int64_t", NativeName(v)));
      case BindingKind::kDouble:
        if (v.ptr && v.type->kind == NativeKind::kDouble) return Set(out, data::NewDoubleValue(As<double>(v)));
        return Fail(Unexpected("double", NativeName(v)));
      case BindingKind::kBoolean:
        if (v.ptr && v.type->kind == NativeKind::kBool) return Set(out, data::NewBooleanValue(As<bool>(v)));
        return Fail(Unexpected("bool", NativeName(v)));
      case BindingKind::kString:
      case BindingKind::kId:
        if (v.ptr && v.type->kind == NativeKind::kString) return Set(out, data::NewStringValue(As<std::string>(v)));
        return Fail(Unexpected("std::string", NativeName(v)));
      case BindingKind::kSecret:
        if (v.ptr && v.type->kind == NativeKind::kString) return Set(out, data::NewSecretValue(As<std::string>(v)));
        return Fail(Unexpected("std::string", NativeName(v)));
      case BindingKind::kBlob:
        if (v.ptr && v.type->kind == NativeKind::kBytes) return Set(out, data::NewBlobValue(As<data::Bytes>(v)));
        return Fail(Unexpected("quarn::data::Bytes", NativeName(v)));
      case BindingKind::kDateTime:
        if (v.ptr && v.type->kind == NativeKind::kTime) return Set(out, data::NewStringValue(FormatDateTime(As<TimePoint>(v))));
        return Fail(Unexpected("quarn::bindings::TimePoint", NativeName(v)));
      case BindingKind::kUri:
        if (v.ptr && v.type->kind == NativeKind::kUri) return Set(out, data::NewStringValue(As<Uri>(v).String()));
        return Fail(Unexpected("quarn::bindings::Uri", NativeName(v)));
      case BindingKind::kEnum:
        if (v.ptr && v.type->kind == NativeKind::kEnum) return Set(out, data::NewStringValue(v.type->enumText(v.ptr)));
        return Set(out, data::NewStringValue(std::string(NativeName(v))));
      case BindingKind::kOpaque:
        if (v.ptr && IsDataValueKind(v.type->kind) && HeldValue(v)) return Set(out, HeldValue(v));
        return Fail(Unexpected("DataValue", NativeName(v)));
      case BindingKind::kVoid:
        return Set(out, data::NewVoidValue());
      case BindingKind::kAnyError: {
        // The handle's kind is not enough, because a general data-value handle can hold anything;
        // the type of the held value decides. That is also why a mismatch names the held value
        // when there is one and the native type otherwise. The dynamic structure case below works
        // the same way.
        DataValuePtr h = v.ptr && IsDataValueKind(v.type->kind) ? HeldValue(v) : nullptr;
        if (h && h->Type() == DataType::ERROR) return Set(out, std::move(h));
        return Fail(Unexpected("ErrorValue", h ? HeldName(*h) : NativeName(v)));
      }
      case BindingKind::kDynamicStruct: {
        DataValuePtr h = v.ptr && IsDataValueKind(v.type->kind) ? HeldValue(v) : nullptr;
        if (!h || h->Type() != DataType::STRUCTURE) {
          return Fail(Unexpected("std::shared_ptr<StructValue>", h ? HeldName(*h) : NativeName(v)));
        }
        Messages e = static_cast<const DynamicStructType&>(t).Validate(static_cast<const data::StructValue*>(h.get()));
        if (!e.empty()) return Fail(std::move(e));
        return Set(out, std::move(h));
      }
      case BindingKind::kReference: {
        // A reference names a structure that is looked up at conversion time. If the lookup finds
        // nothing, the message is about the binding type and not about the value.
        auto s = static_cast<const ReferenceType&>(t).Resolve();
        if (!s) return Invalid(t);
        return Record(*s, v, out);
      }
      case BindingKind::kStruct:
      case BindingKind::kError:
        return Record(static_cast<const RecordType&>(t), v, out);
      case BindingKind::kOptional:
        return Optional(static_cast<const OptionalType&>(t), v, out);
      case BindingKind::kList:
        return List(static_cast<const ListType&>(t), v, out);
      case BindingKind::kSet:
        return Set(static_cast<const ListType&>(t), v, out);
      case BindingKind::kMap:
        return Map(static_cast<const MapType&>(t), v, out);
    }
    // Reached only by a kind that no case above handles.
    return Invalid(t);
  }

 private:
  // Stores a value and returns true, so a leaf case can finish in one expression. The other
  // overload of this name converts a native set and is told apart by its parameters.
  static bool Set(DataValuePtr& out, DataValuePtr v) {
    out = std::move(v);
    return true;
  }
  bool Fail(l10n::Error e) {
    errs.push_back(std::move(e));
    return false;
  }
  bool Fail(Messages e) {
    for (auto& m : e) errs.push_back(std::move(m));
    return false;
  }
  bool Invalid(const BindingType& t) {
    return Fail(NewRuntimeError("quarn.bindings.typeconverter.invalid.type",
                                {{"bindingType", std::string(KindName(t.Kind()))}}));
  }
  bool TooDeep(const data::NestingGuard& g) { return g.TooDeep() && Fail(data::NestingTooDeepError()); }

  bool Record(const RecordType& t, NativeRef v, DataValuePtr& out) {
    data::NestingGuard guard;
    // Checked before any field is visited, so a value nested too deeply ends in a message instead
    // of recursing on.
    if (guard.TooDeep()) return Fail(data::NestingTooDeepError());
    const bool isError = t.Kind() == BindingKind::kError;
    NativeRef rec = Follow(v);
    if (rec.ptr == nullptr || rec.type->kind != NativeKind::kRecord) {
      std::string expected = t.BindingStruct() ? t.BindingStruct()->name : t.Name();
      return Fail(Unexpected(expected, NativeName(rec)));
    }
    // The member pointers stored in the fields belong to one particular native struct, so they may
    // be used only if rec has that very type. For a different record type each member is looked up
    // by its native name in that type's own layout.
    const bool planned = rec.type == t.BindingStruct() && t.Layout() != nullptr;
    const RecordLayout* layout = planned ? t.Layout() : rec.type->layout();
    data::StructValuePtr sv = isError ? data::NewErrorValue(t.SharedName()) : data::NewStructValue(t.SharedName());
    const auto& fields = t.Fields();
    sv->ReserveFields(fields.size());
    // Values are made in the declared order (the first bad field is the one
    // reported) and put in name order at the end, each one after the last.
    constexpr std::size_t kHeld = 16;
    // Up to 16 fields are parked in a fixed array and stored later in name order. Larger records,
    // or types without a name order, store each field at once in declared order.
    const bool hold = !t.NameOrder().empty() && fields.size() <= kHeld;
    DataValuePtr held[kHeld];
    for (std::size_t fi = 0; fi < fields.size(); ++fi) {
      const FieldBinding& f = fields[fi];
      // A member that cannot be found is not an error in itself: the field is visited as a missing
      // value. An optional field then becomes absent, while an integer field, for instance, fails
      // with "nil" as the actual type.
      const MemberInfo* m = planned ? f.member : (layout ? layout->Find(f.nativeName) : nullptr);
      NativeRef member;
      if (m != nullptr) {
        member = NativeRef{m->type, m->In(rec.ptr)};
        // An empty nullable or null handle is replaced by a wholly empty reference, so later code
        // has one form of "no value" to deal with and messages say "nil".
        if (IsNone(member)) {
          member = NativeRef{};
        } else if (!isError && m->type->kind == NativeKind::kNullable && f.type &&
                   f.type->Kind() == BindingKind::kOptional) {
          // Following the nullable here lets the none test in Optional see the inner value, so a
          // nullable around a null handle also counts as absent. Dynamic structures and any-errors
          // are left out and reach Optional as they are.
          const auto& elem = static_cast<const OptionalType&>(*f.type).ElementType();
          if (elem && elem->Kind() != BindingKind::kDynamicStruct && elem->Kind() != BindingKind::kAnyError) {
            member = Follow(member);
          }
        }
      }
      DataValuePtr fv;
      if (!f.type) {
        Fail(l10n::NewRuntimeErrorNoParam("quarn.bindings.typeconverter.nil.type"));
        return Fail(StructFieldInvalid(f.name, t.Name()));
      }
      // Conversion stops at the first bad field; later fields are not visited and add no messages.
      if (!Visit(*f.type, member, fv)) return Fail(StructFieldInvalid(f.name, t.Name()));
      if (hold) {
        held[fi] = std::move(fv);
      } else {
        sv->SetField(f.name, std::move(fv));
      }
    }
    if (hold) {
      // The order holds indexes into fields. With fields declared as "size", "id" it is 1, 0, so
      // "id" is stored first. Each index must occur exactly once: a left-out index would lose its
      // field, and a repeated one would store a pointer that has already been moved from.
      for (std::uint32_t fi : t.NameOrder()) sv->SetField(fields[fi].name, std::move(held[fi]));
    }
    if (!isError) {
      // Runs after the fields are in place because it looks at the finished structure. The cast
      // relies on isError being false; error types skip this step.
      Messages e = static_cast<const StructType&>(t).Validate(sv.get());
      if (!e.empty()) return Fail(std::move(e));
    }
    out = std::move(sv);
    return true;
  }

  // Values are not changed once made, so every absent optional can be one
  // value, made outside any arena and never released.
  static DataValuePtr Absent() {
    static const DataValuePtr* absent = [] {
      // Has to be alive while the value is made. Without it the shared value would belong to the
      // arena of whichever conversion came first, and later conversions would still point to it.
      data::ValueArena::Suspend heap;
      return new DataValuePtr(data::NewOptionalValue());
    }();
    return *absent;
  }

  bool Optional(const OptionalType& t, NativeRef v, DataValuePtr& out) {
    // Absence is settled before the element type is looked at, so an absent optional converts even
    // if its element type is null.
    if (IsNone(v)) return Set(out, Absent());
    const BindingTypePtr& elem = t.ElementType();
    if (!elem) return Fail(l10n::NewRuntimeErrorNoParam("quarn.bindings.typeconverter.nil.type"));
    data::NestingGuard guard;
    if (guard.TooDeep()) return Fail(data::NestingTooDeepError());
    // An opaque element is wrapped as the handle holds it, with no conversion of its content; only
    // the handle's kind is checked.
    if (elem->Kind() == BindingKind::kOpaque) {
      NativeRef f = Follow(v);
      if (!IsDataValueKind(f.type->kind)) return Fail(Unexpected("DataValue", NativeName(f)));
      return Set(out, data::NewOptionalValue(HeldValue(f)));
    }
    // Most element kinds need the plain value, because their cases in Visit compare the native
    // kind directly. Dynamic structures and any-errors are read through their own handle, so the
    // reference goes on unchanged.
    NativeRef inner = (elem->Kind() == BindingKind::kDynamicStruct || elem->Kind() == BindingKind::kAnyError)
                          ? v
                          : Follow(v);
    DataValuePtr ev;
    if (!Visit(*elem, inner, ev)) return false;
    return Set(out, data::NewOptionalValue(std::move(ev)));
  }

  // Replaces v with the value behind any nullables and checks its kind. Callers must run it before
  // they use v.type to get at elements, keys or size.
  bool Container(NativeRef& v, NativeKind want) {
    v = Follow(v);
    // A null container is an error with its own message; it does not turn into an empty list.
    // Absence has to be expressed by an optional type around the container.
    if (v.ptr == nullptr) return Fail(l10n::NewRuntimeErrorNoParam("quarn.bindings.typeconverter.value.nil"));
    if (v.type->kind != want) {
      const char* names[] = {"std::vector", "std::map", "std::set"};
      const char* expected = want == NativeKind::kSequence ? names[0] : want == NativeKind::kMap ? names[1] : names[2];
      return Fail(Unexpected(expected, v.type->name));
    }
    return true;
  }

  bool List(const ListType& t, NativeRef v, DataValuePtr& out) {
    if (!Container(v, NativeKind::kSequence)) return false;
    data::NestingGuard guard;
    if (guard.TooDeep()) return Fail(data::NestingTooDeepError());
    if (!t.ElementType()) return Fail(l10n::NewRuntimeErrorNoParam("quarn.bindings.typeconverter.nil.type"));
    const NativeType& et = v.type->element();
    std::size_t n = v.type->size(v.ptr);
    auto list = data::NewListValue();
    list->Reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      DataValuePtr ev;
      if (!Visit(*t.ElementType(), NativeRef{&et, v.type->at(v.ptr, i)}, ev)) {
        // Added after the element's own messages. The index counts from 0, and the elements
        // converted so far are dropped with the local list.
        return Fail(NewRuntimeError("quarn.bindings.typeconverter.list.entry.invalid", {{"index", std::to_string(i)}}));
      }
      list->Add(std::move(ev));
    }
    out = std::move(list);
    return true;
  }

  // State for the forEach callbacks, which are plain functions without captures and get it through
  // a void pointer. Map fills map, keyType and valueType; Set fills set, puts its element type
  // into keyType and leaves the other two null.
  struct EntryCtx {
    QuarnVisitor* self;
    const MapType* map;
    const ListType* set;
    const NativeType* keyType;
    const NativeType* valueType;
    data::ListValue* list;
    // The callback clears this before it returns false. Map and Set do not use a result of
    // forEach, so this flag is how they learn that an entry failed.
    bool ok;
  };

  // Turns a map into a list of structures, one for each entry, with the fields "key" and "value".
  // A map with the single entry 1 to "a" becomes one entry whose key is the integer value 1 and
  // whose value is the string value "a".
  bool Map(const MapType& t, NativeRef v, DataValuePtr& out) {
    if (!Container(v, NativeKind::kMap)) return false;
    data::NestingGuard guard;
    if (guard.TooDeep()) return Fail(data::NestingTooDeepError());
    if (!t.KeyType || !t.ValueType) return Fail(l10n::NewRuntimeErrorNoParam("quarn.bindings.typeconverter.nil.type"));
    auto list = data::NewListValue();
    list->MarkAsMap();
    EntryCtx ctx{this, &t, nullptr, &v.type->key(), &v.type->element(), list.get(), true};
    // The unary plus turns the lambda into a plain function pointer, which works only as long as
    // it captures nothing.
    v.type->forEach(v.ptr, &ctx, +[](void* c, const void* k, const void* val) {
      auto& x = *static_cast<EntryCtx*>(c);
      NativeRef key{x.keyType, k};
      DataValuePtr kv, vv;
      if (!x.self->Visit(*x.map->KeyType, key, kv)) {
        x.self->Fail(l10n::NewRuntimeErrorNoParam("quarn.bindings.typeconverter.dict.key.invalid"));
        // Assigns and returns false in one step, so that the flag and the answer given to forEach
        // cannot differ.
        return x.ok = false;
      }
      if (!x.self->Visit(*x.map->ValueType, NativeRef{x.valueType, val}, vv)) {
        x.self->Fail(NewRuntimeError("quarn.bindings.typeconverter.dict.value.invalid", {{"key", KeyText(key)}}));
        return x.ok = false;
      }
      auto entry = data::NewStructValue(std::string(data::kMapEntry));
      // These two names are the ones NativeVisitor::Map looks up when it reads the list form, so
      // they have to be changed together.
      entry->SetField("key", std::move(kv));
      entry->SetField("value", std::move(vv));
      x.list->Add(std::move(entry));
      return true;
    });
    if (!ctx.ok) return false;
    out = std::move(list);
    return true;
  }

  bool Set(const ListType& t, NativeRef v, DataValuePtr& out) {
    if (!Container(v, NativeKind::kSet)) return false;
    data::NestingGuard guard;
    if (guard.TooDeep()) return Fail(data::NestingTooDeepError());
    if (!t.ElementType()) return Fail(l10n::NewRuntimeErrorNoParam("quarn.bindings.typeconverter.nil.type"));
    auto list = data::NewListValue();
    EntryCtx ctx{this, nullptr, &t, &v.type->element(), nullptr, list.get(), true};
    // For a set, forEach hands over the element in the key position; the third argument is not
    // used.
    v.type->forEach(v.ptr, &ctx, +[](void* c, const void* k, const void*) {
      auto& x = *static_cast<EntryCtx*>(c);
      DataValuePtr ev;
      if (!x.self->Visit(*x.set->ElementType(), NativeRef{x.keyType, k}, ev)) {
        x.self->Fail(l10n::NewRuntimeErrorNoParam("quarn.bindings.typeconverter.set.invalid"));
        return x.ok = false;
      }
      x.list->Add(std::move(ev));
      return true;
    });
    if (!ctx.ok) return false;
    out = std::move(list);
    return true;
  }
};

// ======================= data value -> native

std::string_view ExpectedDataType(BindingKind k) {
  // The expected type named when a value is null. Maps and sets say "LIST" because that is how
  // they are represented, and the default covers the kinds carried as text: strings, ids, enums,
  // date-times and URIs.
  switch (k) {
    case BindingKind::kInteger: return "INTEGER";
    case BindingKind::kDouble: return "DOUBLE";
    case BindingKind::kBoolean: return "BOOLEAN";
    case BindingKind::kSecret: return "SECRET";
    case BindingKind::kBlob: return "BLOB";
    case BindingKind::kList:
    case BindingKind::kMap:
    case BindingKind::kSet: return "LIST";
    case BindingKind::kStruct: return "STRUCTURE";
    case BindingKind::kReference: return "STRUCTURE_REF";
    case BindingKind::kError: return "ERROR";
    case BindingKind::kDynamicStruct: return "DYNAMIC_STRUCTURE";
    case BindingKind::kAnyError: return "ANY_ERROR";
    case BindingKind::kVoid: return "VOID";
    case BindingKind::kOpaque: return "OPAQUE";
    case BindingKind::kOptional: return "OPTIONAL";
    default: return "STRING";
  }
}

// The native name a binding kind writes, for a destination that cannot take it.
std::string_view NativeFormOf(BindingKind k) {
  switch (k) {
    case BindingKind::kInteger: return "std::int64_t";
    case BindingKind::kDouble: return "double";
    case BindingKind::kBoolean: return "bool";
    case BindingKind::kString:
    case BindingKind::kId:
    case BindingKind::kSecret: return "std::string";
    case BindingKind::kBlob: return "quarn::data::Bytes";
    case BindingKind::kDateTime: return "quarn::bindings::TimePoint";
    case BindingKind::kUri: return "quarn::bindings::Uri";
    case BindingKind::kEnum: return "quarn::bindings::Enum";
    case BindingKind::kOpaque: return "DataValue";
    case BindingKind::kAnyError: return "ErrorValue";
    case BindingKind::kDynamicStruct: return "std::shared_ptr<StructValue>";
    case BindingKind::kList: return "std::vector";
    case BindingKind::kMap: return "std::map";
    case BindingKind::kSet: return "std::set";
    default: return "record";
  }
}

using TempPtr = std::unique_ptr<void, void (*)(void*)>;

class NativeVisitor {
 public:
  Messages errs;

  // Writes v into the object behind out. The opt flag says what a null v means: true clears the
  // destination, false is an error. Unlike the other direction, a failure can leave out partly
  // written, since records and lists are filled in place.
  bool Visit(const BindingType& t, const DataValuePtr& v, NativeOut out, bool opt) {
    const BindingKind k = t.Kind();
    // The three excepted kinds cope with null themselves: an optional clears its destination, an
    // opaque stores the null and a void ignores it. For the rest this test is what allows dv to be
    // used without a further check.
    if (!v && k != BindingKind::kOptional && k != BindingKind::kOpaque && k != BindingKind::kVoid) {
      if (!opt) return Fail(Unexpected(ExpectedDataType(k), "nil"));
      Clear(out);
      return true;
    }
    const DataValue* dv = v.get();
    switch (k) {
      case BindingKind::kVoid:
        return true;
      case BindingKind::kOpaque: {
        NativeOut o = Target(out, NativeKind::kDataValue, k);
        if (!o.ptr) return false;
        *static_cast<DataValuePtr*>(o.ptr) = v;
        return true;
      }
      case BindingKind::kInteger: {
        // Takes an integer value, or a string holding JSON text: "42" gives 42, and "4.2" leaves n
        // empty and is reported as a mismatch. A double value is not accepted, not even a whole
        // one.
        std::optional<std::int64_t> n;
        if (dv->Type() == DataType::INTEGER) n = static_cast<const data::IntegerValue*>(dv)->Value();
        if (dv->Type() == DataType::STRING) n = JsonInteger(StringOf(dv));
        if (!n) return Fail(Unexpected("INTEGER", data::TypeName(dv)));
        return Put<std::int64_t>(out, NativeKind::kInt64, k, *n);
      }
      case BindingKind::kDouble: {
        std::optional<double> d;
        if (dv->Type() == DataType::DOUBLE) d = static_cast<const data::DoubleValue*>(dv)->Value();
        // Integers are widened, but doubles are not narrowed in the integer case. Beyond 2^53 not
        // every integer has an exact double, so 9007199254740993 arrives as 9007199254740992.
        if (dv->Type() == DataType::INTEGER) d = static_cast<double>(static_cast<const data::IntegerValue*>(dv)->Value());
        if (dv->Type() == DataType::STRING) d = JsonDouble(StringOf(dv));
        if (!d) return Fail(Unexpected("DOUBLE", data::TypeName(dv)));
        return Put<double>(out, NativeKind::kDouble, k, *d);
      }
      case BindingKind::kBoolean: {
        std::optional<bool> b;
        if (dv->Type() == DataType::BOOLEAN) b = static_cast<const data::BooleanValue*>(dv)->Value();
        if (dv->Type() == DataType::STRING) b = JsonBool(StringOf(dv));
        if (!b) return Fail(Unexpected("BOOLEAN", data::TypeName(dv)));
        return Put<bool>(out, NativeKind::kBool, k, *b);
      }
      case BindingKind::kString:
      case BindingKind::kId:
        if (dv->Type() != DataType::STRING) return Fail(Unexpected("STRING", data::TypeName(dv)));
        return Put<std::string>(out, NativeKind::kString, k, StringOf(dv));
      case BindingKind::kSecret:
        if (dv->Type() == DataType::SECRET) {
          return Put<std::string>(out, NativeKind::kString, k, static_cast<const data::SecretValue*>(dv)->Value());
        }
        // A plain string is accepted where a secret is expected. The log lines name the types
        // involved and leave out the value.
        log::Debug("Expected SecretValue. Checking for StringValue");
        if (dv->Type() != DataType::STRING) return Fail(Unexpected("SECRET", data::TypeName(dv)));
        log::Debug("Expected SecretValue. Found StringValue");
        return Put<std::string>(out, NativeKind::kString, k, StringOf(dv));
      case BindingKind::kBlob: {
        if (dv->Type() == DataType::BLOB) {
          return Put<data::Bytes>(out, NativeKind::kBytes, k, static_cast<const data::BlobValue*>(dv)->Value());
        }
        if (dv->Type() != DataType::STRING) return Fail(Unexpected("BLOB", data::TypeName(dv)));
        log::Debug("Expected BlobValue but found StringValue instead.");
        // A string in place of a blob is taken as base64 text; a decoding error is wrapped in a
        // message of its own that carries the position.
        auto bytes = DecodeBase64(StringOf(dv));
        if (!bytes) {
          return Fail(NewRuntimeError("quarn.bindings.typeconverter.blob.base64.decode.error",
                                      {{"errMsg", bytes.error().Text()}}));
        }
        return Put<data::Bytes>(out, NativeKind::kBytes, k, std::move(*bytes));
      }
      case BindingKind::kDateTime: {
        if (dv->Type() != DataType::STRING) return Fail(Unexpected("STRING", data::TypeName(dv)));
        auto t = ParseDateTime(StringOf(dv));
        if (!t) {
          return Fail(NewRuntimeError("quarn.bindings.typeconverter.datetime.invalid",
                                      {{"dateTime", std::string(StringOf(dv))},
                                       {"quarnFormat", std::string(kDateTimePattern)},
                                       {"errorMessage", t.error().Text()}}));
        }
        return Put<TimePoint>(out, NativeKind::kTime, k, *t);
      }
      case BindingKind::kUri: {
        if (dv->Type() != DataType::STRING) return Fail(Unexpected("STRING", data::TypeName(dv)));
        auto u = Uri::Parse(StringOf(dv));
        if (!u) {
          return Fail(NewRuntimeError("quarn.bindings.typeconverter.uri.invalid",
                                      {{"uriValue", WithoutUserInfo(StringOf(dv))}, {"errorMessage", u.error().Text()}}));
        }
        return Put<Uri>(out, NativeKind::kUri, k, std::move(*u));
      }
      case BindingKind::kEnum: {
        if (dv->Type() != DataType::STRING) return Fail(Unexpected("STRING", data::TypeName(dv)));
        NativeOut o = Target(out, NativeKind::kEnum, k);
        if (!o.ptr) return false;
        o.type->setEnumText(o.ptr, std::string(StringOf(dv)));
        return true;
      }
      case BindingKind::kDynamicStruct: {
        if (dv->Type() != DataType::STRUCTURE) return Fail(Unexpected("DYNAMIC_STRUCTURE", data::TypeName(dv)));
        auto s = static_pointer_cast<data::StructValue>(v);
        // Validated before it is stored, so a structure that fails the check does not reach the
        // destination.
        Messages e = static_cast<const DynamicStructType&>(t).Validate(s.get());
        if (!e.empty()) return Fail(std::move(e));
        return PutHandle(out, s, k);
      }
      case BindingKind::kAnyError: {
        data::ErrorValuePtr e;
        if (dv->Type() == DataType::ERROR) {
          e = static_pointer_cast<data::ErrorValue>(v);
        } else if (dv->Type() == DataType::STRUCTURE) {
          const auto* s = static_cast<const data::StructValue*>(dv);
          // A plain structure is accepted as an error and rebuilt as an error value with the same
          // name and fields, because the destination's handle is typed for errors.
          e = data::NewErrorValue(s->Name(), s->Fields());
        } else {
          return Fail(Unexpected("ERROR", data::TypeName(dv)));
        }
        return PutHandle(out, e, k);
      }
      case BindingKind::kReference: {
        auto s = static_cast<const ReferenceType&>(t).Resolve();
        if (!s) return Invalid(t);
        return Record(*s, v, out);
      }
      case BindingKind::kStruct:
      case BindingKind::kError:
        return Record(static_cast<const RecordType&>(t), v, out);
      case BindingKind::kOptional:
        return Optional(static_cast<const OptionalType&>(t), v, out);
      case BindingKind::kList:
        return List(static_cast<const ListType&>(t), v, out);
      case BindingKind::kSet:
        return Set(static_cast<const ListType&>(t), v, out);
      case BindingKind::kMap:
        return Map(static_cast<const MapType&>(t), v, out);
    }
    return Invalid(t);
  }

 private:
  bool Fail(l10n::Error e) {
    errs.push_back(std::move(e));
    return false;
  }
  bool Fail(Messages e) {
    for (auto& m : e) errs.push_back(std::move(m));
    return false;
  }
  bool Invalid(const BindingType& t) {
    return Fail(NewRuntimeError("quarn.bindings.typeconverter.invalid.type",
                                {{"bindingType", std::string(KindName(t.Kind()))}}));
  }
  // Unchecked cast: the caller must have seen the type STRING. The view refers to the text inside
  // v and must not outlive it.
  static std::string_view StringOf(const DataValue* v) { return static_cast<const data::StringValue*>(v)->Value(); }

  // A native type without a clear function is left as it is, so its destination keeps the value it
  // had.
  static void Clear(NativeOut out) {
    if (out.type->clear) out.type->clear(out.ptr);
  }

  // The place of the wanted kind in out: out itself, or the value of a
  // nullable out, made on the way. ptr is nullptr when out cannot take it.
  NativeOut Target(NativeOut out, NativeKind want, BindingKind k) {
    NativeOut o = out;
    // Each nullable layer is given a value on the way down, so the final pointer is writable.
    // These values stay in place even if the kind then turns out to be wrong.
    while (o.type->kind == NativeKind::kNullable && want != NativeKind::kNullable) {
      void* p = o.type->make(o.ptr);
      o = NativeOut{&o.type->element(), p};
    }
    if (o.type->kind != want) {
      Fail(Unexpected(NativeFormOf(k), o.type->name));
      // The message is already recorded at this point, so callers only test ptr and return false.
      return NativeOut{o.type, nullptr};
    }
    return o;
  }

  // T must be the C++ type that want stands for. The kind is compared at run time, but nothing
  // ties it to T, so a wrong pair would write through a pointer of the wrong type.
  template <class T, class V>
  bool Put(NativeOut out, NativeKind want, BindingKind k, V&& value) {
    NativeOut o = Target(out, want, k);
    if (!o.ptr) return false;
    *static_cast<T*>(o.ptr) = std::forward<V>(value);
    return true;
  }

  // Stores a structure or error handle. It does not use Target because two kinds of destination
  // are fine here: the general data-value handle, and the handle typed for H.
  template <class H>
  bool PutHandle(NativeOut out, const H& h, BindingKind k) {
    NativeKind want = std::is_same_v<H, data::ErrorValuePtr> ? NativeKind::kErrorValue : NativeKind::kStructValue;
    NativeOut o = out;
    while (o.type->kind == NativeKind::kNullable) o = NativeOut{&o.type->element(), o.type->make(o.ptr)};
    if (o.type->kind == NativeKind::kDataValue) {
      *static_cast<DataValuePtr*>(o.ptr) = h;
      return true;
    }
    if (o.type->kind != want) return Fail(Unexpected(NativeFormOf(k), o.type->name));
    *static_cast<H*>(o.ptr) = h;
    return true;
  }

  bool Optional(const OptionalType& t, const DataValuePtr& v, NativeOut out) {
    const BindingTypePtr& elem = t.ElementType();
    if (!elem) return Fail(l10n::NewRuntimeErrorNoParam("quarn.bindings.typeconverter.nil.type"));
    // The value may come wrapped in an optional or bare, as plain JSON would give it; both lead to
    // the same result. A null v and an empty optional both clear the destination.
    const DataValuePtr& inner =
        (v && v->Type() == DataType::OPTIONAL) ? static_cast<const data::OptionalValue&>(*v).Value() : v;
    if (!inner) {
      Clear(out);
      return true;
    }
    data::NestingGuard guard;
    if (guard.TooDeep()) return Fail(data::NestingTooDeepError());
    return Visit(*elem, inner, out, true);
  }

  // A record, or the record a nullable out holds (made on the way).
  bool RecordTarget(NativeOut& out, const RecordType& t) {
    while (out.type->kind == NativeKind::kNullable) out = NativeOut{&out.type->element(), out.type->make(out.ptr)};
    if (out.type->kind != NativeKind::kRecord) {
      return Fail(Unexpected(t.BindingStruct() ? std::string_view(t.BindingStruct()->name) : "record", out.type->name));
    }
    return true;
  }

  // Looks in the error's own fields first and then in the structure inside its optional "data"
  // field. An error without a field "reason" of its own still yields it if "data" holds a
  // structure with that field.
  static const DataValue* ErrorField(const data::StructValue& e, const std::string& name) {
    if (const DataValue* f = e.FindField(name)) return f;
    const DataValue* data = e.FindField("data");
    if (data && data->Type() == DataType::OPTIONAL) {
      const auto& inner = static_cast<const data::OptionalValue*>(data)->Value();
      if (inner && inner->Type() == DataType::STRUCTURE) {
        return static_cast<const data::StructValue&>(*inner).FindField(name);
      }
    }
    return nullptr;
  }

  // The same two-step search as ErrorField, but it returns the owning pointer that Visit needs.
  // The error's own field wins over one of the same name inside "data".
  static DataValuePtr ErrorFieldPtr(const data::StructValue& e, const std::string& name) {
    auto it = e.Fields().find(name);
    if (it != e.Fields().end()) return it->second;
    const DataValue* data = e.FindField("data");
    if (data && data->Type() == DataType::OPTIONAL) {
      const auto& inner = static_cast<const data::OptionalValue*>(data)->Value();
      if (inner && inner->Type() == DataType::STRUCTURE) {
        const auto& fields = static_cast<const data::StructValue&>(*inner).Fields();
        auto f = fields.find(name);
        if (f != fields.end()) return f->second;
      }
    }
    return nullptr;
  }

  bool Record(const RecordType& t, const DataValuePtr& v, NativeOut out) {
    const bool isError = t.Kind() == BindingKind::kError;
    const DataType vt = v->Type();
    // An error type also accepts a plain structure, while a structure type does not accept an
    // error.
    if (isError ? (vt != DataType::ERROR && vt != DataType::STRUCTURE) : vt != DataType::STRUCTURE) {
      return Fail(Unexpected(isError ? "ERROR" : "STRUCTURE", data::TypeName(v.get())));
    }
    data::NestingGuard guard;
    if (guard.TooDeep()) return Fail(data::NestingTooDeepError());
    const auto& sv = static_cast<const data::StructValue&>(*v);
    if (!RecordTarget(out, t)) return false;
    const bool planned = out.type == t.BindingStruct() && t.Layout() != nullptr;
    const RecordLayout* layout = planned ? t.Layout() : out.type->layout();
    // Goes through the declared fields only, so this loop does not notice extra fields in the
    // value.
    for (const FieldBinding& f : t.Fields()) {
      DataValuePtr fv;
      bool present;
      if (isError) {
        fv = ErrorFieldPtr(sv, f.name);
        present = fv != nullptr || ErrorField(sv, f.name) != nullptr;
      } else {
        auto it = sv.Fields().find(f.name);
        present = it != sv.Fields().end();
        if (present) fv = it->second;
      }
      if (!f.type) {
        Fail(l10n::NewRuntimeErrorNoParam("quarn.bindings.typeconverter.nil.type"));
        return Fail(StructFieldInvalid(f.name, t.Name()));
      }
      // A missing optional field goes on with a null fv, which Optional turns into a cleared
      // member. For other kinds, being missing is reported differently from being present with a
      // wrong value.
      if (!present && f.type->Kind() != BindingKind::kOptional) {
        return Fail(NewRuntimeError("quarn.bindings.typeconverter.struct.field.missing",
                                    {{"fieldName", f.name}, {"structName", t.Name()}}));
      }
      const MemberInfo* m = planned ? f.member : (layout ? layout->Find(f.nativeName) : nullptr);
      // Stricter than the other direction: without a member there is nowhere to put the value, so
      // this fails even for an absent optional.
      if (m == nullptr) return Fail(StructFieldInvalid(f.name, t.Name()));
      if (!Visit(*f.type, fv, NativeOut{m->type, m->In(out.ptr)}, false)) {
        return Fail(StructFieldInvalid(f.name, t.Name()));
      }
    }
    if (!isError) {
      // Checks the source value and not the native record. It runs after the members are written,
      // so a failed check leaves the record filled.
      Messages e = static_cast<const StructType&>(t).Validate(&sv);
      if (!e.empty()) return Fail(std::move(e));
    }
    return true;
  }

  bool ContainerTarget(NativeOut& out, NativeKind want, BindingKind k) {
    while (out.type->kind == NativeKind::kNullable) out = NativeOut{&out.type->element(), out.type->make(out.ptr)};
    if (out.type->kind != want) return Fail(Unexpected(NativeFormOf(k), out.type->name));
    return true;
  }

  bool List(const ListType& t, const DataValuePtr& v, NativeOut out) {
    if (v->Type() != DataType::LIST) return Fail(Unexpected("LIST", data::TypeName(v.get())));
    if (!t.ElementType()) return Fail(l10n::NewRuntimeErrorNoParam("quarn.bindings.typeconverter.nil.type"));
    if (!ContainerTarget(out, NativeKind::kSequence, t.Kind())) return false;
    data::NestingGuard guard;
    if (guard.TooDeep()) return Fail(data::NestingTooDeepError());
    const auto& list = static_cast<const data::ListValue&>(*v).List();
    // Sized up front so that the elements can be written in place by index. If element 2 of 5
    // fails, elements 0 and 1 are already converted and the sequence keeps its length of 5.
    out.type->resize(out.ptr, list.size());
    const NativeType& et = out.type->element();
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (!Visit(*t.ElementType(), list[i], NativeOut{&et, out.type->atMut(out.ptr, i)}, false)) {
        return Fail(NewRuntimeError("quarn.bindings.typeconverter.list.entry.invalid", {{"index", std::to_string(i)}}));
      }
    }
    return true;
  }

  // Creates a scratch object that the type's own destroy function releases. A type without a
  // create function gives an empty pointer, which callers must test for.
  TempPtr NewTemp(const NativeType& t) {
    if (!t.create) return TempPtr(nullptr, +[](void*) {});
    return TempPtr(t.create(), t.destroy);
  }

  // One map entry: the key, then the value into the map's slot for it.
  bool Entry(const MapType& t, NativeOut map, const DataValuePtr& key, const DataValuePtr& value) {
    const NativeType& kt = map.type->key();
    // The key is built outside the map, because its final value must be known before the map can
    // find a place for it.
    TempPtr k = NewTemp(kt);
    if (!k) return Fail(Unexpected(NativeFormOf(t.KeyType->Kind()), kt.name));
    if (!Visit(*t.KeyType, key, NativeOut{&kt, k.get()}, false)) {
      return Fail(l10n::NewRuntimeErrorNoParam("quarn.bindings.typeconverter.dict.key.invalid"));
    }
    // Taken before emplace, which gets a writable pointer to the key, so the message for a bad
    // value does not depend on what is left of the key afterwards.
    std::string keyText = KeyText(NativeRef{&kt, k.get()});
    void* slot = map.type->emplace(map.ptr, k.get());
    if (!Visit(*t.ValueType, value, NativeOut{&map.type->element(), slot}, false)) {
      return Fail(NewRuntimeError("quarn.bindings.typeconverter.dict.value.invalid", {{"key", keyText}}));
    }
    return true;
  }

  // Reads two forms. A structure is taken as a JSON object whose field names are the keys; a list
  // is taken as entry structures with "key" and "value". The object {"a": 1} and a list with one
  // entry of key "a" and value 1 fill the map alike.
  bool Map(const MapType& t, const DataValuePtr& v, NativeOut out) {
    if (v->Type() != DataType::STRUCTURE && v->Type() != DataType::LIST) {
      return Fail(Unexpected("LIST", data::TypeName(v.get())));
    }
    if (!t.KeyType || !t.ValueType) return Fail(l10n::NewRuntimeErrorNoParam("quarn.bindings.typeconverter.nil.type"));
    if (!ContainerTarget(out, NativeKind::kMap, t.Kind())) return false;
    data::NestingGuard guard;
    if (guard.TooDeep()) return Fail(data::NestingTooDeepError());
    // Emptied first, so entries from an earlier use of the destination do not mix with the new
    // ones.
    out.type->clear(out.ptr);
    if (v->Type() == DataType::STRUCTURE) {
      const bool intKeys = t.KeyType->Kind() == BindingKind::kInteger;
      for (const auto& [name, value] : static_cast<const data::StructValue&>(*v).Fields()) {
        DataValuePtr key;
        if (intKeys) {
          std::int64_t n = 0;
          // from_chars does not take a leading "+", so it is stepped over: "+7" gives 7. The test
          // below must then refuse "+-7" itself, since after the step from_chars would happily
          // read -7.
          auto r = std::from_chars(name.data() + (name.size() > 0 && name[0] == '+' ? 1 : 0), name.data() + name.size(), n);
          if (name.empty() || r.ec != std::errc() || r.ptr != name.data() + name.size() ||
              (name[0] == '+' && name.size() > 1 && name[1] == '-')) {
            log::Errorf("Error converting string to int64 {}",
                        fmt::format("strconv.ParseInt: parsing \"{}\": invalid syntax", log::Truncated(name)));
            return Fail(NewRuntimeError("quarn.bindings.typeconverter.dict.value.invalid", {{"key", name}}));
          }
          key = data::NewIntegerValue(n);
        } else {
          // Other key types start from the field name as a string value and rely on Visit to read
          // it. With a boolean key type the name "true" becomes true, through the same text rules
          // as for values.
          key = data::NewStringValue(name);
        }
        if (!Entry(t, out, key, value)) return false;
      }
      return true;
    }
    for (const auto& e : static_cast<const data::ListValue&>(*v).List()) {
      // An element that is null or not a structure is passed over without a message.
      if (!e || e->Type() != DataType::STRUCTURE) continue;
      const auto& entry = static_cast<const data::StructValue&>(*e);
      auto k = entry.Fields().find("key");
      auto val = entry.Fields().find("value");
      // A missing "key" or "value" is passed on as null, so the key or value type decides: an
      // optional type takes it, an integer type fails.
      if (!Entry(t, out, k == entry.Fields().end() ? nullptr : k->second,
                 val == entry.Fields().end() ? nullptr : val->second)) {
        return false;
      }
    }
    return true;
  }

  bool Set(const ListType& t, const DataValuePtr& v, NativeOut out) {
    if (v->Type() != DataType::LIST) return Fail(Unexpected("LIST", data::TypeName(v.get())));
    if (!t.ElementType()) return Fail(l10n::NewRuntimeErrorNoParam("quarn.bindings.typeconverter.nil.type"));
    if (!ContainerTarget(out, NativeKind::kSet, t.Kind())) return false;
    data::NestingGuard guard;
    if (guard.TooDeep()) return Fail(data::NestingTooDeepError());
    out.type->clear(out.ptr);
    const NativeType& et = out.type->element();
    for (const auto& e : static_cast<const data::ListValue&>(*v).List()) {
      // Elements are built outside the set for the same reason as map keys: the value must be
      // complete before it is inserted.
      TempPtr elem = NewTemp(et);
      if (!elem) return Fail(Unexpected(NativeFormOf(t.ElementType()->Kind()), et.name));
      if (!Visit(*t.ElementType(), e, NativeOut{&et, elem.get()}, false)) {
        return Fail(l10n::NewRuntimeErrorNoParam("quarn.bindings.typeconverter.dict.key.invalid"));
      }
      out.type->insert(out.ptr, elem.get());
    }
    return true;
  }
};

}  // namespace

// --- date-times

std::string FormatDateTime(TimePoint t) {
  using namespace std::chrono;
  // The zero time has a fixed text, which ParseDateTime turns back into ZeroTime, so it survives a
  // round trip.
  if (t == ZeroTime()) return "0001-01-01T00:00:00.000Z";
  // Rounds down and not towards zero, which matters before 1970: half a millisecond before the
  // epoch becomes 1969-12-31T23:59:59.999Z. Rounding the day down as well keeps the rest between 0
  // and 24 hours, as the digits below need.
  auto ms = floor<milliseconds>(t);
  auto day = floor<days>(ms);
  year_month_day ymd{day};
  hh_mm_ss hms{ms - day};
  const int year = static_cast<int>(ymd.year());
  if (year >= 0 && year <= 9999) {
    // The common case by hand: fmt's parsing of the pattern cost more than
    // the digits.
    char b[24];
    // Writes the digits from right to left and pads with zeros, so put(5, 7, 2) writes "07" at
    // positions 5 and 6. Digits beyond the width would be dropped, which the year check above
    // rules out.
    auto put = [&b](int at, unsigned v, int width) {
      for (int i = width - 1; i >= 0; --i, v /= 10) b[at + i] = static_cast<char>('0' + v % 10);
    };
    put(0, static_cast<unsigned>(year), 4);
    b[4] = '-';
    put(5, static_cast<unsigned>(ymd.month()), 2);
    b[7] = '-';
    put(8, static_cast<unsigned>(ymd.day()), 2);
    b[10] = 'T';
    put(11, static_cast<unsigned>(hms.hours().count()), 2);
    b[13] = ':';
    put(14, static_cast<unsigned>(hms.minutes().count()), 2);
    b[16] = ':';
    put(17, static_cast<unsigned>(hms.seconds().count()), 2);
    b[19] = '.';
    put(20, static_cast<unsigned>(hms.subseconds().count()), 3);
    b[23] = 'Z';
    // The 24 characters fill the array with no terminator, so the length has to be passed.
    return std::string(b, sizeof b);
  }
  // Years outside 0 to 9999 need a sign or more digits than the fixed buffer has room for.
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

// Reads the text from left to right with one shared index, then checks the ranges, so a malformed
// text is reported as such before an impossible date. The zone is required, and the result is in
// UTC, cut to whole milliseconds.
zelc::Result<TimePoint> ParseDateTime(std::string_view s) {
  using namespace std::chrono;
  std::size_t i = 0;
  // Reads at most maxDigits digits and succeeds if there were at least minDigits. The upper limit
  // also keeps v from overflowing. On "123", num(2, 2) takes 12 and leaves the 3 for the next
  // literal to reject.
  auto num = [&](std::size_t minDigits, std::size_t maxDigits, int* out) {
    std::size_t start = i;
    int v = 0;
    while (i < s.size() && i - start < maxDigits && s[i] >= '0' && s[i] <= '9') v = v * 10 + (s[i++] - '0');
    *out = v;
    return i - start >= minDigits;
  };
  // Moves on only if the character matches, so a failed attempt leaves the index where it was and
  // another form can be tried.
  auto lit = [&](char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  auto bad = [&](std::string_view what) {
    return zelc::Fail(fmt::format("parsing time \"{}\": {}", s, what));
  };
  int y, mo, d, h, mi, sec;
  if (!num(4, 4, &y) || !lit('-') || !num(2, 2, &mo) || !lit('-') || !num(2, 2, &d)) return bad("bad date");
  if (!lit('T')) return bad("missing 'T' between date and time");
  // The hour may have one digit, as in "T7:05:09"; minutes and seconds need two.
  if (!num(1, 2, &h) || !lit(':') || !num(2, 2, &mi) || !lit(':') || !num(2, 2, &sec)) return bad("bad time");
  std::int64_t nanos = 0;
  if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
    ++i;
    std::size_t start = i, count = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the ninth are read but ignored, so a long fraction is no error and nanos
      // cannot overflow.
      if (count < 9) {
        nanos = nanos * 10 + (s[i] - '0');
        ++count;
      }
      ++i;
    }
    if (i == start) return bad("missing fraction digits");
    // Scales a short fraction to nanoseconds: ".5" gives 5 with count 1, and eight more steps make
    // it 500000000. The sum below keeps whole milliseconds, so ".1239" counts as 123.
    for (; count < 9; ++count) nanos *= 10;
  }
  int offsetMinutes = 0;
  if (lit('Z')) {
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i++] == '-' ? -1 : 1;
    int oh, om;
    if (!num(2, 2, &oh) || !lit(':') || !num(2, 2, &om)) return bad("bad zone offset");
    if (oh > 24 || om > 60) return bad("time zone offset out of range");
    // Local time is ahead of UTC for a positive offset, so this is subtracted below: 12:00 at
    // +02:00 has an offset of 120 minutes and becomes 10:00 UTC.
    offsetMinutes = sign * (oh * 60 + om);
  } else {
    return bad("missing time zone");
  }
  if (i != s.size()) return bad("extra text after date-time");
  if (mo < 1 || mo > 12) return bad("month out of range");
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Checks the day against the month and leap years, so 2024-02-29 passes and 2023-02-29 does not.
  if (!ymd.ok()) return bad("day out of range");
  if (h > 23) return bad("hour out of range");
  if (mi > 59) return bad("minute out of range");
  // A leap second written as 60 is refused.
  if (sec > 59) return bad("second out of range");
  // In milliseconds, which hold every four-digit year: nanoseconds do not.
  const sys_time<milliseconds> t =
      sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} + milliseconds{nanos / 1'000'000} - minutes{offsetMinutes};
  // Must come before the range check: the start of year 1 stands for the zero time and would
  // otherwise be judged as an ordinary point in time. The comparison is made in UTC, after the
  // offset has been applied.
  if (t == sys_days{year{1} / 1 / 1}) return ZeroTime();
  // The limits are rounded inwards to whole milliseconds, so a value that passes can be cast to
  // the finer unit below without overflow.
  if (t < ceil<milliseconds>(TimePoint::min()) || t > floor<milliseconds>(TimePoint::max())) {
    return bad("outside the range of a point in time");
  }
  return time_point_cast<TimePoint::duration>(t);
}

// --- entry points

MessagesOr<DataValuePtr> TypeConverter::ConvertToQuarn(NativeRef value, const BindingTypePtr& type) const {
  if (!type) return l10n::Failed(One(l10n::NewRuntimeErrorNoParam("quarn.bindings.typeconverter.nil.type")));
  // A null handle at the top is treated like no value at all, as Record does for its members. The
  // visitor still decides: an optional type gives an absent value, and an integer type fails with
  // "nil".
  if (value.ptr != nullptr && IsNone(value)) value = NativeRef{};
  // The tree of one conversion lives in one arena.
  data::ValueArena arena;
  QuarnVisitor v;
  DataValuePtr out;
  if (!v.Visit(*type, value, out)) return l10n::Failed(std::move(v.errs));
  return out;
}

// An empty result means success. On failure out may hold a partly converted value, so callers
// should not use it.
Messages TypeConverter::ConvertToNative(const DataValuePtr& value, const BindingTypePtr& type, NativeOut out) const {
  if (!type) return One(l10n::NewRuntimeErrorNoParam("quarn.bindings.typeconverter.nil.type"));
  NativeVisitor v;
  // The false means that a null value at the top is an error, except for the kinds that take null
  // themselves: optional, opaque and void.
  if (!v.Visit(*type, value, out, false)) return std::move(v.errs);
  return {};
}

}  // namespace quarn::bindings
