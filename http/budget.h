// The bytes the server's connections keep in memory beyond what their
// sockets hold: answers their clients have not taken yet, and the requests
// being read (an unfinished head, a body). Each connection has a Share; the
// budget counts each kind in all and, past its bound, picks the connections
// that go:
//  - answers: the connections whose client has read nothing for longest
//    (one that never read, oldest first, before any that did; among those
//    that read, the one whose last read is oldest), so that a client that
//    keeps reading goes only after every one that does not;
//  - requests: the unfinished ones whose senders sent nothing for longest,
//    so that a request that arrives steadily goes only after every one that
//    trickles, whatever their sizes.
// The budget only chooses; its cut function tells the connection, which
// its own thread then closes.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace zelc::http::internal {

class Budget;

// No less than what bytes written to a unix socket take of its queue,
// which counts each piece with its overhead (2,304 bytes for a write of
// 1,000).
inline std::size_t Owed(std::size_t bytes) { return bytes + 4096 * (1 + bytes / 65536); }

// The answer bytes one connection keeps, in order, beyond what its socket
// took. Only the thread that holds the connection touches it; the budget
// counts its bytes.
class KeptAnswer {
 public:
  bool empty() const { return out_.empty(); }
  // Keeps the vectors' bytes, taking *body's buffer when a vector is all
  // of it; the bytes kept.
  std::size_t Keep(const iovec* iov, int n, std::string* body);
  std::size_t Keep(std::string&& bytes);
  // The socket took less than it was given.
  void SetFull() { full_ = true; }
  struct Sent {
    std::size_t bytes = 0;
    std::size_t owed = 0;  // what they take of a unix socket's queue
    bool read = false;     // taken after the socket was full: the client read them
    int error = 0;         // errno of a failed write
  };
  // Writes what the socket takes now.
  Sent SendTo(int fd);
  // Lets go of what it keeps, memory too.
  void Clear();

 private:
  std::deque<std::string> out_;
  std::size_t at_ = 0;  // bytes of out_.front() already written
  bool full_ = false;
};

// What one connection keeps. Its fields belong to the budget (under its
// mutex) from Join to Leave.
class Share {
 public:
  explicit Share(void* owner = nullptr) : owner_(owner) {}
  void* owner() const { return owner_; }
  // Bytes of its request arrived now (steady ns). Its holder's to call,
  // without the budget's lock.
  void Heard(std::int64_t nowNs) { heardAt_.store(nowNs, std::memory_order_relaxed); }

 private:
  friend class Budget;
  void* owner_;
  std::size_t answer_ = 0;  // answer bytes kept beyond the socket
  std::size_t request_ = 0;  // bytes the request being read takes
  bool requestDone_ = false;  // that request is whole: its handler has it
  std::atomic<std::int64_t> heardAt_{0};  // steady ns: its request's last bytes came
  std::int64_t keptSince_ = 0;  // steady ns: when its answer bytes began to be kept
  std::int64_t readAt_ = 0;     // steady ns: when its client last took kept bytes; 0: never
  std::size_t index_ = 0;       // in the budget's list
  bool joined_ = false;
  bool cut_ = false;
};

class Budget {
 public:
  enum class Cut { kAnswer, kRequest };
  // Called, under the budget's mutex, for each share chosen to go: it must
  // not call back into the budget.
  using CutFunc = std::function<void(Share&, Cut)>;

  Budget(std::size_t answerTotal, std::size_t requestTotal, CutFunc cut)
      : answerTotal_(answerTotal), requestTotal_(requestTotal), cut_(std::move(cut)) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  void Join(Share& s);
  // Gives back what s keeps; the budget never touches it again.
  void Leave(Share& s);
  // Answer bytes s keeps now (add) and bytes of them its socket took (sub).
  // read: the socket took them after it was full, so the client read. Past
  // the total cuts connections as said above; false when s was cut (now or
  // before).
  // *cuts (when given) counts the connections cut.
  bool Answer(Share& s, std::size_t add, std::size_t sub, bool read, std::int64_t nowNs, std::size_t* cuts = nullptr);
  // The bytes s's request being read takes now (its head so far, its
  // body); done: the request is whole (it is counted until its handler
  // returns, and never cut). Past the total cuts the unfinished requests
  // whose last bytes came longest ago (Share::Heard; one never heard of
  // counts from now); false when s was cut.
  bool Request(Share& s, std::size_t bytes, bool done, std::int64_t nowNs, std::size_t* cuts = nullptr);
  // Answer bytes s keeps (cut or not).
  std::size_t Kept(const Share& s) const;

  struct Totals {
    std::size_t answerBytes = 0, requestBytes = 0;
    std::size_t answerCuts = 0, requestCuts = 0;
    // Bytes ever added to either, for telling when a burst is over.
    std::size_t added = 0;
  };
  Totals Get() const;

 private:
  void CutLocked(Share& s, Cut why);

  const std::size_t answerTotal_, requestTotal_;
  const CutFunc cut_;
  mutable std::mutex mu_;
  std::vector<Share*> shares_;
  Totals totals_;
};

}  // namespace zelc::http::internal
