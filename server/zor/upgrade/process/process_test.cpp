#include "server/zor/upgrade/process/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "server/component/coordination/wait.h"
#include "server/component/plugin/session_store.h"
#include "server/localization/localization_testing.h"
#include "server/upgrade/dataproviders/upgrade_context_provider.h"
#include "server/util/file/file.h"
#include "server/workflow/controller/controller.h"
#include "server/workflow/engine/env_access.h"
#include "server/workflow/engine/testing.h"
#include "server/workflow/process/options.h"
#include "server/workflow/state/db/db.h"
#include "server/zor/internal/cfg/catalogue.h"
#include "tests/testutil/testutil.h"

namespace zelc::zor::upgrade::process {
namespace {

namespace engine = workflow::engine;
namespace adapter = internal::adapter;
namespace cfg = internal::cfg;
namespace dp = zelc::upgrade::dataproviders;

wf::ExecResult Body(const wf::ObjectPtr& o, const Context& ctx) {
  return o->SpecAs<wf::ActivitySpec>()->Execute.Call(ctx);
}

class ProcessTest : public testutil::RootedTest {};

TEST_F(ProcessTest, AdaptersCarryTheirFixedState) {
  Adapters a = CreateAdapters(nullptr);
  ASSERT_TRUE(a.Workflow);
  EXPECT_EQ(a.Workflow->EventSender.load(), nullptr);
  auto files = std::dynamic_pointer_cast<adapter::fileReplicationImpl>(a.FileReplication);
  ASSERT_TRUE(files && files->replicator);
  EXPECT_EQ(files->sshPrivateKey, Real("/storage/lifecycle/zelc/.ssh/id_ecdsa"));
  EXPECT_EQ(files->sshKnownHosts, Real("/storage/lifecycle/zelc/.ssh/known_hosts"));
  // The temporary folder is the appliance's name: it goes into the
  // process's state, and the target's directory step roots it (rooted here,
  // it was rooted twice and rsync found no temporary folder on the target).
  EXPECT_EQ(files->tempDir, "/storage/lifecycle/zelc/.tmpfiles");
  auto db = std::dynamic_pointer_cast<adapter::dbReplicationImpl>(a.DBReplication);
  ASSERT_TRUE(db && db->monitor);
  auto swap = std::dynamic_pointer_cast<adapter::netSwapAdapter>(a.NetworkSwap);
  ASSERT_TRUE(swap);
  ASSERT_TRUE(swap->wait);
  EXPECT_EQ(swap->wait->Name(), "NetConfig Swap");
  EXPECT_EQ(swap->wait->Timeout(), std::chrono::seconds(180));
  auto ssh = std::dynamic_pointer_cast<adapter::sshImpl>(a.SSH);
  ASSERT_TRUE(ssh);
  EXPECT_EQ(ssh->sshDir, "/storage/lifecycle/zelc/.ssh");
  EXPECT_EQ(ssh->sshUpgradeKey, "id_ecdsa");
  // The hand-over takes the sessions of the users who may upgrade; with
  // no authorization filter to confirm any, none.
  auto auth = std::dynamic_pointer_cast<adapter::quarnAuthImpl>(a.QUARNAuth);
  ASSERT_TRUE(auth && auth->getSessions);
  EXPECT_TRUE(auth->getSessions(Context::Background()).empty());
  // Copies share the state.
  Adapters copy = a;
  EXPECT_EQ(copy.FileReplication, a.FileReplication);
}

// The step that reads the switchover session reaches the process's one
// plug-in session store; unset, it failed every real switchover.
TEST_F(ProcessTest, SessionReadFromFileStepReadsTheSwitchoverSession) {
  Put("/etc/tarvik-zelc/zelc_db/encrypt.txt", "0123456789abcdef0123456789abcdef");
  std::filesystem::create_directories(Real("/storage/lifecycle/zelc/current"));
  auto store = component::plugin::Sessions();
  ASSERT_TRUE(store->WriteToFile(Context(), "ui-session-7", component::plugin::kExtendSource));
  Adapters a = CreateAdapters(nullptr);
  auto plugin = std::dynamic_pointer_cast<adapter::pluginImpl>(a.Plugin);
  ASSERT_TRUE(plugin && plugin->sessionReadFromFile);
  auto r = Body(a.Plugin->SessionReadFromFile(std::string(component::plugin::kExtendSource)), Context());
  EXPECT_FALSE(r.Err);
  auto s = store->Get(Context(), "ui-session-7");
  ASSERT_TRUE(s.Identity.has_value());
  EXPECT_EQ(s.Identity->UserName(), "switchoverUser");
}

TEST_F(ProcessTest, PoolsAreBuiltInOrderAndListedInTheirOwn) {
  std::vector<std::string> built;
  auto builder = [&built](std::string name) {
    return [&built, name](Adapters a, const Provider&) {
      built.push_back(name);
      return std::vector<wf::ObjectPtr>{a.Workflow->Entry("PHASE:" + name)};
    };
  };
  PoolBuilders b{builder("source"), builder("sourceCancel"), builder("target"), nullptr};
  auto p = CreateProcess(nullptr, CreateAdapters(nullptr), b);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(built, (std::vector<std::string>{"source", "sourceCancel", "target"}));
  EXPECT_EQ(p->Name, "ZOR");
  std::vector<std::string> names;
  for (const auto& pool : p->Pools) names.push_back(pool.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"source", "target", "sourceCancel", "targetCancel"}));
  EXPECT_TRUE(p->Pool("target").Labels.count("PHASE:target"));
  EXPECT_TRUE(p->Pool("targetCancel").Labels.empty());

  b.TargetCancel = [](Adapters, const Provider&) {
    return std::vector<wf::ObjectPtr>{wf::Activity([](const Context&) { return wf::ExecResult{}; }, "x")
                                          ->With(wf::OnError("no such tag"))};
  };
  auto bad = CreateProcess(nullptr, CreateAdapters(nullptr), b);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("pool targetCancel: ")) << bad.error().Text();
}

TEST_F(ProcessTest, OptionsMarkTheStep) {
  auto ucp = dp::NewUpgradeContextProvider(dp::NewInMemoryUpgradeContextProvider());
  auto step = wf::Activity([](const Context&) { return wf::ExecResult{}; }, "s");
  step->With(ConvertErrorTo("Warning", ucp), TargetError(), Breakpoint("BEFORE_NETWORK_IS_PRESERVED"),
             TranslateError([](const Context&, const wf::Object&, const std::string& out, const Error&) {
               return wf::ExecResult{out, std::nullopt};
             }));
  EXPECT_EQ(step->StringProperty(wf::kPropNextOnErrorIgnore), "ignore");
  EXPECT_EQ(step->StringProperty(kPropErrorTarget), "yes");
  EXPECT_EQ(step->StringProperty(workflow::controller::kPropBreakpoint), "BEFORE_NETWORK_IS_PRESERVED");
  std::any conv = step->Property(kPropErrorToNotification);
  ASSERT_NE(std::any_cast<ErrorConversion>(&conv), nullptr);
  std::any handler = step->Property(kPropErrorHandler);
  ASSERT_NE(std::any_cast<ErrorHandler>(&handler), nullptr);
}

TEST_F(ProcessTest, CancelOnSourceNeedsItsHook) {
  localization::testing::Localized loc{localization::testing::Bundles{}};
  auto step = startCancelOnSource(nullptr);
  EXPECT_EQ(step->Name, "StartCancelOnSource");
  SetCancelHook(nullptr);
  auto r = Body(step, Context());
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Text(), "the cancel hook is not set");
  EXPECT_EQ(loc.log->Messages(localization::testing::Level::Error),
            std::vector<std::string>{"Failed to start cancel on source"});
  int calls = 0;
  SetCancelHook([&calls](const Context&) -> Status {
    ++calls;
    return Ok();
  });
  EXPECT_FALSE(Body(step, Context()).Err);
  EXPECT_EQ(calls, 1);
  SetCancelHook([](const Context&) -> Status { return Fail("busy"); });
  EXPECT_EQ(Body(step, Context()).Err->Text(), "busy");
  SetCancelHook(nullptr);
  EXPECT_FALSE(CallTargetSwitchoverHook(Context()));
}

TEST_F(ProcessTest, WaitSleepsAndEndsOnCancel) {
  auto w = wait(250);
  EXPECT_EQ(w->Name, "wait");
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Body(w, Context()).Err);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  auto r = Body(wait(3600 * 1000), ctx);
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Err->Is(ErrCanceled));
}

TEST_F(ProcessTest, PresenceTests) {
  auto store = workflow::state::db::NewFileStore({.Dir = "/db", .KeepLast = 1, .SingleInstance = true});
  auto e = engine::CreateEngine({}, store, store->Open(Context(), "").State);
  Context ctx = engine::WithExecCtx(Context(), engine::ExecuteContext{.Engine = e, .State = {}, .Event = {}});
  struct Case {
    std::optional<std::string> stored;
    std::string want;
  } cases[] = {{std::nullopt, "no"}, {"", "no"}, {"0", "yes"}, {"no", "yes"}};
  for (const auto& c : cases) {
    if (c.stored) { ASSERT_TRUE(cfg::OsShellOriginal.Store(ctx, *c.stored)); }
    EXPECT_EQ(Body(HasValue(cfg::OsShellOriginal), ctx).Outcome, c.want) << c.stored.value_or("(none)");
  }
  EXPECT_EQ(Body(HasValues(cfg::ParamCancelMethod), ctx).Outcome, "no");
  ASSERT_TRUE(cfg::ParamCancelMethod.Store(ctx, std::vector<std::string>{}));
  EXPECT_EQ(Body(HasValues(cfg::ParamCancelMethod), ctx).Outcome, "no");
  ASSERT_TRUE(cfg::ParamCancelMethod.Store(ctx, std::vector<std::string>{"CLEAN_UP"}));
  EXPECT_EQ(Body(HasValues(cfg::ParamCancelMethod), ctx).Outcome, "yes");
  engine::testing::Stop(e);
}

}  // namespace
}  // namespace zelc::zor::upgrade::process

#include "server/zor/internal/adapter/adapter_testing.h"
#include "server/zor/upgrade/process/pools.h"

namespace zelc::zor::upgrade::process {
namespace {

class SourcePoolStep : public internal::adapter::testing::ContextStepTest {
 protected:
  // The top-level step of "source" named name, built as the service builds
  // the pool (adapter makers, then the registry).
  wf::ObjectPtr Find(const std::string& name) {
    auto objects = SourcePools(NewStepRegistry()).Source(CreateAdapters(nullptr), ucp);
    for (const auto& o : objects) {
      if (o->Name == name) return o;
    }
    return nullptr;
  }
};

// The KRHA lookup reads the upgrade context and stores its answer: empty
// without the marker, "automatic" with it and no KRHA nodes in the spec.
TEST_F(SourcePoolStep, TheKRHALookupStoresTheKindOfThisUpgrade) {
  auto krha = Find("kr.GetKRHA");
  ASSERT_TRUE(krha);
  Set(internal::cfg::KrKRHA, std::string("stale"));
  ASSERT_FALSE(Run(krha).Err);
  EXPECT_EQ(Get(internal::cfg::KrKRHA), "");
  Put("/etc/tarvik-krha/krha.aware", "");
  ASSERT_FALSE(Run(krha).Err);
  EXPECT_EQ(Get(internal::cfg::KrKRHA), "automatic");
}

}  // namespace
}  // namespace zelc::zor::upgrade::process
