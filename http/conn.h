// A connection of the HTTP server and the event loop it belongs to, and
// who may touch them, until when. Internal to http/.
//
// - The holder: the one thread that set kBusy in a connection's state (a
//   loop's owner that took its event, or the thread still in its handler
//   after its loop passed to another). Only it reads and parses requests,
//   runs the handler, moves the phase on, and closes the connection.
// - While the holder runs a handler, the loop's current owner may write
//   the answer bytes the connection keeps, as the client reads them (out,
//   under outMu), so that a stream's frames reach a slow client without the
//   handler waiting for it. Every write of the kept answer and the closing
//   of the descriptor happen under outMu.
// - The timer thread looks at phases, deadlines and holds, and shuts a
//   socket down whose time passed (under the server's mutex, which closing
//   takes too): it never closes the descriptor.
// - The budget's cut (under the budget's mutex) only marks the connection
//   and shuts its socket down; Close leaves the budget before the
//   descriptor goes.
// - Freeing: Close takes the connection out of the server's map onto its
//   loop's closed list, which the loop's owner drops only once no event it
//   fetched can point at it; the holder keeps a reference of its own until
//   it lets the connection go, so nothing it still does touches freed memory.
#pragma once

#include <sys/epoll.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "http/budget.h"
#include "http/request_parser.h"

namespace zelc::http {

namespace internal {

using namespace std::chrono_literals;

inline constexpr std::size_t kReadChunk = 16 * 1024;
// The most of a body one read takes straight into it.
inline constexpr std::size_t kBodyRead = 256 * 1024;
// A body of at most this many bytes never waits for room in the bound on
// requests being read, nor is refused by it.
inline constexpr std::size_t kSmallBody = 64 * 1024;
// Buffered answer bytes sent without waiting for the end.
inline constexpr std::size_t kFlushAt = 64 * 1024;
// A file answer is read into memory a piece at a time, as the client takes
// it; at most this many pieces in one turn of a fast reader.
inline constexpr std::size_t kFilePiece = 64 * 1024;
inline constexpr int kFilePiecesPerTurn = 16;

inline std::int64_t Ns(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Moves the vectors past the done bytes that a write took.
inline void SkipWritten(struct iovec*& iov, int& n, std::size_t done) {
  while (n > 0 && done >= iov->iov_len) {
    done -= iov->iov_len;
    ++iov;
    --n;
  }
  if (n > 0) {
    iov->iov_base = static_cast<char*>(iov->iov_base) + done;
    iov->iov_len -= done;
  }
}

}  // namespace internal

// Where a request's context finds its connection's hold: set while the
// handler runs, read by the writer and, after the handler, by the server.
struct HoldSlot {
  mutable std::atomic<bool> handling{false};
  mutable std::atomic<std::int64_t> until{0};  // steady ns; 0: no hold
  // The request being handled: a context of an earlier one on the same
  // connection carries another number, whether or not it has ended.
  mutable std::atomic<std::uintptr_t> request{0};
  // The longest a hold may last (Limits::maxAnswerHold), in ns.
  mutable std::atomic<std::int64_t> longest{0};
};

struct Loop;

// The rest of a file answer, sent by the connection from its descriptor
// (its own) as the client takes it.
struct FileAnswer {
  int fd = -1;
  std::uint64_t offset = 0;
  std::uint64_t left = 0;
};

struct Conn : std::enable_shared_from_this<Conn> {
  // kWriting: the answer is made and the connection writes what its
  // socket did not take yet (or holds it until its time).
  enum Phase { kIdle, kReading, kHandling, kWriting };
  // state: kBusy while a thread serves the connection, and the events that
  // came meanwhile, which that thread takes before it lets go. kGone: the
  // socket hung up both ways or failed.
  static constexpr std::uint32_t kIn = 1, kHup = 2, kBusy = 4, kGone = 8;
  std::uint64_t id = 0;
  int fd = -1;  // -1 once closed (under outMu and the server's mutex)
  Loop* loop = nullptr;
  std::atomic<std::int64_t> deadline{0};  // steady ns; 0: none
  std::atomic<int> phase{kIdle};
  std::atomic<bool> closing{false};
  std::atomic<std::uint32_t> state{0};
  // Its place at the cap is its caller's (the budget's Seat), the one
  // named then. The holder's alone.
  bool seated = false;
  int seatRank = 0;
  std::string seatId;
  std::uint64_t headHeard = 0;  // what its head had fed when its progress was last told
  // What its request that takes no turn at the budget holds (the server's
  // smallBytes).
  std::size_t smallHeld = 0;
  std::atomic<bool> halfClosed{false};  // the client shut its side
  std::atomic<bool> hungUp{false};      // no more can be written either
  bool holdTimeoutSet = false;          // the socket's receive time-out is kHoldFor
  // The holder's alone.
  std::unique_ptr<internal::RequestParser> parser;
  std::string pending;  // bytes of the next request
  // Bytes of the current request read with MSG_PEEK and still queued on
  // the socket: taken once the answer went out.
  std::size_t unread = 0;
  Clock::time_point requestStart;
  std::uint64_t served = 0;
  // Reading of requests waits for the client to read its answers: only
  // for unix sockets, whose queue counts what the client has not read.
  bool unixSocket = false;
  bool waitingForReader = false;  // it waits for EPOLLOUT to read on
  // The current request's memory counts in the budget: its body is
  // larger than kSmallBody.
  bool requestCounted = false;
  bool closeAfter = false;  // the kept answer ends the connection
  // What the handler's thread may still wait for its client, in all, for
  // the request being handled.
  Clock::duration waitLeft{};
  // The answer bytes the socket did not take yet, and the file an answer
  // still sends from; counted in the server's budget, as is the request
  // being read.
  std::mutex outMu;
  internal::KeptAnswer out;
  FileAnswer file;
  // At least the answer bytes queued and not yet read, as the socket's
  // queue counts them (its own overhead included); the queue is asked
  // once this passes the bound.
  std::atomic<std::size_t> owed{0};
  internal::Share share{this};
  // The budget chose its unfinished request to go: it is answered 503.
  std::atomic<bool> requestCut{false};
  // Its request waits for room in the budget: it is not read until the
  // budget lets it in (and re-arms it), or its time runs out (503).
  std::atomic<bool> waitingForRoom{false};
  // The holder's alone: "100 Continue" is owed once it may read on, and
  // what the request had taken when its sender was last heard.
  bool continueOwed = false;
  std::uint64_t heardFed = 0;
  // A held answer waits until then (steady ns), without a time limit; the
  // timer clears it and wakes the loop.
  std::atomic<std::int64_t> holdUntil{0};
  // The context requests derive from: it carries the hold.
  std::shared_ptr<HoldSlot> slot;
  Context base;
  // Shared with the loop's owner and the timer while a handler runs.
  std::mutex mu;
  CancelFunc cancel;
  bool wantOut = false;   // its kept answer waits for room
  bool armedOut = false;  // its events include EPOLLOUT
  bool peerGone = false;
  bool watched = false;             // past the watch time, its hang-up cancels it
  Clock::time_point handlingSince;  // when its handler started
};

// One epoll set and the thread that owns it. Its batch of events belongs
// to the loop, not the thread, so a thread that takes the loop over goes
// on where the one stuck in a handler stopped.
struct Loop {
  int epfd = -1;
  std::array<epoll_event, 64> batch{};
  int n = 0, at = 0;  // only the owner touches these
  // Connections that had their turn with more to do, held, served again
  // after the next batch of events; and how many of them this round.
  std::deque<Conn*> again;
  std::size_t againLeft = 0;
  std::mutex mu;
  bool owned = false;             // a thread runs the loop
  std::uint64_t generation = 0;   // counts hand-overs
  std::int64_t handlerSince = 0;  // steady ns when the owner entered a handler; 0: not in one
  // Closed connections, dropped by the owner before it waits for events
  // again, once no event it fetched can point at them.
  std::vector<std::shared_ptr<Conn>> closed;
  // The owner's takings of that list (under mu), and the last taking it has
  // freed: what a test's seam waits on.
  std::uint64_t takings = 0;
  std::atomic<std::uint64_t> freed{0};
  std::atomic<std::size_t> open{0};  // connections given to this loop and not yet closed
  std::atomic<bool> running{false};  // a thread was started for it: it takes connections
};

namespace internal {

// Test seam, off by default: a holder that closed a connection after its
// loop passed to another thread calls it at the end of the close, before
// anything else it does.
using ClosedHook = void (*)(Loop& loop, const Conn* conn);
inline std::atomic<ClosedHook> closedAfterHandOver{nullptr};
// Whether this thread holds a connection whose loop it no longer owns.
inline thread_local bool pastHandOver = false;
// Test seam, off by default: called by the holder of a connection whose
// request found no room, before its socket stops being watched for input.
using WaitHook = void (*)(const Conn* conn);
inline std::atomic<WaitHook> beforeUnwatch{nullptr};
// Test seam, off by default: called by the same holder once it has looked
// again whether that request still waits, before it acts on what it saw.
inline std::atomic<WaitHook> afterWaitCheck{nullptr};
// Test seam, off by default: called by the server's timer on each turn,
// after its work of the turn, while it holds none of the server's locks;
// stopping is the server's stop flag.
using TimerHook = void (*)(const std::atomic<bool>& stopping);
inline std::atomic<TimerHook> timerLetGo{nullptr};
// Test seam, off by default: called by the server's timer under its lock,
// just before it sleeps (what takes that lock next comes in its sleep);
// it must take none of the server's locks.
inline std::atomic<TimerHook> timerSleeps{nullptr};

}  // namespace internal

}  // namespace zelc::http
