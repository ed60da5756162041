#include "server/component/network/internal/iproute2/iproute2.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/fakes/fakes.h"
#include "tests/fakes/namespaces.h"
#include "tests/testutil/testutil.h"

namespace zelc::component::network::internal::iproute2 {
namespace {

using config::Address;

TEST(IPRoute2, ParseAddressShow) {
  const char* out = R"([
    {"ifindex":1,"ifname":"lo","flags":["LOOPBACK","UP"],"operstate":"UNKNOWN","address":"00:00:00:00:00:00",
     "addr_info":[{"family":"inet","local":"127.0.0.1","prefixlen":8,"valid_life_time":4294967295}]},
    {"ifindex":2,"ifname":"eth0","operstate":"UP","address":"00:50:56:01:02:03","addr_info":[
      {"family":"inet","local":"192.0.2.10","prefixlen":24,"valid_life_time":4294967295},
      {"family":"inet6","local":"2001:db8::5","prefixlen":64,"tentative":true,"valid_life_time":100},
      {"family":"inet6","local":"bogus","prefixlen":64},
      {"family":"inet6","local":"2001:db8::250:56ff:fe01:203","prefixlen":64,"valid_life_time":86400},
      {"family":"inet6","local":"fe80::250:56ff:fe01:203","prefixlen":64,"valid_life_time":4294967295}]},
    {"ifindex":3,"ifname":"et","operstate":"DOWN"},
    {"ifindex":4,"ifname":"eth1","operstate":"DOWN","address":"00:50:56:01:02:04"}])";
  Context ctx;
  auto list = parseAddressShow0(ctx, out);
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Name, "all");
  const Interface& eth0 = (*list)[1];
  EXPECT_EQ(eth0.State, "UP");
  EXPECT_EQ(eth0.MAC, "00:50:56:01:02:03");
  ASSERT_EQ(eth0.Address.size(), 3u);  // tentative and unparsable skipped
  EXPECT_EQ(eth0.Address[0].Type, "");
  EXPECT_EQ(eth0.Address[0].Address.Bytes().size(), 16u);  // IPv4-mapped form
  EXPECT_EQ(eth0.Address[1].Type, "SLAAC");
  EXPECT_EQ(eth0.Address[2].Type, "LinkLocal");  // link-local wins over SLAAC
  EXPECT_EQ((*list)[2].Name, "eth1");

  for (const char* bad : {"", "{}", "[1", R"([{"ifname":"eth0","addr_info":[{"local":"192.0.2.1","prefixlen":"x"}]}])",
                          R"([{"ifname":"eth0","addr_info":[{"local":"192.0.2.1","prefixlen":400}]}])"}) {
    EXPECT_FALSE(parseAddressShow0(ctx, bad)) << bad;
  }
  Address lo = *config::ParseCIDR("127.0.0.1");
  updateAddressType(&lo);
  EXPECT_EQ(lo.Type, "Loopback");
}

TEST(IPRoute2, VerifyInterfaceTable) {
  auto addr = [](const char* cidr, const char* type) {
    Address a = *config::ParseCIDR(cidr);
    a.Type = type;
    return a;
  };
  Interface runtime{.Name = "eth0", .State = "DOWN"};
  runtime.Address = {addr("192.0.2.10/25", ""), addr("fe80::9/64", "LinkLocal")};
  struct Case {
    const char* name;
    std::string state;
    std::vector<Address> desired;
    bool inPlace;
  };
  const Case cases[] = {
      {"no addresses", "DOWN", {}, true},
      {"state of the desired record counts", "DOWN", {addr("192.0.2.10/24", "Static")}, false},
      {"static by IP, prefix ignored", "UP", {addr("192.0.2.10/24", "Static")}, true},
      {"DHCP missing", "UP", {addr("192.0.2.11/24", "DHCP")}, false},
      {"link-local by type", "UP", {addr("fe80::1/64", "LinkLocal")}, true},
      {"SLAAC by type, none there", "UP", {addr("2001:db8::250:56ff:fe01:203/64", "SLAAC")}, false},
      {"unclassified not checked", "UP", {addr("203.0.113.1/24", "")}, true},
  };
  for (const auto& c : cases) {
    Interface d{.Name = "eth0", .State = c.state};
    d.Address = c.desired;
    EXPECT_EQ(verifyInterface(d, runtime), c.inPlace) << c.name;
  }
}

// Two managed interfaces, the second never comes up: the verification
// fails and names it, also past the 64th entry of the list.
TEST(IPRoute2, VerifyFailsWhileAnyIsPending) {
  auto app = fakes::NetNamespace::New();
  auto lan = fakes::NetNamespace::New();
  if (!app || !lan) GTEST_SKIP() << "no network namespaces";
  ASSERT_TRUE(fakes::AddVeth(*app, "eth0", *lan, "p0"));
  ASSERT_TRUE(fakes::AddVeth(*app, "eth1", *lan, "p1"));
  ASSERT_EQ(app->Run("ip address add 192.0.2.10/24 dev eth0"), 0);
  fakes::ThreadIn in(*app);
  ASSERT_TRUE(in.ok());
  Context ctx;
  auto managed = [](const char* name, const char* cidr) {
    Interface i{.Managed = true, .Name = name, .State = "UP"};
    Address a = *config::ParseCIDR(cidr);
    a.Type = "Static";
    i.Address = {a};
    return i;
  };
  std::vector<Interface> desired{Interface{.Name = "all"}, managed("eth0", "192.0.2.10/24"),
                                 managed("eth1", "198.51.100.7/24")};
  const std::vector<VerifyIteration> fast{{2, std::chrono::milliseconds(1)}, {2, std::chrono::milliseconds(1)}};
  auto s = VerifyInterfaces(ctx, desired, fast);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrVerifyTimeout));
  EXPECT_EQ(s.error().Text(), "VerifyInterfaces: timeout (pending: eth1)");

  desired.pop_back();
  EXPECT_TRUE(VerifyInterfaces(ctx, desired, fast));

  // Entry 70 lies beyond any bit mask of 64 and beyond the runtime list.
  while (desired.size() < 70) desired.push_back(Interface{.Name = "eth" + std::to_string(desired.size())});
  desired.push_back(managed("eth70", "203.0.113.70/24"));
  s = VerifyInterfaces(ctx, desired, fast);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "VerifyInterfaces: timeout (pending: eth70)");
}

// Failed reads of the runtime state, through an "ip" of the test's own
// that answers from a plan and never touches a network: 'f' a read whose
// three tries all fail, 'p' eth0 still without its address, 'o' in place;
// past the plan every read is in place. Three failed reads in a row are
// borne, the fourth ends the verification with the read's error.
TEST(IPRoute2, VerifyBearsThreeFailedReadsInARow) {
  struct Case {
    const char* plan;
    bool verified;
    int reads;  // calls of "ip -json address show"
  };
  const Case cases[] = {
      {"fffo", true, 10},
      {"ffff", false, 12},
      {"fffpfffo", true, 20},
      {"pffff", false, 13},
      {"fffp", false, 10},  // the iterations run out: the timeout, not the reads, fails it
  };
  const char* up = R"([{"ifname":"eth0","operstate":"UP","addr_info":[
      {"family":"inet","local":"192.0.2.10","prefixlen":24,"valid_life_time":4294967295}]}])";
  const char* pending = R"([{"ifname":"eth0","operstate":"UP","addr_info":[]}])";
  Interface eth0{.Managed = true, .Name = "eth0", .State = "UP"};
  Address a = *config::ParseCIDR("192.0.2.10/24");
  a.Type = "Static";
  eth0.Address = {a};
  const std::vector<Interface> desired{Interface{.Name = "all"}, eth0};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plan);
    testutil::TempDir dir;
    std::string plan;
    for (const char* p = c.plan; *p != '\0'; ++p) plan += *p == 'f' ? "fail\nfail\nfail\n" : *p == 'p' ? "pending\n" : "up\n";
    testutil::WriteFile(dir.path() / "plan", plan);
    testutil::WriteFile(dir.path() / "up.json", up);
    testutil::WriteFile(dir.path() / "pending.json", pending);
    testutil::WriteFile(dir.path() / "bin/ip", "#!/bin/sh\n"
                                               "d=$(dirname \"$0\")/..\n"
                                               "[ \"$*\" = \"-json address show\" ] || exit 0\n"
                                               "n=$(($(cat \"$d/count\" 2>/dev/null || echo 0) + 1))\n"
                                               "echo $n > \"$d/count\"\n"
                                               "case $(sed -n \"${n}p\" \"$d/plan\") in\n"
                                               "  fail) exit 1 ;;\n"
                                               "  pending) cat \"$d/pending.json\" ;;\n"
                                               "  *) cat \"$d/up.json\" ;;\n"
                                               "esac\n");
    std::filesystem::permissions(dir.path() / "bin/ip", std::filesystem::perms::owner_all);
    fakes::FakePath path({(dir.path() / "bin").string()});
    Context ctx;
    // One iteration: no interface restart between the reads.
    const int repeat = static_cast<int>(std::string_view(c.plan).size()) + (c.verified ? 2 : 0);
    auto s = VerifyInterfaces(ctx, desired, {{repeat, std::chrono::milliseconds(1)}});
    EXPECT_EQ(static_cast<bool>(s), c.verified) << (s ? "" : s.error().Text());
    if (!s && std::string_view(c.plan).ends_with("ffff")) {
      EXPECT_FALSE(s.error().Is(ErrVerifyTimeout)) << s.error().Text();
      EXPECT_EQ(s.error().Text(), "exit status 1");  // the last read's own error
    } else if (!s) {
      EXPECT_TRUE(s.error().Is(ErrVerifyTimeout)) << s.error().Text();
    }
    EXPECT_EQ(testutil::ReadFile(dir.path() / "count"), std::to_string(c.reads) + "\n");
  }
}

TEST(IPRoute2, CommandsChangeLinksAndAddresses) {
  auto app = fakes::NetNamespace::New();
  auto lan = fakes::NetNamespace::New();
  if (!app || !lan) GTEST_SKIP() << "no network namespaces";
  ASSERT_TRUE(fakes::AddVeth(*app, "eth0", *lan, "p0", "02:00:00:00:01:00"));
  fakes::ThreadIn in(*app);
  Context ctx;
  Address a = *config::ParseCIDR("192.0.2.10/24");
  a.Label = "eth0:1";
  ASSERT_TRUE(IPAddressAdd(ctx, "eth0", a));
  ASSERT_TRUE(IPLinkSetAddress(ctx, "eth0", "02:00:00:00:09:09"));
  auto list = GetInterfaces(ctx);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].MAC, "02:00:00:00:09:09");
  EXPECT_TRUE((*list)[1].HasAddress(a.Address));
  EXPECT_NE(app->Output("ip -o address show dev eth0").find("eth0:1"), std::string::npos);
  ASSERT_TRUE(IPAddressDelete(ctx, "eth0", a));
  ASSERT_TRUE(IPLinkDown(ctx, "eth0"));
  list = GetInterfaces(ctx);
  EXPECT_FALSE((*list)[1].HasAddress(a.Address));
  EXPECT_EQ((*list)[1].State, "DOWN");
  EXPECT_FALSE(IPAddressFlush(ctx, "eth9"));
}

}  // namespace
}  // namespace zelc::component::network::internal::iproute2
