#include "tests/fakes/mountns.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace zelc::fakes {

ThreadMountNamespace::ThreadMountNamespace() {
  // A runtime that starts a helper thread with the process's first thread
  // (ThreadSanitizer's background thread) must start it out here: a thread
  // started inside shares the namespace's folder state, and that one never
  // ends, so Leave could not.
  static std::once_flag firstThread;
  std::call_once(firstThread, [] { std::thread([] {}).join(); });
  savedNs_ = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
  savedCwd_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (savedNs_ < 0 || savedCwd_ < 0) return;
  // CLONE_NEWNS also gives the thread its own root and folder, so the
  // other threads keep the namespace they have.
  if (::unshare(CLONE_NEWNS) != 0) return;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    // Never stay in a namespace whose mounts propagate back.
    if (::setns(savedNs_, CLONE_NEWNS) != 0) std::abort();
    return;
  }
  ok_ = true;
}

ThreadMountNamespace::~ThreadMountNamespace() {
  if (ok_) Leave();
  if (savedCwd_ >= 0) {
    if (ok_ && ::fchdir(savedCwd_) != 0) std::abort();
    ::close(savedCwd_);
  }
  if (savedNs_ >= 0) ::close(savedNs_);
}

void ThreadMountNamespace::Leave() const {
  // setns refuses (EINVAL) while another thread shares this one's folder
  // state: a thread started inside keeps it until it is gone, and the
  // kernel lets go of it only after pthread_join has returned.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (::setns(savedNs_, CLONE_NEWNS) != 0) {
    if (errno != EINVAL || std::chrono::steady_clock::now() > until) {
      std::fprintf(stderr, "ThreadMountNamespace: cannot leave (%s); does a thread started inside still run?\n",
                   std::strerror(errno));
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool ThreadMountNamespace::Bind(const std::string& source, const std::string& target) const {
  return ok_ && ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace zelc::fakes
