#include "server/component/patchrunner/patchrunner.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "server/localization/localization_testing.h"
#include "server/serviceconfig/serviceconfig.h"
#include "tests/fakes/fakes.h"
#include "tests/testutil/testutil.h"

namespace zelc::component::patchrunner {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kVerification = "korvane.deployment.migration_upgrade.services_extended_verification_failed";

class PatchRunnerTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    serviceconfig::ResetForTest();
    oldTmp_ = std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt;
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    fs::create_directories(stage.path() / "scripts/patches");
    fs::copy_file(fakes::PythonDir() + "/PatchRunner.py", stage / "scripts/patches/PatchRunner.py");
  }
  void TearDown() override {
    if (oldTmp_) ::setenv("TMPDIR", oldTmp_->c_str(), 1); else ::unsetenv("TMPDIR");
    serviceconfig::ResetForTest();
    RootedTest::TearDown();
  }
  void Plan(const json& plan) { testutil::WriteFile(stage / "scripts/patches/plan.json", plan.dump()); }
  std::vector<json> Calls() const {
    std::vector<json> out;
    std::ifstream in(stage / "scripts/patches/calls.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  std::vector<std::string> Argv(const json& call) const { return call["argv"].get<std::vector<std::string>>(); }
  std::vector<std::string> Head(const std::string& phase) const {
    return {stage / "scripts/patches/PatchRunner.py", phase, "--disableStdoutLogging", "--outputFile",
            stage / "patch_output.json"};
  }
  bool TmpEmpty() const { return fs::is_empty(tmp.path()); }
  void Timeouts(const std::string& yaml) {
    Put("/var/lib/tarvik-zelc/operator/current/zelc_config.yaml", "timeouts:\n  default:\n" + yaml);
    ASSERT_TRUE(serviceconfig::RefreshConfig(ctx));
  }

  Context ctx = Context::Background();
  fakes::FakePath path;  // "python" for machines with python3 only
  fakes::LogCapture log;
  testutil::TempDir stage, tmp;

 private:
  std::optional<std::string> oldTmp_;
};

TEST_F(PatchRunnerTest, RunBuildsTheCommandAndKeepsAnswersPrivate) {
  struct Case {
    std::string phase;
    std::optional<Answers> data;
    std::vector<std::string> extra;
    std::optional<std::string> wantData;  // file text, when passed
  } cases[] = {
      {"expand", std::nullopt, {}, std::nullopt},
      {"contract", Answers{}, {}, "{}\n"},
      {"predeployCancel", Answers{{"vc.pass", "p<&>w"}, {"b", "1"}}, {"--x", "y"}, R"({"b":"1","vc.pass":"p<&>w"})" "\n"},
  };
  for (const auto& c : cases) {
    fs::remove(stage / "scripts/patches/calls.jsonl");
    auto out = patchrunner::Run(ctx, c.phase, stage.path().string(), c.data, c.extra);
    ASSERT_TRUE(out.status) << c.phase << ": " << out.status.error().Text();
    EXPECT_EQ(out.outputPath, stage / "patch_output.json");
    auto calls = Calls();
    ASSERT_EQ(calls.size(), 1u) << c.phase;
    auto want = Head(c.phase);
    std::vector<std::string> got = Argv(calls[0]);
    if (c.wantData) {
      ASSERT_GE(got.size(), want.size() + 2);
      EXPECT_EQ(got[want.size()], "--userData");
      EXPECT_TRUE(got[want.size() + 1].starts_with((tmp.path() / "userData").string())) << got[want.size() + 1];
      want.push_back("--userData");
      want.push_back(got[want.size()]);
      EXPECT_EQ(calls[0]["userData"], *c.wantData);
      EXPECT_EQ(calls[0]["userDataMode"], 0600);
    } else {
      EXPECT_TRUE(calls[0]["userData"].is_null());
    }
    want.insert(want.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(got, want) << c.phase;
    EXPECT_TRUE(TmpEmpty()) << c.phase << ": the user data file outlived the run";
    EXPECT_TRUE(log.Has("PatchRunner: run(" + c.phase + ") completed"));
  }
}

TEST_F(PatchRunnerTest, UnknownPhaseRunsNothing) {
  auto out = patchrunner::Run(ctx, "nosuchphase", stage.path().string(), Answers{{"a", "b"}}, {});
  ASSERT_FALSE(out.status);
  EXPECT_TRUE(out.status.error().Is(ErrDeadlineExceeded)) << out.status.error().Text();
  EXPECT_EQ(out.outputPath, stage / "patch_output.json");
  EXPECT_TRUE(Calls().empty());
  EXPECT_TRUE(TmpEmpty());
}

TEST_F(PatchRunnerTest, FailuresKeepTheOutputPathAndMaskSecrets) {
  Plan({{"switchover", {{"exit", 3}, {"print", "connecting with Sekr3t! as vc.pass, token 42, host 10.0.0.9"}}}});
  auto out = patchrunner::Run(ctx, "switchover", stage.path().string(),
                              Answers{{"vc.password", "Sekr3t!"}, {"sso.token", "42"}, {"host", "10.0.0.9"}, {"n", "as"}},
                              {});
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().Text(), "exit status 3");
  EXPECT_EQ(out.outputPath, stage / "patch_output.json");
  EXPECT_TRUE(log.Has("PatchRunner: run(switchover) failed"));
  EXPECT_TRUE(log.Containing("Sekr3t!").empty());
  EXPECT_FALSE(log.Containing("connecting with *** as vc.pass, token ***, host ***").empty());
  EXPECT_TRUE(TmpEmpty());

  // The passwords inside a JSON answer are masked one by one.
  Plan({{"switchover", {{"exit", 3}, {"print", "login p\\w\"1 then p\\\\w\\\"1 at kr.example"}}}});
  const std::string optional = nlohmann::json{{"targetManagementPassword", "p\\w\"1"},
                                              {"targetManagementHostname", "kr.example"}}.dump();
  out = patchrunner::Run(ctx, "switchover", stage.path().string(), Answers{{"optional", optional}}, {});
  ASSERT_FALSE(out.status);
  EXPECT_TRUE(log.Containing("p\\w").empty());
  EXPECT_FALSE(log.Containing("login *** then *** at kr.example").empty());
}

TEST_F(PatchRunnerTest, TimeOutAndCancelKillTheScript) {
  Timeouts("    expand-phase-timeout: 2s\n");
  Plan({{"expand", {{"hang", true}}}, {"contract", {{"hang", true}}}});
  auto deadline = patchrunner::Run(ctx, "expand", stage.path().string(), Answers{}, {});
  ASSERT_FALSE(deadline.status);
  EXPECT_TRUE(deadline.status.error().Is(ErrDeadlineExceeded)) << deadline.status.error().Text();

  // Cancel once the script is known to run.
  const size_t before = Calls().size();
  auto [cctx, cancel] = WithCancel(ctx);
  std::thread watcher([&, cancel = cancel] {
    for (int i = 0; i < 6000 && Calls().size() <= before; ++i) std::this_thread::sleep_for(10ms);
    cancel();
  });
  auto cancelled = patchrunner::Run(cctx, "contract", stage.path().string(), std::nullopt, {});
  watcher.join();
  ASSERT_FALSE(cancelled.status);
  auto calls = Calls();
  ASSERT_EQ(calls.size(), before + 1);
  for (const auto& c : calls) EXPECT_NE(::kill(c["pid"].get<int>(), 0), 0) << "script still alive";
  EXPECT_TRUE(TmpEmpty());
}

TEST_F(PatchRunnerTest, DiscoveryArgumentsComponentsAndUnansweredQuestions) {
  fs::path comps = stage.path() / "scripts/patches/payload/components-script";
  fs::create_directories(comps / "gone/deep");
  testutil::WriteFile(comps / "kept/x", "x");
  testutil::WriteFile(tmp.path() / "outside", "keep");
  json q = json::array({{{"userDataId", "a"}}, {{"userDataId", "b"}}, {{"userDataId", "c"}}});
  Plan({{"discovery",
         {{"output", {{"requirements", {{"questions", q}}}, {"replicationConfig", {{"k", "v"}}}}}}}});

  struct Case {
    std::string locale;
    std::vector<std::string> skip;
    std::vector<std::string> wantExtra;
  } cases[] = {
      {"", {}, {"--upgradeType", "major"}},
      {"fr", {"p1", "p2", "p3"}, {"--upgradeType", "major", "--locale", "fr", "--skipPrechecksIds", "p1", "p2", "p3"}},
  };
  for (const auto& c : cases) {
    fs::remove(stage / "scripts/patches/calls.jsonl");
    auto r = Discovery(ctx, stage.path().string(), {{"b", "x"}}, "major", c.locale, {"gone", "absent"}, c.skip);
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->Questions.size(), 2u);
    EXPECT_EQ(r->Questions[0].DataItem, "a");
    EXPECT_EQ(r->Questions[1].DataItem, "c");
    EXPECT_EQ(r->ReplicationConfig.at("k"), "v");
    auto calls = Calls();
    ASSERT_EQ(calls.size(), 1u);
    auto want = Head("discovery");
    want.insert(want.end(), c.wantExtra.begin(), c.wantExtra.end());
    EXPECT_EQ(Argv(calls[0]), want);
  }
  EXPECT_FALSE(fs::exists(comps / "gone"));
  EXPECT_TRUE(fs::exists(comps / "kept/x"));
  EXPECT_TRUE(log.Has("PatchRunner(discovery): there are 2 unanswered questions"));

  // A name that reaches outside the folder is refused before anything runs.
  fs::remove(stage / "scripts/patches/calls.jsonl");
  std::string escape = fs::relative(tmp.path() / "outside", comps).string();
  for (const std::string& bad : {escape, std::string(".."), std::string("")}) {
    EXPECT_FALSE(Discovery(ctx, stage.path().string(), {}, "major", "", {bad}, {})) << bad;
  }
  EXPECT_TRUE(fs::exists(tmp.path() / "outside"));
  EXPECT_TRUE(fs::exists(comps / "kept/x"));
  EXPECT_TRUE(Calls().empty());
}

TEST_F(PatchRunnerTest, FailedRunsCountOnlyWhenTheyExplainThemselves) {
  json errMismatch = {{"mismatches", {{{"problemId", "p"}, {"severity", "ERROR"}}}}};
  json warnOnly = {{"mismatches", {{{"problemId", "w"}, {"severity", "warning"}}}}};
  struct Case {
    json plan;
    bool ok;
    std::string errText;  // when not ok
  } cases[] = {
      {{{"exit", 1}, {"output", errMismatch}}, true, ""},
      {{{"exit", 1}, {"output", warnOnly}}, false, "exit status 1"},
      {{{"exit", 1}}, false, "exit status 1"},
      {{{"exit", 0}}, false, "open "},
  };
  for (const auto& c : cases) {
    fs::remove(stage / "patch_output.json");
    Plan({{"discovery", c.plan}});
    auto r = Discovery(ctx, stage.path().string(), {}, "", "", {}, {});
    EXPECT_EQ(bool(r), c.ok) << c.plan.dump();
    if (r) {
      ASSERT_EQ(r->MisMatches.size(), 1u);
    } else {
      EXPECT_TRUE(r.error().Text().starts_with(c.errText)) << r.error().Text();
    }
  }
}

TEST_F(PatchRunnerTest, ValidateTurnsFindingsIntoNotifications) {
  auto ids = [](const std::optional<std::vector<quarnapi::notifications::Notification>>& l) {
    std::vector<std::string> out;
    for (const auto& n : l.value_or(std::vector<quarnapi::notifications::Notification>{})) out.push_back(n.Id);
    return out;
  };
  using V = std::vector<std::string>;
  localization::testing::Localized loc{localization::testing::FourLocales()};
  ASSERT_TRUE(loc.status);

  // Discovery has not left its marker: nothing runs.
  auto none = Validate(ctx, stage.path().string(), {});
  EXPECT_EQ(ids(none.Errors), V{kVerification});
  EXPECT_TRUE(Calls().empty());

  testutil::WriteFile(stage / "patch_stage_directory/patch_phase_context.json", "{}");
  json mixed = {{"mismatches",
                 {{{"problemId", "e1"}, {"severity", "ERROR"}},
                  {{"relatedUserDataId", "w1"}, {"severity", "Warning"}},
                  {{"text", {{"id", "i1"}}}, {"severity", "critical"}}}}};
  json warnOnly = {{"mismatches", {{{"problemId", "w"}, {"severity", "warning"}}}}};
  struct Case {
    json plan;
    V errors, warnings, info;
  } cases[] = {
      {{{"exit", 1}, {"output", mixed}}, {"e1"}, {"w1"}, {"i1"}},
      {{{"exit", 0}, {"output", mixed}}, {"e1"}, {"w1"}, {"i1"}},
      {{{"exit", 1}, {"output", warnOnly}}, {kVerification}, {}, {}},
      {{{"exit", 0}, {"output", json::object()}}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    fs::remove(stage / "scripts/patches/calls.jsonl");
    Plan({{"validate", c.plan}});
    auto w = Validate(ctx, stage.path().string(), {{"q", "answer"}});
    EXPECT_EQ(ids(w.Errors), c.errors) << c.plan.dump();
    EXPECT_EQ(ids(w.Warnings), c.warnings) << c.plan.dump();
    EXPECT_EQ(ids(w.Info), c.info) << c.plan.dump();
    auto calls = Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["userData"], "{\"q\":\"answer\"}\n");
  }
}

}  // namespace
}  // namespace zelc::component::patchrunner
