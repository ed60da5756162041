// The source pool against the target pool: two upgrade controllers as the
// two appliances run them, each with its own engine, state store and upgrade
// context, every step but the peer requests recording, their events carried
// between them by loopback carriers.
#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/component/network/config/interface.h"
#include "server/localization/localization_testing.h"
#include "server/util/file/file.h"
#include "server/upgrade/dataproviders/upgrade_context_provider.h"
#include "server/workflow/controller/controller.h"
#include "server/workflow/engine/engine.h"
#include "server/workflow/state/db/db.h"
#include "server/zor/internal/cfg/catalogue.h"
#include "server/zor/upgrade/controller.h"
#include "server/zor/upgrade/process/pools.h"
#include "server/zor/upgrade/process/target_pools.h"
#include "server/zor/upgrade/process/testing/golden_testing.h"
#include "server/zor/upgrade/process/testing/recording.h"
#include "server/zor/upgrade/process/testing/stub_peer.h"
#include "tests/fakes/namespaces.h"
#include "tests/fakes/sshd.h"
#include "tests/testutil/testutil.h"

namespace zelc::zor::upgrade::process {
namespace {

namespace cfg = internal::cfg;
namespace engine = workflow::engine;
namespace wc = workflow::controller;
namespace dp = zelc::upgrade::dataproviders;

// One appliance: its controller over recording steps whose names the shared
// log tags with the appliance.
struct Appliance {
  std::shared_ptr<dp::UpgradeContextProvider> ucp;
  std::shared_ptr<testing::RecordingSteps> steps;
  std::shared_ptr<Controller> c;
  wc::Transport in;

  Context Bound() const {
    return engine::WithExecCtx(Context(), engine::ExecuteContext{.Engine = c->Base()->Engine, .State = {}, .Event = {}});
  }
  Status Run(const std::string& label) {
    Status s = c->Execute(Context(), "", label);
    if (!s) ADD_FAILURE() << label << ": " << s.error().Text();
    return s;
  }
  // The inner step of a wrapping step (the peer request of the exchange's
  // start and end), run as the real wrapper runs it: the end asks again
  // until the peer's answer acknowledges the exchange.
  testing::Body Inner(const std::string& step) const {
    wf::ObjectPtr inner;
    for (const auto& r : steps->Requests()) {
      if (r.Step() != step || r.Inputs.empty()) continue;
      if (const auto* list = std::any_cast<std::vector<wf::ObjectPtr>>(&r.Inputs[0]); list && !list->empty()) {
        inner = list->front();
      } else if (const auto* one = std::any_cast<wf::ObjectPtr>(&r.Inputs[0])) {
        inner = *one;
      }
    }
    if (!inner) ADD_FAILURE() << "no inner step of " << step;
    const bool untilAcked = step == "netSwap.Complete";
    return [inner, untilAcked](const Context& ctx) -> wf::ExecResult {
      if (!inner) return {"", Error("no inner step")};
      auto until = std::chrono::steady_clock::now() + testing::kEventTimeout;
      for (;;) {
        wf::ExecResult r = inner->SpecAs<wf::ActivitySpec>()->Execute.Call(ctx);
        if (r.Err || !untilAcked || cfg::NetSwapComplete.Load(ctx).value_or("") == "yes") return r;
        if (std::chrono::steady_clock::now() > until) return {"", Error("never acknowledged")};
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    };
  }
};

class PairRun : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    ASSERT_TRUE(loc_.status.has_value());
    if (!Prepare()) GTEST_SKIP() << "no sshd in network namespaces";
    log_ = std::make_shared<testing::Log>();
    auto log = log_;
    SetCancelHook([log](const Context&) {
      log->Add("source: orchestrator: Cancel");
      return Ok();
    });
    SetTargetSwitchoverHook([log](const Context&) {
      log->Add("target: orchestrator: TargetSwitchover");
      return Ok();
    });
    source_.steps = std::make_shared<testing::RecordingSteps>(log_, "source: ");
    target_.steps = std::make_shared<testing::RecordingSteps>(log_, "target: ");
    swap_.Install(*source_.steps);
    // A fresh source: no base backup runs yet, so the target takes one.
    source_.steps->On("dbRepl.IsBackupRunning", testing::Outcome("no"));
    PoolBuilders s, t;
    auto ss = source_.steps, ts = target_.steps;
    s.Source = [ss](Adapters a, const Provider& p) { return sourceObjects(p, a, *ss); };
    s.SourceCancel = [ss](Adapters a, const Provider& p) { return sourceCancelObjects(p, a, *ss); };
    t.Target = [ts](Adapters a, const Provider& p) { return targetObjects(p, a, *ts); };
    t.TargetCancel = [ts](Adapters a, const Provider& p) { return targetCancelObjects(p, a, *ts); };
    // The target first: its receiver is the one this process runs.
    Make(&target_, std::move(t), "target");
    if (!ViaSsh()) target_.c->SSH()->Stop();
    {
      // The source's engine, and so its steps and their ssh, in its own
      // namespace when there is one.
      std::unique_ptr<fakes::ThreadIn> in;
      if (SourceNamespace() != nullptr) in = std::make_unique<fakes::ThreadIn>(*SourceNamespace());
      Make(&source_, std::move(s), "source");
    }
    ASSERT_TRUE(source_.c && target_.c);
    source_.c->SSH()->Stop();
    // The target's SSH transport holds the receiver: kept while its
    // requests go by the carrier.
    keptSsh_ = target_.c->Base()->ExecuteTransport;
    Carry(&target_, &source_);
    if (ViaSsh()) {
      // Only the connect goes by the (faked) guest channel.
      target_.in = wc::Transport{target_.c->Base().get(), nullptr, nullptr};
      source_.c->Base()->ConnectTransport = std::make_shared<wc::Transport>(wc::Transport{
          source_.c->Base().get(), std::make_shared<testing::LoopCarrier>(&target_.in), nullptr});
    } else {
      Carry(&source_, &target_);
    }
    // The exchange's start and end send their peer requests.
    target_.steps->On("netSwap.Start", target_.Inner("netSwap.Start"));
    target_.steps->On("netSwap.Complete", target_.Inner("netSwap.Complete"));
  }
  void TearDown() override {
    SetCancelHook(nullptr);
    SetTargetSwitchoverHook(nullptr);
    source_.c.reset();
    target_.c.reset();
    keptSsh_.reset();
    RootedTest::TearDown();
  }
  void Make(Appliance* a, PoolBuilders pools, const std::string& name) {
    a->ucp = dp::NewUpgradeContextProvider(dp::NewInMemoryUpgradeContextProvider());
    ControllerConfig config{.Pools = std::move(pools), .Guest = {}, .LogDir = Real("/var/log/" + name),
                            .Store = workflow::state::db::NewFileStore({"/storage/" + name + "/db", 3, true})};
    auto c = createController(Context(), a->ucp, std::move(config));
    ASSERT_TRUE(c) << c.error().Text();
    a->c = *c;
  }
  // Called before the controllers are made; false skips the test.
  virtual bool Prepare() { return true; }
  virtual bool ViaSsh() const { return false; }
  virtual const fakes::NetNamespace* SourceNamespace() const { return nullptr; }
  // from's transports carry its events to to's controller.
  static void Carry(Appliance* from, Appliance* to) {
    to->in = wc::Transport{to->c->Base().get(), nullptr, nullptr};
    auto carrier = std::make_shared<testing::LoopCarrier>(&to->in);
    auto& base = *from->c->Base();
    base.ConnectTransport = base.ExecuteTransport =
        std::make_shared<wc::Transport>(wc::Transport{&base, carrier, nullptr});
  }

  // The source's states up to its hand-over, as its state executors run
  // them; the two waits of the switchover side by side.
  void SourceUntilTransfer(const std::string& id, const std::string& netSwap) {
    ASSERT_TRUE(source_.c->ResetEngine(Context(), id));
    ASSERT_TRUE(source_.c->Base()->SendEvent(
        Context(), {.Op = "connect", .Peer = "", .Pool = "source", .Label = "PHASE:Initialize", .Error = {}, .State = {}}));
    ASSERT_TRUE(cfg::ParamNetSwap.Store(source_.Bound(), netSwap));
    if (!targetAddress_.empty()) {
      auto a = component::network::config::ParseCIDR(targetAddress_ + "/32");
      ASSERT_TRUE(a);
      ASSERT_TRUE(cfg::NetAddress.For("target").Store(source_.Bound(), *a));
    }
    for (const char* label : {"PHASE:Precheck", "PHASE:DownloadOva", "PHASE:Stage", "PHASE:Expand",
                              "PHASE:FileReplication", "PHASE:DbReplication", "PHASE:SourceSwitchover",
                              "StopServicesBeforeSwitchover"}) {
      ASSERT_TRUE(source_.Run(label));
    }
    Status files = Ok();
    std::thread t([&] { files = source_.c->Execute(Context(), "", "FileReplicationComplete"); });
    Status db = source_.c->Execute(Context(), "", "DbReplicationWait");
    t.join();
    ASSERT_TRUE(db) << db.error().Text();
    ASSERT_TRUE(files) << files.error().Text();
  }
  // The steps one appliance ran, in order, without its tag.
  std::vector<std::string> Of(const std::string& who) const {
    std::vector<std::string> out;
    const std::string tag = who + ": ";
    for (const auto& n : log_->Names()) {
      if (n.starts_with(tag)) out.push_back(n.substr(tag.size()));
    }
    return out;
  }
  // Whether the names come in this order (others between them).
  static bool InOrder(const std::vector<std::string>& names, const std::vector<std::string>& want,
                      std::string* missing) {
    auto at = names.begin();
    for (const auto& w : want) {
      at = std::find(at, names.end(), w);
      if (at == names.end()) {
        *missing = w;
        return false;
      }
      ++at;
    }
    return true;
  }
  std::string PoolOf(const Appliance& a) const { return a.c->Base()->Engine->State().PoolName; }

  static localization::testing::Bundles Texts() { return localization::testing::FourLocales(); }
  localization::testing::Localized loc_{Texts()};
  std::shared_ptr<testing::Log> log_;
  testing::FakeSwap swap_;
  Appliance source_, target_;
  std::string targetAddress_;  // set: the source reaches the target there by SSH
  std::shared_ptr<wc::Transport> keptSsh_;
};

// A whole upgrade in both forms of the hand-over: the source's states
// start the target's staging, replication and switchover segments, the
// target's own states finish it; with the exchange the two swap their
// identities through "NetConfig" and its acknowledgement, without it the
// target waits for the source to go away.
TEST_F(PairRun, StageToPostUpgradeInBothExchangeForms) {
  for (std::string netSwap : {"no", "yes"}) {
    SCOPED_TRACE("Param:NetSwap " + netSwap);
    log_->Clear();
    SourceUntilTransfer("u-" + netSwap, netSwap);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(source_.Run("Transfer"));
    EXPECT_EQ(PoolOf(target_), "target");
    for (const char* label : {"WaitSourceUnreachable", "PHASE:TargetSwitchover", "PHASE:Contract",
                              "PHASE:PostUpgrade"}) {
      ASSERT_TRUE(target_.Run(label));
    }
    std::string missing;
    const auto target = Of("target");
    // Every segment the source starts on the target, then the target's own
    // states, each by a step of its own.
    EXPECT_TRUE(InOrder(target,
                        {"ssh.GenerateUpgradeKey(target)",              // Stage(ConnectTarget)
                         "applianceManagement.SetUpgradeInProgress",    // Stage(SetupTarget)
                         "dbRepl.Backup",                               // DbReplication(Backup)
                         "service.PreStart(target)",                    // PreStart
                         "quarnauth.SetZELCSessions(source)",           // SourceSwitchover(SessionPreservation)
                         "os.GetFirewall(target)",                      // SourceSwitchover(SyncConfig)
                         "orchestrator: TargetSwitchover",              // SourceSwitchover(Transfer)
                         "dbRepl.PromoteStandby(source)",               // TargetSwitchover
                         "quarnauth.EnableAuthorization",
                         "patchRunner.Run(contract)",                   // Contract
                         "patchRunner.Run(onsuccess)", "telemetry.Send"},  // PostUpgrade
                        &missing))
        << missing << "\n" << testing::Lines(target);
    EXPECT_EQ(target.back(), "telemetry.Send");
    const bool waited = std::find(target.begin(), target.end(), "os.WaitHostUnreachable(source,300)") != target.end();
    EXPECT_EQ(waited, netSwap == "no") << "the wait only without the exchange";
    if (netSwap == "yes") {
      // The exchange: the source's half answers the target's requests.
      const auto source = Of("source");
      EXPECT_TRUE(InOrder(source, {"netSwap.Start", "netSwap.Complete", "netSwap.WaitAck"}, &missing))
          << missing << "\n" << testing::Lines(source);
      EXPECT_EQ(*cfg::NetRevert.For("target").Load(target_.Bound()), "yes");
    }
  }
}

// The target's switchover fails before the identities were exchanged: its
// cancel pool asks the source, which still answers at its own address, to
// cancel, and ends with authorization enabled again.
TEST_F(PairRun, ACancelFromTheTargetCancelsTheSource) {
  SourceUntilTransfer("u-cancel", "yes");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(source_.Run("Transfer"));
  target_.steps->On("zor.InitializeService", testing::Failure());
  ASSERT_TRUE(target_.Run("WaitSourceUnreachable"));
  EXPECT_FALSE(target_.c->Execute(Context(), "", "PHASE:TargetSwitchover"));
  log_->Clear();
  ASSERT_TRUE(target_.c->ExecuteCancel(Context()));
  EXPECT_EQ(PoolOf(target_), kPoolTargetCancel);
  ASSERT_TRUE(log_->WaitFor("source: orchestrator: Cancel")) << testing::Lines(log_->Names());
  EXPECT_EQ(PoolOf(source_), kPoolSourceCancel);
  const auto target = Of("target");
  ASSERT_FALSE(target.empty());
  EXPECT_EQ(target.back(), "quarnauth.EnableAuthorization");
  EXPECT_EQ(std::count(target.begin(), target.end(), "net.RestoreInterfaces(target,disable)"), 0)
      << "nothing was exchanged";
}

// The same two appliances in two network namespaces joined by a veth pair:
// the source's requests travel by its SSH transport (its upgrade key, the
// target's pinned host key) to an sshd in the target's namespace, whose
// peer script hands them to the target's receiver. The connect and the
// target's requests keep the loopback carrier: the guest channel is faked.
class PairOverSsh : public PairRun {
 protected:
  static constexpr const char* kTarget = "192.0.2.20";
  static void SetUpTestSuite() {
    a_ = fakes::NetNamespace::New().release();
    b_ = fakes::NetNamespace::New().release();
    if (a_ == nullptr || b_ == nullptr || !fakes::AddVeth(*a_, "eth0", *b_, "eth0")) return;
    if (a_->Run("ip address add 198.51.100.1/24 dev eth0 && ip route add 192.0.2.20/32 via 198.51.100.2") != 0 ||
        b_->Run("ip address add 198.51.100.2/24 dev eth0") != 0) {
      return;
    }
    sshd_ = fakes::SshTarget::Start(*b_, kTarget).release();
    ready_ = sshd_ != nullptr;
  }
  static void TearDownTestSuite() {
    delete sshd_;
    delete a_;
    delete b_;
    sshd_ = nullptr;
    a_ = b_ = nullptr;
    ready_ = false;
  }
  bool Prepare() override {
    if (!ready_) return false;
    namespace fs = std::filesystem;
    const std::string root = sshd_->Root();
    util::file::SetRoot(root);
    const std::string dir = root + kSSHDir;
    fs::create_directories(dir);
    fs::copy_file(sshd_->KeyFile(), dir + "/" + kSSHUpgradeKey, fs::copy_options::overwrite_existing);
    fs::permissions(dir + "/" + kSSHUpgradeKey, fs::perms::owner_read | fs::perms::owner_write);
    fs::copy_file(sshd_->KnownHosts(), dir + "/" + kSSHKnownHosts, fs::copy_options::overwrite_existing);
    const char* src = std::getenv("ZELC_SOURCE_DIR");
    const std::string script = std::string(src && *src ? src : "../../../..") +
                               "/server/zor/upgrade/transport/testdata/send_event.sh";
    fs::path peer = root + transport::kPeerScript;
    fs::create_directories(peer.parent_path());
    fs::copy_file(script, peer, fs::copy_options::overwrite_existing);
    fs::permissions(peer, fs::perms(0755));
    fs::create_directories(root + "/var/run/tarvik-zelc");
    std::ofstream(root + "/var/run/tarvik-zelc/zelc.pid") << ::getpid() << "\n";
    targetAddress_ = kTarget;
    return true;
  }
  bool ViaSsh() const override { return true; }
  const fakes::NetNamespace* SourceNamespace() const override { return a_; }

  static inline fakes::NetNamespace* a_ = nullptr;
  static inline fakes::NetNamespace* b_ = nullptr;
  static inline fakes::SshTarget* sshd_ = nullptr;
  static inline bool ready_ = false;
};

TEST_F(PairOverSsh, StageToPostUpgradeInBothExchangeForms) {
  for (std::string netSwap : {"no", "yes"}) {
    SCOPED_TRACE("Param:NetSwap " + netSwap);
    log_->Clear();
    SourceUntilTransfer("u-ssh-" + netSwap, netSwap);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(source_.Run("Transfer"));
    for (const char* label : {"WaitSourceUnreachable", "PHASE:TargetSwitchover", "PHASE:Contract", "PHASE:PostUpgrade"}) {
      ASSERT_TRUE(target_.Run(label));
    }
    std::string missing;
    const auto target = Of("target");
    EXPECT_TRUE(InOrder(target,
                        {"applianceManagement.SetUpgradeInProgress", "dbRepl.Backup", "service.PreStart(target)",
                         "quarnauth.SetZELCSessions(source)", "os.GetFirewall(target)",
                         "orchestrator: TargetSwitchover", "quarnauth.EnableAuthorization", "telemetry.Send"},
                        &missing))
        << missing << "\n" << testing::Lines(target);
    const bool waited = std::find(target.begin(), target.end(), "os.WaitHostUnreachable(source,300)") != target.end();
    EXPECT_EQ(waited, netSwap == "no");
    if (netSwap == "yes") { EXPECT_EQ(*cfg::NetRevert.For("target").Load(target_.Bound()), "yes"); }
  }
  EXPECT_NE(sshd_->Log().find("Accepted publickey"), std::string::npos) << "the requests went by SSH";
}

}  // namespace
}  // namespace zelc::zor::upgrade::process
