#include "server/component/network/network.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>

#include "server/upgrade/dataproviders/upgrade_context_provider.h"
#include "server/zor/internal/adapter/adapter_testing.h"
#include "tests/fakes/standins.h"

namespace zelc::zor::internal::adapter {
namespace {

namespace net = component::network;
namespace dp = zelc::upgrade::dataproviders;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Field;

cfg::Address Addr(const std::string& cidr, std::string type) {
  auto a = net::config::ParseCIDR(cidr);
  EXPECT_TRUE(a) << cidr;
  cfg::Address out = a ? *a : cfg::Address{};
  out.Type = std::move(type);
  return out;
}

// An announcer that records what it was asked to announce.
class Recorder : public net::NotifyNeighbours {
 public:
  explicit Recorder(std::string id) : id_(std::move(id)) {}
  std::string ID() const override { return id_; }
  void Notify(const Context&, const std::vector<net::Interface>& list) override {
    std::lock_guard l(mu_);
    calls_.push_back(list);
  }
  void Stop() override { stopped_ = true; }
  std::vector<std::vector<net::Interface>> Calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  bool stopped_ = false;

 private:
  std::string id_;
  mutable std::mutex mu_;
  std::vector<std::vector<net::Interface>> calls_;
};

class NetworkStepsTest : public testing::StepTest {
 protected:
  void SetUp() override {
    StepTest::SetUp();
    ucp = dp::NewUpgradeContextProvider(dp::NewInMemoryUpgradeContextProvider());
  }
  // "all", eth0 (IPv4 and IPv6), eth1; all managed.
  static std::vector<cfg::Interface> Three() {
    cfg::Interface all{.Managed = true, .Name = "all"};
    cfg::Interface eth0{.Managed = true, .Name = "eth0"};
    eth0.Address = {Addr("192.0.2.5/24", "Static"), Addr("2001:db8::5/64", "Static")};
    cfg::Interface eth1{.Managed = true, .Name = "eth1"};
    return {all, eth0, eth1};
  }
  std::shared_ptr<Network> a = NewNetwork();
  Provider ucp;
};

TEST_F(NetworkStepsTest, SelectionsPassCopiesAndShortListsFailTheStep) {
  auto rec = std::make_shared<Recorder>("source");
  // A stored list of exactly two is "first"'s edge: it keeps both.
  struct Case {
    std::string selection;
    std::size_t stored;
    std::size_t kept;
    bool managed;
  } cases[] = {{"first", 3, 2, true}, {"disable", 3, 3, false}, {"all", 3, 3, true}, {"first", 2, 2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    auto stored = Three();
    stored.resize(c.stored);
    Set(cfg::NetInterfaces.For("source"), stored);
    auto step = a->Notify(rec, c.selection);
    EXPECT_EQ(step->Name, "net.Notify(source," + c.selection + ")");
    const std::size_t before = rec->Calls().size();
    auto r = Run(step);
    EXPECT_FALSE(r.Err) << c.selection;
    ASSERT_EQ(rec->Calls().size(), before + 1) << c.selection << ": nothing announced";
    auto sent = rec->Calls().back();
    ASSERT_EQ(sent.size(), c.kept) << c.selection;
    EXPECT_THAT(sent, Each(Field(&net::Interface::Managed, c.managed))) << c.selection;
    EXPECT_THAT(sent, Each(Field(&net::Interface::WelviSetNetWriter, false))) << c.selection;
  }
  EXPECT_EQ(rec->Calls()[1][0].Name, "all");  // "disable" also clears the common entry
  // The stored list keeps what was read.
  EXPECT_THAT(Get(cfg::NetInterfaces.For("source")), Each(Field(&net::Interface::Managed, true)));
  EXPECT_EQ(Run(a->NotifyStop(rec)).Err, std::nullopt);
  EXPECT_TRUE(rec->stopped_);

  // One entry: "first" has no Ethernet interface to keep.
  Set(cfg::NetInterfaces.For("target"), std::vector<cfg::Interface>{Three()[0]});
  auto shortRec = std::make_shared<Recorder>("target");
  EXPECT_FALSE(Run(a->Notify(shortRec, "first")).Err);  // announcing never fails
  EXPECT_TRUE(shortRec->Calls().empty());
  for (const auto& step : {a->SetInterfaces("target", "first"), a->RestoreInterfacesLegacy("target", "first")}) {
    auto r = Run(step);
    ASSERT_TRUE(r.Err) << step->Name;
    EXPECT_TRUE(testing::IDs(r.Err).empty()) << step->Name;  // the bare error
  }
  EXPECT_EQ(a->RestoreInterfaces("target", "disable")->Name, "net.RestoreInterfaces(target,disable)");
}

TEST_F(NetworkStepsTest, DNSOverTheResolverFiles) {
  fakes::StandIns tools(root_.path().string());
  Put("/etc/systemd/resolved.conf", "[Resolve]\nDNS=127.0.0.53 192.0.2.1\n");
  cfg::DNS dns;
  dns.DNS = std::vector<net::IP>{*net::IP::Parse("192.0.2.9")};
  Set(cfg::NetDNS.For("source"), dns);
  for (bool keep : {true, false}) {
    auto step = a->SetDNS("source", keep);
    EXPECT_EQ(step->Name, std::string("net.SetDNS(source,") + (keep ? "true" : "false") + ")");
    auto r = Run(step);
    ASSERT_FALSE(r.Err) << r.Err->Text();
    EXPECT_EQ(testutil::ReadFile(Real("/etc/systemd/resolved.conf")),
              keep ? "[Resolve]\nDNS=127.0.0.53 192.0.2.9\n" : "[Resolve]\nDNS=192.0.2.9\n");
  }
  EXPECT_THAT(tools.Calls("systemctl"), ::testing::Contains("restart systemd-resolved"));
  // The lock flag: unlocking twice is fine.
  std::filesystem::create_directories(Real("/var/lib/tarvik-zelc"));
  EXPECT_FALSE(Run(a->LockConfiguration()).Err);
  EXPECT_TRUE(std::filesystem::exists(Real("/var/lib/tarvik-zelc/network-config.lock")));
  EXPECT_FALSE(Run(a->UnlockConfiguration()).Err);
  EXPECT_FALSE(Run(a->UnlockConfiguration()).Err);
  EXPECT_FALSE(Run(a->InitializeNetworkWriterStyle()).Err);
  EXPECT_EQ(Get(cfg::NetSourceWelviNetConfigStyle), "yes");
}

TEST_F(NetworkStepsTest, TargetAddressPlanning) {
  struct Case {
    std::string name;
    bool automatic;
    std::string family, mode, ip, prefix;
    std::string want;  // outcome, or its beginning when it ends in "*"
    cfg::Address stored;
  } cases[] = {
      {"static", false, "IPv4", "STATIC", "192.0.2.10", "24",
       "Param:LinkLocal=no, address(target)=inet:Static:192.0.2.10/24", Addr("192.0.2.10/24", "Static")},
      {"automatic", true, "IPv4", "STATIC", "192.0.2.10", "24", "Param:LinkLocal=yes, address(target)=inet::*",
       cfg::Address{.Family = "inet"}},
      {"lower-case mode", false, "IPv4", "static", "192.0.2.10", "24", "Param:LinkLocal=no, address(target)=::*",
       cfg::Address{}},
      {"prefix no number", false, "IPv4", "STATIC", "192.0.2.10", "x", "*", Addr("192.0.2.10/0", "Static")},
      {"prefix overflows", false, "IPv4", "STATIC", "192.0.2.10", "99999999999", "*", Addr("192.0.2.10/0", "Static")},
      {"no address", false, "IPv4", "STATIC", "kr.example", "24", "*", cfg::Address{.Prefix = 24, .Type = "Static"}},
      {"dhcp v6", false, "IPv6", "DHCP", "", "", "Param:LinkLocal=no, address(target)=inet6:DHCP:*",
       cfg::Address{.Family = "inet6", .Type = "DHCP"}},
  };
  for (const auto& c : cases) {
    dp::UpgradeContext u;
    auto& ni = u.UpgradeParameters.Deployment.NetworkInfo;
    ni.AutoTargetNetwork = c.automatic;
    ni.IPFamily = c.family;
    ni.Mode = c.mode;
    ni.IPAddress = c.ip;
    ni.IPPrefix = c.prefix;
    ASSERT_TRUE(ucp->Save(ctx, u));
    auto step = a->SetUpgradeSpec(ucp);
    EXPECT_TRUE(Supports(step));
    auto r = Run(step);
    ASSERT_FALSE(r.Err) << c.name;
    if (c.want.ends_with("*")) {
      EXPECT_TRUE(r.Outcome.starts_with(c.want.substr(0, c.want.size() - 1))) << c.name << ": " << r.Outcome;
    } else {
      EXPECT_EQ(r.Outcome, c.want) << c.name;
    }
    EXPECT_EQ(Get(cfg::NetAddress.For("target")), c.stored) << c.name;
    EXPECT_EQ(Get(cfg::ParamLinkLocal), c.automatic ? "yes" : "no") << c.name;
  }
}

TEST_F(NetworkStepsTest, SourceAddressOfTheTargetsFamily) {
  Set(cfg::NetAddress.For("target"), Addr("192.0.2.10/24", "Static"));
  Set(cfg::NetInterfaces.For("source"), Three());
  auto r = Run(a->UpdateAddress());
  ASSERT_FALSE(r.Err) << r.Err->Text();
  EXPECT_EQ(r.Outcome, "source=inet::192.0.2.5/32, target=inet:Static:192.0.2.10/24");
  EXPECT_EQ(Get(cfg::NetAddress.For("source")), Addr("192.0.2.5/32", ""));

  // Only the other family on the first Ethernet interface, or none at all.
  auto v6only = Three();
  v6only[1].Address.erase(v6only[1].Address.begin());
  for (const auto& list : {v6only, std::vector<cfg::Interface>{Three()[0]}, std::vector<cfg::Interface>{}}) {
    Set(cfg::NetAddress.For("source"), cfg::Address{});
    Set(cfg::NetInterfaces.For("source"), list);
    auto failed = Run(a->UpdateAddress());
    ASSERT_TRUE(failed.Err);
    EXPECT_TRUE(failed.Err->Text().starts_with("can't find source address for target 192.0.2.10/24"))
        << failed.Err->Text();
    EXPECT_EQ(Get(cfg::NetAddress.For("source")), cfg::Address{});
  }
}

TEST_F(NetworkStepsTest, LinkLocalIntoTheTargetSettingsAndItsRemoval) {
  dp::UpgradeContext u;
  u.UpgradeParameters.Deployment.NetworkInfo.DNSServers = {"192.0.2.53"};
  u.UpgradeParameters.Deployment.Name = "target-vm";
  ASSERT_TRUE(ucp->Save(ctx, u));
  Set(cfg::NetAddress.For("target"), Addr("169.254.3.7/16", "Static"));
  ASSERT_FALSE(Run(a->UpdateNetworkInfo(ucp)).Err);
  auto got = ucp->Get().UpgradeParameters.Deployment;
  EXPECT_EQ(got.Name, "target-vm");
  EXPECT_TRUE(got.NetworkInfo.AutoTargetNetwork);
  EXPECT_EQ(got.NetworkInfo.Mode, "STATIC");
  EXPECT_EQ(got.NetworkInfo.IPFamily, "IPv4");
  EXPECT_EQ(got.NetworkInfo.IPAddress, "169.254.3.7");
  EXPECT_EQ(got.NetworkInfo.IPGateway, "169.254.3.7");
  EXPECT_EQ(got.NetworkInfo.IPPrefix, "16");
  EXPECT_TRUE(got.NetworkInfo.DNSServers.empty());

  Set(cfg::NetAddress.For("source"), Addr("169.254.3.8/16", "Static"));
  auto remove = a->RemoveAddress("source", "eth0");
  EXPECT_EQ(remove->Name, "net.RemoveAddress(source,eth0)");
  EXPECT_TRUE(Supports(remove));
  auto failed = RunWithSpec(remove, "error");
  EXPECT_THAT(testing::IDs(failed.Err),
              ElementsAre("korvane.deployment.migration_upgrade.link_local.remove_address_error",
                          "korvane.deployment.migration_upgrade.link_local.remove_address_resolution"));
  EXPECT_THAT(testing::Args(failed.Err, 0), ElementsAre("169.254.3.8/16"));
  EXPECT_FALSE(RunWithSpec(remove, "ok").Err);
}

}  // namespace
}  // namespace zelc::zor::internal::adapter
