#include "server/tracing/tracing.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "tests/testutil/testutil.h"

namespace zelc::tracing {
namespace {

// The agent: a UDP socket on loopback.
class Agent {
 public:
  Agent() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Agent() { ::close(fd); }
  // One packet, or empty after the wait.
  std::string Receive(int ms = 1000) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return "";
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, n) : "";
  }
  int fd, port;
};

class TracingTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    std::filesystem::create_directories(Real("/storage/lifecycle/zelc"));
    ResetTracerForTest();
  }
  void TearDown() override {
    ResetTracerForTest();
    SetTracingForTest(false, 6831);
    RootedTest::TearDown();
  }
  Context ctx;
  Agent agent;
};

TEST_F(TracingTest, OffSendsNothingAndWritesNothing) {
  SetTracingForTest(false, agent.port);
  auto p = NewTracer(ctx);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, nullptr);
  auto span = CreateSpan(ctx, nullptr, "Precheck");
  span->Finish();
  EXPECT_FALSE(span->Context().IsValid());
  EXPECT_EQ(agent.Receive(200), "");
  EXPECT_FALSE(std::filesystem::exists(SpanContextPath()));
}

TEST_F(TracingTest, SpansOfOneUpgradeShareThePersistedTrace) {
  SetTracingForTest(true, agent.port);
  auto p = NewTracer(ctx);
  ASSERT_TRUE(p && *p);
  auto root = CreateSpan(ctx, nullptr, "Initialize");
  root->Finish();
  std::string packet = agent.Receive();
  ASSERT_FALSE(packet.empty());
  EXPECT_EQ(static_cast<unsigned char>(packet[0]), 0x82);
  EXPECT_EQ(static_cast<unsigned char>(packet[1]), 0x81);
  EXPECT_NE(packet.find("emitBatch"), std::string::npos);
  EXPECT_NE(packet.find("zelc"), std::string::npos);
  EXPECT_NE(packet.find("Initialize"), std::string::npos);
  std::string persisted = testutil::ReadFile(SpanContextPath());
  EXPECT_EQ(ContextFromString(persisted.substr(0, persisted.size() - 1)).spanId, root->Context().spanId);

  // The next span without a parent joins the persisted trace.
  auto next = CreateSpan(ctx, nullptr, "Precheck");
  EXPECT_EQ(next->Context().traceIdLow, root->Context().traceIdLow);
  EXPECT_EQ(next->Context().parentId, root->Context().spanId);
  auto child = CreateSpan(ctx, next.get(), "step");
  EXPECT_EQ(child->Context().parentId, next->Context().spanId);

  // An unparsable file: a fresh trace, and the file stays as it is.
  testutil::WriteFile(SpanContextPath(), "garbage\n");
  auto fresh = CreateSpan(ctx, nullptr, "Stage");
  EXPECT_NE(fresh->Context().traceIdLow, root->Context().traceIdLow);
  EXPECT_EQ(testutil::ReadFile(SpanContextPath()), "garbage\n");
  ClearSpanContext(ctx);
  EXPECT_FALSE(std::filesystem::exists(SpanContextPath()));
}

// Tags and log entries reach the recorder with the span; a later tag of
// the same key replaces the earlier one, and nothing changes a finished span.
TEST_F(TracingTest, SpansCarryTagsAndLogEntries) {
  auto recorder = RecordSpansForTest();
  auto span = CreateSpan(ctx, nullptr, "Precheck");
  span->SetTag("debug", true);
  span->SetTag("error.type", std::string("first"));
  span->SetTag("error.type", std::string("boom"));
  span->SetTag("attempts", int64_t{3});
  span->LogKV("error.what", std::string("disk on fire"));
  span->Finish();
  span->SetTag("late", true);
  span->LogKV("late", std::string("x"));
  span->Finish();
  auto done = recorder->Finished();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].operationName, "Precheck");
  EXPECT_EQ(done[0].tags,
            (std::vector<Tag>{{"debug", true}, {"error.type", std::string("boom")}, {"attempts", int64_t{3}}}));
  ASSERT_EQ(done[0].logs.size(), 1u);
  EXPECT_EQ(done[0].logs[0].fields, (std::vector<Tag>{{"error.what", std::string("disk on fire")}}));
  EXPECT_GE(done[0].logs[0].timestampMicros, done[0].startMicros);
  EXPECT_EQ(done[0].TagOf("late"), nullptr);
}

TEST(SpanContextText, RoundTrip) {
  SpanContext c{0, 0xabc, 0x12, 0x34, 1};
  EXPECT_EQ(c.String(), "abc:12:34:1");
  SpanContext back = ContextFromString(c.String());
  EXPECT_EQ(back.traceIdLow, 0xabcu);
  EXPECT_EQ(back.parentId, 0x34u);
  SpanContext wide{0x1, 0x2, 0x3, 0, 1};
  EXPECT_EQ(ContextFromString(wide.String()).traceIdHigh, 1u);
  for (const char* bad : {"", "1:2:3", "x:1:0:1", "0:0:0:0", "1:2:3:4:5"}) EXPECT_FALSE(ContextFromString(bad).IsValid()) << bad;
}

TEST(EmitBatch, CompactEncoding) {
  SpanRecord s{{0, 1, 2, 0, 1}, "op", 10, 5};
  std::string b = EncodeEmitBatch("svc", {s}, 1);
  // header, seq 1, "emitBatch", field 1 struct, field 1 struct, field 1 string "svc"
  std::string want = std::string("\x82\x81\x01\x09") + "emitBatch" + "\x1c\x1c\x18\x03" + "svc" + std::string(1, '\0');
  EXPECT_EQ(b.substr(0, want.size()), want);
  // list of one struct, then trace id low 1 (zigzag 2)
  EXPECT_EQ(b.substr(want.size(), 4), std::string("\x19\x1c\x16\x02", 4));
}

// The tags (field 10) and log entries (field 11) in the agent's form: a
// flag in the field header, a text as type 0 with its value.
TEST(EmitBatch, TagsAndLogEntries) {
  SpanRecord s{{0, 1, 2, 0, 1}, "op", 10, 5};
  const std::string bare = EncodeEmitBatch("svc", {s}, 1);
  s.tags = {{"debug", true}, {"error.type", std::string("boom")}};
  s.logs = {{7, {{"error.what", std::string("why")}}}};
  const std::string b = EncodeEmitBatch("svc", {s}, 1);
  // The bare span up to its end, then the two lists, the span's and the
  // batch's and arguments' ends.
  const std::string head = bare.substr(0, bare.size() - 3);
  ASSERT_EQ(b.substr(0, head.size()), head);
  const std::string tags = std::string("\x19\x2c") +                           // field 10: list of 2 structs
                           "\x18\x05" "debug" "\x15\x04" "\x31" + std::string(1, '\0') +  // BOOL, true
                           "\x18\x0a" "error.type" "\x15" + std::string(1, '\0') + "\x18\x04" "boom" +
                           std::string(1, '\0');
  const std::string logs = std::string("\x19\x1c") + "\x16\x0e" + "\x19\x1c" + "\x18\x0a" "error.what" "\x15" +
                           std::string(1, '\0') + "\x18\x03" "why" + std::string(2, '\0');
  EXPECT_EQ(b.substr(head.size()), tags + logs + std::string(3, '\0'));
}

}  // namespace
}  // namespace zelc::tracing
