// The server's bounds and time limits, its thread budget under many
// clients, and answers streamed as they are written.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/http.h"
#include "tests/testutil/testutil.h"
#include "tests/testutil/thread.h"
#include "tests/testutil/unix_socket.h"
#include "tests/testutil/wait_for.h"

namespace zelc::http {
namespace {

using namespace std::chrono_literals;

using testutil::Dial;
using testutil::SendAll;

// Reads until text appears, the peer closes, or limit passes (a safety net
// for a broken server; the tests wait for events).
std::string ReadUntil(int fd, const std::string& text, std::chrono::milliseconds limit = 20s) {
  std::string out;
  auto until = Clock::now() + limit;
  while (text.empty() || out.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// True once the server closed the connection (read gives end of file).
bool ClosedByServer(int fd, std::chrono::milliseconds limit = 20s) {
  ReadUntil(fd, "", limit);
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) != 1) return false;
  char c;
  return ::read(fd, &c, 1) <= 0;
}

std::string Get(const std::string& path, const std::string& target = "/", const std::string& fields = "") {
  int fd = Dial(path);
  if (fd < 0) return "connect failed";
  SendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + fields + "Connection: close\r\n\r\n");
  std::string out = ReadUntil(fd, "");
  ::close(fd);
  return out;
}

long ProcStatus(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  }
  return -1;
}

class Limited : public ::testing::Test {
 protected:
  void Start(Handler h, Limits limits, std::function<Caller(const Request&)> known = {}) {
    server = std::make_unique<Server>(std::move(h), limits);
    if (known) server->SetKnownCaller(std::move(known));
    server->SetErrorLog([this](const std::string& t) {
      std::lock_guard l(mu);
      logged.push_back(t);
    });
    auto ln = ListenUnix(sock);
    ASSERT_TRUE(ln) << ln.error().Text();
    listener = std::move(*ln);
    serving = std::thread([this] { IgnoreError(server->Serve(listener)); });
  }
  void TearDown() override {
    if (server) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
      EXPECT_TRUE(server->Shutdown(ctx));
      cancel();
      serving.join();
    }
  }
  static Handler Hello() {
    return [](ResponseWriter& w, const Request& r) { w.Write("hello " + std::to_string(r.body.size())); };
  }
  testutil::TempDir dir;
  std::string sock = dir / "s.sock";
  std::unique_ptr<Server> server;
  Listener listener;
  std::thread serving;
  std::mutex mu;
  std::vector<std::string> logged;
};

// "/block" waits till release (counting in blocked), "/big" answers 2 MB,
// the rest "hello" and their body's size.
Handler BlockOn(std::mutex& m, std::condition_variable& cv, bool& release, int& blocked) {
  return [&m, &cv, &release, &blocked](ResponseWriter& w, const Request& r) {
    if (r.path == "/block") {
      std::unique_lock l(m);
      ++blocked;
      cv.notify_all();
      cv.wait(l, [&] { return release; });
    }
    if (r.path == "/big") return w.Write(std::string(2u << 20, 'b'));
    w.Write("hello " + std::to_string(r.body.size()));
  };
}

// Connections of a test's clients: blocked handlers go on, and the
// clients' sockets close, on every path.
struct Clients {
  std::mutex& m;
  std::condition_variable& cv;
  bool& release;
  std::vector<int> fds;
  ~Clients() {
    {
      std::lock_guard l(m);
      release = true;
    }
    cv.notify_all();
    for (int fd : fds) ::close(fd);
  }
};

// Bytes of no text protocol (a TLS hello would do): a fixed sequence.
std::string BinaryBytes(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>((i * 167 + 22) % 256);
  return s;
}

TEST_F(Limited, MalformedAndOversizedRequestsAreRefusedWithoutReadingTheRest) {
  Limits limits;
  limits.maxBodyBytes = 1 << 20;
  Start(Hello(), limits);
  const std::string chunk = "100000\r\n" + std::string(1 << 20, 'a') + "\r\n";
  struct Case {
    const char* name;
    std::string head;    // sent first
    std::string status;  // answered before anything more is sent
  } cases[] = {
      {"declared body over the limit", "POST / HTTP/1.1\r\nContent-Length: 209715200\r\n\r\n", "413 Payload Too Large"},
      {"chunked total over the limit", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk + "1\r\n",
       "413 Payload Too Large"},
      {"trailer field of 70,000 bytes",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n",
       "431 Request Header Fields Too Large"},
      {"header field of 70,000 bytes", "GET / HTTP/1.1\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n",
       "431 Request Header Fields Too Large"},
      {"garbage", "\x01\x02 nonsense\r\n\r\n", "400 Bad Request"},
      {"NUL in the path", "GET /index.html%00.png HTTP/1.1\r\n\r\n", "400 Bad Request"},
      {"other protocol version", "GET / HTTP/3.0\r\n\r\n", "505 HTTP Version Not Supported"},
      {"unknown transfer coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", "501 Not Implemented"},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", "400 Bad Request"},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400 Bad Request"},
      {"4 KB of binary bytes", BinaryBytes(4096), "400 Bad Request"},
  };
  for (const auto& c : cases) {
    int fd = Dial(sock);
    ASSERT_GE(fd, 0);
    SendAll(fd, c.head);
    std::string answer = ReadUntil(fd, "\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + c.status, 0), 0u) << c.name << ": " << answer.substr(0, 80);
    EXPECT_TRUE(ClosedByServer(fd)) << c.name;
    ::close(fd);
  }
  EXPECT_NE(Get(sock).find("hello 0"), std::string::npos);  // still serving
  for (int i = 0; i < 30000 && server->Stats().connections > 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(server->Stats().connections, 0u);
}

// Each phase closes at its own limit, no sooner, whatever the others' are.
// In each row one phase's limit is short and the others' an hour: a phase
// held to the short limit of another is closed with it, and one held to a
// long limit of another is not closed within the wait. The connections of
// the long limits are opened first, so that one wrongly held to the short
// limit is due no later than those that rightly are. Every request begins
// with a head, which a loaded server may read later than a short header
// limit: that row has the head's cases alone.
TEST_F(Limited, SlowAndIdleConnectionsAreClosed) {
  using Limit = std::chrono::milliseconds Limits::*;
  constexpr auto kShort = 300ms;
  constexpr auto kLong = std::chrono::milliseconds(std::chrono::hours(1));
  struct Case {
    const char* name;
    std::string sent;
    std::string answer;  // expected before the close, if any
    Limit limit;
  };
  const Case cases[] = {
      {"silent", "", "", &Limits::headerTimeout},
      {"half a header", "GET / HTTP/1.1\r\nHost: x\r\n", "", &Limits::headerTimeout},
      {"half a body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", "", &Limits::bodyTimeout},
      {"kept alive and idle", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "hello 0", &Limits::idleTimeout},
  };
  const struct {
    const char* name;
    Limit limit;
    bool others;  // the other phases' cases beside
  } rows[] = {
      {"header", &Limits::headerTimeout, false},
      {"body", &Limits::bodyTimeout, true},
      {"idle", &Limits::idleTimeout, true},
  };
  // The row's clients, closed on every path, so that its server's stop
  // waits for none of them.
  struct Fds {
    ~Fds() { Close(); }
    void Close() {
      for (int fd : open) ::close(fd);
      open.clear();
    }
    std::vector<int> open;
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("short ") + row.name + " limit");
    Limits limits;
    limits.headerTimeout = limits.bodyTimeout = limits.idleTimeout = kLong;
    limits.*row.limit = kShort;
    ASSERT_NO_FATAL_FAILURE(Start(Hello(), limits));
    Fds fds;
    std::vector<std::pair<const Case*, int>> shortOnes, longOnes;
    Clock::time_point start;
    for (bool isShort : {false, true}) {
      if (isShort) start = Clock::now();
      for (const auto& c : cases) {
        if ((c.limit == row.limit) != isShort || (!isShort && !row.others)) continue;
        const int fd = Dial(sock);
        ASSERT_GE(fd, 0) << c.name;
        fds.open.push_back(fd);
        SendAll(fd, c.sent);
        if (!c.answer.empty()) {
          EXPECT_NE(ReadUntil(fd, c.answer).find(c.answer), std::string::npos) << c.name;
        }
        (isShort ? shortOnes : longOnes).emplace_back(&c, fd);
      }
    }
    for (const auto& [c, fd] : shortOnes) {
      EXPECT_TRUE(ClosedByServer(fd, 30s)) << c->name << " was not closed at its limit";
      EXPECT_GE(Clock::now() - start, kShort - 50ms) << c->name;
    }
    for (const auto& [c, fd] : longOnes) {
      pollfd p{fd, POLLIN, 0};
      EXPECT_EQ(::poll(&p, 1, 0), 0) << c->name << " was closed at another phase's limit";
    }
    EXPECT_EQ(server->Stats().timedOut, shortOnes.size());
    fds.Close();
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    EXPECT_TRUE(server->Shutdown(ctx));
    cancel();
    serving.join();
    server.reset();
  }
}

// At the cap a new connection takes the place of the oldest head in flight
// (a connection whose caller is not known yet), never of one whose caller
// is known; a request that then finds every seat in use is refused, and the
// connections already open are served.
TEST_F(Limited, ConnectionsBeyondTheCapAreRefusedAndTheOthersServed) {
  constexpr int kCap = 8;  // the heads' room is one
  Limits limits;
  limits.maxConnections = kCap;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  int blocked = 0;
  Start(BlockOn(m, cv, release, blocked), limits);
  Clients open{m, cv, release, {}};
  for (int i = 0; i < kCap - 1; ++i) {
    open.fds.push_back(Dial(sock));
    ASSERT_GE(open.fds.back(), 0);
    SendAll(open.fds.back(), "GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return blocked == i + 1; }));
  }
  const int silent = Dial(sock);
  open.fds.push_back(silent);
  ASSERT_TRUE(testutil::WaitFor([&] { return server->Stats().connections == kCap; }));
  // The new one takes the silent head's place, and finds no seat.
  int extra = Dial(sock);
  ASSERT_GE(extra, 0);
  SendAll(extra, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string got = ReadUntil(extra, "");
  ::close(extra);
  EXPECT_EQ(got.rfind("HTTP/1.1 503 Service Unavailable", 0), 0u) << got;
  EXPECT_NE(got.find("too many connections"), std::string::npos) << got;
  EXPECT_TRUE(ClosedByServer(silent));
  EXPECT_EQ(server->Stats().displaced, 1u);
  EXPECT_EQ(server->Stats().refused, 1u);
  // Those already open are served.
  {
    std::lock_guard l(m);
    release = true;
  }
  cv.notify_all();
  for (int i = 0; i < kCap - 1; ++i) {
    EXPECT_NE(ReadUntil(open.fds[static_cast<std::size_t>(i)], "hello 0").find("hello 0"), std::string::npos) << i;
  }
  for (int fd : open.fds) ::close(fd);
  open.fds.clear();
  ASSERT_TRUE(testutil::WaitFor([&] { return server->Stats().connections == 0; }));
  EXPECT_NE(Get(sock).find("hello 0"), std::string::npos);
  std::lock_guard l(mu);
  bool said = false;
  for (const auto& t : logged) said = said || t.find("8 connections open; ") != std::string::npos;
  EXPECT_TRUE(said);
}

// Who gives a place at the cap, for a request whose caller is known: a
// caller of a lower class (the one holding most), else the caller of its
// class that holds the most past its share (the request's own at its share
// counts), its seat heard from longest ago first, whatever it does: idle,
// a small body trickling, an answer its client does not read. One whose
// handler runs never does, and a caller at or under its share keeps its
// places; when nobody may give one, the request is refused.
TEST_F(Limited, AtTheCapAPlaceGoesFromTheCallerMostPastItsShareItsQuietestFirst) {
  constexpr int kCap = 8, kSeats = kCap - 1;  // the heads' room is one
  Limits limits;
  limits.maxConnections = kCap;
  limits.headerTimeout = limits.bodyTimeout = limits.idleTimeout = limits.writeTimeout = 60s;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  int blocked = 0;
  Start(BlockOn(m, cv, release, blocked), limits, [](const Request& r) {
    const std::string who = r.header.Get("X-Caller");
    if (who.empty()) return Caller{};
    return Caller{who == "root" ? Caller::kPrivileged : Caller::kSignedIn, who};
  });
  // How each seat is held: idle after its answer, a small body trickling,
  // its handler running, its answer unread.
  enum How { kIdle, kTrickle, kHandler, kUnread };
  struct Seat {
    const char* caller;  // "": anonymous
    How how;
  };
  constexpr int kRefused = -1, kAnyUnread = -2;
  const Seat anonIdle{"", kIdle}, anonBusy{"", kHandler};
  const struct {
    const char* name;
    std::array<Seat, kSeats> seats;
    const char* claim;  // the new request's caller
    int gives;          // the seat that makes way, or kRefused
  } cases[] = {
      {"one caller's idle seats: its new one takes its quietest's",
       {anonIdle, anonIdle, anonIdle, anonIdle, anonIdle, anonIdle, anonIdle}, "", 0},
      {"small bodies trickling are no use of a place",
       {{{"", kTrickle}, {"", kTrickle}, {"", kTrickle}, {"", kTrickle}, {"", kTrickle}, {"", kTrickle}, {"", kTrickle}}},
       "", 0},
      {"answers their clients do not read",
       {{{"", kUnread}, {"", kUnread}, {"", kUnread}, {"", kUnread}, {"", kUnread}, {"", kUnread}, {"", kUnread}}},
       "", kAnyUnread},
      {"handlers running never make way", {anonBusy, anonBusy, anonBusy, anonBusy, anonBusy, anonBusy, anonBusy}, "",
       kRefused},
      {"another caller under its share: the one holding most past its own gives",
       {{{"alice", kIdle}, {"alice", kIdle}, {"alice", kIdle}, anonIdle, anonIdle, anonIdle, anonIdle}}, "bob", 3},
      {"the one most past its share gives, not the request's own at its share",
       {{{"alice", kIdle}, {"alice", kIdle}, {"alice", kIdle}, {"alice", kIdle}, anonIdle, anonIdle, anonIdle}}, "", 0},
      {"a caller one past its share gives (share 2 of 7 among three)",
       {{{"alice", kIdle}, {"alice", kIdle}, {"alice", kIdle}, anonBusy, anonBusy, anonBusy, anonBusy}}, "bob", 0},
      {"a caller at its share keeps its places (share 2 of 7 among three)",
       {{{"alice", kIdle}, {"alice", kIdle}, anonBusy, anonBusy, anonBusy, anonBusy, anonBusy}}, "bob", kRefused},
      {"the request's own caller at its share gives its own",
       {{{"alice", kIdle}, {"alice", kIdle}, {"alice", kIdle}, anonBusy, anonBusy, anonBusy, anonBusy}}, "alice", 0},
      {"for the privileged the rest give, within their shares too",
       {{{"alice", kIdle}, anonBusy, anonBusy, anonBusy, anonBusy, anonBusy, anonBusy}}, "root", 0},
      {"the rest never take a privileged caller's place",
       {{{"root", kIdle}, {"root", kIdle}, {"root", kIdle}, {"root", kIdle}, {"root", kIdle}, {"root", kIdle},
         {"root", kIdle}}},
       "", kRefused},
  };
  // The server shut it (bytes it sent may still wait unread).
  const auto gone = [](int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
  };
  const auto header = [](const char* caller) {
    return *caller ? std::string("X-Caller: ") + caller + "\r\n" : std::string();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row before closed all its connections.
    ASSERT_TRUE(testutil::WaitFor([&] { return server->Stats().connections == 0; }));
    {
      std::lock_guard l(m);
      release = false;
      blocked = 0;
    }
    const auto before = server->Stats();
    Clients row{m, cv, release, {}};
    int handlers = 0;
    for (int i = 0; i < kSeats; ++i) {
      const Seat& seat = c.seats[static_cast<std::size_t>(i)];
      const int fd = Dial(sock);
      ASSERT_GE(fd, 0);
      row.fds.push_back(fd);
      const std::string who = header(seat.caller);
      // One at a time, each seated (and its handler's end told) before the
      // next: heard from in this order.
      switch (seat.how) {
        case kIdle:
          SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n" + who + "\r\n");
          ASSERT_NE(ReadUntil(fd, "hello 0").find("hello 0"), std::string::npos);
          break;
        case kTrickle:
          // Seated once "100 Continue" comes; then a few bytes of its body.
          SendAll(fd, "POST / HTTP/1.1\r\nHost: x\r\n" + who + "Expect: 100-continue\r\nContent-Length: 1000\r\n\r\n");
          ASSERT_NE(ReadUntil(fd, "100 Continue").find("100 Continue"), std::string::npos);
          SendAll(fd, "0123456789");
          break;
        case kHandler: {
          SendAll(fd, "GET /block HTTP/1.1\r\nHost: x\r\n" + who + "\r\n");
          ++handlers;
          std::unique_lock l(m);
          ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return blocked == handlers; }));
          break;
        }
        case kUnread: {
          int small = 4096;
          ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
          SendAll(fd, "GET /big HTTP/1.1\r\nHost: x\r\n" + who + "\r\n");
          ASSERT_NE(ReadUntil(fd, "HTTP/1.1 200").find("HTTP/1.1 200"), std::string::npos);
          break;
        }
      }
      ASSERT_TRUE(testutil::WaitFor([&] {
        const auto st = server->Stats();
        return st.seated == static_cast<std::size_t>(i + 1) && st.inUse == static_cast<std::size_t>(handlers);
      }));
    }
    const std::string got = Get(sock, "/", header(c.claim));
    if (c.gives == kRefused) {
      EXPECT_EQ(got.rfind("HTTP/1.1 503 Service Unavailable", 0), 0u) << got;
      EXPECT_NE(got.find("too many connections"), std::string::npos) << got;
      EXPECT_EQ(server->Stats().displaced, before.displaced);
      EXPECT_EQ(server->Stats().refused, before.refused + 1);
      for (int i = 0; i < kSeats; ++i) EXPECT_FALSE(gone(row.fds[static_cast<std::size_t>(i)])) << i;
      continue;
    }
    EXPECT_NE(got.find("hello 0"), std::string::npos) << got;
    // Chosen before the new one was seated, so before its answer.
    ASSERT_EQ(server->Stats().displaced - before.displaced, 1u);
    // The one that gave its place was closed, without an answer (beyond
    // what it had); the others stay open. The first closed is the one.
    int gave = -1;
    ASSERT_TRUE(testutil::WaitFor([&] {
      for (int i = 0; i < kSeats && gave < 0; ++i) {
        if (gone(row.fds[static_cast<std::size_t>(i)])) gave = i;
      }
      return gave >= 0;
    })) << "the one chosen was never closed";
    if (c.gives != kAnyUnread) {
      EXPECT_EQ(gave, c.gives);
    }
    if (c.seats[static_cast<std::size_t>(gave)].how != kUnread) {
      EXPECT_EQ(ReadUntil(row.fds[static_cast<std::size_t>(gave)], ""), "");
    }
    for (int i = 0; i < kSeats; ++i) {
      if (i != gave) {
        EXPECT_FALSE(gone(row.fds[static_cast<std::size_t>(i)])) << i;
      }
    }
  }
  EXPECT_TRUE(testutil::WaitFor([&] { return server->Stats().connections == 0; }));
}

// Connections that churn at the cap, sending nothing, make way only for
// each other: a kept connection whose caller is known is never closed for
// one of them, however long it has been idle, and answers on.
TEST_F(Limited, HeadsThatChurnAtTheCapNeverCloseAKeptConnection) {
  constexpr int kCap = 8;
  Limits limits;
  limits.maxConnections = kCap;
  limits.requestQuietAfter = 1ms;  // idle long enough for anything
  Start(Hello(), limits);
  const int kept = Dial(sock);
  ASSERT_GE(kept, 0);
  SendAll(kept, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(ReadUntil(kept, "hello 0").find("hello 0"), std::string::npos);
  std::vector<int> heads;
  for (int i = 0; i < 40; ++i) {
    const int fd = Dial(sock);
    ASSERT_GE(fd, 0);
    heads.push_back(fd);
    // Each at the cap takes the oldest head's place (the first seven fill
    // it), and the one that made way is closed before the next comes: never
    // so many closing at once that a new one is refused.
    ASSERT_TRUE(testutil::WaitFor([&] {
      const auto st = server->Stats();
      return st.heads == std::min<std::size_t>(i + 1, kCap - 1) && st.displaced == (i < kCap - 1 ? 0u : i - kCap + 2u) &&
             st.connections == std::min<std::size_t>(i + 2, kCap);
    })) << i;
  }
  pollfd p{kept, POLLIN | POLLRDHUP, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the kept connection was closed";
  SendAll(kept, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(ReadUntil(kept, "hello 0").find("hello 0"), std::string::npos);
  EXPECT_EQ(server->Stats().refused, 0u);
  ::close(kept);
  for (int fd : heads) ::close(fd);
}

TEST_F(Limited, ThousandsOfClientsWithABoundedPool) {
  // A long header time-out: a client's second request waits while the test
  // reads the other 1,999 answers, which a loaded machine can stretch past a
  // short one (the slowloris test below checks the time-out).
  Limits limits;
  limits.headerTimeout = 60s;
  Start(Hello(), limits);
  // 2,000 clients connected at once, each with two requests on its
  // connection.
  constexpr int kClients = 2000;
  const std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<int> fds(kClients);
  for (auto& fd : fds) {
    fd = Dial(sock);
    ASSERT_GE(fd, 0);
    // The header time-out runs from the accept: dialling all 2,000 first
    // could outlast it on a loaded machine, so each first request follows
    // its connect at once.
    ASSERT_TRUE(SendAll(fd, req));
  }
  for (int round = 0; round < 2; ++round) {
    if (round > 0) {
      for (int fd : fds) ASSERT_TRUE(SendAll(fd, req));
    }
    for (int fd : fds) ASSERT_NE(ReadUntil(fd, "hello 0").find("hello 0"), std::string::npos);
  }
  auto stats = server->Stats();
  long threads = ProcStatus("Threads:");
  std::printf("2000 connections: %d server threads (peak %d), %ld process threads, RSS %ld kB\n", stats.threads,
              stats.peakThreads, threads, ProcStatus("VmRSS:"));
  EXPECT_EQ(stats.connections, static_cast<size_t>(kClients));
  EXPECT_LE(stats.peakThreads, limits.maxThreads);
  EXPECT_LT(threads, 200);
  for (int fd : fds) ::close(fd);
}

TEST_F(Limited, SlowlorisConnectionsAreDroppedWhileOthersAreServed) {
  Limits limits;
  // Long enough that a loaded machine dials them all and serves the others
  // before the first one's time is up.
  limits.headerTimeout = 8s;
  Start(Hello(), limits);
  // 500 slowloris connections: each sends part of a header and stops.
  std::vector<int> slow(500);
  for (auto& fd : slow) {
    fd = Dial(sock);
    ASSERT_GE(fd, 0);
    SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ");
  }
  // Meanwhile other clients are answered at once.
  auto worst = Clock::duration::zero();
  for (int i = 0; i < 50; ++i) {
    auto t0 = Clock::now();
    ASSERT_NE(Get(sock).find("hello 0"), std::string::npos);
    worst = std::max(worst, Clock::now() - t0);
  }
  std::printf("500 slowloris connections: slowest other answer %.1f ms\n",
              std::chrono::duration<double, std::milli>(worst).count());
  // Served while every slow connection was still held: none of the others
  // waited for a slow one to time out (the figure above, milliseconds on an
  // idle machine, is only printed: load stretches it).
  EXPECT_EQ(server->Stats().timedOut, 0u);
  for (int fd : slow) EXPECT_TRUE(ClosedByServer(fd));
  for (int fd : slow) ::close(fd);
  EXPECT_GE(server->Stats().timedOut, 500u);
}

TEST_F(Limited, FramesReachTheClientAsWrittenAndAGoneClientCancels) {
  std::mutex m;
  std::condition_variable cv;
  bool firstRead = false, cancelled = false;
  Status flushed;
  Start(
      [&](ResponseWriter& w, const Request& r) {
        if (r.path == "/stream") {
          w.GetHeader().Set("Content-Type", "application/vnd.tarvik.quarn.stream.json");
          w.Write("frame-1");
          IgnoreError(w.Flush());
          std::unique_lock l(m);
          // Without streaming the test never sees frame 1 and this gives up.
          if (!cv.wait_for(l, 20s, [&] { return firstRead; })) return;
          l.unlock();
          w.Write("frame-2");
          return;
        }
        // /hold: writes a frame, then waits for its context to end.
        w.Write("held");
        IgnoreError(w.Flush());
        std::condition_variable_any any;
        std::mutex am;
        std::unique_lock al(am);
        r.ctx.Wait(any, al, [] { return false; });
        std::lock_guard g(m);
        cancelled = r.ctx.Done();
        flushed = w.Flush();
        cv.notify_all();
      },
      Limits{});
  int fd = Dial(sock);
  SendAll(fd, "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = ReadUntil(fd, "frame-1");
  ASSERT_NE(got.find("frame-1"), std::string::npos);
  EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_EQ(got.find("frame-2"), std::string::npos);
  {
    std::lock_guard l(m);
    firstRead = true;
  }
  cv.notify_all();
  got += ReadUntil(fd, "0\r\n\r\n");
  EXPECT_NE(got.find("7\r\nframe-2\r\n0\r\n\r\n"), std::string::npos) << got;
  // The same connection serves the next request.
  SendAll(fd, "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(ReadUntil(fd, "held").find("held"), std::string::npos);
  ::close(fd);  // the client goes away mid-answer
  std::unique_lock l(m);
  ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return cancelled; }));
  l.unlock();
  for (int i = 0; i < 30000 && server->Stats().connections > 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(server->Stats().connections, 0u);
}

TEST_F(Limited, AHandlerThatRunsLongHoldsNoOtherConnection) {
  constexpr int kOthers = 64;  // no fewer than the server's loops
  std::mutex m;
  std::condition_variable cv;
  bool holding = false;
  int answered = 0;
  Start(
      [&](ResponseWriter& w, const Request& r) {
        if (r.path != "/hold") return w.Write("quick");
        std::unique_lock l(m);
        holding = true;
        cv.notify_all();
        // Until the others are answered; a server whose threads all wait
        // here, or whose connections wait behind it, never gets there.
        cv.wait_for(l, 20s, [&] { return answered == kOthers; });
        w.Write(answered == kOthers ? "released" : "gave up");
      },
      Limits{});
  // Connections fill the event loops evenly, from the first on, so at
  // least one of these shares the held one's loop.
  std::vector<int> fds(kOthers + 1);
  for (auto& fd : fds) {
    fd = Dial(sock);
    ASSERT_GE(fd, 0);
  }
  const std::string req = "GET /q HTTP/1.1\r\nHost: x\r\n\r\n";
  SendAll(fds[0], "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  {
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return holding; }));
  }
  for (int i = 1; i <= kOthers; ++i) ASSERT_TRUE(SendAll(fds[i], req));
  for (int i = 1; i <= kOthers; ++i) {
    ASSERT_NE(ReadUntil(fds[i], "quick").find("quick"), std::string::npos) << "connection " << i;
    std::lock_guard l(m);
    ++answered;
    cv.notify_all();
  }
  EXPECT_NE(ReadUntil(fds[0], "released").find("released"), std::string::npos);
  // Both the held connection and its loop's others go on serving.
  for (int i = 0; i <= kOthers; ++i) {
    ASSERT_TRUE(SendAll(fds[i], req));
    EXPECT_NE(ReadUntil(fds[i], "quick").find("quick"), std::string::npos) << "connection " << i;
    ::close(fds[i]);
  }
  // A client that shuts its side after the request gets the answer, then
  // the close.
  int fd = Dial(sock);
  SendAll(fd, req);
  ::shutdown(fd, SHUT_WR);
  EXPECT_NE(ReadUntil(fd, "quick").find("quick"), std::string::npos);
  EXPECT_TRUE(ClosedByServer(fd));
  ::close(fd);
  EXPECT_LE(server->Stats().peakThreads, Limits{}.maxThreads);
}

TEST_F(Limited, AClientThatKeepsSendingHoldsNoOtherConnection) {
  Start(Hello(), Limits{});
  constexpr int kOthers = 64;  // no fewer than the server's loops
  constexpr int kPipelined = 50000;
  std::vector<int> fds(kOthers + 1);
  for (auto& fd : fds) {
    fd = Dial(sock);
    ASSERT_GE(fd, 0);
  }
  const std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  // One client sends requests as fast as the server takes them and reads
  // the answers as they come.
  std::atomic<int> answers{0};
  // A check that returns early ends both by shutting their connection.
  const auto hangUp = [&] { ::shutdown(fds[0], SHUT_RDWR); };
  testutil::Thread writer([&] {
    std::string many;
    for (int i = 0; i < 1000; ++i) many += req;
    for (int i = 0; i < kPipelined / 1000; ++i) {
      if (!SendAll(fds[0], many)) return;
    }
  }, hangUp);
  testutil::Thread reader([&] {
    const std::string mark = "hello 0";
    std::string carry;
    char buf[65536];
    while (answers < kPipelined) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) return;
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) return;
      carry.append(buf, static_cast<size_t>(n));
      std::size_t at = 0, found;
      while ((found = carry.find(mark, at)) != std::string::npos) {
        ++answers;
        at = found + mark.size();
      }
      carry.erase(0, at);
    }
  }, hangUp);
  while (answers == 0) std::this_thread::sleep_for(1ms);
  // The others, among them those that share its loop, are answered while
  // it still sends.
  for (int i = 1; i <= kOthers; ++i) ASSERT_TRUE(SendAll(fds[i], req));
  for (int i = 1; i <= kOthers; ++i) {
    ASSERT_NE(ReadUntil(fds[i], "hello 0").find("hello 0"), std::string::npos) << "connection " << i;
  }
  int answeredMeanwhile = answers;
  writer.join();
  reader.join();
  EXPECT_EQ(answers, kPipelined);
  EXPECT_LT(answeredMeanwhile, kPipelined);
  for (int fd : fds) ::close(fd);
}

// A loop left with one connection waits for that one's next request in a
// blocking read; a connection that joins the loop meanwhile is still served,
// and so is the first one afterwards.
TEST_F(Limited, ALoopsSoleConnectionLetsTheNextOneIn) {
  Limits limits;
  limits.maxThreads = 2;  // one event loop: every connection shares it
  Start(Hello(), limits);
  const std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  int first = Dial(sock);
  ASSERT_GE(first, 0);
  ASSERT_TRUE(SendAll(first, req));
  ASSERT_NE(ReadUntil(first, "hello 0").find("hello 0"), std::string::npos);
  // The first stays silent while the second is served, both in turn after.
  int second = Dial(sock);
  ASSERT_GE(second, 0);
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(SendAll(second, req));
    ASSERT_NE(ReadUntil(second, "hello 0").find("hello 0"), std::string::npos) << "round " << round;
    ASSERT_TRUE(SendAll(first, req));
    ASSERT_NE(ReadUntil(first, "hello 0").find("hello 0"), std::string::npos) << "round " << round;
  }
  ::close(second);
  // Alone again, and a client that shuts its side gets its answer and the
  // close.
  ASSERT_TRUE(SendAll(first, req));
  ASSERT_NE(ReadUntil(first, "hello 0").find("hello 0"), std::string::npos);
  ASSERT_TRUE(SendAll(first, req));
  ::shutdown(first, SHUT_WR);
  EXPECT_NE(ReadUntil(first, "hello 0").find("hello 0"), std::string::npos);
  EXPECT_TRUE(ClosedByServer(first));
  ::close(first);
}

TEST_F(Limited, PipelinedContinuedHeadAndOldClients) {
  Start(
      [](ResponseWriter& w, const Request& r) {
        if (r.path == "/big") {
          std::string piece(100000, 'x');
          for (int i = 0; i < 3; ++i) w.Write(piece);
          return;
        }
        w.Write(r.method + " " + r.path + " " + r.body);
      },
      Limits{});
  int fd = Dial(sock);
  // Two requests in one write come back in order.
  SendAll(fd, "GET /a HTTP/1.1\r\nHost: x\r\n\r\nPOST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok");
  std::string two = ReadUntil(fd, "POST /b ok");
  EXPECT_LT(two.find("GET /a"), two.find("POST /b ok")) << two;
  // A client that waits for "100 Continue" gets it before sending its body.
  SendAll(fd, "PUT /c HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  EXPECT_NE(ReadUntil(fd, "100 Continue\r\n\r\n").find("HTTP/1.1 100 Continue"), std::string::npos);
  SendAll(fd, "abc");
  EXPECT_NE(ReadUntil(fd, "PUT /c abc").find("PUT /c abc"), std::string::npos);
  // HEAD: the length of the answer, without it.
  SendAll(fd, "HEAD /d HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string head = ReadUntil(fd, "\r\n\r\n");
  EXPECT_NE(head.find("Content-Length: 8"), std::string::npos) << head;
  // An answer bigger than the buffer streams with chunks.
  SendAll(fd, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string big = ReadUntil(fd, "0\r\n\r\n");
  EXPECT_NE(big.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_EQ(std::count(big.begin() + static_cast<long>(big.find("\r\n\r\n")), big.end(), 'x'), 300000);
  ::close(fd);
  // HTTP/1.0 without keep-alive: closed after the answer.
  fd = Dial(sock);
  SendAll(fd, "GET /e HTTP/1.0\r\n\r\n");
  std::string old = ReadUntil(fd, "");
  EXPECT_EQ(old.rfind("HTTP/1.0 200 OK", 0), 0u);
  EXPECT_NE(old.find("GET /e"), std::string::npos);
  ::close(fd);
}

TEST(Listener, TheSocketFileAppearsListeningAndIsRemovedOnlyWhileOurs) {
  testutil::TempDir dir;
  std::string path = dir / "s.sock";
  testutil::WriteFile(path, "stale");
  auto ln = ListenUnix(path);
  ASSERT_TRUE(ln) << ln.error().Text();
  EXPECT_TRUE(std::filesystem::is_socket(path));
  int fd = Dial(path);  // connectable the moment the file exists
  EXPECT_GE(fd, 0);
  ::close(fd);
  // Nothing is left under another name.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  // A newer instance takes the path over: the old one leaves it alone.
  auto newer = ListenUnix(path);
  ASSERT_TRUE(newer);
  EXPECT_FALSE(ln->RemoveSocketFile());
  fd = Dial(path);
  EXPECT_GE(fd, 0);
  ::close(fd);
  EXPECT_TRUE(newer->RemoveSocketFile());
  EXPECT_FALSE(std::filesystem::exists(path));
  // A folder in the way is an error, and leaves no temporary name behind.
  std::filesystem::create_directories(path + "/x");
  EXPECT_FALSE(ListenUnix(path));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

}  // namespace
}  // namespace zelc::http
