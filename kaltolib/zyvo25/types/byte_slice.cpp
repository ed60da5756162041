/*
 * Teaches the XML codec to treat a byte vector as a list with one signed decimal element per byte.
 * The two hook functions do the writing and reading, and the type descriptor gives generic code
 * access to the same vector as a list or as raw bytes.
 */
#include "kaltolib/zyvo25/types/byte_slice.h"

#include <fmt/format.h>

#include "kaltolib/zyvo25/xml/decoder.h"
#include "kaltolib/zyvo25/xml/encoder.h"

namespace kalto::xml {
namespace detail {
zelc::Result<int64_t> ParseInt(std::string_view s, int bits);
}  // namespace detail

namespace {

using kalto::types::ByteSlice;

// Repeats the field's name for each byte, without its attributes; an empty slice writes nothing.
zelc::Status MarshalByteSlice(const void* v, Encoder& e, const StartElement& field) {
  StartElement start;
  start.Name = field.Name;
  for (uint8_t b : *static_cast<const ByteSlice*>(v)) {
    if (auto st = e.EncodeElement(static_cast<int8_t>(b), start); !st) return st;
  }
  return zelc::Ok();
}

// Appends to what the slice already holds and stops when the decoder reports end of input.
zelc::Status UnmarshalByteSlice(void* v, Decoder& d, const StartElement& start) {
  auto* b = static_cast<ByteSlice*>(v);
  while (true) {
    auto tok = d.Token();
    if (!tok) {
      if (tok.error().Is(zelc::ErrEOF)) return zelc::Ok();
      return zelc::Fail(tok.error());
    }
    if ((*tok)->kind != TokenKind::CharData) continue;
    // Parsed at 16 bits so that signed and unsigned spellings both fit: -56 and 200 each store
    // 200, while 300 parses but fails the check below.
    auto n = detail::ParseInt((*tok)->data, 16);
    if (!n) return zelc::Fail(n.error());
    if (*n > 255) return zelc::Fail(fmt::format("parsing {}: uint8 overflow", Quote(start.Name.Local)));
    b->push_back(static_cast<uint8_t>(*n));
  }
}

}  // namespace

const Type* TypeTraits<ByteSlice>::Get() {
  static const Hooks hooks = [] {
    Hooks h;
    h.marshalXML = &MarshalByteSlice;
    h.unmarshalXML = &UnmarshalByteSlice;
    h.onRef = true;
    return h;
  }();
  static const Type t = [] {
    Type x = detail::BasicType<ByteSlice>(Kind::List, "ByteSlice", "types.ByteSlice");
    x.elem = &TypeOf<uint8_t>;
    x.len = [](const void* p) { return static_cast<const ByteSlice*>(p)->size(); };
    // The pointers given out by index and append point into the vector, so a later append that
    // reallocates invalidates them.
    x.index = [](void* p, size_t i) -> void* { return &(*static_cast<ByteSlice*>(p))[i]; };
    x.append = [](void* p) -> void* { return &static_cast<ByteSlice*>(p)->emplace_back(); };
    x.popBack = [](void* p) { static_cast<ByteSlice*>(p)->pop_back(); };
    x.bytes = [](void* p) -> std::vector<uint8_t>* { return static_cast<ByteSlice*>(p); };
    x.hooks = &hooks;
    return x;
  }();
  return &t;
}

}  // namespace kalto::xml
