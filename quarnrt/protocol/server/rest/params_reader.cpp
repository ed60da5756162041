#include "quarnrt/protocol/server/rest/params_reader.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>

#include "quarnrt/data/serializers/cleanjson/cleanjson.h"
#include "quarnrt/data/serializers/json_reader.h"
#include "quarnrt/data/serializers/json_writer.h"
#include "quarnrt/log/logger.h"
#include "quarnrt/protocol/server/rest/utils.h"

namespace quarn::protocol::rest {

using bindings::BindingKind;
using bindings::BindingTypePtr;
using data::DataValuePtr;
using l10n::Messages;
using l10n::NewRuntimeError;
using WireValues = std::map<std::string, std::vector<std::optional<std::string>>, std::less<>>;

namespace {

Messages InvalidValue(std::string why) {
  return {NewRuntimeError("quarn.protocol.server.rest.param.invalid_value", {{"errMsg", std::move(why)}})};
}
Messages InvalidType(const std::string& name, const char* expected, std::string why) {
  return {NewRuntimeError("quarn.protocol.server.rest.param.invalid_type",
                          {{"paramName", name}, {"expectedType", expected}, {"errMsg", std::move(why)}})};
}

std::string_view Trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

bool IsJsonNumber(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return false;
  if (s[i] == '0') {
    ++i;
  } else if (std::isdigit(static_cast<unsigned char>(s[i]))) {
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  } else {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  }
  return i == s.size();
}

zelc::Result<std::int64_t> JsonInt(std::string_view text) {
  auto t = Trim(text);
  if (t == "null") return 0;
  if (!IsJsonNumber(t)) return zelc::Fail("cannot read \"" + std::string(text) + "\" as a JSON number");
  auto v = data::serializers::ParseInt64(t);
  if (!v) return zelc::Fail("cannot unmarshal number " + std::string(t) + " into a 64-bit integer");
  return *v;
}
zelc::Result<double> JsonDouble(std::string_view text) {
  auto t = Trim(text);
  if (t == "null") return 0.0;
  if (!IsJsonNumber(t)) return zelc::Fail("cannot read \"" + std::string(text) + "\" as a JSON number");
  auto v = data::serializers::ParseFloat64(t);
  if (!v) return zelc::Fail("cannot unmarshal number " + std::string(t) + " into a 64-bit float");
  return *v;
}
zelc::Result<bool> JsonBool(std::string_view text) {
  auto t = Trim(text);
  if (t == "null" || t == "false") return false;
  if (t == "true") return true;
  return zelc::Fail("cannot read \"" + std::string(text) + "\" as a JSON boolean");
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The bytes of the longest well-formed Base64 prefix.
data::Bytes Base64Prefix(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && (std::isalnum(static_cast<unsigned char>(s[n])) || s[n] == '+' || s[n] == '/')) ++n;
  n -= n % 4;
  auto b = data::serializers::Base64Decode(s.substr(0, n));
  return b ? *b : data::Bytes{};
}

std::shared_ptr<const bindings::StructType> AsStructType(const BindingTypePtr& b) {
  if (!b) return nullptr;
  if (b->Kind() == BindingKind::kStruct) return std::dynamic_pointer_cast<const bindings::StructType>(b);
  if (b->Kind() == BindingKind::kReference) {
    return static_cast<const bindings::ReferenceType&>(*b).Resolve();
  }
  return nullptr;
}

const BindingTypePtr& ElementOf(const BindingTypePtr& b) {
  if (b->Kind() == BindingKind::kOptional) return static_cast<const bindings::OptionalType&>(*b).ElementType();
  return static_cast<const bindings::ListType&>(*b).ElementType();
}

struct Conversion {
  std::string wireName;
  std::string source;  // "path", "header", "query"
  bool inOptional = false;
};

bindings::MessagesOr<DataValuePtr> ConvertParam(const Conversion& c, std::vector<std::optional<std::string>> values,
                                                const BindingTypePtr& binding) {
  if (c.source == "header") {
    if (values.empty() || !values.front()) return l10n::Failed(InvalidValue("Expected type different from 'nil'"));
    std::string joined;
    for (size_t i = 0; i < values.size(); ++i) joined += (i ? "," : "") + values[i].value_or("");
    values = {joined};
  }
  const BindingKind k = binding->Kind();
  if (k != BindingKind::kList && k != BindingKind::kSet && k != BindingKind::kOptional) {
    if (values.empty() || !values.front()) return l10n::Failed(InvalidValue("Expected type different from 'nil'"));
    if (values.size() > 1) return l10n::Failed(InvalidValue("Expected type different from 'LIST'"));
  }
  const std::string text = values.empty() || !values.front() ? std::string() : *values.front();
  switch (k) {
    case BindingKind::kString:
    case BindingKind::kId:
    case BindingKind::kDateTime:
      return data::NewStringValue(text);
    case BindingKind::kSecret:
      return data::NewSecretValue(text);
    case BindingKind::kBlob: {
      auto b = data::serializers::Base64Decode(text);
      if (b) return data::NewBlobValue(std::move(*b));
      if (c.source == "header") {
        log::Errorf("Error ignored; Header param return valid prefix data: {}", log::TruncatedError(b.error().Text()));
        return data::NewBlobValue(Base64Prefix(text));
      }
      if (c.inOptional) {
        log::Errorf("Error ignored; BLOB inside Optional: {}", log::TruncatedError(b.error().Text()));
        return data::NewBlobValue(Base64Prefix(text));
      }
      std::string std = text;
      std::replace(std.begin(), std.end(), '-', '+');
      std::replace(std.begin(), std.end(), '_', '/');
      bool urlSafeOnly = text.find_first_of("+/") == std::string::npos;
      auto u = urlSafeOnly ? data::serializers::Base64Decode(std) : b;
      if (!u) return l10n::Failed(InvalidValue(u.error().Text()));
      return data::NewBlobValue(std::move(*u));
    }
    case BindingKind::kBoolean: {
      auto v = JsonBool(c.source == "path" ? text : Lower(text));
      if (!v) return l10n::Failed(InvalidType(c.wireName, "Bool", v.error().Text()));
      return data::NewBooleanValue(*v);
    }
    case BindingKind::kDouble: {
      auto v = JsonDouble(text);
      if (!v) return l10n::Failed(InvalidType(c.wireName, "Float", v.error().Text()));
      return data::NewDoubleValue(*v);
    }
    case BindingKind::kInteger: {
      auto v = JsonInt(text);
      if (!v) return l10n::Failed(InvalidType(c.wireName, "Int", v.error().Text()));
      return data::NewIntegerValue(*v);
    }
    case BindingKind::kList:
    case BindingKind::kSet: {
      auto list = data::NewListValue();
      for (auto& v : values) {
        auto e = ConvertParam(c, {v}, ElementOf(binding));
        if (!e) return e;
        if (*e) list->Add(*e);
      }
      if (list->List().empty()) return DataValuePtr();
      return DataValuePtr(list);
    }
    case BindingKind::kOptional: {
      if (values.empty() || !values.front()) return DataValuePtr(data::NewOptionalValue());
      Conversion inner = c;
      inner.inOptional = true;
      auto e = ConvertParam(inner, std::move(values), ElementOf(binding));
      if (!e) return e;
      return DataValuePtr(data::NewOptionalValue(*e));
    }
    case BindingKind::kEnum:
      if (c.source == "header" && text.empty() && c.inOptional) return DataValuePtr();
      return data::NewStringValue(text);
    default:
      return l10n::Failed(Messages{NewRuntimeError("quarn.protocol.server.rest.param.unsupport_type",
                                                   {{"dataType", std::string(bindings::KindName(k))}})});
  }
}

// Wire name -> parameter name, then each converted.
bindings::MessagesOr<std::map<std::string, DataValuePtr>> Generate(const WireValues& wire,
                                                                   const std::map<std::string, std::string>& names,
                                                                   const OperationRestMetadata& rest,
                                                                   const std::string& source) {
  std::map<std::string, DataValuePtr> out;
  for (const auto& [wireName, values] : wire) {
    auto n = names.find(wireName);
    if (n == names.end()) continue;
    auto t = rest.paramsTypeMap.find(n->second);
    if (t == rest.paramsTypeMap.end() || !t->second) {
      return l10n::Failed(Messages{
          NewRuntimeError("quarn.protocol.server.rest.param.name_type_map_not_found", {{"paramName", n->second}})});
    }
    auto v = ConvertParam({wireName, source, false}, values, t->second);
    if (!v) return l10n::Failed(std::move(v.error()));
    out[n->second] = *v;
  }
  return out;
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) break;
    start = p + 1;
  }
  return out;
}

void Place(data::StructValue& input, const std::map<std::string, DataValuePtr>& values,
           const OperationRestMetadata& rest) {
  for (const auto& [name, value] : values) {
    if (name.find('.') == std::string::npos) {
      if (value) input.SetField(name, value);
      continue;
    }
    auto names = Split(name, '.');
    auto f = rest.fields.find(names.front());
    ConvertToDataValueIfNested(input, names, value, f == rest.fields.end() ? nullptr : f->second);
  }
}

Messages ParseDispatch(const std::string& text, std::set<std::string>& keys) {
  if (text.empty()) return {};
  for (const auto& part : Split(text, '&')) {
    auto pieces = Split(part, '=');
    if (pieces.front().empty()) {
      return InvalidValue("default query had invalid key value pair i.e " + part);
    }
    keys.insert(pieces.front());
  }
  return {};
}

void PlaceNested(data::StructValue& st, const std::vector<std::string>& names, size_t at, const DataValuePtr& value,
                 const BindingTypePtr& binding);

std::shared_ptr<const bindings::StructType> ResolveStructLike(const BindingTypePtr& b) {
  if (!b) return nullptr;
  if (auto s = AsStructType(b)) return s;
  if (b->Kind() == BindingKind::kOptional) return AsStructType(ElementOf(b));
  return nullptr;
}

void PlaceNested(data::StructValue& st, const std::vector<std::string>& names, size_t at, const DataValuePtr& value,
                 const BindingTypePtr& binding) {
  if (!value) return;
  const std::string& first = names[at];
  if (at + 1 == names.size()) {
    st.SetField(first, value);
    return;
  }
  if (auto fr = st.Field(first)) {
    DataValuePtr existing = *fr;
    if (existing && existing->Type() == data::DataType::OPTIONAL) {
      existing = static_cast<data::OptionalValue&>(*existing).Value();
    }
    if (!existing || existing->Type() != data::DataType::STRUCTURE) return;
    auto type = ResolveStructLike(binding);
    if (!type) {
      log::Debugf("This case should never be reached, SubField type case was not handled {} : ",
                  binding ? bindings::KindName(binding->Kind()) : "nil");
      return;
    }
    PlaceNested(static_cast<data::StructValue&>(*existing), names, at + 1, value, type->Field(names[at + 1]));
    return;
  }
  if (auto type = AsStructType(binding)) {
    auto child = data::NewStructValue(type->Name());
    PlaceNested(*child, names, at + 1, value, type->Field(names[at + 1]));
    st.SetField(first, child);
  } else if (binding && binding->Kind() == BindingKind::kOptional) {
    if (auto et = AsStructType(ElementOf(binding))) {
      auto child = data::NewStructValue(et->Name());
      PlaceNested(*child, names, at + 1, value, et->Field(names[at + 1]));
      st.SetField(first, data::NewOptionalValue(child));
    } else {
      log::Debugf("This case should never be reached, Optional's element binding was not handled {} : ",
                  bindings::KindName(ElementOf(binding)->Kind()));
      st.SetField(first, data::NewOptionalValue());
    }
  } else {
    log::Debugf("Unhandled case of sub structure binding {} : ", binding ? bindings::KindName(binding->Kind()) : "nil");
    st.SetField(first, data::NewStructValue(""));
  }
}

}  // namespace

void ConvertToDataValueIfNested(data::StructValue& st, const std::vector<std::string>& names,
                                const DataValuePtr& value, const BindingTypePtr& binding) {
  if (names.empty()) return;
  PlaceNested(st, names, 0, value, binding);
}

Messages ParsePathParams(const Request&, const Vars& vars, data::StructValue& input,
                         const OperationRestMetadata& rest) {
  // The router matched the path decoded once; a second decoding would let
  // "%252F" smuggle a "/" into a variable.
  WireValues wire;
  for (const auto& [name, text] : vars) wire[name] = {text};
  auto values = Generate(wire, rest.pathParamsNameMap, rest, "path");
  if (!values) return values.error();
  Place(input, *values, rest);
  return {};
}

Messages ParseHeaderParams(const Request& r, data::StructValue& input, const OperationRestMetadata& rest) {
  if (rest.headerParamsNameMap.empty()) return {};
  WireValues wire;
  for (const auto& [name, value] : r.header.All()) wire[CanonicalHeaderKey(name)].push_back(value);
  std::map<std::string, std::string> inverted;
  for (const auto& [param, header] : rest.headerParamsNameMap) inverted[CanonicalHeaderKey(header)] = param;
  auto values = Generate(wire, inverted, rest, "header");
  if (!values) return values.error();
  Place(input, *values, rest);
  return {};
}

Messages ParseQueryParams(const Request& r, data::StructValue& input, const OperationRestMetadata& rest) {
  auto q = ParseQUARNQuery(r.rawQuery);
  std::set<std::string> expected;
  if (auto errs = ParseDispatch(rest.dispatchParam, expected); !errs.empty()) return errs;
  std::set<std::string> dispatchKeys = expected;
  std::map<std::string, std::string> inverted;
  for (const auto& [param, key] : rest.queryParamsNameMap) {
    expected.insert(key);
    inverted[key] = param;
  }
  std::string unknown;
  for (const auto& [key, values] : q.values) {
    if (key == "tvk-task" || expected.count(key)) continue;
    unknown += (unknown.empty() ? "" : ",") + key;
  }
  if (!unknown.empty()) {
    return {NewRuntimeError("quarn.protocol.server.rest.unsupported_property", {{"arg", unknown}})};
  }
  WireValues wire;
  for (auto& [key, values] : q.values) {
    if (key == "tvk-task" || (dispatchKeys.count(key) && !inverted.count(key))) continue;
    wire[key] = values;
  }
  auto values = Generate(wire, inverted, rest, "query");
  if (!values) return values.error();
  Place(input, *values, rest);
  return {};
}

}  // namespace quarn::protocol::rest
