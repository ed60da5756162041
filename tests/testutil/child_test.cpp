#include "tests/testutil/child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace zelc::testutil {
namespace {

// The child's side: how many SIGTERMs it lets pass before the next one
// ends it, and the pipe it reports each one on.
volatile sig_atomic_t termsLeft = 0;
int reportFd = -1;

void OnTerm(int) {
  const char b = 't';
  (void)!::write(reportFd, &b, 1);
  const sig_atomic_t left = termsLeft - 1;
  termsLeft = left;
  if (left == 0) ::signal(SIGTERM, SIG_DFL);
}

// A child that lets `ignored` SIGTERMs pass (-1: every one) and then waits;
// it says on `ready` once its handler is set.
pid_t StartChild(int ignored, int ready, int report) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::sigprocmask(SIG_UNBLOCK, &term, nullptr);
  reportFd = report;
  termsLeft = ignored;
  if (ignored < 0) {
    ::signal(SIGTERM, SIG_IGN);
  } else if (ignored > 0) {
    struct sigaction sa {};
    sa.sa_handler = OnTerm;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
  }
  const char b = 'r';
  (void)!::write(ready, &b, 1);
  for (;;) ::pause();
}

TEST(StopChild, EndsAChildWhateverItDoesWithSIGTERM) {
  using std::chrono::milliseconds;
  const struct {
    const char* name;
    int ignored;
    milliseconds patience;  // a bound: never reached where SIGTERM ends it
    int signal;             // what ended it
  } cases[] = {
      {"ends at the first", 0, milliseconds(5000), SIGTERM},
      {"lets its first pass", 1, milliseconds(5000), SIGTERM},
      {"lets every one pass", -1, milliseconds(300), SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int ready[2], report[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(report, O_CLOEXEC | O_NONBLOCK), 0);
    const pid_t pid = StartChild(c.ignored, ready[1], report[1]);
    ::close(ready[1]);
    ::close(report[1]);
    ASSERT_GT(pid, 0);
    char b = 0;
    ssize_t n;
    while ((n = ::read(ready[0], &b, 1)) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    EXPECT_EQ(n, 1) << "the child did not start";
    const int status = StopChild(pid, c.patience);
    char seen[64];
    const ssize_t passed = ::read(report[0], seen, sizeof seen);
    ::close(report[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal) << strsignal(WTERMSIG(status));
    if (c.ignored > 0) {
      EXPECT_EQ(passed, c.ignored) << "SIGTERMs the child let pass";
    }
  }
}

}  // namespace
}  // namespace zelc::testutil
