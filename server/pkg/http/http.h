// A small HTTP/1.1 server for unix-domain sockets, with a request
// multiplexer. Boost.Beast stays inside the .cpp.
//
//   http::ServeMux mux;
//   mux.Handle("/lcm/api", handler);             // exact path
//   mux.Handle("/lcm/rest/", restHandler);       // prefix (ends with "/")
//   http::Server srv(mux);
//   auto ln = http::ListenUnix("/run/x.sock");   // Result<Listener>
//   srv.Serve(*ln);                              // until Shutdown
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace zelc::pkg::http {

// Header names compare without regard to case.
struct CaseLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
class Header {
 public:
  // The first value, or empty.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  bool Has(std::string_view name) const;
  const std::multimap<std::string, std::string, CaseLess>& All() const { return h_; }

 private:
  std::multimap<std::string, std::string, CaseLess> h_;
};

struct Request {
  std::string method;
  std::string target;    // as sent: path and query
  std::string path;      // percent-decoded path
  std::string rawPath;   // path as sent
  std::string rawQuery;  // after "?", undecoded
  Header header;
  std::string body;
  std::string host;
  std::string proto = "HTTP/1.1";
  // Decoded query parameters.
  std::multimap<std::string, std::string> Query() const;
  std::string QueryValue(std::string_view name) const;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& GetHeader() = 0;
  // The first call wins; Write without it means 200.
  virtual void WriteHeader(int status) = 0;
  virtual void Write(std::string_view data) = 0;
};

using Handler = std::function<void(ResponseWriter&, const Request&)>;

// Writes the status and text with a "text/plain; charset=utf-8" type.
void WriteError(ResponseWriter& w, std::string_view text, int status);
void NotFound(ResponseWriter& w, const Request& r);
std::string StatusText(int status);

// Patterns ending in "/" match every path below them; others match
// exactly. The longest pattern wins.
class ServeMux {
 public:
  void Handle(std::string pattern, Handler h);
  void Serve(ResponseWriter& w, const Request& r) const;
  Handler AsHandler() const;

 private:
  std::map<std::string, Handler> routes_;
};

// A listening unix-domain socket.
class Listener {
 public:
  Listener() = default;
  explicit Listener(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Listener(Listener&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
  Listener& operator=(Listener&& o) noexcept;
  ~Listener();
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  void Close();

 private:
  int fd_ = -1;
  std::string path_;
};

// Binds and listens on path (which must not exist).
Result<Listener> ListenUnix(const std::string& path);
// Binds and listens on a loopback TCP port (0: any free one); the path of
// the listener is "host:port".
Result<Listener> ListenTCP(const std::string& host, int port);

extern const ErrorKind ErrServerClosed;  // "http: Server closed"

// One thread per connection; no time-outs.
class Server {
 public:
  explicit Server(Handler h);
  ~Server();
  // Serves until Shutdown (then ErrServerClosed) or an accept failure.
  Status Serve(Listener& ln);
  // Stops accepting, closes idle connections and waits, until the context
  // ends, for active ones to finish; then closes what is left.
  Status Shutdown(const Context& ctx);
  void SetKeepAlivesEnabled(bool on) { keepAlive_ = on; }
  std::string Addr() const { return ""; }

 private:
  struct Conn;
  void ServeConn(std::shared_ptr<Conn> c);

  Handler handler_;
  std::atomic<bool> keepAlive_{true};
  std::atomic<bool> shuttingDown_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::shared_ptr<Conn>> conns_;
  int listenFd_ = -1;
  int wakeFd_ = -1;  // eventfd that ends the accept loop
};

}  // namespace zelc::pkg::http
