// Whole heads held at the connection cap: each new request takes the seat
// of an idle connection, and that seat is free again before the request
// is served, whoever closes connections on the idle one's loop. So a
// churn of whole heads turns the cap over as fast as its requests are
// read, and a caller behind it (root's login, a signed-in call) waits for
// no other loop's thread to get a core.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/http.h"
#include "http/test_server.h"

namespace zelc::http {
namespace {

constexpr std::size_t kCap = 64;  // 62 seats, two heads' room
constexpr std::size_t kSeats = kCap - 2;

class HeadsHeld : public testing::ServedOnASocket {
 protected:
  void Start() {
    Limits limits;
    limits.maxConnections = kCap;
    // One loop and no thread to take it over: the given connection's loop
    // is the one serving the request that took its seat, so no other
    // thread holds the given one then, however slow the machine (a loop
    // handed over from a slow handler finds no thread to start, and the
    // handler's own thread takes it back).
    limits.maxThreads = 1;
    ServedOnASocket::Start(
        [this](ResponseWriter& w, const Request& r) {
          if (r.path == "/held") {
            const ServerStats st = server->Stats();
            std::lock_guard l(mu);
            seen.push_back({r.header.Get("X-Caller"), st.connections, st.seated, st.displaced});
          }
          w.Write("ok");
        },
        limits,
        [](Server& s) {
          s.SetKnownCaller([](const Request& r) {
            const std::string who = r.header.Get("X-Caller");
            if (who.empty()) return Caller{};
            return Caller{who == "root" ? Caller::kPrivileged : Caller::kSignedIn, who};
          });
        });
  }
  // What a held request's handler saw of the server.
  struct Seen {
    std::string caller;
    std::size_t connections, seated, displaced;
  };
  std::mutex mu;
  std::vector<Seen> seen;
};

std::string Get(const std::string& path, const std::string& caller) {
  return "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + (caller.empty() ? "" : "X-Caller: " + caller + "\r\n") + "\r\n";
}

// The seats held by idle anonymous connections, then whole heads one after
// another, each held open after its answer, and last root's: each takes an
// idle one's seat (or an earlier held one's), and its handler finds that
// one closed already. Nothing else connects meanwhile, so the connections
// open are the seats exactly.
TEST_F(HeadsHeld, TheSeatAWholeHeadTakesIsFreeBeforeItIsServed) {
  const struct {
    const char* name;
    const char* caller;  // of the held heads
  } cases[] = {{"anonymous heads", ""}, {"alice's heads", "alice"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    std::vector<std::unique_ptr<testing::Client>> fill;
    for (std::size_t i = 0; i < kSeats; ++i) {
      auto& f = fill.emplace_back(std::make_unique<testing::Client>(sock));
      ASSERT_TRUE(f->Send(Get("/idle", "")));
      ASSERT_NE(f->Answer().find("HTTP/1.1 200"), std::string::npos) << i;
    }
    constexpr int kHeld = 24;
    std::vector<std::unique_ptr<testing::Client>> held;
    for (int i = 0; i <= kHeld; ++i) {
      const std::string caller = i < kHeld ? c.caller : "root";
      auto& h = held.emplace_back(std::make_unique<testing::Client>(sock));
      ASSERT_TRUE(h->Send(Get("/held", caller)));
      ASSERT_NE(h->Answer().find("HTTP/1.1 200"), std::string::npos) << i;
    }
    {
      std::lock_guard l(mu);
      ASSERT_EQ(seen.size(), static_cast<std::size_t>(kHeld + 1));
      for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].caller, i < kHeld ? c.caller : "root");
        EXPECT_EQ(seen[i].seated, kSeats);
        EXPECT_EQ(seen[i].displaced, i + 1);
        // The one that gave its seat is gone, not closing still.
        EXPECT_EQ(seen[i].connections, kSeats) << "the seat's giver was left for its loop to close";
      }
      seen.clear();
    }
    held.clear();
    fill.clear();
    TearDown();
    server.reset();
  }
}

}  // namespace
}  // namespace zelc::http
