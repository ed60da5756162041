// An SNTP server for tests: answers client requests on UDP port 123 of a
// loopback address with a clock that runs a chosen offset from this one, or
// as an unsynchronised server that clients must refuse.
//
//   auto srv = zelc::fakes::SntpResponder::Start("127.0.0.123", std::chrono::minutes(4));
//   if (!srv) GTEST_SKIP() << "port 123 not available";
//   // ntpdate -u -q 127.0.0.123   -> "... offset 240.000... sec"
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace zelc::fakes {

class SntpResponder {
 public:
  // nullptr when the socket cannot be bound (no permission, port taken).
  static std::unique_ptr<SntpResponder> Start(const std::string& address, std::chrono::nanoseconds offset,
                                              bool synchronised = true);
  ~SntpResponder();
  SntpResponder(const SntpResponder&) = delete;
  SntpResponder& operator=(const SntpResponder&) = delete;

  // Requests answered so far.
  int Answered() const { return answered_.load(); }

 private:
  SntpResponder(int fd, int stopFd, std::chrono::nanoseconds offset, bool synchronised);
  void Serve();

  int fd_;
  int stopFd_;
  std::chrono::nanoseconds offset_;
  bool synchronised_;
  std::atomic<int> answered_{0};
  std::thread thread_;
};

}  // namespace zelc::fakes
