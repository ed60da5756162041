#include "server/component/network/internal/systemd/systemd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>

#include "tests/fakes/fakes.h"
#include "tests/fakes/standins.h"
#include "tests/testutil/testutil.h"

namespace zelc::component::network::internal::systemd {
namespace {

using config::Address;
using ::testing::ElementsAre;

Address A(std::string_view cidr, std::string_view type, std::string label = "") {
  Address a = *config::ParseCIDR(cidr);
  a.Type = std::string(type);
  a.Label = std::move(label);
  return a;
}

class Systemd : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    tools_.emplace(root_.path().string());
    ::setenv("ZELC_FAKE_SYSTEMD_VERSION", "252", 1);
    Fresh();
  }
  // The folders the appliance always has.
  void Fresh() const {
    std::filesystem::remove_all(Real("/etc"));
    std::filesystem::create_directories(Real("/etc/systemd/network"));
  }
  void TearDown() override {
    ::unsetenv("ZELC_FAKE_SYSTEMD_VERSION");
    ::unsetenv("ZELC_FAKE_NETWORKCTL_FAIL");
    ::unsetenv("ZELC_FAKE_NETWORKCTL_STATUS");
    tools_.reset();
    RootedTest::TearDown();
  }
  std::optional<std::string> File(const std::string& fixed) const {
    if (!std::filesystem::exists(Real(fixed))) return std::nullopt;
    return testutil::ReadFile(Real(fixed));
  }
  Context ctx_;
  std::optional<fakes::StandIns> tools_;
};

constexpr const char* kNet0 = "/etc/systemd/network/10-eth0.network";
constexpr const char* kLink0 = "/etc/systemd/network/00-eth0.link";
constexpr const char* kNetworkd = "/etc/systemd/networkd.conf";

TEST_F(Systemd, WriteConfigTable) {
  Interface eth0{.Managed = true, .Name = "eth0", .MAC = "02:00:00:00:01:00"};
  eth0.Address = {A("192.0.2.10/24", "Static")};
  eth0.Gateway = {{"inet", *IP::Parse("192.0.2.1")}};

  struct Case {
    const char* name;
    std::map<std::string, std::string> before;
    std::function<void(Interface&)> change;
    const char* version;
    std::map<std::string, std::optional<std::string>> after;
  };
  std::vector<Case> cases = {
      {"section style from nothing", {}, [](Interface&) {}, "252",
       {{kNet0, "[Match]\nName=eth0\n\n[Network]\nLinkLocalAddressing=no\nDHCP=no\n\n[Route]\nGateway=192.0.2.1\n\n"
                "[Address]\nAddress=192.0.2.10/24\n"},
        {kLink0, std::nullopt},
        {kNetworkd, std::nullopt}}},
      {"link file from nothing", {}, [](Interface& i) { i.BIA = "00:50:56:00:00:01"; }, "252",
       {{kLink0, "[Match]\nMACAddress=00:50:56:00:00:01\n\n[Link]\nMACAddress=02:00:00:00:01:00\n"
                 "NamePolicy=kernel database\n"}}},
      {"link override dropped leaves an empty file",
       {{kLink0, "[Match]\nMACAddress=00:50:56:00:00:01\n[Link]\nMACAddress=02:00:00:00:01:00\nNamePolicy=kernel\n"}},
       [](Interface&) {}, "252", {{kLink0, ""}}},
      {"management style with a link-local address",
       {{kNet0, "# old\n[Network]\nDNS=192.0.2.53\nAddress=10.0.0.1/8\nGateway=10.0.0.254\n[Route]\nGateway=x\n"}},
       [](Interface& i) {
         i.WelviSetNetWriter = true;
         i.Address.push_back(A("169.254.3.4/16", "Static"));
         i.Address.push_back(A("192.0.2.77/24", "DHCP"));  // not written
         i.Systemd = {{"Network.IPv6AcceptRA", "no"}, {"DHCP.UseDNS", "false"}};
       },
       "252",
       {{kNet0, "[Network]\nDNS=192.0.2.53\nGateway=192.0.2.1\nAddress=192.0.2.10/24\nAddress=169.254.3.4/16\n"
                "LinkLocalAddressing=no\nDHCP=ipv4\nIPv6AcceptRouterAdvertisements=no\n\n[Match]\nName=eth0\n\n"
                "[Address]\nAddress=169.254.3.4/16\nDuplicateAddressDetection=none\n\n[DHCP]\nUseDNS=false\n"}}},
      {"disable only marks unmanaged",
       {{kNet0, "[Match]\nName=eth0\n[Network]\nDHCP=no\n[Address]\nAddress=192.0.2.10/24\n"}},
       [](Interface& i) { i.SetDisable = true; }, "252",
       {{kNet0, "[Match]\nName=eth0\n\n[Network]\nDHCP=no\n\n[Address]\nAddress=192.0.2.10/24\n\n[Link]\n"
                "Unmanaged=true\n"}}},
      {"unmanaged without a file writes none", {}, [](Interface& i) { i.Managed = false; }, "252",
       {{kNet0, std::nullopt}}},
      {"DHCPv6 writes IAID and the DUID",
       {},
       [](Interface& i) {
         i.Address = {A("192.0.2.10/24", "Static"), A("2001:db8::5/64", "DHCP"), A("fe80::1/64", "Static", "eth0:ll")};
         i.Gateway.clear();
         i.IAID = "42";
         i.DUIDType = "vendor";
         i.DUIDRawData = "00:00:ab:11";
       },
       "252",
       {{kNet0, "[Match]\nName=eth0\n\n[Network]\nDHCP=ipv6\nIPv6AcceptRA=yes\nLinkLocalAddressing=ipv6\n\n"
                "[Address]\nAddress=192.0.2.10/24\n\n[Address]\nAddress=fe80::1/64\nLabel=eth0:ll\n"
                "DuplicateAddressDetection=none\n\n[DHCP]\nIAID=42\n"},
        {kNetworkd, "[DHCP]\nDUIDType=vendor\nDUIDRawData=00:00:ab:11\n"}}},
      {"no DHCPv6: DUID keys leave an existing networkd.conf",
       {{kNetworkd, "[Network]\nSpeedMeter=yes\n[DHCP]\nDUIDType=vendor\nDUIDRawData=00\n"}}, [](Interface&) {}, "252",
       {{kNetworkd, "[Network]\nSpeedMeter=yes\n"}}},
      {"unknown systemd version: no DAD lines", {},
       [](Interface& i) { i.Address = {A("169.254.3.4/16", "Static"), A("192.0.2.9/24", "Static", "eth0:1")}; },
       "unknown",
       {{kNet0, "[Match]\nName=eth0\n\n[Network]\nLinkLocalAddressing=no\nDHCP=no\n\n[Route]\nGateway=192.0.2.1\n\n"
                "[Address]\nAddress=169.254.3.4/16\n\n[Address]\nAddress=192.0.2.9/24\nLabel=eth0:1\n"}}},
  };
  // Duplicate address detection is turned off from version 240 on: at the
  // bound and on both sides of it, in both styles, for a link-local and a
  // labelled address.
  for (const char* v : {"239", "240", "241"}) {
    const std::string dad = std::string(v) >= "240" ? "DuplicateAddressDetection=none\n" : "";
    auto two = [](Interface& i) { i.Address = {A("169.254.3.4/16", "Static"), A("192.0.2.9/24", "Static", "eth0:1")}; };
    const std::string labelled = "[Address]\nAddress=192.0.2.9/24\nLabel=eth0:1\n" + dad;
    cases.push_back({"section style, version bound", {}, two, v,
                     {{kNet0, "[Match]\nName=eth0\n\n[Network]\nLinkLocalAddressing=no\nDHCP=no\n\n[Route]\n"
                              "Gateway=192.0.2.1\n\n[Address]\nAddress=169.254.3.4/16\n" + dad + "\n" + labelled}}});
    cases.push_back({"management style, version bound", {},
                     [two](Interface& i) {
                       two(i);
                       i.WelviSetNetWriter = true;
                     },
                     v,
                     {{kNet0, "[Match]\nName=eth0\n\n[Network]\nGateway=192.0.2.1\nAddress=169.254.3.4/16\n"
                              "LinkLocalAddressing=no\nDHCP=no\n\n" +
                                  (dad.empty() ? "" : "[Address]\nAddress=169.254.3.4/16\n" + dad + "\n") + labelled}}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.version);
    Fresh();
    // Files the daemon's user owns, readable only by it: a rewrite keeps
    // the owner and gives every written file mode 0644.
    for (const auto& [path, text] : c.before) {
      Put(path, text);
      ASSERT_EQ(::chmod(Real(path).c_str(), 0600), 0);
      ASSERT_EQ(::chown(Real(path).c_str(), 4321, 8765), 0);
    }
    ::setenv("ZELC_FAKE_SYSTEMD_VERSION", c.version, 1);
    Interface i = eth0;
    c.change(i);
    ASSERT_TRUE(WriteConfig(ctx_, {Interface{.Name = "all"}, i}));
    for (const auto& [path, text] : c.after) {
      EXPECT_EQ(File(path), text) << path;
      struct stat st;
      if (!text || ::stat(Real(path).c_str(), &st) != 0) continue;
      EXPECT_EQ(st.st_mode & 07777, 0644u) << path;
      if (c.before.contains(path)) {
        EXPECT_EQ(st.st_uid, 4321u) << path;
        EXPECT_EQ(st.st_gid, 8765u) << path;
      }
    }
  }
}

TEST_F(Systemd, PeerValuesWithLineBreaksAreRefused) {
  Interface eth0{.Managed = true, .Name = "eth0", .MAC = "02:00:00:00:01:00"};
  eth0.Address = {A("192.0.2.10/24", "Static", "eth0:1\nUnmanaged=true")};
  Interface eth1{.Managed = true, .Name = "eth1"};
  eth1.Address = {A("198.51.100.7/24", "Static")};
  Put(kNet0, "[Match]\nName=eth0\n");
  std::vector<std::function<void(Interface&)>> poison = {
      [](Interface&) {},
      [](Interface& i) { i.Address[0].Label.clear(); i.Systemd["DHCP.UseDNS"] = "yes\n[Link]"; },
      [](Interface& i) { i.Address[0].Label.clear(); i.Address[0].Scope = "link\\"; },
      [](Interface& i) { i.Address[0].Label.clear(); i.IAID = "1\r"; },
      [](Interface& i) { i.Address[0].Label.clear(); i.MAC = "02:00\n"; },
  };
  for (size_t k = 0; k < poison.size(); ++k) {
    Interface bad = eth0;
    poison[k](bad);
    // eth1 comes later in the list: nothing at all may be written.
    auto s = WriteConfig(ctx_, {Interface{.Name = "all"}, eth1, bad});
    ASSERT_FALSE(s) << k;
    EXPECT_TRUE(s.error().Is(ErrUnsafeValue));
    EXPECT_EQ(File(kNet0), "[Match]\nName=eth0\n");
    EXPECT_FALSE(File("/etc/systemd/network/10-eth1.network"));
  }
  EXPECT_FALSE(AddAddress(ctx_, "eth0", A("192.0.2.11/24", "Static", "x\ny")));
  EXPECT_FALSE(SetResolvedConfig(ctx_, {}, {"a.test\nDNS=6.6.6.6"}, false));
}

TEST_F(Systemd, AddAndRemoveLabelledAddress) {
  EXPECT_TRUE(AddAddress(ctx_, "eth0", A("192.0.2.11/24", "Static", "eth0:1")).error().Is(ErrNotExist));
  Put(kNet0, "[Match]\nName=eth0\n# note\n[Address]\nAddress=192.0.2.5/24\n");
  ASSERT_TRUE(AddAddress(ctx_, "eth0", A("192.0.2.11/24", "Static", "eth0:1")));
  const std::string added = "[Match]\nName=eth0\n\n[Address]\nAddress=192.0.2.5/24\n\n[Address]\nAddress=192.0.2.11/24\n"
                            "Label=eth0:1\nDuplicateAddressDetection=none\n";
  EXPECT_EQ(File(kNet0), added);
  ASSERT_TRUE(AddAddress(ctx_, "eth0", A("192.0.2.11/24", "Static", "eth0:1")));  // same: no write
  EXPECT_EQ(File(kNet0), added);
  auto s = AddAddress(ctx_, "eth0", A("192.0.2.12/24", "Static", "eth0:1"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "address with label already exists with different IP");
  ASSERT_TRUE(RemoveAddress(ctx_, "eth0", A("192.0.2.11/24", "Static")));
  EXPECT_EQ(File(kNet0), "[Match]\nName=eth0\n\n[Address]\nAddress=192.0.2.5/24\n");
  ASSERT_TRUE(RemoveAddress(ctx_, "eth0", A("203.0.113.1/24", "Static")));
  EXPECT_EQ(File(kNet0), "[Match]\nName=eth0\n\n[Address]\nAddress=192.0.2.5/24\n");
}

TEST_F(Systemd, AmendConfigTable) {
  struct Case {
    const char* name;
    std::string net;  // empty: no network file
    std::vector<Address> runtime;
    bool managed;
    std::vector<std::string> types;
    std::string error;
  };
  const Case cases[] = {
      {"no network file: unmanaged, unclassified", "", {A("192.0.2.10/24", "")}, false, {""}, ""},
      {"Unmanaged=YES", "[Link]\nUnmanaged=YES\n", {A("192.0.2.10/24", "")}, false, {""}, ""},
      {"file lists it: Static", "[Network]\nAddress=192.0.2.10/24\n", {A("192.0.2.10/24", "")}, true, {"Static"}, ""},
      {"unlisted, limited lifetime: DHCP", "[Match]\nName=eth0\n", {A("192.0.2.10/24", "")}, true, {"DHCP"}, ""},
      {"runtime type stays", "[Match]\nName=eth0\n", {A("fe80::1/64", "LinkLocal")}, true, {"LinkLocal"}, ""},
      {"prefix mismatch", "[Network]\nAddress=192.0.2.10/25\n", {A("192.0.2.10/24", "")}, true, {},
       "runtime/static IP configuration mismatch: [192.0.2.10/24]/[192.0.2.10/25]"},
      {"empty Address value", "[Network]\nAddress=\n", {A("192.0.2.10/24", "")}, true, {}, "invalid CIDR address: /0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    if (!c.net.empty()) Put(kNet0, c.net);
    Interface i{.Name = "eth0", .MAC = "02:00:00:00:01:00"};
    i.Address = c.runtime;
    for (auto& a : i.Address) a.ValidLifeTime = 3600;
    std::vector<Interface> list{Interface{.Name = "all"}, i};
    auto s = AmendConfig(ctx_, &list);
    if (!c.error.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(list[1].Managed, c.managed);
    for (size_t k = 0; k < c.types.size(); ++k) EXPECT_EQ(list[1].Address[k].Type, c.types[k]);
  }
}

TEST_F(Systemd, AmendConfigFillsGatewaysSettingsAndIdentity) {
  Put(kNet0,
      "[Network]\nGateway=192.0.2.1\nIPv6AcceptRouterAdvertisements=no\nIPv6AcceptRA=yes\nDNS=192.0.2.53\n"
      "[DHCP]\nUseDNS=false\nRouteMetric=10\n[Route]\nGateway=192.0.2.2\n[Route]\nGateway=192.0.2.3\n"
      "[Address]\nAddress=fe80::5/64\nLabel=eth0:ll\nScope=link\n");
  Put(kLink0, "[Match]\nMACAddress=00:11:22:33:44:55\n[Link]\nMACAddress=02:00:00:00:01:00\n");
  Put("/status", "  DHCPv6 Client DUID: DUID-EN/Vendor:0000ab11aabbccdd0000\n  DHCP6 Client IAID: 0x2a\nOther: x\n");
  ::setenv("ZELC_FAKE_NETWORKCTL_STATUS", Real("/status").c_str(), 1);
  Interface i{.Name = "eth0", .MAC = "02:00:00:00:01:00"};
  i.Address = {A("fe80::5/64", "LinkLocal"), A("2001:db8::9/64", "")};
  i.Address[1].ValidLifeTime = 600;
  std::vector<Interface> list{Interface{.Name = "all"}, i};
  ASSERT_TRUE(AmendConfig(ctx_, &list));
  const Interface& r = list[1];
  EXPECT_TRUE(r.Managed);
  EXPECT_EQ(r.BIA, "00:11:22:33:44:55");
  EXPECT_EQ(r.Address[0].Type, "Static");
  EXPECT_EQ(r.Address[0].Label, "eth0:ll");
  EXPECT_EQ(r.Address[0].Scope, "link");
  EXPECT_EQ(r.Address[1].Type, "DHCP");
  ASSERT_EQ(r.Gateway.size(), 2u);  // Network's, then the first Route's only
  EXPECT_EQ(r.Gateway[1].Address.String(), "192.0.2.2");
  EXPECT_EQ(r.Systemd, (std::map<std::string, std::string>{{"DHCP.RouteMetric", "10"},
                                                          {"DHCP.UseDNS", "false"},
                                                          {"Network.DNS", "192.0.2.53"},
                                                          {"Network.IPv6AcceptRA", "yes"}}));
  EXPECT_EQ(r.DUIDType, "vendor");
  EXPECT_EQ(r.DUIDRawData, "00:00:ab:11:aa:bb:cc:dd");
  EXPECT_EQ(r.IAID, "42");
  EXPECT_THAT(tools_->Calls("networkctl"), ElementsAre("-n 0 -l status eth0"));

  // Upper-case override against the lower-case current address: different.
  Put(kLink0, "[Match]\nMACAddress=00:11:22:33:44:55\n[Link]\nMACAddress=02:00:00:00:01:0A\n");
  list[1].MAC = "02:00:00:00:01:0a";
  ASSERT_TRUE(AmendConfig(ctx_, &list));
  EXPECT_EQ(list[1].BIA, "");
}

TEST(SystemdParse, DUIDAndIAID) {
  const std::tuple<const char*, const char*, const char*> duids[] = {
      {"DUID-EN/Vendor:0000ab11aabbccdd0000", "vendor", "00:00:ab:11:aa:bb:cc:dd"},
      {" 0001abcd ", "link-layer-time", "ab:cd"},
      {"DUID-LL:0a0b", "link-layer", "0a:0b"},
      {"UUID:0000", "uuid", ""},
      {"xyz", "", ""},
      {"0004abc", "uuid", "ab"},
  };
  for (const auto& [in, type, data] : duids) {
    EXPECT_EQ(parseDUID(in), (std::pair<std::string, std::string>{type, data})) << in;
  }
  Context ctx;
  const std::pair<const char*, const char*> iaids[] = {
      {"0x2a", "42"}, {" 42 ", "42"}, {"0o17", "15"}, {"017", "15"}, {"0b101", "5"}, {"-3", "-3"},
      {"abc", ""},    {"", ""},       {"99999999999999999999999", ""},
  };
  for (const auto& [in, out] : iaids) EXPECT_EQ(parseIAID(ctx, in), out) << in;
  EXPECT_TRUE(parseBool("On"));
  EXPECT_FALSE(parseBool("1"));
}

TEST_F(Systemd, CommandsAndVersion) {
  std::vector<Interface> list{Interface{.Name = "all"}, Interface{.Name = "eth0"}, Interface{.Name = "eth1"}};
  NetworkctlReload(ctx_, list);
  NetworkctlReload(ctx_, {Interface{.Name = "all"}});
  ::setenv("ZELC_FAKE_NETWORKCTL_FAIL", "reload", 1);
  NetworkctlReload(ctx_, list);  // reconfigure not run after a failed reload
  EXPECT_THAT(tools_->Calls("networkctl"),
              ElementsAre("reload", "reconfigure eth0 eth1", "reload", "reconfigure", "reload"));
  const std::pair<const char*, int> versions[] = {{"255", 255}, {"none", 0}, {"99999999999", 0}};
  for (const auto& [v, n] : versions) {
    ::setenv("ZELC_FAKE_SYSTEMD_VERSION", v, 1);
    EXPECT_EQ(Version(ctx_).first, n) << v;
  }
  ::setenv("ZELC_FAKE_SYSTEMD_VERSION", "none", 1);
  EXPECT_FALSE(Version(ctx_).second);  // unexpected format is no error
  tools_->Clear();
  ASSERT_TRUE(RestartSystemdService(ctx_, "systemd-resolved"));
  EXPECT_THAT(tools_->Calls("systemctl"), ElementsAre("reset-failed systemd-resolved", "restart systemd-resolved"));
}

TEST_F(Systemd, ResolverSettings) {
  const char* conf = "/etc/systemd/resolved.conf";
  ASSERT_TRUE(SetResolvedConfig(ctx_, {}, {}, false));  // missing file: created empty
  EXPECT_EQ(File(conf), "");
  Put(conf, "[Resolve]\nDNS=127.0.0.53 192.0.2.1\nFallbackDNS=x\n");
  ASSERT_TRUE(SetResolvedConfig(ctx_, {*IP::Parse("192.0.2.53")}, {"a.test", "b.test"}, true));
  EXPECT_EQ(File(conf), "[Resolve]\nDNS=127.0.0.53 192.0.2.53\nFallbackDNS=x\nDomains=a.test b.test\n");
  ASSERT_TRUE(SetResolvedConfig(ctx_, {*IP::Parse("192.0.2.53")}, {}, false));
  EXPECT_EQ(File(conf), "[Resolve]\nDNS=192.0.2.53\nFallbackDNS=x\n");
  Put(conf, "[Resolve]\nDNS=192.0.2.1 dns.example.test 192.0.2.2:53 2001:db8::53\nDomains=x.test  y.test\n");
  auto r = GetResolvedConfig(ctx_);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->dns.size(), 2u);
  EXPECT_EQ(r->dns[1].String(), "2001:db8::53");
  EXPECT_THAT(r->domains, ElementsAre("x.test", "y.test"));
  config::DNS d{r->dns, r->domains};
  Interface eth0{.Name = "eth0"};
  eth0.Systemd = {{"Network.DNS", "192.0.2.9"}, {"Network.Domains", "z.test"}};
  AmendDNSConfig(ctx_, &d, {Interface{.Name = "all"}, eth0});
  EXPECT_EQ(d.DNS->size(), 3u);
  EXPECT_THAT(*d.Domains, ElementsAre("x.test", "y.test", "z.test"));
}

TEST_F(Systemd, MigrationMovesServersAndKeepsLoopback) {
  const char* conf = "/etc/systemd/resolved.conf";
  for (bool ha : {false, true}) {
    SCOPED_TRACE(ha);
    Fresh();
    Put(conf, "[Resolve]\nDNS=127.0.0.53 192.0.2.53\nDomains=example.test\n");
    std::string net = ha ? "/etc/systemd/network/10-eth0.network.manual" : kNet0;
    Put(net, "[Match]\nName=eth0\n");
    if (ha) Put("/etc/tarvik-krha/krha.aware", "");
    ASSERT_TRUE(MigrateVardel5DNSConfiguration(ctx_));
    EXPECT_EQ(File(conf), "[Resolve]\nDNS=127.0.0.53\n");
    EXPECT_EQ(File(net), "[Match]\nName=eth0\n\n[Network]\nDNS=192.0.2.53\nDomains=example.test\n");
  }
}

TEST_F(Systemd, MigrationFailingOnTheNetworkFileKeepsTheResolverFile) {
  const char* conf = "/etc/systemd/resolved.conf";
  const std::string before = "[Resolve]\nDNS=127.0.0.53 192.0.2.53\nDomains=example.test\n";
  Put(conf, before);
  std::filesystem::create_directories(Real(kNet0));  // the network file cannot be replaced
  ASSERT_FALSE(MigrateVardel5DNSConfiguration(ctx_));
  EXPECT_EQ(File(conf), before);
}

TEST_F(Systemd, HostName) {
  auto n = GetHostName(ctx_);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, "");  // "n/a"
  ASSERT_TRUE(SetHostName(ctx_, ""));
  EXPECT_EQ(*GetHostName(ctx_), "localhost");
  ASSERT_TRUE(SetHostName(ctx_, "kr.example.test"));
  EXPECT_EQ(*GetHostName(ctx_), "kr.example.test");
  EXPECT_THAT(tools_->Calls("hostnamectl"), ::testing::Contains("set-hostname localhost"));
}

}  // namespace
}  // namespace zelc::component::network::internal::systemd
