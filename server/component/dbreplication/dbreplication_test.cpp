#include "server/component/dbreplication/dbreplication.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>

#include "server/component/dbreplication/internal/internal.h"
#include "tests/fakes/fakes.h"
#include "tests/fakes/mountns.h"
#include "tests/fakes/standins.h"
#include "tests/testutil/testutil.h"

// The syncs this executable's code makes, by path, while a test records
// them: fsync and fdatasync reach these before the C library's.
namespace {
// Guards both the switch and the list, because a sync can come from a thread other than the
// test's.
std::mutex syncsMu;
bool recordSyncs = false;
std::vector<std::string> syncs;
// Finds the path through the descriptor's link in /proc/self/fd. readlink doesn't end the text
// with a NUL, so the returned length makes the string; a descriptor that can't be resolved is
// noted as "?".
void NoteSync(int fd) {
  std::lock_guard l(syncsMu);
  if (!recordSyncs) return;
  char buf[4096];
  ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
  syncs.push_back(n > 0 ? std::string(buf, static_cast<size_t>(n)) : "?");
}
}  // namespace

// RTLD_NEXT looks up the definition after this one, which is the C library's; calling fsync by
// name here would recurse without end. The lookup runs once, at the first call, and the real sync
// still happens.
extern "C" int fsync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  NoteSync(fd);
  return real(fd);
}

extern "C" int fdatasync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fdatasync"));
  NoteSync(fd);
  return real(fd);
}

namespace zelc::component::dbreplication {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

std::string FakeDB(const std::string& tool) {
  return fakes::BinDir().substr(0, fakes::BinDir().size() - 3) + "db/" + tool;
}

// psql replaced by a recorder: no server needed.
class DbFiles : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    tools_.emplace(root_.path().string());
    internal::Programs p;
    p.psql = FakeDB("psql");
    old_ = internal::SetPrograms(p);
    fs::create_directories(Real("/storage/db/zpostgres"));
  }
  void TearDown() override {
    internal::SetPrograms(old_);
    // The environment belongs to the whole process, so a prepared output or failure left set would
    // reach the next test.
    for (const char* v : {"ZELC_FAKE_PSQL_OUTPUT", "ZELC_FAKE_PSQL_FAIL", "TARVIK_POSTGRES_DATA", "TARVIK_POSTGRES_XLOG",
                          "TARVIK_POSTGRES_TBSPACE_SEAT", "TARVIK_POSTGRES_OS_ADMIN", "ZELC_FAKE_BASEBACKUP_FAIL"}) {
      ::unsetenv(v);
    }
    tools_.reset();
    RootedTest::TearDown();
  }
  // The recorded argument lines of the psql runs in order, without the program's name.
  std::vector<std::string> Psql() const { return tools_->Calls("psql"); }
  // The pg_basebackup stand-in as the engine VERSION's program.
  void InstallBaseBackup(const std::string& version) {
    // VERSION is the folder part of the path, "13" for Version{1300, 0}. copy_file throws when the
    // target exists, so each version can be installed once per test.
    const std::string bin = "/opt/tarvik/zpostgres/" + version + "/bin";
    fs::create_directories(Real(bin));
    fs::copy_file(FakeDB("pg_basebackup"), Real(bin + "/pg_basebackup"));
  }
  // The engine's folders and user, as the appliance's environment names them.
  static void EngineEnvironment(const char* data = "/storage/db/zpostgres") {
    ::setenv("TARVIK_POSTGRES_DATA", data, 1);
    ::setenv("TARVIK_POSTGRES_XLOG", "/storage/db/xlog", 1);
    ::setenv("TARVIK_POSTGRES_TBSPACE_SEAT", "/storage/db/tbs", 1);
    ::setenv("TARVIK_POSTGRES_OS_ADMIN", "root", 1);
  }
  Context ctx_;
  // Optional because it can be built only after the root exists and has to go before the root
  // does.
  std::optional<fakes::StandIns> tools_;
  internal::Programs old_;
};

TEST_F(DbFiles, SetZorConfigTable) {
  const std::string tag = "# ZOR REMOTE CONNECTION";
  struct Case {
    const char* name;
    std::string before;
    std::vector<std::string> lines;
    std::string after;
  };
  // In the third row the tag takes the next line with it, which is the block's opening mark. No
  // block is open after that, so "keep" stays.
  const Case cases[] = {
      {"no entries: tags, the line after each and blocks go",
       "local all all trust\n# ZOR REMOTE CONNECTION\nhostssl old\n# ZOR_CONFIGURATION_BEGIN\nx = 1\n"
       "# ZOR_CONFIGURATION_END\nhost all all 127.0.0.1/32 trust\n",
       {}, "local all all trust\nhost all all 127.0.0.1/32 trust\n"},
      {"a tag as the last line", "a\n# ZOR REMOTE CONNECTION", {"b"}, "a\n# ZOR REMOTE CONNECTION\nb\n"},
      {"the line after a tag goes whatever it holds", "# ZOR REMOTE CONNECTION\n# ZOR_CONFIGURATION_BEGIN\nkeep\n",
       {}, "keep\n"},
      {"entries go last, CR LF read", "a\r\nb\r\n", {"l1", "l2"},
       "a\nb\n# ZOR REMOTE CONNECTION\nl1\n# ZOR REMOTE CONNECTION\nl2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Put("/storage/db/zpostgres/pg_hba.conf", c.before);
    // Forgets the earlier rows' calls, so the check below proves exactly one reload for this
    // rewrite.
    tools_->Clear();
    ASSERT_TRUE(internal::SetZorConfig(ctx_, "/storage/db/zpostgres/pg_hba.conf", tag, c.lines, 0600));
    EXPECT_EQ(testutil::ReadFile(Real("/storage/db/zpostgres/pg_hba.conf")), c.after);
    EXPECT_THAT(Psql(), ElementsAre("-U postgres -c select pg_reload_conf();"));
  }
  // Twice with the same entries: one copy at the end.
  Put("/storage/db/zpostgres/pg_hba.conf", "a\n");
  // The second call strips the tag and entry the first one wrote before it appends its own, so
  // repeated runs don't pile up copies.
  ASSERT_TRUE(internal::SetZorConfig(ctx_, "/storage/db/zpostgres/pg_hba.conf", tag, {"x"}, 0600));
  ASSERT_TRUE(internal::SetZorConfig(ctx_, "/storage/db/zpostgres/pg_hba.conf", tag, {"x"}, 0600));
  EXPECT_EQ(testutil::ReadFile(Real("/storage/db/zpostgres/pg_hba.conf")), "a\n# ZOR REMOTE CONNECTION\nx\n");
  // A missing file is an error and no reload.
  tools_->Clear();
  EXPECT_FALSE(internal::SetZorConfig(ctx_, "/storage/db/zpostgres/none.conf", tag, {}, 0600));
  EXPECT_TRUE(Psql().empty());
}

TEST_F(DbFiles, EnableRemoteConnectionOneHostPerLine) {
  Put("/storage/db/zpostgres/pg_hba.conf", "local all all trust\n");
  ::chmod(Real("/storage/db/zpostgres/pg_hba.conf").c_str(), 0644);
  // The engine's user owns the file; a rewrite keeps that owner.
  ASSERT_EQ(::chown(Real("/storage/db/zpostgres/pg_hba.conf").c_str(), 4321, 8765), 0);
  // The prefix lengths are those of the networks, but the entries must admit one host: /24 becomes
  // /32 and /64 becomes /128.
  auto a4 = *network::config::ParseCIDR("192.0.2.5/24");
  auto a6 = *network::config::ParseCIDR("2001:db8::5/64");
  ASSERT_TRUE(EnableRemoteConnection(ctx_, "replication", {a4, a6}));
  EXPECT_EQ(testutil::ReadFile(Real("/storage/db/zpostgres/pg_hba.conf")),
            "local all all trust\n# ZOR REMOTE CONNECTION\nhostssl replication all 192.0.2.5/32 password\n"
            "# ZOR REMOTE CONNECTION\nhostssl replication all 2001:db8::5/128 password\n");
  struct stat st;
  // The file started with mode 0644 and must come out as 0600. Different numbers for uid and gid
  // would show the two being swapped.
  ASSERT_EQ(::stat(Real("/storage/db/zpostgres/pg_hba.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 8765u);
  EXPECT_THAT(Psql(), ElementsAre("-U postgres -c select pg_reload_conf();"));
  // Removing the entries rewrites the file too, so mode and owner have to survive this path as
  // well.
  ASSERT_TRUE(DisableRemoteConnection(ctx_));
  ASSERT_EQ(::stat(Real("/storage/db/zpostgres/pg_hba.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 8765u);
  ASSERT_TRUE(EnableRemoteConnection(ctx_, "KRDB", {a4}));  // replaces the replication lines
  EXPECT_EQ(testutil::ReadFile(Real("/storage/db/zpostgres/pg_hba.conf")),
            "local all all trust\n# ZOR REMOTE CONNECTION\nhostssl KRDB all 192.0.2.5/32 password\n");
  // An empty address list is no error: it removes the former entries and adds none.
  ASSERT_TRUE(EnableRemoteConnection(ctx_, "KRDB", {}));
  EXPECT_EQ(testutil::ReadFile(Real("/storage/db/zpostgres/pg_hba.conf")), "local all all trust\n");
  // An address that was never filled in is refused instead of being written as an entry.
  network::config::Address none;
  EXPECT_FALSE(EnableRemoteConnection(ctx_, "KRDB", {none}));
  // The line break in this database name would add a second line that lets every host in without a
  // password, so the name has to be refused.
  EXPECT_FALSE(EnableRemoteConnection(ctx_, "all\nhost all all 0.0.0.0/0 trust", {a4}));
}

TEST_F(DbFiles, CheckpointAndWalLevel) {
  // "postgres" is a usual database name on a server, yet it is refused here, and before psql runs,
  // as the empty call list below shows.
  auto s = Checkpoint(ctx_, "postgres");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "unknown database name: postgres");
  EXPECT_FALSE(Checkpoint(ctx_, ""));
  EXPECT_TRUE(Psql().empty());
  ASSERT_TRUE(Checkpoint(ctx_, "KRDB"));
  EXPECT_THAT(Psql(), ElementsAre("-U postgres -c CHECKPOINT"));
  // The answer is trimmed and compared as a whole without regard to case: "  LOGICAL \n" counts,
  // while "logical2" shows that a matching beginning is not enough.
  const std::pair<const char*, bool> levels[] = {{"  LOGICAL \n", true}, {"replica\n", false}, {"logical2", false}};
  for (const auto& [out, logical] : levels) {
    ::setenv("ZELC_FAKE_PSQL_OUTPUT", out, 1);
    auto r = IsLogical(ctx_);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, logical) << out;
  }
  EXPECT_THAT(Psql().back(), "-U postgres -d KRDB -t -c SHOW wal_level");
  ::setenv("ZELC_FAKE_PSQL_FAIL", "x", 1);
  // A failed query has to surface as an error; reading it as "not logical" would hide the failure
  // from the caller.
  EXPECT_FALSE(IsLogical(ctx_));
}

TEST_F(DbFiles, PgPassEntries) {
  // For localhost and KRDB the "*" host is not taken as a wildcard, the line with four fields is
  // too short, and the unescaped colon in "u:p" makes six fields. The last line is the first that
  // fits. The replication line matches by name, but its port "x" turns the lookup into an error.
  Put("/root/.pgpass",
      "*:5432:KRDB:any:star\n"
      "localhost:5432:KRDB:four\n"
      "localhost:5432:KRDB:u:p:six\n"
      "localhost:x:replication:repl:a\\:b\\\\c\\\n"
      "localhost:5433:KRDB:postgres:s3cret\n");
  auto e = GetPgPassEntry(ctx_, "localhost", "KRDB");
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(e->Port, 5433);
  EXPECT_EQ(e->User, "postgres");
  EXPECT_EQ(e->Password.Value(), "s3cret");
  auto bad = GetPgPassEntry(ctx_, "localhost", "replication");  // port "x"
  EXPECT_FALSE(bad);
  Put("/root/.pgpass", "localhost:1:replication:repl:a\\:b\\\\c\\");
  e = GetPgPassEntry(ctx_, "localhost", "replication");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Password.Value(), "a:b\\c\\");
  auto none = GetPgPassEntry(ctx_, "localhost", "other");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "failed to find localhost:other");
}

TEST(DbSettings, ConnectionStringsAndEscaping) {
  Context ctx;
  // The length 10 is given because the text holds a NUL. Line feed, carriage return and NUL are
  // dropped. A quote becomes two backslashes and two quotes, a backslash becomes four: the quoted
  // setting in postgresql.conf takes off one level of escaping and the connection string the
  // other.
  EXPECT_EQ(sanitizeConnInfoPassword(std::string("a'b\\c\nd\r\0e", 10)), "a\\\\''b\\\\\\\\cde");
  auto s = getConnectionStr(ctx, true, "192.0.2.1", 5432, "repl", "p'w", "/etc/ca.pem");
  ASSERT_TRUE(s);
  // The quotes around the password are doubled as well, because the whole string ends up between
  // single quotes in primary_conninfo.
  EXPECT_EQ(*s, "host=192.0.2.1 port=5432 user=repl sslmode=verify-ca sslrootcert=/etc/ca.pem password=''p\\\\''w''");
  // Without withPassword the password is left out even though one is given, and an empty
  // certificate path yields a bare "sslrootcert=".
  EXPECT_EQ(*getConnectionStr(ctx, false, "h", 1, "u", "pw", ""), "host=h port=1 user=u sslmode=verify-ca sslrootcert=");
  // An empty host, port 0 and an empty user are each refused on their own.
  EXPECT_FALSE(getConnectionStr(ctx, false, "", 1, "u", "", ""));
  EXPECT_FALSE(getConnectionStr(ctx, false, "h", 0, "u", "", ""));
  EXPECT_FALSE(getConnectionStr(ctx, false, "h", 1, "", "", ""));
  // A peer value that would end the quoted setting in postgresql.conf.
  EXPECT_FALSE(getConnectionStr(ctx, false, "h' archive_command='x", 1, "u", "", ""));
  EXPECT_EQ(datamodel::DbConnection({"h", 1, "u", util::crypto::Sensitive("pw"), "/ca"}).String(),
            "host=h;port=1;user=u;cert_path=/ca");

  // The expected pairs are quotient and remainder by 100: 140005 gives 1400 and 5, 90624 gives 906
  // and 24.
  EXPECT_EQ(Version::FromNum(140005), (Version{1400, 5}));
  EXPECT_EQ(Version::FromNum(90624), (Version{906, 24}));
  EXPECT_EQ((Version{1400, 5}).String(), "major.patch=1400.5");
  // Releases before 10 carry two numbers in their folder name, so 906 becomes "9.6" while 1400
  // becomes "14". A zero version selects the "current" folder.
  EXPECT_EQ((Version{906, 0}).FilePathPart(), "9.6");
  EXPECT_EQ((Version{1400, 0}).CmdPath("bin/pg_ctl"), "/opt/tarvik/zpostgres/14/bin/pg_ctl");
  EXPECT_EQ(Version{}.CmdPath("bin/pg_ctl"), "/opt/tarvik/zpostgres/current/bin/pg_ctl");
  // The time-out is written in seconds, with a fraction only when there is one: 90500 ms gives
  // 90.5, and 180 s below gives plain 180.
  EXPECT_EQ(promoteCommand({1500, 0}, std::chrono::milliseconds(90500)),
            "'/opt/tarvik/zpostgres/15/bin/pg_ctl' promote -D '/storage/db/zpostgres' --wait -t 90.5");
  EXPECT_THAT(promoteCommand({1500, 0}, std::chrono::seconds(180)), ::testing::EndsWith("--wait -t 180"));
}

TEST(DbSettings, StatementValues) {
  for (const char* ok : {"rdu_subscription", "_a1", "rdu_publication"}) EXPECT_TRUE(ValidIdentifier(ok)) << ok;
  // PostgreSQL keeps 63 bytes of a name by default, so 64 is the first length that must fail. The
  // string is a named variable because the list below holds only a pointer into it.
  const std::string long64(64, 'a');
  // "Rdu" is refused because names go into statements unquoted, where PostgreSQL would fold the
  // capital to lower case.
  for (const char* bad : {"", "1a", "Rdu", "a b", "a;drop table t", "a'", long64.c_str()}) {
    EXPECT_FALSE(ValidIdentifier(bad)) << bad;
  }
  for (const char* ok : {"0/16B3748", "A/0"}) EXPECT_TRUE(ValidLSN(ok)) << ok;
  // Each half is a 32-bit hex number of at most eight digits, so the nine digits of the last entry
  // are too many.
  for (const char* bad : {"", "/1", "1/", "1/2/3", "0/16B3748') , pg_sleep(1) --", "123456789/1"}) {
    EXPECT_FALSE(ValidLSN(bad)) << bad;
  }
  EXPECT_EQ(QuoteIdentifier("a\"b"), "\"a\"\"b\"");
  // The second row holds a doubled quote, read as one quote, and a comma inside quotes, which
  // doesn't split the field.
  auto rows = ParseCSV("public,s1,42\n\"my \"\"app\"\"\",\"s,2\",7\n");
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<std::vector<std::string>>{{"public", "s1", "42"}, {"my \"app\"", "s,2", "7"}}));
  // Empty text is a valid result with no rows, while a row of another width than the first and a
  // quote left open are errors.
  EXPECT_TRUE(ParseCSV("")->empty());
  EXPECT_FALSE(ParseCSV("a,b\nc\n"));
  EXPECT_FALSE(ParseCSV("\"open\n"));
}

TEST_F(DbFiles, LogicalStatementsRefusePeerText) {
  EXPECT_FALSE(CreatePublication(ctx_, "p; DROP DATABASE KRDB"));
  EXPECT_FALSE(SetReplicationSlotAdvance(ctx_, "rdu_subscription", "0/1'); select 1; --"));
  // A row needs schema, sequence and value; this one has no value. The next has one that isn't an
  // integer.
  EXPECT_FALSE(SetSequences(ctx_, {{"public", "s1"}}));                // short row
  EXPECT_FALSE(SetSequences(ctx_, {{"public", "s1", "1); drop table t; --"}}));  // no integer
  // The values are checked before anything is sent, so psql hasn't been started at all so far.
  EXPECT_TRUE(Psql().empty());
  ::setenv("ZELC_FAKE_PSQL_OUTPUT", " zelc-sequence 0:42\n\n zelc-sequence 1:-7\n\n", 1);
  // The prepared output is what the two statements would print: the label with the row's index,
  // then the value that was set.
  ASSERT_TRUE(SetSequences(ctx_, {{"public", "s1", "42"}, {"app", "we'ird\"s", "-7"}}));
  ::unsetenv("ZELC_FAKE_PSQL_OUTPUT");
  // The second name is quoted twice: as an identifier we'ird"s becomes "we'ird""s", and inside the
  // SQL text literal its single quote is doubled as well. ON_ERROR_STOP makes psql fail at the
  // first bad statement.
  EXPECT_THAT(Psql(), ElementsAre("-U postgres -d KRDB -t -v ON_ERROR_STOP=1 -c select 'zelc-sequence 0:' || "
                                  "setval('\"public\".\"s1\"',42) -c "
                                  "select 'zelc-sequence 1:' || setval('\"app\".\"we''ird\"\"s\"',-7)"));
  ASSERT_TRUE(SetReplicationSlotAdvance(ctx_, "rdu_subscription", "0/16B3748"));
  EXPECT_EQ(Psql().back(), "-U postgres -d KRDB -t -c SELECT pg_replication_slot_advance('rdu_subscription','0/16B3748')");
  ::setenv("ZELC_FAKE_PSQL_OUTPUT", "\"public\",\"s1\",\"5\"\n", 1);
  // GetSequences reads psql's output as CSV, so the quotes around the fields are gone from the
  // rows.
  auto seq = GetSequences(ctx_);
  ASSERT_TRUE(seq);
  EXPECT_EQ(*seq, (std::vector<SequenceRow>{{"public", "s1", "5"}}));
}

TEST_F(DbFiles, SubscriptionSecretStaysOutOfLogAndArguments) {
  fakes::LogCapture log;
  // The password s3cr'et\x is escaped twice. The connection string makes it s3cr\'et\\x, then the
  // E'' literal doubles the quote and each backslash, giving s3cr\\''et\\\\x. The certificate path
  // goes through the same two steps.
  ASSERT_TRUE(CreateSubscription(ctx_, "rdu_subscription", "rdu_publication", "192.0.2.1", 5432, "repl",
                                 "s3cr'et\\x", "/ca dir/o'k.pem"));
  auto lines = tools_->Lines();
  ASSERT_EQ(lines.size(), 2u);
  // "-f -" makes psql read the statement from standard input; as an argument the password would
  // show in the process list.
  EXPECT_EQ(lines[0], "psql -U postgres -d KRDB -t -v ON_ERROR_STOP=1 -f -");
  // Every conninfo value quoted; the whole string an E'' literal because of the backslash.
  EXPECT_EQ(lines[1],
            "stdin CREATE SUBSCRIPTION rdu_subscription CONNECTION  E'host=''192.0.2.1'' port=5432 user=''repl'' "
            "sslmode=verify-ca sslrootcert=''/ca dir/o\\\\''k.pem'' dbname=KRDB password=''s3cr\\\\''et\\\\\\\\x''' "
            "PUBLICATION rdu_publication WITH (copy_data=false, create_slot=false)");
  // "s3cr" is the part before the first escaped character, so it would be found in any of the
  // escaped forms too.
  for (const auto& l : log.Messages()) {
    EXPECT_THAT(l, ::testing::Not(HasSubstr("s3cr"))) << l;
  }
  // The statement is still logged, with its connection string masked, so the step can be followed
  // in the log.
  EXPECT_FALSE(log.Containing("CONNECTION *** PUBLICATION rdu_publication").empty());
}

TEST_F(DbFiles, BackupChecksBeforeDeleting) {
  Put("/storage/db/zpostgres/PG_VERSION", "15");
  ::setenv("TARVIK_POSTGRES_DATA", "/storage/db/zpostgres", 1);
  // The folders for the log and the tablespaces and the engine's user aren't set yet. The calls
  // below mend one setting at a time and must still fail.
  auto s = Backup(ctx_, Version{1500, 0}, "/out.txt", nullptr, "192.0.2.1", 5432, "repl", "pw", "/ca.pem");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "failed to retrieve postgres environment");
  ::setenv("TARVIK_POSTGRES_XLOG", "/storage/db/xlog", 1);
  ::setenv("TARVIK_POSTGRES_OS_ADMIN", "no-such-user-zelc", 1);
  EXPECT_FALSE(Backup(ctx_, Version{1500, 0}, "/out.txt", nullptr, "192.0.2.1", 5432, "repl", "pw", "/ca.pem"));
  ::setenv("TARVIK_POSTGRES_OS_ADMIN", "root", 1);
  EXPECT_FALSE(Backup(ctx_, Version{1500, 0}, "/out.txt", nullptr, "", 5432, "repl", "pw", "/ca.pem"));
  EXPECT_FALSE(Backup(ctx_, Version{1500, 0}, "/out.txt", nullptr, "192.0.2.1", 5432, "repl", "pw", "/ca.pem"))
      << "no pg_basebackup for 15";
  // The old data outlives every refused call above: nothing may be deleted before the checks have
  // passed.
  EXPECT_TRUE(fs::exists(Real("/storage/db/zpostgres/PG_VERSION")));
}

TEST_F(DbFiles, BackupEmptiesOnlyFoldersBelowTheRoot) {
  struct Case {
    const char* data;
    const char* seat;  // nullptr: unset
  };
  // Each row spoils one folder: unset, empty, the root itself, relative, or with a "." or ".."
  // part. "/storage/../" shows why the text alone can't be trusted to lie below the root, as it
  // resolves to "/".
  const Case cases[] = {
      {"/storage/db/zpostgres", nullptr}, {"/storage/db/zpostgres", ""},     {"/storage/db/zpostgres", "/"},
      {"/storage/db/zpostgres", "//"},    {"/storage/db/zpostgres", "tbs"},  {"/storage/db/zpostgres", "/storage/db/.."},
      {"/storage/../", "/storage/db/tbs"}, {"/storage/db/./zpostgres", "/storage/db/tbs"},
  };
  // The program is there, so its absence can't be what makes the calls fail.
  InstallBaseBackup("13");
  Put("/storage/db/zpostgres/PG_VERSION", "13");
  // With "/" as the seat, the folders directly below it would be emptied, and this file lies in
  // one of them.
  Put("/other/sub/file", "x");
  ::setenv("TARVIK_POSTGRES_XLOG", "/storage/db/xlog", 1);
  ::setenv("TARVIK_POSTGRES_OS_ADMIN", "root", 1);
  for (const auto& c : cases) {
    ::setenv("TARVIK_POSTGRES_DATA", c.data, 1);
    if (c.seat) ::setenv("TARVIK_POSTGRES_TBSPACE_SEAT", c.seat, 1);
    else ::unsetenv("TARVIK_POSTGRES_TBSPACE_SEAT");
    auto s = Backup(ctx_, Version{1300, 0}, "/out.txt", nullptr, "192.0.2.1", 5432, "repl", "pw", "/ca.pem");
    ASSERT_FALSE(s) << c.data << " " << (c.seat ? c.seat : "unset");
    // The kind tells this refusal apart from a later failure, for example of the connection
    // string.
    EXPECT_TRUE(s.error().Is(ErrPostgresEnvironment)) << s.error().Text();
    EXPECT_TRUE(fs::exists(Real("/other/sub/file"))) << c.data << " " << (c.seat ? c.seat : "unset");
    EXPECT_TRUE(fs::exists(Real("/storage/db/zpostgres/PG_VERSION")));
    EXPECT_TRUE(tools_->Calls("pg_basebackup").empty());
  }
}

TEST_F(DbFiles, BackupArgumentsProgressAndSettings) {
  // Two engine versions because their command lines differ: backup manifests came with PostgreSQL
  // 13, so only 13 gets --no-manifest.
  for (const char* v : {"12", "13"}) InstallBaseBackup(v);
  fs::create_directories(Real("/storage/db/xlog"));
  fs::create_directories(Real("/storage/db/tbs/t1"));
  Put("/storage/db/zpostgres/PG_VERSION", "12");
  Put("/storage/db/zpostgres/postgresql.conf", "port = 5432");  // no line end at the end
  // Folders inside the seat are emptied, but a plain file directly in it, such as "keep", is not
  // touched.
  Put("/storage/db/tbs/t1/file", "x");
  Put("/storage/db/tbs/keep", "x");
  EngineEnvironment();
  internal::Programs p = internal::GetPrograms();
  auto oldSettings = SetBackupSettings([] { return BackupSettings{"SPREAD", true}; });
  std::vector<Bytes> seen;
  std::mutex mu;
  fakes::LogCapture log;
  ASSERT_TRUE(Backup(ctx_, Version{1200, 3}, "/out.txt",
                     [&](Bytes b) {
                       // The report may come from another thread than the test's, hence the lock.
                       std::lock_guard l(mu);
                       seen.push_back(b);
                     },
                     "192.0.2.1", 5432, "repl", "Kq8'vXm3Tz7Rb2Wn", "/ca.pem"));
  auto calls = tools_->Calls("pg_basebackup");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0], ::testing::EndsWith("--password --progress --verbose"));
  EXPECT_THAT(calls[0], HasSubstr("--checkpoint fast"));  // "SPREAD" is no mode
  // A marker no random folder name in the command line holds by chance.
  EXPECT_THAT(calls[0], ::testing::Not(HasSubstr("Kq8'vXm3Tz7Rb2Wn")));
  EXPECT_THAT(tools_->Lines(), ::testing::Contains("password Kq8'vXm3Tz7Rb2Wn"));
  EXPECT_EQ(log.Containing("unsupported checkpoint type of SPREAD").size(), 1u);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 0u);  // the last measurement after the end
  EXPECT_FALSE(fs::exists(Real("/storage/db/zpostgres/PG_VERSION")));
  EXPECT_FALSE(fs::exists(Real("/storage/db/tbs/t1/file")));
  EXPECT_TRUE(fs::exists(Real("/storage/db/tbs/keep")));
  struct stat st;
  // The output file must be readable by its owner alone.
  ASSERT_EQ(::stat(Real("/out.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The pg_basebackup stand-in removed nothing it was not given: the
  // configuration the copy brought is what gets the block.
  Put("/storage/db/zpostgres/postgresql.conf", "port = 5432");
  // Lower-case "spread" is a valid mode, whereas "SPREAD" above fell back to fast. The returned
  // function is dropped because oldSettings already holds the one to restore.
  SetBackupSettings([] { return BackupSettings{"spread", false}; });
  tools_->Clear();
  ASSERT_TRUE(Backup(ctx_, Version{1300, 0}, "/out.txt", nullptr, "192.0.2.1", 5432, "repl", "pw'1", "/ca.pem"));
  calls = tools_->Calls("pg_basebackup");
  EXPECT_THAT(calls[0], ::testing::EndsWith("--progress --no-manifest"));
  EXPECT_THAT(calls[0], HasSubstr("--checkpoint spread"));
  // "port = 5432" had no line end, so one is added; otherwise the block's first mark would run
  // into that line. In the password pw'1 the quote comes out as \\'' as in the connection string
  // test.
  EXPECT_EQ(testutil::ReadFile(Real("/storage/db/zpostgres/postgresql.conf")),
            "port = 5432\n# ZOR_CONFIGURATION_BEGIN\nrecovery_target_timeline = 'latest'\n primary_conninfo = "
            "'host=192.0.2.1 port=5432 user=repl sslmode=verify-ca sslrootcert=/ca.pem password=''pw\\\\''1'''\n"
            "# ZOR_CONFIGURATION_END\n");
  EXPECT_TRUE(fs::exists(Real("/storage/db/zpostgres/standby.signal")));
  ::setenv("ZELC_FAKE_BASEBACKUP_FAIL", "1", 1);
  log.Clear();
  // A failing pg_basebackup must fail the whole step and be logged once.
  EXPECT_FALSE(Backup(ctx_, Version{1300, 0}, "/out.txt", nullptr, "192.0.2.1", 5432, "repl", "pw", "/ca.pem"));
  EXPECT_EQ(log.Containing("pg_basebackup failed").size(), 1u);
  SetBackupSettings(oldSettings);
}

// The old entries leave the engine's folders before the copy (the copy
// refuses a folder holding anything) and are gone from the disk when the
// step ends, with those a killed run left beside them; the folders stay.
TEST_F(DbFiles, BackupEmptiesTheFoldersAndLeavesNothingOfTheOldData) {
  InstallBaseBackup("13");
  Put("/storage/db/zpostgres/PG_VERSION", "13");
  Put("/storage/db/zpostgres/base/1/1259", "x");
  Put("/storage/db/xlog/000000010000000000000001", "x");
  Put("/storage/db/tbs/t1/PG_13/16384/1", "x");
  Put("/storage/db/tbs/keep", "x");
  Put("/storage/db/.zpostgres.deleting-kill9/base/1/1259", "x");  // a killed run's
  Put("/storage/db/tbs/.t1.deleting-kill9/PG_13/1", "x");
  // Killed once its entries were aside, before the copy wrote anything.
  fs::create_directories(Real("/storage/db/tbs/t2"));
  Put("/storage/db/tbs/.t2.deleting-kill9/PG_13/1", "x");
  // A link in the seat is no folder of the engine's: it is not followed.
  Put("/other/tbs/PG_13/16384/1", "x");
  fs::create_directory_symlink(Real("/other/tbs"), Real("/storage/db/tbs/linked"));
  // The trailing slash is deliberate: the leftover folder beside the data folder has to be found
  // all the same, not looked for inside it.
  EngineEnvironment("/storage/db/zpostgres/");
  auto oldSettings = SetBackupSettings([] { return BackupSettings{"fast", false}; });
  Status s = Backup(ctx_, Version{1300, 0}, "/out.txt", nullptr, "192.0.2.1", 5432, "repl", "pw", "/ca.pem");
  // Restored before the first ASSERT, since a failing ASSERT leaves the test at once and later
  // tests would run with these settings.
  SetBackupSettings(oldSettings);
  // On failure the message includes what pg_basebackup wrote, which usually names the cause.
  ASSERT_TRUE(s) << s.error().Text() << "\n" << testutil::ReadFile(Real("/out.txt"));
  // Lists the plain names of a folder. A directory is read in no fixed order, so they are sorted
  // before the exact comparison.
  auto names = [&](const char* dir) {
    std::vector<std::string> n;
    for (const auto& e : fs::directory_iterator(Real(dir))) n.push_back(e.path().filename().string());
    std::sort(n.begin(), n.end());
    return n;
  };
  EXPECT_THAT(names("/storage/db"), ElementsAre("tbs", "xlog", "zpostgres"));
  // The old data held no postgresql.conf, so this one came with the copy, and standby.signal was
  // made after it.
  EXPECT_THAT(names("/storage/db/zpostgres"), ElementsAre("postgresql.conf", "standby.signal"));
  EXPECT_TRUE(names("/storage/db/xlog").empty());
  // The leftovers of t1 and t2 are gone, and t2 remains although it was empty from the start.
  EXPECT_THAT(names("/storage/db/tbs"), ElementsAre("keep", "linked", "t1", "t2"));
  EXPECT_TRUE(names("/storage/db/tbs/t1").empty());
  EXPECT_TRUE(fs::is_symlink(Real("/storage/db/tbs/linked")));
  // The file behind the link is still there, so emptying the seat didn't reach through it.
  EXPECT_EQ(testutil::ReadFile(Real("/other/tbs/PG_13/16384/1")), "x");
}

// An entry that can be neither moved aside nor removed (a mount point is
// busy) fails the step before the copy, whatever the entries before and
// after it did.
TEST_F(DbFiles, AnEntryThatCannotBeRemovedFailsTheBackupBeforeTheCopy) {
  // A mount needs rights that not every machine grants; without them the test is skipped rather
  // than failed.
  fakes::ThreadMountNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << "no mount namespaces here";
  InstallBaseBackup("13");
  Put("/storage/db/zpostgres/PG_VERSION", "13");
  Put("/storage/db/zpostgres/postgresql.conf", "port = 5432");
  fs::create_directories(Real("/storage/db/zpostgres/mounted"));
  fs::create_directories(Real("/storage/db/xlog"));
  fs::create_directories(Real("/storage/db/tbs"));
  fs::create_directories(Real("/other/empty"));
  // A mount point can be neither renamed nor removed, and the kernel answers both with "busy". The
  // folder to cover had to be made first.
  ASSERT_TRUE(ns.Bind(Real("/other/empty"), Real("/storage/db/zpostgres/mounted")));
  EngineEnvironment();
  auto oldSettings = SetBackupSettings([] { return BackupSettings{"fast", false}; });
  fakes::LogCapture log;
  Status s = Backup(ctx_, Version{1300, 0}, "/out.txt", nullptr, "192.0.2.1", 5432, "repl", "pw", "/ca.pem");
  SetBackupSettings(oldSettings);
  ASSERT_FALSE(s);
  // The error names the entry that stayed and the system's reason, so the caller learns which path
  // to look at.
  EXPECT_EQ(s.error().Text(), "unlinkat " + Real("/storage/db/zpostgres/mounted") + ": Device or resource busy");
  EXPECT_EQ(log.Containing("Unable to delete " + Real("/storage/db/zpostgres")).size(), 1u);
  EXPECT_TRUE(tools_->Calls("pg_basebackup").empty());
  EXPECT_FALSE(fs::exists(Real("/storage/db/zpostgres/standby.signal")));
}

// An entry that the rename cannot move aside is removed where it is, and
// it alone: the entries after it still move aside. Here the name fits
// below its tablespace folder but not below the folder beside it, whose
// name is 17 bytes longer. Whether an entry moved shows in a descriptor
// held on it: a folder moved aside is named inside the folder beside.
TEST_F(DbFiles, AnEntryThatCannotMoveAsideIsRemovedInPlaceAndTheOthersStillMove) {
  InstallBaseBackup("13");
  Put("/storage/db/zpostgres/PG_VERSION", "13");
  fs::create_directories(Real("/storage/db/xlog"));
  constexpr std::size_t kSeat = 3900;  // the seat's whole path, in bytes
  std::string seat = "/storage/db/tbs";
  ASSERT_LT(Real(seat).size(), kSeat - 200) << "the test's root is too deep for the row";
  // Adds folders of up to 200 bytes, below the limit of 255 for one name, until the path is full.
  // With 500 bytes left it adds 201, 201 and 98, each with its slash. A single byte left over
  // can't hold a slash and a name, so the seat ends at 3900 or 3899 bytes.
  for (std::size_t left = kSeat - Real(seat).size(); left >= 2; left = kSeat - Real(seat).size()) {
    seat += "/" + std::string(std::min<std::size_t>(200, left - 1), 'd');
  }
  const std::string tbs = seat + "/t1";
  // Below t1: PATH_MAX less 9; beside it: 8 past PATH_MAX.
  const std::string name(4083 - Real(seat).size(), 'a');
  // PATH_MAX is 4096 with the closing NUL included, so 4095 characters still work. With a seat of
  // 3900 the name has 183: the path below t1 has 4087 characters and the one beside it 4104, which
  // rename refuses as too long.
  ASSERT_LT(Real(tbs + "/" + name).size(), 4096u);
  ASSERT_GE(Real(seat + "/.t1.deleting-XXXXXX/" + name).size(), 4096u);
  Put(tbs + "/" + name, "x");
  Put(tbs + "/b/PG_13/16384/1", "x");
  // The open descriptor keeps the folder's record alive after its removal, so its last place can
  // still be read afterwards.
  const int held = ::open(Real(tbs + "/b").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  EngineEnvironment();
  ::setenv("TARVIK_POSTGRES_TBSPACE_SEAT", seat.c_str(), 1);
  auto oldSettings = SetBackupSettings([] { return BackupSettings{"fast", false}; });
  Status s = Backup(ctx_, Version{1300, 0}, "/out.txt", nullptr, "192.0.2.1", 5432, "repl", "pw", "/ca.pem");
  SetBackupSettings(oldSettings);
  char buf[8192];
  // For a removed folder Linux gives the last path followed by " (deleted)", so the check below
  // searches for a part of it instead of comparing the whole.
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(held)).c_str(), buf, sizeof buf);
  ::close(held);
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_GT(n, 0);
  const std::string where(buf, static_cast<std::size_t>(n));
  EXPECT_NE(where.find("/.t1.deleting-"), std::string::npos) << "removed in place: " << where.substr(where.size() - 40);
  // Both ways of removal must have ended with nothing left in the tablespace folder, the overlong
  // name included.
  EXPECT_TRUE(fs::is_empty(Real(tbs)));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(Real(seat))) left.push_back(e.path().filename().string());
  EXPECT_THAT(left, ElementsAre("t1")) << "nothing is left beside";
}

// The standby settings and the marker decide whether the copy starts as a
// standby: they are on disk, with the folder that names them, before the
// backup reports success.
TEST_F(DbFiles, BackupSyncsTheStandbySettingsBeforeSuccess) {
  InstallBaseBackup("13");
  fs::create_directories(Real("/storage/db/xlog"));
  fs::create_directories(Real("/storage/db/tbs"));
  Put("/storage/db/zpostgres/postgresql.conf", "port = 5432\n");
  EngineEnvironment();
  auto oldSettings = SetBackupSettings([] { return BackupSettings{"fast", false}; });
  {
    // Recording starts only now, so syncs made during the preparation don't count.
    std::lock_guard l(syncsMu);
    syncs.clear();
    recordSyncs = true;
  }
  Status s = Backup(ctx_, Version{1300, 0}, "/out.txt", nullptr, "192.0.2.1", 5432, "repl", "pw", "/ca.pem");
  std::vector<std::string> seen;
  {
    std::lock_guard l(syncsMu);
    recordSyncs = false;
    seen = syncs;
  }
  SetBackupSettings(oldSettings);
  ASSERT_TRUE(s) << s.error().Text();
  // Syncing a file doesn't put its name on disk, so the folder has to be among the synced paths as
  // well. The check asks whether each path was synced, not in which order.
  for (const char* p : {"/storage/db/zpostgres/postgresql.conf", "/storage/db/zpostgres/standby.signal", "/storage/db/zpostgres"}) {
    EXPECT_NE(std::find(seen.begin(), seen.end(), Real(p)), seen.end()) << p << ": " << ::testing::PrintToString(seen);
  }
}

// The settings file and the standby marker belong to the engine's user:
// the engine reads both as that user. A made-up owner shows the owner given
// is the one set, uid and gid each in its place.
TEST_F(DbFiles, StandbySettingsAndMarkerOwnersAndModes) {
  const OSUser owner{4321, 8765};
  struct Want {
    uint32_t uid, gid;
    mode_t mode;
  };
  struct Case {
    const char* name;
    // No value means that the file is missing before the call; otherwise it is the mode the file
    // starts with.
    std::optional<mode_t> confBefore, markerBefore;  // nothing: missing
    Want conf, marker;
  };
  // New files get fixed modes, 0600 for the settings, which can hold a password, and 0640 for the
  // marker. The second row starts with other modes, which must stay while the owner still changes.
  const Case cases[] = {
      {"both made here", std::nullopt, std::nullopt, {4321, 8765, 0600}, {4321, 8765, 0640}},
      {"both there already keep their modes", 0644, 0600, {4321, 8765, 0644}, {4321, 8765, 0600}},
  };
  const std::string conf = Real("/storage/db/zpostgres/postgresql.conf");
  const std::string marker = Real("/storage/db/zpostgres/standby.signal");
  // A fixed umask makes the modes of new files independent of the shell that started the tests.
  const mode_t oldMask = ::umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The files of the former row have to go, or "missing" wouldn't hold; removing a file that
    // isn't there is no error.
    fs::remove(conf);
    fs::remove(marker);
    if (c.confBefore) {
      Put("/storage/db/zpostgres/postgresql.conf", "port = 5432\n");
      ASSERT_EQ(::chmod(conf.c_str(), *c.confBefore), 0);
    }
    if (c.markerBefore) {
      Put("/storage/db/zpostgres/standby.signal", "");
      ASSERT_EQ(::chmod(marker.c_str(), *c.markerBefore), 0);
    }
    // Takes the real paths directly, unlike Backup, which is given appliance paths through the
    // environment.
    ASSERT_TRUE(addReplicationConfig(ctx_, "host=192.0.2.1", conf, marker, owner));
    for (const auto& [path, want] : {std::pair(conf, c.conf), std::pair(marker, c.marker)}) {
      struct stat st;
      ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
      EXPECT_EQ(st.st_uid, want.uid) << path;
      EXPECT_EQ(st.st_gid, want.gid) << path;
      // The mask 07777 covers the set-user, set-group and sticky bits too, so none of them may
      // appear unnoticed.
      EXPECT_EQ(st.st_mode & 07777, want.mode) << path;
    }
    EXPECT_EQ(testutil::ReadFile(marker), "");
  }
  ::umask(oldMask);
}

TEST_F(DbFiles, BackupProgressLine) {
  // What remains is total less done, in bytes: (4096 - 1024) * 1024 = 3145728. pg_basebackup
  // rewrites its line after a carriage return and the last one counts, so the second row gives
  // 2048 kB. Another unit or a number too large for 64 bits gives no measurement instead of a
  // wrong one.
  const std::pair<const char*, std::optional<Bytes>> cases[] = {
      {"1024/4096 kB (25%), 0/1 tablespace\n", 3145728},
      {"waiting for checkpoint\n1024/4096 kB (25%), 0/1 tablespace\r2048/4096 kB (50%), 0/1 tablespace\r", 2097152},
      {"1024/4096 MB\n", std::nullopt},
      {"pg_basebackup: write-ahead log end point: 0/2000100\n", std::nullopt},
      {"99999999999999999999999/1 kB\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    Put("/p.txt", text);
    // The reader wants the file's real path, while Put adds the root itself.
    EXPECT_EQ(monitorRemainingBackupSizeImpl(ctx_, Real("/p.txt")), want) << text;
  }
}

}  // namespace
}  // namespace zelc::component::dbreplication

namespace zelc::component::dbreplication {
namespace {

// The service's monitor and backup watcher run with these numbers; the
// tests run faster ones.
TEST(Monitor, ServiceRunsWithTheGivenNumbers) {
  const MonitorTiming t;
  EXPECT_EQ(t.progressInterval, std::chrono::seconds(10));
  EXPECT_EQ(t.syncInterval, std::chrono::seconds(5));
  // 240 attempts of 5 s come to 20 minutes.
  EXPECT_EQ(t.syncAttempts, 240);
  EXPECT_EQ(BackupSettings{}.watchInterval, std::chrono::seconds(5));
}

TEST(Monitor, BackupCompletionFirstCallWinsAndStopEndsWaits) {
  Context ctx;
  fakes::LogCapture log;
  auto m = NewMonitor();
  m->Reset(ctx, {});
  // The failure is reported first, and the success after it must not overwrite it; the second call
  // only leaves a log line.
  m->BackupCompleted(ctx, true);
  m->BackupCompleted(ctx, false);
  EXPECT_TRUE(log.Has("pgbasebackup already completed"));
  auto s = m->WaitBackup(ctx);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "backup failed");
  EXPECT_TRUE(s.error().Is(ErrBackupFailed));

  // Reset drops the failure of the former round, so the next wait blocks again instead of
  // returning it.
  m->Reset(ctx, {});
  // Preset to an error, so that a wait which never stored its result can't pass as a success.
  Status waited = Fail(Error("not returned"));
  std::thread t([&] { waited = m->WaitBackup(ctx); });
  // Stop may run before the thread has begun to wait or while it waits; in both cases the wait has
  // to end with success.
  m->Stop(ctx);  // returns once the wait has
  t.join();
  EXPECT_TRUE(waited);
  log.Clear();
  EXPECT_TRUE(m->WaitInSync(ctx));  // stopped: success at once
  EXPECT_TRUE(log.Has("Replication monitor is stopped"));
  // A second Stop is allowed and does nothing but write a log line.
  m->Stop(ctx);
  EXPECT_TRUE(log.Has("Replication monitor already stopped"));

  // Reset also brings a stopped monitor back into use.
  m->Reset(ctx, {});
  auto [c, cancel] = WithCancel(ctx);
  // The thread gets its own copy of the cancellable context. Cancelling ends the wait with an
  // error of its own kind, unlike Stop, which lets it succeed.
  std::thread t2([&, c = c] { waited = m->WaitBackup(c); });
  cancel();
  t2.join();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().Is(ErrCanceled));
  // The cancelled wait left the monitor's state alone: a completion reported afterwards is
  // accepted, and a new wait returns its success.
  m->BackupCompleted(ctx, false);
  EXPECT_TRUE(m->WaitBackup(ctx));
}

}  // namespace
}  // namespace zelc::component::dbreplication
