#include "server/util/file/file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include <yaml-cpp/yaml.h>

#include "server/util/file/file_json.h"
#include "tests/testutil/testutil.h"

namespace zelc::util::file {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

mode_t ModeOf(const std::string& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

int CountTmp(const fs::path& dir) {
  int n = 0;
  for (auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().find(".tmp-") != std::string::npos) ++n;
  }
  return n;
}

TEST(Name, JoinsUnderTheRootAndCleans) {
  SetRoot("");
  EXPECT_EQ(Name("/etc/tarvik-zelc", "draft.json"), "/etc/tarvik-zelc/draft.json");
  EXPECT_EQ(Name("/a//b/", "", "./c/../d"), "/a/b/d");
  SetRoot("/tmp/root");
  EXPECT_EQ(Name("/var/lib/x"), "/tmp/root/var/lib/x");
  SetRoot("");
  EXPECT_EQ(Clean("a/../../b"), "../b");
  EXPECT_EQ(Clean("/../x"), "/x");
  EXPECT_EQ(Clean(""), ".");
}

// A real path under the root back to the appliance's name; a path beside
// the root (a common prefix only) or outside it stays as it is.
TEST(Name, UnrootedUndoesTheRoot) {
  struct Case {
    const char* root;
    const char* real;
    const char* name;
  } cases[] = {
      {"/tmp/root", "/tmp/root/var/log/zelc", "/var/log/zelc"},
      {"/tmp/root/", "/tmp/root//var/log/", "/var/log"},
      {"/tmp/root", "/tmp/root", "/"},
      {"/tmp/root", "/tmp/rootless/x", "/tmp/rootless/x"},
      {"/tmp/root", "/var/log", "/var/log"},
      {"", "/var/log/zelc", "/var/log/zelc"},
  };
  for (const auto& c : cases) {
    SetRoot(c.root);
    EXPECT_EQ(Unrooted(c.real), c.name) << c.root << " " << c.real;
    if (std::string(c.real).rfind("/tmp/root/", 0) == 0 || std::string(c.real) == "/tmp/root") {
      EXPECT_EQ(Name(Unrooted(c.real)), Clean(c.real)) << c.real;
    }
  }
  SetRoot("");
}

TEST(AtomicWrite, NewTargetModesAndOwners) {
  TempDir d;
  std::string p = d / "new.txt";
  ASSERT_TRUE(WriteBytes(p, "hello", 0644));
  EXPECT_EQ(ReadFile(p), "hello");
  EXPECT_EQ(ModeOf(p), 0644u);
  std::string q = d / "zero.txt";
  ASSERT_TRUE(WriteBytes(q, "x", 0));
  EXPECT_EQ(ModeOf(q), 0600u);
  EXPECT_EQ(CountTmp(d.path()), 0);
}

TEST(AtomicWrite, RewriteKeepsOwnerAndAppliesMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own a file as another user";
  TempDir d;
  std::string p = d / "owned";
  WriteFile(p, "old");
  ASSERT_EQ(::chown(p.c_str(), 1234, 4321), 0);
  ASSERT_TRUE(WriteBytes(p, "new", 04750));
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 4321u);
  EXPECT_EQ(st.st_mode & 07777, 04750u);  // set-user-ID survives the owner change
  EXPECT_EQ(ReadFile(p), "new");
}

TEST(AtomicWrite, SymlinkIsReplacedByARegularFile) {
  TempDir d;
  std::string target = d / "real";
  std::string link = d / "link";
  WriteFile(target, "pointed");
  fs::create_symlink(target, link);
  ASSERT_TRUE(WriteBytes(link, "replaced", 0644));
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(ReadFile(link), "replaced");
  EXPECT_EQ(ReadFile(target), "pointed");
}

TEST(AtomicWrite, FailuresLeaveTheTargetAndNoTemporaryFile) {
  TempDir d;
  std::string p = d / "keep";
  WriteFile(p, "previous");
  ::chmod(p.c_str(), 0640);
  Status s = WriteWithCallback(p, 0600, [](File& f) -> Status {
    IgnoreError(f.Write("partial"));
    return Fail("callback broke");
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "callback broke");
  EXPECT_EQ(ReadFile(p), "previous");
  EXPECT_EQ(ModeOf(p), 0640u);
  EXPECT_EQ(CountTmp(d.path()), 0);

  // A directory as the target fails at the rename.
  fs::create_directory(d / "dir");
  fs::create_directory(d / "dir/inner");
  Status r = WriteBytes(d / "dir", "x", 0644);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("rename"), std::string::npos);
  EXPECT_EQ(CountTmp(d.path()), 0);

  // A missing directory fails before anything is created.
  EXPECT_TRUE(WriteBytes(d / "missing/x", "x", 0644).error().Is(ErrNotExist));
}

TEST(AtomicWrite, KilledWriterNeverLeavesAMixedTarget) {
  TempDir d;
  std::string p = d / "state.json";
  const std::string a(256 * 1024, 'a');
  const std::string b(256 * 1024, 'b');
  ASSERT_TRUE(WriteBytes(p, a, 0600));
  std::mt19937 rng(12345);
  for (int round = 0; round < 40; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i) {
        if (!WriteBytes(p, (i % 2) ? a : b, 0600)) ::_exit(3);
      }
    }
    ::usleep(200 + rng() % 20000);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    std::string got = ReadFile(p);
    ASSERT_TRUE(got == a || got == b) << "round " << round << ": " << got.size() << " bytes";
  }
  // Killed writers may leave temporary files, never a broken target; the
  // next write removes them.
  ASSERT_TRUE(WriteBytes(p, a, 0600));
  EXPECT_EQ(CountTmp(d.path()), 0);
}

TEST(AtomicWrite, StaleTemporariesGoLiveOnesStay) {
  TempDir d;
  std::string p = d / "sessions";
  // A writer killed in the middle of its write left this (live session IDs).
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    IgnoreError(WriteBytes(p, "", 0600));
    IgnoreError(WriteWithCallback(p, 0400, [&](File& f) -> Status {
      IgnoreError(f.Write("[{\"ID\":\"s-li"));
      (void)!::write(ready[1], "x", 1);
      for (;;) ::pause();
    }));
    ::_exit(1);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_EQ(CountTmp(d.path()), 1);

  // Another writer's file still being written is held, and stays; so do
  // files that only look alike.
  WriteFile(d / "sessions.tmp-1", "live");
  int live = ::open((d / "sessions.tmp-1").c_str(), O_RDONLY);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);
  WriteFile(d / "sessions.tmp-x1", "other");
  WriteFile(d / "other.tmp-2", "other");

  RemoveStaleTemporaries(p);
  EXPECT_EQ(CountTmp(d.path()), 3);
  EXPECT_TRUE(fs::exists(d / "sessions.tmp-1"));
  ::close(live);
  ASSERT_TRUE(WriteBytes(p, "[]", 0400));
  EXPECT_EQ(ReadFile(p), "[]");
  EXPECT_FALSE(fs::exists(d / "sessions.tmp-1"));
  EXPECT_TRUE(fs::exists(d / "sessions.tmp-x1"));
  EXPECT_TRUE(fs::exists(d / "other.tmp-2"));
}

// At start every folder of the service's files is swept: what writers
// killed before their rename left goes, whatever file it was for; held
// temporaries and look-alikes stay.
TEST(AtomicWrite, StartSweepRemovesEveryUnheldTemporaryOfTheFolder) {
  TempDir d;
  WriteFile(d / "zor.json.tmp-123", "torn");
  WriteFile(d / "draft.json.tmp-9", "torn");
  WriteFile(d / "held.tmp-7", "being written");
  int live = ::open((d / "held.tmp-7").c_str(), O_RDONLY);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);
  for (const char* keep : {"zor.json", "a.tmp-", "a.tmp-1x", ".tmp-5", "notes.tmp"}) WriteFile(d / keep, "keep");
  WriteFile(d / "sub/inner.tmp-4", "below: not this folder's");
  RemoveStaleTemporariesIn(d.path().string());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(d.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".tmp-5", "a.tmp-", "a.tmp-1x", "held.tmp-7", "notes.tmp", "sub", "zor.json"}));
  EXPECT_TRUE(fs::exists(d / "sub/inner.tmp-4"));
  ::close(live);
}

TEST(Copy, TakesTheSourceModeAndFailsCleanly) {
  TempDir d;
  WriteFile(d / "src", "content");
  ::chmod((d / "src").c_str(), 0751);
  ASSERT_TRUE(Copy(d / "src", d / "dst"));
  EXPECT_EQ(ReadFile(d / "dst"), "content");
  EXPECT_EQ(ModeOf(d / "dst"), 0751u);
  ::chmod((d / "src").c_str(), 0);
  if (::geteuid() == 0) {
    ASSERT_TRUE(Copy(d / "src", d / "dst0"));
    EXPECT_EQ(ModeOf(d / "dst0"), 0600u);
  }
  fs::create_directory(d / "adir");
  EXPECT_FALSE(Copy(d / "adir", d / "dst2"));
  EXPECT_FALSE(fs::exists(d / "dst2"));
  EXPECT_EQ(CountTmp(d.path()), 0);
  EXPECT_TRUE(Copy(d / "nope", d / "dst3").error().Is(ErrNotExist));
}

TEST(ReadWithFilter, Lines) {
  TempDir d;
  // A line with its end takes at most 65,536 bytes. After a short line the
  // long one ends in the buffer the next read filled, past the first read's.
  struct Case {
    std::string text;
    std::vector<std::string> want;
    bool refused = false;
  } cases[] = {
      {"", {}},
      {"a\nb", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"\n\n", {"", ""}},
      {std::string(65535, 'x') + "\n", {std::string(65535, 'x')}},
      {"a\n" + std::string(65535, 'x') + "\nnext\n", {"a", std::string(65535, 'x'), "next"}},
      {std::string(65536, 'x') + "\nnext\n", {}, true},
      {"a\n" + std::string(65536, 'x') + "\nnext\n", {}, true},
  };
  for (const auto& c : cases) {
    std::string head = c.text.substr(0, 8);
    std::replace(head.begin(), head.end(), '\n', '|');
    SCOPED_TRACE(head + "... of " + std::to_string(c.text.size()) + " bytes");
    WriteFile(d / "f", c.text);
    auto got = ReadWithFilter(d / "f");
    if (c.refused) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
  WriteFile(d / "f", "keep1\nskip\nkeep-and-stop\nnever\n");
  auto got = ReadWithFilter(d / "f", [](std::string_view l, bool* keep, bool* stop) {
    *keep = l.rfind("keep", 0) == 0;
    *stop = l == "keep-and-stop";
  });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::string>{"keep1", "keep-and-stop"}));
  EXPECT_TRUE(ReadWithFilter(d / "missing").error().Is(ErrNotExist));
}

struct Rec {
  std::string name;
  int n = 0;
};
void from_json(const nlohmann::json& j, Rec& r) {
  r.name = j.value("name", "");
  r.n = j.value("n", 0);
}
void to_json(nlohmann::json& j, const Rec& r) { j = {{"name", r.name}, {"n", r.n}}; }

TEST(JSON, FirstValueAndEmptyFiles) {
  TempDir d;
  WriteFile(d / "two", R"({"name":"first","n":1,"extra":true} {"name":"second"})");
  Rec r;
  ASSERT_TRUE(ReadJSON(d / "two", &r));
  EXPECT_EQ(r.name, "first");
  EXPECT_EQ(r.n, 1);
  WriteFile(d / "empty", "");
  EXPECT_TRUE(ReadJSON(d / "empty", &r).error().Is(ErrEOF));
  for (const char* bad : {"{\"name\":", "\x01\x02\xff", "[1,2"}) {
    WriteFile(d / "bad", bad);
    EXPECT_FALSE(ReadJSON(d / "bad", &r)) << bad;
  }
  ASSERT_TRUE(WriteJSON(d / "out", Rec{"<a&b>", 2}, 0644));
  EXPECT_EQ(ReadFile(d / "out"), "{\"n\":2,\"name\":\"<a&b>\"}\n");
}

TEST(YAML, FirstDocumentOnly) {
  TempDir d;
  struct Case {
    const char* text;
    const char* name;  // nullptr: refused
  } cases[] = {
      {"name: first\n", "first"},
      {"name: first\n---\nname: second\n", "first"},
      // A broken document after the first does not fail a good file.
      {"name: first\n---\n: : [unclosed\n", "first"},
      {"name: first\n...\n\t\x01garbage {\n", "first"},
      {"---\nname: first\n---\n", "first"},
      {"name: [unclosed\n", nullptr},
  };
  for (const auto& c : cases) {
    WriteFile(d / "f.yaml", c.text);
    YAML::Node n;
    Status s = ReadYAML(d / "f.yaml", &n);
    if (!c.name) {
      EXPECT_FALSE(s) << c.text;
      continue;
    }
    ASSERT_TRUE(s) << c.text << ": " << s.error().Text();
    EXPECT_EQ(n["name"].as<std::string>(), c.name) << c.text;
  }
  WriteFile(d / "empty.yaml", "");
  YAML::Node n;
  EXPECT_TRUE(ReadYAML(d / "empty.yaml", &n).error().Is(ErrEOF));
}

TEST(RemoveAndTmp, Basics) {
  TempDir d;
  WriteFile(d / "x", "1");
  EXPECT_EQ(*Remove(d / "x"), true);
  EXPECT_EQ(*Remove(d / "x"), false);
  ::setenv("TMPDIR", d.path().c_str(), 1);
  auto [path, status] = WriteBytesToTmp("report-*.csv", "data", 0644);
  ::unsetenv("TMPDIR");
  ASSERT_TRUE(status);
  EXPECT_EQ(fs::path(path).parent_path(), d.path());
  EXPECT_EQ(fs::path(path).filename().string().rfind("report-", 0), 0u);
  EXPECT_EQ(fs::path(path).extension(), ".csv");
  EXPECT_EQ(ReadFile(path), "data");
  EXPECT_EQ(ModeOf(path), 0644u);
}

}  // namespace
}  // namespace zelc::util::file
