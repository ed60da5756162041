// System services of the support library: monotonic time and sleeping in
// microseconds, the scheduler, the thread pool, per-thread states, thread
// enlist callbacks, random bytes, backtraces and small file helpers.
//
//   auto item = Fennix::System::GetScheduler().RunAfter(120000000, [] { ... });
//   item->Cancel();
//   Fennix::System::GetThreadPool().GetExecutor()->Enqueue([] { ... });
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/fennix/object.h"

namespace Fennix {

int64_t GetMonotonicTime();           // microseconds
void UncheckedSleep(int64_t micros);  // microseconds
bool File_Exists(const std::string& path);
// 0 on success.
int CryptoRandom_GetBytes(void* buf, size_t n);
[[noreturn]] void QuickExit(int status);
// Calls sink once per stack frame with a printf format and its arguments.
using BacktraceSink = void (*)(void* data, const char* fmt, ...);
void Util_BacktraceWithFunc(BacktraceSink sink, void* data);
// The simple random generator: next state from the current one.
uint32_t Random_Simple(uint32_t state);

namespace System {

int GetProcessID();

// A read-write lock made by the system factory.
class RWLock : public ObjectImpl {
 public:
  void AcquireRead() { mu_.lock_shared(); }
  void ReleaseRead() { mu_.unlock_shared(); }
  void AcquireWrite() { mu_.lock(); }
  void ReleaseWrite() { mu_.unlock(); }

 private:
  std::shared_mutex mu_;
};

class SystemFactory {
 public:
  static Ref<RWLock> CreateRWLock() { return Ref<RWLock>(new RWLock); }
};

// Lines of a file read through a buffer of a fixed size.
class BufferedReader : public ObjectImpl {
 public:
  // A line longer than this raises FileIOException.
  static constexpr size_t kMaxLine = 16 << 20;
  ~BufferedReader() override;
  // The next line without its line end ("\n", or "\r\n"); false at the end
  // of the file. A last line without a line end is a line. FileIOException
  // on a read error.
  bool ReadLine(std::string* line);

 private:
  friend Ref<BufferedReader> CreateBufferedReader(const std::string& path, size_t bufferSize);
  BufferedReader(int fd, std::string path, size_t bufferSize);
  bool Fill();
  int fd_;
  std::string path_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
};
// Opens path for reading; FileIOException when it cannot be opened, or
// for a buffer of 0 bytes.
Ref<BufferedReader> CreateBufferedReader(const std::string& path, size_t bufferSize);

// A pending run of the scheduler; Cancel keeps it from running.
class ScheduledItem : public ObjectImpl {
 public:
  void Cancel();
  bool IsCancelled() const;

 private:
  friend class Scheduler;
  mutable std::mutex mu_;
  bool cancelled_ = false;
  bool done_ = false;
  std::function<void()> fn_;
};

// Runs functions once after a delay on its own thread. A function is run
// and released (run or not) with none of the scheduler's locks held, and
// Cancel releases it after the item's lock: a function may hold the last
// reference to an object whose destructor locks, and callers may hold locks
// of their own across RunAfter and Cancel. The scheduler's locks come last in
// every lock order: it takes no other lock while it holds one.
class Scheduler {
 public:
  Scheduler();
  ~Scheduler();
  Ref<ScheduledItem> RunAfter(int64_t delayMicros, std::function<void()> fn);
  Ref<ScheduledItem> RunNow(std::function<void()> fn) { return RunAfter(0, std::move(fn)); }

 private:
  struct Entry;
  void Loop(std::stop_token st);
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::pair<int64_t, Ref<ScheduledItem>>> queue_;  // heap by due time
  std::jthread thread_;
};
Scheduler& GetScheduler();

// Executor of the thread pool.
class Executor : public ObjectImpl {
 public:
  virtual void Enqueue(std::function<void()> fn) = 0;
};

class ThreadPool {
 public:
  explicit ThreadPool(int threads);
  ~ThreadPool();
  Ref<Executor> GetExecutor() const { return executor_; }
  int Size() const { return static_cast<int>(threads_.size()); }

 private:
  class Impl;
  Ref<Executor> executor_;
  std::vector<std::jthread> threads_;
};
ThreadPool& GetThreadPool();

// Enlist callbacks run on every thread the library starts (pool, scheduler).
void AddThreadEnlistCallbacks(std::function<void()> onEnlist, std::function<void()> onUnenlist);
void EnlistCurrentThread();
void UnenlistCurrentThread();

// The per-thread state chain: what the thread is doing now.
struct ThreadState {
  std::string name;
  std::string detail;
  ThreadState* parent = nullptr;
};
ThreadState* GetCurrentThreadState();
void SetCurrentThreadState(ThreadState* s);

// Installs a child state for its scope and restores the previous one.
class ScopedThreadState {
 public:
  ScopedThreadState(std::string name, std::string detail);
  ~ScopedThreadState();
  ScopedThreadState(const ScopedThreadState&) = delete;
  ScopedThreadState& operator=(const ScopedThreadState&) = delete;

 private:
  ThreadState state_;
};

}  // namespace System
}  // namespace Fennix
