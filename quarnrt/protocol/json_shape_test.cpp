/*
 * Runs ScanJson with its default limit over a table of short texts and one very deep one, and
 * compares both result fields.
 */
#include "quarnrt/protocol/json_shape.h"

#include <gtest/gtest.h>

#include <string>

namespace quarn::protocol {
namespace {

TEST(JsonShape, DepthAndTrailingBytes) {
  // The scan returns at the 129th '[', so depth is 129 and trailing stays false although the
  // remaining brackets were not looked at.
  const std::string deep = std::string(6500, '[') + std::string(6500, ']');
  struct Case {
    std::string text;
    std::size_t depth;
    bool trailing;
  } cases[] = {
      {"{}", 1, false},
      {" {\"a\":[1,{\"b\":[]}]} \n", 4, false},
      {"{\"s\":\"[[[{{{\\\"]]\"}", 1, false},  // brackets and escaped quotes inside strings
      {"{}{}", 1, true},
      {"{\"id\":1} x", 1, true},
      {"{\"id\":1}\n{\"id\":2}", 1, true},
      {"null", 0, false},
      {"null x", 0, true},
      {"\"a\" 1", 0, true},
      {deep, kMaxRequestJsonDepth + 1, false},  // stops counting past the limit
      {"", 0, false},
  };
  for (const auto& c : cases) {
    JsonShape s = ScanJson(c.text);
    EXPECT_EQ(s.depth, c.depth) << c.text.substr(0, 40);
    EXPECT_EQ(s.trailing, c.trailing) << c.text.substr(0, 40);
  }
}

}  // namespace
}  // namespace quarn::protocol
