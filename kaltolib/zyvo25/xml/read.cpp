// The typed reader: one element into a value, by its field table.
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>

#include "kaltolib/zyvo25/xml/decoder.h"
#include "kaltolib/zyvo25/xml/large_stack.h"
#include "kaltolib/zyvo25/xml/typeinfo.h"
#include "kaltolib/zyvo25/xml/utf8.h"
#include "kaltolib/zyvo25/xml/value.h"

namespace kalto::xml {

namespace {

// Fills typed values from the decoder's tokens by walking Type descriptors. DecodeValue starts a
// Reader on a large stack; Unmarshal settles polymorphic and optional values, tries the type's
// hooks, then reads by kind. For a record, UnmarshalPath finds the field for a child element and
// returns to Unmarshal through Member and Child. Text ends up in CopyValue and the Parse
// functions. On success a reading method has consumed its element through the end tag, while false
// from UnmarshalPath means nothing after the start tag was read, so the caller must still skip it.
constexpr int kMaxDepth = 10000;

bool IsUnicodeSpace(uint32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Works on bytes below 0x80 directly and decodes a rune only for the rest, first from the front
// and then from the back. The result is a view into the same text.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      if (!IsUnicodeSpace(c)) break;
      s.remove_prefix(1);
      continue;
    }
    size_t w;
    uint32_t r = DecodeRune(s, 0, w);
    if (!IsUnicodeSpace(r)) break;
    s.remove_prefix(w);
  }
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s.back());
    if (c < 0x80) {
      if (!IsUnicodeSpace(c)) break;
      s.remove_suffix(1);
      continue;
    }
    // Find the start of the last rune.
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
    size_t w;
    uint32_t r = DecodeRune(s, start, w);
    // The rune must end exactly at the end of the text; otherwise the tail is malformed and stays.
    // For U+3000, bytes E3 80 80, the step back reaches E3, the width is 3, and all three bytes
    // go.
    if (start + w != s.size() || !IsUnicodeSpace(r)) break;
    s.remove_suffix(w);
  }
  return s;
}

// Builds texts such as: strconv.ParseInt: parsing "12x": invalid syntax.
zelc::Error NumErr(std::string_view fn, std::string_view text, bool range) {
  return zelc::Error(fmt::format("strconv.{}: parsing {}: {}", fn, Quote(text),
                                 range ? "value out of range" : "invalid syntax"));
}

}  // namespace

namespace detail {

// Takes an optional sign and decimal digits only. The magnitude is gathered unsigned, so that the
// lowest value of a width, which has no positive counterpart, needs no special case. bits must be
// from 1 to 64.
zelc::Result<int64_t> ParseInt(std::string_view s, int bits) {
  std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return zelc::Fail(NumErr("ParseInt", orig, false));
  uint64_t n = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return zelc::Fail(NumErr("ParseInt", orig, false));
    // Tests before multiplying whether n * 10 + digit would pass the 64-bit maximum. The loop goes
    // on after an overflow, so that a later non-digit is still reported as invalid syntax rather
    // than as out of range.
    if (n > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(c - '0')) / 10) {
      overflow = true;
      n = std::numeric_limits<uint64_t>::max();
    } else if (!overflow) {
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
  }
  // For 8 bits the cutoff is 128: "127" passes and "128" is out of range, while "-128" passes and
  // "-129" does not.
  uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (overflow || (!neg && n >= cutoff) || (neg && n > cutoff)) return zelc::Fail(NumErr("ParseInt", orig, true));
  // Negating while unsigned is defined for every n: 128 becomes 2^64 - 128, which converts to
  // -128.
  return neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

// Accepts digits only, so even a leading '+' is invalid syntax. CopyValue deals with negative text
// before it comes here.
zelc::Result<uint64_t> ParseUint(std::string_view s, int bits) {
  if (s.empty()) return zelc::Fail(NumErr("ParseUint", s, false));
  uint64_t n = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return zelc::Fail(NumErr("ParseUint", s, false));
    if (n > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(c - '0')) / 10) {
      overflow = true;
    } else if (!overflow) {
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
  }
  // A shift by 64 would be undefined, so at full width only the overflow flag decides. For 8 bits,
  // "255" passes and "256" fails.
  if (overflow || (bits < 64 && n >= (uint64_t{1} << bits))) return zelc::Fail(NumErr("ParseUint", s, true));
  return n;
}

// Wraps std::from_chars, which takes no leading '+' and no "0x" but does take its own spellings of
// infinity and NaN. Sign, prefix and special words are therefore handled here first.
zelc::Result<double> ParseFloat(std::string_view s, int bits) {
  std::string_view orig = s;
  bool neg = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  auto lower = [](std::string_view x) {
    std::string o(x);
    for (char& c : o) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return o;
  };
  std::string lb = lower(body);
  if (lb == "inf" || lb == "infinity") {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (lb == "nan") return std::numeric_limits<double>::quiet_NaN();
  // from_chars would accept a minus sign of its own, so without this check "+-1" would be read as
  // -1.
  if (body.empty() || body[0] == '+' || body[0] == '-') return zelc::Fail(NumErr("ParseFloat", orig, false));
  std::chars_format fmtk = std::chars_format::general;
  if (lb.size() > 2 && lb[0] == '0' && lb[1] == 'x') {
    body.remove_prefix(2);
    // Hexadecimal text must carry a binary exponent: "0x1p4" is 16, while "0x10" is invalid.
    if (lb.find('p') == std::string::npos) return zelc::Fail(NumErr("ParseFloat", orig, false));
    fmtk = std::chars_format::hex;
  }
  // Keeps out longer forms that from_chars knows, such as "nan(1)"; the plain words have already
  // returned.
  if (lb.find("nan") != std::string::npos || lb.find("inf") != std::string::npos) {
    return zelc::Fail(NumErr("ParseFloat", orig, false));
  }
  double out;
  // Parsing straight to float rounds once and applies the float's own range: "1e39" is out of
  // range here but fine as a double.
  if (bits == 32) {
    float f;
    auto r = std::from_chars(body.data(), body.data() + body.size(), f, fmtk);
    if (r.ptr != body.data() + body.size() || (r.ec != std::errc() && r.ec != std::errc::result_out_of_range)) {
      return zelc::Fail(NumErr("ParseFloat", orig, false));
    }
    if (r.ec == std::errc::result_out_of_range) return zelc::Fail(NumErr("ParseFloat", orig, true));
    out = f;
  } else {
    auto r = std::from_chars(body.data(), body.data() + body.size(), out, fmtk);
    if (r.ptr != body.data() + body.size() || (r.ec != std::errc() && r.ec != std::errc::result_out_of_range)) {
      return zelc::Fail(NumErr("ParseFloat", orig, false));
    }
    if (r.ec == std::errc::result_out_of_range) return zelc::Fail(NumErr("ParseFloat", orig, true));
  }
  return neg ? -out : out;
}

zelc::Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return zelc::Fail(zelc::Error(fmt::format("strconv.ParseBool: parsing {}: invalid syntax", Quote(s))));
}

}  // namespace detail

// State of one DecodeValue call: the decoder it pulls tokens from, a small cache of type lookups,
// and the start tags and hook text whose storage is reused from element to element.
class Reader {
 public:
  explicit Reader(Decoder& d) : d_(d) {}

  // With a null start the next start tag is searched for; otherwise the decoder must stand just
  // after that tag. depth is the nesting level checked against kMaxDepth.
  zelc::Status Unmarshal(const Type* t, void* v, const StartElement* start, int depth);

 private:
  zelc::Status UnmarshalInterface(const Type* t, void* v, const StartElement& start);
  zelc::Status UnmarshalTextInterface(const Type* t, void* v);
  // The text of the element just opened into *v, a number, boolean or
  // string without hooks; child elements are skipped.
  zelc::Status UnmarshalBasic(const Type* t, void* v);
  zelc::Status Gather(std::string& into, std::string_view more) const;
  zelc::Status UnmarshalAttr(const Type* t, void* v, const Attr& a);
  // Returns whether a field, or the path to one, took the element. On false only its start tag has
  // been read. parents and plen give the path matched so far.
  zelc::Result<bool> UnmarshalPath(const TypeInfo& tinfo, const Type* st, void* sv,
                                   const std::vector<std::string>* parents, size_t plen, StartElement& start,
                                   int depth);
  // Reads the element of the decoder's start tag start into *v; the tag is
  // held for as long as t may look at it (holds).
  zelc::Status Child(const Type* t, void* v, StartElement& start, bool holds, int depth);
  // Reads the element of start tag start into member f, at fv.
  zelc::Status Member(const Type* t, bool holdsTag, void* fv, StartElement& start, int depth);
  const Type* TypeForElement(const Type* declared, const StartElement& start);

  // A start tag taken out of the decoder's token for as long as its element
  // is read. The token gets a spare tag in exchange, so the names and
  // attribute lists of the next tags reuse the room of the earlier ones.
  class Held {
   public:
    // Holds nest strictly: the last tag taken is the first given back, since the destructor only
    // lowers held_.
    Held(Reader& r, StartElement& token) : r_(r) {
      // A new slot is made only when all are in use, so the deque grows to the deepest holding and
      // no further.
      if (r_.held_ == r_.tags_.size()) r_.tags_.emplace_back();
      s_ = &r_.tags_[r_.held_++];
      // Short names copy for less than a swap costs; the list swaps.
      s_->Name.Space.assign(token.Name.Space);
      s_->Name.Local.assign(token.Name.Local);
      // The token receives the slot's old list, with its strings' room; stale entries in it are
      // left for the tokenizer to deal with.
      s_->Attr.swap(token.Attr);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { --r_.held_; }
    const StartElement& operator*() const { return *s_; }

   private:
    Reader& r_;
    StartElement* s_;
  };

  Decoder& d_;
  // Types found for type names in this read (a name stands for the same
  // type throughout), in slots by a cheap hash of the name: most values of
  // a large answer name one of a few types, and the registry is a hash map.
  struct FoundType {
    std::string name;
    const Type* type = nullptr;
  };
  // Must stay 32 as long as FoundSlot keeps five bits.
  static constexpr size_t kFoundSlots = 32;
  static size_t FoundSlot(std::string_view name) {
    // name[size - 2] below needs two characters; shorter names share slot 0.
    if (name.size() < 2) return 0;
    uint32_t x = static_cast<uint32_t>(name.size());
    // Samples four characters and the length rather than the whole name. Collisions do no harm,
    // because the full name is compared before a slot is used.
    for (char c : {name[0], name[name.size() / 2], name[name.size() - 2], name.back()}) {
      x = x * 31 + static_cast<uint8_t>(c);
    }
    return (x * 2654435761u) >> 27;  // the top five bits
  }
  std::array<FoundType, kFoundSlots> found_;
  // The text handed to a type's text hook (points in time, mostly).
  std::string hookText_;
  // Tags held by the elements being read, innermost last; a deque, so that
  // holding one more leaves the others where they are.
  std::deque<StartElement> tags_;
  // Slots below held_ are in use; those from held_ on are spares.
  size_t held_ = 0;
};

// The member f of record rec of type t, made ready; a member of the record
// itself without a walk through embedded references.
inline void* FieldOf(const FieldInfo& f, const Type* t, void* rec) {
  // A path of one index is a direct member; a longer one goes through Value.
  return f.idx.size() == 1 ? t->members[static_cast<size_t>(f.idx[0])].addr(rec) : f.Value(t, rec, true);
}

// Converts text to the value's kind, creating an optional's value first. Entirely empty text gives
// zero or false, but text of blanks alone is trimmed to nothing and then fails to parse as a
// number or boolean.
zelc::Status CopyValue(const Type* t, void* v, std::string_view src) {
  const Type* t0 = t;
  if (t != nullptr && t->kind == Kind::Optional) {
    v = t->ensure(v);
    t = t->elem();
  }
  if (t == nullptr) return zelc::Ok();
  switch (t->kind) {
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64:
    case Kind::Int: {
      if (src.empty()) {
        detail::SetInt(t, v, 0);
        return zelc::Ok();
      }
      auto n = detail::ParseInt(TrimSpace(src), detail::Bits(t));
      if (!n) return zelc::Fail(n.error());
      detail::SetInt(t, v, *n);
      return zelc::Ok();
    }
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint32:
    case Kind::Uint64:
    case Kind::Uint:
    case Kind::Uintptr: {
      if (src.empty()) {
        detail::SetUint(t, v, 0);
        return zelc::Ok();
      }
      int bits = detail::Bits(t);
      if (src[0] == '-') {
        // Negative text for an unsigned field: two's complement in its width.
        auto n = detail::ParseInt(src, bits);
        if (!n) return zelc::Fail(n.error());
        uint64_t u = static_cast<uint64_t>(*n);
        // "-1" for an 8-bit field parses as -1, is 64 one bits as unsigned, and is masked to 255.
        // At 64 bits no mask is needed, and the shift would be undefined.
        if (bits < 64) u &= (uint64_t{1} << bits) - 1;
        detail::SetUint(t, v, u);
        return zelc::Ok();
      }
      auto n = detail::ParseUint(TrimSpace(src), bits);
      if (!n) return zelc::Fail(n.error());
      detail::SetUint(t, v, *n);
      return zelc::Ok();
    }
    case Kind::Float32:
    case Kind::Float64: {
      double f = 0;
      if (!src.empty()) {
        auto n = detail::ParseFloat(TrimSpace(src), detail::Bits(t));
        if (!n) return zelc::Fail(n.error());
        f = *n;
      }
      if (t->kind == Kind::Float32) {
        *static_cast<float*>(v) = static_cast<float>(f);
      } else {
        *static_cast<double*>(v) = f;
      }
      return zelc::Ok();
    }
    case Kind::Bool: {
      bool b = false;
      if (!src.empty()) {
        auto n = detail::ParseBool(TrimSpace(src));
        if (!n) return zelc::Fail(n.error());
        b = *n;
      }
      *static_cast<bool*>(v) = b;
      return zelc::Ok();
    }
    case Kind::String:
      t->str(v)->assign(src);
      return zelc::Ok();
    case Kind::List:
      // A list of bytes takes the raw text as it stands, without any decoding.
      if (t->elem()->kind == Kind::Uint8) {
        t->bytes(v)->assign(src.begin(), src.end());
        return zelc::Ok();
      }
      break;
    default:
      break;
  }
  // Names the type as declared, with its optional wrapper, not the element type t may have moved
  // on to.
  return zelc::Fail("cannot unmarshal into " + std::string(t0->printed));
}

// Picks the concrete type for an element: the name in its XML Schema type attribute, or else the
// declared type's own name. Basic types come before TypeFunc. Returns null when neither knows the
// name.
const Type* Reader::TypeForElement(const Type* declared, const StartElement& start) {
  std::string_view name;
  for (const Attr& a : start.Attr) {
    // Besides the resolved namespace, the bare prefix "xsi" counts as well, for documents that
    // never declare it.
    if (a.Name.Local == "type" && (a.Name.Space == kXSINamespace || a.Name.Space == "xsi")) {
      name = a.Value;
      break;
    }
  }
  if (name.empty()) name = declared->name;
  FoundType& slot = found_[FoundSlot(name)];
  if (slot.type != nullptr && slot.name == name) return slot.type;
  const Type* t = BasicTypeByName(name);
  if (t == nullptr && d_.TypeFunc) {
    auto [ft, found] = d_.TypeFunc(name);
    if (found) t = ft;
  }
  // Only names that were found are kept; a name falling into a taken slot replaces the earlier
  // one.
  if (t != nullptr) {
    slot.name.assign(name);
    slot.type = t;
  }
  return t;
}

// Runs the type's own reader with the decoder bounded to this element. PushEOF and PopEOF must
// pair up on every path, so the mark is removed after a failed hook too; on success PopEOF also
// tells whether the hook read the element to its end.
zelc::Status Reader::UnmarshalInterface(const Type* t, void* v, const StartElement& start) {
  d_.PushEOF();
  auto st = t->hooks->unmarshalXML(v, d_, start);
  if (!st) {
    d_.PopEOF();
    return st;
  }
  if (!d_.PopEOF()) {
    std::string name = t->hooks->onRef ? "(*" + std::string(t->printed) + ")" : std::string(t->printed);
    return zelc::Fail(fmt::format("xml: {}.UnmarshalXML did not consume entire <{}> element", name, start.Name.Local));
  }
  return zelc::Ok();
}

// Text split over many tokens (by comments or CDATA sections) is bounded as
// a whole, like one token.
zelc::Status Reader::Gather(std::string& into, std::string_view more) const {
  // Checked before appending, so the buffer never grows past the limit.
  if (into.size() + more.size() > d_.MaxTextBytes) {
    return zelc::Fail(d_.SynErr(fmt::format("character data longer than {} bytes", d_.MaxTextBytes)));
  }
  into.append(more);
  return zelc::Ok();
}

zelc::Status Reader::UnmarshalTextInterface(const Type* t, void* v) {
  // The text lives only until the hook has read it: one buffer serves all.
  std::string& buf = hookText_;
  buf.clear();
  // Depth 1 is the element itself. Text inside child elements is dropped, but their tags are
  // counted so that the loop ends at the right end tag.
  int depth = 1;
  while (depth > 0) {
    auto tok = d_.Token();
    if (!tok) return zelc::Fail(tok.error());
    switch ((*tok)->kind) {
      case TokenKind::CharData:
        if (depth == 1) {
          if (auto st = Gather(buf, (*tok)->data); !st) return st;
        }
        break;
      case TokenKind::StartElement:
        ++depth;
        break;
      case TokenKind::EndElement:
        --depth;
        break;
      default:
        break;
    }
  }
  return t->hooks->unmarshalText(v, buf);
}

zelc::Status Reader::UnmarshalBasic(const Type* t, void* v) {
  std::string data;
  while (true) {
    auto tok = d_.Token();
    if (!tok) return zelc::Fail(tok.error());
    const xml::Token* tk = *tok;
    if (tk->kind == TokenKind::CharData) {
      if (auto st = Gather(data, tk->data); !st) return st;
    } else if (tk->kind == TokenKind::StartElement) {
      // Skip takes the child with its end tag, so an end tag seen by this loop is the element's
      // own.
      if (auto st = d_.Skip(); !st) return st;
    } else if (tk->kind == TokenKind::EndElement) {
      break;
    }
  }
  if (t->kind == Kind::String) {
    *t->str(v) = std::move(data);
    return zelc::Ok();
  }
  return CopyValue(t, v, data);
}

// Stores one attribute by the first rule that fits: attribute hook, text hook, new list item,
// whole Attr, then plain conversion. Optionals are unwrapped first, so the hooks tried are those
// of the value inside.
zelc::Status Reader::UnmarshalAttr(const Type* t, void* v, const Attr& a) {
  if (t->kind == Kind::Optional) {
    v = t->ensure(v);
    t = t->elem();
  }
  if (t->hooks != nullptr && t->hooks->unmarshalXMLAttr != nullptr) return t->hooks->unmarshalXMLAttr(v, a);
  if (t->hooks != nullptr && t->hooks->unmarshalText != nullptr) return t->hooks->unmarshalText(v, a.Value);
  if (t->kind == Kind::List && t->elem()->kind != Kind::Uint8) {
    // Each attribute adds one item, its text not split at blanks; a failed item is taken off again
    // so that the list keeps complete items only.
    void* item = t->append(v);
    if (auto st = UnmarshalAttr(t->elem(), item, a); !st) {
      t->popBack(v);
      return st;
    }
    return zelc::Ok();
  }
  if (t->isAttr) {
    *static_cast<Attr*>(v) = a;
    return zelc::Ok();
  }
  return CopyValue(t, v, a.Value);
}

zelc::Status Reader::Unmarshal(const Type* t, void* v, const StartElement* start, int depth) {
  // Ends recursion on deeply nested input with an error. Levels run from 0 to 9999, and the stack
  // of OnLargeStack has to hold that many.
  if (depth >= kMaxDepth) return zelc::Fail("exceeded max depth");
  if (start == nullptr) {
    // Only the outermost element is searched; the tag is taken out of the
    // token for the whole read.
    while (true) {
      auto tok = d_.Token();
      if (!tok) return zelc::Fail(tok.error());
      if ((*tok)->kind == TokenKind::StartElement) {
        // The token is overwritten by the next read, so the tag moves to this frame, which lasts
        // until the whole element has been read.
        StartElement found = std::move(const_cast<xml::Token*>(*tok)->start);
        return Unmarshal(t, v, &found, depth);
      }
    }
  }

  if (t->kind == Kind::Poly) {
    Any* a = t->any(v);
    // An empty value gets its type from the start tag. One already holding a reference is filled
    // in place, keeping its concrete type.
    if (a->Empty()) {
      if (const Type* ct = TypeForElement(t, *start)) {
        // Without a base any found type may be held as a value; with one, only a record extending
        // that base is accepted, and it is held by reference.
        bool asValue = t->polyBase == nullptr;
        bool asRef = !asValue && ct->kind == Kind::Record && Extends(ct, t->polyBase());
        if (!asValue && !asRef) {
          return zelc::Fail(fmt::format("xml: cannot unmarshal {} into {}", ct->printed, t->printed));
        }
        // The new object belongs to this block until Adopt takes it over, so a failed read must
        // destroy it here.
        void* p = ct->make();
        if (auto st = Unmarshal(ct, p, start, depth); !st) {
          ct->destroy(p);
          return st;
        }
        a->Adopt(ct, p, asRef);
        return zelc::Ok();
      }
    } else if (a->IsRef()) {
      t = a->ConcreteType();
      v = a->Ptr();
    }
  }

  if (t->kind == Kind::Optional) {
    v = t->ensure(v);
    t = t->elem();
  }
  if (t->hooks != nullptr) {
    // The element hook wins over the text hook when a type has both, and either one replaces the
    // reading by kind below.
    if (t->hooks->unmarshalXML != nullptr) return UnmarshalInterface(t, v, *start);
    if (t->hooks->unmarshalText != nullptr) return UnmarshalTextInterface(t, v);
  }

  // Where the element's text, comments, raw XML and unmatched children go. A null pointer means
  // there is no such field and the content is dropped.
  const Type* saveDataT = nullptr;
  void* saveData = nullptr;
  const Type* saveCommentT = nullptr;
  void* saveComment = nullptr;
  const Type* saveXMLT = nullptr;
  void* saveXML = nullptr;
  size_t saveXMLIndex = 0;
  std::string saveXMLData;
  const Type* saveAnyT = nullptr;
  void* saveAny = nullptr;
  const TypeInfo* tinfo = nullptr;
  bool isStruct = false;
  bool ownsSaving = false;

  switch (t->kind) {
    case Kind::Poly:
      // Reached when no type was found or the value held is not a reference: the element is
      // consumed and the value left as it was.
      return d_.Skip();
    case Kind::List:
      if (t->elem()->kind == Kind::Uint8) {
        saveDataT = t;
        saveData = v;
        break;
      } else {
        // The element is one item of the list, not the list itself, so repeated elements append
        // one by one. A failed item is removed again.
        void* item = t->append(v);
        if (auto st = Unmarshal(t->elem(), item, start, depth + 1); !st) {
          t->popBack(v);
          return st;
        }
        return zelc::Ok();
      }
    case Kind::Bool:
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64:
    case Kind::Int:
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint32:
    case Kind::Uint64:
    case Kind::Uint:
    case Kind::Uintptr:
    case Kind::Float32:
    case Kind::Float64:
    case Kind::String:
      return UnmarshalBasic(t, v);
    case Kind::Record: {
      // A Name records the element's own name; with isStruct false, the loop below then just skips
      // the children.
      if (t->isName) {
        *static_cast<Name*>(v) = start->Name;
        break;
      }
      auto ti = GetTypeInfo(t);
      if (!ti) return zelc::Fail(ti.error());
      tinfo = *ti;
      isStruct = true;
      if (tinfo->xmlname) {
        const FieldInfo& f = *tinfo->xmlname;
        // An empty name or namespace in the field table accepts any element; otherwise a mismatch
        // fails before any member is set.
        if (!f.name.empty() && f.name != start->Name.Local) {
          return zelc::Fail(MakeUnmarshalError("expected element type <" + f.name + "> but have <" +
                                               start->Name.Local + ">"));
        }
        if (!f.xmlns.empty() && f.xmlns != start->Name.Space) {
          std::string e = "expected element <" + f.name + "> in name space " + f.xmlns + " but have ";
          e += start->Name.Space.empty() ? std::string("no name space") : start->Name.Space;
          return zelc::Fail(MakeUnmarshalError(std::move(e)));
        }
        void* fv = f.Value(t, v, true);
        if (f.type->isName) *static_cast<Name*>(fv) = start->Name;
      }
      for (const Attr& a : start->Attr) {
        bool handled = false;
        // No early exit: every field matching the attribute receives it.
        for (uint32_t i : tinfo->attrFields) {
          const FieldInfo& f = tinfo->fields[i];
          // Every attribute field is made ready, matched or not.
          void* fv = f.Value(t, v, true);
          if (a.Name.Local == f.name && (f.xmlns.empty() || f.xmlns == a.Name.Space)) {
            bool isTypeAttr = a.Name.Local == "type" && (a.Name.Space == kXSINamespace || a.Name.Space == "xsi");
            // A schema type attribute is stored only in a field flagged for it. Another field
            // named "type" leaves it alone, yet the attribute still counts as handled and does not
            // reach the catch-all field.
            if ((f.flags & fTypeAttr) != 0 || !isTypeAttr) {
              if (auto st = UnmarshalAttr(f.type, fv, a); !st) return st;
            }
            handled = true;
          }
        }
        if (!handled && tinfo->anyAttrField >= 0) {
          const FieldInfo& f = tinfo->fields[static_cast<size_t>(tinfo->anyAttrField)];
          if (auto st = UnmarshalAttr(f.type, f.Value(t, v, true), a); !st) return st;
        }
      }
      if (tinfo->charDataField >= 0) {
        const FieldInfo& f = tinfo->fields[static_cast<size_t>(tinfo->charDataField)];
        saveData = f.Value(t, v, true);
        saveDataT = f.type;
      }
      if (tinfo->commentField >= 0) {
        const FieldInfo& f = tinfo->fields[static_cast<size_t>(tinfo->commentField)];
        saveComment = f.Value(t, v, true);
        saveCommentT = f.type;
      }
      if (tinfo->anyField >= 0) {
        const FieldInfo& f = tinfo->fields[static_cast<size_t>(tinfo->anyField)];
        saveAny = f.Value(t, v, true);
        saveAnyT = f.type;
      }
      if (tinfo->innerXMLField >= 0) {
        const FieldInfo& f = tinfo->fields[static_cast<size_t>(tinfo->innerXMLField)];
        saveXML = f.Value(t, v, true);
        saveXMLT = f.type;
        // Only the outermost raw-XML field starts and stops the recording. One nested inside it
        // notes the current offset and later cuts its part from the same buffer; stopping there
        // would lose the rest of the outer text.
        if (!d_.Saving()) {
          saveXMLIndex = 0;
          ownsSaving = true;
          d_.StartSaving();
        } else {
          saveXMLIndex = d_.SavedOffset();
        }
      }
      break;
    }
    default:
      return zelc::Fail("unknown type " + std::string(t->printed));
  }

  std::string data;
  std::string comment;
  while (true) {
    size_t savedOffset = 0;
    // Taken before each token, so at the end tag it marks where that tag begins. For content
    // <a>1</a>, recorded from 0, it is 8, and the copy stops short of the closing tag.
    if (saveXML != nullptr) savedOffset = d_.SavedOffset();
    auto tok = d_.Token();
    if (!tok) {
      if (ownsSaving) d_.StopSaving();
      return zelc::Fail(tok.error());
    }
    // The tag must be writable because Held swaps its attribute list out.
    xml::Token* tk = const_cast<xml::Token*>(*tok);
    switch (tk->kind) {
      case TokenKind::StartElement: {
        bool consumed = false;
        StartElement& child = tk->start;
        if (isStruct) {
          // Named fields come first; the catch-all field gets only what they refuse.
          auto c = UnmarshalPath(*tinfo, t, v, nullptr, 0, child, depth);
          if (!c) {
            if (ownsSaving) d_.StopSaving();
            return zelc::Fail(c.error());
          }
          consumed = *c;
          if (!consumed && saveAny != nullptr) {
            consumed = true;
            if (auto st = Child(saveAnyT, saveAny, child, NeedsStartTag(saveAnyT), depth + 1); !st) {
              if (ownsSaving) d_.StopSaving();
              return st;
            }
          }
        }
        if (!consumed) {
          // An unclaimed child must be consumed here, or its content and end tag would be taken
          // for this element's own.
          if (auto st = d_.Skip(); !st) {
            if (ownsSaving) d_.StopSaving();
            return st;
          }
        }
        break;
      }
      case TokenKind::EndElement:
        if (saveXML != nullptr) {
          const std::string& saved = d_.Saved();
          // Copied out before recording stops, since saved refers to the decoder's own buffer.
          saveXMLData = saved.substr(saveXMLIndex, savedOffset - saveXMLIndex);
          if (ownsSaving) d_.StopSaving();
        }
        goto done;
      case TokenKind::CharData:
        if (saveData != nullptr) {
          // Pieces add up across comments and children: in "ab<!-- x -->cd" the field receives
          // "abcd".
          if (auto st = Gather(data, tk->data); !st) return st;
        }
        break;
      case TokenKind::Comment:
        if (saveComment != nullptr) {
          if (auto st = Gather(comment, tk->data); !st) return st;
        }
        break;
      default:
        break;
    }
  }
done:
  // Text is converted only once it is complete, since a number may be split over several tokens.
  // An element without text still gets here, with an empty string.
  if (saveData != nullptr) {
    const Type* ht = saveDataT;
    void* hv = saveData;
    // A text hook on the value inside an optional needs that value to exist, so it is created
    // first and the hook called on it.
    if (ht->kind == Kind::Optional && ht->elem()->hooks != nullptr && ht->elem()->hooks->unmarshalText != nullptr) {
      hv = ht->ensure(hv);
      ht = ht->elem();
    }
    const Type* dt = saveDataT->kind == Kind::Optional ? saveDataT->elem() : saveDataT;
    if (ht->hooks != nullptr && ht->hooks->unmarshalText != nullptr) {
      if (auto st = ht->hooks->unmarshalText(hv, data); !st) return st;
    } else if (dt->kind == Kind::String) {
      // The gathered text becomes the string itself.
      void* dv = dt == saveDataT ? saveData : saveDataT->ensure(saveData);
      *dt->str(dv) = std::move(data);
    } else if (auto st = CopyValue(saveDataT, saveData, data); !st) {
      return st;
    }
  }
  // All comments directly inside the element are joined without a separator.
  if (saveComment != nullptr) {
    if (saveCommentT->kind == Kind::String) {
      saveCommentT->str(saveComment)->assign(comment);
    } else if (saveCommentT->IsByteList()) {
      saveCommentT->bytes(saveComment)->assign(comment.begin(), comment.end());
    }
  }
  if (saveXML != nullptr) {
    if (saveXMLT->kind == Kind::String) {
      saveXMLT->str(saveXML)->assign(saveXMLData);
    } else if (saveXMLT->IsByteList()) {
      saveXMLT->bytes(saveXML)->assign(saveXMLData.begin(), saveXMLData.end());
    }
  }
  return zelc::Ok();
}

zelc::Status Reader::Child(const Type* t, void* v, StartElement& start, bool holds, int depth) {
  // Without holding, start still refers to the decoder's token and is overwritten by the next
  // read; that is fine only for types that do not look at the tag after reading on.
  if (!holds) return Unmarshal(t, v, &start, depth);
  // Has to live until Unmarshal returns, because its destructor frees the slot for the next tag.
  Held held(*this, start);
  return Unmarshal(t, v, &*held, depth);
}

namespace {
// A number, boolean or string without hooks: what UnmarshalBasic reads.
bool IsBasic(const Type* t) {
  // Relies on the order of Kind: every kind up to Float64 must be a number or boolean.
  return (t->kind <= Kind::Float64 || t->kind == Kind::String) && t->hooks == nullptr;
}
}  // namespace

zelc::Status Reader::Member(const Type* t, bool holdsTag, void* fv, StartElement& start, int depth) {
  // Basic members, optional or not, are read straight away: Unmarshal would
  // come to the same after its checks.
  if (depth < kMaxDepth) {
    if (IsBasic(t)) return UnmarshalBasic(t, fv);
    if (t->kind == Kind::Optional && t->hooks == nullptr) {
      const Type* e = t->elem();
      if (IsBasic(e)) return UnmarshalBasic(e, t->ensure(fv));
    }
  }
  return Child(t, fv, start, holdsTag, depth);
}

// Matches a child against fields that may lie under wrapper elements. For a field c with parents a
// and b, <a> matches at plen 0 and its children are tried with plen 1; <b> extends the path to 2,
// and <c> is then read into the field. parents and plen are copies, so a deeper match leaves the
// caller's path unchanged.
zelc::Result<bool> Reader::UnmarshalPath(const TypeInfo& tinfo, const Type* st, void* sv,
                                         const std::vector<std::string>* parents, size_t plen,
                                         StartElement& start, int depth) {
  bool recurse = false;
  if (plen == 0) {
    // Only the fields indexed under the child's local name can take it.
    const LocalIndex::Entry* e = tinfo.byLocal.Find(start.Name.Local);
    if (e == nullptr) return false;
    // The index entry already names a single direct member, so neither namespace nor path needs a
    // look.
    if (e->type != nullptr) {
      auto s = Member(e->type, e->holdsTag, e->addr(sv), start, depth + 1);
      if (!s) return zelc::Fail(s.error());
      return true;
    }
    for (uint32_t i : tinfo.byLocal.Fields(*e)) {
      const FieldInfo& f = tinfo.fields[i];
      if (!f.xmlns.empty() && f.xmlns != start.Name.Space) continue;
      if (f.parents.empty()) {
        auto s = Member(f.type, f.holdsTag, FieldOf(f, st, sv), start, depth + 1);
        if (!s) return zelc::Fail(s.error());
        return true;
      }
      // The first field whose path starts here is enough: inside the wrapper all fields sharing
      // that prefix are considered, so two fields a>b and a>d are both found within one <a>.
      recurse = true;
      parents = &f.parents;
      plen = 1;
      break;
    }
  } else {
    for (const FieldInfo& f : tinfo.fields) {
      if ((f.flags & fElement) == 0 || f.parents.size() < plen ||
          (!f.xmlns.empty() && f.xmlns != start.Name.Space)) {
        continue;
      }
      bool prefix = true;
      // The field must share the whole path walked so far; a matching name under different
      // wrappers does not count.
      for (size_t j = 0; j < plen; ++j) {
        if ((*parents)[j] != f.parents[j]) {
          prefix = false;
          break;
        }
      }
      if (!prefix) continue;
      // The path is used up and the name fits, so this is the field itself. The next test is for a
      // field that lies at least one wrapper deeper.
      if (f.parents.size() == plen && f.name == start.Name.Local) {
        auto s = Member(f.type, f.holdsTag, FieldOf(f, st, sv), start, depth + 1);
        if (!s) return zelc::Fail(s.error());
        return true;
      }
      if (f.parents.size() > plen && f.parents[plen] == start.Name.Local) {
        recurse = true;
        parents = &f.parents;
        plen = plen + 1;
        break;
      }
    }
  }
  // No token has been read yet, so the caller can offer the element to the catch-all field or skip
  // it.
  if (!recurse) return false;
  while (true) {
    auto tok = d_.Token();
    if (!tok) return zelc::Fail(tok.error());
    xml::Token* tk = const_cast<xml::Token*>(*tok);
    if (tk->kind == TokenKind::StartElement) {
      // Wrapper levels leave depth unchanged; it rises only when a member is read.
      auto c = UnmarshalPath(tinfo, st, sv, parents, plen, tk->start, depth);
      if (!c) return zelc::Fail(c.error());
      if (!*c) {
        if (auto s = d_.Skip(); !s) return zelc::Fail(s.error());
      }
    } else if (tk->kind == TokenKind::EndElement) {
      // Each child was consumed whole or skipped, so this end tag closes the wrapper. Text
      // directly inside a wrapper is ignored.
      return true;
    }
  }
}

zelc::Status Decoder::DecodeValue(const Type* t, void* v, const StartElement* start) {
  if (v == nullptr) return zelc::Fail("nil pointer passed to Unmarshal");
  if (t == nullptr) return zelc::Fail("non-pointer passed to Unmarshal");
  // The call returns only after the work is done, so capturing locals by reference is sound even
  // when it runs on another thread. Each call has its own Reader, so cached types and held tags
  // end with it.
  return detail::OnLargeStack([&] {
    Reader r(*this);
    return r.Unmarshal(t, v, start, 0);
  });
}

// Must be called just after a start tag; it reads through the matching end tag. Nesting is counted
// rather than recursed into, so a deep element uses no extra stack.
zelc::Status Decoder::Skip() {
  int64_t depth = 0;
  while (true) {
    auto tok = Token();
    if (!tok) return zelc::Fail(tok.error());
    if ((*tok)->kind == TokenKind::StartElement) {
      ++depth;
    } else if ((*tok)->kind == TokenKind::EndElement) {
      // At depth 0 every inner element has been closed, so this end tag is the skipped element's
      // own.
      if (depth == 0) return zelc::Ok();
      --depth;
    }
  }
}

}  // namespace kalto::xml
