// File replication steps: the temporary folder, the copy step's name, the
// failures that name both appliances, and a whole replication to a real
// sshd in a namespace the test makes, followed to its end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "server/component/filereplication/filereplication.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/upgrade/dataproviders/upgrade_context_provider.h"
#include "server/zor/internal/adapter/adapter_testing.h"
#include "tests/fakes/namespaces.h"
#include "tests/fakes/sshd.h"
#include "tests/testutil/thread.h"

namespace zelc::zor::internal::adapter {
namespace {

namespace fs = std::filesystem;
namespace dp = zelc::upgrade::dataproviders;
using ::testing::ElementsAre;
using testing::Args;
using testing::IDs;

constexpr const char* kFrReplicate = "korvane.deployment.migration_upgrade.prepare.replicate_database_file.error";
constexpr const char* kFrPR = "korvane.deployment.migration_upgrade.prepare.general_replication.resolution";

class FileReplSteps : public testing::StepTest {
 protected:
  void SetUp() override {
    StepTest::SetUp();
    a.sshPrivateKey = "/storage/lifecycle/zelc/.ssh/id_ecdsa";
    a.sshKnownHosts = "/storage/lifecycle/zelc/.ssh/known_hosts";
    a.tempDir = "/storage/lifecycle/zelc/.tmpfiles";
    a.replicator = component::filereplication::NewReplicator(
        {.tryInterval = std::chrono::milliseconds(20), .tries = 3, .progressInterval = std::chrono::milliseconds(20),
         .quietDelay = std::chrono::milliseconds(20), .busyDelay = std::chrono::milliseconds(50)});
    a.updateProgress = [this](const Context& c, const cfg::Cfg<cfg::Bytes>& v, cfg::Bytes left) {
      ASSERT_TRUE(v.Store(c, left));
      std::lock_guard l(mu);
      reported.push_back(left.Value);
    };
    Address("source", "192.0.2.1");
    Address("target", "192.0.2.5");
    ucp = dp::NewUpgradeContextProvider(dp::NewInMemoryUpgradeContextProvider());
  }
  void Address(const std::string& peer, const std::string& ip) {
    cfg::Address addr;
    addr.Address = *component::network::config::IP::Parse(ip);
    Set(cfg::NetAddress.For(peer), addr);
  }

  fileReplicationImpl a;
  std::shared_ptr<dp::UpgradeContextProvider> ucp;
  std::mutex mu;
  std::vector<std::uint64_t> reported;
};

TEST_F(FileReplSteps, InitCopyNameAndCompleteWithNothingRunning) {
  auto init = a.Init();
  EXPECT_EQ(init->Name, "fileRepl.Init");
  auto r = Run(init);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Outcome, "/storage/lifecycle/zelc/.tmpfiles");
  EXPECT_EQ(Get(cfg::FileReplTempDir), "/storage/lifecycle/zelc/.tmpfiles");

  // The peer is not part of the name.
  EXPECT_EQ(a.Copy("target", cfg::DbReplPGPassPath)->Name, "fileRepl.Copy(dbRepl.PGPassPath)");
  EXPECT_EQ(a.Copy("source", cfg::DbReplPGPassPath)->Name, "fileRepl.Copy(dbRepl.PGPassPath)");

  for (const auto& s : {a.Complete(), a.WaitInitialReplicationComplete()}) EXPECT_TRUE(s->Name.starts_with("fileRepl."));
  auto c = Run(a.Complete());
  EXPECT_THAT(IDs(c.Err), ElementsAre(kFrReplicate, kFrPR));
  EXPECT_THAT(Args(c.Err, 1), ElementsAre("192.0.2.1", "192.0.2.5"));
  EXPECT_EQ(c.Outcome, "");
}

// A default configuration built from rules of the system, and a failure to
// build one shown as the replicator's initialisation error.
TEST_F(FileReplSteps, DefaultConfigComesFromTheSystemRules) {
  auto g = a.GetDefaultConfig();
  EXPECT_EQ(g->Name, "fileRepl.GetDefaultConfig");
  // No backup manifests on the appliance: the replicator cannot start.
  EXPECT_THAT(IDs(Run(g).Err), ElementsAre("korvane.deployment.migration_upgrade.prepare.initialize_replicator.error",
                                           "korvane.deployment.migration_upgrade.general_resolution"));
  EXPECT_FALSE(Has(cfg::FileReplConfigDefault.String()));

  Put("/etc/tarvik/backup/manifests/a.json", R"({"parts":[{"locations":["/etc/zz-from-manifest"]}]})");
  auto r = Run(g);
  ASSERT_FALSE(r.Err) << r.Err->Text();
  auto def = Get(cfg::FileReplConfigDefault);
  EXPECT_EQ(def.count("/etc/zz-from-manifest"), 1u);
  auto system = Get(cfg::FileReplConfigSystem);
  ASSERT_FALSE(system.empty());
  EXPECT_EQ(def.count(system.begin()->first), 1u) << "the system's rules are kept";
}

// The target is a real sshd in a namespace with a private root.
class FileReplE2E : public FileReplSteps {
 protected:
  void SetUp() override {
    FileReplSteps::SetUp();
    if (::getuid() != 0) GTEST_SKIP() << "needs root for namespaces";
    ns = fakes::NetNamespace::New();
    if (!ns) GTEST_SKIP() << "no network namespaces";
    sshd = fakes::SshTarget::Start(*ns, "192.0.2.5");
    ASSERT_NE(sshd, nullptr) << "sshd did not start";
    in = std::make_unique<fakes::ThreadIn>(*ns);
    ASSERT_TRUE(in->ok());
    fs::create_directories(Real("/storage/lifecycle/zelc/.ssh"));
    a.sshPrivateKey = sshd->KeyFile();
    a.sshKnownHosts = sshd->KnownHosts();
    // The appliance's name of the replicated folder; on disk below the root.
    src = "/src";
    fs::create_directories(Real(src));
    fs::create_directories(sshd->Root() + src);
    // A copy to an address nobody answers at spends all its rsync attempts;
    // the service waits a second between them, the test a moment.
    Put("/var/lib/tarvik-zelc/operator/current/zelc_config.yaml",
        "timeouts:\n  default:\n    delay-between-rsync-attempts: 20ms\n");
    ASSERT_TRUE(serviceconfig::RefreshConfig(Context()));
  }
  void TearDown() override {
    in.reset();
    serviceconfig::ResetForTest();
    FileReplSteps::TearDown();
  }
  std::string T(const std::string& p) const { return sshd->Root() + p; }
  static std::string Read(const std::string& p) {
    std::ifstream f(p);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  std::unique_ptr<fakes::NetNamespace> ns;
  std::unique_ptr<fakes::SshTarget> sshd;
  std::unique_ptr<fakes::ThreadIn> in;
  std::string src;
};

TEST_F(FileReplE2E, CopyReachesTheNamedPeerOnly) {
  std::ofstream(Real(src + "/pgpass")) << "h:5432:KRDB:u:secret\n";
  const cfg::Cfg<std::string> path{"", "test", "Path", "", {}};
  Set(path, src + "/pgpass");
  auto c = Run(a.Copy("target", path));
  ASSERT_FALSE(c.Err) << c.Err->Text() << sshd->Log();
  EXPECT_EQ(Read(T(src + "/pgpass")), "h:5432:KRDB:u:secret\n");

  // Nobody answers at the source's address: the failure names both.
  auto bad = Run(a.Copy("source", path));
  EXPECT_THAT(IDs(bad.Err), ElementsAre(kFrReplicate, kFrPR));
  EXPECT_THAT(Args(bad.Err, 1), ElementsAre("192.0.2.1", "192.0.2.1"));
}

// Run copies the tree and follows it until Complete; TrackProgress then
// reports nothing left and returns, and after the end reports 0 again.
TEST_F(FileReplE2E, RunFollowedToItsEnd) {
  const std::string tree = src + "/tree";
  fs::create_directories(Real(tree + "/sub"));
  std::ofstream(Real(tree + "/f")) << "one";
  std::ofstream(Real(tree + "/sub/g")) << "two";
  Set(cfg::FileReplConfigDefault, cfg::TextMap{{tree, tree}});

  process::ExecResult ran, tracked;
  auto stop = [&] { IgnoreError(a.replicator->Stop(Context())); };
  testutil::Thread run(
      [&] {
        fakes::ThreadIn here(*ns);  // its ssh and rsync run in the namespace
        ran = Run(a.Run());
      },
      stop);
  testutil::Thread track([&] { tracked = Run(a.TrackProgress(ucp)); }, stop);
  // The first full copy can only be waited for once the replication runs.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       a.replicator->Status() == "NotStarted" && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(a.replicator->Status(), "NotStarted");
  auto w = Run(a.WaitInitialReplicationComplete());
  EXPECT_FALSE(w.Err) << w.Err->Text();
  EXPECT_EQ(Read(T(tree + "/f")), "one");
  EXPECT_EQ(Read(T(tree + "/sub/g")), "two");

  auto c = Run(a.Complete());
  EXPECT_FALSE(c.Err) << c.Err->Text();
  run.join();
  track.join();
  // The switchover run again after a later step failed: its final pass is
  // already on the target, so the step holds instead of failing for good.
  auto again = Run(a.Complete());
  EXPECT_FALSE(again.Err) << again.Err->Text();
  EXPECT_FALSE(ran.Err) << ran.Err->Text();
  EXPECT_FALSE(tracked.Err) << tracked.Err->Text();
  {
    std::lock_guard l(mu);
    ASSERT_FALSE(reported.empty());
    EXPECT_EQ(reported.back(), 0u);
  }
  EXPECT_EQ(Get(cfg::DbReplFileRemainingReplicationSize).Value, 0u);
  EXPECT_EQ(ucp->Get().RemainingFileData, 0);

  Set(cfg::DbReplFileRemainingReplicationSize, cfg::Bytes{77});
  ASSERT_FALSE(Run(a.TrackProgress(ucp)).Err);
  EXPECT_EQ(Get(cfg::DbReplFileRemainingReplicationSize).Value, 0u);
}

}  // namespace
}  // namespace zelc::zor::internal::adapter
