#include "server/component/appliance/firewall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "server/util/exec/exec.h"
#include "server/component/appliance/internal/iptables/cmd.h"
#include "server/serviceconfig/serviceconfig.h"
#include "tests/fakes/clock.h"
#include "tests/fakes/namespaces.h"
#include "tests/fakes/standins.h"
#include "tests/testutil/testutil.h"
#include "tests/testutil/wait_for.h"

namespace zelc::component::appliance {
namespace {

using namespace std::chrono_literals;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::SizeIs;

const FirewallRule kSSH{"INPUT", "-p", "tcp", "--dport", "22", "-j", "ACCEPT"};
const FirewallRule kDrop4{"INPUT", "-s", "192.0.2.7", "-j", "DROP"};
const FirewallRule kDrop6{"INPUT", "-s", "2001:db8::7", "-j", "DROP"};

// The real rule tools inside a network namespace of the test's own; the
// calling thread stays in it for the whole test.
class FirewallTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    ns_ = fakes::NetNamespace::New();
    if (!ns_) GTEST_SKIP() << "no network namespaces";
    in_ = std::make_unique<fakes::ThreadIn>(*ns_);
    ASSERT_TRUE(in_->ok());
  }
  void TearDown() override {
    in_.reset();
    ns_.reset();
    RootedTest::TearDown();
  }
  static std::string Tool(const std::string& family) { return family == "v4" ? "iptables" : "ip6tables"; }
  // The "-A INPUT" lines of the namespace's filter table.
  std::vector<std::string> InputRules(const std::string& family) const {
    std::vector<std::string> out;
    std::string text = ns_->Output(Tool(family) + " -S INPUT");
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      if (nl == std::string::npos) nl = text.size();
      std::string line = text.substr(start, nl - start);
      if (line.starts_with("-A INPUT")) out.push_back(line);
      start = nl + 1;
    }
    return out;
  }
  // A saved rule set without the save tool's time-stamped comments.
  static std::vector<std::string> Uncommented(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (!l.starts_with("#")) out.push_back(l);
    return out;
  }
  Context ctx_;
  std::unique_ptr<fakes::NetNamespace> ns_;
  std::unique_ptr<fakes::ThreadIn> in_;
};

struct FamilyCase {
  std::string family;
  FirewallRule drop;
  std::string dropLine;  // as the rule tool lists it
};
const FamilyCase kFamilies[] = {
    {"v4", kDrop4, "-A INPUT -s 192.0.2.7/32 -j DROP"},
    {"v6", kDrop6, "-A INPUT -s 2001:db8::7/128 -j DROP"},
};

TEST_F(FirewallTest, AppendAndDeleteAreIdempotentPerFamily) {
  for (const auto& c : kFamilies) {
    SCOPED_TRACE(c.family);
    const std::string ssh = "-A INPUT -p tcp -m tcp --dport 22 -j ACCEPT";
    ASSERT_TRUE(AppendFirewallRulesIfMissing(ctx_, c.family, {kSSH, c.drop}));
    ASSERT_TRUE(AppendFirewallRulesIfMissing(ctx_, c.family, {kSSH, c.drop}));
    EXPECT_THAT(InputRules(c.family), ElementsAre(ssh, c.dropLine));

    // A rule present twice loses one copy per delete; an absent one is fine.
    ASSERT_EQ(ns_->Run(Tool(c.family) + " -A INPUT -p tcp --dport 22 -j ACCEPT"), 0);
    ASSERT_TRUE(DeleteFirewallRulesIfPresent(ctx_, c.family, {kSSH}));
    EXPECT_THAT(InputRules(c.family), ElementsAre(c.dropLine, ssh));
    ASSERT_TRUE(DeleteFirewallRulesIfPresent(ctx_, c.family, {kSSH, c.drop, kSSH}));
    EXPECT_THAT(InputRules(c.family), SizeIs(0));
  }
  // The families are separate tables.
  ASSERT_TRUE(AppendFirewallRulesIfMissing(ctx_, "v6", {kSSH}));
  EXPECT_THAT(InputRules("v4"), SizeIs(0));
  EXPECT_THAT(InputRules("v6"), SizeIs(1));
}

TEST_F(FirewallTest, FailedAppendStopsAndKeepsEarlierRules) {
  const FirewallRule bad{"INPUT", "-p", "tcpx", "-j", "ACCEPT"};
  auto s = AppendFirewallRulesIfMissing(ctx_, "v4", {kDrop4, bad, kSSH});
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Text(), ::testing::HasSubstr("exit status"));
  EXPECT_THAT(InputRules("v4"), ElementsAre("-A INPUT -s 192.0.2.7/32 -j DROP"));
  // A rule the tool rejects on delete: the check fails first, so it counts
  // as absent.
  EXPECT_TRUE(DeleteFirewallRulesIfPresent(ctx_, "v4", {bad}));
}

TEST_F(FirewallTest, SavedTableRestoresUnchanged) {
  for (const auto& c : kFamilies) {
    SCOPED_TRACE(c.family);
    ASSERT_EQ(ns_->Run(Tool(c.family) + " -N ZELC-TEST && " + Tool(c.family) + " -A ZELC-TEST -j RETURN && " +
                       Tool(c.family) + " -P FORWARD DROP"),
              0);
    ASSERT_TRUE(AppendFirewallRulesIfMissing(ctx_, c.family, {kSSH, c.drop}));
    auto saved = GetFirewall(ctx_, c.family);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->front().substr(0, 1), "#");
    EXPECT_THAT(Uncommented(*saved), ::testing::Contains("*filter"));
    EXPECT_EQ(Uncommented(*saved).back(), "COMMIT");

    ASSERT_TRUE(SetFirewall(ctx_, c.family, *saved));
    auto again = GetFirewall(ctx_, c.family);
    ASSERT_TRUE(again);
    EXPECT_EQ(Uncommented(*again), Uncommented(*saved));

    // Restoring an earlier table drops what came after it.
    ASSERT_TRUE(DeleteFirewallRulesIfPresent(ctx_, c.family, {c.drop}));
    ASSERT_TRUE(AppendFirewallRulesIfMissing(ctx_, c.family, {{"OUTPUT", "-j", "ACCEPT"}}));
    ASSERT_TRUE(SetFirewall(ctx_, c.family, *saved));
    auto restored = GetFirewall(ctx_, c.family);
    ASSERT_TRUE(restored);
    EXPECT_EQ(Uncommented(*restored), Uncommented(*saved));
  }
  // A table the restore tool cannot read is an error, and the table stays.
  auto before = GetFirewall(ctx_, "v4");
  ASSERT_TRUE(before);
  EXPECT_FALSE(SetFirewall(ctx_, "v4", {"*filter", "-A NOSUCHCHAIN -j ACCEPT", "COMMIT"}));
  auto after = GetFirewall(ctx_, "v4");
  ASSERT_TRUE(after);
  EXPECT_EQ(Uncommented(*after), Uncommented(*before));
}

TEST_F(FirewallTest, UnknownFamilyFailsEveryOperation) {
  for (const std::string family : {"v5", "", "V4"}) {
    SCOPED_TRACE(family);
    EXPECT_FALSE(AppendFirewallRulesIfMissing(ctx_, family, {kSSH}));
    // A check that could not run says nothing about the rule.
    EXPECT_FALSE(DeleteFirewallRulesIfPresent(ctx_, family, {kSSH}));
    EXPECT_FALSE(iptables::Iptables(ctx_, family, "-A", kSSH).ok());
    EXPECT_FALSE(GetFirewall(ctx_, family));
    EXPECT_FALSE(SetFirewall(ctx_, family, {"*filter", "COMMIT"}));
  }
  EXPECT_THAT(InputRules("v4"), SizeIs(0));
  // Only the three command options reach the rule tool.
  EXPECT_FALSE(iptables::Iptables(ctx_, "v4", "-F", {}).ok());
  EXPECT_FALSE(iptables::Iptables(ctx_, "v4", "-I", kSSH).ok());
  EXPECT_THAT(InputRules("v4"), SizeIs(0));
}

TEST(IptablesSplitSaved, TrimsAndSplitsAtLineFeeds) {
  struct Case {
    std::string output;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"", {""}},
      {" \n\t\n", {""}},
      {"*filter\r\nCOMMIT\r\n", {"*filter", "COMMIT"}},
      {"\n*filter\n\n:INPUT ACCEPT [0:0]\nCOMMIT\n\n", {"*filter", "", ":INPUT ACCEPT [0:0]", "COMMIT"}},
      {"a\rb\n", {"a\rb"}},
  };
  for (const auto& c : cases) EXPECT_EQ(iptables::SplitSaved(c.output), c.lines) << c.output;
}

// The restore tool replaced by a recorder of its standard input.
TEST(IptablesRestore, InputEndsWithOneLineFeed) {
  testutil::TempDir dir;
  std::string recorder = dir / "iptables-restore";
  testutil::WriteFile(recorder, "#!/bin/sh\necho \"$*\" > \"$0.args\"\ncat > \"$0.in\"\n");
  ASSERT_EQ(::chmod(recorder.c_str(), 0755), 0);
  Context ctx;
  auto r = [&] {
    util::exec::TestStandIns tools({dir.path().string()});
    return iptables::Restore(ctx, "v4", {"*filter", "COMMIT", ""});
  }();
  ASSERT_TRUE(r.ok()) << r.output;
  EXPECT_EQ(testutil::ReadFile(recorder + ".in"), "*filter\nCOMMIT\n\n");
  EXPECT_EQ(testutil::ReadFile(recorder + ".args"), "--wait 30\n");
}

// The reload script played by the stand-in.
class ReloadFirewallTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    serviceconfig::ResetForTest();
    tools_ = std::make_unique<fakes::StandIns>(root_.path().string());
    // Far longer than any wait of the tests: only the tests' clocks end an
    // attempt.
    TimeOut("1h");
  }
  void TimeOut(const std::string& t) {
    Put("/var/lib/tarvik-zelc/operator/current/zelc_config.yaml",
        "timeouts:\n  default:\n    reload-firewall: " + t + "\n");
    ASSERT_TRUE(serviceconfig::RefreshConfig(ctx_));
  }
  void TearDown() override {
    ::unsetenv("ZELC_FAKE_FIREWALL_RELOAD");
    tools_.reset();
    serviceconfig::ResetForTest();
    RootedTest::TearDown();
  }
  Context ctx_;
  std::unique_ptr<fakes::StandIns> tools_;
};

// The attempts' time-out runs on a clock of the test's: a script that ends
// never meets it however slow the machine, and a hanging one is killed only
// when the test moves the clock past it, after the script recorded its call.
TEST_F(ReloadFirewallTest, RetriesUpToThreeAttempts) {
  struct Case {
    std::string mode;
    bool ok;
    size_t calls;
    std::string error;  // part of the returned error
    std::string timeout = "1h";  // the configured "reload-firewall"
    std::chrono::milliseconds deadline = 1h;  // when a hanging attempt is killed
  };
  const Case cases[] = {
      {"", true, 1, ""},
      {"fail:2", true, 3, ""},
      {"fail", false, 3, "exit status 1"},
      {"hang", false, 3, "signal: killed"},
      {"hang", false, 3, "signal: killed", "90s", std::chrono::seconds(90)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.timeout);
    TimeOut(c.timeout);
    if (HasFatalFailure()) return;
    tools_->Clear();
    ::unlink(Real("/firewall-reload.count").c_str());
    ::setenv("ZELC_FAKE_FIREWALL_RELOAD", c.mode.c_str(), 1);
    auto clock = std::make_shared<fakes::FakeClock>();
    auto [ctx, cancel] = WithCancel(ctx_);
    auto reload = std::async(std::launch::async, [&, ctx] { return ReloadFirewall(ctx, clock); });
    if (c.mode == "hang") {
      for (size_t i = 1; i <= c.calls; ++i) {
        SCOPED_TRACE(i);
        const bool started = testutil::WaitFor([&] { return tools_->Calls("firewall-reload").size() >= i; }, 60s);
        EXPECT_TRUE(started);
        // Not ended before its time-out.
        EXPECT_EQ(reload.wait_for(0s), std::future_status::timeout);
        if (!started) break;
        // Its own deadline is still set a moment before the time-out, and
        // no later attempt came.
        clock->Advance(c.deadline - 1ms);
        EXPECT_EQ(clock->Pending(), 1u) << "killed before its time-out";
        EXPECT_EQ(clock->Made(), i);
        clock->Advance(1ms);
      }
    }
    // A wrong outcome must not leave the attempts running.
    if (reload.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "still running";
      cancel();
    }
    auto s = reload.get();
    cancel();
    EXPECT_EQ(s.has_value(), c.ok);
    if (!c.ok && !s) {  // a wrong outcome has failed above; its error is read only from a failure
      EXPECT_THAT(s.error().Text(), ::testing::HasSubstr(c.error));
    }
    auto calls = tools_->Calls("firewall-reload");
    EXPECT_THAT(calls, SizeIs(c.calls));
    EXPECT_THAT(calls, Each(Eq("")));
  }
}

TEST_F(ReloadFirewallTest, CancelledRequestEndsTheAttempts) {
  ::setenv("ZELC_FAKE_FIREWALL_RELOAD", "hang", 1);
  auto [ctx, cancel] = WithCancel(ctx_);
  cancel();
  auto s = ReloadFirewall(ctx);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrCanceled)) << s.error().Text();
  EXPECT_THAT(tools_->Calls("firewall-reload"), SizeIs(0));
}

}  // namespace
}  // namespace zelc::component::appliance
