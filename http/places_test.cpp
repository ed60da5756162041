// The budget's places at the connection cap, at each of their bounds: the
// heads' room, the seats, the descriptors file answers take, the shares, and
// the chosen connections that may be closing at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <vector>

#include "http/budget.h"

namespace zelc::http::internal {
namespace {

TEST(Places, TheHeadsRoomIsAThirtySecondOfTheCapAndOneAtLeast) {
  const struct {
    std::size_t conns, heads;
  } cases[] = {{0, 0}, {1, 0}, {2, 1}, {63, 1}, {64, 2}, {95, 2}, {96, 3}, {4096, 128}};
  for (const auto& c : cases) EXPECT_EQ(Budget::HeadsRoom(c.conns), c.heads) << c.conns;
}

// Shares of the test's, the cuts the budget made.
struct Fixture {
  std::vector<const Share*> cut;
  Budget b{1u << 30, 1u << 30, [this](Share& s, Budget::Cut why) {
             EXPECT_EQ(why, Budget::Cut::kPlace);
             cut.push_back(&s);
           }};
  std::vector<std::unique_ptr<Share>> shares;
  Share& New() { return *shares.emplace_back(std::make_unique<Share>()); }
  ~Fixture() {
    for (auto& s : shares) b.Leave(*s);
  }
};

// A new connection takes a free place, else the oldest head's; at most
// mostGiving chosen ones may be closing at once, past that it is refused.
TEST(Places, HeadsMakeWayForHeadsOldestFirstWhileFewAreClosing) {
  Fixture f;
  f.b.SetPlaces(4, 0, 2);
  std::vector<Share*> s;
  for (int i = 0; i < 7; ++i) s.push_back(&f.New());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(f.b.Enter(*s[i])) << i;
  EXPECT_TRUE(f.cut.empty());
  ASSERT_TRUE(f.b.Enter(*s[4]));
  ASSERT_TRUE(f.b.Enter(*s[5]));
  EXPECT_EQ(f.cut, (std::vector<const Share*>{s[0], s[1]}));
  // Two are closing: the next waits till one has.
  EXPECT_FALSE(f.b.Enter(*s[6]));
  f.b.Leave(*s[0]);
  ASSERT_TRUE(f.b.Enter(*s[6]));
  EXPECT_EQ(f.cut, (std::vector<const Share*>{s[0], s[1], s[2]}));
  const auto t = f.b.Get();
  EXPECT_EQ(t.heads, 4u);
  EXPECT_EQ(t.giving, 2u);
  EXPECT_EQ(t.displaced, 3u);
}

// The seats are the cap less the heads' room: a caller known fills them
// without a cut, then gives its own quietest (heard from longest ago) for
// its next one; a seat whose handler runs gives none.
TEST(Places, TheSeatsAreTheCapLessTheHeadsRoomAndTheQuietestGoesFirst) {
  Fixture f;
  f.b.SetPlaces(8, 0, 16);  // seven seats
  std::vector<Share*> s;
  for (int i = 0; i < 9; ++i) s.push_back(&f.New());
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(f.b.Enter(*s[i]));
    ASSERT_TRUE(f.b.Seat(*s[i], Budget::kAnonymous, ""));
  }
  EXPECT_TRUE(f.cut.empty());
  EXPECT_EQ(f.b.Get().seated, 7u);
  // The first heard from again, the second in its handler: the third goes.
  f.b.Progress(*s[0]);
  f.b.InUse(*s[1], true);
  ASSERT_TRUE(f.b.Enter(*s[7]));  // the heads' room
  ASSERT_TRUE(f.b.Seat(*s[7], Budget::kAnonymous, ""));
  EXPECT_EQ(f.cut, (std::vector<const Share*>{s[2]}));
  // Its handler over, the second is heard from last.
  f.b.InUse(*s[1], false);
  for (int i : {3, 4, 5, 6, 7}) f.b.InUse(*s[i], true);
  // The one that gave its seat holds its place till it is closed.
  EXPECT_FALSE(f.b.Enter(*s[8]));
  f.b.Leave(*s[2]);
  ASSERT_TRUE(f.b.Enter(*s[8]));
  ASSERT_TRUE(f.b.Seat(*s[8], Budget::kAnonymous, ""));
  EXPECT_EQ(f.cut, (std::vector<const Share*>{s[2], s[0]}));
  // All in use: no seat may be given.
  f.b.InUse(*s[1], true);
  f.b.InUse(*s[8], true);
  Share& late = f.New();
  f.b.Leave(*s[0]);
  ASSERT_TRUE(f.b.Enter(late));
  EXPECT_FALSE(f.b.Seat(late, Budget::kAnonymous, ""));
  EXPECT_EQ(f.b.Get().inUse, 7u);
}

// A class's shares are of what the other class leaves: with root in one
// seat, an anonymous flood in all the others is at its share, and its next
// request takes the place of its own quietest.
TEST(Places, AClassSharesWhatTheOtherLeaves) {
  Fixture f;
  f.b.SetPlaces(8, 0, 16);  // seven seats
  std::vector<Share*> s;
  for (int i = 0; i < 8; ++i) s.push_back(&f.New());
  ASSERT_TRUE(f.b.Enter(*s[0]));
  ASSERT_TRUE(f.b.Seat(*s[0], Budget::kPrivileged, "root"));
  for (int i = 1; i < 7; ++i) {
    ASSERT_TRUE(f.b.Enter(*s[i]));
    ASSERT_TRUE(f.b.Seat(*s[i], Budget::kAnonymous, ""));
  }
  ASSERT_TRUE(f.b.Enter(*s[7]));
  ASSERT_TRUE(f.b.Seat(*s[7], Budget::kAnonymous, ""));
  EXPECT_EQ(f.cut, (std::vector<const Share*>{s[1]}));
}

// Where descriptors are bounded a file answer takes one of what the seats
// leave outside the heads' room, and the seats are what the file answers
// leave: the shares shrink with them.
TEST(Places, FileAnswersTakeWhatTheSeatsLeaveOutsideTheHeadsRoom) {
  Fixture f;
  f.b.SetPlaces(8, 8, 16);  // seven seats, one head
  std::vector<Share*> s;
  for (int i = 0; i < 8; ++i) s.push_back(&f.New());
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(f.b.Enter(*s[i]));
    ASSERT_TRUE(f.b.Seat(*s[i], Budget::kSignedIn, "alice"));
  }
  ASSERT_TRUE(f.b.TakeFile());   // 6 seats + 1 file + the heads' room: 8
  EXPECT_FALSE(f.b.TakeFile());  // exactly at the bound
  // A seat for alice's next: her share is the six the file leaves, and she
  // holds them: she gives her own.
  ASSERT_TRUE(f.b.Enter(*s[6]));
  ASSERT_TRUE(f.b.Seat(*s[6], Budget::kSignedIn, "alice"));
  EXPECT_EQ(f.cut, (std::vector<const Share*>{s[0]}));
  f.b.GiveFile();
  f.b.Leave(*s[0]);
  // The file gone, a seat is free again.
  ASSERT_TRUE(f.b.Enter(*s[7]));
  EXPECT_TRUE(f.b.Seat(*s[7], Budget::kSignedIn, "alice"));
  EXPECT_EQ(f.cut.size(), 1u);
}

// A seat given for a head frees no place: the head's own stays taken till
// the one that gives its seat is closed, however many are closing.
TEST(Places, ASeatGivenForAHeadFreesNoPlaceTillTheGiverIsClosed) {
  Fixture f;
  f.b.SetPlaces(4, 0, 1);  // three seats
  std::vector<Share*> s;
  for (int i = 0; i < 6; ++i) s.push_back(&f.New());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(f.b.Enter(*s[i]));
    ASSERT_TRUE(f.b.Seat(*s[i], Budget::kAnonymous, ""));
  }
  ASSERT_TRUE(f.b.Enter(*s[3]));
  ASSERT_TRUE(f.b.Seat(*s[3], Budget::kAnonymous, ""));  // s0 goes
  // Full: three seats and s0 closing, no head to make way.
  EXPECT_FALSE(f.b.Enter(*s[4]));
  f.b.Leave(*s[0]);
  ASSERT_TRUE(f.b.Enter(*s[4]));
  // A seat for it while s1 still closes, past the bound on those closing.
  ASSERT_TRUE(f.b.Seat(*s[4], Budget::kAnonymous, ""));
  ASSERT_TRUE(f.b.Enter(*s[5]) == false);
  EXPECT_EQ(f.cut, (std::vector<const Share*>{s[0], s[1]}));
  EXPECT_EQ(f.b.Get().giving, 1u);
}

// The shares cut, by their index in s (-1: none of them).
std::vector<int> Indices(const std::vector<const Share*>& cut, const std::vector<Share*>& s) {
  std::vector<int> at;
  for (const Share* c : cut) {
    const auto it = std::find(s.begin(), s.end(), c);
    at.push_back(it == s.end() ? -1 : static_cast<int>(it - s.begin()));
  }
  return at;
}

// Callers by name: "" the anonymous one, "root" privileged, the rest
// signed in.
int RankOf(std::string_view caller) {
  return caller.empty() ? Budget::kAnonymous : caller == "root" ? Budget::kPrivileged : Budget::kSignedIn;
}

// When a seat must be given, of the callers that may give one the one
// holding most does, its quietest seat: for a privileged claimant among
// the rest, for another among its own class past their shares, its own
// caller on a tie. Rows with the most held by the first caller met and by
// a later one.
TEST(Places, TheCallerHoldingMostGivesItsQuietestSeat) {
  const struct {
    const char* name;
    std::vector<std::string_view> seats;  // seated in this order
    std::string_view claim;               // the new head's caller
    int gives;                            // the seat that goes
  } cases[] = {
      {"alice past her share holds more than bob", {"alice", "bob", "alice", "bob", "alice", "bob", "alice"}, "carol", 0},
      {"bob past his share holds more than alice", {"alice", "bob", "alice", "bob", "bob", "bob", "alice"}, "carol", 1},
      {"alice holds more than the anonymous", {"", "alice", "", "alice", "alice", "alice", "alice"}, "carol", 1},
      // Three callers, a share of two: the anonymous one, met first, holds
      // as many as alice, and she gives her own.
      {"alice's own caller and the anonymous hold as many", {"", "alice", "", "alice", "", "alice", "bob"}, "alice", 1},
      {"for root: of the rest, alice holds most", {"bob", "alice", "alice", "bob", "alice", "alice", "bob"}, "root", 1},
      {"for root: of the rest, bob holds most", {"bob", "alice", "alice", "bob", "bob", "alice", "bob"}, "root", 0},
      {"for root: of the rest, the anonymous hold most", {"alice", "", "", "alice", "", "", "bob"}, "root", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.b.SetPlaces(8, 0, 16);  // seven seats
    std::vector<Share*> s;
    for (std::string_view who : c.seats) {
      s.push_back(&f.New());
      ASSERT_TRUE(f.b.Enter(*s.back()));
      ASSERT_TRUE(f.b.Seat(*s.back(), RankOf(who), who));
    }
    ASSERT_TRUE(f.cut.empty());
    Share& claimant = f.New();
    ASSERT_TRUE(f.b.Enter(claimant));  // the heads' room
    ASSERT_TRUE(f.b.Seat(claimant, RankOf(c.claim), c.claim));
    EXPECT_EQ(Indices(f.cut, s), std::vector<int>{c.gives});
  }
}

// A seat whose handler runs gives no place, whatever happens to its
// connection meanwhile; once its handler ends it may.
TEST(Places, ASeatWhoseHandlerRunsGivesNoneWhateverItsConnectionDoes) {
  const struct {
    const char* name;
    void (*act)(Budget& b, Share& s);
  } cases[] = {
      {"its sender makes progress", [](Budget& b, Share& s) { b.Progress(s); }},
      {"its client reads its answer",
       [](Budget& b, Share& s) {
         EXPECT_TRUE(b.Answer(s, 1000, 0, false, 1));
         EXPECT_TRUE(b.Answer(s, 0, 1000, true, 2));
       }},
      {"its next head names its caller", [](Budget& b, Share& s) { EXPECT_TRUE(b.Seat(s, Budget::kAnonymous, "")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.b.SetPlaces(8, 0, 16);  // seven seats
    std::vector<Share*> s;
    for (int i = 0; i < 7; ++i) {
      s.push_back(&f.New());
      ASSERT_TRUE(f.b.Enter(*s.back()));
      ASSERT_TRUE(f.b.Seat(*s.back(), Budget::kAnonymous, ""));
      f.b.InUse(*s.back(), true);
    }
    c.act(f.b, *s[0]);
    Share& late = f.New();
    ASSERT_TRUE(f.b.Enter(late));
    EXPECT_FALSE(f.b.Seat(late, Budget::kAnonymous, "")) << "a seat was given";
    EXPECT_EQ(Indices(f.cut, s), std::vector<int>{});
    // Its handler over, it is the one that may give.
    f.b.InUse(*s[0], false);
    Share& next = f.New();
    f.b.Leave(late);
    ASSERT_TRUE(f.b.Enter(next));
    EXPECT_TRUE(f.b.Seat(next, Budget::kAnonymous, ""));
    EXPECT_EQ(Indices(f.cut, s), std::vector<int>{0});
  }
}

// A file answer takes a descriptor while the connections, the heads' room
// (or the heads past it), those closing after they gave their place and
// the file answers leave one below the bound, up to that bound exactly.
TEST(Places, AFileAnswerTakesADescriptorUpToTheBoundExactly) {
  const struct {
    const char* name;
    int heads, seated;
    bool giving;  // one more gave its seat and is closing still
    int files;    // that fit
  } cases[] = {
      {"nothing open: all but the heads' room", 0, 0, false, 7},
      {"six seats and the heads' room", 0, 6, false, 1},
      {"heads past their room beside the seats", 3, 4, false, 1},
      {"heads past their room alone", 5, 0, false, 3},
      {"heads past their room beside the seats and one place given", 3, 4, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.b.SetPlaces(8, 8, 16);  // one head's room
    if (c.giving) {
      // The seven seats full, a head seated: the quietest gives its seat,
      // and its descriptor stays open till it is closed. Then as many seats
      // as the row's.
      std::vector<Share*> seats;
      for (int i = 0; i < 8; ++i) {
        seats.push_back(&f.New());
        ASSERT_TRUE(f.b.Enter(*seats.back()));
        ASSERT_TRUE(f.b.Seat(*seats.back(), Budget::kAnonymous, ""));
      }
      ASSERT_EQ(Indices(f.cut, seats), std::vector<int>{0});
      for (int i = 1; i < 8 - c.seated; ++i) f.b.Leave(*seats[i]);
      ASSERT_EQ(f.b.Get().giving, 1u);
      ASSERT_EQ(f.b.Get().seated, static_cast<std::size_t>(c.seated));
    }
    const int seatsLeft = c.giving ? 0 : c.seated;
    for (int i = 0; i < seatsLeft + c.heads; ++i) {
      Share& s = f.New();
      ASSERT_TRUE(f.b.Enter(s));
      if (i < seatsLeft) {
        ASSERT_TRUE(f.b.Seat(s, Budget::kAnonymous, ""));
      }
    }
    int took = 0;
    while (took <= 8 && f.b.TakeFile()) ++took;
    EXPECT_EQ(took, c.files);
    EXPECT_EQ(f.b.Get().files, static_cast<std::size_t>(took));
    for (int i = 0; i < took; ++i) f.b.GiveFile();
    EXPECT_EQ(f.cut.size(), c.giving ? 1u : 0u);
  }
}

}  // namespace
}  // namespace zelc::http::internal
