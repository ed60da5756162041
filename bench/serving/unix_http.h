// The HTTP/1.1 client side of the load programs: a connection to a unix
// socket, a whole send, and one answer read with its size bounded
// (declared length or chunked).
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

// The socket's address; false when the path does not fit in one.
inline bool Address(const std::string& path, sockaddr_un* a) {
  *a = sockaddr_un{};
  a->sun_family = AF_UNIX;
  if (path.size() >= sizeof a->sun_path) return false;
  std::memcpy(a->sun_path, path.c_str(), path.size() + 1);
  return true;
}

inline int Connect(const std::string& path) {
  sockaddr_un a;
  if (!Address(path, &a)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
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

// Reads from fd onto buf until it holds at least n bytes; false when the
// peer closed first.
inline bool Fill(int fd, std::string& buf, size_t n) {
  char tmp[16384];
  while (buf.size() < n) {
    ssize_t got = ::recv(fd, tmp, sizeof tmp, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buf.append(tmp, static_cast<size_t>(got));
  }
  return true;
}

// One answer's status (0: none or bad), taken off buf, its body (declared
// length or chunked, at most maxAnswer bytes) in *body when given; close is
// set when the server ends the connection after it.
inline int ReadAnswer(int fd, std::string& buf, bool& close, size_t maxAnswer, std::string* body = nullptr) {
  size_t head;
  while ((head = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > maxAnswer || !Fill(fd, buf, buf.size() + 1)) return 0;
  }
  if (buf.compare(0, 9, "HTTP/1.1 ") != 0) return 0;
  const int status = std::atoi(buf.c_str() + 9);
  std::string h = buf.substr(0, head);
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
  close = h.find("\r\nconnection: close") != std::string::npos;
  if (body) body->clear();
  if (h.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
    size_t at = head + 4, total = 0;
    for (;;) {
      size_t eol;
      while ((eol = buf.find("\r\n", at)) == std::string::npos) {
        if (buf.size() - at > 64 || !Fill(fd, buf, buf.size() + 1)) return 0;
      }
      const size_t len = std::strtoul(buf.c_str() + at, nullptr, 16);
      total += len;
      if (total > maxAnswer || !Fill(fd, buf, eol + 2 + len + 2)) return 0;
      if (body) body->append(buf, eol + 2, len);
      at = eol + 2 + len + 2;
      if (len == 0) break;  // no trailer fields from the servers these programs call
    }
    buf.erase(0, at);
    return status;
  }
  size_t len = 0;
  if (auto cl = h.find("\r\ncontent-length:"); cl != std::string::npos) len = std::strtoul(h.c_str() + cl + 17, nullptr, 10);
  if (len > maxAnswer || !Fill(fd, buf, head + 4 + len)) return 0;
  if (body) body->assign(buf, head + 4, len);
  buf.erase(0, head + 4 + len);
  return status;
}

}  // namespace bench::unixhttp
