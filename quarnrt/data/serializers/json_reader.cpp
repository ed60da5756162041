#include "quarnrt/data/serializers/json_reader.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>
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

// A null handler: the reference parser run over a text only for its
// syntax error.
class NoHandler final : public JsonHandler {
 public:
  bool Null() override { return true; }
  bool Bool(bool) override { return true; }
  bool Int(std::int64_t) override { return true; }
  bool Uint(std::uint64_t) override { return true; }
  bool Float(std::string_view) override { return true; }
  bool String(std::string&&) override { return true; }
  bool StartObject() override { return true; }
  bool Key(std::string&&) override { return true; }
  bool EndObject() override { return true; }
  bool StartArray() override { return true; }
  bool EndArray() override { return true; }
};


// Replay recurses once per level, up to kMaxJsonDepth levels on the caller's
// stack, so its own frame holds only what the containers need: scalars, keys
// and the depth error go through helpers with frames of their own (an
// unoptimised sanitizer build otherwise gave each level about 700 bytes and
// overflowed 8 MB at the deepest document allowed).
template <class V>
[[gnu::noinline]] bool ReplayScalar(V& v, JsonHandler& h) {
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
    default:
      return false;
  }
}

template <class M>
[[gnu::noinline]] bool ReplayKey(M& m, JsonHandler& h) {
  if constexpr (!std::is_const_v<M>) {
    return h.Key(std::move(m.name));
  } else {
    return h.Key(std::string(m.name));
  }
}

[[gnu::noinline]] bool ReplayTooDeep(JsonHandler& h) {
  h.failure = JsonTooDeepError();
  return false;
}

template <class V>
bool Replay(V& v, JsonHandler& h, int depth) {
  switch (v.kind()) {
    case JsonValue::Kind::kArray:
      if (depth >= kMaxJsonDepth) return ReplayTooDeep(h);
      h.children = v.Items().size();
      if (!h.StartArray()) return false;
      for (auto& item : v.Items())
        if (!Replay(item, h, depth + 1)) return false;
      return h.EndArray();
    case JsonValue::Kind::kObject:
      if (depth >= kMaxJsonDepth) return ReplayTooDeep(h);
      h.children = v.Members().size();
      if (!h.StartObject()) return false;
      for (auto& m : v.Members()) {
        if (!ReplayKey(m, h)) return false;
        if (!Replay(m.value, h, depth + 1)) return false;
      }
      return h.EndObject();
    default:
      return ReplayScalar(v, h);
  }
}

}  // namespace

bool JsonTreeBuilder::Null() { return Put(JsonValue()); }
bool JsonTreeBuilder::Bool(bool b) { return Put(JsonValue::Bool(b)); }
bool JsonTreeBuilder::Int(std::int64_t n) { return Put(JsonValue::Integer(n)); }
bool JsonTreeBuilder::Uint(std::uint64_t n) { return Put(JsonValue::Number(std::to_string(n))); }
bool JsonTreeBuilder::Float(std::string_view text) { return Put(JsonValue::Number(std::string(text))); }
bool JsonTreeBuilder::String(std::string&& s) { return Put(JsonValue::String(std::move(s))); }
bool JsonTreeBuilder::StartObject() {
  stack_.push_back({true, members_.size()});
  return true;
}
bool JsonTreeBuilder::Key(std::string&& name) {
  members_.emplace_back().name = std::move(name);  // no temporary member to move and end
  return true;
}
bool JsonTreeBuilder::EndObject() {
  const std::size_t first = stack_.back().first;
  stack_.pop_back();
  JsonValue o = JsonValue::MakeObject();
  auto& m = o.Members();
  m.reserve(members_.size() - first);
  for (std::size_t i = first; i < members_.size(); ++i) {
    JsonMember& from = members_[i];
    JsonMember& to = m.emplace_back();
    to.name = std::move(from.name);
    to.value.MoveIntoNull(from.value);
  }
  members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(first), members_.end());
  NormalizeMembers(m);
  return Put(std::move(o));
}
bool JsonTreeBuilder::StartArray() {
  stack_.push_back({false, items_.size()});
  return true;
}
bool JsonTreeBuilder::EndArray() {
  const std::size_t first = stack_.back().first;
  stack_.pop_back();
  JsonValue::Array a;
  a.reserve(items_.size() - first);
  a.insert(a.end(), std::make_move_iterator(items_.begin() + static_cast<std::ptrdiff_t>(first)),
           std::make_move_iterator(items_.end()));
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(first), items_.end());
  return Put(JsonValue::MakeArray(std::move(a)));
}
void JsonTreeBuilder::Reset() {
  root = JsonValue();
  stack_.clear();
  items_.clear();
  members_.clear();
  failure.reset();
}

// Places a value in the innermost open container (or as the root).
bool JsonTreeBuilder::Put(JsonValue v) {
  if (stack_.empty()) {
    root = std::move(v);
  } else if (stack_.back().object) {
    members_.back().value.MoveIntoNull(v);  // null since its Key
  } else {
    items_.push_back(std::move(v));
  }
  return true;
}

zelc::Error JsonTooDeepError() {
  return l10n::NewRuntimeError("quarn.data.nesting.too.deep", {{"limit", std::to_string(kMaxJsonDepth)}})
      .ToError();
}

zelc::Status ReadJsonReference(std::string_view text, JsonHandler& handler) {
  SaxAdapter sax(handler);
  bool ok = WideJson::sax_parse(text.data(), text.data() + text.size(), &sax, WideJson::input_format_t::json,
                                /*strict=*/false);
  if (ok) return zelc::Ok();
  if (handler.failure) return zelc::Fail(*handler.failure);
  if (sax.syntax_) return zelc::Fail(*sax.syntax_);
  return zelc::Fail("error reading JSON");
}

zelc::Status SyntaxError(std::string_view text) {
  NoHandler none;
  auto st = ReadJsonReference(text, none);
  if (!st) return st;
  return zelc::Fail("error reading JSON");
}

zelc::Result<JsonValue> ParseJson(std::string_view text) {
  JsonBlockArena arena;  // the tree's container blocks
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

namespace {
// Powers of ten that a double holds exactly.
constexpr double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The common short decimal ("0.125", "-3.5e2"): up to 15 significant
// digits and a small power of ten are both exact doubles, so one multiply
// or divide rounds once, to the same double from_chars reads. Nothing for
// any other text.
std::optional<double> ShortDecimal(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  bool negative = p < end && *p == '-';
  if (negative) ++p;
  std::uint64_t m = 0;
  int digits = 0;
  int scale = 0;  // digits after the point
  const char* first = p;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    if (m != 0 || *p != '0') ++digits;
    m = m * 10 + static_cast<unsigned>(*p - '0');
    if (digits > 15) return std::nullopt;
  }
  // Digits on both sides of a point, as JSON writes them; from_chars reads
  // the other forms.
  if (p == first) return std::nullopt;
  if (p < end && *p == '.') {
    first = ++p;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
      if (m != 0 || *p != '0') ++digits;
      m = m * 10 + static_cast<unsigned>(*p - '0');
      ++scale;
      if (digits > 15 || scale > 22) return std::nullopt;
    }
    if (p == first) return std::nullopt;
  }
  int exp = 0;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool expNegative = p < end && *p == '-';
    if (p < end && (*p == '-' || *p == '+')) ++p;
    if (p == end || *p < '0' || *p > '9') return std::nullopt;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
      exp = exp * 10 + (*p - '0');
      if (exp > 22) return std::nullopt;
    }
    if (expNegative) exp = -exp;
  }
  if (p != end) return std::nullopt;
  exp -= scale;
  if (exp < -22 || exp > 22) return std::nullopt;
  double d = static_cast<double>(m);
  d = exp < 0 ? d / kExactPowers[-exp] : d * kExactPowers[exp];
  return negative ? -d : d;
}
}  // namespace

std::optional<double> ParseFloat64(std::string_view text) {
  if (auto d = ShortDecimal(text)) return d;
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
