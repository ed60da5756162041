#include "server/component/filereplication/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "server/logger/logger.h"
#include "server/util/file/file.h"

namespace zelc::component::filereplication {

namespace {

enum class Kind { Create, Write, Attrib, Remove, Rename, Other };

constexpr uint32_t kMask = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR |
                           IN_DONT_FOLLOW | IN_EXCL_UNLINK;

Kind KindOf(uint32_t m) {
  if (m & (IN_CREATE | IN_MOVED_TO)) return Kind::Create;
  if (m & IN_MODIFY) return Kind::Write;
  if (m & IN_ATTRIB) return Kind::Attrib;
  if (m & IN_DELETE) return Kind::Remove;
  if (m & IN_MOVED_FROM) return Kind::Rename;
  return Kind::Other;
}

std::string Dir(const std::string& p) {
  auto s = p.find_last_of('/');
  return s == 0 || s == std::string::npos ? "/" : p.substr(0, s);
}
std::string Base(const std::string& p) {
  auto s = p.find_last_of('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

class watcherImpl : public watcher {
 public:
  watcherImpl(int fd, int wake, std::shared_ptr<replicationQueue> q, std::chrono::nanoseconds interval)
      : fd_(fd), wake_(wake), queue_(std::move(q)), interval_(interval) {}
  ~watcherImpl() override { (void)Close(); }

  zelc::Status Close() override {
    int fd = fd_.exchange(-1);
    int rc = 0;
    if (fd >= 0) rc = ::close(fd);
    {
      std::lock_guard l(wakeMu_);
      int wake = wake_.exchange(-1);
      if (wake >= 0) ::close(wake);
    }
    if (rc != 0) return Fail(Error::FromErrno("close", "inotify", errno));
    return Ok();
  }

  void Complete() override { Raise(completeSignal_); }
  void Stop() override { Raise(stopSignal_); }

  zelc::Status Register(const Context& ctx, const NodePtr& dir) override {
    auto log = logger::WithCtxOpID(ctx);
    const std::string path = dir->Path();
    int wd = ::inotify_add_watch(fd_.load(), util::file::Name(path).c_str(), kMask);
    if (wd < 0) {
      int e = errno;
      Error err = e == ENOSPC ? Error(fmt::format("inotify watch limit reached adding {}: raise fs.inotify.max_user_watches", path))
                              : Error::FromErrno("inotify_add_watch", path, e);
      log.Errorf("Failed adding {} to the file watcher, err {}", path, err.Text());
      return Fail(err);
    }
    {
      std::lock_guard l(mu_);
      watches_[wd] = path;
    }
    log.Infof("{} added to the file watcher", path);
    return Ok();
  }

  zelc::Status Run(const Context& ctx, const NodePtr& root) override {
    auto log = logger::WithCtxOpID(ctx);
    auto nextTick = std::chrono::steady_clock::now() + interval_;
    while (true) {
      if (stopSignal_.load()) {
        log.Info("Watcher is stopped");
        return Ok();
      }
      if (completeSignal_.load()) {
        log.Info("Completion requested");
        if (Status s = Drain(ctx, root, false); !s) return s;
        log.Info("Watcher completed its work");
        return Ok();
      }
      auto now = std::chrono::steady_clock::now();
      if (now >= nextTick) {
        nextTick = now + interval_;
        if (ctx.Done()) {
          log.Info("Execution was cancelled");
          return Fail(*ctx.Err());
        }
        log.Debug("Pushing all interval nodes for replication");
        for (const auto& n : root->AllChildrenWithFlag(NodeInterval)) queue_->PushWithDelay(ctx, n);
        continue;
      }
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - now).count() + 1;
      pollfd p[2] = {{fd_.load(), POLLIN, 0}, {wake_.load(), POLLIN, 0}};
      int r = ::poll(p, 2, static_cast<int>(std::min<long long>(ms, 60000)));
      if (r < 0 && errno != EINTR) {
        auto err = Error::FromErrno("poll", "inotify", errno);
        log.Errorf("File system watcher failed, err: {}", err.Text());
        return Fail(err);
      }
      if (r > 0 && (p[0].revents & POLLIN) && !stopSignal_.load() && !completeSignal_.load()) {
        if (Status s = Drain(ctx, root, true); !s) return s;
      }
    }
  }

 private:
  void Raise(std::atomic<bool>& sig) {
    if (sig.exchange(true)) return;
    uint64_t one = 1;
    // The watcher's task closes the descriptor once Run has seen the
    // signal, maybe before this write: under the lock the close waits for
    // the write, or the write sees it closed, and never goes to a file
    // opened meanwhile under the same number.
    std::lock_guard l(wakeMu_);
    int w = wake_.load();
    if (w >= 0) (void)!::write(w, &one, sizeof one);
  }

  // Reads what is waiting (once when once is set, else until nothing is
  // left) and handles each event in order.
  zelc::Status Drain(const Context& ctx, const NodePtr& root, bool once) {
    alignas(inotify_event) char buf[64 * 1024];
    while (true) {
      ssize_t n = ::read(fd_.load(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return Ok();
        auto err = Error::FromErrno("read", "inotify", errno);
        logger::WithCtxOpID(ctx).Errorf("File system watcher failed, err: {}", err.Text());
        return Fail(err);
      }
      for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if (ev->mask & IN_Q_OVERFLOW) {
          Error err("inotify event queue overflowed: changes were lost");
          logger::WithCtxOpID(ctx).Errorf("File system watcher failed, err: {}", err.Text());
          return Fail(err);
        }
        std::string dir;
        {
          std::lock_guard l(mu_);
          auto it = watches_.find(ev->wd);
          if (it == watches_.end()) continue;
          if (ev->mask & IN_IGNORED) {
            watches_.erase(it);
            continue;
          }
          dir = it->second;
        }
        if (ev->len == 0) continue;
        std::string name(ev->name, ::strnlen(ev->name, ev->len));
        if (Status s = processEvent(ctx, root, dir == "/" ? "/" + name : dir + "/" + name, KindOf(ev->mask)); !s) return s;
      }
      if (once) return Ok();
    }
  }

  zelc::Status processEvent(const Context& ctx, const NodePtr& root, const std::string& path, Kind k) {
    switch (k) {
      case Kind::Create:
        return processCreateEvent(ctx, root, path);
      case Kind::Write:
      case Kind::Attrib:
        processUpdateEvent(ctx, root, path);
        return Ok();
      case Kind::Remove:
        processDeleteEvent(ctx, root, path, false);
        return Ok();
      case Kind::Rename:
        processDeleteEvent(ctx, root, path, true);
        return Ok();
      default:
        return Ok();
    }
  }

  zelc::Status processCreateEvent(const Context& ctx, const NodePtr& root, const std::string& path) {
    auto log = logger::WithCtxOpID(ctx);
    const std::string dir = Dir(path);
    NodePtr parent = dir == "/" ? root : root->FindNodeByPath(dir);
    if (!parent) {
      log.Warnf("Parent node({}) not found", dir);
      return Ok();
    }
    auto node = createRuntimeNode(ctx, Base(path), parent, this);
    if (!node) {
      log.Errorf("Failed to create a node for {}, err: {}", path, node.error().Text());
      return Fail(node.error());
    }
    if (!*node) {
      log.Debugf("Skipping {} since no node was created for it", path);
      return Ok();
    }
    NodePtr n = *node;
    log.Infof("A new node created: {}", n->Path());
    if (n->IsSet(NodeFile)) {
      queue_->Push(n);
      return Ok();
    }
    if (Status s = createRuntimeNodes(ctx, n, this); !s) {
      log.Errorf("Failed to create a node for {}, err: {}", n->Path(), s.error().Text());
      return s;
    }
    for (const auto& c : n->AllChildrenWithFlag(NodeFile)) queue_->Push(c);
    return Ok();
  }

  void processUpdateEvent(const Context& ctx, const NodePtr& root, const std::string& path) {
    auto log = logger::WithCtxOpID(ctx);
    NodePtr n = root->FindNodeByPath(path);
    if (!n) return;
    if (n->IsSet(NodeInterval)) {
      log.Debugf("Not scheduling node({}) since it replicated on interval", n->Path());
    } else if (n->IsSet(NodeFile)) {
      queue_->PushWithDelay(ctx, n);
    } else {
      log.Debugf("Not scheduling node({}) since it is dir", n->Path());
    }
  }

  // A moved path gives one event, for itself alone: each file below it is
  // deleted here.
  void processDeleteEvent(const Context& ctx, const NodePtr& root, const std::string& path, bool moved) {
    NodePtr n = root->FindNodeByPath(path);
    if (!n) return;
    logger::WithCtxOpID(ctx).Infof("File deleted event received: {}", path);
    if (moved && n->IsSet(NodeDir)) unwatch(path);
    std::vector<NodePtr> stack{n};
    while (!stack.empty()) {
      NodePtr d = std::move(stack.back());
      stack.pop_back();
      d->SetFlags(NodeDeleted);
      if (d->IsSet(NodeFile)) {
        if (!d->Configured()) {
          if (auto p = d->Parent()) p->RemoveChild(d.get());
        }
        queue_->Push(d);
        continue;
      }
      logger::WithCtxOpID(ctx).Infof("Not deleting node({}) since it is dir", d->Path());
      auto kids = d->Children();
      stack.insert(stack.end(), kids.rbegin(), kids.rend());
    }
  }

  // The kernel keeps watching a directory moved away, wherever it went:
  // its events, and those of the directories below it, would otherwise be
  // taken for changes of whatever comes to its old path.
  void unwatch(const std::string& dir) {
    std::lock_guard l(mu_);
    for (auto it = watches_.begin(); it != watches_.end();) {
      const std::string& p = it->second;
      if (p == dir || (p.size() > dir.size() && p.starts_with(dir) && p[dir.size()] == '/')) {
        (void)::inotify_rm_watch(fd_.load(), it->first);
        it = watches_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::atomic<int> fd_;
  std::atomic<int> wake_;
  std::mutex wakeMu_;  // over a write to wake_ and its close
  std::shared_ptr<replicationQueue> queue_;
  std::chrono::nanoseconds interval_;
  std::atomic<bool> completeSignal_{false};
  std::atomic<bool> stopSignal_{false};
  std::mutex mu_;
  std::unordered_map<int, std::string> watches_;
};

}  // namespace

Result<std::unique_ptr<watcher>> newWatcher(std::shared_ptr<replicationQueue> queue, std::chrono::nanoseconds interval) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("inotify_init1", "", errno));
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    return Fail(Error::FromErrno("eventfd", "", e));
  }
  return std::unique_ptr<watcher>(std::make_unique<watcherImpl>(fd, wake, std::move(queue), interval));
}

}  // namespace zelc::component::filereplication
