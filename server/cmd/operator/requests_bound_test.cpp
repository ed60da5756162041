// The bound on the memory of bodies being read, through the real zelc's
// socket: uploads of callers without privilege that fill it hold back no
// request of a privileged caller (root's session in its head), while the
// same request of their own caller waits for room.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/http.h"
#include "server/cmd/operator/sandbox_zelc.h"
#include "tests/testutil/unix_socket.h"

namespace zelc::cmd::requests_bound {
namespace {

using namespace sandbox;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// 17 uploads declaring 15,790,000 bytes each are let in beside each other
// under the server's 256 MiB (268,435,456 bytes), and leave some 5 KB.
constexpr int kHolders = 17;
constexpr size_t kHolderLength = 15'790'000;
// What a holder sends at once: more than one read of the server's (16 KiB),
// so that one still waiting for room leaves some in its socket.
constexpr size_t kHolderFirst = 64 * 1024;
// Then a read's worth and more ten times within the service's quiet time
// (a second without 16 KiB): none of them is ever quiet, so no caller of
// their own rank may go for them.
constexpr size_t kHolderBeat = 17 * 1024;
const auto kHolderBeatEvery = http::Limits{}.requestQuietAfter / 10;
// Below a holder's declared length: none ends its body meanwhile, and
// each beats for some ninety seconds, longer than any case takes.
constexpr size_t kHolderMostSent = 15'000'000;
// A call whose body passes what the filled bound leaves (and what a read
// takes whole).
constexpr size_t kUploadPadding = 200'000;
constexpr std::string_view kPastBound = "requests being read passed the server's bound";

constexpr const char* kIntrospection = "com.tarvik.quarn.std.introspection.service";

// The holders are never quiet only while the service hears each of them at
// least once a second of its own time, which no pace of a loaded machine
// promises: the service's threads and the holders' beat run ahead of the
// machine's other work (the busy loops and the suites beside), where this
// process may raise them.
constexpr int kAhead = -10;

// Raises every thread of process pid (threads it starts later take their
// starter's); whether all were raised.
bool RunAhead(pid_t pid) {
  std::error_code ec;
  bool all = true;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const auto tid = static_cast<id_t>(std::stoi(t.path().filename().string()));
    if (::setpriority(PRIO_PROCESS, tid, kAhead) != 0 && errno != ESRCH) all = false;  // one that ended meanwhile
  }
  return !ec && all;
}

// The introspection service list over JSON-RPC, with a "padding" member the
// call's reader skips, as the session's caller (none when empty).
std::string PaddedList(const std::string& session, size_t padding) {
  const std::string body = R"({"jsonrpc":"2.0","id":"1","method":"invoke","padding":")" + std::string(padding, 'p') +
                           R"(","params":{"serviceId":")" + kIntrospection +
                           R"(","operationId":"list","input":{"STRUCTURE":{"operation-input":{}}},"ctx":{"appCtx":{}}}})";
  std::string head = "POST /lcm/api HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Type: application/json\r\n";
  if (!session.empty()) head += "tarvik-api-session-id: " + session + "\r\n";
  return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Whether an answer is the handler's: a JSON-RPC answer, not the server's
// refusal.
bool HandlersAnswer(const std::string& raw) {
  return raw.rfind("HTTP/1.1 200", 0) == 0 && raw.find("\"jsonrpc\"") != std::string::npos;
}

// One request on a connection of its own, sent and answered on a thread of
// its own (the server may leave it unread for long); the answer is whole
// once the service closes the connection.
class Call {
 public:
  Call(const std::string& path, std::string request)
      : thread_([this, path, request = std::move(request)](std::stop_token stop) { Run(stop, path, request); }) {}
  ~Call() {
    thread_.request_stop();
    thread_.join();
  }
  // Until the answer is whole, for at most limit.
  bool WaitAnswered(Clock::duration limit) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [this] { return ended_; }) && !failed_;
  }
  std::string Answer() {
    std::lock_guard l(mu_);
    return answer_;
  }
  bool Answered() {
    std::lock_guard l(mu_);
    return !answer_.empty();
  }

 private:
  void Run(std::stop_token stop, const std::string& path, const std::string& request) {
    const int fd = testutil::Dial(path);
    bool failed = fd < 0;
    if (fd >= 0) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      size_t sent = 0;
      char buf[16384];
      while (!stop.stop_requested()) {
        pollfd p{fd, static_cast<short>(POLLIN | (sent < request.size() ? POLLOUT : 0)), 0};
        ::poll(&p, 1, 50);
        if (sent < request.size() && (p.revents & POLLOUT)) {
          const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
          if (n > 0) sent += static_cast<size_t>(n);
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
          const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n > 0) {
            std::lock_guard l(mu_);
            answer_.append(buf, static_cast<size_t>(n));
            continue;
          }
          if (n == 0 || (errno != EAGAIN && errno != EINTR)) break;
        }
      }
      failed = stop.stop_requested();
      ::close(fd);
    }
    std::lock_guard l(mu_);
    ended_ = true;
    failed_ = failed;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::string answer_;
  bool ended_ = false, failed_ = false;
  std::jthread thread_;
};

// Uploads, one of each session's caller (none when empty), that each
// declare kHolderLength and send on steadily, never finishing; what the
// service answers them is noted.
class Holders {
 public:
  Holders(const std::string& path, const std::vector<std::string>& sessions) {
    for (const auto& session : sessions) {
      std::string head = "POST /lcm/api HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n";
      if (!session.empty()) head += "tarvik-api-session-id: " + session + "\r\n";
      head += "Content-Length: " + std::to_string(kHolderLength) + "\r\n\r\n";
      const std::string first = head + std::string(kHolderFirst, ' ');
      const int fd = testutil::Dial(path);
      if (fd < 0) continue;
      // Blocking for the first part, which the socket takes whole.
      if (::send(fd, first.data(), first.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(first.size())) {
        ::close(fd);
        continue;
      }
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      fds_.push_back(fd);
    }
    answers_.resize(fds_.size());
    sent_.assign(fds_.size(), kHolderFirst);
  }
  ~Holders() {
    if (beat_.joinable()) {
      beat_.request_stop();
      beat_.join();
    }
    for (int fd : fds_) ::close(fd);
  }
  size_t Open() const { return fds_.size(); }
  // Until the service has read every holder's first part, which it reads
  // past its first read only once it let the request in; false when that
  // did not come within limit.
  bool WaitAllLetIn(Clock::duration limit, std::string* notIn) {
    for (auto until = Clock::now() + limit;;) {
      std::string left;
      for (size_t i = 0; i < fds_.size(); ++i) {
        int n = 0;
        if (::ioctl(fds_[i], SIOCOUTQ, &n) != 0 || n > 0) left += " " + std::to_string(i);
      }
      if (left.empty()) return true;
      if (Clock::now() >= until) {
        *notIn = left;
        return false;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  // Sends on from now, until the end.
  void Beat() {
    beat_ = std::jthread([this](std::stop_token stop) {
      ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kAhead);  // as the service's, where it may
      const std::string piece(kHolderBeat, ' ');
      char buf[4096];
      for (auto next = Clock::now(); !stop.stop_requested(); next += kHolderBeatEvery) {
        std::this_thread::sleep_until(next);
        std::lock_guard l(mu_);
        for (size_t i = 0; i < fds_.size(); ++i) {
          ssize_t n;
          while ((n = ::recv(fds_[i], buf, sizeof buf, MSG_DONTWAIT)) > 0) answers_[i].append(buf, static_cast<size_t>(n));
          if (!answers_[i].empty() || sent_[i] + piece.size() > kHolderMostSent) continue;
          n = ::send(fds_[i], piece.data(), piece.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
          if (n > 0) sent_[i] += static_cast<size_t>(n);
        }
      }
    });
  }
  // The holders the service refused for the bound, so far.
  int Refused() {
    std::lock_guard l(mu_);
    int refused = 0;
    for (const auto& a : answers_) refused += a.find(kPastBound) != std::string::npos;
    return refused;
  }
  // Those it answered otherwise (none: no holder ends its body).
  std::string OtherAnswers() {
    std::lock_guard l(mu_);
    std::string out;
    for (const auto& a : answers_) {
      if (!a.empty() && a.find(kPastBound) == std::string::npos) out += "\n" + a.substr(0, 300);
    }
    return out;
  }

 private:
  std::vector<int> fds_;
  std::mutex mu_;
  std::vector<std::string> answers_;
  std::vector<size_t> sent_;
  std::jthread beat_;
};

class RequestsBound : public SandboxZelc {
 protected:
  // Until the service answers root's calls: the API is wired and the
  // start has ended, so a session in a head counts.
  void StartAndWaitForTheApi() {
    ASSERT_NO_FATAL_FAILURE(Start());
    if (!RunAhead(pid_)) std::printf("could not raise the service's threads: the holders may fall quiet under load\n");
    const json r = Rpc(kIntrospection, "list", json::object(), "s-root");
    ASSERT_TRUE(r.contains("output")) << r.dump().substr(0, 2000) << testutil::ReadFile(log_);
  }
};

// Uploads that keep sending fill the bound, of one caller without
// privilege (the anonymous one, or alice's session), or half of them root's
// own: that caller's same call then waits for room, while root's (its
// session in the head) gets in at once, room made from one of the others'
// uploads, and is answered by the handler; the waiting call gets in in the
// room root's made. Beside its own half, root goes ahead only as the
// privileged: a caller merely signed in would wait for the one over its
// share (alice's, a holder more) to keep that share.
TEST_F(RequestsBound, RootsUploadGetsInPastUploadsOfOthersThatFillTheBound) {
  ASSERT_NO_FATAL_FAILURE(StartAndWaitForTheApi());
  struct Case {
    const char* what;
    int roots;           // of the holders, root's
    std::string others;  // the session of the rest, and of the waiting call
  } cases[] = {
      {"anonymous uploads", 0, kNoSession},
      {"alice's uploads", 0, "s-alice"},
      {"root's uploads and alice's", kHolders / 2, "s-alice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> sessions(kHolders, c.others);
    std::fill_n(sessions.begin(), c.roots, "s-root");
    Holders holders(sock_, sessions);
    ASSERT_EQ(holders.Open(), static_cast<size_t>(kHolders));
    // The case before's uploads may still be going: it waits till the service let all these in.
    std::string notIn;
    ASSERT_TRUE(holders.WaitAllLetIn(60s, &notIn)) << "holders not let in:" << notIn;
    holders.Beat();

    Call same(sock_, PaddedList(c.others, kUploadPadding));
    // A shorter check than the body's wait (30 s, then 503): it has no
    // answer for a while, and no holder went for it.
    EXPECT_FALSE(same.WaitAnswered(2s)) << same.Answer().substr(0, 300);
    EXPECT_EQ(holders.Refused(), 0);

    const auto t0 = Clock::now();
    Call root(sock_, PaddedList("s-root", kUploadPadding));
    // Far less than the body's wait, after which the server would refuse it.
    EXPECT_TRUE(root.WaitAnswered(20s))
        << "no answer in " << std::chrono::duration<double>(Clock::now() - t0).count() << " s";
    EXPECT_TRUE(HandlersAnswer(root.Answer())) << root.Answer().substr(0, 300);
    // The room it took was a holder's: the bound was full.
    for (auto until = Clock::now() + 20s; holders.Refused() == 0 && Clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(holders.Refused(), 1);
    EXPECT_TRUE(same.WaitAnswered(20s));
    EXPECT_TRUE(HandlersAnswer(same.Answer())) << same.Answer().substr(0, 300);
    EXPECT_EQ(holders.OtherAnswers(), "");
  }
  EXPECT_EQ(Stop(), 0);
}

}  // namespace
}  // namespace zelc::cmd::requests_bound
