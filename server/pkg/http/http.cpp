/*
 * Serves HTTP/1.1 over listening sockets and routes requests to handlers. Serve accepts
 * connections and gives each its own detached thread, where ServeConn parses a request, decodes
 * its path, calls the handler with a writer that buffers the answer, and sends the result before
 * it reads the next request. The accept loop, the connection threads and Shutdown share the set of
 * open connections under mu_, plus atomic flags. Shutdown sets the flags first, then wakes the
 * accept loop through an eventfd and waits for the set to empty.
 */
#include "server/pkg/http/http.h"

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
#include <thread>

#include "server/pkg/http/beast.h"

namespace zelc::pkg::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace asio = boost::asio;

const ErrorKind ErrServerClosed{"http: Server closed"};

// "Host" and "host" are equivalent under this order, so find, equal_range and erase on the map
// treat them as one name.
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
// Del removes all values under the name, whatever their case, and must run before name is moved
// into the map.
void Header::Set(std::string name, std::string value) {
  Del(name);
  h_.emplace(std::move(name), std::move(value));
}
void Header::Add(std::string name, std::string value) { h_.emplace(std::move(name), std::move(value)); }
void Header::Del(std::string_view name) { h_.erase(std::string(name)); }
bool Header::Has(std::string_view name) const { return h_.count(std::string(name)) > 0; }

namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "a%20b" gives 2 * 16 + 0 = 32, a space. A '%' without two hex digits after it, as in "%zz" or a
// final "%4", is copied as it stands. '+' becomes a space only where the caller asks for it: in
// query strings, not in paths.
std::string Unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = Hex(s[i + 1]);
      int l = Hex(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += (plusIsSpace && s[i] == '+') ? ' ' : s[i];
  }
  return out;
}

}  // namespace

// Pairs are split before they are decoded, so an escaped "%26" or "%3D" stays inside its value.
// "a=1&&b&k=x=y" gives a="1", b="" and k="x=y": empty parts are skipped and only the first '='
// divides.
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
  auto s = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  return std::string(s.data(), s.size());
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
    // For "/lcm/rest/x", the patterns "/lcm/" (5) and "/lcm/rest/" (10) both match and the second
    // wins. Two different patterns of one length cannot both match, so the order of the map does
    // not matter.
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
  // The handler holds a pointer to this mux, which must outlive it and stay where it is.
  return [this](ResponseWriter& w, const Request& r) { Serve(w, r); };
}

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}
Listener::~Listener() { Close(); }
// Can run twice, since fd_ becomes -1. The file of a unix socket stays on disk, and a later bind
// to that path fails until it is removed.
void Listener::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<Listener> ListenUnix(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return Fail("listen unix " + path + ": path too long");
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::FromErrno("listen unix", path, errno));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 512) != 0) {
    // close may change errno, so the bind or listen error is saved first.
    int e = errno;
    ::close(fd);
    return Fail(Error::FromErrno("listen unix", path, e));
  }
  return Listener(fd, path);
}

Result<Listener> ListenTCP(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The numeric flags keep getaddrinfo from looking up names, so "localhost" is refused.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) {
    return Fail("listen tcp " + host + ": not a numeric address");
  }
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || ::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 512) != 0) {
    int e = errno;
    if (fd >= 0) ::close(fd);
    ::freeaddrinfo(res);
    return Fail(Error::FromErrno("listen tcp", host, e));
  }
  ::freeaddrinfo(res);
  // With port 0 the kernel picks the port, so the real one is read back for the listener's path.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  int bound = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return Listener(fd, host + ":" + std::to_string(bound));
}

struct Server::Conn {
  int fd;
  // True from the moment a request is fully read until its answer is written. While its context
  // lasts, Shutdown closes only connections where this is false.
  std::atomic<bool> active{false};
};

namespace {

class BufferedWriter : public ResponseWriter {
 public:
  Header& GetHeader() override { return header; }
  void WriteHeader(int s) override {
    if (!wroteHeader) {
      status = s;
      wroteHeader = true;
    }
  }
  void Write(std::string_view d) override {
    WriteHeader(200);
    body.append(d);
  }
  Header header;
  int status = 200;
  bool wroteHeader = false;
  std::string body;
};

}  // namespace

// Nothing reads the counter back, so after one write wakeFd_ stays readable and every later poll
// returns at once.
Server::Server(Handler h) : handler_(std::move(h)) { wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

// The detached threads use this object, so destruction waits until the last of them has left
// conns_, even if a handler runs long. Serve must have returned before.
Server::~Server() {
  if (!conns_.empty()) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(0));
    IgnoreError(Shutdown(ctx));
    cancel();
  }
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return conns_.empty(); });
  l.unlock();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

Status Server::Serve(Listener& ln) {
  {
    std::lock_guard l(mu_);
    if (shuttingDown_) return Fail(Error(ErrServerClosed));
    listenFd_ = ln.fd();
  }
  for (;;) {
    pollfd fds[2] = {{ln.fd(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (shuttingDown_) return Fail(Error(ErrServerClosed));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("accept", ln.path(), errno));
    }
    if (!(fds[0].revents & POLLIN)) {
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return Fail("accept " + ln.path() + ": listener closed");
      continue;
    }
    int cfd = ::accept4(ln.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      // The waiting connection keeps the listener readable, so without the pause poll would return
      // at once and the loop would spin.
      if (errno == EMFILE || errno == ENFILE) {  // back off, as a busy server must
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      return Fail(Error::FromErrno("accept", ln.path(), errno));
    }
    auto c = std::make_shared<Conn>();
    c->fd = cfd;
    {
      // Inserted before the thread starts; otherwise ServeConn could erase first and leave an
      // entry that never goes, and Shutdown would wait on it.
      std::lock_guard l(mu_);
      conns_.insert(c);
    }
    std::thread([this, c] { ServeConn(c); }).detach();
  }
}

void Server::ServeConn(std::shared_ptr<Conn> c) {
  asio::io_context io;
  asio::local::stream_protocol::socket sock(io);
  boost::system::error_code ec;
  sock.assign(asio::local::stream_protocol(), c->fd, ec);
  // Lives across requests: a read may take in bytes of the next request, which the next round then
  // parses.
  beast::flat_buffer buf;
  while (!ec && !shuttingDown_) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(256 * 1024 * 1024);
    bhttp::read(sock, buf, parser, ec);
    if (ec) break;
    c->active = true;
    auto& in = parser.get();
    Request r;
    r.method = std::string(in.method_string());
    r.target = std::string(in.target());
    size_t q = r.target.find('?');
    r.rawPath = r.target.substr(0, q);
    r.rawQuery = q == std::string::npos ? "" : r.target.substr(q + 1);
    r.path = Unescape(r.rawPath, false);
    for (const auto& f : in) r.header.Add(std::string(f.name_string()), std::string(f.value()));
    r.host = r.header.Get("Host");
    r.body = std::move(in.body());
    BufferedWriter w;
    try {
      handler_(w, r);
    } catch (const std::exception& e) {
      // A handler that throws ends its own request, never the process (the
      // service's panic handler wraps its routes before this).
      w = BufferedWriter();
      w.WriteHeader(500);
    }
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(w.status), in.version()};
    for (const auto& [k, v] : w.header.All()) res.insert(k, v);
    if (!w.header.Has("Content-Type") && !w.body.empty()) res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    if (!w.header.Has("Date")) {
      char date[64];
      std::time_t now = std::time(nullptr);
      std::tm tm{};
      gmtime_r(&now, &tm);
      std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
      res.set(bhttp::field::date, date);
    }
    bool keep = in.keep_alive() && keepAlive_ && !shuttingDown_;
    res.keep_alive(keep);
    // These statuses carry no body; a handler that wrote one anyway must not
    // break the answer.
    if (w.status == 204 || w.status == 304 || (w.status >= 100 && w.status < 200)) w.body.clear();
    res.body() = std::move(w.body);
    try {
      // Sets Content-Length from the body, so it comes after the body is in place.
      res.prepare_payload();
      bhttp::write(sock, res, ec);
    } catch (const std::exception&) {
      ec = boost::asio::error::invalid_argument;
    }
    c->active = false;
    if (!keep) break;
  }
  sock.shutdown(asio::socket_base::shutdown_both, ec);
  sock.close(ec);
  std::lock_guard l(mu_);
  conns_.erase(c);
  // Notified under the lock, so a waiting destructor cannot go on and destroy cv_ during the call.
  cv_.notify_all();
}

// The flags are set before the wake-up, so the accept loop sees them when poll returns. shutdown,
// unlike close, ends a read that another thread is blocked in; that thread then closes the
// descriptor itself.
Status Server::Shutdown(const Context& ctx) {
  shuttingDown_ = true;
  keepAlive_ = false;
  uint64_t one = 1;
  if (wakeFd_ >= 0) {
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }
  std::unique_lock l(mu_);
  for (;;) {
    for (auto& c : conns_) {
      if (!c->active) ::shutdown(c->fd, SHUT_RDWR);
    }
    if (conns_.empty()) return Ok();
    // A connection that turns idle sends no notification, so the set is scanned again after at
    // most 50 ms, or sooner if the deadline is nearer.
    auto until = Clock::now() + std::chrono::milliseconds(50);
    auto dl = ctx.Deadline();
    if (dl && *dl < until) until = *dl;
    cv_.wait_until(l, until);
    if (ctx.Done()) {
      if (conns_.empty()) return Ok();
      for (auto& c : conns_) ::shutdown(c->fd, SHUT_RDWR);
      return Fail(*ctx.Err());
    }
  }
}

}  // namespace zelc::pkg::http
