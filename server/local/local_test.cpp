/*
 * Exercises the free space query, the block removal on strings and the rewrite of a real file.
 * Scratch files live in temporary directories, and expected free space comes from a direct statvfs
 * call or a second query rather than from fixed numbers. The rewrite test also captures the log,
 * since part of what it checks is the logged text.
 */
#include "server/local/local.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "tests/fakes/fakes.h"
#include "tests/testutil/testutil.h"

namespace zelc::local {
namespace {

TEST(Local, FreeSpaceOfNearestExistingAncestor) {
  testutil::TempDir dir;
  struct statvfs vfs;
  ASSERT_EQ(::statvfs(dir.path().c_str(), &vfs), 0);
  auto direct = GetFreeSpace(Context::Background(), dir.path().string());
  // Two levels are missing, so the query has to climb twice before it reaches the directory.
  auto deep = GetFreeSpace(Context::Background(), dir / "missing/also-missing");
  ASSERT_TRUE(direct && deep);
  EXPECT_GT(*direct, 0u);
  // Same file system: within a few MB of each other.
  EXPECT_LT(*direct > *deep ? *direct - *deep : *deep - *direct, 64ull << 20);

  EXPECT_EQ(GetFreeSpace(Context::Background(), "").error().Text(), "empty path passed");
  testutil::WriteFile(dir / "file", "x");
  // A regular file in the middle of a path gives ENOTDIR, not ENOENT, so the climb must stop with
  // that error.
  auto notDir = GetFreeSpace(Context::Background(), dir / "file/below");
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().Errno(), ENOTDIR) << notDir.error().Text();
}

TEST(Local, RemovesEachMarkedBlockAlone) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\n# ZOR_CONFIGURATION_BEGIN\nx=1\n# ZOR_CONFIGURATION_END\nb\n", "a\nb\n"},
      // Text between two blocks stays.
      {"# ZOR_CONFIGURATION_BEGIN\n1\n# ZOR_CONFIGURATION_END\nkeep\n# ZOR_CONFIGURATION_BEGIN\n2\n"
       "# ZOR_CONFIGURATION_END\n",
       "keep\n"},
      // An end line without a line end is not matched.
      {"a\n# ZOR_CONFIGURATION_BEGIN\nx\n# ZOR_CONFIGURATION_END", "a\n# ZOR_CONFIGURATION_BEGIN\nx\n# ZOR_CONFIGURATION_END"},
      {"# ZOR_CONFIGURATION_BEGIN\n# ZOR_CONFIGURATION_END\r\n", ""},
      {"no block\n", "no block\n"},
  };
  // The input is printed on failure because the cases have no names.
  for (const auto& c : cases) EXPECT_EQ(RemoveZorBlocks(c.in), c.want) << c.in;
}

TEST(Local, RewritesFileKeepingMode) {
  fakes::LogCapture log;
  testutil::TempDir dir;
  std::string p = dir / "sshd_config";
  testutil::WriteFile(p, "Port 22\n# ZOR_CONFIGURATION_BEGIN\nPermitRootLogin yes\n# ZOR_CONFIGURATION_END\n");
  ::chmod(p.c_str(), 0640);
  // The "./" shows that the file is found through the cleaned path while the first log line prints
  // the path as passed.
  ASSERT_TRUE(RemoveZorConfigPropertiesFromFile(Context::Background(), dir / "./sshd_config"));
  EXPECT_EQ(testutil::ReadFile(p), "Port 22\n");
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // 0640 differs from the usual creation mode 0644, so a rewrite that ignored the old mode would
  // show here.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_TRUE(log.Has("Removing ZOR configuration properties from " + (dir / "./sshd_config")));

  auto missing = RemoveZorConfigPropertiesFromFile(Context::Background(), dir / "absent");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(log.Containing("Unable to read " + (dir / "absent") + ": ").empty());
}

}  // namespace
}  // namespace zelc::local
