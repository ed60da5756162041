/*
 * Tests the eight sub-checks of KRDBValidator against a real PostgreSQL server, against shell
 * scripts run in place of psql, and, for the parser of query results, on plain text. In KRDBTest
 * one server lasts for the whole suite; SetUp empties its tables and rewrites the two input files,
 * so that a test starts from a known state and loads its own rows. Run takes the validator from
 * the catalogue, and Errors flattens the notifications to strings that are compared in order.
 * BoundQueryTest needs no server: its scripts hang, flood their output or fail, and the tests look
 * at what becomes of the queries.
 */
#include <gmock/gmock.h>
#include "server/component/upgradeprecheck/config/config.h"
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "server/component/kr/version_validation.h"
#include "server/component/upgradeprecheck/config/source_validators.h"
#include "server/localization/localization_testing.h"
#include "tests/fakes/fakes.h"
#include "tests/pg/server.h"
#include "tests/testutil/testutil.h"

namespace zelc::component::upgradeprecheck::config {
namespace {

namespace fs = std::filesystem;
using util::notifications::Notification;
using V = std::vector<std::string>;

// Errors strips this prefix, so the expectations below hold just the tail of an ID. An ID without
// it, such as the general product error, is kept in full.
const std::string K = "korvane.deployment.migration_upgrade.krdb_validations.";

// "id-suffix arg arg..." of each error.
V Errors(const Outcome& o) {
  V out;
  // An outcome without notifications gives the same empty list as one without errors, so Run
  // checks separately that they are there.
  if (!o.Notifications) return out;
  for (const auto& n : o.Notifications->Errors.value_or(std::vector<Notification>{})) {
    std::string s = n.Id.starts_with(K) ? n.Id.substr(K.size()) : n.Id;
    // Params is keyed by position as text: "0", "1" and so on. The loop ends at the first missing
    // key or the first value that is no string, so an argument behind such a gap does not show.
    // With "0" as p1 and "1" as 7.0.3 the suffix invalid_host_profile_version.error gets " | p1 |
    // 7.0.3" appended; without Params the ID stands alone.
    for (size_t i = 0; n.Message.Params; ++i) {
      auto it = n.Message.Params->find(std::to_string(i));
      if (it == n.Message.Params->end() || !it->second.S) break;
      s += " | " + *it->second.S;
    }
    out.push_back(s);
  }
  return out;
}

// The tables the eight queries name, as the server keeps them.
constexpr const char* kSchema = R"(
CREATE TABLE YULT_HOST (IP_ADDRESS text, PRODUCT_VERSION text);
CREATE TABLE YULT_PROFILE (PROFILE_NAME text, CONFIG_INFO text, TYPE_CODE int);
CREATE TABLE YULT_DVS (ID int PRIMARY KEY, NAME text, PRODUCT_VERSION text);
CREATE TABLE YULT_DVS_VSPAN_SESSION (DVS_ID int, VSPAN_SESSION_KEY text, NAME text, NORMAL_TRAFFIC_ALLOWED int,
                                     ENCAPSULATION_VLANID int);
CREATE TABLE YULT_DVS_VSPAN_PORTS (DVS_ID int, VSPAN_SESSION_KEY text, PORT_IDENTIFIER_TYPE text,
                                   PORT_IDENTIFIER_VALUE text, VLAN_ID int);
CREATE TABLE YULT_UPLINK_TEAMING (DVS_ID int, UPLINK_NAME text, DVPORT_KEY text, DVPORTGROUP_ID int);
CREATE TABLE YULT_DVPORTGROUP (ID int, DVS_ID int, DVPORTGROUP_NAME text, POLICY_IPFIX_OVERRIDE int,
                               UPLINK_PORTGROUP_FLG int, BACKING_TYPE text);
CREATE TABLE YULT_DVPORT_SETTING (DVPORTGROUP_ID int, DVS_ID int, IPFIX_ENABLED int, IPFIX_OBJECT_FLG int,
                                  VLAN_ID int, PVLAN_ID int);
CREATE TABLE YULT_DVPORT_VLAN (DVPORTGROUP_ID int, DVS_ID int, RUNTIMEINFO_FLG int, VLAN_ID_START int,
                               VLAN_ID_END int);
CREATE TABLE YULT_ENTITY (ID int PRIMARY KEY, NAME text, PARENT_ID int, TYPE_ID int);
)";

// Empty truncates exactly these. A table added to kSchema must be added here as well, or its rows
// would carry over into the next case.
constexpr const char* kTables[] = {"YULT_HOST", "YULT_PROFILE", "YULT_DVS", "YULT_DVS_VSPAN_SESSION",
                                   "YULT_DVS_VSPAN_PORTS", "YULT_UPLINK_TEAMING", "YULT_DVPORTGROUP",
                                   "YULT_DVPORT_SETTING", "YULT_DVPORT_VLAN", "YULT_ENTITY"};

// One finding of each sub-check.
constexpr const char* kEveryFinding = R"(
INSERT INTO YULT_HOST VALUES ('10.0.0.1', '6.7.0'), ('10.0.0.2', '7.0.3'), ('10.0.0.3', '7.0.2');
INSERT INTO YULT_PROFILE VALUES ('p1', '<hp><applyProfile><profileVersion>6.5.0</profileVersion></applyProfile></hp>', 0),
  ('p2', '<hp><applyProfile><profileVersion>7.0.3</profileVersion></applyProfile></hp>', 0),
  ('not a host profile', '<hp><applyProfile><profileVersion>1.0</profileVersion></applyProfile></hp>', 1);
INSERT INTO YULT_DVS VALUES (1, 'd1', '6.6.0'), (2, 'd2', '7.0');
INSERT INTO YULT_DVS_VSPAN_SESSION VALUES (1, 'k1', 's1', 0, 10), (1, 'k2', 's2', 0, NULL), (1, 'k3', 's3', 1, NULL);
INSERT INTO YULT_DVS_VSPAN_PORTS VALUES (1, 'k1', 'UplinkPortName', 'uplink1', NULL),
  (1, 'k1', 'UplinkPortName', 'uplink1', NULL), (1, 'k2', 'UplinkPortName', 'uplink1', NULL),
  (1, 'k3', 'UplinkPortName', 'uplink1', NULL);
INSERT INTO YULT_UPLINK_TEAMING VALUES (1, 'uplink1', '5', 7);
INSERT INTO YULT_DVPORTGROUP VALUES (7, 1, 'up1', 0, 1, 'standard'), (8, 1, 'pg1', 0, 0, 'standard'),
  (9, 1, 'pg2', 0, 0, 'standard');
INSERT INTO YULT_DVPORT_SETTING VALUES (7, 1, 1, 1, 10, NULL), (8, 1, 0, 1, 10, NULL), (9, 1, 0, 1, 20, NULL);
INSERT INTO YULT_ENTITY VALUES (100, 'c1', NULL, 3), (101, 'h1', 100, 1), (102, 'h2', 100, 1), (103, 'h3', 100, 1),
  (110, 'c2', NULL, 3), (111, 'h4', 110, 1), (112, 'h5', 110, 1),
  (120, 'dsc', NULL, 20), (121, 'ds1', 120, 18), (122, 'ds2', 120, 18);
)";

// The database "KRDB" of a PostgreSQL server of the suite's own, reached
// by the real psql as "postgres" over the server's socket. DISTINCT sorts
// there, so that rows come in a fixed order.
class KRDBTest : public testutil::RootedTest {
 protected:
  // Server, database and schema last for the whole suite, and just the rows are renewed per test.
  // A test that alters the schema must therefore change it back.
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir();
    fs::permissions(dir_->path(), fs::perms(0755));
    pg_ = new testpg::Server({.dataDir = *dir_ / "data", .socketDir = *dir_ / "sock", .listen = "", .netns = "",
                              .settings = {"enable_hashagg = off"}, .hba = {}});
    ASSERT_TRUE(pg_->Init());
    ASSERT_TRUE(pg_->Start());
    // Quoted, since PostgreSQL folds an unquoted name to lower case and the database would then be
    // krdb.
    ASSERT_TRUE(pg_->Exec("postgres", "CREATE DATABASE \"KRDB\""));
    ASSERT_TRUE(pg_->Exec("KRDB", kSchema));
  }
  static void TearDownTestSuite() {
    // The server goes first, because its data and socket directories lie inside dir_.
    delete pg_;
    delete dir_;
  }
  // psql learns its server from PGHOST and PGPORT, which libpq reads from the environment; a
  // PGHOST that starts with a slash is taken as a socket directory.
  void SetUp() override {
    RootedTest::SetUp();
    // A failed ASSERT in SetUpTestSuite merely leaves that function early, so the server may exist
    // without running. The test stops here in that case.
    ASSERT_TRUE(pg_ && pg_->Running());
    ::setenv("PGHOST", pg_->options().socketDir.c_str(), 1);
    ::setenv("PGPORT", "5432", 1);
    Empty();
    // Defaults for tests that write no files of their own. The rows of kEveryFinding are laid out
    // for them: three hosts in c1 exceed 2, two datastores in dsc exceed 1, and c2 with two hosts
    // passes.
    Limits("HOST_LIMIT: 2\nDATASTORE_LIMIT: 1\n");
    MinHost("7.0.3");
  }
  // The environment belongs to the process, so a value left set would send the psql of a later
  // test to this suite's server.
  void TearDown() override {
    ::unsetenv("PGHOST");
    ::unsetenv("PGPORT");
    RootedTest::TearDown();
  }
  void Empty() {
    std::string truncate = "TRUNCATE";
    // Builds a single statement, "TRUNCATE YULT_HOST, YULT_PROFILE, ...". The comparison is
    // between pointers: t is a copy of the array's own element, so it matches for the first one,
    // which gets a space where the others get a comma.
    for (const char* t : kTables) truncate += std::string(t == kTables[0] ? " " : ", ") + t;
    ASSERT_TRUE(pg_->Exec("KRDB", truncate));
  }
  void Limits(const std::string& yaml) { Put("/var/lib/tarvik-zelc/operator/current/yult_constants.yaml", yaml); }
  void MinHost(const std::string& v) {
    Put("/var/lib/tarvik-zelc/operator/current/min_supported_host_inventory.yaml", "MIN_HOST_VERSION: " + v + "\n");
  }
  // Going through GetPrechecks covers the registration too: if the catalogue had no such
  // validator, this would return null and Run would fail.
  std::shared_ptr<KRDBValidator> FromCatalogue() {
    for (const auto& p : GetPrechecks())
      if (auto v = std::dynamic_pointer_cast<KRDBValidator>(p)) return v;
    return nullptr;
  }
  // Checks what has to hold for an outcome in this suite: no Err, notifications present, no
  // warnings and no infos. EXPECT is used because ASSERT returns without a value, which a function
  // that returns an Outcome cannot do; hence also the explicit return when there is no validator.
  Outcome Run(const Context& c = Context::Background()) {
    auto v = FromCatalogue();
    EXPECT_TRUE(v);
    if (!v) return {};
    auto o = v->Validate(c, Params{});
    EXPECT_FALSE(o.Err);
    EXPECT_TRUE(o.Notifications);
    if (o.Notifications) {
      EXPECT_FALSE(o.Notifications->HasWarnings());
      EXPECT_TRUE(o.Notifications->Info.value_or(std::vector<Notification>{}).empty());
    }
    return o;
  }

  // Raw pointers owned by the suite: made in SetUpTestSuite, deleted in TearDownTestSuite.
  static inline testutil::TempDir* dir_ = nullptr;
  static inline testpg::Server* pg_ = nullptr;
  localization::testing::Localized loc{localization::testing::FourLocales()};
};

// How kEveryFinding leads to its errors: hosts at 6.7.0 and 7.0.2 lie below 7.0.3, while the one
// at 7.0.3 passes, as does profile p2. Sessions s1 and s2 disallow normal traffic and s3 allows
// it; the doubled port row of k1 still names s1 once. VLAN 10 of s1 meets pg1; up1 has the same
// VLAN but is an uplink port group, and pg2 is on VLAN 20.
TEST_F(KRDBTest, Findings) {
  struct Case {
    std::string name, sql;
    V errors;
    // A count must exceed its limit to be reported: c1 with three hosts fails at 2 and passes at
    // 3. Without HOST_LIMIT the limit is 0, so c2 with its two hosts is named as well.
    std::string limits = "HOST_LIMIT: 2\nDATASTORE_LIMIT: 1\n";
    // Applies to hosts and host profiles. Switches are measured against 7.0.0 while this is 7.0.3,
    // so switch d2 at 7.0 passes although a host at that version would not.
    std::string minHost = "7.0.3";
  } cases[] = {
      {"empty tables", "", {}},
      {"every sub-check",
       kEveryFinding,
       {"invalid_host_version.error | 10.0.0.1, 10.0.0.3 | 7.0.3", "invalid_host_profile_version.error | p1 | 7.0.3",
        "invalid_dvs_version.error | d1 | 7.0.0", "vspan_disallows_traffic.error | s1 on DVS d1, s2 on DVS d1",
        "uplink_ipfix.error | up1", "over_the_limit_hosts.error | c1 | 2", "over_the_limit_datastores.error | dsc | 1",
        "port_mirror_dvpg_vlan_conflict.error | DVS: d1, Session: s1, DVPG: pg1, VLAN: 10"}},
      {"clusters at the limits pass", kEveryFinding,
       {"invalid_host_version.error | 10.0.0.1, 10.0.0.3 | 7.0.3", "invalid_host_profile_version.error | p1 | 7.0.3",
        "invalid_dvs_version.error | d1 | 7.0.0", "vspan_disallows_traffic.error | s1 on DVS d1, s2 on DVS d1",
        "uplink_ipfix.error | up1", "port_mirror_dvpg_vlan_conflict.error | DVS: d1, Session: s1, DVPG: pg1, VLAN: 10"},
       "HOST_LIMIT: 3\nDATASTORE_LIMIT: 2\n"},
      {"no HOST_LIMIT: every cluster with a host", kEveryFinding,
       {"invalid_host_version.error | 10.0.0.1, 10.0.0.3 | 7.0.3", "invalid_host_profile_version.error | p1 | 7.0.3",
        "invalid_dvs_version.error | d1 | 7.0.0", "vspan_disallows_traffic.error | s1 on DVS d1, s2 on DVS d1",
        "uplink_ipfix.error | up1", "over_the_limit_hosts.error | c1, c2 | 0",
        "port_mirror_dvpg_vlan_conflict.error | DVS: d1, Session: s1, DVPG: pg1, VLAN: 10"},
       "DATASTORE_LIMIT: 2\nOTHER: x\n"},
      {"a row that stops the check keeps the hosts found before it",
       "INSERT INTO YULT_HOST VALUES ('A', '6.0.0'), ('B', NULL), ('C', '6.0.0')",
       {"invalid_version_format | Nodri host | B", "invalid_host_version.error | A | 7.0.3"}},
      {"7.0 equals 7.0.0, which is above 7.0.0-beta; 7 prints 7.0.0",
       "INSERT INTO YULT_HOST VALUES ('h70', '7.0'), ('hbeta', '7.0.0-beta'), ('h700', 'v7.0.0'), ('h8', '8')",
       {"invalid_host_version.error | hbeta | 7.0.0"}, "HOST_LIMIT: 2\n", "7"},
      {"a profile that is no XML",
       "INSERT INTO YULT_PROFILE VALUES ('p0', '<hp><applyProfile>', 0), ('p1', '<hp/>', 0)",
       {"failed_parsing_db_query_result", "invalid_version_format | host profile | "}},
      {"a conflict per VLAN range and private VLAN, sorted by switch and VLAN",
       "INSERT INTO YULT_DVS VALUES (1, 'd1', '7.0.0'), (2, 'd0', '8.0.0');"
       "INSERT INTO YULT_DVS_VSPAN_SESSION VALUES (1, 'k1', 's1', 1, NULL), (2, 'k9', 's9', 1, 30);"
       "INSERT INTO YULT_DVS_VSPAN_PORTS VALUES (1, 'k1', 'x', 'y', 15);"
       "INSERT INTO YULT_DVPORTGROUP VALUES (8, 1, 'pg1', 0, NULL, 'standard'), (9, 2, 'pg9', 0, 0, 'standard'),"
       "  (10, 2, 'nsx', 0, 0, 'nsx');"
       "INSERT INTO YULT_DVPORT_VLAN VALUES (8, 1, 0, 10, 20), (8, 1, 1, 10, 20);"
       "INSERT INTO YULT_DVPORT_SETTING VALUES (9, 2, 0, 1, NULL, 30), (10, 2, 0, 1, 30, NULL);",
       {"port_mirror_dvpg_vlan_conflict.error | DVS: d0, Session: s9, DVPG: pg9, VLAN: 30; "
        "DVS: d1, Session: s1, DVPG: pg1, VLAN: 15"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows of the case before are still in the shared tables, so they go first; both files
    // must be in place before Run.
    Empty();
    Limits(c.limits);
    MinHost(c.minHost);
    // The case without rows sends no statement. An insert that fails ends the whole test, the
    // remaining cases included.
    if (!c.sql.empty()) { ASSERT_TRUE(pg_->Exec("KRDB", c.sql)); }
    // The lists are compared whole, so the order of the sub-checks counts as much as their texts.
    EXPECT_EQ(Errors(Run()), c.errors);
  }
}

// The version error and the returned parse error; the switch found below
// the minimum before the bad row is reported too.
TEST_F(KRDBTest, ABadSwitchVersionIsTwoErrors) {
  // Switch d9 at version 5 is below the minimum just like d0, yet the errors do not name it: the
  // check stops at dbad, whose version does not parse. By then d0 had been collected, and it is
  // still reported.
  ASSERT_TRUE(pg_->Exec("KRDB", "INSERT INTO YULT_DVS VALUES (1, 'd0', '5.0.0'), (2, 'dbad', 'seven'), (3, 'd9', '5')"));
  auto errors = Errors(Run());
  ASSERT_EQ(errors.size(), 3u) << ::testing::PrintToString(errors);
  EXPECT_EQ(errors[0], "invalid_version_format | DVS | dbad");
  EXPECT_EQ(errors[1], "invalid_dvs_version.error | d0 | 7.0.0");
  // The returned parse error, as an error without messages of its own.
  EXPECT_EQ(errors[2], "com.tarvik.korvane.zelc.undetected.product.general.error");
}

// A query that fails costs its own sub-check only.
TEST_F(KRDBTest, ABrokenQueryBesideTheOtherSeven) {
  ASSERT_TRUE(pg_->Exec("KRDB", kEveryFinding));
  // Makes the profile query alone fail. Its error then stands in second place, where the profile
  // finding would be.
  ASSERT_TRUE(pg_->Exec("KRDB", "ALTER TABLE YULT_PROFILE RENAME TO YULT_PROFILE_GONE"));
  auto errors = Errors(Run());
  // Restored at once, since the tables are shared: the next SetUp truncates YULT_PROFILE by name
  // and would fail without it.
  ASSERT_TRUE(pg_->Exec("KRDB", "ALTER TABLE YULT_PROFILE_GONE RENAME TO YULT_PROFILE"));
  EXPECT_EQ(errors, (V{"invalid_host_version.error | 10.0.0.1, 10.0.0.3 | 7.0.3", "database_query_failed",
                       "invalid_dvs_version.error | d1 | 7.0.0",
                       "vspan_disallows_traffic.error | s1 on DVS d1, s2 on DVS d1", "uplink_ipfix.error | up1",
                       "over_the_limit_hosts.error | c1 | 2", "over_the_limit_datastores.error | dsc | 1",
                       "port_mirror_dvpg_vlan_conflict.error | DVS: d1, Session: s1, DVPG: pg1, VLAN: 10"}));
}

// The queries cannot write, whoever the user.
TEST_F(KRDBTest, QueriesRunReadOnly) {
  KRDBValidator v;
  auto rows = v.executeSQLQuery(Context::Background(), "SELECT count(*) FROM YULT_HOST");
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ(*rows, KRDBValidator::Rows{{"0"}});
  // A data-modifying WITH writes from within a statement that ends as a SELECT. The user postgres
  // is a superuser, so table rights would not refuse it.
  auto write = v.executeSQLQuery(Context::Background(),
                                 "WITH x AS (INSERT INTO YULT_HOST VALUES ('1', '1') RETURNING 1) SELECT * FROM x");
  EXPECT_FALSE(write);
  // Counted through the suite's own server object, to show that nothing was stored, beyond the
  // call having failed.
  EXPECT_EQ(pg_->Query("KRDB", "SELECT count(*) FROM YULT_HOST"), "0");
}

// What the server says on standard error beside a result is no row.
TEST_F(KRDBTest, OnlyStandardOutputIsParsed) {
  // The warning has two commas in it. Mixed into the result, it would read as a row of three
  // fields beside the two columns of the SELECT.
  ASSERT_TRUE(pg_->Exec("KRDB",
                        "CREATE OR REPLACE FUNCTION noisy() RETURNS int AS $$ BEGIN RAISE WARNING 'careful, a, b'; "
                        "RETURN 1; END $$ LANGUAGE plpgsql"));
  KRDBValidator v;
  auto rows = v.executeSQLQuery(Context::Background(), "SELECT noisy(), 'a'");
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ(*rows, (KRDBValidator::Rows{{"1", "a"}}));
}

// The tables are empty here, so the single error of a case comes from its missing file. One error
// names the bare file name, the other the full path as Real gives it.
TEST_F(KRDBTest, InputFilesMissing) {
  struct Case {
    std::string name;
    bool constants, minimum;
    V errors;
  } cases[] = {
      {"no minimum host version", true, false,
       {"failed_to_parse_min_host_version.error | min_supported_host_inventory.yaml"}},
      {"no constants", false, true,
       {"failed_to_parse_hard_limits.error | " + Real("/var/lib/tarvik-zelc/operator/current/yult_constants.yaml")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.constants) fs::remove(Real("/var/lib/tarvik-zelc/operator/current/yult_constants.yaml"));
    if (!c.minimum) fs::remove(Real("/var/lib/tarvik-zelc/operator/current/min_supported_host_inventory.yaml"));
    EXPECT_EQ(Errors(Run()), c.errors);
    // Both files are put back, because the next case removes one and expects the other to be
    // there.
    Limits("HOST_LIMIT: 2\n");
    MinHost("7.0.3");
  }
  // An empty file, a limit that is no number and a list in place of a map are refused. A map that
  // lacks HOST_LIMIT or holds an unknown key with text is accepted, as a case of Findings shows.
  for (const std::string bad : {"", "HOST_LIMIT: many\n", "[1, 2]\n"}) {
    SCOPED_TRACE(bad);
    Limits(bad);
    auto errors = Errors(Run());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], ::testing::StartsWith("failed_to_parse_hard_limits.error"));
  }
}

// Blank lines are no rows, whereas a line of two quotes is a row with one empty field. The last
// line needs no newline, a carriage return before the newline is dropped, spaces around a field
// are kept, and a doubled quote inside quotes stands for one. Rows of unequal width, a quote
// inside a bare field, text after a closing quote and a quote left open fail the whole parse, good
// lines before them included.
TEST(QueryResult, CommaSeparatedValues) {
  using Rows = KRDBValidator::Rows;
  struct Case {
    std::string text;
    std::optional<Rows> rows;  // none: the parse fails
  } cases[] = {
      {"", Rows{}},
      {"a,b\n", Rows{{"a", "b"}}},
      {"a,b", Rows{{"a", "b"}}},
      {"\n\na,\n\n,b\n", Rows{{"a", ""}, {"", "b"}}},
      {"\"x, y\",\"say \"\"hi\"\"\"\n", Rows{{"x, y", "say \"hi\""}}},
      {"\"two\nlines\",z\r\n", Rows{{"two\nlines", "z"}}},
      {" lead, space\n", Rows{{" lead", " space"}}},
      {"\"\"\n", Rows{{""}}},
      {"a,b\nc\n", std::nullopt},
      {"a\"b\n", std::nullopt},
      {"\"open\n", std::nullopt},
      {"\"a\"b\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = KRDBValidator::parseQueryResult(Context::Background(), c.text);
    // Has to be fatal, because the comparison below dereferences r, which has no rows after a
    // failed parse.
    ASSERT_EQ(r.has_value(), c.rows.has_value());
    if (c.rows) { EXPECT_EQ(*r, *c.rows); }
  }
}

// A query bound to the request: cancelling it kills psql and ends the
// sub-checks with the request's error; a query past its own time-out is a
// failed query. The stand-in signals its start through a FIFO.
class BoundQueryTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    // No file with the minimum host version is written, as Validator sets getMinHostVersion
    // itself.
    Put("/var/lib/tarvik-zelc/operator/current/yult_constants.yaml", "HOST_LIMIT: 2\n");
    fifo_ = bin_ / "started";
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    psql_ = bin_ / "psql";
    // Opening a FIFO for writing waits for a reader, so the echo lasts until AwaitStart opens the
    // other end. exec puts sleep in the place of the shell, so killing the one process started
    // leaves no sleeper behind.
    testutil::WriteFile(psql_, "#!/bin/sh\necho started > '" + fifo_ + "'\nexec sleep 600\n");
    fs::permissions(psql_, fs::perms::owner_all);
  }
  KRDBValidator Validator() {
    KRDBValidator v;
    v.psql = psql_;
    v.getMinHostVersion = [](const Context&) { return util::appliance::ParseVersion("7.0.3"); };
    return v;
  }
  // Reads one start signal; blocks until the stand-in has run.
  void AwaitStart() {
    // Opening for reading waits for the writer in turn, which makes the FIFO a meeting point: past
    // it, the script is known to be running.
    std::ifstream in(fifo_);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "started");
  }
  localization::testing::Localized loc{localization::testing::FourLocales()};
  testutil::TempDir bin_;
  std::string fifo_, psql_;
};

TEST_F(BoundQueryTest, CancelledRequestStopsTheQueries) {
  auto v = Validator();
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Validate occupies this thread until the queries end, so the cancel has to come from another.
  // It follows the start signal, which shows that a running psql was interrupted and not one yet
  // to be started.
  std::thread canceller([&] {
    AwaitStart();
    cancel();
  });
  Outcome o = v.Validate(ctx, Params{});
  // Joined ahead of the ASSERT below, since leaving the test with a joinable thread would call
  // std::terminate.
  canceller.join();
  EXPECT_FALSE(o.Err);
  ASSERT_TRUE(o.Notifications);
  // Eight request errors, no query reported as failed.
  auto errors = o.Notifications->Errors.value_or(std::vector<Notification>{});
  EXPECT_EQ(errors.size(), 8u);
  for (const auto& e : errors) EXPECT_NE(e.Id, K + "database_query_failed");
}

TEST_F(BoundQueryTest, AQueryPastItsTimeOutFails) {
  auto v = Validator();
  v.psql = bin_ / "hanging-psql";
  testutil::WriteFile(v.psql, "#!/bin/sh\nexec sleep 600\n");
  fs::permissions(v.psql, fs::perms::owner_all);
  // The script would sleep for 600 seconds, so a query that ends soon was ended by this time-out.
  v.queryTimeout = std::chrono::milliseconds(100);
  Outcome o = v.Validate(Context::Background(), Params{});
  // Parentheses, not braces: eight copies of one string, an error per sub-check.
  EXPECT_EQ(Errors(o), V(8, "database_query_failed"));
}

// psql reads no start-up file (-X, before anything else), and a query
// whose output passes the bound is a failed query, not a growing buffer.
TEST_F(BoundQueryTest, NoStartUpFileAndABoundedOutput) {
  auto v = Validator();
  v.psql = bin_ / "chatty-psql";
  const std::string args = bin_ / "args";
  // A run appends its first argument to the file and then writes 4097 bytes, one more than the
  // bound of 4096 set below and so the least that passes it.
  testutil::WriteFile(v.psql, "#!/bin/sh\necho \"$1\" >> '" + args + "'\nhead -c 4097 /dev/zero\n");
  fs::permissions(v.psql, fs::perms::owner_all);
  v.maxQueryOutput = 4096;
  Outcome o = v.Validate(Context::Background(), Params{});
  EXPECT_EQ(Errors(o), V(8, "database_query_failed"));
  std::ifstream in(args);
  std::string first;
  int n = 0;
  while (std::getline(in, first)) {
    EXPECT_EQ(first, "-X");
    // A line stands for one start of psql, so a total of eight also shows that no failed query was
    // tried again.
    ++n;
  }
  EXPECT_EQ(n, 8);
}

// A failed query is logged with psql's own words after the error, when it
// wrote any.
TEST_F(BoundQueryTest, AFailedQueryIsLoggedWithWhatPsqlSaid) {
  // A script and the log line it must lead to. Words on standard error follow the exit status
  // after a colon; when there are none, or just a newline, the line ends at the status.
  struct Case {
    const char* script;
    const char* line;
  } cases[] = {
      {"#!/bin/sh\nexit 3\n", "Querying database failed with error: exit status 3"},
      {"#!/bin/sh\necho 'ERROR:  relation \"yult_host\" does not exist' >&2\nexit 1\n",
       "Querying database failed with error: exit status 1: ERROR:  relation \"yult_host\" does not exist"},
      {"#!/bin/sh\necho >&2\nexit 2\n", "Querying database failed with error: exit status 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto v = Validator();
    v.psql = bin_ / "failing-psql";
    testutil::WriteFile(v.psql, c.script);
    fs::permissions(v.psql, fs::perms::owner_all);
    // Made anew per case, so that the one line counted below belongs to this case's query.
    fakes::LogCapture log;
    EXPECT_FALSE(v.executeSQLQuery(Context::Background(), "SELECT 1"));
    auto lines = log.Containing("Querying database failed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, pkg::logger::Level::Error);
    EXPECT_EQ(lines[0].msg, c.line);
  }
}

}  // namespace
}  // namespace zelc::component::upgradeprecheck::config
