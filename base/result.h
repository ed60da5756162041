// Result<T> and Status: what a function that can fail returns.
//
//   zelc::Result<int> Parse(std::string_view s);
//   auto n = Parse("12");
//   if (!n) return zelc::Fail(zelc::Error::Wrap(n.error(), "reading port"));
//   use(*n);
//
// Both are [[nodiscard]]; a caller that really drops one says so with
// IgnoreError(...).
#pragma once

#include <expected>
#include <utility>

#include "base/error.h"

namespace zelc {

template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}
};

using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline Status Ok() { return {}; }

template <class T>
inline void IgnoreError(const Result<T>&) {}

}  // namespace zelc
