#include "kaltolib/zyvo25/progress/progress.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kalto::progress {
namespace {

using zelc::Context;

constexpr size_t kChunk = 64;
constexpr int kChunks = 50;

// Reads kChunk bytes a call from a source of kChunks chunks.
ReadFunc Source() {
  auto left = std::make_shared<int>(kChunks);
  return [left](char* buf, size_t n) -> zelc::Result<size_t> {
    if (*left == 0) return size_t{0};
    --*left;
    size_t k = std::min(n, kChunk);
    std::memset(buf, 'x', k);
    return k;
  };
}

// What the sink's reader saw: the positions of the reports, the last
// report's error, whether the queue was closed.
struct Seen {
  std::vector<int64_t> positions;
  std::optional<zelc::Error> lastErr;
  bool closed = false;
};

// Calls its function when the scope ends, however it ends.
struct AtExit {
  std::function<void()> f;
  ~AtExit() { f(); }
};

enum class SinkKind { kNone, kRead, kClosedEarly };

struct Case {
  std::string name;
  SinkKind sink;
  bool done;  // Done called before the reader goes
  std::optional<zelc::Error> err;
};

class ReaderCases : public testing::TestWithParam<Case> {};

// The transfer reads on the test's thread, the relay forwards on its own and
// a third thread reads the sink, as an upload and its task's progress do.
TEST_P(ReaderCases, DeliversReportsInOrderAndEndsItsRelay) {
  const Case& c = GetParam();
  auto q = std::make_shared<Queue>(1);
  if (c.sink == SinkKind::kClosedEarly) q->Close();
  SinkFunc sink([q] { return q; });
  auto [readerCtx, stopReading] = zelc::WithCancel(Context::Background());
  Seen seen;
  // One report a read (the zero-byte read that ends the transfer too), and
  // Done's.
  const size_t want = kChunks + 1 + (c.done ? 1 : 0);
  std::jthread consumer([&, ctx = readerCtx] {
    if (c.sink != SinkKind::kRead) return;
    // Without Done the queue stays open: the reader stops at the last one.
    while (c.done || seen.positions.size() < want) {
      auto v = q->Receive(ctx);
      if (!v) {
        seen.closed = v.error().Is(zelc::ErrClosed);
        return;
      }
      auto* rr = dynamic_cast<const ReaderReport*>(v->get());
      if (rr != nullptr) seen.positions.push_back(rr->Position());
      seen.lastErr = (*v)->Error();
    }
  });
  AtExit stop{stopReading};  // before the consumer's join, on a failed check
  {
    auto r = NewReader(Context::Background(), c.sink == SinkKind::kNone ? nullptr : &sink, Source(),
                       kChunks * static_cast<int64_t>(kChunk));
    char buf[256];
    int reads = 0;
    while (true) {
      auto n = r->Read(buf, sizeof buf);
      ASSERT_TRUE(n.has_value());
      if (*n == 0) break;
      ++reads;
      (void)r->BytesPerSecond();  // while the relay updates it
    }
    EXPECT_EQ(reads, kChunks);
    EXPECT_EQ(r->Position(), kChunks * static_cast<int64_t>(kChunk));
    if (c.done) r->Done(c.err);
  }
  consumer.join();
  if (c.sink != SinkKind::kRead) return;
  ASSERT_EQ(seen.positions.size(), want);
  for (size_t i = 1; i < seen.positions.size(); ++i) EXPECT_LE(seen.positions[i - 1], seen.positions[i]);
  EXPECT_EQ(seen.closed, c.done);
  if (c.done) EXPECT_EQ(seen.lastErr.has_value(), c.err.has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Progress, ReaderCases,
    testing::Values(Case{"ReadSinkDone", SinkKind::kRead, true, std::nullopt},
                    Case{"ReadSinkFailed", SinkKind::kRead, true, zelc::Error("upload failed")},
                    Case{"ReadSinkNoDone", SinkKind::kRead, false, std::nullopt},
                    Case{"NoSink", SinkKind::kNone, true, std::nullopt},
                    Case{"SinkClosedEarly", SinkKind::kClosedEarly, true, std::nullopt},
                    Case{"SinkClosedEarlyNoDone", SinkKind::kClosedEarly, false, std::nullopt}),
    [](const testing::TestParamInfo<Case>& i) { return i.param.name; });

// A sink nobody reads holds the relay; the transfer's context ending lets the
// reads and the reader's end go on.
TEST(Progress, EndedContextReleasesAReaderWhoseSinkIsNotRead) {
  auto q = std::make_shared<Queue>(1);
  SinkFunc sink([q] { return q; });
  auto [ctx, cancel] = zelc::WithCancel(Context::Background());
  std::jthread canceller;
  {
    auto r = NewReader(ctx, &sink, Source(), kChunks * static_cast<int64_t>(kChunk));
    AtExit release{cancel};  // the reader's end waits for its relay
    char buf[kChunk];
    // Fills the sink, the relay and the reader's queue.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(r->Read(buf, sizeof buf).has_value());
    canceller = std::jthread([cancel = cancel] { cancel(); });
    while (true) {
      auto n = r->Read(buf, sizeof buf);
      ASSERT_TRUE(n.has_value());
      if (*n == 0) break;
    }
    r->Done(std::nullopt);
  }
  EXPECT_FALSE(q->Closed());
}

}  // namespace
}  // namespace kalto::progress
