/*
 * Supplies the HTTP layer's header and query helpers, its path routing and its listening sockets.
 * Header lookups rest on a case-blind ordering, while query strings are parsed afresh from
 * rawQuery at each call. The mux hands a request to the longest pattern that fits its path, or
 * else to the 404 answer, which goes through the shared error writer. The two listen functions
 * return a Listener that owns its descriptor; a unix one also remembers its file's device and
 * inode, so that removal can tell its own file from a successor's.
 */
#include "http/http.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <netdb.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

#include "http/text.h"

namespace zelc::http {

const ErrorKind ErrServerClosed{"http: Server closed"};

// Folds ASCII letters only, whatever the locale. "Host" and "HOST" are each not less than the
// other, so an ordered container takes them as one key. Bytes compare unsigned, so those from 0x80
// up sort after ASCII in a fixed order.
bool CaseLess::operator()(std::string_view a, std::string_view b) const {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + ('a' - 'A'));
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + ('a' - 'A'));
    if (x != y) return x < y;
  }
  // Equal up to the shorter length: the prefix sorts first, so "Accept" comes before
  // "accept-encoding".
  return a.size() < b.size();
}

// A missing name and one with an empty value both give ""; Has tells them apart.
std::string Header::Get(std::string_view name) const {
  auto it = h_.find(name);
  return it == h_.end() ? std::string() : it->second;
}
std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  auto [b, e] = h_.equal_range(name);
  for (auto it = b; it != e; ++it) out.push_back(it->second);
  return out;
}
// Replaces every value under the name, whatever its case, where Add keeps those already there.
void Header::Set(std::string name, std::string value) {
  auto [b, e] = h_.equal_range(name);
  h_.erase(b, e);
  // e is still valid here, since the erase removed only what lies before it, and it marks the very
  // spot where the new entry belongs.
  h_.emplace_hint(e, std::move(name), std::move(value));
}
void Header::Add(std::string name, std::string value) { h_.emplace(std::move(name), std::move(value)); }
void Header::Del(std::string_view name) {
  auto [b, e] = h_.equal_range(name);
  h_.erase(b, e);
}
bool Header::Has(std::string_view name) const { return h_.find(name) != h_.end(); }

namespace {

std::string Unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  internal::Unescape(s, plusIsSpace, false, &out);
  return out;
}

}  // namespace

// Splits before it unescapes, so an escaped & or = inside a value cannot split it.
// "a=1&&b=x%3Dy&c" gives a="1", b="x=y" and c="": the empty part is skipped, and a name without =
// gets an empty value. Only the first = divides, so "a=b=c" gives a="b=c".
std::multimap<std::string, std::string> Request::Query() const {
  std::multimap<std::string, std::string> out;
  std::string_view q = rawQuery;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string k = Unescape(part.substr(0, eq), true);
    std::string v = eq == std::string_view::npos ? "" : Unescape(part.substr(eq + 1), true);
    out.emplace(std::move(k), std::move(v));
  }
  return out;
}

// Parses the whole query each time; a handler that needs several values does better to call Query
// once.
std::string Request::QueryValue(std::string_view name) const {
  auto q = Query();
  auto it = q.find(std::string(name));
  return it == q.end() ? "" : it->second;
}

namespace internal {

std::string_view StatusReason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // An unlisted status such as 418 gives an empty view, not an error. The views point at string
    // literals, so they stay valid for the whole run.
    default: return {};
  }
}

}  // namespace internal

std::string StatusText(int status) { return std::string(internal::StatusReason(status)); }

// Content type and status are given before any of the body, the order in which HTTP sends them.
// Set drops a content type the handler chose earlier; its other headers stay.
void WriteError(ResponseWriter& w, std::string_view text, int status) {
  w.GetHeader().Set("Content-Type", "text/plain; charset=utf-8");
  w.GetHeader().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(text);
  w.Write("\n");
}

void NotFound(ResponseWriter& w, const Request&) { WriteError(w, "404 page not found", 404); }

// A second handler for the same pattern replaces the first. The pattern must not be empty, because
// Serve looks at its last character.
void ServeMux::Handle(std::string pattern, Handler h) { routes_[std::move(pattern)] = std::move(h); }

void ServeMux::Serve(ResponseWriter& w, const Request& r) const {
  const Handler* best = nullptr;
  size_t bestLen = 0;
  for (const auto& [pattern, h] : routes_) {
    // A pattern ending in '/' covers everything below it, others need the exact path: "/a/" takes
    // "/a/b" but not "/a".
    bool match = pattern.back() == '/' ? r.path.compare(0, pattern.size(), pattern) == 0 : r.path == pattern;
    // The longest match wins in whatever order the routes come: for "/a/b/c", "/a/b/" beats "/a/".
    // Two different patterns of one length cannot both match, as each would be the same prefix of
    // the path.
    if (match && pattern.size() >= bestLen) {
      best = &h;
      bestLen = pattern.size();
    }
  }
  if (best) {
    (*best)(w, r);
  } else {
    NotFound(w, r);
  }
}

// The handler holds a pointer to this mux, not a copy of its routes, so the mux must stay alive
// and in place as long as the handler is used.
Handler ServeMux::AsHandler() const {
  return [this](ResponseWriter& w, const Request& r) { Serve(w, r); };
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
Listener::Listener(Listener&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)), dev_(o.dev_), ino_(o.ino_) {}

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
    dev_ = o.dev_;
    ino_ = o.ino_;
  }
  return *this;
}
Listener::~Listener() { Close(); }
// May be called again, as fd_ becomes -1. The socket file stays on disk; RemoveSocketFile takes it
// away.
void Listener::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Listener::RemoveSocketFile() const {
  if (ino_ == 0) return false;
  struct stat st{};
  // Another process may have renamed its own socket over the path since. Its inode differs, so its
  // file is left alone. lstat keeps a symlink from being followed to some other socket.
  if (::lstat(path_.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_dev != dev_ || st.st_ino != ino_) {
    return false;
  }
  return ::unlink(path_.c_str()) == 0;
}

// Binds and listens under a temporary name, then renames it over the path. A client thus finds
// either the previous file or a socket that already listens, and a stale file needs no removal
// first.
Result<Listener> ListenUnix(const std::string& path) {
  sockaddr_un addr{};
  // The temporary name: the same folder, so the rename stays atomic.
  std::string tmp = path + "." + std::to_string(::getpid()) + ".tmp";
  // The temporary name is what must fit, with its final NUL: with pid 42, ".42.tmp" adds seven
  // bytes to the path.
  if (tmp.size() >= sizeof addr.sun_path) return Fail("listen unix " + path + ": path too long");
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(Error::FromErrno("listen unix", path, errno));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, tmp.c_str(), tmp.size() + 1);
  ::unlink(tmp.c_str());  // left by a crashed process with our pid
  struct stat st{};
  // The order matters: listen comes before the rename makes the socket reachable, and lstat reads
  // the inode while the name is still this process's own. The rename keeps that inode.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4096) != 0 ||
      ::lstat(tmp.c_str(), &st) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first, since close and unlink may overwrite errno.
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(Error::FromErrno("listen unix", path, e));
  }
  return Listener(fd, path, st.st_dev, st.st_ino);
}

Result<Listener> ListenTCP(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Numeric addresses only, so no name lookup can block here; "localhost" is turned down.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) {
    return Fail("listen tcp " + host + ": not a numeric address");
  }
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Only the first address found is tried. If socket failed, setsockopt and bind are both skipped,
  // so errno is still the one socket set.
  if (fd < 0 || ::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 4096) != 0) {
    int e = errno;
    if (fd >= 0) ::close(fd);
    ::freeaddrinfo(res);
    return Fail(Error::FromErrno("listen tcp", host, e));
  }
  ::freeaddrinfo(res);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  int bound = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return Listener(fd, host + ":" + std::to_string(bound));
}

}  // namespace zelc::http
