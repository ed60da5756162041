/*
 * Wraps clock, sleep, random and file calls, and runs work on background threads. The scheduler
 * thread keeps its jobs in a heap by due time, while pool threads take theirs from a queue in
 * order. Both kinds of thread call the enlist callbacks at start and end, and run jobs with the
 * queue's lock released, so a job may add more. When stopped, the scheduler drops what still
 * waits, but the pool works its queue off first.
 */
#include "lib/fennix/system.h"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>

#include <openssl/rand.h>

#include "lib/fennix/exception.h"
#include "lib/fennix/log.h"

namespace Fennix {

int64_t GetMonotonicTime() {
  using namespace std::chrono;
  // The steady clock does not jump when the wall clock is set, so differences can be relied on;
  // the value itself is no date.
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

void UncheckedSleep(int64_t micros) {
  if (micros > 0) std::this_thread::sleep_for(std::chrono::microseconds(micros));
}

bool File_Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

int CryptoRandom_GetBytes(void* buf, size_t n) {
  return RAND_bytes(static_cast<unsigned char*>(buf), static_cast<int>(n)) == 1 ? 0 : -1;
}

void QuickExit(int status) { std::quick_exit(status); }

void Util_BacktraceWithFunc(BacktraceSink sink, void* data) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** syms = ::backtrace_symbols(frames, n);
  // Frame 0 is this function itself, so the output starts at frame 1 and numbers it 0. The names
  // come in one block, which a single free releases.
  for (int i = 1; i < n; ++i) sink(data, "#%d %s\n", i - 1, syms ? syms[i] : "?");
  free(syms);
}

uint32_t Random_Simple(uint32_t state) {
  // Park-Miller minimal standard; never returns 0 for a non-zero state.
  uint64_t s = state ? state : 1;
  // The product can pass 32 bits, so it is formed in 64. State 0 counts as 1 and gives 48271.
  return static_cast<uint32_t>((s * 48271u) % 2147483647u);
}

namespace System {

int GetProcessID() { return static_cast<int>(::getpid()); }

// --- enlist callbacks -----------------------------------------------------

namespace {
struct EnlistCallbacks {
  std::mutex mu;
  std::vector<std::pair<std::function<void()>, std::function<void()>>> list;
};
EnlistCallbacks& Callbacks() {
  static auto* c = new EnlistCallbacks;
  return *c;
}
thread_local ThreadState* tCurrent = nullptr;
}  // namespace

// Register before threads enlist: one that is already enlisted misses onEnlist, yet runs
// onUnenlist when it leaves.
void AddThreadEnlistCallbacks(std::function<void()> onEnlist, std::function<void()> onUnenlist) {
  auto& c = Callbacks();
  std::lock_guard lk(c.mu);
  c.list.emplace_back(std::move(onEnlist), std::move(onUnenlist));
}

void EnlistCurrentThread() {
  auto& c = Callbacks();
  std::vector<std::function<void()>> fns;
  {
    // The functions are copied under the lock and called after it, so a callback may register
    // another pair without deadlock.
    std::lock_guard lk(c.mu);
    for (auto& p : c.list)
      if (p.first) fns.push_back(p.first);
  }
  for (auto& f : fns) f();
}

void UnenlistCurrentThread() {
  auto& c = Callbacks();
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lk(c.mu);
    for (auto& p : c.list)
      if (p.second) fns.push_back(p.second);
  }
  // Runs in reverse order of registration, so a later pair that builds on an earlier one is undone
  // first.
  for (auto it = fns.rbegin(); it != fns.rend(); ++it) (*it)();
}

ThreadState* GetCurrentThreadState() { return tCurrent; }
void SetCurrentThreadState(ThreadState* s) { tCurrent = s; }

// Puts a state on top of this thread's chain until the destructor takes it off. tCurrent points
// into this object, so it has to be destroyed on the same thread and in reverse order of
// construction.
ScopedThreadState::ScopedThreadState(std::string name, std::string detail) {
  state_.name = std::move(name);
  state_.detail = std::move(detail);
  state_.parent = tCurrent;
  tCurrent = &state_;
}
ScopedThreadState::~ScopedThreadState() { tCurrent = state_.parent; }

// --- scheduler ------------------------------------------------------------

namespace {
// A job that throws must not take the scheduler or pool thread (and with it
// the process) down: log it and go on with the next job.
void RunGuarded(const char* where, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    Service::LogInternal(Service::GetDefaultLogger(), 3, "Uncaught exception in a %1 job: %2", where, e.what());
  } catch (...) {
    Service::LogInternal(Service::GetDefaultLogger(), 3, "Uncaught exception in a %1 job", where);
  }
}
}  // namespace

// Stops the job only until Loop has taken fn_; one already running goes on, though IsCancelled
// then says true.
void ScheduledItem::Cancel() {
  std::function<void()> fn;  // released after the lock below: it may lock
  std::lock_guard lk(mu_);
  cancelled_ = true;
  fn.swap(fn_);
}
bool ScheduledItem::IsCancelled() const {
  std::lock_guard lk(mu_);
  return cancelled_;
}

namespace {
// The standard heap keeps its largest element in front, so comparing with > puts the earliest due
// time there. Equal times come out in no fixed order.
bool Later(const std::pair<int64_t, Ref<ScheduledItem>>& a,
           const std::pair<int64_t, Ref<ScheduledItem>>& b) {
  return a.first > b.first;
}
}  // namespace

Scheduler::Scheduler() : thread_([this](std::stop_token st) { Loop(st); }) {}

Scheduler::~Scheduler() {
  thread_.request_stop();
  cv_.notify_all();
}

Ref<ScheduledItem> Scheduler::RunAfter(int64_t delayMicros, std::function<void()> fn) {
  Ref<ScheduledItem> item(new ScheduledItem);
  item->fn_ = std::move(fn);
  {
    std::lock_guard lk(mu_);
    queue_.emplace_back(GetMonotonicTime() + std::max<int64_t>(0, delayMicros), item);
    std::push_heap(queue_.begin(), queue_.end(), Later);
  }
  cv_.notify_all();
  return item;
}

void Scheduler::Loop(std::stop_token st) {
  EnlistCurrentThread();
  std::unique_lock lk(mu_);
  while (!st.stop_requested()) {
    if (queue_.empty()) {
      cv_.wait(lk, st, [&] { return !queue_.empty(); });
      continue;
    }
    int64_t due = queue_.front().first;
    int64_t now = GetMonotonicTime();
    if (due > now) {
      // Besides the timeout and a stop request, only an earlier job at the front ends this wait:
      // while waiting for 5000, one due at 3000 does. The loop then looks at the queue afresh.
      cv_.wait_for(lk, st, std::chrono::microseconds(due - now), [&] {
        return !queue_.empty() && queue_.front().first < due;
      });
      continue;
    }
    std::pop_heap(queue_.begin(), queue_.end(), Later);
    Ref<ScheduledItem> item = std::move(queue_.back().second);
    queue_.pop_back();
    // Nothing of an item is run or released under the scheduler's lock: its
    // function may hold the last reference to an object whose destructor
    // locks, and whoever holds that lock may be calling RunAfter.
    lk.unlock();
    {
      std::function<void()> fn;
      bool cancelled;
      {
        std::lock_guard ilk(item->mu_);
        // Taken under the item's lock, so Cancel either came first and left fn_ empty, or comes
        // too late to stop the job.
        fn.swap(item->fn_);
        cancelled = item->cancelled_;
        item->done_ = true;
      }
      if (!cancelled && fn) RunGuarded("scheduler", fn);
    }
    item = nullptr;  // the scheduler's reference goes unlocked too
    lk.lock();
  }
  // The functions that never ran are released unlocked as well.
  auto left = std::move(queue_);
  queue_.clear();
  lk.unlock();
  left.clear();
  UnenlistCurrentThread();
}

Scheduler& GetScheduler() {
  static auto* s = new Scheduler;  // runs until the process ends
  return *s;
}

// --- thread pool ------------------------------------------------------------

class ThreadPool::Impl : public Executor {
 public:
  void Enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lk(mu);
      jobs.push_back(std::move(fn));
    }
    cv.notify_one();
  }
  void Run(std::stop_token st) {
    EnlistCurrentThread();
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lk(mu);
        // After a stop request wait still returns true while jobs remain, so the break is reached
        // only with an empty queue.
        if (!cv.wait(lk, st, [&] { return !jobs.empty(); })) break;
        fn = std::move(jobs.front());
        jobs.pop_front();
      }
      RunGuarded("thread pool", fn);
    }
    UnenlistCurrentThread();
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<std::function<void()>> jobs;
};

ThreadPool::ThreadPool(int threads) {
  auto* impl = new Impl;
  executor_ = Ref<Executor>(impl);
  for (int i = 0; i < threads; ++i)
    threads_.emplace_back([impl](std::stop_token st) { impl->Run(st); });
}

ThreadPool::~ThreadPool() {
  // All threads are told first, so they wind down side by side. The clear then joins them while
  // executor_ still keeps the Impl alive, which they use through a raw pointer.
  for (auto& t : threads_) t.request_stop();
  threads_.clear();
}

ThreadPool& GetThreadPool() {
  // More threads than the script runner's limit of concurrent statements.
  static auto* p = new ThreadPool(48);
  return *p;
}

BufferedReader::BufferedReader(int fd, std::string path, size_t bufferSize)
    : fd_(fd), path_(std::move(path)), buf_(bufferSize) {}

BufferedReader::~BufferedReader() { ::close(fd_); }

bool BufferedReader::Fill() {
  while (true) {
    ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileIOException("cannot read " + path_ + ": " + ::strerror(errno));
    pos_ = 0;
    end_ = static_cast<size_t>(n);
    if (n == 0) eof_ = true;
    return n > 0;
  }
}

// With "a", an empty line and an unterminated "b" in the file, the calls give "a", "", "b" and
// then false: any tells an empty line from the end, and the last line needs no newline.
bool BufferedReader::ReadLine(std::string* line) {
  line->clear();
  bool any = false;
  while (true) {
    if (pos_ == end_ && (eof_ || !Fill())) break;
    any = true;
    const char* start = buf_.data() + pos_;
    const char* nl = static_cast<const char*>(std::memchr(start, '\n', end_ - pos_));
    size_t take = nl ? static_cast<size_t>(nl - start) : end_ - pos_;
    if (line->size() + take > kMaxLine) throw FileIOException("a line of " + path_ + " is too long");
    line->append(start, take);
    pos_ += take;
    if (nl) {
      ++pos_;
      // The '\r' is removed from the line and not the buffer, so a "\r\n" split over two reads is
      // handled as well.
      if (!line->empty() && line->back() == '\r') line->pop_back();
      return true;
    }
  }
  if (any && !line->empty() && line->back() == '\r') line->pop_back();
  return any;
}

Ref<BufferedReader> CreateBufferedReader(const std::string& path, size_t bufferSize) {
  // A read into zero bytes returns 0, which Fill would take for the end of the file.
  if (bufferSize == 0) throw FileIOException("a buffered reader needs a buffer");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw FileIOException("cannot open " + path + ": " + ::strerror(errno));
  return Ref<BufferedReader>(new BufferedReader(fd, path, bufferSize));
}

}  // namespace System
}  // namespace Fennix
