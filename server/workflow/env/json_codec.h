// The JSON mapping behind Codec<T>, over nlohmann. Include it only in .cpp
// files that load or store record types (it pulls in nlohmann).
//
// Built-in kinds are mapped here: texts, numbers, flags, byte strings
// (standard Base64), points in time (RFC 3339), lists, maps with text keys
// (keys in byte order) and std::optional (none is null). A record uses its
// own to_json/from_json. Reading is lenient as the peers' readers are: a
// null leaves the value at zero, unknown members are the record's business.
#pragma once

#include <nlohmann/json.hpp>

#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "server/workflow/env/env.h"

namespace zelc::workflow::env::jsonc {

using nlohmann::json;

// The message of a library exception without its "[json.exception...] " tag.
std::string Message(const std::exception& e);
// The JSON kind of j as the error texts name it ("string", "number", ...).
const char* KindName(const json& j);
zelc::Error Mismatch(const json& j, std::string_view type);

// Serialising a dump the way the peers' writers do: compact, no HTML
// escapes, U+2028/U+2029 escaped.
Result<std::string> Dump(const json& j);
Result<json> Parse(std::string_view text);

void ToJson(json& j, const std::string& v);
void ToJson(json& j, const ByteString& v);
void ToJson(json& j, const Time& v);
void ToJson(json& j, const RawJSON& v);
template <class T>
void ToJson(json& j, const std::optional<T>& v);
template <class T>
void ToJson(json& j, const std::vector<T>& v);
template <class T>
void ToJson(json& j, const std::map<std::string, T>& v);
template <class T>
void ToJson(json& j, const T& v);

Status FromJson(const json& j, std::string* out);
Status FromJson(const json& j, std::int64_t* out);
Status FromJson(const json& j, bool* out);
Status FromJson(const json& j, ByteString* out);
Status FromJson(const json& j, Time* out);
Status FromJson(const json& j, RawJSON* out);
template <class T>
Status FromJson(const json& j, std::optional<T>* out);
template <class T>
Status FromJson(const json& j, std::vector<T>* out);
template <class T>
Status FromJson(const json& j, std::map<std::string, T>* out);
template <class T>
Status FromJson(const json& j, T* out);

template <class T>
void ToJson(json& j, const std::optional<T>& v) {
  if (!v) {
    j = nullptr;
  } else {
    ToJson(j, *v);
  }
}

template <class T>
void ToJson(json& j, const std::vector<T>& v) {
  j = json::array();
  for (const T& e : v) {
    json x;
    ToJson(x, e);
    j.push_back(std::move(x));
  }
}

template <class T>
void ToJson(json& j, const std::map<std::string, T>& v) {
  j = json::object();  // nlohmann keeps object keys in byte order
  for (const auto& [k, e] : v) ToJson(j[k], e);
}

template <class T>
void ToJson(json& j, const T& v) {
  j = v;  // the type's own mapping
}

template <class T>
Status FromJson(const json& j, std::optional<T>* out) {
  if (j.is_null()) {
    out->reset();
    return Ok();
  }
  T v{};
  if (auto s = FromJson(j, &v); !s) return s;
  *out = std::move(v);
  return Ok();
}

template <class T>
Status FromJson(const json& j, std::vector<T>* out) {
  if (j.is_null()) {
    out->clear();
    return Ok();
  }
  if (!j.is_array()) return Fail(Mismatch(j, "list"));
  std::vector<T> v;
  v.reserve(j.size());
  for (const json& e : j) {
    T x{};
    if (auto s = FromJson(e, &x); !s) return s;
    v.push_back(std::move(x));
  }
  *out = std::move(v);
  return Ok();
}

template <class T>
Status FromJson(const json& j, std::map<std::string, T>* out) {
  if (j.is_null()) {
    out->clear();
    return Ok();
  }
  if (!j.is_object()) return Fail(Mismatch(j, "map"));
  std::map<std::string, T> m;
  for (auto it = j.begin(); it != j.end(); ++it) {
    T x{};
    if (auto s = FromJson(it.value(), &x); !s) return s;
    m[it.key()] = std::move(x);
  }
  *out = std::move(m);
  return Ok();
}

template <class T>
Status FromJson(const json& j, T* out) {
  if (j.is_null()) return Ok();
  try {
    j.get_to(*out);
  } catch (const std::exception& e) {
    return Fail(zelc::Error("json: " + Message(e)));
  }
  return Ok();
}

}  // namespace zelc::workflow::env::jsonc

namespace zelc::workflow::env {

template <class T>
Result<std::optional<std::string>> Codec<T>::Encode(const T& value) {
  jsonc::json j;
  try {
    jsonc::ToJson(j, value);
  } catch (const std::exception& e) {
    return Fail(zelc::Error("json: " + jsonc::Message(e)));
  }
  auto text = jsonc::Dump(j);
  if (!text) return Fail(text.error());
  if (*text == "null") return std::optional<std::string>();
  return std::optional<std::string>(std::move(*text));
}

template <class T>
Result<std::optional<T>> Codec<T>::Decode(std::string_view text) {
  if (text.empty()) return std::optional<T>();
  auto j = jsonc::Parse(text);
  if (!j) return Fail(j.error());
  T v{};
  if (auto s = jsonc::FromJson(*j, &v); !s) return Fail(s.error());
  return std::optional<T>(std::move(v));
}

}  // namespace zelc::workflow::env
