// Database operations against a PostgreSQL server of the test's own (unix
// socket only, in the test's root folder): sequences and the base backup.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "server/component/dbreplication/dbreplication.h"
#include "server/component/dbreplication/internal/internal.h"
#include "server/util/file/file.h"
#include "tests/pg/server.h"
#include "tests/testutil/testutil.h"

namespace zelc::component::dbreplication {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class RealDb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::getuid() != 0) GTEST_SKIP() << "needs root for the postgres user";
    fs::permissions(root_.path(), fs::perms(0755));
    db_ = std::make_unique<testpg::Server>(testpg::ServerOptions{
        .dataDir = root_ / "src/data", .socketDir = root_ / "src/sock", .hba = {"local replication all trust"}});
    ASSERT_TRUE(db_->Init());
    ASSERT_TRUE(db_->Start());
    ASSERT_TRUE(db_->Exec("postgres", "CREATE DATABASE \"KRDB\""));
    ::setenv("PGHOST", db_->options().socketDir.c_str(), 1);
    ::setenv("PGPORT", "5432", 1);
    old_ = internal::GetPrograms();
    auto p = old_;
    p.psql = db_->options().bin + "/psql";
    internal::SetPrograms(p);
  }
  void TearDown() override {
    if (db_) internal::SetPrograms(old_);
    for (const char* e : {"PGHOST", "PGPORT"}) ::unsetenv(e);
  }
  testutil::TempDir root_;
  std::unique_ptr<testpg::Server> db_;
  internal::Programs old_;
  Context ctx_;
};

TEST_F(RealDb, SetSequencesStopsAtAndNamesTheFailingStatement) {
  ASSERT_TRUE(db_->Exec("KRDB", "CREATE SEQUENCE s1; CREATE SEQUENCE s2; CREATE SEQUENCE small MAXVALUE 100"));
  // psql's status reflects only its last statement: the failing one sits in
  // the middle, the one after it succeeds.
  auto s = SetSequences(ctx_, {{"public", "s1", "10"}, {"public", "small", "500"}, {"public", "s2", "7"}});
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Text(), HasSubstr("\"public\".\"small\""));
  EXPECT_EQ(db_->Query("KRDB", "SELECT last_value FROM s1"), "10");
  EXPECT_EQ(db_->Query("KRDB", "SELECT last_value FROM s2"), "1") << "ran past the failure";

  ASSERT_TRUE(SetSequences(ctx_, {{"public", "s1", "20"}, {"public", "s2", "30"}}));
  EXPECT_EQ(db_->Query("KRDB", "SELECT nextval('s1') || ',' || nextval('s2')"), "21,31");
}

}  // namespace
}  // namespace zelc::component::dbreplication
