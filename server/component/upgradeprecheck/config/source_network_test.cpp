// The source network precheck with its settings and checks replaced: the
// order it gathers in, where an unreadable setting ends it, what reaches the
// checks, and a cancellation on the way. The adapter comparison over the
// simulated servers is in source_state_test.cpp.
#include "server/component/upgradeprecheck/config/source_network.h"

#include <gtest/gtest.h>

#include "server/component/upgradeprecheck/config/notifications_testing.h"
#include "server/helper/helper.h"
#include "server/localization/localization_testing.h"
#include "server/util/message/message.h"

namespace zelc::component::upgradeprecheck::config {
namespace source_network_test {

using network::config::Interface;
using util::notifications::Notification;
using V = std::vector<std::string>;

const std::string M = "korvane.deployment.migration_upgrade.";
constexpr util::message::Definition kNTPNote{"korvane.deployment.migration_upgrade.test.ntp_note",
                                            "korvane.deployment.migration_upgrade.general_resolution"};
constexpr util::message::Definition kDNSNote{"korvane.deployment.migration_upgrade.test.dns_note",
                                            "korvane.deployment.migration_upgrade.general_resolution"};
constexpr util::message::Definition kPNIDNote{"korvane.deployment.migration_upgrade.test.pnid_note",
                                             "korvane.deployment.migration_upgrade.general_resolution"};

V Show(const std::optional<std::vector<Notification>>& list) { return testing::Show(list, M); }

// A validator whose settings are read from the fields below, whose checks
// record what they got and add one warning each, and whose source
// container cannot be reached.
struct Scripted {
  std::optional<std::string> failing;  // the setting that cannot be read
  std::optional<std::string> cancelled;  // the check that meets a cancellation
  std::vector<Interface> interfaces = {{.Name = "eth0"}};
  std::string host = "appliance01.sim.local", pnid = "appliance01.sim.local";
  V calls;
  std::vector<std::string> pnidAdapters;
  int clients = 0;

  std::shared_ptr<SourceNetworkValidator> Make() {
    auto v = std::make_shared<SourceNetworkValidator>();
    auto read = [this](const std::string& what) -> Status {
      calls.push_back(what);
      if (failing == what) return Fail(what + " unreadable");
      return Ok();
    };
    v->getNTP = [=](const Context&) -> Result<ntp::config::NTP> {
      if (auto s = read("ntp"); !s) return Fail(s.error());
      return ntp::config::NTP{.Enabled = true, .Servers = {"ntp.sim.local"}};
    };
    v->getInterfaces = [=, this](const Context&) -> Result<SourceNetworkValidator::Interfaces> {
      if (auto s = read("interfaces"); !s) return Fail(s.error());
      return interfaces;
    };
    v->getDNS = [=](const Context&, const SourceNetworkValidator::Interfaces& list) -> Result<network::DNSConfig> {
      if (auto s = read("dns(" + std::to_string(list.size()) + ")"); !s) return Fail(s.error());
      return network::DNSConfig{.dns = {*network::config::IP::Parse("10.0.0.53")}, .domains = {"sim.local"}};
    };
    v->getHostName = [=, this](const Context&) -> Result<network::HostNameConfig> {
      if (auto s = read("hostname"); !s) return Fail(s.error());
      return network::HostNameConfig{.name = host};
    };
    v->pnid = [this] { return pnid; };
    auto checked = [this](const std::string& what,
                          const util::message::Definition& note) -> Result<std::optional<Wrapper>> {
      calls.push_back(what);
      if (cancelled == what) return Fail(helper::ContextCancelledError(Context::Background()));
      Wrapper w = util::notifications::NewWrapper();
      w.WithWarning(note.Notification());
      return std::optional<Wrapper>(std::move(w));
    };
    v->validateNTP = [=](const Context&, const ntp::config::NTP& n) {
      return checked("check ntp " + n.Servers.at(0), kNTPNote);
    };
    v->validateDNS = [=](const Context&, const network::config::DNS& d, const std::string& name) {
      return checked("check dns " + d.DNS.value().at(0).String() + " " + name, kDNSNote);
    };
    v->validatePNID = [this](const Context&, const std::string& name, const V& servers, const Interface& i) {
      calls.push_back("check pnid " + name + " " + servers.at(0));
      pnidAdapters.push_back(i.Name);
      Wrapper w = util::notifications::NewWrapper();
      w.WithWarning(kPNIDNote.Notification());
      return std::pair<Wrapper, Status>{std::move(w), Ok()};
    };
    v->createClient = [this](const Context&, const std::optional<upgrade::datamodels::Connection>&) {
      ++clients;
      upgrade::zor::client::ClientResult r;
      r.Conn = {.Auth = "password", .Host = "src.sim.local", .Port = 443};
      r.Err = upgrade::zor::client::QuarnError(r.Conn);
      return r;
    };
    return v;
  }
};

class SourceNetwork : public ::testing::Test {
 protected:
  localization::testing::Localized loc_{localization::testing::FourLocales()};
};

// The settings in their order; the first that cannot be read is the one
// collection error and nothing after it runs.
TEST_F(SourceNetwork, AnUnreadableSettingEndsTheCheck) {
  const V all = {"ntp", "interfaces", "dns(1)", "hostname"};
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i]);
    Scripted s;
    s.failing = all[i];
    auto o = s.Make()->Validate(Context::Background(), {});
    EXPECT_FALSE(o.Err);
    ASSERT_TRUE(o.Notifications);
    EXPECT_EQ(Show(o.Notifications->Errors), V{"network.config_collection_error"});
    EXPECT_EQ(Show(o.Notifications->Warnings), V{});
    EXPECT_EQ(s.calls, V(all.begin(), all.begin() + i + 1));
  }
}

// Everything readable: the checks in order with what was gathered; one
// adapter needs no source container.
TEST_F(SourceNetwork, TheChecksGetTheGatheredSettings) {
  Scripted s;
  auto o = s.Make()->Validate(Context::Background(), {});
  EXPECT_FALSE(o.Err);
  ASSERT_TRUE(o.Notifications);
  EXPECT_EQ(s.calls, (V{"ntp", "interfaces", "dns(1)", "hostname", "check ntp ntp.sim.local",
                        "check dns 10.0.0.53 appliance01.sim.local", "check pnid appliance01.sim.local 10.0.0.53"}));
  EXPECT_EQ(Show(o.Notifications->Warnings), (V{"test.ntp_note", "test.dns_note", "test.pnid_note"}));
  EXPECT_EQ(Show(o.Notifications->Errors), V{});
  EXPECT_EQ(s.clients, 0);
}

// A check that meets a cancellation ends the precheck with it; what was
// found before stays.
TEST_F(SourceNetwork, ACancellationKeepsWhatWasFound) {
  Scripted s;
  s.cancelled = "check dns 10.0.0.53 appliance01.sim.local";
  auto o = s.Make()->Validate(Context::Background(), {});
  ASSERT_TRUE(o.Err);
  EXPECT_TRUE(helper::IsContextError(*o.Err));
  ASSERT_TRUE(o.Notifications);
  EXPECT_EQ(Show(o.Notifications->Warnings), V{"test.ntp_note"});
  EXPECT_EQ(s.calls.back(), *s.cancelled);
}

// The primary network identifier is checked against the first adapter
// after the pseudo-interface "all"; without an adapter it is not checked and
// the missing "eth0" is the error. The name matches the host name in any
// case.
TEST_F(SourceNetwork, TheFirstAdapterAndTheHostName) {
  struct Case {
    std::string name;
    std::vector<Interface> interfaces;
    std::string host, pnid;
    V adapters, errors, warnings;
    int clients;
  } cases[] = {
      {"eth0 after all", {{.Name = "all"}, {.Name = "eth0"}}, "appliance01.sim.local", "Appliance01.sim.local",
       {"eth0"}, {}, {"test.ntp_note", "test.dns_note", "test.pnid_note"}, 0},
      {"only all", {{.Name = "all"}}, "appliance01.sim.local", "appliance01.sim.local", {}, {"network.missing_eth0.error"},
       {"test.ntp_note", "test.dns_note"}, 0},
      {"nothing", {}, "appliance01.sim.local", "appliance01.sim.local", {}, {"network.missing_eth0.error"},
       {"test.ntp_note", "test.dns_note"}, 0},
      {"only eth1", {{.Name = "eth1"}}, "appliance01.sim.local", "appliance01.sim.local", {"eth1"},
       {"network.missing_eth0.error"}, {"test.ntp_note", "test.dns_note", "test.pnid_note"}, 0},
      {"another host name", {{.Name = "eth0"}}, "appliance02.sim.local", "appliance01.sim.local", {"eth0"}, {},
       {"test.ntp_note", "test.dns_note", "test.pnid_note",
        "pnid_hostname_mismatch_warning(appliance02.sim.local;appliance01.sim.local)"},
       0},
      {"an address as identifier", {{.Name = "eth0"}}, "appliance01.sim.local", "10.0.0.5", {"eth0"}, {},
       {"test.ntp_note", "test.dns_note", "test.pnid_note"}, 0},
      {"two adapters, unreachable container", {{.Name = "all"}, {.Name = "eth0"}, {.Name = "eth1"}},
       "appliance01.sim.local", "appliance01.sim.local", {"eth0"}, {},
       {"test.ntp_note", "test.dns_note", "test.pnid_note", "container.remote_sdk_unable_to_connect([src.sim.local:443])"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s;
    s.interfaces = c.interfaces;
    s.host = c.host;
    s.pnid = c.pnid;
    auto o = s.Make()->Validate(Context::Background(), {});
    EXPECT_FALSE(o.Err);
    ASSERT_TRUE(o.Notifications);
    EXPECT_EQ(s.pnidAdapters, c.adapters);
    EXPECT_EQ(Show(o.Notifications->Errors), c.errors);
    EXPECT_EQ(Show(o.Notifications->Warnings), c.warnings);
    EXPECT_EQ(s.clients, c.clients);
  }
}

}  // namespace source_network_test
}  // namespace zelc::component::upgradeprecheck::config
