// Runs "PHASE:TargetSwitchover" of the target pool N times (each a fresh
// upgrade, the exchange taken as "no") over recording steps that return at
// once, with the execution state checkpointed to a file store after every
// batch, and times the same steps' bodies called one after the other.
// Prints the median and maximum of both, in milliseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "server/upgrade/dataproviders/upgrade_context_provider.h"
#include "server/util/file/file.h"
#include "server/workflow/engine/env_access.h"
#include "server/workflow/state/db/db.h"
#include "server/zor/internal/cfg/catalogue.h"
#include "server/zor/upgrade/controller.h"
#include "server/zor/upgrade/process/target_pools.h"
#include "server/zor/upgrade/process/testing/recording.h"
#include "tests/testutil/testutil.h"

namespace {

namespace process = zelc::zor::upgrade::process;
namespace upgrade = zelc::zor::upgrade;
namespace wf = zelc::workflow::process;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Print(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%-34s median %8.2f ms  max %8.2f ms  (%zu runs)\n", what, v[v.size() / 2], v.back(), v.size());
}

// The steps of the segment in flow order, branches taken as a run with
// physical replication and no exchange takes them.
void Bodies(const wf::Object* o, std::vector<const wf::Object*>* out) {
  for (; o != nullptr && o->Spec != nullptr; o = o->Seq()) {
    if (o->SpecAs<wf::ActivitySpec>() != nullptr) out->push_back(o);
    for (const auto& b : o->Outbound) {
      if (b.Outcome == "no") Bodies(b.Ref.get(), out);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  zelc::testutil::TempDir root;
  zelc::util::file::SetRoot(root.path().string());
  std::filesystem::create_directories(root.path() / "var/log/zelc");
  auto ucp = zelc::upgrade::dataproviders::NewUpgradeContextProvider(
      zelc::upgrade::dataproviders::NewInMemoryUpgradeContextProvider());
  auto steps = std::make_shared<process::testing::RecordingSteps>(std::make_shared<process::testing::Log>());
  process::PoolBuilders pools;
  pools.Target = [steps](process::Adapters a, const process::Provider& p) { return process::targetObjects(p, a, *steps); };
  pools.TargetCancel = [steps](process::Adapters a, const process::Provider& p) {
    return process::targetCancelObjects(p, a, *steps);
  };
  upgrade::ControllerConfig config{.Pools = pools, .Guest = {}, .LogDir = "/var/log/zelc", .Store = nullptr};
  auto c = upgrade::createController(zelc::Context(), ucp, std::move(config));
  if (!c) {
    std::fprintf(stderr, "controller: %s\n", c.error().Text().c_str());
    return 1;
  }
  (*c)->SSH()->Stop();
  auto bound = [&] {
    return zelc::workflow::engine::WithExecCtx(
        zelc::Context(), zelc::workflow::engine::ExecuteContext{.Engine = (*c)->Base()->Engine, .State = {}, .Event = {}});
  };
  const auto& pool = (*c)->Base()->Process.Pool(process::kPoolTarget);
  std::vector<const wf::Object*> bodies;
  Bodies(pool.Labels.at("PHASE:TargetSwitchover")->Seq(), &bodies);

  std::vector<double> engine, direct;
  for (int i = 0; i < runs; ++i) {
    std::string id = "bench-" + std::to_string(i);
    if (!(*c)->ResetEngine(zelc::Context(), id) ||
        !(*c)->Base()->SendEvent(zelc::Context(), {.Op = "connect", .Peer = "", .Pool = "target",
                                                   .Label = "WaitSourceUnreachable", .Error = {}, .State = {}})) {
      std::fprintf(stderr, "set-up of run %d failed\n", i);
      return 1;
    }
    (void)zelc::zor::internal::cfg::ParamNetSwap.Store(bound(), "yes-not");
    (void)zelc::zor::internal::cfg::DbReplLogicalReplicationEnabled.Store(bound(), "no");
    auto t0 = Clock::now();
    auto s = (*c)->Execute(zelc::Context(), "", "PHASE:TargetSwitchover");
    auto t1 = Clock::now();
    if (!s) {
      std::fprintf(stderr, "run %d: %s\n", i, s.error().Text().c_str());
      return 1;
    }
    engine.push_back(Ms(t1 - t0));
    auto ctx = bound();
    auto d0 = Clock::now();
    for (const auto* o : bodies) (void)o->SpecAs<wf::ActivitySpec>()->Execute.Call(ctx);
    direct.push_back(Ms(Clock::now() - d0));
  }
  std::printf("%zu steps in the segment's path\n", bodies.size());
  Print("PHASE:TargetSwitchover (engine)", engine);
  Print("same step bodies, called directly", direct);
  c->reset();
  zelc::util::file::SetRoot("");
  return 0;
}
