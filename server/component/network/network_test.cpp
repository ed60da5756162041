#include "server/component/network/network.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "server/component/network/config/json.h"
#include "server/localization/localization_testing.h"
#include "server/util/file/file.h"
#include "tests/fakes/clock.h"
#include "tests/fakes/fakes.h"
#include "tests/fakes/namespaces.h"
#include "tests/fakes/netns.h"
#include "tests/fakes/standins.h"
#include "tests/testutil/testutil.h"
#include "tests/testutil/thread.h"

namespace zelc::component::network {
namespace {

using config::Address;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

Address A(std::string_view cidr, std::string_view type) {
  Address a = *config::ParseCIDR(cidr);
  a.Type = std::string(type);
  return a;
}

// Waits for a condition that follows from an event (a link coming up, a
// packet captured), bounded so a broken setup fails instead of hanging.
template <class F>
bool Eventually(F f, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// One appliance: a network namespace with eth0 and eth1 joined to a lan
// namespace (peers p0, p1), and a root folder with its systemd files.
struct Appliance {
  std::unique_ptr<fakes::NetNamespace> ns;
  testutil::TempDir root;

  std::string Real(const std::string& fixed) const { return root.path().string() + fixed; }
  void Put(const std::string& fixed, const std::string& text) const { testutil::WriteFile(Real(fixed), text); }

  bool Make(fakes::NetNamespace& lan, const std::string& macPrefix, const std::string& peerPrefix) {
    ns = fakes::NetNamespace::New();
    if (!ns) return false;
    // New links take their duplicate-address detection from "default":
    // off, so their link-local addresses are usable at once.
    if (ns->Run("sysctl -qw net.ipv6.conf.default.accept_dad=0 net.ipv6.conf.all.accept_dad=0 "
                "net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0") != 0) {
      return false;
    }
    for (int i = 0; i < 2; ++i) {
      std::string eth = "eth" + std::to_string(i);
      if (!fakes::AddVeth(*ns, eth, lan, peerPrefix + std::to_string(i), macPrefix + std::to_string(i))) return false;
    }
    fs::create_directories(Real("/proc"));
    fs::create_directory_symlink("/proc/sys", Real("/proc/sys"));
    for (const char* d : {"/etc/systemd/network", "/etc/sysctl.d", "/var/lib/tarvik-zelc"}) fs::create_directories(Real(d));
    return true;
  }
  bool LinksUp() const {
    return Eventually([&] {
      auto out = ns->Output("ip -o link show up | grep -c 'state UP'");
      return out.starts_with("2");
    });
  }
  std::string Addresses(const std::string& dev) const { return ns->Output("ip -o address show dev " + dev); }
  std::string MAC(const std::string& dev) const {
    return ns->Output("ip -o link show dev " + dev + " | sed 's/.*link\\/ether \\([^ ]*\\).*/\\1/'");
  }
};

class Network : public ::testing::Test {
 protected:
  void SetUp() override {
    lan_ = fakes::NetNamespace::New();
    if (!lan_ || !target_.Make(*lan_, "02:00:00:00:02:0", "t")) GTEST_SKIP() << "no network namespaces";
    tools_.emplace(target_.root.path().string());
    // Announcements and probes pass the namespace guard of the stand-ins.
    ASSERT_EQ(ArpingPath(), fakes::BinDir() + "/arping");
    ::setenv("ZELC_FAKE_DHCP_LEASES", target_.Real("/leases").c_str(), 1);
    util::file::SetRoot(target_.root.path().string());
    // Polls until the links are in place, for up to a minute: a bound that
    // tells a hung link from a slow machine, not a window to be in time for.
    oldSchedule_ = SetVerifySchedule({{1500, std::chrono::milliseconds(40)}});
  }
  void TearDown() override {
    if (oldSchedule_) SetVerifySchedule(*oldSchedule_);
    util::file::SetRoot("");
    ::unsetenv("ZELC_FAKE_DHCP_LEASES");
    tools_.reset();
  }
  // The target: eth0 static 192.0.2.20/24, eth1 static 198.51.100.20/24.
  void TargetOwnAddresses() {
    target_.Put("/etc/systemd/network/10-eth0.network", "[Match]\nName=eth0\n\n[Network]\nAddress=192.0.2.20/24\n");
    target_.Put("/etc/systemd/network/10-eth1.network", "[Match]\nName=eth1\n\n[Network]\nAddress=198.51.100.20/24\n");
    ASSERT_EQ(target_.ns->Run("ip address add 192.0.2.20/24 dev eth0 && ip address add 198.51.100.20/24 dev eth1"), 0);
  }
  Context ctx_;
  std::unique_ptr<fakes::NetNamespace> lan_;
  Appliance target_;
  std::optional<fakes::StandIns> tools_;
  std::optional<std::vector<internal::iproute2::VerifyIteration>> oldSchedule_;
};

std::string Golden(const std::string& name) {
  const char* src = std::getenv("ZELC_SOURCE_DIR");
  std::string dir = src ? std::string(src) + "/server/component/network/testdata/" : "testdata/";
  return testutil::ReadFile(dir + name);
}

TEST_F(Network, GetInterfacesMatchesGolden) {
  target_.Put("/etc/systemd/network/10-eth0.network", "[Match]\nName=eth0\n\n[Network]\nAddress=192.0.2.10/24\n");
  target_.Put("/etc/systemd/network/10-eth1.network", "[Match]\nName=eth1\n\n[Network]\nDHCP=ipv4\n");
  ASSERT_EQ(target_.ns->Run("ip address add 192.0.2.10/24 dev eth0 && "
                            "ip address add 198.51.100.7/24 dev eth1 valid_lft 3600 preferred_lft 3600 && "
                            "sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.eth0.rp_filter=1 "
                            "net.ipv4.conf.eth1.rp_filter=2 net.ipv6.conf.eth1.dad_transmits=3"),
            0);
  ASSERT_TRUE(target_.LinksUp());
  fakes::ThreadIn in(*target_.ns);
  auto list = GetInterfaces(ctx_);
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 3u);
  // The lease counts down while the test runs.
  for (auto& a : (*list)[2].Address) {
    if (a.ValidLifeTime >= 3000 && a.ValidLifeTime <= 3600) a.ValidLifeTime = 3600;
  }
  auto got = nlohmann::ordered_json::parse(config::ToJSON(*list));
  auto want = nlohmann::ordered_json::parse(Golden("interfaces.json"));
  EXPECT_EQ(got, want) << got.dump(2);
  // What the upgrade stores reads back the same.
  EXPECT_EQ(*config::InterfacesFromJSON(config::ToJSON(*list)), *list);
  EXPECT_TRUE(tools_->Calls("networkctl").empty());  // no IPv6 DHCP or static address to ask about
}

TEST_F(Network, SetInterfacesMovesTheSourceIdentityAndRestoreUndoesIt) {
  // The source appliance: eth0 static 192.0.2.10/24, eth1 leased 198.51.100.7/24.
  Appliance source;
  ASSERT_TRUE(source.Make(*lan_, "02:00:00:00:01:0", "s"));
  source.Put("/etc/systemd/network/10-eth0.network", "[Match]\nName=eth0\n\n[Network]\nAddress=192.0.2.10/24\n");
  source.Put("/etc/systemd/network/10-eth1.network", "[Match]\nName=eth1\n\n[Network]\nDHCP=ipv4\n");
  ASSERT_EQ(source.ns->Run("ip address add 192.0.2.10/24 dev eth0 && "
                           "ip address add 198.51.100.7/24 dev eth1 valid_lft 3600 preferred_lft 3600"),
            0);
  ASSERT_TRUE(source.LinksUp());
  std::vector<Interface> sourceList;
  {
    fakes::ThreadIn in(*source.ns);
    util::file::SetRoot(source.root.path().string());
    auto l = GetInterfaces(ctx_);
    util::file::SetRoot(target_.root.path().string());
    ASSERT_TRUE(l) << l.error().Text();
    sourceList = *config::InterfacesFromJSON(config::ToJSON(*l));  // as kept between the steps
  }
  ASSERT_EQ(sourceList.size(), 3u);
  ASSERT_EQ(sourceList[2].Address[0].Type, "DHCP");

  TargetOwnAddresses();
  // The lan's DHCP server leases by MAC: only the source's MAC gets .7.
  target_.Put("/leases", "02:00:00:00:01:01 198.51.100.7/24\n");
  ASSERT_TRUE(target_.LinksUp());
  fakes::ThreadIn in(*target_.ns);
  auto saved = GetInterfaces(ctx_);
  ASSERT_TRUE(saved) << saved.error().Text();

  tools_->Clear();
  ASSERT_TRUE(SetInterfaces(ctx_, sourceList));
  EXPECT_THAT(target_.Addresses("eth0"), HasSubstr("192.0.2.10/24"));
  EXPECT_THAT(target_.Addresses("eth0"), ::testing::Not(HasSubstr("192.0.2.20")));
  EXPECT_EQ(target_.MAC("eth0"), "02:00:00:00:02:00\n");  // static: the MAC stays
  EXPECT_EQ(target_.MAC("eth1"), "02:00:00:00:01:01\n");  // leased: the MAC moves
  EXPECT_THAT(target_.Addresses("eth1"), HasSubstr("198.51.100.7/24"));
  EXPECT_EQ(testutil::ReadFile(target_.Real("/etc/systemd/network/00-eth1.link")),
            "[Match]\nMACAddress=02:00:00:00:02:01\n\n[Link]\nMACAddress=02:00:00:00:01:01\nNamePolicy=kernel database\n");
  EXPECT_THAT(tools_->Lines(), ElementsAre("systemctl --version", "systemctl --version", "networkctl reload",
                                           "networkctl reconfigure eth0 eth1", "systemctl reset-failed systemd-networkd",
                                           "systemctl restart systemd-networkd"));
  // Two Ethernet interfaces with IPv4: loose reverse-path filtering.
  EXPECT_EQ(target_.ns->Output("sysctl -n net.ipv4.conf.all.rp_filter"), "2\n");
  EXPECT_THAT(testutil::ReadFile(target_.Real("/etc/sysctl.d/99-sysctl.conf")),
              ::testing::AllOf(HasSubstr("net.ipv4.conf.all.rp_filter=2\n"), ::testing::Not(HasSubstr("accept_dad"))));

  ASSERT_TRUE(RestoreInterfaces(ctx_, *saved));
  EXPECT_THAT(target_.Addresses("eth0"), HasSubstr("192.0.2.20/24"));
  EXPECT_THAT(target_.Addresses("eth0"), ::testing::Not(HasSubstr("192.0.2.10/")));
  EXPECT_EQ(target_.MAC("eth1"), "02:00:00:00:02:01\n");
  EXPECT_THAT(target_.Addresses("eth1"), HasSubstr("198.51.100.20/24"));
  EXPECT_EQ(testutil::ReadFile(target_.Real("/etc/systemd/network/00-eth1.link")), "");
}

TEST_F(Network, ShorterListLeavesTheRestUnmanagedAndDown) {
  TargetOwnAddresses();
  ASSERT_TRUE(target_.LinksUp());
  fakes::ThreadIn in(*target_.ns);
  auto current = GetInterfaces(ctx_);
  ASSERT_TRUE(current);
  std::vector<Interface> desired{(*current)[0], (*current)[1]};
  desired[1].Address = {A("192.0.2.10/24", "Static")};
  ASSERT_TRUE(SetInterfaces(ctx_, desired));
  EXPECT_THAT(target_.Addresses("eth0"), HasSubstr("192.0.2.10/24"));
  EXPECT_EQ(target_.Addresses("eth1"), "");
  EXPECT_THAT(target_.ns->Output("ip -o link show dev eth1"), HasSubstr("state DOWN"));
  EXPECT_THAT(testutil::ReadFile(target_.Real("/etc/systemd/network/10-eth1.network")),
              HasSubstr("[Link]\nUnmanaged=true\n"));

  // A longer list than this appliance has: the surplus is ignored.
  desired = *current;
  desired.push_back(desired[2]);
  fakes::LogCapture log;
  ASSERT_TRUE(SetInterfaces(ctx_, desired));
  EXPECT_EQ(log.Containing("This machine has fewer network interfaces than passed into SetInterfaces").size(), 1u);
  EXPECT_THAT(target_.Addresses("eth1"), HasSubstr("198.51.100.20/24"));
}

TEST_F(Network, FailedVerificationStillAppliesTheKernelParameters) {
  TargetOwnAddresses();
  ASSERT_TRUE(target_.LinksUp());
  fakes::ThreadIn in(*target_.ns);
  auto current = GetInterfaces(ctx_);
  ASSERT_TRUE(current);
  std::vector<Interface> desired = *current;
  desired[2].State = "DOWN";  // as read on a source whose eth1 was down: never in place
  desired[2].SysCtl["net.ipv6.conf.dad_transmits"] = "5";
  SetVerifySchedule({{2, std::chrono::milliseconds(1)}});
  auto s = SetInterfaces(ctx_, desired);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "VerifyInterfaces: timeout (pending: eth1)");
  EXPECT_EQ(target_.ns->Output("sysctl -n net.ipv6.conf.eth1.dad_transmits"), "5\n");
}

TEST_F(Network, AddAndRemoveOneAddress) {
  TargetOwnAddresses();
  fakes::ThreadIn in(*target_.ns);
  ASSERT_TRUE(AddAddress(ctx_, "eth0", "1", A("192.0.2.30/24", "Static")));
  EXPECT_THAT(target_.Addresses("eth0"), ::testing::AllOf(HasSubstr("192.0.2.30/24"), HasSubstr("eth0:1")));
  EXPECT_THAT(testutil::ReadFile(target_.Real("/etc/systemd/network/10-eth0.network")),
              HasSubstr("[Address]\nAddress=192.0.2.30/24\nLabel=eth0:1\n"));
  ASSERT_TRUE(AddAddress(ctx_, "eth0", "1", A("192.0.2.30/24", "Static")));  // already there
  ASSERT_TRUE(RemoveAddress(ctx_, "eth0", A("192.0.2.30/24", "Static")));
  EXPECT_THAT(target_.Addresses("eth0"), ::testing::Not(HasSubstr("192.0.2.30")));
  ASSERT_TRUE(RemoveAddress(ctx_, "eth0", A("192.0.2.30/24", "Static")));  // not there: fine
  target_.Put("/etc/systemd/network/10-eth7.network", "[Match]\nName=eth7\n");
  auto s = AddAddress(ctx_, "eth7", "", A("192.0.2.31/24", "Static"));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrInterfaceNotFound));
}

TEST_F(Network, ShutdownInterfaces) {
  TargetOwnAddresses();
  fakes::ThreadIn in(*target_.ns);
  ASSERT_TRUE(ShutdownInterfaces(ctx_));
  for (const char* dev : {"eth0", "eth1"}) {
    EXPECT_EQ(target_.Addresses(dev), "");
    EXPECT_THAT(target_.ns->Output(std::string("ip -o link show dev ") + dev), HasSubstr("state DOWN"));
  }
  EXPECT_EQ(testutil::ReadFile(target_.Real("/etc/systemd/network/10-eth0.network")),
            "[Match]\nName=eth0\n\n[Network]\nAddress=192.0.2.20/24\n\n[Link]\nUnmanaged=true\n");
}

TEST_F(Network, SelectLinkLocalSkipsAnAddressInUse) {
  // The peer on eth0's link holds the first draw. One probe a candidate:
  // the peer answers the first, and each free one costs a second a probe.
  ASSERT_EQ(lan_->Run("ip address add 169.254.1.1/16 dev t0"), 0);
  const int oldProbes = SetLinkLocalProbes(1);
  ASSERT_TRUE(target_.LinksUp());
  fakes::ThreadIn in(*target_.ns);
  std::vector<int64_t> draws{257, 257, 300, 301};
  size_t next = 0;
  auto old = SetRandomSource([&](int64_t low, int64_t high) -> Result<int64_t> {
    EXPECT_EQ(low, 256);
    EXPECT_EQ(high, 65279);
    return draws.at(next++);
  });
  fakes::LogCapture log;
  auto got = SelectLinkLocalAddresses(ctx_, 2);
  SetRandomSource(old);
  SetLinkLocalProbes(oldProbes);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].AsStringWithPrefix(), "169.254.1.44/16");
  EXPECT_EQ((*got)[1].AsStringWithPrefix(), "169.254.1.45/16");
  for (const auto& a : *got) {
    EXPECT_EQ(a.Type, "Static");
    EXPECT_EQ(a.Scope, "link");
    EXPECT_EQ(a.Family, "inet");
  }
  EXPECT_EQ(log.Containing("IP address '169.254.1.1' is already in use").size(), 1u);  // probed once
  EXPECT_EQ(next, 4u);
}

TEST(SelectLinkLocal, GivesUpAfterAHundredCandidates) {
  fakes::StandIns tools(testutil::TempDir().path().string());
  int64_t v = 256;
  auto old = SetRandomSource([&](int64_t, int64_t) -> Result<int64_t> { return 256 + (v++ - 256) / 2; });
  // Not in a namespace with eth0: every probe fails, so every candidate looks taken.
  auto missing = fakes::NetNamespace::New();
  if (!missing) GTEST_SKIP() << "no network namespaces";
  fakes::ThreadIn in(*missing);
  Context ctx;
  auto got = SelectLinkLocalAddresses(ctx, 1);
  SetRandomSource(old);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrNoLinkLocal));
  EXPECT_EQ(v, 256 + 199);  // each value drawn twice, probed once; the 100th ends it

  old = SetRandomSource([](int64_t, int64_t) -> Result<int64_t> { return Fail(Error("no entropy")); });
  got = SelectLinkLocalAddresses(ctx, 1);
  SetRandomSource(old);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "no entropy");
  auto r = defaultRNG(256, 65279);
  ASSERT_TRUE(r);
  EXPECT_GE(*r, 256);
  EXPECT_LE(*r, 65279);
}

struct Capture {
  fakes::NetNamespace& ns;
  std::string file;
  pid_t pid = -1;
  Capture(fakes::NetNamespace& n, const std::string& dev, const std::string& out) : ns(n), file(out) {
    // Stays root: the capture needs no "tcpdump" account on this machine.
    pid = ns.Spawn({"tcpdump", "-Z", "root", "-l", "-n", "-tt", "-i", dev, "arp"}, file);
  }
  std::string Text() const { return testutil::ReadFile(file); }
  int Count(const std::string& what) const {
    std::string t = Text();
    int n = 0;
    for (size_t at = t.find(what); at != std::string::npos; at = t.find(what, at + 1)) ++n;
    return n;
  }
};

TEST_F(Network, NotifyAnnouncesUntilStopped) {
  ASSERT_EQ(target_.ns->Run("ip address add 192.0.2.10/24 dev eth0"), 0);
  ASSERT_TRUE(target_.LinksUp());
  Capture cap(*lan_, "t0", target_.Real("/tcpdump.txt"));
  ASSERT_GT(cap.pid, 0);
  ASSERT_TRUE(Eventually([&] { return cap.Text().find("listening on") != std::string::npos; }));

  Interface eth0{.Managed = true, .Name = "eth0"};
  eth0.Address = {A("192.0.2.10/24", "Static"), A("2001:db8::10/64", "Static"), A("fe80::1/64", "LinkLocal")};
  Interface eth1{.Managed = false, .Name = "eth1"};
  eth1.Address = {A("198.51.100.7/24", "Static")};
  std::vector<Interface> list{Interface{.Name = "all"}, eth0, eth1};
  // The interval on a clock the test moves, so the rounds are counted, not
  // timed.
  auto clock = std::make_shared<fakes::FakeClock>();
  auto n = NewNotifyNeighbours("target", clock);
  EXPECT_EQ(n->ID(), "target");
  fakes::LogCapture log;
  std::atomic<bool> returned = false;
  testutil::Thread t(
      [&] {
        fakes::ThreadIn in(*target_.ns);
        n->Notify(ctx_, list);
        returned = true;
      },
      [&] { n->Stop(); });
  const std::string req = "Request who-has 192.0.2.10 (ff:ff:ff:ff:ff:ff) tell 192.0.2.10";
  const std::string rep = "Reply 192.0.2.10 is-at";
  auto rounds = [&](int k) {
    return Eventually([&] { return cap.Count(req) >= k && cap.Count(rep) >= k; });
  };
  // Twice at once: both addresses' loops wait on the clock after their
  // second round, and no third comes before it moves.
  ASSERT_TRUE(clock->WaitForTimers(2)) << cap.Text();
  ASSERT_TRUE(rounds(2)) << cap.Text();
  EXPECT_EQ(tools_->Calls("ndsend").size(), 2u);
  // Then every 500 ms: not a moment before.
  clock->Advance(std::chrono::milliseconds(499));
  EXPECT_EQ(clock->Pending(), 2u) << "a repeat came before the interval";
  EXPECT_EQ(clock->Made(), 2u);
  clock->Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(clock->WaitForTimers(2)) << cap.Text();
  ASSERT_EQ(clock->Made(), 4u) << "no repeat at 500 ms";
  ASSERT_TRUE(rounds(3)) << cap.Text();
  EXPECT_EQ(tools_->Calls("ndsend").size(), 3u);
  EXPECT_FALSE(returned);
  n->Stop();
  t.join();
  EXPECT_EQ(clock->Pending(), 0u);
  auto ended = log.Containing("Neighbors notified on eth0 for 192.0.2.10 (count: ");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_THAT(ended[0].msg, HasSubstr("(count: 3)"));
  auto ended6 = log.Containing("Neighbors notified on eth0 for 2001:db8::10 (count: ");
  ASSERT_EQ(ended6.size(), 1u);
  EXPECT_THAT(ended6[0].msg, HasSubstr("(count: 3)"));
  EXPECT_TRUE(log.Containing("198.51.100.7").empty());  // unmanaged
  EXPECT_TRUE(log.Containing("fe80::1").empty());       // not static or DHCP
  EXPECT_THAT(tools_->Calls("ndsend"), ::testing::Contains("2001:db8::10 eth0"));
  EXPECT_EQ(cap.Count(req), 3) << cap.Text();

  // Stop before Notify: one or two rounds, then it returns and is idle again.
  n->Stop();
  log.Clear();
  {
    fakes::ThreadIn in(*target_.ns);
    n->Notify(ctx_, list);
  }
  ended = log.Containing("Neighbors notified on eth0 for 192.0.2.10 (count: ");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_THAT(ended[0].msg, ::testing::AnyOf(HasSubstr("(count: 1)"), HasSubstr("(count: 2)")));
  testutil::Thread again(
      [&] {
        fakes::ThreadIn in(*target_.ns);
        n->Notify(ctx_, list);
      },
      [&] { n->Stop(); });
  ASSERT_TRUE(Eventually([&] { return log.Containing("Notify neighbors on eth0 for 192.0.2.10").size() >= 2; }));
  n->Stop();
  again.join();
}

TEST(NotifyNeighbours, NothingToAnnounceReturnsAtOnce) {
  auto n = NewNotifyNeighbours("source");
  Interface eth0{.Managed = true, .Name = "eth0"};
  eth0.Address = {A("2001:db8::250:56ff:fe01:203/64", "SLAAC")};
  Context ctx;
  n->Notify(ctx, {Interface{.Name = "all"}, eth0});
  n->Stop();
  n->Stop();  // repeated stops are harmless
}

TEST_F(Network, ValidateDNSNamesTheSilentServers) {
  auto bundles = localization::testing::FourLocales();
  bundles["en"] +=
      "korvane.deployment.migration_upgrade.check.source.dns_all_servers_unreachable_error = None of {0} answer.\n"
      "korvane.deployment.migration_upgrade.check.source.dns_some_servers_unreachable_warning = {0} do not answer.\n";
  localization::testing::Localized loc(bundles);
  ASSERT_TRUE(loc.status) << loc.status.error().Text();
  fakes::ThreadIn in(*target_.ns);
  fakes::Dnsmasq dns("127.0.0.1", {"--host-record=kr.example.test,192.0.2.10"});
  ASSERT_TRUE(dns.Running());
  auto ip = [](const char* t) { return *IP::Parse(t); };

  auto none = ValidateDNS(ctx_, config::DNS{}, "kr.example.test");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto some = ValidateDNS(ctx_, config::DNS{std::vector<IP>{ip("127.0.0.1"), ip("127.0.0.2")}, {}}, "kr.example.test");
  ASSERT_TRUE(some);
  ASSERT_TRUE(*some);
  EXPECT_FALSE((*some)->Errors && !(*some)->Errors->empty());
  ASSERT_TRUE((*some)->Warnings);
  ASSERT_EQ((*some)->Warnings->size(), 1u);
  const auto& w = (*some)->Warnings->at(0);
  EXPECT_EQ(w.Id, "korvane.deployment.migration_upgrade.check.source.dns_some_servers_unreachable_warning");
  EXPECT_EQ(w.Message.DefaultMessage, "127.0.0.2 do not answer.");
  EXPECT_EQ(w.Resolution->Id, "korvane.deployment.migration_upgrade.general_resolution");

  auto all = ValidateDNS(ctx_, config::DNS{std::vector<IP>{ip("10.0.0.2"), ip("10.0.0.1")}, {}}, "kr.example.test");
  ASSERT_TRUE(all);
  ASSERT_TRUE((*all)->Errors);
  ASSERT_EQ((*all)->Errors->size(), 1u);
  EXPECT_EQ((*all)->Errors->at(0).Id,
            "korvane.deployment.migration_upgrade.check.source.dns_all_servers_unreachable_error");
  EXPECT_EQ((*all)->Errors->at(0).Message.DefaultMessage, "None of 10.0.0.1, 10.0.0.2 answer.");
}

class NetworkFiles : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    tools_.emplace(root_.path().string());
    fs::create_directories(Real("/etc/systemd/network"));
    fs::create_directories(Real("/var/lib/tarvik-zelc"));
  }
  void TearDown() override {
    ::unsetenv("ZELC_FAKE_LSB_RELEASE");
    tools_.reset();
    RootedTest::TearDown();
  }
  Context ctx_;
  std::optional<fakes::StandIns> tools_;
};

TEST_F(NetworkFiles, MigrationFollowsTheRelease) {
  const std::string resolved = "[Resolve]\nDNS=127.0.0.53 192.0.2.53\n";
  // release, ok, moved: from 5 on, the servers move to the interfaces.
  const std::tuple<const char*, bool, bool> releases[] = {{"4.2", true, false}, {"4", true, false}, {"4.99", true, false},
                                                          {"5.0", true, true},  {"5", true, true},   {"6.1", true, true},
                                                          {"", false, false},   {"x.1", false, false}};
  for (const auto& [release, ok, moved] : releases) {
    SCOPED_TRACE(release);
    Put("/etc/systemd/resolved.conf", resolved);
    Put("/etc/systemd/network/10-eth0.network", "[Match]\nName=eth0\n");
    ::setenv("ZELC_FAKE_LSB_RELEASE", release, 1);
    EXPECT_EQ(static_cast<bool>(MigrateDNSConfiguration(ctx_)), ok);
    EXPECT_EQ(testutil::ReadFile(Real("/etc/systemd/resolved.conf")), moved ? "[Resolve]\nDNS=127.0.0.53\n" : resolved);
    EXPECT_EQ(testutil::ReadFile(Real("/etc/systemd/network/10-eth0.network")),
              moved ? "[Match]\nName=eth0\n\n[Network]\nDNS=192.0.2.53\n" : "[Match]\nName=eth0\n");
  }
}

TEST_F(NetworkFiles, DNSAndHostName) {
  Put("/etc/systemd/resolved.conf", "[Resolve]\nDNS=127.0.0.53 192.0.2.1\nDomains=a.test\n");
  Interface eth0{.Name = "eth0"};
  eth0.Systemd = {{"Network.DNS", "192.0.2.53"}, {"Network.Domains", "b.test"}};
  auto d = GetDNS(ctx_, {Interface{.Name = "all"}, eth0});
  ASSERT_TRUE(d);
  ASSERT_EQ(d->dns.size(), 3u);
  EXPECT_EQ(d->dns[2].String(), "192.0.2.53");
  EXPECT_THAT(d->domains, ElementsAre("a.test", "b.test"));
  ASSERT_TRUE(SetDNS(ctx_, {*IP::Parse("192.0.2.9")}, {}, true));
  EXPECT_EQ(testutil::ReadFile(Real("/etc/systemd/resolved.conf")), "[Resolve]\nDNS=127.0.0.53 192.0.2.9\n");
  EXPECT_THAT(tools_->Calls("systemctl"), ::testing::Contains("restart systemd-resolved"));

  Put("/etc/hosts", "# hosts\n\n127.0.0.1 localhost\n");
  ASSERT_TRUE(SetHostName(ctx_, "kr.example.test", {"# new", "", "192.0.2.10 kr.example.test"}));
  auto h = GetHostName(ctx_);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->name, "kr.example.test");
  EXPECT_THAT(h->hostsFile, ElementsAre("# new", "", "192.0.2.10 kr.example.test"));
  ASSERT_TRUE(SetHostName(ctx_, "kr.example.test", {}));
  EXPECT_EQ(testutil::ReadFile(Real("/etc/hosts")), "");
}

TEST_F(NetworkFiles, LockFlag) {
  ASSERT_TRUE(UnlockConfiguration(ctx_));  // nothing to remove
  ASSERT_TRUE(LockConfiguration(ctx_));
  Put("/var/lib/tarvik-zelc/network-config.lock", "stale");
  ASSERT_TRUE(LockConfiguration(ctx_));
  EXPECT_EQ(testutil::ReadFile(Real("/var/lib/tarvik-zelc/network-config.lock")), "");
  ASSERT_TRUE(UnlockConfiguration(ctx_));
  EXPECT_FALSE(fs::exists(Real("/var/lib/tarvik-zelc/network-config.lock")));
}

TEST(IsLocalAddress, Table) {
  Context ctx;
  int reads = 0;
  auto oldReader = SetInterfaceReader([&](const Context&) -> Result<std::vector<Interface>> {
    ++reads;
    Interface eth0{.Name = "eth0"};
    eth0.Address = {A("192.0.2.10/24", "Static")};
    return std::vector<Interface>{Interface{.Name = "all"}, eth0};
  });
  auto oldResolver = SetResolver([](const Context&, const std::string& h) -> Result<std::vector<std::string>> {
    if (h == "kr.example.test") return std::vector<std::string>{"bogus", "192.0.2.10"};
    if (h == "empty.example.test") return std::vector<std::string>{};
    return Fail(Error("lookup " + h + ": no such host"));
  });
  const std::tuple<const char*, bool, bool, int> cases[] = {
      // address, ok, local, interface reads
      {"127.0.0.1", true, true, 0}, {"::1", true, true, 0},           {"169.254.10.10", true, true, 0},
      {"fe80::1", true, true, 0},   {"ff02::1", true, true, 0},       {"192.0.2.10", true, true, 1},
      {"::ffff:192.0.2.10", true, true, 1}, {"203.0.113.1", true, false, 1}, {"kr.example.test", true, true, 1},
      {"empty.example.test", true, false, 0}, {"nx.example.test", false, false, 0},
  };
  for (const auto& [addr, ok, local, wantReads] : cases) {
    reads = 0;
    auto r = IsLocalAddress(ctx, addr);
    EXPECT_EQ(static_cast<bool>(r), ok) << addr;
    if (r) { EXPECT_EQ(*r, local) << addr; }
    EXPECT_EQ(reads, wantReads) << addr;
  }
  SetInterfaceReader(oldReader);
  SetResolver(oldResolver);
}

}  // namespace
}  // namespace zelc::component::network
