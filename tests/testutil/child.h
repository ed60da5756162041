// Ends a child process a test started and reaps it: SIGTERM, sent again
// every tenth of a second while it lives, then SIGKILL once `patience` has
// passed. A program may take the signal just before it waits for one and
// so miss it: nginx without its master process sets its flag, then sleeps
// in epoll until something else happens (of 200 started and sent SIGTERM
// right after writing their pid file, 137 ran on). The next signal ends it.
//
//   testutil::StopChild(pid);  // its wait status, -1 when it is no child
//
// Header only: every test may use it, whatever its layer.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace zelc::testutil {

inline int StopChild(pid_t pid, std::chrono::milliseconds patience = std::chrono::seconds(30)) {
  if (pid <= 0) return -1;
  const auto killAfter = std::chrono::steady_clock::now() + patience;
  for (;;) {
    ::kill(pid, std::chrono::steady_clock::now() < killAfter ? SIGTERM : SIGKILL);
    for (int i = 0; i < 10; ++i) {
      int status = 0;
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) return status;
      if (r < 0 && errno != EINTR) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

}  // namespace zelc::testutil
