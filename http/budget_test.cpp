// The bytes connections keep, in all: which connection the budget lets go
// past its bounds, and the server under clients that never read, streams,
// and bodies sent and never finished.
#include "http/budget.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/http.h"
#include "tests/testutil/testutil.h"
#include "tests/testutil/unix_socket.h"
#include "tests/testutil/wait_for.h"

// A namespace of its own: the module's tests share a unity unit.
namespace zelc::http::budget {
namespace {

using namespace std::chrono_literals;
using internal::Budget;
using internal::Share;
using testutil::Dial;
using testutil::SendAll;

// Past the answers' total, who goes: those that never read, oldest kept
// first, then those whose last read is oldest.
TEST(Budget, PastTheAnswersTotalWhoReadNothingForLongestGoesFirst) {
  struct Holder {
    std::size_t bytes;
    std::int64_t keptAt;
    std::int64_t readAt;  // 0: never read
  };
  struct Case {
    const char* name;
    std::vector<Holder> holders;  // joined and kept in this order
    std::size_t total;
    std::vector<int> cut;  // the holders cut, in order
  } cases[] = {
      {"within the total", {{100, 1, 0}, {100, 2, 0}}, 200, {}},
      {"the oldest never-reader, not the biggest", {{100, 1, 0}, {500, 2, 0}, {100, 3, 0}}, 650, {0}},
      {"a reader after every never-reader", {{900, 1, 5}, {100, 2, 0}, {100, 3, 0}}, 950, {1, 2}},
      {"then the reader", {{500, 1, 5}, {100, 2, 0}, {450, 3, 6}}, 600, {1, 0}},
      {"the reader whose last read is oldest", {{300, 1, 9}, {300, 2, 4}, {300, 3, 7}}, 700, {1}},
      {"enough to fit, no more", {{100, 1, 0}, {100, 2, 0}, {100, 3, 0}, {100, 4, 0}}, 250, {0, 1}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::unique_ptr<Share>> shares;
    std::vector<int> cut;
    Budget b(tc.total, 1 << 20, [&](Share& s, Budget::Cut why) {
      EXPECT_EQ(why, Budget::Cut::kAnswer);
      cut.push_back(static_cast<int>(reinterpret_cast<std::uintptr_t>(s.owner())));
    });
    for (std::size_t i = 0; i < tc.holders.size(); ++i) {
      shares.push_back(std::make_unique<Share>(reinterpret_cast<void*>(static_cast<std::uintptr_t>(i))));
      b.Join(*shares.back());
    }
    for (std::size_t i = 0; i < tc.holders.size(); ++i) {
      const auto& h = tc.holders[i];
      // A reader's client took one byte more of it back.
      if (h.readAt) {
        b.Answer(*shares[i], h.bytes + 1, 1, true, h.readAt);
      } else {
        b.Answer(*shares[i], h.bytes, 0, false, h.keptAt);
      }
    }
    EXPECT_EQ(cut, tc.cut);
    EXPECT_LE(b.Get().answerBytes, tc.total);
    for (auto& s : shares) b.Leave(*s);
    EXPECT_EQ(b.Get().answerBytes, 0u);
  }
}

// Past the bodies' total, the largest unfinished body goes; a whole one,
// whose handler has it, is never cut.
TEST(Budget, PastTheBodiesTotalTheLargestUnfinishedGoes) {
  std::vector<void*> cut;
  Budget b(1 << 20, 1000, [&](Share& s, Budget::Cut why) {
    EXPECT_EQ(why, Budget::Cut::kBody);
    cut.push_back(s.owner());
  });
  int tags[3];
  Share whole(&tags[0]), large(&tags[1]), small(&tags[2]);
  for (Share* s : {&whole, &large, &small}) b.Join(*s);
  EXPECT_TRUE(b.Body(whole, 600, true));
  EXPECT_TRUE(b.Body(large, 300, false));
  EXPECT_TRUE(b.Body(small, 100, false));
  EXPECT_TRUE(cut.empty());
  EXPECT_TRUE(b.Body(small, 200, false));
  EXPECT_EQ(cut, std::vector<void*>{&tags[1]});
  EXPECT_FALSE(b.Body(large, 400, false));
  EXPECT_EQ(b.Get().bodyBytes, 800u);
  EXPECT_EQ(b.Get().bodyCuts, 1u);
  for (Share* s : {&whole, &large, &small}) b.Leave(*s);
  EXPECT_EQ(b.Get().bodyBytes, 0u);
}

using testutil::WaitFor;

// A client connection, shut and closed on every path.
struct Client {
  Client(const std::string& sock, int rcvbuf) : fd(Dial(sock)) {
    if (fd >= 0 && rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  }
  ~Client() {
    if (fd >= 0) {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }
  bool Send(const std::string& s) const { return fd >= 0 && SendAll(fd, s); }
  // What the peer sent in the time given, or until it closed.
  std::string Read(std::size_t most, std::chrono::milliseconds limit = 20s) const {
    std::string got;
    char buf[65536];
    for (auto until = Clock::now() + limit; got.size() < most && Clock::now() < until;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      ssize_t n = ::read(fd, buf, std::min(sizeof buf, most - got.size()));
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  bool Closed() const {
    pollfd p{fd, POLLIN, 0};
    char c;
    return ::poll(&p, 1, 0) == 1 && ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }
  int fd;
};

// The body of an answer (with Content-Length), or what came of it.
std::size_t BodyBytes(const std::string& answer) {
  const std::size_t head = answer.find("\r\n\r\n");
  return head == std::string::npos ? 0 : answer.size() - head - 4;
}
// Reads one whole answer, its head and body, after what came of it before.
std::string ReadAnswer(const Client& c, std::string got = {}, std::chrono::milliseconds limit = 20s) {
  for (auto until = Clock::now() + limit; Clock::now() < until;) {
    const std::size_t head = got.find("\r\n\r\n");
    const std::size_t at = got.find("Content-Length: ");
    if (head != std::string::npos && at != std::string::npos &&
        got.size() >= head + 4 + std::stoul(got.substr(at + 16)))
      break;
    std::string more = c.Read(1 << 20, 100ms);
    if (more.empty() && c.Closed()) break;
    got += more;
  }
  return got;
}

class Bounds : public ::testing::Test {
 protected:
  void Start(Handler h, Limits limits) {
    server = std::make_unique<Server>(std::move(h), limits);
    server->SetErrorLog([](const std::string&) {});
    auto ln = ListenUnix(sock);
    ASSERT_TRUE(ln) << ln.error().Text();
    listener = std::move(*ln);
    serving = std::jthread([this] { IgnoreError(server->Serve(listener)); });
  }
  void TearDown() override {
    if (!server || !serving.joinable()) return;
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    IgnoreError(server->Shutdown(ctx));
    cancel();
    serving.join();
  }
  std::unique_ptr<Client> Ask(const std::string& path, int rcvbuf = 4096) {
    auto c = std::make_unique<Client>(sock, rcvbuf);
    if (!c->Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n")) c.reset();
    return c;
  }
  ServerStats Stats() const { return server->Stats(); }
  testutil::TempDir dir;
  std::string sock = dir / "s.sock";
  std::unique_ptr<Server> server;
  Listener listener;
  std::jthread serving;
};

// Runs f when it goes: a test's server stops before what its handler uses.
template <class F>
struct AtExit {
  F f;
  ~AtExit() { f(); }
};
template <class F>
AtExit(F) -> AtExit<F>;

// An answer of n bytes ("/n"), written at once with its length.
void Sized(ResponseWriter& w, const Request& r) {
  const std::size_t n = std::stoul(r.path.substr(1));
  w.GetHeader().Set("Content-Length", std::to_string(n));
  w.Write(std::string(n, 'a'));
}

// Bodies sent and never finished take room as their bytes come; past the
// total the largest unfinished one is answered 503 and closed, and the
// others, and small requests, go on.
TEST_F(Bounds, UnfinishedBodiesPastTheTotalLoseTheLargestWhileSmallRequestsGoOn) {
  Limits limits;
  limits.maxBodyBytesTotal = 3u << 20;
  Start([](ResponseWriter& w, const Request& r) { w.Write("got " + std::to_string(r.body.size())); }, limits);
  auto post = [](std::size_t declared) {
    return "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n";
  };
  // Room grows by doubling, to the declared length at most: 1.2 MB of 4 MB
  // take 2 MiB, 600 KB of 1 MB take 1 MB, 100 KB of 200 KB take 128 KiB.
  Client large(sock, 0), mid(sock, 0), small(sock, 0);
  ASSERT_TRUE(large.Send(post(4'000'000) + std::string(1'200'000, 'l')));
  ASSERT_TRUE(WaitFor([&] { return Stats().bodyBytes == 2u << 20; })) << Stats().bodyBytes;
  ASSERT_TRUE(mid.Send(post(1'000'000) + std::string(600'000, 'm')));
  ASSERT_TRUE(WaitFor([&] { return Stats().bodyBytes == (2u << 20) + 1'000'000; })) << Stats().bodyBytes;
  EXPECT_EQ(Stats().bodiesRefused, 0u);
  ASSERT_TRUE(small.Send(post(200'000) + std::string(100'000, 's')));
  ASSERT_TRUE(WaitFor([&] { return Stats().bodiesRefused == 1; }));
  EXPECT_NE(ReadAnswer(large).find("HTTP/1.1 503"), std::string::npos);
  EXPECT_TRUE(WaitFor([&] { return large.Closed(); }));
  EXPECT_LE(Stats().bodyBytes, limits.maxBodyBytesTotal);
  // A request beside them, and the others finish.
  Client quick(sock, 0);
  ASSERT_TRUE(quick.Send(post(5) + "hello"));
  EXPECT_NE(ReadAnswer(quick).find("got 5"), std::string::npos);
  ASSERT_TRUE(mid.Send(std::string(400'000, 'm')));
  EXPECT_NE(ReadAnswer(mid).find("got 1000000"), std::string::npos);
  ASSERT_TRUE(small.Send(std::string(100'000, 's')));
  EXPECT_NE(ReadAnswer(small).find("got 200000"), std::string::npos);
  EXPECT_EQ(Stats().bodiesRefused, 1u);
  EXPECT_TRUE(WaitFor([&] { return Stats().bodyBytes == 0; }));
}

// An answer larger than its connection's bound, written at once, holds no
// thread while its client does not read: every handler returns, what the
// sockets did not take stays with the connections, and a client that
// reads later gets its answer whole.
TEST_F(Bounds, AnAnswerPastItsConnectionsBoundHoldsNoThreadAndComesWhole) {
  constexpr std::size_t kAnswer = 6u << 20;
  constexpr int kClients = 8;
  Limits limits;
  limits.maxThreads = 4;
  limits.writeTimeout = 60s;  // longer than the test's waits
  std::atomic<int> returned{0};
  AtExit stop{[this] {
    TearDown();
    server.reset();
  }};
  Start(
      [&](ResponseWriter& w, const Request& r) {
        Sized(w, r);
        ++returned;
      },
      limits);
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < kClients; ++i) {
    idle.push_back(Ask("/" + std::to_string(kAnswer)));
    ASSERT_TRUE(idle.back());
  }
  ASSERT_TRUE(WaitFor([&] { return returned == kClients; })) << returned << " handlers returned";
  EXPECT_GT(Stats().heldAnswerBytes, kClients * (kAnswer - (1u << 20)));
  EXPECT_LE(Stats().peakThreads, limits.maxThreads);
  EXPECT_EQ(Stats().heldClosed, 0u);
  EXPECT_EQ(BodyBytes(ReadAnswer(*idle[3])), kAnswer);
  idle.clear();
  EXPECT_TRUE(WaitFor([&] { return Stats().connections == 0 && Stats().heldAnswerBytes == 0; }));
}

// A stream flushing each piece: every Flush that returns has put all its
// bytes in the socket; a client that reads gets the whole stream, however
// slowly, and one that does not read fails the flush after the handler's
// write time limit, its connection keeping at most one piece meanwhile.
TEST_F(Bounds, AStreamsFlushWaitsForAClientThatReadsAndSoonFailsForOneThatDoesNot) {
  constexpr int kPieces = 64;
  constexpr std::size_t kPiece = 64 * 1024;
  struct Case {
    const char* name;
    bool reads;
  } cases[] = {{"a client that reads", true}, {"a client that never reads", false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Limits limits;
    limits.writeTimeout = 60s;
    limits.handlerWriteTimeout = tc.reads ? 10s : 300ms;
    std::atomic<int> flushed{0};
    std::atomic<bool> failed{false}, returned{false};
    std::atomic<std::size_t> unsentAfterFlush{0}, mostKept{0};
    AtExit stop{[this] {
      TearDown();
      server.reset();
    }};
    Start(
        [&](ResponseWriter& w, const Request&) {
          for (int i = 0; i < kPieces; ++i) {
            w.Write(std::string(kPiece, 'a'));
            mostKept = std::max(mostKept.load(), server->Stats().heldAnswerBytes);
            if (!w.Flush()) {
              failed = true;
              break;
            }
            unsentAfterFlush = std::max(unsentAfterFlush.load(), server->Stats().heldAnswerBytes);
            ++flushed;
          }
          returned = true;
        },
        limits);
    auto c = Ask("/stream");
    ASSERT_TRUE(c);
    if (tc.reads) {
      // A little at a time, with pauses.
      std::string got;
      for (auto until = Clock::now() + 30s; got.find("\r\n0\r\n\r\n") == std::string::npos && Clock::now() < until;) {
        std::string more = c->Read(4096, 100ms);
        if (more.empty() && c->Closed()) break;
        got += more;
        std::this_thread::sleep_for(1ms);
      }
      EXPECT_EQ(std::count(got.begin() + static_cast<long>(got.find("\r\n\r\n")), got.end(), 'a'),
                static_cast<long>(kPieces * kPiece));
      EXPECT_TRUE(WaitFor([&] { return returned.load(); }));
      EXPECT_FALSE(failed);
      EXPECT_EQ(flushed, kPieces);
    } else {
      EXPECT_TRUE(WaitFor([&] { return returned.load(); })) << flushed << " pieces flushed";
      EXPECT_TRUE(failed);
      EXPECT_LT(flushed, kPieces);
      EXPECT_LE(mostKept, kPiece + 64);
      EXPECT_TRUE(WaitFor([&] { return Stats().connections == 0; }));
    }
    EXPECT_EQ(unsentAfterFlush, 0u);
  }
}

// Past the total of kept answers, a client that reads keeps its answer:
// the clients that never read go first, though each keeps less than it.
TEST_F(Bounds, PastTheTotalAClientThatReadsGoesOnlyAfterEveryOneThatDoesNot) {
  constexpr std::size_t kLong = 2u << 20, kShort = 600'000;
  Limits limits;
  limits.maxHeldAnswerBytesTotal = 3u << 20;
  Start(Sized, limits);
  auto reader = Ask("/" + std::to_string(kLong));
  ASSERT_TRUE(reader);
  ASSERT_TRUE(WaitFor([&] { return Stats().heldAnswerBytes > (1u << 20); }));
  // It reads some: what its socket takes next, its client made room for.
  const std::size_t before = Stats().heldAnswerBytes;
  std::string got = reader->Read(300'000);
  ASSERT_TRUE(WaitFor([&] { return Stats().heldAnswerBytes < before; }));
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 6; ++i) {
    idle.push_back(Ask("/" + std::to_string(kShort)));
    ASSERT_TRUE(idle.back());
  }
  ASSERT_TRUE(WaitFor([&] { return Stats().heldClosed > 0; }));
  got = ReadAnswer(*reader, std::move(got));
  EXPECT_EQ(BodyBytes(got), kLong);
  std::size_t cut = 0;
  for (auto& c : idle) cut += BodyBytes(ReadAnswer(*c)) < kShort;
  EXPECT_EQ(cut, Stats().heldClosed);
  EXPECT_LE(Stats().heldAnswerBytes, limits.maxHeldAnswerBytesTotal);
}

}  // namespace
}  // namespace zelc::http::budget
