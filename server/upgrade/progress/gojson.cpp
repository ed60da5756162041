#include "server/upgrade/progress/gojson.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "quarnrt/bindings/binding_type.h"
#include "quarnrt/common/std_errors.h"
#include "server/locerrors/locerrors.h"
#include "server/workflow/env/timefmt.h"

namespace zelc::upgrade::progress::gojson {

namespace {

constexpr int kMaxMessageNesting = 32;
constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

const char* KindName(const json& j) {
  switch (j.type()) {
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    default: return "null";
  }
}

zelc::Status ParamsFromJSON(const json& j, std::map<std::string, quarn::bindings::LocalizationParam>* out, int depth);

zelc::Status NestedFromJSON(const json& j, quarn::bindings::NestedLocalizableMessage* out, int depth) {
  if (depth > kMaxMessageNesting) return Fail("json: nested localizable messages too deep");
  if (!j.is_object()) return Fail(Mismatch(j, "L", "NestedLocalizableMessage"));
  if (auto s = Read(j, "Id", &out->Id); !s) return s;
  if (const json* p = Member(j, "Params")) {
    if (auto s = ParamsFromJSON(*p, &out->Params.emplace(), depth + 1); !s) return s;
  }
  return Ok();
}

zelc::Status ParamFromJSON(const json& j, quarn::bindings::LocalizationParam* out, int depth) {
  if (!j.is_object()) return Fail(Mismatch(j, "Params", "LocalizationParam"));
  if (auto s = Read(j, "S", &out->S); !s) return s;
  if (const json* v = Member(j, "Dt")) {
    std::optional<TimePoint> t;
    if (auto s = TimeFromJSON(*v, "Dt", &t); !s) return s;
    out->Dt = t;
  }
  if (Member(j, "I")) {
    std::int64_t i = 0;
    if (auto s = Read(j, "I", &i); !s) return s;
    out->I = i;
  }
  if (const json* v = Member(j, "D")) {
    if (!v->is_number()) return Fail(Mismatch(*v, "D", "float64"));
    out->D = v->get<double>();
  }
  if (const json* v = Member(j, "L")) {
    if (auto s = NestedFromJSON(*v, &out->L.emplace(), depth + 1); !s) return s;
  }
  if (Member(j, "Format")) {
    std::string f;
    if (auto s = Read(j, "Format", &f); !s) return s;
    out->Format.emplace(std::move(f));
  }
  if (Member(j, "Precision")) {
    std::int64_t p = 0;
    if (auto s = Read(j, "Precision", &p); !s) return s;
    out->Precision = p;
  }
  return Ok();
}

zelc::Status ParamsFromJSON(const json& j, std::map<std::string, quarn::bindings::LocalizationParam>* out,
                            int depth) {
  if (depth > kMaxMessageNesting) return Fail("json: nested localizable messages too deep");
  if (!j.is_object()) return Fail(Mismatch(j, "Params", "map"));
  for (auto it = j.begin(); it != j.end(); ++it) {
    quarn::bindings::LocalizationParam p;
    if (!it.value().is_null()) {
      if (auto s = ParamFromJSON(it.value(), &p, depth); !s) return s;
    }
    (*out)[it.key()] = std::move(p);
  }
  return Ok();
}

json ParamsToJSON(const std::optional<std::map<std::string, quarn::bindings::LocalizationParam>>& params);

json NestedToJSON(const quarn::bindings::NestedLocalizableMessage& n) {
  json j = json::object();
  j["Id"] = n.Id;
  j["Params"] = ParamsToJSON(n.Params);
  return j;
}

json ParamsToJSON(const std::optional<std::map<std::string, quarn::bindings::LocalizationParam>>& params) {
  if (!params) return nullptr;
  json j = json::object();
  for (const auto& [k, p] : *params) {
    json o = json::object();
    o["S"] = p.S ? json(*p.S) : json(nullptr);
    o["Dt"] = TimeToJSON(p.Dt);
    o["I"] = p.I ? json(*p.I) : json(nullptr);
    o["D"] = p.D ? json(*p.D) : json(nullptr);
    o["L"] = p.L ? NestedToJSON(*p.L) : json(nullptr);
    o["Format"] = p.Format ? json(p.Format->Text()) : json(nullptr);
    o["Precision"] = p.Precision ? json(*p.Precision) : json(nullptr);
    j[k] = std::move(o);
  }
  return j;
}

}  // namespace

zelc::Error Mismatch(const json& j, std::string_view field, std::string_view type) {
  return zelc::Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", KindName(j), field, type));
}

std::string Marshal(const json& j, bool indent, bool escapeHTML) {
  std::string raw = indent ? j.dump(1, '\t', false, json::error_handler_t::replace)
                           : j.dump(-1, ' ', false, json::error_handler_t::replace);
  // <, > and & only occur inside strings, so escaping them anywhere is safe;
  // so are the two line separators.
  std::string out;
  out.reserve(raw.size() + 16);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (!escapeHTML && (c == '<' || c == '>' || c == '&')) {
      out += c;
    } else if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
      out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

Result<json> Parse(std::string_view text, std::size_t maxBytes) {
  if (text.size() > maxBytes) return Fail(fmt::format("json: document of {} bytes exceeds the limit of {}", text.size(), maxBytes));
  json j = json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return Fail("json: invalid document");
  return j;
}

json TimeToJSON(const std::optional<TimePoint>& t) {
  if (!t) return nullptr;
  return TimeToJSON(*t);
}

json TimeToJSON(TimePoint t) {
  if (t == kZeroTime) return std::string(kZeroTimeText);
  return workflow::env::FormatRFC3339Nano(t);
}

zelc::Status TimeFromJSON(const json& j, std::string_view field, std::optional<TimePoint>* out) {
  if (j.is_null()) {
    out->reset();
    return Ok();
  }
  TimePoint t{};
  if (auto s = TimeFromJSON(j, field, &t); !s) return s;
  *out = t;
  return Ok();
}

zelc::Status TimeFromJSON(const json& j, std::string_view field, TimePoint* out) {
  if (j.is_null()) return Ok();
  if (!j.is_string()) return Fail(Mismatch(j, field, "time.Time"));
  const auto& text = j.get_ref<const std::string&>();
  if (text.starts_with("0001-01-01T00:00:00")) {
    *out = kZeroTime;
    return Ok();
  }
  auto t = workflow::env::ParseRFC3339(text);
  if (!t) return Fail(Error::Wrap(t.error(), fmt::format("parsing time \"{}\"", text)));
  *out = *t;
  return Ok();
}

json MessageToJSON(const LocalizableMessage& m) {
  json j = json::object();
  j["Id"] = m.Id;
  j["DefaultMessage"] = m.DefaultMessage;
  j["Args"] = m.Args;
  j["Params"] = ParamsToJSON(m.Params);
  j["Localized"] = m.Localized ? json(*m.Localized) : json(nullptr);
  return j;
}

zelc::Status MessageFromJSON(const json& j, LocalizableMessage* out) {
  if (!j.is_object()) return Fail(Mismatch(j, "Message", "LocalizableMessage"));
  if (auto s = Read(j, "Id", &out->Id); !s) return s;
  if (auto s = Read(j, "DefaultMessage", &out->DefaultMessage); !s) return s;
  if (auto s = Read(j, "Args", &out->Args); !s) return s;
  if (const json* p = Member(j, "Params")) {
    if (auto s = ParamsFromJSON(*p, &out->Params.emplace(), 0); !s) return s;
  }
  return Read(j, "Localized", &out->Localized);
}

json ErrorToJSON(const Error& e) {
  json j = json::object();
  const quarn::common::StandardErrorFields* f = nullptr;
  if (const auto* p = e.Payload<quarn::bindings::StructurePayload>(); p && p->record) {
    f = dynamic_cast<const quarn::common::StandardErrorFields*>(p->record.get());
  }
  json msgs = json::array();
  if (f) {
    for (const auto& m : f->Messages) msgs.push_back(MessageToJSON(m));
  }
  j["Messages"] = std::move(msgs);
  j["Data"] = nullptr;
  if (f && f->ErrorType) {
    j["ErrorType"] = f->ErrorType->Text();
  } else {
    j["ErrorType"] = f ? json(nullptr) : json("ERROR");
  }
  return j;
}

std::optional<Error> ErrorFromJSON(const json* j) {
  if (j == nullptr || j->is_null()) return std::nullopt;
  if (j->is_string() && j->get_ref<const std::string&>().empty()) return std::nullopt;
  return locerrors::NewQuarnErrorFromJSON(Marshal(*j, false));
}

const json* Member(const json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

zelc::Status Read(const json& obj, std::string_view name, std::string* out) {
  const json* v = Member(obj, name);
  if (!v) return Ok();
  if (!v->is_string()) return Fail(Mismatch(*v, name, "string"));
  *out = v->get<std::string>();
  return Ok();
}

zelc::Status Read(const json& obj, std::string_view name, std::int64_t* out) {
  const json* v = Member(obj, name);
  if (!v) return Ok();
  if (v->is_number_unsigned()) {
    if (v->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return Fail(Mismatch(*v, name, "int64"));
  } else if (!v->is_number_integer()) {
    return Fail(Mismatch(*v, name, "int64"));
  }
  *out = v->get<std::int64_t>();
  return Ok();
}

zelc::Status Read(const json& obj, std::string_view name, bool* out) {
  const json* v = Member(obj, name);
  if (!v) return Ok();
  if (!v->is_boolean()) return Fail(Mismatch(*v, name, "bool"));
  *out = v->get<bool>();
  return Ok();
}

zelc::Status Read(const json& obj, std::string_view name, std::optional<std::string>* out) {
  const json* v = Member(obj, name);
  if (!v) {
    out->reset();
    return Ok();
  }
  if (!v->is_string()) return Fail(Mismatch(*v, name, "string"));
  *out = v->get<std::string>();
  return Ok();
}

zelc::Status Read(const json& obj, std::string_view name, std::optional<bool>* out) {
  const json* v = Member(obj, name);
  if (!v) {
    out->reset();
    return Ok();
  }
  if (!v->is_boolean()) return Fail(Mismatch(*v, name, "bool"));
  *out = v->get<bool>();
  return Ok();
}

zelc::Status Read(const json& obj, std::string_view name, std::vector<std::string>* out) {
  const json* v = Member(obj, name);
  if (!v) return Ok();
  if (!v->is_array()) return Fail(Mismatch(*v, name, "[]string"));
  out->clear();
  for (const auto& e : *v) {
    if (!e.is_string()) return Fail(Mismatch(e, name, "string"));
    out->push_back(e.get<std::string>());
  }
  return Ok();
}

zelc::Status Read(const json& obj, std::string_view name, std::map<std::string, std::string>* out) {
  const json* v = Member(obj, name);
  if (!v) return Ok();
  if (!v->is_object()) return Fail(Mismatch(*v, name, "map[string]string"));
  out->clear();
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it.value().is_string()) return Fail(Mismatch(it.value(), name, "string"));
    (*out)[it.key()] = it.value().get<std::string>();
  }
  return Ok();
}

}  // namespace zelc::upgrade::progress::gojson
