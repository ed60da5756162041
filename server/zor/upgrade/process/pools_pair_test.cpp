// The source pool against the target pool: two upgrade controllers as the
// two appliances run them, each with its own engine, state store and upgrade
// context, every step but the peer requests recording, their events carried
// between them by loopback carriers, or by SSH between two processes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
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
    if (TargetHere()) {
      Make(&target_, std::move(t), "target");
      if (!ViaSsh()) target_.c->SSH()->Stop();
      if (!SourceHere()) {
        ASSERT_TRUE(target_.c);
        ExchangeWrappers();
        return;
      }
    }
    {
      // The source's engine, and so its steps and their ssh, in its own
      // namespace when there is one.
      std::unique_ptr<fakes::ThreadIn> in;
      if (SourceNamespace() != nullptr) in = std::make_unique<fakes::ThreadIn>(*SourceNamespace());
      Make(&source_, std::move(s), "source");
    }
    ASSERT_TRUE(source_.c);
    if (!TargetHere()) {
      // Every event either way by SSH, the connect too: the guest channel
      // is faked by the source's SSH transport.
      source_.c->Base()->ConnectTransport = source_.c->Base()->ExecuteTransport;
      StartTarget();
      return;
    }
    ASSERT_TRUE(target_.c);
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
    ExchangeWrappers();
  }
  // The exchange's start and end send their peer requests.
  void ExchangeWrappers() {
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
  // Which appliances this process runs; the other one, if any, runs in a
  // process of its own that StartTarget starts.
  virtual bool TargetHere() const { return true; }
  virtual bool SourceHere() const { return true; }
  virtual void StartTarget() {}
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
  // them; the context's copy beside the stop and the two waits of the
  // switchover, those two side by side.
  void SourceUntilTransfer(const std::string& id, const std::string& netSwap) {
    ASSERT_TRUE(source_.c->ResetEngine(Context(), id));
    ASSERT_TRUE(source_.c->Base()->SendEvent(
        Context(), {.Op = "connect", .Peer = "", .Pool = "source", .Label = "PHASE:Initialize", .Error = {}, .State = {}}));
    ASSERT_TRUE(cfg::ParamNetSwap.Store(source_.Bound(), netSwap));
    for (const auto& [peer, address] : {std::pair{"target", targetAddress_}, std::pair{"source", sourceAddress_}}) {
      if (address.empty()) continue;
      auto a = component::network::config::ParseCIDR(address + "/32");
      ASSERT_TRUE(a);
      ASSERT_TRUE(cfg::NetAddress.For(peer).Store(source_.Bound(), *a));
    }
    for (const char* label : {"PHASE:Precheck", "PHASE:DownloadOva", "PHASE:Stage", "PHASE:Expand",
                              "PHASE:FileReplication", "PHASE:DbReplication", "PHASE:SourceSwitchover"}) {
      ASSERT_TRUE(source_.Run(label));
    }
    Status files = Ok(), copy = Ok(), db = Ok();
    std::thread c([&] { copy = source_.c->Execute(Context(), "", "Transfer.Context"); });
    if (Status stop = source_.Run("StopServicesBeforeSwitchover"); stop) {
      std::thread t([&] { files = source_.c->Execute(Context(), "", "FileReplicationComplete"); });
      db = source_.c->Execute(Context(), "", "DbReplicationWait");
      t.join();
    }
    c.join();
    if (HasFailure()) return;
    ASSERT_TRUE(db) << db.error().Text();
    ASSERT_TRUE(files) << files.error().Text();
    ASSERT_TRUE(copy) << copy.error().Text();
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
  std::string sourceAddress_;  // set: the target reaches the source there by SSH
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

// The target appliance in a process of its own: this test binary again,
// started in the target's namespace to run only the target's side
// (PairOverSsh.DISABLED_TargetAppliance), told what to do one line at a
// time on its standard input and answering one line on descriptor 3.
class TargetProcess {
 public:
  static constexpr const char* kRootVariable = "ZELC_PAIR_TARGET_ROOT";

  TargetProcess(const fakes::NetNamespace& ns, const std::string& root) {
    std::array<int, 2> in{-1, -1}, out{-1, -1};
    if (::pipe2(in.data(), O_CLOEXEC) != 0 || ::pipe2(out.data(), O_CLOEXEC) != 0) return;
    std::error_code ec;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    std::vector<std::string> args{"nsenter", "--net=" + ns.Path(), self, "--gtest_also_run_disabled_tests",
                                  "--gtest_filter=PairOverSsh.DISABLED_TargetAppliance"};
    std::vector<std::string> env{std::string(kRootVariable) + "=" + root};
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with(kRootVariable)) env.emplace_back(*e);
    }
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    for (auto& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, 2, 1);  // its test output beside ours
    posix_spawn_file_actions_adddup2(&fa, out[1], 3);
    if (!ec && ::posix_spawnp(&pid_, "nsenter", &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~TargetProcess() {
    if (pid_ > 0 && to_ >= 0) Ask("quit");
    if (pid_ > 0 && lost_) ::kill(pid_, SIGKILL);  // silent too long: it would never end
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_ && status != 0) {
      ADD_FAILURE() << "the target's process ended with status " << status;
    }
  }
  TargetProcess(const TargetProcess&) = delete;
  TargetProcess& operator=(const TargetProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  // The next line it answers ("" when it is gone or silent too long).
  std::string Answer() {
    // Silent once, lost: every later question would wait the whole bound
    // again, and a few of them outlast the test's time-out.
    if (lost_) return "(silent)";
    const auto until = std::chrono::steady_clock::now() + testing::kEventTimeout;
    for (;;) {
      if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "(silent)";
      pollfd p{from_, POLLIN, 0};
      // The source's receiver is woken by a signal here: poll is not restarted.
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) {
        lost_ = true;
        return "(silent)";
      }
      char buf[4096];
      ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) return "(gone)";
      buffered_.append(buf, static_cast<std::size_t>(n));
    }
  }
  std::string Ask(const std::string& command) {
    const std::string line = command + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
    if (command == "quit") return "";
    return Answer();
  }
  // "ok" and what follows it; a failure when it answers otherwise.
  std::string Ok(const std::string& command) {
    std::string a = Ask(command);
    if (a != "ok" && !a.starts_with("ok ")) ADD_FAILURE() << command << ": [" << a << "]";
    return a.size() > 3 ? a.substr(3) : "";
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  bool lost_ = false;
  std::string buffered_;
};

// The same two appliances in two network namespaces joined by a veth pair,
// each in a process of its own with its own root and an sshd whose root it
// is: the source's requests travel by its SSH transport (its upgrade key,
// the target's pinned host key) to the target's sshd, whose peer script
// hands them to the target's receiver, and the target's requests back the
// same way to the source's. The connect goes by SSH too: the guest channel
// is faked.
class PairOverSsh : public PairRun {
 protected:
  static constexpr const char* kTarget = "192.0.2.20";
  static constexpr const char* kSource = "192.0.2.10";
  static const char* ChildRoot() { return std::getenv(TargetProcess::kRootVariable); }

  static void SetUpTestSuite() {
    if (ChildRoot() != nullptr) return;  // the parent made all of it
    a_ = fakes::NetNamespace::New().release();
    b_ = fakes::NetNamespace::New().release();
    if (a_ == nullptr || b_ == nullptr || !fakes::AddVeth(*a_, "eth0", *b_, "eth0")) return;
    if (a_->Run("ip address add 198.51.100.1/24 dev eth0 && ip route add 192.0.2.20/32 via 198.51.100.2") != 0 ||
        b_->Run("ip address add 198.51.100.2/24 dev eth0 && ip route add 192.0.2.10/32 via 198.51.100.1") != 0) {
      return;
    }
    sshd_ = fakes::SshTarget::Start(*b_, kTarget).release();
    sourceSshd_ = fakes::SshTarget::Start(*a_, kSource).release();
    ready_ = sshd_ != nullptr && sourceSshd_ != nullptr;
  }
  static void TearDownTestSuite() {
    delete sshd_;
    delete sourceSshd_;
    delete a_;
    delete b_;
    sshd_ = sourceSshd_ = nullptr;
    a_ = b_ = nullptr;
    ready_ = false;
  }
  // One appliance's root: the key and pinned host key of its peer's sshd
  // where the controller reads them, the peer script, a fresh store, and
  // the pid its peer script signals.
  static void Furnish(const std::string& root, const fakes::SshTarget& peer, pid_t pid) {
    namespace fs = std::filesystem;
    const std::string dir = root + kSSHDir;
    fs::create_directories(dir);
    fs::copy_file(peer.KeyFile(), dir + "/" + kSSHUpgradeKey, fs::copy_options::overwrite_existing);
    fs::permissions(dir + "/" + kSSHUpgradeKey, fs::perms::owner_read | fs::perms::owner_write);
    fs::copy_file(peer.KnownHosts(), dir + "/" + kSSHKnownHosts, fs::copy_options::overwrite_existing);
    const char* src = std::getenv("ZELC_SOURCE_DIR");
    const std::string script = std::string(src && *src ? src : "../../../..") +
                               "/server/zor/upgrade/transport/testdata/send_event.sh";
    fs::path script_at = root + transport::kPeerScript;
    fs::create_directories(script_at.parent_path());
    fs::copy_file(script, script_at, fs::copy_options::overwrite_existing);
    fs::permissions(script_at, fs::perms(0755));
    fs::remove_all(root + "/storage/source");
    fs::remove_all(root + "/storage/target");
    WritePid(root, pid);
  }
  static void WritePid(const std::string& root, pid_t pid) {
    std::filesystem::create_directories(root + "/var/run/tarvik-zelc");
    std::ofstream(root + "/var/run/tarvik-zelc/zelc.pid") << pid << "\n";
  }
  bool Prepare() override {
    if (const char* root = ChildRoot()) {
      util::file::SetRoot(root);
      WritePid(root, ::getpid());
      return true;
    }
    if (!ready_) return false;
    // The child writes its own pid when it starts.
    Furnish(sshd_->Root(), *sourceSshd_, 0);
    Furnish(sourceSshd_->Root(), *sshd_, ::getpid());
    util::file::SetRoot(sourceSshd_->Root());
    loginsToTarget_ = Logins(*sshd_);
    loginsToSource_ = Logins(*sourceSshd_);
    targetAddress_ = kTarget;
    sourceAddress_ = kSource;
    return true;
  }
  bool ViaSsh() const override { return true; }
  bool TargetHere() const override { return ChildRoot() != nullptr; }
  bool SourceHere() const override { return ChildRoot() == nullptr; }
  const fakes::NetNamespace* SourceNamespace() const override { return a_; }
  void StartTarget() override {
    child_ = std::make_unique<TargetProcess>(*b_, sshd_->Root());
    ASSERT_TRUE(child_->Started());
    ASSERT_EQ(child_->Answer(), "ready");
  }
  void TearDown() override {
    child_.reset();
    PairRun::TearDown();
  }
  // The steps the target ran, in order.
  std::vector<std::string> TargetSteps() {
    std::vector<std::string> out;
    std::string all = child_->Ok("steps");
    for (std::size_t at = 0; !all.empty() && at <= all.size();) {
      std::size_t tab = all.find('\t', at);
      if (tab == std::string::npos) tab = all.size();
      out.push_back(all.substr(at, tab - at));
      at = tab + 1;
    }
    return out;
  }
  static std::size_t Logins(const fakes::SshTarget& sshd) {
    const std::string log = sshd.Log();
    std::size_t n = 0;
    for (auto at = log.find("Accepted publickey"); at != std::string::npos; at = log.find("Accepted publickey", at + 1)) ++n;
    return n;
  }
  // Both sshds let in at least one request of this test.
  void ExpectBothWentBySsh() const {
    EXPECT_GT(Logins(*sshd_), loginsToTarget_) << "to the target by SSH";
    EXPECT_GT(Logins(*sourceSshd_), loginsToSource_) << "to the source by SSH";
  }

  std::unique_ptr<TargetProcess> child_;
  std::size_t loginsToTarget_ = 0, loginsToSource_ = 0;
  static inline fakes::NetNamespace* a_ = nullptr;
  static inline fakes::NetNamespace* b_ = nullptr;
  static inline fakes::SshTarget* sshd_ = nullptr;
  static inline fakes::SshTarget* sourceSshd_ = nullptr;
  static inline bool ready_ = false;
};

// Only as the child process of the tests below: the target appliance.
TEST_F(PairOverSsh, DISABLED_TargetAppliance) {
  if (ChildRoot() == nullptr) GTEST_SKIP() << "runs only as the target's process";
  // The two pipes kept from the programs the target starts (an ssh that
  // read the commands would eat them).
  const int commands = ::fcntl(0, F_DUPFD_CLOEXEC, 10), answers = ::fcntl(3, F_DUPFD_CLOEXEC, 10);
  ASSERT_GE(commands, 0);
  ASSERT_GE(answers, 0);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  ::dup2(null, 0);
  ::close(null);
  ::close(3);
  auto answer = [answers](std::string line) {
    std::replace(line.begin(), line.end(), '\n', ' ');
    line += "\n";
    return ::write(answers, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  };
  std::string pending;
  auto next = [commands, &pending](std::string* line) {
    for (;;) {
      if (auto nl = pending.find('\n'); nl != std::string::npos) {
        *line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        return true;
      }
      char buf[512];
      const ssize_t n = ::read(commands, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      pending.append(buf, static_cast<std::size_t>(n));
    }
  };
  auto status = [](const Status& s) { return s ? std::string("ok") : "fail " + s.error().Text(); };
  // The fake network steps move no address: the other appliance answers at
  // the source's address throughout. The target names its peer "target"
  // only once the identities are exchanged, when the old source holds the
  // target's old address, so that name reaches the other appliance too.
  wc::Transport& ssh = *target_.c->Base()->ExecuteTransport;
  ssh.GetPeerAddress = [resolve = ssh.GetPeerAddress](const Context& ctx, const wc::Event& e) {
    wc::Event to = e;
    if (to.Peer == "target") to.Peer = "source";
    return resolve(ctx, to);
  };
  if (!answer("ready")) return;
  for (std::string line; next(&line);) {
    const std::size_t sp = line.find(' ');
    const std::string cmd = line.substr(0, sp), arg = sp == std::string::npos ? "" : line.substr(sp + 1);
    std::string a;
    if (cmd == "quit") break;
    if (cmd == "run") {
      a = status(target_.c->Execute(Context(), "", arg));
    } else if (cmd == "fail") {
      target_.steps->On(arg, testing::Failure());
      a = "ok";
    } else if (cmd == "cancel") {
      a = status(target_.c->ExecuteCancel(Context()));
    } else if (cmd == "clear") {
      log_->Clear();
      a = "ok";
    } else if (cmd == "steps") {
      a = "ok ";
      for (const auto& n : Of("target")) a += n + "\t";
      if (a.back() == '\t') a.pop_back();
    } else if (cmd == "pool") {
      a = "ok " + PoolOf(target_);
    } else if (cmd == "revert") {
      a = "ok " + cfg::NetRevert.For("target").Load(target_.Bound()).value_or("");
    } else {
      a = "fail unknown command " + cmd;
    }
    if (!answer(a)) break;
  }
}

TEST_F(PairOverSsh, StageToPostUpgradeInBothExchangeForms) {
  for (std::string netSwap : {"no", "yes"}) {
    SCOPED_TRACE("Param:NetSwap " + netSwap);
    log_->Clear();
    child_->Ok("clear");
    SourceUntilTransfer("u-ssh-" + netSwap, netSwap);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(source_.Run("Transfer"));
    EXPECT_EQ(child_->Ok("pool"), "target");
    for (const char* label : {"WaitSourceUnreachable", "PHASE:TargetSwitchover", "PHASE:Contract", "PHASE:PostUpgrade"}) {
      child_->Ok(std::string("run ") + label);
    }
    std::string missing;
    const auto target = TargetSteps();
    EXPECT_TRUE(InOrder(target,
                        {"ssh.GenerateUpgradeKey(target)", "applianceManagement.SetUpgradeInProgress", "dbRepl.Backup",
                         "service.PreStart(target)", "quarnauth.SetZELCSessions(source)", "os.GetFirewall(target)",
                         "orchestrator: TargetSwitchover", "dbRepl.PromoteStandby(source)",
                         "quarnauth.EnableAuthorization", "patchRunner.Run(contract)", "patchRunner.Run(onsuccess)",
                         "telemetry.Send"},
                        &missing))
        << missing << "\n" << testing::Lines(target);
    ASSERT_FALSE(target.empty());
    EXPECT_EQ(target.back(), "telemetry.Send");
    const bool waited = std::find(target.begin(), target.end(), "os.WaitHostUnreachable(source,300)") != target.end();
    EXPECT_EQ(waited, netSwap == "no");
    if (netSwap == "yes") {
      // The source's half of the exchange ran on the target's requests,
      // which came by SSH.
      const auto source = Of("source");
      EXPECT_TRUE(InOrder(source, {"netSwap.Start", "netSwap.Complete", "netSwap.WaitAck"}, &missing))
          << missing << "\n" << testing::Lines(source);
      EXPECT_EQ(child_->Ok("revert"), "yes");
    }
  }
  ExpectBothWentBySsh();
}

// The target's switchover fails before the exchange: its cancel pool's
// request reaches the source by SSH and the source runs its cancel pool.
TEST_F(PairOverSsh, ACancelFromTheTargetCancelsTheSource) {
  SourceUntilTransfer("u-ssh-cancel", "yes");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(source_.Run("Transfer"));
  child_->Ok("fail zor.InitializeService");
  child_->Ok("run WaitSourceUnreachable");
  EXPECT_TRUE(child_->Ask("run PHASE:TargetSwitchover").starts_with("fail ")) << "the switchover fails";
  log_->Clear();
  child_->Ok("clear");
  child_->Ok("cancel");
  EXPECT_EQ(child_->Ok("pool"), kPoolTargetCancel);
  ASSERT_TRUE(log_->WaitFor("source: orchestrator: Cancel")) << testing::Lines(log_->Names());
  EXPECT_EQ(PoolOf(source_), kPoolSourceCancel);
  const auto target = TargetSteps();
  ASSERT_FALSE(target.empty());
  EXPECT_EQ(target.back(), "quarnauth.EnableAuthorization");
  EXPECT_EQ(std::count(target.begin(), target.end(), "net.RestoreInterfaces(target,disable)"), 0);
  ExpectBothWentBySsh();
}

}  // namespace
}  // namespace zelc::zor::upgrade::process
