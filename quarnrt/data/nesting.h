// A bound on how deep the framework walks a value tree.
//
// Validation and conversion recurse once per level; a guard on each level
// turns a hostile or broken tree (say 10,000 nested lists) into a clear
// failure instead of a stack overflow.
//
//   quarn::data::NestingGuard guard;
//   if (guard.TooDeep()) return {quarn::data::NestingTooDeepError()};
#pragma once

#include "quarnrt/l10n/error.h"

namespace quarn::data {

// Levels of nested values (structures, lists, optionals, map entries) a walk
// may enter on one thread.
inline constexpr int kMaxNesting = 512;

class NestingGuard {
 public:
  NestingGuard();
  ~NestingGuard();
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
  bool TooDeep() const { return depth_ > kMaxNesting; }
  // Whether a walk may enter levels more levels below this one.
  bool Room(int levels) const { return depth_ + levels <= kMaxNesting; }

 private:
  int depth_;  // this level's, from 1
};

// "quarn.data.nesting.too.deep" with the limit.
l10n::Error NestingTooDeepError();

}  // namespace quarn::data
