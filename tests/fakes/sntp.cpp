/*
 * Answers NTP client packets from one background thread that waits on two descriptors, the UDP
 * socket and an eventfd used to stop it. Start opens both before it creates the object, then
 * starts the thread; the destructor signals, joins and closes in that order. The served time is
 * the system clock plus a fixed offset, read afresh for each reply.
 */
#include "tests/fakes/sntp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace zelc::fakes {

namespace {

constexpr uint64_t kUnixToNtp = 2208988800ULL;  // seconds from 1900 to 1970

// The 64-bit NTP timestamp of a point on the system clock plus the offset.
uint64_t NtpNow(std::chrono::nanoseconds offset) {
  auto t = std::chrono::system_clock::now().time_since_epoch() + offset;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t).count();
  uint64_t secs = static_cast<uint64_t>(ns / 1000000000) + kUnixToNtp;
  // The fraction counts units of 1/2^32 second: 500000000 ns gives 2147483648, half of the range.
  // The remainder is below 10^9, so the shift by 32 fits in 64 bits.
  uint64_t frac = (static_cast<uint64_t>(ns % 1000000000) << 32) / 1000000000ULL;
  return (secs << 32) | frac;
}

// Stores the value big-endian, the byte order of NTP packets, whatever the host's own order.
void Put64(unsigned char* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<unsigned char>(v & 0xff);
    v >>= 8;
  }
}

}  // namespace

std::unique_ptr<SntpResponder> SntpResponder::Start(const std::string& address, std::chrono::nanoseconds offset,
                                                    bool synchronised) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(123);
  if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) return nullptr;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return nullptr;
  }
  int stop = ::eventfd(0, EFD_CLOEXEC);
  if (stop < 0) {
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<SntpResponder> r(new SntpResponder(fd, stop, offset, synchronised));
  // The thread holds a plain pointer to the object, which stays valid because the destructor joins
  // before any member goes.
  r->thread_ = std::thread([p = r.get()] { p->Serve(); });
  return r;
}

SntpResponder::SntpResponder(int fd, int stopFd, std::chrono::nanoseconds offset, bool synchronised)
    : fd_(fd), stopFd_(stopFd), offset_(offset), synchronised_(synchronised) {}

SntpResponder::~SntpResponder() {
  uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);
  // Joining comes before the closes, so the loop never polls a descriptor number that has been
  // closed and reused.
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  ::close(stopFd_);
}

void SntpResponder::Serve() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before the socket, so a steady stream of requests cannot delay stopping.
    if (fds[1].revents) return;
    unsigned char req[512];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(fd_, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    // An NTP header is 48 bytes, and the low three bits of its first byte are the mode, 3 for a
    // client.
    if (n < 48 || (req[0] & 0x7) != 3) continue;  // client requests only
    uint64_t rec = NtpNow(offset_);
    unsigned char resp[48] = {};
    // The client's version is echoed: a first byte of 0x23 (version 4, mode 3) is answered with
    // 0x24, or with 0xE4 when unsynchronised.
    unsigned version = (req[0] >> 3) & 0x7;
    // An unsynchronised server says so with the alarm leap and stratum 0.
    resp[0] = static_cast<unsigned char>(((synchronised_ ? 0u : 3u) << 6) | (version << 3) | 4u);
    resp[1] = synchronised_ ? 1 : 0;
    resp[2] = req[2];
    // Precision as a power of two: 2^-20 seconds, about a microsecond.
    resp[3] = static_cast<unsigned char>(-20);
    resp[9] = 0x01;  // root dispersion about 15 ms
    std::memcpy(resp + 12, "LOCL", 4);
    Put64(resp + 16, rec - (uint64_t{1} << 32));  // reference: a second ago
    std::memcpy(resp + 24, req + 40, 8);          // origin: the client's transmit time
    Put64(resp + 32, rec);
    Put64(resp + 40, NtpNow(offset_));
    if (::sendto(fd_, resp, sizeof resp, 0, reinterpret_cast<sockaddr*>(&from), fromLen) == sizeof resp) {
      answered_.fetch_add(1);
    }
  }
}

}  // namespace zelc::fakes
