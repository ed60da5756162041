#include "http/http.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <netdb.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

#include "http/request_parser.h"

namespace zelc::http {

const ErrorKind ErrServerClosed{"http: Server closed"};

bool CaseLess::operator()(const std::string& a, const std::string& b) const {
  return ::strcasecmp(a.c_str(), b.c_str()) < 0;
}

std::string Header::Get(std::string_view name) const {
  auto it = h_.find(std::string(name));
  return it == h_.end() ? std::string() : it->second;
}
std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  auto [b, e] = h_.equal_range(std::string(name));
  for (auto it = b; it != e; ++it) out.push_back(it->second);
  return out;
}
void Header::Set(std::string name, std::string value) {
  Del(name);
  h_.emplace(std::move(name), std::move(value));
}
void Header::Add(std::string name, std::string value) { h_.emplace(std::move(name), std::move(value)); }
void Header::Del(std::string_view name) { h_.erase(std::string(name)); }
bool Header::Has(std::string_view name) const { return h_.count(std::string(name)) > 0; }

namespace {

std::string Unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  internal::Unescape(s, plusIsSpace, false, &out);
  return out;
}

}  // namespace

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

std::string Request::QueryValue(std::string_view name) const {
  auto q = Query();
  auto it = q.find(std::string(name));
  return it == q.end() ? "" : it->second;
}

std::string StatusText(int status) {
  static const std::map<int, const char*> texts = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {200, "OK"}, {201, "Created"},
      {202, "Accepted"}, {203, "Non-Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
      {206, "Partial Content"}, {207, "Multi-Status"}, {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
      {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  auto it = texts.find(status);
  return it == texts.end() ? std::string() : std::string(it->second);
}

void WriteError(ResponseWriter& w, std::string_view text, int status) {
  w.GetHeader().Set("Content-Type", "text/plain; charset=utf-8");
  w.GetHeader().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(text);
  w.Write("\n");
}

void NotFound(ResponseWriter& w, const Request&) { WriteError(w, "404 page not found", 404); }

void ServeMux::Handle(std::string pattern, Handler h) { routes_[std::move(pattern)] = std::move(h); }

void ServeMux::Serve(ResponseWriter& w, const Request& r) const {
  const Handler* best = nullptr;
  size_t bestLen = 0;
  for (const auto& [pattern, h] : routes_) {
    bool match = pattern.back() == '/' ? r.path.compare(0, pattern.size(), pattern) == 0 : r.path == pattern;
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

Handler ServeMux::AsHandler() const {
  return [this](ResponseWriter& w, const Request& r) { Serve(w, r); };
}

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
void Listener::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Listener::RemoveSocketFile() const {
  if (ino_ == 0) return false;
  struct stat st{};
  if (::lstat(path_.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_dev != dev_ || st.st_ino != ino_) {
    return false;
  }
  return ::unlink(path_.c_str()) == 0;
}

Result<Listener> ListenUnix(const std::string& path) {
  sockaddr_un addr{};
  // The temporary name: the same folder, so the rename stays atomic.
  std::string tmp = path + "." + std::to_string(::getpid()) + ".tmp";
  if (tmp.size() >= sizeof addr.sun_path) return Fail("listen unix " + path + ": path too long");
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(Error::FromErrno("listen unix", path, errno));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, tmp.c_str(), tmp.size() + 1);
  ::unlink(tmp.c_str());  // left by a crashed process with our pid
  struct stat st{};
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4096) != 0 ||
      ::lstat(tmp.c_str(), &st) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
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
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) {
    return Fail("listen tcp " + host + ": not a numeric address");
  }
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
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
