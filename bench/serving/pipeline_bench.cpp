// A client that sends and does not read, against a sandboxed zelc: after
// FILL accepted report tasks (so that a task list answer is as long as the
// store makes it), one connection sends REQUESTS task-list requests
// (POST /lcm/rest/pqy/tasks?action=list) pipelined, as fast as the socket takes them,
// and reads nothing. Prints every second the requests the socket took, the
// service's resident memory and threads; when the service dropped the
// connection (its write time-out), what the client had been sent by then
// (answers, bytes), and the memory 3 s after the client closed. Then, for
// comparison, a correct client on a new connection sends CORRECT list
// requests and reads each answer before the next. Exits 1 when the service
// did not come up, failed a call or did not stop cleanly.
//
//   zelc_pipeline_bench ZELC SOURCE_DIR [requests] [fill] [hold_s] [correct]
//                                       (default 10000 1000 45 1000)
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/serving/sandboxed_zelc.h"
#include "bench/serving/unix_http.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kMaxAnswer = 256u << 20;

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Status lines of answers in s.
long Answers(const std::string& s) {
  long n = 0;
  for (size_t at = s.find("HTTP/1.1 "); at != std::string::npos; at = s.find("HTTP/1.1 ", at + 1)) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ZELC SOURCE_DIR [requests] [fill] [hold_s] [correct]\n", argv[0]);
    return 2;
  }
  const std::string zelc = std::filesystem::absolute(argv[1]).string();
  const std::string src = std::filesystem::absolute(argv[2]).string();
  const long requests = argc > 3 ? std::atol(argv[3]) : 10000;
  const long fill = argc > 4 ? std::atol(argv[4]) : 1000;
  const long hold = argc > 5 ? std::atol(argv[5]) : 45;
  const long correct = argc > 6 ? std::atol(argv[6]) : 1000;
  if (requests <= 0 || fill < 0 || hold <= 0 || correct < 0) return 2;
  bench::SandboxedZelc z;
  if (!z.Start(zelc, src, "pipeline")) return 1;
  const std::string body = R"({"target_version":"9.0.2"})";
  const std::string create = std::string("POST /lcm/rest/korvane/lcm/discovery/interop-report?tvk-task=true HTTP/1.1\r\n"
                                         "Host: localhost\r\n") +
                             bench::SandboxedZelc::kSessionField + "Content-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string list = std::string("POST /lcm/rest/pqy/tasks?action=list HTTP/1.1\r\nHost: localhost\r\n") +
                           bench::SandboxedZelc::kSessionField +
                           "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  bool failed = false;
  // The service answers once its API is wired, some seconds after the
  // socket accepts.
  {
    int st = 0;
    for (int i = 0; i < 600 && st != 200; ++i) {
      int fd = bench::unixhttp::Connect(z.socket);
      std::string buf;
      bool close = false;
      st = fd >= 0 && bench::unixhttp::SendAll(fd, list) ? bench::unixhttp::ReadAnswer(fd, buf, close, kMaxAnswer) : 0;
      if (fd >= 0) ::close(fd);
      if (st != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (st != 200) {
      std::fprintf(stderr, "the service never answered a list\n");
      z.Stop(true);
      return 1;
    }
  }
  // The tasks, then one list answer to see its length.
  size_t listBytes = 0;
  {
    int fd = bench::unixhttp::Connect(z.socket);
    std::string buf, answer;
    for (long ok = 0; ok < fill && fd >= 0 && !failed;) {
      bool close = false;
      int st = bench::unixhttp::SendAll(fd, create) ? bench::unixhttp::ReadAnswer(fd, buf, close, kMaxAnswer) : 0;
      if (st == 202) {
        ++ok;
      } else if (st == 503) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } else {
        std::fprintf(stderr, "create answered %d\n", st);
        failed = true;
      }
      if (close) failed = true;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    bool close = false;
    const int st = fd >= 0 && bench::unixhttp::SendAll(fd, list)
                       ? bench::unixhttp::ReadAnswer(fd, buf, close, kMaxAnswer, &answer)
                       : 0;
    if (st != 200) {
      std::fprintf(stderr, "list answered %d\n", st);
      failed = true;
    }
    listBytes = answer.size();
    if (fd >= 0) ::close(fd);
  }
  if (failed) {
    z.Stop(true);
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto [threads0, rss0] = z.Status();
  std::printf("tasks created %ld, list answer %zu bytes; service at rest: rss_kB %ld threads %ld\n", fill, listBytes,
              rss0, threads0);

  // The client that sends and does not read.
  int fd = bench::unixhttp::Connect(z.socket);
  if (fd < 0) return z.Stop(true), 1;
  std::atomic<long> sent{0};
  std::atomic<bool> sendEnded{false};
  std::thread sender([&] {
    for (long i = 0; i < requests; ++i) {
      if (!bench::unixhttp::SendAll(fd, list)) break;
      ++sent;
    }
    sendEnded = true;
  });
  const auto start = Clock::now();
  long maxRss = rss0, maxThreads = threads0;
  double droppedAt = -1;
  std::printf("%6s %9s %9s %8s\n", "s", "sent", "rss_kB", "threads");
  for (long tick = 0; Since(start) < static_cast<double>(hold); ++tick) {
    for (int i = 0; i < 200; ++i) {
      auto [th, rss] = z.Status();
      maxRss = std::max(maxRss, rss);
      maxThreads = std::max(maxThreads, th);
      // The service's end of the connection closed: a peek sees the end
      // once the answers queued before it are taken, so look at the hang-up.
      pollfd p{fd, POLLRDHUP, 0};
      if (droppedAt < 0 && ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
        droppedAt = Since(start);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto [th, rss] = z.Status();
    std::printf("%6ld %9ld %9ld %8ld\n", tick + 1, sent.load(), rss, th);
    std::fflush(stdout);
    if (droppedAt >= 0 && sendEnded) break;
  }
  // What the service had sent: read it all now.
  std::string got;
  {
    char tmp[65536];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 200) != 1) break;
      ssize_t n = ::recv(fd, tmp, sizeof tmp, MSG_DONTWAIT);
      if (n <= 0) break;
      got.append(tmp, static_cast<size_t>(n));
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  sender.join();
  ::close(fd);
  std::printf("requests the socket took %ld of %ld; ", sent.load(), requests);
  if (droppedAt >= 0) {
    std::printf("dropped by the service after %.1f s\n", droppedAt);
  } else {
    std::printf("not dropped within %ld s\n", hold);
  }
  std::printf("answers sent to it %ld (%zu bytes)\n", Answers(got), got.size());
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const auto [threads1, rss1] = z.Status();
  std::printf("not reading: rss_kB start %ld max %ld 3s-after %ld (max-start %ld, after-start %ld); threads max %ld after %ld\n",
              rss0, maxRss, rss1, maxRss - rss0, rss1 - rss0, maxThreads, threads1);

  if (correct > 0) {
    // A correct client: each answer read before the next request.
    std::atomic<bool> done{false};
    std::atomic<long> peak{rss1};
    std::thread sampler([&] {
      while (!done) {
        peak = std::max(peak.load(), z.Status().second);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    int c = bench::unixhttp::Connect(z.socket);
    timeval limit{60, 0};  // an answer that never comes fails the run
    if (c >= 0) ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string buf;
    long answered = 0;
    const auto t0 = Clock::now();
    for (long i = 0; i < correct && c >= 0; ++i) {
      bool close = false;
      if (!bench::unixhttp::SendAll(c, list) || bench::unixhttp::ReadAnswer(c, buf, close, kMaxAnswer) != 200) break;
      ++answered;
      if (close) break;
    }
    const double secs = Since(t0);
    if (c >= 0) ::close(c);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    done = true;
    sampler.join();
    const long rss2 = z.Status().second;
    std::printf("reading: %ld of %ld answered in %.1f s; rss_kB start %ld max %ld 3s-after %ld (max-start %ld)\n",
                answered, correct, secs, rss1, peak.load(), rss2, peak.load() - rss1);
    if (answered != correct) failed = true;
  }
  const int code = z.Stop(failed);
  std::printf("zelc exit %d\n", code);
  return !failed && code == 0 ? 0 : 1;
}
