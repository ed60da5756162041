/*
 * Runs real programs through RunOptions and checks what comes back: the captured output, the
 * status with its error text, and the log line of the run. The ExecTest fixture points TMPDIR at a
 * folder of its own and captures the log, so a test can count capture files left behind and read
 * that line; before a later run's line is read, the log is cleared. The ProgramTest fixture plants
 * one program name in several folders and checks which of them Program and Tool choose. Both
 * fixtures change state of the whole process (environment variables, the root prefix) and put it
 * back in TearDown, so tests sharing a process must run one after another.
 */
#include "server/util/exec/exec.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/root.h"
#include "tests/fakes/fakes.h"
#include "tests/testutil/testutil.h"

namespace zelc::util::exec {
namespace {

using pkg::logger::Level;
using namespace std::chrono_literals;

// tmp_ is a member, so it exists before SetUp names it in TMPDIR and is destroyed only after
// TearDown has pointed TMPDIR elsewhere.
class ExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* t = std::getenv("TMPDIR");
    hadTmp_ = t != nullptr;
    // The value is copied before setenv below, which may invalidate the pointer getenv gave.
    if (t) oldTmp_ = t;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    // An unset TMPDIR and an empty one are different: hadTmp_ tells them apart, so an unset
    // variable is unset again and not left as an empty string.
    if (hadTmp_) {
      ::setenv("TMPDIR", oldTmp_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  // Counts the directory entries whose name begins with the capture prefix. Zero after a run means
  // the run left no capture file, whether it succeeded or not.
  int CaptureFiles() const {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator(tmp_.path())) {
      // rfind with position 0 can match only at the start of the name, so this is a prefix test.
      if (e.path().filename().string().rfind("zelc-cmd-out-", 0) == 0) ++n;
    }
    return n;
  }
  // The one "Run command" line of the capture.
  fakes::LogLine RunLine() const {
    auto lines = log_.Containing("Run command [");
    // EXPECT and not ASSERT, since ASSERT needs a function returning void. With no line at all an
    // empty LogLine is returned, because back() on an empty vector is undefined.
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? fakes::LogLine{} : lines.back();
  }
  testutil::TempDir tmp_;
  fakes::LogCapture log_;
  std::string oldTmp_;
  bool hadTmp_ = false;
};

TEST_F(ExecTest, BothStreamsAndExitStatus) {
  // The b goes to standard error between two writes to standard output, so finding it in the
  // middle of r.output shows that both streams are captured together in the order written. A
  // failed run still returns its output.
  auto r = RunOptions(Context::Background(), {}, "/bin/sh", {"-c", "echo a; echo b >&2; echo c; exit 3"});
  EXPECT_EQ(r.output, "a\nb\nc\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status.error().Text(), "exit status 3");
  EXPECT_EQ(r.ExitCode(), 3);
  auto line = RunLine();
  EXPECT_EQ(line.level, Level::Error);
  // The duration differs from run to run, so the text is compared up to it and then only its unit
  // is checked.
  std::string head = "Run command [/bin/sh -c echo a; echo b >&2; echo c; exit 3] failed (duration: ";
  EXPECT_EQ(line.msg.substr(0, head.size()), head);
  EXPECT_TRUE(line.msg.ends_with("ms)") || line.msg.ends_with("s)")) << line.msg;
  EXPECT_EQ(CaptureFiles(), 0);

  // RunLine expects exactly one matching line, so the failed run's line has to go before the next
  // run.
  log_.Clear();
  auto ok = RunOptions(Context::Background(), {}, "/bin/echo", {"hi"});
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.output, "hi\n");
  EXPECT_EQ(ok.ExitCode(), 0);
  EXPECT_EQ(RunLine().level, Level::Info);
  EXPECT_NE(RunLine().msg.find("Run command [/bin/echo hi] (duration: "), std::string::npos);
}

TEST_F(ExecTest, StandardErrorOnItsOwn) {
  // The same script as above: with separateStderr the b leaves the middle of r.output and arrives
  // alone in r.errOutput.
  auto r = RunOptions(Context::Background(), {.Setup = [](Command& c) { c.separateStderr = true; }}, "/bin/sh",
                      {"-c", "echo a; echo b >&2; echo c; exit 3"});
  EXPECT_EQ(r.output, "a\nc\n");
  EXPECT_EQ(r.errOutput, "b\n");
  EXPECT_EQ(r.ExitCode(), 3);
  EXPECT_EQ(CaptureFiles(), 0);
}

// A bound on the captures: output of exactly the bound is read whole, a
// byte more ends the program and fails the run; each stream has its own.
TEST_F(ExecTest, OutputPastItsBoundEndsTheProgram) {
  // The out field is the size expected of r.output alone. In the third case the script prints 8192
  // bytes in total, but 4096 on each stream, so neither goes past its bound. In the second, byte
  // 4097 fails the run and the first 4096 bytes are still returned.
  struct Case {
    std::string script;
    bool ok;
    size_t out;
  } cases[] = {
      {"head -c 4096 /dev/zero", true, 4096},
      {"head -c 4097 /dev/zero; echo after", false, 4096},
      {"head -c 4096 /dev/zero; head -c 4096 /dev/zero >&2", true, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = RunOptions(Context::Background(), {.Setup = [](Command& cmd) {
                          cmd.maxOutput = 4096;
                          cmd.separateStderr = true;
                        }},
                        "/bin/sh", {"-c", c.script});
    // The outcome first: a failure's text is read only from a failure, so a
    // wrong outcome fails this case and leaves the others to run.
    if (c.ok) {
      EXPECT_TRUE(r.ok()) << r.status.error().Text();
    } else if (r.ok()) {
      ADD_FAILURE() << "succeeded past its bound";
    } else {
      EXPECT_EQ(r.status.error().Text(), "output larger than 4096 bytes");
    }
    EXPECT_EQ(r.output.size(), c.out);
    EXPECT_EQ(CaptureFiles(), 0);
  }
}

TEST_F(ExecTest, LogSwitches) {
  // The rows go from success (Info, or Debug on request) through failure (Error, or Warning on
  // request) to statuses listed in AnswerExitCodes, which bring the level back to Info. A list
  // holding 1 does nothing for status 2, and the last row shows that listing -1 does not turn
  // death by a signal into an answer.
  struct Case {
    CmdOptions opts;
    std::string script;
    Level want;
  } cases[] = {
      {{}, "exit 0", Level::Info},
      {{.DebugOnSuccess = true}, "exit 0", Level::Debug},
      {{}, "exit 1", Level::Error},
      {{.WarnOnFailure = true}, "exit 1", Level::Warning},
      {{.DebugOnSuccess = true, .WarnOnFailure = true}, "exit 1", Level::Warning},
      // An exit status the program answers by is no failure to log; any
      // other still is, and a signal has no status to answer by.
      {{.AnswerExitCodes = {1}}, "exit 1", Level::Info},
      {{.WarnOnFailure = true, .AnswerExitCodes = {1, 24}}, "exit 24", Level::Info},
      {{.AnswerExitCodes = {1}}, "exit 2", Level::Error},
      {{.AnswerExitCodes = {-1}}, "kill -9 $$", Level::Error},
  };
  for (auto& c : cases) {
    log_.Clear();
    auto r = RunOptions(Context::Background(), c.opts, "/bin/sh", {"-c", c.script});
    // The run's status is the caller's to read all the same.
    EXPECT_FALSE(c.script != "exit 0" && r.ok()) << c.script;
    EXPECT_EQ(RunLine().level, c.want) << c.script;
  }
  log_.Clear();
  IgnoreError(RunOptions(Context::Background(), {.AnswerExitCodes = {1}}, "/bin/sh", {"-c", "exit 1"}).status);
  // The compared text is exactly 40 characters long. An answered run says "answered" where a
  // failed one says "failed", so the two can be told apart in the log by words as well as by
  // level.
  EXPECT_EQ(RunLine().msg.substr(0, 40), "Run command [/bin/sh -c exit 1] answered");
}

// A caller's text among the arguments: the line takes the command line's
// first 1,024 bytes.
TEST_F(ExecTest, LongCommandLineIsLoggedCut) {
  const std::string head = "/bin/true ";  // 10 bytes
  // The cut counts the program's path and the space too: 10 + 1014 = 1024 bytes is logged whole,
  // while 10 + 1015 = 1025 loses its last byte and gains the marker. The 60 KB argument is logged
  // just like the one that is a single byte over.
  struct Case {
    std::size_t arg;
    std::string logged;
  } cases[] = {
      {1014, head + std::string(1014, 'a')},
      {1015, head + std::string(1014, 'a') + "...truncated"},
      {60 * 1024, head + std::string(1014, 'a') + "...truncated"},
  };
  for (const auto& c : cases) {
    log_.Clear();
    auto r = RunOptions(Context::Background(), {}, "/bin/true", {std::string(c.arg, 'a')});
    ASSERT_TRUE(r.ok());
    // The closing bracket is part of the compared text, so one more logged byte of the argument
    // would fail the case.
    const std::string want = "Run command [" + c.logged + "] (duration: ";
    EXPECT_EQ(RunLine().msg.substr(0, want.size()), want) << c.arg;
  }
}

TEST_F(ExecTest, SecretAndLongArgumentsInTheLog) {
  // LogTruncate keeps 32 bytes: s32 fits exactly, and s33 loses its final z.
  std::string s32(32, 'x'), s33 = std::string(32, 'y') + "z";
  // Multi-byte text is cut at a byte, not a character.
  std::string u = std::string(31, 'u') + "\xc3\xa9" + "tail";
  auto r = RunOptions(Context::Background(), {}, "/bin/echo",
                      {LogMask{"hunter2"}, LogTruncate{s32}, LogTruncate{s33}, LogTruncate{u}, 42, -7, true,
                       std::string("plain")});
  ASSERT_TRUE(r.ok());
  // Masking and cutting touch the log alone: the program receives the full values, with numbers
  // and booleans turned into text.
  EXPECT_EQ(r.output, "hunter2 " + s32 + " " + s33 + " " + u + " 42 -7 true plain\n");
  std::string msg = RunLine().msg;
  EXPECT_EQ(msg.find("hunter2"), std::string::npos);
  std::string want = "Run command [/bin/echo *** " + s32 + " " + std::string(32, 'y') + "...truncated " +
                     std::string(31, 'u') + "\xc3" + "...truncated 42 -7 true plain] (duration: ";
  EXPECT_EQ(msg.substr(0, want.size()), want);

  // An empty masked value is still shown as three asterisks, so the log does not give away that it
  // was empty. The two lists keep the same order and length.
  auto [cmd, logged] = CmdAndLogArgs({LogMask{""}, "a"});
  EXPECT_EQ(cmd, (std::vector<std::string>{"", "a"}));
  EXPECT_EQ(logged, (std::vector<std::string>{"***", "a"}));
}

TEST_F(ExecTest, ProgramFoundInPathIsLogged) {
  testutil::TempDir bin;
  testutil::WriteFile(bin / "zelc-probe", "#!/bin/sh\necho probe \"$@\"\n");
  ::chmod((bin / "zelc-probe").c_str(), 0755);
  // No chmod follows for this one, so it is the case of a file that exists on PATH but cannot be
  // run.
  testutil::WriteFile(bin / "zelc-noexec", "#!/bin/sh\n");
  // A folder of the program's name earlier on PATH is no program: the
  // lookup goes on to the real one.
  testutil::TempDir shadow;
  std::filesystem::create_directory(shadow / "zelc-probe");
  ::chmod((shadow / "zelc-probe").c_str(), 0755);
  // The shadow folder comes first, so the lookup has to meet the directory named zelc-probe before
  // it reaches the real program in bin.
  fakes::FakePath path({shadow.path().string(), bin.path().string()});
  auto found = LookPath("zelc-probe");
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(*found, bin / "zelc-probe");
  auto r = RunOptions(Context::Background(), {}, "zelc-probe", {"x"});
  ASSERT_TRUE(r.ok()) << r.status.error().Text();
  EXPECT_EQ(r.output, "probe x\n");
  // The log shows the path that was found, not the bare name that was asked for.
  EXPECT_NE(RunLine().msg.find("Run command [" + (bin / "zelc-probe") + " x]"), std::string::npos);

  log_.Clear();
  // With nothing found there is no path to show, so the log line carries the name as given.
  auto missing = RunOptions(Context::Background(), {}, "zelc-no-such-tool", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status.error().Text(), "exec: \"zelc-no-such-tool\": executable file not found in $PATH");
  EXPECT_TRUE(missing.status.error().Is(ErrNotExist));
  EXPECT_EQ(RunLine().level, Level::Error);
  EXPECT_NE(RunLine().msg.find("Run command [zelc-no-such-tool] failed"), std::string::npos);
  // Not executable: skipped by the lookup.
  EXPECT_FALSE(LookPath("zelc-noexec"));

  // A name with a slash is not looked up on PATH, so the error comes from the attempt to start it.
  // A program that never ran has no exit status, and ExitCode gives -1.
  auto abs = RunOptions(Context::Background(), {}, "/nonexistent/tool", {});
  ASSERT_FALSE(abs.ok());
  EXPECT_TRUE(abs.status.error().Is(ErrNotExist)) << abs.status.error().Text();
  EXPECT_EQ(abs.ExitCode(), -1);
  auto noexec = RunOptions(Context::Background(), {}, bin / "zelc-noexec", {});
  ASSERT_FALSE(noexec.ok());
  EXPECT_TRUE(noexec.status.error().Is(ErrPermission)) << noexec.status.error().Text();
  // Runs that failed before the program started must not leave a capture file either.
  EXPECT_EQ(CaptureFiles(), 0);
}

// An appliance program is its fixed path under the root prefix and nothing
// else: neither a program of its name first on PATH nor the folder the
// variable ZELC_STANDIN_DIR names takes its place. A machine's tool is its
// fixed path, else found on PATH. Only a test's own stand-ins come first.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The same name exists in four places, so the path a test gets back tells which rule picked
    // it. The first folder lies several levels below the root, hence create_directories, which
    // accepts the three that exist already.
    for (const std::filesystem::path& d : {std::filesystem::path(root_ / "usr/lib/tarvik-nowhere/bin"), path_.path(),
                                           own_.path(), newer_.path()}) {
      std::filesystem::create_directories(d);
      testutil::WriteFile(d / "zelc-probe", "#!/bin/sh\n");
      ::chmod((d / "zelc-probe").c_str(), 0755);
    }
    // path_ is first, so a lookup by name finds its zelc-probe; the system folders stay behind it.
    Keep("PATH", path_.path().string() + ":/usr/bin:/bin");
    Keep("ZELC_STANDIN_DIR", path_.path().string());
  }
  void TearDown() override {
    zelc::SetRootPrefix(oldRoot_);
    // Restoring runs from the oldest entry to the newest, so Keep may be called just once for a
    // name: a second entry would hold the test's own value and be written last.
    for (auto& [name, value] : kept_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void Keep(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    // The old value is copied before setenv can invalidate the pointer; nullopt records that the
    // variable was unset.
    kept_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  testutil::TempDir root_, path_, own_, newer_;
  // Initialized while the fixture is constructed, so it holds the prefix from before SetUp and the
  // test body.
  std::string oldRoot_ = zelc::RootPrefix();
  std::vector<std::pair<std::string, std::optional<std::string>>> kept_;
};

TEST_F(ProgramTest, AnApplianceProgramIsItsFixedPathUnderTheRoot) {
  const std::string probe = "/usr/lib/tarvik-nowhere/bin/zelc-probe";
  // With an empty prefix the path comes back as given, and the absent tool shows that Program does
  // not ask whether the file exists.
  zelc::SetRootPrefix("");
  EXPECT_EQ(Program(probe), probe);
  EXPECT_EQ(Program("/usr/lib/tarvik-nowhere/bin/absent-tool"), "/usr/lib/tarvik-nowhere/bin/absent-tool");
  zelc::SetRootPrefix(root_.path().string());
  // substr(1) drops the leading slash, so the rest can be joined below the root as a relative
  // path.
  EXPECT_EQ(Program(probe), root_ / probe.substr(1));
  EXPECT_EQ(Program("/usr/bin/absent-tool"), root_ / "usr/bin/absent-tool");
  // A root ending in a slash must give the same path, not one with a doubled slash.
  zelc::SetRootPrefix(root_.path().string() + "/");
  EXPECT_EQ(Program(probe), root_ / probe.substr(1));
  // Started, it is the root's program that runs.
  auto r = RunOptions(Context::Background(), {}, Program("/usr/bin/absent-tool"), {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.status.error().Is(ErrNotExist)) << r.status.error().Text();
}

TEST_F(ProgramTest, AToolIsTheMachinesFixedPathElseFoundOnPath) {
  zelc::SetRootPrefix(root_.path().string());
  // The three outcomes in order: the fixed path exists and is used without the root prefix; it
  // does not exist, but its last element is found on PATH; neither exists, and the fixed path is
  // returned unchanged.
  EXPECT_EQ(Tool("/bin/sh"), "/bin/sh");
  EXPECT_EQ(Tool("/usr/lib/tarvik-nowhere/bin/zelc-probe"), path_ / "zelc-probe");
  EXPECT_EQ(Tool("/usr/lib/tarvik-nowhere/bin/absent-tool"), "/usr/lib/tarvik-nowhere/bin/absent-tool");
}

TEST_F(ProgramTest, TheTestsOwnStandInsComeFirstWhileTheyLive) {
  const std::string probe = "/usr/lib/tarvik-nowhere/bin/zelc-probe";
  zelc::SetRootPrefix(root_.path().string());
  {
    TestStandIns own({own_.path().string()});
    EXPECT_EQ(Program(probe), own_ / "zelc-probe");
    // The match is by the last element alone: own_ holds zelc-probe, so it answers for
    // /bin/zelc-probe as well.
    EXPECT_EQ(Tool("/bin/zelc-probe"), own_ / "zelc-probe");
    {
      // The later object goes before the earlier one, and within it a folder that does not exist
      // is passed over for the next.
      TestStandIns newer({newer_ / "none", newer_.path().string()});
      EXPECT_EQ(Program(probe), newer_ / "zelc-probe");
    }
    // Leaving the inner scope puts the earlier folders back in charge; leaving the outer one
    // returns Program to the path under the root.
    EXPECT_EQ(Program(probe), own_ / "zelc-probe");
    // A name the stand-ins lack keeps its fixed path.
    EXPECT_EQ(Program("/usr/bin/absent-tool"), root_ / "usr/bin/absent-tool");
  }
  EXPECT_EQ(Program(probe), root_ / probe.substr(1));
}

bool ProcessGone(pid_t pid) {
  // A zombie left for a parent that does not reap counts as gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  // With no stat file to open, the process has ended and been reaped.
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The line reads "pid (name) state ...", and the name may itself hold spaces or parentheses, so
  // the search is for the last one. In "42 (a) b) Z" it is at index 8 and the state letter two
  // further on, at 10.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST_F(ExecTest, CancelKillsBoundProcessAndItsChildren) {
  std::string pidFile = tmp_ / "child.pid";
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The shell makes the file before it writes the number: wait for the line.
  auto written = [&] {
    // The error_code form does not throw; an exception leaving the canceller thread would end the
    // whole test program.
    std::error_code ec;
    if (!std::filesystem::exists(pidFile, ec)) return false;
    const std::string t = testutil::ReadFile(pidFile);
    return !t.empty() && t.back() == '\n';
  };
  std::thread canceller([&] {
    // Waits at most 3000 times 10 ms, about 30 seconds, then cancels anyway so the run can end.
    for (int i = 0; i < 3000 && !written(); ++i) std::this_thread::sleep_for(10ms);
    cancel();
  });
  auto start = Clock::now();
  // The shell puts a sleep in the background, records its process id and waits. A kill that
  // reached the shell alone would leave that sleep running.
  auto r = RunOptions(ctx, {.UseContext = true}, "/bin/sh",
                      {"-c", "echo started; sleep 30 & echo $! > " + pidFile + "; wait"});
  auto took = Clock::now() - start;
  // Joined before the first ASSERT: a return from the test with the thread still joinable would
  // terminate the program.
  canceller.join();
  // Well below the 30 seconds of the sleep, so passing means the cancel ended the run and not the
  // script.
  EXPECT_LT(took, 10s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status.error().Text(), "signal: killed");
  ASSERT_NE(GetExitStatus(r.status.error()), nullptr);
  EXPECT_EQ(GetExitStatus(r.status.error())->signal, SIGKILL);
  EXPECT_EQ(r.output, "started\n");
  pid_t child = std::stoi(testutil::ReadFile(pidFile));
  bool gone = false;
  // The child's end may become visible a little after the run returns, so it is polled for, not
  // checked once.
  for (int i = 0; i < 3000 && !(gone = ProcessGone(child)); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone) << "background child " << child << " survived";
}

TEST_F(ExecTest, DeadlineKillsBoundProcess) {
  // The deadline falls 300 ms into a sleep of 30 seconds; the 10 second limit leaves room for a
  // slow machine and still rules out a natural end. The error text is the same as after a cancel.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  auto start = Clock::now();
  auto r = RunOptions(ctx, {.UseContext = true}, "/bin/sleep", {"30"});
  EXPECT_LT(Clock::now() - start, 10s);
  cancel();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status.error().Text(), "signal: killed");
}

TEST_F(ExecTest, EndedContextPreventsStartButUnboundRunsOn) {
  // The file would be made by the program itself, so its absence proves that nothing was started.
  // The error is then the context's own and not a signal.
  std::string marker = tmp_ / "ran";
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto r = RunOptions(ctx, {.UseContext = true}, "/bin/touch", {marker});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.status.error().Is(ErrCanceled));
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(RunLine().level, Level::Error);

  // Unbound: the cancelled request does not stop the program.
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  // The cancel comes after 50 ms, while the script sleeps for 300 ms, so it lands in the middle of
  // the run.
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    cancel2();
  });
  auto u = RunOptions(ctx2, {}, "/bin/sh", {"-c", "sleep 0.3; echo done"});
  t.join();
  EXPECT_TRUE(u.ok());
  EXPECT_EQ(u.output, "done\n");
}

TEST_F(ExecTest, SetupChangesEnvironmentDirectoryAndInput) {
  testutil::TempDir work;
  // The script prints each setting in turn. The last word proves that AddEnv adds to the inherited
  // environment: had it replaced it, PATH would not be the service's.
  auto r = RunOptions(Context::Background(),
                      {.Setup =
                           [&](Command& c) {
                             c.AddEnv("ZELC_PROBE=42");
                             c.dir = work.path().string();
                             c.stdinText = "line one\nline two\n";
                           }},
                      "/bin/sh", {"-c", "echo $ZELC_PROBE; pwd; cat; echo \"PATH=${PATH:+set}\""});
  ASSERT_TRUE(r.ok()) << r.status.error().Text();
  // The folder's path may pass through a link, so it is resolved to the form expected from pwd.
  EXPECT_EQ(r.output, "42\n" + std::filesystem::canonical(work.path()).string() + "\nline one\nline two\nPATH=set\n");
  // The input (often a secret) is held in memory, never in a file on disk.
  auto in = RunOptions(Context::Background(), {.Setup = [](Command& c) { c.stdinText = "secret\n"; }}, "/bin/sh",
                       {"-c", "readlink /proc/self/fd/0; cat"});
  ASSERT_TRUE(in.ok()) << in.status.error().Text();
  EXPECT_EQ(in.output, "/memfd:zelc-cmd-in (deleted)\nsecret\n");

  // A name the service has, or set twice, is replaced, not added again.
  ::setenv("PYTHONPATH", "/service/lib", 1);
  // Of the values for one name the last AddEnv wins, over the service's too. PYTHONPATHX checks
  // that whole names are compared and not prefixes, and a duplicate would show as an extra line.
  auto py = RunOptions(Context::Background(), {.Setup = [](Command& c) {
                         c.AddEnv("PYTHONPATH=/opt/first");
                         c.AddEnv("PYTHONPATH=/opt/tool");
                         c.AddEnv("PYTHONPATHX=kept");
                       }},
                       "/bin/sh", {"-c", "env | grep ^PYTHONPATH | sort"});
  ::unsetenv("PYTHONPATH");
  ASSERT_TRUE(py.ok()) << py.status.error().Text();
  EXPECT_EQ(py.output, "PYTHONPATH=/opt/tool\nPYTHONPATHX=kept\n");

  // Default input is the null device.
  EXPECT_EQ(RunOptions(Context::Background(), {}, "/bin/cat", {}).output, "");

  // With detachOutput neither stream is captured, though the run still reports success.
  auto detached = RunOptions(Context::Background(), {.Setup = [](Command& c) { c.detachOutput = true; }},
                             "/bin/sh", {"-c", "echo hidden; echo hidden >&2"});
  EXPECT_TRUE(detached.ok());
  EXPECT_EQ(detached.output, "");

  // A folder that cannot be entered fails the run, and the error names it.
  auto badDir = RunOptions(Context::Background(), {.Setup = [](Command& c) { c.dir = "/nonexistent-dir"; }},
                           "/bin/true", {});
  ASSERT_FALSE(badDir.ok());
  EXPECT_NE(badDir.status.error().Text().find("chdir /nonexistent-dir"), std::string::npos);
  EXPECT_EQ(CaptureFiles(), 0);
}

TEST_F(ExecTest, SignalledProcessAndMissingCaptureFolder) {
  // The shell sends the signal to itself, so the status holds a signal and no exit code; what it
  // printed before is kept.
  auto r = RunOptions(Context::Background(), {}, "/bin/sh", {"-c", "echo before; kill -TERM $$"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status.error().Text(), "signal: terminated");
  EXPECT_EQ(r.output, "before\n");

  // The capture file cannot be made in a missing folder, and the run must fail before the program
  // starts, which the absent marker shows. TearDown puts TMPDIR back.
  std::string marker = tmp_ / "ran";
  ::setenv("TMPDIR", (tmp_ / "missing").c_str(), 1);
  auto noCapture = RunOptions(Context::Background(), {}, "/bin/touch", {marker});
  ASSERT_FALSE(noCapture.ok());
  EXPECT_TRUE(noCapture.status.error().Is(ErrNotExist)) << noCapture.status.error().Text();
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// What a command prints may hold a secret: while it runs, its output file
// has no name in the temporary folder.
TEST_F(ExecTest, TheOutputFileHasNoName) {
  // The program lists the folder from inside the run, while its own output is being captured
  // there.
  auto r = RunOptions(Context::Background(), {}, "/bin/sh", {"-c", "echo secret; ls -a \"$TMPDIR\""});
  ASSERT_TRUE(r.ok()) << r.status.error().Text();
  EXPECT_EQ(r.output.find("zelc-cmd-out"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.substr(0, 7), "secret\n");
}

TEST_F(ExecTest, ParallelRunsKeepTheirOwnOutput) {
  std::vector<std::thread> ts;
  // Sized before the threads start: each one writes its own element, so the vector never moves and
  // needs no lock. The index is captured by value because the loop goes on changing it.
  std::vector<std::string> outs(8);
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      outs[i] = RunOptions(Context::Background(), {}, "/bin/sh",
                           {"-c", "for k in 1 2 3; do echo " + std::to_string(i) + "; done"})
                    .output;
    });
  }
  for (auto& t : ts) t.join();
  for (int i = 0; i < 8; ++i) {
    std::string d = std::to_string(i);
    EXPECT_EQ(outs[i], d + "\n" + d + "\n" + d + "\n");
  }
  EXPECT_EQ(CaptureFiles(), 0);
}

}  // namespace
}  // namespace zelc::util::exec
