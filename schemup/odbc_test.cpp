/*
 * Checks the database helpers in two ways. The SchemupOdbc tests go through a real driver and
 * PostgreSQL, since they depend on its error states, NULL handling and return codes; the
 * SchemupOdbcFake tests script return codes and diagnostics to reach paths that are hard to
 * provoke there. Both capture the console, because part of each helper's result is what it prints.
 * The UTF-8 conversion is tested on its own with a table.
 */
#include "schemup/odbc.h"

#include <gtest/gtest.h>


#include "schemup/testdata/helpers.h"

namespace schemup {
namespace {

using testing::Captured;
using testing::PgTest;

class SchemupOdbc : public PgTest {};

TEST_F(SchemupOdbc, FailedStatementReport) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  Captured cap;
  auto st = AllocStatement(*conn);
  ASSERT_TRUE(st);
  auto s = ExecuteStatement(**st, "SELEC 1");
  ASSERT_FALSE(s);
  const std::string& text = s.error().Text();
  // The empty line after the carets comes from the newline put before each record. 42601 is
  // PostgreSQL's state for a syntax error.
  EXPECT_TRUE(text.starts_with("Statement failure(rc=-1).\nSELEC 1\n^^^^^^^^^^\n\n1 [42601](")) << text;
  EXPECT_NE(text.find("syntax error"), std::string::npos) << text;
  EXPECT_FALSE(text.ends_with("\n"));
}

TEST_F(SchemupOdbc, StatementsRowsAndColumns) {
  // Each row has a NULL in a different column, so both readers meet one.
  ASSERT_TRUE(db_.Exec("CREATE TABLE t (n int, s text); INSERT INTO t VALUES (NULL, 'x'), (7, NULL)"));
  auto conn = Connect();
  ASSERT_TRUE(conn);
  // Capturing starts right before the statement, as its output is compared whole below.
  Captured cap;
  // A DELETE that touches nothing answers "no data", silently.
  ASSERT_TRUE(ExecuteSql(*conn, "DELETE FROM t WHERE n = 12345"));
  EXPECT_EQ(cap.err.str(), "");
  EXPECT_EQ(cap.out.str().find("INFO"), std::string::npos);
  EXPECT_EQ(testing::MaskTimestamps(cap.out.str()),
            "T - Executing: \nDELETE FROM t WHERE n = 12345\nT - Done.\n");

  auto st = AllocStatement(*conn);
  // PostgreSQL sorts NULLs last by default; the clause fixes the row order that the checks below
  // rely on.
  ASSERT_TRUE(ExecuteStatement(**st, "SELECT n, s FROM t ORDER BY n NULLS FIRST"));
  ASSERT_TRUE(FetchRow(**st).value());
  EXPECT_EQ(GetInt32Column(**st, 1).value(), 0);  // NULL reads as 0
  EXPECT_EQ(GetText(**st, 2, 10).value(), "x");
  ASSERT_TRUE(FetchRow(**st).value());
  EXPECT_EQ(GetInt32Column(**st, 1).value(), 7);
  // Filled beforehand so that an untouched buffer can be told from one set to an empty string.
  char buf[8] = "keep";
  ASSERT_TRUE(GetStringColumn(**st, 2, buf, sizeof buf));
  EXPECT_STREQ(buf, "keep");  // NULL leaves the caller's buffer alone
  // This fetch moves the cursor past the last row, which the next read needs in order to fail.
  EXPECT_FALSE(FetchRow(**st).value());
  // Reading past the last row fails with the Int32 error.
  auto gone = GetInt32Column(**st, 1);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Text().starts_with("Cannot get the result data as Int32 at position 1 (rc=-1).\n1 ["))
      << gone.error().Text();
  // The missing buffer is refused before the driver is asked, so the cursor's position does not
  // matter.
  auto nobuf = GetStringColumn(**st, 1, nullptr, 0);
  ASSERT_FALSE(nobuf);
  EXPECT_EQ(nobuf.error().Text(), "Insufficient buffer to return the result of the operation");
}

TEST_F(SchemupOdbc, TextBufferLimit) {
  auto conn = Connect();
  ASSERT_TRUE(conn);
  Captured cap;
  // The two sides of the limit: 255 characters and a NUL fill the 256 bytes exactly, one more
  // overflows.
  for (int len : {255, 256}) {
    auto st = AllocStatement(*conn);
    ASSERT_TRUE(ExecuteStatement(**st, "SELECT repeat('a', " + std::to_string(len) + ")"));
    ASSERT_TRUE(FetchRow(**st).value());
    auto v = GetText(**st, 1, 256);
    if (len == 255) {
      EXPECT_EQ(v.value(), std::string(255, 'a'));
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().Text(), "The operation required too much data to be stored in the specified buffer.");
      EXPECT_TRUE(v.error().Is(kOverflowError));
    }
  }
}

// Looks for the password in both streams, and the driver's own diagnostics are part of the error
// text searched.
TEST_F(SchemupOdbc, FailedLoginShowsNoPassword) {
  OdbcConnection conn;
  Captured cap;
  EXPECT_EQ(ConnectDatabase(testing::kTestDsn, "no_such_role", "Sup3rSecret", &conn), 1);
  const std::string err = cap.err.str();
  EXPECT_TRUE(err.starts_with("Cannot connect to database. DSN='schemup test' user='no_such_role'\n1 [")) << err;
  EXPECT_EQ(err.find("Sup3rSecret"), std::string::npos);
  EXPECT_EQ(cap.out.str().find("Sup3rSecret"), std::string::npos);

  OdbcConnection ok;
  // Logs in as the role the test server already runs under; the last check expects that role to be
  // postgres.
  EXPECT_EQ(ConnectDatabase(testing::kTestDsn, db_.Scalar("SELECT current_user"), "", &ok), 0);
  EXPECT_NE(cap.out.str().find("Connected to database. DSN='schemup test' user='postgres'"), std::string::npos);
}

TEST(SchemupUtf8, ToUtf16) {
  struct Case {
    std::string in;
    std::u16string want;
  } cases[] = {
      {"abc", u"abc"},
      {"\xC3\xA9", u"\u00E9"},
      {"x\xE9", u"x?"},                       // a lead byte at the end
      {"\x80z", u"?z"},                       // a lone continuation byte
      {"\xC3z", u"?"},                        // bad continuation: both bytes go
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xE2\x82", u"?"},                     // cut three-byte form: two bytes go
      {"\xE2(\xAC!", u"?!"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},    // surrogate pair
      {"\xF0\x9F\x98", u"?"},
      {"\xF8\x88z", u"?z"},
  };
  // PrintToString shows invalid bytes as escapes, so a failing case stays readable.
  for (const auto& c : cases) EXPECT_EQ(Utf8ToUtf16(c.in), c.want) << ::testing::PrintToString(c.in);
}

TEST(SchemupOdbcFake, InfoReportsAndFetchErrors) {
  testing::FakeDb db;
  testing::FakeResult info;
  // Code 1 with a record leads to a printed report while the call itself succeeds.
  info.exec_rc = kSuccessWithInfo;
  info.diag = {{"01000", 5, "note this"}};
  db.On("NOTE", info);
  db.Fail("BAD", "broken");
  testing::FakeConnection conn(db);
  Captured cap;
  auto st = AllocStatement(conn);
  ASSERT_TRUE(ExecuteStatement(**st, "NOTE"));
  EXPECT_EQ(cap.out.str(), "INFO: Statement info(rc=1).\nNOTE\n^^^^^^^^^^\n\n1 [01000](5) note this\n");
  ASSERT_FALSE(ExecuteStatement(**st, "BAD"));
  // The fetch follows the failed "BAD" on the same handle, so its error carries that statement's
  // record.
  auto f = FetchRow(**st);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "Cannot fetch the result(rc=-1).\n1 [42000](102) broken");
  // Changed only now, because the statement above had to be allocated first.
  db.alloc_rc = kError;
  auto none = AllocStatement(conn);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "Cannot allocate statement handle");
}

// Two records show what one cannot: the numbering, and whether newlines fall before or after each
// record.
TEST(SchemupOdbcFake, DiagnosticsLayout) {
  std::vector<DiagRecord> recs = {{"HY000", 1, "one"}, {"42S02", -7, "two"}};
  std::ostringstream before, after;
  AppendDiagnostics(recs, before, true);
  AppendDiagnostics(recs, after, false);
  EXPECT_EQ(before.str(), "\n1 [HY000](1) one\n2 [42S02](-7) two");
  EXPECT_EQ(after.str(), "1 [HY000](1) one\n2 [42S02](-7) two\n");
}

}  // namespace
}  // namespace schemup
