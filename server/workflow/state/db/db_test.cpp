#include "server/workflow/state/db/db.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "server/workflow/state/codec.h"
#include "tests/testutil/testutil.h"

namespace zelc::workflow::state::db {
namespace {

namespace fs = std::filesystem;

class FileStoreTest : public testutil::RootedTest {
 protected:
  std::shared_ptr<Store> upgrade_ = NewFileStore({"/storage/db", 3, true});
  std::shared_ptr<Store> precheck_ = NewFileStore({"/storage/db-precheck", 3, false});

  std::string Current() const { return Real("/storage/db/current/workflow_state.json"); }
  static std::string Stored(const std::string& id, const std::string& pool) {
    Process p = Fresh(id);
    p.PoolName = pool;
    if (!pool.empty()) (*p.Pools)[pool] = Pool::New();
    return FileText(p);
  }
  void Age(const std::string& dir, int secondsAgo) {
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = ::time(nullptr) - secondsAgo;
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, Real(dir).c_str(), ts, 0), 0) << dir;
  }
};

TEST_F(FileStoreTest, OpenOfTheUpgradeStore) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // content of current's state file
    std::string wantID;
    std::string wantPool;
  };
  const Case cases[] = {
      {"no current", std::nullopt, "new", ""},
      {"stored with a pool", Stored("old", "source"), "old", "source"},
      {"stored without a pool", Stored("old", ""), "new", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Real("/storage"));
    if (c.file) Put("/storage/db/current/workflow_state.json", *c.file);
    OpenResult o = upgrade_->Open(Context(), "new");
    ASSERT_FALSE(o.Err) << o.Err->Text();
    EXPECT_EQ(o.State.ExecutionID, c.wantID);
    EXPECT_EQ(o.State.PoolName, c.wantPool);
    EXPECT_EQ(testutil::ReadFile(Current()), FileText(o.State));
    struct stat st {};
    ASSERT_EQ(::stat(Current().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(Real("/storage/db/current").c_str(), &st), 0);
    if (!c.file) { EXPECT_EQ(st.st_mode & 0777, 0750u); }
  }
  EXPECT_EQ(testutil::ReadFile(Current()),
            "{\"uuid\":\"new\",\"externalId\":\"\",\"pool\":\"\",\"env\":{\"data\":null},\"pools\":{}}\n");
}

// A state file that cannot be decoded no longer blocks every start: it is
// kept beside under a name of its own and the execution starts afresh.
TEST_F(FileStoreTest, UndecodableStateFileIsMovedAside) {
  for (std::string bad : {std::string(), std::string("{\"uuid\":"), std::string("{\"uuid\":\"../x\",\"pool\":\"p\"}")}) {
    SCOPED_TRACE(bad);
    fs::remove_all(Real("/storage"));
    Put("/storage/db/current/workflow_state.json", bad);
    OpenResult o = upgrade_->Open(Context(), "");
    ASSERT_FALSE(o.Err) << o.Err->Text();
    EXPECT_EQ(o.State.ExecutionID, "");
    EXPECT_EQ(o.State.PoolName, "");
    int aside = 0;
    for (const auto& e : fs::directory_iterator(Real("/storage/db/current"))) {
      std::string n = e.path().filename();
      if (n.rfind("workflow_state.json.corrupt-", 0) == 0) {
        ++aside;
        EXPECT_EQ(testutil::ReadFile(e.path()), bad);
      }
    }
    EXPECT_EQ(aside, 1);
    EXPECT_EQ(testutil::ReadFile(Current()), FileText(o.State));
  }
}

TEST_F(FileStoreTest, PrecheckStoreStartsEmptyEachTime) {
  OpenResult o = precheck_->Open(Context(), "t1");
  ASSERT_FALSE(o.Err);
  o.State.PoolName = "p";
  ASSERT_TRUE(precheck_->Write(Context(), o.State));
  Put("/storage/db-precheck/t1/left-over", "x");
  OpenResult again = precheck_->Open(Context(), "t1");
  ASSERT_FALSE(again.Err);
  EXPECT_EQ(again.State.PoolName, "");
  EXPECT_FALSE(fs::exists(Real("/storage/db-precheck/t1/left-over")));
  ASSERT_TRUE(precheck_->Close(Context(), again.State));
  EXPECT_TRUE(fs::exists(Real("/storage/db-precheck/t1/workflow_state.json")));
}

TEST_F(FileStoreTest, ExecutionIDsThatLeaveTheStoreAreRefused) {
  for (const char* id : {"../escape", "a/b", "..", ".", ""}) {
    SCOPED_TRACE(id);
    OpenResult o = precheck_->Open(Context(), id);
    ASSERT_TRUE(o.Err);
    EXPECT_EQ(o.State.ExecutionID, id);
    EXPECT_FALSE(precheck_->Write(Context(), o.State));
  }
  EXPECT_FALSE(fs::exists(Real("/storage/escape")));
  EXPECT_TRUE(fs::exists(Real("/storage/db-precheck")) == false ||
              fs::is_empty(Real("/storage/db-precheck")));
}

TEST_F(FileStoreTest, CloseArchivesUnderTheExecutionID) {
  OpenResult o = upgrade_->Open(Context(), "u1");
  ASSERT_FALSE(o.Err);
  o.State.PoolName = "source";
  ASSERT_TRUE(upgrade_->Write(Context(), o.State));
  ASSERT_TRUE(upgrade_->Close(Context(), o.State));
  EXPECT_FALSE(fs::exists(Real("/storage/db/current")));
  EXPECT_EQ(testutil::ReadFile(Real("/storage/db/u1/workflow_state.json")), FileText(o.State));
}

// When the archive cannot be made, "current" holds the only copy of the
// finished execution: it stays, and Close says so.
TEST_F(FileStoreTest, FailedArchiveKeepsCurrent) {
  OpenResult o = upgrade_->Open(Context(), "u1");
  ASSERT_FALSE(o.Err);
  Put("/storage/db/u1/occupied", "x");  // a non-empty directory: rename fails
  Status s = upgrade_->Close(Context(), o.State);
  ASSERT_FALSE(s);
  EXPECT_EQ(testutil::ReadFile(Current()), FileText(o.State));
  // Without an identifier there is nothing to archive under: current goes.
  fs::remove_all(Real("/storage/db/u1"));
  ASSERT_TRUE(upgrade_->Close(Context(), Fresh("")));
  EXPECT_FALSE(fs::exists(Real("/storage/db/current")));
}

TEST_F(FileStoreTest, PurgeKeepsTheNewestFinishedExecutions) {
  for (int i = 1; i <= 5; ++i) {
    Put("/storage/db/e" + std::to_string(i) + "/workflow_state.json", "{}");
    Age("/storage/db/e" + std::to_string(i), 1000 - i * 100);  // e5 newest
  }
  Put("/storage/db/plain-file", "x");
  OpenResult o = upgrade_->Open(Context(), "u9");  // creates current, then purges
  ASSERT_FALSE(o.Err);
  Age("/storage/db/current", 5000);
  ASSERT_TRUE(upgrade_->Close(Context(), Fresh("")));  // purges again
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(Real("/storage/db"))) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"e3", "e4", "e5", "plain-file"}));

  // An open precheck execution is neither counted nor removed.
  for (int i = 1; i <= 4; ++i) {
    Put("/storage/db-precheck/p" + std::to_string(i) + "/workflow_state.json", "{}");
    Age("/storage/db-precheck/p" + std::to_string(i), 1000 - i * 100);
  }
  ASSERT_FALSE(precheck_->Open(Context(), "open").Err);
  Age("/storage/db-precheck/open", 99999);
  ASSERT_TRUE(precheck_->Close(Context(), Fresh("p4")));
  left.clear();
  for (const auto& e : fs::directory_iterator(Real("/storage/db-precheck"))) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"open", "p2", "p3", "p4"}));
}

}  // namespace
}  // namespace zelc::workflow::state::db
