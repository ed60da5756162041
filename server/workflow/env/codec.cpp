// The built-in value types of the environment and the JSON helpers behind
// every codec.
#include <fmt/format.h>

#include "server/workflow/env/json_codec.h"

namespace zelc::workflow::env {

namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64(const ByteString& in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = in[i] << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (in[i] << 16) | (in[i + 1] << 8);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<ByteString> Unbase64(std::string_view s) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string clean;
  for (char c : s) {
    if (c != '\r' && c != '\n') clean += c;  // line breaks are skipped
  }
  if (clean.size() % 4 != 0) {
    return Fail(fmt::format("illegal base64 data at input byte {}", clean.size() / 4 * 4));
  }
  ByteString out;
  for (std::size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = clean[i + k];
      bool last = i + 4 == clean.size();
      if (c == '=' && last && k >= 2 && (k == 3 || clean[i + 3] == '=')) {
        v[k] = 0;
        ++pad;
        continue;
      }
      v[k] = pad > 0 ? -1 : value(c);
      if (v[k] < 0) return Fail(fmt::format("illegal base64 data at input byte {}", i + k));
    }
    unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n & 0xff));
  }
  return out;
}

}  // namespace

namespace jsonc {

std::string Message(const std::exception& e) {
  std::string m = e.what();
  if (m.rfind("[json.exception.", 0) == 0) {
    auto close = m.find("] ");
    if (close != std::string::npos) m.erase(0, close + 2);
  }
  return m;
}

const char* KindName(const json& j) {
  switch (j.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    case json::value_t::binary:
      return "binary";
    default:
      return "number";
  }
}

zelc::Error Mismatch(const json& j, std::string_view type) {
  std::string what = KindName(j);
  if (j.is_number()) what = "number " + j.dump();
  return zelc::Error(fmt::format("json: cannot unmarshal {} into value of type {}", what, type));
}

Result<std::string> Dump(const json& j) {
  std::string text;
  try {
    text = j.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Fail(zelc::Error("json: " + Message(e)));
  }
  // U+2028 and U+2029 only occur inside strings; the peers' writers escape them.
  for (auto [raw, esc] : {std::pair{"\xe2\x80\xa8", "\\u2028"}, std::pair{"\xe2\x80\xa9", "\\u2029"}}) {
    for (std::size_t p = text.find(raw); p != std::string::npos; p = text.find(raw, p + 6)) {
      text.replace(p, 3, esc);
    }
  }
  return text;
}

Result<json> Parse(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const std::exception& e) {
    return Fail(zelc::Error("json: " + Message(e)));
  }
}

void ToJson(json& j, const std::string& v) { j = v; }
void ToJson(json& j, const ByteString& v) { j = Base64(v); }
void ToJson(json& j, const Time& v) { j = FormatRFC3339Nano(v); }
void ToJson(json& j, const RawJSON& v) { j = v.Text.empty() ? json(nullptr) : json::parse(v.Text); }

Status FromJson(const json& j, std::string* out) {
  if (j.is_null()) return Ok();
  if (!j.is_string()) return Fail(Mismatch(j, "string"));
  *out = j.get<std::string>();
  return Ok();
}

Status FromJson(const json& j, std::int64_t* out) {
  if (j.is_null()) return Ok();
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    *out = j.get<std::int64_t>();
    return Ok();
  }
  if (j.is_number_unsigned() && j.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    *out = static_cast<std::int64_t>(j.get<std::uint64_t>());
    return Ok();
  }
  return Fail(Mismatch(j, "int64"));
}

Status FromJson(const json& j, bool* out) {
  if (j.is_null()) return Ok();
  if (!j.is_boolean()) return Fail(Mismatch(j, "bool"));
  *out = j.get<bool>();
  return Ok();
}

Status FromJson(const json& j, ByteString* out) {
  if (j.is_null()) {
    out->clear();
    return Ok();
  }
  if (!j.is_string()) return Fail(Mismatch(j, "bytes"));
  auto b = Unbase64(j.get_ref<const std::string&>());
  if (!b) return Fail(b.error());
  *out = std::move(*b);
  return Ok();
}

Status FromJson(const json& j, Time* out) {
  if (j.is_null()) return Ok();
  if (!j.is_string()) return Fail(Mismatch(j, "time"));
  auto t = ParseRFC3339(j.get_ref<const std::string&>());
  if (!t) return Fail(t.error());
  *out = *t;
  return Ok();
}

Status FromJson(const json& j, RawJSON* out) {
  auto text = Dump(j);
  if (!text) return Fail(text.error());
  out->Text = std::move(*text);
  return Ok();
}

}  // namespace jsonc

template struct Codec<std::string>;
template struct Codec<std::int64_t>;
template struct Codec<bool>;
template struct Codec<Time>;
template struct Codec<ByteString>;
template struct Codec<std::optional<ByteString>>;
template struct Codec<std::vector<ByteString>>;
template struct Codec<std::optional<std::vector<ByteString>>>;
template struct Codec<std::vector<std::string>>;
template struct Codec<std::optional<std::vector<std::string>>>;
template struct Codec<std::vector<std::vector<std::string>>>;
template struct Codec<std::optional<std::vector<std::vector<std::string>>>>;
template struct Codec<std::vector<RawJSON>>;
template struct Codec<std::optional<std::vector<RawJSON>>>;
template struct Codec<std::map<std::string, std::string>>;
template struct Codec<std::optional<std::map<std::string, std::string>>>;
template struct Codec<std::map<std::string, bool>>;
template struct Codec<std::optional<std::map<std::string, bool>>>;

}  // namespace zelc::workflow::env
