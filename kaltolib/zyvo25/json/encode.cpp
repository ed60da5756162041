#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "kaltolib/zyvo25/json/internal.h"
#include "kaltolib/zyvo25/xml/large_stack.h"
#include "kaltolib/zyvo25/xml/value.h"

namespace kalto::json {

namespace {

namespace d = xml::detail;
using detail::AppendString;

zelc::Error Unsupported(std::string_view printed) {
  return zelc::Error(fmt::format("json: unsupported type: {}", printed)).WithPayload(UnsupportedTypeError{std::string(printed)});
}
zelc::Error UnsupportedValue(std::string s) {
  return zelc::Error(fmt::format("json: unsupported value: {}", s)).WithPayload(UnsupportedValueError{s});
}

// Shortest text that reads back to the same value at the width, in
// exponent form below 1e-6 and from 1e21 up.
zelc::Result<std::string> FormatFloat(double f, int bits) {
  if (std::isnan(f) || std::isinf(f)) {
    return zelc::Fail(UnsupportedValue(std::isnan(f) ? "NaN" : (f > 0 ? "+Inf" : "-Inf")));
  }
  double a = std::fabs(f);
  bool exp = a != 0 && (bits == 64 ? (a < 1e-6 || a >= 1e21)
                                   : (static_cast<float>(a) < 1e-6f || static_cast<float>(a) >= 1e21f));
  // The shortest digits come from the scientific form; the positional
  // form is laid out from them.
  char buf[64];
  std::to_chars_result r = bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(f), std::chars_format::scientific)
                                      : std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  size_t e = sci.find('e');
  std::string mant = sci.substr(0, e);
  int x = std::atoi(sci.c_str() + e + 1);
  if (exp) {
    std::string out = mant + "e" + (x < 0 ? "-" : "+");
    int ax = x < 0 ? -x : x;
    out += ax < 10 && x < 0 ? std::to_string(ax) : fmt::format("{:02d}", ax);
    return out;
  }
  bool neg = mant[0] == '-';
  std::string digits;
  for (char c : mant) {
    if (c >= '0' && c <= '9') digits += c;
  }
  std::string out = neg ? "-" : "";
  int point = x + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return out;
}

bool ValidNumber(std::string_view s) {
  size_t i = 0, n = s.size();
  if (n == 0) return false;
  if (s[i] == '-') ++i;
  if (i == n) return false;
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  } else {
    return false;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (i == n || !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i == n || !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  }
  return i == n;
}

void AppendBase64(std::string& out, const std::vector<uint8_t>& b) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.reserve(out.size() + (b.size() + 2) / 3 * 4 + 2);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    uint32_t v = (uint32_t{b[i]} << 16) | (uint32_t{b[i + 1]} << 8) | b[i + 2];
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
  }
  if (size_t rest = b.size() - i; rest > 0) {
    uint32_t v = uint32_t{b[i]} << 16;
    if (rest == 2) v |= uint32_t{b[i + 1]} << 8;
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += rest == 2 ? tbl[(v >> 6) & 63] : '=';
    out += '=';
  }
}

class State {
 public:
  State(bool escapeHTML, const std::string& tf, const std::string& vf, DiscriminatorEncodeMode mode,
        const TypeToDiscriminatorFunc& fn)
      : html_(escapeHTML), tf_(tf), vf_(vf), mode_(mode), fn_(fn), on_(!tf.empty() && !vf.empty()) {}

  std::string out;

  bool On() const { return on_; }

  zelc::Status Value(const xml::Type* t, const void* v, bool quoted = false) {
    if (t->IsInt()) return Scalar(fmt::format("{}", d::GetInt(t, v)), quoted);
    if (t->IsUint()) return Scalar(fmt::format("{}", d::GetUint(t, v)), quoted);
    switch (t->kind) {
      case xml::Kind::Bool: return Scalar(*static_cast<const bool*>(v) ? "true" : "false", quoted);
      case xml::Kind::Float32:
      case xml::Kind::Float64: {
        auto s = FormatFloat(d::GetFloat(t, v), d::Bits(t));
        if (!s) return zelc::Fail(s.error());
        return Scalar(*s, quoted);
      }
      case xml::Kind::String: {
        const std::string& s = *t->str(const_cast<void*>(v));
        if (t == xml::TypeOf<Number>()) {
          std::string_view n = s.empty() ? std::string_view("0") : std::string_view(s);
          if (!ValidNumber(n)) return zelc::Fail(fmt::format("json: invalid number literal {}", detail::Quote(s)));
          return Scalar(std::string(n), quoted);
        }
        if (quoted) {
          std::string inner;
          AppendString(inner, s, html_);
          AppendString(out, inner, html_);
        } else {
          AppendString(out, s, html_);
        }
        return zelc::Ok();
      }
      case xml::Kind::Optional: {
        const void* p = t->get(const_cast<void*>(v));
        if (p == nullptr) {
          out += "null";
          return zelc::Ok();
        }
        return Value(t->elem(), p, quoted);
      }
      case xml::Kind::Poly: {
        const xml::Any* a = t->any(const_cast<void*>(v));
        if (a->Empty()) {
          out += "null";
          return zelc::Ok();
        }
        if (on_) return Slot(a->ConcreteType(), a->Ptr());
        return Value(a->ConcreteType(), a->Ptr());
      }
      case xml::Kind::List:
        if (t->elem()->kind == xml::Kind::Uint8 && t->bytes != nullptr) {
          out += '"';
          AppendBase64(out, *t->bytes(const_cast<void*>(v)));
          out += '"';
          return zelc::Ok();
        }
        [[fallthrough]];
      case xml::Kind::Array: {
        out += '[';
        size_t n = t->len(v);
        for (size_t i = 0; i < n; ++i) {
          if (i > 0) out += ',';
          if (auto st = Value(t->elem(), t->index(const_cast<void*>(v), i)); !st) return st;
        }
        out += ']';
        return zelc::Ok();
      }
      case xml::Kind::Map: return Map(t, v);
      case xml::Kind::Record:
        if (t->isTime) return TimeValue(v);
        if (detail::IsTextHooked(t)) {
          auto s = t->hooks->marshalText(v);
          if (!s) return zelc::Fail(HookError(t, "MarshalText", s.error()));
          AppendString(out, *s, html_);
          return zelc::Ok();
        }
        if (t->isName || t->isAttr) return zelc::Fail(Unsupported(t->printed));
        return Record(t, v);
      default: return zelc::Fail(Unsupported(t->printed));
    }
  }

  // A value of concrete type t held by a polymorphic slot.
  zelc::Status Slot(const xml::Type* t, const void* v) {
    if (!on_) return Value(t, v);
    if (t->kind == xml::Kind::Optional) {
      const void* p = t->get(const_cast<void*>(v));
      if (p == nullptr) {
        out += "null";
        return zelc::Ok();
      }
      return Slot(t->elem(), p);
    }
    if (t->kind == xml::Kind::Poly) {
      const xml::Any* a = t->any(const_cast<void*>(v));
      if (a->Empty()) {
        out += "null";
        return zelc::Ok();
      }
      return Slot(a->ConcreteType(), a->Ptr());
    }
    if ((t->kind == xml::Kind::Record && !t->isTime) || t->kind == xml::Kind::Map) {
      pending_ = true;
      return t->kind == xml::Kind::Map ? Map(t, v) : Record(t, v);
    }
    std::string name = fn_ ? fn_(t) : std::string();
    if (name.empty()) return Value(t, v);
    out += "{\"";
    out += tf_;
    out += "\":\"";
    out += name;
    out += "\",\"";
    out += vf_;
    out += "\":";
    if (auto st = Value(t, v); !st) return st;
    out += '}';
    return zelc::Ok();
  }

 private:
  zelc::Status Scalar(std::string_view s, bool quoted) {
    if (quoted) out += '"';
    out += s;
    if (quoted) out += '"';
    return zelc::Ok();
  }

  static zelc::Error HookError(const xml::Type* t, std::string_view fn, const zelc::Error& cause) {
    return zelc::Error::WithCause(fmt::format("json: error calling {} for type {}: {}", fn, t->printed, cause.Text()), cause)
        .WithPayload(MarshalerError{std::string(t->printed), std::string(fn)});
  }

  zelc::Status TimeValue(const void* v) {
    auto s = static_cast<const xml::Time*>(v)->Format();
    if (!s) return zelc::Fail(HookError(xml::TypeOf<xml::Time>(), "MarshalJSON", s.error()));
    AppendString(out, *s, html_);
    return zelc::Ok();
  }

  // Opens an object, with the type member when one is due.
  bool Open(const xml::Type* t) {
    out += '{';
    bool typed = false;
    if (on_ && (pending_ || (mode_ & kEncodeAll) != 0)) {
      std::string name = fn_ ? fn_(t) : std::string();
      if (!name.empty()) {
        out += '"';
        out += tf_;
        out += "\":\"";
        out += name;
        out += '"';
        typed = true;
      }
    }
    pending_ = false;
    return typed;
  }

  zelc::Status Record(const xml::Type* t, const void* v) {
    bool comma = Open(t);
    for (const detail::Field& f : detail::CachedTypeFields(t).list) {
      const void* fv = detail::FieldValue(f, const_cast<void*>(v), false);
      if (fv == nullptr) continue;
      if (f.omitEmpty && detail::IsEmptyValue(f.type, fv)) continue;
      if (comma) out += ',';
      comma = true;
      out += html_ ? f.nameHTML : f.namePlain;
      if (auto st = Value(f.type, fv, f.quoted); !st) return st;
    }
    out += '}';
    return zelc::Ok();
  }

  zelc::Status Map(const xml::Type* t, const void* v) {
    const xml::Type* kt = t->key();
    bool textKey = kt->kind == xml::Kind::String || kt->IsInt() || kt->IsUint() || detail::IsTextHooked(kt);
    if (!textKey) return zelc::Fail(Unsupported(t->printed));
    struct Entry {
      std::string key;
      const void* val;
    };
    struct Acc {
      const xml::Type* kt;
      std::vector<Entry> entries;
      std::optional<zelc::Error> err;
    } acc{kt, {}, std::nullopt};
    t->mapEach(v, &acc, [](void* arg, const void* k, const void* val) {
      auto* a = static_cast<Acc*>(arg);
      if (a->err) return;
      std::string ks;
      if (a->kt->kind == xml::Kind::String) {
        ks = *a->kt->str(const_cast<void*>(k));
      } else if (a->kt->IsInt()) {
        ks = fmt::format("{}", d::GetInt(a->kt, k));
      } else if (a->kt->IsUint()) {
        ks = fmt::format("{}", d::GetUint(a->kt, k));
      } else {
        auto s = a->kt->hooks->marshalText(k);
        if (!s) {
          a->err = s.error();
          return;
        }
        ks = *s;
      }
      a->entries.push_back({std::move(ks), val});
    });
    if (acc.err) {
      return zelc::Fail(fmt::format("json: encoding error for type {}: {}", detail::Quote(t->printed),
                                    detail::Quote(acc.err->Text())));
    }
    std::sort(acc.entries.begin(), acc.entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    bool comma = Open(t);
    for (const Entry& e : acc.entries) {
      if (comma) out += ',';
      comma = true;
      AppendString(out, e.key, html_);
      out += ':';
      if (auto st = Value(t->elem(), e.val); !st) return st;
    }
    out += '}';
    return zelc::Ok();
  }

  bool html_;
  const std::string& tf_;
  const std::string& vf_;
  DiscriminatorEncodeMode mode_;
  const TypeToDiscriminatorFunc& fn_;
  bool on_;
  bool pending_ = false;
};

}  // namespace

Encoder::Encoder(std::string* out) : out_(out) {}
Encoder::Encoder(std::function<zelc::Status(std::string_view)> w) : w_(std::move(w)) {}

void Encoder::SetDiscriminator(std::string typeField, std::string valueField, DiscriminatorEncodeMode mode) {
  typeField_ = std::move(typeField);
  valueField_ = std::move(valueField);
  mode_ = mode;
}

zelc::Status Encoder::EncodeValue(const xml::Type* t, const void* v) {
  if (err_) return zelc::Fail(*err_);
  State s(escapeHTML_, typeField_, valueField_, mode_, typeFn_);
  zelc::Status st = xml::detail::OnLargeStack([&] {
    if (s.On() && (mode_ & kEncodeRoot) != 0) return s.Slot(t, v);
    return s.Value(t, v);
  });
  if (!st) return st;
  s.out += '\n';
  if (out_ != nullptr) {
    out_->append(s.out);
    return zelc::Ok();
  }
  if (auto w = w_(s.out); !w) {
    err_ = w.error();
    return w;
  }
  return zelc::Ok();
}

}  // namespace kalto::json
