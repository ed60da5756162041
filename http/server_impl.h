// The server's shared state: its loops, threads, connections and budget.
// Internal to http/. The loops' side (reading, the kept answer, a file
// being sent) is conn_loop.cpp; what a handler's thread does (the answer
// writer, the wait for a slow client, a held answer) is serve_request.cpp;
// starting, the threads, the timer, accepting and stopping are server.cpp.
#pragma once

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/budget.h"
#include "http/conn.h"
#include "http/http.h"
#include "http/listen_queue.h"
#include "http/request_parser.h"

namespace zelc::http {

// The answer to a connection or request past the connection cap.
inline constexpr std::string_view kTooMany =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\nContent-Length: 21\r\n\r\ntoo many connections\n";

namespace internal {

// A burst: this many bytes of requests and answers counted since the heap
// was last given back.
inline constexpr std::size_t kBurstBytes = 32u << 20;
// It is over once what is held (held) is down to a quarter of the most it
// held (peak), or of kBurstBytes: small requests that stay on beside it
// (a few hundred unfinished ones hold tens of MB) do not keep its memory.
inline bool BurstOver(std::size_t held, std::size_t peak) {
  return held <= std::max(kBurstBytes, peak) / 4;
}
// The trim threshold while a burst holds at least kBurstBytes: what it
// frees leaves at most this at each arena's end.
inline constexpr std::size_t kBurstTrimThreshold = 512u << 10;
// For how long after the burst's peak (the last time what it held grew by
// a quarter of kBurstBytes) the threshold stays lowered, whatever is still
// held: a large call beside requests that stay open would otherwise take
// fresh pages at every call.
inline constexpr std::int64_t kBurstTrimLowNs = 2'000'000'000;
// Whether what is held (held) is a burst that grew since the threshold
// was last lowered, with lowAt held: at least kBurstBytes, and a quarter
// of kBurstBytes more than then.
inline bool BurstGrew(std::size_t held, std::size_t lowAt) {
  return held >= kBurstBytes && held - kBurstBytes / 4 >= lowAt;
}
// Test seam, off by default: the clock (steady ns) the trim after a burst
// reads in place of the steady clock.
using TrimClock = std::int64_t (*)();
inline std::atomic<TrimClock> trimClock{nullptr};
// Servers whose burst has the threshold lowered now; for tests.
std::size_t HeapTrimLowered();

}  // namespace internal

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Handler handler;
  Limits limits;
  std::function<void(const std::string&)> errorLog;
  std::function<Caller(const Request&)> knownCaller;

  int stopFd = -1;      // eventfd: ends the accept loops
  int poolStopFd = -1;  // eventfd: ends the loops
  // eventfd: a place was given back while accepting waited for one (set).
  int placeFd = -1;
  std::atomic<bool> acceptWaiting{false};
  std::atomic<std::size_t> acceptWaits{0};
  std::vector<std::unique_ptr<Loop>> loops;
  std::atomic<std::size_t> nextLoop{0};

  mutable std::mutex mu;
  std::condition_variable cv;       // connections gone, threads gone
  std::condition_variable spareCv;  // a loop wants an owner, or stopping
  std::unordered_map<std::uint64_t, std::shared_ptr<Conn>> conns;
  std::deque<Loop*> orphans;  // loops whose owner is stuck in a handler
  std::uint64_t nextId = 1;
  bool started = false;
  bool startedOk = false;
  std::atomic<bool> shuttingDown{false};
  std::atomic<bool> stopping{false};
  std::atomic<bool> keepAlive{true};
  int threads = 0;  // loop and spare threads alive
  int spares = 0;   // threads waiting for a loop
  int peakThreads = 0;
  bool timerAlive = false;
  std::size_t refused = 0;
  std::atomic<std::size_t> seatRefused{0};  // requests refused for want of a seat
  // The memory of requests that take no turn at the budget (heads, small
  // bodies), and all ever added to it: where the trim after a burst looks.
  std::atomic<std::size_t> smallBytes{0}, smallAdded{0};
  std::size_t timedOut = 0;
  std::atomic<std::size_t> readsHeld{0};
  std::atomic<std::size_t> waitingTurns{0};
  std::unique_ptr<internal::Budget> budget;  // kept answers and requests being read
  std::size_t maxConns = 0;  // the cap, within the descriptor limit
  // Descriptors the connections' sockets and their file answers' own
  // descriptors may take together (0: no limit); the budget counts them.
  std::size_t fds = 0;
  std::condition_variable timerCv;
  std::atomic<std::int64_t> lastLogNs{0};
  // The budget's bytes counted when the heap was last given back.
  std::size_t trimmedAt = 0;
  std::size_t trimmedHeld = 0;  // what was held then
  std::int64_t lastTrimNs = 0;
  std::size_t heldPeak = 0;  // the most held since then
  bool trimLowered = false;  // the allocator's trim threshold, by this burst (timer's)
  // What was held when the threshold was last lowered, and till when it
  // stays so (steady ns).
  std::size_t lowAt = 0;
  std::int64_t lowUntilNs = 0;
  std::atomic<std::size_t> trims{0};
  std::atomic<std::size_t> handOvers{0};

  void Log(const std::string& text) {
    if (errorLog) {
      errorLog(text);
    } else {
      std::fprintf(stderr, "%s\n", text.c_str());
    }
  }
  // At most one entry a second for what repeats under load.
  void LogThrottled(const std::string& text);

  // server.cpp: starting, threads, the timer, accepting.
  bool Start();
  // Starts the threads of loops [from, to).
  void StartLoops(std::size_t from, std::size_t to);
  bool SpawnThread(void (*body)(std::shared_ptr<Impl>, Loop*), Loop* loop);
  static void ThreadMain(std::shared_ptr<Impl> self, Loop* loop);
  static void TimerMain(std::shared_ptr<Impl> self, Loop*);
  void HandOver(std::vector<Loop*>& stuck);
  // A connection taken from the listener that found no place yet (it came
  // as a head in flight past its grace began to be read): it takes the
  // next one before the listener's queue does.
  struct Taken {
    int fd = -1;
    std::int64_t connectedNs = 0;
  };
  // Takes the listener's new connections till none is left (0), or till
  // the cap leaves none a place yet: then the steady ns to look again at
  // (Budget::WhenPlace), the rest left in the listener's queue, which is
  // noted then (a connection's grace runs from its connect).
  std::int64_t Accept(int lfd, internal::ListenQueue& queue, Taken& taken);
  // Tells accepting that waits that a place was given back.
  void PlaceFreed() {
    if (acceptWaiting.load(std::memory_order_relaxed) && acceptWaiting.exchange(false)) {
      std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(placeFd, &one, sizeof one);
    }
  }
  // Gives the heap's free memory back once a burst of large requests or
  // answers is over; true while one is not over yet, or the allocator's
  // threshold is lowered for it (the timer looks again soon).
  bool TrimAfterBurst();
  // Lowers the allocator's trim threshold for this server's burst, or
  // lets it go.
  void LowerTrimThreshold(bool low);

  // conn_loop.cpp: the loops' side.
  enum class Next { kWait, kClosed, kYield };
  // Runs the loop until this thread loses it to another (true) or the
  // server stops (false).
  bool RunLoop(Loop& L);
  // The thread that owns L (when mine is not null: it owns it as of
  // *generation) serves c, which it holds, until c wants more bytes or is
  // closed. Clears *mine when the loop was handed over meanwhile.
  void ServeConn(Conn* c, std::uint32_t events, Loop** mine, std::uint64_t generation);
  Next Drive(Conn* c, Loop** mine, std::uint64_t generation);
  // Whether the thread, owning loop mine, waits for c's next request in a
  // blocking read: c is between requests and the loop has nothing else.
  bool Hold(Conn* c, Loop* mine);
  void Close(Conn* c);
  // Reads and drops the request bytes left queued by a peek; false when
  // the socket gave fewer.
  bool TakeUnread(Conn* c);
  // Whether c's client left more answer bytes unread than the bound; then
  // c's next event comes when it has read them down to a quarter of the
  // socket's buffer, and its time limit is the write time-out.
  bool WaitForReader(Conn* c);
  void Refuse(Conn* c, int status, const std::string& text);
  void SetDeadline(Conn& c, Clock::duration d) { c.deadline = internal::Ns(Clock::now() + d); }
  // A wait for more of c's body, within the whole request's time.
  void SetBodyDeadline(Conn& c) {
    c.deadline = internal::Ns(std::min(c.requestStart + limits.requestTimeout, Clock::now() + limits.bodyTimeout));
  }
  // Writes what the socket takes of c's kept answer now, then of its file
  // answer (files: only after the handler). *more: a file answer has more
  // for a socket that still takes bytes (the turn ended).
  Status Drain(Conn* c, bool files = false, bool* more = nullptr);
  // The loop's owner writes the kept answer of c, whose handler runs on
  // another thread, as its client reads.
  void DrainForHandler(Conn* c);
  // Whether c keeps answer bytes or a file still to send.
  bool Keeps(Conn* c);
  // Counts bytes added to c's queue; false when the budget closes c.
  bool Keep(Conn* c, std::size_t add);
  // c's head is whole: its caller is asked and takes its place (the
  // budget's Seat); false when none is left for it.
  bool SeatRequest(Conn* c, const internal::RequestParser& p);
  // c's request that takes no turn at the budget takes memory bytes now.
  void NoteSmall(Conn* c, std::size_t memory);
  // Counts the memory of c's request being read: kIn to read on, kWait
  // when it waits for room (not read meanwhile), kOut when refused.
  internal::Budget::Room KeepRequest(Conn* c, const internal::RequestParser& p);
  // Sends "100 Continue" once owed and c may read on; false when it
  // cannot be written.
  bool SendContinue(Conn* c);
  // Gives back what c's request counted.
  void ReleaseRequest(Conn* c);
  // The budget chose c to go.
  void Cut(Conn* c, internal::Budget::Cut why);
  // The budget let c's waiting request in: its loop reads it on.
  void Wake(Conn* c);
  // c's request waits for room: its socket brings no event for its bytes.
  void Unwatch(Conn* c);
  // Makes c's socket bring an event now, whether or not it holds bytes.
  void Kick(Conn* c);
  // The loop's part of a kept answer: writes on, and once it is all
  // written lets c read its next request (true) or ends it.
  bool WriteOut(Conn* c, Next* next);
  // Sets c's events from what it waits for (c->mu held); force re-arms
  // so that a writable socket brings an event at once.
  bool Arm(Conn* c, bool wantOut, bool force = false);

  // serve_request.cpp: a handler's thread.
  bool ServeRequest(Conn* c, Loop** mine, std::uint64_t generation);
  // Writes what the socket takes of the vectors, at once, and keeps the
  // rest in c's queue (taking *body's buffer when a vector is all of it),
  // for the loop to write as the client reads; a hold keeps all. A stream
  // that writes on while its connection keeps its bound waits for its
  // client (at most Limits::handlerWriteTimeout in all, for the request);
  // the end of an answer (final) never waits.
  Status Put(Conn* c, iovec* iov, int n, bool hold, bool final, std::string* body);
  // Waits until c keeps at most most bytes, within what the request may
  // still wait.
  Status WaitForClient(Conn* c, std::size_t most);
  // A descriptor for a file answer, within what the open connections leave
  // of the server's; false when none is left. Each one taken is given back
  // by CloseFile once the answer's descriptor is closed.
  bool TakeFileFd();
  void CloseFile(int fd);
  // Hands the rest of the answer to c, to send from fd (now c's, taken by
  // TakeFileFd) as the client takes it.
  void AttachFile(Conn* c, int fd, std::uint64_t offset, std::uint64_t length);
};

}  // namespace zelc::http
