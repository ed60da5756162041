// Test fixture: an http::Server on a unix socket in a temporary folder,
// served by a thread of the fixture's own and shut down at the end.
//
//   class Bounds : public http::testing::ServedOnASocket {};
//   TEST_F(Bounds, X) { Start(handler, limits); auto fd = testutil::Dial(sock); ... }
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <chrono>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "http/conn.h"
#include "http/http.h"
#include "tests/testutil/testutil.h"
#include "tests/testutil/unix_socket.h"

namespace zelc::http::testing {

// Counts the server timer's turns while it lives; off on every path.
class TimerTurns {
 public:
  TimerTurns() {
    turns_.store(0);
    internal::timerLetGo.store(&Hook, std::memory_order_release);
  }
  ~TimerTurns() { internal::timerLetGo.store(nullptr, std::memory_order_release); }
  TimerTurns(const TimerTurns&) = delete;
  TimerTurns& operator=(const TimerTurns&) = delete;
  std::size_t Get() const { return turns_.load(); }

 private:
  static void Hook(const std::atomic<bool>&) { turns_.fetch_add(1); }
  static inline std::atomic<std::size_t> turns_{0};
};

// Runs act once, on the thread that reaches the seam first (a seam is an
// atomic hook of internal:: whose arguments are Args), with the seam's
// arguments. Disarmed on every path, and only once an act that began has
// ended: it may touch the test's server.
template <class... Args>
class SeamAct {
 public:
  using Hook = void (*)(Args...);
  SeamAct(std::atomic<Hook>& seam, std::function<void(Args...)> act) : seam_(seam), act_(std::move(act)) {
    armed_.store(this, std::memory_order_release);
    seam_.store(&Run, std::memory_order_release);
  }
  ~SeamAct() {
    seam_.store(nullptr, std::memory_order_release);
    if (armed_.exchange(nullptr, std::memory_order_acq_rel) == this) return;  // it never ran
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return done_; });
  }
  SeamAct(const SeamAct&) = delete;
  SeamAct& operator=(const SeamAct&) = delete;
  // Whether the act began, within limit.
  bool Began(std::chrono::milliseconds limit) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return began_; });
  }
  // Whether the act has ended.
  bool Done() {
    std::lock_guard l(mu_);
    return done_;
  }

 private:
  static void Run(Args... args) {
    SeamAct* self = armed_.exchange(nullptr, std::memory_order_acq_rel);
    if (!self) return;
    {
      std::lock_guard l(self->mu_);
      self->began_ = true;
      self->cv_.notify_all();
    }
    self->act_(args...);
    std::lock_guard l(self->mu_);
    self->done_ = true;
    self->cv_.notify_all();
  }
  static inline std::atomic<SeamAct*> armed_{nullptr};
  std::atomic<Hook>& seam_;
  const std::function<void(Args...)> act_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool began_ = false, done_ = false;
};

// An act on the server timer's thread, at internal::timerLetGo (in its
// turn, holding none of the server's locks) or internal::timerSleeps
// (under its lock, just before it sleeps: the act then takes none of
// them); it is told the server's stop flag.
using TimerAct = SeamAct<const std::atomic<bool>&>;

class ServedOnASocket : public ::testing::Test {
 protected:
  // configure: called before serving starts (SetKnownCaller and the like).
  void Start(Handler h, Limits limits, const std::function<void(Server&)>& configure = {}) {
    server = std::make_unique<Server>(std::move(h), limits);
    server->SetErrorLog([](const std::string&) {});
    if (configure) configure(*server);
    auto ln = ListenUnix(sock);
    ASSERT_TRUE(ln) << ln.error().Text();
    listener = std::move(*ln);
    serving = std::jthread([this] { IgnoreError(server->Serve(listener)); });
  }
  void TearDown() override {
    if (!server || !serving.joinable()) return;
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
    IgnoreError(server->Shutdown(ctx));
    cancel();
    serving.join();
  }
  ServerStats Stats() const { return server->Stats(); }
  testutil::TempDir dir;
  std::string sock = dir / "s.sock";
  std::unique_ptr<Server> server;
  Listener listener;
  std::jthread serving;
};


// A client connection, shut and closed on every path.
struct Client {
  explicit Client(const std::string& sock) : fd(testutil::Dial(sock)) {}
  ~Client() {
    if (fd >= 0) {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool Send(const std::string& s) const { return fd >= 0 && testutil::SendAll(fd, s); }
  // Sends what the socket takes now of *left, dropping it from there;
  // false once the server answered or closed.
  bool Push(std::string* left) const {
    pollfd p{fd, POLLIN, 0};
    if (fd < 0 || ::poll(&p, 1, 0) != 0) return false;
    if (left->empty()) return true;
    const ssize_t n = ::send(fd, left->data(), left->size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) left->erase(0, static_cast<std::size_t>(n));
    return n > 0 || errno == EAGAIN || errno == EWOULDBLOCK;
  }
  // Whatever came within the limit, up to the end of one answer with a
  // length (or of a "100 Continue"), or until the peer closed.
  std::string Answer(std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::string got;
    char buf[65536];
    for (auto until = Clock::now() + limit; Clock::now() < until;) {
      if (got == "HTTP/1.1 100 Continue\r\n\r\n") break;
      const std::size_t head = got.find("\r\n\r\n");
      const std::size_t at = got.find("Content-Length: ");
      if (head != std::string::npos && at != std::string::npos && got.size() >= head + 4 + std::stoul(got.substr(at + 16)))
        break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  int fd;
};

}  // namespace zelc::http::testing
