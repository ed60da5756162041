#include "server/component/network/config/interface.h"

#include <gtest/gtest.h>

#include "server/component/network/config/json.h"

namespace zelc::component::network::config {
namespace {

IP MustIP(std::string_view t) { return *IP::Parse(t); }

TEST(ParseCIDR, Table) {
  struct Case {
    const char* in;
    const char* family;
    int prefix;
    const char* text;  // AsStringWithPrefix; nullptr: error
    const char* err = "";
  };
  const Case cases[] = {
      {"192.0.2.10", "inet", 32, "192.0.2.10/32"},
      {"192.0.2.10/24", "inet", 24, "192.0.2.10/24"},  // host part kept
      {"192.0.2.10/32", "inet", 32, "192.0.2.10/32"},
      {"2001:db8::1/128", "inet6", 128, "2001:db8::1/128"},
      {"fe80::1", "inet6", 128, "fe80::1/128"},
      {"2001:DB8:0:0:0:0:0:10/64", "inet6", 64, "2001:db8::10/64"},
      {"::ffff:192.0.2.1/96", "inet6", 96, "192.0.2.1/96"},
      {"", "", 0, nullptr, "invalid CIDR address: /0"},
      {"192.0.2.10/33", "", 0, nullptr, "invalid CIDR address: 192.0.2.10/33"},
      {"192.0.2.10/", "", 0, nullptr, "invalid CIDR address: 192.0.2.10/"},
      {"192.0.2.10/-1", "", 0, nullptr, "invalid CIDR address: 192.0.2.10/-1"},
      {"fe80::1%eth0/64", "", 0, nullptr, "invalid CIDR address: fe80::1%eth0/64"},
      {"2001:db8::1/129", "", 0, nullptr, "invalid CIDR address: 2001:db8::1/129"},
      {"192.0.2.10/99999999999", "", 0, nullptr, "invalid CIDR address: 192.0.2.10/99999999999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto a = ParseCIDR(c.in);
    if (c.text == nullptr) {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ(a->Family, c.family);
    EXPECT_EQ(a->Prefix, c.prefix);
    EXPECT_EQ(a->AsStringWithPrefix(), c.text);
    EXPECT_TRUE(a->Type.empty());
    EXPECT_EQ(a->ValidLifeTime, 0u);
  }
}

TEST(Address, GetNetworkAndForms) {
  Address a = *ParseCIDR("192.0.2.10/24");
  auto [net, mask] = a.GetNetwork();
  EXPECT_EQ(net.String(), "192.0.2.0");
  ASSERT_TRUE(mask);
  EXPECT_EQ(IP::FromBytes(*mask).String(), "255.255.255.0");

  Address held16 = a;  // IPv4 in its 16-byte form prints dotted
  held16.Address = IP::FromBytes(a.Address.To16());
  EXPECT_EQ(held16.AsStringWithPrefix(), "192.0.2.10/24");
  EXPECT_EQ(held16.Address, IP::FromBytes(*a.Address.To4()));

  Address bad = a;
  bad.Prefix = 33;
  EXPECT_TRUE(bad.GetNetwork().first.Empty());
  EXPECT_FALSE(bad.GetNetwork().second);
  bad = a;
  bad.Family.clear();
  EXPECT_TRUE(bad.GetNetwork().first.Empty());
  EXPECT_FALSE(bad.GetNetwork().second);

  Address v6 = *ParseCIDR("2001:db8::10:1/64");
  EXPECT_EQ(v6.GetNetwork().first.String(), "2001:db8::");
}

TEST(Interface, Lookups) {
  Interface i;
  i.Name = "eth0";
  Address lo = *ParseCIDR("::1/128");
  lo.Type = "Loopback";
  Address unclassified = *ParseCIDR("2001:db8::5/64");
  Address v4 = *ParseCIDR("192.0.2.10/24");
  v4.Type = "DHCP";
  i.Address = {lo, unclassified, v4};
  EXPECT_EQ(i.GetSourceAddress("fe80::1"), "");  // loopback and unclassified never chosen
  EXPECT_EQ(i.GetSourceAddress("198.51.100.1"), "192.0.2.10");
  EXPECT_EQ(i.GetSourceAddress("not-an-ip"), "");
  EXPECT_TRUE(i.HasAddress(MustIP("192.0.2.10")));
  EXPECT_FALSE(i.HasAddress(MustIP("192.0.2.11")));
  EXPECT_TRUE(i.HasAddressType("DHCP"));
  EXPECT_FALSE(i.HasAddressType("Static"));
  EXPECT_EQ(i.FilterAddresses("inet", {"DHCP", "Static"}).size(), 1u);
  EXPECT_TRUE(i.DependsOnMACAddress());
  i.Address[2].Type = "Static";
  EXPECT_FALSE(i.DependsOnMACAddress());
  i.Address[1].Type = "SLAAC";
  EXPECT_TRUE(i.DependsOnMACAddress());

  std::vector<Interface> list{Interface{.Name = "all"}, i};
  EXPECT_EQ(InterfaceIndex(list, "eth0"), 1);
  EXPECT_EQ(InterfaceIndex(list, "eth1"), -1);
  auto copy = CopyInterfaces(list);
  copy[1].Address.clear();
  EXPECT_EQ(list[1].Address.size(), 3u);
}

TEST(DevValidName, Table) {
  const std::pair<std::string, bool> cases[] = {
      {"eth0", true},  {"all", true},   {std::string(300, 'e'), true}, {"", false},       {".", false},
      {"..", false},   {"eth0:1", false}, {"a/b", false},              {"eth 0", false},  {"eth\t0", false},
      {"eth\xc2\xa0" "0", false},  // no-break space
      {"eth\xe2\x80\x83" "0", false},  // em space
      {"eth.5", true},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(DevValidName(name), ok) << name;
}

TEST(IP, Classes) {
  EXPECT_TRUE(MustIP("127.0.0.1").IsLoopback());
  EXPECT_TRUE(MustIP("::1").IsLoopback());
  EXPECT_TRUE(MustIP("169.254.10.10").IsLinkLocalUnicast());
  EXPECT_TRUE(MustIP("fe80::1").IsLinkLocalUnicast());
  EXPECT_TRUE(MustIP("ff02::1").IsLinkLocalMulticast());
  EXPECT_TRUE(MustIP("224.0.0.251").IsLinkLocalMulticast());
  EXPECT_TRUE(MustIP("ff01::1").IsInterfaceLocalMulticast());
  EXPECT_FALSE(MustIP("192.0.2.1").IsLoopback());
  EXPECT_FALSE(IP::Parse("01.2.3.4"));
  EXPECT_FALSE(IP::Parse("192.0.2.1:53"));
}

TEST(JSON, RoundTripKeepsOrderAndOmitsEmpty) {
  Interface all{.Name = "all"};
  all.SysCtl = {{"net.ipv6.conf.disable_ipv6", "0"}, {"net.ipv4.conf.rp_filter", "2"}};
  Interface eth0{.Managed = true, .Name = "eth0", .State = "UP", .MAC = "02:00:00:00:01:00"};
  Address a = *ParseCIDR("192.0.2.10/24");
  a.Type = "Static";
  a.Label = "eth0:1";
  a.ValidLifeTime = kForever;
  eth0.Address = {a};
  eth0.Gateway = {{"inet", MustIP("192.0.2.1")}};
  eth0.SetMAC = true;  // in memory only
  std::string text = ToJSON(std::vector<Interface>{all, eth0});
  EXPECT_EQ(text,
            R"([{"managed":false,"name":"all","state":"","mac":"","bia":"","sysctl":{"net.ipv4.conf.rp_filter":"2",)"
            R"("net.ipv6.conf.disable_ipv6":"0"}},{"managed":true,"name":"eth0","state":"UP",)"
            R"("mac":"02:00:00:00:01:00","bia":"","address":[{"family":"inet","address":"192.0.2.10","prefix":24,)"
            R"("type":"Static","label":"eth0:1","valid_life_time":4294967295}],)"
            R"("gateway":[{"family":"inet","address":"192.0.2.1"}]}])");
  auto back = InterfacesFromJSON(text);
  ASSERT_TRUE(back) << back.error().Text();
  eth0.SetMAC = false;
  EXPECT_EQ(*back, (std::vector<Interface>{all, eth0}));

  EXPECT_EQ(ToJSON(DNS{}), R"({"dns":null,"domains":null})");
  DNS d{std::vector<IP>{MustIP("192.0.2.53")}, std::vector<std::string>{"example.test"}};
  EXPECT_EQ(*DNSFromJSON(ToJSON(d)), d);
  HostName h{"kr.example.test", {}};
  EXPECT_EQ(ToJSON(h), R"({"name":"kr.example.test"})");
  EXPECT_EQ(*HostNameFromJSON(R"({"name":"a","hosts_file":["# c",""]})"), (HostName{"a", {"# c", ""}}));
}

TEST(JSON, HostileInput) {
  // An empty address text is an absent address; unknown keys are ignored.
  auto i = InterfaceFromJSON(R"({"name":"eth0","x":[1,2],"address":[{"family":"inet","address":""}]})");
  ASSERT_TRUE(i) << i.error().Text();
  EXPECT_TRUE(i->Address[0].Address.Empty());
  const char* bad[] = {
      R"({"address":[{"address":"192.0.2.300"}]})",
      R"({"address":[{"prefix":1e3}]})",
      R"({"address":[{"valid_life_time":4294967296}]})",
      R"({"address":[{"prefix":-99999999999}]})",
      R"({"managed":"yes"})",
      R"({"sysctl":{"k":1}})",
      R"({"name":"eth0")",
  };
  for (const char* b : bad) EXPECT_FALSE(InterfaceFromJSON(b)) << b;
  std::string deep(100000, '[');
  EXPECT_FALSE(InterfacesFromJSON(deep));
  EXPECT_FALSE(InterfacesFromJSON(std::string(kMaxJSONBytes + 1, ' ')));
  EXPECT_FALSE(DNSFromJSON(R"({"dns":["dns.example.test"]})"));
}

}  // namespace
}  // namespace zelc::component::network::config
