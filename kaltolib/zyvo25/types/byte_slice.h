// ByteSlice: a list of bytes written as one element per byte, each holding
// the byte as a signed 8-bit decimal (200 is written -56).
#pragma once

#include <cstdint>
#include <vector>

#include "kaltolib/zyvo25/xml/type.h"

namespace kalto::types {

struct ByteSlice : std::vector<uint8_t> {
  using std::vector<uint8_t>::vector;
};

}  // namespace kalto::types

namespace kalto::xml {
template <>
struct TypeTraits<kalto::types::ByteSlice> {
  static const Type* Get();
};
}  // namespace kalto::xml
