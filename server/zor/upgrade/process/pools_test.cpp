#include "server/zor/upgrade/process/pools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "server/localization/localization_testing.h"
#include "server/upgrade/dataproviders/upgrade_context_provider.h"
#include "server/workflow/engine/env_access.h"
#include "server/workflow/engine/testing.h"
#include "server/workflow/process/pool_builder.h"
#include "server/zor/internal/cfg/catalogue.h"
#include "server/zor/upgrade/process/appliance_steps.h"
#include "server/zor/upgrade/controller.h"
#include "server/zor/upgrade/process/testing/golden_testing.h"
#include "server/zor/upgrade/process/testing/recording.h"
#include "server/zor/upgrade/process/testing/stub_peer.h"
#include "tests/testutil/testutil.h"

namespace zelc::zor::upgrade::process {
namespace {

namespace cfg = internal::cfg;
namespace engine = workflow::engine;
namespace wc = workflow::controller;
namespace dp = zelc::upgrade::dataproviders;
using testing::ExpectGolden;
using testing::Failure;
using testing::Lines;
using testing::Outcome;

std::vector<std::string> Outline(const wf::Pool& p) {
  std::vector<std::string> lines;
  testing::Outline(p.Head.get(), 0, &lines);
  return lines;
}

std::size_t TopLevel(const wf::Pool& p) {
  std::size_t n = 0;
  for (const wf::Object* o = p.Head.get(); o != nullptr; o = o->Seq()) ++n;
  return n;
}

// The two pools, built over recording steps without an engine.
TEST(SourcePoolShape, GoldenStepNamesIDsAndTags) {
  auto steps = std::make_shared<testing::RecordingSteps>(std::make_shared<testing::Log>());
  Adapters a = CreateAdapters(nullptr);
  auto source = poolSource(nullptr, a, *steps);
  ASSERT_TRUE(source) << source.error().Text();
  EXPECT_EQ(sourceObjects(nullptr, a, *steps).size(), 199u);
  EXPECT_EQ(TopLevel(*source), 200u) << "the builder closes the pool with #end";
  ExpectGolden("source_pool.golden", Lines(Outline(*source)));

  auto cancel = poolSourceCancel(nullptr, a, *steps);
  ASSERT_TRUE(cancel) << cancel.error().Text();
  ExpectGolden("source_cancel_pool.golden", Lines(Outline(*cancel)));

  // Every label the other pools and the state executions run is there.
  for (const char* l : {"PHASE:Initialize", "PHASE:Precheck", "PHASE:DownloadOva", "PHASE:Stage", "PHASE:Expand",
                        "PHASE:FileReplication", "PHASE:DbReplication", "DbReplicationWait",
                        "FileReplicationComplete", "PHASE:ScheduleWait", "PHASE:SourceSwitchover",
                        "StopServicesBeforeSwitchover", "Transfer", "NetConfig", "NetConfig.WaitAck",
                        "PHASE:PostUpgrade(ShutdownAppliance)", "ZorSupportBundle"}) {
    EXPECT_TRUE(source->Labels.count(l)) << l;
  }
  EXPECT_TRUE(cancel->Labels.count("PHASE:Cancel"));
  EXPECT_TRUE(cancel->Labels.count("PHASE:Cancel(FromTarget)"));
}

// A maker with nothing registered keeps the pool's shape; its steps fail.
TEST(SourcePoolShape, UnregisteredStepsKeepTheirNamesAndFail) {
  auto registry = NewStepRegistry();
  auto recording = std::make_shared<testing::RecordingSteps>(std::make_shared<testing::Log>());
  Adapters a = CreateAdapters(nullptr);
  auto real = poolSource(nullptr, a, *registry);
  auto fake = poolSource(nullptr, a, *recording);
  ASSERT_TRUE(real && fake);
  EXPECT_EQ(Outline(*real), Outline(*fake));

  bool called = false;
  registry->Add("net.GetInterfaces", [&called](const StepRequest& r) {
    called = true;
    return wf::Activity([](const Context&) { return wf::ExecResult{"registered", std::nullopt}; }, r.Name());
  });
  auto s = registry->Make({"net.", "GetInterfaces", {"source"}, {}});
  EXPECT_TRUE(called);
  EXPECT_EQ(s->Name, "net.GetInterfaces(source)");
  auto missing = registry->Make({"net.", "SetHostName", {"target"}, {}});
  EXPECT_EQ(missing->Name, "net.SetHostName(target)");
  wf::ExecResult r = missing->SpecAs<wf::ActivitySpec>()->Execute.Call(Context());
  EXPECT_TRUE(r.Err);
}

}  // namespace
}  // namespace zelc::zor::upgrade::process

namespace zelc::zor::upgrade::process {
namespace {

// The appliance-local adapters make their steps; the pools keep their
// shape, and every other step still comes from the next maker.
TEST(SourcePoolShape, ApplianceStepsComeFromTheAdapters) {
  auto recording = std::make_shared<testing::RecordingSteps>(std::make_shared<testing::Log>());
  Adapters a = CreateAdapters(nullptr);
  ApplianceSteps local(a, *recording);
  EXPECT_TRUE(local.Makes("net.GetInterfaces"));
  EXPECT_TRUE(local.Makes("service(sshd).AllowRunning"));
  EXPECT_FALSE(local.Makes("vm.PowerOn"));
  for (auto* build : {&poolSource, &poolSourceCancel}) {
    auto mine = (*build)(nullptr, a, local);
    auto fake = (*build)(nullptr, a, *recording);
    ASSERT_TRUE(mine && fake);
    auto m = Outline(*mine), f = Outline(*fake);
    ASSERT_EQ(m.size(), f.size());
    // The adapters name their steps as their Parts do (a variable's key,
    // not the mode or the kind), so only the parameters may differ.
    auto bare = [](const std::string& line) { return line.substr(0, line.find('(')); };
    for (std::size_t i = 0; i < m.size(); ++i) EXPECT_EQ(bare(m[i]), bare(f[i])) << i;
  }
  auto s = local.Make({"service.", "StopAll", {"source", "EXCLUDE:a,b"}, {}});
  EXPECT_EQ(s->Name, "service.StopAll(source,EXCLUDE:a,b)");
  auto dir = local.Make({"os.", "CreateDir", {"upgRepo.StageDir", "0755"}, {}});
  EXPECT_EQ(dir->Name, "os.CreateDir(upgRepo.StageDir)");
}

}  // namespace
}  // namespace zelc::zor::upgrade::process
