#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "kaltolib/zyvo25/json/internal.h"
#include "kaltolib/zyvo25/xml/value.h"

namespace kalto::json::detail {

namespace {

std::vector<std::string_view> SplitComma(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(',', start);
    out.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) return out;
    start = p + 1;
  }
}

bool ValidTagName(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (std::string_view("!#$%&()*+-./:;<=>?@[]^_{|}~ ").find(static_cast<char>(c)) != std::string_view::npos) continue;
    if (c >= 0x80 || std::isalnum(c)) continue;
    return false;
  }
  return true;
}

bool HasOpt(const std::vector<std::string_view>& parts, std::string_view o) {
  return std::find(parts.begin() + 1, parts.end(), o) != parts.end();
}

const xml::Type* Deref(const xml::Type* t) {
  return t->kind == xml::Kind::Optional && t->name.empty() ? t->elem() : t;
}

bool IsStructLike(const xml::Type* t) { return t->kind == xml::Kind::Record && !t->isTime && !t->isName; }

Fields Build(const xml::Type* t) {
  struct Pending {
    const xml::Type* typ;
    std::vector<const xml::Member*> path;
    std::vector<int> index;
  };
  std::vector<Field> fields;
  std::vector<Pending> current, next{{t, {}, {}}};
  std::map<const xml::Type*, int> count, nextCount;
  std::set<const xml::Type*> visited;
  // Embedding is bounded by the record definitions; the walk stops at
  // types already seen.
  while (!next.empty()) {
    current.swap(next);
    next.clear();
    count.swap(nextCount);
    nextCount.clear();
    for (const Pending& f : current) {
      if (!visited.insert(f.typ).second) continue;
      for (size_t i = 0; i < f.typ->members.size(); ++i) {
        const xml::Member& sf = f.typ->members[i];
        const xml::Type* st = sf.type();
        if (sf.embedded) {
          if (!sf.exported && !IsStructLike(Deref(st))) continue;
        } else if (!sf.exported) {
          continue;
        }
        std::string tag = JSONTag(f.typ, sf);
        if (tag == "-") continue;
        auto parts = SplitComma(tag);
        std::string name(parts[0]);
        if (!ValidTagName(name)) name.clear();
        std::vector<const xml::Member*> path = f.path;
        path.push_back(&sf);
        std::vector<int> index = f.index;
        index.push_back(static_cast<int>(i));
        const xml::Type* ft = Deref(st);
        bool quoted = false;
        if (HasOpt(parts, "string")) {
          switch (ft->kind) {
            case xml::Kind::Record: case xml::Kind::List: case xml::Kind::Array: case xml::Kind::Map:
            case xml::Kind::Optional: case xml::Kind::Poly:
              break;
            default: quoted = true;
          }
        }
        if (!name.empty() || !sf.embedded || !IsStructLike(ft)) {
          Field fl;
          fl.tagged = !name.empty();
          fl.name = name.empty() ? std::string(sf.name) : name;
          fl.path = std::move(path);
          fl.index = std::move(index);
          fl.type = st;
          fl.omitEmpty = HasOpt(parts, "omitempty");
          fl.quoted = quoted;
          fields.push_back(fl);
          if (count[f.typ] > 1) fields.push_back(fields.back());  // annihilated by the duplicate below
          continue;
        }
        if (++nextCount[ft] == 1) next.push_back({ft, std::move(path), std::move(index)});
      }
    }
  }
  std::stable_sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) {
    if (a.name != b.name) return a.name < b.name;
    if (a.index.size() != b.index.size()) return a.index.size() < b.index.size();
    if (a.tagged != b.tagged) return a.tagged;
    return a.index < b.index;
  });
  std::vector<Field> out;
  for (size_t i = 0; i < fields.size();) {
    size_t j = i + 1;
    while (j < fields.size() && fields[j].name == fields[i].name) ++j;
    // The shallowest wins; at equal depth a tagged one; else none.
    size_t depth = fields[i].index.size();
    size_t k = i + 1;
    while (k < j && fields[k].index.size() == depth) ++k;
    if (k - i == 1) {
      out.push_back(fields[i]);
    } else if (fields[i].tagged && !fields[i + 1].tagged) {
      out.push_back(fields[i]);
    }
    i = j;
  }
  std::sort(out.begin(), out.end(), [](const Field& a, const Field& b) { return a.index < b.index; });
  Fields r;
  for (Field& f : out) {
    f.nameHTML.clear();
    AppendString(f.nameHTML, f.name, true);
    f.nameHTML += ':';
    AppendString(f.namePlain, f.name, false);
    f.namePlain += ':';
  }
  r.list = std::move(out);
  for (size_t i = 0; i < r.list.size(); ++i) r.exact.emplace(r.list[i].name, i);
  return r;
}

}  // namespace

std::string JSONTag(const xml::Type* rec, const xml::Member& m) {
  const xml::Type* mt = m.type();
  if (mt->isName) return "-";
  std::string_view tag = m.tag;
  if (tag == "-") return "-";
  if (size_t sp = tag.find(' '); sp != std::string_view::npos) tag = tag.substr(sp + 1);
  auto parts = SplitComma(tag);
  std::string name(parts[0]);
  if (m.name == "This" && name == "_this") return "-";
  if (HasOpt(parts, "innerxml") || HasOpt(parts, "comment")) return "-";
  if (HasOpt(parts, "chardata") || HasOpt(parts, "cdata")) name = "value";
  if (rec->name.starts_with("ArrayOf") && rec->members.size() == 1 && mt->kind == xml::Kind::List) name = "_value";
  if (m.embedded) name.clear();
  if (HasOpt(parts, "omitempty")) name += ",omitempty";
  if (HasOpt(parts, "string")) name += ",string";
  return name;
}

const Fields& CachedTypeFields(const xml::Type* t) {
  static std::mutex mu;
  static std::unordered_map<const xml::Type*, std::unique_ptr<const Fields>> cache;
  {
    std::lock_guard l(mu);
    if (auto it = cache.find(t); it != cache.end()) return *it->second;
  }
  auto built = std::make_unique<const Fields>(Build(t));
  std::lock_guard l(mu);
  auto [it, inserted] = cache.emplace(t, std::move(built));  // the first stored is kept
  return *it->second;
}

void* FieldValue(const Field& f, void* rec, bool init) {
  void* v = rec;
  for (size_t i = 0; i + 1 < f.path.size(); ++i) {
    const xml::Member* m = f.path[i];
    v = m->addr(v);
    const xml::Type* mt = m->type();
    if (mt->kind == xml::Kind::Optional) {
      void* inner = mt->get(v);
      if (inner == nullptr) {
        if (!init) return nullptr;
        inner = mt->ensure(v);
      }
      v = inner;
    }
  }
  return f.path.back()->addr(v);
}

bool IsEmptyValue(const xml::Type* t, const void* v) {
  namespace d = xml::detail;
  if (t->IsInt()) return d::GetInt(t, v) == 0;
  if (t->IsUint()) return d::GetUint(t, v) == 0;
  switch (t->kind) {
    case xml::Kind::Bool: return !*static_cast<const bool*>(v);
    case xml::Kind::Float32:
    case xml::Kind::Float64: return d::GetFloat(t, v) == 0;
    case xml::Kind::String: return t->str(const_cast<void*>(v))->empty();
    case xml::Kind::List:
    case xml::Kind::Array:
    case xml::Kind::Map: return t->len(v) == 0;
    case xml::Kind::Optional: return t->get(const_cast<void*>(v)) == nullptr;
    case xml::Kind::Poly: return t->any(const_cast<void*>(v))->Empty();
    default: return false;
  }
}

bool IsZero(const xml::Type* t, const void* v) {
  if (t->kind == xml::Kind::Record) {
    if (t->isTime) {
      const auto* tm = static_cast<const xml::Time*>(v);
      return tm->sec == 0 && tm->nsec == 0;
    }
    for (const xml::Member& m : t->members) {
      if (!IsZero(m.type(), m.addr(const_cast<void*>(v)))) return false;
    }
    return true;
  }
  if (t->kind == xml::Kind::Array) {
    for (size_t i = 0; i < t->arrayLen; ++i) {
      if (!IsZero(t->elem(), t->index(const_cast<void*>(v), i))) return false;
    }
    return true;
  }
  return IsEmptyValue(t, v);
}

void AppendString(std::string& out, std::string_view s, bool escapeHTML) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && !(escapeHTML && (c == '<' || c == '>' || c == '&'))) {
        out += static_cast<char>(c);
      } else {
        switch (c) {
          case '"': out += "\\\""; break;
          case '\\': out += "\\\\"; break;
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          case '\t': out += "\\t"; break;
          default:
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        }
      }
      ++i;
      continue;
    }
    // One UTF-8 sequence; an invalid byte becomes U+FFFD.
    size_t n = 0;
    uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
    bool ok = n != 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok) {
      if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
          (cp >= 0xD800 && cp <= 0xDFFF)) {
        ok = false;
      }
    }
    if (!ok) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

std::string_view KindName(const xml::Type* t) {
  switch (t->kind) {
    case xml::Kind::Bool: return "bool";
    case xml::Kind::Int8: return "int8";
    case xml::Kind::Int16: return "int16";
    case xml::Kind::Int32: return "int32";
    case xml::Kind::Int64: return "int64";
    case xml::Kind::Int: return "int";
    case xml::Kind::Uint8: return "uint8";
    case xml::Kind::Uint16: return "uint16";
    case xml::Kind::Uint32: return "uint32";
    case xml::Kind::Uint64: return "uint64";
    case xml::Kind::Uint: return "uint";
    case xml::Kind::Uintptr: return "uintptr";
    case xml::Kind::Float32: return "float32";
    case xml::Kind::Float64: return "float64";
    case xml::Kind::Array: return "array";
    case xml::Kind::List: return "slice";
    case xml::Kind::String: return "string";
    case xml::Kind::Record: return "struct";
    case xml::Kind::Optional: return "ptr";
    case xml::Kind::Poly: return "interface";
    case xml::Kind::Map: return "map";
  }
  return "invalid";
}

bool IsTextHooked(const xml::Type* t) {
  return t->hooks != nullptr && t->hooks->marshalText != nullptr && !t->isTime;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Folds one character at i to a code point of its class.
  auto next = [](std::string_view s, size_t& i) -> uint32_t {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      return static_cast<uint32_t>(std::tolower(c));
    }
    if (s.substr(i, 3) == "\xE2\x84\xAA") {  // Kelvin sign
      i += 3;
      return 'k';
    }
    if (s.substr(i, 2) == "\xC5\xBF") {  // long s
      i += 2;
      return 's';
    }
    ++i;
    return 0x100 + c;
  };
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (next(a, i) != next(b, j)) return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace kalto::json::detail
