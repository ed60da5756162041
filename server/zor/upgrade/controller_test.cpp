#include "server/zor/upgrade/controller.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "quarnrt/common/std_errors.h"
#include "server/localization/localization_testing.h"
#include "server/upgrade/dataproviders/upgrade_context_provider.h"
#include "server/util/file/file.h"
#include "server/workflow/engine/env_access.h"
#include "server/workflow/engine/testing.h"
#include "server/workflow/process/options.h"
#include "server/workflow/state/db/db.h"
#include "server/zor/internal/adapter/adapter_testing.h"
#include "server/zor/internal/cfg/catalogue.h"
#include "tests/testutil/testutil.h"

namespace zelc::zor::upgrade {
namespace {

namespace wf = workflow::process;
namespace engine = workflow::engine;
namespace dp = zelc::upgrade::dataproviders;
using localization::testing::Level;
using wf::ExecResult;
using wf::ObjectPtr;

// Records what ran, in order, across the test.
struct Trace {
  std::mutex mu;
  std::vector<std::string> ran;
  void Add(std::string s) {
    std::lock_guard l(mu);
    ran.push_back(std::move(s));
  }
  std::vector<std::string> Get() {
    std::lock_guard l(mu);
    return ran;
  }
};

ObjectPtr Mark(Trace* t, std::string name) {
  return wf::Activity([t, name](const Context&) -> ExecResult {
    t->Add(name);
    return {};
  }, name);
}

ObjectPtr Failing(std::string name, std::function<Error(const Context&)> err) {
  return wf::Activity([err](const Context& ctx) -> ExecResult { return {"", err(ctx)}; }, name);
}

workflow::controller::Adapter& Wf(const process::Adapters& a) { return *a.Workflow; }
// Builds labels of steps handed to the builders.
workflow::controller::Adapter& Labels() {
  static workflow::controller::Adapter a;
  return a;
}

class ControllerTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    ucp_ = dp::NewUpgradeContextProvider(dp::NewInMemoryUpgradeContextProvider());
  }
  void TearDown() override {
    c_.reset();
    RootedTest::TearDown();
  }
  // The four pools: each cancel pool records its name when "PHASE:Cancel"
  // runs; the target pool marks the end of the contract.
  process::PoolBuilders Pools(std::vector<ObjectPtr> source = {}) {
    Trace* t = &trace_;
    process::PoolBuilders b;
    b.Source = [source](process::Adapters a, const Provider&) {
      std::vector<ObjectPtr> objs{Wf(a).Entry("PHASE:Noop"), wf::End()};
      objs.insert(objs.end(), source.begin(), source.end());
      return objs;
    };
    b.SourceCancel = [t](process::Adapters a, const Provider&) {
      return std::vector<ObjectPtr>{Wf(a).Entry("PHASE:Cancel"), Mark(t, "sourceCancel")};
    };
    b.Target = [t](process::Adapters a, const Provider&) {
      return std::vector<ObjectPtr>{Wf(a).Entry("PHASE:Noop"), Mark(t, "switchover"), wf::End(),
                                    Wf(a).Entry("PHASE:Contract"),
                                    Mark(t, "contract")->With(wf::Tag(kTargetContractDone))};
    };
    b.TargetCancel = [t](process::Adapters a, const Provider&) {
      return std::vector<ObjectPtr>{Wf(a).Entry("PHASE:Noop"), wf::End(), Wf(a).Entry("PHASE:Cancel"),
                                    Mark(t, "targetCancel")};
    };
    return b;
  }
  std::shared_ptr<Controller> Create(process::PoolBuilders pools) {
    ControllerConfig cfg{.Pools = std::move(pools), .Guest = {}, .LogDir = Real("/var/log/zelc"), .Store = nullptr};
    auto c = createController(Context(), ucp_, std::move(cfg));
    EXPECT_TRUE(c) << c.error().Text();
    return c ? *c : nullptr;
  }
  Context Bound() const {
    return engine::WithExecCtx(Context(), engine::ExecuteContext{.Engine = c_->Base()->Engine, .State = {}, .Event = {}});
  }
  // Leaves a stored execution whose active pool is the given one.
  void StoreActivePool(const std::string& pool) {
    auto store = workflow::state::db::NewFileStore({.Dir = kStateDir, .KeepLast = 3, .SingleInstance = true});
    auto o = store->Open(Context(), "");
    ASSERT_FALSE(o.Err);
    o.State.PoolName = pool;
    ASSERT_TRUE(store->Write(Context(), o.State));
  }

  localization::testing::Localized loc_{localization::testing::FourLocales()};
  std::shared_ptr<dp::UpgradeContextProvider> ucp_;
  Trace trace_;
  std::shared_ptr<Controller> c_;
};

TEST_F(ControllerTest, CreationListsPoolsAndResumesOnlyAKnownStoredPool) {
  for (std::string stored : {"target", "bogus", ""}) {
    StoreActivePool(stored);
    c_ = Create(Pools());
    ASSERT_TRUE(c_);
    std::vector<std::string> names;
    for (const auto& p : c_->Base()->Process.Pools) names.push_back(p.Name);
    EXPECT_EQ(c_->Base()->Process.Name, "ZOR");
    EXPECT_EQ(names, (std::vector<std::string>{"source", "target", "sourceCancel", "targetCancel"}));
    EXPECT_EQ(c_->Pool(), stored);
    // Only a running engine takes a label.
    {
      engine::testing::Recorder rec(*c_->Base()->Engine);
      bool running = c_->Base()->Engine->Execute("PHASE:Noop");
      EXPECT_EQ(running, stored == "target") << stored;
      if (running) {
        EXPECT_TRUE(rec.WaitFor(c_->Base()->Process.Pool("target").Labels.at("PHASE:Noop")->Next->ID, wf::COMPLETE));
      }
    }
    c_.reset();
  }
}

// The service's clean stop shuts the engine down: the control socket goes
// with it, its file too, though the controller itself is never destroyed.
TEST_F(ControllerTest, CleanStopRemovesTheControlSocketFile) {
  c_ = Create(Pools());
  ASSERT_TRUE(c_);
  const std::string sock = Real(kControlSocket);
  ASSERT_TRUE(std::filesystem::exists(sock));
  c_->ShutdownEngine();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(sock)));
}

// The creation in two halves: the first opens the stored execution and
// assembles the process but starts nothing (no control socket, the stored
// pool not resumed, the controller not kept); the second does the rest.
TEST_F(ControllerTest, APreparedControllerStartsNothingUntilItIsStarted) {
  StoreActivePool("target");
  ControllerConfig cfg{.Pools = Pools(), .Guest = {}, .LogDir = Real("/var/log/zelc"), .Store = nullptr};
  auto prepared = PrepareController(Context(), ucp_, std::move(cfg));
  ASSERT_TRUE(prepared) << prepared.error().Text();
  const std::string sock = Real(kControlSocket);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(sock)));
  const auto before = GetController();  // an earlier case's, if any
  ASSERT_TRUE(StartController(Context(), *prepared));
  c_ = GetController();
  ASSERT_NE(c_, nullptr);
  ASSERT_NE(c_, before);
  EXPECT_TRUE(std::filesystem::exists(sock));
  EXPECT_EQ(c_->Pool(), "target");
  engine::testing::Recorder rec(*c_->Base()->Engine);
  ASSERT_TRUE(c_->Base()->Engine->Execute("PHASE:Noop"));  // the resumed pool runs
  EXPECT_TRUE(rec.WaitFor(c_->Base()->Process.Pool("target").Labels.at("PHASE:Noop")->Next->ID, wf::COMPLETE));
  c_->ShutdownEngine();
}

TEST_F(ControllerTest, CreationFailsWhenTheRuntimeFolderCannotBeMade) {
  Put("/var/run/tarvik-zelc", "a file where the folder goes");
  ControllerConfig cfg{.Pools = Pools(), .Guest = {}, .LogDir = "", .Store = nullptr};
  Status s = CreateController(Context(), ucp_, std::move(cfg));
  ASSERT_FALSE(s);
  EXPECT_EQ(GetController(), nullptr);
  auto errors = loc_.log->Messages(Level::Error);
  EXPECT_NE(std::find_if(errors.begin(), errors.end(),
                         [](const std::string& m) { return m.starts_with("Create ZOR upgrade controller failed"); }),
            errors.end());
}

TEST_F(ControllerTest, CancelRunsInTheCancelPoolOfTheActivePool) {
  c_ = Create(Pools());
  struct Case {
    std::string active, want;
  } cases[] = {{"source", "sourceCancel"}, {"target", "targetCancel"}, {"targetCancel", "targetCancel"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(c_->Execute(Context(), c.active, "PHASE:Noop")) << c.active;
    ASSERT_EQ(c_->Pool(), c.active);
    ASSERT_TRUE(c_->ExecuteCancel(Context())) << c.active;
    EXPECT_EQ(trace_.Get().back(), c.want) << c.active;
  }
}

TEST_F(ControllerTest, ExecuteWithACancelledContextSendsNothing) {
  c_ = Create(Pools());
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  loc_.log->lines.clear();
  Status s = c_->Execute(ctx, "target", "PHASE:Noop");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrCanceled));
  EXPECT_TRUE(trace_.Get().empty());
  for (const auto& l : loc_.log->lines) EXPECT_FALSE(l.msg.starts_with("Controller.Send")) << l.msg;
}

TEST_F(ControllerTest, TargetPeerUntilTheContractIsDone) {
  c_ = Create(Pools());
  ASSERT_TRUE(c_->Execute(Context(), "source", "PHASE:Noop"));
  EXPECT_FALSE(c_->IsTargetPeer());
  ASSERT_TRUE(c_->Execute(Context(), "target", "PHASE:Noop"));
  EXPECT_TRUE(c_->IsTargetPeer());
  ASSERT_TRUE(c_->Execute(Context(), "targetCancel", "PHASE:Noop"));
  EXPECT_TRUE(c_->IsTargetPeer());
  ASSERT_TRUE(c_->Execute(Context(), "target", "PHASE:Contract"));
  EXPECT_FALSE(c_->IsTargetPeer());
}

// Each case: a failing step with its options on the source pool, followed
// by a step that records whether the pool went on.
TEST_F(ControllerTest, ErrorHandlerShapesFailures) {
  auto framework = [](const Context&) {
    quarn::common::Error e;
    e.ErrorType = quarn::common::ErrorTypeEnum("ERROR");
    e.Messages = {localization::NewMessage("test.disk.error", {"sdb", "h1"}),
                  localization::NewMessage("test.disk.resolution", {"sdb"})};
    return e.ToError();
  };
  auto plain = [](const Context&) { return Error("boom"); };
  auto envErr = [](const Context& ctx) {
    IgnoreError(engine::StoreEnv(ctx, "test.Text", std::string("text")));
    return engine::LoadEnv<std::int64_t>(ctx, "test.Text").error();
  };
  const std::string bare = R"({"Messages":[],"Data":null,"ErrorType":"ERROR"})";
  struct Case {
    std::string name;
    std::function<Error(const Context&)> err;
    std::vector<wf::Option> options;
    std::string wantErr;  // "" : Execute succeeds
    std::string wantTargetError;  // its beginning
    int wantWarnings;
    bool wantOutcomeIsError;
  } cases[] = {
      {"target error, plain", plain, {process::TargetError()}, "boom", bare, 0, false},
      {"target error, framework", framework, {process::TargetError()}, "com.tarvik.quarn.std.errors.error",
       R"({"Messages":[{"Id":"test.disk.error",)", 0, false},
      {"converted to a warning", framework, {process::ConvertErrorTo("Warning", ucp_)}, "", "", 1, false},
      {"environment error", envErr, {}, "com.tarvik.quarn.std.errors.error", "", 0, true},
      {"translated away", plain,
       {process::TranslateError([](const Context&, const wf::Object&, const std::string&, const Error&) {
         return ExecResult{"translated", std::nullopt};
       })},
       "", "", 0, false},
  };
  auto warnings = [&] {
    auto n = ucp_->Get().Notifications;
    return n && n->Warnings ? n->Warnings->size() : 0;
  };
  int run = 0;  // a fresh execution per case
  for (auto& c : cases) {
    std::size_t before = warnings();
    auto failing = Failing("failing", c.err);
    for (auto& o : c.options) o(*failing);
    c_ = Create(Pools({Labels().Entry("L"), failing, Mark(&trace_, c.name)}));
    ASSERT_TRUE(c_);
    ASSERT_TRUE(c_->ResetEngine(Context(), "u-" + std::to_string(++run)));
    Status s = c_->Execute(Context(), "source", "L");
    if (c.wantErr.empty()) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().Text();
      EXPECT_EQ(trace_.Get().back(), c.name) << "the pool went on";
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().Text(), c.wantErr) << c.name;
    }
    auto stored = cfg::ZorTargetError.Load(Bound());
    ASSERT_TRUE(stored);
    std::string text(stored->begin(), stored->end());
    EXPECT_EQ(text.substr(0, c.wantTargetError.size()), c.wantTargetError) << c.name;
    if (c.wantTargetError.empty()) { EXPECT_EQ(text, "") << c.name; }
    EXPECT_EQ(warnings() - before, std::size_t(c.wantWarnings)) << c.name;
    if (c.wantOutcomeIsError) {
      auto st = c_->Base()->Engine->State();
      const auto& pool = *st.Pools->at("source");
      std::string outcome;
      for (const auto& ev : pool.Events->at(failing->ID)) {
        if (auto it = pool.Outcomes->find(ev.ID); it != pool.Outcomes->end()) outcome = it->second;
      }
      EXPECT_TRUE(outcome.starts_with("wfenv: ")) << c.name << ": " << outcome;
    }
    c_.reset();
  }
}

// A step whose event never reached the peer (its zelc dead or silent, the
// lan cut) fails with a message naming that; an answer carrying the peer's
// own failure stays the bare error (the peer reported it).
TEST_F(ControllerTest, AnEventThePeerNeverGotFailsWithAMessage) {
  namespace wc = workflow::controller;
  struct Case {
    std::string name;
    Error err;
    std::string wantID;  // "": no message
  } cases[] = {
      {"not delivered",
       Error::WithCause("exit status 255", Error("exit status 255"), &wc::ErrNotDelivered).WithPayload(wc::NotDelivered{"target"}),
       "korvane.deployment.migration_upgrade.peer_not_answering.error"},
      {"the peer's failure", Error("unknown label"), ""},
  };
  int run = 0;
  for (const auto& c : cases) {
    auto failing = Failing("send", [e = c.err](const Context&) { return e; });
    failing->With(wf::Property(wc::kPropSendEventActivity, std::string("yes")));
    c_ = Create(Pools({Labels().Entry("L"), failing}));
    ASSERT_TRUE(c_);
    ASSERT_TRUE(c_->ResetEngine(Context(), "n-" + std::to_string(++run)));
    Status s = c_->Execute(Context(), "source", "L");
    ASSERT_FALSE(s) << c.name;
    const auto* f = internal::adapter::testing::Std(s.error());
    ASSERT_NE(f, nullptr) << c.name << ": " << s.error().Text();
    if (c.wantID.empty()) {
      EXPECT_TRUE(f->Messages.empty()) << c.name;
    } else {
      ASSERT_EQ(f->Messages.size(), 2u) << c.name;
      EXPECT_EQ(f->Messages[0].Id, c.wantID);
      EXPECT_EQ(f->Messages[1].Id, "korvane.deployment.migration_upgrade.peer_not_answering.resolution");
    }
    c_.reset();
  }
}

TEST_F(ControllerTest, ReplicationProgressRecordsTheEndOfThePreparationOnce) {
  c_ = Create(Pools());
  Context ctx = Bound();
  const std::uint64_t MiB = 1 << 20;
  ASSERT_TRUE(cfg::DbReplFileRemainingReplicationSize.Store(ctx, {3 * MiB}));
  c_->ReplicationProgress(ctx, cfg::DbReplDBRemainingReplicationSize, {6 * MiB});
  cfg::Time first = *cfg::ParamPreparationTimeEnd.Load(ctx);
  EXPECT_NE(first, cfg::Time{});
  EXPECT_EQ(cfg::DbReplDBRemainingReplicationSize.Load(ctx)->Value, 6 * MiB);
  c_->ReplicationProgress(ctx, cfg::DbReplDBRemainingReplicationSize, {2 * MiB});
  EXPECT_EQ(*cfg::ParamPreparationTimeEnd.Load(ctx), first);

  ASSERT_TRUE(cfg::ParamPreparationTimeEnd.Store(ctx, cfg::Time{}));
  c_->ReplicationProgress(ctx, cfg::DbReplDBRemainingReplicationSize, {12 * MiB});
  EXPECT_EQ(*cfg::ParamPreparationTimeEnd.Load(ctx), cfg::Time{});

  // 10 MiB left together is not yet prepared, a byte less is; the files
  // count as much as the database.
  const struct {
    std::uint64_t files, db;
    bool prepared;
  } atTheBound[] = {{3 * MiB, 7 * MiB, false}, {3 * MiB, 7 * MiB - 1, true}, {10 * MiB, 0, false},
                    {10 * MiB - 1, 0, true},   {0, 10 * MiB, false}};
  for (const auto& c : atTheBound) {
    ASSERT_TRUE(cfg::ParamPreparationTimeEnd.Store(ctx, cfg::Time{}));
    ASSERT_TRUE(cfg::DbReplFileRemainingReplicationSize.Store(ctx, {c.files}));
    c_->ReplicationProgress(ctx, cfg::DbReplDBRemainingReplicationSize, {c.db});
    EXPECT_EQ(*cfg::ParamPreparationTimeEnd.Load(ctx) != cfg::Time{}, c.prepared) << c.files << " + " << c.db;
  }
}

class Reports : public ProgressReporter {
 public:
  Status UpdateProgress(const Context&, std::int64_t percent,
                        std::optional<quarn::bindings::LocalizableMessage> msg) override {
    std::lock_guard l(mu);
    seen.push_back(std::to_string(percent) + (msg ? " " + msg->DefaultMessage : ""));
    return Fail("ignored");
  }
  std::vector<std::string> Seen() {
    std::lock_guard l(mu);
    return seen;
  }
  std::mutex mu;
  std::vector<std::string> seen;
};

TEST_F(ControllerTest, ProgressOfStepsReachesTheReporterAndTheReportDirIsKept) {
  auto label = Labels().Entry("PHASE:Initialize");
  label->With(wf::Progress(5, ""));
  auto step = Mark(&trace_, "step")->With(wf::Progress(10, "test.disk.error", {[](const Context&) { return "sdb"; },
                                                                              [](const Context&) { return "h1"; }}),
                                          wf::ProgressOnExit(20, ""));
  c_ = Create(Pools({label, step, wf::End()}));
  auto r = std::make_shared<Reports>();
  c_->SetReporter(r);
  ASSERT_TRUE(c_->Execute(Context(), "source", "PHASE:Initialize"));
  auto seen = r->Seen();
  // The label reports on each of its events; the step once on entry and
  // once on exit.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front(), "5");
  std::vector<std::string> stepReports;
  for (const auto& s : seen) {
    if (s != "5") stepReports.push_back(s);
  }
  EXPECT_EQ(stepReports, (std::vector<std::string>{"10 Disk sdb on host h1 is full.", "20"}));
  EXPECT_EQ(*cfg::ParamReportDir.Load(Bound()), Real("/var/log/zelc"));
}

TEST_F(ControllerTest, TheExecuteTransportReachesThePeersAddress) {
  c_ = Create(Pools());
  const auto& t = c_->Base()->ExecuteTransport;
  ASSERT_TRUE(t && t->GetPeerAddress);
  ASSERT_NE(c_->SSH(), nullptr);
  workflow::controller::Event e{.Op = "execute", .Peer = "target", .Pool = "", .Label = "PHASE:Stage"};
  EXPECT_EQ(t->GetPeerAddress(Context(), e), "") << "nothing stored yet";
  ASSERT_TRUE(engine::StoreEnv(Bound(), "target:net.Address",
                               workflow::env::RawJSON{R"({"family":"inet","address":"10.0.0.5","type":"Static"})"}));
  EXPECT_EQ(t->GetPeerAddress(Context(), e), "10.0.0.5");
  EXPECT_TRUE(c_->Base()->ConnectTransport && !c_->Base()->ConnectTransport->GetPeerAddress);
}

}  // namespace
}  // namespace zelc::zor::upgrade
