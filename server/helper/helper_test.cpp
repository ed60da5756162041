/*
 * These tests drive the shared helpers against real threads, channels, folders and files, and
 * check both the returned results and the log lines. A log capture placed at the start of a test
 * collects what the calls below it write, so messages are looked up after the calls. The UUID
 * tests place their input at the instance file's path under a test root and read it back through
 * the same function that production code calls.
 */
#include "server/helper/helper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "server/helper/instance_uuid.h"
#include "tests/fakes/fakes.h"
#include "tests/testutil/testutil.h"

namespace zelc::helper {
namespace {

using namespace std::chrono_literals;

TEST(Helper, ContextTests) {
  fakes::LogCapture log;
  EXPECT_TRUE(CheckContextCanceled(Context::Background()));
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Status s = CheckContextCanceled(ctx);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrCanceled));
  EXPECT_TRUE(log.Has(pkg::logger::Level::Warning,
                      "Given context is canceled. Should start aborting operations it refers to."));
  // The deadline error is wrapped first, so this passes only if the test looks through the wrapper
  // and not just at the outermost error.
  EXPECT_TRUE(IsContextError(Error::Wrap(Error(ErrDeadlineExceeded), "waiting")));
  EXPECT_TRUE(IsContextError(Error(ErrCanceled)));
  EXPECT_FALSE(IsContextError(Error("other")));
}

TEST(Helper, WaitChannelClosed) {
  fakes::LogCapture log;
  Channel<int> closed(1);
  // The close comes from another thread after a short delay, so the wait normally has to block
  // first instead of finding the channel closed.
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    closed.Close();
  });
  EXPECT_TRUE(WaitChannelClosed(Context::Background(), closed));
  t.join();

  Channel<int> value(1);
  ASSERT_TRUE(value.TrySend(1));
  EXPECT_TRUE(WaitChannelClosed(Context::Background(), value));

  Channel<int> never(1);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  Status s = WaitChannelClosed(ctx, never);
  ASSERT_FALSE(s);
  // The context ended by its 30 ms deadline, yet the helper builds a new cancelled error instead
  // of passing on the context's own.
  EXPECT_TRUE(s.error().Is(ErrCanceled));
  EXPECT_FALSE(s.error().Is(ErrDeadlineExceeded));
  EXPECT_TRUE(log.Has("Context cancelled"));
  cancel();
}

TEST(Helper, Paths) {
  testutil::TempDir dir;
  std::string deep = dir / "a/b/c";
  ASSERT_TRUE(CreateDirIfNotExists(deep, 0750));
  struct stat st;
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(CreateDirIfNotExists(deep, 0700));
  testutil::WriteFile(dir / "file", "x");
  EXPECT_TRUE(CreateDirIfNotExists(dir / "file", 0700));  // any existing kind is left alone
  // Here stat reports ENOTDIR, not ENOENT, so the call fails before it tries any mkdir.
  EXPECT_FALSE(CreateDirIfNotExists(dir / "file/below", 0700));

  EXPECT_TRUE(CheckPathExist(deep));
  EXPECT_FALSE(CheckPathExist(dir / "absent"));
  // Inside a folder that cannot be searched, a path counts as existing.
  if (::geteuid() == 0) {
    // root searches anything; drop to another user in a child to see it.
    std::string locked = dir / "locked";
    ASSERT_TRUE(CreateDirIfNotExists(locked, 0700));
    // The user change happens in a child because the test process could not become root again
    // afterwards.
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::setuid(65534) != 0) ::_exit(2);
      ::_exit(CheckPathExist(locked + "/x") ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The child exits with 0 when the path counts as existing, 1 when it does not, and 2 when the
    // user could not be changed, so a failed setup cannot pass.
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

class InstanceUUIDTest : public testutil::RootedTest {};

TEST_F(InstanceUUIDTest, Lines) {
  fakes::LogCapture log;
  struct Case {
    std::string file;
    std::optional<std::string> want;
  } cases[] = {
      {"a=b\ninstanceUuid=1234\n", "1234"},
      {"instanceUuid = 1234 \n", " 1234 "},
      {"x.instanceUuid=abc=def\ninstanceUuid=zzz\n", "abc"},
      {"instanceUuid\ninstanceUuid=5678\n", "5678"},
      {"nothing here\n", std::nullopt},
      {std::string(70000, 'x') + "\ninstanceUuid=late\n", std::nullopt},
      {"instanceUuid=crlf\r\n", "crlf\r"},
      {"instanceUuid=a\rb\n", "a\rb"},
  };
  // The cases share one path, so each call has to read the file anew. The line of 70000 characters
  // exceeds the limit of 65536, which ends the reading before the "late" value is reached.
  for (const auto& c : cases) {
    Put(std::string(kInstanceFile), c.file);
    auto r = ReadInstanceUUID(Context::Background());
    if (c.want) {
      ASSERT_TRUE(r) << c.file.substr(0, 40);
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), "unable to find KR UUID in config file");
    }
  }
  EXPECT_TRUE(log.Has("Unable to find  KR UUID in config file " + Real(std::string(kInstanceFile))));
  EXPECT_TRUE(log.Has("Retrieved KR UUID 1234 from config file " + Real(std::string(kInstanceFile))));
  std::filesystem::remove(Real(std::string(kInstanceFile)));
  auto missing = ReadInstanceUUID(Context::Background());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotExist));
  EXPECT_FALSE(log.Containing("Cannot open the config file ").empty());
}

}  // namespace
}  // namespace zelc::helper
