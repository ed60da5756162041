#include "tests/fakes/netns.h"

#include <arpa/inet.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "tests/fakes/fakes.h"
#include "tests/fakes/namespaces.h"
#include "tests/fakes/standins.h"

namespace zelc::fakes {
namespace {

// The stand-ins' folder as one shell word, wherever the source tree lies
// (a blank in its path).
std::string QuotedBin() {
  std::string out = "'";
  for (char c : BinDir()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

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
  const std::string bin = QuotedBin() + "/";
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
  ASSERT_NE(machine_->Run(QuotedBin() + "/arping -U -c 1 -I lo 127.0.0.1 >/dev/null 2>&1"), 0);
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

// The first IPv4 address of a name, or "" when it does not resolve.
std::string Lookup(const char* name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &res) != 0) return "";
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, buf, sizeof buf);
  ::freeaddrinfo(res);
  return buf;
}

std::string Hosts() {
  std::ifstream in("/etc/hosts");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The names are the thread's own: its programs see them, the other threads
// keep the machine's file, and the thread stays out of the machine's network.
TEST(ThreadHosts, NamesOfTheThreadAndItsProgramsOnly) {
  const std::string machineHosts = Hosts();
  std::promise<void> ready, seen;
  std::thread worker([&] {
    {
      ThreadHosts hosts("192.0.2.7 peer.zelc.test\n");
      EXPECT_TRUE(hosts.ok()) << "no network or mount namespace";
      EXPECT_FALSE(InMachineNetNamespace());
      EXPECT_EQ(Lookup("peer.zelc.test"), "192.0.2.7");
      EXPECT_EQ(std::system("getent hosts peer.zelc.test | grep -q '^192.0.2.7 '"), 0);
      EXPECT_EQ(Lookup("localhost"), "");
      ready.set_value();
      seen.get_future().wait();
    }
    EXPECT_FALSE(InMachineNetNamespace());
    EXPECT_EQ(Hosts(), machineHosts);
  });
  ready.get_future().wait();
  EXPECT_EQ(Hosts(), machineHosts);
  seen.set_value();
  worker.join();
}

// A thread started inside, as libcurl's resolver thread is, holds the
// thread's folder state until it is gone, a moment after it has handed over
// its answer (or been joined); leaving the mount namespace waits for that.
TEST(ThreadHosts, LeftJustAfterAThreadStartedInsideAnswered) {
  std::thread([] {
    for (int i = 0; i < 20; ++i) {
      ThreadHosts hosts("192.0.2.7 peer.zelc.test\n");
      ASSERT_TRUE(hosts.ok()) << "no network or mount namespace";
      std::promise<std::string> answer;
      auto seen = answer.get_future();
      std::thread([answer = std::move(answer)]() mutable { answer.set_value(Lookup("peer.zelc.test")); }).detach();
      ASSERT_EQ(seen.get(), "192.0.2.7");
    }
  }).join();
}

}  // namespace
}  // namespace zelc::fakes
