// The heap given back after a burst while small unfinished requests stay
// open beside it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http/server_impl.h"
#include "http/test_server.h"
#include "tests/testutil/wait_for.h"

// A namespace of its own: the module's tests share a unity unit.
namespace zelc::http::trim {
namespace {

using namespace std::chrono_literals;

TEST(BurstOver, WhenWhatIsHeldIsDownToAQuarterOfItsPeak) {
  constexpr std::size_t MB = 1u << 20;
  const struct {
    std::size_t held, peak;
    bool over;
  } cases[] = {
      {0, 0, true},
      {8 * MB, 8 * MB, true},          // under a quarter of a burst's bytes, whatever came
      {8 * MB + 1, 20 * MB, false},
      {19 * MB, 19 * MB, false},       // small requests alone: no burst to be over
      {19 * MB, 420 * MB, true},       // they stay open beside a burst that went
      {110 * MB, 420 * MB, false},     // most of the burst still held
      {105 * MB, 420 * MB, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::BurstOver(c.held, c.peak), c.over) << c.held << " of " << c.peak;
  }
}

class TrimBesideSmall : public testing::ServedOnASocket {};

// 160 unfinished small bodies hold some 10 MB (past a quarter of a burst's
// 32 MiB) while a 40 MiB body comes and goes: the heap is given back after
// it, with them still open.
TEST_F(TrimBesideSmall, TheHeapIsGivenBackAfterABurstWhileSmallRequestsStayOpen) {
  constexpr std::size_t kHolders = 160, kSmall = 65'535, kBurst = 40u << 20;
  Limits limits;
  limits.headerTimeout = 120s;
  limits.bodyTimeout = 120s;
  limits.requestTimeout = 240s;
  limits.maxBodyBytes = 64u << 20;
  Start([](ResponseWriter& w, const Request& r) { w.Write("got " + std::to_string(r.body.size())); }, limits);
  const std::string small = "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 65536\r\n\r\n" + std::string(kSmall, 's');
  std::vector<std::unique_ptr<testing::Client>> holders;
  for (std::size_t i = 0; i < kHolders; ++i) {
    holders.push_back(std::make_unique<testing::Client>(sock));
    ASSERT_TRUE(holders.back()->Send(small)) << i;
  }
  ASSERT_TRUE(testutil::WaitFor([&] { return Stats().bodyBytes >= kHolders * kSmall; })) << Stats().bodyBytes;
  ASSERT_EQ(Stats().heapTrims, 0u);
  testing::Client c(sock);
  ASSERT_TRUE(c.Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBurst) + "\r\n\r\n" +
                     std::string(kBurst, 'b')));
  ASSERT_NE(c.Answer().find("got " + std::to_string(kBurst)), std::string::npos);
  // The timer looks once a second at most while a burst is not over.
  EXPECT_TRUE(testutil::WaitFor([&] { return Stats().heapTrims > 0; }, 5s)) << Stats().bodyBytes;
  EXPECT_GE(Stats().bodyBytes, kHolders * kSmall) << "the small requests went";
}

}  // namespace
}  // namespace zelc::http::trim
