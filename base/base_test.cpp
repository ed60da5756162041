#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/gotext.h"
#include "base/shared_slot.h"

namespace zelc {
namespace {

using namespace std::chrono_literals;

constexpr ErrorKind kTestKind{"test kind"};
struct ApiKind {
  int code;
};

TEST(Error, KindAndPayloadAreFoundThroughWrapping) {
  Error base = Error(kTestKind).WithPayload(ApiKind{7});
  Error outer = Error::Wrap(Error::Wrap(base, "middle"), "outer");
  EXPECT_EQ(outer.Text(), "outer: middle: test kind");
  EXPECT_TRUE(outer.Is(kTestKind));
  EXPECT_FALSE(outer.Is(ErrNotExist));
  ASSERT_NE(outer.Payload<ApiKind>(), nullptr);
  EXPECT_EQ(outer.Payload<ApiKind>()->code, 7);
  EXPECT_EQ(outer.Payload<int>(), nullptr);
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Text(), "middle: test kind");
}

TEST(Error, ErrnoKinds) {
  Error e = Error::Wrap(Error::FromErrno("open", "/x", ENOENT), "reading");
  EXPECT_EQ(e.Text(), "reading: open /x: No such file or directory");
  EXPECT_TRUE(e.Is(ErrNotExist));
  EXPECT_EQ(e.Errno(), ENOENT);
  EXPECT_TRUE(Error::FromErrno("mkdir", "", EEXIST).Is(ErrExist));
  EXPECT_TRUE(Error::FromErrno("chown", "/y", EPERM).Is(ErrPermission));
}

Result<int> Half(int v) {
  if (v % 2) return Fail("odd");
  return v / 2;
}

TEST(Result, ValueAndError) {
  auto a = Half(4);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, 2);
  auto b = Half(3);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Text(), "odd");
}

constexpr ContextKey<std::string> kKeyA{"a"};
constexpr ContextKey<std::string> kKeyB{"b"};

TEST(Context, ValuesAreScopedToTheChain) {
  Context root = Context::Background();
  Context a = WithValue(root, kKeyA, std::string("1"));
  Context ab = WithValue(a, kKeyB, std::string("2"));
  Context a2 = WithValue(ab, kKeyA, std::string("3"));
  EXPECT_EQ(root.Value(kKeyA), nullptr);
  EXPECT_EQ(*a.Value(kKeyA), "1");
  EXPECT_EQ(a.Value(kKeyB), nullptr);
  EXPECT_EQ(*ab.Value(kKeyA), "1");
  EXPECT_EQ(*a2.Value(kKeyA), "3");
  EXPECT_EQ(*a2.Value(kKeyB), "2");
}

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(WithValue(parent, kKeyA, std::string("x")));
  auto [grand, cancelGrand] = WithCancel(child);
  cancelChild();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grand.Done());
  EXPECT_TRUE(grand.Err()->Is(ErrCanceled));
  auto [other, cancelOther] = WithCancel(parent);
  cancelParent();
  EXPECT_TRUE(other.Done());
  (void)cancelGrand;
  (void)cancelOther;
}

TEST(Context, DeadlineIsTheEarliestOfTheChain) {
  auto [outer, c1] = WithTimeout(Context::Background(), 50ms);
  auto [inner, c2] = WithTimeout(outer, 10s);
  EXPECT_EQ(inner.Deadline(), outer.Deadline());
  auto start = Clock::now();
  auto err = inner.Sleep(10s);
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(ErrDeadlineExceeded));
  c1();
  c2();
}

TEST(Context, BlockingWaitWakesOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto err = ctx.Sleep(30s);
  t.join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(ErrCanceled));
}

TEST(Context, WithoutCancelKeepsValuesButNotCancellationOrDeadline) {
  auto [timed, cancelTimed] = WithTimeout(WithValue(Context::Background(), kKeyA, std::string("op")), 1h);
  auto [parent, cancelParent] = WithCancel(timed);
  cancelParent();
  ASSERT_TRUE(parent.Done());

  Context detached = WithoutCancel(parent);
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Err());
  EXPECT_FALSE(detached.Deadline());
  EXPECT_FALSE(detached.StopToken().stop_possible());
  ASSERT_NE(detached.Value(kKeyA), nullptr);
  EXPECT_EQ(*detached.Value(kKeyA), "op");

  // Its own children can still be cancelled, and only they.
  auto [child, cancelChild] = WithCancel(WithValue(detached, kKeyB, std::string("x")));
  cancelTimed();
  EXPECT_FALSE(child.Done());
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_EQ(*child.Value(kKeyA), "op");
}

TEST(Channel, CapacityTrySendAndClose) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  ch.Close();
  EXPECT_FALSE(ch.TrySend(4));
  EXPECT_TRUE(ch.Send(Context::Background(), 5).error().Is(ErrClosed));
  EXPECT_EQ(*ch.Receive(Context::Background()), 1);
  EXPECT_EQ(*ch.Receive(Context::Background()), 2);
  auto r = ch.Receive(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrClosed));
}

TEST(Channel, BlockingSendAndReceiveHonourTheContext) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.Send(Context::Background(), 1));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  auto s = ch.Send(ctx, 2);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrDeadlineExceeded));
  cancel();

  std::thread reader([&] {
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(*ch.Receive(Context::Background()), 1);
  });
  EXPECT_TRUE(ch.Send(Context::Background(), 3));  // waits for room
  reader.join();
  EXPECT_EQ(*ch.Receive(Context::Background()), 3);

  auto [ctx2, cancel2] = WithCancel(Context::Background());
  std::thread canceller([c = cancel2] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto r = ch.Receive(ctx2);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled));
}

TEST(Channel, SelectTakesTheFirstReadyChannel) {
  Channel<int> a(1);
  Channel<std::string> b(1);
  std::optional<int> gotA;
  std::optional<std::string> gotB;
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(b.TrySend("hello"));
  });
  auto which = Select(Context::Background(), OnReceive(a, [&](std::optional<int> v) { gotA = v; }),
                      OnReceive(b, [&](std::optional<std::string> v) { gotB = v; }));
  t.join();
  ASSERT_TRUE(which);
  EXPECT_EQ(*which, 1u);
  EXPECT_EQ(gotB, "hello");
  EXPECT_FALSE(gotA);

  a.Close();
  bool closedSeen = false;
  which = Select(Context::Background(), OnReceive(a, [&](std::optional<int> v) { closedSeen = !v; }));
  ASSERT_TRUE(which);
  EXPECT_TRUE(closedSeen);

  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  which = Select(ctx, OnReceive(b, [](std::optional<std::string>) {}));
  EXPECT_FALSE(which);
  cancel();
}

// A value loaded, then replaced by another thread: the loaded object stays
// whole while its holder keeps it, and the slot gives the new one. The
// threads signal each other with relaxed atomics only, so that what orders
// the load before the store is the slot's own doing (which the
// ThreadSanitizer build checks).
TEST(SharedSlot, ALoadIsOrderedBeforeTheNextStore) {
  SharedSlot<const std::string> slot;
  EXPECT_EQ(slot.Load(), nullptr);
  slot.Store(std::make_shared<const std::string>("first"));
  std::atomic<bool> loaded{false};
  std::string seen;
  std::jthread reader([&] {
    std::shared_ptr<const std::string> held = slot.Load();
    seen = *held;
    loaded.store(true, std::memory_order_relaxed);
    while (loaded.load(std::memory_order_relaxed)) std::this_thread::yield();
    seen += "," + *held;  // still the first: the store did not free it
  });
  while (!loaded.load(std::memory_order_relaxed)) std::this_thread::yield();
  slot.Store(std::make_shared<const std::string>("second"));
  loaded.store(false, std::memory_order_relaxed);
  reader.join();
  EXPECT_EQ(seen, "first,first");
  EXPECT_EQ(*slot.Load(), "second");
}

TEST(GoText, Durations) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},         {1ns, "1ns"},          {1500ns, "1.5µs"},   {90ms, "90ms"},
      {1s, "1s"},          {90s, "1m30s"},        {5400s, "1h30m0s"},  {1500ms, "1.5s"},
      {3600s, "1h0m0s"},   {-2s, "-2s"},          {24h, "24h0m0s"},    {61s + 500ms, "1m1.5s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.text);
    auto back = ParseDuration(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.d) << c.text;
  }
  EXPECT_EQ(*ParseDuration("1h30m"), 5400s);
  EXPECT_EQ(*ParseDuration("1.5h"), 5400s);
  EXPECT_EQ(*ParseDuration("0"), 0s);
  for (const char* bad : {"", "90", "1x", "s", "1h30", ".s", "--1s"}) {
    EXPECT_FALSE(ParseDuration(bad)) << bad;
  }
  EXPECT_EQ(FormatList({"a", "b", "c"}), "[a b c]");
  EXPECT_EQ(FormatList({}), "[]");
}

}  // namespace
}  // namespace zelc
