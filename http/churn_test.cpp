// A churn of connections that send nothing and hold their sockets, at the
// connection cap: a head in flight keeps its place for its grace, and a new
// connection that finds none yet waits in the listener's queue instead of
// being refused.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http/budget.h"
#include "http/test_server.h"

namespace zelc::http {
namespace {

using internal::Budget;
using internal::Share;

struct GraceFixture {
  std::vector<const Share*> cut;
  Budget b{1u << 30, 1u << 30, [this](Share& s, Budget::Cut) { cut.push_back(&s); }};
  std::vector<std::unique_ptr<Share>> shares;
  Share& New() { return *shares.emplace_back(std::make_unique<Share>()); }
  ~GraceFixture() {
    for (auto& s : shares) b.Leave(*s);
  }
};

TEST(HeadsGrace, AHeadMakesWayOnlyPastItsGraceAndANewConnectionWaitsTillThen) {
  GraceFixture f;
  f.b.SetPlaces(4, 0, 2, 100);  // three seats, one head's room, a grace of 100 ns
  std::vector<Share*> s;
  for (int i = 0; i < 8; ++i) s.push_back(&f.New());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(f.b.Enter(*s[i], 10 * i + 1)) << i;
  const struct {
    std::int64_t now;
    std::int64_t when;  // WhenPlace before the Enter
    bool in;
  } steps[] = {
      {50, 101, false},  // the oldest came at 1
      {100, 101, false},
      {101, 0, true},    // s[0] makes way
      {105, 111, false}, // s[1] came at 11
      {111, 0, true},    // s[1] makes way: two are closing now
      {500, Budget::kTillClosed, false},
  };
  std::size_t next = 4;
  for (const auto& st : steps) {
    EXPECT_EQ(f.b.WhenPlace(st.now), st.when) << st.now;
    EXPECT_EQ(f.b.Enter(*s[next], st.now), st.in) << st.now;
    if (st.in) ++next;
  }
  EXPECT_EQ(f.cut, (std::vector<const Share*>{s[0], s[1]}));
  // A closed one lets the next in, past the oldest head's grace.
  f.b.Leave(*s[0], 501);
  EXPECT_EQ(f.b.WhenPlace(501), 0);
  ASSERT_TRUE(f.b.Enter(*s[next], 501));
  EXPECT_EQ(f.cut.size(), 3u);
}

TEST(HeadsGrace, WithNoHeadInFlightAndNoneClosingANewConnectionIsRefusedAtOnce) {
  GraceFixture f;
  f.b.SetPlaces(1, 0, 2, 100);  // one seat, no heads' room
  Share& a = f.New();
  Share& b = f.New();
  ASSERT_TRUE(f.b.Enter(a, 1));
  EXPECT_EQ(f.b.WhenPlace(2), 101);
  ASSERT_TRUE(f.b.Seat(a, Budget::kAnonymous, {}));
  EXPECT_EQ(f.b.WhenPlace(2), 0);
  EXPECT_FALSE(f.b.Enter(b, 2));
}

class HoldingChurn : public testing::ServedOnASocket {};

// 62 seats (a cap of 64) held by idle callers, a head in flight, then a
// churn of connections that send nothing and stay open: the head sent after
// the churn came is answered.
TEST_F(HoldingChurn, AHeadSentAfterTheChurnCameIsAnswered) {
  const struct {
    const char* name;
    std::string before, after;  // the head's bytes before and after the churn
  } cases[] = {
      {"whole after", "", "GET /probe HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"begun before", "GET /probe HTTP/1.1\r\nHo", "st: x\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Limits limits;
    limits.maxConnections = 64;
    limits.headGrace = std::chrono::seconds(30);  // past the test's own bounds: no head makes way
    Start([](ResponseWriter& w, const Request&) { w.Write("ok"); }, limits);
    auto waitFor = [&](auto&& done) {
      for (auto until = Clock::now() + std::chrono::seconds(20); Clock::now() < until;) {
        if (done(Stats())) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      return done(Stats());
    };
    std::vector<std::unique_ptr<testing::Client>> fill;
    for (int i = 0; i < 62; ++i) {
      auto& cl = fill.emplace_back(std::make_unique<testing::Client>(sock));
      ASSERT_TRUE(cl->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
      ASSERT_NE(cl->Answer().find("HTTP/1.1 200"), std::string::npos) << i;
    }
    ASSERT_TRUE(waitFor([](const ServerStats& st) { return st.seated == 62; }));
    testing::Client probe(sock);
    if (!c.before.empty()) {
      ASSERT_TRUE(probe.Send(c.before));
    }
    ASSERT_TRUE(waitFor([](const ServerStats& st) { return st.heads == 1; }));
    std::vector<std::unique_ptr<testing::Client>> churn;
    for (int i = 0; i < 40; ++i) ASSERT_GE(churn.emplace_back(std::make_unique<testing::Client>(sock))->fd, 0);
    // The churn came: the server took one into the last place and found
    // none for the next.
    ASSERT_TRUE(waitFor([](const ServerStats& st) { return st.heads == 2 && st.displaced + st.acceptWaits > 0; }));
    ASSERT_TRUE(probe.Send(c.after));
    // Its place was its till then (it then took a filler's seat).
    EXPECT_NE(probe.Answer().find("HTTP/1.1 200"), std::string::npos);
    churn.clear();
    fill.clear();
    TearDown();
    server.reset();
  }
}

// With a short grace the waiting ends by itself: the churn's connections
// go through the heads' room, each making way for the next once its grace
// is over.
TEST_F(HoldingChurn, TheWaitingConnectionsAreTakenAsTheHeadsGraceEnds) {
  Limits limits;
  limits.maxConnections = 64;
  limits.headGrace = std::chrono::milliseconds(5);
  Start([](ResponseWriter& w, const Request&) { w.Write("ok"); }, limits);
  std::vector<std::unique_ptr<testing::Client>> fill;
  for (int i = 0; i < 62; ++i) {
    auto& cl = fill.emplace_back(std::make_unique<testing::Client>(sock));
    ASSERT_TRUE(cl->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_NE(cl->Answer().find("HTTP/1.1 200"), std::string::npos) << i;
  }
  std::vector<std::unique_ptr<testing::Client>> churn;
  for (int i = 0; i < 30; ++i) ASSERT_GE(churn.emplace_back(std::make_unique<testing::Client>(sock))->fd, 0);
  // All but the two last have made way.
  ServerStats st = Stats();
  for (auto until = Clock::now() + std::chrono::seconds(20); Clock::now() < until && st.displaced < 28;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    st = Stats();
  }
  EXPECT_EQ(st.displaced, 28u);
  EXPECT_EQ(st.refused, 0u);
  // A caller's head behind them is read once it is taken.
  testing::Client late(sock);
  ASSERT_TRUE(late.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(late.Answer().find("HTTP/1.1 200"), std::string::npos);
}

}  // namespace
}  // namespace zelc::http
