#include "server/util/crypto/stored_value.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "server/util/crypto/crypto.h"
#include "tests/testutil/testutil.h"

namespace zelc::util::crypto {
namespace {

const std::string kKeyHex = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";

class StoredValueTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    Put(std::string(kSymKeyFile), kKeyHex + "\n");
  }
};

TEST_F(StoredValueTest, RoundTripAndOpenSSLInterop) {
  for (std::string plain : {std::string(), std::string("vmware"), std::string(16, 'p'), std::string("päss wörd!")}) {
    auto enc = EncryptStoredValue(plain);
    ASSERT_TRUE(enc) << enc.error().Text();
    EXPECT_EQ(Base64Decode(*enc)->size(), 16 + (plain.size() / 16 + 1) * 16);
    EXPECT_EQ(*DecryptStoredValue(*enc), plain);
  }

  // What openssl enc writes (IV in front, PKCS#7) reads back.
  testutil::TempDir tmp;
  testutil::WriteFile(tmp / "plain", "host-password-1");
  std::string iv = "0f0e0d0c0b0a09080706050403020100";
  ASSERT_EQ(std::system(("openssl enc -aes-256-cbc -K " + kKeyHex + " -iv " + iv + " -in " + (tmp / "plain") +
                         " -out " + (tmp / "ct"))
                            .c_str()),
            0);
  std::string ivBytes;
  for (int i = 15; i >= 0; --i) ivBytes += char(i);
  EXPECT_EQ(*DecryptStoredValue(Base64Encode(ivBytes + testutil::ReadFile(tmp / "ct"))), "host-password-1");

  // And ours decrypts with openssl.
  auto enc = EncryptStoredValue("from the service");
  auto raw = *Base64Decode(*enc);
  testutil::WriteFile(tmp / "ct2", raw.substr(16));
  std::string ivHex;
  for (unsigned char c : raw.substr(0, 16)) {
    static const char* d = "0123456789abcdef";
    ivHex += d[c >> 4];
    ivHex += d[c & 15];
  }
  ASSERT_EQ(std::system(("openssl enc -d -aes-256-cbc -K " + kKeyHex + " -iv " + ivHex + " -in " + (tmp / "ct2") +
                         " -out " + (tmp / "dec"))
                            .c_str()),
            0);
  EXPECT_EQ(testutil::ReadFile(tmp / "dec"), "from the service");
}

TEST_F(StoredValueTest, BadKeysAndTexts) {
  auto enc = *EncryptStoredValue("secret");
  for (std::string bad : {std::string("abc"), kKeyHex.substr(0, 62) + "zz", kKeyHex + "00", std::string()}) {
    Put(std::string(kSymKeyFile), bad);
    EXPECT_FALSE(LoadSymKey()) << bad;
    EXPECT_FALSE(DecryptStoredValue(enc));
  }
  Put(std::string(kSymKeyFile), "  " + kKeyHex + "  \r\n");
  EXPECT_TRUE(LoadSymKey());
  EXPECT_EQ(*DecryptStoredValue(enc), "secret");
  EXPECT_FALSE(DecryptStoredValue("not base64!"));
  EXPECT_FALSE(DecryptStoredValue(Base64Encode(std::string(20, 'x'))));  // not whole blocks
  // Another key shows through the padding. A fresh IV passes it about once
  // in 255 draws, so this value has a fixed one (00 01 .. 0f) whose last
  // block under that key ends in 0x4c.
  const std::string fixed = "AAECAwQFBgcICQoLDA0ODz5XId34sWU0xIXrfVXal/4=";
  EXPECT_EQ(*DecryptStoredValue(fixed), "secret");
  Put(std::string(kSymKeyFile), std::string(64, '7'));
  EXPECT_FALSE(DecryptStoredValue(fixed));
  auto other = DecryptStoredValue(enc);
  if (other) {
    EXPECT_NE(*other, "secret");
  }
  std::filesystem::remove(Real(std::string(kSymKeyFile)));
  EXPECT_TRUE(DecryptStoredValue(enc).error().Is(ErrNotExist));
}

}  // namespace
}  // namespace zelc::util::crypto
