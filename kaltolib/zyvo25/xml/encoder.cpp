/*
 * Writes typed values as XML, guided by their Type descriptions. MarshalValue resolves a value to
 * its concrete type, chooses the element name, gathers attributes and then writes start tag,
 * content and end tag, with MarshalStruct calling back into it for nested fields. WriteStart and
 * WriteEnd share the stack tags_, which enforces matching tags, and the prefix tables, whose
 * entries live as long as the element that declared them. Output goes through Write, either
 * straight into a string or into a buffer passed on to a sink. A failed write is kept in err_,
 * silences later writes and is reported by CachedWriteError and Flush.
 */
#include "kaltolib/zyvo25/xml/encoder.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "kaltolib/zyvo25/xml/large_stack.h"
#include "kaltolib/zyvo25/xml/typeinfo.h"
#include "kaltolib/zyvo25/xml/utf8.h"
#include "kaltolib/zyvo25/xml/value.h"

namespace kalto::xml {

namespace {

// Fill level at which Write hands the buffer to the sink. It is a threshold and not a limit: one
// large Write can make a bigger block.
constexpr size_t kBufSize = 4096;

// Linear search through a small list of pairs. The pointer returned refers into the vector, so it
// is valid only until the vector is next changed; null means the key is absent.
const std::string* FindIn(const std::vector<std::pair<std::string, std::string>>& m, std::string_view k) {
  for (const auto& [a, b] : m) {
    if (a == k) return &b;
  }
  return nullptr;
}

// Removes the first entry with this key and does nothing when there is none.
void EraseIn(std::vector<std::pair<std::string, std::string>>& m, std::string_view k) {
  for (size_t i = 0; i < m.size(); ++i) {
    if (m[i].first == k) {
      m.erase(m.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

// Folds only A to Z, which is enough for the one use here, the comparison with "xml".
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Looks through optional references and polymorphic values down to the
// concrete value; false when one of them is absent.
bool Concrete(const Type*& t, const void*& v) {
  while (true) {
    if (t->kind == Kind::Optional) {
      void* p = t->get(const_cast<void*>(v));
      if (p == nullptr) return false;
      v = p;
      t = t->elem();
    } else if (t->kind == Kind::Poly) {
      const Any* a = t->any(const_cast<void*>(v));
      if (a->Empty()) return false;
      t = a->ConcreteType();
      v = a->Ptr();
    } else {
      return true;
    }
  }
}

// Decides what omit-empty drops. A reference is empty only when it is null, so one that points to
// 0 counts as a value. Records fall under default and are never empty.
bool IsEmptyValue(const Type* t, const void* v) {
  switch (t->kind) {
    case Kind::Bool: return !*static_cast<const bool*>(v);
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64:
    case Kind::Int: return detail::GetInt(t, v) == 0;
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint32:
    case Kind::Uint64:
    case Kind::Uint:
    case Kind::Uintptr: return detail::GetUint(t, v) == 0;
    case Kind::Float32:
    case Kind::Float64: return detail::GetFloat(t, v) == 0;
    case Kind::String: return t->str(const_cast<void*>(v))->empty();
    case Kind::List:
    case Kind::Array: return t->len(v) == 0;
    case Kind::Optional: return t->get(const_cast<void*>(v)) == nullptr;
    case Kind::Poly: return t->any(const_cast<void*>(v))->Empty();
    default: return false;
  }
}

// Used in error messages. A hook that belongs to the reference type is printed as "(*T)" instead
// of "T".
std::string HookTypeName(const Type* t) {
  if (t->hooks != nullptr && t->hooks->onRef) return "(*" + std::string(t->printed) + ")";
  return std::string(t->printed);
}

// The bytes of a byte list or byte array.
std::string_view ByteView(const Type* t, const void* v) {
  if (t->kind == Kind::List) {
    const auto* b = t->bytes(const_cast<void*>(v));
    return std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
  }
  return std::string_view(static_cast<const char*>(v), t->arrayLen);
}

}  // namespace

namespace detail {

// Takes the shortest digits that read back to the same value and lays them out by exponent: from
// -4 to 5 as a plain decimal, otherwise in exponent form. 1234.5 is printed as "1.2345e+03",
// giving digits "12345" and exponent 3, and comes out as "1234.5".
std::string FormatFloat(double v, int bits) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // A 32-bit value has to be converted as float. As a double, 0.1f would need many more digits to
  // be exact.
  std::to_chars_result r = bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                                                      std::chars_format::scientific)
                                      : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  bool neg = false;
  if (!s.empty() && s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  // from_chars accepts a minus sign but no plus sign, so a plus is stepped over and a minus is
  // left for it to read.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  std::string out = neg ? "-" : "";
  // 100000 has exponent 5 and stays "100000", while 1000000 has exponent 6 and becomes "1e+06".
  // The exponent has at least two digits.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += fmt::format("e{}{:02}", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    return out;
  }
  // The zeros after the point number one less than the size of the exponent: 0.00012 has exponent
  // -4 and digits "12", so three zeros go in between.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    // Here the digits end at or before the decimal point, so zeros fill the gap and no point is
    // written. For 1200, digits "12" and exponent 3 need 4 - 2 = 2 zeros.
    out += digits;
  } else if (static_cast<int>(digits.size()) <= exp + 1) {
    out += digits;
    out.append(static_cast<size_t>(exp + 1) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(exp + 1));
    out += '.';
    out.append(digits, static_cast<size_t>(exp + 1));
  }
  return out;
}

}  // namespace detail

// Writes straight into the caller's string, which has to outlive the encoder. The buffer stays
// unused and Flush has nothing to pass on.
Encoder::Encoder(std::string* out) : dst_(out) {}

Encoder::Encoder(std::function<zelc::Status(std::string_view)> sink) : sink_(std::move(sink)) {
  buf_.reserve(kBufSize);
}

// Returns nothing, so that callers can chain writes without checking each one. The first failure
// is kept in err_ and later text is dropped; whoever needs to know asks CachedWriteError or Flush.
// Writing after Close records an error of its own, unless an earlier one is already there.
void Encoder::Write(std::string_view s) {
  if (closed_ && !err_) err_ = zelc::Error("use of closed Encoder");
  if (err_) return;
  if (dst_ != nullptr) {
    dst_->append(s);
    return;
  }
  buf_.append(s);
  if (buf_.size() >= kBufSize) {
    if (auto st = sink_(buf_); !st) err_ = st.error();
    buf_.clear();
  }
}

zelc::Status Encoder::Flush() {
  if (err_) return zelc::Fail(*err_);
  if (dst_ == nullptr && !buf_.empty()) {
    auto st = sink_(buf_);
    // The buffer is emptied whether or not the sink succeeded, so a block is not offered twice.
    buf_.clear();
    if (!st) {
      err_ = st.error();
      return st;
    }
  }
  return zelc::Ok();
}

zelc::Status Encoder::Close() {
  if (closed_) return zelc::Ok();
  // Set before flushing, so a second Close returns Ok without doing anything, even if the first
  // one failed. Unclosed tags are reported after the pending output has been passed on.
  closed_ = true;
  if (auto st = Flush(); !st) return st;
  if (!tags_.empty()) return zelc::Fail(fmt::format("unclosed tag <{}>", tags_.back().Local));
  return zelc::Ok();
}

zelc::Status Encoder::CachedWriteError() const {
  if (err_) return zelc::Fail(*err_);
  return zelc::Ok();
}

zelc::Status Encoder::EncodeValue(const Type* t, const void* v) {
  // MarshalValue calls itself for nested values, so its depth follows the data; the whole walk is
  // run through OnLargeStack for that reason. On failure the function returns before Flush.
  if (auto st = detail::OnLargeStack([&] { return MarshalValue(t, v, nullptr, nullptr); }); !st) return st;
  return Flush();
}

zelc::Status Encoder::EncodeValueElement(const Type* t, const void* v, const StartElement& start) {
  if (auto st = detail::OnLargeStack([&] { return MarshalValue(t, v, nullptr, &start); }); !st) return st;
  return Flush();
}

// Copies unchanged stretches in one piece and interrupts them only where a character needs
// replacing. last marks the start of the stretch not yet written: for "a<b" it writes "a", "&lt;"
// and then "b". Characters that XML does not allow become U+FFFD instead of causing an error.
void Encoder::EscapeString(std::string_view s) {
  size_t last = 0;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    const char* esc;
    size_t width = 1;
    if (c < 0x80) {
      switch (c) {
        case '"': esc = "&#34;"; break;
        case '\'': esc = "&#39;"; break;
        case '&': esc = "&amp;"; break;
        case '<': esc = "&lt;"; break;
        case '>': esc = "&gt;"; break;
        // Tab, newline and carriage return are written as references because a parser normalizes
        // the raw characters in attribute values, and carriage returns in text too. The same
        // routine serves both places.
        case '\t': esc = "&#x9;"; break;
        case '\n': esc = "&#xA;"; break;
        case '\r': esc = "&#xD;"; break;
        default:
          if (c >= 0x20) {
            ++i;
            continue;
          }
          esc = "\xEF\xBF\xBD";
      }
    } else {
      uint32_t r = DecodeRune(s, i, width);
      // A width of 1 tells a broken byte from a real U+FFFD in the input, which takes three bytes
      // and is copied as it stands. After a broken byte, decoding resumes at the very next one.
      if ((r == kRuneError && width == 1) || !InCharacterRange(r)) {
        esc = "\xEF\xBF\xBD";
      } else {
        i += width;
        continue;
      }
    }
    Write(s.substr(last, i - last));
    Write(esc);
    i += width;
    last = i;
  }
  Write(s.substr(last));
}

void Encoder::EmitCDATA(std::string_view s) {
  if (s.empty()) return;
  Write("<![CDATA[");
  while (true) {
    size_t p = s.find("]]>");
    if (p == std::string_view::npos) break;
    Write(s.substr(0, p));
    // A section cannot contain "]]>", so the sequence is spread over two: "a]]>b" becomes
    // "<![CDATA[a]]]]><![CDATA[>b]]>", which reads back as the same text.
    Write("]]]]><![CDATA[>");
    s = s.substr(p + 3);
  }
  Write(s);
  Write("]]>");
}

// Returns the prefix for an attribute name space and, if there is none in scope, writes the
// declaration right into the open start tag. It may therefore be called only between attributes,
// and before the attribute's own name is written. The declaration ends in a space, so that the
// attribute can follow directly.
std::string Encoder::CreateAttrPrefix(const std::string& url) {
  if (const std::string* p = FindIn(attrPrefix_, url); p != nullptr && !p->empty()) return *p;
  // The xml prefix is bound by the standard and needs no declaration.
  if (url == kXMLNamespace) return "xml";
  std::string prefix = url;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  // Proposes the last path segment as a readable prefix: "x/b/" gives "b". A name such as "urn:x"
  // has no slash and contains a colon, so it falls back to "_". The fallback also guarantees that
  // a prefix is never empty, which PopPrefix depends on.
  if (size_t i = prefix.rfind('/'); i != std::string::npos) prefix = prefix.substr(i + 1);
  if (prefix.empty() || !IsXMLName(prefix) || prefix.find(':') != std::string::npos) prefix.assign(1, '_');
  // Names starting with "xml" in any letter case are reserved, so "xmlfoo" is changed to
  // "_xmlfoo".
  if (prefix.size() >= 3 && EqualFoldASCII(prefix.substr(0, 3), "xml")) prefix.insert(prefix.begin(), '_');
  // The prefix is already bound to another name space in an open element. A counter is appended
  // until the name is free, and seq_ keeps its value between calls, so later searches do not start
  // over.
  if (const std::string* u = FindIn(attrNS_, prefix); u != nullptr && !u->empty()) {
    for (++seq_;; ++seq_) {
      std::string id = prefix + "_" + std::to_string(seq_);
      const std::string* taken = FindIn(attrNS_, id);
      if (taken == nullptr || taken->empty()) {
        prefix = id;
        break;
      }
    }
  }
  attrPrefix_.emplace_back(url, prefix);
  attrNS_.emplace_back(prefix, url);
  Write("xmlns:");
  Write(prefix);
  Write("=\"");
  EscapeString(url);
  Write("\" ");
  prefixes_.push_back(prefix);
  return prefix;
}

// Undoes the declarations of the element just closed. WriteStart pushes one empty string per
// element as a marker, and popping stops at that marker, leaving the prefixes of outer elements in
// force.
void Encoder::PopPrefix() {
  while (!prefixes_.empty()) {
    std::string prefix = std::move(prefixes_.back());
    prefixes_.pop_back();
    if (prefix.empty()) break;
    // The name space has to be looked up before the prefix entry goes, since it is the key for the
    // other table.
    if (const std::string* url = FindIn(attrNS_, prefix)) {
      std::string u = *url;
      EraseIn(attrPrefix_, u);
    }
    EraseIn(attrNS_, prefix);
  }
}

zelc::Status Encoder::WriteStart(const StartElement& start) {
  if (start.Name.Local.empty()) return zelc::Fail("xml: start tag with no name");
  // The tag and its prefix marker are pushed as a pair, and WriteEnd takes both away again. The
  // marker has to be in place before the attributes are written, because CreateAttrPrefix adds its
  // prefixes above it.
  tags_.push_back(start.Name);
  prefixes_.emplace_back();
  WriteByte('<');
  Write(start.Name.Local);
  // The element's own name space is declared as the default one, so element names themselves carry
  // no prefix.
  if (!start.Name.Space.empty()) {
    Write(" xmlns=\"");
    EscapeString(start.Name.Space);
    WriteByte('"');
  }
  for (const Attr& a : start.Attr) {
    if (a.Name.Local.empty()) continue;
    WriteByte(' ');
    if (!a.Name.Space.empty()) {
      // The argument is evaluated first, so a new declaration is written ahead of the prefix.
      // Attribute t in space "x/b" gives xmlns:b="x/b" b:t="...".
      Write(CreateAttrPrefix(a.Name.Space));
      WriteByte(':');
    }
    Write(a.Name.Local);
    Write("=\"");
    EscapeString(a.Value);
    WriteByte('"');
  }
  WriteByte('>');
  return zelc::Ok();
}

zelc::Status Encoder::WriteEnd(const Name& name) {
  if (name.Local.empty()) return zelc::Fail("xml: end tag with no name");
  // An empty name on top is the barrier that MarshalInterface puts there. It keeps a hook from
  // closing an element it did not open.
  if (tags_.empty() || tags_.back().Local.empty()) {
    return zelc::Fail(fmt::format("xml: end tag </{}> without start tag", name.Local));
  }
  const Name& top = tags_.back();
  // The checks come before anything is written or popped, so a refused end tag leaves output and
  // stack as they were.
  if (top != name) {
    if (top.Local != name.Local) {
      return zelc::Fail(fmt::format("xml: end tag </{}> does not match start tag <{}>", name.Local, top.Local));
    }
    return zelc::Fail(fmt::format("xml: end tag </{}> in namespace {} does not match start tag <{}> in namespace {}",
                                  name.Local, name.Space, top.Local, top.Space));
  }
  tags_.pop_back();
  Write("</");
  Write(name.Local);
  WriteByte('>');
  PopPrefix();
  return zelc::Ok();
}

namespace {

// Types for which TypeToString knows no name are an error here, since a type attribute cannot be
// written without one.
zelc::Result<std::string> TypeAttr(const Type* t) {
  std::string_view name = TypeToString(t);
  if (name.empty()) return zelc::Fail(fmt::format("xml: don't know what to do for type: {}", t->printed));
  return std::string(name);
}

}  // namespace

// Builds the start tag for types with hooks. A template wins over the field's name, and that over
// the type's name. The result may still have an empty name, which WriteStart refuses.
zelc::Result<StartElement> Encoder::DefaultStart(const Type* t, const FieldInfo* finfo, const StartElement* tmpl) {
  StartElement start;
  if (tmpl != nullptr) {
    start.Name = tmpl->Name;
    start.Attr = tmpl->Attr;
  } else if (finfo != nullptr && !finfo->name.empty()) {
    start.Name.Local = finfo->name;
    start.Name.Space = finfo->xmlns;
  } else {
    start.Name.Local = std::string(t->name);
  }
  if (finfo != nullptr && (finfo->flags & fTypeAttr) != 0) {
    auto name = TypeAttr(t);
    if (!name) return zelc::Fail(name.error());
    start.Attr.push_back(Attr{Name{std::string(kXSINamespace), "type"}, std::move(*name)});
  }
  return start;
}

zelc::Status Encoder::MarshalInterface(const Type* t, const void* v, const StartElement& start) {
  // The empty name separates the hook's elements from those already open. n is taken after the
  // push, so a larger stack afterwards means that the hook left an element open, and the top names
  // it.
  tags_.push_back(Name{});
  size_t n = tags_.size();
  if (auto st = t->hooks->marshalXML(v, *this, start); !st) return st;
  if (tags_.size() > n) {
    return zelc::Fail(
        fmt::format("xml: {}.MarshalXML wrote invalid XML: <{}> not closed", HookTypeName(t), tags_.back().Local));
  }
  tags_.pop_back();
  return zelc::Ok();
}

zelc::Status Encoder::MarshalTextInterface(const Type* t, const void* v, const StartElement& start) {
  if (auto st = WriteStart(start); !st) return st;
  auto text = t->hooks->marshalText(v);
  if (!text) return zelc::Fail(text.error());
  EscapeString(*text);
  return WriteEnd(start.Name);
}

// Writes the text of a value without any tags. escape is false when the text becomes an attribute
// value, because WriteStart escapes it later and characters would otherwise be escaped twice.
// Integers bypass the choice, as digits and a minus sign need no escaping.
zelc::Status Encoder::MarshalSimple(const Type* t, const void* v, bool escape) {
  auto out = [&](std::string_view s) {
    if (escape) {
      EscapeString(s);
    } else {
      Write(s);
    }
  };
  char buf[32];
  switch (t->kind) {
    case Kind::Bool:
      out(*static_cast<const bool*>(v) ? "true" : "false");
      return zelc::Ok();
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64:
    case Kind::Int: {
      auto r = std::to_chars(buf, buf + sizeof buf, detail::GetInt(t, v));
      Write(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
      return zelc::Ok();
    }
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint32:
    case Kind::Uint64:
    case Kind::Uint:
    case Kind::Uintptr: {
      auto r = std::to_chars(buf, buf + sizeof buf, detail::GetUint(t, v));
      Write(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
      return zelc::Ok();
    }
    case Kind::Float32:
    case Kind::Float64:
      out(detail::FormatFloat(detail::GetFloat(t, v), detail::Bits(t)));
      return zelc::Ok();
    case Kind::String:
      out(*t->str(const_cast<void*>(v)));
      return zelc::Ok();
    case Kind::List:
    case Kind::Array:
      // Byte lists and byte arrays are written as text. Other lists and arrays end in the
      // unsupported type error below.
      if (t->elem()->kind == Kind::Uint8) {
        out(ByteView(t, v));
        return zelc::Ok();
      }
      break;
    default:
      break;
  }
  return zelc::Fail(MakeUnsupportedTypeError(t));
}

// Adds to start.Attr and writes nothing itself. Hooks are tried first, the attribute hook before
// the text hook, and plain conversion comes last. A null reference or an empty polymorphic value
// adds no attribute and is no error.
zelc::Status Encoder::MarshalAttr(StartElement& start, const Name& name, const Type* t, const void* v) {
  const Type* ht = t;
  const void* hv = v;
  if (t->kind == Kind::Optional) {
    // The hooks of a type serve references to it as well.
    hv = t->get(const_cast<void*>(v));
    if (hv == nullptr) return zelc::Ok();
    ht = t->elem();
  }
  if (ht->hooks != nullptr && ht->hooks->marshalXMLAttr != nullptr) {
    auto a = ht->hooks->marshalXMLAttr(hv, name);
    if (!a) return zelc::Fail(a.error());
    // A hook can suppress its attribute by returning an empty name.
    if (!a->Name.Local.empty()) start.Attr.push_back(std::move(*a));
    return zelc::Ok();
  }
  if (ht->hooks != nullptr && ht->hooks->marshalText != nullptr) {
    auto text = ht->hooks->marshalText(hv);
    if (!text) return zelc::Fail(text.error());
    start.Attr.push_back(Attr{name, std::move(*text)});
    return zelc::Ok();
  }
  if (t->kind == Kind::Optional) {
    t = ht;
    v = hv;
  } else if (t->kind == Kind::Poly) {
    const Any* a = t->any(const_cast<void*>(v));
    if (a->Empty()) return zelc::Ok();
    t = a->ConcreteType();
    v = a->Ptr();
  }
  // Each item becomes an attribute of its own under the same name, through a recursive call. Byte
  // lists are exempt and give a single value.
  if (t->kind == Kind::List && t->elem()->kind != Kind::Uint8) {
    size_t n = t->len(v);
    for (size_t i = 0; i < n; ++i) {
      if (auto st = MarshalAttr(start, name, t->elem(), t->index(const_cast<void*>(v), i)); !st) return st;
    }
    return zelc::Ok();
  }
  // A value that is itself an Attr brings its own name along, and the name passed in is ignored.
  if (t->isAttr) {
    start.Attr.push_back(*static_cast<const Attr*>(v));
    return zelc::Ok();
  }
  std::string text;
  {
    // A temporary encoder collects the text directly in a string, so it needs no Flush.
    Encoder tmp(&text);
    if (auto st = tmp.MarshalSimple(t, v, false); !st) return st;
  }
  start.Attr.push_back(Attr{name, std::move(text)});
  return zelc::Ok();
}

zelc::Status Encoder::MarshalValue(const Type* t, const void* v, const FieldInfo* finfo, const StartElement* tmpl) {
  if (tmpl != nullptr && tmpl->Name.Local.empty()) {
    return zelc::Fail("xml: EncodeElement of StartElement with missing name");
  }
  if (v == nullptr) return zelc::Ok();
  // Emptiness is tested before references are followed. A reference to 0 is therefore written even
  // with omit-empty; after Concrete it would look like a plain 0 and be dropped.
  if (finfo != nullptr && (finfo->flags & fOmitEmpty) != 0 && IsEmptyValue(t, v)) return zelc::Ok();
  if (!Concrete(t, v)) return zelc::Ok();

  // Hooks come before any look at the structure, so they also replace the usual treatment of lists
  // and records. The XML hook wins when both exist.
  if (t->hooks != nullptr && (t->hooks->marshalXML != nullptr || t->hooks->marshalText != nullptr)) {
    auto start = DefaultStart(t, finfo, tmpl);
    if (!start) return zelc::Fail(start.error());
    if (t->hooks->marshalXML != nullptr) return MarshalInterface(t, v, std::move(*start));
    return MarshalTextInterface(t, v, std::move(*start));
  }
  // A list has no element around it; each item is written as its own element with the same name.
  // Omit-empty is passed on as well, so for the list 0, 5 only 5 is written.
  if ((t->kind == Kind::List || t->kind == Kind::Array) && t->elem()->kind != Kind::Uint8) {
    size_t n = t->len(v);
    const Type* et = t->elem();
    for (size_t i = 0; i < n; ++i) {
      if (auto st = MarshalValue(et, t->index(const_cast<void*>(v), i), finfo, tmpl); !st) return st;
    }
    return zelc::Ok();
  }
  auto ti = GetTypeInfo(t);
  if (!ti) return zelc::Fail(ti.error());
  const TypeInfo& tinfo = **ti;

  StartElement start;
  // The name is taken from the first source that has one: the template, the name given in the
  // type's xmlname entry, the Name stored in that field, the field that holds this value, and last
  // the type's own name.
  if (tmpl != nullptr) {
    start.Name = tmpl->Name;
    start.Attr = tmpl->Attr;
  } else if (tinfo.xmlname) {
    if (!tinfo.xmlname->name.empty()) {
      start.Name.Space = tinfo.xmlname->xmlns;
      start.Name.Local = tinfo.xmlname->name;
    } else if (tinfo.xmlname->type->isName) {
      const void* fv = tinfo.xmlname->Value(t, const_cast<void*>(v), false);
      if (fv != nullptr) {
        const Name& n = *static_cast<const Name*>(fv);
        if (!n.Local.empty()) start.Name = n;
      }
    }
  }
  if (start.Name.Local.empty() && finfo != nullptr) {
    start.Name.Space = finfo->xmlns;
    start.Name.Local = finfo->name;
  }
  if (start.Name.Local.empty()) {
    std::string_view name = t->name;
    // Cuts off type arguments, whose brackets cannot stand in an element name: "Pair[int]" becomes
    // "Pair".
    if (size_t i = name.find('['); i != std::string_view::npos) name = name.substr(0, i);
    if (name.empty()) return zelc::Fail(MakeUnsupportedTypeError(t));
    start.Name.Local = std::string(name);
  }

  // Attributes have to be complete before WriteStart, which closes the start tag, so the fields
  // are walked once for them here and a second time for the content in MarshalStruct.
  for (const FieldInfo& f : tinfo.fields) {
    if ((f.flags & fAttr) == 0) continue;
    const void* fv = f.Value(t, const_cast<void*>(v), false);
    if (fv == nullptr) continue;
    if ((f.flags & fOmitEmpty) != 0 && IsEmptyValue(f.type, fv)) continue;
    if (f.type->kind == Kind::Poly && f.type->any(const_cast<void*>(fv))->Empty()) continue;
    if (auto st = MarshalAttr(start, Name{f.xmlns, f.name}, f.type, fv); !st) return st;
  }
  if (finfo != nullptr && (finfo->flags & fTypeAttr) != 0) {
    auto name = TypeAttr(t);
    if (!name) return zelc::Fail(name.error());
    start.Attr.push_back(Attr{Name{std::string(kXSINamespace), "type"}, std::move(*name)});
  }
  // Inside a parent with a name space, an element without one would inherit the parent's default.
  // An empty xmlns cancels it. tags_.back() is still the parent here, because WriteStart has not
  // pushed this element yet.
  if (tinfo.xmlname && start.Name.Space.empty() && tinfo.xmlname->xmlns.empty() && tinfo.xmlname->name.empty() &&
      !tags_.empty() && !tags_.back().Space.empty()) {
    start.Attr.push_back(Attr{Name{"", "xmlns"}, ""});
  }
  if (auto st = WriteStart(start); !st) return st;
  if (t->kind == Kind::Record) {
    if (auto st = MarshalStruct(tinfo, t, v); !st) return st;
  } else {
    if (auto st = MarshalSimple(t, v, true); !st) return st;
  }
  if (auto st = WriteEnd(start.Name); !st) return st;
  // Tag functions report misuse but no failed writes, so the remembered error is fetched here and
  // ends the walk.
  return CachedWriteError();
}

// Writes the content of a record field by field in the order of tinfo.fields. In the switch,
// continue means that the field is finished, while break leads on to MarshalValue below, which
// writes it as an element.
zelc::Status Encoder::MarshalStruct(const TypeInfo& tinfo, const Type* t, const void* v) {
  // The views refer to the parent names stored in tinfo, which stays in place for the whole call.
  std::vector<std::string_view> stack;  // open parent elements
  // Closes open parents down to the part shared with the next field, innermost first. With "a",
  // "b" open and the path "a", "c" wanted, it closes "b" and keeps "a"; the element case then
  // opens "c". Neighbouring fields with a common path thus share one set of parents.
  auto trim = [&](const std::vector<std::string>& parents) -> zelc::Status {
    size_t split = 0;
    while (split < parents.size() && split < stack.size() && parents[split] == stack[split]) ++split;
    for (size_t i = stack.size(); i-- > split;) {
      if (auto st = WriteEnd(Name{"", std::string(stack[i])}); !st) return st;
    }
    stack.resize(split);
    return zelc::Ok();
  };
  static const std::vector<std::string> kNone;

  for (const FieldInfo& f : tinfo.fields) {
    if ((f.flags & fAttr) != 0) continue;
    const void* fv = f.Value(t, const_cast<void*>(v), false);
    if (fv == nullptr) continue;
    const Type* ft = f.type;
    switch (f.flags & fMode) {
      case fCDATA:
      case fCharData: {
        bool cdata = (f.flags & fMode) == fCDATA;
        auto emit = [&](std::string_view s) {
          if (cdata) {
            EmitCDATA(s);
          } else {
            EscapeString(s);
          }
        };
        // Text belongs directly to the record's element, so parents opened for earlier fields are
        // closed first.
        if (auto st = trim(kNone); !st) return st;
        const Type* ht = ft;
        const void* hv = fv;
        // A text hook on the referenced type is looked for before the reference is unwrapped. Null
        // skips the field without calling the hook.
        if (ht->kind == Kind::Optional && ht->elem()->hooks != nullptr && ht->elem()->hooks->marshalText != nullptr) {
          hv = ht->get(const_cast<void*>(fv));
          ht = ht->elem();
          if (hv == nullptr) continue;
        }
        if (ht->hooks != nullptr && ht->hooks->marshalText != nullptr) {
          auto text = ht->hooks->marshalText(hv);
          if (!text) return zelc::Fail(text.error());
          emit(*text);
          continue;
        }
        while (ft->kind == Kind::Optional) {
          fv = ft->get(const_cast<void*>(fv));
          if (fv == nullptr) break;
          ft = ft->elem();
        }
        if (fv == nullptr) continue;
        char buf[32];
        if (ft->IsInt()) {
          auto r = std::to_chars(buf, buf + sizeof buf, detail::GetInt(ft, fv));
          emit(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
        } else if (ft->IsUint()) {
          auto r = std::to_chars(buf, buf + sizeof buf, detail::GetUint(ft, fv));
          emit(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
        } else if (ft->IsFloat()) {
          emit(detail::FormatFloat(detail::GetFloat(ft, fv), detail::Bits(ft)));
        } else if (ft->kind == Kind::Bool) {
          emit(*static_cast<const bool*>(fv) ? "true" : "false");
        } else if (ft->kind == Kind::String) {
          emit(*ft->str(const_cast<void*>(fv)));
        } else if (ft->plainBytes) {
          emit(ByteView(ft, fv));
        }
        continue;
      }
      case fComment: {
        if (auto st = trim(kNone); !st) return st;
        while (ft->kind == Kind::Optional) {
          fv = ft->get(const_cast<void*>(fv));
          if (fv == nullptr) break;
          ft = ft->elem();
        }
        // A null reference also ends up here and counts as a bad type, unlike in the other modes.
        // An empty comment text is skipped instead.
        bool ok = fv != nullptr && (ft->kind == Kind::String || ft->IsByteList());
        if (!ok) return zelc::Fail(fmt::format("xml: bad type for comment field of {}", t->printed));
        std::string_view s = ft->kind == Kind::String ? std::string_view(*ft->str(const_cast<void*>(fv)))
                                                      : ByteView(ft, fv);
        if (s.empty()) continue;
        Write("<!--");
        if (s.find("--") != std::string_view::npos) {
          return zelc::Fail("xml: comments must not contain \"--\"");
        }
        Write(s);
        // "--" may not occur in a comment, so a text ending in "-" gets a space before the closing
        // mark: "a-" becomes "<!--a- -->".
        if (s.back() == '-') WriteByte(' ');
        Write("-->");
        continue;
      }
      case fInnerXML: {
        const Type* it = ft;
        const void* iv = fv;
        while (it->kind == Kind::Optional && iv != nullptr) {
          iv = it->get(const_cast<void*>(iv));
          if (iv != nullptr) it = it->elem();
        }
        if (iv != nullptr && it->kind == Kind::String && it->name == "string") {
          // Written as it is, without escaping, since the text is meant to be markup. Values that
          // are neither a plain string nor plain bytes break out and are written as elements.
          Write(*it->str(const_cast<void*>(iv)));
          continue;
        }
        if (iv != nullptr && it->plainBytes) {
          Write(ByteView(it, iv));
          continue;
        }
        break;
      }
      case fElement:
      case fElement | fAny: {
        if (auto st = trim(f.parents); !st) return st;
        // After trim the stack is a leading part of f.parents, so the missing names are those from
        // stack.size() on. They are opened only if there is a value to put inside; a null
        // reference or an empty polymorphic value would otherwise leave empty parents behind.
        if (f.parents.size() > stack.size()) {
          bool absent = (ft->kind == Kind::Optional && ft->get(const_cast<void*>(fv)) == nullptr) ||
                        (ft->kind == Kind::Poly && ft->any(const_cast<void*>(fv))->Empty());
          if (!absent) {
            for (size_t i = stack.size(); i < f.parents.size(); ++i) {
              StartElement s;
              s.Name.Local = f.parents[i];
              if (auto st = WriteStart(s); !st) return st;
              stack.push_back(f.parents[i]);
            }
          }
        }
        break;
      }
      default:
        break;
    }
    if (auto st = MarshalValue(ft, fv, &f, nullptr); !st) return st;
  }
  // Closes the parents that the last fields left open, before the caller writes the record's own
  // end tag.
  if (auto st = trim(kNone); !st) return st;
  return CachedWriteError();
}

}  // namespace kalto::xml
