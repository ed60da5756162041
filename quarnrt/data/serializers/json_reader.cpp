#include "quarnrt/data/serializers/json_reader.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <type_traits>
#include <nlohmann/json.hpp>
#include <vector>

#include "quarnrt/l10n/error.h"

namespace quarn::data::serializers {

namespace {

// Numbers are read into long double so that a number beyond the double range
// still reaches the handler as text and the decoders can report it as the
// framework does, instead of the parser refusing the whole document.
using WideJson = nlohmann::basic_json<std::map, std::vector, std::string, bool, std::int64_t, std::uint64_t,
                                      long double>;

class SaxAdapter {
 public:
  explicit SaxAdapter(JsonHandler& h) : h_(h) {}

  bool null() { return h_.Null(); }
  bool boolean(bool b) { return h_.Bool(b); }
  bool number_integer(std::int64_t n) { return h_.Int(n); }
  bool number_unsigned(std::uint64_t n) {
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return h_.Int(static_cast<std::int64_t>(n));
    }
    return h_.Uint(n);
  }
  bool number_float(long double, const std::string& text) { return h_.Float(text); }
  // A copy, not a move: the lexer keeps its buffer's capacity for the next
  // token instead of growing a fresh one byte by byte.
  bool string(std::string& s) { return h_.String(std::string(s)); }
  bool binary(WideJson::binary_t&) { return false; }  // not produced by the text parser
  bool start_object(std::size_t) { return Enter() && h_.StartObject(); }
  bool key(std::string& k) { return h_.Key(std::string(k)); }
  bool end_object() {
    --depth_;
    return h_.EndObject();
  }
  bool start_array(std::size_t) { return Enter() && h_.StartArray(); }
  bool end_array() {
    --depth_;
    return h_.EndArray();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    syntax_ = zelc::Error(ex.what());
    return false;
  }

  std::optional<zelc::Error> syntax_;

 private:
  bool Enter() {
    if (++depth_ > kMaxJsonDepth) {
      h_.failure = JsonTooDeepError();
      return false;
    }
    return true;
  }

  JsonHandler& h_;
  int depth_ = 0;
};

template <class V>
bool Replay(V& v, JsonHandler& h, int depth) {
  constexpr bool kMove = !std::is_const_v<V>;
  switch (v.kind()) {
    case JsonValue::Kind::kNull:
      return h.Null();
    case JsonValue::Kind::kBool:
      return h.Bool(v.AsBool());
    case JsonValue::Kind::kNumber: {
      const std::string& t = v.Text();
      if (auto n = ParseInt64(t)) return h.Int(*n);
      return h.Float(t);
    }
    case JsonValue::Kind::kString:
      if constexpr (kMove) {
        return h.String(std::move(v.MutableText()));
      } else {
        return h.String(std::string(v.Text()));
      }
    case JsonValue::Kind::kArray:
      if (depth >= kMaxJsonDepth) {
        h.failure = JsonTooDeepError();
        return false;
      }
      if (!h.StartArray()) return false;
      for (auto& item : v.Items())
        if (!Replay(item, h, depth + 1)) return false;
      return h.EndArray();
    case JsonValue::Kind::kObject:
      if (depth >= kMaxJsonDepth) {
        h.failure = JsonTooDeepError();
        return false;
      }
      if (!h.StartObject()) return false;
      for (auto& m : v.Members()) {
        bool keyOk;
        if constexpr (kMove) {
          keyOk = h.Key(std::move(m.name));
        } else {
          keyOk = h.Key(std::string(m.name));
        }
        if (!keyOk) return false;
        if (!Replay(m.value, h, depth + 1)) return false;
      }
      return h.EndObject();
  }
  return false;
}

}  // namespace

bool JsonTreeBuilder::Null() { return Put(JsonValue()); }
bool JsonTreeBuilder::Bool(bool b) { return Put(JsonValue::Bool(b)); }
bool JsonTreeBuilder::Int(std::int64_t n) { return Put(JsonValue::Integer(n)); }
bool JsonTreeBuilder::Uint(std::uint64_t n) { return Put(JsonValue::Number(std::to_string(n))); }
bool JsonTreeBuilder::Float(std::string_view text) { return Put(JsonValue::Number(std::string(text))); }
bool JsonTreeBuilder::String(std::string&& s) { return Put(JsonValue::String(std::move(s))); }
bool JsonTreeBuilder::StartObject() {
  Put(JsonValue::MakeObject());
  stack_.push_back(last_);
  return true;
}
bool JsonTreeBuilder::Key(std::string&& name) {
  stack_.back()->Members().push_back(JsonMember{std::move(name), JsonValue()});
  return true;
}
bool JsonTreeBuilder::EndObject() {
  NormalizeMembers(stack_.back()->Members());
  stack_.pop_back();
  return true;
}
bool JsonTreeBuilder::StartArray() {
  Put(JsonValue::MakeArray());
  stack_.push_back(last_);
  return true;
}
bool JsonTreeBuilder::EndArray() {
  stack_.pop_back();
  return true;
}

// Places a value in the innermost container (or as the root) and remembers
// where it went. Containers hold their children by value, so a pointer to
// the innermost one stays valid: nothing is added to its parent meanwhile.
bool JsonTreeBuilder::Put(JsonValue v) {
  if (stack_.empty()) {
    root = std::move(v);
    last_ = &root;
  } else if (JsonValue* top = stack_.back(); top->IsArray()) {
    top->Items().push_back(std::move(v));
    last_ = &top->Items().back();
  } else {
    top->Members().back().value = std::move(v);
    last_ = &top->Members().back().value;
  }
  return true;
}

zelc::Error JsonTooDeepError() {
  return l10n::NewRuntimeError("quarn.data.nesting.too.deep", {{"limit", std::to_string(kMaxJsonDepth)}})
      .ToError();
}

zelc::Status ReadJson(std::string_view text, JsonHandler& handler) {
  SaxAdapter sax(handler);
  bool ok = WideJson::sax_parse(text.data(), text.data() + text.size(), &sax, WideJson::input_format_t::json,
                                /*strict=*/false);
  if (ok) return zelc::Ok();
  if (handler.failure) return zelc::Fail(*handler.failure);
  if (sax.syntax_) return zelc::Fail(*sax.syntax_);
  return zelc::Fail("error reading JSON");
}

zelc::Result<JsonValue> ParseJson(std::string_view text) {
  JsonTreeBuilder b;
  if (auto st = ReadJson(text, b); !st) return zelc::Fail(st.error());
  return std::move(b.root);
}

zelc::Status ReplayJson(const JsonValue& value, JsonHandler& handler) {
  if (Replay(value, handler, 0)) return zelc::Ok();
  if (handler.failure) return zelc::Fail(*handler.failure);
  return zelc::Fail("error reading JSON");
}

zelc::Status ReplayJson(JsonValue&& value, JsonHandler& handler) {
  if (Replay(value, handler, 0)) return zelc::Ok();
  if (handler.failure) return zelc::Fail(*handler.failure);
  return zelc::Fail("error reading JSON");
}

std::optional<std::int64_t> ParseInt64(std::string_view text) {
  std::int64_t n = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, n);
  if (ec != std::errc() || p != end || text.empty()) return std::nullopt;
  return n;
}

std::optional<double> ParseFloat64(std::string_view text) {
  double d = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, d);
  if (ec == std::errc() && p == end && !text.empty()) return d;
  if (ec != std::errc::result_out_of_range || p != end) return std::nullopt;
  // Out of range: overflow is refused, underflow reads as the nearest
  // representable value (zero or a subnormal).
  std::string copy(text);
  errno = 0;
  double v = std::strtod(copy.c_str(), nullptr);
  if (std::isinf(v)) return std::nullopt;
  return v;
}

}  // namespace quarn::data::serializers
