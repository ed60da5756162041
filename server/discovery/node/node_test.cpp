#include "server/discovery/node/node.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/fakes/fakes.h"
#include "tests/fakes/netns.h"
#include "tests/fakes/slapd.h"
#include "tests/fakes/standins.h"
#include "tests/testutil/testutil.h"

namespace zelc::discovery::node {
namespace {

using internal::ParseCredentials;
using internal::SearchBase;

TEST(RegistryCredentials, LinesInAnyOrderAndTheirEscapes) {
  const std::string dn = R"(    "dcAccountDN"    REG_SZ    "cn=kr1,ou=Domain Controllers,dc=tarvik,dc=local")";
  struct Case {
    const char* name;
    std::string output;
    std::string dn, password;
  } cases[] = {
      {"DN first", "[key]\n" + dn + "\n    \"dcAccountPassword\"    REG_SZ    \"pw\"\n",
       "cn=kr1,ou=Domain Controllers,dc=tarvik,dc=local", "pw"},
      {"password first", "    \"dcAccountPassword\"    REG_SZ    \"pw\"\n" + dn,
       "cn=kr1,ou=Domain Controllers,dc=tarvik,dc=local", "pw"},
      {"no password line", dn + "\n", "cn=kr1,ou=Domain Controllers,dc=tarvik,dc=local", ""},
      {"an escaped quote loses its backslash", R"(  "dcAccountPassword"   REG_SZ   "a\"b")", "", "a\"b"},
      {"a backslash before a blank stays", R"(  "dcAccountPassword"   REG_SZ   "a\ b")", "", "a\\ b"},
      {"an escaped backslash", R"(  "dcAccountPassword"   REG_SZ   "a\\b")", "", "a\\b"},
      {"a later line wins", "   \"dcAccountPassword\"   \"one\"\n   \"dcAccountPassword\"   \"two\"", "", "two"},
      {"a value of one character is empty", "   \"dcAccountPassword\"   x", "", ""},
      {"without three blanks the whole line is the value", "\"dcAccountPassword\"", "", "dcAccountPassword"},
  };
  for (const auto& c : cases) {
    auto got = ParseCredentials(c.output);
    EXPECT_EQ(got.DN, c.dn) << c.name;
    EXPECT_EQ(got.Password, c.password) << c.name;
  }
}

TEST(RegistryCredentials, TheSearchBaseDropsTheFirstComponent) {
  EXPECT_EQ(SearchBase("cn=kr1,ou=Domain Controllers,dc=tarvik,dc=local"), "ou=Domain Controllers,dc=tarvik,dc=local");
  EXPECT_EQ(SearchBase("cn=kr1"), "");
}

TEST(RegistryCommand, OnlyTheNamedOperationsThroughSudo) {
  testutil::TempDir root;
  fakes::StandIns tools(root.path().string());
  ::setenv("ZELC_FAKE_DC_ACCOUNT_DN", "cn=kr1,dc=x", 1);
  ::setenv("ZELC_FAKE_DC_ACCOUNT_PASSWORD", "p\"w", 1);
  Context ctx = Context::Background();
  auto bad = RegistryCommand(ctx, "list_values", {std::string(kRegistryKey)});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid registry operation list_values");
  auto out = RegistryCommand(ctx, "list-values", {std::string(kRegistryKey)});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(ParseCredentials(*out).Password, "p\"w");
  EXPECT_EQ(tools.Calls("sudo"), (std::vector<std::string>{"/opt/dirclient/bin/regshell list_values " + std::string(kRegistryKey)}));
  ::setenv("ZELC_FAKE_REGSHELL_FAIL", "1", 1);
  fakes::LogCapture log;
  EXPECT_FALSE(RegistryCommand(ctx, "list-values", {std::string(kRegistryKey)}));
  EXPECT_TRUE(log.Has("Executing registry operation list_values failed"));
  // The output is never logged: it holds the password.
  for (const auto& l : log.Messages()) EXPECT_EQ(l.find("p\\\"w"), std::string::npos) << l;
  for (const char* v : {"ZELC_FAKE_DC_ACCOUNT_DN", "ZELC_FAKE_DC_ACCOUNT_PASSWORD", "ZELC_FAKE_REGSHELL_FAIL"}) ::unsetenv(v);
}

// The finder against a directory server of the test's own, with the
// registry's stand-in naming the machine account.
class FinderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fakes::EnterNetNamespace()) GTEST_SKIP() << "no network namespace";
    tools_ = std::make_unique<fakes::StandIns>(root_.path().string());
    Account(fakes::Slapd::DN("kr1"), "machine\"pw");
  }
  void TearDown() override {
    for (const char* v : {"ZELC_FAKE_DC_ACCOUNT_DN", "ZELC_FAKE_DC_ACCOUNT_PASSWORD"}) ::unsetenv(v);
  }
  static void Account(const std::string& dn, const std::string& password) {
    ::setenv("ZELC_FAKE_DC_ACCOUNT_DN", dn.c_str(), 1);
    ::setenv("ZELC_FAKE_DC_ACCOUNT_PASSWORD", password.c_str(), 1);
  }
  Result<std::vector<Node>> Find() { return NewFinder(NewLDAPClient())->Find(ctx_); }
  testutil::TempDir root_;
  std::unique_ptr<fakes::StandIns> tools_;
  Context ctx_ = Context::Background();
};

TEST_F(FinderTest, TheComputersOfTheAccountsContainer) {
  auto dir = fakes::Slapd::Start(fakes::Slapd::Computer("kr1", "9.0.1", "machine\"pw") +
                                 fakes::Slapd::Computer("kr2", std::nullopt) +
                                 "dn: description=unnamed," + fakes::Slapd::kControllers +
                                 "\nobjectClass: computer\ndescription: unnamed\n"
                                 "tvkPlatformServicesControllerVersion: 9.0.2\n\n" +
                                 fakes::Slapd::Computer("elsewhere", "9.0.1", std::nullopt, "ou=Others,dc=tarvik,dc=local"));
  ASSERT_TRUE(dir) << dir.error().Text();
  auto nodes = Find();
  ASSERT_TRUE(nodes) << nodes.error().Text();
  EXPECT_EQ(*nodes, (std::vector<Node>{{"kr1", "9.0.1"}, {"kr2", ""}, {"", "9.0.2"}}));
}

TEST_F(FinderTest, Failures) {
  auto dir = fakes::Slapd::Start(fakes::Slapd::Computer("kr1", "9.0.1", "machine\"pw"));
  ASSERT_TRUE(dir) << dir.error().Text();
  Account(fakes::Slapd::DN("kr1"), "wrong");
  fakes::LogCapture log;
  auto refused = Find();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("Invalid credentials"), std::string::npos) << refused.error().Text();
  EXPECT_FALSE(log.Containing("Unable to bind to LDAP connection: ").empty());

  ::unsetenv("ZELC_FAKE_DC_ACCOUNT_PASSWORD");
  auto empty = Find();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "empty credentials from registry cmdResult");

  dir->reset();  // nothing listens any more
  Account(fakes::Slapd::DN("kr1"), "machine\"pw");
  log.Clear();
  auto down = Find();
  ASSERT_FALSE(down);
  EXPECT_FALSE(log.Containing("Failed while dialing LDAP server (ldap://localhost): ").empty());

  EXPECT_EQ(NewLDAPClient()->Search(ctx_, "", "(cn=*)", {}, nullptr).error().Text(), "uninitialized LDAP connection");
}

}  // namespace
}  // namespace zelc::discovery::node
