#include <algorithm>
#include <cctype>

#include "quarnrt/bindings/error_values.h"
#include "quarnrt/data/serializers/cleanjson/cleanjson.h"
#include "quarnrt/data/serializers/json_reader.h"
#include "quarnrt/data/serializers/rest/rest.h"
#include "quarnrt/l10n/error.h"
#include "quarnrt/lib/rest/http_status_codes.h"

namespace quarn::data::serializers::rest {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Header values by lower-case name, names differing only in case merged.
std::map<std::string, std::vector<std::string>> Folded(const Headers& h) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [k, vs] : h) {
    auto& slot = out[Lower(k)];
    slot.insert(slot.end(), vs.begin(), vs.end());
  }
  return out;
}

std::string Join(const std::vector<std::string>& vs, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < vs.size(); ++i) {
    if (i) out += sep;
    out += vs[i];
  }
  return out;
}

void FillFromHeaders(StructValue& v, const std::map<std::string, std::string>& fieldToHeader,
                     const std::map<std::string, std::vector<std::string>>& folded) {
  for (const auto& [field, header] : fieldToHeader) {
    auto it = folded.find(Lower(header));
    if (it == folded.end()) continue;
    v.SetField(field, NewStringValue(Join(it->second, ",")));
  }
}

ErrorValuePtr InvalidJSON(std::string_view id, l10n::Params p, int status, const std::string& body) {
  auto ev = bindings::CreateErrorValueFromMessages(bindings::InternalServerErrorDefinition(),
                                                   l10n::Messages{l10n::NewRuntimeError(id, std::move(p))});
  auto data = NewStructValue("");
  data->SetField("response_type", NewStringValue("INVALID_JSON"));
  data->SetField("status", NewIntegerValue(status));
  data->SetField("response_body", NewStringValue(body));
  ev->SetField("data", NewOptionalValue(data));
  return ev;
}

ErrorValuePtr EmptyStdError(const std::string& name) {
  auto def = bindings::StdErrorDefinition(name);
  if (!def) def = bindings::CreateStdErrorDefinition(name);
  return bindings::CreateErrorValueFromMessages(def, l10n::Messages{});
}

}  // namespace

std::string StatusCodeStandardError(int status) { return lib::rest::StandardErrorOfStatus(status); }

bool IsSuccessStatus(int status) { return lib::rest::IsSuccessStatus(status); }

core::MethodResultPtr DeserializeResponse(int status, const Headers& headers, const std::string& body,
                                          const protocol::OperationRestMetadata* meta) {
  core::MethodResultRuntimeData rd{status, headers};
  auto errorResult = [&](ErrorValuePtr ev) { return core::NewErrorResultWithData(std::move(ev), rd); };
  const auto folded = Folded(headers);

  if (auto ct = folded.find("content-type"); ct != folded.end()) {
    std::string joined = Join(ct->second, ",");
    if (joined.find("application/json") == std::string::npos) {
      return errorResult(
          InvalidJSON("quarn.data.serializers.rest.deserialize.not_a_json", {{"contentType", joined}}, status, body));
    }
  }

  DataValuePtr value;
  if (body.empty()) {
    value = headers.empty() ? DataValuePtr(NewVoidValue()) : DataValuePtr(NewStructValue(""));
  } else {
    auto decoded = cleanjson::JsonToDataValueDecoder().DecodeText(body);
    if (!decoded) {
      return errorResult(InvalidJSON("quarn.data.serializers.rest.deserialize.json_error",
                                     {{"error", decoded.error().Text()}}, status, body));
    }
    value = *decoded;
    if (meta && !meta->responseBodyName.empty()) {
      auto wrap = NewStructValue("");
      wrap->SetField(meta->responseBodyName, value);
      value = wrap;
    }
  }

  if (IsSuccessStatus(status)) {
    if (value && value->Type() == DataType::STRUCTURE && meta) {
      FillFromHeaders(static_cast<StructValue&>(*value), meta->resultHeadersNameMap, folded);
    }
    return core::NewDataResultWithData(value, rd);
  }

  auto fillError = [&](const ErrorValuePtr& ev) {
    if (!meta) return;
    if (auto it = meta->errorHeadersNameMap.find(ev->Name()); it != meta->errorHeadersNameMap.end()) {
      FillFromHeaders(*ev, it->second, folded);
    }
  };

  std::string declared;
  if (meta) {
    for (const auto& [name, code] : meta->errorCodeMap) {  // byte order of names
      if (code == status) {
        declared = name;
        break;
      }
    }
  }
  if (!declared.empty()) {
    auto ev = EmptyStdError(declared);
    auto def = bindings::StdErrorDefinition(declared);
    if (value && value->Type() == DataType::STRUCTURE) {
      auto rest = NewStructValue("");
      for (const auto& [fname, fvalue] : static_cast<const StructValue&>(*value).Fields()) {
        bool known = def ? def->HasField(fname) : (fname == "messages" || fname == "data" || fname == "error_type");
        if (known) {
          ev->SetField(fname, fvalue);
        } else {
          rest->SetField(fname, fvalue);
        }
      }
      if (!rest->Fields().empty()) ev->SetField("data", NewOptionalValue(rest));
    } else if (value && value->Type() != DataType::VOID) {
      // A body that is no object still reaches the caller, as the data.
      ev->SetField("data", NewOptionalValue(value));
    }
    fillError(ev);
    return errorResult(ev);
  }

  auto ev = EmptyStdError(StatusCodeStandardError(status));
  ev->SetField("messages", NewListValue());
  ev->SetField("data", value);
  fillError(ev);
  return errorResult(ev);
}

}  // namespace quarn::data::serializers::rest
