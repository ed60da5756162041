#include "http/http.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>
#include <stdexcept>
#include <thread>

#include "http/conn.h"
#include "http/test_server.h"
#include "tests/testutil/testutil.h"
#include "tests/testutil/thread.h"
#include "tests/testutil/wait_for.h"

namespace zelc::http {
namespace {

using namespace std::chrono_literals;

// Sends raw bytes and reads until the peer closes or the answer is complete.
std::string RoundTrip(const std::string& path, const std::string& raw) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "connect failed";
  }
  EXPECT_EQ(::write(fd, raw.data(), raw.size()), static_cast<ssize_t>(raw.size()));
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, n);
  ::close(fd);
  return out;
}

class ServerTest : public ::testing::Test {
 protected:
  void Start(Handler h) {
    server = std::make_unique<Server>(std::move(h));
    auto ln = ListenUnix(sock);
    ASSERT_TRUE(ln) << ln.error().Text();
    listener = std::move(*ln);
    serving = std::thread([this] { served = server->Serve(listener); });
  }
  void TearDown() override {
    if (server) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
      EXPECT_TRUE(server->Shutdown(ctx));
      cancel();
      serving.join();
      ASSERT_FALSE(served);
      EXPECT_TRUE(served.error().Is(ErrServerClosed));
    }
  }
  testutil::TempDir dir;
  std::string sock = dir / "s.sock";
  std::unique_ptr<Server> server;
  Listener listener;
  std::thread serving;
  Status served;
};

TEST_F(ServerTest, MuxRoutesByExactPathAndLongestPrefix) {
  ServeMux mux;
  mux.Handle("/lcm/api", [](ResponseWriter& w, const Request&) { w.Write("api"); });
  mux.Handle("/lcm/rest/", [](ResponseWriter& w, const Request& r) { w.Write("rest " + r.path + " " + r.QueryValue("a b")); });
  mux.Handle("/lcm/rest/special/", [](ResponseWriter& w, const Request&) {
    w.GetHeader().Set("X-Kind", "special");
    w.WriteHeader(201);
    w.Write("s");
  });
  Start(mux.AsHandler());
  auto get = [&](const std::string& target) {
    return RoundTrip(sock, "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  };
  EXPECT_NE(get("/lcm/api").find("\r\n\r\napi"), std::string::npos) << get("/lcm/api");
  EXPECT_NE(get("/lcm/api/x").find("404 Not Found"), std::string::npos);
  std::string r = get("/lcm/rest/a%20b?a+b=c%26d");
  EXPECT_NE(r.find("200 OK"), std::string::npos);
  EXPECT_NE(r.find("rest /lcm/rest/a b c&d"), std::string::npos);
  std::string s = get("/lcm/rest/special/x");
  EXPECT_NE(s.find("201 Created"), std::string::npos);
  EXPECT_NE(s.find("X-Kind: special"), std::string::npos);
  std::string nf = get("/anything");
  EXPECT_NE(nf.find("404 Not Found"), std::string::npos);
  EXPECT_NE(nf.find("404 page not found"), std::string::npos);
  // Garbage gets the connection closed, nothing else.
  EXPECT_EQ(RoundTrip(sock, "\x01\x02 nonsense\r\n\r\n").find("200"), std::string::npos);
}

TEST_F(ServerTest, BodiesOfNoContentAnswersAndThrowingHandlersDoNotEndTheServer) {
  ServeMux mux;
  mux.Handle("/204", [](ResponseWriter& w, const Request&) {
    w.WriteHeader(204);
    w.Write("null");
  });
  mux.Handle("/throw", [](ResponseWriter&, const Request&) { throw std::runtime_error("boom"); });
  Start(mux.AsHandler());
  auto get = [&](const std::string& t) {
    return RoundTrip(sock, "POST " + t + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  };
  std::string a = get("/204");
  EXPECT_NE(a.find("204 No Content"), std::string::npos) << a;
  EXPECT_EQ(a.find("null"), std::string::npos);
  EXPECT_NE(get("/throw").find("500"), std::string::npos);
  EXPECT_NE(get("/204").find("204"), std::string::npos);  // still serving
}

// A child between fork and exec holds a copy of every descriptor: a closed
// connection's socket then stays in the epoll set, and what its client sends
// must not reach the connection the server has freed (seen under the
// address sanitizer).
// Large bodies are read straight into their room, a read at a time of
// whatever size: every byte lands in its place, a chunked body's chunk
// ends and the next request after a body are read as ever.
TEST_F(ServerTest, LargeBodiesDeclaredAndChunkedArriveWholeBesideTheNextRequest) {
  Start([](ResponseWriter& w, const Request& r) {
    w.Write(std::to_string(r.body.size()) + ":" + std::to_string(std::hash<std::string>{}(r.body)) + ";");
  });
  std::string data(3'000'017, '\0');
  std::uint32_t x = 12345;
  for (char& ch : data) {
    x = x * 1103515245u + 12345u;
    ch = static_cast<char>(x >> 24);
  }
  auto sum = [](std::string_view b) {
    return std::to_string(b.size()) + ":" + std::to_string(std::hash<std::string_view>{}(b)) + ";";
  };
  struct Case {
    std::size_t size;
    std::vector<std::size_t> chunks;  // empty: Content-Length
  };
  const std::vector<Case> cases = {
      {16 * 1024, {}},                                   // exactly one read's worth
      {16 * 1024 + 1, {}},                               // one past it
      {3'000'017, {}},                                   // many reads of the most one takes
      {1'000'000, {70'000, 16 * 1024, 5, 600'000, 0}},   // chunks about a read's size
  };
  std::string raw, want;
  for (const auto& c : cases) {
    const std::string_view body(data.data(), c.size);
    raw += "POST /b HTTP/1.1\r\nHost: x\r\n";
    if (c.chunks.empty()) {
      raw += "Content-Length: " + std::to_string(c.size) + "\r\n\r\n";
      raw += body;
    } else {
      raw += "Transfer-Encoding: chunked\r\n\r\n";
      std::size_t at = 0;
      for (std::size_t n : c.chunks) {
        if (n == 0) n = c.size - at;  // the rest
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        raw += size;
        raw += body.substr(at, n);
        raw += "\r\n";
        at += n;
      }
      raw += "0\r\n\r\n";
    }
    want += sum(body);
  }
  raw += "GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  want += sum("");
  const std::string got = RoundTrip(sock, raw);
  std::string bodies;
  for (std::size_t at = 0; (at = got.find("\r\n\r\n", at)) != std::string::npos;) {
    at += 4;
    const std::size_t end = got.find(';', at);
    if (end == std::string::npos) break;
    bodies += got.substr(at, end + 1 - at);
  }
  EXPECT_EQ(bodies, want);
}

TEST_F(ServerTest, ClosedConnectionHeldByAChildGetsNoMoreEvents) {
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  pid_t child = -1;
  ServeMux mux;
  mux.Handle("/fork", [&](ResponseWriter& w, const Request&) {
    child = ::fork();
    if (child == 0) {
      ::close(gate[1]);
      char b;
      [[maybe_unused]] ssize_t n = ::read(gate[0], &b, 1);
      ::_exit(0);
    }
    w.Write("forked");
  });
  mux.Handle("/ping", [](ResponseWriter& w, const Request&) { w.Write("pong"); });
  Start(mux.AsHandler());

  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, sock.c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string req = "GET /fork HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, n);  // the server closed its side
  EXPECT_NE(out.find("forked"), std::string::npos) << out;
  ASSERT_GT(child, 0);
  // A request served after the close: the loop has waited for events since,
  // so it has freed the closed connection.
  auto ping = [&] { return RoundTrip(sock, "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"); };
  EXPECT_NE(ping().find("pong"), std::string::npos);
  // Bytes for, then the hang-up of, a socket only the child still holds.
  EXPECT_EQ(::write(fd, "x", 1), 1);
  ::close(fd);
  EXPECT_NE(ping().find("pong"), std::string::npos);
  ::close(gate[1]);
  ::close(gate[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
}

// The stop closes an idle keep-alive connection at once and waits for the
// request being handled, which answers with "Connection: close". That
// handler is let go only once the idle connection was closed, so the stop
// comes while it runs however slowly the threads are scheduled.
TEST_F(ServerTest, ShutdownClosesIdleConnectionsAndWaitsForActiveOnes) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  std::atomic<bool> returned{false};
  auto letGo = [&] {
    std::lock_guard l(mu);
    release = true;
    cv.notify_all();
  };
  Start([&](ResponseWriter& w, const Request&) {
    {
      std::unique_lock l(mu);
      entered = true;
      cv.notify_all();
      cv.wait_for(l, 30s, [&] { return release; });  // bounded: a failed test ends anyway
    }
    w.Write("slow");
    returned = true;
  });
  // An idle keep-alive connection must not hold the shutdown.
  int idle = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, sock.c_str());
  ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string answer;
  // On an early return the stop ends the client's read of its kept-alive connection.
  testutil::Thread client([&] { answer = RoundTrip(sock, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"); },
                          [&] {
                            letGo();
                            auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
                            IgnoreError(server->Shutdown(ctx));
                            cancel();
                          });
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return entered; })) << "the request never reached its handler";
  }
  // Both taken by the server, so the stop finds the idle one among its own.
  ASSERT_TRUE(testutil::WaitFor([&] { return server->Stats().connections == 2; }));
  Status stopped = Fail("never returned");
  bool handledBeforeStop = false;  // whether the handler had returned when the stop did
  testutil::Thread stop(
      [&] {
        auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
        stopped = server->Shutdown(ctx);
        handledBeforeStop = returned;
        cancel();
      },
      letGo);
  // Closed while the other request still runs.
  pollfd p{idle, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 20000), 1) << "the idle connection was not closed";
  char byte;
  EXPECT_LE(::read(idle, &byte, 1), 0) << "the idle connection got bytes";
  EXPECT_FALSE(returned);
  letGo();
  stop.join();
  EXPECT_TRUE(stopped) << stopped.error().Text();
  EXPECT_TRUE(handledBeforeStop) << "the stop did not wait for the request being handled";
  client.join();
  EXPECT_NE(answer.find("slow"), std::string::npos);
  EXPECT_NE(answer.find("Connection: close"), std::string::npos);
  ::close(idle);
}

TEST_F(ServerTest, ShutdownDeadlineReportsTheStuckConnection) {
  std::atomic<bool> inHandler{false};
  Start([&](ResponseWriter& w, const Request&) {
    inHandler = true;
    std::this_thread::sleep_for(1500ms);
    w.Write("late");
  });
  std::thread client([&] { RoundTrip(sock, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"); });
  while (!inHandler) std::this_thread::sleep_for(5ms);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  auto s = server->Shutdown(ctx);
  cancel();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrDeadlineExceeded));
  client.join();
}

// A stop that comes while the timer holds none of the server's locks is
// seen once it takes them back, and one that comes while it sleeps wakes
// it: the server's end does not wait out the timer's sleep (here its
// shortest time limit, a minute, far past the end's bound).
TEST(ServerStop, AStopIsNotWaitedOutByTheTimer) {
  const struct {
    const char* name;
    bool inTurn;  // the stop comes in the timer's unlocked turn, not in its sleep
  } cases[] = {
      {"while the timer holds no lock", true},
      {"while the timer sleeps", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const std::string sock = dir / "s.sock";
    Limits limits;
    limits.headerTimeout = limits.bodyTimeout = limits.requestTimeout = limits.idleTimeout = 60s;
    auto server = std::make_unique<Server>([](ResponseWriter& w, const Request&) { w.Write("ok"); }, limits);
    auto ln = ListenUnix(sock);
    ASSERT_TRUE(ln) << ln.error().Text();
    Listener listener = std::move(*ln);
    bool sawStop = false;
    // Its first turn: held till the stop, or let go at once, after which it
    // sleeps (nothing is open to look at).
    testing::TimerAct seam(internal::timerLetGo, [&](const std::atomic<bool>& stopping) {
      if (c.inTurn) sawStop = testutil::WaitFor([&] { return stopping.load(); });
    });
    std::thread serving([&] { IgnoreError(server->Serve(listener)); });
    const bool began = seam.Began(20s);
    // The server's end, from another thread: it sets the stop while the
    // timer is in the seam, or asleep after it.
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
    std::thread ender([&] {
      auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
      IgnoreError(server->Shutdown(ctx));
      cancel();
      serving.join();
      server.reset();
      std::lock_guard l(mu);
      ended = true;
      cv.notify_all();
    });
    {
      std::unique_lock l(mu);
      EXPECT_TRUE(cv.wait_for(l, 20s, [&] { return ended; })) << "the server's end waits out the timer's sleep";
    }
    ender.join();
    EXPECT_TRUE(began) << "the timer took no turn";
    if (c.inTurn) {
      EXPECT_TRUE(sawStop) << "no stop came while the timer held no lock";
    }
  }
}

}  // namespace
}  // namespace zelc::http
