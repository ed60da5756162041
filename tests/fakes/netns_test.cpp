#include "tests/fakes/netns.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/fakes/fakes.h"
#include "tests/fakes/namespaces.h"
#include "tests/fakes/standins.h"

namespace zelc::fakes {
namespace {

std::string Link(const std::string& path) {
  std::error_code ec;
  return std::filesystem::read_symlink(path, ec).string();
}

TEST(NetnsGuard, TellsTheMachinesNamespaceFromATestsOwn) {
  auto ns = NetNamespace::New();
  if (!ns) GTEST_SKIP() << "no network namespaces";
  EXPECT_EQ(MachineNetNamespace(), Link("/proc/self/ns/net"));
  EXPECT_TRUE(InMachineNetNamespace());
  EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(RefuseMachineNetNamespace("an announcement")),
                          "refused an announcement in the machine's own network namespace");
  ThreadIn in(*ns);
  ASSERT_TRUE(in.ok());
  EXPECT_FALSE(InMachineNetNamespace());
  EXPECT_TRUE(RefuseMachineNetNamespace("an announcement"));
}

// The stand-ins are tried in a namespace the test made and takes for the
// machine's own, so a guard that failed to refuse would still send nothing
// beyond that namespace's loopback.
class NetnsGuardStandIns : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_ = NetNamespace::New();
    other_ = NetNamespace::New();
    if (!machine_ || !other_) GTEST_SKIP() << "no network namespaces";
    saved_ = MachineNetNamespace();
    ::setenv("ZELC_TEST_MACHINE_NETNS", Link(machine_->Path()).c_str(), 1);
    char dir[] = "/tmp/zelc-netns-guard-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    root_ = dir;
    tools_.emplace(root_);
  }
  void TearDown() override {
    if (tools_) tools_->Clear();  // the refusals here are expected
    tools_.reset();
    if (!saved_.empty()) ::setenv("ZELC_TEST_MACHINE_NETNS", saved_.c_str(), 1);
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }
  std::unique_ptr<NetNamespace> machine_, other_;
  std::string saved_, root_;
  std::optional<StandIns> tools_;
};

TEST_F(NetnsGuardStandIns, RefuseWhatSendsOrChangesAndAllowReading) {
  const std::string bin = BinDir() + "/";
  const struct {
    const char* command;
    bool allowed;
  } cases[] = {
      {"arping -U -c 1 -I lo -s 127.0.0.1 127.0.0.1", false},
      {"tcpdump -c 1 -i lo", false},
      {"dnsmasq --no-daemon --port=5353", false},
      {"ip address add 192.0.2.1/24 dev lo", false},
      {"ip link set lo down", false},
      {"ip -n other link show", false},
      {"ip -o link show", true},
      {"ip -json address show", true},
      {"ip route", true},
      {"iptables -A INPUT -j DROP", false},
      {"iptables -w 5 -P INPUT DROP", false},
      {"iptables -S", true},
      {"iptables-restore </dev/null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    tools_->Clear();
    int rc = machine_->Run(bin + c.command + " >/dev/null 2>&1");
    if (c.allowed) {
      EXPECT_EQ(rc, 0);
      EXPECT_TRUE(tools_->Lines().empty());
    } else {
      EXPECT_EQ(rc, 97);
      ASSERT_EQ(tools_->Lines().size(), 1u);
      EXPECT_TRUE(tools_->Lines()[0].starts_with("netns-guard: refused \"")) << tools_->Lines()[0];
    }
  }
  // The address was not added in the "machine's" namespace; in another one
  // the real program runs.
  EXPECT_EQ(machine_->Output("ip -o address show dev lo | grep -c 192.0.2.1"), "0\n");
  tools_->Clear();
  EXPECT_EQ(other_->Run(bin + "ip address add 192.0.2.1/24 dev lo"), 0);
  EXPECT_EQ(other_->Output("ip -o address show dev lo | grep -c 192.0.2.1"), "1\n");
  EXPECT_TRUE(tools_->Lines().empty());
}

TEST_F(NetnsGuardStandIns, ARefusalFailsTheTestHoldingTheStandIns) {
  ASSERT_NE(machine_->Run(BinDir() + "/arping -U -c 1 -I lo 127.0.0.1 >/dev/null 2>&1"), 0);
  EXPECT_NONFATAL_FAILURE(tools_.reset(), "netns-guard: refused \"arping -U -c 1 -I lo 127.0.0.1\"");
}

TEST_F(NetnsGuardStandIns, DnsmasqIsRefusedBeforeItStarts) {
  ThreadIn in(*machine_);
  ASSERT_TRUE(in.ok());
  auto start = [] {
    Dnsmasq dns("127.0.0.1", {});
    EXPECT_FALSE(dns.Running());
  };
  EXPECT_NONFATAL_FAILURE(start(), "refused dnsmasq on 127.0.0.1");
}

}  // namespace
}  // namespace zelc::fakes
