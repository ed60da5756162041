#include "server/component/appliance/filesystem.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <optional>

#include "server/util/exec/exec.h"
#include "base/context.h"
#include "server/localization/localization_testing.h"
#include "tests/fakes/fakes.h"
#include "tests/fakes/mountns.h"
#include "tests/testutil/testutil.h"

namespace zelc::component::appliance {
namespace {

namespace fs = std::filesystem;
using config::FileSystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using pkg::logger::Level;

// Real mount, umount and findmnt in a private mount namespace of the test
// thread: nothing is mounted for the rest of the machine.
class MountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ns_ = std::make_unique<fakes::ThreadMountNamespace>();
    if (!ns_->ok()) GTEST_SKIP() << "no mount namespaces here";
  }
  void TearDown() override { ns_.reset(); }
  std::string Dir(const std::string& name) const {
    fs::create_directories(dir_ / name);
    return dir_ / name;
  }
  std::vector<std::string> Targets(const std::string& type) {
    std::vector<std::string> out;
    auto got = GetFileSystems(ctx_, type);
    EXPECT_TRUE(got);
    if (!got) return out;
    for (const auto& f : *got) {
      if (f.Target.starts_with(dir_.path().string())) out.push_back(f.Target);
    }
    return out;
  }
  testutil::TempDir dir_;
  std::unique_ptr<fakes::ThreadMountNamespace> ns_;
  fakes::LogCapture log_;
  Context ctx_ = Context::Background();
};

TEST_F(MountTest, EveryEntryIsAttemptedAndEachFailureNamesItsFileSystem) {
  const FileSystem a{"tmpfs", "size=1m,mode=0700", "zelc-a", Dir("a")};
  const FileSystem badType{"nosuchfs", "", "zelc-b", Dir("b")};
  const FileSystem missing{"tmpfs", "", "zelc-c", (dir_.path() / "missing").string()};
  const FileSystem d{"tmpfs", "", "zelc-d", Dir("d")};
  // Something else on a's mount point counts as mounted.
  const FileSystem other{"ramfs", "", "zelc-other", a.Target};

  auto errs = MountFileSystems(ctx_, {a, badType, missing, d, other});
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errorx::Param<FileSystem>(errs[0], &ErrMount, "fs"), badType);
  EXPECT_EQ(errorx::Param<FileSystem>(errs[1], &ErrMount, "fs"), missing);
  EXPECT_THAT(errs[0].Text(), ::testing::StartsWith("mount(fs:" + badType.String() + "): exit status "));
  for (const auto& e : errs) EXPECT_TRUE(e.Is(ErrMount.Kind()));
  EXPECT_TRUE(log_.Has("Mount file system ramfs:[" + a.Target + "]: already mounted"));
  EXPECT_TRUE(log_.Has(Level::Error, "Mounted file systems with errors"));
  EXPECT_THAT(Targets("tmpfs"), ElementsAre(a.Target, d.Target));
  auto mounted = internal::findmnt(ctx_, a.Target, {});
  ASSERT_TRUE(mounted);
  ASSERT_EQ(mounted->size(), 1u);
  EXPECT_EQ((*mounted)[0].Type, "tmpfs");
  EXPECT_EQ((*mounted)[0].Source, "zelc-a");
  EXPECT_THAT((*mounted)[0].Options, HasSubstr("mode=700"));

  // Nothing of the types: an empty list, no error, though findmnt fails,
  // and no ERROR line for that answer.
  log_.Clear();
  auto nfs = GetFileSystems(ctx_, "nfs", {"nfs4"});
  ASSERT_TRUE(nfs);
  EXPECT_TRUE(nfs->empty());
  for (const auto& l : log_.Lines()) EXPECT_GT(l.level, Level::Error) << l.msg;
  EXPECT_TRUE(log_.Has("Get mounted file systems of type [nfs nfs4]"));

  errs = UnmountFileSystems(ctx_, {a, d, missing});
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errorx::Param<FileSystem>(errs[0], &ErrMount, "fs"), missing);
  EXPECT_TRUE(Targets("tmpfs").empty());
  EXPECT_TRUE(MountFileSystems(ctx_, {d}).empty());
  EXPECT_TRUE(log_.Has("Mounted all file systems"));
  EXPECT_TRUE(UnmountFileSystems(ctx_, {d}).empty());
  EXPECT_TRUE(log_.Has("Unmounted all file systems"));
}

TEST_F(MountTest, SourceOrMountPointLikeAnOptionIsNeverHandedToTheTools) {
  log_.Clear();
  const FileSystem sneaky{"tmpfs", "", "-oremount,rw", Dir("s")};
  const FileSystem sneakyTarget{"tmpfs", "", "zelc", "--bind"};
  auto errs = MountFileSystems(ctx_, {sneaky, sneakyTarget});
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errorx::Param<FileSystem>(errs[1], &ErrMount, "fs"), sneakyTarget);
  EXPECT_EQ(UnmountFileSystems(ctx_, {sneakyTarget}).size(), 1u);
  EXPECT_TRUE(log_.Containing("Run command [").empty());
}

TEST_F(MountTest, LoopMountedImage) {
  // This kernel may lack iso9660: a loop-mounted image of any file system
  // takes the same path through mount.
  const std::string src = Dir("src"), img = (dir_.path() / "media.img").string(), point = Dir("media");
  testutil::WriteFile(fs::path(src) / "manifest.txt", "payload\n");
  if (std::system(("mke2fs -q -F -t ext2 -d " + src + " " + img + " 1M >/dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "no mke2fs";
  }
  ASSERT_TRUE(MountISO(ctx_, img, point));
  EXPECT_EQ(testutil::ReadFile(fs::path(point) / "manifest.txt"), "payload\n");
  EXPECT_TRUE(log_.Has("Successfully mounted the requested ISO"));
  EXPECT_EQ(log_.Containing("Run command [/usr/bin/mount -o loop " + img + " " + point + "] (").size(), 1u);
  ASSERT_TRUE(UnmountISO(ctx_, point));
  EXPECT_FALSE(fs::exists(fs::path(point) / "manifest.txt"));

  EXPECT_FALSE(MountISO(ctx_, img + ".missing", point));
  EXPECT_FALSE(log_.Containing("Failed to mount ISO(" + img + ".missing) at " + point + ":\n Output: ").empty());
  EXPECT_FALSE(UnmountISO(ctx_, point));
  EXPECT_FALSE(log_.Containing("Failed to unmount ISO(" + point + "):\n Output: ").empty());
}

TEST(FindMnt, OutputThatIsNoListIsAMountError) {
  testutil::TempDir bin;
  testutil::WriteFile(bin.path() / "findmnt", "#!/bin/sh\necho '{\"filesystems\": 3}'\nexit 0\n");
  fs::permissions(bin.path() / "findmnt", fs::perms::owner_all);
  std::optional<util::exec::TestStandIns> tools(std::in_place, std::vector<std::string>{bin.path().string()});
  fakes::LogCapture log;
  auto ctx = Context::Background();
  auto got = GetFileSystems(ctx, "nfs");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrMount.Kind()));
  const FileSystem f{"tmpfs", "", "x", bin.path().string()};
  auto errs = MountFileSystems(ctx, {f});
  tools.reset();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errorx::Param<FileSystem>(errs[0], &ErrMount, "fs"), f);
  EXPECT_TRUE(log.Containing("Run command [/usr/bin/mount").empty());
  EXPECT_FALSE(log.Containing("Failed to get mounted file systems, parse failed: out: {\"filesystems\": 3}").empty());
}

// A finding's arguments, from its message's positional parameters.
std::vector<std::string> ArgsOf(const util::notifications::Notification& n) {
  std::vector<std::string> out;
  if (!n.Message.Params) return out;
  for (size_t i = 0;; ++i) {
    auto it = n.Message.Params->find(std::to_string(i));
    if (it == n.Message.Params->end() || !it->second.S) return out;
    out.push_back(*it->second.S);
  }
}

TEST(ValidateFileSystems, OneWarningPerMountedNetworkShare) {
  localization::testing::Localized loc(localization::testing::Bundles{
      {"en", "korvane.deployment.migration_upgrade.filesystem.validate = {0} at {1}\n"
             "korvane.deployment.migration_upgrade.filesystem.validate.resolution = Remount\n"}});
  auto ctx = Context::Background();
  EXPECT_FALSE(ValidateFileSystems(ctx, {}));
  auto w = ValidateFileSystems(ctx, {{"nfs", "rw", "nas:/a", "/mnt/a"}, {"nfs4", "ro", "nas:/b", "/mnt/b"}});
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->HasErrors());
  ASSERT_TRUE(w->Warnings);
  ASSERT_EQ(w->Warnings->size(), 2u);
  const auto& n = (*w->Warnings)[1];
  EXPECT_EQ(n.Id, "korvane.deployment.migration_upgrade.filesystem.validate");
  EXPECT_THAT(ArgsOf(n), ElementsAre("nfs4", "/mnt/b"));
  EXPECT_THAT(ArgsOf((*w->Warnings)[0]), ElementsAre("nfs", "/mnt/a"));
  ASSERT_TRUE(n.Resolution);
  EXPECT_EQ(n.Resolution->Id, "korvane.deployment.migration_upgrade.filesystem.validate.resolution");
}

class DirTest : public ::testing::Test {
 protected:
  testutil::TempDir dir_;
  fakes::LogCapture log_;
  Context ctx_ = Context::Background();
};

TEST_F(DirTest, CreateLeavesAnEmptyFolderAndKeepsAnExistingOnesMode) {
  const auto d = dir_.path() / "payload";
  testutil::WriteFile(d / "sub/deep/file", "x");
  testutil::WriteFile(d / "top", "x");
  fs::permissions(d, fs::perms::owner_all);
  // A link out of the folder goes, what it points at stays.
  const auto outside = dir_.path() / "outside";
  testutil::WriteFile(outside / "keep", "x");
  fs::create_directory_symlink(outside, d / "link");

  ASSERT_TRUE(CreateDir(ctx_, d.string(), 0755));
  EXPECT_TRUE(fs::is_empty(d));
  EXPECT_EQ(fs::status(d).permissions(), fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(outside / "keep"));

  const auto fresh = dir_.path() / "a/b/c";
  const mode_t old = ::umask(022);
  ASSERT_TRUE(CreateDir(ctx_, fresh.string(), 0775));
  ::umask(old);
  EXPECT_TRUE(fs::is_directory(fresh));
  EXPECT_EQ(static_cast<unsigned>(fs::status(fresh).permissions()), 0755u);
  EXPECT_EQ(static_cast<unsigned>(fs::status(dir_.path() / "a").permissions()), 0755u);
  EXPECT_TRUE(log_.Has("Create directory completed"));

  // A file in the way fails.
  testutil::WriteFile(dir_.path() / "file", "x");
  EXPECT_FALSE(CreateDir(ctx_, (dir_.path() / "file/below").string(), 0755));
  EXPECT_FALSE(log_.Containing("Create directory [" + (dir_.path() / "file/below").string() + "] failed").empty());
}

TEST_F(DirTest, ClearAndRemoveTakeAMissingPathAsDone) {
  EXPECT_TRUE(ClearDir(ctx_, (dir_.path() / "none").string()));
  EXPECT_TRUE(log_.Has("Clear directory completed (not exists)"));
  EXPECT_TRUE(RemovePath(ctx_, (dir_.path() / "none").string()));
  testutil::WriteFile(dir_.path() / "tree/a/b", "x");
  ASSERT_TRUE(RemovePath(ctx_, (dir_.path() / "tree").string()));
  EXPECT_FALSE(fs::exists(dir_.path() / "tree"));
  EXPECT_TRUE(log_.Has("Remove [" + (dir_.path() / "tree").string() + "] completed"));
  testutil::WriteFile(dir_.path() / "plain", "x");
  EXPECT_FALSE(ClearDir(ctx_, (dir_.path() / "plain").string()));
}

}  // namespace
}  // namespace zelc::component::appliance
