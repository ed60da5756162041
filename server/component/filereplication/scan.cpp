/*
 * Walks directories on disk to build and refresh the tree of nodes that replication works on, and
 * measures how many bytes those nodes hold. createRuntimeNodes drives the walk: it lists a
 * directory, passes each name to createRuntimeNode, which adds or updates one child and registers
 * directories with the watcher, then descends into the children flagged as directories. Sizing is
 * separate and reads the disk afresh, using the tree only for paths, flags and the configured
 * paths to subtract. Entries that vanish mid-walk are skipped, not reported as errors.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "server/component/filereplication/watcher.h"
#include "server/logger/logger.h"
#include "server/util/file/file.h"

namespace zelc::component::filereplication {

namespace {

// The nearest configured node from n toward the root, n included.
NodePtr Governing(NodePtr n) {
  while (n) {
    if (n->Configured()) return n;
    n = n->Parent();
  }
  return nullptr;
}

std::string Join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// Directory entries in name order; errno on failure.
Result<std::vector<std::string>> List(const std::string& path, int* err) {
  DIR* d = ::opendir(util::file::Name(path).c_str());
  if (d == nullptr) {
    *err = errno;
    return Fail(Error::FromErrno("open", path, errno));
  }
  std::vector<std::string> out;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(std::move(n));
  }
  ::closedir(d);
  // readdir promises no order; sorting makes visits and registrations repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// lstat makes a dangling symlink count as existing. Any lstat failure, not just a missing path,
// reads as absent.
bool Exists(const std::string& p) {
  struct stat st{};
  return ::lstat(util::file::Name(p).c_str(), &st) == 0;
}

}  // namespace

// Success with a null node means the entry was skipped; a failure stops the whole walk. The parent
// stays locked throughout, so looking up the child and inserting it are one step.
Result<NodePtr> createRuntimeNode(const Context& ctx, const std::string& name, const NodePtr& parent, watcher* w) {
  auto log = logger::WithCtxOpID(ctx);
  std::unique_lock pl(parent->mutex);
  const std::string path = Join(parent->Path(), name);
  if (path.size() > kMaxPathLength) return Fail(Error::FromErrno("lstat", path, ENAMETOOLONG));
  NodePtr node = parent->ChildLocked(name);
  const bool isNew = !node;
  if (isNew) {
    auto g = Governing(parent);
    if (!g || g->Excluded()) {
      log.Debugf("Ignore path {}", path);
      return NodePtr{};
    }
    node = std::make_shared<fsNode>(name, NodeRuntime);
    // The parent link is needed before insertion, because Governing below climbs through it. An
    // early return simply drops the new node.
    node->AttachParent(parent);
  }
  // A new node is not yet among its parent's children, so only an existing one is locked, always
  // after its parent.
  std::unique_lock nl(node->mutex, std::defer_lock);
  if (!isNew) nl.lock();
  {
    NodePtr g = Governing(node);
    const bool covered = g && !g->Excluded();
    // An excluded node with children is kept, since a configured path may lie below it: /etc/ex
    // stays when /etc/ex/keep is configured.
    if (!covered && node->NoChildrenLocked()) {
      log.Debugf("Ignore leaf node({})", path);
      return NodePtr{};
    }
  }
  struct stat st{};
  if (::lstat(util::file::Name(path).c_str(), &st) != 0) {
    // Saved at once, as later calls may overwrite errno.
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) {
      log.Infof("Source path {} doesn't exist, skipping it", path);
      return NodePtr{};
    }
    auto err = Error::FromErrno("lstat", path, e);
    log.Errorf("Failed to read the file properties for {}, err: {}", path, err.Text());
    return Fail(err);
  }
  node->ClearFlags(NodeDeleted);
  // lstat does not follow links, so a symlink to a directory gets NodeFile and is neither watched
  // nor descended into.
  node->SetFlags(NodePresent | (S_ISDIR(st.st_mode) ? NodeDir : NodeFile));
  if (S_ISLNK(st.st_mode)) log.Warnf("Ignore symlink {}", path);
  if (S_ISDIR(st.st_mode) && w != nullptr) {
    if (Status s = w->Register(ctx, node); !s) {
      // Registration can fail because the directory was just removed; only a failure on a path
      // still there is an error.
      if (Exists(path)) return Fail(s.error());
      log.Infof("{} path doesn't exist", path);
      return NodePtr{};
    }
  }
  if (isNew) parent->Insert(node);
  return node;
}

// The starting directory itself is not registered, only what is found below it.
zelc::Status createRuntimeNodes(const Context& ctx, const NodePtr& dir, watcher* w) {
  auto log = logger::WithCtxOpID(ctx);
  // Depth first without recursion: the depth of a tree on disk is not ours.
  std::vector<NodePtr> stack{dir};
  while (!stack.empty()) {
    NodePtr n = std::move(stack.back());
    stack.pop_back();
    const std::string path = n->Path();
    int err = 0;
    auto names = List(path, &err);
    if (!names) {
      if (err == ENOENT || err == ENOTDIR) {
        log.Infof("Node {} doesn't exist, skipping it", path);
        continue;
      }
      log.Errorf("File system traversal for {} failed with, err: {}", path, names.error().Text());
      return Fail(names.error());
    }
    for (const auto& name : *names) {
      auto c = createRuntimeNode(ctx, name, n, w);
      if (!c) return Fail(c.error());
    }
    auto kids = n->Children();
    // Pushed in reverse so that they pop in the order Children gave.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
      if ((*it)->IsSet(NodeDir)) stack.push_back(*it);
    }
  }
  return Ok();
}

// Best effort: what cannot be opened or read adds nothing. The path is opened as given, so callers
// translate it with util::file::Name first.
uint64_t calculateDirSize(const std::string& path) {
  uint64_t total = 0;
  std::vector<std::string> stack{path};
  while (!stack.empty()) {
    std::string dir = std::move(stack.back());
    stack.pop_back();
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // On success the stream owns fd and closedir closes it; on failure it must be closed by hand.
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      ::close(fd);
      continue;
    }
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      struct stat st{};
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        // A directory's own st_size is left out; only its contents count.
        stack.push_back(dir + "/" + n);
      } else if (st.st_size > 0) {
        total += static_cast<uint64_t>(st.st_size);
      }
    }
    ::closedir(d);
  }
  return total;
}

// The flag tells a missing path from an empty one. Devices, sockets and the like exist with size
// 0.
std::pair<uint64_t, bool> calculatePathSize(const std::string& appliancePath) {
  const std::string path = util::file::Name(appliancePath);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return {0, false};
  if (S_ISDIR(st.st_mode)) return {calculateDirSize(path), true};
  if (S_ISREG(st.st_mode)) return {st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0, true};
  return {0, true};
}

Result<uint64_t> calculateNodeSize(const Context& ctx, const NodePtr& node) {
  auto log = logger::WithCtxOpID(ctx);
  const std::string path = node->Path();
  log.Debugf("Calculating {}", path);
  // Cancellation is checked once per node; a walk already begun runs to its end.
  if (auto e = ctx.Err()) return Fail(*e);
  auto [size, exists] = calculatePathSize(path);
  if (!exists) size = 0;
  uint64_t inner = 0;
  for (const auto& rel : node->ConfiguredChildrenRelativePaths()) {
    auto [s, ok] = calculatePathSize(Join(path, rel));
    if (ok) inner += s;
  }
  // Configured paths inside are copied on their own; a directory that
  // changed between the two walks never counts below zero.
  uint64_t own = size > inner ? size - inner : 0;
  log.Debugf("Size {}", own);
  return own;
}

Result<uint64_t> calculateNodesSize(const Context& ctx, const std::vector<NodePtr>& nodes) {
  uint64_t total = 0;
  for (const auto& n : nodes) {
    // Either flag alone is enough to skip a node.
    if (!n || n->IsSet(NodeMarker | NodeDeleted)) continue;
    auto s = calculateNodeSize(ctx, n);
    if (!s) return Fail(s.error());
    // Compared before adding, so the sum sticks at the maximum instead of wrapping: with 5 left to
    // the limit, adding 10 gives UINT64_MAX.
    total = *s > UINT64_MAX - total ? UINT64_MAX : total + *s;
  }
  return total;
}

}  // namespace zelc::component::filereplication
