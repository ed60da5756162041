// The server's shared resources, shared by caller: the bytes its
// connections keep in memory beyond what their sockets hold (answers their
// clients have not taken yet, and the bodies being read), and the places
// at its connection cap. Each connection has a Share; the budget counts
// each in all and, past a bound, picks the connections that go.
//
// Callers. Each request names its caller (a user, or the anonymous caller
// that all requests without a session are together) and its caller's rank
// (anonymous, signed in, privileged). The privileged are a class, the rest
// another. A caller's share of a bound is that bound shared among the
// callers of its class that use it (hold or wait): nobody without privilege
// takes what a privileged caller wants, and within a class nobody holds more
// than its share while another wants it.
//
// Answers: past their total, the connections whose client has read nothing
// for longest go (one that never read, oldest first, before any that did;
// among those that read, the one whose last read is oldest), so that a
// client that keeps reading goes only after every one that does not.
//
// Requests: a body that declares its length is let in with that length
// (its claim) once there is room for it, and is read only then; one that
// finds no room waits for it, its sender held by its own socket. Room for a
// request is made only from those that may go for it:
//  * any of a lower class;
//  * quiet ones (their senders sent less than a read's worth for a while)
//    of its rank or below, the quietest first;
//  * of another caller of its class that holds more than its share, while
//    its own caller holds less than its own, as long as that one keeps its
//    share at least;
// and only when cutting them makes room enough. Waiting requests are let in
// by caller in turn: the privileged first, then the caller holding least,
// each its oldest; one whose caller holds its share already waits while
// another caller of its class waits. So a caller passes its share by its
// last request at most, while others wait. A request read as it comes (a
// chunked body) that grows past the total makes room the same way, else
// goes itself.
//
// Places: a connection takes one from its accept till it is closed, and a
// file answer's own descriptor takes another where descriptors are
// bounded. Until its first head is whole nobody knows whose a connection
// is: it is a head in flight. Heads take any free place, and a room of the
// cap (HeadsRoom) is theirs alone; at the cap a new connection takes the
// place of the oldest head in flight (past its grace), and never that of a
// connection whose caller is known. Once its head is whole a connection is its caller's
// (seated), till its next request names another. The seats are the cap
// less the heads' room, shared as the bytes are: when none is free the
// place goes from a caller of a lower class (the one holding most), else
// from the caller of its class that holds the most past its share of what
// the other class and the file answers leave (its own caller at its share
// counts: it gives its own), its quietest first
// (heard from longest ago, whatever it does: idle, a body trickling, an
// answer its client does not read; never one whose handler runs). A caller
// at or under its share keeps its places; when nobody may give one, the new
// request is refused. A connection chosen to give its place holds it till
// it is closed; at most mostGiving chosen for new connections may be
// closing at once, and a head makes way only once its grace, counted from
// its client's connect, is over, and never while bytes its loop has not
// read yet are in its socket (its loop reads them: it is seated, not
// closed): till then a new connection waits (WhenPlace says till when),
// and only when no head is there to make way and none is closing is it
// refused. No choice looks at every
// connection: heads go in the order they came, each caller's seats are kept
// in the order they were heard from.
//
// The budget only chooses; its cut function tells the connection, which
// its own thread then closes, and its wake function tells one that waited
// that it may read on.
#pragma once

#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zelc::http::internal {

class Budget;
class Share;

// Connections in a list of the budget's (a caller's seats, or the heads in
// flight), linked through the shares.
struct ShareList {
  Share* front = nullptr;
  Share* back = nullptr;
};

// What one caller's requests count against the requests' total. The
// budget's, under its mutex.
struct CallerLoad {
  std::string key;
  int rank = 0;
  std::size_t counted = 0;  // what its requests count
  std::size_t waiting = 0;  // its requests waiting for room
  std::size_t refs = 0;     // shares naming it
  std::size_t places = 0;   // its seated connections
  // Those of them that may give their place, heard from longest ago first.
  ShareList seats;
  // Scratch of one choice of who goes.
  std::size_t left = 0;
};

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
  // Its request made progress now (steady ns). Its holder's to call,
  // without the budget's lock.
  void Heard(std::int64_t nowNs) { heardAt_.store(nowNs, std::memory_order_relaxed); }

 private:
  friend class Budget;
  // What it counts against the requests' total: its memory, or its claim
  // once let in, whichever is more.
  std::size_t Counted() const { return admitted_ && !requestDone_ && claim_ > request_ ? claim_ : request_; }
  // What letting it in adds to that.
  std::size_t ClaimRoom() const { return claim_ > request_ ? claim_ - request_ : 0; }
  void* owner_;
  std::size_t answer_ = 0;  // answer bytes kept beyond the socket
  std::size_t request_ = 0;  // bytes the request being read takes
  std::size_t claim_ = 0;    // what it takes once whole; 0: not known
  bool requestDone_ = false;  // that request is whole: its handler has it
  int rank_ = 0;              // its caller's rank (Budget::kPrivileged is the top)
  CallerLoad* caller_ = nullptr;  // its caller's load, from Join on
  bool admitted_ = false;     // its claim is counted: it reads on
  bool waiting_ = false;      // it waits for room for its claim
  std::int64_t waitSince_ = 0;  // steady ns
  std::atomic<std::int64_t> heardAt_{0};  // steady ns: its request's last progress
  std::int64_t keptSince_ = 0;  // steady ns: when its answer bytes began to be kept
  std::int64_t readAt_ = 0;     // steady ns: when its client last took kept bytes; 0: never
  std::int64_t enteredAt_ = 0;  // steady ns: the latest its client connected (its grace runs from it)
  std::size_t index_ = 0;       // in the budget's list
  bool joined_ = false;
  bool cut_ = false;
  // Its place at the cap.
  enum class Place { kNone, kHead, kSeated, kGiving };
  Place place_ = Place::kNone;
  bool inUse_ = false;     // its handler runs: it gives no place
  bool listed_ = false;    // in the heads' list or its caller's seats
  Share* prev_ = nullptr;  // in that list
  Share* next_ = nullptr;
};

class Budget {
 public:
  enum class Cut { kAnswer, kRequest, kPlace };
  // Called, under the budget's mutex, for each share chosen to go: it must
  // not call back into the budget.
  using CutFunc = std::function<void(Share&, Cut)>;
  // Called, under the budget's mutex, for a share that waited and is let
  // in: its connection reads on. It must not call back into the budget.
  using WakeFunc = std::function<void(Share&)>;
  // Called, under the budget's mutex, for a head in flight that would make
  // way: whether its socket holds bytes its loop has not read yet. It must
  // not call back into the budget.
  using SentFunc = std::function<bool(const Share&)>;
  // How a request being read stands.
  enum class Room {
    kIn,    // it reads on
    kWait,  // it waits for room (the wake function tells when)
    kOut,   // it was cut: it is answered 503
  };

  // quietNs: a request whose last progress is at least this old is quiet.
  Budget(std::size_t answerTotal, std::size_t requestTotal, CutFunc cut, WakeFunc wake = {},
         std::int64_t quietNs = 0)
      : answerTotal_(answerTotal), requestTotal_(requestTotal), quietNs_(quietNs), cut_(std::move(cut)),
        wake_(std::move(wake)) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  void Join(Share& s);
  // Gives back what s keeps; the budget never touches it again. Room it
  // held lets waiting requests in (nowNs: steady ns; 0: the clock's); what
  // else its going changes, the next Admit sees.
  void Leave(Share& s, std::int64_t nowNs = 0);
  // Answer bytes s keeps now (add) and bytes of them its socket took (sub).
  // read: the socket took them after it was full, so the client read. Past
  // the total cuts connections as said above; false when s was cut (now or
  // before).
  // *cuts (when given) counts the connections cut.
  bool Answer(Share& s, std::size_t add, std::size_t sub, bool read, std::int64_t nowNs, std::size_t* cuts = nullptr);
  // The ranks of callers (the server's Caller::Rank).
  static constexpr int kAnonymous = 0, kSignedIn = 1, kPrivileged = 2;
  // The caller s's request names (rank, and an id one per caller; empty:
  // the anonymous caller); set once its head is read, it holds until the
  // request is given back.
  void Rank(Share& s, int rank, std::string_view caller);
  // How s's request stands, with no attempt to let it in: kOut once cut,
  // kWait while it waits, else kIn.
  Room StateOf(const Share& s) const;
  // The bytes s's request being read takes now (its head so far, its
  // body), read as they come; done: the request is whole (it is counted
  // until its handler returns, and never cut). Past the total makes room
  // as said above (a share never heard of counts as heard now), else cuts
  // s; false when s was cut.
  bool Request(Share& s, std::size_t bytes, bool done, std::int64_t nowNs, std::size_t* cuts = nullptr);
  // The same for a request that will take whole bytes once whole (its
  // head and declared body): let in once its claim fits, else it waits.
  // A claim larger than the whole total never fits: kOut.
  Room Claim(Share& s, std::size_t bytes, std::size_t whole, std::int64_t nowNs, std::size_t* cuts = nullptr);
  // Lets in the waiting requests that room, or quiet requests that may go
  // for them, now allow (the timer's turn: quiet comes with time).
  void Admit(std::int64_t nowNs, std::size_t* cuts = nullptr);
  // s waited for room past its time: it is cut (true), unless it was let
  // in or cut already.
  bool Refuse(Share& s);
  // Answer bytes s keeps (cut or not).
  std::size_t Kept(const Share& s) const;

  // Places. conns: the cap on connections; fds: descriptors their sockets
  // and file answers may take together (0: no bound); mostGiving: chosen
  // connections that may be closing at once; headGraceNs: how long after
  // its client's connect a head in flight keeps its place before it may
  // make way. Unset, places are unbounded.
  void SetPlaces(std::size_t conns, std::size_t fds, std::size_t mostGiving, std::int64_t headGraceNs = 0);
  // Tells whether a head has bytes its loop has not read yet (unset: none
  // has): such a head never makes way.
  void SetSent(SentFunc sent);
  // The room of a cap of conns that is the heads' alone.
  static std::size_t HeadsRoom(std::size_t conns) { return conns < 2 ? 0 : std::max<std::size_t>(1, conns / 32); }
  // Joins s, a new connection, as a head in flight: in a free place, or the
  // place of the oldest head whose grace is over and that has sent nothing
  // its loop has not read. False (not joined) when there is none now
  // (nowNs: steady ns; 0: the clock's); then *when (when given) is what
  // WhenPlace would say. connectedNs: the latest its client may have
  // connected (a connection that waited in the listener's queue connected
  // before its accept; 0: nowNs), whence its grace runs.
  bool Enter(Share& s, std::int64_t nowNs = 0, std::int64_t* when = nullptr, std::int64_t connectedNs = 0);
  // When a new connection may come (Enter would take it): 0 now, or never
  // (no head in flight and none closing: Enter refuses it); else the
  // steady ns at which the oldest head's grace ends, a little later while
  // the heads past their grace have bytes their loops have not read yet,
  // or kTillClosed while too many chosen ones are closing (a Leave tells).
  static constexpr std::int64_t kTillClosed = INT64_MAX;
  // The look again for heads whose bytes their loops read meanwhile.
  static constexpr std::int64_t kSentRecheckNs = 2'000'000;
  std::int64_t WhenPlace(std::int64_t nowNs) const;
  // s's head is whole: it is the named caller's (as Rank), seated. A head
  // takes a free seat, or one that may be given (as above); false when
  // none may: s is refused.
  bool Seat(Share& s, int rank, std::string_view caller);
  // s's sender or reader made progress: its seat is its caller's last to go.
  void Progress(Share& s);
  // s's handler runs (true) or ended: meanwhile it gives no place.
  void InUse(Share& s, bool inUse);
  // A descriptor for a file answer, within what the connections leave
  // outside the heads' room; false when none is left. Given back by GiveFile.
  bool TakeFile();
  void GiveFile();

  struct Totals {
    std::size_t answerBytes = 0, requestBytes = 0;
    std::size_t answerCuts = 0, requestCuts = 0;
    // What the requests being read count against their total: their
    // memory, or the claims of those let in.
    std::size_t requestCounted = 0;
    std::size_t waiting = 0;  // requests waiting for room now
    // Bytes ever added to either, and the most both held at once since
    // ResetPeak, for telling when a burst is over.
    std::size_t added = 0, peak = 0;
    // Places.
    std::size_t heads = 0, seated = 0, giving = 0, files = 0;
    std::size_t inUse = 0;  // connections whose handler runs
    std::size_t displaced = 0;  // connections chosen to give their place
  };
  Totals Get() const;
  // Starts Totals::peak afresh from what is held now.
  void ResetPeak();

 private:
  void JoinLocked(Share& s);
  void CutLocked(Share& s, Cut why);
  // Moves s's counted bytes from before to what it counts now.
  void Recount(const Share& s, std::size_t before);
  bool Quiet(const Share& o, std::int64_t nowNs) const;
  static int ClassOf(int rank) { return rank >= kPrivileged ? 1 : 0; }
  // Each class's share of the total, with s's caller counted among those
  // that hold or wait.
  struct Shares {
    std::size_t of[2] = {0, 0};
  };
  Shares SharesLocked(const Share& s) const;
  enum class Why { kNo, kAlways, kExcess };
  // Whether o may go for w, whose caller holds less than its share
  // (under): always, or only while o's caller keeps its own share.
  Why MayGo(const Share& o, const Share& w, bool under, const Shares& shares, std::int64_t nowNs) const;
  void SetWaiting(Share& s, bool waiting);
  // Moves s to the named caller's load (the anonymous one: key empty).
  void SetCallerLocked(Share& s, int rank, std::string_view key);
  // Sets the bytes s's request takes, in the totals too.
  void SetBytesLocked(Share& s, std::size_t bytes);
  // s grew: past the total it makes room, else goes itself (unless done),
  // then what may go for what is still over; false when s was cut.
  bool GrewLocked(Share& s, bool done, std::int64_t nowNs, std::size_t* cuts);
  // Cuts shares that may go for s (MayGo), lower rank first, then those
  // that may always go, then the quietest, until the total holds at most
  // total less room; only when that can be reached (all): true when it
  // holds.
  bool MakeRoomLocked(Share& s, std::size_t room, bool all, std::int64_t nowNs, std::size_t* cuts);
  // Whether s's caller holds its share already beside s while another
  // caller of its class waits: then s waits its caller's turn.
  bool OverItsTurnLocked(const Share& s, const Shares& shares) const;
  // Tries to let s, waiting, in.
  bool AdmitOneLocked(Share& s, std::int64_t nowNs, std::size_t* cuts);
  void AdmitLocked(std::int64_t nowNs, std::size_t* cuts);
  // Places.
  static void Append(ShareList& l, Share& s);
  static void Unlink(ShareList& l, Share& s);
  ShareList& ListOf(Share& s);
  // Takes s out of the places' counts and lists.
  void UnplaceLocked(Share& s);
  // Chooses o to give its place.
  void GiveLocked(Share& o);
  // Frees a seat for w, a head whose caller is known (as above); false when
  // none may be given.
  bool MakeSeatLocked(Share& w);
  bool SeatFitsLocked() const;
  // When a new connection may take a place (as WhenPlace, kNever for
  // never); at 0, *go is the head that makes way for it (null: a place is
  // free).
  static constexpr std::int64_t kNever = -1;
  std::int64_t PlaceLocked(std::int64_t nowNs, Share** go) const;

  const std::size_t answerTotal_, requestTotal_;
  const std::int64_t quietNs_;
  const CutFunc cut_;
  const WakeFunc wake_;
  SentFunc sent_;
  mutable std::mutex mu_;
  std::vector<Share*> shares_;
  Totals totals_;
  CallerLoad anonymous_;
  std::unordered_map<std::string, std::unique_ptr<CallerLoad>> callers_;  // the others, by rank and id
  std::size_t conns_ = SIZE_MAX, fds_ = 0, headsRoom_ = 0, mostGiving_ = SIZE_MAX;
  std::int64_t headGraceNs_ = 0;
  ShareList heads_;  // the heads in flight, oldest first
};

}  // namespace zelc::http::internal
