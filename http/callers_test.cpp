// The bound on requests being read among callers: a share each, the
// privileged never held up by the rest, waiters let in by caller in turn,
// small calls never behind uploads, and a waiter told to go on whether or
// not its socket holds bytes.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/budget.h"
#include "http/conn.h"
#include "http/http.h"
#include "http/test_server.h"
#include "tests/testutil/testutil.h"
#include "tests/testutil/unix_socket.h"
#include "tests/testutil/wait_for.h"

// A namespace of its own: the module's tests share a unity unit.
namespace zelc::http::callers {
namespace {

using namespace std::chrono_literals;
using internal::Budget;
using internal::Share;
using testutil::WaitFor;

constexpr int kAnon = Budget::kAnonymous, kUser = Budget::kSignedIn, kRoot = Budget::kPrivileged;

// One request of a caller, let in with its claim before the case's claim
// comes; heard at its time (a quiet one long before the claim).
struct Holder {
  const char* caller;  // "": anonymous
  int rank;
  std::size_t claim;
  bool quiet;
};

// Who goes for a claim, with a total of 1,000 and a quiet time of 100:
// each row's holders fill the total, then one claim comes.
TEST(Callers, WhoGoesForAClaimPastTheTotal) {
  using Room = Budget::Room;
  struct Case {
    const char* name;
    std::vector<Holder> holders;
    Holder claim;
    Room room;
    std::vector<int> cut;  // the holders cut, in order
    // Requests that only wait: they claim after the holders, before the
    // claim, and find no room.
    std::vector<Holder> waiters = {};
  } cases[] = {
      {"a privileged caller takes from the rest, the anonymous first, however steady",
       {{"alice", kUser, 400, false}, {"", kAnon, 400, false}, {"alice", kUser, 200, false}},
       {"root", kRoot, 300, false},
       Room::kIn,
       {1}},
      {"and from a signed-in user once the anonymous are not enough",
       {{"alice", kUser, 400, false}, {"", kAnon, 200, false}, {"alice", kUser, 400, false}},
       {"root", kRoot, 500, false},
       Room::kIn,
       {1, 0}},
      {"no one without privilege goes for it, nor takes a privileged caller's room though it is quiet",
       {{"root", kRoot, 600, true}, {"", kAnon, 400, false}},
       {"alice", kUser, 300, false},
       Room::kWait,
       {}},
      {"past its share a caller gives room back, keeping its share",
       {{"alice", kUser, 300, false}, {"alice", kUser, 300, false}, {"alice", kUser, 300, false}, {"", kAnon, 100, false}},
       {"bob", kUser, 200, false},
       Room::kIn,
       {0}},
      {"one that would leave its caller below its share stays",
       {{"alice", kUser, 600, false}, {"", kAnon, 400, false}},
       {"bob", kUser, 300, false},
       Room::kWait,
       {}},
      {"a caller past its share gets no room from another past its own",
       {{"alice", kUser, 125, false}, {"alice", kUser, 125, false}, {"alice", kUser, 125, false},
        {"alice", kUser, 125, false}, {"bob", kUser, 400, false}, {"", kAnon, 100, false}},
       {"bob", kUser, 100, false},
       Room::kWait,
       {}},
      {"but one under its share does",
       {{"alice", kUser, 125, false}, {"alice", kUser, 125, false}, {"alice", kUser, 125, false},
        {"alice", kUser, 125, false}, {"bob", kUser, 400, false}, {"", kAnon, 100, false}},
       {"carol", kUser, 100, false},
       Room::kIn,
       {0}},
      {"some may go but all of them free too little: none goes",
       {{"", kAnon, 100, true}, {"alice", kUser, 900, false}},
       {"bob", kUser, 300, false},
       Room::kWait,
       {}},
      {"a quiet one goes for one of its rank or above",
       {{"alice", kUser, 600, true}, {"", kAnon, 400, false}},
       {"bob", kUser, 300, false},
       Room::kIn,
       {0}},
      {"but never for one below",
       {{"alice", kUser, 600, true}, {"", kAnon, 400, false}},
       {"", kAnon, 300, false},
       Room::kWait,
       {}},
      {"privileged callers share among themselves as the rest do",
       {{"root", kRoot, 300, false}, {"root", kRoot, 300, false}, {"root", kRoot, 400, false}},
       {"admin", kRoot, 300, false},
       Room::kIn,
       {0}},
      {"a caller whose requests only wait has a share too: alice, past hers of a quarter, gives room",
       {{"alice", kUser, 300, false}, {"alice", kUser, 300, false}, {"", kAnon, 400, false}},
       {"bob", kUser, 300, false},
       Room::kIn,
       {0},
       {{"carol", kUser, 300, false}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<int> cut;
    std::vector<std::unique_ptr<Share>> shares;
    Budget b(
        1 << 20, 1000,
        [&](Share& s, Budget::Cut) { cut.push_back(static_cast<int>(reinterpret_cast<std::uintptr_t>(s.owner()))); },
        {}, 100);
    for (std::size_t i = 0; i <= tc.holders.size() + tc.waiters.size(); ++i) {
      shares.push_back(std::make_unique<Share>(reinterpret_cast<void*>(static_cast<std::uintptr_t>(i))));
      b.Join(*shares.back());
    }
    for (std::size_t i = 0; i < tc.holders.size(); ++i) {
      const Holder& h = tc.holders[i];
      b.Rank(*shares[i], h.rank, h.caller);
      ASSERT_EQ(b.Claim(*shares[i], 0, h.claim, 10 + static_cast<std::int64_t>(i)), Room::kIn);
      // The earlier ones heard earlier: the quietest of a kind goes first.
      shares[i]->Heard((h.quiet ? 10 : 950) + static_cast<std::int64_t>(i));
    }
    ASSERT_EQ(b.Get().requestCounted, 1000u);
    for (std::size_t j = 0; j < tc.waiters.size(); ++j) {
      const Holder& h = tc.waiters[j];
      Share& w = *shares[tc.holders.size() + 1 + j];
      b.Rank(w, h.rank, h.caller);
      ASSERT_EQ(b.Claim(w, 0, h.claim, 500 + static_cast<std::int64_t>(j)), Room::kWait);
    }
    Share& claim = *shares[tc.holders.size()];
    b.Rank(claim, tc.claim.rank, tc.claim.caller);
    EXPECT_EQ(b.Claim(claim, 0, tc.claim.claim, 1000), tc.room);
    EXPECT_EQ(cut, tc.cut);
    EXPECT_LE(b.Get().requestCounted, 1000u);
    for (auto& s : shares) b.Leave(*s, 1001);
    EXPECT_EQ(b.Get().requestCounted, 0u);
    EXPECT_EQ(b.Get().waiting, 0u);
  }
}

// Waiting requests are let in by caller in turn, not by arrival alone:
// the one holding least first, each its oldest; one whose caller holds its
// share already waits while another caller waits, though room would take it;
// one that no room could be made for is passed by for its caller's next.
TEST(Callers, WaitingRequestsAreLetInByCallerInTurn) {
  using Room = Budget::Room;
  std::vector<std::string> woken;
  Budget b(
      1 << 20, 1000, [](Share&, Budget::Cut) {},
      [&](Share& s) { woken.push_back(static_cast<const char*>(s.owner())); }, 1'000'000);
  const char* names[] = {"x", "a1", "a2", "a3", "b1", "b2", "c1"};
  std::vector<std::unique_ptr<Share>> shares;
  for (const char* n : names) {
    shares.push_back(std::make_unique<Share>(const_cast<char*>(n)));
    b.Join(*shares.back());
  }
  auto& x = *shares[0];
  auto& a1 = *shares[1];
  auto& a3 = *shares[3];
  auto& b1 = *shares[4];
  auto& b2 = *shares[5];
  auto& c1 = *shares[6];
  std::int64_t t = 10;
  b.Rank(x, kUser, "x");
  ASSERT_EQ(b.Claim(x, 0, 1000, ++t), Room::kIn);
  for (int i = 1; i <= 5; ++i) {
    b.Rank(*shares[i], kUser, i <= 3 ? "alice" : "bob");
    ASSERT_EQ(b.Claim(*shares[i], 0, 250, ++t), Room::kWait);
  }
  // x done: alice and bob take turns, whoever holds less first.
  ASSERT_TRUE(b.Request(x, 0, true, ++t));
  EXPECT_EQ(woken, (std::vector<std::string>{"a1", "b1", "a2", "b2"}));
  EXPECT_EQ(b.Get().waiting, 1u);
  // Room for a3 comes, but alice holds her share (a third now, with carol
  // waiting for more than is free): a3 waits for carol.
  b.Rank(c1, kUser, "carol");
  ASSERT_EQ(b.Claim(c1, 0, 400, ++t), Room::kWait);
  ASSERT_TRUE(b.Request(b1, 0, true, ++t));
  EXPECT_EQ(woken.size(), 4u);
  EXPECT_EQ(b.StateOf(a3), Room::kWait);
  ASSERT_TRUE(b.Request(b2, 0, true, ++t));
  EXPECT_EQ(woken.back(), "c1");
  EXPECT_EQ(b.StateOf(a3), Room::kWait);  // 100 free
  ASSERT_TRUE(b.Request(a1, 0, true, ++t));
  EXPECT_EQ(woken.back(), "a3");
  for (auto& s : shares) b.Leave(*s, ++t);
  EXPECT_EQ(b.Get().requestCounted, 0u);

  // The privileged first, though they came last and hold no less: with
  // room for one of two waiters it is theirs, and nobody is cut for the
  // other, who waits on.
  woken.clear();
  Share admin(const_cast<char*>("admin")), dave(const_cast<char*>("dave")), root(const_cast<char*>("root"));
  for (Share* s : {&admin, &dave, &root}) b.Join(*s);
  b.Rank(admin, kRoot, "admin");
  ASSERT_EQ(b.Claim(admin, 0, 1000, ++t), Room::kIn);
  b.Rank(dave, kUser, "dave");
  ASSERT_EQ(b.Claim(dave, 0, 600, ++t), Room::kWait);
  b.Rank(root, kRoot, "root");
  ASSERT_EQ(b.Claim(root, 0, 600, ++t), Room::kWait);
  const std::size_t cuts = b.Get().requestCuts;
  ASSERT_TRUE(b.Request(admin, 0, true, ++t));
  EXPECT_EQ(woken, (std::vector<std::string>{"root"}));
  EXPECT_EQ(b.StateOf(dave), Room::kWait);
  EXPECT_EQ(b.Get().requestCuts, cuts);
  for (Share* s : {&admin, &dave, &root}) b.Leave(*s, ++t);
  EXPECT_EQ(b.Get().requestCounted, 0u);

  // A caller exactly at its share holds nothing that may go: erin's oldest,
  // for which no room can be made, is passed by at once for her next,
  // which fits.
  woken.clear();
  Share frank(const_cast<char*>("frank")), e0(const_cast<char*>("e0")), e1(const_cast<char*>("e1")),
      e2(const_cast<char*>("e2"));
  for (Share* s : {&frank, &e0, &e1, &e2}) b.Join(*s);
  b.Rank(frank, kUser, "frank");
  ASSERT_EQ(b.Claim(frank, 0, 500, ++t), Room::kIn);
  for (Share* s : {&e0, &e1, &e2}) b.Rank(*s, kUser, "erin");
  ASSERT_EQ(b.Claim(e0, 0, 500, ++t), Room::kIn);
  ASSERT_EQ(b.Claim(e1, 0, 600, ++t), Room::kWait);
  ASSERT_EQ(b.Claim(e2, 0, 400, ++t), Room::kWait);
  // 500 free: frank holds his half.
  ASSERT_TRUE(b.Request(e0, 0, true, ++t));
  EXPECT_EQ(woken, (std::vector<std::string>{"e2"}));
  EXPECT_EQ(b.StateOf(e1), Room::kWait);
  EXPECT_EQ(b.StateOf(frank), Room::kIn);
  EXPECT_EQ(b.Get().requestCuts, cuts);
  for (Share* s : {&frank, &e0, &e1, &e2}) b.Leave(*s, ++t);
  EXPECT_EQ(b.Get().requestCounted, 0u);
}

using testing::Client;

std::string Post(std::size_t declared, const std::string& caller, const std::string& extra = {}) {
  return "POST /x HTTP/1.1\r\nHost: x\r\n" + (caller.empty() ? std::string() : "X-Caller: " + caller + "\r\n") + extra +
         "Content-Length: " + std::to_string(declared) + "\r\n\r\n";
}

// A server whose callers are named by an X-Caller field: root is
// privileged, any other name a signed-in user, none anonymous.
class Served : public testing::ServedOnASocket {
 protected:
  void Start(Limits limits, Handler h = {}) {
    if (!h) h = [](ResponseWriter& w, const Request& r) { w.Write("got " + std::to_string(r.body.size())); };
    ServedOnASocket::Start(std::move(h), limits, [](Server& s) {
      s.SetKnownCaller([](const Request& r) {
        const std::string who = r.header.Get("X-Caller");
        if (who.empty()) return Caller{};
        return Caller{who == "root" ? Caller::kPrivileged : Caller::kSignedIn, who};
      });
    });
  }
};

// Uploads of one caller that hold the requests' total: each declares a
// body and sends it at its pace; one the server answers or closes is
// opened again at once. Steady: more than a read's worth every 250 ms,
// never quiet (a MiB takes 13 s). Churning: a third, then a byte every
// 50 ms, quiet.
class Attack {
 public:
  enum Kind { kSteady, kChurning };
  Attack(const std::string& sock, const std::string& caller, Kind kind, int uploads, std::size_t declared)
      : thread_([=, this](std::stop_token stop) { Run(stop, sock, caller, kind, uploads, declared); }) {}
  int Resent() const { return resent_.load(); }
  // Uploads the server took whole.
  int Completed() const { return completed_.load(); }

 private:
  void Run(std::stop_token stop, const std::string& sock, const std::string& caller, Kind kind, int uploads,
           std::size_t declared) {
    struct Upload {
      std::unique_ptr<Client> c;
      std::string left;
      std::size_t sent = 0;
    };
    std::vector<Upload> all(static_cast<std::size_t>(uploads));
    const std::size_t part = kind == kSteady ? 20 * 1024 : declared / 3;
    while (!stop.stop_requested()) {
      for (auto& u : all) {
        if (u.c && u.c->Push(&u.left)) {
          if (u.left.empty() && u.sent < declared) {
            const std::size_t n = std::min(declared - u.sent, u.sent < part ? part : kind == kSteady ? part : 1);
            u.left.assign(n, 'a');
            u.sent += n;
          }
          continue;
        }
        if (u.c) {
          ++resent_;
          char buf[512];
          const ssize_t n = ::recv(u.c->fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n > 0 && std::string_view(buf, static_cast<std::size_t>(n)).find("\r\n\r\ngot ") != std::string_view::npos) {
            ++completed_;
          }
        }
        u.c = std::make_unique<Client>(sock);
        u.left = Post(declared, caller);
        u.sent = 0;
      }
      std::this_thread::sleep_for(kind == kSteady ? 250ms : 50ms);  // the attack's pace, not a wait for an event
    }
  }
  std::atomic<int> resent_{0}, completed_{0};
  std::jthread thread_;
};

// Attacks by a signed-in user without privilege, and by anonymous
// callers, holding the whole total with steady uploads or quiet churning
// ones: root's upload, even one that pauses past the quiet time, its small
// call and its head in two writes are each answered, none waits for room.
TEST_F(Served, APrivilegedCallerNeverWaitsNorFailsForTheRest) {
  struct Case {
    const char* name;
    const char* attacker;
    Attack::Kind kind;
  } cases[] = {
      {"a signed-in user's steady uploads", "alice", Attack::kSteady},
      {"a signed-in user's churning holders", "alice", Attack::kChurning},
      {"anonymous steady uploads", "", Attack::kSteady},
      {"anonymous churning holders", "", Attack::kChurning},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Limits limits;
    limits.maxBodyBytesTotal = 4u << 20;
    Start(limits);
    {
      // 1 MiB each: four are let in, the rest wait.
      Attack attack(sock, tc.attacker, tc.kind, 8, 1u << 20);
      ASSERT_TRUE(WaitFor([&] { return Stats().bodiesWaiting > 0; })) << Stats().bodyBytesCounted;
      const auto start = Clock::now();
      // Root's upload, larger than a share of the total (two callers: half
      // of it each), paused past the quiet time halfway.
      constexpr std::size_t kBody = 3'000'000;
      Client upload(sock);
      ASSERT_TRUE(upload.Send(Post(kBody, "root") + std::string(kBody / 2, 'r')));
      // Its small call and its head, each in two writes, meanwhile.
      Client call(sock), head(sock);
      ASSERT_TRUE(call.Send(Post(40'000, "root") + std::string(20'000, 'c')));
      ASSERT_TRUE(head.Send("GET /session HTTP/1.1\r\nX-Caller: root\r\n"));
      ASSERT_TRUE(call.Send(std::string(20'000, 'c')));
      ASSERT_TRUE(head.Send("Host: x\r\n\r\n"));
      EXPECT_NE(call.Answer().find("got 40000"), std::string::npos);
      EXPECT_NE(head.Answer().find("got 0"), std::string::npos);
      std::this_thread::sleep_for(2 * limits.requestQuietAfter);  // root's own pause
      ASSERT_TRUE(upload.Send(std::string(kBody - kBody / 2, 'r')));
      EXPECT_NE(upload.Answer().find("got 3000000"), std::string::npos);
      // Nothing of root's waited for room: no upload of the attack had to
      // end first, and no body's wait passed.
      EXPECT_EQ(attack.Completed(), 0);
      EXPECT_LT(Clock::now() - start, limits.bodyTimeout / 2);
    }
    TearDown();
    server.reset();
  }
}

// A body declared at most 64 KiB, or chunked and no larger, never waits
// for room nor is refused by the bound, though steady uploads hold it all
// and its bytes come in two writes; one byte more waits. A chunked body
// that grows past 64 KiB counts as the large body it is: nothing may go
// for it, so it is refused.
TEST_F(Served, ASmallBodyNeverWaitsBehindUploads) {
  Limits limits;
  limits.maxBodyBytesTotal = 4u << 20;
  limits.requestQuietAfter = 60s;  // nothing goes for being quiet
  Start(limits);
  Attack attack(sock, "", Attack::kSteady, 6, 1u << 20);
  ASSERT_TRUE(WaitFor([&] { return Stats().bodiesWaiting > 0; })) << Stats().bodyBytesCounted;
  // A chunked body of two chunks, the first half and the rest.
  auto chunked = [](std::size_t first, std::size_t rest) {
    auto chunk = [](std::size_t n) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", n);
      return size + std::string(n, 's') + "\r\n";
    };
    return std::pair{"POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(first),
                     chunk(rest) + "0\r\n\r\n"};
  };
  struct Row {
    std::size_t body;
    bool chunked;
  };
  for (const Row row : {Row{40'000, false}, Row{65'536, false}, Row{60'000, true}}) {
    SCOPED_TRACE(::testing::Message() << row.body << (row.chunked ? " chunked" : ""));
    const auto [first, second] = row.chunked ? chunked(row.body / 2, row.body - row.body / 2)
                                             : std::pair{Post(row.body, "") + std::string(row.body / 2, 's'),
                                                         std::string(row.body - row.body / 2, 's')};
    Client c(sock);
    ASSERT_TRUE(c.Send(first));
    ASSERT_TRUE(c.Send(second));
    EXPECT_NE(c.Answer(10s).find("got " + std::to_string(row.body)), std::string::npos);
  }
  const std::size_t waiting = Stats().bodiesWaiting;
  Client over(sock);
  ASSERT_TRUE(over.Send(Post(65'537, "") + "s"));
  EXPECT_TRUE(WaitFor([&] { return Stats().bodiesWaiting > waiting; })) << Stats().bodiesWaiting;
  // It passes 64 KiB far from its end: no read that passes them makes it whole.
  Client grows(sock);
  const auto [first, second] = chunked(40'000, 100'000);
  ASSERT_TRUE(grows.Send(first));
  static_cast<void>(grows.Send(second));  // it may be refused before all is sent
  const std::string got = grows.Answer(10s);
  EXPECT_NE(got.find("HTTP/1.1 503"), std::string::npos) << got;
}

// A waiting request costs nothing till room comes: its socket is not
// watched, so the bytes its sender sends meanwhile serve nothing. Once
// let in it is served at once, though its socket holds no byte: a client
// that waits for "100 Continue" is told to go on.
TEST_F(Served, AWaiterCostsNothingTillLetInAndIsThenToldToGoOn) {
  Limits limits;
  limits.maxBodyBytesTotal = 1u << 20;
  limits.requestQuietAfter = 60s;
  limits.maxThreads = 2;  // one loop: what came before an answer was served before it
  Start(limits);
  Client holder(sock), waiter(sock), chatty(sock);
  ASSERT_TRUE(holder.Send(Post(1'000'000, "") + std::string(100'000, 'h')));
  ASSERT_TRUE(WaitFor([&] { return Stats().bodyBytesCounted >= 1'000'000; })) << Stats().bodyBytesCounted;
  ASSERT_TRUE(waiter.Send(Post(100'000, "", "Expect: 100-continue\r\n")));
  ASSERT_TRUE(chatty.Send(Post(100'000, "")));
  ASSERT_TRUE(WaitFor([&] { return Stats().bodiesWaiting == 2; })) << Stats().bodiesWaiting;
  const std::size_t turns = Stats().waitingTurns;
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(chatty.Send("c"));
  {
    Client quick(sock);
    ASSERT_TRUE(quick.Send("GET /q HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(quick.Answer().find("got 0"), std::string::npos);
  }
  EXPECT_EQ(Stats().waitingTurns, turns) << "bytes to a waiting request served it";
  // The holder ends: the waiter comes first, and is told to go on.
  ASSERT_TRUE(holder.Send(std::string(900'000, 'h')));
  EXPECT_NE(holder.Answer().find("got 1000000"), std::string::npos);
  const std::string go = waiter.Answer(10s);
  ASSERT_NE(go.find("HTTP/1.1 100 Continue"), std::string::npos) << go;
  ASSERT_TRUE(waiter.Send(std::string(100'000, 'w')));
  EXPECT_NE(waiter.Answer().find("got 100000"), std::string::npos);
}

// A seam of a waiting request's holder (before it stops watching its
// socket, or once it has looked again whether it still waits), armed for
// one act on the waiter's loop thread.
using WaitSeam = testing::SeamAct<const Conn*>;

// Where a handler waits until the test lets it go; opened on every path.
struct Gate {
  void Hold() {
    std::unique_lock l(mu);
    entered = true;
    cv.notify_all();
    cv.wait_for(l, 30s, [&] { return open; });  // bounded: a failed test ends anyway
  }
  void Open() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
  bool Entered(std::chrono::milliseconds limit) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, [&] { return entered; });
  }
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, open = false;
};

// A waiter let in while its holder stops watching its socket: before the
// unwatch (the budget's wake re-armed its socket, and the unwatch took that
// back, so no event tells of it), or after its holder looked again whether
// it still waits (it saw it waiting; the wake's event must still come). It
// must read on at once, not wait out its body's time. One whose wait is
// refused before its unwatch (its time passed) is answered 503 at once, not
// left unwatched till its write time-out.
TEST_F(Served, AWaiterLetInWhileItStopsWatchingReadsOnAtOnce) {
  const struct {
    const char* name;
    std::atomic<internal::WaitHook>& seam;
    bool cut;  // its wait refused, not let in
  } cases[] = {
      {"before its unwatch", internal::beforeUnwatch, false},
      {"after it looked again", internal::afterWaitCheck, false},
      {"cut before its unwatch", internal::beforeUnwatch, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Limits limits;
    limits.maxBodyBytesTotal = 1u << 20;
    limits.requestQuietAfter = 60s;
    // Far past the answer's wait below; a cut row's wait is refused at its
    // body's time, while the seam holds it. The holder's body lies whole in
    // its socket before the server reads it (below), so that time never
    // passes between two of its reads, however slowly the server is run.
    limits.bodyTimeout = c.cut ? 1s : 60s;
    limits.writeTimeout = 60s;
    auto gate = std::make_shared<Gate>();
    struct Opens {
      ~Opens() { gate->Open(); }
      std::shared_ptr<Gate> gate;
    } opens{gate};
    Start(limits, [gate](ResponseWriter& w, const Request& r) {
      if (r.body.size() == 1'000'000) gate->Hold();  // the holder keeps the total till the seam lets it go
      w.Write("got " + std::to_string(r.body.size()));
    });
    {
      Client holder(sock);
      const std::string held = Post(1'000'000, "") + std::string(1'000'000, 'h');
      const int room = static_cast<int>(2 * held.size());
      if (::setsockopt(holder.fd, SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room) != 0) {
        ASSERT_EQ(::setsockopt(holder.fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room), 0);
      }
      ASSERT_TRUE(holder.Send(held));
      ASSERT_TRUE(gate->Entered(20s));
      bool came = false;  // the wake, or the refusal
      WaitSeam seam(c.seam, [&](const Conn*) {
        if (c.cut) {
          came = WaitFor([&] { return Stats().bodiesRefused > 0; }, 10s);
          gate->Open();
          return;
        }
        gate->Open();
        came = WaitFor([&] { return Stats().bodiesWaiting == 0; }, 10s);
      });
      Client waiter(sock);
      ASSERT_TRUE(waiter.Send(Post(100'000, "") + std::string(100'000, 'w')));
      const std::string got = waiter.Answer(20s);
      if (c.cut) {
        EXPECT_NE(got.find("HTTP/1.1 503"), std::string::npos) << "the waiter cut was not answered: " << got;
      } else {
        EXPECT_NE(got.find("got 100000"), std::string::npos) << "the waiter let in was not read on: " << got;
      }
      ASSERT_TRUE(seam.Done()) << "the waiter never stopped watching its socket";
      EXPECT_TRUE(came) << (c.cut ? "the waiter's wait was not refused" : "the holder's end did not let the waiter in");
      EXPECT_NE(holder.Answer().find("got 1000000"), std::string::npos);
    }
    gate->Open();
    TearDown();
    server.reset();
  }
}

}  // namespace
}  // namespace zelc::http::callers
