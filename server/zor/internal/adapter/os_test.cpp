/*
 * Runs the appliance's operating-system steps for real: firewall tables, waiting for a host to go
 * away, folder and copy handling, mounts. A test takes a step from the appliance, hands it to the
 * fixture's Run, then judges the returned error IDs, arguments and outcome together with the
 * effect on disk, in the kernel's tables or in the stored variables. Steps exchange data through
 * config variables, so a test stores a variable with Set before it runs a step that needs it.
 * Firewall tests use the real tools inside a network namespace, and file tests name paths as the
 * appliance does and look them up under the file root with Real.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "server/component/network/config/interface.h"
#include "server/util/exec/exec.h"
#include "server/zor/internal/adapter/adapter_testing.h"
#include "tests/fakes/mountns.h"
#include "tests/fakes/namespaces.h"

namespace zelc::zor::internal::adapter {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The common start of the message IDs expected below; tests append the tail, such as
// "host_unreachable.error".
constexpr const char* kP = "korvane.deployment.migration_upgrade.";

class OsStepsTest : public testing::StepTest {
 protected:
  std::shared_ptr<Appliance> a = NewAppliance();
  // Appears as "test.Path" in step names. A test stores the path to act on here, and a step run
  // while it is unset ends with the outcome "not set".
  const cfg::Cfg<std::string> path{"", "test", "Path", ""};
};

// The real rule tools inside a namespace of the test.
class FirewallStepsTest : public OsStepsTest {
 protected:
  // GTEST_SKIP returns from SetUp and keeps the test body from running, so without a namespace no
  // rule is written to the machine's own tables. TearDown still runs then, which is why `in` and
  // `failing` are optionals that may be empty.
  void SetUp() override {
    OsStepsTest::SetUp();
    ns = fakes::NetNamespace::New();
    if (!ns) GTEST_SKIP() << "no network namespaces";
    in.emplace(*ns);
  }
  // Goes backwards through the setup: the failing programs first, then the thread's stay in the
  // namespace, then the namespace itself. `in` was built from *ns and must be gone before ns is.
  void TearDown() override {
    failing.reset();
    in.reset();
    ns.reset();
    OsStepsTest::TearDown();
  }
  // The program of that name fails from now on.
  void Failing(const std::string& program) {
    std::string dir = Real("/standins");
    testutil::WriteFile(dir + "/" + program, "#!/bin/sh\nexit 1\n");
    // The script is started as a program, so it needs the execute permission.
    fs::permissions(dir + "/" + program, fs::perms::owner_all);
    if (!failing) failing.emplace(std::vector<std::string>{dir});
  }
  // Declared before `in`, which is built from it, so that it is also destroyed later.
  std::unique_ptr<fakes::NetNamespace> ns;
  std::optional<fakes::ThreadIn> in;
  std::optional<util::exec::TestStandIns> failing;
};

// Takes the tables through a round trip: save the open state as "source", seal, then put the saved
// state back. The save has to come first, because the last step has nothing to restore but what
// was stored then.
TEST_F(FirewallStepsTest, LockdownSealsAndSavedTablesComeBack) {
  ASSERT_FALSE(Run(a->GetFirewall("source")).Err);
  auto open4 = Get(cfg::OsFirewallV4.For("source"));
  // Shows that the tables start open, so the DROP policies further down can only come from the
  // lockdown.
  ASSERT_THAT(open4, Contains(":INPUT ACCEPT [0:0]"));

  ASSERT_FALSE(Run(a->Init()).Err);
  EXPECT_EQ(Get(cfg::OsShellTemporary), "/bin/bash");
  // This call asks for the lockdown and not for saved tables, which the step's name shows as
  // "block".
  auto block = a->SetFirewall("");
  EXPECT_EQ(block->Name, "os.SetFirewall(block)");
  auto r = Run(block);
  ASSERT_FALSE(r.Err) << r.Err->Text();
  // Read back from the kernel with the save tools, so the checks cover the rules that were really
  // loaded. The loop holds what both families must share; the two checks after it cover what
  // differs, DHCP replies for IPv4 and pings to the all-nodes group for IPv6.
  std::string v4 = ns->Output("iptables-save -t filter"), v6 = ns->Output("ip6tables-save -t filter");
  for (const auto& text : {v4, v6}) {
    EXPECT_THAT(text, HasSubstr(":INPUT DROP [0:0]"));
    EXPECT_THAT(text, HasSubstr(":FORWARD DROP [0:0]"));
    EXPECT_THAT(text, HasSubstr(":OUTPUT DROP [0:0]"));
    EXPECT_THAT(text, HasSubstr("-A INPUT -p tcp -m tcp --dport 22 -j ACCEPT"));
    // A packet merely sent from port 22 opens nothing: only replies pass.
    EXPECT_THAT(text, HasSubstr("-A INPUT -p tcp -m tcp --sport 22 -m conntrack --ctstate ESTABLISHED -j ACCEPT"));
    EXPECT_THAT(text, Not(HasSubstr("-A INPUT -p tcp -m tcp --sport 22 -j ACCEPT")));
  }
  EXPECT_THAT(v4, HasSubstr("-A INPUT -p udp -m udp --sport 67:68 -m conntrack --ctstate ESTABLISHED -j ACCEPT"));
  EXPECT_THAT(v6, HasSubstr("-A INPUT -d ff02::1/128 -p ipv6-icmp -m icmp6 --icmpv6-type 128 -j DROP"));

  // The source's saved tables replace the lockdown.
  ASSERT_FALSE(Run(a->SetFirewall("source")).Err);
  EXPECT_THAT(ns->Output("iptables-save -t filter"), HasSubstr(":INPUT ACCEPT"));
  // The lockdown's rules carry the conntrack match, so its absence shows that they were replaced
  // and not merely added to.
  EXPECT_THAT(ns->Output("iptables-save -t filter"), Not(HasSubstr("conntrack")));
}

// Both halves break only an IPv6 tool while the IPv4 one works. Reading is all or nothing: the
// good IPv4 table is not stored either, so half a save cannot pass for a whole one. Writing goes
// family by family: IPv4 is sealed although IPv6 reports an error.
TEST_F(FirewallStepsTest, AFailingReadStoresNeitherTableAndAFailingWriteNamesItsFamily) {
  Failing("ip6tables-save");
  auto r = Run(a->GetFirewall("target"));
  EXPECT_THAT(testing::IDs(r.Err), ElementsAre(std::string(kP) + "unable_to_get_firewall.error",
                                               "korvane.deployment.migration_upgrade.general_resolution"));
  EXPECT_THAT(testing::Args(r.Err, 0), ElementsAre("ipv6"));
  EXPECT_FALSE(Has("target:os.Firewall.v4"));
  EXPECT_FALSE(Has("target:os.Firewall.v6"));

  // IPv6 fails to restore; IPv4 is still sealed.
  Failing("ip6tables-restore");
  ASSERT_FALSE(Run(a->Init()).Err);
  auto w = Run(a->SetFirewall(""));
  EXPECT_THAT(testing::Args(w.Err, 0), ElementsAre("ipv6"));
  EXPECT_THAT(ns->Output("iptables-save -t filter"), HasSubstr(":INPUT DROP"));
}

// A listening socket plays the host. The step must still be waiting while the socket listens and
// must end within five seconds of its closing.
TEST_F(FirewallStepsTest, WaitHostUnreachableEndsSoonAfterTheListener) {
  // An address from the range reserved for documentation, so no real host is involved. It exists
  // only on the loopback device of the namespace.
  ASSERT_EQ(ns->Run("ip address add 192.0.2.5/32 dev lo"), 0);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // Ports belong to a network namespace, so 22 is free here even when the machine runs an SSH
  // server of its own.
  sa.sin_port = htons(22);
  ::inet_pton(AF_INET, "192.0.2.5", &sa.sin_addr);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 16), 0);

  auto addr = component::network::config::ParseCIDR("192.0.2.5/32");
  // The step learns the address from this variable alone. The last check uses "target", for which
  // nothing is stored.
  Set(cfg::NetAddress.For("source"), *addr);
  auto step = a->WaitHostUnreachable("source", 300);
  EXPECT_EQ(step->Name, "os.WaitHostUnreachable(source,300)");
  std::promise<void> probing;
  // The step blocks, so it gets its own thread. A thread is in a namespace by itself, so this one
  // enters `ns` explicitly. It returns the time at which the step ended, so that the measurement
  // does not depend on when get() is called.
  auto waiting = std::async(std::launch::async, [&] {
    fakes::ThreadIn inside(*ns);
    // Tells the test that the thread is inside the namespace, so its start-up does not eat into
    // the 600 ms watch.
    probing.set_value();
    auto r = Run(step);
    return std::make_pair(r, std::chrono::steady_clock::now());
  });
  probing.get_future().wait();
  // The host answers for a while: the wait goes on.
  EXPECT_EQ(waiting.wait_for(600ms), std::future_status::timeout);
  // Taken before the close, so the measured span includes the close and cannot come out too short.
  auto closed = std::chrono::steady_clock::now();
  ::close(fd);
  auto [r, ended] = waiting.get();
  EXPECT_FALSE(r.Err);
  EXPECT_LE(ended - closed, 5s);

  // No address stored: the wait fails instead of reading as gone.
  auto none = Run(a->WaitHostUnreachable("target", 1));
  EXPECT_THAT(testing::IDs(none.Err), Contains(std::string(kP) + "host_unreachable.error"));
}

// Emptying and removing as root reach only into the upgrade's work area:
// not by the path's text, not through a link on the way.
TEST_F(OsStepsTest, ClearAndRemoveStayInsideTheWorkArea) {
  const std::string area = "/storage/lifecycle/zelc";  // as the appliance names it
  testutil::WriteFile(Real("/storage/db/PG_VERSION"), "15");
  testutil::WriteFile(Real("/etc/keep"), "x");
  fs::create_directories(Real(area));
  // A link that lies in the area and points out of it. By its text a path through it begins like
  // any allowed one, yet it ends in /storage/db.
  fs::create_directory_symlink(Real("/storage/db"), Real(area + "/db-link"));
  // The rows defeat a plain prefix test in different ways: "/storage/lifecycle/zelcx" shares the
  // text but is a sibling, and area + "/../../db" climbs from zelc over lifecycle to /storage and
  // lands in /storage/db. The two flags differ for the link itself, since clearing would empty
  // what it points to and removing takes only the link.
  struct Case {
    std::string path;
    bool clearAllowed, removeAllowed;
  };
  // Never "/" or "/etc": if the guard and the root both broke, the test
  // would empty the machine's own. A top-level name no machine has stands in.
  const Case cases[] = {
      {"/zelc-test-no-such-top", false, false},
      {"/storage/db", false, false},
      {area, false, false},
      {area + "/", false, false},
      {area + "/../../db", false, false},
      {"/storage/lifecycle/zelcx", false, false},
      {area + "/db-link/sub", false, false},
      {area + "/db-link/missing/deeper", false, false},
      {area + "/db-link", false, true},  // removing takes the link only
  };
  // The order of the rows matters: the last one succeeds in removing db-link, which the two rows
  // before it still need.
  for (const auto& c : cases) {
    Set(path, c.path);
    auto cleared = Run(a->ClearDir(path));
    EXPECT_EQ(!cleared.Err, c.clearAllowed) << "clear " << c.path;
    if (!c.clearAllowed) {
      EXPECT_THAT(testing::IDs(cleared.Err), Contains(std::string(kP) + "unable_to_clear_directory.error")) << c.path;
    }
    // Checked between the two steps as well, so a loss can be put down to the one that caused it.
    EXPECT_TRUE(fs::exists(Real("/storage/db/PG_VERSION"))) << c.path;
    auto removed = Run(a->RemovePath(path));
    EXPECT_EQ(!removed.Err, c.removeAllowed) << "remove " << c.path;
    EXPECT_TRUE(fs::exists(Real("/storage/db/PG_VERSION"))) << c.path;
    EXPECT_TRUE(fs::exists(Real("/etc/keep"))) << c.path;
  }
  // symlink_status looks at the link itself and does not follow it, so even a dangling link would
  // be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(Real(area + "/db-link"))));
  // The allowed case: clearing keeps the folder and takes its contents, removing takes the folder
  // too.
  testutil::WriteFile(Real(area + "/current/f"), "x");
  Set(path, area + "/current");
  EXPECT_FALSE(Run(a->ClearDir(path)).Err);
  EXPECT_TRUE(fs::is_empty(Real(area + "/current")));
  EXPECT_FALSE(Run(a->RemovePath(path)).Err);
  EXPECT_FALSE(fs::exists(Real(area + "/current")));
}

// A folder step's outcome is the path as it was stored, without the file root and with a trailing
// slash kept, while its effect is looked up through Real.
TEST_F(OsStepsTest, FoldersAndCopies) {
  // An unset path: nothing is called.
  for (const auto& step : {a->ClearDir(path), a->RemovePath(path)}) {
    auto r = Run(step);
    EXPECT_EQ(r.Outcome, "not set") << step->Name;
    EXPECT_FALSE(r.Err);
  }
  EXPECT_EQ(a->ClearDir(path)->Name, "os.ClearDir(test.Path)");
  // The folders are the appliance's: named as the appliance names them,
  // acted on under the file root, never beside it.
  const std::string dir = Real("/storage/lifecycle/zelc/stage");
  testutil::WriteFile(dir + "/old", "x");
  Set(path, std::string("/storage/lifecycle/zelc/stage"));
  auto cleared = Run(a->ClearDir(path));
  EXPECT_EQ(cleared.Outcome, "/storage/lifecycle/zelc/stage");
  EXPECT_TRUE(fs::is_empty(dir));

  // Emptying a folder as root: only one below a top-level folder, absolute
  // and without "." or "..". The top-level folder is one the machine does
  // not have: a broken check must not empty the machine's own.
  for (const std::string bad : {"", "relative/dir", "/zelc-test-no-such-top", "/zelc-test-no-such-top/",
                                "/storage/../zelc-test-no-such-top", "/storage/./x/.."}) {
    Set(path, bad);
    auto r = Run(a->CreateDir(path, 0755));
    EXPECT_THAT(testing::IDs(r.Err), Contains(std::string(kP) + "unable_to_create_directory.error")) << bad;
    // The error carries the path exactly as given and not in a normalised form.
    EXPECT_THAT(testing::Args(r.Err, 0), ElementsAre(bad));
  }
  // Creating a folder that exists empties it: this file must be gone afterwards.
  testutil::WriteFile(dir + "/again", "x");
  Set(path, std::string("/storage/lifecycle/zelc/stage/"));
  EXPECT_EQ(Run(a->CreateDir(path, 0755)).Outcome, "/storage/lifecycle/zelc/stage/");
  EXPECT_TRUE(fs::is_empty(dir));
  // Made anywhere below a top-level folder; removed only in the work area.
  Set(path, std::string("/storage/made"));
  ASSERT_FALSE(Run(a->CreateDir(path, 0755)).Err);
  EXPECT_TRUE(fs::is_directory(Real("/storage/made")));
  EXPECT_TRUE(Run(a->RemovePath(path)).Err);
  EXPECT_TRUE(fs::is_directory(Real("/storage/made")));
  Set(path, std::string("/storage/lifecycle/zelc/made"));
  ASSERT_FALSE(Run(a->CreateDir(path, 0755)).Err);
  EXPECT_TRUE(fs::is_directory(Real("/storage/lifecycle/zelc/made")));
  ASSERT_FALSE(Run(a->RemovePath(path)).Err);
  EXPECT_FALSE(fs::exists(Real("/storage/lifecycle/zelc/made")));

  // A missing source is skipped; an unwritable target stops the walk (in
  // path order) before later entries.
  testutil::WriteFile(Real("/src/b"), "bee\n");
  testutil::WriteFile(Real("/src/d"), "dee\n");
  // Does two jobs: /dst exists from here on, so copies into it are not skipped, and "file" blocks
  // any target below it.
  testutil::WriteFile(Real("/dst/file"), "a file, not a folder");
  const cfg::Cfg<cfg::TextMap> copies{"", "test", "Copies", ""};
  Set(copies, cfg::TextMap{{"/src/a-missing", "/dst/a"}, {"/src/b", "/dst/b"}, {"", "/dst/x"}});
  ASSERT_FALSE(Run(a->CopyFiles(copies)).Err);
  EXPECT_EQ(testutil::ReadFile(Real("/dst/b")), "bee\n");
  EXPECT_FALSE(fs::exists(Real("/dst/a")));
  // /src/b comes before /src/d. Its target lies below a plain file and cannot be written, so the
  // walk stops there and /dst/d must not appear.
  Set(copies, cfg::TextMap{{"/src/b", "/dst/file/b"}, {"/src/d", "/dst/d"}});
  auto stopped = Run(a->CopyFiles(copies));
  EXPECT_THAT(testing::IDs(stopped.Err), ElementsAre("com.tarvik.korvane.zelc.undetected.product.general.error",
                                                     "korvane.deployment.migration_upgrade.general_resolution"));
  EXPECT_FALSE(fs::exists(Real("/dst/d")));
  // A missing destination folder is skipped too.
  Set(copies, cfg::TextMap{{"/src/b", "/nowhere/b"}, {"/src/d", "/dst/d"}});
  EXPECT_FALSE(Run(a->CopyFiles(copies)).Err);
  EXPECT_EQ(testutil::ReadFile(Real("/dst/d")), "dee\n");
}

// Only the middle entry can fail. That the unmount later names zelc-b alone shows that zelc-c was
// mounted in spite of the failure before it.
TEST_F(OsStepsTest, MountFailuresNameOnlyTheFailedEntries) {
  fakes::ThreadMountNamespace mns;
  if (!mns.ok()) GTEST_SKIP() << "no mount namespaces";
  // Makes the mount point and returns its real path, the form that the error's resolution shows
  // too. Calling it again for the same name does no harm.
  auto dir = [&](const std::string& n) {
    fs::create_directories(Real("/mnt/" + n));
    return Real("/mnt/" + n);
  };
  const std::vector<cfg::FileSystem> three = {{"tmpfs", "size=1m", "zelc-a", dir("a")},
                                              {"nosuchfs", "", "zelc-b", dir("b")},
                                              {"tmpfs", "size=1m", "zelc-c", dir("c")}};
  Set(cfg::OsFileSystemNetShares, three);
  auto r = Run(a->MountFileSystems(cfg::OsFileSystemNetShares));
  EXPECT_THAT(testing::IDs(r.Err), ElementsAre(std::string(kP) + "unable_to_mount_file_system.error",
                                               std::string(kP) + "unable_to_mount_file_system.resolution"));
  EXPECT_THAT(testing::Args(r.Err, 0), ElementsAre("zelc-b"));
  EXPECT_THAT(testing::Args(r.Err, 1), ElementsAre("zelc-b", dir("b")));

  // Unmounting: the second was never mounted.
  for (const auto& [kind, id] : {std::pair<std::string, std::string>{"netShares", "filesystem.unmount.net_shares"},
                                 {"other", "filesystem.unmount"}}) {
    // The first round has unmounted zelc-a and zelc-c. Without mounting them again, the second
    // round would name all three entries and not just zelc-b. The mount fails on zelc-b once more,
    // so its outcome is empty.
    if (kind == "other") { ASSERT_FALSE(Run(a->MountFileSystems(cfg::OsFileSystemNetShares)).Outcome.size()); }
    auto u = Run(a->UnmountFileSystems(cfg::OsFileSystemNetShares, kind));
    ASSERT_TRUE(u.Err) << kind;
    EXPECT_EQ(testing::IDs(u.Err)[0], std::string(kP) + id) << kind;
    EXPECT_THAT(testing::Args(u.Err, 0), ElementsAre("zelc-b")) << kind;
  }
  // Only the name is checked, and the step is not run: the variable comes first, then the type,
  // then the further types.
  EXPECT_EQ(a->GetFileSystems(cfg::OsFileSystemNetShares, "nfs", {"nfs4"})->Name,
            "os.GetFileSystems(os.FileSystem.NetShares,nfs,nfs4)");
}

}  // namespace
}  // namespace zelc::zor::internal::adapter
