#include "server/zor/upgrade/process/testing/stub_peer.h"

#include "server/workflow/engine/testing.h"
#include "server/workflow/process/pool_builder.h"

namespace zelc::zor::upgrade::process::testing {

namespace wc = workflow::controller;
namespace engine = workflow::engine;

std::vector<StubLabel> TargetLabels() {
  return {{"PHASE:Stage(ConnectTarget)", false},
          {"PHASE:Stage(UpgradeDatabase)", false},
          {"PHASE:Stage(SetupTarget)", false},
          {"PHASE:DbReplication(Backup)", true},
          {"PHASE:DbReplication(Logical.Promote)", false},
          {"PHASE:DbReplication(Logical)", true},
          {"PreStart", false},
          {"PHASE:SourceSwitchover(SessionPreservation)", false},
          {"PHASE:SourceSwitchover(SyncConfig)", false},
          {"PHASE:SourceSwitchover(Transfer)", false}};
}

std::string Suffixed(const std::string& label, const std::string& suffix) {
  if (!label.empty() && label.back() == ')') return label.substr(0, label.size() - 1) + suffix + ")";
  return label + suffix;
}

Result<std::string> LoopCarrier::SendRequest(const Context& ctx, const std::string&, const std::string& payload) {
  return to_->Receive(ctx, payload);
}

StubPeer::StubPeer(std::string pool, std::vector<StubLabel> labels, std::shared_ptr<Log> log)
    : StubPeer(pool, std::vector<StubPool>{{pool, std::move(labels)}}, std::move(log)) {}

StubPeer::StubPeer(std::string name, std::vector<StubPool> pools, std::shared_ptr<Log> log)
    : steps_(std::make_shared<RecordingSteps>(std::move(log), name + ": ")),
      controller_(std::make_shared<wc::Controller>()) {
  process_.Name = "ZOR";
  for (const auto& p : pools) {
    std::vector<wf::ObjectPtr> objects;
    for (const auto& l : p.Labels) {
      objects.push_back(l.Async ? adapter_.EntryAsync(l.Label) : adapter_.Entry(l.Label));
      auto step = steps_->Make({"stub", "", {l.Label}, {}});
      if (l.Async) {
        step->When("failed", wf::Label(Suffixed(l.Label, ".Failed")), wf::End());
        objects.push_back(step);
        objects.push_back(wf::Label(Suffixed(l.Label, ".Completed")));
      } else {
        objects.push_back(step);
      }
      objects.push_back(wf::End());
    }
    auto built = wf::CreatePool(p.Pool, std::move(objects));
    if (built) process_.Pools.push_back(*built);
  }

  adapter_.EventSender = controller_.get();
  auto store = std::make_shared<engine::testing::MemStore>();
  engine_ = engine::CreateEngine(process_, store, workflow::state::db::Fresh(""));
  controller_->Process = process_;
  controller_->Engine = engine_;
  wc::Controller* ctl = controller_.get();
  engine_->Listeners().Add(".processEvent", [ctl](const Context& ctx) { ctl->ProcessEventComplete(ctx); });
  engine_->SetOptions(true, [ctl](const Context&, const wf::Object& o, const std::string& out, const Error& err) {
    ctl->ProcessEventError(o, err);
    return wf::ExecResult{out, err};
  });
  in_ = wc::Transport{controller_.get(), nullptr, nullptr};
}

StubPeer::~StubPeer() {
  engine_->Listeners().Remove(".processEvent");
  engine::testing::Stop(engine_);
}

void StubPeer::Connect(wc::Controller& other) {
  auto toStub = std::make_shared<LoopCarrier>(&in_);
  other.ConnectTransport = other.ExecuteTransport = std::make_shared<wc::Transport>(wc::Transport{&other, toStub, nullptr});
  back_ = wc::Transport{&other, nullptr, nullptr};
  auto toOther = std::make_shared<LoopCarrier>(&back_);
  controller_->ConnectTransport = controller_->ExecuteTransport =
      std::make_shared<wc::Transport>(wc::Transport{controller_.get(), toOther, nullptr});
}

}  // namespace zelc::zor::upgrade::process::testing
