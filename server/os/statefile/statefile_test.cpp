/*
 * Takes one StateFile through its life in a temporary directory, missing, written, blank and
 * removed, and checks the bytes on disk as well as what the methods return.
 */
#include "server/os/statefile/statefile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/testutil/testutil.h"

namespace zelc::os::statefile {
namespace {

TEST(StateFile, SetGetRemove) {
  testutil::TempDir dir;
  StateFile f{dir / "marker"};
  EXPECT_EQ(f.String(), dir / "marker");
  EXPECT_FALSE(*f.Exists());
  auto missing = f.Get();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotExist));
  EXPECT_EQ(*f.GetOrDefault("dflt"), "dflt");
  EXPECT_TRUE(f.Remove());

  ASSERT_TRUE(f.Set("  value with blanks \n"));
  EXPECT_EQ(testutil::ReadFile(dir / "marker"), "value with blanks\n");
  EXPECT_EQ(*f.Get(), "value with blanks");
  EXPECT_EQ(*f.GetOrDefault("dflt"), "value with blanks");
  struct stat st;
  ASSERT_EQ(::stat((dir / "marker").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // White space alone trims to nothing, so the file exists with zero bytes and Get gives an empty
  // value, not ErrNotExist.
  ASSERT_TRUE(f.Set("   "));
  EXPECT_EQ(testutil::ReadFile(dir / "marker"), "");
  EXPECT_TRUE(*f.Exists());
  EXPECT_EQ(*f.Get(), "");

  EXPECT_TRUE(f.Remove());
  EXPECT_FALSE(*f.Exists());

  // Other failures are not "missing".
  testutil::WriteFile(dir / "notdir", "x");
  // notdir is a plain file, so stat fails with ENOTDIR, not ENOENT.
  StateFile under{dir / "notdir/marker"};
  EXPECT_FALSE(under.Exists());
  EXPECT_FALSE(under.GetOrDefault("d"));
}

}  // namespace
}  // namespace zelc::os::statefile
