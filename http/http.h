// The HTTP/1.1 server that every API of the service enters through, with
// its request and response types and a request multiplexer. It sits beside
// base/ so that the framework and the service can both use it.
//
//   http::ServeMux mux;
//   mux.Handle("/lcm/api", handler);             // exact path
//   mux.Handle("/lcm/rest/", restHandler);       // prefix (ends with "/")
//   http::Server srv(mux.AsHandler());
//   auto ln = http::ListenUnix("/run/x.sock");   // Result<Listener>
//   srv.Serve(*ln);                              // until Shutdown
//
// The server is event-driven: a fixed set of event loops, sixteen per core,
// each run by one thread that reads its connections and runs a handler on
// the spot; a loop whose thread a long handler holds passes to another.
// Every size, count and wait is bounded (Limits); what passes a bound is
// refused or closed. What a socket does not take of an answer at once the
// connection keeps, within bounds, and its loop writes it as the client
// reads, a file answer straight from its file: a client that reads slowly,
// or not at all, holds no thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace zelc::http {

// Header names compare without regard to (ASCII) case. Transparent: a
// lookup by a view makes no string.
struct CaseLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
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
  // Ends when the client goes away, when writing the answer fails, or when
  // the handler returns.
  Context ctx;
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
  // Write, taking data's buffer rather than copying it where the writer
  // can.
  virtual void WriteOwned(std::string&& data) { Write(data); }
  // Sends what was written so far to the client now. Returns the first
  // failure of sending (the client went away, or took too long to read).
  virtual Status Flush() { return Ok(); }
  // Hands length bytes of the open file fd from offset to the writer, as
  // the whole body of the answer (its Content-Length is set to length): it
  // sends them from its own descriptor of the file as the client takes
  // them, after the handler has returned. False when this writer cannot
  // (nothing was written: the caller writes the bytes itself). True too
  // when it answered in the file's place (503: the server has no
  // descriptor left for it): the caller writes nothing more.
  virtual bool SendFile(int fd, std::uint64_t offset, std::uint64_t length) {
    (void)fd, (void)offset, (void)length;
    return false;
  }
};

using Handler = std::function<void(ResponseWriter&, const Request&)>;

// Writes the status and text with a "text/plain; charset=utf-8" type.
void WriteError(ResponseWriter& w, std::string_view text, int status);
void NotFound(ResponseWriter& w, const Request& r);
// The reason phrase of a status code; empty for an unknown code.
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

// A listening socket. A unix socket's file is removed by RemoveSocketFile
// only while it is still the one this listener created.
class Listener {
 public:
  Listener() = default;
  Listener(int fd, std::string path, dev_t dev = 0, ino_t ino = 0)
      : fd_(fd), path_(std::move(path)), dev_(dev), ino_(ino) {}
  Listener(Listener&& o) noexcept;
  Listener& operator=(Listener&& o) noexcept;
  ~Listener();
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  void Close();
  // Unlinks the socket file when it still has the inode this listener
  // bound; a newer instance that took the path over keeps it. True when
  // removed.
  bool RemoveSocketFile() const;

 private:
  int fd_ = -1;
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// Binds a temporary name beside path, listens, then renames it onto path:
// the socket file exists only once it accepts, and it replaces a stale one
// atomically.
Result<Listener> ListenUnix(const std::string& path);
// Binds and listens on a loopback TCP port (0: any free one); the path of
// the listener is "host:port".
Result<Listener> ListenTCP(const std::string& host, int port);

extern const ErrorKind ErrServerClosed;  // "http: Server closed"

// Holds the answer of the served request that ctx belongs to (or derives
// from) until `until`: the handler returns at once, and the connection
// keeps the answer and sends it when the time comes, holding no thread
// meanwhile; nor does it read the connection's next request before. At
// most Limits::maxAnswerHold; the answer counts under the bounds on kept answer bytes. It
// holds while the request's handler runs, whether or not the server ended
// its context because the client shut its side: such a client still reads
// the answer at its time, and then the connection ends; one that hung up
// altogether has its connection closed at once. False when ctx belongs to
// no running request of a Server (a direct call, or a request whose
// handler has returned): the caller must wait itself.
bool HoldAnswerUntil(const Context& ctx, std::chrono::steady_clock::time_point until);

// Every bound of the server. The defaults are the service's values.
struct Limits {
  // Open connections. Never more than what the descriptor limit leaves
  // past 64 and the loops' epoll sets, read when serving starts: a
  // connection holds its socket alone until it sends a file. Shared by
  // caller as the budget's header says: heads in flight (no caller known
  // yet) take any free place and have a thirty-second of the cap to
  // themselves, a new connection at the cap taking the oldest head's place;
  // a connection whose head is whole is its caller's, and when no seat is
  // free one goes from a caller of a lower class, else from the one of its
  // class most past its share, its quietest first, whatever it does but
  // run a handler. A file answer's own descriptor comes out of what the
  // seats leave outside the heads' room; past it the file is answered 503
  // (Retry-After). A request no one may give a seat to is answered 503.
  // At the cap, while no head may make way (each is within headGrace of
  // its connect or has bytes its loop has not read yet, or 16 connections
  // chosen to make way are closing still), the server takes no new
  // connection: it waits in the listener's queue, its head, once sent,
  // read when it is taken. Only when no head is in flight and none is
  // closing is a new connection answered 503 at once.
  std::size_t maxConnections = 4096;
  // How long a head in flight keeps its place at the cap, from its
  // client's connect, before a new connection may take it: past the 100 ms
  // within which a head sent is read. The connect is the accept unless the
  // connection waited in the listener's queue, which the kernel tells (a
  // unix socket's through the socket diagnostics, a TCP one's through
  // TCP_INFO); one that waited as long is taken past its grace already.
  std::chrono::milliseconds headGrace{150};
  // The request line and header fields together; and the trailer fields
  // of a chunked body, separately. Over it: 431.
  std::size_t maxHeaderBytes = 64 * 1024;
  // Header fields of one request (and trailer fields). Over it: 431.
  std::size_t maxHeaderFields = 128;
  // Request body, declared or chunked. Over it: 413, before reading it.
  std::size_t maxBodyBytes = 16u << 20;
  // The memory the bodies being read take, all connections together,
  // from their first byte until their handlers return. A head, and a body
  // that declares at most 64 KiB (or, chunked, is no larger yet), count
  // nothing here, never wait and are never refused by it: the connection
  // cap bounds what they hold. A body that declares its length counts that
  // length (with its head) from when its head is read, and is read only
  // once that fits: till then it waits, read no further and its socket not
  // watched, its sender held by its socket, for at most bodyTimeout (then
  // 503). Each caller (Caller: a user, or all anonymous requests together)
  // has a share: the total over the callers of its class (privileged, or
  // not) that hold or wait. Room for a request is made only from those that
  // may go for it: any of callers without privilege for a privileged one;
  // quiet ones (requestQuietAfter) of its rank or below, the quietest
  // first; and, while its caller holds less than its share, those of
  // another caller that holds more than its own, until that one is down to
  // it. Waiting requests are let in by caller in turn (the privileged
  // first, then whoever holds least); one that would take its caller past
  // its share waits while another caller of its class waits. A chunked
  // body that grows past it makes room the same way, or is answered 503
  // itself. So no caller without privilege sheds or holds up a privileged
  // one, no caller holds more than its share while another waits, steady
  // uploads wait for each other rather than fail, and one that arrives
  // steadily goes on however many trickle beside it.
  std::size_t maxBodyBytesTotal = 256u << 20;
  // A request being read whose sender sent less than 16 KiB of it for this
  // long is quiet: past the total, it may go for another of its rank or
  // above.
  std::chrono::milliseconds requestQuietAfter{1'000};
  // From the first byte of a request (or the accept) to the end of its
  // header fields.
  std::chrono::milliseconds headerTimeout{10'000};
  // Longest wait for more bytes of a body.
  std::chrono::milliseconds bodyTimeout{30'000};
  // From the first byte of a request to the end of its body.
  std::chrono::milliseconds requestTimeout{120'000};
  // Longest wait for the next request on a kept-alive connection.
  std::chrono::milliseconds idleTimeout{120'000};
  // Longest wait for the client to take more bytes of the answers its
  // connection keeps, and for it to take enough of them that its reading
  // goes on (a handler's own wait is handlerWriteTimeout).
  std::chrono::milliseconds writeTimeout{30'000};
  // Answer bytes a connection keeps, beyond what its socket took, while its
  // client reads them (its event loop writes them as it does; no thread
  // waits). What a handler writes at once is kept whole, whatever its size,
  // and counts in maxHeldAnswerBytesTotal; a handler that writes more of a
  // stream while its connection keeps this much waits for its client to
  // take it back down to this (handlerWriteTimeout). A held answer
  // (HoldAnswerUntil) that passes it fails and closes the connection.
  std::size_t maxHeldAnswerBytes = 4u << 20;
  // Answer bytes all connections keep together. Past it connections are
  // closed until the rest fit: first those whose client never took a kept
  // byte, the oldest first, then those whose client read longest ago. A
  // client that keeps reading goes only after every one that does not.
  std::size_t maxHeldAnswerBytesTotal = 256u << 20;
  // Longest a handler's thread waits for its client, in all, for one
  // request: it waits only when a stream writes on past
  // maxHeldAnswerBytes, until the client took it back down to that. What
  // a Flush or a write leaves, the connection's loop writes as the client
  // reads (writeTimeout), the handler going on. Past it the write fails
  // and the connection is closed: a client reading a trickle holds a
  // thread no longer than this.
  std::chrono::milliseconds handlerWriteTimeout{2'000};
  // Longest hold of an answer by HoldAnswerUntil.
  std::chrono::milliseconds maxAnswerHold{60'000};
  // Answer bytes a connection may leave unread (as the socket's queue
  // counts them) before its next request is read: past it the server reads
  // no request of it until the client took its answers down to this. A
  // client that sends and does not read holds no more than this and the
  // answer being written (what its socket does not take of that, the
  // connection keeps: maxHeldAnswerBytes). Unix sockets only.
  std::size_t maxUnreadAnswerBytes = 64 * 1024;
  // Threads that run handlers; requests beyond them wait for one. Sixteen
  // event loops per core (at most half of these) start with a thread each;
  // a loop whose thread runs a handler longer than 50 ms passes to another
  // thread, started while the budget allows.
  int maxThreads = 128;
  // Threads kept, after such a burst, waiting to take a loop over.
  int spareThreads = 2;
};

// Who sends a request, as the bound on the requests being read ranks it:
// each caller has a share of that bound; every request that names no
// caller is one caller together (the anonymous one); a privileged caller
// never waits or fails for one that is not.
struct Caller {
  enum Rank { kAnonymous = 0, kSignedIn = 1, kPrivileged = 2 };
  Rank rank = kAnonymous;
  // One per caller (a user), the same for all its requests; empty for the
  // anonymous caller.
  std::string id;
};

// The server's own counters, for tests and logs.
struct ServerStats {
  std::size_t connections = 0;  // open now
  int threads = 0;              // alive now
  int peakThreads = 0;
  std::size_t refused = 0;   // connections refused at the cap
  std::size_t acceptWaits = 0;  // times accepting waited at the cap for a place
  std::size_t displaced = 0;  // connections closed at the cap to give their place to another
  std::size_t heads = 0;      // connections whose first head is not whole yet
  std::size_t seated = 0;     // connections whose caller is known
  std::size_t inUse = 0;      // connections whose handler runs
  std::size_t timedOut = 0;  // connections closed by a time limit
  std::size_t readsHeld = 0;  // times a connection's reading waited for its client to read
  std::size_t heldAnswerBytes = 0;  // answer bytes the connections keep now
  std::size_t heldClosed = 0;       // connections closed for the bound on kept answer bytes
  std::size_t bodyBytes = 0;        // memory the requests being read take now (heads, bodies)
  std::size_t bodyBytesCounted = 0;  // what they count against their bound (claims of those let in)
  std::size_t bodiesWaiting = 0;    // requests waiting for room in that bound now
  std::size_t bodiesRefused = 0;    // requests answered 503 for the bound on them in all
  // Times a connection whose request waits for room was served while it
  // still waited (its bytes are not watched meanwhile: only a hang-up or a
  // wake serves it).
  std::size_t waitingTurns = 0;
  std::size_t heapTrims = 0;        // times the heap's free memory was given back after a burst
  std::size_t handOvers = 0;        // times a loop passed to another thread from one stuck in a handler
};

// The allocator's trim threshold the program keeps (glibc's
// M_TRIM_THRESHOLD, set here rather than through mallopt): a free leaves up
// to that much free at a thread arena's end for the next large request.
// While requests hold much at once, servers lower it, so that what they
// free then goes back from the arenas' ends too (the trim after a burst
// gives back only what lies inside them), and set it again once the burst
// is over. Unset, servers leave it alone.
void SetHeapTrimThreshold(std::size_t bytes);

class Server {
 public:
  explicit Server(Handler h, Limits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Serves until Shutdown (then ErrServerClosed) or until the listener
  // fails. Failures to accept or to create a thread are logged and
  // retried, never fatal.
  Status Serve(Listener& ln);
  // Stops accepting, closes idle connections and waits, until the context
  // ends, for active ones to finish; then closes what is left.
  Status Shutdown(const Context& ctx);
  void SetKeepAlivesEnabled(bool on);
  std::string Addr() const { return ""; }
  // Where the server reports what it cannot do (default: standard error).
  void SetErrorLog(std::function<void(const std::string&)> log);
  // Who a request's head names as its caller (Caller), for the connection
  // cap's places and the bound on the requests being read. Asked once per
  // request, on a loop's thread, as soon as its head is read: it must
  // answer at once. Set before Serve; unset, every caller is anonymous.
  void SetKnownCaller(std::function<Caller(const Request& head)> known);
  ServerStats Stats() const;
  const Limits& GetLimits() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zelc::http
