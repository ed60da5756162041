// Access to basic values through their type descriptions (codec internal).
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include "kaltolib/zyvo25/xml/type.h"

namespace kalto::xml::detail {

// Widens a signed integer member to 64 bits, sign included. A kind that is not a signed integer
// reads as 0 instead of failing, so callers must choose between this and GetUint by kind first.
inline int64_t GetInt(const Type* t, const void* v) {
  switch (t->kind) {
    case Kind::Int8: return *static_cast<const int8_t*>(v);
    case Kind::Int16: return *static_cast<const int16_t*>(v);
    case Kind::Int32: return *static_cast<const int32_t*>(v);
    case Kind::Int64: return *static_cast<const int64_t*>(v);
    case Kind::Int: return static_cast<const xml::Int*>(v)->v;
    default: return 0;
  }
}

inline uint64_t GetUint(const Type* t, const void* v) {
  switch (t->kind) {
    case Kind::Uint8: return *static_cast<const uint8_t*>(v);
    case Kind::Uint16: return *static_cast<const uint16_t*>(v);
    case Kind::Uint32: return *static_cast<const uint32_t*>(v);
    case Kind::Uint64: return *static_cast<const uint64_t*>(v);
    case Kind::Uint: return static_cast<const xml::Uint*>(v)->v;
    case Kind::Uintptr: return static_cast<const xml::Uintptr*>(v)->v;
    default: return 0;
  }
}

// Takes the value for a double unless the kind is Float32, so t must be one of the two floating
// kinds: another kind would be read as eight bytes of a double.
inline double GetFloat(const Type* t, const void* v) {
  return t->kind == Kind::Float32 ? static_cast<double>(*static_cast<const float*>(v))
                                  : *static_cast<const double*>(v);
}

// Int, Uint and Uintptr fall to the default of 64, as do Int64, Uint64 and whatever kind has no
// case here.
inline int Bits(const Type* t) {
  switch (t->kind) {
    case Kind::Int8:
    case Kind::Uint8: return 8;
    case Kind::Int16:
    case Kind::Uint16: return 16;
    case Kind::Int32:
    case Kind::Uint32:
    case Kind::Float32: return 32;
    default: return 64;
  }
}

// Stores without a range check: the cast keeps the low bits, so 300 put into an Int8 becomes 44. x
// must be known to fit Bits(t) beforehand. A kind not listed leaves v as it was.
inline void SetInt(const Type* t, void* v, int64_t x) {
  switch (t->kind) {
    case Kind::Int8: *static_cast<int8_t*>(v) = static_cast<int8_t>(x); break;
    case Kind::Int16: *static_cast<int16_t*>(v) = static_cast<int16_t>(x); break;
    case Kind::Int32: *static_cast<int32_t*>(v) = static_cast<int32_t>(x); break;
    case Kind::Int64: *static_cast<int64_t*>(v) = x; break;
    case Kind::Int: static_cast<xml::Int*>(v)->v = x; break;
    default: break;
  }
}

// Narrows as SetInt does: 65536 into a Uint16 leaves 0.
inline void SetUint(const Type* t, void* v, uint64_t x) {
  switch (t->kind) {
    case Kind::Uint8: *static_cast<uint8_t*>(v) = static_cast<uint8_t>(x); break;
    case Kind::Uint16: *static_cast<uint16_t*>(v) = static_cast<uint16_t>(x); break;
    case Kind::Uint32: *static_cast<uint32_t*>(v) = static_cast<uint32_t>(x); break;
    case Kind::Uint64: *static_cast<uint64_t*>(v) = x; break;
    case Kind::Uint: static_cast<xml::Uint*>(v)->v = x; break;
    case Kind::Uintptr: static_cast<xml::Uintptr*>(v)->v = x; break;
    default: break;
  }
}

// Shortest text that reads back to the same value at the given width, in
// positional form for decimal exponents -4..5, else mantissa and exponent.
std::string FormatFloat(double v, int bits);

}  // namespace kalto::xml::detail
