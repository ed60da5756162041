#include "schemup/base64.h"

#include <gtest/gtest.h>

namespace schemup {
namespace {

TEST(SchemupBase64, EncodeDecodeRoundTrip) {
  struct Case {
    std::string plain, encoded;
  } cases[] = {
      {"", ""},
      {"k", "aw=="},
      {"kr", "a3I="},
      {"Tarvik KorvaneHub", "VGFydmlrIEtvcnZhbmVIdWI="},
      {std::string("\0\xff\x10", 3), "AP8Q"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.encoded) << c.plain;
    EXPECT_EQ(Base64Decode(c.encoded), c.plain) << c.encoded;
    EXPECT_EQ(Base64EncodedLength(c.plain.size()), c.encoded.size() + 1);
  }
}

TEST(SchemupBase64, DecodeRules) {
  struct Case {
    const char* text;
    std::string want;
  } cases[] = {
      {"a3I=", "kr"},
      {"a3I=garbage!", "kr"},      // stops at the first "="
      {"a3 I\t=", "kr"},           // white space skipped
      {"a3I*", ""},                // outside the alphabet
      {"a3Iy", "kr2"},
      {"a3Iyab", ""},              // six characters, no padding: too much data
      {"aw", ""},                  // shorter than four: room for nothing
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64Decode(c.text), c.want) << c.text;
}

TEST(SchemupBase64, CharacterTestAndLengths) {
  EXPECT_TRUE(IsBase64Text("", 256));
  EXPECT_TRUE(IsBase64Text("Zm9v+/==", 256));
  EXPECT_FALSE(IsBase64Text("Zm9v!", 256));
  EXPECT_FALSE(IsBase64Text("Zm 9v", 256));
  // Only the first 256 characters are looked at.
  EXPECT_TRUE(IsBase64Text(std::string(256, 'A') + "!", 256));
  EXPECT_EQ(Base64DecodedLength("a3I="), 2u);
  EXPECT_EQ(Base64DecodedLength("aw=="), 1u);
  EXPECT_EQ(Base64DecodedLength("abcdef"), 3u);
  EXPECT_TRUE(IsPureBase64("a3I="));
  EXPECT_FALSE(IsPureBase64("a3I='"));
}

}  // namespace
}  // namespace schemup
