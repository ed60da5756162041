/*
 * Exercises the switchover functions against files placed under a per-test root, checking both the
 * resulting file state and the captured log lines. Each test puts its input files in place, calls
 * the function and inspects the outcome through real paths. The ownership test changes files to
 * other uids and gids with the real system calls, so it needs the privilege to do that.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "server/component/service/service.h"
#include "server/serviceconfig/serviceconfig.h"
#include "tests/fakes/fakes.h"
#include "tests/fakes/standins.h"
#include "tests/testutil/testutil.h"

namespace zelc::component::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Shared setup for the tests. The service configuration is global state, so it is reset both
// before and after each test to keep one test's build record from reaching the next.
class SwitchoverTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    tools_ = std::make_unique<fakes::StandIns>(root_.path().string());
    serviceconfig::ResetForTest();
  }
  void TearDown() override {
    serviceconfig::ResetForTest();
    tools_.reset();
    RootedTest::TearDown();
  }
  // Looks at the link itself rather than its target. A failed lstat is reported by the EXPECT but
  // still returns a zeroed struct, whose uid 0 could otherwise pass for a root-owned file.
  struct stat Lstat(const std::string& fixed) const {
    struct stat st{};
    EXPECT_EQ(::lstat(Real(fixed).c_str(), &st), 0) << fixed;
    return st;
  }

  Context ctx_;
  std::unique_ptr<fakes::StandIns> tools_;
  fakes::LogCapture log_;
};

TEST_F(SwitchoverTest, SshdFlags) {
  // A short interval lets all five tries run out in milliseconds.
  const sshd quick{.interval = 1ms};
  auto never = quick.WaitDisabledPostFirstBoot(ctx_);
  ASSERT_FALSE(never);
  EXPECT_TRUE(never.error().Is(ErrNotExist));
  EXPECT_TRUE(log_.Has("retry: failed, limit 5 reached"));
  Put(kSshDisabledFlag, "");
  // Already there: the first look succeeds, with the one-minute instance too.
  EXPECT_TRUE(Sshd().WaitDisabledPostFirstBoot(ctx_));
  EXPECT_TRUE(log_.Has("service(sshd): wait for disabled flag file completed"));

  // Creates the folder with one unrelated file, which makes the later count of 2 mean this file
  // plus the flag, with no temporary file left behind.
  Put("/etc/tarvik-zelc/keep", "");
  ASSERT_TRUE(Sshd().AllowRunning(ctx_, false));  // absent: removed already
  ASSERT_TRUE(Sshd().AllowRunning(ctx_, true));
  // Repeated on purpose: setting a flag that already exists must succeed too.
  ASSERT_TRUE(Sshd().AllowRunning(ctx_, true));
  EXPECT_EQ(testutil::ReadFile(Real(kUpgradeInProgressFlag)), "");
  EXPECT_EQ(fs::status(Real(kUpgradeInProgressFlag)).permissions(), fs::perms(0644));
  EXPECT_EQ(std::distance(fs::directory_iterator(Real("/etc/tarvik-zelc")), fs::directory_iterator()), 2);
  ASSERT_TRUE(Sshd().AllowRunning(ctx_, false));
  EXPECT_FALSE(fs::exists(Real(kUpgradeInProgressFlag)));
  EXPECT_TRUE(log_.Has("service(sshd): allow running (false) completed"));
}

TEST_F(SwitchoverTest, ZelcVersionFromTheBuildRecord) {
  Put("/etc/tarvik-zelc/zelc_db/zelc.properties", "username=zelcuser\npassword=secret\n");
  Put("/storage/db/zpostgres/pg_hba.conf", "local all all peer\n");
  Put("/etc/tarvik-edgeproxy/config.xml", "<config><proxy><httpsPort>443</httpsPort></proxy></config>");
  Put("/var/lib/tarvik-zelc/operator/current/zelc_config.yaml", "timeouts:\n  default:\n    x: 1s\n");
  // One valid number, one syntax error and one value too large even for uint64_t; the last two
  // must both fall back to 0.
  struct Case {
    const char* number;
    int64_t want;
  } cases[] = {{"'42'", 42}, {"abc", 0}, {"'99999999999999999999'", 0}};
  for (const auto& c : cases) {
    Put("/var/lib/tarvik-zelc/operator/current/zelc_version_info.yaml",
        std::string("VERSION: 9.0.1\nBUILDNUMBER: ") + c.number + "\nCHANGESET: a\n");
    // Run again on each pass so that the version file just written is the one in effect. The log
    // is cleared afterwards, leaving only what GetZELCVersion writes to be counted.
    ASSERT_TRUE(serviceconfig::Initialize(ctx_));
    log_.Clear();
    auto v = GetZELCVersion(ctx_);
    EXPECT_EQ(v, (util::appliance::Version{.Version = "9.0.1", .Build = c.want})) << c.number;
    // A wanted 0 doubles as the sign that parsing failed, so exactly one warning is expected then.
    // A case with a genuine build number of 0 would need a separate field.
    EXPECT_EQ(log_.Containing("Failed to get zelc build number(").size(), c.want ? 0u : 1u) << c.number;
  }
  serviceconfig::ResetForTest();
  EXPECT_EQ(GetZELCVersion(ctx_).Version, "");
}

// Builds a tree with plain files, a subfolder, a link to an outside file and a dangling link, then
// checks that links are changed themselves while their targets keep owner and mode.
TEST_F(SwitchoverTest, KtafdFilesOwnershipNeverFollowsLinks) {
  Put(std::string(kKtafdData) + "/machine-ssl.crt", "crt");
  Put("/outside/secret", "s");
  ::chmod(Real("/outside/secret").c_str(), 0600);
  Put(std::string(kSslCerts) + "/a.pem", "a");
  Put(std::string(kSslCerts) + "/sub/b.pem", "b");
  fs::create_symlink(Real("/outside/secret"), Real(std::string(kSslCerts) + "/link.pem"));
  fs::create_symlink(Real("/outside/missing"), Real(std::string(kSslCerts) + "/dangling.pem"));
  // The data folder belongs to the daemon's user: a link it puts there must
  // not hand it another file.
  fs::create_symlink(Real("/outside/secret"), Real(std::string(kKtafdData) + "/machine-ssl.key"));

  // A copy, so replacing the lookup leaves the shared instance alone; chown and chmod stay the
  // real ones.
  ktafd k = Ktafd();
  k.lookupUser = [](const std::string& name) -> Result<std::pair<std::string, std::string>> {
    if (name != "ktafd-user") return Fail("user: unknown user " + name);
    return std::pair<std::string, std::string>{"4321", "5432"};
  };
  ASSERT_TRUE(k.UpdateFilesOwnership(ctx_));

  auto st = Lstat(kKtafdData);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 5432u);
  st = Lstat(std::string(kKtafdData) + "/machine-ssl.crt");
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 4321u);
  // The empty suffix stands for the certificate folder itself, which is the first entry of the
  // walk.
  for (const char* p : {"", "/a.pem", "/sub", "/sub/b.pem"}) {
    st = Lstat(std::string(kSslCerts) + p);
    EXPECT_EQ(st.st_mode & 07777, 0775u) << p;
    EXPECT_EQ(st.st_uid, 0u) << p;
    EXPECT_EQ(st.st_gid, 5432u) << p;
  }
  EXPECT_EQ(Lstat(std::string(kSslCerts) + "/link.pem").st_gid, 5432u);  // the link itself
  // Two links lead here, one from each folder, so this single check covers both the certificate
  // walk and the fixed key entry.
  st = Lstat("/outside/secret");
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_TRUE(log_.Has("service(ktafd): update files ownership completed"));

  // A missing key: one warning, the rest done.
  fs::remove(Real(std::string(kKtafdData) + "/machine-ssl.key"));
  log_.Clear();
  ASSERT_TRUE(k.UpdateFilesOwnership(ctx_));
  // Exactly one also proves that the dangling certificate link raises no warning: lchown works on
  // the link, and chmod skips it.
  EXPECT_EQ(log_.Containing("service(ktafd): update files ownership failed: chown(").size(), 1u);

  // No such user: nothing is touched.
  ::chown(Real(std::string(kKtafdData) + "/machine-ssl.crt").c_str(), 0, 0);
  k.lookupUser = [](const std::string& name) -> Result<std::pair<std::string, std::string>> {
    return Fail("user: unknown user " + name);
  };
  ASSERT_FALSE(k.UpdateFilesOwnership(ctx_));
  EXPECT_EQ(Lstat(std::string(kKtafdData) + "/machine-ssl.crt").st_uid, 0u);
  EXPECT_TRUE(log_.Has("service(ktafd): update files ownership failed"));
  // The appliance's user database: under a root prefix its own passwd
  // file, never the machine's (which has no such user, but has "daemon").
  Put("/etc/passwd", "root:x:0:0:root:/root:/bin/bash\nktafd-user:x:4321:5432::/var/lib/ktafd:/sbin/nologin\n");
  // Uses the shared instance with its real lookup. "root" matches on the first entry, "ktafd-user"
  // only after passing one, and "daemon" runs to the end of the file.
  auto root = Ktafd().user(ctx_, "root");
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, (std::pair<int, int>{0, 0}));
  auto own = Ktafd().user(ctx_, "ktafd-user");
  ASSERT_TRUE(own) << own.error().Text();
  EXPECT_EQ(*own, (std::pair<int, int>{4321, 5432}));
  EXPECT_FALSE(Ktafd().user(ctx_, "daemon"));
}

TEST_F(SwitchoverTest, CleanDxqRegistryCacheRunsTheScript) {
  Put(kDxqSyncRegistry,
      "import sys\nopen(sys.argv[0] + '.argv', 'w').write(' '.join(sys.argv[1:]))\n"
      "sys.exit(3 if sys.argv[1:] != ['--operation', 'clean_cache'] else 0)\n");
  ASSERT_TRUE(CleanDxqRegistryCache(ctx_));
  EXPECT_EQ(testutil::ReadFile(Real(std::string(kDxqSyncRegistry) + ".argv")), "--operation clean_cache");
  // Replaces the script with one that fails whatever it is given, to show that the exit status
  // reaches both the returned error and the log.
  Put(kDxqSyncRegistry, "import sys\nsys.exit(3)\n");
  auto s = CleanDxqRegistryCache(ctx_);
  ASSERT_FALSE(s);
  EXPECT_TRUE(log_.Has("Failed to clean DXQ registry cache: exit status 3"));
}

}  // namespace
}  // namespace zelc::component::service
