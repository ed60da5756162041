#include "server/component/appliance/accounts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/context.h"
#include "server/component/appliance/internal/accounts.h"
#include "server/util/file/file.h"
#include "tests/fakes/fakes.h"
#include "tests/fakes/mountns.h"
#include "tests/testutil/testutil.h"

namespace zelc::component::appliance {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using pkg::logger::Level;
using testutil::ReadFile;

constexpr const char* kPasswd =
    "root:x:0:0:root:/root:/bin/bash\n"
    "bin:x:2:2:bin:/bin:/usr/sbin/nologin\n";
constexpr const char* kGroup = "root:x:0:\nbin:x:2:\n";
constexpr const char* kGshadow = "root:*::\nbin:*::\n";

// Account files under the test root, and the lines of commands run.
class AccountFilesTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    Put("/etc/passwd", kPasswd);
    Put("/etc/shadow", "root:$6$rootsalt$roothash:19000:0:99999:7:::\n");
    Put("/etc/group", kGroup);
    Put("/etc/gshadow", kGshadow);
    ::chmod(Real("/etc/shadow").c_str(), 0400);
    ::chmod(Real("/etc/gshadow").c_str(), 0400);
  }
  std::vector<std::string> Commands() const {
    std::vector<std::string> out;
    for (const auto& l : log_.Containing("Run command [")) out.push_back(l.msg.substr(0, l.msg.find("] ") + 1));
    return out;
  }
  fakes::LogCapture log_;
  Context ctx_ = Context::Background();
};

// The real account tools, in a private mount namespace whose /etc is the
// test root's: useradd and its kind edit the copy, never this machine's.
class AccountToolsTest : public AccountFilesTest {
 protected:
  void SetUp() override {
    AccountFilesTest::SetUp();
    Put("/etc/nsswitch.conf", "passwd: files\ngroup: files\nshadow: files\ngshadow: files\n");
    Put("/etc/zelc-sandbox", "");
    if (std::filesystem::exists("/etc/login.defs")) std::filesystem::copy_file("/etc/login.defs", Real("/etc/login.defs"));
    std::filesystem::create_directories(Real("/var/log"));
    ns_ = std::make_unique<fakes::ThreadMountNamespace>();
    if (!ns_->ok()) GTEST_SKIP() << "no mount namespaces here";
    // The tools also write the login records below /var/log.
    ASSERT_TRUE(ns_->Bind(Real("/etc"), "/etc"));
    ASSERT_TRUE(ns_->Bind(Real("/var/log"), "/var/log"));
    ASSERT_TRUE(std::filesystem::exists("/etc/zelc-sandbox"));
  }
  void TearDown() override {
    ns_.reset();
    AccountFilesTest::TearDown();
  }
  std::unique_ptr<fakes::ThreadMountNamespace> ns_;
};

TEST_F(AccountToolsTest, CollectsEveryHashedUserButRootWithTheirGroups) {
  Put("/etc/passwd", std::string(kPasswd) +
                         "svc:x:1001:1001:Service user:/home/svc:/bin/bash\n"
                         "locked:x:1002:1999::/var/locked:/bin/sh\n"
                         "nopw:x:1003:1001::/:/bin/sh\n"
                         "star:x:1004:1001::/:/bin/sh\n"
                         "empty:x:1005:1001::/:/bin/sh\n");
  Put("/etc/group", std::string(kGroup) + "svc:x:1001:\nops:x:1010:svc,locked\n");
  Put("/etc/gshadow", std::string(kGshadow) + "svc:!::\nops:$6$gsalt$ghash::svc,locked\n");
  Put("/etc/shadow",
      "root:$6$rootsalt$roothash:19000:0:99999:7:::\n"
      "svc:$6$s1$hash1:19000:0:99999:7:::\n"
      "nopw:!:19000::::::\n"
      "locked:!$6$s2$hash2:19000:0:99999:7:::\n"
      "star:*:19000::::::\n"
      "empty::19000::::::\n");

  auto got = GetUsersAndGroups(ctx_);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->Users.size(), 2u);
  EXPECT_EQ(got->Users[0], (config::User{"1001", "svc", "$6$s1$hash1", {"svc", "ops"}, "Service user", "/home/svc",
                                         "/bin/bash"}));
  // Group 1999 has no /etc/group line: an empty group and an empty name.
  EXPECT_EQ(got->Users[1], (config::User{"1002", "locked", "!$6$s2$hash2", {"", "ops"}, "", "/var/locked", "/bin/sh"}));
  EXPECT_THAT(got->Groups, ElementsAre(config::Group{"1001", "svc", "!"}, config::Group{"1010", "ops", "$6$gsalt$ghash"},
                                       config::Group{}));
  EXPECT_THAT(Commands(), ElementsAre("Run command [/usr/bin/id -rG svc]", "Run command [/usr/bin/id -rG locked]"));
  EXPECT_TRUE(log_.Has(Level::Warning, "Not found /etc/group record for ID 1999"));
  EXPECT_TRUE(log_.Has("Getting OS users and groups completed"));
  for (const auto& l : log_.Messages()) EXPECT_THAT(l, ::testing::Not(HasSubstr("hash"))) << l;

  // A collected user that the system does not know makes the tool fail.
  Put("/etc/shadow", "ghost:$6$s$h:19000::::::\n");
  auto bad = GetUsersAndGroups(ctx_);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(log_.Has(Level::Warning, "Not found user 'ghost' in passwd file"));
  EXPECT_TRUE(log_.Has(Level::Error, "Failed to get user's ghost group IDs"));
  EXPECT_TRUE(log_.Has(Level::Error, "Getting users and groups failed"));
}

TEST_F(AccountToolsTest, CreatesWhatTheTargetLacksWithHashesOnStandardInput) {
  Put("/etc/passwd", std::string(kPasswd) + "taken:x:1001:1001::/home/taken:/bin/sh\n"
                                            "existing:x:1002:1001::/home/existing:/bin/sh\n");
  Put("/etc/group", std::string(kGroup) + "svc:x:1001:\n");
  Put("/etc/gshadow", std::string(kGshadow) + "svc:!::\n");
  const std::vector<config::Group> groups{{"1001", "svc", "$6$other$x"}, {"1010", "ops", "$6$gs$grouphash"}};
  const std::vector<config::User> users{
      {"1001", "clash", "$6$s1$hashclash", {"svc", "ops"}, "Clashing UID", "/home/clash", "/bin/bash"},
      {"1002", "existing", "$6$s2$hashexisting", {"svc"}, "", "/home/existing", "/bin/sh"},
      {"1600", "keep", "!$6$s3$hashkeep", {"ops"}, "", "/home/keep", "/bin/sh"},
      {"", "onechar", "x", {"svc"}, "", "/home/onechar", "/bin/false"},
  };
  ASSERT_TRUE(SetUsersAndGroups(ctx_, users, groups));

  // Accounts that keep their UID come first; the clash gets no "-u"; the
  // one-byte password is no hash and is not set.
  EXPECT_THAT(Commands(), ElementsAre("Run command [/usr/sbin/groupadd ops]", "Run command [/usr/sbin/chgpasswd -e]",
                                      "Run command [/usr/sbin/useradd keep -u 1600 -g ops --home-dir /home/keep "
                                      "--shell /bin/sh]",
                                      "Run command [/usr/sbin/chpasswd -e]",
                                      "Run command [/usr/sbin/useradd onechar -g svc --home-dir /home/onechar "
                                      "--shell /bin/false]",
                                      "Run command [/usr/sbin/useradd clash -g svc -G ops --comment Clashing UID "
                                      "--home-dir /home/clash --shell /bin/bash]",
                                      "Run command [/usr/sbin/chpasswd -e]"));
  EXPECT_EQ(log_.Containing("Not adding user existing as it already exists").size(), 2u);
  for (const auto& l : log_.Messages()) EXPECT_THAT(l, ::testing::Not(HasSubstr("hash"))) << l;

  auto shadowLine = [&](const std::string& user) {
    return *internal::GetPwdFileRecord(ctx_, Real("/etc/shadow"), 0, user);
  };
  EXPECT_THAT(shadowLine("clash"), ::testing::StartsWith("clash:$6$s1$hashclash:"));
  EXPECT_THAT(shadowLine("keep"), ::testing::StartsWith("keep:!$6$s3$hashkeep:"));
  EXPECT_THAT(shadowLine("onechar"), ::testing::StartsWith("onechar:!:"));
  EXPECT_EQ(shadowLine("existing"), "");  // left alone: it had none
  EXPECT_THAT(*internal::GetPwdFileRecord(ctx_, Real("/etc/gshadow"), 0, "ops"), ::testing::StartsWith("ops:$6$gs$grouphash:"));
  EXPECT_EQ(*internal::GetPwdFileRecord(ctx_, Real("/etc/gshadow"), 0, "svc"), "svc:!::");
  auto clash = internal::Fields(*internal::GetPwdFileRecord(ctx_, Real("/etc/passwd"), 0, "clash"));
  EXPECT_NE(clash[2], "1001");
  EXPECT_EQ(internal::Fields(*internal::GetPwdFileRecord(ctx_, Real("/etc/passwd"), 0, "keep"))[2], "1600");

  // A tool failure ends the run and is returned.
  log_.Clear();
  auto s = SetUsersAndGroups(ctx_, {{"1700", "late", "$6$s$h", {"nosuchgroup"}, "", "/home/late", "/bin/sh"}}, {});
  ASSERT_FALSE(s);
  EXPECT_TRUE(log_.Has(Level::Error, "Failed to add user late"));
  EXPECT_TRUE(log_.Has(Level::Error, "Setting OS users and groups failed"));
}

TEST_F(AccountFilesTest, RecordsThatCouldRewriteOtherAccountsAreRefusedBeforeAnythingRuns) {
  const config::User good{"1700", "svc", "$6$s$h", {"svc"}, "", "/home/svc", "/bin/sh"};
  struct Case {
    const char* name;
    config::User user;
  } cases[] = {
      {"option name", {"", "-ohno", "$6$s$h", {"svc"}, "", "/h", "/bin/sh"}},
      {"colon in name", {"", "a:b", "$6$s$h", {"svc"}, "", "/h", "/bin/sh"}},
      {"blank in name", {"", "a b", "$6$s$h", {"svc"}, "", "/h", "/bin/sh"}},
      {"line break in name", {"", "a\nroot", "$6$s$h", {"svc"}, "", "/h", "/bin/sh"}},
      {"empty name", {"", "", "$6$s$h", {"svc"}, "", "/h", "/bin/sh"}},
      {"second line in hash", {"", "svc", "$6$s$h\nroot:$6$evil", {"svc"}, "", "/h", "/bin/sh"}},
      {"colon in hash", {"", "svc", "$6$s$h:0:0", {"svc"}, "", "/h", "/bin/sh"}},
      {"group list in a group name", {"", "svc", "$6$s$h", {"svc", "users,sudo"}, "", "/h", "/bin/sh"}},
      {"option group", {"", "svc", "$6$s$h", {"-x"}, "", "/h", "/bin/sh"}},
      {"no primary group", {"", "svc", "$6$s$h", {}, "", "/h", "/bin/sh"}},
      {"ID not a number", {"0 -o", "svc", "$6$s$h", {"svc"}, "", "/h", "/bin/sh"}},
      {"ID too large", {"4294967295", "svc", "$6$s$h", {"svc"}, "", "/h", "/bin/sh"}},
      {"colon in shell", {"", "svc", "$6$s$h", {"svc"}, "", "/h", "/bin/sh:x"}},
      {"line break in comment", {"", "svc", "$6$s$h", {"svc"}, "a\nb", "/h", "/bin/sh"}},
  };
  const std::string before = ReadFile(Real("/etc/passwd"));
  for (const auto& c : cases) {
    log_.Clear();
    EXPECT_FALSE(SetUsersAndGroups(ctx_, {good, c.user}, {})) << c.name;
    EXPECT_TRUE(Commands().empty()) << c.name;
    EXPECT_FALSE(log_.Containing("Refusing the users and groups: ").empty()) << c.name;
    for (const auto& l : log_.Messages()) EXPECT_THAT(l, ::testing::Not(HasSubstr("$6$"))) << c.name;
  }
  for (const config::Group& g : {config::Group{"", "-g", ""}, config::Group{"", "g", "a\nb"},
                                 config::Group{"x", "g", ""}, config::Group{"", "a,b", ""}}) {
    log_.Clear();
    EXPECT_FALSE(SetUsersAndGroups(ctx_, {}, {g})) << g.Name;
    EXPECT_TRUE(Commands().empty()) << g.Name;
  }
  EXPECT_EQ(ReadFile(Real("/etc/passwd")), before);
}

TEST_F(AccountFilesTest, RecordsAreReplacedOrAppendedWholeWithOwnerAndMode) {
  auto path = Real("/etc/passwd");
  // A key that another key begins with ("rootx" before "root") is not its record.
  Put("/etc/passwd",
      "rootx:x:7:7::/rx:/bin/sh\nroot:x:0:0::/root:/bin/sh\r\nsvc:x:1:1::/a:/bin/sh\r\nsvc:x:9:9::/dup:/bin/sh\nnocolon\n");
  ASSERT_EQ(::chown(path.c_str(), 1234, 4321), 0);
  ASSERT_TRUE(internal::SetPwdFileRecord(ctx_, path, 0644, "root:x:0:0::/root:/bin/bash"));
  ASSERT_TRUE(internal::SetPwdFileRecord(ctx_, path, 0644, "svc:x:1:1::/b:/bin/bash"));
  ASSERT_TRUE(internal::SetPwdFileRecord(ctx_, path, 0644, "new:x:5:5::/n:/bin/sh"));
  ASSERT_TRUE(internal::SetPwdFileRecord(ctx_, path, 0644, "nocolon"));
  EXPECT_EQ(ReadFile(path),
            "rootx:x:7:7::/rx:/bin/sh\nroot:x:0:0::/root:/bin/bash\nsvc:x:1:1::/b:/bin/bash\nsvc:x:9:9::/dup:/bin/sh\nnocolon\n"
            "new:x:5:5::/n:/bin/sh\nnocolon\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 4321u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // First of several matches, with a warning; a field past the end never
  // matches.
  EXPECT_EQ(*internal::GetPwdFileRecord(ctx_, path, 0, "svc"), "svc:x:1:1::/b:/bin/bash");
  EXPECT_TRUE(log_.Has(Level::Warning, "File " + path + " contains more than one record for field[0]='svc'"));
  EXPECT_EQ(*internal::GetPwdFileRecord(ctx_, path, 2, "5"), "new:x:5:5::/n:/bin/sh");
  EXPECT_EQ(*internal::GetPwdFileRecord(ctx_, path, 7, ""), "");
  EXPECT_FALSE(internal::GetPwdFileRecord(ctx_, Real("/etc/missing"), 0, "svc"));
  EXPECT_FALSE(internal::recordExists(ctx_, Real("/etc/missing"), 0, "svc"));

  const std::string before = ReadFile(path);
  for (const char* bad : {"svc:x\n:1", "svc:x\r"}) {
    EXPECT_FALSE(internal::SetPwdFileRecord(ctx_, path, 0644, bad));
    EXPECT_TRUE(log_.Has(Level::Error, "Refusing to write " + path + ": passwd-like record contains embedded newline"));
  }
  EXPECT_FALSE(internal::SetPwdFileRecord(ctx_, Real("/etc/missing"), 0644, "a:b"));
  EXPECT_TRUE(log_.Has(Level::Error, "Failed to open " + Real("/etc/missing") +
                                         " file: open " + Real("/etc/missing") + ": No such file or directory"));
  EXPECT_EQ(ReadFile(path), before);
  EXPECT_FALSE(std::filesystem::exists(Real("/etc/missing")));
  for (const auto& e : std::filesystem::directory_iterator(Real("/etc"))) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

TEST_F(AccountFilesTest, RootShadowLineAndShell) {
  auto root = GetShadowFileRecord(ctx_, "root");
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, "root:$6$rootsalt$roothash:19000:0:99999:7:::");
  EXPECT_TRUE(log_.Has("Found user 'root' in shadow file"));
  EXPECT_EQ(*GetShadowFileRecord(ctx_, "nobody"), "");
  EXPECT_TRUE(log_.Has(Level::Warning, "Not found user 'nobody' in shadow file"));

  // Only the named user's own line is written.
  ASSERT_EQ(::chmod(Real("/etc/shadow").c_str(), 0640), 0);
  for (const char* other : {"bin:$6$x$y:1::::::", "rootkit:$6$x$y:1::::::", "", "root"}) {
    EXPECT_FALSE(SetShadowFileRecord(ctx_, "root", other)) << other;
  }
  EXPECT_EQ(*GetShadowFileRecord(ctx_, "root"), *root);
  ASSERT_TRUE(SetShadowFileRecord(ctx_, "root", "root:$6$new$newhash:20000:0:99999:7:::"));
  EXPECT_EQ(ReadFile(Real("/etc/shadow")), "root:$6$new$newhash:20000:0:99999:7:::\n");
  struct stat st {};
  ASSERT_EQ(::stat(Real("/etc/shadow").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0400u);
  for (const auto& l : log_.Messages()) EXPECT_THAT(l, ::testing::Not(HasSubstr("hash"))) << l;

  Put("/etc/passwd", "root:x:0:0:root:/root:/bin/bash\nsix:x:1:1::/six\nfive:x:2:2:\n");
  EXPECT_EQ(*GetShell(ctx_, "root"), "/bin/bash");
  EXPECT_TRUE(log_.Has("Found shell configured '/bin/bash' for the user 'root'"));
  EXPECT_EQ(*GetShell(ctx_, "six"), "");
  EXPECT_TRUE(log_.Has(Level::Warning, "Not found shell configured for the user: 'six'"));
  EXPECT_EQ(*GetShell(ctx_, "ghost"), "");

  ASSERT_TRUE(SetShell(ctx_, "six", "/bin/zsh"));
  ASSERT_TRUE(SetShell(ctx_, "five", "/bin/sh"));
  ASSERT_TRUE(SetShell(ctx_, "root", "/bin/appliancesh"));
  ASSERT_TRUE(SetShell(ctx_, "ghost", "/bin/sh"));
  ASSERT_TRUE(SetShell(ctx_, "root", ""));
  EXPECT_TRUE(log_.Has("Skipping update, no shell provided"));
  for (const char* bad : {"/bin/sh:x", "/bin/sh\nroot::0:0::/:/bin/sh", "/bin/sh\r"}) {
    EXPECT_FALSE(SetShell(ctx_, "root", bad));
    EXPECT_TRUE(log_.Has(Level::Error, "Refusing to set shell for user 'root': shell value contains forbidden character"));
  }
  EXPECT_EQ(ReadFile(Real("/etc/passwd")),
            "root:x:0:0:root:/root:/bin/appliancesh\nsix:x:1:1::/six:/bin/zsh\nfive:x:2:2:::/bin/sh\n");
}

// A failed close of the file read is only a warning: the record is written.
TEST_F(AccountFilesTest, AFailedCloseOfTheFileReadIsAWarningAndTheRecordIsWritten) {
  auto path = Real("/etc/passwd");
  Put("/etc/passwd", "root:x:0:0::/root:/bin/sh\n");
  util::file::UseReadCloseForTest([](int fd) {
    ::close(fd);
    errno = EIO;
    return -1;
  });
  struct Restore {
    ~Restore() { util::file::UseReadCloseForTest(nullptr); }
  } restore;
  ASSERT_TRUE(internal::SetPwdFileRecord(ctx_, path, 0644, "svc:x:1:1::/b:/bin/bash"));
  EXPECT_EQ(ReadFile(path), "root:x:0:0::/root:/bin/sh\nsvc:x:1:1::/b:/bin/bash\n");
  EXPECT_TRUE(log_.Has(Level::Warning, "Failed to close " + path + " file: close " + path + ": Input/output error"));
  EXPECT_TRUE(log_.Containing("Failed to open ").empty());
}

}  // namespace
}  // namespace zelc::component::appliance
