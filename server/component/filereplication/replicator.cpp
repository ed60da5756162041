#include <sys/stat.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "server/component/filereplication/filereplication.h"
#include "server/component/filereplication/queue.h"
#include "server/component/filereplication/watcher.h"
#include "server/logger/logger.h"
#include "server/util/file/file.h"
#include "server/util/retry/retry.h"

namespace zelc::component::filereplication {

namespace {

constexpr const char* kControlPath = "/storage/lifecycle/zelc/.ssh/%C";
constexpr const char* kInitialEnd = "initial_replication_end";
constexpr const char* kEnd = "replication_end";
// Pushed by a flush as it ends: the loop, maybe idle since, flushes what it
// copied meanwhile.
constexpr const char* kFlushed = "flush_end";
// Parent directories created on the target for one copy, at most.
constexpr int kMaxParentDepth = 512;
// Files copied by one `rsync`, at most (also bounds the remote directory
// check's command line).
constexpr size_t kMaxBatch = 1000;
// Bytes of target paths in one batch, at most: the directory check sends
// them as one remote command line.
constexpr size_t kMaxBatchBytes = 64 * 1024;
// Directories copied by one `rsync`, at most, and the bytes of their
// names and exclusions on its command line.
constexpr size_t kMaxTrees = 100;
constexpr size_t kMaxTreeBytes = 64 * 1024;
// Files deleted by one remote `rm`, at most, and the bytes of their quoted
// paths on its command line.
constexpr size_t kMaxDeletions = 1000;
constexpr size_t kMaxDeletionBytes = 64 * 1024;
// Target directories the loop remembers as present, at most.
constexpr size_t kMaxKnownDirs = 100000;

std::mutex clientsMu;
CreateClientsFunc& ClientsFn() {
  static CreateClientsFunc f = createClientsImpl;
  return f;
}

// The outcome of one task: an error stored once and a one-time signal.
class state {
 public:
  void Finish(std::optional<zelc::Error> e) {
    std::lock_guard l(mu_);
    if (done_) return;
    err_ = std::move(e);
    done_ = true;
    cv_.notify_all();
  }
  bool Done() {
    std::lock_guard l(mu_);
    return done_;
  }
  std::optional<zelc::Error> Err() {
    std::lock_guard l(mu_);
    return err_;
  }
  zelc::Status WaitCompleted(const Context& ctx) {
    std::unique_lock l(mu_);
    if (!ctx.Wait(cv_, l, [&] { return done_; })) return Fail(ctx.Err().value_or(zelc::Error(ErrCanceled)));
    if (err_) return Fail(*err_);
    return Ok();
  }
  std::condition_variable_any cv_;
  std::mutex mu_;

 private:
  bool done_ = false;
  std::optional<zelc::Error> err_;
};

NodePtr Marker(const char* name) { return std::make_shared<fsNode>(name, NodeMarker); }

std::string DirOf(const std::string& p) {
  auto s = p.find_last_of('/');
  return s == 0 || s == std::string::npos ? "/" : p.substr(0, s);
}

// The leading directories ("a/b/") that all the relative names share.
std::string SharedDirs(const std::vector<std::string>& rels) {
  if (rels.empty()) return {};
  auto slash = rels.front().rfind('/');
  std::string prefix = slash == std::string::npos ? std::string() : rels.front().substr(0, slash + 1);
  for (const auto& r : rels) {
    while (!prefix.empty() && !r.starts_with(prefix)) {
      auto up = prefix.rfind('/', prefix.size() - 2);
      prefix = up == std::string::npos ? std::string() : prefix.substr(0, up + 1);
    }
  }
  return prefix;
}

// Whether p is one of the paths, or lies above or below one of them.
bool Related(const std::set<std::string>& paths, const std::string& p) {
  if (paths.empty()) return false;
  if (p == "/") return true;
  if (paths.contains(p) || paths.contains("/")) return true;
  for (auto s = p.rfind('/', p.size() - 1); s != std::string::npos && s > 0; s = p.rfind('/', s - 1)) {
    if (paths.contains(p.substr(0, s))) return true;
  }
  const std::string below = p + "/";
  auto it = paths.lower_bound(below);
  return it != paths.end() && it->starts_with(below);
}

// base joined with the relative directories dirs ("a/b/" or empty).
std::string JoinDir(const std::string& base, const std::string& dirs) {
  if (dirs.empty()) return base;
  std::string d = dirs.substr(0, dirs.size() - 1);
  return base.ends_with('/') ? base + d : base + "/" + d;
}

class rsyncImpl {
 public:
  rsyncImpl(std::shared_ptr<replicationQueue> q, FileReplicationTarget t, ReplicatorOptions o,
            std::shared_ptr<const std::atomic<int>> holds)
      : queue_(std::move(q)), target_(std::move(t)), o_(o), holds_(std::move(holds)) {}

  void SetReplicateFilter(std::function<bool(const NodePtr&)> f) {
    std::lock_guard l(mu_);
    filter_ = std::move(f);
  }
  void Subscribe(std::function<void(const Context&, const NodePtr&)> l) { listener_ = std::move(l); }
  // Before the end marker is pushed: the loop then syncs the target.
  void SyncAtEnd() { syncAtEnd_ = true; }
  void Unsubscribe() { listener_ = nullptr; }
  // Makes the clients, and so the master connection's handshake, while the
  // run builds its tree; the loop takes them over when it starts. A failure
  // here leaves the loop to make them under its own tries.
  void Prepare(const Context& ctx) {
    prepare_ = std::jthread([this, ctx] { (void)haveClients(ctx); });
  }

  // For a run whose loop never starts: the prepared connection goes.
  void Discard(const Context& ctx) {
    if (prepare_.joinable()) prepare_.join();
    if (ssh_) (void)ssh_->CloseSSHConnection(ctx);
    rsync_.reset();
    ssh_.reset();
  }

  zelc::Status Run(const Context& ctx) {
    if (prepare_.joinable()) prepare_.join();
    auto log = logger::WithCtxOpID(ctx);
    log.Info("Replication loop started");
    zelc::Status result = Ok();
    while (true) {
      flushWhenIdle(ctx);
      if (!queue_->WaitWakeup(ctx)) {
        result = Fail(ctx.Err().value_or(zelc::Error(ErrCanceled)));
        break;
      }
      auto [n, ok] = queue_->Pop();
      if (!ok) continue;
      if (n->IsSet(NodeMarker)) {
        if (n->Name() == kFlushed) continue;
        if (listener_) listener_(ctx, n);
        if (n->Name() == kEnd) {
          log.Info("Completion requested");
          // The final pass counts only once its copies would survive a
          // power loss on the target. A flush still running covers what was
          // copied before it; a sync of what came after covers it too.
          if (syncAtEnd_) {
            if (copied_ || unflushed_) {
              result = withClients(ctx, [&] { return syncTarget(ctx); });
              (void)endFlush();
            } else if (!endFlush()) {
              result = withClients(ctx, [&] { return syncTarget(ctx); });
            }
          }
          break;
        }
        log.Info("Initial replication is complete.");
        continue;
      }
      std::function<bool(const NodePtr&)> f;
      {
        std::lock_guard l(mu_);
        f = filter_;
      }
      if (f && !f(n)) continue;
      if (zelc::Status s = replicateWithFollowing(ctx, f, n); !s) {
        result = s;
        break;
      }
      copied_ = true;
    }
    (void)endFlush();
    if (ssh_) {
      if (zelc::Status c = ssh_->CloseSSHConnection(ctx); !c) {
        log.Warnf("Failed to close SSH connection: {}", c.error().Text());
      }
    }
    return result;
  }

 private:
  // Copies or deletes n together with the nodes right behind it that can
  // go with it.
  zelc::Status replicateWithFollowing(const Context& ctx, const std::function<bool(const NodePtr&)>& f,
                                      const NodePtr& n) {
    // Directories right behind each other, none inside another, go in one
    // `rsync`.
    if (treeBatch t; t.Take(n)) {
      takeFollowing(f, t);
      if (t.nodes.size() > 1) return replicateTrees(ctx, t.nodes, t.places);
      return withClients(ctx, [&] { return replicateImpl(ctx, n); });
    }
    // The plain files and the deletions right behind it go in one `rsync`
    // and one `rm`, as long as no deletion touches a copied path or one
    // above or below it (the others commute); a marker, a directory or such
    // a deletion ends the batch.
    batch b;
    if (b.Take(n)) takeFollowing(f, b);
    zelc::Status s = Ok();
    if (b.copies.empty() && b.deletions.empty()) {
      s = withClients(ctx, [&] { return replicateImpl(ctx, n); });
    } else if (b.copies.size() > 1) {
      s = replicateBatch(ctx, b.copies, b.places);
    } else if (b.copies.size() == 1) {
      s = withClients(ctx, [&] { return replicateImpl(ctx, b.copies.front()); });
    }
    if (s && b.deletions.size() > 1) {
      s = deleteGroup(ctx, b.deletions);
    } else if (s && b.deletions.size() == 1) {
      s = withClients(ctx, [&] { return replicateImpl(ctx, b.deletions.front()); });
    }
    return s;
  }

  // Takes the nodes right behind into b as long as it takes them; nodes
  // the filter leaves out are taken and dropped.
  template <class Batch>
  void takeFollowing(const std::function<bool(const NodePtr&)>& f, Batch& b) {
    auto take = [&](const NodePtr& c) {
      if (!c) return false;
      // A flush's end only wakes the loop, which looks for a flush again
      // after this batch: dropped, so it splits no batch.
      if (c->IsSet(NodeMarker) && c->Name() == kFlushed) return true;
      if (f && !f(c)) return !c->IsSet(NodeMarker);
      return b.Take(c);
    };
    while (queue_->PopIf(take).second) {
    }
  }

  // Each node on the path of one node at a time, with its own tries and
  // its own outcome; the first failure ends it.
  zelc::Status oneByOne(const Context& ctx, const std::vector<NodePtr>& nodes) {
    for (const auto& n : nodes) {
      if (zelc::Status s = withClients(ctx, [&] { return replicateImpl(ctx, n); }); !s) return s;
    }
    return Ok();
  }

  // Which of the target directories dirs are missing there. Only those
  // this run has not seen on the target are asked for; those found are
  // remembered.
  Result<std::set<std::string>> missingOf(const Context& ctx, const std::set<std::string>& dirs) {
    std::set<std::string> unknown;
    for (const auto& d : dirs) {
      if (!knownDirs_.contains(d)) unknown.insert(d);
    }
    if (unknown.empty()) return std::set<std::string>{};
    auto missing = missingDirs(ctx, unknown);
    if (!missing) return missing;
    for (const auto& d : unknown) {
      if (!missing->contains(d)) rememberDir(d);
    }
    return missing;
  }

  // One step with the clients, made anew after a failure, under the
  // run's retry schedule.
  zelc::Status withClients(const Context& ctx, const std::function<zelc::Status()>& step) {
    return util::retry::Do(ctx, o_.tryInterval, o_.tries, [&]() -> zelc::Status {
      if (!rsync_ || !ssh_) {
        CreateClientsFunc make;
        {
          std::lock_guard l(clientsMu);
          make = ClientsFn();
        }
        auto c = make(ctx, target_.Address, target_.PrivateKey, target_.KnownHosts);
        if (!c) return Fail(c.error());
        rsync_ = c->rsync;
        ssh_ = c->ssh;
      }
      zelc::Status r = step();
      if (!r) {
        if (ssh_) (void)ssh_->CloseSSHConnection(ctx);
        rsync_.reset();
        ssh_.reset();
      }
      return r;
    });
  }

  // Where a plain file node can join a batch: its source and target paths
  // share their last components (rel), below one base on each side.
  struct batchPlace {
    std::string sourceBase, targetBase, rel;
    bool copyLinks;
    size_t targetLen;
  };
  static std::optional<batchPlace> batchKey(const NodePtr& n) {
    const flags fl = n->Flags();
    if ((fl & (NodeMarker | NodeDeleted | NodeDir)) != 0) return std::nullopt;
    return placeOf(n);
  }
  static std::optional<batchPlace> placeOf(const NodePtr& n) {
    const flags fl = n->Flags();
    const std::string p = n->Path(), t = n->TargetPath();
    if (!p.starts_with('/') || !t.starts_with('/') || p.size() < 2) return std::nullopt;
    // The longest common tail made of whole components.
    size_t i = p.size(), j = t.size(), cut = 0;
    while (i > 0 && j > 0 && p[i - 1] == t[j - 1]) {
      --i;
      --j;
      if (p[i] == '/') cut = p.size() - i;
    }
    if (cut < 2) return std::nullopt;
    std::string sb = p.substr(0, p.size() - cut), tb = t.substr(0, t.size() - cut);
    return batchPlace{sb.empty() ? "/" : sb, tb.empty() ? "/" : tb, p.substr(p.size() - cut + 1),
                      (fl & NodeCopyLinks) != 0, t.size() + 1};
  }

  // Nodes taken from the queue to go to the target together: plain files
  // with the same bases, copied by one `rsync`, and deleted files, removed
  // by one `rm`, none of which touches a copied path.
  struct batch {
    std::vector<NodePtr> copies;
    std::vector<batchPlace> places;  // one per copy
    std::vector<NodePtr> deletions;
    std::set<std::string> copied, deleted;  // their target paths
    size_t copyBytes = 0, deletionBytes = 0;

    bool Take(const NodePtr& n) {
      const flags fl = n->Flags();
      if ((fl & (NodeMarker | NodeDeleted | NodeDir)) == NodeDeleted) {
        std::string t = n->TargetPath();
        const size_t len = internal::ShellQuote(t).size() + 1;
        if (!t.starts_with('/') || deletions.size() >= kMaxDeletions || deletionBytes + len > kMaxDeletionBytes ||
            Related(copied, t)) {
          return false;
        }
        deletionBytes += len;
        deleted.insert(std::move(t));
        deletions.push_back(n);
        return true;
      }
      auto k = batchKey(n);
      if (!k || copies.size() >= kMaxBatch || copyBytes + k->targetLen > kMaxBatchBytes) return false;
      if (!places.empty()) {
        const batchPlace& key = places.front();
        if (k->sourceBase != key.sourceBase || k->targetBase != key.targetBase || k->copyLinks != key.copyLinks) {
          return false;
        }
      }
      std::string t = n->TargetPath();
      if (Related(deleted, t)) return false;
      copyBytes += k->targetLen;
      copied.insert(std::move(t));
      places.push_back(std::move(*k));
      copies.push_back(n);
      return true;
    }
  };

  // Directory nodes taken from the queue to go to the target together, by
  // one `rsync`: the same bases, none of them above or below another (a
  // directory's exclusions would then reach into the other's tree).
  struct treeBatch {
    std::vector<NodePtr> nodes;
    std::vector<batchPlace> places;  // one per node
    std::set<std::string> paths;     // their source and target paths
    size_t bytes = 0;

    bool Take(const NodePtr& n) {
      if ((n->Flags() & (NodeMarker | NodeDeleted | NodeDir)) != NodeDir) return false;
      auto k = placeOf(n);
      if (!k || nodes.size() >= kMaxTrees) return false;
      if (!places.empty()) {
        const batchPlace& key = places.front();
        if (k->sourceBase != key.sourceBase || k->targetBase != key.targetBase) return false;
      }
      const std::string p = n->Path(), t = n->TargetPath();
      if (Related(paths, p) || Related(paths, t)) return false;
      size_t len = k->rel.size() + 8;
      for (const auto& e : n->ConfiguredChildrenRelativePaths()) len += k->rel.size() + e.size() + 16;
      if (!nodes.empty() && bytes + len > kMaxTreeBytes) return false;
      bytes += len;
      paths.insert(p);
      paths.insert(t);
      places.push_back(std::move(*k));
      nodes.push_back(n);
      return true;
    }
  };

  // Makes the clients when there are none; false when that fails.
  bool haveClients(const Context& ctx) {
    if (rsync_ && ssh_) return true;
    CreateClientsFunc make;
    {
      std::lock_guard l(clientsMu);
      make = ClientsFn();
    }
    auto c = make(ctx, target_.Address, target_.PrivateKey, target_.KnownHosts);
    if (!c) return false;
    rsync_ = c->rsync;
    ssh_ = c->ssh;
    return true;
  }

  // Deletes files with one `rm` on the target; when that fails, each takes
  // the path of one node at a time, with its own tries and its own outcome.
  zelc::Status deleteGroup(const Context& ctx, const std::vector<NodePtr>& nodes) {
    auto log = logger::WithCtxOpID(ctx);
    if (!haveClients(ctx)) return oneByOne(ctx, nodes);
    std::vector<std::string> args{"-f"};
    for (const auto& n : nodes) args.push_back(n->TargetPath());
    log.Debugf("Deleting {} files in one command", nodes.size());
    auto r = ssh_->ExecuteSSHCommand(ctx, "rm", args);
    if (!r) {
      log.Infof("Deletion of {} files failed, deleting them one by one, err: {}", nodes.size(), r.error().Text());
      return oneByOne(ctx, nodes);
    }
    for (const auto& n : nodes) {
      log.Infof("Received node({}) for replication", n->Path());
      log.Infof("Received node({}) for deletion", n->Path());
      if (auto p = n->Parent()) p->RemoveChild(n.get());
      knownDirs_.erase(n->TargetPath());
    }
    return Ok();
  }

  // Copies consecutive plain file nodes with one `rsync`. Files whose target
  // directory is missing, and every file of a batch that fails, take the
  // path of one node at a time, with its own tries and its own outcome.
  // places: where each node was when it was taken (its flags may change
  // meanwhile; the one-node path reads them anew).
  zelc::Status replicateBatch(const Context& ctx, const std::vector<NodePtr>& batch,
                              const std::vector<batchPlace>& places) {
    auto log = logger::WithCtxOpID(ctx);
    std::vector<NodePtr> alone;
    // Files the source does not have take the one-node path, which skips
    // them without asking the target about their directories (most of an
    // appliance's configured single files may be missing).
    std::vector<bool> present(batch.size());
    size_t presentCount = 0;
    for (size_t i = 0; i < batch.size(); ++i) {
      present[i] = internal::SourceExists(batch[i]->Path());
      if (present[i]) ++presentCount;
    }
    if (presentCount < 2 || !haveClients(ctx)) return oneByOne(ctx, batch);
    const batchPlace& key = places.front();
    // A directory seen before that went away since makes the batch fail
    // and fall back.
    std::set<std::string> dirs;
    for (size_t i = 0; i < batch.size(); ++i) {
      if (present[i]) dirs.insert(DirOf(batch[i]->TargetPath()));
    }
    auto missing = missingOf(ctx, dirs);
    if (!missing) {
      log.Infof("Copying {} files one by one, err: {}", batch.size(), missing.error().Text());
      return oneByOne(ctx, batch);
    }
    std::vector<NodePtr> together;
    std::vector<std::string> rels;
    std::set<std::string> listed;
    for (size_t i = 0; i < batch.size(); ++i) {
      if (!present[i] || missing->contains(DirOf(batch[i]->TargetPath()))) {
        alone.push_back(batch[i]);
        continue;
      }
      together.push_back(batch[i]);
      if (listed.insert(places[i].rel).second) rels.push_back(places[i].rel);
    }
    if (together.size() > 1) {
      log.Debugf("Replicating {} files in one batch", together.size());
      // The directories every name shares move into both bases: the target
      // side of rsync opens each component of each name on its own.
      const std::string shared = SharedDirs(rels);
      for (auto& rel : rels) rel.erase(0, shared.size());
      auto r = rsync_->CopyFiles(ctx, JoinDir(key.sourceBase, shared), JoinDir(key.targetBase, shared), rels,
                                 key.copyLinks);
      if (!r) {
        log.Infof("Batch of {} files failed, copying them one by one, err: {}", together.size(), r.error().Text());
        for (const auto& n : together) knownDirs_.erase(DirOf(n->TargetPath()));
        if (zelc::Status s = oneByOne(ctx, together); !s) return s;
      } else {
        std::set<std::string> copied;
        for (const auto& name : *r) copied.insert(name.starts_with('/') ? name.substr(1) : name);
        for (size_t i = 0, k = 0; i < batch.size(); ++i) {
          if (k >= together.size() || batch[i] != together[k]) continue;
          ++k;
          const std::string path = batch[i]->Path(), tpath = batch[i]->TargetPath();
          log.Infof("Received node({}) for replication", path);
          log.Infof("Replicating {}:{}", path, tpath);
          if (copied.erase(places[i].rel.substr(shared.size())) > 0) {
            log.Infof("Successfully replicated {} to target location {}", path, tpath);
          }
          log.Debugf("Replicated {}:{}", path, tpath);
        }
      }
    } else {
      return oneByOne(ctx, batch);
    }
    return oneByOne(ctx, alone);
  }

  // Copies directory nodes with one `rsync`. Those the source does not have
  // as a directory, those whose target parent is missing, and every one of
  // a batch that fails take the path of one node at a time, with its own
  // tries and its own outcome.
  zelc::Status replicateTrees(const Context& ctx, const std::vector<NodePtr>& nodes,
                              const std::vector<batchPlace>& places) {
    auto log = logger::WithCtxOpID(ctx);
    std::vector<bool> ready(nodes.size());
    size_t readyCount = 0;
    for (size_t i = 0; i < nodes.size(); ++i) {
      struct stat st{};
      ready[i] = ::lstat(util::file::Name(nodes[i]->Path()).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      if (ready[i]) ++readyCount;
    }
    if (readyCount < 2 || !haveClients(ctx)) return oneByOne(ctx, nodes);
    std::set<std::string> parents;
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (ready[i]) parents.insert(DirOf(nodes[i]->TargetPath()));
    }
    auto missing = missingOf(ctx, parents);
    if (!missing) {
      log.Infof("Copying {} directories one by one, err: {}", nodes.size(), missing.error().Text());
      return oneByOne(ctx, nodes);
    }
    std::vector<NodePtr> together, alone;
    std::vector<internal::RsyncClient::Tree> trees;
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (!ready[i] || missing->contains(DirOf(nodes[i]->TargetPath()))) {
        alone.push_back(nodes[i]);
        continue;
      }
      together.push_back(nodes[i]);
      trees.push_back({places[i].rel, nodes[i]->ConfiguredChildrenRelativePaths()});
    }
    if (together.size() < 2) return oneByOne(ctx, nodes);
    const batchPlace& key = places.front();
    log.Debugf("Replicating {} directories in one batch", together.size());
    auto r = rsync_->CopyTrees(ctx, key.sourceBase, key.targetBase, trees);
    if (!r) {
      log.Infof("Batch of {} directories failed, copying them one by one, err: {}", together.size(),
                r.error().Text());
      for (const auto& n : together) knownDirs_.erase(DirOf(n->TargetPath()));
      if (zelc::Status s = oneByOne(ctx, together); !s) return s;
      return oneByOne(ctx, alone);
    }
    // rsync names each file as the sending side does; the directory itself
    // is named as a copy of it alone names it, with "/.".
    std::vector<std::string> locals;
    for (const auto& n : together) locals.push_back(util::file::Name(n->Path()));
    std::vector<std::vector<std::string>> names(together.size());
    size_t last = 0;  // the names of one tree come one after the other
    for (auto& name : *r) {
      for (size_t k = 0; k < together.size(); ++k) {
        const size_t i = (last + k) % together.size();
        const std::string& local = locals[i];
        if (name == local) {
          names[i].push_back(local + "/.");
        } else if (name.size() > local.size() && name.starts_with(local) && name[local.size()] == '/') {
          names[i].push_back(std::move(name));
        } else {
          continue;
        }
        last = i;
        break;
      }
    }
    for (size_t i = 0; i < together.size(); ++i) {
      const NodePtr& n = together[i];
      const std::string path = n->Path(), tpath = n->TargetPath();
      log.Infof("Received node({}) for replication", path);
      log.Infof("Replicating directory {}:{}", path, tpath);
      for (const auto& name : names[i]) log.Infof("Successfully replicated {} to target location {}", name, tpath);
      log.Debugf("Replicated {}:{}", path, tpath);
      rememberCopiedDirs(n);
    }
    return oneByOne(ctx, alone);
  }

  // The directories of `dirs` that do not exist on the target. The answer
  // names them by their place in the question, not by their text: a target
  // whose shell moves paths (a root below a prefix) answers the same.
  Result<std::set<std::string>> missingDirs(const Context& ctx, const std::set<std::string>& dirs) {
    std::vector<std::string> args{"-c", "i=0; for d do [ -d \"$d\" ] || printf '%s\\0' \"$i\"; i=$((i+1)); done", "sh"};
    args.insert(args.end(), dirs.begin(), dirs.end());
    const std::vector<std::string> asked(dirs.begin(), dirs.end());
    auto out = ssh_->ExecuteSSHCommand(ctx, "sh", args);
    if (!out) return Fail(out.error());
    std::set<std::string> missing;
    std::string_view rest = *out;
    while (!rest.empty()) {
      auto z = rest.find('\0');
      std::string_view d = rest.substr(0, z);
      rest = z == std::string_view::npos ? std::string_view{} : rest.substr(z + 1);
      size_t i = 0;
      auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), i);
      if (d.empty() || ec != std::errc() || end != d.data() + d.size() || i >= asked.size()) {
        return Fail(fmt::format("unexpected answer of the directory check: {:?}", std::string(d)));
      }
      missing.insert(asked[i]);
    }
    return missing;
  }

  // Once the loop has nothing to copy, the target writes what was copied
  // out to its disk while the replication waits, beside the loop: the
  // final pass then syncs only what came after. Not the run's outcome: a
  // failed flush leaves its copies to the final sync.
  void flushWhenIdle(const Context& ctx) {
    if (flushed_ && flushed_->Done()) {
      // A failed flush is not tried again until something more is copied:
      // a target that cannot sync would else be asked again at once, in a
      // loop. The final pass syncs what it left; a later flush covers it.
      unflushed_ = flushed_->Err().has_value();
      flush_.join();
      flushed_.reset();
    }
    if (!copied_ || flushed_ || !ssh_ || !queue_->Empty()) return;
    if (holds_ && holds_->load() > 0) {
      if (!heldSaid_) logger::WithCtxOpID(ctx).Info("The target's flush waits for the end of another copy to it");
      heldSaid_ = true;
      return;
    }
    heldSaid_ = false;
    copied_ = false;
    flushed_ = std::make_shared<state>();
    flush_ = std::jthread([ssh = ssh_, done = flushed_, q = queue_, ctx] {
      auto log = logger::WithCtxOpID(ctx);
      log.Info("Flushing the replicated files on the target");
      auto r = ssh->ExecuteSSHCommand(ctx, "sync", {});
      if (!r) log.Warnf("Failed to flush the target, the final pass syncs it: {}", r.error().Text());
      done->Finish(r ? std::nullopt : std::optional<zelc::Error>(r.error()));
      q->Push(Marker(kFlushed));
    });
  }

  // Waits for the flush in flight; false when one failed.
  bool endFlush() {
    if (!flushed_) return true;
    flush_.join();
    const bool ok = !flushed_->Err();
    flushed_.reset();
    return ok;
  }

  zelc::Status syncTarget(const Context& ctx) {
    auto log = logger::WithCtxOpID(ctx);
    log.Info("Syncing the replicated files on the target");
    auto r = ssh_->ExecuteSSHCommand(ctx, "sync", {});
    if (!r) {
      log.Errorf("Failed to sync the target, err: {}", r.error().Text());
      return Fail(r.error());
    }
    return Ok();
  }

  zelc::Status replicateImpl(const Context& ctx, const NodePtr& n) {
    auto log = logger::WithCtxOpID(ctx);
    log.Infof("Received node({}) for replication", n->Path());
    if (n->IsSet(NodeDeleted)) {
      log.Infof("Received node({}) for deletion", n->Path());
      auto r = ssh_->ExecuteSSHCommand(ctx, "rm", {"-f", n->TargetPath()});
      if (!r) {
        log.Errorf("Failed to delete node({}); err: {}", n->TargetPath(), r.error().Text());
        return Fail(r.error());
      }
      // The path may have been created again meanwhile under a new node,
      // which must stay to carry its own changes.
      if (auto p = n->Parent()) p->RemoveChild(n.get());
      knownDirs_.erase(n->TargetPath());
      return Ok();
    }
    if (n->IsSet(NodeDir)) return replicateNodeRecursively(ctx, n);
    return replicateNode(ctx, n, 0);
  }

  zelc::Status replicateNode(const Context& ctx, const NodePtr& n, int depth) {
    auto log = logger::WithCtxOpID(ctx);
    const std::string path = n->Path(), tpath = n->TargetPath();
    log.Infof("Replicating {}:{}", path, tpath);
    auto r = rsync_->Copy(ctx, path, tpath, n->IsSet(NodeDir), n->IsSet(NodeCopyLinks));
    if (r) {
      log.Debugf("Replicated {}:{}", path, tpath);
      return Ok();
    }
    if (!r.error().Is(internal::ErrTargetDirNotExist)) {
      log.Errorf("Replication of {}:{} failed, err:{}", path, tpath, r.error().Text());
      return Fail(r.error());
    }
    NodePtr parent = n->Parent();
    if (!parent || parent->TargetPath() != DirOf(tpath) || depth >= kMaxParentDepth) {
      log.Error("Target directory can't be created due to missing parent config");
      return Fail(r.error());
    }
    log.Info("Creating the node parent directory");
    zelc::Status p = replicateNode(ctx, parent, depth + 1);
    if (p) {
      auto again = rsync_->Copy(ctx, path, tpath, n->IsSet(NodeDir), n->IsSet(NodeCopyLinks));
      if (again) return Ok();
      p = Fail(again.error());
    }
    log.Errorf("Node({}) replication failed", path);
    return p;
  }

  zelc::Status replicateNodeRecursively(const Context& ctx, const NodePtr& n) {
    auto log = logger::WithCtxOpID(ctx);
    const std::string path = n->Path(), tpath = n->TargetPath();
    log.Infof("Replicating directory {}:{}", path, tpath);
    auto r = rsync_->CopyRecursively(ctx, path, tpath, n->ConfiguredChildrenRelativePaths());
    if (!r) {
      log.Errorf("Node({}) replication failed", path);
      return Fail(r.error());
    }
    log.Debugf("Replicated {}:{}", path, tpath);
    rememberCopiedDirs(n);
    return Ok();
  }

  void rememberDir(const std::string& d) {
    if (knownDirs_.size() < kMaxKnownDirs) knownDirs_.insert(d);
  }

  // The directories a recursive copy of n made on the target: n and the
  // directories below it that it knows of, but not those of configured
  // paths inside, which the copy leaves out.
  void rememberCopiedDirs(const NodePtr& n) {
    rememberDir(n->TargetPath());
    std::vector<NodePtr> stack = n->Children();
    while (!stack.empty() && knownDirs_.size() < kMaxKnownDirs) {
      NodePtr c = std::move(stack.back());
      stack.pop_back();
      if (c->Configured() || !c->IsSet(NodeDir) || c->IsSet(NodeDeleted)) continue;
      rememberDir(c->TargetPath());
      auto kids = c->Children();
      stack.insert(stack.end(), kids.begin(), kids.end());
    }
  }

  std::shared_ptr<replicationQueue> queue_;
  FileReplicationTarget target_;
  ReplicatorOptions o_;
  std::shared_ptr<const std::atomic<int>> holds_;
  bool heldSaid_ = false;  // the held flush is logged once per hold
  std::shared_ptr<internal::RsyncClient> rsync_;
  std::shared_ptr<internal::SSHClient> ssh_;
  std::function<void(const Context&, const NodePtr&)> listener_;
  std::mutex mu_;
  std::function<bool(const NodePtr&)> filter_;
  std::atomic<bool> syncAtEnd_ = false;
  bool copied_ = false;  // since the last flush began (loop task only)
  bool unflushed_ = false;  // the last flush that ended failed (loop task only)
  // The flush in flight or ended unseen, and its thread (loop task only).
  std::shared_ptr<state> flushed_;
  std::jthread flush_;
  // Target directories seen there in this run (loop task only).
  std::set<std::string> knownDirs_;
  std::jthread prepare_;  // last: joined before the rest goes
};

// Everything of one run.
struct runState {
  NodePtr fsTree;
  std::shared_ptr<replicationQueue> queue;
  std::shared_ptr<watcher> w;
  std::shared_ptr<state> watcherState = std::make_shared<state>();
  std::shared_ptr<rsyncImpl> rsync;
  std::shared_ptr<state> rsyncState = std::make_shared<state>();
  std::shared_ptr<state> initialReplicationState = std::make_shared<state>();
  std::jthread watcherTask, rsyncTask;
};

class replicator : public Replicator, public std::enable_shared_from_this<replicator> {
 public:
  explicit replicator(ReplicatorOptions o) : o_(o) {}
  ~replicator() override {
    std::shared_ptr<runState> r;
    {
      std::lock_guard l(mutex_);
      r = run_;
    }
    if (r && !(r->watcherState->Done() && r->rsyncState->Done())) (void)Stop(Context());
    if (r) {
      if (r->watcherTask.joinable()) r->watcherTask.join();
      if (r->rsyncTask.joinable()) r->rsyncTask.join();
    }
  }

  std::string Status() override {
    std::lock_guard l(mutex_);
    return statusLocked();
  }

  std::optional<zelc::Error> Error() override {
    std::shared_ptr<runState> r = current();
    if (!r) return std::nullopt;
    if (auto e = r->watcherState->Err()) return e;
    return r->rsyncState->Err();
  }

  Result<uint64_t> RemainingData(const Context& ctx) override {
    std::shared_ptr<runState> r = current();
    if (!r || !r->queue) return uint64_t{0};
    return calculateNodesSize(ctx, r->queue->PeekAll());
  }

  zelc::Status Run(const Context& ctx, ReplicationConfig def, ReplicationConfig over,
                   const FileReplicationTarget& target) override {
    if (zelc::Status s = start(ctx, def, over, target); !s) return s;
    std::shared_ptr<runState> r = current();
    if (zelc::Status s = r->watcherState->WaitCompleted(ctx); !s) return s;
    return r->rsyncState->WaitCompleted(ctx);
  }

  zelc::Status WaitInitialReplicationComplete(const Context& ctx) override {
    std::shared_ptr<runState> r = current();
    if (!r) return Ok();
    // One waiter per state, each ending when its own signal is raised.
    auto [wctx, cancel] = WithCancel(ctx);
    std::mutex mu;
    std::condition_variable_any cv;
    bool any = false;
    auto watch = [&](const std::shared_ptr<state>& s) {
      return std::jthread([&, s] {
        if (s->WaitCompleted(wctx) || !wctx.Done()) {
          std::lock_guard l(mu);
          any = true;
          cv.notify_all();
        }
      });
    };
    {
      auto a = watch(r->watcherState), b = watch(r->rsyncState), c = watch(r->initialReplicationState);
      std::unique_lock l(mu);
      bool ended = ctx.Wait(cv, l, [&] { return any; });
      l.unlock();
      cancel();
      if (!ended) return Fail(ctx.Err().value_or(zelc::Error(ErrCanceled)));
    }
    if (auto e = Error()) return Fail(*e);
    return Ok();
  }

  zelc::Status Complete(const Context& ctx) override {
    auto log = logger::WithCtxOpID(ctx);
    std::lock_guard l(mutex_);
    log.Info("Completing file replication");
    if (statusLocked() != StatusRunning) {
      log.Error("File replication is not running");
      return Fail("file replication is not running");
    }
    auto r = run_;
    log.Info("Setting filter to skip log files during last replication");
    r->rsync->SetReplicateFilter([](const NodePtr& n) { return !n->IsSet(NodeSkipFinal); });
    log.Info("Request file watcher to complete its work");
    r->w->Complete();
    if (zelc::Status s = r->watcherState->WaitCompleted(ctx); !s) {
      log.Errorf("File watcher failed, err:{}", s.error().Text());
      return s;
    }
    r->queue->FlushSchedule(ctx);
    r->rsync->SyncAtEnd();
    log.Info("Request file rsyncClient to complete its work");
    r->queue->Push(Marker(kEnd));
    if (zelc::Status s = r->rsyncState->WaitCompleted(ctx); !s) {
      log.Errorf("File rsyncClient failed, err:{}", s.error().Text());
      return s;
    }
    log.Info("File replication completed successfully");
    return Ok();
  }

  zelc::Status Stop(const Context& ctx) override {
    auto log = logger::WithCtxOpID(ctx);
    std::lock_guard l(mutex_);
    log.Info("Stopping file replication");
    if (statusLocked() != StatusRunning) {
      log.Error("File replication is not running");
      return Fail("file replication is not running");
    }
    auto r = run_;
    log.Info("Request file watcher to stop");
    r->w->Stop();
    if (zelc::Status s = r->watcherState->WaitCompleted(ctx); !s) log.Warnf("File watcher failed, err:{}", s.error().Text());
    r->queue->Clear(ctx);
    log.Info("Request file rsyncClient to stop");
    r->queue->Push(Marker(kEnd));
    if (zelc::Status s = r->rsyncState->WaitCompleted(ctx); !s) {
      log.Errorf("File rsyncClient failed, err:{}", s.error().Text());
      return s;
    }
    log.Info("File replication stopped successfully");
    return Ok();
  }

  zelc::Status TrackProgress(const Context& ctx, const std::function<void(const Context&, uint64_t)>& cb) override {
    auto log = logger::WithCtxOpID(ctx);
    while (true) {
      if (ctx.Sleep(o_.progressInterval)) {
        log.Info("Context was cancelled");
        if (zelc::Status s = Stop(WithoutCancel(ctx)); !s) log.Warnf("File replication failed, err: {}", s.error().Text());
        return Fail(ctx.Err().value_or(zelc::Error(ErrCanceled)));
      }
      std::string st = Status();
      if (st != StatusRunning) {
        // Before any run there is nothing to wait for.
        if (auto e = Error()) {
          log.Errorf("File replication failed, err: {}", e->Text());
          return Fail(*e);
        }
        cb(ctx, 0);
        log.Info("File replication completed");
        return Ok();
      }
      auto left = RemainingData(ctx);
      if (!left) {
        log.Warnf("Failed to get the remaining file data to replicate, err: {}", left.error().Text());
        continue;
      }
      log.Infof("Remaining file data: {}", *left);
      cb(ctx, *left);
    }
  }

  std::shared_ptr<void> HoldFlush() override {
    struct hold {
      hold(std::shared_ptr<std::atomic<int>> h, std::weak_ptr<replicator> s) : holds(std::move(h)), self(std::move(s)) {
        holds->fetch_add(1);
      }
      hold(const hold&) = delete;
      hold& operator=(const hold&) = delete;
      std::shared_ptr<std::atomic<int>> holds;
      std::weak_ptr<replicator> self;
      ~hold() {
        if (holds->fetch_sub(1) != 1) return;
        // The loop may be idle with copies not yet flushed: woken, it looks again.
        if (auto s = self.lock()) {
          if (auto r = s->current(); r && r->queue) r->queue->Push(Marker(kFlushed));
        }
      }
    };
    return std::make_shared<hold>(holds_, weak_from_this());
  }

  zelc::Status Copy(const Context& ctx, const FileReplicationTarget& t, const std::string& source,
                    const std::string& targetPath) override {
    internal::RsyncClient c({.targetIP = t.Address, .privateKeyFile = t.PrivateKey, .knownHostsFile = t.KnownHosts,
                             .retryLimit = 10});
    auto r = c.CopyRecursively(ctx, source, targetPath, {});
    if (!r) return Fail(r.error());
    return Ok();
  }

 private:
  std::shared_ptr<runState> current() {
    std::lock_guard l(mutex_);
    return run_;
  }

  std::string statusLocked() const {
    if (!run_) return std::string(StatusNotStarted);
    if (run_->watcherState->Done() && run_->rsyncState->Done()) return std::string(StatusCompleted);
    return std::string(StatusRunning);
  }

  zelc::Status start(const Context& ctx, ReplicationConfig& def, ReplicationConfig& over,
                     const FileReplicationTarget& target) {
    auto log = logger::WithCtxOpID(ctx);
    log.Info("Starting file replication");
    if (zelc::Status s = standardizeConfig(ctx, {&def, &over}); !s) {
      log.Errorf("Invalid configuration, err: {}", s.error().Text());
      return s;
    }
    std::lock_guard l(mutex_);
    if (statusLocked() == StatusRunning) {
      log.Error("File replication is already running");
      return Fail("file replication is already running");
    }
    if (run_) {  // the previous run's tasks have ended
      if (run_->watcherTask.joinable()) run_->watcherTask.join();
      if (run_->rsyncTask.joinable()) run_->rsyncTask.join();
    }
    auto r = std::make_shared<runState>();
    r->queue = std::make_shared<replicationQueue>(nullptr, QueueDelays{o_.quietDelay, o_.busyDelay});
    r->rsync = std::make_shared<rsyncImpl>(r->queue, target, o_, holds_);
    r->rsync->Prepare(ctx);
    std::weak_ptr<state> initial = r->initialReplicationState;
    r->rsync->Subscribe([initial](const Context&, const NodePtr& n) {
      if (n->Name() != kInitialEnd) return;
      if (auto s = initial.lock()) s->Finish(std::nullopt);
    });
    // A start that fails from here on leaves no task: its states end at
    // once, so nothing waits for a run that never began.
    auto failStart = [&](zelc::Error e) -> zelc::Status {
      r->rsync->Discard(ctx);
      r->watcherState->Finish(e);
      r->rsyncState->Finish(std::nullopt);
      run_ = r;
      return Fail(e);
    };
    log.Info("Creating a file watcher");
    auto w = newWatcher(r->queue, o_.intervalReplication);
    if (!w) {
      log.Errorf("Failed to init the file watcher, err: {}", w.error().Text());
      return failStart(w.error());
    }
    r->w = std::move(*w);
    log.Info("Creating the config nodes of the file system tree");
    r->fsTree = createConfigNodes(ctx, def, over);
    log.Info("Creating the runtime nodes of the file system tree");
    if (zelc::Status s = createRuntimeNodes(ctx, r->fsTree, r->w.get()); !s) {
      log.Errorf("Failed to create runtime nodes, err: {}", s.error().Text());
      (void)r->w->Close();
      return failStart(s.error());
    }
    log.Info("Starting initial replication of all the configured nodes");
    for (const auto& n : r->fsTree->AllChildren()) {
      if (n->Configured() && !n->Excluded()) {
        n->SetFlags(NodeInitialCopy);
        r->queue->Push(n);
      }
    }
    r->queue->Push(Marker(kInitialEnd));
    run_ = r;
    log.Info("Starting file watcher and rsyncClient");
    std::weak_ptr<replicator> self = weak_from_this();
    r->watcherTask = std::jthread([this, r, ctx] {
      auto log = logger::WithCtxOpID(ctx);
      zelc::Status s = r->w->Run(ctx, r->fsTree);
      log.Info("File watcher completed");
      r->watcherState->Finish(s ? std::nullopt : std::optional<zelc::Error>(s.error()));
      if (!s) {
        log.Errorf("File watcher failed, err: {}", s.error().Text());
        (void)Stop(ctx);
      }
      if (zelc::Status c = r->w->Close(); !c) log.Warnf("File watcher failed to close, err: {}", c.error().Text());
    });
    r->rsyncTask = std::jthread([this, r, ctx] {
      auto log = logger::WithCtxOpID(ctx);
      zelc::Status s = r->rsync->Run(ctx);
      r->rsync->Unsubscribe();
      log.Info("File rsyncClient completed");
      r->rsyncState->Finish(s ? std::nullopt : std::optional<zelc::Error>(s.error()));
      if (!s) {
        log.Errorf("File rsyncClient failed, err: {}", s.error().Text());
        (void)Stop(ctx);
      }
    });
    return Ok();
  }

  ReplicatorOptions o_;
  std::shared_ptr<std::atomic<int>> holds_ = std::make_shared<std::atomic<int>>(0);
  std::mutex mutex_;
  std::shared_ptr<runState> run_;
};

}  // namespace

CreateClientsFunc SetCreateClients(CreateClientsFunc f) {
  std::lock_guard l(clientsMu);
  std::swap(ClientsFn(), f);
  return f;
}

Result<Clients> createClientsImpl(const Context& ctx, const std::string& address, const std::string& keyFile,
                                  const std::string& knownHosts) {
  auto ssh = std::make_shared<internal::SSHClient>(
      internal::SSHOptions{.targetIP = address, .privateKeyFile = keyFile, .knownHostsFile = knownHosts});
  const std::string cp = util::file::Name(kControlPath);
  if (zelc::Status s = ssh->StartSSHConnection(ctx, cp); !s) {
    logger::WithCtxOpID(ctx).Errorf("Failed to initialize the SSH main connection, err:{}", s.error().Text());
    return Fail(s.error());
  }
  auto rs = std::make_shared<internal::RsyncClient>(
      internal::RsyncOptions{.targetIP = address, .controlPath = cp, .retryLimit = 1});
  return Clients{rs, ssh};
}

std::shared_ptr<Replicator> NewReplicator(ReplicatorOptions o) { return std::make_shared<replicator>(o); }

}  // namespace zelc::component::filereplication
