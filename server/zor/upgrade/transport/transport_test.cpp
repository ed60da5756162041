/*
 * Tests both carriers from an encoded event to the decoded answer. The SSH suite runs the real ssh
 * client and peer script against an sshd in a network namespace; the test process is sender and
 * peer at once, because its file root is the sshd's root and its own pid stands in the service's
 * pid file. The guest suite replaces upload and program start with lambdas and lets a second
 * Transport answer. In both, EchoProcessor takes the place of the workflow controller, and its
 * hold switch lets a test keep a request open for as long as it needs.
 */
#include "server/zor/upgrade/transport/transport.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "server/util/file/file.h"
#include "server/workflow/controller/adapter.h"
#include "server/workflow/controller/controller.h"
#include "server/workflow/engine/env_access.h"
#include "server/workflow/engine/testing.h"
#include "server/workflow/process/pool_builder.h"
#include "server/workflow/state/db/db.h"
#include "server/zor/internal/cfg/catalogue.h"
#include "tests/fakes/fakes.h"
#include "tests/fakes/namespaces.h"
#include "tests/fakes/sshd.h"
#include "tests/testutil/testutil.h"

namespace zelc::zor::upgrade::transport {
namespace {

namespace fs = std::filesystem;
namespace wc = workflow::controller;
namespace wf = workflow::process;
namespace engine = workflow::engine;
namespace cfg = internal::cfg;
using namespace std::chrono_literals;

constexpr const char* kPeer = "192.0.2.5";

// An unset or empty variable falls back to a path relative to the working directory.
std::string Script() {
  const char* src = std::getenv("ZELC_SOURCE_DIR");
  return src && *src ? std::string(src) + "/server/zor/upgrade/transport/testdata/send_event.sh"
                     : "testdata/send_event.sh";
}

// Waits for a condition that an event makes true (the fail-safe is no pacing).
template <class P>
bool Eventually(P p) {
  // The condition is tested before the deadline, so one that already holds succeeds at once, and
  // false means that the whole event timeout has passed.
  auto end = std::chrono::steady_clock::now() + engine::testing::kEventTimeout;
  while (!p()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The peer's engine as a stand-in: answers every event with its label in
// the environment ("answer"), and fails labels that begin with "fail".
class EchoProcessor : public EventProcessor {
 public:
  wc::ProcessResult ProcessEvent(const Context&, wc::Event e) override {
    // Counted before a hold, so a request that is never answered in time still shows up as having
    // reached the peer.
    ++seen;
    if (e.Label.starts_with("hold")) {
      std::unique_lock l(mu);
      // Set and announced under mu, so a test that waits for held knows the request is inside the
      // processor and the sender is still waiting.
      held = true;
      cv.notify_all();
      // Returns at once when holding is already false, so after Release a further "hold" label
      // passes until a test sets the flag again.
      cv.wait(l, [&] { return !holding; });
      held = false;
    }
    workflow::state::Process st = workflow::state::db::Fresh("peer");
    IgnoreError(workflow::env::Store(st.Env.get(), "answer", e.Label));
    // The state goes back together with the error, which lets a test check that both survive the
    // way through the transport.
    if (e.Label.starts_with("fail")) return {st, Error("peer failed " + e.Label)};
    return {st, std::nullopt};
  }
  // Labels that begin with "hold" are answered once released.
  void Release() {
    std::lock_guard l(mu);
    holding = false;
    cv.notify_all();
  }
  // Atomic because tests read it without mu while the receiver thread may count; the two flags
  // below are read and written under mu.
  std::atomic<int> seen{0};
  std::mutex mu;
  std::condition_variable cv;
  bool holding = true, held = false;
};

std::string Answer(const wc::ProcessResult& r) {
  auto v = workflow::env::Load<std::string>(r.State.Env.get(), "answer");
  // A missing answer becomes an empty string, so a failed send shows up as a mismatch with the
  // expected label.
  return v ? *v : "";
}

// One sshd in a namespace of its own for the suite, with the peer script
// under its root and the upgrade key (ECDSA, 384 bits) allowed to log in.
// The test process plays the peer service: its receiver works in the
// runtime folder of the sshd's root.
class SSHTransport : public ::testing::Test {
 protected:
  // Each early return leaves ready_ false, and SetUp then skips the test instead of failing it on
  // a host without namespaces or sshd.
  static void SetUpTestSuite() {
    // The suite's statics hold raw pointers, so ownership is released here and ended by
    // TearDownTestSuite.
    ns_ = fakes::NetNamespace::New().release();
    if (ns_ == nullptr) return;
    sshd_ = fakes::SshTarget::Start(*ns_, kPeer).release();
    if (sshd_ == nullptr) return;
    const std::string b = sshd_->Base();
    if (std::system(("ssh-keygen -q -t ecdsa -b 384 -N '' -f " + b + "/upgrade_key >/dev/null 2>&1").c_str()) != 0) {
      return;
    }
    // Appended, so entries already in the file stay valid.
    std::ofstream(sshd_->Root() + "/root/.ssh/authorized_keys", std::ios::app)
        << testutil::ReadFile(b + "/upgrade_key.pub");
    fs::path script = sshd_->Root() + kPeerScript;
    fs::create_directories(script.parent_path());
    fs::copy_file(Script(), script, fs::copy_options::overwrite_existing);
    fs::permissions(script, fs::perms(0755));
    fs::create_directories(sshd_->Root() + "/var/run/tarvik-zelc");
    // The pid of this test process, so the signal for the service arrives here, where the handler
    // under test has its receiver.
    std::ofstream(sshd_->Root() + "/var/run/tarvik-zelc/zelc.pid") << ::getpid() << "\n";
    ready_ = true;
  }
  static void TearDownTestSuite() {
    // The sshd runs inside the namespace, so it goes first. Either pointer may be null after a
    // setup that stopped early.
    delete sshd_;
    delete ns_;
    sshd_ = nullptr;
    ns_ = nullptr;
  }
  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "no sshd in a network namespace";
    in_ = std::make_unique<fakes::ThreadIn>(*ns_);
    ASSERT_TRUE(in_->ok());
    // Must precede NewSSH, as the handler works out its runtime folder in the constructor.
    util::file::SetRoot(sshd_->Root());
    auto t = NewSSH(Context(), Key(), sshd_->KnownHosts(), &peer_);
    ASSERT_TRUE(t) << t.error().Text();
    t_ = *t;
    h_ = static_cast<SSHHandler*>(t_->Handler.get());
  }
  void TearDown() override {
    // The receiver is stopped while the transport and the file root still exist. h_ is null when
    // SetUp skipped the test, since TearDown runs even then.
    if (h_ != nullptr) h_->Stop();
    t_.reset();
    util::file::SetRoot("");
    in_.reset();
  }
  static std::string Key() { return sshd_->Base() + "/upgrade_key"; }
  std::string Runtime(const char* name) const { return h_->RuntimeDir() + name; }
  wc::ProcessResult Send(const std::string& label, const Transport& t) {
    return t.Send(Context(), kPeer, wc::Event{.Op = "execute", .Peer = "target", .Pool = "", .Label = label});
  }

  static inline fakes::NetNamespace* ns_ = nullptr;
  static inline fakes::SshTarget* sshd_ = nullptr;
  static inline bool ready_ = false;
  std::unique_ptr<fakes::ThreadIn> in_;
  EchoProcessor peer_;
  std::shared_ptr<Transport> t_;
  // Borrowed from t_, which owns the handler; not to be used after t_ is reset.
  SSHHandler* h_ = nullptr;
};

TEST_F(SSHTransport, TheCommandAndTheRuntimeFolder) {
  // Compares the whole vector, so the order counts too: ssh takes what follows the address as the
  // remote command.
  EXPECT_EQ(h_->Args("10.0.0.2", "H4sI"),
            (std::vector<std::string>{"-i", Key(), "-o", "UserKnownHostsFile=" + sshd_->KnownHosts(), "-o",
                                      "StrictHostKeyChecking=yes", "-o", "ConnectionAttempts=5", "-o",
                                      "ConnectTimeout=5", "-o", "ServerAliveCountMax=18", "-o",
                                      "ServerAliveInterval=10", "10.0.0.2",
                                      "/var/lib/tarvik-zelc/operator/current/public/send_event.sh", "H4sI"}));
  struct stat st {};
  ASSERT_EQ(::stat(h_->RuntimeDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SSHTransport, AnEventReturnsThePeersAnswer) {
  h_->Start(Context());
  // A response left by a sender that gave up is not taken for the answer.
  ASSERT_TRUE(util::file::WriteBytes(Runtime(kResponseFile), "stale", 0600));
  auto r = Send("PHASE:Stage(ConnectTarget)", *t_);
  ASSERT_FALSE(r.Err) << r.Err->Text();
  EXPECT_EQ(Answer(r), "PHASE:Stage(ConnectTarget)");
  struct stat st {};
  ASSERT_EQ(::stat(Runtime(kResponseFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the answer carries the environment";
  EXPECT_NE(::access(Runtime(kRequestFile).c_str(), F_OK), 0) << "the request is consumed";

  // A peer's failure is not a failure of the carrier: the error text and the environment both come
  // back in the answer.
  auto failed = Send("fail-now", *t_);
  ASSERT_TRUE(failed.Err);
  EXPECT_EQ(failed.Err->Text(), "peer failed fail-now");
  EXPECT_EQ(Answer(failed), "fail-now");
}

TEST_F(SSHTransport, ConcurrentSendersEachGetTheirOwnAnswer) {
  h_->Start(Context());
  std::vector<std::thread> senders;
  // Sized before the threads start, so each one appends to its own element and no lock is needed.
  std::vector<std::vector<std::string>> got(3);
  for (int i = 0; i < 3; ++i) {
    senders.emplace_back([&, i] {
      fakes::ThreadIn in(*ns_);
      for (int k = 0; k < 4; ++k) {
        // Labels run from L0.0 to L2.3, twelve distinct ones, so an answer given to the wrong
        // sender is recorded as "crossed" with the label it should have had.
        std::string label = "L" + std::to_string(i) + "." + std::to_string(k);
        got[i].push_back(Answer(Send(label, *t_)) == label ? "ok" : "crossed " + label);
      }
    });
  }
  for (auto& s : senders) s.join();
  for (const auto& g : got) EXPECT_EQ(g, (std::vector<std::string>(4, "ok")));
}

TEST_F(SSHTransport, AChangedHostKeyFailsAndRepeatedFailuresAreFolded) {
  auto t = NewSSH(Context(), Key(), sshd_->WrongKnownHosts(), &peer_);
  ASSERT_TRUE(t);
  auto* h = static_cast<SSHHandler*>((*t)->Handler.get());
  // The clock is set by hand, so the folding is tested without waiting; the handler reads this
  // variable through the lambda.
  auto now = std::chrono::system_clock::time_point{} + std::chrono::hours(1000);
  h->SetClockForTest([&now] { return now; });
  fakes::LogCapture log;
  std::vector<std::string> heads;
  auto start = now;
  // The gaps are 2, 2 and 6 s against a window of 5 s: the second and third failures are folded,
  // and the fourth is full again and starts a new count.
  for (auto at : {0s, 2s, 4s, 10s}) {
    now = start + at;
    auto r = Send("PHASE:x", **t);
    ASSERT_TRUE(r.Err);
    // 255 is the status ssh uses for its own errors, so the remote script never ran.
    EXPECT_EQ(r.Err->Text(), "exit status 255");
  }
  for (const auto& m : log.Messages()) {
    if (m.starts_with("Failed to send event:")) heads.push_back(m);
  }
  ASSERT_EQ(heads.size(), 4u);
  EXPECT_EQ(heads[0], "Failed to send event:");
  EXPECT_EQ(heads[1], "Failed to send event: suppressed 1 error(s):");
  EXPECT_EQ(heads[2], "Failed to send event: suppressed 2 error(s):");
  EXPECT_EQ(heads[3], "Failed to send event:");
  // The full form carries ssh's own words.
  bool detail = false;
  for (const auto& m : log.Messages()) detail |= m.find("--- stderr ---") != std::string::npos;
  EXPECT_TRUE(detail);
  EXPECT_TRUE(log.Containing("REMOTE HOST IDENTIFICATION HAS CHANGED").size() >= 1);
}

TEST_F(SSHTransport, RefusedBeforeSsh) {
  fakes::LogCapture log;
  // The payload alone is as long as the limit, so the script path and the space push the command
  // 59 bytes over it.
  auto big = h_->SendRequest(Context(), kPeer, std::string(kMaxRemoteCommandBytes, 'A'));
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().Text().find("over the argument limit"), std::string::npos) << big.error().Text();
  // One address for each refused form: empty, read by ssh as an option, and containing a space.
  for (std::string bad : {"", "-oProxyCommand=touch /tmp/x", "a b"}) {
    auto r = h_->SendRequest(Context(), bad, "H4sI");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "invalid peer address \"" + bad + "\"");
  }
  // No command line in the log shows that the refusals came before any process was started.
  EXPECT_TRUE(log.Containing("Run command").empty());
}

TEST_F(SSHTransport, ASignalWithoutARequestAnswersNothing) {
  fakes::LogCapture log;
  h_->Start(Context());
  ASSERT_TRUE(util::file::WriteBytes(Runtime(kResponseFile), "kept", 0600));
  ::kill(::getpid(), SIGUSR1);
  // The receiver does wake up, finds no request file and logs that. Waiting for the line proves
  // the signal was handled before the response is compared.
  ASSERT_TRUE(Eventually([&] { return !log.Containing("Failed to receive event: read request failed:").empty(); }));
  EXPECT_EQ(testutil::ReadFile(Runtime(kResponseFile)), "kept");
  // Stop ends the receiver; a new one starts afterwards.
  h_->Stop();
  // A second handler in the same process can start its receiver only because Stop gave up the
  // process-wide claim; the answer to "again" shows that it did.
  auto t = NewSSH(Context(), Key(), sshd_->KnownHosts(), &peer_);
  ASSERT_TRUE(t);
  auto* other = static_cast<SSHHandler*>((*t)->Handler.get());
  other->Start(Context());
  auto r = Send("again", **t);
  EXPECT_EQ(Answer(r), "again");
  other->Stop();
}

// A send waits for a peer that takes long but lives, and ends when the
// peer's service stops (its beat stays the same, as a stopped process's
// would); later sends to it fail at once until it beats again.
TEST_F(SSHTransport, ASendEndsWhenThePeersServiceStopsAnsweringNotWhileItWorks) {
  // The defaults scaled down: a silent window of 400 ms holds 20 beats and about 8 reads, less the
  // time each ssh run takes.
  SSHHandler::Watch w{.beat = 20ms, .every = 50ms, .silent = 400ms};
  // Set before Start, as the beat thread reads the timings without a lock.
  h_->SetWatchForTest(w);
  h_->Start(Context());
  auto beat = [&] { return testutil::ReadFile(Runtime(kBeatFile)); };
  ASSERT_TRUE(Eventually([&] { return !beat().empty(); }));

  // Busy for many silent windows: the beat goes on, the send waits.
  std::thread release([&] {
    std::string first;
    {
      std::unique_lock l(peer_.mu);
      peer_.cv.wait(l, [&] { return peer_.held; });
    }
    first = beat();
    // A beat is the run's text, a space and a counter. From "4711-98765 7" this takes "4711-98765"
    // and 7, and the wait below ends at counter 107 or later.
    const std::string run = first.substr(0, first.find(' '));
    const long from = std::stol(first.substr(first.find(' ') + 1));
    Eventually([&] {
      std::string b = beat();
      // The prefix is tested first, so an empty text caught while the file is rewritten never
      // reaches stol.
      return b.rfind(run, 0) == 0 && std::stol(b.substr(b.find(' ') + 1)) >= from + 100;  // 5 silent windows
    });
    // Reached even when the wait above times out, so the send is not left hanging on a held
    // request.
    peer_.Release();
  });
  auto busy = Send("hold-busy", *t_);
  // Joined before the assertions: a failed ASSERT returns, and destroying a joinable thread would
  // end the whole test program.
  release.join();
  ASSERT_FALSE(busy.Err) << busy.Err->Text();
  EXPECT_EQ(Answer(busy), "hold-busy");

  // Stopped: no beat, no answer.
  {
    std::lock_guard l(peer_.mu);
    // Release left the flag false, so it is set again for the next held request.
    peer_.holding = true;
  }
  // The beat thread runs on without writing, so the file keeps its last text, which is what a
  // sender sees of a stopped service.
  h_->SetBeatingForTest(false);
  fakes::LogCapture log;
  auto stopped = Send("hold-stopped", *t_);
  ASSERT_TRUE(stopped.Err);
  EXPECT_EQ(stopped.Err->Text(), std::string("the service of the peer ") + kPeer + " stopped answering");
  EXPECT_EQ(log.Containing("Failed to send event: the service of the peer").size(), 1u);
  // Noted after the held request was counted, so an unchanged value proves that the next send
  // failed on the remembered beat alone.
  const int seen = peer_.seen;
  auto again = Send("PHASE:later", *t_);
  ASSERT_TRUE(again.Err);
  EXPECT_EQ(again.Err->Text(), stopped.Err->Text());
  EXPECT_EQ(peer_.seen, seen) << "no request reached the silent peer";

  // It beats again: sends go through.
  peer_.Release();
  h_->SetBeatingForTest(true);
  // The file now has another text than the remembered one, so SendRequest drops its entry and
  // sends as usual.
  auto back = Send("PHASE:back", *t_);
  ASSERT_FALSE(back.Err) << back.Err->Text();
  EXPECT_EQ(Answer(back), "PHASE:back");
}

// The guest path: the VM component's operations faked, the peer's receiver
// played by the fake program.
class GuestTransport : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    // The folder under the test's root in which the handler makes its temporary files; it has to
    // exist before a send.
    tmp_ = Real("/tmp");
    fs::create_directories(tmp_);
    store_ = workflow::state::db::NewFileStore({.Dir = "/db", .KeepLast = 1, .SingleInstance = true});
    e_ = engine::CreateEngine({}, store_, store_->Open(Context(), "").State);
    // Captures its own copy of the engine pointer and attaches it to the context, which is how the
    // handler's configuration loads find this engine's environment.
    bind_ = [e = e_](const Context& ctx) {
      return engine::WithExecCtx(ctx, engine::ExecuteContext{.Engine = e, .State = {}, .Event = {}});
    };
    cfg::Reference vm{.UUID = "vm-1", .Value = "vm-17"};
    // The two values SendRequest loads before it touches a file: the machine reference here and
    // the connection on the next line, stored as raw JSON under its key.
    ASSERT_TRUE(cfg::VmVirtualMachine.For("target").Store(bind_(Context()), vm));
    ASSERT_TRUE(engine::StoreEnv(bind_(Context()), "target:vm.Conn", workflow::env::RawJSON{R"({"host":"kr"})"}));
  }
  void TearDown() override {
    engine::testing::Stop(e_);
    RootedTest::TearDown();
  }
  // Counts whatever is left in the folder, so a leftover is found without knowing its name.
  std::size_t TmpFiles() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(tmp_), fs::directory_iterator()));
  }

  std::string tmp_;
  std::shared_ptr<workflow::state::db::Store> store_;
  std::shared_ptr<engine::Engine> e_;
  BindFunc bind_;
  EchoProcessor peer_;
};

TEST_F(GuestTransport, UploadsThenRunsThePeerScript) {
  // Plays the peer's receiving end: it needs only the processor, since nothing is sent through it.
  Transport in{&peer_, nullptr, nullptr};
  std::string uploaded;
  std::vector<std::string> calls;
  GuestOps ops;
  // The VM component names the local file as the appliance does.
  ops.UploadFile = [&](const Context&, const std::string& local, const std::string& guest,
                       const cfg::Connection& conn, const cfg::Reference& vm) -> Status {
    struct stat st {};
    ::stat(Real(local).c_str(), &st);
    // One list for both operations, so the comparison at the end checks their order as well as the
    // arguments, the file mode and the configuration values.
    calls.push_back(fmt::format("upload {} {:o} {} {}", guest, st.st_mode & 0777, conn.Text, vm.UUID));
    // Read during the upload, because SendRequest removes the file after the program has run.
    uploaded = testutil::ReadFile(Real(local));
    return Ok();
  };
  ops.StartProgram = [&](const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                         const cfg::Connection&, const cfg::Reference&) {
    calls.push_back("run " + program + " " + args.at(0));
    // The receiving end's encoded answer becomes the program's output, which the sending Transport
    // decodes again.
    return ProgramResult{in.Receive(ctx, uploaded), "", Ok()};
  };
  auto t = NewGuest(&peer_, ops, bind_);
  auto r = t->Send(Context(), "target", wc::Event{.Op = "connect", .Peer = "target", .Pool = "target", .Label = "C"});
  ASSERT_FALSE(r.Err) << r.Err->Text();
  EXPECT_EQ(Answer(r), "C");
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "upload /var/run/tarvik-zelc/zor/upgrade/event.request 600 {\"host\":\"kr\"} vm-1",
                       "run /var/lib/tarvik-zelc/operator/current/public/send_event.sh file"}));
  EXPECT_EQ(TmpFiles(), 0u);
}

TEST_F(GuestTransport, FailuresLeaveNoTemporaryFile) {
  struct Case {
    std::string name;
    bool uploadFails;
    // The first case fails before the program starts, the second after a successful upload, so
    // both ways out that follow a written file are covered.
    std::string want;
  } cases[] = {{"upload", true, "upload refused"}, {"program", false, "startGuestProgram: exit 1"}};
  for (const auto& c : cases) {
    fakes::LogCapture log;
    GuestOps ops;
    ops.UploadFile = [&](const Context&, const std::string&, const std::string&, const cfg::Connection&,
                         const cfg::Reference&) -> Status {
      if (c.uploadFails) return Fail("upload refused");
      return Ok();
    };
    ops.StartProgram = [](const Context&, const std::string&, const std::vector<std::string>&,
                          const cfg::Connection&, const cfg::Reference&) {
      // The wanted text is that of the status; the program's error output "boom" does not enter
      // the returned error.
      return ProgramResult{"", "boom", Fail("startGuestProgram: exit 1")};
    };
    auto t = NewGuest(&peer_, ops, bind_);
    auto r = t->Send(Context(), "target", wc::Event{.Op = "connect", .Peer = "target", .Pool = "", .Label = "C"});
    ASSERT_TRUE(r.Err) << c.name;
    EXPECT_EQ(r.Err->Text(), c.want);
    EXPECT_EQ(TmpFiles(), 0u) << c.name;
    // The handler writes this log line only when the program fails, so its presence must be the
    // opposite of uploadFails.
    EXPECT_EQ(log.Has("guest: failed to initialize peer (target): startGuestProgram: exit 1"), !c.uploadFails);
  }
}

}  // namespace
}  // namespace zelc::zor::upgrade::transport
