#include "server/util/crypto/crypto.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

#include "server/util/crypto/sensitive.h"
#include "server/util/crypto/sensitive_json.h"
#include "server/util/crypto/sensitive_yaml.h"
#include "server/util/file/file_json.h"
#include "tests/testutil/testutil.h"

namespace zelc::util::crypto {
namespace {

std::string Hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

class CryptoTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    SetKey("0123456789abcdef0123456789abcdef-and-more\n");
  }
  void SetKey(const std::string& k) { Put(std::string(kKeyFile), k); }
  // Runs a shell line; returns its exit status.
  int Sh(const std::string& line) { return std::system(line.c_str()); }
};

TEST_F(CryptoTest, KeyMaterialIsRepeatedAndCut) {
  struct Case {
    std::string file;
    std::string want;
  } cases[] = {
      {"abcde", "abcdeabcdeabcdeabcdeabcdeabcdeab"},
      {std::string(20, 'x') + "", std::string(32, 'x')},
      {"0123456789012345678901234567890123456789", "01234567890123456789012345678901"},
      {"k\n", "k\nk\nk\nk\nk\nk\nk\nk\nk\nk\nk\nk\nk\nk\nk\nk\n"},
  };
  for (const auto& c : cases) {
    SetKey(c.file);
    auto k = LoadKey();
    ASSERT_TRUE(k) << k.error().Text();
    EXPECT_EQ(*k, c.want) << c.file;
  }
  std::string twenty = "abcdefghijklmnopqrst";
  SetKey(twenty);
  EXPECT_EQ(*LoadKey(), twenty + twenty.substr(0, 12));

  SetKey("");
  EXPECT_FALSE(LoadKey());
  EXPECT_FALSE(Encrypt("x"));
  std::filesystem::remove(Real(std::string(kKeyFile)));
  auto missing = Encrypt("x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotExist)) << missing.error().Text();
  EXPECT_FALSE(Decrypt(std::string(20, 'a')));
}

TEST_F(CryptoTest, EncryptDecryptRoundTripWithFreshIV) {
  for (std::string plain : {std::string(), std::string("a"), std::string("pass word ü"), std::string(1000, 'z')}) {
    auto a = Encrypt(plain);
    auto b = Encrypt(plain);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 16 + plain.size());
    EXPECT_NE(*a, *b);  // fresh IV
    EXPECT_EQ(*Decrypt(*a), plain);
    EXPECT_EQ(*Decrypt(*b), plain);
  }
  EXPECT_EQ(*Decrypt(std::string(16, '\0')), "");
  auto shortText = Decrypt(std::string(15, 'x'));
  ASSERT_FALSE(shortText);
  EXPECT_EQ(shortText.error().Text(), "decrypt: invalid ciphertext");
}

TEST_F(CryptoTest, EncryptStringIsURLSafeOnly) {
  // Enough encryptions that "-" or "_" shows up.
  bool sawURLChar = false;
  for (int i = 0; i < 64; ++i) {
    auto t = EncryptString("secret value");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->find_first_of("+/"), std::string::npos) << *t;
    sawURLChar |= t->find_first_of("-_") != std::string::npos;
    EXPECT_EQ(*DecryptString(*t), "secret value");
  }
  EXPECT_TRUE(sawURLChar);
  // Standard Base64 with "+" or "/" is refused.
  for (int i = 0; i < 64; ++i) {
    auto enc = Encrypt("secret value");
    std::string std64 = Base64Encode(*enc);
    if (std64.find_first_of("+/") == std::string::npos) continue;
    auto r = DecryptString(std64);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("illegal base64 data at input byte"), std::string::npos);
    return;
  }
  FAIL() << "no standard Base64 text with + or / in 64 tries";
}

TEST(Base64, StrictCodec) {
  struct Case {
    std::string in;
    std::string want;  // encoded
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xfb\xff", "+/8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.in), c.want);
    EXPECT_EQ(*Base64Decode(c.want), c.in);
  }
  EXPECT_EQ(Base64Encode("\xfb\xff", true), "-_8=");
  EXPECT_EQ(*Base64Decode("-_8=", true), "\xfb\xff");
  EXPECT_EQ(*Base64Decode("Zm9v\r\nZg==\n"), "foof");
  for (std::string bad : {"Zg", "Zg=", "Z===", "Zg==Zg==", "Zm9v!", "-_8="}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
  EXPECT_FALSE(Base64Decode("+/8=", true));
}

TEST_F(CryptoTest, InteroperatesWithOpenSSLEnc) {
  testutil::TempDir tmp;
  auto key = LoadKey();
  ASSERT_TRUE(key);
  std::string plain = "The quick brown fox jumps over the lazy dog";  // not a block multiple
  testutil::WriteFile(tmp / "plain", plain);

  // Ours -> openssl.
  auto enc = Encrypt(plain);
  ASSERT_TRUE(enc);
  testutil::WriteFile(tmp / "ct", enc->substr(16));
  ASSERT_EQ(Sh("openssl enc -d -aes-256-cfb -K " + Hex(*key) + " -iv " + Hex(enc->substr(0, 16)) + " -in " +
               (tmp / "ct") + " -out " + (tmp / "dec")),
            0);
  EXPECT_EQ(testutil::ReadFile(tmp / "dec"), plain);

  // openssl -> ours, through Sensitive's stored form.
  std::string iv = "000102030405060708090a0b0c0d0e0f";
  ASSERT_EQ(Sh("openssl enc -aes-256-cfb -K " + Hex(*key) + " -iv " + iv + " -in " + (tmp / "plain") + " -out " +
               (tmp / "ct2")),
            0);
  std::string ivBytes;
  for (int i = 0; i < 16; ++i) ivBytes += char(i);
  std::string stored = Base64Encode(ivBytes + testutil::ReadFile(tmp / "ct2"));
  Sensitive s;
  ASSERT_TRUE(s.Unmarshal(stored));
  EXPECT_EQ(s.Value(), plain);
}

struct Record {
  std::string user;
  Sensitive password;
};
void to_json(nlohmann::json& j, const Record& r) { j = {{"user", r.user}, {"password", r.password}}; }
void from_json(const nlohmann::json& j, Record& r) {
  j.at("user").get_to(r.user);
  j.at("password").get_to(r.password);
}

TEST_F(CryptoTest, SensitiveJSONForm) {
  Record r{"root", Sensitive("vmware")};
  nlohmann::json j = r;
  std::string stored = j["password"].get<std::string>();
  EXPECT_EQ(stored.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
  EXPECT_EQ(stored.size(), 4 * ((16 + 6 + 2) / 3));
  EXPECT_EQ(j.dump().find("vmware"), std::string::npos);
  Record back = nlohmann::json::parse(j.dump()).get<Record>();
  EXPECT_EQ(back.password.Value(), "vmware");

  // The same value in URL-safe Base64 reads back too.
  std::string url = stored;
  for (char& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
  EXPECT_EQ(nlohmann::json(url).get<Sensitive>().Value(), "vmware");

  // Empty stays empty and unencrypted, also without a key file.
  std::filesystem::remove(Real(std::string(kKeyFile)));
  nlohmann::json e = Record{"u", Sensitive()};
  EXPECT_EQ(e["password"], "");
  EXPECT_EQ(nlohmann::json("").get<Sensitive>().Value(), "");
  EXPECT_EQ(nlohmann::json(nullptr).get<Sensitive>().Value(), "");
  // Without the key, a secret can be neither written nor read.
  EXPECT_THROW(nlohmann::json(Sensitive("x")), nlohmann::json::exception);
  EXPECT_THROW(nlohmann::json(stored).get<Sensitive>(), nlohmann::json::exception);
  SetKey("another key");
  // Errors of the value kind and of the Base64 text.
  EXPECT_THROW(nlohmann::json(42).get<Sensitive>(), nlohmann::json::exception);
  EXPECT_THROW(nlohmann::json("not base64!").get<Sensitive>(), nlohmann::json::exception);
  Sensitive s;
  auto st = s.Unmarshal("%%%%");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "illegal base64 data at input byte 0");
}

TEST_F(CryptoTest, SensitiveThroughFileHelper) {
  std::string path = file::Name("/etc/tarvik-zelc/conf.json");
  ASSERT_TRUE(file::WriteJSON(path, Record{"a", Sensitive("pw")}, 0600));
  // Not the secret as a JSON string: the Base64 of the random ciphertext
  // may end in "pw" by chance (once in a few thousand runs).
  EXPECT_EQ(testutil::ReadFile(path).find("\"pw\""), std::string::npos) << testutil::ReadFile(path);
  Record r;
  ASSERT_TRUE(file::ReadJSON(path, &r));
  EXPECT_EQ(r.password.Value(), "pw");
  // A different key does not fail (CFB has no check) but gives other text;
  // a missing one fails the read with the file error.
  std::filesystem::remove(Real(std::string(kKeyFile)));
  auto s = file::ReadJSON(path, &r);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("encrypt.txt"), std::string::npos) << s.error().Text();
}

TEST_F(CryptoTest, SensitiveYAMLForm) {
  YAML::Node n;
  n["password"] = Sensitive("yaml-secret");
  n["empty"] = Sensitive();
  YAML::Emitter em;
  em << n;
  std::string text = em.c_str();
  EXPECT_EQ(text.find("yaml-secret"), std::string::npos);
  YAML::Node back = YAML::Load(text);
  EXPECT_EQ(back["password"].as<Sensitive>().Value(), "yaml-secret");
  EXPECT_EQ(back["empty"].as<Sensitive>().Value(), "");
  EXPECT_EQ(back["empty"].as<std::string>(), "");
  YAML::Node bad = YAML::Load("password: '!!!'");
  EXPECT_THROW(bad["password"].as<Sensitive>(), YAML::Exception);
  YAML::Node seq = YAML::Load("password: [1, 2]");
  EXPECT_THROW(seq["password"].as<Sensitive>(), YAML::Exception);
}

TEST(SensitivePrinting, MaskedOrEmpty) {
  EXPECT_EQ(Sensitive("x").String(), "***");
  EXPECT_EQ(Sensitive().String(), "");
  EXPECT_EQ(fmt::format("[{}]", Sensitive("pw")), "[***]");
  EXPECT_EQ(fmt::format("[{}]", Sensitive()), "[]");
  std::ostringstream os;
  os << Sensitive("pw");
  EXPECT_EQ(os.str(), "***");
  EXPECT_EQ(Sensitive("a"), Sensitive("a"));
  EXPECT_FALSE(Sensitive("a") == Sensitive("b"));
}

TEST(GeneratePassword, RequiredClassesAndLength) {
  auto has = [](const std::string& s, std::string_view set) {
    return s.find_first_of(set) != std::string::npos;
  };
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto pw = GeneratePassword(15);
    ASSERT_TRUE(pw);
    ASSERT_EQ(pw->size(), 15u);
    EXPECT_TRUE(has(*pw, "!@#$%&*"));
    EXPECT_TRUE(has(*pw, "abcdefghijklmnopqrstuvwxyz"));
    EXPECT_TRUE(has(*pw, "ABCDEFGHIJKLMNOPQRSTUVWXYZ"));
    EXPECT_TRUE(has(*pw, "0123456789"));
    EXPECT_EQ(pw->find_first_not_of(
                  "!@#$%&*abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
              std::string::npos);
    seen.insert(*pw);
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(GeneratePassword(2)->size(), 4u);
  EXPECT_EQ(GeneratePassword(0)->size(), 4u);
  // The required characters do not always sit in the first four places.
  bool specialElsewhere = false;
  for (int i = 0; i < 50 && !specialElsewhere; ++i) {
    auto pw = *GeneratePassword(15);
    specialElsewhere = std::string_view("!@#$%&*").find(pw[0]) == std::string_view::npos;
  }
  EXPECT_TRUE(specialElsewhere);
}

TEST(RandInt, StaysInBoundAndCoversIt) {
  std::set<size_t> seen;
  for (int i = 0; i < 2000; ++i) {
    auto v = RandInt(7);
    ASSERT_TRUE(v);
    ASSERT_LT(*v, 7u);
    seen.insert(*v);
  }
  EXPECT_EQ(seen.size(), 7u);
  EXPECT_EQ(*RandInt(1), 0u);
}

}  // namespace
}  // namespace zelc::util::crypto
