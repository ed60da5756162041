/*
 * Drives a control socket listener as a client would and compares the bytes it answers. The
 * fixture builds a small workflow engine and a listener in a temporary directory but does not join
 * them, so a test that needs engine commands calls SetEngine itself. Input goes in through socat,
 * through a raw connection from Connect with the answer gathered by ReadAll, or straight through
 * Listener::Run without a session. The cases cover command answers, file modes, the line limit,
 * the peer check, the displacement of idle sessions and stopping.
 */
#include "server/workflow/controller/socket/socket.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "server/workflow/engine/testing.h"
#include "server/workflow/process/options.h"
#include "server/workflow/process/pool_builder.h"
#include "tests/testutil/testutil.h"

namespace zelc::workflow::controller::socket {
namespace {

namespace fs = std::filesystem;
using engine::testing::Recorder;

// Returns what the command wrote to standard output. The exit status is not looked at, so a failed
// command shows up as missing text.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string Lines(const std::vector<std::string>& ls) {
  std::string out;
  for (const auto& l : ls) out += l + "\n";
  return out;
}

// The caller owns the descriptor and closes it; -1 means that no connection was made.
int Connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un a {};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends until it closes the connection.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    struct pollfd p {fd, POLLIN, 0};
    // Two minutes without a byte end the read with what has come so far, so a session that stays
    // open does not hang the test.
    if (::poll(&p, 1, 120000) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Zero is the server's close; a read error, such as a reset connection, ends the text in the
    // same way.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = process::Activity([](const Context&) { return process::ExecResult{}; }, "a")
                 ->With(process::Tag("step"));
    auto pool = process::CreatePool("main", {process::Label("start"), a});
    ASSERT_TRUE(pool);
    // With a null store the engine writes no checkpoints. Object 1 is the label, 2 the activity,
    // and 3 the end that the pool gets by itself.
    engine_ = engine::CreateEngine(process::Process{"proc", {*pool}}, nullptr, state::db::Fresh("x"));
    path_ = dir_ / "run/zor/upgrade/zelc.sock";
    auto l = NewListener(path_);
    ASSERT_TRUE(l) << l.error().Text();
    listener_ = std::move(*l);
  }
  void TearDown() override {
    // The listener goes first, so that commands stop before the engine they act on does.
    listener_.reset();
    engine::testing::Stop(engine_);
  }
  testutil::TempDir dir_;
  std::string path_;
  std::shared_ptr<engine::Engine> engine_;
  std::unique_ptr<Listener> listener_;
};

TEST_F(SocketTest, SocatSessionBeforeAndAfterTheEngine) {
  std::string cmd = "printf 'p - events\\nfoo\\n?\\n\\nq\\n' | socat -t 60 - UNIX-CONNECT:" + path_;
  // Without an engine, p and foo get the same error, while the usage, the empty answer to a blank
  // line and q work regardless.
  EXPECT_EQ(Shell(cmd), Lines({"ERR workflow engine is not ready", "ERR workflow engine is not ready"}) +
                          Lines(Usage()) + "\n");
  listener_->SetEngine(engine_);
  std::string out = Shell(cmd);
  // An unknown command answers with its error, an empty line and the usage, so the usage comes
  // twice: once for foo, once for the question mark.
  std::string want = Lines(listener_->Run("p - events")) + "ERR unknown command: foo\n\n" +
                     Lines(Usage()) + Lines(Usage()) + "\n";
  EXPECT_EQ(out, want);
  EXPECT_EQ(out.substr(0, 43), "001 [proc], ID: x, POOL [ main ], IDLE\n002 ");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fs::path(path_).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SocketTest, Commands) {
  listener_->SetEngine(engine_);
  struct Case {
    std::string line;
    std::vector<std::string> want;
  };
  const std::string usageHead = Usage()[0];
  const Case cases[] = {
      {"   ", {""}},
      {" ? ", Usage()},
      {"p nope events", {"ERR print: unknown pool nope"}},
      {"p main all", {"ERR print: unknown arg all"}},
      {"w main", {"ERR wait: missing pool,obj-id"}},
      {"w nope 1", {"ERR wait: unknown pool,obj-id: nope, 1"}},
      {"w main tag:step later", {"ERR wait: unknown state later"}},
      {"w main tag:step", {"OK wait(<2:A> a [tags:step], 1, true)"}},
      {"w main 2 run", {"OK wait(<2:A> a [tags:step], 2, true)"}},
      {"n tag:nope", {"ERR notify: unknown obj-id tag:nope"}},
      {"n", {"OK notify(<>)"}},
      {"s 2", {"ERR set property: missing tag or property name"}},
      {"s tag:none p v", {"ERR set property: unknown tag tag:none"}},
      {" q", {}},  // not the quit word here: answered below
  };
  // A new engine starts suspended; without this Resume, Execute below would return false.
  ASSERT_TRUE(engine_->Resume(Context(), "main", nullptr));
  for (const Case& c : cases) {
    if (c.line == " q") continue;
    EXPECT_EQ(listener_->Run(c.line), c.want) << c.line;
  }
  auto unknown = listener_->Run(" q x ");
  // One error line, one empty line and the six usage lines.
  ASSERT_EQ(unknown.size(), 8u);
  EXPECT_EQ(unknown[0], "ERR unknown command: q x");
  EXPECT_EQ(unknown[1], "");
  // Only READY was set: an activity cannot wait at RUN.
  state::Process s = engine_->State();
  // The "w main 2 run" case was still answered with OK: Engine::Wait masks the code with what the
  // object can wait at and returns silently when nothing is left.
  EXPECT_EQ(s.Pools->at("main")->Wait->at("2"), (process::State{process::READY, 0}));
  // Set property: with a value it answers, without one it sets "" silently.
  EXPECT_EQ(listener_->Run("s tag:step .note hello"),
            std::vector<std::string>{"OK set property (<2:A> a [tags:step])"});
  EXPECT_EQ(engine_->Process().Pools[0].Tags.at("step")->StringProperty(".note"), "hello");
  EXPECT_TRUE(listener_->Run("s 2 .note").empty());
  EXPECT_EQ(engine_->Process().Pools[0].Tags.at("step")->StringProperty(".note"), "");
  // A wait set through the socket holds the object; "n" releases it.
  Recorder rec(*engine_);
  // The recorder is attached before the start, so that it cannot miss the first events.
  ASSERT_TRUE(engine_->Execute("start"));
  ASSERT_TRUE(rec.WaitFor("2", process::READY, process::Wait));
  EXPECT_EQ(listener_->Run("n 2"), std::vector<std::string>{"OK notify(<2:A> a [tags:step])"});
  ASSERT_TRUE(rec.WaitFor("3", process::STOP));
}

TEST_F(SocketTest, LineLengthLimit) {
  for (size_t len : {size_t{65535}, size_t{65536}}) {
    SCOPED_TRACE(len);
    int fd = Connect(path_);
    ASSERT_GE(fd, 0);
    std::string line(len, ' ');
    line += "\n?\n";
    ASSERT_EQ(::send(fd, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
    ::shutdown(fd, SHUT_WR);
    std::string got = ReadAll(fd);
    ::close(fd);
    // 65535 blanks are just within the limit and count as a blank line, so an empty line and the
    // usage come back. One byte more ends the session before the question mark is answered.
    EXPECT_EQ(got, len == 65535 ? "\n" + Lines(Usage()) : "");
  }
}

// The socket has no login: only root and the service's own user get in.
TEST_F(SocketTest, OtherUsersAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // The listener made its directory 0700, which would stop the other user before the peer check is
  // reached, so the path is opened up to and including the temporary directory.
  for (fs::path d = fs::path(path_).parent_path(); d != dir_.path().parent_path(); d = d.parent_path()) {
    ::chmod(d.c_str(), 0755);
  }
  ::chmod(path_.c_str(), 0666);  // let the file system allow it: the check must still hold
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    // The group changes first, because after setuid the process no longer has the right to change
    // it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(2);
    // Connecting is expected to work even here; the refusal shows as a connection that closes
    // without an answer.
    int fd = Connect(path_);
    if (fd < 0) std::_Exit(3);
    ssize_t n = ::send(fd, "?\n", 2, MSG_NOSIGNAL);
    (void)n;
    std::string got = ReadAll(fd);
    n = ::write(p[1], got.data(), got.size());
    std::_Exit(0);
  }
  ::close(p[1]);
  std::string got = ReadAll(p[0]);
  ::close(p[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child that failed early would also leave the pipe empty, so its exit status is checked
  // before the empty answer counts.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(got, "");
  int fd = Connect(path_);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::send(fd, "?\nq\n", 4, MSG_NOSIGNAL), 4);
  EXPECT_EQ(ReadAll(fd), Lines(Usage()));
  ::close(fd);
}

// A full house of idle sessions does not lock out the next one: the one
// idle the longest is closed to make room. Answers carry no raw control
// bytes of what was sent.
TEST_F(SocketTest, NewSessionDisplacesTheLongestIdleAndControlBytesAreEscaped) {
  listener_->SetEngine(engine_);
  std::vector<int> idle;
  // 16 is the default of Limits::maxSessions, so the loop fills every place.
  for (int i = 0; i < 16; ++i) {
    int fd = Connect(path_);
    ASSERT_GE(fd, 0);
    // Each answered once, in order: the first is idle the longest.
    ASSERT_EQ(::send(fd, "\n", 1, MSG_NOSIGNAL), 1);
    char c;
    struct pollfd p {fd, POLLIN, 0};
    // Waiting for the answer proves that the server has handled this session before the next one
    // connects, which fixes the order of their idle times.
    ASSERT_EQ(::poll(&p, 1, 120000), 1);
    ASSERT_EQ(::read(fd, &c, 1), 1);
    idle.push_back(fd);
  }
  int fd = Connect(path_);
  ASSERT_GE(fd, 0);
  const std::string sent = "x\x1b[2J\x07\nq\n";
  ASSERT_EQ(::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
  // The escape and bell bytes come back as the four visible characters \x1b and \x07.
  EXPECT_EQ(ReadAll(fd), "ERR unknown command: x\\x1b[2J\\x07\n\n" + Lines(Usage()));
  ::close(fd);
  // Closed before the new session was taken, so already at its end now.
  struct pollfd p {idle.front(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 0), 1) << "the longest idle session is still open";
  char c;
  EXPECT_EQ(::read(idle.front(), &c, 1), 0);
  for (int f : idle) ::close(f);
}

TEST_F(SocketTest, StopEndsSessionsAndRemovesTheFile) {
  int fd = Connect(path_);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::send(fd, "?\n", 2, MSG_NOSIGNAL), 2);
  listener_->Stop();
  EXPECT_FALSE(fs::exists(path_));
  std::string got = ReadAll(fd);  // ends: the session was closed
  // Stop races with the answer to the question mark, so nothing or the whole usage may arrive, but
  // not a part of it.
  EXPECT_TRUE(got.empty() || got == Lines(Usage())) << got;
  ::close(fd);
  listener_->Stop();
  // A new listener replaces a stale socket file.
  testutil::WriteFile(path_, "stale");
  auto again = NewListener(path_);
  ASSERT_TRUE(again) << again.error().Text();
  fd = Connect(path_);
  EXPECT_GE(fd, 0);
  ::close(fd);
  // A parent that cannot be made is a failure.
  testutil::WriteFile(dir_ / "file", "x");
  EXPECT_FALSE(NewListener(dir_ / "file/zelc.sock"));
}

}  // namespace
}  // namespace zelc::workflow::controller::socket
