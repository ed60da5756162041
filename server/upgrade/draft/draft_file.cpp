/*
 * Turns a record into the draft file's JSON text and back, and reads and writes that file. Writing
 * goes from the native record to the framework's data value and on to ordered JSON (EncodeNative,
 * ToJson); reading takes the same way back (DecodeNative, FromJson). Both walks are steered by the
 * record's binding type, so a new field of a kind they handle needs no code here. Redacted and
 * ControlCharacterField start from finished JSON text instead. Nothing is shared between calls,
 * and the JSON library's parse and encoding exceptions are turned into results or a marker text.
 */
#include "server/upgrade/draft/draft_file.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <vector>

#include "quarnrt/bindings/error_values.h"
#include "quarnrt/bindings/type_converter.h"
#include "quarnrt/data/data_value.h"

namespace zelc::upgrade::draft {

namespace {

using Json = nlohmann::ordered_json;
using namespace quarn::bindings;
using quarn::data::DataType;
using quarn::data::DataValue;
using quarn::data::DataValuePtr;

// The records nest a few levels; a deeper walk is a fault of a table.
constexpr int kMaxDepth = 64;

// For a reference the result is borrowed from *keep, so keep must live as long as the result is
// used; for any other type it is t itself and keep stays untouched. A reference that resolves to
// nothing gives null, which callers must test.
const BindingType* Resolved(const BindingType& t, BindingTypePtr* keep) {
  if (t.Kind() != BindingKind::kReference) return &t;
  *keep = static_cast<const ReferenceType&>(t).Resolve();
  return keep->get();
}

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for a negative char, which a UTF-8 byte can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// type decides the form and v must agree with it: a value of another data type is an error, not
// converted. depth grows by one per nested value, so a table that refers to itself without end
// stops at kMaxDepth.
Result<Json> ToJson(const DataValue* v, const BindingType& type, int depth) {
  if (depth > kMaxDepth) return Fail("draft file: records nest too deep");
  BindingTypePtr keep;
  const BindingType* t = Resolved(type, &keep);
  if (!t) return Fail("draft file: unresolved record reference");
  if (!v) return Fail("draft file: missing value");
  switch (t->Kind()) {
    case BindingKind::kOptional: {
      if (v->Type() != DataType::OPTIONAL) return Fail("draft file: expected an optional value");
      const auto* o = static_cast<const quarn::data::OptionalValue*>(v);
      // Unset becomes null, which FromJson reads back as unset, so the difference between "not
      // given" and "given but empty" survives the file.
      if (!o->IsSet()) return Json(nullptr);
      return ToJson(o->Value().get(), *static_cast<const OptionalType*>(t)->ElementType(), depth + 1);
    }
    case BindingKind::kStruct: {
      if (v->Type() != DataType::STRUCTURE) return Fail("draft file: expected a structure");
      const auto* sv = static_cast<const quarn::data::StructValue*>(v);
      Json obj = Json::object();
      for (const auto& f : static_cast<const RecordType*>(t)->Fields()) {
        const DataValue* fv = sv->FindField(f.name);
        // A field the value lacks is still written, as null, so the set of keys depends on the
        // type alone.
        if (!fv) {
          obj[f.nativeName] = nullptr;
          continue;
        }
        auto j = ToJson(fv, *f.type, depth + 1);
        if (!j) return j;
        obj[f.nativeName] = std::move(*j);
      }
      return obj;
    }
    case BindingKind::kList:
    case BindingKind::kSet: {
      // A set travels as a list value too, and its order is kept as given.
      if (v->Type() != DataType::LIST) return Fail("draft file: expected a list");
      Json arr = Json::array();
      for (const auto& e : static_cast<const quarn::data::ListValue*>(v)->List()) {
        auto j = ToJson(e.get(), *static_cast<const ListType*>(t)->ElementType(), depth + 1);
        if (!j) return j;
        arr.push_back(std::move(*j));
      }
      return arr;
    }
    case BindingKind::kString:
    case BindingKind::kId:
    case BindingKind::kEnum:
    case BindingKind::kUri:
      if (v->Type() != DataType::STRING) return Fail("draft file: expected a text");
      return Json(std::string(static_cast<const quarn::data::StringValue*>(v)->Value()));
    case BindingKind::kSecret:
      // The secret is written as the record holds it. Encryption must be done before encoding, and
      // text meant for the log has to go through Redacted.
      if (v->Type() == DataType::SECRET) return Json(static_cast<const quarn::data::SecretValue*>(v)->Value());
      if (v->Type() == DataType::STRING) return Json(std::string(static_cast<const quarn::data::StringValue*>(v)->Value()));
      return Fail("draft file: expected a secret");
    case BindingKind::kBoolean:
      if (v->Type() != DataType::BOOLEAN) return Fail("draft file: expected a flag");
      return Json(static_cast<const quarn::data::BooleanValue*>(v)->Value());
    case BindingKind::kInteger:
      if (v->Type() != DataType::INTEGER) return Fail("draft file: expected an integer");
      return Json(static_cast<const quarn::data::IntegerValue*>(v)->Value());
    case BindingKind::kDateTime: {
      if (v->Type() != DataType::STRING) return Fail("draft file: expected a date-time");
      // Parsed and formatted again to get the file's shorter form: a value of
      // "2024-03-05T06:08:09.500Z" is stored as "2024-03-05T06:08:09.5Z".
      auto tp = ParseDateTime(static_cast<const quarn::data::StringValue*>(v)->Value());
      if (!tp) return Fail(tp.error());
      return Json(FormatFileTime(*tp));
    }
    default:
      // Failing here, instead of skipping the field, keeps a record from being stored with part of
      // its data silently lost.
      return Fail("draft file: a field kind the draft file does not hold");
  }
}

// An exact match wins wherever it stands; otherwise the first key that matches without regard to
// case. With "VERSION", "version" and "Version" present, the name "Version" finds the third, and
// "Versio" finds none. The pointer is borrowed from obj.
const Json* FindKey(const Json& obj, std::string_view name) {
  const Json* folded = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == name) return &it.value();
    if (!folded && IEquals(it.key(), name)) folded = &it.value();
  }
  return folded;
}

// j is null when the key is missing; null and missing leave the field empty.
Result<DataValuePtr> FromJson(const Json* j, const BindingType& type, int depth) {
  if (depth > kMaxDepth) return Fail("draft file: records nest too deep");
  BindingTypePtr keep;
  const BindingType* t = Resolved(type, &keep);
  if (!t) return Fail("draft file: unresolved record reference");
  const bool empty = !j || j->is_null();
  switch (t->Kind()) {
    case BindingKind::kOptional: {
      if (empty) return DataValuePtr(quarn::data::NewOptionalValue());
      auto e = FromJson(j, *static_cast<const OptionalType*>(t)->ElementType(), depth + 1);
      if (!e) return e;
      return DataValuePtr(quarn::data::NewOptionalValue(std::move(*e)));
    }
    case BindingKind::kStruct: {
      if (!empty && !j->is_object()) return Fail("draft file: expected an object");
      const auto* rt = static_cast<const RecordType*>(t);
      auto sv = quarn::data::NewStructValue(rt->Name());
      for (const auto& f : rt->Fields()) {
        // A missing record is still built field by field, with each field read as missing, so the
        // converter gets a complete structure with empty texts, zeros and unset optionals.
        const Json* fj = empty ? nullptr : FindKey(*j, f.nativeName);
        auto fv = FromJson(fj, *f.type, depth + 1);
        // Each level adds its own field name on the way out, so the innermost comes first: "...
        // expected a text (in Name) (in Appliance)".
        if (!fv) return Fail(Error(fv.error().Text() + " (in " + f.nativeName + ")"));
        sv->SetField(f.name, std::move(*fv));
      }
      return DataValuePtr(std::move(sv));
    }
    case BindingKind::kList:
    case BindingKind::kSet: {
      auto lv = quarn::data::NewListValue();
      if (empty) return DataValuePtr(std::move(lv));
      if (!j->is_array()) return Fail("draft file: expected a list");
      for (const auto& e : *j) {
        auto ev = FromJson(&e, *static_cast<const ListType*>(t)->ElementType(), depth + 1);
        if (!ev) return ev;
        lv->Add(std::move(*ev));
      }
      return DataValuePtr(std::move(lv));
    }
    case BindingKind::kString:
    case BindingKind::kId:
    case BindingKind::kEnum:
    case BindingKind::kUri:
    case BindingKind::kSecret: {
      std::string s;
      if (!empty) {
        if (!j->is_string()) return Fail("draft file: expected a text");
        // Enumeration values are taken as they are; this walk does not compare them with the names
        // of the enumeration.
        s = j->get<std::string>();
      }
      if (t->Kind() == BindingKind::kSecret) return DataValuePtr(quarn::data::NewSecretValue(std::move(s)));
      return DataValuePtr(quarn::data::NewStringValue(s));
    }
    case BindingKind::kBoolean:
      if (!empty && !j->is_boolean()) return Fail("draft file: expected a flag");
      return DataValuePtr(quarn::data::NewBooleanValue(!empty && j->get<bool>()));
    case BindingKind::kInteger: {
      std::int64_t n = 0;
      if (!empty) {
        // The parser stores a number without a minus sign as unsigned, so -5 takes this branch and
        // 5 the next. There 9223372036854775807 still fits, while 9223372036854775808 is refused,
        // as is 1.5.
        if (j->is_number_integer() && !j->is_number_unsigned()) {
          n = j->get<std::int64_t>();
        } else if (j->is_number_unsigned() &&
                   j->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          n = static_cast<std::int64_t>(j->get<std::uint64_t>());
        } else {
          return Fail("draft file: expected a 64-bit integer");
        }
      }
      return DataValuePtr(quarn::data::NewIntegerValue(n));
    }
    case BindingKind::kDateTime: {
      TimePoint tp = kZeroTime;
      if (!empty) {
        if (!j->is_string()) return Fail("draft file: expected a date-time");
        const std::string s = j->get<std::string>();
        // Years before a TimePoint's range (the zero time among them) read
        // as the zero time.
        if (s.size() >= 4 && std::isdigit(static_cast<unsigned char>(s[0])) && s.compare(0, 4, "1678") < 0) {
          tp = kZeroTime;
        } else {
          auto p = ParseDateTime(s);
          if (!p) return Fail("draft file: " + p.error().Text());
          tp = *p;
        }
      }
      return DataValuePtr(quarn::data::NewStringValue(FormatDateTime(tp)));
    }
    default:
      return Fail("draft file: a field kind the draft file does not hold");
  }
}

// Certificates may be plain texts by type, and a key the record does not know has no type at all,
// so these names count by themselves.
bool SecretByName(std::string_view key) {
  return IEquals(key, "Password") || IEquals(key, "RootPassword") || IEquals(key, "Certificate");
}

// Whether a field of type holds a secret, through optionals and lists.
bool IsSecret(const BindingType& type, int depth) {
  if (depth > kMaxDepth) return false;
  BindingTypePtr keep;
  const BindingType* t = Resolved(type, &keep);
  if (!t) return false;
  switch (t->Kind()) {
    case BindingKind::kSecret:
      return true;
    case BindingKind::kOptional:
      return IsSecret(*static_cast<const OptionalType*>(t)->ElementType(), depth + 1);
    case BindingKind::kList:
    case BindingKind::kSet:
      return IsSecret(*static_cast<const ListType*>(t)->ElementType(), depth + 1);
    default:
      // Records are not entered here: RedactIn walks into them and asks again for the fields
      // inside.
      return false;
  }
}

// type: the record the value is one of, as far as it is known (null
// beyond it: the names alone decide).
void RedactIn(Json& j, const BindingType* type, int depth) {
  if (depth > kMaxDepth) return;
  // Resolved references stay alive for the walk below.
  std::vector<BindingTypePtr> keep(1);
  const BindingType* t = type ? Resolved(*type, &keep.back()) : nullptr;
  while (t && t->Kind() == BindingKind::kOptional) {
    // Growing the vector moves the pointers but not the types they own, so t stays valid.
    keep.emplace_back();
    t = Resolved(*static_cast<const OptionalType*>(t)->ElementType(), &keep.back());
  }
  if (j.is_object()) {
    const RecordType* rt = t && t->Kind() == BindingKind::kStruct ? static_cast<const RecordType*>(t) : nullptr;
    for (auto it = j.begin(); it != j.end(); ++it) {
      const BindingType* ft = nullptr;
      if (rt) {
        // As the reader matches keys: exactly, else without regard to case.
        for (const auto& f : rt->Fields()) {
          if (f.nativeName == it.key()) {
            ft = f.type.get();
            break;
          }
          if (!ft && IEquals(f.nativeName, it.key())) ft = f.type.get();
        }
      }
      // Null stays visible as null, which tells a reader of the log that no value was given; an
      // empty secret is masked like a full one. A list of secrets is replaced whole by one mark.
      if (!it.value().is_null() && (SecretByName(it.key()) || (ft && IsSecret(*ft, 0)))) {
        it.value() = "*****";
      } else {
        RedactIn(it.value(), ft, depth + 1);
      }
    }
  } else if (j.is_array()) {
    const BindingType* et = t && (t->Kind() == BindingKind::kList || t->Kind() == BindingKind::kSet)
                                ? static_cast<const ListType*>(t)->ElementType().get()
                                : nullptr;
    for (auto& e : j) RedactIn(e, et, depth + 1);
  }
}

}  // namespace

std::string FormatFileTime(TimePoint t) {
  // FromJson maps this text back to the zero time through its test on the year.
  if (t <= kZeroTime) return "0001-01-01T00:00:00Z";
  std::string s = FormatDateTime(t);  // "....SS.mmmZ"
  auto dot = s.find('.');
  if (dot == std::string::npos) return s;
  auto end = s.size() - 1;  // the "Z"
  auto last = end;
  while (last > dot + 1 && s[last - 1] == '0') --last;
  // Nothing but zeros followed the dot, so the dot goes too: "10.000Z" becomes "10Z", while
  // "09.500Z" becomes "09.5Z".
  if (last == dot + 1) return s.substr(0, dot) + "Z";
  return s.substr(0, last) + "Z";
}

Result<std::string> EncodeNative(NativeRef value, const BindingTypePtr& type) {
  auto dv = TypeConverter().ConvertToQuarn(value, type);
  if (!dv) return Fail(QUARNerrorsToError(dv.error()));
  auto j = ToJson(dv->get(), *type, 0);
  if (!j) return Fail(j.error());
  try {
    // Indent -1 keeps the JSON on one line. The strict handler throws on bytes that are not UTF-8,
    // so such a record fails to encode instead of being stored altered.
    return j->dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return Fail(std::string("draft file: cannot encode: ") + e.what());
  }
}

Status DecodeNative(std::string_view text, const BindingTypePtr& type, NativeOut out) {
  Json j;
  try {
    j = Json::parse(text);
  } catch (const std::exception& e) {
    return Fail(std::string("draft file: not JSON: ") + e.what());
  }
  // FromJson takes null for an empty record, so without this test a file holding just "null" would
  // read as an empty draft.
  if (!j.is_object()) return Fail("draft file: expected an object");
  auto dv = FromJson(&j, *type, 0);
  if (!dv) return Fail(dv.error());
  // out is first handed on here; text that fails before this point leaves it as it was.
  auto errs = TypeConverter().ConvertToNative(*dv, type, out);
  if (!errs.empty()) return Fail(QUARNerrorsToError(errs));
  return Ok();
}

std::string Redacted(std::string_view json, const BindingTypePtr& type) {
  Json j;
  try {
    j = Json::parse(json);
  } catch (const std::exception&) {
    return "<unreadable>";
  }
  RedactIn(j, type.get(), 0);
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

bool ControlCharacter(unsigned char c, bool pem) {
  if (pem && (c == '\n' || c == '\r' || c == '\t')) return false;
  // Bytes from 0x80 up, the parts of longer UTF-8 characters, do not count as control characters.
  return c < 0x20 || c == 0x7f;
}
bool HasControlCharacter(std::string_view text, bool pem) {
  for (char c : text) {
    if (ControlCharacter(static_cast<unsigned char>(c), pem)) return true;
  }
  return false;
}

std::optional<std::string> ControlIn(const Json& j, const std::string& path, bool pem, int depth) {
  // Nesting past the bound is reported like a control character, so such a text is refused, not
  // passed unseen.
  if (depth > kMaxDepth) return path;
  auto at = [&](std::string_view key) { return path.empty() ? std::string(key) : path + "." + std::string(key); };
  if (j.is_string()) {
    if (HasControlCharacter(j.get_ref<const std::string&>(), pem)) return path;
  } else if (j.is_object()) {
    for (const auto& [key, v] : j.items()) {
      // The bad name itself is left out of the path, so its control characters do not get into a
      // message or the log.
      if (HasControlCharacter(key, false)) return at("<member name>");
      if (auto bad = ControlIn(v, at(key), IEquals(key, "Certificate"), depth + 1)) return bad;
    }
  } else if (j.is_array()) {
    for (size_t i = 0; i < j.size(); ++i) {
      // Elements inherit pem from their list, while a member gets it anew from its own key.
      // Counting starts at 0, so "Networks.2" is the third network.
      if (auto bad = ControlIn(j[i], at(std::to_string(i)), pem, depth + 1)) return bad;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ControlCharacterField(std::string_view json) {
  Json j;
  try {
    j = Json::parse(json);
  } catch (const std::exception&) {
    return "<unreadable>";
  }
  return ControlIn(j, "", false, 0);
}

Status WriteDraftFile(const std::string& path, const UpgradeDraftInfo& d, util::file::Mode mode) {
  auto text = EncodeNative(d);
  if (!text) return Fail(text.error());
  // The line end counts towards the bound, so the JSON itself may take 1048575 of the 1048576
  // bytes.
  text->push_back('\n');
  // The reader refuses a longer file: stored, it would lock the draft.
  if (text->size() > kMaxDraftFileBytes) {
    return Fail(Error(kDraftTooLarge, "draft file: the draft takes " + std::to_string(text->size()) +
                                          " bytes, more than " + std::to_string(kMaxDraftFileBytes)));
  }
  return util::file::WriteBytes(path, *text, mode);
}

Result<std::string> ReadDraftText(const std::string& path) {
  std::string out;
  auto s = util::file::ReadWithCallback(path, [&out](util::file::File& f) -> Status {
    char buf[8192];
    for (;;) {
      auto n = f.Read(buf, sizeof buf);
      if (!n) return Fail(n.error());
      if (*n == 0) return Ok();
      // Tested before the append, so out does not grow past the bound even if the file does during
      // the read; a file of exactly 1048576 bytes is still accepted.
      if (out.size() + *n > kMaxDraftFileBytes) {
        return Fail("draft file: longer than " + std::to_string(kMaxDraftFileBytes) + " bytes");
      }
      out.append(buf, *n);
    }
  });
  if (!s) return Fail(s.error());
  return out;
}

// The record comes back as stored: protected passwords are still encrypted.
Result<UpgradeDraftInfo> ReadDraftFile(const std::string& path) {
  auto text = ReadDraftText(path);
  if (!text) return Fail(text.error());
  return DecodeNative<UpgradeDraftInfo>(*text);
}

}  // namespace zelc::upgrade::draft
