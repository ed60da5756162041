/*
 * Connects to a database through ODBC, runs statement texts and turns return codes into results or
 * error reports. ConnectDatabase fills an OdbcConnection, which hands out one OdbcStatement per
 * handle; the free functions see just the Statement and Connection interfaces. A query goes
 * through AllocStatement, ExecuteStatement, FetchRow and then the column readers, in that order.
 * On failure the diagnostics are read from the same handle before another call on it can replace
 * them. Text bound for the driver passes through Utf8ToUtf16 first.
 */
#include "schemup/odbc.h"

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <ctime>
#include <sstream>

#include "schemup/console.h"

namespace schemup {
namespace {

// ODBC numbers its records from 1 and answers SQL_NO_DATA past the last one, which ends the loop.
// The state buffer holds the five characters of an SQLSTATE and a NUL.
std::vector<DiagRecord> ReadDiagnostics(SQLSMALLINT type, SQLHANDLE handle) {
  std::vector<DiagRecord> out;
  for (SQLSMALLINT i = 1;; ++i) {
    SQLCHAR state[6] = {};
    SQLCHAR message[1024] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    if (SQLGetDiagRec(type, handle, i, state, &native, message, sizeof message, &len) != SQL_SUCCESS) {
      break;
    }
    out.push_back({reinterpret_cast<char*>(state), static_cast<long>(native),
                   reinterpret_cast<char*>(message)});
  }
  return out;
}

std::string WithDiagnostics(std::string head, Statement& st) {
  std::ostringstream s;
  s << head;
  AppendDiagnostics(st.Diagnostics(), s, true);
  return s.str();
}

// Owns its handle. SQLDisconnect frees the statements still open on a connection, so an object of
// this class has to go before its connection is closed.
class OdbcStatement : public Statement {
 public:
  explicit OdbcStatement(SQLHSTMT h) : h_(h) {}
  ~OdbcStatement() override { SQLFreeHandle(SQL_HANDLE_STMT, h_); }

  Rc ExecDirect(std::string_view text) override {
    // The wide call with our own UTF-8 conversion: the driver manager's
    // narrow-to-wide step would read the script's bytes as Latin-1.
    std::u16string wide = Utf8ToUtf16(text);
    // The length is passed in 16-bit units, not bytes, so the text needs no terminator.
    return SQLExecDirectW(h_, reinterpret_cast<SQLWCHAR*>(wide.data()), static_cast<SQLINTEGER>(wide.size()));
  }
  Rc Fetch() override { return SQLFetch(h_); }
  Rc GetInt32(int column, std::int32_t* value, long* indicator) override {
    // The driver writes a SQLLEN, so it gets a local of that type rather than the caller's long.
    SQLLEN ind = 0;
    Rc rc = SQLGetData(h_, static_cast<SQLUSMALLINT>(column), SQL_C_SLONG, value, sizeof *value, &ind);
    *indicator = static_cast<long>(ind);
    return rc;
  }
  Rc GetChars(int column, char* buffer, long size, long* indicator) override {
    SQLLEN ind = 0;
    Rc rc = SQLGetData(h_, static_cast<SQLUSMALLINT>(column), SQL_C_CHAR, buffer, size, &ind);
    *indicator = static_cast<long>(ind);
    return rc;
  }
  std::vector<DiagRecord> Diagnostics() override { return ReadDiagnostics(SQL_HANDLE_STMT, h_); }

 private:
  SQLHSTMT h_;
};

}  // namespace

zelc::Result<StatementPtr> AllocStatement(Connection& conn) {
  StatementPtr st;
  Rc rc = conn.AllocStatement(&st);
  // The test of st also turns a success code that came without an object into a failure.
  if ((rc != kSuccess && rc != kSuccessWithInfo) || !st) {
    return zelc::Fail("Cannot allocate statement handle");
  }
  return st;
}

// With break_before the newline precedes each record, so a report ends without one; otherwise each
// record ends its own line. Numbers start at 1 in both layouts.
void AppendDiagnostics(const std::vector<DiagRecord>& records, std::ostream& out, bool break_before) {
  int n = 1;
  for (const auto& r : records) {
    if (break_before) out << '\n';
    out << n++ << " [" << r.state << "](" << r.native << ") " << r.message;
    if (!break_before) out << '\n';
  }
}

// The return code decides where the report goes: 0 and 1 print it and succeed, others make it the
// error text. The diagnostics belong to the last call on st, so nothing may run on it in between.
zelc::Status ReportStatementDiagnostics(Statement& st, std::string_view text, Rc rc,
                                        std::string_view title) {
  std::ostringstream s;
  s << title << "(rc=" << rc << ").\n" << text << "\n^^^^^^^^^^\n";
  AppendDiagnostics(st.Diagnostics(), s, true);
  if (rc == kSuccess || rc == kSuccessWithInfo) {
    Out() << "INFO: " << s.str() << '\n';
    return zelc::Ok();
  }
  return zelc::Fail(s.str());
}

zelc::Status ExecuteStatement(Statement& st, std::string_view text) {
  Rc rc = st.ExecDirect(text);
  // kNoData is a success here: a DELETE that matches no row answers with it.
  if (rc == kSuccess || rc == kNoData) return zelc::Ok();
  if (rc == kSuccessWithInfo) return ReportStatementDiagnostics(st, text, rc, "Statement info");
  return ReportStatementDiagnostics(st, text, rc, "Statement failure");
}

// The end of the rows, kNoData, gives false and is no error; only kError raises.
zelc::Result<bool> FetchRow(Statement& st) {
  Rc rc = st.Fetch();
  if (rc == kSuccess || rc == kSuccessWithInfo) return true;
  if (rc == kError) return zelc::Fail(WithDiagnostics("Cannot fetch the result(rc=-1).", st));
  return false;
}

zelc::Result<std::int32_t> GetInt32Column(Statement& st, int column) {
  std::int32_t value = 0;
  long ind = 0;
  Rc rc = st.GetInt32(column, &value, &ind);
  if (rc != kSuccess && rc != kSuccessWithInfo) {
    return zelc::Fail(WithDiagnostics("Cannot get the result data as Int32 at position " +
                                          std::to_string(column) + " (rc=" + std::to_string(rc) + ").",
                                      st));
  }
  // The indicator, not the value, tells NULL from a stored 0; callers see 0 for both.
  return ind == kNullData ? 0 : value;
}

zelc::Status GetStringColumn(Statement& st, int column, char* buffer, long size) {
  if (buffer == nullptr || size <= 0) {
    return zelc::Fail(zelc::Error(kLogicError, "Insufficient buffer to return the result of the operation"));
  }
  long ind = 0;
  Rc rc = st.GetChars(column, buffer, size, &ind);
  if (rc != kSuccess && rc != kSuccessWithInfo) {
    return zelc::Fail(WithDiagnostics("Cannot get the result data as String at position " +
                                          std::to_string(column) + " (rc=" + std::to_string(rc) + ").",
                                      st));
  }
  // SQL_NO_TOTAL (-4) also means the value did not fit.
  if (ind >= size || ind == SQL_NO_TOTAL) {
    // The indicator is the value's full length without its NUL, so equality is already too long:
    // with size 256, 255 characters fit and 256 do not. A NULL column has indicator -1 and passes.
    return zelc::Fail(zelc::Error(kOverflowError,
                                  "The operation required too much data to be stored in the specified buffer."));
  }
  return zelc::Ok();
}

// The size includes the NUL. Because the buffer starts as zeros and a NULL column leaves it alone,
// NULL comes back as an empty string.
zelc::Result<std::string> GetText(Statement& st, int column, long size) {
  std::string buf(static_cast<std::size_t>(size), '\0');
  if (auto s = GetStringColumn(st, column, buf.data(), size); !s) return zelc::Fail(s.error());
  // Cuts the buffer at the first NUL; without this the result would keep its zero filling.
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

std::string CurrentTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// A failed statement returns before the closing line, so "Done." in the log means success.
zelc::Status ExecuteLogged(Statement& st, std::string_view text) {
  Out() << CurrentTimestamp() << " - Executing: \n" << text << '\n';
  if (auto s = ExecuteStatement(st, text); !s) return s;
  Out() << CurrentTimestamp() << " - Done.\n";
  return zelc::Ok();
}

zelc::Status ExecuteSql(Connection& conn, std::string_view text) {
  auto st = AllocStatement(conn);
  if (!st) return zelc::Fail(st.error());
  return ExecuteLogged(**st, text);  // the handle is freed on every path
}

std::u16string Utf8ToUtf16(std::string_view bytes) {
  std::u16string out;
  // Each branch below writes no more units than it consumes bytes, so this is enough: four bytes
  // become at most two units.
  out.reserve(bytes.size());
  auto cont = [&](std::size_t i) {
    return i < bytes.size() && (static_cast<unsigned char>(bytes[i]) & 0xC0) == 0x80;
  };
  auto at = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[i])); };
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    unsigned lead = at(i);
    if (lead < 0x80) {
      out.push_back(static_cast<char16_t>(lead));
      i += 1;
    } else if (lead < 0xC0 || i + 1 >= n) {
      // A stray continuation byte, or a lead byte with nothing after it. Past this branch i + 1 is
      // a valid index.
      out.push_back(u'?');
      i += 1;
    } else if (lead < 0xE0) {
      if (cont(i + 1)) {
        // C3 A9 gives 3 * 64 + 41 = 233, which is U+00E9.
        out.push_back(static_cast<char16_t>((lead - 0xC0) * 64 + (at(i + 1) - 0x80)));
      } else {
        out.push_back(u'?');
      }
      i += 2;
    } else if (lead < 0xF0) {
      if (cont(i + 1) && cont(i + 2)) {
        // E2 82 AC gives 2 * 4096 + 2 * 64 + 44 = 8364, which is U+20AC.
        out.push_back(static_cast<char16_t>((lead & 0x0F) * 4096 + (at(i + 1) - 0x80) * 64 + (at(i + 2) - 0x80)));
        i += 3;
      } else {
        out.push_back(u'?');
        // A bad sequence is skipped at its full length, cut to the bytes that remain so that i
        // does not pass n.
        i += i + 2 < n ? 3 : 2;
      }
    } else if (lead < 0xF8) {
      if (cont(i + 1) && cont(i + 2) && cont(i + 3)) {
        std::uint32_t cp = ((lead & 0x07) << 18) | ((at(i + 1) - 0x80) << 12) | ((at(i + 2) - 0x80) << 6) |
                           (at(i + 3) - 0x80);
        if (cp > 0x10FFFF) {
          out.push_back(u'?');  // no UTF-16 form exists
        } else {
          // Splits 20 bits over a surrogate pair: U+1F600 leaves 0xF600, whose top ten bits give
          // D83D and low ten DE00.
          cp -= 0x10000;
          out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
          out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        }
        i += 4;
      } else {
        out.push_back(u'?');
        i += i + 3 < n ? 4 : n - i;
      }
    } else {
      out.push_back(u'?');
      // Lead bytes from F8 up take the next byte with them, which the earlier check on i + 1
      // proved to exist.
      i += 2;
    }
  }
  return out;
}

OdbcConnection::~OdbcConnection() { Close(); }

// ODBC refuses to free a connection handle that is still connected, or an environment that still
// has connections, hence this order. Clearing the members lets the destructor run after an
// explicit call.
void OdbcConnection::Close() {
  if (dbc_) {
    if (connected_) SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    dbc_ = nullptr;
    connected_ = false;
  }
  if (env_) {
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
    env_ = nullptr;
  }
}

Rc OdbcConnection::AllocStatement(StatementPtr* out) {
  SQLHSTMT h = SQL_NULL_HSTMT;
  Rc rc = SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &h);
  // The handle passes to the new object; on failure *out stays as it was.
  if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) *out = std::make_unique<OdbcStatement>(h);
  return rc;
}

// Expects a conn without handles, since env_ and dbc_ are overwritten, not freed. Each handle is
// stored as soon as it exists, so an early return leaves it to conn's destructor.
int ConnectDatabase(const std::string& dsn, const std::string& user, const std::string& password,
                    OdbcConnection* conn) {
  SQLHENV env = SQL_NULL_HENV;
  Rc rc = SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) {
    Err() << "Cannot allocate environment handle\n";
    return 1;
  }
  conn->env_ = env;
  // The version has to be set before a connection handle is allocated; the driver manager rejects
  // that allocation otherwise.
  rc = SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), SQL_IS_INTEGER);
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) {
    Err() << "Cannot set odbc version attribute\n";
    return 1;
  }
  SQLHDBC dbc = SQL_NULL_HDBC;
  rc = SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) {
    Err() << "Cannot allocate connection handle\n";
    return 1;
  }
  conn->dbc_ = dbc;
  std::u16string wdsn = Utf8ToUtf16(dsn);
  std::u16string wuser = Utf8ToUtf16(user);
  std::u16string wpass = Utf8ToUtf16(password);
  static_assert(sizeof(SQLWCHAR) == sizeof(char16_t));
  // SQL_NTS makes the driver manager look for the terminator, which data() of a u16string
  // provides.
  rc = SQLConnectW(dbc, reinterpret_cast<SQLWCHAR*>(wdsn.data()), SQL_NTS,
                   reinterpret_cast<SQLWCHAR*>(wuser.data()), SQL_NTS,
                   reinterpret_cast<SQLWCHAR*>(wpass.data()), SQL_NTS);
  // The wide copy of the password is wiped before its storage goes.
  volatile char16_t* p = wpass.data();
  // The volatile pointer keeps the compiler from dropping writes to memory that is not read again.
  for (std::size_t i = 0; i < wpass.capacity(); ++i) p[i] = 0;
  if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
    // Set only after a successful connect, so Close does not disconnect a handle that was never
    // connected.
    conn->connected_ = true;
    Out() << "Connected to database. DSN='" << dsn << "' user='" << user << "'\n";
    return 0;
  }
  Err() << "Cannot connect to database. DSN='" << dsn << "' user='" << user << "'\n";
  // The reason for the failure sits on the connection handle, so it is read while conn still holds
  // it.
  AppendDiagnostics(ReadDiagnostics(SQL_HANDLE_DBC, dbc), Err(), false);
  return 1;
}

}  // namespace schemup
