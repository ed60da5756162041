// How long the connections a listener's queue holds have waited there, as
// far as the kernel tells: their number (a unix socket's through the
// socket diagnostics, a TCP one's through TCP_INFO), noted while accepting
// waits for a place at the cap. The queue is first in, first out, so the
// connections it held at a note all connected before it, and are the next
// ones accepted. Internal to http/.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>

namespace zelc::http::internal {

// The connections waiting in listener lfd's queue now; -1 when the kernel
// does not tell. diag: a socket of the socket diagnostics (-1: none; unix
// sockets need one).
long ListenQueueLength(int lfd, int diag);

// Test seam, off by default: called by accepting with each connection it
// took from a listener's queue, before that one looks for its place.
using AcceptedHook = void (*)(int fd);
inline std::atomic<AcceptedHook> afterAccept{nullptr};

// One listener's queue, for the one thread that accepts from it.
class ListenQueue {
 public:
  explicit ListenQueue(int lfd);
  ~ListenQueue();
  ListenQueue(const ListenQueue&) = delete;
  ListenQueue& operator=(const ListenQueue&) = delete;
  // A look at a unix listener's queue walks every unix socket of the
  // namespace (the kernel finds the listener by its inode): a millisecond
  // beside ten thousand of them. Once per this at most, so a connection's
  // grace may run from up to this much past its connect (more of its wait
  // for a place is then its own), never from before it.
  static constexpr std::int64_t kLookEveryNs = 50'000'000;
  // Notes what the queue holds now (nowNs: steady ns): those connections
  // all connected by nowNs. Looks at most once per kLookEveryNs, and only
  // while the queue holds a connection.
  void Mark(std::int64_t nowNs);
  // A connection was accepted: the latest its client may have connected
  // (the first note that held it; nowNs when none did).
  std::int64_t Accepted(std::int64_t nowNs);

 private:
  struct Note {
    std::int64_t at;     // steady ns
    std::uint64_t upTo;  // the connections accepted before upTo had connected by then
  };
  int lfd_;
  int diag_ = -1;
  std::uint64_t accepted_ = 0;
  bool looked_ = false;
  std::int64_t lastLook_ = 0;  // steady ns
  std::deque<Note> notes_;  // upTo rising
};

}  // namespace zelc::http::internal
