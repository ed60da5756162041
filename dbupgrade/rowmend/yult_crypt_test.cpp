/*
 * Tests the stored-value cipher through its public interface: round trips, exchange with the
 * openssl command line tool, key file parsing, malformed input and the process-wide crypter. A
 * shared fixture supplies a temporary directory, a log capture and a crypter under a fixed key.
 * Several tests match exact exception or log texts, so rewording a message in the cipher code
 * means changing them here as well. The exchange test needs an openssl program that the shell can
 * find.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "lib/fennix/strutil.h"
#include "dbupgrade/rowmend/os_layer.h"
#include "tests/dbtest/dbtest.h"
#include "dbupgrade/rowmend/yult_crypt.h"

using namespace dbtest;

namespace {

// 64 hex digits, which make the 32 bytes of an AES-256 key.
const char kKeyHex[] = "00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210";

std::string Hex(const unsigned char* p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

class RowmendCrypt : public ::testing::Test {
 protected:
  // The file name is fixed, so each call overwrites the previous key file. Crypters made earlier
  // are unaffected, as they read the file only while being constructed.
  std::string KeyFile(const std::string& content) { return dir.Write("symkey.dat", content); }
  Fennix::Ref<YultCrypterSym> Crypter() {
    return Fennix::Ref<YultCrypterSym>(new YultCrypterSym(KeyFile(std::string(kKeyHex) + "\n")));
  }
  // Runs openssl enc; false when it fails.
  bool OpenSsl(const std::string& args) {
    std::string cmd = "openssl enc -aes-256-cbc " + args + " 2>" + dir.File("openssl.err");
    return std::system(cmd.c_str()) == 0;
  }
  TempDir dir;
  LogCapture log;
};

TEST_F(RowmendCrypt, RoundTripSizesAndFreshIvs) {
  auto c = Crypter();
  // The sizes lie around the 16-byte block boundary, where padding changes the block count. With
  // the IV, 15 bytes give 32 raw bytes, 16 and 17 give 48, and 100 give 128.
  for (size_t n : {0u, 1u, 15u, 16u, 17u, 100u}) {
    std::string plain(n, 'p');
    std::string stored;
    c->Encrypt(plain, stored);
    auto raw = Fennix::StringUtil::Base64Decode(stored);
    EXPECT_EQ(raw.size(), 16 + (n / 16 + 1) * 16) << n;
    std::vector<unsigned char> out;
    c->Decrypt(stored, out, true);
    EXPECT_EQ(std::string(out.begin(), out.end()), plain);
    // The raw form (vector and ciphertext bytes) decrypts too.
    c->Decrypt(std::string(raw.begin(), raw.end()), out, false);
    EXPECT_EQ(std::string(out.begin(), out.end()), plain);
  }
  // The same text under the same key must differ between calls, which shows that the IV is not
  // reused.
  std::string a, b;
  c->Encrypt("same", a);
  c->Encrypt("same", b);
  EXPECT_NE(a, b);
}

TEST_F(RowmendCrypt, InteroperatesWithOpenSslEnc) {
  auto c = Crypter();
  // openssl -> ours
  std::string plain = "host password \xc3\xa9 with 33 bytes!";
  dir.Write("plain", plain);
  std::string iv = "0f0e0d0c0b0a09080706050403020100";
  // The -K option takes the key itself in hex and not a passphrase, so no key derivation or salt
  // header comes into play and the output is bare ciphertext.
  ASSERT_TRUE(OpenSsl("-K " + std::string(kKeyHex) + " -iv " + iv + " -in " + dir.File("plain") + " -out " +
                      dir.File("ct")));
  std::string ct = ReadFile(dir.File("ct"));
  std::vector<unsigned char> raw;
  // The tool does not write the IV to its output, so it is turned from hex into 16 bytes and put
  // in front, as Decrypt expects.
  for (size_t i = 0; i < 32; i += 2) raw.push_back(static_cast<unsigned char>(std::stoi(iv.substr(i, 2), nullptr, 16)));
  raw.insert(raw.end(), ct.begin(), ct.end());
  std::vector<unsigned char> out;
  c->Decrypt(Fennix::StringUtil::Base64Encode(raw.data(), raw.size()), out, true);
  EXPECT_EQ(std::string(out.begin(), out.end()), plain);

  // ours -> openssl
  std::string stored;
  c->Encrypt(plain, stored);
  auto bytes = Fennix::StringUtil::Base64Decode(stored);
  // The other direction: the first 16 bytes are cut off as the IV and passed on the command line,
  // and only the ciphertext goes into the file.
  dir.Write("ours.ct", std::string(bytes.begin() + 16, bytes.end()));
  ASSERT_TRUE(OpenSsl("-d -K " + std::string(kKeyHex) + " -iv " + Hex(bytes.data(), 16) + " -in " +
                      dir.File("ours.ct") + " -out " + dir.File("ours.plain")));
  EXPECT_EQ(ReadFile(dir.File("ours.plain")), plain);
}

TEST_F(RowmendCrypt, KeyFileLines) {
  std::string k64 = kKeyHex;
  struct Case {
    const char* name;
    std::string content;
    // Text that must appear in the log. 63 digits and a line feed make 64 characters, a complete
    // line of the wrong length. 65 digits fill the read buffer before the line feed, so they fail
    // as a read error, just like a missing line feed.
    const char* logged;  // null: accepted
  } cases[] = {
      {"64 digits", k64 + "\n", nullptr},
      {"64 digits, rest ignored", k64 + "\nmore\n", nullptr},
      {"63 digits", k64.substr(0, 63) + "\n", "invalid key line length"},
      {"65 digits", k64 + "0\n", "error reading key from file"},
      {"no line feed", k64, "error reading key from file"},
      {"not hex first", "g" + k64.substr(1) + "\n", "Failed to parse as hex byte: string '*****' at pos 0"},
      {"empty", "", "error reading key from file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture keeps lines from earlier cases, so only those added after this point are
    // searched.
    size_t before = log.Lines().size();
    std::string path = KeyFile(c.content);
    if (!c.logged) {
      EXPECT_NO_THROW(YultCrypterSym x(path));
      continue;
    }
    try {
      Fennix::Ref<YultCrypterSym> x(new YultCrypterSym(path));
      ADD_FAILURE() << "accepted";
    } catch (const YultCryptException& e) {
      EXPECT_STREQ(e.what(), "YultCrypterSym init failed: error in setting key for symmetric encryption");
    }
    auto lines = log.Lines();
    std::string text;
    for (size_t i = before; i < lines.size(); ++i) text += lines[i].text + "\n";
    EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    // The digits are taken from position 1 because the "not hex first" case replaces the one at
    // position 0.
    EXPECT_EQ(text.find(k64.substr(1, 20)), std::string::npos) << "key digits logged";
  }
  // The first match comes from the 65-digit case, where ReadBioLine returns -1 for a line without
  // its line feed.
  auto lines = log.Find("error reading key from file");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].text.find(": -1"), std::string::npos) << lines[0].text;
}

TEST_F(RowmendCrypt, BadStoredValues) {
  auto c = Crypter();
  std::vector<unsigned char> out;
  auto expect = [&](const std::string& in, bool b64, const char* msg) {
    try {
      c->Decrypt(in, out, b64);
      ADD_FAILURE() << "decrypted " << in;
    } catch (const YultCryptException& e) {
      EXPECT_STREQ(e.what(), msg);
    }
  };
  expect("", true, "empty ciphertext, can not decrypt");
  expect("not base64!", true, "error in base64 decoding the encoded data");
  // 16 bytes are an IV with nothing after it. The 40 bytes in the next check pass that test but
  // leave a remainder of 8 when divided by 16.
  expect(Fennix::StringUtil::Base64Encode(std::string(16, 'a')), true, "malformed ciphertext or missing IV");
  expect(Fennix::StringUtil::Base64Encode(std::string(40, 'a')), true, "malformed ciphertext");
  std::string stored;
  c->Encrypt("x", stored);
  // The second key is 32 bytes of 0xaa, well formed but not the one that encrypted the value.
  Fennix::Ref<YultCrypterSym> other(new YultCrypterSym(dir.Write("other.dat", std::string(64, 'a') + "\n")));
  try {
    other->Decrypt(stored, out, true);
    // A wrong key passes the padding check about once in 256 tries; then
    // the text must at least differ.
    EXPECT_NE(std::string(out.begin(), out.end()), "x");
  } catch (const YultCryptException& e) {
    EXPECT_STREQ(e.what(), "error decrypting the password");
    EXPECT_TRUE(out.empty());
  }
}

// The key path is fixed on first use for the whole process, so this test relies on no other test
// having asked for it before the directory is changed.
TEST_F(RowmendCrypt, ProcessCrypterFromTheConfigurationDirectory) {
  std::string old = YultOsLayer::GetConfigDirectory();
  YultOsLayer::SetConfigDirectory(dir.path());
  std::filesystem::create_directory(dir.File("ssl"));
  // The ssl folder exists but holds no key file yet, so Init has to fail and leave the shared
  // crypter null.
  EXPECT_FALSE(Yultd::Crypter::Init());
  EXPECT_FALSE(Yultd::Crypter::Get());
  EXPECT_TRUE(log.Has("invalid path " + dir.path() + "/ssl/symkey.dat to symmetric encryption key"));
  EXPECT_TRUE(log.Has("Failed to init yultd crypter based on symmetric key using file"));
  dir.Write("ssl/symkey.dat", std::string(kKeyHex) + "\n");
  // A failed Init does not stick: with the key file in place the next call succeeds in the same
  // process.
  EXPECT_TRUE(Yultd::Crypter::Init());
  EXPECT_EQ(Yultd::Crypter::KeyFilePath(), dir.path() + "/ssl/symkey.dat");
  // The path is kept for the process.
  YultOsLayer::SetConfigDirectory(old);
  EXPECT_EQ(Yultd::Crypter::KeyFilePath(), dir.path() + "/ssl/symkey.dat");
}

}  // namespace
