#include "server/component/plugin/session_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "server/serviceconfig/serviceconfig.h"
#include "server/util/crypto/crypto.h"
#include "tests/testutil/testutil.h"

namespace zelc::component::plugin {
namespace {

using namespace std::chrono_literals;
using quarn::security::UserIdentity;

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

class PluginSessionsTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    serviceconfig::ResetForTest();
    Put(std::string(util::crypto::kKeyFile), kKey);
    std::filesystem::create_directories(Real("/storage/lifecycle/zelc/current"));
    store_ = std::make_unique<SessionManagerImpl>([this] { return now_.load(); });
  }
  void TearDown() override {
    serviceconfig::ResetForTest();
    RootedTest::TearDown();
  }
  // The service configuration with session-validity and the two switchover
  // expiries (empty text: not configured).
  void Configure(const std::string& validity, const std::string& source, const std::string& target) {
    Put("/etc/tarvik-zelc/zelc_db/zelc.properties", "username=u\npassword=p\n");
    Put("/etc/tarvik-edgeproxy/config.xml", "<config><proxy><httpsPort>443</httpsPort></proxy></config>");
    Put("/var/lib/tarvik-zelc/operator/current/zelc_version_info.yaml", "VERSION: 9.0.1\nBUILDNUMBER: '1'\n");
    std::string yaml = "timeouts:\n  default:\n    session-validity: " + validity + "\nupgrade:\n";
    if (!source.empty()) yaml += "  rdu-on-prem-source-switchover-session-expiry: " + source + "\n";
    if (!target.empty()) yaml += "  rdu-on-prem-target-switchover-session-expiry: " + target + "\n";
    if (source.empty() && target.empty()) yaml += "  precheck-max-concurrency: 1\n";
    Put("/var/lib/tarvik-zelc/operator/current/zelc_config.yaml", yaml);
    ASSERT_TRUE(serviceconfig::Initialize(ctx_));
  }
  bool Alive(const std::string& id) { return store_->Get(ctx_, id).ID == id; }
  std::string FileText() {
    std::ifstream in(Real(std::string(kSwitchoverSessionFile)));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  Context ctx_ = Context::Background();
  std::atomic<TimePoint> now_{TimePoint{} + std::chrono::hours(24 * 365 * 50)};
  std::unique_ptr<SessionManagerImpl> store_;
};

TEST_F(PluginSessionsTest, HookRecordLivesSessionValidityAliveAtExpiresDeadOneNanosecondLater) {
  const TimePoint pushed = now_.load();
  store_->Update(ctx_, "s1", {}, "token", std::nullopt);
  Session s = store_->Get(ctx_, "s1");
  EXPECT_EQ(s.Token, "token");
  EXPECT_FALSE(s.Identity.has_value());
  EXPECT_EQ(s.Expires, pushed + 10s);  // built-in "session-validity"
  now_ = pushed + 10s;
  EXPECT_TRUE(Alive("s1"));
  now_ = pushed + 10s + 1ns;
  EXPECT_FALSE(Alive("s1"));
  // Gone for good: moving the clock back does not bring it back.
  now_ = pushed;
  EXPECT_FALSE(Alive("s1"));
}

TEST_F(PluginSessionsTest, UpdateWithOwnExpiryKeepsItAndAPastOneIsNeverReturned) {
  const TimePoint t0 = now_.load();
  store_->Update(ctx_, "s1", {}, "token", std::nullopt);
  const TimePoint own = store_->Get(ctx_, "s1").Expires;
  now_ = t0 + 5s;
  store_->Update(ctx_, "s1", own, "token", UserIdentity("alice", "tarvik.local", std::nullopt));
  Session s = store_->Get(ctx_, "s1");
  EXPECT_EQ(s.Expires, own);
  ASSERT_TRUE(s.Identity.has_value());
  EXPECT_EQ(s.Identity->UserName(), "alice");

  store_->Update(ctx_, "old", t0, "t", std::nullopt);
  EXPECT_FALSE(Alive("old"));
}

TEST_F(PluginSessionsTest, WriteToFileRefusesBlankIdentifiersAndWritesNoFile) {
  for (const char* id : {"", " ", "    "}) {
    auto s = store_->WriteToFile(ctx_, id, kExtendSource);
    ASSERT_FALSE(s) << "[" << id << "]";
    EXPECT_EQ(s.error().Text(), "invalid sessionID");
  }
  struct stat st{};
  EXPECT_NE(::stat(Real(std::string(kSwitchoverSessionFile)).c_str(), &st), 0);
}

// The file holds the trimmed identifier only in its encrypted form, which
// openssl itself decrypts: Base64 of a 16-byte IV, then AES-256-CFB.
TEST_F(PluginSessionsTest, WriteToFileStoresTheTrimmedIdentifierEncryptedMode0600) {
  ASSERT_TRUE(store_->WriteToFile(ctx_, "  web-session-42 ", kExtendSource));  // not cached: still written
  const std::string path = Real(std::string(kSwitchoverSessionFile));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = FileText();
  EXPECT_EQ(text.find("web-session-42"), std::string::npos);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  auto j = nlohmann::json::parse(text);
  ASSERT_EQ(j.size(), 1u);
  auto raw = util::crypto::Base64Decode(j.at("session_id").get<std::string>());
  ASSERT_TRUE(raw);
  ASSERT_GT(raw->size(), 16u);
  auto hex = [](std::string_view b) {
    std::string h;
    for (unsigned char c : b) h += fmt::format("{:02x}", c);
    return h;
  };
  Put("/cipher", raw->substr(16));
  const std::string cmd = "openssl enc -d -aes-256-cfb -K " + hex(kKey) + " -iv " + hex(raw->substr(0, 16)) +
                          " -in " + Real("/cipher");
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string plain;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) plain.append(buf, n);
  ASSERT_EQ(::pclose(p), 0);
  EXPECT_EQ(plain, "web-session-42");
}

TEST_F(PluginSessionsTest, ReadFromFileCachesTheSessionForTheSwitchoverUser) {
  Configure("20s", "45m", "30m");
  store_->Update(ctx_, "web", {}, "saml", UserIdentity("alice", "tarvik.local", std::nullopt));
  ASSERT_TRUE(store_->WriteToFile(ctx_, "web", kExtendSource));
  EXPECT_EQ(store_->Get(ctx_, "web").Expires, now_.load() + 45min);  // prolonged by the source expiry

  now_ = now_.load() + 1min;
  ASSERT_TRUE(store_->ReadFromFile(ctx_, kExtendTarget));
  Session s = store_->Get(ctx_, "web");
  EXPECT_EQ(s.Token, "saml");
  ASSERT_TRUE(s.Identity.has_value());
  EXPECT_EQ(s.Identity->UserName(), std::string(kSwitchoverUser));
  EXPECT_FALSE(s.Identity->Domain().has_value());
  EXPECT_EQ(s.Expires, now_.load() + 30min);

  // A fresh store (the taking-over service) gets the session without token.
  SessionManagerImpl fresh([this] { return now_.load(); });
  ASSERT_TRUE(fresh.ReadFromFile(ctx_, kExtendTarget));
  Session t = fresh.Get(ctx_, "web");
  EXPECT_EQ(t.ID, "web");
  EXPECT_EQ(t.Token, "");
  ASSERT_TRUE(t.Identity.has_value());
  EXPECT_EQ(t.Identity->UserName(), std::string(kSwitchoverUser));
}

// Without a configured switchover expiry the session would be dead at the
// next operation; it lives "session-validity" instead.
TEST_F(PluginSessionsTest, UnsetSwitchoverExpiryFallsBackToSessionValidity) {
  Configure("20s", "", "");
  ASSERT_TRUE(store_->WriteToFile(ctx_, "web", kExtendSource));
  const TimePoint t0 = now_.load();
  ASSERT_TRUE(store_->ReadFromFile(ctx_, kExtendTarget));
  EXPECT_EQ(store_->Get(ctx_, "web").Expires, t0 + 20s);
  now_ = t0 + 20s;
  EXPECT_TRUE(Alive("web"));
}

TEST_F(PluginSessionsTest, ReadFromFileMissingEmptyAndBrokenFiles) {
  ASSERT_TRUE(store_->ReadFromFile(ctx_, kExtendTarget));  // no file: success, nothing stored

  Put(std::string(kSwitchoverSessionFile), "{\"session_id\":\"\"}\n");
  ASSERT_TRUE(store_->ReadFromFile(ctx_, kExtendTarget));
  EXPECT_EQ(store_->Get(ctx_, "").ID, "");

  store_->Update(ctx_, "keep", {}, "t", std::nullopt);
  const std::string big = "{\"session_id\":\"" + std::string(64 * 1024, 'A') + "\"}";
  for (const std::string& bad : {std::string("{\"session_id\":"), std::string("{\"session_id\":\"!!notbase64\"}"),
                                 std::string("[1]"), std::string("{\"session_id\":7}"), big}) {
    Put(std::string(kSwitchoverSessionFile), bad);
    EXPECT_FALSE(store_->ReadFromFile(ctx_, kExtendTarget)) << bad.substr(0, 40);
    Session s = store_->Get(ctx_, "keep");
    EXPECT_EQ(s.ID, "keep") << bad.substr(0, 40);
    EXPECT_FALSE(s.Identity.has_value()) << bad.substr(0, 40);
  }
}

TEST(PluginSessionMask, TwentyFourHexDigitsOrDash) {
  EXPECT_EQ(Mask(""), "-");
  // SHA-256("abc") begins ba7816bf8f01cfea414140de.
  EXPECT_EQ(Mask("abc"), "ba7816bf8f01cfea414140de");
  EXPECT_EQ(Mask("abc"), Mask("abc"));
  EXPECT_NE(Mask("abc"), Mask("abd"));
}

}  // namespace
}  // namespace zelc::component::plugin
