#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/util/exec/exec.h"
#include "server/component/ssh/ssh.h"
#include "tests/fakes/fakes.h"
#include "tests/fakes/standins.h"
#include "tests/testutil/testutil.h"

namespace zelc::component::ssh {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// systemctl (argv recorded) and "ssh -V" (prints ZELC_FAKE_SSH_VERSION on
// standard error, as the real one does) as stand-ins.
class SshdConfigTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    tools_ = std::make_unique<fakes::StandIns>(root_.path().string());
    std::string dir = bin_ / "";
    fs::create_symlink(fakes::BinDir() + "/systemctl", dir + "systemctl");
    testutil::WriteFile(dir + "ssh",
                        "#!/bin/sh\n[ -n \"$ZELC_FAKE_ARGV\" ] && echo \"ssh $*\" >> \"$ZELC_FAKE_ARGV\"\n"
                        "echo \"$ZELC_FAKE_SSH_VERSION\" >&2\n");
    fs::permissions(dir + "ssh", fs::perms::owner_all);
    ownTools_ = std::make_unique<util::exec::TestStandIns>(std::vector<std::string>{dir});
    SetVersion("OpenSSH_10.3p1 Debian-1, OpenSSL 3.5.1 1 Jul 2025");
  }
  void TearDown() override {
    ::unsetenv("ZELC_FAKE_SSH_VERSION");
    ::unsetenv("ZELC_FAKE_SYSTEMCTL_FAIL");
    ownTools_.reset();
    tools_.reset();
    RootedTest::TearDown();
  }
  void SetVersion(const std::string& v) { ::setenv("ZELC_FAKE_SSH_VERSION", v.c_str(), 1); }
  std::vector<std::string> Reloads() const { return tools_->Calls("systemctl"); }
  std::string Config() const { return testutil::ReadFile(Real(std::string(kSSHDConfig))); }

  Context ctx_;
  testutil::TempDir bin_;
  std::unique_ptr<fakes::StandIns> tools_;
  std::unique_ptr<util::exec::TestStandIns> ownTools_;
};

TEST_F(SshdConfigTest, Version) {
  struct Case {
    std::string out;
    std::optional<std::vector<int64_t>> want;
  };
  for (const auto& c : std::vector<Case>{
           {"OpenSSH_10.3p1 Debian-1, OpenSSL 3.5.1 1 Jul 2025", std::vector<int64_t>{10, 3}},
           {"OpenSSH_9.8p1, OpenSSL 3.0.13", std::vector<int64_t>{9, 8}},
           {"  OpenSSH_9.2p1  ", std::vector<int64_t>{9, 2}},
           {"Dropbear v2022.83", std::nullopt},
           {"", std::nullopt},
       }) {
    SetVersion(c.out);
    auto v = Version(ctx_);
    if (!c.want) {
      ASSERT_FALSE(v) << c.out;
      EXPECT_THAT(v.error().Text(), HasSubstr("failed to parse SSH version: ")) << c.out;
      continue;
    }
    ASSERT_TRUE(v) << c.out << ": " << v.error().Text();
    EXPECT_EQ(v->numbers, *c.want) << c.out;
  }
  EXPECT_THAT(tools_->Calls("ssh"), ::testing::Each("-V"));
}

TEST_F(SshdConfigTest, DisableDoSPenalties) {
  struct Case {
    std::string version;
    std::optional<std::string> before;  // nullopt: no configuration file
    std::string after;
    bool reload;
  };
  const std::string v103 = "OpenSSH_10.3p1", v98 = "OpenSSH_9.8p1";
  for (const auto& c : std::vector<Case>{
           {v103, "Port 22\n  PerSourcePenalties yes\nPerSourcePenalties yes\n",
            "Port 22\nPerSourcePenalties no\nPerSourcePenalties yes\n", true},
           {v103, "#PerSourcePenalties yes\nPort 22", "#PerSourcePenalties yes\nPort 22\nPerSourcePenalties no\n", true},
           {v103, "PerSourcePenalties no\n", "PerSourcePenalties no\n", true},
           {"OpenSSH_10.10p1", "persourcepenalties yes\n", "persourcepenalties yes\nPerSourcePenalties no\n", true},
           {v103, std::nullopt, "PerSourcePenalties no\n", true},
           {v98, "  PerSourcePenalties yes\n", "  PerSourcePenalties yes\n", false},
       }) {
    SCOPED_TRACE(c.version + " / " + c.before.value_or("(none)"));
    fs::remove(Real(std::string(kSSHDConfig)));
    if (c.before) Put(std::string(kSSHDConfig), *c.before);
    tools_->Clear();
    SetVersion(c.version);
    ASSERT_TRUE(DisableDoSPenalties(ctx_));
    EXPECT_EQ(Config(), c.after);
    EXPECT_EQ(Reloads().size(), c.reload ? 1u : 0u);
  }
}

TEST_F(SshdConfigTest, DisableDoSPenaltiesFailsOnAnUnknownClient) {
  Put(std::string(kSSHDConfig), "  PerSourcePenalties yes\n");
  SetVersion("SSH_unknown client");
  EXPECT_FALSE(DisableDoSPenalties(ctx_));
  EXPECT_EQ(Config(), "  PerSourcePenalties yes\n");
  EXPECT_THAT(Reloads(), IsEmpty());
}

TEST_F(SshdConfigTest, PreserveAndRestore) {
  const std::string backup(kDefaultConfigBackup);
  EXPECT_FALSE(PreserveSSHDConfig(ctx_, backup));  // nothing to copy
  EXPECT_FALSE(fs::exists(Real(backup)));

  // Restoring without a backup is a success without a reload.
  ASSERT_TRUE(RestoreSSHDConfig(ctx_, backup));
  EXPECT_THAT(Reloads(), IsEmpty());

  Put(std::string(kSSHDConfig), "Port 22\n");
  ::chmod(Real(std::string(kSSHDConfig)).c_str(), 0640);
  ASSERT_TRUE(PreserveSSHDConfig(ctx_, backup));
  EXPECT_EQ(testutil::ReadFile(Real(backup)), "Port 22\n");
  struct stat st{};
  ASSERT_EQ(::stat(Real(backup).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // A second backup after a change keeps the first.
  Put(std::string(kSSHDConfig), "Port 22\nPerSourcePenalties no\n");
  ASSERT_TRUE(PreserveSSHDConfig(ctx_, backup));
  EXPECT_EQ(testutil::ReadFile(Real(backup)), "Port 22\n");

  // A failed reload is only logged.
  ::setenv("ZELC_FAKE_SYSTEMCTL_FAIL", "reload", 1);
  ASSERT_TRUE(RestoreSSHDConfig(ctx_, backup));
  EXPECT_EQ(Config(), "Port 22\n");
  EXPECT_TRUE(fs::exists(Real(backup)));
  EXPECT_THAT(Reloads(), ElementsAre("reload sshd"));
}

TEST_F(SshdConfigTest, EnableSSHRC) {
  const std::string hook(kSSHRC), parked(kSSHRCParked);
  Put(hook, "#!/bin/sh\n");
  ASSERT_TRUE(EnableSSHRC(ctx_, false));
  EXPECT_FALSE(fs::exists(Real(hook)));
  EXPECT_EQ(testutil::ReadFile(Real(parked)), "#!/bin/sh\n");
  ASSERT_TRUE(EnableSSHRC(ctx_, false));  // already parked
  EXPECT_TRUE(fs::exists(Real(parked)));
  ASSERT_TRUE(EnableSSHRC(ctx_, true));
  EXPECT_EQ(testutil::ReadFile(Real(hook)), "#!/bin/sh\n");
  EXPECT_FALSE(fs::exists(Real(parked)));
  ASSERT_TRUE(EnableSSHRC(ctx_, true));  // nothing parked
  // A rename that fails for another reason is an error.
  fs::create_directories(Real(parked) + "/busy");
  EXPECT_FALSE(EnableSSHRC(ctx_, false));
  EXPECT_TRUE(fs::exists(Real(hook)));
}

}  // namespace
}  // namespace zelc::component::ssh
