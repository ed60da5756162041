#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "kaltolib/zyvo25/json/internal.h"
#include "kaltolib/zyvo25/json/scanner.h"
#include "kaltolib/zyvo25/xml/large_stack.h"
#include "kaltolib/zyvo25/xml/value.h"

namespace kalto::json {

namespace {

namespace d = xml::detail;
using xml::Kind;
using xml::Type;
using xml::TypeOf;

zelc::Error Syntax(std::string msg, int64_t off) {
  return zelc::Error(msg).WithPayload(SyntaxError{msg, off});
}

bool Space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A value of type t on the heap, destroyed unless released.
struct Owned {
  const Type* t = nullptr;
  void* p = nullptr;
  Owned(const Type* type) : t(type), p(type->make()) {}
  ~Owned() {
    if (p != nullptr) t->destroy(p);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  void* Release() {
    void* r = p;
    p = nullptr;
    return r;
  }
};

void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of a valid UTF-8 sequence at s, or 0.
size_t UTF8Len(std::string_view s) {
  unsigned char c = static_cast<unsigned char>(s[0]);
  size_t n;
  uint32_t cp;
  if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
  else return 0;
  if (s.size() < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

uint32_t Hex4(std::string_view s) {
  uint32_t v = 0;
  for (char c : s.substr(0, 4)) {
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
    else v |= static_cast<uint32_t>(c - 'A' + 10);
  }
  return v;
}

// The text of the (valid) string literal at s[i]; i moves past it.
std::string Unquote(std::string_view s, size_t& i) {
  std::string out;
  ++i;  // opening quote
  while (true) {
    char c = s[i];
    if (c == '"') {
      ++i;
      return out;
    }
    if (c == '\\') {
      char e = s[i + 1];
      i += 2;
      switch (e) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp = Hex4(s.substr(i));
          i += 4;
          if (cp >= 0xD800 && cp < 0xDC00) {
            if (s.substr(i, 2) == "\\u") {
              uint32_t lo = Hex4(s.substr(i + 2));
              if (lo >= 0xDC00 && lo < 0xE000) {
                i += 6;
                AppendUTF8(out, 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00));
                break;
              }
            }
            cp = 0xFFFD;
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            cp = 0xFFFD;
          }
          AppendUTF8(out, cp);
          break;
        }
        default: out += e;
      }
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      out += c;
      ++i;
      continue;
    }
    size_t n = UTF8Len(s.substr(i));
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
}

// The end of the (valid) value at s[i].
size_t SkipValue(std::string_view s, size_t i) {
  size_t depth = 0;
  while (true) {
    char c = s[i];
    if (c == '"') {
      ++i;
      while (s[i] != '"') i += s[i] == '\\' ? 2 : 1;
      ++i;
    } else if (c == '{' || c == '[') {
      ++depth;
      ++i;
    } else if (c == '}' || c == ']') {
      --depth;
      ++i;
    } else if (c == ',' || c == ':' || Space(c)) {
      ++i;
    } else {
      while (i < s.size() && !Space(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ':') ++i;
    }
    if (depth == 0 && c != ',' && c != ':' && !Space(c)) return i;
  }
}

void SkipWS(std::string_view s, size_t& i) {
  while (i < s.size() && Space(s[i])) ++i;
}

zelc::Result<std::vector<uint8_t>> Base64Decode(std::string_view in) {
  std::vector<uint8_t> out;
  out.reserve(in.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0, seen = 0;
  for (size_t k = 0; k < in.size(); ++k) {
    char c = in[k];
    if (c == '\r' || c == '\n') continue;
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=' && seen % 4 >= 2) {
      ++pad;
      ++seen;
      continue;
    } else {
      return zelc::Fail(fmt::format("illegal base64 data at input byte {}", k));
    }
    if (pad > 0) return zelc::Fail(fmt::format("illegal base64 data at input byte {}", k));
    ++seen;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  size_t data = seen - pad;
  if (seen % 4 != 0 || pad > 2 || (pad == 0 ? data % 4 != 0 : data % 4 != 4 - pad)) {
    return zelc::Fail(fmt::format("illegal base64 data at input byte {}", in.size()));
  }
  return out;
}

class State {
 public:
  State(std::string_view s, const Decoder::Settings& cfg) : s_(s), cfg_(cfg), on_(!cfg.typeField.empty() && !cfg.valueField.empty()) {}

  std::optional<zelc::Error> saved;

  zelc::Status Value(size_t& i, const Type* t, void* v) {
    SkipWS(s_, i);
    char c = s_[i];
    if (c == '{') return Object(i, t, v);
    if (c == '[') return Array(i, t, v);
    return Literal(i, t, v);
  }

 private:
  void Save(zelc::Error e) {
    if (!saved) saved = std::move(e);
  }

  void TypeError(std::string what, const Type* t, size_t off) {
    UnmarshalTypeError p{what, std::string(t->printed), static_cast<int64_t>(off), {}, {}};
    std::string msg;
    if (ctxStruct_ != nullptr || !fields_.empty()) {
      p.Struct = ctxStruct_ != nullptr ? std::string(ctxStruct_->name) : "";
      for (size_t k = 0; k < fields_.size(); ++k) p.Field += (k ? "." : "") + fields_[k];
      msg = fmt::format("json: cannot unmarshal {} into struct field {}.{} of type {}", what, p.Struct, p.Field, t->printed);
    } else {
      msg = fmt::format("json: cannot unmarshal {} into value of type {}", what, t->printed);
    }
    Save(zelc::Error(msg).WithPayload(std::move(p)));
  }

  // Follows optional references (made as needed) and polymorphic slots
  // that hold a reference; a null stops at the first reference.
  static std::pair<const Type*, void*> Indirect(const Type* t, void* v, bool null) {
    for (int guard = 0; guard < 64; ++guard) {
      if (t->kind == Kind::Optional) {
        if (null) return {t, v};
        v = t->ensure(v);
        t = t->elem();
        continue;
      }
      if (t->kind == Kind::Poly && !null) {
        xml::Any* a = t->any(v);
        if (!a->Empty() && a->IsRef()) {
          t = a->ConcreteType();
          v = a->Ptr();
          continue;
        }
      }
      break;
    }
    return {t, v};
  }

  static void Clear(const Type* t, void* v) {
    Owned fresh(t);
    t->moveAssign(v, fresh.p);
  }

  bool Untyped(const Type* t) const { return t->kind == Kind::Poly && t->polyBase == nullptr; }

  zelc::Status Literal(size_t& i, const Type* t, void* v) {
    size_t start = i;
    char c = s_[i];
    if (c == 'n') {
      i += 4;
      auto [tt, vv] = Indirect(t, v, true);
      switch (tt->kind) {
        case Kind::Optional:
        case Kind::List:
        case Kind::Map: Clear(tt, vv); break;
        case Kind::Poly: tt->any(vv)->Reset(); break;
        default: break;
      }
      return zelc::Ok();
    }
    if (c == 't' || c == 'f') {
      bool b = c == 't';
      i += b ? 4 : 5;
      auto [tt, vv] = Indirect(t, v, false);
      if (tt->kind == Kind::Bool) {
        if (tt == TypeOf<xml::Bool>()) static_cast<xml::Bool*>(vv)->v = b;
        else *static_cast<bool*>(vv) = b;
      } else if (Untyped(tt)) {
        *tt->any(vv) = xml::Any::Of(b);
      } else {
        TypeError("bool", tt, start);
      }
      return zelc::Ok();
    }
    if (c == '"') {
      std::string text = Unquote(s_, i);
      return StoreString(std::move(text), t, v, start);
    }
    // a number
    while (i < s_.size() && !Space(s_[i]) && s_[i] != ',' && s_[i] != '}' && s_[i] != ']') ++i;
    return StoreNumber(s_.substr(start, i - start), t, v, start);
  }

  zelc::Status StoreString(std::string text, const Type* t, void* v, size_t off) {
    auto [tt, vv] = Indirect(t, v, false);
    if (tt->isTime) {
      auto tm = xml::Time::Parse(text);
      if (!tm) return zelc::Fail(tm.error());
      *static_cast<xml::Time*>(vv) = *tm;
      return zelc::Ok();
    }
    if (detail::IsTextHooked(tt) && tt->hooks->unmarshalText != nullptr) {
      return tt->hooks->unmarshalText(vv, text);
    }
    if (tt->kind == Kind::String) {
      if (tt == TypeOf<Number>() && !text.empty()) {
        // only a valid number text
        std::string_view n = text;
        bool ok = !n.empty();
        detail::Scanner sc;
        for (size_t k = 0; ok && k < n.size(); ++k) ok = sc.Step(static_cast<unsigned char>(n[k])) == detail::Scanner::kContinue;
        ok = ok && sc.Eof() == detail::Scanner::kEnd && (n[0] == '-' || (n[0] >= '0' && n[0] <= '9'));
        if (!ok) return zelc::Fail(fmt::format("json: invalid number literal, trying to unmarshal {} into Number", detail::Quote(fmt::format("\"{}\"", text))));
      }
      *tt->str(vv) = std::move(text);
      return zelc::Ok();
    }
    if (tt->kind == Kind::List && tt->elem()->kind == Kind::Uint8 && tt->bytes != nullptr) {
      auto b = Base64Decode(text);
      if (!b) {
        Save(b.error());
        return zelc::Ok();
      }
      *tt->bytes(vv) = std::move(*b);
      return zelc::Ok();
    }
    if (Untyped(tt)) {
      *tt->any(vv) = xml::Any::Of(std::move(text));
      return zelc::Ok();
    }
    TypeError("string", tt, off);
    return zelc::Ok();
  }

  zelc::Status StoreNumber(std::string_view n, const Type* t, void* v, size_t off) {
    auto [tt, vv] = Indirect(t, v, false);
    const char* b = n.data();
    const char* e = n.data() + n.size();
    if (tt->IsInt()) {
      int64_t x = 0;
      auto r = std::from_chars(b, e, x);
      int bits = d::Bits(tt);
      int64_t lo = bits == 64 ? std::numeric_limits<int64_t>::min() : -(int64_t{1} << (bits - 1));
      int64_t hi = bits == 64 ? std::numeric_limits<int64_t>::max() : (int64_t{1} << (bits - 1)) - 1;
      if (r.ec != std::errc() || r.ptr != e || x < lo || x > hi) {
        TypeError("number " + std::string(n), tt, off);
        return zelc::Ok();
      }
      d::SetInt(tt, vv, x);
      return zelc::Ok();
    }
    if (tt->IsUint()) {
      uint64_t x = 0;
      auto r = std::from_chars(b, e, x);
      int bits = d::Bits(tt);
      uint64_t hi = bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
      if (n.starts_with('-') || r.ec != std::errc() || r.ptr != e || x > hi) {
        TypeError("number " + std::string(n), tt, off);
        return zelc::Ok();
      }
      d::SetUint(tt, vv, x);
      return zelc::Ok();
    }
    if (tt->IsFloat()) {
      double x = 0;
      auto r = std::from_chars(b, e, x);
      if (r.ec != std::errc() || r.ptr != e ||
          (tt->kind == Kind::Float32 && std::fabs(x) > static_cast<double>(std::numeric_limits<float>::max()))) {
        TypeError("number " + std::string(n), tt, off);
        return zelc::Ok();
      }
      if (tt->kind == Kind::Float32) *static_cast<float*>(vv) = static_cast<float>(x);
      else *static_cast<double*>(vv) = x;
      return zelc::Ok();
    }
    if (tt == TypeOf<Number>()) {
      *tt->str(vv) = std::string(n);
      return zelc::Ok();
    }
    if (Untyped(tt)) {
      if (cfg_.useNumber) {
        *tt->any(vv) = xml::Any::Of(Number(std::string(n)));
        return zelc::Ok();
      }
      double x = 0;
      auto r = std::from_chars(b, e, x);
      if (r.ec != std::errc() || r.ptr != e) {
        TypeError("number " + std::string(n), TypeOf<double>(), off);
        return zelc::Ok();
      }
      *tt->any(vv) = xml::Any::Of(x);
      return zelc::Ok();
    }
    TypeError("number", tt, off);
    return zelc::Ok();
  }

  zelc::Status Array(size_t& i, const Type* t, void* v) {
    size_t start = i;
    auto [tt, vv] = Indirect(t, v, false);
    if (Untyped(tt)) {
      std::vector<xml::Any> items;
      if (auto st = Elements(i, TypeOf<xml::Any>(), [&]() -> void* { return &items.emplace_back(); }); !st) return st;
      *tt->any(vv) = xml::Any::Of(std::move(items));
      return zelc::Ok();
    }
    if (tt->kind == Kind::List) {
      Clear(tt, vv);
      const Type* et = tt->elem();
      return Elements(i, et, [&]() -> void* { return tt->append(vv); });
    }
    if (tt->kind == Kind::Array) {
      size_t n = 0;
      const Type* et = tt->elem();
      Owned scratch(et);
      zelc::Status st = Elements(i, et, [&]() -> void* {
        if (n < tt->arrayLen) return tt->index(vv, n++);
        Clear(et, scratch.p);
        return scratch.p;  // surplus elements are read and dropped
      });
      for (; n < tt->arrayLen; ++n) Clear(et, tt->index(vv, n));
      return st;
    }
    TypeError("array", tt, start);
    i = SkipValue(s_, start);
    return zelc::Ok();
  }

  template <class Next>
  zelc::Status Elements(size_t& i, const Type* et, Next next) {
    ++i;  // [
    SkipWS(s_, i);
    if (s_[i] == ']') {
      ++i;
      return zelc::Ok();
    }
    while (true) {
      if (auto st = Value(i, et, next()); !st) return st;
      SkipWS(s_, i);
      if (s_[i++] == ']') return zelc::Ok();
    }
  }

  zelc::Status Object(size_t& i, const Type* t, void* v) {
    size_t start = i;
    auto [tt, vv] = Indirect(t, v, false);
    if (tt->isTime) return zelc::Fail("Time.UnmarshalJSON: input is not a JSON string");
    if (tt->kind == Kind::Poly) {
      if (on_) return Discriminated(i, tt, vv);
      if (Untyped(tt)) {
        std::map<std::string, xml::Any> m;
        if (auto st = MapMembers(i, TypeOf<std::map<std::string, xml::Any>>(), &m); !st) return st;
        *tt->any(vv) = xml::Any::Of(std::move(m));
        return zelc::Ok();
      }
    } else if (on_ && tt->kind != Kind::Record && tt->kind != Kind::Map) {
      return Discriminated(i, tt, vv);
    }
    if (tt->kind == Kind::Map) {
      const Type* kt = tt->key();
      if (kt->kind == Kind::String || kt->IsInt() || kt->IsUint()) return MapMembers(i, tt, vv);
    }
    if (tt->kind == Kind::Record && !tt->isName && !tt->isAttr) return Members(i, tt, vv);
    TypeError("object", tt, start);
    i = SkipValue(s_, start);
    return zelc::Ok();
  }

  // Walks the members of the object at i: fn(key, value start) reads the
  // value or skips it and returns the position after it.
  template <class Fn>
  zelc::Status EachMember(size_t& i, Fn fn) {
    ++i;  // {
    SkipWS(s_, i);
    if (s_[i] == '}') {
      ++i;
      return zelc::Ok();
    }
    while (true) {
      SkipWS(s_, i);
      std::string key = Unquote(s_, i);
      SkipWS(s_, i);
      ++i;  // :
      SkipWS(s_, i);
      auto r = fn(key, i);
      if (!r) return zelc::Fail(r.error());
      i = *r;
      SkipWS(s_, i);
      if (s_[i++] == '}') return zelc::Ok();
    }
  }

  zelc::Status MapMembers(size_t& i, const Type* mt, void* m) {
    const Type* kt = mt->key();
    const Type* et = mt->elem();
    return EachMember(i, [&](const std::string& key, size_t at) -> zelc::Result<size_t> {
      if (on_ && key == cfg_.typeField) return SkipValue(s_, at);
      Owned k(kt);
      if (kt->kind == Kind::String) {
        *kt->str(k.p) = key;
      } else {
        const char* b = key.data();
        const char* e = key.data() + key.size();
        int bits = d::Bits(kt);
        bool ok;
        if (kt->IsInt()) {
          int64_t x = 0;
          auto r = std::from_chars(b, e, x);
          int64_t lo = bits == 64 ? std::numeric_limits<int64_t>::min() : -(int64_t{1} << (bits - 1));
          int64_t hi = bits == 64 ? std::numeric_limits<int64_t>::max() : (int64_t{1} << (bits - 1)) - 1;
          ok = r.ec == std::errc() && r.ptr == e && x >= lo && x <= hi;
          if (ok) d::SetInt(kt, k.p, x);
        } else {
          uint64_t x = 0;
          auto r = std::from_chars(b, e, x);
          uint64_t hi = bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
          ok = !key.starts_with('-') && r.ec == std::errc() && r.ptr == e && x <= hi;
          if (ok) d::SetUint(kt, k.p, x);
        }
        if (!ok) {
          TypeError("number " + key, kt, at);
          return SkipValue(s_, at);
        }
      }
      Owned val(et);
      size_t pos = at;
      if (auto st = Value(pos, et, val.p); !st) return zelc::Fail(st.error());
      et->moveAssign(mt->mapSlot(m, k.p), val.p);
      return pos;
    });
  }

  zelc::Status Members(size_t& i, const Type* rt, void* rec) {
    const detail::Fields& fs = detail::CachedTypeFields(rt);
    return EachMember(i, [&](const std::string& key, size_t at) -> zelc::Result<size_t> {
      const detail::Field* f = nullptr;
      if (auto it = fs.exact.find(key); it != fs.exact.end()) {
        f = &fs.list[it->second];
      } else {
        for (const detail::Field& c : fs.list) {
          if (detail::EqualFold(c.name, key)) {
            f = &c;
            break;
          }
        }
      }
      if (f == nullptr) {
        if (cfg_.disallowUnknown) Save(zelc::Error(fmt::format("json: unknown field {}", detail::Quote(key))));
        return SkipValue(s_, at);
      }
      void* fv = detail::FieldValue(*f, rec, true);
      const Type* oldStruct = ctxStruct_;
      ctxStruct_ = rt;
      fields_.push_back(f->name);
      size_t pos = at;
      zelc::Status st = f->quoted ? Quoted(pos, f->type, fv) : Value(pos, f->type, fv);
      fields_.pop_back();
      ctxStruct_ = oldStruct;
      if (!st) return zelc::Fail(st.error());
      return pos;
    });
  }

  // A member with the "string" option: a JSON string holding the scalar.
  zelc::Status Quoted(size_t& i, const Type* t, void* v) {
    size_t start = i;
    char c = s_[i];
    if (c == 'n') {
      i += 4;
      return Literal(start, t, v);
    }
    if (c != '"') {
      i = SkipValue(s_, start);
      Save(zelc::Error(fmt::format("json: invalid use of ,string struct tag, trying to unmarshal unquoted value into {}",
                                   t->printed)));
      return zelc::Ok();
    }
    std::string inner = Unquote(s_, i);
    // The inner text must be one whole scalar literal.
    detail::Scanner sc;
    bool ok = !inner.empty();
    size_t k = 0;
    for (; ok && k < inner.size(); ++k) {
      auto op = sc.Step(static_cast<unsigned char>(inner[k]));
      if (op == detail::Scanner::kError) ok = false;
      if (op == detail::Scanner::kEnd) break;
    }
    if (ok && k == inner.size()) ok = sc.Eof() == detail::Scanner::kEnd;
    else if (ok) ok = k + 1 == inner.size() && sc.EndedWith();
    ok = ok && inner[0] != '{' && inner[0] != '[';
    if (!ok) {
      Save(zelc::Error(fmt::format("json: invalid use of ,string struct tag, trying to unmarshal {} into {}",
                                   detail::Quote(inner), t->printed)));
      return zelc::Ok();
    }
    State sub(inner, cfg_);
    sub.ctxStruct_ = ctxStruct_;
    sub.fields_ = fields_;
    size_t j = 0;
    zelc::Status st = sub.Literal(j, t, v);
    if (sub.saved) Save(*sub.saved);
    return st;
  }

  static bool Nested(const Type* t) {
    return (t->kind == Kind::Record && !t->isTime && !detail::IsTextHooked(t)) || t->kind == Kind::Map;
  }

  zelc::Status Discriminated(size_t& i, const Type* slot, void* v) {
    size_t start = i;
    const Type* T = nullptr;
    bool ref = false;
    std::optional<size_t> valueAt;
    zelc::Status scan = EachMember(i, [&](const std::string& key, size_t at) -> zelc::Result<size_t> {
      size_t end = SkipValue(s_, at);
      if (T != nullptr && (Nested(T) || valueAt)) return end;  // done; the rest is skipped
      if (key == cfg_.typeField) {
        if (s_[at] != '"') return zelc::Fail(fmt::format("json: discriminator type at offset {} is not string", at));
        size_t p = at;
        std::string name = Unquote(s_, p);
        if (name.empty()) return zelc::Fail(fmt::format("json: discriminator type at offset {} is empty", at));
        auto r = ParseTypeName(name, cfg_.toType);
        if (!r) return zelc::Fail(r.error());
        T = r->type;
        ref = r->ref;
      } else if (key == cfg_.valueField && !valueAt) {
        valueAt = at;
      }
      return end;
    });
    i = SkipValue(s_, start);
    if (!scan) return scan;
    if (T == nullptr) return zelc::Fail(zelc::Error(kErrMissingDiscriminator));
    Owned fresh(T);
    State sub(s_, cfg_);
    size_t pos;
    if (Nested(T)) {
      pos = start;
    } else if (valueAt) {
      pos = *valueAt;
    } else {
      return zelc::Fail(fmt::format("json: discriminated object of type {} has no {} member", ShortName(T), cfg_.valueField));
    }
    if (auto st = sub.Value(pos, T, fresh.p); !st) return st;
    if (sub.saved && detail::IsZero(T, fresh.p)) return zelc::Fail(*sub.saved);
    return Store(slot, v, fresh, ref);
  }

  zelc::Status Store(const Type* slot, void* v, Owned& fresh, bool ref) {
    const Type* T = fresh.t;
    if (slot->kind == Kind::Poly) {
      if (slot->polyBase == nullptr || (T->kind == Kind::Record && xml::Extends(T, slot->polyBase()))) {
        slot->any(v)->Adopt(T, fresh.Release(), ref || slot->polyBase != nullptr);
        return zelc::Ok();
      }
    } else if (slot == T) {
      slot->moveAssign(v, fresh.p);
      return zelc::Ok();
    } else if (slot->kind == Kind::Optional && slot->elem() == T) {
      T->moveAssign(slot->ensure(v), fresh.p);
      return zelc::Ok();
    }
    std::string_view kind = T->kind == Kind::Map ? "map" : T->kind == Kind::List ? "slice" : "ptr";
    return zelc::Fail(fmt::format("json: unsupported discriminator kind: {}", kind));
  }

  std::string_view s_;
  const Decoder::Settings& cfg_;
  bool on_;
  const Type* ctxStruct_ = nullptr;
  std::vector<std::string> fields_;
};

}  // namespace

Decoder::Decoder(ReadFunc r) : r_(std::move(r)) {}
Decoder::Decoder(std::string_view data) : buf_(data), eof_(true) {}

void Decoder::SetDiscriminator(std::string typeField, std::string valueField, DiscriminatorToTypeFunc f) {
  typeField_ = std::move(typeField);
  valueField_ = std::move(valueField);
  toType_ = std::move(f);
}

zelc::Result<std::string_view> Decoder::ReadValue() {
  if (readErr_) return zelc::Fail(*readErr_);
  detail::Scanner sc;
  size_t i = scanp_;
  while (true) {
    for (; i < buf_.size(); ++i) {
      auto op = sc.Step(static_cast<unsigned char>(buf_[i]));
      if (op == detail::Scanner::kError) {
        return zelc::Fail(Syntax(sc.Error(), static_cast<int64_t>(i - scanp_ + 1)));
      }
      if (op == detail::Scanner::kEnd) {
        size_t end = sc.EndedWith() ? i + 1 : i;
        std::string_view v(buf_.data() + scanp_, end - scanp_);
        scanp_ = end;
        return v;
      }
      if (i - scanp_ >= MaxValueBytes) {
        return zelc::Fail(Syntax(fmt::format("json: value exceeds {} bytes", MaxValueBytes),
                                 static_cast<int64_t>(i - scanp_)));
      }
    }
    if (eof_) {
      if (!sc.Started()) return zelc::Fail(zelc::Error(zelc::ErrEOF));
      if (sc.Eof() == detail::Scanner::kEnd) {
        std::string_view v(buf_.data() + scanp_, buf_.size() - scanp_);
        scanp_ = buf_.size();
        return v;
      }
      return zelc::Fail(zelc::Error(kErrUnexpectedEOF));
    }
    // More input: drop what earlier values used, grow when little room is left.
    if (scanp_ > 0) {
      buf_.erase(0, scanp_);
      i -= scanp_;
      scanp_ = 0;
    }
    size_t have = buf_.size();
    if (buf_.capacity() - have < 512) buf_.reserve(2 * buf_.capacity() + 512);
    buf_.resize(buf_.capacity());
    auto got = r_(buf_.data() + have, buf_.size() - have);
    if (!got) {
      buf_.resize(have);
      if (got.error().Is(zelc::ErrEOF)) {
        eof_ = true;
        continue;
      }
      readErr_ = got.error();
      return zelc::Fail(got.error());
    }
    buf_.resize(have + *got);
    if (*got == 0) eof_ = true;
  }
}

zelc::Status Decoder::DecodeValue(const xml::Type* t, void* v) {
  if (v == nullptr) {
    return zelc::Fail(zelc::Error(fmt::format("json: Unmarshal(nil *{})", t->printed)).WithPayload(InvalidUnmarshalError{}));
  }
  auto text = ReadValue();
  if (!text) return zelc::Fail(text.error());
  Settings cfg{typeField_, valueField_, toType_, useNumber_, disallowUnknown_};
  State st(*text, cfg);
  zelc::Status r = xml::detail::OnLargeStack([&] {
    size_t i = 0;
    return st.Value(i, t, v);
  });
  if (!r) return r;
  if (st.saved) return zelc::Fail(*st.saved);
  return zelc::Ok();
}

}  // namespace kalto::json
