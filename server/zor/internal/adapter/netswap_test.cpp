#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "server/component/coordination/wait.h"
#include "server/zor/internal/adapter/adapter_testing.h"

namespace zelc::zor::internal::adapter {
namespace {

using namespace std::chrono_literals;
namespace engine = workflow::engine;
using ::testing::ElementsAre;

class NetSwapTest : public testing::StepTest {
 protected:
  std::shared_ptr<netSwapAdapter> Swap(std::chrono::nanoseconds limit) {
    auto s = std::make_shared<netSwapAdapter>();
    s->wait = component::coordination::NewWait("NetConfig Swap", limit);
    return s;
  }
  // An activity standing for the peer request of a callback.
  static process::ObjectPtr Peer(std::function<process::ExecResult(const Context&)> f) {
    return process::Activity(std::move(f), "peer");
  }
};

TEST_F(NetSwapTest, AcknowledgedOnlyWhileThisSideCompletes) {
  auto swap = Swap(1s);
  // Never started (a restarted service): no acknowledgement, and Complete
  // gives up at once.
  EXPECT_EQ(Run(swap->WaitAck()).Outcome, "no");
  auto never = Run(swap->Complete(nullptr));
  ASSERT_TRUE(never.Err);
  EXPECT_EQ(never.Err->Text(), "timeout");

  auto start = swap->Start(nullptr);
  EXPECT_EQ(start->Name, "netSwap.Start(nil)");
  Set(cfg::NetSwapComplete, std::string("yes"));
  ASSERT_FALSE(Run(start).Err);
  EXPECT_EQ(Get(cfg::NetSwapComplete), "no");
  // Before Complete: "nack", read as "no".
  auto early = Run(swap->WaitAck());
  EXPECT_EQ(early.Outcome, "no");
  EXPECT_FALSE(early.Err);

  // The callback tells when Complete has marked its side ready.
  std::promise<void> ready;
  std::atomic<bool> told{false};
  auto probe = Peer([&](const Context& c) {
    if (!told.exchange(true)) ready.set_value();
    c.Sleep(5ms);
    return process::ExecResult{};
  });
  auto completing = std::async(std::launch::async, [&] { return Run(swap->Complete(probe)); });
  ASSERT_EQ(ready.get_future().wait_for(engine::testing::kEventTimeout), std::future_status::ready);
  auto during = Run(swap->WaitAck());
  EXPECT_EQ(during.Outcome, "yes");
  EXPECT_EQ(Get(cfg::NetSwapComplete), "yes");
  auto done = completing.get();
  EXPECT_FALSE(done.Err) << done.Err->Text();
  // Acknowledged once only.
  EXPECT_EQ(Run(swap->WaitAck()).Outcome, "no");
  EXPECT_EQ(Get(cfg::NetSwapComplete), "no");
}

TEST_F(NetSwapTest, CompleteTimesOutWhileThePeerReadsNo) {
  auto swap = Swap(1s);
  ASSERT_FALSE(Run(swap->Start(nullptr)).Err);
  std::atomic<int> asked{0};
  auto peer = Peer([&](const Context&) {
    ++asked;
    return process::ExecResult{};  // leaves netSwap.Complete at "no"
  });
  auto step = swap->Complete(peer);
  EXPECT_EQ(step->Name, "netSwap.Complete(peer)");
  auto t0 = std::chrono::steady_clock::now();
  auto r = Run(step);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Text(), "timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_GT(asked.load(), 0);
  // The timed-out wait acknowledges nothing afterwards.
  EXPECT_EQ(Run(swap->WaitAck()).Outcome, "no");
}

TEST_F(NetSwapTest, PeerFailingAtFirstThenReadingYes) {
  auto swap = Swap(60s);
  ASSERT_FALSE(Run(swap->Start(nullptr)).Err);
  std::atomic<int> calls{0};
  auto peer = Peer([&](const Context& c) -> process::ExecResult {
    if (++calls < 3) return {"", Error("peer unreachable")};
    EXPECT_TRUE(cfg::NetSwapComplete.Store(c, std::string("yes")));
    return {};
  });
  auto r = Run(swap->Complete(peer));
  EXPECT_FALSE(r.Err) << r.Err->Text();
  EXPECT_EQ(calls.load(), 3);
}

TEST_F(NetSwapTest, StartRunsItsRequestFirstAndFailedCarriesTheMessages) {
  auto swap = Swap(1s);
  auto refused = Peer([](const Context&) { return process::ExecResult{"", Error("connection refused")}; });
  auto r = Run(swap->Start(refused));
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Text(), "connection refused");
  EXPECT_EQ(Get(cfg::NetSwapComplete), "no");
  EXPECT_EQ(Run(swap->Complete(nullptr)).Err->Text(), "timeout");  // not started

  auto failed = Run(swap->Failed({"korvane.a", "korvane.b"}));
  EXPECT_EQ(swap->Failed({})->Name, "netSwap.Failed");
  EXPECT_THAT(testing::IDs(failed.Err), ElementsAre("korvane.a", "korvane.b"));
  auto none = Run(swap->Failed({}));
  ASSERT_TRUE(none.Err);
  EXPECT_TRUE(testing::IDs(none.Err).empty());
}

}  // namespace
}  // namespace zelc::zor::internal::adapter
