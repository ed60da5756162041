// The HTTP/1.1 client side of the load programs: a connection to a unix
// socket, a whole send, and one answer read with its size bounded.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace bench::unixhttp {

inline int Connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return ::close(fd), -1;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return ::close(fd), -1;
  return fd;
}

inline bool SendAll(int fd, const std::string& s) {
  for (size_t off = 0; off < s.size();) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// One answer's status (0: none or bad), taken off buf; close is set when
// the server ends the connection after it.
inline int ReadAnswer(int fd, std::string& buf, bool& close, size_t maxAnswer) {
  char tmp[16384];
  size_t head;
  while ((head = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > maxAnswer) return 0;
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    buf.append(tmp, static_cast<size_t>(n));
  }
  if (buf.compare(0, 9, "HTTP/1.1 ") != 0) return 0;
  const int status = std::atoi(buf.c_str() + 9);
  std::string h = buf.substr(0, head);
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
  size_t len = 0;
  if (auto cl = h.find("\r\ncontent-length:"); cl != std::string::npos) len = std::strtoul(h.c_str() + cl + 17, nullptr, 10);
  if (len > maxAnswer) return 0;
  close = h.find("\r\nconnection: close") != std::string::npos;
  while (buf.size() < head + 4 + len) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    buf.append(tmp, static_cast<size_t>(n));
  }
  buf.erase(0, head + 4 + len);
  return status;
}

}  // namespace bench::unixhttp
