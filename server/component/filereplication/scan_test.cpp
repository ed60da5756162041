#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "server/component/filereplication/watcher.h"
#include "tests/testutil/testutil.h"
#include "tests/testutil/thread.h"

namespace zelc::component::filereplication {
namespace {

namespace fs = std::filesystem;

struct RecordingWatcher : watcher {
  std::vector<std::string> registered;
  zelc::Status Close() override { return Ok(); }
  void Complete() override {}
  zelc::Status Register(const Context&, const NodePtr& d) override {
    registered.push_back(d->Path());
    return Ok();
  }
  zelc::Status Run(const Context&, const NodePtr&) override { return Ok(); }
  void Stop() override {}
};

void WriteN(const std::string& p, size_t n) { std::ofstream(p) << std::string(n, 'x'); }
// An empty file: created, never written, so that it is queued once.
void Touch(const std::string& p) { std::ofstream{p}; }

TEST(Scan, CoversConfiguredPathsWatchesTheWayAndMeasures) {
  testutil::TempDir tmp;
  const std::string t = tmp.path().string();
  fs::create_directories(t + "/etc/a/b");
  fs::create_directories(t + "/etc/other");
  fs::create_directories(t + "/etc/ex/keep");
  WriteN(t + "/etc/a/f", 40);
  WriteN(t + "/etc/a/g", 30);
  WriteN(t + "/etc/a/b/h", 30);
  WriteN(t + "/etc/other/o", 5);
  WriteN(t + "/etc/ex/skipped", 5);
  WriteN(t + "/etc/ex/keep/k", 7);
  fs::create_directory_symlink(t + "/etc/other", t + "/etc/a/ln");
  Context ctx;
  ReplicationConfig def{{t + "/etc", t + "/etc"},          {t + "/etc/ex", ""},
                        {t + "/etc/ex/keep", t + "/etc/ex/keep"}, {t + "/etc/a/b", ""},
                        {t + "/etc/other", ""},                  {t + "/etc/missing", t + "/elsewhere/missing"}};
  auto root = createConfigNodes(ctx, def, {});
  RecordingWatcher w;
  ASSERT_TRUE(createRuntimeNodes(ctx, root, &w));

  auto f = root->FindNodeByPath(t + "/etc/a/f");
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->IsSet(NodeRuntime) && f->IsSet(NodePresent) && f->IsSet(NodeFile));
  EXPECT_TRUE(root->FindNodeByPath(t + "/etc/a")->IsSet(NodeDir | NodePresent));
  auto ln = root->FindNodeByPath(t + "/etc/a/ln");
  ASSERT_NE(ln, nullptr);
  EXPECT_TRUE(ln->IsSet(NodeFile));
  EXPECT_EQ(root->FindNodeByPath(t + "/etc/other/o"), nullptr);
  EXPECT_EQ(root->FindNodeByPath(t + "/etc/ex/skipped"), nullptr);
  EXPECT_NE(root->FindNodeByPath(t + "/etc/ex/keep/k"), nullptr);
  EXPECT_FALSE(root->FindNodeByPath(t + "/etc/missing")->IsSet(NodePresent));

  // Watched: the way down, the covered directories and the excluded one
  // holding a configured path; never the root, the symlink's target or an
  // excluded directory with nothing inside.
  std::vector<std::string> want;
  for (fs::path p = tmp.path(); p != p.root_path(); p = p.parent_path()) want.insert(want.begin(), p.string());
  for (const char* d : {"/etc", "/etc/a", "/etc/ex", "/etc/ex/keep"}) want.push_back(t + d);
  auto got = w.registered;
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);

  fs::remove(t + "/etc/a/ln");
  // /etc/a holds 40 + 30 + 30 (b) bytes; b is configured on its own.
  auto size = calculateNodesSize(ctx, {root->FindNodeByPath(t + "/etc/a"), std::make_shared<fsNode>("m", NodeMarker)});
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 70u);
  // /etc holds 117 bytes; a/b (30), other (5) and ex (12, keep's 7 with
  // them) are configured on their own, keep counted once, with ex.
  size = calculateNodesSize(ctx, {root->FindNodeByPath(t + "/etc")});
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 70u);
  fs::remove(t + "/etc/a/g");
  f->SetFlags(NodeDeleted);
  EXPECT_EQ(*calculateNodesSize(ctx, {root->FindNodeByPath(t + "/etc/a"), f}), 40u);
  EXPECT_EQ(*calculateNodesSize(ctx, {createNodePath(ctx, root, t + "/gone")}), 0u);
  auto [c, cancel] = WithCancel(ctx);
  cancel();
  EXPECT_FALSE(calculateNodesSize(c, {f->Parent()}));
}

// A symbolic link counts its own size (the length of the path it holds),
// never what it points to: a link to a big file or to a folder outside the
// tree, or one that points nowhere.
TEST(Scan, ADirectorysSizeCountsItsLinksNotWhatTheyPointTo) {
  testutil::TempDir tmp;
  const std::string t = tmp.path().string();
  fs::create_directories(t + "/d/sub");
  fs::create_directories(t + "/out/deep");
  WriteN(t + "/d/f", 10);
  WriteN(t + "/d/sub/g", 20);
  WriteN(t + "/out/big", 100000);
  WriteN(t + "/out/deep/more", 50000);
  const std::string toFile = t + "/out/big", toDir = t + "/out", nowhere = "nowhere";
  fs::create_symlink(toFile, t + "/d/file-link");
  fs::create_directory_symlink(toDir, t + "/d/sub/dir-link");
  fs::create_symlink(nowhere, t + "/d/dangling");
  EXPECT_EQ(calculateDirSize(t + "/d"), 10 + 20 + toFile.size() + toDir.size() + nowhere.size());
}

// What a watcher queues, one change at a time: the node's path, with
// " deleted" for a deletion. One change can wake the queue more than once
// (a file created, then written): a wakeup that finds nothing left waits
// for the next one, and an event that comes after its node was taken
// queues the node again (on a loaded machine the write's event can follow
// the pop of the create's): such a repeat of the last item taken is not a
// new change.
class QueuedChanges {
 public:
  explicit QueuedChanges(std::shared_ptr<replicationQueue> q) : q_(std::move(q)) {}

  // "" when nothing new came within a minute.
  std::string Next() {
    Context ctx;
    auto [wait, stop] = WithTimeout(ctx, std::chrono::seconds(60));
    std::string got;
    while (got.empty() && q_->WaitWakeup(wait)) {
      for (;;) {
        auto [n, ok] = q_->Pop();
        if (!ok) break;
        std::string item = Item(n);
        if (item != last_) {
          got = std::move(item);
          break;
        }
      }
    }
    stop();
    last_ = got;
    return got;
  }
  // The changes before `mark`, a file touched after the changes awaited,
  // so that a missing one ends the wait at once.
  std::vector<std::string> Until(const std::string& mark) {
    std::vector<std::string> out;
    for (std::string c = Next(); !c.empty() && c != mark; c = Next()) out.push_back(std::move(c));
    return out;
  }
  const std::string& Last() const { return last_; }
  static std::string Item(const NodePtr& n) { return n->Path() + (n->IsSet(NodeDeleted) ? " deleted" : ""); }

 private:
  std::shared_ptr<replicationQueue> q_;
  std::string last_;
};

// The watcher on a real tree: what lands in the queue for each change.
TEST(Watcher, ChangesBecomeQueuedWork) {
  testutil::TempDir tmp;
  const std::string t = tmp.path().string();
  fs::create_directories(t + "/r/d");
  fs::create_directories(t + "/ex");
  WriteN(t + "/r/d/old", 3);
  Context ctx;
  auto q = std::make_shared<replicationQueue>(nullptr, QueueDelays{std::chrono::milliseconds(1), std::chrono::milliseconds(1)});
  auto root = createConfigNodes(ctx, {{t + "/r", t + "/r"}, {t, t}, {t + "/ex", ""}}, {});
  auto w = newWatcher(q);
  ASSERT_TRUE(w);
  ASSERT_TRUE(createRuntimeNodes(ctx, root, w->get()));
  zelc::Status ran;
  std::thread run([&] { ran = (*w)->Run(ctx, root); });
  QueuedChanges changes(q);
  fs::create_directories(t + "/r/new");
  WriteN(t + "/r/new/a", 1);
  EXPECT_EQ(changes.Next(), t + "/r/new/a");
  WriteN(t + "/ex/x", 1);            // excluded: nothing queued
  WriteN(t + "/r/d/old", 5);         // written: after the quiet period
  EXPECT_EQ(changes.Next(), t + "/r/d/old");
  fs::remove(t + "/r/d/old");
  EXPECT_EQ(changes.Next(), t + "/r/d/old deleted");
  EXPECT_EQ(root->FindNodeByPath(t + "/r/d/old"), nullptr);
  fs::remove_all(t + "/r/new");
  EXPECT_EQ(changes.Next(), t + "/r/new/a deleted");
  EXPECT_NE(root->FindNodeByPath(t + "/r/new"), nullptr);  // directories stay
  (*w)->Complete();
  (*w)->Complete();
  run.join();
  EXPECT_TRUE(ran);
  // Nothing else was queued (the excluded file above all); a late repeat of
  // the last change may still be there.
  for (const auto& n : q->PeekAll()) {
    EXPECT_EQ(QueuedChanges::Item(n), changes.Last());
  }
  EXPECT_TRUE((*w)->Close());
}

// A directory renamed out of the tree gives one event, for itself alone:
// each file below it is queued as deleted. The kernel keeps watching it
// where it went; what changes there later is never taken for a change of
// the directory made anew under its old name.
TEST(Watcher, ADirectoryMovedOutQueuesEachFileBelowItAsDeleted) {
  testutil::TempDir tmp;
  const std::string t = tmp.path().string(), r = t + "/r", out = t + "/out";
  fs::create_directories(r + "/mv/sub");
  fs::create_directories(out);
  WriteN(r + "/mv/a", 1);
  WriteN(r + "/mv/sub/b", 1);
  Context ctx;
  auto q = std::make_shared<replicationQueue>(nullptr, QueueDelays{std::chrono::milliseconds(1), std::chrono::milliseconds(1)});
  auto root = createConfigNodes(ctx, {{r, r}}, {});
  auto w = newWatcher(q);
  ASSERT_TRUE(w);
  ASSERT_TRUE(createRuntimeNodes(ctx, root, w->get()));
  zelc::Status ran;
  testutil::Thread run([&] { ran = (*w)->Run(ctx, root); }, [&] { (*w)->Stop(); });
  QueuedChanges changes(q);

  fs::rename(r + "/mv", out + "/mv");
  Touch(r + "/mark1");
  EXPECT_EQ(changes.Until(r + "/mark1"), (std::vector<std::string>{r + "/mv/a deleted", r + "/mv/sub/b deleted"}));
  EXPECT_EQ(root->FindNodeByPath(r + "/mv/a"), nullptr);
  EXPECT_EQ(root->FindNodeByPath(r + "/mv/sub/b"), nullptr);

  fs::create_directories(r + "/mv/sub");
  WriteN(r + "/mv/sub/b", 1);
  EXPECT_EQ(changes.Next(), r + "/mv/sub/b");
  fs::remove(out + "/mv/sub/b");
  fs::remove(out + "/mv/a");
  Touch(r + "/mark2");
  EXPECT_EQ(changes.Until(r + "/mark2"), std::vector<std::string>{});
  auto b = root->FindNodeByPath(r + "/mv/sub/b");
  ASSERT_NE(b, nullptr);
  EXPECT_FALSE(b->IsSet(NodeDeleted));

  (*w)->Complete();
  run.join();
  EXPECT_TRUE(ran);
  EXPECT_TRUE((*w)->Close());
}

}  // namespace
}  // namespace zelc::component::filereplication
