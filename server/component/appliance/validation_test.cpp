#include "server/component/appliance/validation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "server/localization/localization_testing.h"
#include "tests/fakes/netns.h"

namespace zelc::component::appliance {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::string_view kPrefix = "korvane.deployment.migration_upgrade.";

// The shipped texts, so that every ID the checks raise must exist.
localization::testing::Bundles Shipped() {
  const char* env = std::getenv("ZELC_SOURCE_DIR");
  const std::string root = env ? env : std::filesystem::path(__FILE__).parent_path().string() + "/../../..";
  localization::testing::Bundles b;
  for (const char* l : {"en", "es", "fr", "ja"}) {
    std::ifstream in(root + "/server/localization/locale/" + l + "/zelc.kelmsg");
    std::stringstream ss;
    ss << in.rdbuf();
    b[l] = ss.str();
    if (b[l].empty()) ADD_FAILURE() << "no message bundle for " << l << " under " << root;
  }
  return b;
}

std::vector<std::string> ArgsOf(const quarn::standard::LocalizableMessage& m) {
  std::vector<std::string> out;
  for (size_t i = 0; m.Params; ++i) {
    auto it = m.Params->find(std::to_string(i));
    if (it == m.Params->end() || !it->second.S) break;
    out.push_back(*it->second.S);
  }
  return out;
}

bool Logged(const localization::testing::Localized& loc, const std::string& msg) {
  for (const auto& l : loc.log->lines)
    if (l.msg == msg) return true;
  return false;
}

bool LoggedContaining(const localization::testing::Localized& loc, const std::string& part) {
  for (const auto& l : loc.log->lines)
    if (l.msg.find(part) != std::string::npos) return true;
  return false;
}

// One finding in short: the ID without the common prefix, then the message
// arguments, "|", the resolution's ID suffix and its arguments.
std::vector<std::string> Short(const std::optional<std::vector<util::notifications::Notification>>& list) {
  std::vector<std::string> out;
  if (!list) return out;
  for (const auto& n : *list) {
    std::string s = n.Id.starts_with(kPrefix) ? n.Id.substr(kPrefix.size()) : n.Id;
    for (const auto& a : ArgsOf(n.Message)) s += " " + a;
    if (n.Resolution) {
      s += " | " + (n.Resolution->Id.starts_with(kPrefix) ? n.Resolution->Id.substr(kPrefix.size()) : n.Resolution->Id);
      for (const auto& a : ArgsOf(*n.Resolution)) s += " " + a;
    }
    out.push_back(s);
  }
  return out;
}

// Reverse and forward records on 192.0.2.53 inside the test's own network
// namespace; 192.0.2.54 answers nothing at all.
class NameValidationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!fakes::EnterNetNamespace()) return;
    if (std::system("ip address add 192.0.2.53/32 dev lo && ip address add 192.0.2.54/32 dev lo") != 0) return;
    dns_ = new fakes::Dnsmasq(
        "192.0.2.53", {"--ptr-record=5.0.0.10.in-addr.arpa,KR.Test.Local",
                      "--ptr-record=6.0.0.10.in-addr.arpa,zeta.test.local",
                      "--ptr-record=6.0.0.10.in-addr.arpa,alpha.test.local",
                      "--ptr-record=7.0.0.10.in-addr.arpa,other.test.local",
                      "--host-record=both.test.local,10.0.0.9", "--host-record=both.test.local,10.0.0.5",
                          "--host-record=foreign.test.local,10.0.0.9,fd00::9",
                          "--host-record=foreign.test.local,10.0.0.10"});
  }
  static void TearDownTestSuite() {
    delete dns_;
    dns_ = nullptr;
  }
  void SetUp() override {
    if (!dns_ || !dns_->Running()) GTEST_SKIP() << "needs a network namespace and dnsmasq";
    ASSERT_TRUE(loc_.status) << loc_.status.error().Text();
  }
  static network::config::Interface Iface() {
    network::config::Interface i;
    i.Name = "eth0";
    network::config::Address a;
    a.Address = *network::config::IP::Parse("10.0.0.5");
    i.Address.push_back(a);
    return i;
  }
  static inline fakes::Dnsmasq* dns_ = nullptr;
  localization::testing::Localized loc_{Shipped()};
};

TEST_F(NameValidationTest, AddressToName) {
  const std::vector<std::string> servers{"192.0.2.53", "192.0.2.54"};
  struct Case {
    std::string address, name;
    std::vector<std::string> servers;
    std::vector<std::string> errors;
  } cases[] = {
      {"10.0.0.5", "kr.test.local", servers, {}},  // the PTR name in other case
      {"10.0.0.6",
       "alpha.test.local",
       servers,
       {"network_validation.ip_reverse_lookup_multiple_hostnames_error 10.0.0.6 alpha.test.local, zeta.test.local | "
        "network_validation.ip_reverse_lookup_hostname_count_resolution"}},
      {"10.0.0.7",
       "kr.test.local",
       servers,
       {"network_validation.ip_reverse_lookup_does_not_match_configured_hostname_error 10.0.0.7 other.test.local "
        "kr.test.local | network_validation.ip_reverse_lookup_does_not_match_configured_hostname_resolution"}},
      {"10.0.0.8",
       "kr.test.local",
       servers,
       {"network_validation.ip_reverse_lookup_no_hostname_error 10.0.0.8 | "
        "network_validation.ip_reverse_lookup_hostname_count_resolution"}},
      {"10.0.0.5", "10.0.0.6", servers,
       {"network_validation.hostname_does_not_match_ip_error 10.0.0.6 10.0.0.5 | general_resolution"}},
      {"10.0.0.5", "::ffff:10.0.0.5", servers, {}},  // the same address in its IPv6 form
      {"10.0.0.7", "kr.test.local", {"127.0.0.1", "::1"}, {}},  // loopback-only servers: no lookup
      {"10.0.0.7", "", servers, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + " " + c.name);
    auto [w, st] = ValidateAddressToName(Context::Background(), c.address, c.name, c.servers);
    ASSERT_TRUE(st);
    EXPECT_EQ(Short(w.Errors), c.errors);
    EXPECT_THAT(Short(w.Warnings), IsEmpty());
  }
  EXPECT_TRUE(Logged(loc_,
      "Skipping reverse DNS lookup for IP 10.0.0.7 : IP is static, but no applicable DNS servers are configured"));
  EXPECT_TRUE(Logged(loc_,
      "Configured DNS servers include the loopback address, ignoring it for the purpose of reverse DNS lookup for IP "
      "10.0.0.7. DNS servers after removing loopback: []"));
}

TEST_F(NameValidationTest, NameToAddress) {
  struct Case {
    std::string name;
    std::vector<std::string> errors;
  } cases[] = {
      {"both.test.local", {}},  // a foreign and a local address
      {"foreign.test.local",
       {"pnid_resolves_to_foreign_ip_error foreign.test.local 10.0.0.10, 10.0.0.9, fd00::9 | "
        "pnid_unresolvable_resolution foreign.test.local"}},
      {"none.test.local", {"pnid_unresolvable_error none.test.local | pnid_unresolvable_resolution none.test.local"}},
      {"10.0.0.5", {}},
      {"::ffff:10.0.0.5", {}},
      {"10.0.0.6", {"pnid_does_not_match_ip_error 10.0.0.6 | general_resolution"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [w, st] = ValidateNameToAddress(Context::Background(), c.name, {"192.0.2.53", "192.0.2.54"}, Iface());
    ASSERT_TRUE(st);
    EXPECT_EQ(Short(w.Errors), c.errors);
  }
}

TEST_F(NameValidationTest, LoopbackOnlyServersStillResolveThroughTheSystemResolver) {
  auto [w, st] = ValidateNameToAddress(Context::Background(), "both.test.local", {"127.0.0.1", "::1"}, Iface());
  ASSERT_TRUE(st);
  EXPECT_TRUE(Logged(loc_, "Verifying if DNS lookup of both.test.local returns an IP address"));
  EXPECT_TRUE(LoggedContaining(loc_, "Run command [/usr/bin/dig A +noedns +short both.test.local]"));
  EXPECT_FALSE(LoggedContaining(loc_, "@127.0.0.1"));
}

TEST_F(NameValidationTest, CancelledLookupReturnsTheError) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto [w, st] = ValidateAddressToName(ctx, "10.0.0.5", "kr.test.local", {"192.0.2.53"});
  EXPECT_FALSE(st);
  EXPECT_THAT(Short(w.Errors), IsEmpty());
}

TEST(PNIDMatchesHostnameTest, Cases) {
  localization::testing::Localized loc(Shipped());
  EXPECT_FALSE(PNIDMatchesHostname(Context::Background(), "10.0.0.5", "kr.test.local"));
  auto same = PNIDMatchesHostname(Context::Background(), "KR.test.local", "kr.TEST.local");
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->Empty());
  auto other = PNIDMatchesHostname(Context::Background(), "kr.test.local", "host.test.local");
  ASSERT_TRUE(other);
  EXPECT_THAT(Short(other->Warnings),
              ElementsAre("pnid_hostname_mismatch_warning host.test.local kr.test.local | pnid_hostname_mismatch_resolution"));
}

TEST(PasswordValidationTest, Policy) {
  localization::testing::Localized loc(Shipped());
  const std::string all[] = {"short_password_error", "long_password_error", "no_number_error",
                             "no_uppercase_error",   "no_lowercase_error",  "no_special_error"};
  auto ids = [&](std::initializer_list<int> which) {
    std::vector<std::string> v;
    for (int i : which) v.push_back(all[i] + " | noncompliant_temp_password.resolution");
    return v;
  };
  struct Case {
    std::string password;
    std::vector<std::string> errors;
  } cases[] = {
      {"Abcdefg1", ids({5})},
      {"", ids({0, 2, 3, 4, 5})},
      {"Abcdefg1!Abcdefg1!Abc", ids({1})},                  // 21 bytes
      {"Abcdefg1!Abcdefg1!Ab", {}},                         // 20 bytes
      {"Abcdef1\xc3\xa9", ids({5})},                        // 8 characters in 9 bytes, é lower case
      {"Abcdefg\xc2\xb2!", {}},                             // superscript two is a number
      {"Abcdefg1\xff", {}},                                 // not UTF-8: a symbol
      {"ABCDEFG1 \xe4\xb8\xad", ids({4, 5})},              // a blank and a letter without case count for nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    loc.log->lines.clear();
    auto [w, st] = ValidatePassword(Context::Background(), c.password);
    ASSERT_TRUE(st);
    EXPECT_EQ(Short(w.Errors), c.errors);
    EXPECT_TRUE(Logged(loc, "Validating new appliance root password."));
    if (!c.password.empty()) {
      for (const auto& l : loc.log->lines) EXPECT_EQ(l.msg.find(c.password), std::string::npos) << l.msg;
    }
  }
}

}  // namespace
}  // namespace zelc::component::appliance
