// The memory of small requests (heads, and bodies of at most 64 KiB):
// they take no turn at the bound on requests being read, yet a burst of
// them is given back to the system once it is over, as large ones are.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "http/conn.h"
#include "http/http.h"
#include "http/test_server.h"
#include "tests/testutil/fd_table.h"
#include "tests/testutil/testutil.h"
#include "tests/testutil/unix_socket.h"
#include "tests/testutil/wait_for.h"

// A namespace of its own: the module's tests share a unity unit.
namespace zelc::http::small {
namespace {

using namespace std::chrono_literals;
using testutil::WaitFor;

class SmallRequests : public testing::ServedOnASocket {};

using testing::Client;

// Bytes a client sent that the server has not read yet.
int Unread(int fd) {
  int queued = -1;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return -1;
  return queued;
}

// Enough connections, each holding a small unfinished request, pass the
// 32 MiB of a burst in all: while they are open nothing is given back;
// once their clients close, what they held is gone and the heap is given
// back at the timer's next turn.
TEST_F(SmallRequests, ABurstOfThemIsGivenBackOnceItIsOver) {
  constexpr std::size_t kConns = 600, kBurst = 32u << 20;
  // Their sockets, both ends, and the server's own.
  constexpr rlim_t kFds = 2 * kConns + 512;
  testutil::FdLimitAtLeast fds(kFds);
  if (!fds.possible()) GTEST_SKIP() << "needs " << kFds << " descriptors";
  ASSERT_TRUE(fds.ok());
  const std::string post = "POST /x HTTP/1.1\r\nHost: x\r\n";
  const std::string pad = "X-Pad: " + std::string(60'000, 'p');
  struct Case {
    const char* name;
    std::string sent;  // what each client sends, and no more
  } cases[] = {
      {"a declared body of 64 KiB, a byte short", post + "Content-Length: 65536\r\n\r\n" + std::string(65'535, 'b')},
      {"a whole head of 60 KB, and its body of 64 KiB a byte short",
       post + pad + "\r\nContent-Length: 65536\r\n\r\n" + std::string(65'535, 'b')},
      {"a chunked body of 60 KiB, its long trailer line unfinished",
       post + "Transfer-Encoding: chunked\r\n\r\nf000\r\n" + std::string(61'440, 'b') + "\r\n0\r\nX-Trailer: " +
           std::string(4'000, 't')},
      {"a head of 60 KB, unfinished", post + pad},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Limits limits;
    // None of them ends by a time limit while the test runs.
    limits.headerTimeout = 120s;
    limits.bodyTimeout = 120s;
    limits.requestTimeout = 240s;
    // A few loops: each counts what it read before it reads on, so once
    // every byte is read at most one connection a loop is not counted yet,
    // far less than the burst's margin over its 32 MiB.
    limits.maxThreads = 8;
    testing::TimerTurns turns;
    Start([](ResponseWriter& w, const Request&) { w.Write("ok"); }, limits);
    {
      std::vector<std::unique_ptr<Client>> clients;
      for (std::size_t i = 0; i < kConns; ++i) {
        clients.push_back(std::make_unique<Client>(sock));
        ASSERT_TRUE(testutil::SendAll(clients.back()->fd, tc.sent)) << i;
      }
      // The server has read every byte sent.
      ASSERT_TRUE(WaitFor([&] {
        for (const auto& c : clients) {
          if (Unread(c->fd) != 0) return false;
        }
        return true;
      }));
      EXPECT_GT(Stats().bodyBytes, kBurst);
      EXPECT_EQ(Stats().heapTrims, 0u) << "given back while the burst is in memory";
    }
    EXPECT_TRUE(WaitFor([&] { return Stats().bodyBytes == 0; })) << Stats().bodyBytes;
    {
      // An open connection keeps the timer turning often; two whole turns
      // after the burst is gone, it has looked at it since.
      Client idle(sock);
      EXPECT_TRUE(WaitFor([&] { return Stats().connections == 1; }));
      const std::size_t from = turns.Get();
      EXPECT_TRUE(WaitFor([&] { return turns.Get() >= from + 2; })) << "the timer took no turn";
      EXPECT_GT(Stats().heapTrims, 0u) << "not given back after the burst";
    }
    TearDown();
    server.reset();
    if (HasFailure()) break;  // the next case would only say it again
  }
}

}  // namespace
}  // namespace zelc::http::small
