/*
 * Checks how LoadProfile merges the global and the service JSON file into version bounds, cipher
 * suites and curves, and how the name helpers render suite and group numbers for OpenSSL. The
 * profile tests put their files in place first and then load, and the expected values show which
 * entries are dropped, kept or overridden.
 */
#include "server/util/tls/tls.h"

#include <gtest/gtest.h>

#include "tests/testutil/testutil.h"

namespace zelc::util::tls {
namespace {

class ProfileTest : public testutil::RootedTest {};

TEST_F(ProfileTest, VersionsCiphersAndGroupsFromTheGlobalFile) {
  Put(kGlobalProfilePath, R"({"Flavor":"x","allow_overrides":false,"Groups":"x25519:prime256v1:secp256r1",
    "TLS_Protocols":[
      {"version":"tlsv1_2","ciphers":"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256:TLS_AES_128_GCM_SHA256:TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256:NOPE"},
      {"version":"tlsv1_3","ciphers":"TLS_AES_128_GCM_SHA256"},
      {"version":"TLSv1_2","ciphers":"TLS_RSA_WITH_AES_128_CBC_SHA"},
      {"version":"tlsv1.2","ciphers":"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256"}]})");
  Put(kServiceProfilePath, R"({"groups":"secp384r1"})");  // not allowed to override
  Profile p = LoadProfile(Context::Background());
  EXPECT_EQ(p.MinVersion, kVersionTLS12);
  EXPECT_EQ(p.MaxVersion, kVersionTLS13);
  // Numbers follow file order and repeats stay: 0x1301 is named by both of the first two elements
  // and appears twice, while NOPE yields nothing.
  EXPECT_EQ(p.CipherSuites, (std::vector<std::uint16_t>{0xC02F, 0x1301, 0xCCA8, 0x1301, 0x002F, 0xCCA9}));
  // Both ChaCha20 suites have a number above (0xCCA8, 0xCCA9) but no name here, so the lists hold
  // six and four entries and cannot be paired by index.
  EXPECT_EQ(p.CipherNames, (std::vector<std::string>{"ECDHE-RSA-AES128-GCM-SHA256", "TLS_AES_128_GCM_SHA256",
                                                     "TLS_AES_128_GCM_SHA256", "AES128-SHA"}));
  EXPECT_EQ(p.TLS13CipherNames, (std::vector<std::string>{"TLS_AES_128_GCM_SHA256"}));
  // secp256r1 adds no third entry, and the service file's secp384r1 is shut out by
  // allow_overrides.
  EXPECT_EQ(p.CurvePreferences, (std::vector<std::uint16_t>{29, 23}));
  EXPECT_EQ(p.CurveNames, (std::vector<std::string>{"x25519", "prime256v1"}));
}

TEST_F(ProfileTest, ServiceFileOverridesElementByElement) {
  Put(kGlobalProfilePath, R"({"allow_overrides":true,"groups":"x25519",
    "tls_protocols":[{"version":"tlsv1_2","ciphers":"TLS_RSA_WITH_AES_256_CBC_SHA"},
                     {"version":"tlsv1_3","ciphers":"TLS_AES_256_GCM_SHA384"}]})");
  // The first element keeps its version, the list shrinks to one.
  Put(kServiceProfilePath, R"({"tls_protocols":[{"ciphers":"TLS_RSA_WITH_AES_128_CBC_SHA"}]})");
  Profile p = LoadProfile(Context::Background());
  EXPECT_EQ(p.MinVersion, kVersionTLS12);
  // The upper bound drops to 1.2 because the global tlsv1_3 element went away with the shortened
  // list.
  EXPECT_EQ(p.MaxVersion, kVersionTLS12);
  EXPECT_EQ(p.CipherSuites, (std::vector<std::uint16_t>{0x002F}));
  EXPECT_EQ(p.CurvePreferences, (std::vector<std::uint16_t>{29}));
}

TEST_F(ProfileTest, BrokenFilesFallBack) {
  // No global file: the stack's defaults.
  Profile none = LoadProfile(Context::Background());
  EXPECT_EQ(none.MinVersion, 0);
  EXPECT_TRUE(none.CipherSuites.empty());
  Put(kGlobalProfilePath, "{not json");
  EXPECT_EQ(LoadProfile(Context::Background()).MaxVersion, 0);
  // A broken service file leaves the global profile in force.
  Put(kGlobalProfilePath, R"({"allow_overrides":true,"tls_protocols":[{"version":"tlsv1_3"}]})");
  // Overrides are allowed above, so it is the parse failure that is tested here.
  Put(kServiceProfilePath, "[1,2");
  EXPECT_EQ(LoadProfile(Context::Background()).MinVersion, kVersionTLS13);
}

TEST(TLSNames, OpenSSLListsSplitByProtocol) {
  std::vector<std::uint16_t> suites{0x1302, 0xC030, 0xCCA9};
  // 0x1302 is a TLS 1.3 suite, which OpenSSL configures apart from the older cipher list.
  EXPECT_EQ(OpenSSLCipherList(suites), "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305");
  EXPECT_EQ(OpenSSLCipherSuites(suites), "TLS_AES_256_GCM_SHA384");
  EXPECT_EQ(OpenSSLGroupList({29, 25}), "X25519:P-521");
  EXPECT_EQ(MapCurvePreference("SECP256R1").first, 0);
}

}  // namespace
}  // namespace zelc::util::tls
