// Table definitions, records, the schema loader and bulk loading against
// PostgreSQL through unixODBC.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <string>

#include "lib/kalto/fault.h"
#include "lib/vdb/vdb_bulk_load_rec.h"
#include "lib/vdb/vdb_schema_loader.h"
#include "lib/vdb/vdb_table_def.h"
#include "tests/dbtest/vdb_fixture.h"

using namespace ZyvoVdb;

namespace {

const char kMetaTables[] =
    "CREATE TABLE YULT_TABLE (TABLE_NAME varchar(255), COL_NAME varchar(255), COL_TYPE int, COL_LEN int, "
    "PK_FLG int);"
    "CREATE TABLE YULT_INDEX_COLUMN (TABLE_NAME varchar(255), INDEX_NAME varchar(255), COL_NAME varchar(255));";

class VdbTableTest : public vdb_test::VdbDbTest {
 protected:
  void SetUp() override {
    VdbDbTest::SetUp();
    ASSERT_TRUE(pg->Exec(kMetaTables));
    db->SetSchemaName("public");
  }
  // SQL texts the layer executed (trace on).
  std::vector<std::string> Executed() {
    std::vector<std::string> r;
    for (auto& l : log.Find("[VdbStatement]Executing SQL: "))
      r.push_back(l.text.substr(std::string("[VdbStatement]Executing SQL: ").size()));
    return r;
  }
  // The query of the last bulk read's cursor.
  std::string Declared() {
    auto all = Executed();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      auto at = it->find(" NO SCROLL CURSOR FOR ");
      if (it->rfind("DECLARE vdb_bulk_", 0) == 0 && at != std::string::npos)
        return it->substr(at + std::string(" NO SCROLL CURSOR FOR ").size());
    }
    return "";
  }
  Fennix::Ref<Vdb> Fresh() {
    auto v = MakeVdb();
    v->SetSchemaName("public");
    return v;
  }
};

// ID key, NAME, DESCR long text (the metadata says so), TYPE.
VdbTableDef* DefineT(Vdb* db, int id = 1) {
  VdbTableDef* t = db->CreateTableDef(id, "TT");
  t->AddKeyColumn("id");
  t->AddColumn("Name");
  t->AddColumn("DESCR");
  t->AddColumn("TYPE");
  return t;
}

const char kTT[] =
    "CREATE TABLE TT (ID int PRIMARY KEY, NAME varchar(10), DESCR text, TYPE int, FIXED char(10));"
    "INSERT INTO YULT_TABLE VALUES ('TT','id',4,4,1),('TT','name',12,10,0),('TT','descr',-1,0,0),"
    "('TT','type',4,4,0),('TT','fixed',1,10,0);";

TEST_F(VdbTableTest, DefinitionTextsAndFetchOrder) {
  ASSERT_TRUE(pg->Exec(kTT));
  VdbTableDef* t = DefineT(db.get());
  EXPECT_EQ(db->GetTableDef(1), t);
  EXPECT_EQ(db->GetTableDef(2), nullptr);
  EXPECT_EQ(t->GetColumnIndex("name"), 1u);
  EXPECT_EQ(t->GetFetchOrderSql(), "SELECT TYPE,NAME,ID,DESCR FROM TT");
  EXPECT_EQ(t->GetSelectByKeySql(), "SELECT ID,NAME,DESCR,TYPE FROM TT WHERE ID=?");
  EXPECT_EQ(t->GetInsertSql(), "INSERT INTO TT (%1) VALUES (%2)");
  EXPECT_EQ(t->GetUpdateSql(), "UPDATE TT SET %1 WHERE ID=?");
  EXPECT_EQ(t->GetLongTextCount(), 1);
  EXPECT_EQ(t->GetFetchColumn(0).name, "TYPE");
  EXPECT_EQ(t->GetColumn(1).length, 10);

  VdbTableDef* two = db->CreateTableDef(3, "TWO");
  two->AddKeyColumn("A");
  two->AddKeyColumn("B");
  ASSERT_TRUE(pg->Exec("CREATE TABLE TWO (A int, B int, C int, PRIMARY KEY (A, B))"));
  EXPECT_EQ(two->GetUpdateSql(), "UPDATE TWO SET %1 WHERE A=? AND B=?");

  struct {
    std::function<void()> call;
    int code;
  } errors[] = {
      {[&] { t->AddColumn("NAME"); }, -15},
      {[&] { t->AddColumn("name"); }, -15},
      {[&] { t->GetColumnIndex("NOPE"); }, -10},
      {[&] { t->GetColumn(4); }, -9},
      {[&] { db->CreateTableDef(512, "X"); }, -8},
  };
  for (auto& e : errors) {
    try {
      e.call();
      ADD_FAILURE() << "no error for code " << e.code;
    } catch (const VdbError& err) {
      EXPECT_EQ(err.GetCode(), e.code) << err.GetMessage();
    }
  }
  // A column the table does not have leaves the definition unpopulated.
  VdbTableDef* bad = db->CreateTableDef(4, "TT");
  bad->AddKeyColumn("ID");
  bad->AddColumn("MISSING");
  try {
    bad->GetInsertSql();
    ADD_FAILURE();
  } catch (const VdbError& err) {
    EXPECT_EQ(err.GetCode(), -10);
  }
  EXPECT_FALSE(bad->IsPopulated());

  // Without a database nothing is learnt and no text exists.
  Fennix::Ref<Vdb> none(new Vdb);
  VdbTableDef* n = none->CreateTableDef(1, "TT");
  n->AddKeyColumn("ID");
  try {
    n->GetInsertSql();
    ADD_FAILURE();
  } catch (const VdbError& err) {
    EXPECT_EQ(err.GetCode(), -13);
  }
}

TEST_F(VdbTableTest, RecordInsertUpdateFetch) {
  ASSERT_TRUE(pg->Exec(kTT));
  VdbTableDef* t = DefineT(db.get());
  db->SetTrace(true);
  {
    VdbWriteConnection w(db.get());
    VdbRecord r(t);
    r.GetField("NAME").SetString("alpha");
    r.GetField("ID").SetInt(1);
    r.Insert(w, false, false);
    VdbRecord again(t);
    again.GetField("ID").SetInt(1);
    again.Insert(w, false, true);  // the row is there: nothing happens
    VdbRecord none(t);
    none.Insert(w, false, false);  // nothing set: nothing sent
    VdbRecord keysOnly(t);
    keysOnly.GetField("ID").SetInt(1);
    EXPECT_EQ(keysOnly.Update(w, 1, false), 0);
    VdbRecord up(t);
    up.GetField("ID").SetInt(1);
    up.GetField("TYPE").SetInt(9);
    EXPECT_EQ(up.Update(w, 1, true), 0);
    VdbRecord missing(t);
    missing.GetField("ID").SetInt(2);
    missing.GetField("TYPE").SetInt(9);
    EXPECT_EQ(missing.Update(w, 0, false), 1);  // no row: reported, not raised
    try {
      missing.Update(w, 1, false);
      ADD_FAILURE();
    } catch (const VdbError& e) {
      EXPECT_EQ(e.GetCode(), -17);
    }
    w.Commit();
  }
  std::vector<std::string> want = {
      "INSERT INTO TT (ID,NAME) VALUES (?,?)",
      "INSERT INTO TT (ID) VALUES (?) ON CONFLICT DO NOTHING",
      "UPDATE TT SET TYPE=? WHERE ID=?",
      "UPDATE TT SET TYPE=? WHERE ID=?",
      "UPDATE TT SET TYPE=? WHERE ID=?",
  };
  auto sent = Executed();
  ASSERT_GE(sent.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(sent[sent.size() - want.size() + i], want[i]);
  EXPECT_EQ(Scalar("SELECT NAME || ':' || TYPE FROM TT WHERE ID = 1"), "alpha:9");

  VdbReadConnection r(db.get());
  VdbRecord f(t);
  f.GetField("ID").SetInt(5);
  EXPECT_FALSE(f.Fetch(r));
  EXPECT_TRUE(f.GetField("ID").IsSet());
  f.GetField("ID").SetInt(1);
  ASSERT_TRUE(f.Fetch(r));
  EXPECT_TRUE(f.GetField("ID").IsFetched());
  EXPECT_EQ(f.GetField("ID").GetString(), "1");
  EXPECT_EQ(f.GetField("NAME").GetString(), "alpha");
  EXPECT_EQ(f.GetField("NAME").GetString(), "alpha");  // read again from the same row
  EXPECT_EQ(f.GetField("DESCR").GetString(), "");      // NULL
}

TEST_F(VdbTableTest, RecordKeyAndValueErrors) {
  ASSERT_TRUE(pg->Exec(kTT));
  VdbTableDef* t = DefineT(db.get());
  VdbTableDef* fixed = db->CreateTableDef(2, "TT");
  fixed->AddKeyColumn("ID");
  fixed->AddColumn("FIXED");
  VdbWriteConnection w(db.get());
  struct {
    const char* what;
    std::function<void(VdbRecord&)> call;
    int code;
  } cases[] = {
      {"insert, key unset", [&](VdbRecord& r) { r.GetField("NAME").SetString("x"), r.Insert(w, false, false); }, -12},
      {"update, key unset", [&](VdbRecord& r) { r.GetField("NAME").SetString("x"), r.Update(w, 0, false); }, -12},
      {"fetch, key unset", [&](VdbRecord& r) { r.Fetch(w); }, -12},
      {"update, key NULL",
       [&](VdbRecord& r) {
         r.GetField("ID").SetInt(1);
         *r.GetField("ID").GetBindValue() = VdbStatement::BindValue();
         r.GetField("NAME").SetString("x");
         r.Update(w, 0, false);
       },
       -16},
      {"fetch, key NULL",
       [&](VdbRecord& r) {
         r.GetField("ID").SetInt(1);
         *r.GetField("ID").GetBindValue() = VdbStatement::BindValue();
         r.Fetch(w);
       },
       -16},
      {"text of an unset field", [&](VdbRecord& r) { r.GetField("NAME").GetString(); }, -11},
      {"text of a number", [&](VdbRecord& r) { r.GetField("TYPE").SetInt(1), r.GetField("TYPE").GetString(); }, -22},
  };
  for (auto& c : cases) {
    VdbRecord r(t);
    try {
      c.call(r);
      ADD_FAILURE() << c.what;
    } catch (const VdbError& e) {
      EXPECT_EQ(e.GetCode(), c.code) << c.what << ": " << e.GetMessage();
    }
  }
  // Text longer than a VARCHAR column is refused before anything is sent;
  // fixed-width and long-text columns take it.
  VdbRecord r(t);
  EXPECT_THROW(r.GetField("NAME").SetString(std::string(11, 'n')), Kalto::Fault::SystemError);
  EXPECT_FALSE(r.GetField("NAME").IsSet());
  EXPECT_TRUE(log.Has("[Vdb::VdbField] Invalid value written to column NAME in table TT"));
  EXPECT_TRUE(log.Has("[Vdb::VdbField] String too large: 11 > max(10)"));
  r.GetField("NAME").SetString(std::string(10, 'n'));
  r.GetField("DESCR").SetString(std::string(20000, 'd'));
  VdbRecord f(fixed);
  f.GetField("FIXED").SetString(std::string(11, 'f'));
  EXPECT_EQ(f.GetField("FIXED").GetString().size(), 11u);
}

// A row wider than one statement's placeholders goes in as an insert and
// updates of that row, in the caller's transaction.
TEST_F(VdbTableTest, WideInsertIsSplitIntoStatementsOfAtMost136Values) {
  std::string create = "CREATE TABLE WIDE (ID int PRIMARY KEY";
  for (int i = 0; i < 300; ++i) create += ", C" + std::to_string(i) + " int";
  ASSERT_TRUE(pg->Exec(create + ")"));
  VdbTableDef* t = db->CreateTableDef(5, "WIDE");
  t->AddKeyColumn("ID");
  for (int i = 0; i < 300; ++i) t->AddColumn("C" + std::to_string(i));
  db->SetTrace(true);
  {
    VdbWriteConnection w(db.get());
    VdbRecord r(t);
    r.GetField("ID").SetInt(1);
    for (int i = 0; i < 300; ++i) r.GetField("C" + std::to_string(i)).SetInt(i * 2);
    r.Insert(w, true, false);
    w.Commit();
  }
  EXPECT_EQ(Scalar("SELECT C0 + C134 + C135 + C299 FROM WIDE WHERE ID = 1"), std::to_string(0 + 268 + 270 + 598));
  int statements = 0;
  for (auto& sql : Executed()) {
    if (sql.find("WIDE") == std::string::npos) continue;
    ++statements;
    EXPECT_LE(std::count(sql.begin(), sql.end(), '?'), 136) << sql;
  }
  EXPECT_EQ(statements, 3);  // 301 values: 136 + 135 + 30 with the key
}

TEST_F(VdbTableTest, SchemaIsReadFromTheCatalogOnceAndFromTheMetadataAfter) {
  ASSERT_TRUE(pg->Exec(
      "CREATE TABLE HOSTS (ID int, SUB int, NAME varchar(64), IP varchar(32), PRIMARY KEY (ID, SUB));"
      "CREATE INDEX HOSTS_NAME ON HOSTS (NAME, ID); CREATE TABLE NETS (ID int PRIMARY KEY, LABEL varchar(20));"));
  auto define = [](Vdb* v) {
    VdbTableDef* h = v->CreateTableDef(1, "HOSTS");
    h->AddKeyColumn("ID");
    h->AddKeyColumn("SUB");
    h->AddColumn("NAME");
    h->AddColumn("IP");
    VdbTableDef* n = v->CreateTableDef(2, "NETS");
    n->AddKeyColumn("ID");
    n->AddColumn("LABEL");
  };
  define(db.get());
  db->GetTableDef(1)->PopulateSchemaInfo();
  db->GetTableDef(2)->PopulateSchemaInfo();
  EXPECT_EQ(db->GetSchemaLoader()->GetCatalogReads(), 2);
  EXPECT_EQ(Scalar("SELECT string_agg(COL_NAME || ':' || COL_TYPE || ':' || COL_LEN || ':' || PK_FLG, ',' ORDER BY "
                   "COL_NAME) FROM YULT_TABLE WHERE TABLE_NAME = 'HOSTS'"),
            "id:4:4:1,ip:12:128:0,name:12:256:0,sub:4:4:1");
  // Key columns that are also in another index are not index columns.
  EXPECT_EQ(Scalar("SELECT string_agg(INDEX_NAME || ':' || COL_NAME, ',') FROM YULT_INDEX_COLUMN"), "hosts_name:name");

  // The next process reads both tables of its schema and asks no catalog.
  db->Terminate();
  db = Fresh();
  define(db.get());
  VdbRecord h(db->GetTableDef(1));
  // The driver reports octets: four per character of a UTF-8 database.
  EXPECT_EQ(db->GetTableDef(1)->GetColumn(2).length, 256);
  EXPECT_EQ(db->GetTableDef(2)->GetColumn(1).length, 80);
  EXPECT_EQ(db->GetSchemaLoader()->GetCatalogReads(), 0);
  EXPECT_EQ(Scalar("SELECT count(*) FROM YULT_TABLE"), "6");
}

TEST_F(VdbTableTest, SchemaLoaderWorksWithoutTheMetadataTablesAndSparesTheCallersTransaction) {
  ASSERT_TRUE(pg->Exec("DROP TABLE YULT_TABLE; DROP TABLE YULT_INDEX_COLUMN; CREATE TABLE NETS (ID int PRIMARY KEY)"));
  VdbTableDef* n = db->CreateTableDef(2, "NETS");
  n->AddKeyColumn("ID");
  VdbWriteConnection w(db.get());
  VdbStatement s(w, "INSERT INTO NETS (ID) VALUES (7)");
  s.Execute();
  VdbRecord r(n);  // first use, inside the open transaction
  r.GetField("ID").SetInt(8);
  r.Insert(w, false, false);
  w.Commit();
  EXPECT_EQ(Scalar("SELECT count(*) FROM NETS"), "2");
  EXPECT_TRUE(log.Has("[VdbSchemaLoader::StoreTableSchemaInfoToDB] Error inserting into YULT_TABLE for table 'NETS'"));
}

TEST_F(VdbTableTest, BulkLoadReadsRowsWholeAndCopiesThem) {
  ASSERT_TRUE(pg->Exec(
      "CREATE TABLE B (ID int PRIMARY KEY, NAME varchar(20), NOTE text, AT timestamp, ON_FLG boolean, BIG text);"
      "INSERT INTO B VALUES (1, '', repeat('n', 10000), NULL, true, repeat('x', 10000)),"
      "(2, 'two', 'short', '2024-05-06 07:08:09.5', false, repeat('y', 50)),"
      "(3, 'three', NULL, '2024-01-01 00:00:00', NULL, NULL);"
      // BIG is long text for the layer.
      "INSERT INTO YULT_TABLE VALUES ('B','id',4,4,1),('B','name',12,20,0),('B','note',12,65535,0),"
      "('B','at',93,16,0),('B','on_flg',-7,1,0),('B','big',-1,0,0);"));
  VdbTableDef* t = db->CreateTableDef(7, "B");
  t->AddKeyColumn("ID");
  for (const char* c : {"NAME", "NOTE", "AT", "ON_FLG", "BIG"}) t->AddColumn(c);
  // The connection is declared first: the record's statement uses it when
  // the record is destroyed.
  VdbReadConnection r(db.get());
  VdbBulkLoadRecBuf buf(t);
  VdbBulkLoadRec rec(t);
  db->SetTrace(true);
  rec.Query(r);
  rec.BindCols(buf);
  EXPECT_EQ(Declared(), "SELECT ON_FLG,AT,NOTE,NAME,ID,BIG FROM B");
  std::vector<std::unique_ptr<VdbBulkLoadRecBuf>> rows;
  while (rec.Fetch()) rows.push_back(std::make_unique<VdbBulkLoadRecBuf>(buf));  // copies
  ASSERT_EQ(rows.size(), 3u);
  std::sort(rows.begin(), rows.end(),
            [](auto& a, auto& b) { return a->GetColumn("ID").GetLong() < b->GetColumn("ID").GetLong(); });
  auto& r1 = *rows[0];
  EXPECT_FALSE(r1.GetColumn("NAME").HasValue());
  EXPECT_EQ(r1.GetColumn("NAME").GetString(), "");
  EXPECT_TRUE(r1.GetColumn("NOTE").GetString() == std::string(10000, 'n'));  // bound text, read whole
  EXPECT_EQ(r1.GetColumn("NOTE").GetString().size(), 10000u);
  EXPECT_TRUE(r1.GetColumn("BIG").GetString() == std::string(10000, 'x'));
  EXPECT_TRUE(r1.GetColumn("ON_FLG").GetBool());
  EXPECT_FALSE(log.Has("Truncating result")) << log.All();
  EXPECT_FALSE(log.Has("exceeds buffer size"));
  auto& r2 = *rows[1];
  auto at = r2.GetColumn("AT").GetDateTime();
  EXPECT_EQ(at.year, 2024);
  EXPECT_EQ(at.minute, 8);
  EXPECT_DOUBLE_EQ(at.seconds, 9.5);
  EXPECT_TRUE(r2.GetColumn("BIG").GetString() == std::string(50, 'y'));
  EXPECT_FALSE(r2.GetColumn("ON_FLG").GetBool());
  EXPECT_EQ(r2.GetColumn(size_t{1}).GetString(), "two");
  // The live buffer keeps its grown long-text buffer for the shorter row.
  EXPECT_EQ(buf.GetColumn("BIG").size, 10001);

  struct {
    size_t row;
    const char* column;
    std::function<void(VdbBulkLoadRecBuf::Column&)> read;
  } nulls[] = {
      {0, "NAME", [](auto& c) { c.GetLong(); }},  // the empty string counts as none
      {0, "AT", [](auto& c) { c.GetDateTime(); }},
      {2, "ON_FLG", [](auto& c) { c.GetBool(); }},
  };
  for (auto& n : nulls) {
    auto& row = *rows[n.row];
    try {
      n.read(row.GetColumn(n.column));
      ADD_FAILURE() << n.column;
    } catch (const VdbError& e) {
      EXPECT_EQ(e.GetCode(), -5) << n.column;
      EXPECT_NE(e.GetMessage().find(std::string("B.") + n.column), std::string::npos) << e.GetMessage();
    }
  }

  // Key fields select rows: ID and NAME in column order.
  VdbBulkLoadRec keyed(t);
  keyed.GetField("NAME").SetString("two");
  keyed.GetField("ID").SetInt(2);
  VdbBulkLoadRecBuf kb(t);
  keyed.Query(r);
  keyed.BindCols(kb);
  EXPECT_EQ(Declared(), "SELECT ON_FLG,AT,NOTE,NAME,ID,BIG FROM B WHERE ID = ? AND NAME = ?");
  ASSERT_TRUE(keyed.Fetch());
  EXPECT_EQ(kb.GetColumn("NOTE").GetString(), "short");
  EXPECT_FALSE(keyed.Fetch());
}

// Without long texts rows come a block at a time: every row of 600 (two full
// blocks and a part) arrives once with its own values, texts cut by the
// block's array are read whole wherever they sit in a block, and the handle
// goes back to the connection fetching single rows.
TEST_F(VdbTableTest, BulkLoadInBlocksKeepsEveryRowWhole) {
  ASSERT_TRUE(pg->Exec(
      "CREATE TABLE BK (ID bigint PRIMARY KEY, N int, NAME varchar(9000), AT timestamp, ON_FLG boolean);"
      "INSERT INTO BK SELECT g, CASE WHEN g % 7 = 0 THEN NULL ELSE g * 3 END,"
      " CASE WHEN g = 2 THEN 'hé-日' WHEN g IN (1, 256, 257, 300, 512, 600) THEN repeat(chr(97 + g % 26), 4000 + g)"
      "      WHEN g % 5 = 0 THEN NULL ELSE 'n-' || g END,"
      " timestamp '2024-01-01' + g * interval '1 minute', g % 2 = 0 FROM generate_series(1, 600) g;"
      "INSERT INTO YULT_TABLE VALUES ('BK','id',-5,8,1),('BK','n',4,4,0),('BK','name',12,9000,0),"
      "('BK','at',93,16,0),('BK','on_flg',-7,1,0);"));
  VdbTableDef* t = db->CreateTableDef(8, "BK");
  t->AddKeyColumn("ID");
  for (const char* c : {"N", "NAME", "AT", "ON_FLG"}) t->AddColumn(c);
  VdbReadConnection r(db.get());
  {
    VdbBulkLoadRecBuf buf(t);
    VdbBulkLoadRec rec(t);
    rec.Query(r);
    rec.BindCols(buf);
    EXPECT_EQ(rec.GetBlockRows(), VdbBulkLoadRec::kBlockRows);
    std::set<int64_t> seen;
    while (rec.Fetch()) {
      const int64_t id = buf.GetColumn("ID").GetLong();
      SCOPED_TRACE(id);
      ASSERT_TRUE(seen.insert(id).second);
      if (id % 7 == 0) {
        EXPECT_FALSE(buf.GetColumn("N").HasValue());
      } else {
        EXPECT_EQ(buf.GetColumn("N").GetLong(), id * 3);
      }
      std::string name = buf.GetColumn("NAME").GetString();
      if (id == 1 || id == 256 || id == 257 || id == 300 || id == 512 || id == 600) {
        ASSERT_EQ(name.size(), static_cast<size_t>(4000 + id));
        EXPECT_EQ(name.find_first_not_of(static_cast<char>('a' + id % 26)), std::string::npos);
      } else if (id == 2) {
        EXPECT_EQ(name, "hé-日");  // UTF-8 as stored
      } else if (id % 5 == 0) {
        EXPECT_FALSE(buf.GetColumn("NAME").HasValue());
        EXPECT_EQ(name, "");
      } else {
        EXPECT_EQ(name, "n-" + std::to_string(id));
      }
      auto at = buf.GetColumn("AT").GetDateTime();
      EXPECT_EQ(at.day * 24 * 60 + at.hour * 60 + at.minute, 24 * 60 + id);
      EXPECT_EQ(buf.GetColumn("ON_FLG").GetBool(), id % 2 == 0);
    }
    EXPECT_EQ(seen.size(), 600u);
    EXPECT_FALSE(rec.Fetch());
    EXPECT_FALSE(log.Has("Truncating result")) << log.All();
  }
  // The same connection's next statement reads one row per fetch again.
  VdbStatement q(r, "SELECT ID FROM BK WHERE ID <= 3 ORDER BY ID");
  q.Execute();
  for (int64_t want = 1; want <= 3; ++want) {
    ASSERT_TRUE(q.Fetch());
    EXPECT_EQ(q.GetResult(0).GetLong(), want);
  }
  EXPECT_FALSE(q.Fetch());
}

// The column types of a table read in blocks come from the catalogue with
// the table's name bound as a parameter, never pasted into the SQL text.
TEST_F(VdbTableTest, BulkLoadAsksTheCatalogueWithTheNameAsAParameter) {
  ASSERT_TRUE(pg->Exec(
      "CREATE TABLE BP (ID bigint PRIMARY KEY, NAME varchar(20));"
      "INSERT INTO BP SELECT g, 'n-' || g FROM generate_series(1, 5) g;"
      "INSERT INTO YULT_TABLE VALUES ('BP','id',-5,8,1),('BP','name',12,20,0);"));
  VdbTableDef* t = db->CreateTableDef(9, "BP");
  t->AddKeyColumn("ID");
  t->AddColumn("NAME");
  VdbReadConnection r(db.get());
  db->SetTrace(true);
  VdbBulkLoadRecBuf buf(t);
  VdbBulkLoadRec rec(t);
  rec.Query(r);
  rec.BindCols(buf);
  int rows = 0;
  while (rec.Fetch()) {
    EXPECT_EQ(buf.GetColumn("NAME").GetString(), "n-" + std::to_string(buf.GetColumn("ID").GetLong()));
    ++rows;
  }
  EXPECT_EQ(rows, 5);
  bool asked = false;
  for (const auto& sql : Executed()) {
    if (sql.find("pg_attribute") == std::string::npos) continue;
    asked = true;
    EXPECT_NE(sql.find("to_regclass(?)"), std::string::npos) << sql;
    EXPECT_EQ(sql.find("BP"), std::string::npos) << sql;
  }
  EXPECT_TRUE(asked) << "the catalogue was not asked";
}

// Texts of no declared length take the widest arrays: a wide row gets fewer
// rows per block, and every row still arrives.
TEST_F(VdbTableTest, BulkLoadOfWideRowsKeepsBlocksSmall) {
  std::string create = "CREATE TABLE WIDE (ID int PRIMARY KEY", cols, meta = "('WIDE','id',4,4,1)";
  for (int i = 0; i < 40; ++i) {
    create += ", T" + std::to_string(i) + " varchar";
    cols += ", 'v' || g || '-" + std::to_string(i) + "'";
    meta += ",('WIDE','t" + std::to_string(i) + "',12,0,0)";
  }
  ASSERT_TRUE(pg->Exec(create + "); INSERT INTO WIDE SELECT g" + cols + " FROM generate_series(1, 100) g;" +
                       "INSERT INTO YULT_TABLE VALUES " + meta));
  VdbTableDef* t = db->CreateTableDef(10, "WIDE");
  t->AddKeyColumn("ID");
  for (int i = 0; i < 40; ++i) t->AddColumn("T" + std::to_string(i));
  VdbReadConnection r(db.get());
  VdbBulkLoadRecBuf buf(t);
  VdbBulkLoadRec rec(t);
  rec.Query(r);
  rec.BindCols(buf);
  EXPECT_GT(rec.GetBlockRows(), 1u);
  EXPECT_LT(rec.GetBlockRows(), 100u);
  std::set<int64_t> seen;
  while (rec.Fetch()) {
    const int64_t id = buf.GetColumn("ID").GetLong();
    seen.insert(id);
    EXPECT_EQ(buf.GetColumn("T39").GetString(), "v" + std::to_string(id) + "-39");
  }
  EXPECT_EQ(seen.size(), 100u);
}

// PostgreSQL rows inside a transaction come through a cursor of the
// loader's own, a few blocks per FETCH: a read of more rows than one FETCH
// keeps the server's order and closes its cursor; the loader's statements
// stay out of the transaction's replay; a read in the caller's transaction
// sees its rows not yet committed; an error in a later FETCH reaches the
// caller and the connection reads on; with autocommit on the statement
// reads the whole result as before.
TEST_F(VdbTableTest, BulkLoadThroughItsCursorReadsManyFetchesAndAnErrorMidReadLeavesTheConnectionUsable) {
  const SQLULEN perFetch = VdbBulkLoadRec::kBlockRows * VdbBulkLoadRec::kBlocksPerFetch;
  const int64_t n = 2 * static_cast<int64_t>(perFetch) + 7;
  const std::string failing = std::to_string(perFetch + perFetch / 2);
  ASSERT_TRUE(pg->Exec(
      "CREATE TABLE CUR (ID bigint PRIMARY KEY, V varchar(20));"
      "INSERT INTO CUR SELECT g, 'v' || g FROM generate_series(1, " + std::to_string(n) + ") g;"
      // One row fails only when the server computes it, in the second FETCH.
      "CREATE VIEW CURBAD AS SELECT ID, CASE WHEN ID = " + failing + " THEN (1 / (ID - " + failing +
      "))::text ELSE V END AS V FROM CUR;"
      "INSERT INTO YULT_TABLE VALUES ('CUR','id',-5,8,1),('CUR','v',12,20,0),('CURBAD','id',-5,8,1),"
      "('CURBAD','v',12,20,0);"));
  VdbTableDef* good = db->CreateTableDef(11, "CUR");
  VdbTableDef* bad = db->CreateTableDef(12, "CURBAD");
  for (VdbTableDef* t : {good, bad}) {
    t->AddKeyColumn("ID");
    t->AddColumn("V");
  }
  // Every ID the read gives, in order; throws what the read throws.
  auto readAll = [](VdbConnectionBase& c, VdbTableDef* t, std::vector<int64_t>& ids, SQLULEN* cursorRows = nullptr) {
    VdbBulkLoadRecBuf buf(t);
    VdbBulkLoadRec rec(t);
    rec.Query(c);
    rec.BindCols(buf);
    if (cursorRows) *cursorRows = rec.GetCursorRows();
    while (rec.Fetch()) {
      ids.push_back(buf.GetColumn("ID").GetLong());
      EXPECT_EQ(buf.GetColumn("V").GetString(), "v" + std::to_string(ids.back()));
    }
    EXPECT_FALSE(rec.Fetch());
  };
  auto count = [](VdbConnectionBase& c, const std::string& sql) {
    VdbStatement q(c, sql);
    q.Execute();
    EXPECT_TRUE(q.Fetch()) << sql;
    return q.GetResult(0).GetLong();
  };
  std::vector<int64_t> all(static_cast<size_t>(n));
  std::iota(all.begin(), all.end(), int64_t{1});
  {
    VdbReadConnection r(db.get());
    db->SetTrace(true);
    std::vector<int64_t> ids;
    SQLULEN cursorRows = 0;
    readAll(r, good, ids, &cursorRows);
    db->SetTrace(false);
    EXPECT_EQ(cursorRows, perFetch);
    EXPECT_TRUE(ids == all) << ids.size();
    auto executed = Executed();
    EXPECT_EQ(std::count_if(executed.begin(), executed.end(),
                            [&](const std::string& e) {
                              return e.rfind("FETCH FORWARD " + std::to_string(perFetch) + " FROM vdb_bulk_", 0) == 0;
                            }),
              3);
    EXPECT_EQ(count(r, "SELECT count(*) FROM pg_cursors WHERE name LIKE 'vdb_bulk_%'"), 0);
    EXPECT_FALSE(r.GetConnection()->HasUncommittedStatements());

    // The error of the second FETCH, after the rows of the first.
    ids.clear();
    EXPECT_THROW(readAll(r, bad, ids), VdbSQLExecError);
    EXPECT_EQ(ids.size(), perFetch);
    EXPECT_EQ(count(r, "SELECT count(*) FROM CUR"), n);
    ids.clear();
    readAll(r, good, ids);
    EXPECT_EQ(ids.size(), all.size());
  }
  {
    // The caller's transaction: its uncommitted row is read, and stays its own.
    VdbWriteConnection w(db.get());
    VdbStatement ins(w, "INSERT INTO CUR VALUES (99999, 'v99999')");
    ins.Execute();
    VdbReadConnection r(db.get());
    std::vector<int64_t> ids;
    readAll(r, good, ids);
    EXPECT_EQ(ids.size(), all.size() + 1);
    EXPECT_EQ(ids.back(), 99999);
    EXPECT_TRUE(w.GetConnection()->HasUncommittedStatements());
    EXPECT_EQ(w.GetConnection()->statements.size(), 1u);
  }
  {
    VdbReadConnection r(db.get());
    r.GetConnection()->SetAutoCommit(true);
    std::vector<int64_t> ids;
    SQLULEN cursorRows = 1;
    readAll(r, good, ids, &cursorRows);
    EXPECT_EQ(cursorRows, 0u);
    EXPECT_TRUE(ids == all) << ids.size();
    r.GetConnection()->SetAutoCommit(false);
  }
}


// Through the cursor a row's integer, boolean and character columns come as one row
// text that the loader splits: every value it gives is the value the
// driver gives for its own field (autocommit on reads every column as a
// field), whatever the text holds, for the whole table and a keyed read.
TEST_F(VdbTableTest, BulkLoadRowTextGivesWhatTheDriversFieldsGive) {
  const char* names[] = {"''", "NULL", "'plain'", "'with space'", "' lead'", "'trail '", "'a,b'", "'(paren)'",
                         "'quo\"te'", "'\"\"'", "'back\\slash'", "'\\\\'", "'NULL'", "'hé-日'", "E'line\\nbreak'",
                         "E'tab\\there'", "','", "')'", "'('", "'\"'", "'{}'", "'a''b'"};
  std::string insert = "INSERT INTO PK VALUES ";
  int id = 0;
  for (const char* n : names) {
    ++id;
    std::string i = std::to_string(id);
    insert += (id == 1 ? "(" : ",(") + i + ", " + (id % 4 == 0 ? "NULL" : "-" + i) + ", " + i + " * 1000, " +
              (id % 3 == 0 ? "NULL" : i + " * 100000000000") + ", " + n + ", " +
              (id % 5 == 0 ? "NULL" : id % 5 == 1 ? "''" : "'c" + i + "'") + ", 'n' || " + i +
              ", timestamp '2024-01-01' + " + i + " * interval '90 minutes', " + (id % 2 ? "true" : "false") + ", " +
              (id % 3 == 0 ? "NULL" : id % 2 ? "false" : "true") + ")";
  }
  // Extremes, and long texts whose quotes and backslashes the row text
  // doubles past the array's width.
  insert += ",(101, -32768, -2147483648, -9223372036854775808, 'min', 'x', repeat('\"', 5000), NULL, NULL, NULL)"
            ",(102, 32767, 2147483647, 9223372036854775807, repeat('\\', 4100), NULL, repeat('a\"b\\', 2000),"
            " timestamp '2024-02-29 23:59:59.25', true, true)"
            ",(103, 0, 0, 0, repeat('q', 40), 'abcdef', repeat('日', 3000), NULL, false, false)";
  ASSERT_TRUE(pg->Exec(
      "CREATE TABLE PK (ID bigint PRIMARY KEY, S smallint, I int, B bigint, NAME varchar(4200), CODE char(6),"
      " NOTE varchar(9000), AT timestamp, F boolean, FV boolean);" +
      insert +
      ";INSERT INTO YULT_TABLE VALUES ('PK','id',-5,8,1),('PK','s',5,2,0),('PK','i',4,4,0),('PK','b',-5,8,0),"
      "('PK','name',12,4200,0),('PK','code',1,6,0),('PK','note',12,9000,0),('PK','at',93,16,0),"
      // FV as a driver describes a boolean that it hands as characters.
      "('PK','f',-7,1,0),('PK','fv',12,5,0);"));
  VdbTableDef* t = db->CreateTableDef(13, "PK");
  t->AddKeyColumn("ID");
  const std::vector<std::string> cols = {"S", "I", "B", "NAME", "CODE", "NOTE", "AT", "F", "FV"};
  for (const auto& c : cols) t->AddColumn(c);
  // Each row as text: per column its length and what its kind reads.
  using Rows = std::map<int64_t, std::vector<std::string>>;
  auto read = [&](VdbConnectionBase& c, const char* name) {
    Rows rows;
    VdbBulkLoadRecBuf buf(t);
    VdbBulkLoadRec rec(t);
    if (name) rec.GetField("NAME").SetString(name);
    rec.Query(c);
    rec.BindCols(buf);
    while (rec.Fetch()) {
      VdbBulkLoadRecBuf copy(buf);
      std::vector<std::string> v;
      for (auto* b : {&buf, &copy}) {
        for (const auto& n : cols) {
          auto& col = b->GetColumn(n);
          std::string s = std::to_string(col.length) + ":";
          if (col.HasValue()) {
            if (n == "AT") {
              auto d = col.GetDateTime();
              s += std::to_string(d.day * 24 + d.hour) + "h" + std::to_string(d.minute) + "m" +
                   std::to_string(d.seconds);
            } else if (n == "F") {
              s += col.GetBool() ? "t" : "f";
            } else if (col.kind == VdbBulkLoadRecBuf::kLong) {
              s += std::to_string(col.GetLong());
            }
          }
          if (col.kind == VdbBulkLoadRecBuf::kString) s += col.GetString();
          v.push_back(std::move(s));
        }
      }
      EXPECT_TRUE(rows.emplace(buf.GetColumn("ID").GetLong(), std::move(v)).second);
    }
    return rows;
  };
  VdbReadConnection r(db.get());
  db->SetTrace(true);
  const Rows packed = read(r, nullptr);
  db->SetTrace(false);
  EXPECT_EQ(Declared(), "SELECT ROW(F,NOTE,CODE,NAME,B,I,S,ID)::text,FV,AT FROM PK");
  const Rows keyed = read(r, "a,b");
  r.GetConnection()->SetAutoCommit(true);
  const Rows plain = read(r, nullptr);
  const Rows plainKeyed = read(r, "a,b");
  r.GetConnection()->SetAutoCommit(false);
  EXPECT_EQ(plain.size(), std::size(names) + 3);
  EXPECT_EQ(plainKeyed.size(), 1u);
  EXPECT_EQ(keyed, plainKeyed);
  ASSERT_EQ(packed.size(), plain.size());
  for (const auto& [rowId, values] : plain) {
    SCOPED_TRACE(rowId);
    ASSERT_EQ(packed.count(rowId), 1u);
    const auto& got = packed.at(rowId);
    for (size_t i = 0; i < values.size(); ++i)
      EXPECT_TRUE(got[i] == values[i]) << cols[i % cols.size()] << ": " << got[i].substr(0, 60) << " | "
                                       << values[i].substr(0, 60);
  }
  EXPECT_EQ(plain.at(102)[3].size(), std::string("4100:").size() + 4100);
  EXPECT_EQ(plain.at(9)[3], "6:quo\"te");
  EXPECT_EQ(plain.at(2)[8], "1:1");  // not the server's "t"
  EXPECT_FALSE(log.Has("Truncating result")) << log.All();
}

}  // namespace
