// What of the layer needs no database.
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "tests/dbtest/dbtest.h"
#include "lib/vdb/vdb.h"
#include "lib/vdb/vdb_sequence.h"
#include "lib/vdb/vdb_statement.h"
#include "lib/vdb/work_queue.h"

using namespace ZyvoVdb;

TEST(VdbErrors, MessagesCodesAndTypeNames) {
  VdbError e(kFormat, -5, 3, "T.C");
  EXPECT_EQ(e.GetMessage(), "The data being fetched is NULL at column position 3 for \"T.C\"");
  EXPECT_EQ(e.ToString(), "Error[VdbError] (-5) " + e.GetMessage());
  EXPECT_FALSE(e.GetBacktrace().empty());
  EXPECT_EQ(VdbError(kFormat, -30).GetMessage(), "");
  EXPECT_EQ(VdbError(kFormat, -24).GetMessage(), "Vdb instance is not initialized or terminated");
  EXPECT_EQ(VdbError(-20, "vc%s").GetMessage(), "vc%s");

  VdbODBCError n(static_cast<const ODBCDiagRec*>(nullptr));
  EXPECT_STREQ(n.GetSQLState(), "NONE");
  EXPECT_EQ(n.GetNativeError(), 0);
  EXPECT_EQ(n.GetMessage(), "ODBC error: (NONE) - ");
  EXPECT_EQ(n.GetCode(), -1);

  ODBCDiagRec rec;
  std::memcpy(rec.sqlState, "23505", 6);
  rec.nativeError = 7;
  std::strcpy(rec.messageText, "duplicate key");
  rec.textLength = 13;
  std::string sql(600, 's');
  VdbSQLExecError x(&rec, sql);
  EXPECT_EQ(x.GetCode(), -1);
  EXPECT_EQ(x.GetTypeName(), "VdbODBCError");
  EXPECT_EQ(x.GetMessage(),
            "\"ODBC error: (23505) - duplicate key\" is returned when executing SQL statement \"" + sql.substr(0, 512) + "\"");
  EXPECT_EQ(x.GetSQL(), sql);

  VmRootError root(-3, "r");
  EXPECT_FALSE(root.IsDbError());
  EXPECT_TRUE(e.IsDbError());
  EXPECT_TRUE(n.IsDbError());
  EXPECT_TRUE(x.IsDbError());
  EXPECT_EQ(root.GetTypeName(), "VmRootError");
  EXPECT_TRUE(root.GetBacktrace().empty());
  VdbError slot;
  EXPECT_EQ(slot.GetCode(), -1);
  slot.Assign(x.GetCode(), x.GetMessage(), x.GetBacktrace());
  EXPECT_EQ(slot.GetMessage(), x.GetMessage());
}

TEST(VdbErrorClassification, RecoverableByStateCodeAndKind) {
  struct {
    const char* state;
    int native;
    DBType kind;
    bool timeoutsFinal;
    bool want;
  } cases[] = {
      {"08S01", 0, Other, false, true},     {"08001", 99, PostgreSQL, true, true},
      {"HYT00", 0, PostgreSQL, false, true}, {"HYT00", 0, PostgreSQL, true, false},
      {"HYT00", 1205, SqlServer, true, true}, {"40001", 0, Oracle, false, true},
      {"42000", 1205, SqlServer, false, true}, {"42000", 1206, SqlServer, false, false},
      {"HY000", 1, PostgreSQL, false, true}, {"HY000", 108, PostgreSQL, false, true},
      {"HY000", 7, PostgreSQL, false, false}, {"57P01", 0, PostgreSQL, false, true},
      {"57P01", 0, Other, false, false},     {"57P01", 0, None, false, true},
      {"40P01", 0, PostgreSQL, false, true}, {"23505", 0, PostgreSQL, false, false},
      {"HY000", 3113, Oracle, false, true},  {"HY000", 3113, PostgreSQL, false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Vdb::IsRecoverableErrorCode(c.state, c.native, c.kind, c.timeoutsFinal), c.want)
        << c.state << "/" << c.native << "/" << Vdb::DBTypeToString(c.kind);

  Vdb db;
  db.SetDBType(PostgreSQL);
  VdbODBCDiagList empty(nullptr, nullptr, nullptr);
  EXPECT_TRUE(db.IsRecoverableDiagList(empty, PostgreSQL, false));
  VdbODBCDiagList l(nullptr, nullptr, nullptr);
  auto rec = std::make_shared<ODBCDiagRec>();
  std::memcpy(rec->sqlState, "23505", 6);
  l.ConnectionRecords.push_back(rec);
  EXPECT_FALSE(db.IsRecoverableDiagList(l, PostgreSQL, false));
  auto lost = std::make_shared<ODBCDiagRec>();
  std::memcpy(lost->sqlState, "08S01", 6);
  l.EnvironmentRecords.push_back(lost);
  EXPECT_TRUE(db.IsRecoverableDiagList(l, PostgreSQL, false));
  db.SetRecoverForAllErrors(true);
  l.EnvironmentRecords.clear();
  EXPECT_TRUE(db.IsRecoverableDiagList(l, PostgreSQL, false));
}

TEST(VdbErrorClassification, IgnorableReplayErrors) {
  VdbODBCDiagList none(nullptr, nullptr, nullptr);
  VdbODBCDiagList dup(nullptr, nullptr, nullptr);
  auto rec = std::make_shared<ODBCDiagRec>();
  std::memcpy(rec->sqlState, "23505", 6);
  dup.StatementRecords.push_back(rec);
  EXPECT_TRUE(IsIgnoreableReplayError("  insert into t values (?)", SQL_ERROR, dup));
  EXPECT_TRUE(IsIgnoreableReplayError("DELETE FROM t", SQL_NO_DATA, none));
  EXPECT_FALSE(IsIgnoreableReplayError("UPDATE t SET a = 1", SQL_ERROR, dup));
  dbtest::LogCapture log;
  EXPECT_FALSE(IsIgnoreableReplayError("INSERT INTO t VALUES (1)", SQL_ERROR, none));
  EXPECT_TRUE(log.Has("[IsIgnoreableReplayError] Unable to get ODBC diag code for statement:INSERT INTO t VALUES (1)"));
}

TEST(VdbKinds, NamesTextsAndCTypes) {
  struct {
    const char* dbms;
    DBType kind;
  } names[] = {{"PostgreSQL", PostgreSQL},
               {"EnterpriseDB PostgreSQL 15", PostgreSQL},
               {"Microsoft SQL Server", SqlServer},
               {"Microsoft SQL Server 2019", Other},
               {"Oracle", Oracle},
               {"Oracle8", Oracle},
               {"MySQL", Other}};
  for (auto& n : names) EXPECT_EQ(Vdb::DBTypeFromDbmsName(n.dbms), n.kind) << n.dbms;
  EXPECT_STREQ(Vdb::DBTypeToString(Oracle), "oracle");
  EXPECT_STREQ(Vdb::DBTypeToString(SqlServer), "mssql");
  EXPECT_STREQ(Vdb::DBTypeToString(None), "None");
  EXPECT_STREQ(Vdb::DBTypeToString(static_cast<DBType>(9)), "[Invalid DBType]");

  Vdb db;
  struct {
    SQLSMALLINT sql, c;
  } types[] = {{SQL_CHAR, SQL_C_CHAR},        {SQL_LONGVARCHAR, SQL_C_CHAR}, {SQL_NUMERIC, SQL_C_SBIGINT},
               {SQL_BIGINT, SQL_C_SBIGINT},   {SQL_FLOAT, SQL_C_FLOAT},      {SQL_DOUBLE, SQL_C_DOUBLE},
               {SQL_TYPE_TIMESTAMP, SQL_C_TYPE_TIMESTAMP}, {SQL_BIT, SQL_C_BIT}, {SQL_VARBINARY, SQL_C_BINARY}};
  for (auto& t : types) EXPECT_EQ(db.GetSQL_C_Type(t.sql), t.c) << t.sql;
  EXPECT_THROW(db.GetSQL_C_Type(SQL_GUID), VdbError);
}

TEST(VdbPool, UnusableBeforeInit) {
  Fennix::Ref<Vdb> db(new Vdb);
  try {
    db->GetConnection();
    FAIL();
  } catch (const VdbError& e) {
    EXPECT_EQ(e.GetCode(), -24);
  }
}

TEST(VdbSequences, DummySequenceWithoutDatabase) {
  Fennix::Ref<Vdb> db(new Vdb);
  db->AddSequence(1, std::nullopt, "s", 0, 0);
  db->AddSequence(1, std::nullopt, "other", 0, 0);
  auto s = db->GetSequence(1);
  ASSERT_TRUE(s);
  std::lock_guard lk(*s);
  EXPECT_EQ(s->NextValue(), 1);
  EXPECT_EQ(s->NextValue(), 2);
  EXPECT_EQ(s->NextValue(), 3);
  EXPECT_FALSE(db->GetSequence(2));
}

TEST(VdbSqlList, KindTextFallsBackToDefault) {
  SQLList l(3);
  l.SetDefaultSql(0, "default");
  l.SetSql(0, "pg", PostgreSQL);
  l.SetSql(1, "ora", Oracle);
  EXPECT_EQ(l.GetSql(0, PostgreSQL), "pg");
  EXPECT_EQ(l.GetSql(0, SqlServer), "default");
  EXPECT_EQ(l.GetSql(1, Oracle), "ora");
  EXPECT_EQ(l.GetSql(1, PostgreSQL), "");
  EXPECT_EQ(l.GetSql(2, Oracle), "");
}

using BindValue = VdbStatement::BindValue;

TEST(VdbBindValue, ScalarKindsAndArrayGrowth) {
  BindValue v;
  EXPECT_EQ(v.GetKind(), VdbStatement::Null);
  EXPECT_EQ(v.GetLength(), -1);
  v.SetString(std::string(4000, 'a'));
  EXPECT_EQ(v.GetKind(), VdbStatement::String);
  v.SetString(std::string(4001, 'a'));
  EXPECT_EQ(v.GetKind(), VdbStatement::Text);
  std::string moved = "taken";
  v.SetString(std::move(moved));
  EXPECT_EQ(v.GetString(), "taken");
  v.SetLong(1LL << 40);
  EXPECT_EQ(v.GetKind(), VdbStatement::Long);
  EXPECT_EQ(v.GetLength(), 8);

  BindValue a;
  std::vector<int> caps;
  for (int i = 0; i < 2500; ++i) {
    a.AppendInt(i);
    if (caps.empty() || caps.back() != a.GetArrayCapacity()) caps.push_back(a.GetArrayCapacity());
  }
  EXPECT_EQ(caps, (std::vector<int>{1000, 2000, 4000}));
  EXPECT_EQ(a.GetArrayLength(), 2500);
  EXPECT_EQ(a.GetKind(), VdbStatement::Int);
  EXPECT_EQ(a.GetIntElement(2499), 2499);

  BindValue s;
  s.AppendString("abc");
  s.AppendString("");
  s.AppendString("de");
  EXPECT_EQ(s.GetKind(), VdbStatement::String);
  EXPECT_EQ(s.GetLength(), 3);
  EXPECT_EQ(s.GetIndicator(1), 0);
}

TEST(VdbBindValue, DeepCopyAndTakeOver) {
  BindValue src;
  for (int i : {7, 8, 9}) src.AppendInt(i);
  BindValue copy(src);
  EXPECT_EQ(copy.GetArrayCapacity(), 1000);
  EXPECT_EQ(copy.GetArrayLength(), 3);
  EXPECT_EQ(copy.GetIntElement(2), 9);
  EXPECT_EQ(copy.GetIndicator(0), 4);
  EXPECT_EQ(src.GetArrayLength(), 3);
  BindValue taken;
  taken = std::move(src);
  EXPECT_EQ(taken.GetArrayLength(), 3);
  EXPECT_EQ(taken.GetIntElement(0), 7);
  EXPECT_EQ(src.GetArrayLength(), 0);
  EXPECT_EQ(src.GetArrayCapacity(), 0);
  taken.ReleaseArrays();
  EXPECT_EQ(taken.GetArrayLength(), 0);
  EXPECT_EQ(taken.GetKind(), VdbStatement::Int);
}

TEST(VdbBindValue, ParameterLogLimitsArraysAndMasksSecrets) {
  dbtest::LogCapture log;
  Fennix::Service::GetDefaultLogger()->SetLevel(6);
  std::vector<Fennix::Ref<BindValue>> params;
  for (int i = 0; i < 4; ++i) params.push_back(Fennix::Ref<BindValue>(new BindValue));
  for (int i = 0; i < 8; ++i) params[0]->AppendInt(i * 11);
  params[1]->SetString("hunter2");
  params[2]->SetString(std::string(250, 'x'));
  params[3]->SetInt(42);
  VdbStatement::LogBindParameters(3, params, 5, "UPDATE HOST SET A = ?, PASSWORD = ?, NOTE = ? WHERE ID = ?");
  Fennix::Service::GetDefaultLogger()->SetLevel(5);
  std::string all = log.All();
  EXPECT_TRUE(log.Has("[VdbStatement] Bind parameters:"));
  EXPECT_TRUE(log.Has("[VdbStatement] [0]datatype: 1, size: 4, arraySize: 8"));
  EXPECT_TRUE(log.Has("[VdbStatement] value[4] = 44"));
  EXPECT_FALSE(log.Has("value[5]"));
  EXPECT_TRUE(log.Has("[VdbStatement] Skipping 3 more values as configured..."));
  EXPECT_FALSE(log.Has("hunter2")) << all;
  EXPECT_TRUE(log.Has("[VdbStatement] value = *****"));
  EXPECT_TRUE(log.Has("[VdbStatement] value = \"" + std::string(200, 'x') + "...\""));
  EXPECT_TRUE(log.Has("[VdbStatement] value = 42"));

  // Below verbose, only errors show parameters.
  dbtest::LogCapture quiet;
  VdbStatement::LogBindParameters(4, params, 5, "");
  EXPECT_TRUE(quiet.Lines().empty());
}

TEST(VdbBindValue, ParameterColumnsFromStatementTexts) {
  struct {
    const char* sql;
    std::vector<std::string> cols;
  } cases[] = {
      {"INSERT INTO YULT_HOST (ID, USER_NAME, PASSWORD) VALUES (?, ?, ?)", {"ID", "USER_NAME", "PASSWORD"}},
      {"update t set a=?, \"Password\" = ? where t.id = ?", {"a", "Password", "id"}},
      {"SELECT x FROM t WHERE name = 'a=?' AND pwd_secret >= ?", {"pwd_secret"}},
      {"INSERT INTO t VALUES (?, lower(?))", {"", ""}},
  };
  for (auto& c : cases) EXPECT_EQ(VdbStatement::ParameterColumns(c.sql), c.cols) << c.sql;
  EXPECT_TRUE(VdbStatement::IsSecretColumn("Password"));
  EXPECT_TRUE(VdbStatement::IsSecretColumn("SSO_CREDENTIALS"));
  EXPECT_FALSE(VdbStatement::IsSecretColumn("USER_NAME"));
}

TEST(VdbWorkQueues, ThrottleRunsAtMostLimitAtOnceInPushOrder) {
  Fennix::Ref<ZyvoUtil::AsyncWorkQueueDispatch> d(new ZyvoUtil::AsyncWorkQueueDispatch(Fennix::System::GetThreadPool()));
  Fennix::Ref<ZyvoUtil::AsyncWorkQueueThrottle> t(new ZyvoUtil::AsyncWorkQueueThrottle(d, 32, false));
  std::atomic<int> done{0};
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, peak = 0;
  std::vector<int> started;
  for (int i = 0; i < 40; ++i) {
    t->PushItem([&, i] {
      {
        // Each item holds until the limit was reached once (a generous
        // bound otherwise), so a slow machine still shows 32 at once.
        std::unique_lock lk(mu);
        started.push_back(i);
        peak = std::max(peak, ++running);
        if (peak >= 32) cv.notify_all();
        cv.wait_for(lk, std::chrono::seconds(30), [&] { return peak >= 32; });
      }
      // Still running a while: a throttle that let more through would show.
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      {
        std::lock_guard lk(mu);
        --running;
      }
      ++done;
    });
  }
  for (int i = 0; i < 3000 && done < 40; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(done, 40);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(peak, 32);
  }
  for (int i = 0; i < 6000 && t->GetActive() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(t->GetActive(), 0);
  // Items start in push order (each start is recorded before it waits).
  std::vector<int> order(started.begin(), started.begin() + 32);
  std::sort(order.begin(), order.end());
  for (int i = 0; i < 32; ++i) EXPECT_EQ(order[i], i);
}
