/*
 * Splits the outcome of a call into the three parts of a REST reply, in functions that share just
 * the ResultView and the REST metadata. Fields named in a header map go into headers through Walk
 * and ToHeader, and BodyOf takes the same map to leave them out of the JSON. Whether the result or
 * the error side applies depends on the error pointer alone. Failures come back as messages, and
 * sending the reply is left to the caller.
 */
#include "quarnrt/protocol/server/rest/response_writer.h"

#include "quarnrt/data/serializers/cleanjson/cleanjson.h"
#include "quarnrt/data/serializers/json_writer.h"
#include "quarnrt/lib/rest/http_status_codes.h"
#include "quarnrt/protocol/server/rest/utils.h"

namespace quarn::protocol::rest {

using data::DataType;
using l10n::Messages;
using l10n::NewRuntimeError;

namespace {

Messages Unsupported(std::string dataType, const std::string& header) {
  return {NewRuntimeError("quarn.protocol.server.rest.response.unsupport_type",
                          {{"dataType", std::move(dataType)}, {"fieldName", header}})};
}

// Adds and never replaces, so a list gives one header value per element and nested lists flatten:
// [1,2] under "x-items" becomes X-Items with 1 and then 2. An unset optional, an empty list and
// null elements add nothing and are no error.
Messages ToHeader(const data::DataValue& v, const std::string& header, zelc::http::Header& h) {
  const std::string name = CanonicalHeaderKey(header);
  switch (v.Type()) {
    case DataType::INTEGER:
      h.Add(name, std::to_string(static_cast<const data::IntegerValue&>(v).Value()));
      return {};
    case DataType::DOUBLE:
      h.Add(name, data::FormatDouble(static_cast<const data::DoubleValue&>(v).Value()));
      return {};
    case DataType::BOOLEAN:
      h.Add(name, static_cast<const data::BooleanValue&>(v).Value() ? "true" : "false");
      return {};
    case DataType::BLOB:
      h.Add(name, data::serializers::Base64Encode(static_cast<const data::BlobValue&>(v).Value()));
      return {};
    case DataType::STRING:
      h.Add(name, std::string(static_cast<const data::StringValue&>(v).Value()));
      return {};
    case DataType::SECRET:
      h.Add(name, static_cast<const data::SecretValue&>(v).Value());
      return {};
    case DataType::OPTIONAL: {
      const auto& o = static_cast<const data::OptionalValue&>(v);
      return o.IsSet() ? ToHeader(*o.Value(), header, h) : Messages{};
    }
    case DataType::LIST:
      for (const auto& e : static_cast<const data::ListValue&>(v).List()) {
        if (!e) continue;
        // An optional is unwrapped when it is the field itself, but refused as a list element.
        // Elements before it have already been added to h by then.
        if (e->Type() == DataType::OPTIONAL) return Unsupported("LIST<OPTIONAL>", header);
        if (auto errs = ToHeader(*e, header, h); !errs.empty()) return errs;
      }
      return {};
    default:
      return Unsupported(std::string(data::String(v.Type())), header);
  }
}

Messages Walk(const data::DataValue* v, const std::map<std::string, std::string>& names, zelc::http::Header& h) {
  // Must come before the type check: with no headers mapped, a void or string result is fine,
  // while with a mapping it is refused.
  if (names.empty()) return {};
  if (!v || (v->Type() != DataType::STRUCTURE && v->Type() != DataType::ERROR)) {
    if (v && v->Type() == DataType::ERROR) {
      return {NewRuntimeError("quarn.protocol.server.rest.response.error_not_structure")};
    }
    return {NewRuntimeError("quarn.protocol.server.rest.response.not_structure")};
  }
  // Holds for errors too, as ErrorValue derives from StructValue.
  const auto& st = static_cast<const data::StructValue&>(*v);
  for (const auto& [field, value] : st.Fields()) {
    auto it = names.find(field);
    if (it == names.end() || !value) continue;
    // A nested structure takes the same map; the outer walk ends there.
    if (value->Type() == DataType::STRUCTURE) return Walk(value.get(), names, h);
    if (auto errs = ToHeader(*value, it->second, h); !errs.empty()) return errs;
  }
  return {};
}

std::pair<std::string, Messages> Encode(const data::DataValue* v) {
  data::serializers::cleanjson::DataValueToJsonEncoder enc;
  auto text = enc.Encode(v);
  if (!text) return {"", {NewRuntimeError("quarn.protocol.server.rest.response.body_parse_error")}};
  return {*text, {}};
}

// Works on a reduced copy, so the result itself stays unchanged; with nothing to drop it reads st
// directly. The body name is looked up after the reduction. With fields id and etag, etag dropped
// and the name "id", the body is the bare value of id; a name that is not found gives the whole
// remaining structure.
std::pair<std::string, Messages> BodyOf(const data::StructValue& st, const std::map<std::string, std::string>* drop,
                                        const std::string& responseBodyName, bool isError) {
  // Owns the copy until Encode has read it through use.
  data::StructValuePtr reduced;
  const data::StructValue* use = &st;
  if (drop && !drop->empty()) {
    data::FieldTable fields;
    for (const auto& [k, v] : st.Fields()) {
      if (!drop->count(k)) fields.emplace(k, v);
    }
    reduced = isError ? data::MakeValue<data::ErrorValue>(st.Name(), std::move(fields))
                      : data::MakeValue<data::StructValue>(st.Name(), std::move(fields));
    use = reduced.get();
  }
  if (!responseBodyName.empty()) {
    if (const data::DataValue* f = use->FindField(responseBodyName)) return Encode(f);
  }
  return Encode(use);
}

}  // namespace

Messages SetResponseHeader(const ResultView& result, const std::map<std::string, std::string>& resultHeaders,
                           const std::map<std::string, std::map<std::string, std::string>>& errorHeaders,
                           zelc::http::Header& header) {
  Messages errs;
  if (result.IsSuccess()) {
    errs = Walk(result.output.get(), resultHeaders, header);
  } else if (auto it = errorHeaders.find(result.error->Name()); it != errorHeaders.end()) {
    errs = Walk(result.error.get(), it->second, header);
  }
  std::string joined;
  auto values = header.Values("Content-Type");
  for (size_t i = 0; i < values.size(); ++i) joined += (i ? "," : "") + values[i];
  // Runs even when errs is filled. The search is for a substring, so "application/json;
  // charset=utf-8" counts as present, while "text/plain" stays and the JSON type is added beside
  // it.
  if (joined.find("application/json") == std::string::npos) header.Add("Content-Type", "application/json");
  return errs;
}

std::tuple<int, std::string, Messages> CreateResponseStatus(const ResultView& result,
                                                            const OperationRestMetadata& rest) {
  if (result.IsSuccess()) {
    // A code that IsSuccessStatus does not accept, such as 0 or 206, falls back to 200.
    int code = lib::rest::IsSuccessStatus(rest.successCode) ? rest.successCode : 200;
    return {code, zelc::http::StatusText(code), {}};
  }
  const std::string& name = result.error->Name();
  auto notSupported = [&]() -> std::tuple<int, std::string, Messages> {
    return {500,
            "Internal Server Error",
            {NewRuntimeError("quarn.protocol.server.rest.error.not_supported", {{"errorName", name}})}};
  };
  // A filled table of the operation's own replaces the standard one completely. If it maps just
  // not_found to 410, invalid_argument ends in notSupported with 500 and its standard status is
  // not consulted.
  if (!rest.errorCodeMap.empty()) {
    auto it = rest.errorCodeMap.find(name);
    if (it == rest.errorCodeMap.end()) return notSupported();
    // Below 500 the reason is the error's name; from 500 up it is a general text that does not
    // show the name.
    return {it->second, it->second >= 500 ? "Internal Server Error" : name, {}};
  }
  auto s = lib::rest::StatusOfStandardError(name);
  if (!s) return notSupported();
  return {*s, zelc::http::StatusText(*s), {}};
}

std::pair<std::string, Messages> CreateResponseBody(const ResultView& result, const OperationRestMetadata& rest) {
  const data::DataValue* v = result.IsSuccess() ? result.output.get() : result.error.get();
  // A null pointer means there is no result at all and is an error, unlike VOID, which is a valid
  // result with the body "null".
  if (!v) return {"", {NewRuntimeError("quarn.protocol.server.rest.response.invalid")}};
  switch (v->Type()) {
    case DataType::VOID:
      return {"null", {}};
    case DataType::ERROR: {
      const auto* ev = dynamic_cast<const data::ErrorValue*>(v);
      if (!ev) return {"", {NewRuntimeError("quarn.protocol.server.rest.response.not_error")}};
      auto it = rest.errorHeadersNameMap.find(ev->Name());
      // A null map tells BodyOf to drop nothing.
      return BodyOf(*ev, it == rest.errorHeadersNameMap.end() ? nullptr : &it->second, rest.responseBodyName, true);
    }
    case DataType::STRUCTURE: {
      const auto* sv = dynamic_cast<const data::StructValue*>(v);
      if (!sv) return {"", {NewRuntimeError("quarn.protocol.server.rest.response.not_structure")}};
      return BodyOf(*sv, &rest.resultHeadersNameMap, rest.responseBodyName, false);
    }
    default:
      // Scalars and lists have no fields, so neither the header map nor responseBodyName plays a
      // part.
      return Encode(v);
  }
}

}  // namespace quarn::protocol::rest
