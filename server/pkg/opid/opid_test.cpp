#include "server/pkg/opid/opid.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ctime>

#include "base/context_keys.h"

namespace zelc::pkg::opid {
namespace {

// "<prefix><n hex digits>"
bool HexAfter(const std::string& s, const std::string& prefix, size_t n) {
  if (s.size() != prefix.size() + n || s.compare(0, prefix.size(), prefix) != 0) return false;
  for (size_t i = prefix.size(); i < s.size(); ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(s[i])) || std::isupper(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

TEST(OpID, GeneratedForms) {
  SetCounterForTest(0x0000abcc);
  EXPECT_EQ(GenerateOpID(""), "0000abcd");
  EXPECT_EQ(GenerateOpID("parent"), "parent-abce");
  SetCounterForTest(0xfffffffe);
  EXPECT_EQ(GenerateOpID(""), "ffffffff");
  EXPECT_EQ(GenerateOpID(""), "00000000");  // wraps
  SetCounterForTest(0x1234ffff);
  EXPECT_EQ(GenerateOpID("p"), "p-0000");
}

TEST(OpID, SubIDs) {
  Context bg = Context::Background();
  EXPECT_EQ(OpID(ContextWithSubOpID(bg, "x")), "x");
  Context withID = ContextWithNewOpID(bg, "0000abcd");
  EXPECT_EQ(OpID(ContextWithSubOpID(withID, "x")), "0000abcd-x");
  EXPECT_TRUE(HexAfter(OpID(ContextWithSubOpID(bg, "")), "", 8));
  EXPECT_TRUE(HexAfter(OpID(ContextWithSubOpID(withID, "")), "0000abcd-", 4));
  // An empty ID still counts as a parent for a named suffix.
  Context empty = ContextWithNewOpID(bg, "");
  EXPECT_EQ(OpID(ContextWithSubOpID(empty, "y")), "-y");
  EXPECT_TRUE(HexAfter(OpID(ContextWithSubOpID(empty, "")), "", 8));
  // The managed-object ID travels with it.
  Context c = ContextWithNewOpID(bg, "abc");
  ASSERT_NE(c.Value(kSoapOpIDKey), nullptr);
  EXPECT_EQ(*c.Value(kSoapOpIDKey), "abc");
  EXPECT_EQ(OpID(bg), "");
}

}  // namespace
}  // namespace zelc::pkg::opid
