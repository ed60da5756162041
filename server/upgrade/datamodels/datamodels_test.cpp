/*
 * Checks the upgrade data model from four sides: the state table, the folding of sub-statuses into
 * a context, the JSON form of that context, and the rules that decide which source versions an
 * update accepts. Small builders feed the tests: Sub makes one sub-status, Running makes a fresh
 * context, and Fold passes a list of sub-statuses through SetCombinedStatus, from which the state,
 * progress, times and order are read back. Full and Every make filled contexts for the JSON round
 * trips, which need the key file that the ContextJSON fixture writes before a test body runs. The
 * update tests start from U, which sets a version and a build and leaves the rest to the case. A
 * call that returns a Result is judged twice in these tests: whether it failed, and what it
 * answered if it did not.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "quarnrt/common/std_errors.h"
#include "server/localization/localization_testing.h"
#include "server/upgrade/datamodels/context_json.h"
#include "server/upgrade/datamodels/update.h"
#include "server/upgrade/datamodels/upgrade_context.h"
#include "server/upgrade/datamodels/zor_state.h"
#include "server/util/certificates/certificates.h"
#include "server/util/crypto/crypto.h"
#include "tests/testutil/testutil.h"

namespace zelc::upgrade::datamodels {
namespace {

using progress::Status;
using std::chrono::hours;
using std::chrono::seconds;

// Keeps the order of the input, so a comparison with a list of names checks both which states were
// selected and in what order they came.
std::vector<std::string> Names(const std::vector<ZORState>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(s.Name);
  return out;
}

TEST(States, TableAndQueries) {
  // Fold passes this same count to NewCombinedStatus, so a state added to or taken from the table
  // reaches the folding tests as well as this line.
  EXPECT_EQ(StateCount(), 14);
  const auto& pre = StateByName("Precheck");
  EXPECT_EQ(pre.CompleteStatus, "STAGING");
  EXPECT_FALSE(StateByName("Prepare").RequiresPreviousFinished);
  EXPECT_FALSE(StateByName("ScheduleWait").RequiresPreviousFinished);
  EXPECT_TRUE(StateByName("Expand").RequiresPreviousFinished);
  EXPECT_FALSE(StateByName("Contract").DowntimeOperation);
  EXPECT_EQ(StateByName("Contract").Phase, 3);
  EXPECT_EQ(DurationContributionName(StateByName("FileReplicate").DurationContribution), "NoneDuration");
  EXPECT_EQ(DurationContributionName(7), "");
  EXPECT_EQ(StateByName("Cancel").String(), "Cancel");
  EXPECT_NE(StateByName("Stage"), StateByName("Expand"));

  // The states of a phase come back in the order of the upgrade, from OvaDownload to ScheduleWait.
  // A phase number without states, such as 6, gives an empty list and not a failure.
  EXPECT_EQ(Names(StatesForPhase(2)),
            (std::vector<std::string>{"OvaDownload", "Stage", "Expand", "FileReplicate", "Prepare", "ScheduleWait"}));
  EXPECT_EQ(Names(StatesForPhase(5)), (std::vector<std::string>{"Cancel"}));
  EXPECT_TRUE(StatesForPhase(6).empty());
  // A null start means from the very first state, and the target itself is part of the result: up
  // to Precheck gives Initialize and Precheck.
  EXPECT_EQ(Names(RequiredStates(nullptr, StateByName("Precheck"))), (std::vector<std::string>{"Initialize", "Precheck"}));
  const ZORState& stage = StateByName("Stage");
  // With a start given, that state is left out and the target stays in: from Stage to
  // FileReplicate gives Expand and FileReplicate. When start and target are the same, nothing
  // remains to be run.
  EXPECT_EQ(Names(RequiredStates(&stage, StateByName("FileReplicate"))), (std::vector<std::string>{"Expand", "FileReplicate"}));
  EXPECT_TRUE(RequiredStates(&stage, stage).empty());

  auto back = UnmarshalZORState(MarshalZORState(stage));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, stage);
  // A round trip cannot notice a changed field order or added spaces, so the first 34 characters
  // are pinned: compact form, Name first, then Order, which is 4 for Stage, then a key that begins
  // with Running.
  EXPECT_EQ(MarshalZORState(stage).substr(0, 34), R"({"Name":"Stage","Order":4,"Running)");
}

// Builds a sub-status whose last update is now. Tests that need a failed, paused or blocked one
// set FailureError, PausedAt or Blocked on the result afterwards.
Status Sub(std::string key, std::int64_t progress, std::optional<progress::TimePoint> start) {
  Status s;
  s.Key = std::move(key);
  s.Progress = progress;
  s.StartTime = start;
  s.LastUpdate = std::chrono::system_clock::now();
  // Only a finished sub-status gets an end time, equal to its last update. One at 30 stays open,
  // and a failed one has no end unless the test sets it.
  if (progress >= 100) s.EndTime = s.LastUpdate;
  return s;
}

// A context before any work: its state is INITIALIZING and stays so until a fold brings in
// sub-statuses. Tests for failed, paused or finished upgrades start here and fold on top.
UpgradeContext Running() { return NewUpgradeContext("u-1", UpgradeParameters{}, "9.0.1"); }

// Goes through the same entry point for a first and for a repeated update. SetCombinedStatus sees
// what the context already holds, so calling Fold several times on one context tests what is
// carried over from the earlier status.
void Fold(UpgradeContext& c, std::vector<Status> subs) {
  c.SetCombinedStatus(progress::NewCombinedStatus("zor", StateCount(), std::move(subs)));
}

TEST(SetCombinedStatus, StatusStateTimesAndOrder) {
  // Three hours back leaves room for the later starts below: even t0 plus two hours is still an
  // hour in the past, so no sub-status starts after its own last update.
  auto t0 = std::chrono::system_clock::now() - hours(3);
  // The state follows the sub-status that is furthest along in table order, not the one that
  // arrived last. Expand at 10 listed before a finished Initialize still gives PREPARING, and a
  // key outside the table sorts in front, so Initialize at 100 beside it gives INITIALIZED.
  struct Case {
    const char* name;
    std::vector<Status> subs;
    std::string want;
  } cases[] = {
      {"PostUpgrade at 100 gives UPGRADED", {Sub("Initialize", 100, t0), Sub("PostUpgrade", 100, t0)}, "UPGRADED"},
      {"Precheck at 100 stays STAGING", {Sub("Precheck", 100, t0)}, "STAGING"},
      {"Stage at 100 gives STAGED", {Sub("Stage", 100, t0)}, "STAGED"},
      {"running Stage", {Sub("Stage", 30, t0)}, "STAGING"},
      {"any arrival order", {Sub("Expand", 10, t0), Sub("Initialize", 100, t0)}, "PREPARING"},
      {"unknown key sorts first", {Sub("Initialize", 100, t0), Sub("bogus", 10, t0)}, "INITIALIZED"},
      {"only an unknown key", {Sub("bogus", 10, t0)}, ""},
      {"no sub-statuses keep the state", {}, "INITIALIZING"},
  };
  for (auto& c : cases) {
    UpgradeContext ctx = Running();
    Fold(ctx, c.subs);
    EXPECT_EQ(ctx.StatusState, c.want) << c.name;
    // Compares neighbours, so the loop does nothing for lists of one or none. Equal orders would
    // pass; only a step backwards fails.
    for (std::size_t i = 1; i < ctx.CombinedStatus.SubStatus.size(); ++i) {
      EXPECT_LE(OrderOf(ctx.CombinedStatus.SubStatus[i - 1].Key), OrderOf(ctx.CombinedStatus.SubStatus[i].Key)) << c.name;
    }
  }

  // The first start of the upgrade never moves; an ended upgrade is 100 %
  // with its end time kept.
  UpgradeContext ctx = Running();
  Fold(ctx, {Sub("Initialize", 100, t0)});
  ASSERT_EQ(ctx.CombinedStatus.StartTime, t0);
  // Initialize now reports a start one hour later than before, as a repeated run would. The
  // combined start must still be t0 from the first fold, while the finished PostUpgrade brings
  // progress to 100 and sets the end.
  Fold(ctx, {Sub("Initialize", 100, t0 + hours(1)), Sub("PostUpgrade", 100, t0 + hours(2))});
  EXPECT_EQ(ctx.CombinedStatus.StartTime, t0);
  EXPECT_EQ(ctx.CombinedStatus.Progress, 100);
  ASSERT_TRUE(ctx.CombinedStatus.EndTime);
  auto end = *ctx.CombinedStatus.EndTime;
  // Sub stamps this PostUpgrade with a later end time than the one before. The end can only match
  // the saved value if the fold keeps the first end and does not take the new one.
  Fold(ctx, {Sub("PostUpgrade", 100, t0)});
  EXPECT_EQ(ctx.CombinedStatus.EndTime, end);
  EXPECT_TRUE(ctx.IsUpgradeCompleted());
  EXPECT_FALSE(ctx.IsUpgradeRunning());

  // An ended upgrade without sub-statuses still gets 100 and an end time.
  UpgradeContext done = Running();
  // The state is set by hand because there is no sub-status to derive it from. The fold must then
  // take the ended state itself as the reason for 100 percent and an end time.
  done.StatusState = "CANCELED";
  Fold(done, {});
  EXPECT_EQ(done.CombinedStatus.Progress, 100);
  EXPECT_TRUE(done.CombinedStatus.EndTime);
}

TEST(SetCombinedStatus, CancelMasksEarlierFailures) {
  auto t0 = std::chrono::system_clock::now() - hours(1);
  Status failed = Sub("Stage", 40, t0);
  failed.FailureError = Error("stage broke");
  // Both the failure and the end time are set on Stage, so that the checks below prove that
  // neither reaches the combined status once cancelling is desired.
  failed.EndTime = t0;
  UpgradeContext ctx = Running();
  // The desired state has to be set before the fold, because the fold consults it. Stage's failure
  // is hidden only because the context already wants Cancel at that moment.
  ctx.SetDesiredState(StateByName("Cancel"));
  Fold(ctx, {failed});
  EXPECT_FALSE(ctx.CombinedStatus.FailureError);
  EXPECT_FALSE(ctx.CombinedStatus.EndTime);
  EXPECT_FALSE(ctx.IsPaused());

  Status cancel = Sub("Cancel", 60, t0);
  cancel.FailureError = Error("cancel broke");
  // Once Cancel has a status of its own, its failure does count. Progress is then that of Cancel
  // alone, 60, and is not mixed with the 40 of Stage, and the failed cancel still counts as
  // cancelling.
  Fold(ctx, {failed, cancel});
  ASSERT_TRUE(ctx.CombinedStatus.FailureError);
  EXPECT_EQ(ctx.CombinedStatus.FailureError->Text(), "cancel broke");
  EXPECT_EQ(ctx.CombinedStatus.Progress, 60);
  EXPECT_EQ(ctx.StatusState, "CANCELING");
  EXPECT_TRUE(ctx.IsUpgradeCanceling());
}

TEST(SetCombinedStatus, WaitingForNetworkProductBlocksSwitchover) {
  UpgradeContext ctx = Running();
  // The flag has to be up before the fold, which is where the block is applied. Switchover at 10
  // becomes blocked and carries the combined status with it, while the finished Prepare stays as
  // it was.
  ctx.WaitingForCADRIXUpgrade = true;
  Fold(ctx, {Sub("Prepare", 100, std::chrono::system_clock::now()), Sub("Switchover", 10, std::chrono::system_clock::now())});
  EXPECT_TRUE(ctx.CombinedStatus.Blocked);
  EXPECT_TRUE(ctx.Status("Switchover").Blocked);
  EXPECT_FALSE(ctx.Status("Prepare").Blocked);
  EXPECT_EQ(ctx.CombinedStatus.TaskStatus(), progress::kBlocked);
}

// Covers how a new desired state restarts work that had stopped, and which notifications survive
// that.
TEST(SetDesiredState, ResumesPausedAndFailedStates) {
  auto t0 = std::chrono::system_clock::now() - hours(1);
  Status paused = Sub("Expand", 50, t0);
  paused.PausedAt = "BEFORE_DATA_REPLICATION";
  Status failedCancel = Sub("Cancel", 20, t0);
  failedCancel.FailureError = Error("x");
  // One error and one warning, so that a test can tell a cleared error list from a record that was
  // dropped or emptied as a whole.
  auto withErrors = [] {
    Notifications n;
    n.Errors = std::vector<quarnapi::notifications::Notification>{quarnapi::notifications::Notification{}};
    n.Warnings = n.Errors;
    return n;
  };

  UpgradeContext ctx = Running();
  ctx.Notifications = withErrors();
  // The three sub-statuses cover the choices: Stage is finished and must be left alone, Expand is
  // paused and Cancel has failed, and both of those must be asked to resume.
  Fold(ctx, {Sub("Stage", 100, t0), paused, failedCancel});
  ctx.SetDesiredState(StateByName("Prepare"));
  EXPECT_EQ(ctx.DesiredState, StateByName("Prepare"));
  // Resuming is a restart that keeps its history. The resume request is set, the pause mark goes
  // and progress falls from 50 to 0, but the start time stays t0.
  Status e = ctx.Status("Expand");
  EXPECT_TRUE(e.ResumeRequested);
  EXPECT_EQ(e.StartTime, t0);
  EXPECT_FALSE(e.PausedAt);
  EXPECT_EQ(e.Progress, 0);
  EXPECT_TRUE(ctx.Status("Cancel").ResumeRequested);
  EXPECT_FALSE(ctx.Status("Stage").ResumeRequested);
  // The error list is still present but empty, which differs from an absent list, so its presence
  // is asserted before it is read. Warnings are not touched.
  ASSERT_TRUE(ctx.Notifications->Errors);
  EXPECT_TRUE(ctx.Notifications->Errors->empty());
  EXPECT_EQ(ctx.Notifications->Warnings->size(), 1u);

  // Desired "Cancel" resumes only "Cancel" and keeps the errors.
  UpgradeContext c2 = Running();
  c2.Notifications = withErrors();
  Fold(c2, {paused, failedCancel});
  c2.SetDesiredState(StateByName("Cancel"));
  EXPECT_FALSE(c2.Status("Expand").ResumeRequested);
  EXPECT_TRUE(c2.Status("Expand").PausedAt);
  EXPECT_TRUE(c2.Status("Cancel").ResumeRequested);
  EXPECT_EQ(c2.Notifications->Errors->size(), 1u);

  // Without sub-statuses only the desired state changes.
  UpgradeContext c3 = Running();
  c3.Notifications = withErrors();
  c3.SetDesiredState(StateByName("Stage"));
  EXPECT_EQ(c3.Notifications->Errors->size(), 1u);
  EXPECT_EQ(c3.DesiredState, StateByName("Stage"));
}

TEST(Context, InitializeAndCancelRules) {
  auto now = std::chrono::system_clock::now();
  // Folds first and overrides the state afterwards, since the fold derives the state and would
  // overwrite one set earlier. An empty statusState leaves the derived one in place.
  auto with = [&](std::string statusState, std::vector<Status> subs) {
    UpgradeContext c = Running();
    Fold(c, std::move(subs));
    if (!statusState.empty()) c.StatusState = statusState;
    return c;
  };
  Status initFailed = Sub("Initialize", 10, now);
  initFailed.FailureError = Error("x");
  Status postPaused = Sub("PostUpgrade", 10, now);
  postPaused.PausedAt = "B";
  Status postBlocked = Sub("PostUpgrade", 10, now);
  postBlocked.Blocked = true;
  // The two questions are independent. While Initialize runs at 20, a second initialization is
  // refused but cancelling is allowed; a failed or finished Initialize allows both. Once
  // PostUpgrade has started, neither is possible, and pausing or blocking it does not open the way
  // again.
  struct Case {
    const char* name;
    UpgradeContext c;
    bool canInit, canCancel;
  } cases[] = {
      {"empty", UpgradeContext{}, true, false},
      {"completed", with("UPGRADED", {Sub("PostUpgrade", 100, now)}), true, false},
      {"initialized", with("", {Sub("Initialize", 100, now)}), true, true},
      {"initialize failed", with("", {initFailed}), true, true},
      {"initialize not started", Running(), true, true},
      {"initialize running", with("", {Sub("Initialize", 20, now)}), false, true},
      {"later states under way", with("", {Sub("Initialize", 100, now), Sub("Stage", 20, now)}), false, true},
      {"post-upgrade started", with("", {Sub("Initialize", 100, now), Sub("PostUpgrade", 10, now)}), false, false},
      {"post-upgrade paused", with("", {Sub("Initialize", 100, now), postPaused}), false, false},
      {"post-upgrade blocked", with("", {Sub("Initialize", 100, now), postBlocked}), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.c.CanInitializeNewUpgrade(), c.canInit) << c.name;
    EXPECT_EQ(c.c.CanCancelUpgrade(), c.canCancel) << c.name;
  }
  EXPECT_TRUE(with("", {Sub("Initialize", 100, now)}).IsUpgradeInitialized());
  // Only Stage has a sub-status here. The others still come back filled in, with their key and as
  // pending, so a reader of the parameters need not handle a missing state.
  auto v = with("", {Sub("Stage", 100, now)}).GetValidationParams();
  EXPECT_EQ(v.UpgradeState.StageStatus.Progress, 100);
  EXPECT_EQ(v.UpgradeState.SwitchoverStatus.Key, "Switchover");
  EXPECT_TRUE(v.UpgradeState.SwitchoverStatus.IsPending());
}

// The localization helper also collects log lines, which the test reads through loc.log to search
// them for passwords.
class AnswersTest : public ::testing::Test {
 protected:
  localization::testing::Localized loc{localization::testing::FourLocales()};
};

TEST_F(AnswersTest, SpecInfoWithoutEndpointPasswordsInTheLog) {
  UpgradeParameters p;
  p.Answers = {{"user", "u1"}, {"optional", "replaced"}};
  auto none = UpgradeParameters{}.GetAnswersWithSpecInfo(Context(), {{"extra", "<e&>"}});
  EXPECT_EQ(none.at("optional"), R"({"extra":"\u003ce\u0026\u003e","targetPlacement":""})");

  Connection c;
  c.Hostname = "kr.example";
  c.Username = "admin";
  // All four passwords begin with the same three characters, so one search at the end covers the
  // whole log. Their endings differ, so a password written under the wrong endpoint is noticed
  // too.
  c.Password = "pw-target-1";
  c.HTTPSPort = 443;
  c.SSLVerify = true;
  p.Location.Connection = c;
  // The target connection was assigned before this change and keeps its own password. Host, user
  // and port stay the same for both, so only the password tells target from source.
  c.Password = "pw-source-2";
  p.SourceContainer = c;
  p.KrhaConfiguration.emplace();
  p.KrhaConfiguration->PassiveNodeContainerConnection.Password = "pw-passive-3";
  p.KrhaConfiguration->WitnessNodeContainerConnection.Password = "pw-witness-4";
  p.Location.KRDeployment = KorvaneInventory{};
  // Both placement paths are filled in to show which one is used: with the two present,
  // targetPlacement is the resource pool path and not the host path.
  p.Location.KRDeployment->ResourcePoolPath = "/dc/pool";
  p.Location.KRDeployment->HostPath = "/dc/host";
  // The deployment, the source and the extra entry passed later each offer a different name. The
  // targetName check therefore shows which one was picked: old-vm, taken from SourceKRName.
  p.Deployment.Name = "new-vm";
  p.PostUpgradeConfiguration.RenameVMPolicy = RenameVMPolicy{true, ""};
  p.SourceKRName = "old-vm";
  auto out = p.GetAnswersWithSpecInfo(Context(), {});
  EXPECT_EQ(out.at("optional"), "replaced");  // an answer named "optional" wins
  EXPECT_EQ(out.at("user"), "u1");
  p.Answers.erase("optional");
  // The extra entry uses a key that the function also writes itself. The computed value has to
  // win, and because the key is shared it adds no member to the count below.
  out = p.GetAnswersWithSpecInfo(Context(), {{"targetName", "ignored"}});
  auto j = nlohmann::json::parse(out.at("optional"));
  EXPECT_EQ(j["targetManagementPassword"], "pw-target-1");
  // Ports and flags are written as text and not as JSON numbers or booleans, so a script reads 443
  // and true as strings.
  EXPECT_EQ(j["sourceManagementPort"], "443");
  EXPECT_EQ(j["sourceManagementSSLVerify"], "true");
  EXPECT_EQ(j["witnessContainerPassword"], "pw-witness-4");
  EXPECT_EQ(j["targetPlacement"], "/dc/pool");
  EXPECT_EQ(j["targetName"], "old-vm");
  // Four endpoints (target, source, passive and witness) with six members each make 24;
  // targetPlacement and targetName bring it to 26. A member added per endpoint raises this by
  // four.
  EXPECT_EQ(j.size(), 4u * 6 + 2);
  // The generated entry goes into the returned map only. If it were stored in the parameters, the
  // next call would take it for an answer given by the user and return stale text.
  EXPECT_EQ(p.Answers.count("optional"), 0u);
  for (const auto& l : loc.log->lines) {
    EXPECT_EQ(l.msg.find("pw-"), std::string::npos) << l.msg;
  }
}

// Compares the whole text, so a root password that slipped in anywhere would fail the test. The
// unset name and CEIP are printed as nil, which keeps them apart from an empty or false value.
TEST(TextForms, NoSecrets) {
  ApplianceDeployment d;
  d.Size = "small";
  d.DiskSize = "large";
  d.RootPassword = "secret-root";
  d.ThinDiskMode = true;
  d.NetworkInfo.IPFamily = "IPv4";
  d.NetworkInfo.Mode = "DHCP";
  EXPECT_EQ(d.String(),
            "ApplianceDeployment-[Name: nil, Size: small, DiskSize: large, ThinDiskMode: true, CEIP: nil,\n"
            " Network: NetworkInformation[Family: IPv4, Mode: DHCP]]");
}

class ContextJSON : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    // Must be in place before the first marshal, which fails without a key file. The stored test
    // document holds a password encrypted under exactly this content, so changing the text here
    // makes that document unreadable.
    Put(std::string(util::crypto::kKeyFile), "test-key-for-the-context-file\n");
  }
  localization::testing::Localized loc{localization::testing::FourLocales()};
};

// A context filled as a running upgrade might be, with some optional parts set and others left
// out. It covers the mixed case, while Every covers the fully set one.
UpgradeContext Full() {
  UpgradeContext c = NewUpgradeContext("3f1e", UpgradeParameters{}, "9.0.1");
  auto& p = c.UpgradeParameters;
  p.Version = "9.0.2";
  p.SourceContainer = Connection{"h", "u", "pw", 443, true, "CERT"};
  p.Deployment.Name = "vm <1>";
  p.Deployment.CEIP = false;
  p.Deployment.NetworkInfo.DNSServers = {"10.0.0.1"};
  p.Deployment.CPUAllocation = ResourceAllocationInfo{4, "ON_DEPLOYMENT"};
  p.Deployment.DesiredStateInstallParam.HaSlotDeployment = true;
  p.Location.NODRDeployment = NodrInventory{"rp", "ds", "net"};
  p.ScriptsLocation.RepositorySettings.URL = "https://repo";
  p.ScriptsLocation.RepositorySettings.Password = util::crypto::Sensitive("repo-pw");
  p.Answers = {{"a", "1"}};
  p.BreakPoints = {"BEFORE_SWITCHOVER"};
  p.CancellationPolicy = CancellationPolicy{true, {"CLEAN_UP"}, SourceConnection{"DIRECT"}};
  p.PostUpgradeConfiguration.DeleteVMPolicy = DeleteVMPolicy{true};
  p.KrhaConfiguration = KrhaConfiguration{};
  c.SourceDeployment = SourceDeployment{"CLEAN_UP"};
  TargetDeployment t;
  t.Address = "10.0.0.9";
  // A real certificate is needed because the reader parses this field and refuses one that does
  // not parse. It is generated afresh, so its content differs from run to run.
  auto made = util::certificates::GenerateSelfSigned("target", std::chrono::system_clock::now(),
                                                     std::chrono::system_clock::now() + hours(24));
  t.PublicCert = *util::certificates::Parse(made->first);
  c.TargetDeployment = t;
  Notifications n;
  n.Warnings = std::vector<quarnapi::notifications::Notification>{
      quarnapi::notifications::Notification{"w", std::chrono::system_clock::now(), {}, std::nullopt}};
  c.Notifications = n;
  c.ResumedBreakPoints = {"BEFORE_DATA_REPLICATION"};
  c.ApplySpec.StartSwitchover = std::chrono::system_clock::now();
  Status s = Sub("Stage", 100, std::chrono::system_clock::now());
  // The failure is a typed framework error turned into a general one, so the round trip has to
  // preserve the type and not just a message.
  quarn::common::InvalidArgument ia;
  ia.ErrorType = quarn::common::ErrorTypeEnum("INVALID_ARGUMENT");
  s.FailureError = ia.ToError();
  // Folding also fills the derived fields: Stage at 100 turns the state into STAGED, so the
  // written document does not hold only initial values there.
  Fold(c, {s});
  return c;
}

TEST_F(ContextJSON, RoundTripAndForm) {
  UpgradeContext c = Full();
  auto text = MarshalUpgradeContext(c);
  ASSERT_TRUE(text) << text.error().Text();
  // These 12 characters fix the layout at once: UUID as the first member, one tab of indentation
  // and a space after the colon. The text also ends without a newline.
  EXPECT_EQ(text->substr(0, 12), "{\n\t\"UUID\": \"");
  EXPECT_NE(text->back(), '\n');
  EXPECT_NE(text->find("vm \\u003c1\\u003e"), std::string::npos);
  // Looks for the plain password anywhere in the text. The check of its value after reading shows
  // that it was encrypted and not simply dropped.
  EXPECT_EQ(text->find("repo-pw"), std::string::npos);
  auto back = UnmarshalUpgradeContext(*text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, c);
  EXPECT_EQ(back->UpgradeParameters.ScriptsLocation.RepositorySettings.Password.Value(), "repo-pw");
}

// Every field of a context set, each to a value of its own: a key the
// reader spells otherwise than the writer leaves its field as it was made,
// and the context read back differs.
UpgradeContext Every() {
  using namespace std::chrono;
  // Fixed and not taken from the clock, because a stored document is compared with this context.
  // The fraction uses all nine digits, so a time cut to milliseconds or microseconds would no
  // longer be equal.
  const TimePoint t0 = sys_days{year{2026} / 3 / 14} + hours(9) + minutes(26) + seconds(53) + nanoseconds(589793238);
  // Gives each time field its own minute, so two times exchanged by reader or writer do not
  // compare equal.
  auto at = [&](int n) { return t0 + minutes(n); };
  // Derives all the texts of a message from its id, so a message read into the wrong field is
  // visible in its content. The parameters cover text, date-time, integer, decimal and nested
  // message.
  auto message = [&](const std::string& id) {
    quarn::bindings::LocalizableMessage m;
    m.Id = id + ".id";
    m.DefaultMessage = id + " default {0} {1}";
    m.Args = {id + ".arg0", id + ".arg1"};
    // One parameter of each kind.
    quarn::bindings::LocalizationParam text, when, count, ratio, nested;
    text.S = id + ".param";
    when.Dt = floor<milliseconds>(at(70));  // the framework's date-times hold milliseconds
    when.Format = quarn::bindings::LocalizationParam_DateTimeFormat("SHORT_DATE");
    count.I = 71;
    ratio.D = 0.25;
    ratio.Precision = 2;
    nested.L = quarn::bindings::NestedLocalizableMessage{id + ".nested", std::nullopt};
    m.Params = std::map<std::string, quarn::bindings::LocalizationParam>{
        {"text", text}, {"when", when}, {"count", count}, {"ratio", ratio}, {"nested", nested}};
    m.Localized = id + " localized";
    return m;
  };
  auto connection = [](const std::string& who, std::int64_t port) {
    return Connection{who + ".example", who + "-user", who + "-pw", port, true, who + "-CERT"};
  };
  // Spreads one number over the fields: 20 gives a start at minute 20, an end at 21, a last update
  // at 22 and a progress of 23. The callers' numbers lie ten apart, so these ranges do not
  // overlap.
  auto status = [&](const std::string& key, int n) {
    Status s;
    s.Key = key;
    s.StartTime = at(n);
    s.EndTime = at(n + 1);
    s.LastUpdate = at(n + 2);
    s.Progress = n + 3;
    s.ProgressMessage = message(key + ".progress");
    quarn::common::InvalidArgument ia;
    ia.Messages = {message(key + ".failure")};
    ia.ErrorType = quarn::common::ErrorTypeEnum("INVALID_ARGUMENT");
    s.FailureError = ia.ToError();
    s.Blocked = true;
    s.PausedAt = key + "-breakpoint";
    s.ResumeRequested = true;
    return s;
  };
  auto notification = [&](const std::string& id, int n) {
    return quarnapi::notifications::Notification{id, at(n), message(id + ".message"), message(id + ".resolution")};
  };

  UpgradeContext c;
  c.UUID = "uuid-every";
  // Assigns only the Status part of the combined status; the sub-statuses follow separately. Fold
  // is not used because it would work out times, progress and state itself and overwrite the
  // distinct values wanted here.
  static_cast<Status&>(c.CombinedStatus) = status("zor", 10);
  c.CombinedStatus.SubStatus = {status("Stage", 20), status("Expand", 30)};
  // The integers 41, 42 and 43 differ so that exchanged fields show. The two booleans are both
  // true, since false would count as unset in the check on the written document.
  c.DesiredState = ZORState{"DesiredName", 41, "DESIRED_RUNNING", "DESIRED_COMPLETE", true, 42, true, 43};
  c.StatusState = "STATUS_STATE";

  auto& p = c.UpgradeParameters;
  p.Version = "9.9.9";
  p.User = "upgrader@corp.local";
  p.SourceKRName = "source-kr";
  p.SourceContainer = connection("source-container", 1443);
  auto& d = p.Deployment;
  d.Name = "target-vm";
  d.Size = "xlarge";
  d.ThinDiskMode = true;
  d.DiskSize = "large";
  d.RootPassword = "root-pw";
  d.CEIP = true;
  // The values are matched to the fields by position, here and in the other records built this
  // way. A field inserted in the middle of a struct shifts the ones after it, so this list has to
  // change together with the struct.
  d.NetworkInfo = NetworkInformation{true,           "IPv6",           "STATIC",   "fd00::9", "64",
                                     "fd00::1",      {"fd00::53", "fd00::54"}, "target.corp.local"};
  d.Ova = OvaInformation{"https://ova/loc", "/storage/ova", true, "abc123", "SHA256", "OVA-CERT"};
  d.CPUAllocation = ResourceAllocationInfo{51, "ON_DEPLOYMENT"};
  d.MemoryAllocation = ResourceAllocationInfo{52, "ON_SUCCESSFUL_UPGRADE"};
  d.DesiredStateInstallParam.HaSlotDeployment = true;
  p.Location.Connection = connection("location", 2443);
  p.Location.KRDeployment =
      KorvaneInventory{"/dc/vm/folder", "/dc/host/c/Resources", "/dc/host/c", "/dc/host/c/h1", "ds1", "dsc1", "net1"};
  p.Location.NODRDeployment = NodrInventory{"/nodr/pool", "nodr-ds", "nodr-net"};
  p.ScriptsLocation.LocalPath = "/scripts/local";
  auto& rs = p.ScriptsLocation.RepositorySettings;
  rs.URL = "https://repo.example/scripts";
  rs.Username = "repo-user";
  rs.Password = util::crypto::Sensitive("repo-pw");
  rs.SSLVerify = true;
  rs.Certificate = "REPO-CERT";
  p.Answers = {{"answer-a", "value-a"}, {"answer-b", "value-b"}};
  p.BreakPoints = {"BEFORE_SWITCHOVER", "BEFORE_DATA_REPLICATION"};
  p.SourceShutdownPolicy = "SHUTDOWN_POLICY";
  p.CancellationPolicy = CancellationPolicy{true, {"CLEAN_UP", "KEEP"}, SourceConnection{"DIRECT"}};
  p.PostUpgradeConfiguration.RenameVMPolicy = RenameVMPolicy{true, "old-korvane-vm"};
  p.PostUpgradeConfiguration.DeleteVMPolicy = DeleteVMPolicy{true};
  p.KrhaConfiguration = KrhaConfiguration{connection("passive", 3443), connection("witness", 4443)};

  c.SourceDeployment = SourceDeployment{"CANCEL_METHOD"};
  TargetDeployment t;
  t.Address = "10.0.0.9";
  t.Username = "target-user";
  t.Password = "target-pw";
  t.PrivateKey = "/keys/upgrade";
  t.Knownhosts = "/keys/known_hosts";
  // The certificate is new on each call even though its validity period is fixed. Two results of
  // this function therefore differ in this field, and the test on the stored document puts that
  // document's certificate in its place.
  auto made = util::certificates::GenerateSelfSigned("target", t0, t0 + hours(24));
  t.PublicCert = *util::certificates::Parse(made->first);
  t.InstanceUUID = "instance-uuid";
  t.TargetTopology = "TOPOLOGY";
  c.TargetDeployment = t;
  Notifications n;
  n.Info = std::vector{notification("info", 80)};
  n.Warnings = std::vector{notification("warning", 81)};
  n.Errors = std::vector{notification("error", 82)};
  c.Notifications = n;
  c.RemainingDbData = 61;
  c.RemainingFileData = 62;
  c.ServicesPrestarted = true;
  c.ResumedBreakPoints = {"RESUMED_A", "RESUMED_B"};
  c.CurrentZelcVersion = "8.0.7";
  c.ApplySpec = ApplySpec{"PAUSE_AT", at(90), at(91), true};
  c.WaitingForCADRIXUpgrade = true;
  return c;
}

// The members of a written document left at their zero: null, false, 0, an
// empty text, list or object. Named by their path.
void Unset(const nlohmann::json& j, const std::string& path, std::vector<std::string>* out) {
  // The test for emptiness comes before the descent. An empty object or list has no children to
  // visit, so it would otherwise pass without being reported.
  if (j.is_null() || (j.is_boolean() && !j.get<bool>()) || (j.is_number() && j == 0) ||
      (j.is_string() && j.get<std::string>().empty()) || (j.is_structured() && j.empty())) {
    out->push_back(path);
    return;
  }
  // Builds the path on the way down, with a dot before a key and the index in brackets, as in
  // .CombinedStatus.SubStatus[0].Key. The caller's exceptions match on these texts, so the
  // notation cannot change alone.
  if (j.is_object()) {
    for (const auto& [k, v] : j.items()) Unset(v, path + "." + k, out);
  } else if (j.is_array()) {
    for (std::size_t i = 0; i < j.size(); ++i) Unset(j[i], path + "[" + std::to_string(i) + "]", out);
  }
}

// Works in two steps. It first proves that the context leaves no written member at zero, because a
// lost zero would read back as equal; only then does the comparison after the round trip mean
// something.
TEST_F(ContextJSON, EveryFieldComesBack) {
  const UpgradeContext c = Every();
  auto text = MarshalUpgradeContext(c);
  ASSERT_TRUE(text) << text.error().Text();
  // The context sets every member the writer writes, but an error's data
  // (always written as null) and the kinds a message parameter does not
  // hold (one of each kind is there).
  std::vector<std::string> unset;
  Unset(nlohmann::json::parse(*text), "", &unset);
  // A member newly added to the writer turns up in this list until Every gives it a value. The
  // second exception drops whatever lies below a Params object, so a zero there is not reported.
  std::erase_if(unset, [](const std::string& p) {
    return p.ends_with(".FailureError.Data") || p.find(".Params.") != std::string::npos;
  });
  EXPECT_TRUE(unset.empty()) << ::testing::PrintToString(unset);

  auto back = UnmarshalUpgradeContext(*text);
  ASSERT_TRUE(back) << back.error().Text();
  // The parts first, so that a difference is named.
  const auto& a = back->UpgradeParameters;
  const auto& b = c.UpgradeParameters;
  const std::pair<const char*, bool> parts[] = {
      {"UUID", back->UUID == c.UUID},
      {"CombinedStatus", back->CombinedStatus == c.CombinedStatus},
      {"DesiredState", back->DesiredState == c.DesiredState},
      {"StatusState", back->StatusState == c.StatusState},
      {"UpgradeParameters.Version", a.Version == b.Version},
      {"UpgradeParameters.User", a.User == b.User},
      {"UpgradeParameters.SourceKRName", a.SourceKRName == b.SourceKRName},
      {"UpgradeParameters.SourceContainer", a.SourceContainer == b.SourceContainer},
      {"UpgradeParameters.Deployment", a.Deployment == b.Deployment},
      {"UpgradeParameters.Location", a.Location == b.Location},
      {"UpgradeParameters.ScriptsLocation", a.ScriptsLocation == b.ScriptsLocation},
      {"UpgradeParameters.Answers", a.Answers == b.Answers},
      {"UpgradeParameters.BreakPoints", a.BreakPoints == b.BreakPoints},
      {"UpgradeParameters.SourceShutdownPolicy", a.SourceShutdownPolicy == b.SourceShutdownPolicy},
      {"UpgradeParameters.CancellationPolicy", a.CancellationPolicy == b.CancellationPolicy},
      {"UpgradeParameters.PostUpgradeConfiguration", a.PostUpgradeConfiguration == b.PostUpgradeConfiguration},
      {"UpgradeParameters.KrhaConfiguration", a.KrhaConfiguration == b.KrhaConfiguration},
      {"SourceDeployment", back->SourceDeployment == c.SourceDeployment},
      {"TargetDeployment", back->TargetDeployment == c.TargetDeployment},
      {"Notifications", back->Notifications == c.Notifications},
      {"RemainingDbData", back->RemainingDbData == c.RemainingDbData},
      {"RemainingFileData", back->RemainingFileData == c.RemainingFileData},
      {"ServicesPrestarted", back->ServicesPrestarted == c.ServicesPrestarted},
      {"ResumedBreakPoints", back->ResumedBreakPoints == c.ResumedBreakPoints},
      {"CurrentZelcVersion", back->CurrentZelcVersion == c.CurrentZelcVersion},
      {"ApplySpec", back->ApplySpec == c.ApplySpec},
      {"WaitingForCADRIXUpgrade", back->WaitingForCADRIXUpgrade == c.WaitingForCADRIXUpgrade},
  };
  for (const auto& [name, same] : parts) EXPECT_TRUE(same) << name;
  // The list above names the parts that differ, but it is kept by hand. This comparison of the
  // whole context also catches a field that nobody added to it.
  EXPECT_TRUE(*back == c);
}

// A context file as the other version stores it, every key as it spells
// it: read, it is the context that file describes; written back, it is the
// same text. A key misspelt alike in writer and reader passes a round trip
// of our own but fails here. The file's repository password is encrypted
// under this suite's key with the initialization vector "0123456789abcdef".
TEST_F(ContextJSON, AStoredFileOfTheOtherVersionIsReadAndWrittenBackAsItWas) {
  // With the variable set, the document is found in the source tree; without it, the path is
  // relative to the working directory.
  const char* src = std::getenv("ZELC_SOURCE_DIR");
  std::string stored = testutil::ReadFile(
      (src ? std::string(src) + "/server/upgrade/datamodels/" : std::string()) + "testdata/every_key.json");
  ASSERT_FALSE(stored.empty()) << "no testdata/every_key.json";
  // The writer ends without a newline, while a text file usually has one. A single trailing
  // newline is removed so that the two can be compared character for character.
  if (stored.back() == '\n') stored.pop_back();
  auto back = UnmarshalUpgradeContext(stored);
  ASSERT_TRUE(back) << back.error().Text();

  UpgradeContext want = Every();
  std::string b64 = nlohmann::json::parse(stored)["TargetDeployment"]["PublicCert"].get<std::string>();
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  // The document holds the certificate as one unbroken base64 text, whereas the parser is given
  // PEM with lines of 64. The last piece may be shorter: 200 characters become 64, 64, 64 and 8.
  for (std::size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
  pem += "-----END CERTIFICATE-----\n";
  auto cert = util::certificates::Parse(pem);
  ASSERT_TRUE(cert) << cert.error().Text();
  want.TargetDeployment->PublicCert = *cert;
  // The whole context decides; the narrower comparisons after it only help to locate a difference.
  EXPECT_TRUE(*back == want);
  EXPECT_TRUE(back->UpgradeParameters == want.UpgradeParameters);
  EXPECT_TRUE(back->CombinedStatus == want.CombinedStatus);
  EXPECT_TRUE(back->TargetDeployment == want.TargetDeployment);
  EXPECT_TRUE(back->Notifications == want.Notifications);

  auto written = MarshalUpgradeContext(*back);
  ASSERT_TRUE(written) << written.error().Text();
  // The password's encryption takes a fresh vector each time.
  const auto pw = [](const std::string& text) {
    return nlohmann::json::parse(text)["UpgradeParameters"]["ScriptsLocation"]["RepositorySettings"]["Password"]
        .get<std::string>();
  };
  const std::string fresh = pw(*written), kept = pw(stored);
  // The new encrypted text is decrypted before it is swapped for the stored one. Without this
  // check the replacement would hide a wrongly encrypted password.
  auto plain = util::crypto::DecryptString(fresh);
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(*plain, "repo-pw");
  std::string same = *written;
  // Searches with the quotes included, so only a complete JSON value matches. The replacement
  // starts one character later to keep the opening quote, and it leaves the rest of the text as
  // written.
  const auto at = same.find('"' + fresh + '"');
  ASSERT_NE(at, std::string::npos);
  same.replace(at + 1, fresh.size(), kept);
  if (same != stored) {
    // The first line that differs, to name the key.
    std::size_t i = 0;
    while (i < same.size() && i < stored.size() && same[i] == stored[i]) ++i;
    const std::size_t from = stored.rfind('\n', i) == std::string::npos ? 0 : stored.rfind('\n', i) + 1;
    ADD_FAILURE() << "written back differs at: " << stored.substr(from, stored.find('\n', i) - from)
                  << "\nwritten: " << same.substr(from, same.find('\n', i) - from);
  }
}

TEST_F(ContextJSON, HostileInput) {
  // Pairs a refused document with a fragment that its error text must contain, which ties the
  // refusal to its cause. The number case is the largest unsigned 64-bit value: it does not fit
  // int64 and must be refused, not wrapped to -1.
  struct Case {
    const char* json;
    const char* why;
  } cases[] = {
      {"[]", "object"},
      {R"({"UUID":5})", "string"},
      {R"({"TargetDeployment":{"PublicCert":""}})", "malformed"},
      {R"({"TargetDeployment":{"PublicCert":"bm90IGEgY2VydA=="}})", "malformed"},
      {R"({"UpgradeParameters":{"ScriptsLocation":{"RepositorySettings":{"Password":"@@"}}}})", ""},
      {R"({"RemainingDbData":18446744073709551615})", "int64"},
      {R"({"UUID":"x")", "invalid"},
  };
  for (const auto& c : cases) {
    auto r = UnmarshalUpgradeContext(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_NE(r.error().Text().find(c.why), std::string::npos) << c.json << ": " << r.error().Text();
  }
  // The limit is 16u << 20, or 16777216 bytes. This text is one byte longer, the smallest size
  // above it.
  std::string huge(kMaxContextDocument + 1, ' ');
  EXPECT_FALSE(UnmarshalUpgradeContext(huge));
  // An empty object is the empty context.
  auto empty = UnmarshalUpgradeContext("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->IsEmpty());
}

// --- update rules

Update U(std::string version, std::string build = "") {
  // Release date, cut-off, category and the version lists keep their defaults. The rules that read
  // them need a case to fill them in first.
  Update u;
  u.Version = std::move(version);
  u.Build = std::move(build);
  return u;
}

// A known value in lower case is kept and put in upper case; an unknown one is replaced by the
// default, BUG for the category. The three setters work on separate fields, so their order does
// not matter.
TEST(UpdateRules, Normalisation) {
  Update u;
  u.Category = "security";
  u.Severity = "";
  u.PayloadType = "bugfix_and_security";
  u.SetDefaultCategoryIfInvalid();
  u.SetDefaultSeverityIfInvalid();
  u.SetDefaultPayloadTypeIfInvalid();
  EXPECT_EQ(u.Category, "SECURITY");
  EXPECT_EQ(u.Severity, "MODERATE");
  EXPECT_EQ(u.PayloadType, "BUGFIX_AND_SECURITY");
  u.Category = "whatever";
  u.SetDefaultCategoryIfInvalid();
  EXPECT_EQ(u.Category, "BUG");
}

TEST(UpdateRules, Types) {
  struct Case {
    const char* update;
    const char* want;
  } cases[] = {{"9.0.0.0", "UPGRADE"}, {"8.1.0.0", "UPDATE"}, {"8.0.3.00500", "PATCH"}, {"8.0.2.0", "PATCH"}};
  for (const auto& c : cases) {
    Update u = U(c.update);
    ASSERT_TRUE(u.SetType("8.0.3.00400"));
    EXPECT_EQ(u.Type, c.want) << c.update;
  }
  Update u = U("9");
  // A version of one part cannot be classified, so the call fails, whether the short one is the
  // update or, as two lines on, the source.
  EXPECT_FALSE(u.SetType("8.0.3.00400"));
  EXPECT_EQ(u.Type, "");
  EXPECT_FALSE(U("9.0").SetType("8"));
}

TEST(UpdateRules, Supportability) {
  Context ctx;
  // Whether the list is present selects the rule, not whether it has entries. An absent list means
  // the older rule by exact source version; a present one, even an empty list, means the newer
  // rule with the cut-off date.
  auto major = [](std::optional<std::vector<std::string>> supported) {
    Update u = U("9.1.0.0", "100");
    u.ReleaseDate = "2024-06-01T00:00:00.000Z";
    u.CutoffDays = "6M";
    u.SupportedMajorVersions = std::move(supported);
    return u;
  };
  struct Case {
    const char* name;
    Update u;
    std::string source, date;
    bool want;
  } cases[] = {
      {"cut-off admits the day itself", major(std::vector<std::string>{"8.0"}), "8.0.3.00400", "December 01, 2023", true},
      {"cut-off refuses the day after", major(std::vector<std::string>{"8.0"}), "8.0.3.00400", "December 02, 2023", false},
      {"empty list: own major.minor admits", major(std::vector<std::string>{}), "8.1.0.0", "January 01, 2020", false},
      {"not a major upgrade", major(std::nullopt), "9.0.0.0", "January 01, 2020", false},
  };
  // A refused source is a successful call with the answer false, so the call is asserted first and
  // the answer is compared after it. Errors are kept for input that cannot be judged at all.
  for (auto& c : cases) {
    auto r = c.u.SupportsMajorUpgradeFromSource(ctx, c.source, c.date);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.name;
  }

  // Older rule: exact listing only.
  Update old = major(std::nullopt);
  old.AllowedUpgradeSourceVersion = {"8.0.3.00400"};
  // The star reads the answer. The checks without it further down, as for malformed cut-offs, ask
  // whether the call itself failed; dropping or adding a star changes what is tested.
  EXPECT_TRUE(*old.SupportsMajorUpgradeFromSource(ctx, "8.0.3.00400", ""));
  EXPECT_FALSE(*old.SupportsMajorUpgradeFromSource(ctx, "8.0.3.00401", ""));
  // The newer rule with VersionSupported; a blocked version loses even so.
  Update sup = major(std::vector<std::string>{});
  sup.VersionSupported = {"8.0.3.00400"};
  EXPECT_TRUE(*sup.SupportsMajorUpgradeFromSource(ctx, "8.0.3.00400", "January 01, 2020"));
  sup.VersionBlocked = {"8.0.3.00400"};
  EXPECT_FALSE(*sup.SupportsMajorUpgradeFromSource(ctx, "8.0.3.00400", "January 01, 2020"));

  // Cut-off units and their failures.
  Update unit = major(std::vector<std::string>{"8.0"});
  unit.CutoffDays = "6X";  // unknown unit: the release date itself
  EXPECT_TRUE(*unit.SupportsMajorUpgradeFromSource(ctx, "8.0.3", "May 31, 2024"));
  // Counts in days: the tenth day before the release is the last one admitted, and the day after
  // it is refused.
  unit.CutoffDays = "10D";
  EXPECT_TRUE(*unit.SupportsMajorUpgradeFromSource(ctx, "8.0.3", "May 22, 2024"));
  EXPECT_FALSE(*unit.SupportsMajorUpgradeFromSource(ctx, "8.0.3", "May 23, 2024"));
  // These fail as errors and do not fall back to a default cut-off: a unit without a number, a
  // count far out of range and a number that does not start with a digit.
  for (const char* bad : {"M", "", "99999999999M", "x6M"}) {
    unit.CutoffDays = bad;
    EXPECT_FALSE(unit.SupportsMajorUpgradeFromSource(ctx, "8.0.3", "May 22, 2024")) << bad;
  }
  // Going back one month leaves day 31 in a month of 29 days. The two days too many carry over
  // into the next month; they are not cut off at the month's last day.
  unit.CutoffDays = "1M";
  unit.ReleaseDate = "2024-03-31T00:00:00.000Z";  // minus one month rolls over to 2 March (leap year)
  EXPECT_TRUE(*unit.SupportsMajorUpgradeFromSource(ctx, "8.0.3", "March 02, 2024"));
  EXPECT_FALSE(*unit.SupportsMajorUpgradeFromSource(ctx, "8.0.3", "March 03, 2024"));
  EXPECT_FALSE(unit.SupportsMajorUpgradeFromSource(ctx, "8", "March 02, 2024"));  // one part: refused
  // Source dates are expected with the month's name, the day and the year. The numeric form is
  // refused, although the release date of the update is itself given in a numeric form.
  EXPECT_FALSE(unit.SupportsMajorUpgradeFromSource(ctx, "8.0.3", "2024-03-02"));
}

TEST(UpdateRules, Patches) {
  Context ctx;
  // With equal versions the builds decide: 500 over 400 is accepted, 500 over 500 is not, and 5x
  // is an error because it is no number. With different versions the fourth part counts, so 00500
  // over 00400 passes. Another major version is a plain refusal, while a source without four
  // numeric parts is an error.
  struct Case {
    const char* name;
    Update u;
    std::string source, build;
    std::optional<bool> want;  // none: an error
    std::string err;
  } cases[] = {
      {"build 400 to 500", U("8.0.3.00400", "500"), "8.0.3.00400", "400", true, ""},
      {"build 500 to 500", U("8.0.3.00400", "500"), "8.0.3.00400", "500", false, ""},
      {"bad build", U("8.0.3.00400", "5x"), "8.0.3.00400", "400", std::nullopt, "invalid target build number"},
      {"newer patch", U("8.0.3.00500"), "8.0.3.00400", "1", true, ""},
      {"other major", U("9.0.0.0"), "8.0.3.00400", "1", false, ""},
      {"three parts", U("8.0.4"), "8.0.3", "1", std::nullopt, "source version is invalid"},
      {"junk source", U("8.0.4.0"), "eight", "1", std::nullopt, "source version is invalid"},
  };
  for (auto& c : cases) {
    auto r = c.u.SupportsPatchingFromSource(ctx, c.source, c.build, "January 01, 2020");
    // An absent expectation stands for an error, whose whole text is compared, not just a fragment
    // as in the JSON cases.
    if (!c.want) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Text(), c.err) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
      EXPECT_EQ(*r, *c.want) << c.name;
    }
  }
  // Listed below 9.0.0.0: at once; at or above it the cut-off checks first.
  Update listed = U("8.0.2.0");
  listed.AllowedSourceVersion = {"8.0.3.00400"};
  EXPECT_TRUE(*listed.SupportsPatchingFromSource(ctx, "8.0.3.00400", "1", ""));
  Update nine = U("9.0.1.0");
  nine.AllowedSourceVersion = {"9.0.0.0"};
  nine.ReleaseDate = "2024-06-01T00:00:00.000Z";
  nine.CutoffDays = "6M";
  nine.SupportedMajorVersions = std::vector<std::string>{};
  // The same listed source is tried with two dates one day apart. Only the earlier one, on the
  // cut-off day itself, is accepted, so the listing alone does not decide here.
  EXPECT_FALSE(*nine.SupportsPatchingFromSource(ctx, "9.0.0.0", "1", "December 02, 2023"));
  EXPECT_TRUE(*nine.SupportsPatchingFromSource(ctx, "9.0.0.0", "1", "December 01, 2023"));

  serviceconfig::UpdateConfig cfg;
  cfg.Version = "8.0.3";
  // Takes version and build from the configuration. A version of three parts is refused with an
  // error before any rule is applied.
  auto r = U("8.0.3.00500").IsSupportedFromSource(ctx, cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "invalid version");
  cfg.Version = "8.0.3.00400";
  cfg.Build = "400";
  // The update's build 1 is lower than the installed 400, yet it is accepted: 00500 is already
  // above 00400 in the fourth part, so the builds do not decide.
  EXPECT_TRUE(*U("8.0.3.00500", "1").IsSupportedFromSource(ctx, cfg));
}

}  // namespace
}  // namespace zelc::upgrade::datamodels
