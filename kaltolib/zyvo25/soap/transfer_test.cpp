// Uploads to a server that stops reading the body: it answers early (a
// failed write on its side) or not at all, and keeps the connection open.
#include "kaltolib/zyvo25/soap/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tests/testutil/thread.h"

namespace kalto::soap {
namespace {

using namespace std::chrono_literals;

// Far past any bound the tests set: a test that reaches it fails instead
// of hanging.
constexpr auto kGiveUp = 60s;
// Larger than the socket buffers on both sides together.
constexpr int64_t kBody = int64_t{64} << 20;

// One connection: the head and `bodyBytes` of the body are read, then
// `answer` is written (none: silence), then nothing more is read until the
// test drains the connection or the server ends.
class StallingServer {
 public:
  StallingServer(std::string answer, size_t bodyBytes) : answer_(std::move(answer)), bodyBytes_(bodyBytes) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 16384;  // the accepted socket inherits it: the client's writes block soon
    ::setsockopt(listen_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ok_ = ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listen_, 4) == 0 &&
          ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) == 0 && ::pipe2(release_, O_CLOEXEC) == 0;
    port_ = ntohs(a.sin_port);
    if (ok_) t_ = zelc::testutil::Thread([this] { Serve(); }, [this] { Release(); });
  }
  ~StallingServer() {
    t_ = zelc::testutil::Thread();  // released and joined
    if (conn_ >= 0) ::close(conn_);
    ::close(listen_);
    ::close(release_[0]);
    ::close(release_[1]);
  }
  bool ok() const { return ok_; }
  std::string Url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }

  // Whether the server got as far as it reads (and answered).
  bool WaitStopped() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kGiveUp, [&] { return stopped_; });
  }
  const std::string& Head() const { return head_; }  // after WaitStopped

  // Reads what is left of the connection: true when the client closed it
  // (end of stream or reset), false when it is still open after the bound.
  bool ClientClosed() {
    if (!WaitStopped()) return false;
    auto until = std::chrono::steady_clock::now() + kGiveUp;
    char buf[65536];
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{conn_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      ssize_t n = ::read(conn_, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    }
    return false;
  }

 private:
  void Release() {
    char c = 0;
    [[maybe_unused]] ssize_t w = ::write(release_[1], &c, 1);
  }
  // Waits for fd or the release; false on the release.
  bool Readable(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {release_[0], POLLIN, 0}};
    while (::poll(p, 2, -1) < 0 && errno == EINTR) {
    }
    return (p[1].revents & POLLIN) == 0;
  }
  void Serve() {
    if (!Readable(listen_)) return;
    int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string got;
    size_t bodyStart = std::string::npos;
    char buf[4096];
    while (bodyStart == std::string::npos || got.size() - bodyStart < bodyBytes_) {
      if (!Readable(c)) break;
      size_t want = sizeof buf;
      if (bodyStart != std::string::npos) want = std::min(want, bodyBytes_ - (got.size() - bodyStart));
      ssize_t n = ::read(c, buf, want);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      if (bodyStart == std::string::npos) {
        if (size_t e = got.find("\r\n\r\n"); e != std::string::npos) bodyStart = e + 4;
      }
    }
    if (!answer_.empty()) {
      [[maybe_unused]] ssize_t w = ::write(c, answer_.data(), answer_.size());
    }
    {
      std::lock_guard l(mu_);
      conn_ = c;
      head_ = got.substr(0, bodyStart == std::string::npos ? got.size() : bodyStart);
      stopped_ = true;
    }
    cv_.notify_all();
    Readable(release_[0]);
  }

  std::string answer_;
  size_t bodyBytes_;
  int listen_ = -1;
  int release_[2] = {-1, -1};
  int port_ = 0;
  bool ok_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  int conn_ = -1;
  std::string head_;
  zelc::testutil::Thread t_;
};

// A body of `size` bytes made as it is read.
progress::ReadFunc Generated(int64_t size) {
  auto left = std::make_shared<int64_t>(size);
  return [left](char* b, size_t n) -> zelc::Result<size_t> {
    size_t k = static_cast<size_t>(std::min<int64_t>(*left, static_cast<int64_t>(n)));
    std::memset(b, 'd', k);
    *left -= static_cast<int64_t>(k);
    return k;
  };
}

// A request on its own thread, waited for with a bound and cancelled on
// every way out of the test.
class Running {
 public:
  explicit Running(std::function<zelc::Status(const zelc::Context&)> run) {
    auto [ctx, cancel] = zelc::WithCancel(zelc::Context::Background());
    cancel_ = cancel;
    t_ = zelc::testutil::Thread(
        [this, run = std::move(run), ctx = ctx] {
          auto st = run(ctx);
          std::lock_guard l(mu_);
          result_ = std::move(st);
          cv_.notify_all();
        },
        cancel_);
  }
  Running(ClientPtr c, URLParts u, UploadParams p)
      : Running([c, u, p](const zelc::Context& ctx) { return c->Upload(ctx, Generated(p.ContentLength), u, p); }) {}
  void Cancel() { cancel_(); }
  // The outcome, or none when it still runs after the bound.
  std::optional<zelc::Status> Wait(std::chrono::steady_clock::duration bound = kGiveUp) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, bound, [&] { return result_.has_value(); })) return std::nullopt;
    return result_;
  }

 private:
  zelc::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<zelc::Status> result_;
  zelc::testutil::Thread t_;  // last: cancelled and joined first
};

UploadParams Disk() {
  UploadParams p;
  p.ContentLength = kBody;
  return p;
}

TEST(UploadStallTest, AnAnswerBeforeTheBodyEndsTheUpload) {
  struct Case {
    const char* name;
    std::string answer;
  } cases[] = {
      {"keep-alive", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 9\r\n\r\ndisk full"},
      {"close", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 9\r\nConnection: close\r\n\r\ndisk full"},
      {"no length", "HTTP/1.1 507 Insufficient Storage\r\nConnection: close\r\n\r\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    StallingServer srv(tc.answer, 1 << 20);
    ASSERT_TRUE(srv.ok());
    auto c = *NewClient(srv.Url("/sdk"), false);
    Running up(c, *ParseURLParts(srv.Url("/nuvk/52/disk-0.kvd")), Disk());
    auto st = up.Wait();
    ASSERT_TRUE(st) << "the upload still runs " << kGiveUp.count() << " s after the server answered";
    ASSERT_FALSE(*st);
    std::string status = tc.answer.substr(9, tc.answer.find('\r') - 9);
    EXPECT_EQ(st->error().Text(), status);
    auto se = st->error().Payload<StatusError>();
    ASSERT_TRUE(se);
    EXPECT_EQ(se->Code, std::stoi(status));
    EXPECT_EQ(se->Status, status);
    // The connection is dropped, not kept for the next request.
    EXPECT_TRUE(srv.ClientClosed());
  }
}

// The bound runs on the transport's clock when it is handed one. That
// clock stands still while the server reads its part of the body and then
// moves a minute at each look: two looks without a byte taken pass the
// default two minutes, which the steady clock would not reach before the
// test gives up.
TEST(UploadStallTest, AWriteWithoutProgressFailsAtTheStallBound) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> bound;  // none: the transport's default
    bool ownClock;                                    // else the steady clock
    std::chrono::milliseconds waited;                 // at least, on the bound's clock
    const char* text;
  } cases[] = {
      {"a bound of its own", 1s, false, 1s, "1s"},
      {"the default bound on the transport's clock", std::nullopt, true, std::chrono::seconds(120), "2m0s"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    StallingServer srv("", 1 << 20);
    ASSERT_TRUE(srv.ok());
    auto c = *NewClient(srv.Url("/sdk"), false);
    if (tc.bound) c->HttpTransport().SendStallTimeout = *tc.bound;
    auto ticks = std::make_shared<std::atomic<std::chrono::nanoseconds::rep>>(0);
    auto moving = std::make_shared<std::atomic<bool>>(false);
    if (tc.ownClock) {
      c->HttpTransport().StallClock = [ticks, moving] {
        constexpr auto kStep = std::chrono::nanoseconds(1min).count();
        auto t = moving->load() ? ticks->fetch_add(kStep) + kStep : ticks->load();
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(t));
      };
    }
    auto now = [&] {
      return tc.ownClock ? std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ticks->load()))
                         : std::chrono::steady_clock::now();
    };
    auto start = now();
    Running up(c, *ParseURLParts(srv.Url("/nuvk/52/disk-0.kvd")), Disk());
    ASSERT_TRUE(srv.WaitStopped());
    moving->store(true);
    auto st = up.Wait();
    ASSERT_TRUE(st) << "the upload still runs " << kGiveUp.count() << " s after its writes stopped";
    ASSERT_FALSE(*st);
    EXPECT_GE(now() - start, tc.waited);
    EXPECT_TRUE(st->error().Is(kSendStalled)) << st->error().Text();
    std::string u = srv.Url("/nuvk/52/disk-0.kvd");
    EXPECT_EQ(st->error().Text(), "Put \"" + u + "\": http: request body stalled: no byte sent for " + tc.text);
    EXPECT_TRUE(srv.ClientClosed());
  }
}

// The bound counts from the last byte the socket took, not from the start:
// a body that trickles in for three times the bound, never pausing for
// more than a tenth of it, goes whole. The bound's clock moves only with
// the source, so no pause of the machine's counts as one of the body's.
TEST(UploadStallTest, AnUploadThatKeepsMovingOutlastsTheStallBound) {
  constexpr auto kBound = 500ms;
  constexpr size_t kPiece = 1024, kSize = 30 * kPiece;
  StallingServer srv("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n", kSize);
  ASSERT_TRUE(srv.ok());
  auto c = *NewClient(srv.Url("/sdk"), false);
  c->HttpTransport().SendStallTimeout = kBound;
  auto clock = std::make_shared<std::atomic<std::chrono::nanoseconds::rep>>(0);
  c->HttpTransport().StallClock = [clock] {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(clock->load()));
  };
  UploadParams p;
  p.ContentLength = kSize;
  auto left = std::make_shared<size_t>(kSize);
  progress::ReadFunc trickle = [left, clock, pause = kBound / 10](char* b, size_t n) -> zelc::Result<size_t> {
    if (*left == 0) return size_t{0};
    *clock += std::chrono::nanoseconds(pause).count();  // the source's pace
    size_t k = std::min({n, kPiece, *left});
    std::memset(b, 't', k);
    *left -= k;
    return k;
  };
  auto u = *ParseURLParts(srv.Url("/nuvk/52/disk-0.kvd"));
  Running up([c, u, p, trickle](const zelc::Context& ctx) { return c->Upload(ctx, trickle, u, p); });
  auto st = up.Wait();
  ASSERT_TRUE(st) << "the upload still runs " << kGiveUp.count() << " s after it began";
  EXPECT_TRUE(*st) << st->error().Text();
  EXPECT_GE(std::chrono::nanoseconds(clock->load()), 3 * kBound);
  ASSERT_TRUE(srv.WaitStopped());
  EXPECT_NE(srv.Head().find("PUT /nuvk/52/disk-0.kvd"), std::string::npos) << srv.Head();
}

// The bound is for a body the server stopped taking, not for an answer
// that takes long after the whole body went: a streamed upload and a SOAP
// call's body alike. The bound's clock stands still while the server
// reads through its small buffer, at whatever pace the machine gives it,
// and moves on by ten times the bound once it has taken the whole body.
TEST(UploadStallTest, AServerThatTookTheBodyMayAnswerLate) {
  struct Case {
    const char* name;
    bool streamed;
  } cases[] = {{"upload", true}, {"call", false}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    constexpr size_t kSize = 256 << 10;
    StallingServer srv("", kSize);
    ASSERT_TRUE(srv.ok());
    auto c = *NewClient(srv.Url("/sdk"), false);
    c->HttpTransport().SendStallTimeout = 100ms;
    auto clock = std::make_shared<std::atomic<std::chrono::nanoseconds::rep>>(0);
    c->HttpTransport().StallClock = [clock] {
      return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(clock->load()));
    };
    auto u = *ParseURLParts(srv.Url("/sdk"));
    Running run([&](const zelc::Context& ctx) -> zelc::Status {
      if (tc.streamed) {
        UploadParams p;
        p.ContentLength = kSize;
        return c->Upload(ctx, Generated(kSize), u, p);
      }
      HttpRequest req{.Method = "POST", .URL = u.String(), .Body = std::string(kSize, 'e')};
      auto r = c->HttpTransport().RoundTrip(ctx, std::move(req));
      if (!r) return zelc::Fail(r.error());
      return zelc::Ok();
    });
    ASSERT_TRUE(srv.WaitStopped());
    // Ten times the bound with no answer: still waiting, as it should.
    *clock += std::chrono::nanoseconds(1s).count();
    auto early = run.Wait(1s);
    EXPECT_FALSE(early) << (early && !*early ? early->error().Text() : "ended");
    run.Cancel();
    auto st = run.Wait();
    ASSERT_TRUE(st);
    ASSERT_FALSE(*st);
    EXPECT_TRUE(st->error().Is(zelc::ErrCanceled)) << st->error().Text();
  }
}

TEST(UploadStallTest, CancelEndsABlockedUpload) {
  StallingServer srv("", 1 << 20);
  ASSERT_TRUE(srv.ok());
  auto c = *NewClient(srv.Url("/sdk"), false);
  Running up(c, *ParseURLParts(srv.Url("/nuvk/52/disk-0.kvd")), Disk());
  ASSERT_TRUE(srv.WaitStopped());
  // Not ended by itself: the default stall bound is far off.
  EXPECT_FALSE(up.Wait(200ms));
  up.Cancel();
  auto st = up.Wait();
  ASSERT_TRUE(st) << "the upload still runs " << kGiveUp.count() << " s after its cancel";
  ASSERT_FALSE(*st);
  EXPECT_TRUE(st->error().Is(zelc::ErrCanceled)) << st->error().Text();
  EXPECT_TRUE(srv.ClientClosed());
}

}  // namespace
}  // namespace kalto::soap
