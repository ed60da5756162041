#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <memory>
#include <string>
#include <vector>

#include "server/workflow/controller/controller.h"
#include "server/workflow/process/options.h"
#include "server/workflow/process/pool_builder.h"
#include "server/zor/upgrade/process/appliance_steps.h"
#include "server/zor/upgrade/process/pools.h"
#include "server/zor/upgrade/process/replication_steps.h"
#include "server/zor/upgrade/process/target_pools.h"
#include "server/zor/upgrade/process/testing/golden_testing.h"
#include "server/zor/upgrade/process/testing/recording.h"
#include "server/zor/upgrade/process/testing/stub_peer.h"

namespace zelc::zor::upgrade::process {
namespace {

using testing::ExpectGolden;
using testing::Lines;

std::string Spans(const wf::Object& o, const char* key) {
  std::string out;
  std::any v = o.Property(key);
  if (const auto* l = std::any_cast<std::vector<wf::SpanDef>>(&v)) {
    for (const auto& s : *l) out += (out.empty() ? "" : "; ") + (s.Parent.empty() ? s.Name : s.Parent + "/" + s.Name);
  }
  return out;
}

// One line per object, in flow order, with the options the pool gave it.
void Detailed(const wf::Object* head, int depth, std::vector<std::string>* out) {
  for (const wf::Object* o = head; o != nullptr; o = o->Seq()) {
    std::string line = std::string(2 * depth, ' ') + wf::String(o);
    std::vector<std::string> opts;
    if (!o->StringProperty(wf::kPropNextOnErrorIgnore).empty()) opts.push_back("ignore");
    if (o->Property(kPropErrorToNotification).has_value()) opts.push_back("warning");
    if (o->Property(kPropErrorHandler).has_value()) opts.push_back("translate");
    std::string onError = o->StringProperty(wf::kPropNextOnError);
    if (!onError.empty()) opts.push_back("onError=" + onError);
    if (o->RetryOnError != 0) opts.push_back("retry=" + std::to_string(o->RetryOnError));
    if (auto p = o->GetProgress()) opts.push_back("progress=" + std::to_string(p->Progress) + " " + p->Message);
    if (auto p = o->GetProgressOnExit()) opts.push_back("progressOnExit=" + std::to_string(p->Progress) + " " + p->Message);
    if (auto s = Spans(*o, wf::kPropSpanStart); !s.empty()) opts.push_back("begin=" + s);
    if (auto s = Spans(*o, wf::kPropSpanEnd); !s.empty()) opts.push_back("end=" + s);
    std::string bp = o->StringProperty(workflow::controller::kPropBreakpoint);
    if (!bp.empty()) opts.push_back("breakpoint=" + bp);
    std::any keys = o->Property(workflow::controller::kPropProcessEventEnv);
    if (const auto* k = std::any_cast<std::vector<std::string>>(&keys)) {
      for (const auto& key : *k) opts.push_back("returns=" + key);
    }
    std::string entry = o->StringProperty(workflow::controller::kPropProcessEvent);
    if (entry == "entryAsync") opts.push_back("async");
    for (const auto& opt : opts) line += " {" + opt + "}";
    out->push_back(line);
    for (const auto& b : o->Outbound) {
      out->push_back(std::string(2 * depth + 1, ' ') + "when \"" + b.Outcome + "\":");
      Detailed(b.Ref.get(), depth + 1, out);
    }
  }
}

std::vector<std::string> Detailed(const wf::Pool& p) {
  std::vector<std::string> lines;
  Detailed(p.Head.get(), 0, &lines);
  return lines;
}

std::size_t TargetTopLevel(const wf::Pool& p) {
  std::size_t n = 0;
  for (const wf::Object* o = p.Head.get(); o != nullptr; o = o->Seq()) ++n;
  return n;
}

// Both pools over recording steps: the golden lists hold every step's
// name, ID, tags and options, which executions persist.
TEST(TargetPoolShape, GoldenStepNamesIDsTagsAndOptions) {
  auto steps = std::make_shared<testing::RecordingSteps>(std::make_shared<testing::Log>());
  Adapters a = CreateAdapters(nullptr);
  EXPECT_EQ(targetObjects(nullptr, a, *steps).size(), 169u);
  auto target = poolTarget(nullptr, a, *steps);
  ASSERT_TRUE(target) << target.error().Text();
  EXPECT_EQ(TargetTopLevel(*target), 169u) << "the pool ends at its own end marker: the builder adds none";
  ExpectGolden("target_pool.golden", Lines(Detailed(*target)));
  auto cancel = poolTargetCancel(nullptr, a, *steps);
  ASSERT_TRUE(cancel) << cancel.error().Text();
  ExpectGolden("target_cancel_pool.golden", Lines(Detailed(*cancel)));

  for (const char* l : {"PHASE:Stage(ConnectTarget)", "PHASE:Stage(UpgradeDatabase)", "PHASE:Stage(SetupTarget)",
                        "PHASE:DbReplication(Backup)", "PHASE:DbReplication(Logical.Promote)",
                        "PHASE:DbReplication(Logical)", "PreStart", "PHASE:SourceSwitchover(SessionPreservation)",
                        "PHASE:SourceSwitchover(SyncConfig)", "PHASE:SourceSwitchover(Transfer)",
                        "WaitSourceUnreachable", "PHASE:TargetSwitchover", "PHASE:Contract", "PHASE:PostUpgrade",
                        "Breakpoint(BeforeNetConfig)", "Breakpoint(AfterNetConfig)", "PHASE:Contract(Done)"}) {
    EXPECT_TRUE(target->Labels.count(l)) << l;
  }
  // What the source's watchers and the revert routes look for.
  for (const char* t : {"PHASE:DbReplication(Backup.Completed)", "PHASE:DbReplication(Backup.Failed)",
                        "PHASE:DbReplication(Logical.Completed)", "PHASE:DbReplication(Logical.Failed)",
                        "NetConfig.Failed", "REVERT netSwap.Complete", "REVERT ssh.SetKnownHosts",
                        "REVERT ssh.SetHostKeys", "REVERT ntp.SetNTP", "REVERT net.SetHostName", "REVERT net.SetDNS",
                        "REVERT net.SetInterfacesLegacy"}) {
    EXPECT_TRUE(target->Tags.count(t)) << t;
  }
  // The labels the source pool starts here are the ones the stub target of
  // the source's tests serves.
  for (const auto& l : testing::TargetLabels()) EXPECT_TRUE(target->Labels.count(l.Label)) << l.Label;
  EXPECT_TRUE(cancel->Labels.count("PHASE:Cancel"));
}

// The real adapters make their steps; the pools keep their shape.
TEST(TargetPoolShape, AdapterStepsKeepTheShape) {
  auto recording = std::make_shared<testing::RecordingSteps>(std::make_shared<testing::Log>());
  Adapters a = CreateAdapters(nullptr);
  ApplianceSteps appliance(a, *recording);
  ReplicationSteps local(a, nullptr, appliance);
  for (auto* build : {&poolTarget, &poolTargetCancel}) {
    auto mine = (*build)(nullptr, a, local);
    auto fake = (*build)(nullptr, a, *recording);
    ASSERT_TRUE(mine) << mine.error().Text();
    ASSERT_TRUE(fake);
    auto m = Detailed(*mine), f = Detailed(*fake);
    ASSERT_EQ(m.size(), f.size());
    auto bare = [](const std::string& line) { return line.substr(0, line.find('(')); };
    for (std::size_t i = 0; i < m.size(); ++i) EXPECT_EQ(bare(m[i]), bare(f[i])) << i;
  }
}

// A pool the builder finds inconsistent (a tag twice, an error route to a
// tag nobody carries) fails the assembly instead of being used as built.
TEST(TargetPoolShape, AnInconsistentTargetPoolFailsTheAssembly) {
  Adapters a = CreateAdapters(nullptr);
  auto steps = std::make_shared<testing::RecordingSteps>(std::make_shared<testing::Log>());
  const std::vector<std::pair<std::string, std::function<void(std::vector<wf::ObjectPtr>&)>>> cases{
      {"a tag twice", [](std::vector<wf::ObjectPtr>& o) { o.insert(o.end() - 1, wf::Label("PreStart")); }},
      {"an error route to nowhere",
       [](std::vector<wf::ObjectPtr>& o) {
         o.insert(o.end() - 1, wf::Activity([](const Context&) { return wf::ExecResult{}; }, "x")->With(wf::OnError("REVERT nothing")));
       }},
  };
  for (const auto& [name, spoil] : cases) {
    SCOPED_TRACE(name);
    PoolBuilders b = UpgradePools(steps);
    b.Target = [steps, spoil](Adapters ad, const Provider& ucp) {
      auto o = targetObjects(ucp, ad, *steps);
      spoil(o);
      return o;
    };
    auto p = CreateProcess(nullptr, a, b);
    ASSERT_FALSE(p);
    EXPECT_NE(p.error().Text().find("pool target"), std::string::npos) << p.error().Text();
  }
  auto whole = CreateProcess(nullptr, a, UpgradePools(steps));
  ASSERT_TRUE(whole) << whole.error().Text();
  EXPECT_EQ(whole->Pool(kPoolTarget).Name, kPoolTarget);
  EXPECT_EQ(whole->Pool(kPoolTargetCancel).Name, kPoolTargetCancel);
}

}  // namespace
}  // namespace zelc::zor::upgrade::process
