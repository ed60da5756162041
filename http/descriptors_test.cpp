// File answers under a low descriptor limit: the connection cap leaves room
// for what each connection holds, and an answer that cannot have its own
// descriptor still goes out right.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/http.h"
#include "http/serve_file.h"
#include "tests/testutil/fd_table.h"
#include "tests/testutil/testutil.h"
#include "tests/testutil/unix_socket.h"
#include "tests/testutil/wait_for.h"

// A namespace of its own: the module's tests share a unity unit.
namespace zelc::http::descriptors {
namespace {

using namespace std::chrono_literals;
using testutil::WaitFor;

constexpr std::size_t kFile = 4u << 20;
constexpr int kReaders = 400;

char FileByte(std::size_t i) { return static_cast<char>('a' + (i * 7 + i / 4096) % 26); }

std::int64_t NowMs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

// What one reader got, a byte each.
enum : char {
  kFileAnswer = '2',
  kNotFound = '4',
  kAtTheCap = 'c',  // 503 "too many connections"
  kUnavailable = '5',
  kNothing = 'x',  // no answer in time, or another one
};

// Readers in a process of their own, whose descriptors do not count in the
// server's limit: each asks for the file and reads only its answer's head,
// then the connection stays open, unread, until `hold` closes; one reader of
// the file reads it whole. Reports kReaders bytes (what each got) and one
// more: 'w' when the whole file came in order. Only system calls after the
// fork, into memory it holds already.
[[noreturn]] void RunReaders(const sockaddr_un& at, const std::string& request, int report, int hold) {
  static int fds[kReaders];
  static char got[kReaders];
  static int bodyIn[kReaders];  // body bytes that came with the head
  static pollfd polled[kReaders];
  static int index[kReaders];
  static char buf[64 * 1024];
  for (int i = 0; i < kReaders; ++i) {
    got[i] = kNothing;
    fds[i] = ::socket(AF_UNIX, SOCK_STREAM, 0);
    int small = 4096;
    if (fds[i] >= 0) ::setsockopt(fds[i], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    if (fds[i] < 0 || ::connect(fds[i], reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
        !testutil::SendAll(fds[i], request)) {
      continue;
    }
    got[i] = 0;
  }
  const std::int64_t until = NowMs() + 30'000;
  for (;;) {
    int n = 0;
    for (int i = 0; i < kReaders; ++i) {
      if (got[i] == 0) {
        polled[n] = {fds[i], POLLIN, 0};
        index[n++] = i;
      }
    }
    if (n == 0 || NowMs() > until) break;
    if (::poll(polled, static_cast<nfds_t>(n), 100) <= 0) continue;
    for (int k = 0; k < n; ++k) {
      if (!(polled[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int i = index[k];
      const ssize_t r = ::recv(fds[i], buf, 512, 0);
      got[i] = kNothing;
      if (r < 12 || std::memcmp(buf, "HTTP/1.1 ", 9) != 0) continue;
      const void* head = ::memmem(buf, static_cast<std::size_t>(r), "\r\n\r\n", 4);
      if (std::memcmp(buf + 9, "200", 3) == 0 && head) {
        got[i] = kFileAnswer;
        bodyIn[i] = static_cast<int>(r - (static_cast<const char*>(head) + 4 - buf));
      } else if (std::memcmp(buf + 9, "404", 3) == 0) {
        got[i] = kNotFound;
      } else if (std::memcmp(buf + 9, "503", 3) == 0) {
        got[i] = ::memmem(buf, static_cast<std::size_t>(r), "too many connections", 20) ? kAtTheCap : kUnavailable;
      }
    }
  }
  char whole = 'n';
  for (int i = 0; i < kReaders; ++i) {
    if (got[i] != kFileAnswer) continue;
    // The bytes that came with the head are not looked at again.
    std::size_t at = static_cast<std::size_t>(bodyIn[i]);
    bool inOrder = true;
    while (at < kFile && NowMs() < until + 30'000) {
      pollfd p{fds[i], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t r = ::recv(fds[i], buf, sizeof buf, 0);
      if (r <= 0) break;
      for (ssize_t j = 0; j < r; ++j) inOrder = inOrder && buf[j] == FileByte(at + static_cast<std::size_t>(j));
      at += static_cast<std::size_t>(r);
    }
    if (at == kFile && inOrder) whole = 'w';
    break;
  }
  [[maybe_unused]] ssize_t w = ::write(report, got, sizeof got);
  w = ::write(report, &whole, 1);
  char b;
  while (::read(hold, &b, 1) > 0) {
  }
  ::_exit(0);
}

// The readers' process; let go and waited for on every path.
struct Readers {
  pid_t pid = -1;
  int report = -1;  // theirs to write
  int hold = -1;    // closed: they end
  bool reported = false;
  ~Readers() { Release(); }
  void Release() {
    if (hold >= 0) ::close(hold);
    hold = -1;
    if (report >= 0) ::close(report);
    report = -1;
    if (pid > 0) {
      // Still waiting for answers: no need to wait for them.
      if (!reported) ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    pid = -1;
  }
  // Their report, or less when it did not come in time.
  std::string Report() {
    std::string out;
    char buf[kReaders + 1];
    for (auto until = std::chrono::steady_clock::now() + 90s;
         out.size() < sizeof buf && std::chrono::steady_clock::now() < until;) {
      pollfd p{report, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(report, buf, sizeof buf - out.size());
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    reported = out.size() == sizeof buf;
    return out;
  }
};

class FileAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string content(kFile, '\0');
    for (std::size_t i = 0; i < kFile; ++i) content[i] = FileByte(i);
    testutil::WriteFile(file, content);
  }
  void Start(Handler h, Limits limits) {
    server = std::make_unique<Server>(std::move(h), limits);
    server->SetErrorLog([this](const std::string& t) {
      std::lock_guard l(mu);
      logged.push_back(t);
    });
    serving = std::jthread([this] { IgnoreError(server->Serve(listener)); });
  }
  void Stop() {
    if (!server) return;
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    IgnoreError(server->Shutdown(ctx));
    cancel();
    if (serving.joinable()) serving.join();
    server.reset();
  }
  void TearDown() override { Stop(); }
  std::string Logged() {
    std::lock_guard l(mu);
    std::string all;
    for (const auto& t : logged) all += t + "\n";
    return all;
  }
  testutil::TempDir dir;
  std::string sock = dir / "s.sock";
  std::string file = dir / "ui.js";
  std::unique_ptr<Server> server;
  Listener listener;
  std::jthread serving;
  std::mutex mu;
  std::vector<std::string> logged;
};

// Many readers of one file that keep their answers unread, under a limit
// far below what they would all take: the cap admits no more connections
// than the descriptors allow, each with its socket and its file answer's
// own descriptor, and refuses the others; no reader is told the file is
// not there, and the server never runs out of a descriptor for a socket.
TEST_F(FileAnswers, UnderALowDescriptorLimitManyReadersOfAFileGetItOrARefusalNeverNotFound) {
  auto ln = ListenUnix(sock);
  ASSERT_TRUE(ln) << ln.error().Text();
  listener = std::move(*ln);
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  std::strncpy(at.sun_path, sock.c_str(), sizeof at.sun_path - 1);
  const std::string request = "GET /ui.js HTTP/1.1\r\nHost: x\r\n\r\n";
  int report[2], hold[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  Readers readers{.report = report[0], .hold = hold[1]};
  // Before the limit comes down: theirs is the limit they start with.
  readers.pid = ::fork();
  if (readers.pid == 0) {
    ::close(report[0]);
    ::close(hold[1]);
    RunReaders(at, request, report[1], hold[0]);
  }
  ::close(report[1]);
  ::close(hold[0]);
  ASSERT_GT(readers.pid, 0);
  Limits limits;
  limits.maxThreads = 8;     // handlers' own descriptors of the file: a few at a time
  limits.writeTimeout = 60s;  // the answers stay unread while the test looks
  // The test's own descriptors within the reserve; the server's few and
  // the readers' connections get the rest: far less than two each.
  testutil::ScopedFdLimit limit(static_cast<rlim_t>(testutil::OpenFds() + kReaders));
  ASSERT_TRUE(limit.ok());
  Start([this](ResponseWriter& w, const Request& r) { ServeFile(w, r, file); }, limits);
  const std::string got = readers.Report();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kReaders + 1)) << "the readers did not report in time";
  const auto count = [&](char what) { return std::count(got.begin(), got.end() - 1, what); };
  EXPECT_EQ(count(kNotFound), 0) << "answered 404 for a file that is there";
  EXPECT_EQ(count(kUnavailable), 0);
  EXPECT_EQ(count(kNothing), 0) << "readers with no answer";
  EXPECT_GT(count(kFileAnswer), 0);
  EXPECT_GT(count(kAtTheCap), 0) << "the limit did not bound the connections";
  EXPECT_EQ(got.back(), 'w') << "a file answer did not come whole, in order";
  EXPECT_EQ(static_cast<long>(server->Stats().refused), count(kAtTheCap));
  EXPECT_EQ(Logged().find("accept error"), std::string::npos) << Logged();
  readers.Release();
  EXPECT_TRUE(WaitFor([&] { return server->Stats().connections == 0; })) << server->Stats().connections;
  Stop();
}

// A file answer that cannot have a descriptor of its own (the table is full
// once the handler opened the file) goes out from the handler instead,
// every byte of it.
TEST_F(FileAnswers, OneThatCannotHaveItsOwnDescriptorGoesOutFromTheHandler) {
  auto ln = ListenUnix(sock);
  ASSERT_TRUE(ln) << ln.error().Text();
  listener = std::move(*ln);
  std::atomic<bool> filled{false};
  Start(
      [&](ResponseWriter& w, const Request& r) {
        // The first answer with the table open: the sanitizer build's check
        // of a virtual call's target needs a descriptor the first time it
        // meets the writer's type.
        if (r.path == "/first") return ServeFile(w, r, file);
        testutil::FullFdTable full(1);  // the handler's open takes the last one
        filled = full.full();
        ServeFile(w, r, file);
      },
      Limits{});
  struct Socket {
    int fd;
    ~Socket() {
      if (fd >= 0) ::close(fd);
    }
  } c{testutil::Dial(sock)};
  ASSERT_GE(c.fd, 0);
  // An answer of the whole file, read to its end (or the peer's close).
  const auto ask = [&](const std::string& request) {
    std::string got;
    if (!testutil::SendAll(c.fd, request)) return got;
    char buf[64 * 1024];
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      const std::size_t head = got.find("\r\n\r\n");
      if (head != std::string::npos && got.size() >= head + 4 + kFile) break;
      pollfd p{c.fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(c.fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  };
  ASSERT_EQ(ask("GET /first HTTP/1.1\r\nHost: x\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);
  const std::string got = ask("GET /ui.js HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(filled.load());
  ASSERT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got.substr(0, 200);
  const std::size_t body = got.find("\r\n\r\n") + 4;
  ASSERT_EQ(got.size() - body, kFile);
  bool inOrder = true;
  for (std::size_t i = 0; i < kFile; ++i) inOrder = inOrder && got[body + i] == FileByte(i);
  EXPECT_TRUE(inOrder);
}

}  // namespace
}  // namespace zelc::http::descriptors
