// The layer against a real PostgreSQL through unixODBC.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>

#include "lib/vdb/vdb_sequence.h"
#include "tests/dbtest/vdb_fixture.h"

using namespace ZyvoVdb;
using vdb_test::VdbDbTest;

namespace {

void Insert(VdbConnectionBase& c, int a, const std::string& b = "") {
  VdbStatement s(c, "INSERT INTO T (A, B) VALUES (?, ?)");
  s.GetParam(0).SetInt(a);
  s.GetParam(1).SetString(b);
  EXPECT_EQ(s.Execute(), 0);
}

}  // namespace

TEST_F(VdbDbTest, InitDetectsTheServerAndFillsThePool) {
  EXPECT_EQ(db->GetDBType(), PostgreSQL);
  EXPECT_GE(db->GetServerVersionNumber(), 150000);
  EXPECT_EQ(db->GetUserName(), zelc::testpg::GetCluster().user);
  EXPECT_EQ(db->GetSchemaName(), db->GetUserName());
  db->SetSchemaName("public");
  EXPECT_EQ(db->GetSchemaName(), "public");
  EXPECT_EQ(db->GetPooledConnections(), 2);
  EXPECT_TRUE(log.Has("Init conn 2, _minFreeCnt 2, _maxConnCnt 8, pool size 256"));
  {
    VdbReadConnection r1(db.get());
    VdbReadConnection r2(db.get());
    VdbReadConnection r3(db.get());  // a third is opened
    EXPECT_EQ(db->GetPooledConnections(), 0);
  }
  EXPECT_EQ(db->GetPooledConnections(), 3);
  db->MaintainPool();  // trims to the configured count
  EXPECT_EQ(db->GetPooledConnections(), 2);
  db->Terminate();
  try {
    db->GetConnection();
    FAIL();
  } catch (const VdbError& e) {
    EXPECT_EQ(e.GetCode(), -24);
  }
  db = nullptr;
}

TEST_F(VdbDbTest, ExpiredConnectionsAreClosedNotHandedOut) {
  db->Terminate();
  db = nullptr;
  Fennix::Ref<Vdb> v(new Vdb);
  vdb_test::InstallThreadCallbacks(v.get());
  v->SetConnectionRefreshTime(0);  // never expire
  v->Init(dsn, zelc::testpg::GetCluster().user, {}, 1, 4, 5, 50, "select 1 from YULT_VERSION", 1, false,
          5, 1000, 0, 0);
  Vdb::Connection* c = v->GetConnection();
  EXPECT_EQ(c->expiresMin, INT64_MAX);
  int64_t past = c->createdMin - 1;
  c->expiresMin = past;  // as if its time had passed
  c->Release();
  int before = v->GetOpenConnections();
  Vdb::Connection* d = v->GetConnection();
  EXPECT_NE(d->expiresMin, past);
  EXPECT_EQ(v->GetOpenConnections(), before);  // the expired one closed, a new one opened
  d->Release();
  v->Terminate();
}

TEST_F(VdbDbTest, GetConnectionGivesUpAfterTheDowntime) {
  db->Terminate();
  db = nullptr;
  Fennix::Ref<Vdb> v = MakeVdb(1, 0);
  Vdb::Connection* only = v->GetConnection();  // the pool is empty now
  ASSERT_TRUE(AllowConnections(false));
  try {
    v->GetConnection();
    ADD_FAILURE() << "got a connection";
  } catch (const VdbError& e) {
    EXPECT_EQ(e.GetCode(), -20);
    EXPECT_EQ(e.GetMessage(), v->GetUserName());
  }
  EXPECT_TRUE(log.Has("Failed to obtain database connection for the past 0 seconds"));
  only->Release();
  v->Terminate();
  ASSERT_TRUE(AllowConnections(true));
}

TEST_F(VdbDbTest, NestedWriteConnectionsCommitOnce) {
  int64_t commits = db->GetCommits();
  {
    VdbWriteConnection outer(db.get());
    Insert(outer, 1);
    {
      VdbWriteConnection inner(db.get());
      EXPECT_EQ(inner.GetConnection(), outer.GetConnection());
      Insert(inner, 2);
      inner.Commit();  // does nothing
      EXPECT_EQ(db->GetCommits(), commits);
      EXPECT_EQ(Scalar("SELECT count(*) FROM T"), "0");
      // A read inside the transaction sees its rows.
      VdbReadConnection r(db.get());
      VdbStatement q(r, "SELECT count(*) FROM T");
      q.Execute();
      ASSERT_TRUE(q.Fetch());
      EXPECT_EQ(q.GetResult(0).GetInt(), 2);
    }
    outer.Commit();
  }
  EXPECT_EQ(db->GetCommits(), commits + 1);
  EXPECT_EQ(Scalar("SELECT count(*) FROM T"), "2");
}

TEST_F(VdbDbTest, UncommittedWorkIsRolledBackAndReported) {
  {
    VdbWriteConnection w(db.get());
    Insert(w, 1);
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM T"), "0");
  EXPECT_TRUE(log.Has("[Vdb::~VdbWriteConnection] Connection is released with uncommitted SQL statements"));
  EXPECT_TRUE(log.Has("[Vdb::Connection::~VdbWriteConnection] SQL Statement 1: INSERT INTO T (A, B) VALUES (?, ?)"));
  dbtest::LogCapture quiet;
  try {
    VdbWriteConnection w(db.get());
    Insert(w, 1);
    throw std::runtime_error("unwinding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(quiet.Has("uncommitted")) << quiet.All();
  {
    VdbNestedWriteConnection n(db.get());
    Insert(n, 3);
  }
  EXPECT_TRUE(quiet.Has("Connection is released with uncommitted SQL statements"));
  EXPECT_EQ(Scalar("SELECT count(*) FROM T"), "0");
}

TEST_F(VdbDbTest, CommitAfterTheBackendWasKilledReplaysOnce) {
  int64_t mends = db->GetMends();
  {
    VdbWriteConnection w(db.get());
    Insert(w, 1, "one");
    Insert(w, 2, "two");
    Terminate(BackendPid(w));
    w.Commit();
    EXPECT_TRUE(w.IsMended());
  }
  EXPECT_EQ(Scalar("SELECT string_agg(A || ':' || B, ',' ORDER BY A) FROM T"), "1:one,2:two");
  EXPECT_EQ(db->GetMends(), mends + 1);
  EXPECT_EQ(db->GetReplays(), 1);
  EXPECT_TRUE(log.Has("[Vdb::Connection::Commit] Connection commit failed"));
  EXPECT_TRUE(log.Has("Playing back INSERT INTO T (A, B) VALUES (?, ?)"));
}

TEST_F(VdbDbTest, LostCommitAnswerIsResolvedWithoutReplaying) {
  bool fail = true;
  db->SetCommitFaultInjector([&] { return std::exchange(fail, false); });
  {
    VdbWriteConnection w(db.get());
    Insert(w, 1, "once");
    w.Commit();
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM T"), "1");
  EXPECT_EQ(db->GetReplays(), 0);
  EXPECT_TRUE(log.Has("The server reports the transaction committed"));
}

TEST_F(VdbDbTest, StatementOnABrokenConnectionRecoversInsideTheTransaction) {
  {
    VdbWriteConnection w(db.get());
    Insert(w, 1);
    Terminate(BackendPid(w));
    Insert(w, 2);  // fails, mends, plays back the first insert, runs again
    w.Commit();
  }
  EXPECT_EQ(Scalar("SELECT string_agg(A::text, ',' ORDER BY A) FROM T"), "1,2");
  EXPECT_GE(db->GetMends(), 1);
}

TEST_F(VdbDbTest, ArrayParametersGoInOneExecution) {
  VdbWriteConnection w(db.get());
  VdbStatement s(w, "INSERT INTO T (A, B) VALUES (?, ?)");
  for (int i = 0; i < 2500; ++i) {
    s.GetParam(0).AppendInt(i);
    s.GetParam(1).AppendString(i % 3 == 0 ? "" : std::string("v").append(std::to_string(i)));
  }
  int64_t before = db->GetExecutedStatements();
  EXPECT_EQ(s.Execute(), 0);
  EXPECT_EQ(db->GetExecutedStatements(), before + 1);
  EXPECT_EQ(s.GetParam(0).GetArrayLength(), 0);  // released after the execution
  w.Commit();
  EXPECT_EQ(Scalar("SELECT count(*) FROM T"), "2500");
  EXPECT_EQ(Scalar("SELECT count(*) FROM T WHERE B = ''"), "834");  // empty strings, not NULL
  EXPECT_EQ(Scalar("SELECT B FROM T WHERE A = 2498"), "v2498");

  VdbStatement wide(w, "INSERT INTO T (A, B) VALUES (?, ?)");
  wide.GetParam(0).AppendInt(-1);
  wide.GetParam(1).AppendString(std::string(4001, 'w'));
  wide.GetParam(0).AppendInt(-2);
  wide.GetParam(1).AppendString("");
  EXPECT_EQ(wide.Execute(), 0);
  VdbStatement empty(w, "INSERT INTO T (A, B) VALUES (?, ?)");
  empty.GetParam(0).AppendInt(-3);
  empty.GetParam(1).AppendString("");
  EXPECT_EQ(empty.Execute(), 0);
  w.Commit();
  EXPECT_EQ(Scalar("SELECT length(B) FROM T WHERE A = -1"), "4001");
  EXPECT_EQ(Scalar("SELECT B IS NOT NULL AND B = '' FROM T WHERE A = -3"), "t");

  VdbStatement mixed(w, "INSERT INTO T (A, B) VALUES (?, ?)");
  for (int i = 0; i < 3; ++i) mixed.GetParam(0).AppendInt(i);
  for (int i = 0; i < 4; ++i) mixed.GetParam(1).AppendString("x");
  try {
    mixed.Execute();
    FAIL();
  } catch (const VdbError& e) {
    EXPECT_EQ(e.GetCode(), -23);
  }
  VdbStatement scalarBeside(w, "INSERT INTO T (A, B) VALUES (?, ?)");
  scalarBeside.GetParam(0).AppendInt(1);
  scalarBeside.GetParam(1).SetString("x");
  EXPECT_THROW(scalarBeside.Execute(), VdbError);
}

TEST_F(VdbDbTest, ResultsStringsNullsAndErrors) {
  ASSERT_TRUE(pg->Exec("INSERT INTO T (A, B, C) VALUES (1, repeat('a', 256), 5000000000), (2, repeat('b', 257), NULL),"
                       " (3, NULL, NULL)"));
  VdbReadConnection r(db.get());
  VdbStatement q(r, "SELECT A, B, C FROM T ORDER BY A");
  EXPECT_THROW(q.GetResult(0), VdbError);
  q.Execute();
  ASSERT_TRUE(q.Fetch());
  auto& v = q.GetResult(1);
  EXPECT_EQ(v.GetString(), std::string(256, 'a'));
  EXPECT_EQ(v.GetLastReadCount(), 1);
  EXPECT_EQ(q.GetResult(2).GetLong(), 5000000000LL);
  ASSERT_TRUE(q.Fetch());
  EXPECT_EQ(q.GetResult(1).GetString(), std::string(257, 'b'));
  EXPECT_EQ(q.GetResult(1).GetLastReadCount(), 2);
  try {
    q.GetResult(2).GetInt();
    FAIL();
  } catch (const VdbError& e) {
    EXPECT_EQ(e.GetCode(), -5);
  }
  ASSERT_TRUE(q.Fetch());
  EXPECT_EQ(q.GetResult(1).GetString(), "");
  EXPECT_FALSE(q.Fetch());
  try {
    q.GetResult(0);
    FAIL();
  } catch (const VdbError& e) {
    EXPECT_EQ(e.GetCode(), -11);
  }
}

TEST_F(VdbDbTest, NoRowsAffectedIsStillRecordedForReplay) {
  VdbWriteConnection w(db.get());
  VdbStatement d(w, "DELETE FROM T WHERE A = ?");
  d.GetParam(0).SetInt(99);
  EXPECT_EQ(d.Execute(), 1);
  EXPECT_EQ(w.GetConnection()->statements.size(), 1u);
  VdbStatement s(w, "select count(*) from T");
  s.Execute();
  ASSERT_EQ(w.GetConnection()->statements.size(), 2u);
  EXPECT_TRUE(w.GetConnection()->statements[1]->readOnly);
  EXPECT_TRUE(w.GetConnection()->statements[1]->params.empty());
  EXPECT_TRUE(w.GetConnection()->statements[0]->params.size() == 1);
  w.Commit();
  EXPECT_TRUE(w.GetConnection()->statements.empty());
}

TEST_F(VdbDbTest, FailedStatementIsLoggedWithMaskedSecretsAndRaised) {
  ASSERT_TRUE(pg->Exec("CREATE TABLE H (ID int PRIMARY KEY, PASSWORD varchar(64))"));
  VdbWriteConnection w(db.get());
  for (int round = 0; round < 2; ++round) {
    VdbStatement s(w, "INSERT INTO H (ID, PASSWORD) VALUES (?, ?)");
    s.GetParam(0).SetInt(1);
    s.GetParam(1).SetString("s3cr3t-value");
    if (round == 0) {
      EXPECT_EQ(s.Execute(), 0);
      continue;
    }
    try {
      s.Execute();
      FAIL();
    } catch (const VdbSQLExecError& e) {
      EXPECT_NE(e.GetMessage().find("(23505)"), std::string::npos) << e.GetMessage();
      EXPECT_NE(e.GetMessage().find("INSERT INTO H (ID, PASSWORD) VALUES (?, ?)"), std::string::npos);
      EXPECT_STREQ(e.GetSQLState(), "23505");
    }
  }
  EXPECT_TRUE(log.Has("[VdbStatement] SQL execution failed: INSERT INTO H"));
  EXPECT_TRUE(log.Has("[VdbStatement] Statement diagnostic data from driver is 23505:0:"));
  EXPECT_TRUE(log.Has("[VdbStatement] value = *****"));
  EXPECT_TRUE(log.Has("[VdbStatement] value = 1"));
  EXPECT_FALSE(log.Has("s3cr3t-value")) << log.All();
}

// The server quotes a value it cannot take in its message; a value the caller
// marked secret must not reach the log or the error through that quote.
TEST_F(VdbDbTest, MarkedSecretIsKeptOutOfServerMessages) {
  VdbWriteConnection w(db.get());
  VdbStatement s(w, "INSERT INTO T (A) VALUES (?)");
  s.GetParam(0).SetSecret(true);
  s.GetParam(0).SetString("tok-9f8e7d");
  try {
    s.Execute();
    FAIL();
  } catch (const VdbSQLExecError& e) {
    EXPECT_STREQ(e.GetSQLState(), "22P02");
    EXPECT_EQ(e.GetMessage().find("tok-9f8e7d"), std::string::npos) << e.GetMessage();
    EXPECT_NE(e.GetMessage().find("*****"), std::string::npos) << e.GetMessage();
  }
  EXPECT_TRUE(log.Has("[VdbStatement] SQL execution failed: INSERT INTO T (A) VALUES (?)"));
  EXPECT_FALSE(log.Has("tok-9f8e7d")) << log.All();
}

TEST_F(VdbDbTest, SequenceServesABlockFromOneRoundTrip) {
  ASSERT_TRUE(pg->Exec("CREATE SEQUENCE yult_test_seq INCREMENT BY 100"));
  db->AddSequence(7, std::string("public"), "yult_test_seq", 0, 0);
  db->AddSequence(7, std::string("public"), "other_name_ignored", 0, 0);
  auto s = db->GetSequence(7);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->GetIncrement(), 100);
  std::lock_guard lk(*s);
  for (int i = 1; i <= 100; ++i) ASSERT_EQ(s->NextValue(), i);
  EXPECT_EQ(Scalar("SELECT last_value FROM yult_test_seq"), "1");
  EXPECT_EQ(s->NextValue(), 101);
  EXPECT_EQ(Scalar("SELECT last_value FROM yult_test_seq"), "101");
  s->Advance(1000);
  EXPECT_EQ(s->NextValue(), 102 + 1000);

  // Without a schema the one on the search path is used.
  ASSERT_TRUE(pg->Exec("CREATE SEQUENCE plain_seq INCREMENT BY 10"));
  db->AddSequence(8, std::nullopt, "plain_seq", 0, 0);
  auto p = db->GetSequence(8);
  std::lock_guard lp(*p);
  EXPECT_EQ(p->NextValue(), 1);
  try {
    db->AddSequence(9, std::string("public"), "missing_seq", 0, 0);
    FAIL();
  } catch (const VdbError& e) {
    EXPECT_EQ(e.GetCode(), -7);
    EXPECT_EQ(e.GetMessage(), "missing_seq");
  }
}

TEST_F(VdbDbTest, ComposedKeysCarryTheNodeId) {
  db->Terminate();
  db = MakeVdb(1, 5, 3, 48);
  EXPECT_TRUE(log.Has("Init MMR nodeId 3, idOffset 48"));
  ASSERT_TRUE(pg->Exec("CREATE SEQUENCE c_seq INCREMENT BY 10 START WITH 5; CREATE SEQUENCE low_seq"));
  db->AddSequence(1, std::string("public"), "c_seq", 1, 0);
  db->AddSequence(2, std::string("public"), "low_seq", 1, 100);  // below the threshold: plain
  auto c = db->GetSequence(1);
  std::lock_guard lc(*c);
  EXPECT_EQ(c->NextValue(), 5 | (int64_t{3} << 48));
  auto l = db->GetSequence(2);
  std::lock_guard ll(*l);
  EXPECT_EQ(l->NextValue(), 1);
}

TEST_F(VdbDbTest, HooksSeeWhetherTheThreadConnectionEnded) {
  std::vector<std::string> calls;
  int begins = 0;
  db->SetBeginTransactionHook([&] { ++begins; });
  db->AddBeforeEndHook([&](bool t, bool c) { calls.push_back(std::string("before:") + (t ? "t" : "-") + (c ? "c" : "r")); });
  db->AddAfterEndHook([&](bool t, bool c) { calls.push_back(std::string("after:") + (t ? "t" : "-") + (c ? "c" : "r")); });
  int64_t observed = -1;
  db->SetCommitObserver([&](int64_t ms) { observed = ms; });
  {
    VdbWriteConnection w(db.get(), true);
    Insert(w, 1);
    w.Commit();
  }
  EXPECT_EQ(begins, 2);  // at the start and before the commit
  EXPECT_GE(observed, 0);
  {
    VdbWriteConnection w(db.get());
    Insert(w, 2);
  }
  // Commit ends the transaction (thread connection, committed); every
  // outermost release ends one more, seen after the thread slot is cleared.
  EXPECT_EQ(calls, (std::vector<std::string>{"before:tc", "after:tc", "before:-r", "after:-r", "before:-r", "after:-r"}));
  VdbWriteConnection noHook(db.get());
  EXPECT_EQ(begins, 2);
}

TEST_F(VdbDbTest, LargeTransactionsAreLoggedOnCommit) {
  {
    VdbWriteConnection w(db.get());
    for (int i = 0; i < 201; ++i) Insert(w, i);
    w.Commit();
  }
  auto lines = log.Find("[Vdb::Connection::Commit] Transaction took");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].text.find("with 201 statements"), std::string::npos);
  EXPECT_EQ(lines[0].level, 7);
  EXPECT_TRUE(log.Has("[Vdb::Connection::Commit] SQL Statement 201: INSERT INTO T (A, B) VALUES (?, ?)"));
  dbtest::LogCapture small;
  {
    VdbWriteConnection w(db.get());
    for (int i = 0; i < 200; ++i) Insert(w, i);
    w.Commit();
  }
  EXPECT_FALSE(small.Has("Transaction took"));
}

TEST_F(VdbDbTest, StatementHandlesAreCachedOnePerConnection) {
  VdbWriteConnection w(db.get());
  SQLHSTMT second = nullptr;
  {
    VdbStatement s1(w, "SELECT 1");
    s1.Execute();
    {
      VdbStatement s2(w, "SELECT 2");
      s2.Execute();
      second = s2.GetHandle();
      EXPECT_NE(second, s1.GetHandle());
    }
    EXPECT_EQ(w.GetConnection()->cachedStmt, second);
  }
  EXPECT_EQ(w.GetConnection()->cachedStmt, second);  // s1's handle was freed
  VdbStatement s3(w, "SELECT 3");
  s3.Execute();
  EXPECT_EQ(s3.GetHandle(), second);
  EXPECT_EQ(w.GetConnection()->cachedStmt, nullptr);
  ASSERT_TRUE(s3.Fetch());
  EXPECT_EQ(s3.GetResult(0).GetInt(), 3);
}

TEST_F(VdbDbTest, HeartbeatCounterWrapsAndWritesSevenBits) {
  std::vector<std::pair<int, std::string>> want = {{1, "1"}, {127, "127"}, {128, "0"}, {255, "127"}, {256, "1"}};
  size_t next = 0;
  for (int call = 1; call <= 256; ++call) {
    db->SendHeartBeat();
    if (next < want.size() && want[next].first == call) {
      EXPECT_EQ(Scalar("SELECT DUMMY FROM YULT_DUAL"), want[next].second) << "call " << call;
      ++next;
    }
  }
}

TEST_F(VdbDbTest, ScheduledMaintenanceTrimsThePoolAndOutlivesNothing) {
  db->Terminate();
  db = nullptr;
  Fennix::Ref<Vdb> v(new Vdb);
  vdb_test::InstallThreadCallbacks(v.get());
  VdbTimings t;
  t.maintenanceIntervalUs = 100'000;
  v->SetTimings(t);
  v->Init(dsn, zelc::testpg::GetCluster().user, {}, 1, 4, 5, 50, "select 1 from YULT_VERSION", 1, false, 5, 1000, 0, 0);
  {
    VdbReadConnection a(v.get());
    VdbReadConnection b(v.get());
    VdbReadConnection c(v.get());
  }
  EXPECT_EQ(v->GetPooledConnections(), 3);
  for (int i = 0; i < 1500 && v->GetPooledConnections() != 1; ++i) usleep(20000);
  EXPECT_EQ(v->GetPooledConnections(), 1);
  // Runs already scheduled reach the instance only through its proxy, so
  // destroying it without Terminate leaves them harmless. The scheduler
  // runs in the order of the times due: once the marker has run, so has
  // every run queued before it, due within one interval.
  v = nullptr;
  auto after = std::make_shared<std::promise<void>>();
  std::future<void> ran = after->get_future();
  Fennix::System::GetScheduler().RunAfter(3 * t.maintenanceIntervalUs, [after] { after->set_value(); });
  EXPECT_EQ(ran.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

// A maintenance run holds its pool's proxy locked while it schedules the
// next run (the proxy, then the scheduler's lock). The last reference to the
// proxy may be a run's function that the scheduler releases after the pool
// went; the proxy's destructor locks it, which must then not happen under the
// scheduler's lock. A direct MaintainPool leaves the run already queued in
// place, so a queued run outlives the pool every time here, and the scheduler
// releases the proxy's last reference. ThreadSanitizer reports the inversion
// of the two orders, and the report fails the program.
TEST_F(VdbDbTest, MaintenanceRunThatOutlivesThePoolReleasesItOutsideTheSchedulersLock) {
  db->Terminate();
  db = nullptr;
  Fennix::Ref<Vdb> v(new Vdb);
  vdb_test::InstallThreadCallbacks(v.get());
  VdbTimings t;
  t.maintenanceIntervalUs = 100'000;
  v->SetTimings(t);
  v->Init(dsn, zelc::testpg::GetCluster().user, {}, 1, 4, 5, 50, "select 1 from YULT_VERSION", 1, false, 5, 1000, 0, 0);
  {
    VdbReadConnection a(v.get());
    VdbReadConnection b(v.get());
  }
  // A scheduled run went through MaintainPool: it trimmed the pool.
  for (int i = 0; i < 1500 && v->GetPooledConnections() != 1; ++i) usleep(20000);
  ASSERT_EQ(v->GetPooledConnections(), 1);
  v->MaintainPool();
  v = nullptr;
  // The scheduler runs in the order of the times due: once this has run,
  // every run queued before it, due within one interval, has run and gone.
  auto after = std::make_shared<std::promise<void>>();
  std::future<void> ran = after->get_future();
  Fennix::System::GetScheduler().RunAfter(3 * t.maintenanceIntervalUs, [after] { after->set_value(); });
  EXPECT_EQ(ran.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

TEST_F(VdbDbTest, StatementPreparedBeforeAMendIsPreparedAgain) {
  VdbWriteConnection w(db.get());
  VdbStatement reused(w, "INSERT INTO T (A) VALUES (?)");
  reused.GetParam(0).SetInt(1);
  reused.Execute();
  Terminate(BackendPid(w));
  Insert(w, 2);  // this one mends the connection
  int32_t mends = db->GetMends();
  reused.GetParam(0).SetInt(3);
  EXPECT_EQ(reused.Execute(), 0);
  EXPECT_EQ(db->GetMends(), mends);  // no second mend for a handle that is gone
  w.Commit();
  EXPECT_EQ(Scalar("SELECT string_agg(A::text, ',' ORDER BY A) FROM T"), "1,2,3");
}
