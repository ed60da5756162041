/*
 * Runs the source prechecks against shell scripts, files and settings that the tests make
 * themselves, and compares what comes back as short lines of notification id and arguments. The
 * fixture holds a file root, a script folder and a context; scripts append each call to one log
 * there, which a test reads and clears after validating. Most tests walk a table and rewrite files
 * and scripts for each case, so one case must not leave anything behind for the next. Validators
 * are either built directly, with their fields set, or taken from the catalogue, which then also
 * covers its wiring. Tests that use the machine's own tools skip when these are missing.
 */
#include "server/component/upgradeprecheck/config/source_validators.h"
#include "server/component/upgradeprecheck/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "server/util/exec/exec.h"
#include "server/localization/localization_testing.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/appliance/pnid.h"
#include "server/util/certificates/certificates.h"
#include "tests/fakes/fakes.h"
#include "tests/fakes/standins.h"
#include "tests/testutil/testutil.h"

namespace zelc::component::upgradeprecheck::config {
namespace {

namespace fs = std::filesystem;
using util::notifications::Notification;
using V = std::vector<std::string>;
using PStatus = upgrade::progress::Status;
using SysTime = std::chrono::system_clock::time_point;
using namespace std::chrono_literals;

// Notes cuts this prefix off, so that the tables can give short ids; an id without it stays whole
// and so fails to match a short one.
const std::string kMig = "korvane.deployment.migration_upgrade.";

// "id arg arg..." of each notification.
V Notes(const std::optional<std::vector<Notification>>& list) {
  // A missing list and an empty one both give an empty result, so a case that expects nothing need
  // not know which of the two the validator left.
  V out;
  for (const auto& n : list.value_or(std::vector<Notification>{})) {
    std::string s = n.Id.substr(n.Id.starts_with(kMig) ? kMig.size() : 0);
    // Arguments sit in a map under the keys "0", "1" and so on. The walk ends at the first key
    // that is absent or holds no string, so an argument after a gap is not shown. With "0" set to
    // "10", the id password_expiry_warn becomes "password_expiry_warn 10".
    for (size_t i = 0; n.Message.Params; ++i) {
      auto it = n.Message.Params->find(std::to_string(i));
      if (it == n.Message.Params->end() || !it->second.S) break;
      s += " " + *it->second.S;
    }
    out.push_back(s);
  }
  return out;
}

// Picks the first precheck whose dynamic type is T and gives null when there is none, so callers
// assert the pointer before they set fields on it.
template <class T>
std::shared_ptr<T> FromCatalogue() {
  for (const auto& p : GetPrechecks())
    if (auto t = std::dynamic_pointer_cast<T>(p)) return t;
  return nullptr;
}

// Programs of the test's own: each prints a captured output and exits
// with its status, and records its arguments and LC_ALL.
class SourceTest : public testutil::RootedTest {
 protected:
  // The settings that Setting loads outlive a single test, so they are dropped both here and in
  // TearDown; otherwise a warning window from one test could reach the next.
  void SetUp() override {
    RootedTest::SetUp();
    serviceconfig::ResetForTest();
    fs::create_directories(bin_.path());
  }
  void TearDown() override {
    serviceconfig::ResetForTest();
    RootedTest::TearDown();
  }
  // The quoted here-document marker keeps the shell from expanding anything in the output. A line
  // feed is always added after it, so an empty output still prints one blank line. The call is
  // logged before the exit, so a program with a failing status is recorded too. Writing the same
  // name again replaces the script but keeps the log.
  std::string Program(const std::string& name, const std::string& output, int exit = 0) {
    const std::string path = bin_ / name;
    testutil::WriteFile(path, "#!/bin/sh\necho \"$* LC_ALL=${LC_ALL:-}\" >> '" + (bin_ / "calls") +
                                  "'\ncat <<'ZELC_EOF'\n" + output + "\nZELC_EOF\nexit " + std::to_string(exit) + "\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  // Reading removes the log, so each case sees just its own runs, and with no log at all the list
  // is empty. Entries are lines, not calls: an argument that contains a line feed spreads one call
  // over two entries.
  V Calls() {
    V out;
    std::ifstream in(bin_ / "calls");
    for (std::string l; std::getline(in, l);) out.push_back(l);
    fs::remove(bin_ / "calls");
    return out;
  }
  // The text goes directly below the "upgrade:" key, so it must come indented by two spaces and
  // end in a line feed. The file counts only once RefreshConfig has read it.
  void Setting(const std::string& upgrade) {
    Put("/var/lib/tarvik-zelc/operator/current/zelc_config.yaml",
        "timeouts:\n  default:\n    x: 1s\nupgrade:\n" + upgrade);
    ASSERT_TRUE(serviceconfig::RefreshConfig(ctx));
  }
  localization::testing::Localized loc{localization::testing::FourLocales()};
  testutil::TempDir bin_;
  Context ctx;
};

// Only the two expiry values vary. The other lines make the validator choose by label: the first
// one also carries a date, in 2024, which would look long expired if it were taken for the
// password's.
std::string Chage(const std::string& password, const std::string& account) {
  return "Last password change\t\t\t\t\t: Oct 04, 2024\nPassword expires\t\t\t\t\t: " + password +
         "\nPassword inactive\t\t\t\t\t: never\nAccount expires\t\t\t\t\t\t: " + account +
         "\nMinimum number of days between password change\t\t: 0\n";
}

// Days are counted in UTC, and s is added to midnight. At(2025, 3, 4, 86399s) is 23:59:59 on Mar
// 04, exactly one second before At(2025, 3, 5), which is how the cases probe both sides of a
// limit.
SysTime At(int y, unsigned m, unsigned d, std::chrono::seconds s = 0s) {
  return std::chrono::sys_days{std::chrono::year{y} / m / d} + s;
}

// The ERROR lines of a capture, one a line.
std::string ErrorLines(const fakes::LogCapture& log) {
  // The comparison takes Error and whatever level is ordered below it. An empty result means that
  // no such line was logged.
  std::string out;
  for (const auto& l : log.Lines())
    if (l.level <= pkg::logger::Level::Error) out += l.msg + "\n";
  return out;
}

// Today is Mar 05, 2025 at noon UTC unless a case moves the clock.
TEST_F(SourceTest, RootPasswordAndAccountExpiry) {
  // The password warning starts at midnight of the expiry day less the window: Mar 15 with window
  // 10 starts on Mar 05 at 00:00, with window 7 on Mar 08. Without the setting the window is 0. A
  // password date already past stays a warning, while the account turns into an error from 00:00
  // of its own day.
  struct Case {
    std::string name, password, account;
    std::optional<int> window;  // none: no setting
    SysTime now;
    // Unreadable values differ by field. "Mar 5, 2025" in both fields gives one error, for the
    // account, and the password's fault shows only in the log. A value with a further colon gives
    // an error for each field.
    V errors, warnings;
    bool logsError = false;  // a fault worth an ERROR line in the log
  } cases[] = {
      {"both never", "never", "never", 7, At(2025, 3, 5, 12h), {}, {}},
      {"ten days ahead, window 7", "Mar 15, 2025", "never", 7, At(2025, 3, 5, 12h), {}, {}},
      {"ten days ahead, window 10", "Mar 15, 2025", "never", 10, At(2025, 3, 5, 12h), {}, {"password_expiry_warn 10"}},
      {"window 10, a second before its start", "Mar 15, 2025", "never", 10, At(2025, 3, 4, 86399s), {}, {}},
      {"expired yesterday: the warning", "Mar 04, 2025", "never", 0, At(2025, 3, 5, 12h), {},
       {"password_expiry_warn 0"}},
      {"no setting: from 00:00 of the day", "Mar 05, 2025", "never", std::nullopt, At(2025, 3, 5), {},
       {"password_expiry_warn 0"}},
      {"no setting: not the second before", "Mar 05, 2025", "never", std::nullopt, At(2025, 3, 4, 86399s), {}, {}},
      {"forced change", "password must be changed", "never", 7, At(2025, 3, 5, 12h), {"password_expiry_error"}, {},
       true},
      {"account expires today, at 00:00", "never", "Mar 05, 2025", 7, At(2025, 3, 5), {"root_account_expiry_error"},
       {}, true},
      {"account expires today, a second before", "never", "Mar 05, 2025", 7, At(2025, 3, 4, 86399s), {}, {}},
      {"a day without its zero", "Mar 5, 2025", "Mar 5, 2025", 7, At(2025, 3, 5, 12h),
       {"get_root_account_expiration.error"}, {}, true},
      {"no such day", "never", "Feb 30, 2025", 7, At(2025, 3, 5, 12h), {"get_root_account_expiration.error"}, {},
       true},
      {"a value with a colon", "Mar 15, 2025 10:00", "Mar 15, 2025 10:00", 7, At(2025, 3, 5, 12h),
       {"get_root_password_expiration.error", "get_root_account_expiration.error"}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a window an unrelated key is written, so the upgrade section still has content and
    // only the setting itself is absent.
    Setting(c.window ? "  password-expiration-days-warning: " + std::to_string(*c.window) + "\n" : "  x: 1\n");
    RootPasswordValidator v;
    v.chage = Program("chage", Chage(c.password, c.account));
    // With neither lock configuration present no limit is found and no counting tool runs, so the
    // expected errors and the two recorded calls come from the expiry checks alone.
    v.faillockConf = "/nonexistent/faillock.conf";
    v.systemAuth = "/nonexistent/system-auth";
    v.currentTime = [&] { return c.now; };
    // The capture covers Validate only. Its lines are copied out before the reset, because the
    // capture is gone afterwards.
    std::optional<fakes::LogCapture> log;
    log.emplace();
    auto o = v.Validate(ctx, Params{});
    // "never" and a date ahead are correct answers: no ERROR line for them.
    const std::string errorLines = ErrorLines(*log);
    log.reset();
    EXPECT_EQ(!errorLines.empty(), c.logsError) << errorLines;
    EXPECT_FALSE(o.Err);
    ASSERT_TRUE(o.Notifications);
    EXPECT_EQ(Notes(o.Notifications->Errors), c.errors);
    EXPECT_EQ(Notes(o.Notifications->Warnings), c.warnings);
    // Run twice, in the C locale.
    EXPECT_EQ(Calls(), (V{"-l root LC_ALL=C", "-l root LC_ALL=C"}));
  }
}

// The three checks do not stop one another: a chage that cannot be started gives one error for
// each field, and the lock is still checked, where one valid failure reaches the limit of 1. The
// expected order is password, account, lock.
TEST_F(SourceTest, MissingChageFailsBothFieldsAndTheLockStillCounts) {
  Put("/etc/security/faillock.conf", "deny = 1\n");
  RootPasswordValidator v;
  v.chage = bin_ / "no-chage";
  v.faillock = Program("faillock", "root:\nWhen                Type  Source   Valid\n2025-03-05 10:00:00 RHOST 10.0.0.9 V");
  auto o = v.Validate(ctx, Params{});
  ASSERT_TRUE(o.Notifications);
  EXPECT_EQ(Notes(o.Notifications->Errors),
            (V{"get_root_password_expiration.error", "get_root_account_expiration.error", "root_locked_error"}));
}

// The limit from the first line of the configuration that names it, then
// the count of the tool that configuration selects.
TEST_F(SourceTest, RootLockedAgainstTheDenyLimit) {
  const std::string header = "root:\nWhen                Type  Source                                           Valid\n";
  // Only lines ending in V count as failures. failures(2, 4) prints six records but counts as 2,
  // below a limit of 3. The index is a single digit of the seconds, so valid must stay at 10 or
  // less.
  auto failures = [&](int valid, int invalid = 0) {
    std::string out = header;
    for (int i = 0; i < valid; ++i) out += "2025-03-05 10:00:0" + std::to_string(i) + " RHOST 10.0.0.9 V\n";
    for (int i = 0; i < invalid; ++i) out += "2025-03-01 10:00:00 TTY   tty1  I\n";
    return out;
  };
  // The count is the second column of the row under this heading. Exactly two lines are accepted:
  // "root 4" alone, or with a third line, locks nothing although 4 is over the limit of 1.
  const std::string tally = "Login           Failures Latest failure     From\n";
  // The account is locked once the count reaches the limit, and a limit of 0 still needs one
  // failure. The line that gives the limit may be a comment: "# deny = 3" with three failures
  // locks. A limit too large for the integer counts as no limit, and then no tool is run.
  struct Case {
    std::string name;
    std::optional<std::string> faillockConf, systemAuth;  // none: no file
    std::string output;
    bool locked;
    V runs;  // faillock or pam_tally2
  } cases[] = {
      {"only a comment names it", "# deny = 3\n# even_deny_root\n", std::nullopt, failures(3), true, {"faillock"}},
      {"below the limit", "deny = 3\n", std::nullopt, failures(2, 4), false, {"faillock"}},
      {"the first matching line wins", "deny=2\ndeny = 9\n", std::nullopt, failures(2), true, {"faillock"}},
      {"limit 0 locks one failure", "deny = 0\n", std::nullopt, failures(1), true, {"faillock"}},
      {"limit 0 and no failure", "deny = 0\n", std::nullopt, header, false, {"faillock"}},
      {"no record file prints nothing", "deny = 0\n", std::nullopt, "", false, {"faillock"}},
      {"a failure line of another layout", "deny = 1\n", std::nullopt, header + "garbage\n", false, {"faillock"}},
      {"no limit: the tool is not run", "silent\n", std::nullopt, failures(5), false, {}},
      {"limit out of range", "deny = 99999999999999999999\n", std::nullopt, failures(5), false, {}},
      {"pam_tally2 over system-auth", std::nullopt, "auth required pam_tally2.so deny=5\n",
       tally + "root                5    03/05/25 10:00:00  10.0.0.9", true, {"pam_tally2"}},
      {"pam_tally2 below", std::nullopt, "auth required pam_tally2.so deny=5\n", tally + "root 4", false,
       {"pam_tally2"}},
      {"pam_tally2 one line", std::nullopt, "deny=1\n", "root 4", false, {"pam_tally2"}},
      {"pam_tally2 three lines", std::nullopt, "deny=1\n", tally + "root 4\nroot 4", false, {"pam_tally2"}},
      {"pam_tally2 count not a number", std::nullopt, "deny=1\n", tally + "root many", false, {"pam_tally2"}},
      {"neither configuration", std::nullopt, std::nullopt, failures(5), false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Which file exists decides the tool, so those of the previous case must go first. No case has
    // both files.
    fs::remove(Real("/etc/security/faillock.conf"));
    fs::remove(Real("/etc/pam.d/system-auth"));
    if (c.faillockConf) Put("/etc/security/faillock.conf", *c.faillockConf);
    if (c.systemAuth) Put("/etc/pam.d/system-auth", *c.systemAuth);
    RootPasswordValidator v;
    v.chage = Program("chage", Chage("never", "never"));
    v.faillock = Program("faillock", c.output);
    v.pamTally2 = Program("pam_tally2", c.output);
    auto o = v.Validate(ctx, Params{});
    ASSERT_TRUE(o.Notifications);
    EXPECT_EQ(Notes(o.Notifications->Errors), c.locked ? V{"root_locked_error"} : V{});
    // The chage calls start with "-l root" and are left out. Both counting tools are called with
    // the same leading arguments, so a call is labelled by the configuration of the case; the list
    // shows whether a tool ran and how often.
    V runs;
    for (const auto& call : Calls())
      if (call.starts_with("--user root")) runs.push_back(c.faillockConf ? "faillock" : "pam_tally2");
    EXPECT_EQ(runs, c.runs);
  }
}

// The real chage of this machine, and the real faillock over a record
// folder of the test holding three failures, two of them still valid.
TEST_F(SourceTest, RealChageAndFaillock) {
  if (access("/usr/bin/chage", X_OK) != 0 || access("/usr/sbin/faillock", X_OK) != 0)
    GTEST_SKIP() << "passwd or libpam-modules-bin missing";
  testutil::TempDir tally;
  {
    std::ofstream out(tally / "root", std::ios::binary);
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    for (uint16_t status : {1, 1, 0}) {
      // One record of 64 bytes in the machine's byte order: the source as text from byte 0, a
      // two-byte status at 54 and the time in seconds since the epoch at 56. Status 1 marks a
      // valid failure and 0 one that no longer counts. The offsets must match what the installed
      // faillock reads.
      char rec[64] = {};
      std::memcpy(rec, "10.0.0.9", 8);
      std::memcpy(rec + 54, &status, 2);
      const uint64_t t = static_cast<uint64_t>(now);
      std::memcpy(rec + 56, &t, 8);
      out.write(rec, sizeof rec);
    }
  }
  const std::string wrapper = bin_ / "faillock";
  // The folder option comes first and the validator's own arguments follow unchanged, so the real
  // tool reads the test's records instead of the machine's.
  testutil::WriteFile(wrapper, "#!/bin/sh\nexec /usr/sbin/faillock --dir '" + tally.path().string() + "' \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  // Two of the three records are valid, so limit 2 locks and limit 3 does not; if the invalid one
  // were counted, limit 3 would lock as well.
  for (const auto& [limit, locked] : std::vector<std::pair<int, bool>>{{2, true}, {3, false}}) {
    SCOPED_TRACE(limit);
    Put("/etc/security/faillock.conf", "deny = " + std::to_string(limit) + "\n");
    RootPasswordValidator v;
    v.faillock = wrapper;
    auto o = v.Validate(ctx, Params{});
    ASSERT_TRUE(o.Notifications);
    // Whatever this machine's root account says, both fields were read.
    for (const auto& e : Notes(o.Notifications->Errors)) EXPECT_FALSE(e.starts_with("get_root_")) << e;
    auto errors = Notes(o.Notifications->Errors);
    EXPECT_EQ(std::count(errors.begin(), errors.end(), "root_locked_error"), locked ? 1 : 0);
  }
}

// The programs are bound to the request: once it has ended none starts.
TEST_F(SourceTest, AnEndedRequestStartsNoProgram) {
  // The limit is there so that the lock check has a reason to start its tool. That tool not
  // running adds no notification, which is why only the two chage errors are expected below.
  Put("/etc/security/faillock.conf", "deny = 1\n");
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  RootPasswordValidator root;
  root.chage = Program("chage", Chage("never", "never"));
  root.faillock = Program("faillock", "");
  auto o = root.Validate(ended, Params{});
  ASSERT_TRUE(o.Notifications);
  EXPECT_EQ(Notes(o.Notifications->Errors),
            (V{"get_root_password_expiration.error", "get_root_account_expiration.error"}));
  // A missing allowed list gives the same warning as a failed query, so the list is provided here
  // to leave the query as the only cause.
  Put("/var/lib/tarvik-zelc/operator/current/rpm-validation-allowed-list.json", "[]");
  auto packages = FromCatalogue<ThirdPartyProductsValidator>();
  ASSERT_TRUE(packages);
  packages->rpm = Program("rpm", "a");
  auto p = packages->Validate(ended, Params{});
  ASSERT_TRUE(p.Notifications);
  EXPECT_EQ(Notes(p.Notifications->Warnings), V{"third_party_products.failed_discovery_warning"});
  EXPECT_EQ(Calls(), V{});
}

// The text must match in full: the month's capital, the comma, two digits for the day and four for
// the year. Even one trailing space is refused, so a caller has to trim first. The day must exist
// too: Feb 29 passes for 2024 and not for 2025.
TEST(ChageDate, TheFormChagePrints) {
  EXPECT_EQ(ParseChageDate("Mar 05, 2025"), At(2025, 3, 5));
  EXPECT_EQ(ParseChageDate("Feb 29, 2024"), At(2024, 2, 29));
  for (const char* bad : {"Mar 5, 2025", "mar 05, 2025", "Mar 05 2025", "Feb 29, 2025", "never", "", "Mar 05, 25",
                          "2025-03-05", "Mar 05, 2025 "})
    EXPECT_FALSE(ParseChageDate(bad)) << bad;
}

// Allowed and ignored lists of the current operator directory against the
// names the package query prints.
TEST_F(SourceTest, UnexpectedPackages) {
  const std::string dir = "/var/lib/tarvik-zelc/operator/current/";
  // The warning names what is installed and in neither list, in the order printed and with repeats
  // kept: "x", "a", "x" against ["a"] gives "[x, x]". Names compare exactly, including case, and
  // blank lines are no packages.
  struct Case {
    std::string name;
    // The lists fail differently. Without a readable allowed list nothing can be judged and the
    // discovery warning is given; a missing or unreadable ignore list counts as empty, so "b" is
    // still reported.
    std::optional<std::string> allowed, ignored;  // none: no file
    std::string installed;
    int exit = 0;
    V warnings;
  } cases[] = {
      {"one unknown", R"(["a","b"])", std::nullopt, "a\nb\nc\n", 0, {"third_party_products.found_unknown_products_warning [c]"}},
      {"ignored", R"(["a","b"])", R"(["c"])", "a\nb\nc\n", 0, {}},
      {"printed twice, listed twice", R"(["a"])", std::nullopt, "x\na\nx", 0,
       {"third_party_products.found_unknown_products_warning [x, x]"}},
      {"exact names only", R"(["Foo","foo"])", std::nullopt, "foo\nfoo-libs\nFOO", 0,
       {"third_party_products.found_unknown_products_warning [foo-libs, FOO]"}},
      {"empty list reports all", "[]", std::nullopt, "\n\na\nb\n\n", 0,
       {"third_party_products.found_unknown_products_warning [a, b]"}},
      {"null reports all", "null", std::nullopt, "a", 0, {"third_party_products.found_unknown_products_warning [a]"}},
      {"text after the first value", R"(["a"] trailing)", std::nullopt, "a", 0, {}},
      {"no package at all", "[]", std::nullopt, "", 0, {}},
      {"ignore list unreadable", R"(["a"])", "{", "a\nb", 0, {"third_party_products.found_unknown_products_warning [b]"}},
      {"allowed list missing", std::nullopt, R"(["a"])", "a", 0, {"third_party_products.failed_discovery_warning"}},
      {"allowed list empty", "", std::nullopt, "a", 0, {"third_party_products.failed_discovery_warning"}},
      {"allowed list not of strings", R"(["a",1])", std::nullopt, "a", 0,
       {"third_party_products.failed_discovery_warning"}},
      {"allowed list an object", R"({"a":1})", std::nullopt, "a", 0, {"third_party_products.failed_discovery_warning"}},
      {"the query fails", R"(["a"])", std::nullopt, "b", 1, {"third_party_products.failed_discovery_warning"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Real(dir + "rpm-validation-allowed-list.json"));
    fs::remove(Real(dir + "rpm-validation-ignored-list.json"));
    if (c.allowed) Put(dir + "rpm-validation-allowed-list.json", *c.allowed);
    if (c.ignored) Put(dir + "rpm-validation-ignored-list.json", *c.ignored);
    auto v = FromCatalogue<ThirdPartyProductsValidator>();
    ASSERT_TRUE(v);
    v->rpm = Program("rpm", c.installed, c.exit);
    auto o = v->Validate(ctx, Params{});
    EXPECT_FALSE(o.Err);
    ASSERT_TRUE(o.Notifications);
    EXPECT_EQ(Notes(o.Notifications->Warnings), c.warnings);
    EXPECT_FALSE(o.Notifications->HasErrors());
    // A single call makes both entries, since the line feed in the format splits the logged line.
    // This holds for each case, so the query runs even when the allowed list cannot be read.
    // LC_ALL is not set for it, unlike for chage.
    EXPECT_EQ(Calls(), (V{"-qa --qf %{NAME}", " LC_ALL="}));  // the format ends in a line feed
  }
}

// The real rpm over an empty package database of the test: no names.
TEST_F(SourceTest, RealRpmWithNoPackages) {
  if (access("/usr/bin/rpm", X_OK) != 0) GTEST_SKIP() << "rpm missing";
  testutil::TempDir db;
  const std::string wrapper = bin_ / "rpm";
  testutil::WriteFile(wrapper, "#!/bin/sh\nexec /usr/bin/rpm --dbpath '" + db.path().string() + "' \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  // With an empty allowed list any name that rpm printed would be reported, so an empty result
  // shows that blank output is not taken for a package.
  Put("/var/lib/tarvik-zelc/operator/current/rpm-validation-allowed-list.json", "[]");
  auto v = FromCatalogue<ThirdPartyProductsValidator>();
  ASSERT_TRUE(v);
  v->rpm = wrapper;
  auto o = v->Validate(ctx, Params{});
  ASSERT_TRUE(o.Notifications);
  EXPECT_TRUE(o.Notifications->Empty()) << ::testing::PrintToString(Notes(o.Notifications->Warnings));
}

// Release 8.0.0 itself is included, and a stage that has a start time ends the check. A version
// that is missing or cannot be parsed gives "does not apply" rather than an error.
TEST_F(SourceTest, UnexpectedPackagesFromRelease8BeforeTheStage) {
  struct Case {
    std::optional<std::string> version;  // none: update.conf missing
    PStatus stage;
    bool applies;
  } cases[] = {
      {"7.0.3", {}, false},
      {"8.0.0", {}, true},
      {"8.0.1", {}, true},
      {"8.0.1", {.StartTime = std::chrono::system_clock::now()}, false},
      {"eight", {}, false},
      {std::nullopt, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version.value_or("none"));
    fs::remove(Real(std::string(util::appliance::kUpdateFile)));
    if (c.version)
      Put(std::string(util::appliance::kUpdateFile),
          R"({"version":")" + *c.version + R"(","build":"100","changeset":"1"})");
    auto v = FromCatalogue<ThirdPartyProductsValidator>();
    ASSERT_TRUE(v);
    Params p;
    p.UpgradeState.StageStatus = c.stage;
    auto got = v->IsApplicable(ctx, p);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.applies);
  }
}

// Through the lifecycle monitor's and systemctl's stand-ins, as the
// catalogue's service query reads them.
TEST_F(SourceTest, SSHDeactivatedOrStopped) {
  fakes::StandIns tools(root_.path().string());
  ::setenv("ZELC_FAKE_SERVICES", Real("/services").c_str(), 1);
  // A disabled start type is looked at before the running state: a service both stopped and
  // disabled gives only the deactivated note. A start type that cannot be understood makes the
  // query fail, which becomes an error naming the service.
  struct Case {
    std::string line;  // "name kind runstate starttype pid"
    V info, errors;
  } cases[] = {
      {"sshd kmon STARTED DISABLED 12", {"ssh.deactivated.info"}, {}},
      {"sshd kmon STOPPED MANUAL 0", {"ssh.stopped.info"}, {}},
      {"sshd kmon STARTED AUTOMATIC 12", {}, {}},
      {"sshd os STOPPED MANUAL 0", {"ssh.stopped.info"}, {}},
      {"sshd os STOPPED DISABLED 0", {"ssh.deactivated.info"}, {}},
      {"sshd os STARTED AUTOMATIC 0", {}, {}},
      {"sshd os STARTED unknown/1 0", {}, {"service.failed_to_read_config.error sshd"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Put("/services", c.line + "\n");
    auto v = FromCatalogue<SSHValidator>();
    ASSERT_TRUE(v);
    auto o = v->Validate(ctx, Params{});
    EXPECT_FALSE(o.Err);
    ASSERT_TRUE(o.Notifications);
    EXPECT_EQ(Notes(o.Notifications->Info), c.info);
    EXPECT_EQ(Notes(o.Notifications->Errors), c.errors);
    EXPECT_FALSE(o.Notifications->HasWarnings());
  }
  ::unsetenv("ZELC_FAKE_SERVICES");
}

// A start type in lower case is no "DISABLED": the running flag decides.
TEST_F(SourceTest, SSHStartTypeComparedExactly) {
  for (const auto& [running, info] : std::vector<std::pair<bool, V>>{{true, {}}, {false, {"ssh.stopped.info"}}}) {
    SSHValidator v;
    // Setting the query directly gives the validator a spelling of its own choosing and lets the
    // test check which service name is asked for.
    v.getService = [&](const Context&, const std::string& name) -> Result<service::config::Service> {
      EXPECT_EQ(name, "sshd");
      service::config::Service s;
      s.StartType = "disabled";
      s.Running = running;
      return s;
    };
    auto o = v.Validate(ctx, Params{});
    ASSERT_TRUE(o.Notifications);
    EXPECT_EQ(Notes(o.Notifications->Info), info);
  }
}

// The real findmnt over a mount table of the test.
TEST_F(SourceTest, NetworkFileSystemsInTheirOrder) {
  if (access("/usr/bin/findmnt", X_OK) != 0) GTEST_SKIP() << "findmnt missing";
  struct Case {
    std::string name, table;
    V warnings, errors;
  } cases[] = {
      {"two mounted", "nas:/a /mnt/a nfs rw,vers=3 0 0\nproc /proc proc rw 0 0\nnas:/b /mnt/b nfs4 ro 0 0\n",
       {"filesystem.validate nfs /mnt/a", "filesystem.validate nfs4 /mnt/b"}, {}},
      {"none", "proc /proc proc rw 0 0\n", {}, {}},
      {"listing unreadable", "", {}, {"filesystem.get"}},
  };
  testutil::TempDir standins;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::WriteFile(standins / "tab", c.table);
    // An empty table selects a script whose "filesystems" is a number instead of a list, which
    // makes the listing unreadable. Otherwise the installed findmnt, called by its full path,
    // reads the test's table, where the proc line has to be left out.
    testutil::WriteFile(standins / "findmnt",
                        c.table.empty() ? "#!/bin/sh\necho '{\"filesystems\": 3}'\n"
                                        : "#!/bin/sh\nexec /usr/bin/findmnt --tab-file '" + (standins / "tab") +
                                              "' \"$@\"\n");
    fs::permissions(standins / "findmnt", fs::perms::owner_all);
    std::optional<util::exec::TestStandIns> tools(std::in_place, std::vector<std::string>{standins.path().string()});
    auto v = FromCatalogue<SourceFileSystemValidator>();
    ASSERT_TRUE(v);
    auto o = v->Validate(ctx, Params{});
    tools.reset();
    EXPECT_FALSE(o.Err);
    ASSERT_TRUE(o.Notifications);
    EXPECT_EQ(Notes(o.Notifications->Warnings), c.warnings);
    EXPECT_EQ(Notes(o.Notifications->Errors), c.errors);
  }
}

// The machine certificate through the certificate store's stand-in, as
// the catalogue's check reads it; the certificates are made by OpenSSL.
TEST_F(SourceTest, SourceCertificateOfTheCatalogue) {
  fakes::FakePath path;
  const fs::path store = root_.path() / "store";
  fs::create_directories(store / "MACHINE_SSL_CERT");
  ::setenv("ZELC_FAKE_LUMBO_DIR", store.c_str(), 1);
  Put("/etc/tarvik/systemname_info.json", R"({"PNID": "KR.Test.Local"})");
  // Checks first that the system name can be read, so that a name warning in the cases below comes
  // from the certificate and not from a missing name.
  ASSERT_TRUE(util::appliance::ReadPNID(ctx));
  Setting("  certificate-min-expiry-days: 30\n");
  const auto now = std::chrono::system_clock::now();
  // The name is compared without regard to case. An expired certificate with another name gives
  // both its error and the name warning, so one finding does not hide the other. The expiry
  // warning carries the configured 30 days, not the ten that are left.
  struct Case {
    std::string name, cn;
    std::optional<std::pair<SysTime, SysTime>> validity;  // none: no certificate in the store
    V errors, warnings;
  } cases[] = {
      {"valid, the system name in other letters", "kr.test.LOCAL", std::pair{now - 1h, now + 400 * 24h}, {}, {}},
      {"expired with another name", "other.test", std::pair{now - 30 * 24h, now - 24h}, {"certificate_invalid"},
       {"certificate_sans_invalid"}},
      {"ten days left of thirty", "kr.test.local", std::pair{now - 1h, now + 10 * 24h}, {}, {"certificate_expiry 30"}},
      {"store without the entry", "", std::nullopt, {"certificate_not_found"}, {}},
  };
  PrecheckPtr v;
  for (const auto& p : GetPrechecks())
    if (p->ID() == std::string(kIDPrefix) + "spec.source_certificate") v = p;
  ASSERT_TRUE(v);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path entry = store / "MACHINE_SSL_CERT" / "__MACHINE_CERT.crt";
    // Without this the last case, which makes no certificate, would find the one from the case
    // before it.
    fs::remove(entry);
    if (c.validity) {
      auto made = util::certificates::GenerateSelfSigned(c.cn, c.validity->first, c.validity->second);
      ASSERT_TRUE(made);
      testutil::WriteFile(entry, made->first);
    }
    ASSERT_TRUE(*v->IsApplicable(ctx, Params{}));
    auto o = v->Validate(ctx, Params{});
    EXPECT_FALSE(o.Err);
    ASSERT_TRUE(o.Notifications);
    EXPECT_EQ(Notes(o.Notifications->Errors), c.errors);
    EXPECT_EQ(Notes(o.Notifications->Warnings), c.warnings);
  }
  ::unsetenv("ZELC_FAKE_LUMBO_DIR");
}

// Identifiers, perspectives and the before-switchover rule of the five
// checks of the source as the catalogue builds them.
TEST_F(SourceTest, CatalogueBuildsTheRealChecks) {
  struct Case {
    std::string id, name;
    std::vector<Perspective> perspectives;
  } cases[] = {
      {"source.root_account", "*validator.RootPasswordValidator", {kCheck, kGeneralReadiness, kReadinessCheck}},
      {"source.file_system", "*validator.SourceFileSystemValidator",
       {kCheck, kGeneralReadiness, kDeclared, kReadinessCheck}},
      {"ssh", "*validator.SSHValidator", {kCheck, kGeneralReadiness, kDeclared, kReadinessCheck}},
      {"database.inventory", "*validator.KRDBValidator", {kCheck, kDeclared, kReadinessCheck}},
      {"source.unknown_packages", "*validator.ThirdPartyProductsValidator", {kCheck, kDeclared}},
      {"spec.source_certificate", "*validator.SourceCertificateValidator",
       {kCheck, kDeclared, kGeneralReadiness, kReadinessCheck}},
  };
  auto all = GetPrechecks();
  // Only a start time on the switchover separates these parameters from the default ones in a way
  // the rule needs to see: the checks apply before it and no longer after.
  Params switching;
  switching.UpgradeState.SwitchoverStatus = {.StartTime = std::chrono::system_clock::now(), .Progress = 10};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto it = std::find_if(all.begin(), all.end(), [&](const auto& p) { return p->ID() == std::string(kIDPrefix) + c.id; });
    ASSERT_NE(it, all.end());
    EXPECT_EQ((*it)->Name(), c.name);
    EXPECT_EQ((*it)->Perspectives(), c.perspectives);
    // The package check is left out because its answer also depends on the source's version and
    // the stage, which have a test of their own.
    if (c.id != "source.unknown_packages") {
      EXPECT_TRUE(*(*it)->IsApplicable(ctx, Params{}));
      EXPECT_FALSE(*(*it)->IsApplicable(ctx, switching));
    }
  }
}

}  // namespace
}  // namespace zelc::component::upgradeprecheck::config
