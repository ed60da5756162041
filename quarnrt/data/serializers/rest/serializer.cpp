/*
 * Turns an input structure and an operation's REST metadata into a request with a URL path,
 * headers and a body. SerializeInput picks the body value, has Collect gather path, header and
 * query texts under their wire names, then encodes the body as a form or as JSON and builds the
 * URL last. SerializeRequestsWithSecCtxSerializers runs that first and lays the headers of a
 * security serializer over the result. Those serializers read their credentials through
 * GetSecurityCtxStrValue and yield one header each. A failed lookup or encoding ends the call with
 * its error.
 */
#include <zlib.h>

#include <cctype>

#include <fmt/core.h>

#include "quarnrt/bindings/binding_type.h"
#include "quarnrt/data/serializers/cleanjson/cleanjson.h"
#include "quarnrt/data/serializers/json_writer.h"
#include "quarnrt/data/serializers/rest/rest.h"
#include "quarnrt/l10n/error.h"
#include "quarnrt/log/logger.h"

namespace quarn::data::serializers::rest {

namespace {

using zelc::Fail;
using Params = std::map<std::string, std::vector<std::string>>;

zelc::Error Runtime(std::string_view id, l10n::Params p = {}) { return l10n::NewRuntimeError(id, std::move(p)).ToError(); }

// Works byte by byte: what isalnum accepts and the bytes in keep pass through, the rest become %
// and two upper-case hex digits. A UTF-8 letter gives one triple per byte, so with keep "-_.~" the
// text "a/é" becomes "a%2F%C3%A9".
std::string Escape(std::string_view s, std::string_view keep, bool spacePlus) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The loop variable must be unsigned: isalnum is undefined for negative values, and c >> 4 has
  // to stay within 0 to 15 to index hex.
  for (unsigned char c : s) {
    if (std::isalnum(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else if (c == ' ' && spacePlus) {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

const char* AnyTypeName(const std::any& v) {
  if (v.type() == typeid(bool)) return "bool";
  if (v.type() == typeid(std::int64_t) || v.type() == typeid(int)) return "int64";
  if (v.type() == typeid(double)) return "float64";
  if (v.type() == typeid(core::PropertyMap)) return "map[string]interface {}";
  if (v.type() == typeid(core::PropertyList)) return "[]interface {}";
  return v.type().name();
}

// The text of one scalar value in a path, header or query parameter.
zelc::Result<std::string> ValueText(const DataValue& v) {
  switch (v.Type()) {
    case DataType::BOOLEAN:
      return std::string(static_cast<const BooleanValue&>(v).Value() ? "true" : "false");
    case DataType::INTEGER:
      return std::to_string(static_cast<const IntegerValue&>(v).Value());
    case DataType::DOUBLE: {
      std::string out;
      double d = static_cast<const DoubleValue&>(v).Value();
      if (!AppendCleanDouble(out, d)) {
        return Fail(Runtime("quarn.data.serializers.json.marshall.error", {{"errorMessage", UnsupportedDoubleText(d)}}));
      }
      return out;
    }
    case DataType::STRING:
      return std::string(static_cast<const StringValue&>(v).Value());
    case DataType::BLOB:
      return Base64Encode(static_cast<const BlobValue&>(v).Value());
    case DataType::SECRET:
      return static_cast<const SecretValue&>(v).Value();
    // Lists, structures and optionals end here. AddTexts and FormEncode unwrap an optional before
    // they call in, so one gets this far only as an element of a list.
    default:
      return Fail(Runtime("quarn.data.serializers.rest.unsupported_data_value", {{"type", std::string(String(v.Type()))}}));
  }
}

// Appends one text for a scalar, one per element for a list, and none for a null pointer or an
// unset optional, which is how an absent parameter stays out of the request. After an error, out
// may already hold texts of earlier elements.
zelc::Status AddTexts(std::vector<std::string>& out, const DataValuePtr& v) {
  if (!v) return zelc::Ok();
  if (v->Type() == DataType::OPTIONAL) {
    const auto& o = static_cast<const OptionalValue&>(*v);
    return o.IsSet() ? AddTexts(out, o.Value()) : zelc::Ok();
  }
  if (v->Type() == DataType::LIST) {
    for (const auto& e : static_cast<const ListValue&>(*v).List()) {
      if (!e) continue;
      auto t = ValueText(*e);
      if (!t) return Fail(t.error());
      out.push_back(*t);
    }
    return zelc::Ok();
  }
  auto t = ValueText(*v);
  if (!t) return Fail(t.error());
  out.push_back(*t);
  return zelc::Ok();
}

// Gives at least one entry, which Lookup needs for names[0]. Empty parts are kept: "a.b" gives "a"
// and "b", while "a." gives "a" and "".
std::vector<std::string> SplitDots(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = path.find('.', start);
    out.push_back(path.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) return out;
    start = p + 1;
  }
}

zelc::Error NestedError(const std::string& path) {
  return Runtime("quarn.data.serializers.rest.nested.invalid.args", {{"param", path}});
}

std::shared_ptr<const bindings::StructType> AsStructType(const bindings::BindingTypePtr& t) {
  if (!t) return nullptr;
  if (t->Kind() == bindings::BindingKind::kStruct) return std::static_pointer_cast<const bindings::StructType>(t);
  if (t->Kind() == bindings::BindingKind::kReference) return static_cast<const bindings::ReferenceType&>(*t).Resolve();
  return nullptr;
}

// The value at a field path of the input.
zelc::Result<DataValuePtr> Lookup(const StructValue& input, const std::string& path,
                                  const protocol::OperationRestMetadata& meta) {
  // A name without a dot is read straight from the input and needs no entry in meta.fields; dotted
  // paths alone are checked against the binding types.
  if (path.find('.') == std::string::npos) return input.Field(path);
  auto names = SplitDots(path);
  auto it = meta.fields.find(names[0]);
  if (it == meta.fields.end() || !it->second) return Fail(NestedError(path));
  bindings::BindingTypePtr binding = it->second;
  const StructValue* cur = &input;
  DataValuePtr keep;  // holds the structure cur points into
  // Value and binding type descend together: at step i, cur is the structure that holds names[i]
  // and binding describes that field. For "a.b", step 0 reads a from the input and moves binding
  // on to b in a's structure type; step 1 reads b and returns it.
  for (size_t i = 0; i < names.size(); ++i) {
    auto f = cur->Field(names[i]);
    if (!f) return Fail(f.error());
    DataValuePtr v = *f;
    if (i + 1 == names.size()) return v;
    if (!binding) return Fail(NestedError(path));
    if (v && v->Type() == DataType::STRUCTURE) {
      auto st = AsStructType(binding);
      if (!st) return Fail(NestedError(path));
      binding = st->Field(names[i + 1]);
      keep = v;
      cur = static_cast<const StructValue*>(v.get());
      continue;
    }
    if (v && v->Type() == DataType::OPTIONAL && binding->Kind() == bindings::BindingKind::kOptional) {
      const auto& o = static_cast<const OptionalValue&>(*v);
      // An unset optional on the way stands for the whole path: when a is unset, "a.b" yields that
      // unset optional, which Collect turns into no text rather than an error.
      if (!o.IsSet()) return v;
      const auto& elem = static_cast<const bindings::OptionalType&>(*binding).ElementType();
      if (o.Value()->Type() == DataType::STRUCTURE && elem && elem->Kind() == bindings::BindingKind::kReference) {
        auto st = AsStructType(elem);
        if (!st) return Fail(NestedError(path));
        binding = st->Field(names[i + 1]);
        keep = o.Value();
        cur = static_cast<const StructValue*>(o.Value().get());
        continue;
      }
      return Fail(NestedError(path));
    }
    // Structures were handled above, so this is some other value where the type says optional. The
    // path then counts as unset, not as an error.
    if (v && v->Type() != DataType::OPTIONAL && binding->Kind() == bindings::BindingKind::kOptional) {
      return DataValuePtr(NewOptionalValue());
    }
    return Fail(NestedError(path));
  }
  return Fail(NestedError(path));
}

// The result is keyed by wire name, so two paths mapped to one wire name share a slot, with their
// texts in the sorted order of the paths.
zelc::Result<Params> Collect(const StructValue& input, const std::map<std::string, std::string>& names,
                             const protocol::OperationRestMetadata& meta) {
  Params out;
  for (const auto& [path, wire] : names) {
    auto v = Lookup(input, path, meta);
    if (!v) {
      log::Debugf("Error in request serialization: {} ", v.error().Text());
      return Fail(v.error());
    }
    std::vector<std::string> texts;
    if (auto st = AddTexts(texts, *v); !st) return Fail(st.error());
    // A slot is made only when there is a text. An empty entry would mislead SerializeInput and
    // DispatchText, which take the presence of a name to mean that the input supplied it. An empty
    // string counts as a text.
    if (!texts.empty()) {
      auto& slot = out[wire];
      slot.insert(slot.end(), texts.begin(), texts.end());
    }
  }
  return out;
}

// Scalars come back as raw text; the structure branch escapes names and values, so {a: "x y", b:
// 1} gives "a=x+y&b=1". A nested structure is encoded first and then escaped as one value: o
// holding {a: 1} becomes "o=a%3D1".
zelc::Result<std::string> FormEncode(const DataValue& v) {
  switch (v.Type()) {
    case DataType::OPTIONAL: {
      const auto& o = static_cast<const OptionalValue&>(v);
      if (!o.IsSet()) return std::string();
      return FormEncode(*o.Value());
    }
    case DataType::BOOLEAN:
    case DataType::INTEGER:
    case DataType::DOUBLE:
    case DataType::STRING:
    case DataType::BLOB:
    case DataType::SECRET:
      return ValueText(v);
    case DataType::STRUCTURE: {
      std::string out;
      for (const auto& [name, field] : static_cast<const StructValue&>(v).Fields()) {
        if (!field) continue;
        // An unset field is dropped together with its name, whereas a field set to the empty
        // string still gives "name=".
        if (field->Type() == DataType::OPTIONAL && !static_cast<const OptionalValue&>(*field).IsSet()) continue;
        auto text = FormEncode(*field);
        if (!text) {
          return Fail(Runtime("quarn.data.serializers.rest.formurl.field.error", {{"field", name}, {"msg", text.error().Text()}}));
        }
        if (!out.empty()) out += '&';
        out += FormEscape(name) + "=" + FormEscape(*text);
      }
      return out;
    }
    default:
      return Fail(Runtime("quarn.data.serializers.rest.unhandled.datavalue.formurl",
                          {{"datavalue", std::string(String(v.Type()))}}));
  }
}

// Escapes the metadata's fixed query text and leaves out keys the input already supplied, so that
// none is sent from both sources. With "action=a b&v=1" and a query that holds v, the result is
// "action=a%20b".
std::string DispatchText(const std::string& dispatch, const Params& query) {
  if (dispatch.empty()) return "";
  std::string out;
  size_t start = 0;
  // The bound is <= and size() + 1 is the end mark, so that an empty last part is still visited:
  // "a&" has the parts "a" and "" and comes out as "a&" again.
  while (start <= dispatch.size()) {
    size_t amp = dispatch.find('&', start);
    std::string part = dispatch.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    start = amp == std::string::npos ? dispatch.size() + 1 : amp + 1;
    std::string rawKey = part.substr(0, part.find('='));
    if (query.count(rawKey)) continue;
    std::string escaped;
    size_t ps = 0;
    // Splits at each '=' and escapes the pieces between, because QueryEscape would turn the sign
    // itself into %3D. "k=a=b" thus stays as it is.
    for (;;) {
      size_t eq = part.find('=', ps);
      if (ps > 0) escaped += '=';
      escaped += QueryEscape(part.substr(ps, eq == std::string::npos ? std::string::npos : eq - ps));
      if (eq == std::string::npos) break;
      ps = eq + 1;
    }
    if (!out.empty()) out += '&';
    out += escaped;
  }
  return out;
}

}  // namespace

std::string PathEscape(std::string_view s) { return Escape(s, "-_.~$&+:=@", false); }
std::string QueryEscape(std::string_view s) { return Escape(s, "-_.~", false); }
std::string FormEscape(std::string_view s) { return Escape(s, "-_.~", true); }

// The dispatch text must arrive escaped, as DispatchText leaves it, and goes first in the query.
// Template "/vms/{id}" with id "a/b", dispatch "action=x" and q holding "1" and "2" gives
// "/vms/a%2Fb?action=x&q=1&q=2".
std::string GetUrlPath(const protocol::OperationRestMetadata& meta, const Params& pathParams, const Params& queryParams,
                       const std::string& dispatch) {
  std::string path = meta.urlTemplate;
  for (const auto& [name, texts] : pathParams) {
    std::string joined;
    for (const auto& t : texts) joined += t;
    std::string slot = "{" + name + "}";
    // Escaping turns braces into %7B and %7D, so a value that looks like a slot is not filled by a
    // later parameter. A name the template lacks is passed over.
    if (auto p = path.find(slot); p != std::string::npos) path.replace(p, slot.size(), PathEscape(joined));
  }
  std::vector<std::string> items;
  if (!dispatch.empty()) items.push_back(dispatch);
  for (const auto& [name, texts] : queryParams) {
    for (const auto& t : texts) items.push_back(QueryEscape(name) + "=" + QueryEscape(t));
  }
  if (items.empty()) return path;
  std::string q;
  for (const auto& i : items) {
    if (!q.empty()) q += '&';
    q += i;
  }
  // The template may carry a query of its own, and the items then join it with '&'. Escaped values
  // cannot add a '?', which becomes %3F.
  return path + (path.find('?') == std::string::npos ? "?" : "&") + q;
}

zelc::Result<Request> SerializeInput(const StructValuePtr& input, const protocol::OperationRestMetadata* meta) {
  if (!meta) return Fail(Runtime("quarn.data.serializers.rest.metadata.value.nil"));
  // REQUIRES-like guard: a call always has an input structure.
  if (!input) return Fail(Runtime("quarn.protocol.server.rest.response.not_structure"));
  Request req;

  DataValuePtr body;
  if (!meta->bodyParamActualName.empty()) {
    auto b = Lookup(*input, meta->bodyParamActualName, *meta);
    if (!b) {
      log::Errorf("Error serializing Body Param, : {} ", b.error().Text());
      return Fail(b.error());
    }
    body = *b;
  } else {
    body = NewStructValue(input->Name());
  }

  auto path = Collect(*input, meta->pathParamsNameMap, *meta);
  if (!path) return Fail(path.error());
  auto headers = Collect(*input, meta->headerParamsNameMap, *meta);
  if (!headers) return Fail(headers.error());
  auto query = Collect(*input, meta->queryParamsNameMap, *meta);
  if (!query) return Fail(query.error());

  req.InputHeaders() = *headers;
  // Later writes win. If the input sends X as "a", a dispatch value of "" keeps "a" and a dispatch
  // value of "b" replaces it. The Content-Type from the metadata is set after both and overrides
  // them.
  for (const auto& [name, value] : meta->dispatchHeaderParams) {
    if (value.empty() && headers->count(name)) continue;
    req.InputHeaders()[name] = {value};
  }
  if (!meta->operationConsumes.empty()) req.InputHeaders()["Content-Type"] = {meta->operationConsumes};

  if (body && body->Type() == DataType::STRUCTURE) {
    auto* st = static_cast<StructValue*>(body.get());
    // Here key is the name in the body and field the name in the input, taken as a top-level name
    // with no dotted lookup. A missing field is logged and skipped, and the request goes on
    // without it.
    for (const auto& [key, field] : meta->bodyFieldsMap) {
      const auto it = input->Fields().find(field);
      if (it == input->Fields().end()) {
        log::Errorf("Input datavalue doesn't contain BodyField {} which is required ", field);
        continue;
      }
      st->SetField(key, it->second);
    }
  }

  std::string text;
  // The match is exact: the same media type with a charset suffix takes the JSON branch, as does
  // an empty operationConsumes.
  if (meta->operationConsumes == "application/x-www-form-urlencoded") {
    if (body) {
      auto f = FormEncode(*body);
      if (!f) return Fail(f.error());
      text = *f;
    }
  } else {
    auto j = cleanjson::DataValueToJsonEncoder().Encode(body);
    if (!j) return Fail(j.error());
    text = *j;
  }
  if (text == "null") text.clear();
  req.SetRequestBody(std::move(text));
  req.SetURLPath(GetUrlPath(*meta, *path, *query, DispatchText(meta->dispatchParam, *query)));
  return req;
}

// Without a security context in ec, or without a serializer, the request is returned as
// SerializeInput built it. Otherwise each security header replaces one of the same name that came
// from the input or the metadata.
zelc::Result<Request> SerializeRequestsWithSecCtxSerializers(const StructValuePtr& input,
                                                             const core::ExecutionContext& ec,
                                                             const protocol::OperationRestMetadata* meta,
                                                             const SecurityContextSerializer* serializer) {
  auto req = SerializeInput(input, meta);
  if (!req) {
    log::Errorf("{}", req.error().Text());
    return req;
  }
  if (ec.GetSecurityContext() && serializer) {
    auto h = serializer->Serialize(ec.GetSecurityContext().get());
    if (!h) {
      log::Errorf("{}", h.error().Text());
      return Fail(h.error());
    }
    for (const auto& [name, value] : *h) {
      // The pointer form of any_cast gives null on a mismatch instead of throwing. The stored type
      // must be exactly std::string; a const char* is refused too.
      const auto* s = std::any_cast<std::string>(&value);
      if (!s) {
        auto e = zelc::Error(fmt::format("Expected a string value, but received {}", AnyTypeName(value)));
        log::Errorf("{}", e.Text());
        return Fail(e);
      }
      req->InputHeaders()[name] = {*s};
    }
  }
  return req;
}

// Tells three cases apart: an error for a null context or a value of another type, an empty
// optional for a property that is missing or holds nothing, and otherwise the string, which may be
// empty. Callers therefore check the result first and the optional inside it second.
zelc::Result<std::optional<std::string>> GetSecurityCtxStrValue(const core::SecurityContext* sc,
                                                                const std::string& key) {
  if (!sc) {
    log::Error("SecurityContext should not be nil");
    return Fail(Runtime("quarn.data.serializers.rest.nilSecurityContext"));
  }
  const std::any* v = sc->Property(key);
  if (!v) {
    log::Debugf("{} is not present in the security context", key);
    return std::optional<std::string>();
  }
  if (!v->has_value()) return std::optional<std::string>();
  if (const auto* s = std::any_cast<std::string>(v)) return std::optional<std::string>(*s);
  log::Errorf("Invalid type for '{}', expected type string, actual type is {}", key, AnyTypeName(*v));
  return Fail(Runtime("quarn.data.serializers.rest.invalidPropertyType", {{"propKey", key}, {"propType", AnyTypeName(*v)}}));
}

namespace {

Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

zelc::Result<std::string> Gzip(const std::string& in) {
  z_stream zs{};
  // For zlib, 15 is the largest window size, and the added 16 asks for a gzip header and trailer
  // in place of the zlib ones.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail("gzip: cannot initialise the compressor");
  }
  // The worst-case size from deflateBound plus a margin lets a single deflate call with Z_FINISH
  // end the stream. That is why a return other than Z_STREAM_END counts as failure below, after
  // deflateEnd has released the compressor's memory.
  std::string out(deflateBound(&zs, static_cast<uLong>(in.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Fail("gzip: compression failed");
  return out;
}

}  // namespace

// Both properties must be present, though either may be an empty string. User "a" with password
// "b" is joined to "a:b" and sent as "Basic YTpi".
zelc::Result<std::map<std::string, std::any>> UserPwdSecContextSerializer::Serialize(const core::SecurityContext* sc) const {
  auto user = GetSecurityCtxStrValue(sc, core::kUserKey);
  if (!user) return Fail(user.error());
  auto pass = GetSecurityCtxStrValue(sc, core::kPasswordKey);
  if (!pass) return Fail(pass.error());
  if (!*user || !*pass) return Fail("username and password are required for UserPwdSecContextSerializer");
  return std::map<std::string, std::any>{
      {"Authorization", std::string("Basic ") + Base64Encode(ToBytes(**user + ":" + **pass))}};
}

zelc::Result<std::map<std::string, std::any>> SessionSecContextSerializer::Serialize(const core::SecurityContext* sc) const {
  auto id = GetSecurityCtxStrValue(sc, core::kSessionID);
  if (!id) return Fail(id.error());
  if (!*id) return Fail("Session ID is required for SessionSecContextSerializer");
  return std::map<std::string, std::any>{{"tarvik-api-session-id", **id}};
}

zelc::Result<std::map<std::string, std::any>> OauthSecContextSerializer::Serialize(const core::SecurityContext* sc) const {
  auto tok = GetSecurityCtxStrValue(sc, core::kAccessTokenKey);
  if (!tok) return Fail(tok.error());
  if (!*tok) return Fail("Oauth token is required for OauthSecContextSerializer");
  return std::map<std::string, std::any>{{"Authorization", "Bearer " + **tok}};
}

// Refuses an empty token as well as a missing one. Gzip output is binary, so it is base64-encoded
// before it goes between the quotes of the header value.
zelc::Result<std::map<std::string, std::any>> SamlBearerSecContextSerializer::Serialize(const core::SecurityContext* sc) const {
  auto tok = GetSecurityCtxStrValue(sc, core::kSAMLTokenKey);
  if (!tok) return Fail(tok.error());
  if (!*tok || (*tok)->empty()) return Fail("missing SAML token");
  auto z = Gzip(**tok);
  if (!z) return Fail(z.error());
  return std::map<std::string, std::any>{{"Authorization", "SIGN token=\"" + Base64Encode(ToBytes(*z)) + "\""}};
}

SecurityContextSerializerPtr NewUserPwdSecContextSerializer() { return std::make_shared<UserPwdSecContextSerializer>(); }
SecurityContextSerializerPtr NewSessionSecContextSerializer() { return std::make_shared<SessionSecContextSerializer>(); }
SecurityContextSerializerPtr NewOauthSecContextSerializer() { return std::make_shared<OauthSecContextSerializer>(); }
SecurityContextSerializerPtr NewSamlBearerSecContextSerializer() {
  return std::make_shared<SamlBearerSecContextSerializer>();
}

}  // namespace quarn::data::serializers::rest
