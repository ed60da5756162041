// The body half of the parameter reader.
#include <set>

#include <nlohmann/json.hpp>

#include "quarnrt/data/serializers/cleanjson/cleanjson.h"
#include "quarnrt/data/serializers/json_reader.h"
#include "quarnrt/data/serializers/json_writer.h"
#include "quarnrt/log/logger.h"
#include "quarnrt/protocol/json_shape.h"
#include "quarnrt/protocol/server/rest/params_reader.h"
#include "quarnrt/protocol/server/rest/utils.h"

namespace quarn::protocol::rest {

using bindings::BindingKind;
using bindings::BindingTypePtr;
using data::DataValuePtr;
using data::serializers::JsonValue;
using Errs = std::vector<zelc::Error>;

namespace {

// 10 * 1024 * 1024 bytes. It applies to form bodies only; JSON bodies are bounded here by depth,
// not by size.
constexpr std::size_t kMaxFormBytes = 10485760;

Errs Msg(std::string_view id, l10n::Params p = {}) { return {l10n::NewRuntimeError(id, std::move(p)).ToError()}; }
Errs ParseError(std::string why) { return Msg("quarn.protocol.server.rest.param.body_parse_error", {{"errMsg", why}}); }
// Arrays and objects have no name in this table, so for them the message carries an empty type.
Errs Unexpected(const char* required, const JsonValue& v) {
  std::string type;
  switch (v.kind()) {
    case JsonValue::Kind::kString: type = "string"; break;
    case JsonValue::Kind::kBool: type = "bool"; break;
    case JsonValue::Kind::kNumber: type = "Number"; break;
    case JsonValue::Kind::kNull: type = "null"; break;
    default: break;
  }
  return Msg("quarn.protocol.server.rest.param.body.unexpected", {{"required", required}, {"type", type}});
}

// A Content-Length header decides alone, whatever the body holds. Without one, a Transfer-Encoding
// header counts as a body even if no bytes came, and only then does the body itself matter.
bool DeclaresEmptyBody(const Request& r) {
  if (r.header.Has("Content-Length")) return r.header.Get("Content-Length") == "0";
  return !r.header.Has("Transfer-Encoding") && r.body.empty();
}

std::string FormUnescape(std::string_view s, bool& ok) {
  std::string plus(s);
  // Plus signs must become spaces before the percent escapes are decoded: "a+b%2Bc" gives "a b+c".
  // In the other order the decoded plus would be lost as well.
  for (auto& c : plus) {
    if (c == '+') c = ' ';
  }
  auto d = PathUnescape(plus);
  ok = d.has_value();
  return d ? *d : std::string();
}

// json records where the value came from. Form values are all text, so Convert may read numbers
// and booleans out of strings only when it is false.
struct Content {
  JsonValue value;
  bool json = true;
};

// On failure errs holds the real messages, and the "invalid" in the returned error is a mere
// marker. Callers report errs and ignore that text.
zelc::Result<Content> ReadContent(const Request& r, Errs& errs) {
  const std::string ct = r.header.Get("Content-Type");
  if (ct == "application/json") {
    // Checked before parsing, so that the recursive conversions further down work on a tree of
    // limited depth.
    if (protocol::ScanJson(r.body).depth > protocol::kMaxRequestJsonDepth) {
      errs = Msg("quarn.protocol.server.rest.invalid_json_content", {{"errMsg", "JSON nested too deeply"}});
      return zelc::Fail("invalid");
    }
    auto v = data::serializers::ParseJson(r.body);
    if (!v) {
      errs = Msg("quarn.protocol.server.rest.invalid_json_content", {{"errMsg", v.error().Text()}});
      return zelc::Fail("invalid");
    }
    // Exactly one value: nothing but white space may follow it.
    if (!nlohmann::json::accept(r.body)) {
      errs = Msg("quarn.protocol.server.rest.invalid_json_content",
                 {{"errMsg", "invalid character after top-level value"}});
      return zelc::Fail("invalid");
    }
    return Content{std::move(*v), true};
  }
  if (ct == "application/x-www-form-urlencoded") {
    if (r.body.size() > kMaxFormBytes) {
      errs = ParseError("http: POST too large");
      return zelc::Fail("invalid");
    }
    std::map<std::string, std::vector<std::string>> pairs;
    std::vector<std::string> order;
    auto add = [&](std::string_view text) -> bool {
      while (!text.empty()) {
        size_t amp = text.find('&');
        std::string_view piece = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        // Skips the gaps that doubled or trailing separators leave, as in "a=1&&b=2&".
        if (piece.empty()) continue;
        size_t eq = piece.find('=');
        bool ok1 = true, ok2 = true;
        // With no "=" the whole piece is the key and its value is empty, so "flag" reads like
        // "flag=". A piece such as "=x" has no key and fails the whole request.
        std::string k = FormUnescape(piece.substr(0, eq), ok1);
        std::string v = eq == std::string_view::npos ? "" : FormUnescape(piece.substr(eq + 1), ok2);
        if (!ok1 || !ok2) {
          errs = ParseError("invalid URL escape in form body");
          return false;
        }
        if (k.empty()) {
          errs = ParseError("Form URL encoded body contained key-value pair with no key.");
          return false;
        }
        pairs[k].push_back(std::move(v));
      }
      return true;
    };
    // Body pairs go in before those of the query, and both count. A POST of "a=1" to "?a=2" gives
    // a the values "1" and "2", in that order.
    if (r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
      if (!add(r.body)) return zelc::Fail("invalid");
    }
    if (!add(r.rawQuery)) return zelc::Fail("invalid");
    JsonValue obj = JsonValue::MakeObject();
    for (auto& [k, vs] : pairs) {
      // The shape depends on how often a key occurs: "a=1" yields the string "1", "a=1&a=2" an
      // array of two strings. Convert sees that difference.
      if (vs.size() == 1) {
        obj.Set(k, JsonValue::String(vs.front()));
      } else {
        JsonValue::Array a;
        for (auto& v : vs) a.push_back(JsonValue::String(v));
        obj.Set(k, JsonValue::MakeArray(std::move(a)));
      }
    }
    return Content{std::move(obj), false};
  }
  errs = Msg("quarn.protocol.server.rest.unsupported_media_type");
  return zelc::Fail("invalid");
}

// Decodes by the shape of the JSON alone, without a binding type. An error replaces whatever errs
// held.
zelc::Result<DataValuePtr> Generic(const JsonValue& v, Errs& errs) {
  data::serializers::cleanjson::JsonToDataValueDecoder dec;
  auto d = dec.Decode(v);
  if (!d) errs = {d.error()};
  return d;
}

// Declared ahead because lists convert their elements through Convert, which in turn calls
// ConvertList.
DataValuePtr Convert(const JsonValue& v, const BindingTypePtr& b, bool json, Errs& errs);

// Serves form values only and expects k to be integer, double or boolean; anything but the first
// two is read as a boolean.
DataValuePtr ConvertScalarForm(const JsonValue& v, BindingKind k, Errs& errs) {
  const std::string& t = v.Text();
  if (k == BindingKind::kInteger) {
    // The exact text "null" reads as 0. Other text must be a whole number that fits 64 bits.
    if (t == "null") return data::NewIntegerValue(0);
    auto n = data::serializers::ParseInt64(t);
    if (!n) {
      errs = Msg("quarn.protocol.server.rest.param.invalid_type",
                 {{"paramName", "INTEGER"}, {"expectedType", "Int"}, {"errMsg", "cannot read \"" + t + "\" as Int"}});
      return nullptr;
    }
    return data::NewIntegerValue(*n);
  }
  if (k == BindingKind::kDouble) {
    auto n = data::serializers::ParseFloat64(t);
    if (!n) {
      errs = Unexpected("FLOAT", v);
      return nullptr;
    }
    return data::NewDoubleValue(*n);
  }
  std::string lower = t;
  // Letter case is ignored, so "TRUE" is true. "null" is accepted too and gives false, as the
  // comparison with "true" fails.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "true" || lower == "false" || lower == "null") return data::NewBooleanValue(lower == "true");
  errs = Msg("quarn.protocol.server.rest.param.invalid_type",
             {{"paramName", "BOOLEAN"}, {"expectedType", "Bool"}, {"errMsg", "cannot read \"" + t + "\" as Bool"}});
  return nullptr;
}

DataValuePtr ConvertList(const JsonValue& v, const BindingTypePtr& b, bool json, bool set, Errs& errs) {
  const char* req = set ? "SET" : "LIST";
  if (!v.IsArray()) {
    errs = Unexpected(req, v);
    return nullptr;
  }
  const auto& elem = static_cast<const bindings::ListType&>(*b).ElementType();
  auto list = data::NewListValue();
  std::set<std::string> seen;
  for (const auto& e : v.Items()) {
    if (set) {
      // Elements are compared by text: strings and numbers by their own, others by their JSON
      // form. ["a", "b", "a"] is refused at its third element, before that element is converted.
      std::string key = data::serializers::ToJsonText(e);
      if (e.IsString() || e.IsNumber()) key = e.Text();
      if (!seen.insert(key).second) {
        errs = Msg("quarn.protocol.server.rest.param.invalid_argument", {{"msg", "Invalid SET value passed"}});
        return nullptr;
      }
    }
    auto c = Convert(e, elem, json, errs);
    // Stops at the first bad element and drops the partial list, so a caller gets either the whole
    // list or messages.
    if (!errs.empty()) return nullptr;
    list->Add(c);
  }
  return list;
}

DataValuePtr Convert(const JsonValue& v, const BindingTypePtr& b, bool json, Errs& errs) {
  // Without a binding type there is nothing to check against, so the value is decoded by shape. In
  // general a failure returns null with errs filled, and the recursive callers test errs, not the
  // pointer.
  if (!b) {
    auto g = Generic(v, errs);
    return g ? *g : nullptr;
  }
  const BindingKind k = b->Kind();
  switch (k) {
    case BindingKind::kInteger:
    case BindingKind::kDouble:
    case BindingKind::kBoolean: {
      if (!json && v.IsString()) return ConvertScalarForm(v, k, errs);
      if (!json && v.IsArray()) break;
      // JSON values are not coerced: the string "5" is refused for an INTEGER, though the form
      // text "5" is accepted just above.
      bool ok = (k == BindingKind::kBoolean) ? v.IsBool() : v.IsNumber();
      if (!ok) {
        errs = Unexpected(k == BindingKind::kInteger ? "INTEGER" : k == BindingKind::kDouble ? "FLOAT" : "BOOLEAN", v);
        return nullptr;
      }
      break;
    }
    case BindingKind::kSecret:
      if (!v.IsString()) {
        errs = Unexpected("SECRET", v);
        return nullptr;
      }
      return data::NewSecretValue(v.Text());
    case BindingKind::kBlob: {
      if (!v.IsString()) {
        errs = Unexpected("BLOB", v);
        return nullptr;
      }
      auto bytes = data::serializers::Base64Decode(v.Text());
      if (!bytes) {
        errs = {bytes.error()};
        return nullptr;
      }
      return data::NewBlobValue(std::move(*bytes));
    }
    case BindingKind::kOptional: {
      // JSON null becomes an unset optional here, before the inner type could refuse it. Anything
      // else is converted as the inner type and then wrapped.
      if (v.IsNull()) return data::NewOptionalValue();
      auto inner = Convert(v, static_cast<const bindings::OptionalType&>(*b).ElementType(), json, errs);
      if (!errs.empty()) return nullptr;
      return data::NewOptionalValue(inner);
    }
    case BindingKind::kList:
      if (!json && v.IsString()) {
        errs = Unexpected("LIST", v);
        return nullptr;
      }
      return ConvertList(v, b, json, false, errs);
    case BindingKind::kSet:
      return ConvertList(v, b, json, true, errs);
    case BindingKind::kMap: {
      if (!v.IsObject()) {
        errs = Msg("quarn.protocol.server.rest.param.invalid_value", {{"errMsg", "Invalid MAP key/value was provided"}});
        return nullptr;
      }
      const auto& mt = static_cast<const bindings::MapType&>(*b);
      // A map is carried as a struct value with an empty name, its keys becoming field names.
      auto st = data::NewStructValue("");
      for (const auto& m : v.Members()) {
        // A null value is allowed only if the value type is optional. This check gives the map's
        // own message instead of the one the value's conversion would give.
        if (m.value.IsNull() && mt.ValueType && mt.ValueType->Kind() != BindingKind::kOptional) {
          errs = Msg("quarn.protocol.server.rest.param.invalid_value", {{"errMsg", "Invalid Map value was provided"}});
          return nullptr;
        }
        auto c = Convert(m.value, mt.ValueType, json, errs);
        if (!errs.empty()) return nullptr;
        st->SetField(m.name, c);
      }
      return st;
    }
    case BindingKind::kReference: {
      // Resolved during conversion, which lets a struct refer to itself. The recursion still ends,
      // because each struct goes deeper only for members the body really has.
      auto s = static_cast<const bindings::ReferenceType&>(*b).Resolve();
      return Convert(v, s, json, errs);
    }
    case BindingKind::kStruct: {
      if (!v.IsObject()) {
        errs = Unexpected("STRUCTURE", v);
        return nullptr;
      }
      const auto& st = static_cast<const bindings::StructType&>(*b);
      auto out = data::NewStructValue(st.Name());
      for (const auto& f : st.Fields()) {
        const JsonValue* m = v.Find(f.name);
        // An absent field is no error here and is simply left unset in the result. Members of the
        // body that the struct does not declare are never looked at.
        if (!m) continue;
        auto c = Convert(*m, f.type, json, errs);
        if (!errs.empty()) return nullptr;
        out->SetField(f.name, c);
      }
      return out;
    }
    case BindingKind::kOpaque:
      // An opaque value may have any shape but null; the rest goes on to the generic decoding
      // below.
      if (v.IsNull()) {
        errs = Msg("quarn.protocol.server.rest.param.invalid_value", {{"errMsg", "Invalid value was provided"}});
        return nullptr;
      }
      break;
    default:
      break;
  }
  auto g = Generic(v, errs);
  return g ? *g : nullptr;
}

// Walks the path from the outside in and stops at the first optional type. For "a.b.c", called
// with the type of a and at 1, it tests a and then b; the last name is not looked up.
bool ResolveToCheckIfOptional(const BindingTypePtr& b, const std::vector<std::string>& names, size_t at) {
  if (!b) return false;
  if (b->Kind() == BindingKind::kOptional) return true;
  std::shared_ptr<const bindings::StructType> st;
  if (b->Kind() == BindingKind::kStruct) st = std::dynamic_pointer_cast<const bindings::StructType>(b);
  if (b->Kind() == BindingKind::kReference) st = static_cast<const bindings::ReferenceType&>(*b).Resolve();
  if (st && names.size() - at >= 2) return ResolveToCheckIfOptional(st->Field(names[at]), names, at + 1);
  return false;
}

DataValuePtr ConvertRequestBody(const Request& r, const std::string& name, const BindingTypePtr& b, Errs& errs) {
  // Must come before ReadContent, which would reject an empty body as bad JSON or as an
  // unsupported media type.
  if (DeclaresEmptyBody(r) && b && b->Kind() == BindingKind::kOptional) return data::NewOptionalValue();
  auto content = ReadContent(r, errs);
  if (!content) return nullptr;
  const JsonValue* v = &content->value;
  // A referenced struct may come bare or wrapped in an object under the parameter's name: for
  // "body", both {"n": 1} and {"body": {"n": 1}} give the same value. The pointer stays within
  // content, which lives until the return.
  if (b && b->Kind() == BindingKind::kReference && v->IsObject()) {
    if (const JsonValue* inner = v->Find(name)) v = inner;
  }
  return Convert(*v, b, content->json, errs);
}

// Returns at least one element, so callers may take front() without a check. "a.b" gives two
// names, and "a..b" gives three with an empty one in the middle.
std::vector<std::string> SplitDots(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find('.', start);
    out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) return out;
    start = p + 1;
  }
}

}  // namespace

Errs ParseBodyParams(const Request& r, const std::string& name, data::StructValue& input,
                     const OperationRestMetadata& rest) {
  auto t = rest.paramsTypeMap.find(name);
  BindingTypePtr binding = t == rest.paramsTypeMap.end() ? nullptr : t->second;
  Errs errs;
  // A plain name takes the converted body directly. On an error input is left unchanged.
  if (name.find('.') == std::string::npos) {
    auto v = ConvertRequestBody(r, name, binding, errs);
    if (errs.empty() && v) input.SetField(name, v);
    return errs;
  }
  auto names = SplitDots(name);
  auto f = rest.fields.find(names.front());
  BindingTypePtr first = f == rest.fields.end() ? nullptr : f->second;
  // An absent body is fine when the first field or a struct on the way is optional: nothing is set
  // and no message is returned. Otherwise the empty body is read and judged like any other.
  if (DeclaresEmptyBody(r) && ResolveToCheckIfOptional(first, names, 1)) return {};
  auto v = ConvertRequestBody(r, name, binding, errs);
  if (!errs.empty()) return errs;
  // binding was the type of the whole dotted name and has been used for the conversion; placing
  // the value needs the type of the outermost field instead.
  ConvertToDataValueIfNested(input, names, v, first);
  return {};
}

Errs ParseBodyFieldParams(const Request& r, data::StructValue& input, const OperationRestMetadata& rest) {
  // Nothing to fill or nothing sent: neither is an error here, and missing fields are not
  // reported.
  if (rest.bodyFieldsMap.empty() || DeclaresEmptyBody(r)) return {};
  Errs errs;
  auto content = ReadContent(r, errs);
  if (!content) return errs;
  const JsonValue& v = content->value;
  // A null body stands for "no fields given", so it passes only if each field in rest.fields is
  // optional. A field without a known type counts as required.
  if (v.IsNull()) {
    for (const auto& [name, type] : rest.fields) {
      if (!type || type->Kind() != BindingKind::kOptional) {
        return Msg("quarn.protocol.server.rest.param.bodyfield_parse_invalid");
      }
    }
    return {};
  }
  if (!v.IsObject()) return Msg("quarn.protocol.server.rest.param.bodyfield_parse_invalid");
  for (const auto& m : v.Members()) {
    auto field = rest.bodyFieldsMap.find(m.name);
    if (field == rest.bodyFieldsMap.end()) {
      // An unknown member set to null is ignored, while one with a value fails the request and is
      // named in the message.
      if (m.value.IsNull()) continue;
      return Msg("quarn.protocol.server.rest.unsupported_property", {{"arg", m.name}});
    }
    // Two lookups: the name in the body leads to the field's name, and that leads to its type. The
    // value is stored under the field's name, not the one in the body.
    auto t = rest.fields.find(field->second);
    auto c = Convert(m.value, t == rest.fields.end() ? nullptr : t->second, content->json, errs);
    // Fields are stored as they are read, so an error here leaves the earlier ones in input.
    // Callers must check the messages before using it.
    if (!errs.empty()) return errs;
    if (c) input.SetField(field->second, c);
  }
  return {};
}

}  // namespace quarn::protocol::rest
