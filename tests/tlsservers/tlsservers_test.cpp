#include "tests/tlsservers/tlsservers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace zelc::testtls {
namespace {

struct Socket {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// Its port stays held while it lives: no other socket can bind it, and a
// connection to it is refused.
TEST(ClosedPort, HoldsItsPortAndRefusesConnections) {
  ClosedPort closed;
  ASSERT_NE(closed.Port(), 0);
  auto a = Loopback(closed.Port());
  {
    Socket s;
    ASSERT_GE(s.fd, 0);
    errno = 0;
    EXPECT_NE(::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "port " << closed.Port() << " was free";
    EXPECT_EQ(errno, EADDRINUSE);
  }
  Socket c;
  ASSERT_GE(c.fd, 0);
  errno = 0;
  EXPECT_NE(::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
}

}  // namespace
}  // namespace zelc::testtls
