// The bytes connections keep, in all: which connection the budget lets go
// past its bounds, and the server under clients that never read, streams,
// and bodies sent and never finished.
#include "http/budget.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/conn.h"
#include "http/http.h"
#include "http/serve_file.h"
#include "http/test_server.h"
#include "http/test_trim.h"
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
// Past the requests' total, whose sender went quiet longest goes, however
// small: a large request that keeps arriving goes on; a whole one is never cut.
TEST(Budget, PastTheRequestsTotalTheQuietestUnfinishedGoes) {
  std::vector<void*> cut;
  Budget b(1 << 20, 1000, [&](Share& s, Budget::Cut why) {
    EXPECT_EQ(why, Budget::Cut::kRequest);
    cut.push_back(s.owner());
  });
  int tags[4];
  Share whole(&tags[0]), steady(&tags[1]), trickle(&tags[2]), head(&tags[3]);
  for (Share* s : {&whole, &steady, &trickle, &head}) b.Join(*s);
  trickle.Heard(10);
  EXPECT_TRUE(b.Request(trickle, 100, false, 10));
  head.Heard(20);
  EXPECT_TRUE(b.Request(head, 50, false, 20));
  EXPECT_TRUE(b.Request(whole, 600, true, 30));
  steady.Heard(100);
  EXPECT_TRUE(b.Request(steady, 200, false, 100));
  EXPECT_TRUE(cut.empty());
  steady.Heard(101);
  EXPECT_TRUE(b.Request(steady, 300, false, 101));  // 1,050: the quietest goes
  EXPECT_EQ(cut, std::vector<void*>{&tags[2]});
  EXPECT_FALSE(b.Request(trickle, 150, false, 102));  // cut: it stays out
  steady.Heard(103);
  EXPECT_TRUE(b.Request(steady, 400, false, 103));  // 1,050 again: the head goes next
  EXPECT_EQ(cut, (std::vector<void*>{&tags[2], &tags[3]}));
  EXPECT_EQ(b.Get().requestBytes, 1000u);
  EXPECT_EQ(b.Get().requestCuts, 2u);
  EXPECT_FALSE(b.Request(steady, 500, false, 104));  // only the whole one besides it
  EXPECT_EQ(cut, (std::vector<void*>{&tags[2], &tags[3], &tags[1]}));
  for (Share* s : {&whole, &steady, &trickle, &head}) b.Leave(*s);
  EXPECT_EQ(b.Get().requestBytes, 0u);
}

// A body of declared length is let in once its claim fits (exactly at the
// total too), else waits; one larger than the total never fits. Room is
// made for a waiting claim from quiet requests of its rank only when that
// makes enough, and for a known caller's from unknown ones whatever their
// quiet; an unknown one never goes for a known one.
TEST(Budget, AClaimWaitsForRoomThatOnlyThoseOfItsRankOrBelowMayMake) {
  using Room = Budget::Room;
  std::vector<void*> cut, woken;
  Budget b(
      1 << 20, 1000, [&](Share& s, Budget::Cut) { cut.push_back(s.owner()); },
      [&](Share& s) { woken.push_back(s.owner()); }, 100);
  int tags[8];
  Share a(&tags[0]), w(&tags[1]), x(&tags[2]), big(&tags[3]), y(&tags[4]), k(&tags[5]), u(&tags[6]), h(&tags[7]);
  for (Share* s : {&a, &w, &x, &big, &y, &k, &u, &h}) b.Join(*s);
  EXPECT_EQ(b.Claim(a, 10, 600, 1000), Room::kIn);
  EXPECT_EQ(b.Claim(w, 10, 400, 1001), Room::kIn);  // 1,000: exactly the total
  EXPECT_EQ(b.Claim(x, 10, 300, 1002), Room::kWait);  // nobody is quiet yet
  EXPECT_EQ(b.Claim(big, 10, 1001, 1003), Room::kOut);
  EXPECT_EQ(b.Get().waiting, 1u);
  EXPECT_EQ(b.Get().requestCounted, 1010u);  // x's bytes read so far count
  EXPECT_EQ(cut, std::vector<void*>{&tags[3]});
  // w's handler has it, then gives it back: x is let in and woken.
  EXPECT_TRUE(b.Request(w, 400, true, 1004));
  EXPECT_TRUE(woken.empty());
  EXPECT_TRUE(b.Request(w, 0, true, 1005));
  EXPECT_EQ(woken, std::vector<void*>{&tags[2]});
  EXPECT_EQ(b.Claim(x, 20, 300, 1006), Room::kIn);
  EXPECT_EQ(b.Get().requestCounted, 900u);
  // y waits; once a is quiet (100 after it was heard) it goes for y, and x,
  // let in at 1005, is still heard.
  EXPECT_EQ(b.Claim(y, 10, 500, 1010), Room::kWait);
  b.Admit(1099);
  EXPECT_EQ(b.Get().waiting, 1u);
  b.Admit(1100);
  EXPECT_EQ(cut, (std::vector<void*>{&tags[3], &tags[0]}));
  EXPECT_EQ(woken, (std::vector<void*>{&tags[2], &tags[4]}));
  EXPECT_EQ(b.Get().requestCounted, 800u);
  // A known caller's claim: the unknown go for it, heard or not, the
  // quietest first, until it fits.
  b.Rank(k, Budget::kPrivileged, "k");
  EXPECT_EQ(b.Claim(k, 10, 600, 1101), Room::kIn);
  EXPECT_EQ(cut, (std::vector<void*>{&tags[3], &tags[0], &tags[2], &tags[4]}));
  // No unknown one goes for it, nor does its quiet let one in; a wait past
  // its time is refused once.
  EXPECT_EQ(b.Claim(u, 10, 500, 1102), Room::kWait);
  b.Admit(10'000);
  EXPECT_EQ(b.Get().waiting, 1u);
  EXPECT_TRUE(b.Refuse(u));
  EXPECT_FALSE(b.Refuse(u));
  EXPECT_FALSE(b.Refuse(k));  // it is in
  // A head that grows past the total beside it goes itself.
  EXPECT_FALSE(b.Request(h, 450, false, 10'001));
  EXPECT_EQ(cut.back(), &tags[7]);
  EXPECT_EQ(b.Get().requestCounted, 600u);
  for (Share* s : {&a, &w, &x, &big, &y, &k, &u, &h}) b.Leave(*s, 10'002);
  EXPECT_EQ(b.Get().requestCounted, 0u);
  EXPECT_EQ(b.Get().requestBytes, 0u);
  EXPECT_EQ(b.Get().waiting, 0u);
}

// A waiting claim that room comes for only if one of the unfinished
// requests beside it is cut: the privileged one is let in at once, its
// room made from the rest's request, however recently heard, also when it
// needs exactly all of it; a signed-in one takes nothing the anonymous
// caller holds within its share.
TEST(Budget, AWaitingPrivilegedClaimIsLetInByCuttingARequestOfTheRest) {
  using Room = Budget::Room;
  const struct {
    const char* name;
    int rank;
    std::size_t claim;  // its whole body; 10 bytes of it read
    bool letIn;
  } cases[] = {
      {"privileged", Budget::kPrivileged, 500, true},
      // 390 free once a handler gives its request back, and the rest's 300
      // the 690 more it needs to the total exactly.
      {"privileged, needing all that may go", Budget::kPrivileged, 700, true},
      {"signed in", Budget::kSignedIn, 500, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<void*> cut, woken;
    // Nobody turns quiet while the test runs.
    Budget b(
        1 << 20, 1000, [&](Share& s, Budget::Cut) { cut.push_back(s.owner()); },
        [&](Share& s) { woken.push_back(s.owner()); }, std::int64_t{1} << 60);
    int tags[4];
    Share rest(&tags[0]), whole1(&tags[1]), whole2(&tags[2]), waiter(&tags[3]);
    for (Share* s : {&rest, &whole1, &whole2, &waiter}) b.Join(*s);
    ASSERT_EQ(b.Claim(rest, 10, 300, 10), Room::kIn);
    ASSERT_TRUE(b.Request(whole1, 300, true, 11));  // their handlers have them: never cut
    ASSERT_TRUE(b.Request(whole2, 300, true, 12));
    b.Rank(waiter, c.rank, "w");
    // Cutting the rest's 300 would not make room for 490 (or 690) more: it
    // waits.
    ASSERT_EQ(b.Claim(waiter, 10, c.claim, 13), Room::kWait);
    ASSERT_TRUE(cut.empty());
    // One handler gives its request back: 390 free, the rest's 300 would
    // make the 100 (or 300) more.
    ASSERT_TRUE(b.Request(whole1, 0, true, 14));
    if (c.letIn) {
      EXPECT_EQ(cut, std::vector<void*>{&tags[0]});
      EXPECT_EQ(woken, std::vector<void*>{&tags[3]});
      EXPECT_EQ(b.StateOf(waiter), Room::kIn) << "it still waits";
    } else {
      EXPECT_TRUE(cut.empty());
      EXPECT_TRUE(woken.empty());
      EXPECT_EQ(b.StateOf(waiter), Room::kWait) << "it was let in";
    }
    for (Share* s : {&rest, &whole1, &whole2, &waiter}) b.Leave(*s, 15);
    EXPECT_EQ(b.Get().requestCounted, 0u);
  }
}

// A waiting claim of an ordinary caller, room for which comes only from a
// quiet request beside it: let in once that one is quiet when cutting it
// makes exactly the room it needs, and not when it needs a byte more.
TEST(Budget, AnOrdinaryWaitingClaimIsLetInWhenWhatMayGoIsExactlyWhatItNeeds) {
  using Room = Budget::Room;
  const struct {
    const char* name;
    int rank;
    const char* caller;
    std::size_t claim;  // its whole body; 10 bytes of it read
    bool letIn;
  } cases[] = {
      // 390 free once a handler gives its request back, and the quiet one's
      // 300 the 300 more it needs to the total exactly.
      {"anonymous, needing all that may go", Budget::kAnonymous, "", 700, true},
      {"signed in, needing all that may go", Budget::kSignedIn, "w", 700, true},
      {"anonymous, a byte more", Budget::kAnonymous, "", 701, false},
      {"signed in, a byte more", Budget::kSignedIn, "w", 701, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<void*> cut, woken;
    Budget b(
        1 << 20, 1000, [&](Share& s, Budget::Cut) { cut.push_back(s.owner()); },
        [&](Share& s) { woken.push_back(s.owner()); }, 100);
    int tags[4];
    Share quiet(&tags[0]), whole1(&tags[1]), whole2(&tags[2]), waiter(&tags[3]);
    for (Share* s : {&quiet, &whole1, &whole2, &waiter}) b.Join(*s);
    ASSERT_EQ(b.Claim(quiet, 10, 300, 10), Room::kIn);  // heard at 10: quiet from 110
    ASSERT_TRUE(b.Request(whole1, 300, true, 11));  // their handlers have them: never cut
    ASSERT_TRUE(b.Request(whole2, 300, true, 12));
    b.Rank(waiter, c.rank, c.caller);
    ASSERT_EQ(b.Claim(waiter, 10, c.claim, 13), Room::kWait);
    // 390 free: the claim does not fit, and nobody is quiet yet.
    ASSERT_TRUE(b.Request(whole1, 0, true, 14));
    ASSERT_EQ(b.StateOf(waiter), Room::kWait);
    b.Admit(109);
    ASSERT_TRUE(cut.empty());
    ASSERT_EQ(b.StateOf(waiter), Room::kWait);
    b.Admit(110);
    if (c.letIn) {
      EXPECT_EQ(cut, std::vector<void*>{&tags[0]});
      EXPECT_EQ(woken, std::vector<void*>{&tags[3]});
      EXPECT_EQ(b.StateOf(waiter), Room::kIn) << "it still waits";
      EXPECT_EQ(b.Get().requestCounted, 1000u);
    } else {
      EXPECT_TRUE(cut.empty());
      EXPECT_TRUE(woken.empty());
      EXPECT_EQ(b.StateOf(waiter), Room::kWait) << "it was let in";
    }
    for (Share* s : {&quiet, &whole1, &whole2, &waiter}) b.Leave(*s, 111);
    EXPECT_EQ(b.Get().requestCounted, 0u);
  }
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
  // Bytes sent that the server has not read yet.
  int Unread() const {
    int queued = -1;
    if (fd < 0 || ::ioctl(fd, SIOCOUTQ, &queued) != 0) return -1;
    return queued;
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

class Bounds : public testing::ServedOnASocket {
 protected:
  std::unique_ptr<Client> Ask(const std::string& path, int rcvbuf = 4096) {
    auto c = std::make_unique<Client>(sock, rcvbuf);
    if (!c->Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n")) c.reset();
    return c;
  }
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

// Bodies being read take memory as their bytes come; a declared body
// counts its whole length once let in. Past the total a steady upload that
// finds no room waits for it, and the quietest goes for it, only as many as
// make room: it is answered 503 and closed, and the upload goes on though it
// is the largest. An unfinished head counts nothing and is not refused.
// Which one is quietest is the order the test hears them in, never the
// threads' pace: the server has read and counted every byte of the trickle
// before the pause is sent, so the pause's last progress comes after the
// trickle's however late either is served, and being quiet too by the time
// the upload finds no room it still stays.
TEST_F(Bounds, UnfinishedBodiesPastTheTotalLoseTheQuietestWhileASteadyUploadGoesOn) {
  Limits limits;
  limits.maxBodyBytesTotal = 5u << 19;  // 2.5 MiB
  limits.requestQuietAfter = 300ms;
  // The head waits for the test's end: its limit is the body's (30 s),
  // beyond the test's own bounds for any event.
  limits.headerTimeout = limits.bodyTimeout;
  Start([](ResponseWriter& w, const Request& r) { w.Write("got " + std::to_string(r.body.size())); }, limits);
  auto post = [](std::size_t declared) {
    return "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n";
  };
  Client head(sock, 0), trickle(sock, 0), pause(sock, 0), steady(sock, 0);
  ASSERT_TRUE(head.Send("POST /x HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(40'000, 'h')));
  // 600 KB of 1.5 MB, the last read's worth sent once the server took all
  // before it: read at once, it is the trickle's last progress.
  ASSERT_TRUE(trickle.Send(post(1'500'000) + std::string(600'000 - internal::kReadChunk, 't')));
  ASSERT_TRUE(WaitFor([&] { return trickle.Unread() == 0; })) << trickle.Unread();
  ASSERT_TRUE(trickle.Send(std::string(internal::kReadChunk, 't')));
  ASSERT_TRUE(WaitFor([&] { return trickle.Unread() == 0; })) << trickle.Unread();
  // A byte the server reads only after it has counted that read.
  ASSERT_TRUE(trickle.Send("t"));
  ASSERT_TRUE(WaitFor([&] { return trickle.Unread() == 0; })) << trickle.Unread();
  // Room grows with what came, to less than twice it: 600 KB of 1.5 MB
  // takes less than 1.2 MB of memory, though it counts 1.5 MB.
  EXPECT_GE(Stats().bodyBytes, 600'000u);
  EXPECT_LT(Stats().bodyBytes, 1'200'000u);
  EXPECT_GE(Stats().bodyBytesCounted, 1'500'000u);
  // Heard after the trickle: less quiet than it.
  ASSERT_TRUE(pause.Send(post(200'000) + std::string(100'000, 'p')));
  ASSERT_TRUE(WaitFor([&] { return Stats().bodyBytesCounted >= 1'700'000; })) << Stats().bodyBytesCounted;
  EXPECT_EQ(Stats().bodiesRefused, 0u);
  // 2 MB at once: no room till a quiet one goes. A byte now and then is
  // no progress: the trickle is quiet all the same.
  std::jthread dribble([&](std::stop_token stop) {
    while (!stop.stop_requested() && !trickle.Closed()) {
      (void)::send(trickle.fd, "t", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
      std::this_thread::sleep_for(20ms);  // the trickle's pace, not a wait for an event
    }
  });
  ASSERT_TRUE(steady.Send(post(2'000'000) + std::string(2'000'000, 's')));
  EXPECT_NE(ReadAnswer(steady).find("got 2000000"), std::string::npos);
  dribble.request_stop();
  dribble.join();
  EXPECT_NE(ReadAnswer(trickle).find("HTTP/1.1 503"), std::string::npos);
  EXPECT_TRUE(WaitFor([&] { return trickle.Closed(); }));
  EXPECT_EQ(Stats().bodiesRefused, 1u);
  // The others go on.
  ASSERT_TRUE(pause.Send(std::string(100'000, 'p')));
  EXPECT_NE(ReadAnswer(pause).find("got 200000"), std::string::npos);
  ASSERT_TRUE(head.Send("\r\n\r\n"));
  EXPECT_NE(ReadAnswer(head).find("got 0"), std::string::npos);
  Client quick(sock, 0);
  ASSERT_TRUE(quick.Send(post(5) + "hello"));
  EXPECT_NE(ReadAnswer(quick).find("got 5"), std::string::npos);
  EXPECT_TRUE(WaitFor([&] { return Stats().bodyBytes == 0 && Stats().bodyBytesCounted == 0; }));
}

// Bodies that together pass the total, sent at once: those that find no
// room wait for it, read no further, and every one is served; none is
// refused. One whose wait passes its body's time limit is answered 503.
TEST_F(Bounds, SteadyUploadsPastTheTotalWaitForRoomAndOnePastItsTimeIsRefused) {
  Limits limits;
  limits.maxBodyBytesTotal = 2u << 20;
  limits.bodyTimeout = 3s;
  std::atomic<int> entered{0};
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  auto Open = [&] {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  };
  AtExit opened{Open};
  Start(
      [&](ResponseWriter& w, const Request& r) {
        ++entered;
        std::unique_lock l(mu);
        cv.wait_for(l, 20s, [&] { return open; });
        w.Write("got " + std::to_string(r.body.size()));
      },
      limits);
  constexpr int kUploads = 12;
  constexpr std::size_t kBody = 512 * 1024;  // 6 MiB in all
  const std::string upload =
      "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n" + std::string(kBody, 'u');
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::jthread> senders;
  for (int i = 0; i < kUploads; ++i) clients.push_back(std::make_unique<Client>(sock, 0));
  for (auto& c : clients) senders.emplace_back([&upload, c = c.get()] { c->Send(upload); });
  // The handlers hold what they have: the rest wait, within the total.
  EXPECT_TRUE(WaitFor([&] {
    const auto st = Stats();
    return st.bodiesWaiting > 0 && entered + st.bodiesWaiting == kUploads;
  })) << Stats().bodiesWaiting << " waiting, " << entered << " in their handlers";
  // Past the total only by what the waiting ones read before they waited.
  EXPECT_LE(Stats().bodyBytesCounted, limits.maxBodyBytesTotal + Stats().bodiesWaiting * 32 * 1024);
  Open();
  for (auto& c : clients) EXPECT_NE(ReadAnswer(*c).find("got 524288"), std::string::npos);
  senders.clear();
  EXPECT_EQ(Stats().bodiesRefused, 0u);
  // Room held by a handler past the other's body time limit: 503.
  {
    std::lock_guard l(mu);
    open = false;
  }
  const std::string big = "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 1800000\r\n\r\n" + std::string(1'800'000, 'b');
  Client holder(sock, 0), late(sock, 0);
  std::jthread bigSender([&] { holder.Send(big); });
  ASSERT_TRUE(WaitFor([&] { return Stats().bodyBytes >= 1'800'000; })) << Stats().bodyBytes;
  const auto sent = Clock::now();
  std::jthread lateSender([&] { late.Send(upload); });
  EXPECT_NE(ReadAnswer(late).find("HTTP/1.1 503"), std::string::npos);
  EXPECT_GE(Clock::now() - sent, 2500ms);
  EXPECT_EQ(Stats().bodiesRefused, 1u);
  Open();
  EXPECT_NE(ReadAnswer(holder).find("got 1800000"), std::string::npos);
}

// No number of anonymous senders sheds a signed-in caller's upload: a
// churning flood of them, each holding part of a body and sending it again
// whenever it is answered or closed, never sheds one that holds more than
// its share, even one that pauses past the quiet time.
TEST_F(Bounds, NoFloodOfUnknownCallersShedsAKnownCallersUpload) {
  Limits limits;
  limits.maxBodyBytesTotal = 2u << 20;
  limits.requestQuietAfter = 100ms;
  Start([](ResponseWriter& w, const Request& r) { w.Write("got " + std::to_string(r.body.size())); }, limits);
  server->SetKnownCaller([](const Request& r) { return r.header.Get("X-Session") == "live" ? Caller{Caller::kSignedIn, "live"} : Caller{}; });
  auto post = [](std::size_t declared, const std::string& extra) {
    return "POST /x HTTP/1.1\r\nHost: x\r\n" + extra + "Content-Length: " + std::to_string(declared) + "\r\n\r\n";
  };
  // Each holder declares 1 MB and sends 300 KB (as its socket takes it),
  // then a byte now and then; answered or closed, it comes back at once.
  std::atomic<int> resent{0};
  std::jthread flood([&](std::stop_token stop) {
    struct Holder {
      std::unique_ptr<Client> c;
      std::string left;
    };
    std::vector<Holder> holders(8);
    while (!stop.stop_requested()) {
      for (auto& h : holders) {
        pollfd p{h.c ? h.c->fd : -1, POLLIN, 0};
        if (h.c && ::poll(&p, 1, 0) == 0) {
          const std::string_view next = h.left.empty() ? std::string_view("x") : std::string_view(h.left);
          const ssize_t n = ::send(h.c->fd, next.data(), next.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
          if (n > 0 && !h.left.empty()) h.left.erase(0, static_cast<std::size_t>(n));
          continue;
        }
        if (h.c) ++resent;
        h.c = std::make_unique<Client>(sock, 0);
        h.left = post(1'000'000, "") + std::string(300'000, 'f');
      }
      std::this_thread::sleep_for(20ms);  // the flood's pace, not a wait for an event
    }
  });
  ASSERT_TRUE(WaitFor([&] { return Stats().bodiesWaiting > 0; })) << Stats().bodyBytesCounted;
  Client known(sock, 0);
  const std::size_t kBody = 1'500'000;
  ASSERT_TRUE(known.Send(post(kBody, "X-Session: live\r\n")));
  const std::string piece(64 * 1024, 'k');
  bool sent = true;
  for (std::size_t done = 0; sent && done < kBody; done += piece.size()) {
    sent = known.Send(piece.substr(0, std::min(piece.size(), kBody - done)));
    // Once, a pause longer than the quiet time.
    if (done == 10 * piece.size()) std::this_thread::sleep_for(300ms);
  }
  EXPECT_TRUE(sent);
  EXPECT_NE(ReadAnswer(known).find("got 1500000"), std::string::npos);
  flood.request_stop();
  flood.join();
  EXPECT_GT(resent.load(), 0);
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

// A stream flushing each piece. What the socket does not take, the
// connection's loop writes as the client reads, the handler going on: a
// large flush read in small pieces over many of the handler's write limits
// arrives whole. The handler waits for its client only past its
// connection's bound, and then at most its write limit in all: a client
// that reads a trickle, or nothing, fails the stream soon, and its
// connection keeps no more than the bound and a piece meanwhile.
TEST_F(Bounds, AStreamWaitsForItsClientOnlyPastItsBoundAndAtMostItsLimitInAll) {
  constexpr std::size_t kHeld = 256 * 1024;
  struct Case {
    const char* name;
    int pieces;
    std::size_t piece;
    std::size_t readBytes;  // each read; 0: never reads
    std::chrono::milliseconds pause;
    bool fails;
    int streams = 1;  // one after another on one kept connection
    std::chrono::milliseconds limit{};  // the handler's write limit; 0: as the row fails or not
    std::chrono::milliseconds before{};  // the client's wait before it reads each stream
  } cases[] = {
      {"one large flush, read in small pieces over many limits", 1, 1u << 20, 16 * 1024, 30ms, false},
      {"a stream past its bound to a client that reads", 64, 64 * 1024, 64 * 1024, 0ms, false},
      {"a stream past its bound to a client that reads a trickle", 64, 64 * 1024, 1024, 20ms, true},
      {"a stream past its bound to a client that never reads", 64, 64 * 1024, 0, 0ms, true},
      // Each wait is short; together they pass the limit.
      {"a stream past its bound to a client that reads a piece every 50 ms", 96, 64 * 1024, 64 * 1024, 50ms, true},
      // The limit is each request's: the second stream has it whole, though
      // the first waited most of its own.
      {"two streams on one kept connection, each waiting most of its limit", 16, 64 * 1024, 1u << 20, 0ms, false, 2,
       2000ms, 1200ms},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Limits limits;
    limits.writeTimeout = 60s;
    limits.maxHeldAnswerBytes = kHeld;
    limits.handlerWriteTimeout = tc.limit.count() > 0 ? tc.limit : tc.fails || tc.pieces == 1 ? 300ms : 20s;
    std::atomic<int> flushed{0}, returned{0};
    std::atomic<bool> failed{false};
    std::atomic<std::size_t> mostKept{0};
    std::atomic<Clock::duration> failedAfter{Clock::duration::max()};
    AtExit stop{[this] {
      TearDown();
      server.reset();
    }};
    Start(
        [&](ResponseWriter& w, const Request&) {
          const auto start = Clock::now();
          for (int i = 0; i < tc.pieces; ++i) {
            w.Write(std::string(tc.piece, 'a'));
            if (!w.Flush()) {
              failedAfter = Clock::now() - start;
              failed = true;
              break;
            }
            mostKept = std::max(mostKept.load(), server->Stats().heldAnswerBytes);
            ++flushed;
          }
          ++returned;
        },
        limits);
    auto c = Ask("/stream");
    ASSERT_TRUE(c);
    std::string got;
    for (int stream = 0; stream < tc.streams && !failed; ++stream) {
      if (stream > 0) {
        ASSERT_TRUE(c->Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
        got.clear();
      }
      if (tc.readBytes == 0) break;
      std::this_thread::sleep_for(tc.before);  // the client's own pace
      // The client's own pace; it stops once the stream ended either way.
      const auto start = Clock::now();
      for (auto until = start + 40s; got.find("\r\n0\r\n\r\n") == std::string::npos && Clock::now() < until;) {
        if (tc.fails && returned > stream) break;
        std::string more = c->Read(tc.readBytes, 100ms);
        if (more.empty() && c->Closed()) break;
        got += more;
        std::this_thread::sleep_for(tc.pause);
      }
      if (!tc.fails && tc.pieces == 1) {
        EXPECT_GT(Clock::now() - start, 3 * limits.handlerWriteTimeout);
      }
    }
    EXPECT_TRUE(WaitFor([&] { return failed ? returned > 0 : returned == tc.streams; })) << flushed << " pieces flushed";
    EXPECT_EQ(failed.load(), tc.fails);
    if (tc.fails) {
      // Failed while the client still read, if it did.
      EXPECT_EQ(got.find("\r\n0\r\n\r\n"), std::string::npos);
      EXPECT_LT(flushed, tc.pieces);
      // Near its limit: waits of a whole limit each would come to seconds.
      EXPECT_LT(failedAfter.load(), 6 * limits.handlerWriteTimeout);
      EXPECT_LE(mostKept, kHeld + tc.piece + 64);
      EXPECT_TRUE(WaitFor([&] { return Stats().connections == 0; }));
    } else {
      EXPECT_EQ(flushed, tc.pieces * tc.streams);
      const std::size_t body = got.find("\r\n\r\n");
      ASSERT_NE(body, std::string::npos);
      EXPECT_EQ(std::count(got.begin() + static_cast<long>(body), got.end(), 'a'),
                static_cast<long>(tc.pieces * tc.piece));
    }
  }
}

// A file answer goes out from its connection's loop as the client takes
// it: every handler returns at once however many clients read slowly or
// not at all, each connection keeps at most a piece of the file, another
// caller is answered meanwhile, and a reader gets every byte, of a range too.
TEST_F(Bounds, AFileAnswerGoesOutFromItsLoopAndHoldsNoThreadForASlowReader) {
  constexpr int kReaders = 20;
  constexpr std::size_t kFile = 1u << 20;
  std::string content(kFile, '\0');
  for (std::size_t i = 0; i < kFile; ++i) content[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  const std::string file = dir / "ui.js";
  std::ofstream(file, std::ios::binary) << content;
  Limits limits;
  limits.maxThreads = 8;
  limits.handlerWriteTimeout = 30s;  // longer than the test's waits
  limits.writeTimeout = 60s;
  std::atomic<int> returned{0};
  AtExit stop{[this] {
    TearDown();
    server.reset();
  }};
  Start(
      [&](ResponseWriter& w, const Request& r) {
        if (r.path == "/quick") return w.Write("ok");
        ServeFile(w, r, file);
        ++returned;
      },
      limits);
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < kReaders; ++i) {
    slow.push_back(Ask("/ui.js"));
    ASSERT_TRUE(slow.back());
  }
  ASSERT_TRUE(WaitFor([&] { return returned == kReaders; })) << returned << " handlers returned";
  EXPECT_LE(Stats().peakThreads, limits.maxThreads);
  EXPECT_LE(Stats().heldAnswerBytes, kReaders * (64u * 1024 + 1024)) << "more than a piece each";
  auto quick = Ask("/quick");
  ASSERT_TRUE(quick);
  EXPECT_NE(ReadAnswer(*quick).find("\r\n\r\nok"), std::string::npos);
  const std::string got = ReadAnswer(*slow[7]);
  ASSERT_EQ(BodyBytes(got), kFile);
  EXPECT_TRUE(got.compare(got.size() - kFile, kFile, content) == 0) << "the file's bytes in order";
  quick.reset();
  auto ranged = std::make_unique<Client>(sock, 0);
  ASSERT_TRUE(ranged->Send("GET /ui.js HTTP/1.1\r\nHost: x\r\nRange: bytes=100000-899999\r\n\r\n"));
  const std::string part = ReadAnswer(*ranged);
  ranged.reset();
  EXPECT_NE(part.find("HTTP/1.1 206"), std::string::npos);
  ASSERT_EQ(BodyBytes(part), 800'000u);
  EXPECT_TRUE(part.compare(part.size() - 800'000, 800'000, content, 100'000, 800'000) == 0);
  slow.clear();
  EXPECT_TRUE(WaitFor([&] { return Stats().connections == 0 && Stats().heldAnswerBytes == 0; }))
      << Stats().connections << " connections, " << Stats().heldAnswerBytes << " bytes kept";
}

// A file cut short while its answer goes out to a slow reader: the answer
// ends where the file does, and so does the connection, at once (a short
// body, then the close), not at a time limit; nothing of it is left going
// round its loop.
TEST_F(Bounds, AFileCutShortWhileItsAnswerGoesOutEndsItsConnection) {
  constexpr std::size_t kFile = 4u << 20;
  const std::string file = dir / "ui.js";
  std::ofstream(file, std::ios::binary) << std::string(kFile, 'f');
  Limits limits;
  limits.writeTimeout = 60s;  // longer than the test's waits: the end must come from the file
  AtExit stop{[this] {
    TearDown();
    server.reset();
  }};
  Start([&](ResponseWriter& w, const Request& r) { ServeFile(w, r, file); }, limits);
  auto c = Ask("/ui.js");
  ASSERT_TRUE(c);
  std::string got = c->Read(256 * 1024);
  ASSERT_GT(BodyBytes(got), 0u) << "no part of the file came";
  std::filesystem::resize_file(file, 0);
  bool closed = false;
  for (const auto cut = Clock::now(); !closed && Clock::now() - cut < 10s;) {
    std::string more = c->Read(16 * 1024, 100ms);
    closed = more.empty() && c->Closed();
    got += more;
  }
  EXPECT_TRUE(closed) << BodyBytes(got) << " bytes of the body came, and no close";
  EXPECT_LT(BodyBytes(got), kFile);
  EXPECT_TRUE(WaitFor([&] { return Stats().connections == 0; }, 5s)) << Stats().connections << " connections";
}

// The heap's free memory goes back once a burst of at least 32 MiB of
// requests is over: when what is in memory is down to a quarter of that,
// once for the burst, and at most once a second; small traffic never
// gives it back. The trim's clock is the test's: a second passes only when
// the test moves it.
TEST_F(Bounds, TheHeapIsGivenBackOnceABurstIsOverAndAtMostOnceASecond) {
  Limits limits;
  limits.maxBodyBytes = 64u << 20;
  testing::TrimClock clock;
  AtExit stop{[this] {
    TearDown();
    server.reset();
  }};
  Start([](ResponseWriter& w, const Request& r) { w.Write("got " + std::to_string(r.body.size())); }, limits);
  // The timer looks at the heap in each of its turns: two whole turns
  // after now, one ran with what came before.
  auto aPass = [] {
    testing::TimerTurns turns;
    return WaitFor([&] { return turns.Get() >= 2; });
  };
  auto post = [](std::size_t n) {
    return "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n";
  };
  auto got = [](std::size_t n) { return "got " + std::to_string(n); };
  auto gone = [&] { return WaitFor([&] { return Stats().bodyBytes == 0; }); };
  constexpr std::size_t kSmall = 12u << 20, kBurst = 40u << 20, kHeld = 36u << 20;
  const std::string small = post(kSmall) + std::string(kSmall, 's');
  const std::string head = post(kBurst), burst = head + std::string(kBurst, 'b');
  // The connection stays open: the timer turns often while it does.
  Client c(sock, 0);
  // Small traffic: 12 MiB of a request.
  ASSERT_TRUE(c.Send(small));
  ASSERT_NE(ReadAnswer(c).find(got(kSmall)), std::string::npos);
  ASSERT_TRUE(gone()) << Stats().bodyBytes;
  ASSERT_TRUE(aPass());
  EXPECT_EQ(Stats().heapTrims, 0u) << "given back after small traffic";
  // Most of a large body has come and is in memory: the burst is not over.
  ASSERT_TRUE(c.Send(burst.substr(0, head.size() + kHeld)));
  ASSERT_TRUE(WaitFor([&] { return Stats().bodyBytes >= kHeld; })) << Stats().bodyBytes;
  ASSERT_TRUE(aPass());
  EXPECT_EQ(Stats().heapTrims, 0u) << "given back while the burst is in memory";
  ASSERT_TRUE(c.Send(burst.substr(head.size() + kHeld)));
  ASSERT_NE(ReadAnswer(c).find(got(kBurst)), std::string::npos);
  ASSERT_TRUE(WaitFor([&] { return Stats().heapTrims >= 1; }));
  // Another burst at once: given back too, but only a second after the
  // last.
  ASSERT_TRUE(c.Send(burst));
  ASSERT_NE(ReadAnswer(c).find(got(kBurst)), std::string::npos);
  ASSERT_TRUE(gone()) << Stats().bodyBytes;
  ASSERT_TRUE(aPass());
  clock.Move(999'999'999ns);
  ASSERT_TRUE(aPass());
  EXPECT_EQ(Stats().heapTrims, 1u) << "given back again within a second";
  clock.Move(1ns);
  ASSERT_TRUE(WaitFor([&] { return Stats().heapTrims >= 2; }));
  // Without more traffic, never again.
  for (int i = 0; i < 3; ++i) {
    clock.Move(2s);
    ASSERT_TRUE(aPass());
  }
  EXPECT_EQ(Stats().heapTrims, 2u);
}

// After its holder closed a connection whose loop passed to another
// thread, waits until that loop's owner has freed the closed list it was
// on: what the holder touches of it from then on is freed memory, unless
// it keeps a reference of its own.
std::atomic<int> waitedForTheFree{0};
void WaitUntilFreed(http::Loop& loop, const http::Conn* conn) {
  std::uint64_t taking;
  {
    std::lock_guard g(loop.mu);
    const bool listed =
        std::any_of(loop.closed.begin(), loop.closed.end(), [&](const auto& p) { return p.get() == conn; });
    taking = loop.takings + (listed ? 1 : 0);
  }
  if (WaitFor([&] { return loop.freed.load(std::memory_order_acquire) >= taking; }, 5s)) ++waitedForTheFree;
}

// Connections that end on their last request, with a body that came in
// several reads, while a long handler holds their loop's thread and the
// loop's new owner keeps serving others: the thread that served each one
// touches it no more once closed, and it is freed only then (the
// sanitizer build checks every access; the seam makes the loop free the
// closed connection before its former holder lets go of it).
TEST_F(Bounds, AConnectionEndingAfterItsLoopPassedToAnotherThreadIsFreedOnlyOnceLetGo) {
  constexpr int kRounds = 30, kAtOnce = 2, kBusy = 4;
  Limits limits;
  limits.maxThreads = 3;  // one loop, its owner, and one more
  waitedForTheFree = 0;
  internal::closedAfterHandOver = &WaitUntilFreed;
  AtExit stop{[this] {
    TearDown();
    server.reset();
    internal::closedAfterHandOver = nullptr;
  }};
  Start(
      [this](ResponseWriter& w, const Request& r) {
        // Till its loop passed to another thread (50 ms on): the connection
        // then ends after the hand-over, however slowly the timer comes.
        if (r.path == "/slow") {
          const std::size_t before = server->Stats().handOvers;
          WaitFor([&] { return server->Stats().handOvers > before; }, 5s);
        }
        w.Write("got " + std::to_string(r.body.size()));
      },
      limits);
  std::atomic<bool> done{false};
  std::atomic<int> quick{0};
  std::vector<std::jthread> busy;
  for (int i = 0; i < kBusy; ++i) {
    busy.emplace_back([&] {
      Client c(sock, 0);
      while (!done && c.Send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n")) {
        if (ReadAnswer(c).find("got 0") == std::string::npos) break;
        ++quick;
      }
    });
  }
  // Large: its memory takes a while to give back.
  const std::string body(4u << 20, 'b');
  const std::string head = "POST /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  int answered = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::unique_ptr<Client>> last;
    for (int i = 0; i < kAtOnce; ++i) {
      last.push_back(std::make_unique<Client>(sock, 0));
      last.back()->Send(head + body.substr(0, 1000));
    }
    for (auto& c : last) c->Send(body.substr(1000));
    for (auto& c : last) answered += ReadAnswer(*c).find("got " + std::to_string(body.size())) != std::string::npos;
  }
  done = true;
  busy.clear();  // joins
  EXPECT_EQ(answered, kRounds * kAtOnce);
  EXPECT_GT(quick.load(), 0);
  EXPECT_GT(waitedForTheFree.load(), 0) << "no connection ended after its loop passed on";
  EXPECT_TRUE(WaitFor([&] { return Stats().connections == 0; }));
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
