#include "server/component/ntp/ntp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "server/util/exec/exec.h"
#include "server/component/ntp/internal.h"
#include "server/localization/localization_testing.h"
#include "server/serviceconfig/serviceconfig.h"
#include "tests/fakes/fakes.h"
#include "tests/fakes/netns.h"
#include "tests/fakes/sntp.h"
#include "tests/fakes/standins.h"
#include "tests/testutil/testutil.h"

namespace zelc::component::ntp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using internal::Duration;

// A captured log line of that level and message.
MATCHER_P2(Line, level, msg, std::string(pkg::logger::LevelName(level)) + " " + std::string(msg)) {
  return arg.level == level && arg.msg == msg;
}

constexpr const char* kOutOfSyncID =
    "korvane.deployment.migration_upgrade.check.source.ntp_source_is_out_of_sync_with_ntp_error";
constexpr const char* kUnreachableID =
    "korvane.deployment.migration_upgrade.check.source.ntp_all_servers_unreachable_error";

// The placeholders follow the order of the MsgArgs calls in the component: offset then tolerance,
// and the joined server names.
const localization::testing::Bundles kBundles{
    {"en", std::string(kOutOfSyncID) + " = Offset {0} exceeds {1}\n" + kUnreachableID + " = No reply from {0}\n"}};

// A finding's arguments, from its message's positional parameters.
std::vector<std::string> ArgsOf(const util::notifications::Notification& n) {
  std::vector<std::string> out;
  if (!n.Message.Params) return out;
  // Parameters are keyed "0", "1" and so on; the loop has no bound of its own and ends at the
  // first index that is absent or holds no string.
  for (size_t i = 0;; ++i) {
    auto it = n.Message.Params->find(std::to_string(i));
    if (it == n.Message.Params->end() || !it->second.S) return out;
    out.push_back(*it->second.S);
  }
}

// The systemctl and guest-tools stand-ins (argv recorded); ntpdate stays the
// real one.
class NtpTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    tools_ = std::make_unique<fakes::StandIns>(root_.path().string());
    // Joining with an empty name ends the path in a slash, so the program names below can be
    // appended directly.
    std::string dir = bin_ / "";
    fs::create_symlink(fakes::BinDir() + "/systemctl", dir + "systemctl");
    fs::create_symlink(fakes::BinDir() + "/tarvik-toolbox-cmd", dir + "tarvik-toolbox-cmd");
    ownTools_ = std::make_unique<util::exec::TestStandIns>(std::vector<std::string>{dir});
    ::setenv("ZELC_FAKE_SYSTEMCTL_IS_ENABLED", "enabled", 1);
    serviceconfig::ResetForTest();
    // Drops the growth of the waits, so failing tries wait only for the configured base.
    internal::SetRetryStepForTest(0s);
  }
  void TearDown() override {
    // The step, the service configuration and the environment belong to the whole process; left
    // changed, they would leak into tests that run later.
    internal::SetRetryStepForTest(4s);
    serviceconfig::ResetForTest();
    ::unsetenv("ZELC_FAKE_SYSTEMCTL_IS_ENABLED");
    ::unsetenv("ZELC_FAKE_SYSTEMCTL_FAIL");
    ::unsetenv("ZELC_FAKE_TOOLBOX_FAIL");
    // Released in the reverse order of SetUp, before the base class is torn down.
    ownTools_.reset();
    tools_.reset();
    RootedTest::TearDown();
  }
  // The service configuration with these upgrade and default timeout lines.
  void Config(const std::string& upgrade, const std::string& timeouts) {
    // The arguments go in as raw YAML, so they must bring their own indentation and line ends: two
    // spaces for upgrade lines, four for timeouts.
    Put("/var/lib/tarvik-zelc/operator/current/zelc_config.yaml",
        "upgrade:\n" + upgrade + "timeouts:\n  default:\n" + timeouts);
    // A failed ASSERT in a helper leaves only the helper; the calling test runs on.
    ASSERT_TRUE(serviceconfig::RefreshConfig(ctx_));
  }
  std::string Conf() const { return testutil::ReadFile(Real(kNtpConf)); }

  Context ctx_;
  testutil::TempDir bin_;
  std::unique_ptr<fakes::StandIns> tools_;
  std::unique_ptr<util::exec::TestStandIns> ownTools_;
  localization::testing::Localized loc_{kBundles};  // findings are localized messages
  fakes::LogCapture log_;
};

// The file mixes lines that count with near misses: "server" without a name, an indented line and
// the shorter word "serv". Only a.example and b come back, and the option iburst is dropped.
TEST_F(NtpTest, GetThenSetKeepsTheFileOwnLines) {
  Put(kNtpConf,
      "server a.example iburst\n# comment\nserver\n  server indented\nrestrict default\nserv\nserver b\n");
  auto got = GetNTP(ctx_);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, (NTP{.Enabled = true, .Servers = {"a.example", "b"}, .HostSyncEnabled = false}));
  EXPECT_TRUE(log_.Has("Invalid format of NTP server configuration: 'server'"));
  EXPECT_TRUE(log_.Has("Collected time sync config {Enabled:true Servers:[a.example b] HostSyncEnabled:false}"));

  // Forgets the status queries of GetNTP, so the list checked below holds the calls of SetNTP
  // alone.
  tools_->Clear();
  ASSERT_TRUE(SetNTP(ctx_, NTP{.Enabled = true, .Servers = {"c", "d"}, .HostSyncEnabled = true}));
  // A line of "server" alone goes; an indented one is the file's own.
  EXPECT_EQ(Conf(), "# comment\n  server indented\nrestrict default\nserv\nserver c\nserver d\n");
  EXPECT_EQ(fs::status(Real(kNtpConf)).permissions(), fs::perms(0644));
  EXPECT_THAT(tools_->Lines(), ElementsAre("systemctl enable ntpd", "systemctl restart ntpd",
                                           "tarvik-toolbox-cmd timesync enable"));
  auto again = GetNTP(ctx_);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->HostSyncEnabled);
  EXPECT_THAT(again->Servers, ElementsAre("c", "d"));
}

// The printed word decides and its case does not matter, so "ENABLED" counts, while "disabled" and
// "masked" are valid answers that mean off. The empty ntp.conf gives an empty list and no error.
TEST_F(NtpTest, StatusQueriesAreAnswersWhateverTheirExit) {
  Put(kNtpConf, "");
  struct Case {
    const char* word;  // printed by "systemctl is-enabled ntpd"
    bool enabled;
  } cases[] = {{"enabled", true}, {"ENABLED", true}, {"disabled", false}, {"masked", false}};
  for (const auto& c : cases) {
    ::setenv("ZELC_FAKE_SYSTEMCTL_IS_ENABLED", c.word, 1);
    auto got = GetNTP(ctx_);
    ASSERT_TRUE(got) << c.word << ": " << got.error().Text();
    EXPECT_EQ(got->Enabled, c.enabled) << c.word;
    EXPECT_THAT(got->Servers, IsEmpty());
  }
  // A failed status query is an answer too: host sync counts as off.
  Put("/var/lib/fake-toolbox/timesync", "Enabled\n");
  ::setenv("ZELC_FAKE_TOOLBOX_FAIL", "status", 1);
  // The state file says Enabled, so false here shows that the failed query itself was taken as
  // off.
  auto got = GetNTP(ctx_);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->HostSyncEnabled);
}

TEST_F(NtpTest, DisableStopsAtTheFirstFailureAndKeepsWhatWasApplied) {
  Put(kNtpConf, "driftfile /var/lib/ntp/drift\nserver old\n");
  ::setenv("ZELC_FAKE_SYSTEMCTL_FAIL", "disable", 1);
  auto s = SetNTP(ctx_, NTP{.Enabled = false, .Servers = {"new"}, .HostSyncEnabled = false});
  ASSERT_FALSE(s);
  EXPECT_EQ(Conf(), "driftfile /var/lib/ntp/drift\nserver new\n");
  EXPECT_THAT(tools_->Lines(), ElementsAre("systemctl disable ntpd"));
  EXPECT_TRUE(log_.Has("Failed to run systemctl with arguments [disable ntpd], err: " + s.error().Text()));

  ::unsetenv("ZELC_FAKE_SYSTEMCTL_FAIL");
  ::setenv("ZELC_FAKE_TOOLBOX_FAIL", "disable", 1);
  // Both records are emptied, or the first run's calls and log lines would be counted with the
  // second's.
  tools_->Clear();
  log_.Clear();
  auto sync = SetNTP(ctx_, NTP{.Enabled = false, .Servers = {"new"}, .HostSyncEnabled = false});
  ASSERT_FALSE(sync);
  EXPECT_THAT(tools_->Lines(), ElementsAre("systemctl disable ntpd", "systemctl stop ntpd",
                                           "tarvik-toolbox-cmd timesync disable"));
  EXPECT_THAT(log_.Containing("host time sync"),
              ElementsAre(Line(pkg::logger::Level::Info, "Disabling host time sync"),
                          Line(pkg::logger::Level::Error, "Failed to disable host time sync, err: " + sync.error().Text())));
}

TEST_F(NtpTest, RefusesServersThatWouldAddOptionsOrLines) {
  const std::string before = "server keep\n";
  // The last name is built with an explicit length, as a plain literal would end at the NUL and
  // pass as "a".
  for (std::string bad : std::vector<std::string>{"", "a iburst", "a\nrestrict default", "a\tb", std::string("a\0b", 3)}) {
    Put(kNtpConf, before);
    // The bad name stands second, so a check that looked only at the first name would be caught,
    // as would one that wrote before it had seen the whole list.
    EXPECT_FALSE(SetNTP(ctx_, NTP{.Enabled = true, .Servers = {"ok", bad}})) << bad;
    EXPECT_EQ(Conf(), before);
  }
  // Holds over the whole loop: no refused call got as far as systemctl or the guest tools.
  EXPECT_THAT(tools_->Lines(), IsEmpty());
}

// GetNTP asks systemctl before it opens the file, hence one recorded call; SetNTP fails on the
// file before it runs a command, and must not create the file either.
TEST_F(NtpTest, MissingConfFails) {
  EXPECT_FALSE(GetNTP(ctx_));
  EXPECT_FALSE(SetNTP(ctx_, NTP{.Enabled = true, .Servers = {"a"}}));
  EXPECT_FALSE(fs::exists(Real(kNtpConf)));
  EXPECT_TRUE(tools_->Calls("systemctl").size() == 1);  // only the status query of GetNTP
  EXPECT_FALSE(log_.Containing("Failed to read /etc/ntp.conf file, err: ").empty());
}

// Results are compared to the nanosecond: "+240.000123" must give 240000123us, and "-0.0000000019"
// must give -1ns, cut toward zero and not rounded to -2ns.
TEST(NtpOffset, Parse) {
  struct Case {
    const char* output;
    std::optional<Duration> want;  // none: fails
  } cases[] = {
      {"2026-12-15 12:00:00.1 (+0000) -0.251733 +/- 0.012 a.example 10.0.0.1 s1 no-leap\n", -251733us},
      {"15 Dec 12:00:00 ntpdate[7]: adjust time server 10.0.0.1 offset 0.004 sec\n", 4ms},
      {"server 10.0.0.1, stratum 2, offset 9.5, delay 0.02\n"
       "15 Dec 12:00:00 ntpdate[7]: step time server 10.0.0.1 offset +240.000123 sec\n",
       240000123us},
      // Lines beginning with "server" are never used.
      {"server 10.0.0.1 offset 1.5 sec\n", std::nullopt},
      {"no server suitable for synchronization found\n", std::nullopt},
      {"offset 12 sec\n", std::nullopt},  // no fraction
      {"(x) 1.5 +/- and offset 2.5 sec", 1500ms},
      {"offset 1e5.0 sec offset -0.0000000019 sec", -1ns},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = internal::ParseOffset(c.output);
    if (!c.want) {
      EXPECT_FALSE(got) << c.output;
      continue;
    }
    ASSERT_TRUE(got) << c.output << ": " << got.error().Text();
    EXPECT_EQ(*got, *c.want) << c.output;
  }
  EXPECT_EQ(internal::ParseOffset("nothing").error().Text(), "offset not found in the output");
  // Beyond what a duration holds: the reader's error, no overflow.
  std::string huge = "offset " + std::string(400, '9') + ".0 sec";
  // The 400 nines overflow while the whole seconds are still being read.
  EXPECT_FALSE(internal::ParseOffset(huge));
  // Eleven nines fit as seconds and overflow only when turned into nanoseconds.
  EXPECT_FALSE(internal::ParseOffset("offset 99999999999.0 sec"));
}

// The tolerance is 3m throughout. Both 3m and -3m are in sync, as the limit itself passes; one
// millisecond more is reported. -4min less 12250ms must read "-4m12.25s", and the smallest
// duration must be reported although it has no positive counterpart.
TEST(NtpOffset, ToleranceAndWaits) {
  localization::testing::Localized loc{kBundles};
  struct Case {
    Duration offset;
    const char* arg;  // the offset's text in the finding; null: in sync
  } cases[] = {{3min, nullptr}, {-3min, nullptr}, {3min + 1ms, "3m0.001s"}, {-4min - 12250ms, "-4m12.25s"},
               {Duration::min(), "-2562047h47m16.854775808s"}};
  for (const auto& c : cases) {
    auto w = util::notifications::NewWrapper();
    internal::CheckOffset(&w, c.offset, 3min);
    if (!c.arg) {
      EXPECT_FALSE(w.HasErrors()) << c.offset.count();
      continue;
    }
    ASSERT_TRUE(w.HasErrors());
    const auto& n = w.Errors->front();
    EXPECT_EQ(n.Id, kOutOfSyncID);
    EXPECT_THAT(ArgsOf(n), ElementsAre(c.arg, "3m0s"));
  }
  // Set here and not taken for granted, since the expected sums rest on it: 1s + 1 x 4s and 1s + 2
  // x 4s.
  internal::SetRetryStepForTest(4s);
  EXPECT_EQ(internal::RetryWait(1s, 1), 5s);
  EXPECT_EQ(internal::RetryWait(1s, 2), 9s);
  // The base is cut to a quarter of the maximum before 2 x 4s is added, so the sum does not
  // overflow.
  EXPECT_EQ(internal::RetryWait(Duration::max(), 2), Duration::max() / 4 + 8s);
}

// The texts are compared exactly, which pins the alphabetical order of the keys and null for an
// empty server list.
TEST(NtpConfig, JSON) {
  NTP n{.Enabled = true, .Servers = {"a", "b"}, .HostSyncEnabled = true};
  EXPECT_EQ(config::ToJSON(n), R"({"enabled":true,"host_sync_enabled":true,"servers":["a","b"]})");
  auto back = config::FromJSON(config::ToJSON(n));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, n);
  EXPECT_EQ(config::ToJSON(NTP{}), R"({"enabled":false,"host_sync_enabled":false,"servers":null})");
  // The inputs are an array at the top, a number for a bool, a number among the names, a string
  // for the list, cut-off text, and blanks one byte longer than the limit.
  for (std::string bad : std::vector<std::string>{"[]", "{\"enabled\":1}", "{\"servers\":[1]}", "{\"servers\":\"a\"}", "{",
                          std::string(config::kMaxJSONBytes + 1, ' ')}) {
    EXPECT_FALSE(config::FromJSON(bad)) << bad.substr(0, 30);
  }
  std::string many = "{\"servers\":[";
  // The <= makes the loop write 65 names, one more than the 64 allowed.
  for (size_t i = 0; i <= config::kMaxServers; ++i) many += (i ? ",\"s\"" : "\"s\"");
  EXPECT_FALSE(config::FromJSON(many + "]}"));
}

// Against the real ntpdate and an SNTP responder on loopback.
TEST_F(NtpTest, ValidateMeasuresTheClockWithNtpdate) {
  if (!fs::exists("/usr/sbin/ntpdate")) GTEST_SKIP() << "no ntpdate";
  // The responders take the fixed NTP port: in the test's own namespace,
  // where ntpdate runs too, so another run's responders are not met.
  if (!fakes::EnterNetNamespace()) GTEST_SKIP() << "no network namespace";
  // Each responder has an address of its own, so a query meets one clock only: four minutes ahead,
  // one second ahead, or not synchronized.
  auto ahead = fakes::SntpResponder::Start("127.0.0.123", 4min);
  auto close = fakes::SntpResponder::Start("127.0.0.124", 1s);
  auto unsynced = fakes::SntpResponder::Start("127.0.0.125", 0s, false);
  if (!ahead || !close || !unsynced) GTEST_SKIP() << "UDP port 123 not available";
  // There is no tolerance line, so the default of three minutes applies; the 1ms base keeps
  // failing tries short.
  Config("", "    check-time-sync-retry-interval: 1ms\n");

  auto w = ValidateNTP(ctx_, NTP{.Enabled = true, .Servers = {"127.0.0.123"}});
  ASSERT_TRUE(w && *w);
  ASSERT_TRUE((*w)->HasErrors()) << log_.Messages().size();
  const auto& n = (*w)->Errors->front();
  EXPECT_EQ(n.Id, kOutOfSyncID);
  ASSERT_EQ(ArgsOf(n).size(), 2u);
  // The measured offset is four minutes give or take the timing of the exchange, so a value just
  // below the minute is accepted too.
  EXPECT_TRUE(ArgsOf(n)[0].starts_with("4m0.") || ArgsOf(n)[0].starts_with("3m59.")) << ArgsOf(n)[0];
  EXPECT_EQ(ArgsOf(n)[1], "3m0s");
  // Shows that the query did reach the responder.
  EXPECT_GT(ahead->Answered(), 0);

  auto ok = ValidateNTP(ctx_, NTP{.Enabled = true, .Servers = {"127.0.0.124"}});
  // The wrapper is there but has no errors: the check ran and found nothing, unlike the empty
  // optional of a skipped one.
  ASSERT_TRUE(ok && *ok);
  EXPECT_FALSE((*ok)->HasErrors());

  // A larger tolerance from the service configuration lets +4 min pass.
  Config("  time-sync-tolerance: 5m\n", "    check-time-sync-retry-interval: 1ms\n");
  auto wide = ValidateNTP(ctx_, NTP{.Enabled = true, .Servers = {"127.0.0.123"}});
  ASSERT_TRUE(wide && *wide);
  EXPECT_FALSE((*wide)->HasErrors());

  // A server clients must refuse: three tries, then the unreachable finding.
  log_.Clear();
  // "-d" is refused before ntpdate is started, so this call adds no "ntpdate failed" line to the
  // log. The finding still names both servers as configured.
  auto bad = ValidateNTP(ctx_, NTP{.Enabled = true, .Servers = {"127.0.0.125", "-d"}});
  ASSERT_TRUE(bad && *bad);
  ASSERT_TRUE((*bad)->HasErrors());
  EXPECT_EQ((*bad)->Errors->front().Id, kUnreachableID);
  EXPECT_THAT(ArgsOf((*bad)->Errors->front()), ElementsAre("127.0.0.125, -d"));
  auto down = ValidateNTP(ctx_, NTP{.Enabled = true, .Servers = {"127.0.0.125"}});
  ASSERT_TRUE(down && *down);
  EXPECT_EQ((*down)->Errors->front().Id, kUnreachableID);
  // The three lines stem from the second call, one for each try.
  EXPECT_EQ(log_.Containing("ntpdate failed").size(), 3u);
}

TEST_F(NtpTest, ValidateSkipsWithoutDaemonOrServers) {
  // One record has a server but no daemon, the other a daemon but no server; either is enough to
  // skip the check.
  for (const NTP& n : {NTP{.Enabled = false, .Servers = {"127.0.0.123"}}, NTP{.Enabled = true}}) {
    auto w = ValidateNTP(ctx_, n);
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->has_value());
  }
  EXPECT_TRUE(log_.Has("Skip NTP validation: ntpd is not active"));
  EXPECT_TRUE(log_.Has("Skip NTP validation: no NTP servers are configured"));
  // The skip comes before ntpdate is reached, so the log shows no command.
  EXPECT_TRUE(log_.Containing("Run command").empty());
}

}  // namespace
}  // namespace zelc::component::ntp
