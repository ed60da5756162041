#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "base/gotext.h"
#include "server/component/appliance/appliance.h"
#include "server/logger/logger.h"
#include "server/util/retry/retry.h"

namespace zelc::component::appliance {

namespace internal {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kProbeTimeout = std::chrono::seconds(2);
constexpr auto kProbeInterval = std::chrono::milliseconds(250);
// Beyond this a time-out means no limit in practice; it keeps the
// nanosecond count from overflowing.
constexpr int64_t kMaxTimeoutSeconds = int64_t{100} * 365 * 86400;
constexpr size_t kMaxHost = 255;

// Splits "host:port" or "[v6]:port" back into its parts.
bool splitAddress(const std::string& addr, std::string& host, std::string& port) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !host.empty() && !port.empty() && host.size() <= kMaxHost;
}

// One connection attempt to one resolved address before the deadline; the
// context is looked at between short waits, so a cancel ends it at once.
bool tryConnect(const Context& ctx, const addrinfo* ai, Clock::time_point deadline, const std::string& addr) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    for (;;) {
      if (ctx.Done()) break;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 100)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0) continue;
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      break;
    }
  }
  if (::close(fd) != 0 && ok) {
    logger::WithCtxOpID(ctx).Warnf("Failed to close connection to [{}]: {}", addr, std::strerror(errno));
  }
  return ok;
}

}  // namespace

std::string address(const std::string& host, int port) {
  if (port <= 0) port = 22;
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

const char* connect(const Context& ctx, const std::string& addr) {
  std::string host, port;
  if (!splitAddress(addr, host, port)) return kUnreachable;
  const auto deadline = Clock::now() + kProbeTimeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return kUnreachable;
  bool ok = false;
  for (const addrinfo* ai = res; ai && !ok && Clock::now() < deadline; ai = ai->ai_next) {
    ok = tryConnect(ctx, ai, deadline, addr);
  }
  ::freeaddrinfo(res);
  return ok ? kReachable : kUnreachable;
}

bool checkReachable(const Context& ctx, const std::string& addr, const char* wanted, int64_t timeoutSeconds) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Waiting for host [{}] to become {}", addr, wanted);
  const auto start = Clock::now();
  util::retry::Duration timeout{0};
  if (timeoutSeconds > 0) timeout = std::chrono::seconds(std::min(timeoutSeconds, kMaxTimeoutSeconds));
  int probes = 0;
  auto s = util::retry::Until(ctx, kProbeInterval, 0, timeout, [&]() -> util::retry::Attempt {
    ++probes;
    const char* got = connect(ctx, addr);
    // A probe cut short by the cancel proves nothing about the host.
    if (ctx.Done()) return util::retry::Again();
    if (std::strcmp(got, wanted) == 0) return util::retry::Done();
    return util::retry::Again();
  });
  auto took = std::chrono::round<std::chrono::milliseconds>(Clock::now() - start);
  if (s) {
    log.Infof("Host [{}] is {} (retries: {}, duration: {})", addr, wanted, probes, FormatDuration(took));
    return true;
  }
  log.Errorf("Host [{}] is not {} (retries: {}, duration: {})", addr, wanted, probes, FormatDuration(took));
  return false;
}

}  // namespace internal

bool WaitHostUnreachable(const Context& ctx, const std::string& host, int port, int64_t timeoutSeconds) {
  return internal::checkReachable(ctx, internal::address(host, port), internal::kUnreachable, timeoutSeconds);
}

}  // namespace zelc::component::appliance
