/*
 * Checks the command line from two sides: whole runs through RunMain, and direct calls of the
 * parser and the name helpers. The SchemupMain fixture supplies an Environment whose connect and
 * shell functions record what they receive, so a test sees the decoded credentials, the SQL sent
 * and the commands launched without a real database. Captured supplies the console input and
 * collects both output streams, and must exist before RunMain is called. Tables of cases share one
 * fixture object, so state recorded by one case has to be reset before the next.
 */
#include "schemup/options.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "schemup/base64.h"
#include "schemup/testdata/helpers.h"

namespace schemup {
namespace {

using testing::Captured;
using testing::FakeConnection;
using testing::FakeDb;
using testing::RunMain;

// Main with a scripted database and a recorded rowmend launcher.
struct SchemupMain : ::testing::Test {
  FakeDb db;
  zelc::testutil::TempDir dir;
  bool connected = false;
  std::string dsn, user, password;
  std::vector<std::string> commands;

  // Both lambdas capture this, so an Environment must not outlive the fixture. Every connect call
  // builds a new FakeConnection over the same db, which is why executed statements can be read
  // from db after the run.
  Environment Env() {
    Environment env;
    env.odbc_ini = dir / "odbc.ini";
    env.connect = [this](const std::string& d, const std::string& u, const std::string& p) {
      connected = true;
      dsn = d;
      user = u;
      password = p;
      return std::unique_ptr<Connection>(new FakeConnection(db));
    };
    env.shell = [this](const std::string& cmd) {
      // Commands are only recorded, and each one returns 0.
      commands.push_back(cmd);
      return 0;
    };
    return env;
  }
};

// Each row gives the arguments, the exit status, the complete error text and whether connect was
// called. The boundary rows 599, 900 and 899 fix the accepted range, and "650x" followed by 899
// shows that trailing text is tolerated and the last -b wins. The row without -b is the only
// failing one that reaches the database: the missing version is noticed after connecting, not
// while parsing.
TEST_F(SchemupMain, CommandLineCases) {
  const std::string usage = "Usage: schemup [-p <password>] [-t <DB type>] [-u <user name>] [-d <dsn>] [-y]";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // expected on the error stream ("" = nothing)
    bool reaches_db;
  } cases[] = {
      {{"-b", "599"}, 1, "ERROR: Incorrect Database Version: 599\n", false},
      {{"-b", "900"}, 1, "ERROR: Incorrect Database Version: 900\n", false},
      {{"-b", "abc"}, 1, "ERROR: Incorrect Database Version: 0\n", false},
      {{"-b", "899", "-t", "postgresql", "-y"}, 0, "", true},
      {{"-b", "650x", "-t", "postgresql", "-y", "-b", "899"}, 0, "", true},
      {{"-b", "899", "-t", "mssql", "-t", "postgresql", "-y", "-e", "-m"}, 0, "", true},
      {{"-b", "899", "-t", "oracle", "-y", "-v", "out.txt", "-i"}, 0, "", true},
      {{"-b", "899", "-t", "postgresql", "-y", "-d", "", "-u", "a3I=", "-p", ""}, 0, "", true},
      {{"-s", "x"}, 1, "ERROR: Invalid parameter.\n", false},
      {{"-q"}, 1, "ERROR: Invalid parameter.\n", false},
      {{"-b"}, 1, "ERROR: Invalid parameter.\n", false},
      {{"-t", "PostgreSQL"}, 1, "ERROR: Invalid DB type: 'PostgreSQL'\n", false},
      {{"-t", "db2"}, 1, "ERROR: Invalid DB type: 'db2'\n", false},
      {{"-v", ""}, 1, "ERROR: Invalid warnings output file parameter.\n", false},
      {{"-d", "bad!"}, 1, "ERROR: DSN is not a valid base64 string: 'bad!'\n", false},
      {{"-u", "a b"}, 1, "ERROR: Username is not a valid base64 string: 'a b'\n", false},
      {{"-p", "sec!ret"}, 1, "ERROR: Password is not a valid base64 string: '*****'\n", false},
      {{"-t", "postgresql", "-y"}, 1, "ERROR: Version option is mandatory!\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // The flag survives from the previous row, so without this reset a refused command line could
    // seem to have connected.
    connected = false;
    Captured cap;
    EXPECT_EQ(RunMain(c.args, Env()), c.status);
    // The whole stream is compared, so a successful row also proves that nothing was written to
    // it.
    EXPECT_EQ(cap.err.str(), c.err);
    EXPECT_EQ(connected, c.reaches_db);
    const std::string out = cap.out.str();
    EXPECT_TRUE(out.starts_with("Parsing command line arguments...\n")) << out;
    bool usage_shown = out.find(usage) != std::string::npos;
    // The usage goes to the normal output, not the error stream, and appears for exactly the
    // failing rows.
    EXPECT_EQ(usage_shown, c.status != 0) << out;
    EXPECT_EQ(out.find("Exiting. Status=0") != std::string::npos, c.status == 0) << out;
  }
}

// Follows encoded values from the arguments to the connect call, where they must arrive decoded.
TEST_F(SchemupMain, Base64ArgumentsAreDecoded) {
  Captured cap;
  ASSERT_EQ(RunMain({"-b", "899", "-t", "postgresql", "-y", "-d", Base64Encode("My DSN"), "-u",
                     Base64Encode("admin"), "-p", Base64Encode("s3cretPW")},
                    Env()),
            0);
  EXPECT_EQ(dsn, "My DSN");
  EXPECT_EQ(user, "admin");
  EXPECT_EQ(password, "s3cretPW");
  const std::string out = cap.out.str();
  // One search over several joined lines also pins their order and that nothing is printed between
  // them.
  EXPECT_NE(out.find("DB type: 'PostgreSQL'\nDB user name: 'admin'\nData Source Name: 'My DSN'\n"
                     "yultd base version : '899'\n"),
            std::string::npos)
      << out;
  // The password must not show up in the output, although the user name and the DSN do.
  EXPECT_EQ(out.find("s3cretPW"), std::string::npos);
  // Base 899 runs no step: only the metadata is cleared.
  EXPECT_EQ(db.executed, (std::vector<std::string>{"DELETE FROM YULT_TABLE", "DELETE FROM YULT_INDEX_COLUMN",
                                                   "DELETE FROM YULT_SCHEMA_HASH"}));
  // With -b 899 no external command is launched either.
  EXPECT_TRUE(commands.empty());
}

// Separates three outcomes: a default used, a value that decodes to nothing, and a missing
// version.
TEST_F(SchemupMain, DefaultsAndUndecodableValues) {
  {
    Captured cap;
    ASSERT_EQ(RunMain({"-b", "899", "-t", "postgresql", "-y", "-d", ""}, Env()), 0);
    // Settings starts with no DSN and ParseOptions stores only decoded text, so this default is
    // filled in after parsing.
    EXPECT_EQ(dsn, "Tarvik KorvaneHub");
    EXPECT_EQ(user, "kr");
    EXPECT_EQ(password, "");
  }
  {
    // Six alphabet characters pass the character test but do not decode.
    Captured cap;
    ASSERT_EQ(RunMain({"-b", "899", "-t", "postgresql", "-y", "-u", "abcdef"}, Env()), 0);
    // The failed decoding replaces the default "kr" with an empty name, and the run still
    // succeeds.
    EXPECT_EQ(user, "");
    EXPECT_NE(cap.out.str().find("DB user name: ''"), std::string::npos);
  }
  {
    Captured cap;
    ASSERT_EQ(RunMain({"-t", "postgresql", "-y"}, Env()), 1);
    // The default version is printed although the run is then refused for lack of -b. This failure
    // ends without the "Exiting." line.
    EXPECT_NE(cap.out.str().find("yultd base version : '663'"), std::string::npos);
    EXPECT_EQ(cap.out.str().find("Exiting."), std::string::npos);
  }
}

// No -t is passed here, so the kind has to come from odbc.ini. The rows cover blanks around the
// name and value, a CR at the line end, "Driver" in the middle of a line, and a first "Driver"
// line without "=", which ends the search even though a good line follows.
TEST_F(SchemupMain, KindFromOdbcIni) {
  struct Case {
    const char* ini;  // nullptr: no file
    std::string shown;  // "DB type: '...'" or the error
  } cases[] = {
      {"[Tarvik KorvaneHub]\nDriver   =   postgresql\n", "DB type: 'PostgreSQL'"},
      {"\n  \n[a]\n\tDriver=mssql  \r\n", "DB type: 'mssql'"},
      {"Description Driver = postgresql\nDriver=oracle\n", "DB type: 'oracle'"},
      {"Driver = PostgreSQL\n", "ERROR: Invalid DB type in configuration: 'PostgreSQL'"},
      {"Driver postgresql\nDriver = postgresql\n", "ERROR: Invalid DB type in configuration: ''"},
      {"[a]\nServername = x\n", "ERROR: Invalid DB type in configuration: ''"},
      {nullptr, "ERROR: Invalid DB type in configuration: ''"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ini ? c.ini : "(no file)");
    // Removes the file of the previous row, so that the nullptr row really runs without one.
    std::filesystem::remove(dir / "odbc.ini");
    if (c.ini) zelc::testutil::WriteFile(dir / "odbc.ini", c.ini);
    // The "n" answers the prompt that a valid kind leads to. Every row therefore ends with status
    // 1, and the texts tell the two outcomes apart.
    Captured cap("n\n");
    EXPECT_EQ(RunMain({"-b", "700"}, Env()), 1);
    bool error = c.shown.starts_with("ERROR");
    const std::string& stream = error ? cap.err.str() : cap.out.str();
    EXPECT_NE(stream.find(c.shown), std::string::npos) << stream;
    // A valid kind goes on to the prompt, which the answer refuses.
    EXPECT_EQ(cap.out.str().find("Aborting...") != std::string::npos, !error);
  }
}

// An answer starting with "y" or "Y" is accepted whatever follows, even without a line end. An
// empty line, the end of input and a "y" after a space all count as refusal.
TEST_F(SchemupMain, ConfirmationPrompt) {
  struct Case {
    std::string input;
    int status;
  } cases[] = {
      {"y\n", 0}, {"Yes please\n", 0}, {"yes", 0}, {"\n", 1}, {"", 1}, {" y\n", 1}, {"n\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    connected = false;
    Captured cap(c.input);
    EXPECT_EQ(RunMain({"-b", "899", "-t", "postgresql"}, Env()), c.status);
    EXPECT_NE(cap.out.str().find("The yultd service will be stopped. Continue? [y/N]:"), std::string::npos);
    // A refused prompt must leave the database untouched: connect is not even called.
    EXPECT_EQ(connected, c.status == 0);
    EXPECT_EQ(cap.out.str().find("Aborting...") != std::string::npos, c.status == 1);
  }
}

// The same kind of exception is reported differently by phase: a throw from connect gets the
// "application exception" wording, a throw while the connection is in use gets the plain "ERROR: "
// form.
TEST_F(SchemupMain, RuntimeErrorsFailTheRun) {
  Environment env = Env();
  // Before the connected phase.
  env.connect = [](const std::string&, const std::string&, const std::string&) -> std::unique_ptr<Connection> {
    throw std::runtime_error("boom");
  };
  {
    Captured cap;
    EXPECT_EQ(RunMain({"-b", "899", "-t", "postgresql", "-y"}, env), 1);
    EXPECT_EQ(cap.err.str(), "ERROR: An application exception occured: boom\n");
  }
  // Inside it: reported like any raised error, with the closing line.
  struct Throwing : Connection {
    // The connection itself succeeds; the throw comes when the first statement is requested.
    Rc AllocStatement(StatementPtr*) override { throw std::runtime_error("no more handles"); }
  };
  env.connect = [](const std::string&, const std::string&, const std::string&) -> std::unique_ptr<Connection> {
    return std::make_unique<Throwing>();
  };
  {
    Captured cap;
    EXPECT_EQ(RunMain({"-b", "899", "-t", "postgresql", "-y"}, env), 1);
    EXPECT_EQ(cap.err.str(), "ERROR: no more handles\n");
    EXPECT_NE(cap.out.str().find("Exiting. Status=1\n"), std::string::npos);
  }
}

// Calls the parser without RunMain, so the fields of Settings can be checked directly. Repeated -t
// and -b keep the last value: oracle over mssql, 650 over 700.
TEST(SchemupOptions, FlagsAndRepeatedOptions) {
  std::vector<std::string> args = {"schemup", "-e", "-i", "-m", "-y", "-v", "out.txt", "-t", "mssql",
                                   "-t",      "oracle", "-b", "700", "-b", "650"};
  std::vector<char*> argv;
  // getopt takes mutable char pointers, so argv points into the strings of args, which must stay
  // alive and unchanged during the parse.
  for (auto& a : args) argv.push_back(a.data());
  Settings s;
  Captured cap;
  ASSERT_TRUE(ParseOptions(static_cast<int>(argv.size()), argv.data(), &s));
  EXPECT_TRUE(s.external_db && s.ignore_schema && s.skip_jobs && s.non_interactive);
  EXPECT_EQ(s.warnings_file, "out.txt");
  EXPECT_EQ(s.db_kind, kDbOracle);
  EXPECT_EQ(s.base_version, 650);
  EXPECT_TRUE(s.base_version_accepted);
}

TEST(SchemupOptions, NamesAndTrim) {
  EXPECT_EQ(ParseDbType("postgresql"), kDbPostgres);
  EXPECT_EQ(ParseDbType("Oracle"), kDbNone);
  EXPECT_EQ(DbTypeName(0), "NONE");
  EXPECT_EQ(DbTypeName(3), "db2");
  EXPECT_EQ(DbTypeName(4), "PostgreSQL");
  EXPECT_EQ(DbTypeName(5), "invalid");
  // Only the ends are stripped; the blank between x and y stays.
  EXPECT_EQ(Trimmed(" \t\v\f\r\nx y\n\r "), "x y");
  EXPECT_EQ(Trimmed(" \n "), "");
}

}  // namespace
}  // namespace schemup
