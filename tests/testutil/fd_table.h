// A test's hold on the process's descriptor table: a lower soft limit on
// descriptors, or a table filled but for a few slots, both undone at the
// end of the scope, a failed assertion's return included.
//
//   testutil::FullFdTable full;          // the next open fails with EMFILE
//   EXPECT_EQ(::open(path, O_RDONLY), -1);
//
// Every descriptor of the process counts, whichever thread opens it.
// Header only: every test may use it, whatever its layer.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

namespace zelc::testutil {

// The descriptors the process holds now; -1 when they cannot be listed.
inline int OpenFds() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n - 1;  // the listing's own
}

class ScopedFdLimit {
 public:
  explicit ScopedFdLimit(rlim_t soft) {
    if (::getrlimit(RLIMIT_NOFILE, &before_) != 0) return;
    rlimit lowered = before_;
    lowered.rlim_cur = soft;
    ok_ = soft <= before_.rlim_max && ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~ScopedFdLimit() {
    if (ok_) ::setrlimit(RLIMIT_NOFILE, &before_);
  }
  ScopedFdLimit(const ScopedFdLimit&) = delete;
  ScopedFdLimit& operator=(const ScopedFdLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit before_{};
  bool ok_ = false;
};

// The soft descriptor limit at least `soft` for its lifetime: raised when it
// is lower, left as it is when it is not. possible() is false when the hard
// limit is below it (the test then skips), ok() when it holds.
class FdLimitAtLeast {
 public:
  explicit FdLimitAtLeast(rlim_t soft) {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
    possible_ = rl.rlim_max >= soft;
    if (rl.rlim_cur >= soft) {
      ok_ = true;
    } else if (possible_) {
      raised_.emplace(soft);
      ok_ = raised_->ok();
    }
  }
  bool possible() const { return possible_; }
  bool ok() const { return ok_; }

 private:
  std::optional<ScopedFdLimit> raised_;
  bool possible_ = false, ok_ = false;
};

// Fills the table but for `spare` slots: the limit comes down to a little
// above what is open, and copies of a descriptor take the rest.
class FullFdTable {
 public:
  explicit FullFdTable(int spare = 0) : limit_(static_cast<rlim_t>(OpenFds() + 16 + spare)) {
    if (!limit_.ok()) return;
    fillers_.reserve(static_cast<std::size_t>(64 + spare));
    for (;;) {
      const int fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) break;
      fillers_.push_back(fd);
    }
    full_ = errno == EMFILE;
    for (int i = 0; i < spare && !fillers_.empty(); ++i) {
      ::close(fillers_.back());
      fillers_.pop_back();
    }
  }
  ~FullFdTable() {
    for (int fd : fillers_) ::close(fd);
  }
  FullFdTable(const FullFdTable&) = delete;
  FullFdTable& operator=(const FullFdTable&) = delete;
  // The table was filled as asked.
  bool full() const { return full_; }

 private:
  ScopedFdLimit limit_;  // undone after the fillers are closed
  std::vector<int> fillers_;
  bool full_ = false;
};

}  // namespace zelc::testutil
