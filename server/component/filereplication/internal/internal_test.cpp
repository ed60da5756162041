/*
 * Checks the command lines that RsyncClient and SSHClient build, word for word, without starting
 * rsync or ssh or reaching a host. A Recorder is handed to the client as its run option, keeps the
 * calls it gets and replies with scripted results; a test then compares both the client's return
 * value and the recorded calls. Most sources are real paths in a temporary directory, because a
 * copy of a source that does not exist starts no program. The last test leaves the fake aside and
 * passes ShellQuote's output through a real shell.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "server/component/filereplication/internal/internal.h"
#include "tests/testutil/testutil.h"

namespace zelc::component::filereplication::internal {
namespace {

namespace exec = util::exec;

// Records each command line and answers from a script of results.
struct Recorder {
  // One entry per run: the program first, then its arguments, so calls[0][1] is the first argument
  // of the first run.
  std::vector<std::vector<std::string>> calls;
  std::vector<exec::RunResult> answers;
  // The returned function points back at this Recorder, which must therefore outlive the client
  // that holds it.
  Runner runner() {
    return [this](const Context&, exec::CmdOptions, std::string_view program, std::vector<exec::Arg> args) {
      std::vector<std::string> c{std::string(program)};
      for (const auto& a : args) c.push_back(a.Text());
      calls.push_back(std::move(c));
      // Once the script is used up, a run succeeds with no output, so a test that cares only about
      // arguments sets no answers.
      if (answers.empty()) return exec::RunResult{"", Ok()};
      auto r = answers.front();
      answers.erase(answers.begin());
      return r;
    };
  }
};

// The form used over an existing control path: it names no key, no known hosts file and no
// keep-alive settings, unlike the key form checked further down.
const std::string kRsh = "--rsh=ssh -o ControlPath=/cp -o ConnectTimeout=3 -o BatchMode=yes -o StrictHostKeyChecking=yes";

TEST(Rsync, GoldenArguments) {
  testutil::TempDir tmp;
  const std::string dir = tmp / "d", x = tmp / "x";
  ::mkdir(dir.c_str(), 0755);
  std::ofstream(x) << "x";
  const std::vector<std::string> common = {"--protect-args", "--temp-dir=/storage/lifecycle/zelc/.tmpfiles",
                                           "--timeout=60",   "--perms",
                                           "--times",        "--group",
                                           "--owner",        "--checksum-choice=none"};
  // Builds the expected call in the order the client must keep: program, remote shell, common
  // options, then the options and paths of the case.
  auto with = [&](std::vector<std::string> head, std::vector<std::string> tail) {
    std::vector<std::string> v{"/usr/bin/rsync", kRsh};
    v.insert(v.end(), common.begin(), common.end());
    v.insert(v.end(), head.begin(), head.end());
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  Context ctx;
  Recorder rec;
  RsyncClient rc({.targetIP = "192.0.2.5", .controlPath = "/cp", .retryLimit = 1, .run = rec.runner()});
  // The last two arguments tell that the source is a directory and that links are to be followed.
  ASSERT_TRUE(rc.Copy(ctx, x, "/etc/x", false, false));
  ASSERT_TRUE(rc.Copy(ctx, dir, "/etc/d", true, true));
  ASSERT_TRUE(rc.CopyRecursively(ctx, dir, "/t", {"b", "c/d"}));
  ASSERT_EQ(rec.calls.size(), 3u);
  EXPECT_EQ(rec.calls[0], with({"--links"}, {"--out-format=file-info:/%f", x, "root@192.0.2.5:/etc/x"}));
  EXPECT_EQ(rec.calls[1], with({"--copy-links", "--recursive", "--exclude", "/**"},
                               {"--out-format=file-info:/%f", dir + "/", "root@192.0.2.5:/etc/d"}));
  // The leading slash ties an exclusion to the root of the transfer: "b" becomes "/b", which
  // leaves a deeper "x/b" to be copied.
  EXPECT_EQ(rec.calls[2], with({"--links", "--recursive", "--exclude", "/b", "--exclude", "/c/d"},
                               {"--out-format=file-info:/%f", dir + "/", "root@192.0.2.5:/t"}));

  // IPv6 in brackets for rsync; the key form without a control path.
  Recorder r6;
  RsyncClient k({.targetIP = "2001:db8::5", .privateKeyFile = "/k", .knownHostsFile = "/kh", .run = r6.runner()});
  ASSERT_TRUE(k.Copy(ctx, x, "/etc/x", false, false));
  EXPECT_EQ(r6.calls[0][1],
            "--rsh=ssh -i /k -o UserKnownHostsFile=/kh -o ConnectTimeout=3 -o ServerAliveInterval=2 "
            "-o ServerAliveCountMax=15 -o BatchMode=yes -o StrictHostKeyChecking=yes");
  EXPECT_EQ(r6.calls[0].back(), "root@[2001:db8::5]:/etc/x");
}

TEST(Rsync, FailuresRetriesAndOutput) {
  testutil::TempDir tmp;
  const std::string f = tmp / "f";
  std::ofstream(f) << "x";
  Context ctx;
  auto fail = exec::RunResult{"rsync: [Receiver] change_dir#3 \"/x\" failed: No such file or directory (2)\n",
                              Fail("exit status 3")};
  {  // a missing target directory ends the tries at once
    Recorder rec;
    // As many failures as there are tries: a client that kept going would record ten calls instead
    // of one.
    rec.answers.assign(10, fail);
    RsyncClient rc({.targetIP = "192.0.2.5", .controlPath = "/cp", .retryLimit = 10, .run = rec.runner()});
    auto r = rc.Copy(ctx, f, "/t/f", false, false);
    ASSERT_FALSE(r);
    // The replicator recognises this error with Is, creates the parent directory and copies again,
    // so the kind matters beyond the text.
    EXPECT_TRUE(r.error().Is(ErrTargetDirNotExist));
    EXPECT_EQ(r.error().Text(), "not found target directory:/t/f");
    EXPECT_EQ(rec.calls.size(), 1u);
  }
  {  // other failures are tried again; a success returns the file names
    Recorder rec;
    // Only lines with the file-info: mark count. The blanks around "/f" are cut, the one inside
    // "/g h" stays, and "boom" from the failed try does not show up.
    rec.answers = {{"boom", Fail("exit status 12")}, {" file-info:/f \nnoise\nfile-info:/g h\n", Ok()}};
    RsyncClient rc({.targetIP = "192.0.2.5", .controlPath = "/cp", .retryLimit = 3, .run = rec.runner()});
    auto r = rc.CopyRecursively(ctx, f, "/t/f", {});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, (std::vector<std::string>{"/f", "/g h"}));
    EXPECT_EQ(rec.calls.size(), 2u);
  }
  {  // files that vanished while the source was read: the rest is copied, no new try
    Recorder rec;
    // rsync ends with status 24 when source files vanished. The status travels as the error's
    // payload, and the call still succeeds with the one name printed, "/a".
    rec.answers = {{"file-info:/a\nfile has vanished: \"/d/b\"\n",
                    Fail(Error("exit status 24").WithPayload(exec::ExitStatus{24, 0}))}};
    RsyncClient rc({.targetIP = "192.0.2.5", .controlPath = "/cp", .retryLimit = 3, .run = rec.runner()});
    auto r = rc.CopyRecursively(ctx, f, "/t/f", {});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, (std::vector<std::string>{"/a"}));
    EXPECT_EQ(rec.calls.size(), 1u);
  }
  {  // a source that is gone: no rsync, or its failure ignored
    Recorder rec;
    // This answer is meant for the racing client below; the two copies before it run nothing and
    // so leave it in the script.
    rec.answers = {{"boom", Fail("exit status 23")}};
    RsyncClient rc({.targetIP = "192.0.2.5", .controlPath = "/cp", .run = rec.runner()});
    auto r = rc.CopyRecursively(ctx, tmp / "none", "/t", {});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
    EXPECT_TRUE(rc.Copy(ctx, tmp / "none", "/t", false, false));
    EXPECT_TRUE(rec.calls.empty());
    // Gone between the look and the copy: the failure is ignored.
    const std::string going = tmp / "going";
    std::ofstream(going) << "x";
    // The file is removed inside the run itself, after the client has seen it and before the
    // failure is returned.
    RsyncClient racing({.targetIP = "192.0.2.5", .controlPath = "/cp", .run = [&](auto&&... a) {
                          ::unlink(going.c_str());
                          return rec.runner()(a...);
                        }});
    auto gone = racing.Copy(ctx, going, "/t", false, false);
    ASSERT_TRUE(gone) << gone.error().Text();
    EXPECT_TRUE(gone->empty());
    // A second try would have met an empty script and succeeded, so only the count shows that the
    // failure was ignored and not retried.
    EXPECT_EQ(rec.calls.size(), 1u);
  }
  {  // an address that would read as an option never reaches a program
    Recorder rec;
    RsyncClient rc({.targetIP = "-oProxyCommand=x", .controlPath = "/cp", .run = rec.runner()});
    EXPECT_FALSE(rc.Copy(ctx, f, "/t", false, false));
    SSHClient sc({.targetIP = "x@y", .run = rec.runner()});
    EXPECT_FALSE(sc.ExecuteSSHCommand(ctx, "rm", {"-f", "/x"}));
    EXPECT_TRUE(rec.calls.empty());
  }
}

TEST(SSH, GoldenArguments) {
  Context ctx;
  Recorder rec;
  // check answers: one master is running; then close, start.
  rec.answers = {{"", Ok()}, {"", Ok()}, {"", Ok()}, {"out", Ok()}};
  SSHClient sc({.targetIP = "2001:db8::5", .privateKeyFile = "/k", .knownHostsFile = "/kh", .run = rec.runner()});
  // The successful check means that a master already listens on this path; it is told to exit
  // before a new one is started, which makes three calls.
  ASSERT_TRUE(sc.StartSSHConnection(ctx, "/cp/%C"));
  const std::vector<std::string> strict = {"-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes"};
  // Control requests go to the local socket, so they carry neither the key nor the known hosts
  // file.
  auto control = [&](const char* op) {
    std::vector<std::string> v{"/usr/bin/ssh", "-O", op, "-o", "ControlPath=/cp/%C"};
    v.insert(v.end(), strict.begin(), strict.end());
    v.push_back("root@2001:db8::5");
    return v;
  };
  ASSERT_EQ(rec.calls.size(), 3u);
  EXPECT_EQ(rec.calls[0], control("check"));
  EXPECT_EQ(rec.calls[1], control("exit"));
  // The new master reads no input, runs no remote command and goes to the background. ssh expands
  // %C itself, and the address has no brackets here, unlike in an rsync target.
  EXPECT_EQ(rec.calls[2],
            (std::vector<std::string>{"/usr/bin/ssh", "-nNf", "-i", "/k", "-o", "ControlMaster=yes", "-o",
                                      "ControlPath=/cp/%C", "-o", "UserKnownHostsFile=/kh", "-o", "ConnectTimeout=3",
                                      "-o", "ServerAliveInterval=2", "-o", "ServerAliveCountMax=15", "-o",
                                      "BatchMode=yes", "-o", "StrictHostKeyChecking=yes", "root@2001:db8::5"}));
  // The client remembers the control path from the start, so the command names that path and no
  // key.
  auto out = sc.ExecuteSSHCommand(ctx, "rm", {"-f", "/a b;c'd"});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "out");
  // ssh joins the words into one line for the remote shell, hence the quotes around each. A quote
  // inside closes the string, adds an escaped quote and opens it again: c'd becomes 'c'\''d'.
  EXPECT_EQ(rec.calls[3], (std::vector<std::string>{"/usr/bin/ssh", "-o ControlPath=/cp/%C", "-o ConnectTimeout=3",
                                                    "-o BatchMode=yes", "-o StrictHostKeyChecking=yes",
                                                    "root@2001:db8::5", "'rm'", "'-f'", "'/a b;c'\\''d'"}));
}

TEST(SSH, QuotedArgumentsReachAShellAsOneWordEach) {
  for (std::string s : {"plain", "a b", "x;rm -rf /", "it's", "'\"$HOME`id`\\", ""}) {
    // printf repeats its format for each argument, so a split shows: "a b" as one word prints "a
    // b|", as two it would print "a|b|".
    std::string cmd = "printf '%s|' " + ShellQuote(s);
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[256] = {};
    size_t n = ::fread(buf, 1, sizeof buf - 1, p);
    ::pclose(p);
    EXPECT_EQ(std::string(buf, n), s + "|") << s;
  }
}

}  // namespace
}  // namespace zelc::component::filereplication::internal
