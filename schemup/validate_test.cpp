/*
 * Runs the pre-upgrade validation and pins the text it prints, its status and the warnings file.
 * The PostgreSQL tests fill inventory tables in a test database, then either call RunDBValidate
 * in-process with the schema stage ignored or run the whole tool in a work folder that holds the
 * release scripts. The SQL Server and Oracle branches run against a scripted fake, which answers
 * by statement fragment and records what was executed. Scripts have to be written before the run,
 * as they are opened relative to the current folder.
 */
#include "schemup/validate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "schemup/base64.h"
#include "schemup/options.h"
#include "schemup/testdata/helpers.h"

namespace schemup {
namespace {

using testing::Captured;
using testing::FakeConnection;
using testing::FakeDb;
using testing::FakeResult;
using testing::RunTool;
using testing::ToolRun;
using zelc::testutil::ReadFile;
using zelc::testutil::WriteFile;

// The names are unquoted, so PostgreSQL folds them to lower case and the upper-case names in the
// checks' SQL reach the same tables. Without keys or NOT NULL a test can insert duplicate names,
// NULL versions and parents that don't exist. yult_version starts empty: a test that needs the
// schema stage to pass has to insert a row.
constexpr char kInventory[] = R"(
CREATE TABLE yult_version (ver_id int);
CREATE TABLE yult_entity (id int, name text, type_id int, parent_id int);
CREATE TABLE yult_dvs (id int, name text, product_vendor text, product_forwarding_class text,
                       product_version text, lacp_api_version text);
CREATE TABLE yult_dvs_vspan_session (dvs_id int, vspan_session_key text, name text,
                                     normal_traffic_allowed int, encapsulation_vlanid int);
CREATE TABLE yult_dvs_vspan_ports (dvs_id int, vspan_session_key text, port_identifier_type text,
                                   port_identifier_value text, vlan_id int);
CREATE TABLE yult_uplink_teaming (dvs_id int, uplink_name text, dvport_key text, dvportgroup_id int);
CREATE TABLE yult_dvportgroup (id int, dvs_id int, dvportgroup_name text, uplink_portgroup_flg int,
                               backing_type text, policy_ipfix_override int);
CREATE TABLE yult_dvport_setting (dvportgroup_id int, dvs_id int, vlan_id int, pvlan_id int,
                                  ipfix_enabled int, ipfix_object_flg int);
CREATE TABLE yult_dvport_vlan (dvportgroup_id int, dvs_id int, runtimeinfo_flg int,
                               vlan_id_start int, vlan_id_end int);
CREATE TABLE yult_dvs_ipfix (dvs_id int, idle_flow_timeout int);
CREATE TABLE yult_profile (profile_name text, config_info text, type_code int);
CREATE TABLE yult_host (product_version text, ip_address text);
CREATE TABLE yult_vm_config_info (name text, files_vm_path_name text, fault_tolerance_type text);
)";

std::string Profile(const std::string& version) {
  return "<config><profileVersion>" + version + "</profileVersion></config>";
}

class SchemupValidate : public testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    ASSERT_TRUE(db_.Exec(kInventory));
    work_ = dir_ / "work";
    std::filesystem::create_directories(work_);
  }
  // The inventory checks alone, in-process.
  std::string Checks(int base = 663) {
    auto conn = Connect();
    Captured cap;
    // With ignore_schema true no script or yult_version row is needed, and base only affects which
    // checks apply: legacy-ft-vms appears for 662 but not for the default 663.
    EXPECT_TRUE(RunDBValidate(*conn, kDbPostgres, base, true, false, false, ""));
    return cap.err.str();
  }
  ToolRun Validate(std::vector<std::string> extra) {
    // The base version (-b) is left to the caller, since it picks the script folder and which
    // schema script is valid.
    std::vector<std::string> args = {"-t", "postgresql", "-y", "-d", Base64Encode(testing::kTestDsn), "-u",
                                     Base64Encode("postgres"), "-v", "out.txt"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunTool(args, work_);
  }
  void Scripts(const std::string& folder, const std::string& schema, const std::string& validation) {
    // The findings are read from this table and it is dropped afterwards, so the schema script has
    // to create it. A line holding only / ends a block. The schema script's name is a parameter
    // because it can carry a version, as in validate_schema_700_PostgreSQL.sql; the validation
    // script's name is fixed.
    WriteFile(work_ + "/" + folder + "/postgresql/" + schema,
              "CREATE TABLE YULT_PREUPGRADE_VERIFICATION (INCONSISTENCIE varchar(2500))\n/\n");
    WriteFile(work_ + "/" + folder + "/postgresql/validate_PostgreSQL.sql", validation);
  }
  std::string work_;
};

TEST_F(SchemupValidate, CleanInventoryHasNoFindings) {
  // 8.0.0 sits exactly on the minimum and must pass. 10.0.0 would fail if versions were compared
  // as text, because '1' sorts before '8'.
  ASSERT_TRUE(db_.Exec("INSERT INTO yult_host VALUES ('8.0.0', '10.0.0.1'), ('10.0.0', '10.0.0.2');"
                       "INSERT INTO yult_profile VALUES ('p', '" + Profile("8.0.1") + "', 0);"
                       "INSERT INTO yult_dvs VALUES (1, 'sw', 'Tarvik', 'cswitch', '7.0.0', 'multipleLag');"));
  EXPECT_EQ(Checks(), "");
}

TEST_F(SchemupValidate, InventoryFindings) {
  // The 97 children of big-cluster are one more than the 96 allowed. Switch 2 is the good partner
  // of switch 1: its multipleLag, idle timeout of 15 and vendor spelling with Inc. are all
  // accepted. The vspan rows form a chain from session k1 through port uplink1 to its teaming row,
  // and the session's VLAN 42 is also that of pg-a. The name sw2 belongs to a switch, an uplink
  // port group and two entities under one parent.
  ASSERT_TRUE(db_.Exec(R"(
    INSERT INTO yult_entity VALUES (1, 'big-cluster', 3, 0), (2, 'pod', 20, 0);
    INSERT INTO yult_entity SELECT 100 + g, 'h' || g, 1, 1 FROM generate_series(1, 97) g;
    INSERT INTO yult_entity SELECT 300 + g, 'd' || g, 18, 2 FROM generate_series(1, 65) g;
    INSERT INTO yult_dvs VALUES (1, 'sw1', 'Tarvik', 'cswitch', '7.0.0', 'singleLag'),
                                (2, 'sw2', 'Tarvik, Inc.', 'etherswitch', '7.0.0', 'multipleLag');
    INSERT INTO yult_dvs_vspan_session VALUES (1, 'k1', 'sess1', 0, 42);
    INSERT INTO yult_dvs_vspan_ports VALUES (1, 'k1', 'UplinkPortName', 'uplink1', NULL);
    INSERT INTO yult_uplink_teaming VALUES (1, 'uplink1', 'port7', 5);
    INSERT INTO yult_dvportgroup VALUES (10, 1, 'pg-a', 0, 'standard', 0), (11, 1, 'sw2', 1, 'standard', 1);
    INSERT INTO yult_dvport_setting VALUES (10, 1, 42, NULL, 0, 1), (11, 1, 0, NULL, 1, 1);
    INSERT INTO yult_dvs_ipfix VALUES (1, 30), (2, 15);
    INSERT INTO yult_entity VALUES (500, 'sw2', 5, 9), (501, 'sw2', 5, 9);
    INSERT INTO yult_profile VALUES ('new', '<profileVersion>10.0.0</profileVersion>', 0),
                                    ('old', '<profileVersion>6.7.0</profileVersion>', 0),
                                    ('old', '<profileVersion>6.5.0</profileVersion>', 0),
                                    ('bare', '<config/>', 0),
                                    ('other', '<profileVersion>1.0.0</profileVersion>', 1);
    INSERT INTO yult_host VALUES ('7.0.3', '10.1.1.1'), ('8.0.0', '10.1.1.2'), ('8.0.1', '10.1.1.3'),
                                 ('10.0.0', '10.1.1.4'), ('', '10.1.1.5'), (NULL, '10.1.1.6');
    INSERT INTO yult_vm_config_info VALUES ('ftvm', '[ds] ftvm/ftvm.vmx', 'recordReplay');
  )"));
  const std::string err = Checks();
  // Each entry is searched for on its own, so the order of the checks is free, but lines inside
  // one entry must be adjacent. The profile count is 3 with two lines, because old has two low
  // versions and is listed once, with the lower 6.5.0. The row with type_code 1 isn't counted
  // despite its 1.0.0. For hosts, 7.0.3, the empty version and NULL make 3.
  const char* want[] = {
      "ERROR: wrong-cluster-count\nbig-cluster\n",
      "ERROR: wrong-storagepod-count\npod\n",
      "ERROR: invalid-vspan-teaming\n{DVSwitch: sw1, Session: sess1, Uplink: uplink1}\n",
      "ERROR: invalid-vspan-vlan\n{DVSwitch: sw1, Session: sess1, DVPG: pg-a, VLAN: 42}\n",
      "ERROR: invalid-lacpApi-version\n{DVSwitch: sw1, LacpApiVersion: singleLag}\n",
      "ERROR: Has-NonDefault-IdleFlowTimeout\n[DVSwitch: sw1, idleFlowTimeout: 30]\n",
      "ERROR: invalid-uplink-ipfix\n{DVPG: sw2}\n",
      // Compared by numbers: 10.0.0 is not below 8.0.0.
      "ERROR: invalid-hostprofile-version -> 3\n{HostProfile: bare, Version: }\n{HostProfile: old, Version: 6.5.0}\n"
      "ERROR: invalid-hostprofile-version-count -> 3\n",
      "ERROR: duplicate-names: \nsw2\n",
      "WARNING: nodr-version -> 7.0.3 host IP: 10.1.1.1\nWARNING: nodr-version ->  host IP: 10.1.1.5\n"
      "WARNING: nodr-version ->  host IP: 10.1.1.6\nERROR: wrong-host-version-count -> 3\n",
  };
  for (const char* w : want) EXPECT_NE(err.find(w), std::string::npos) << w << "\n--- in ---\n" << err;
  EXPECT_EQ(err.find("invalid-dvs"), std::string::npos);
  EXPECT_EQ(err.find("legacy-ft-vms"), std::string::npos);  // only for bases up to 662
  EXPECT_NE(Checks(662).find("ERROR: legacy-ft-vms: \nftvm:[ds] ftvm/ftvm.vmx\n"), std::string::npos);
}

TEST_F(SchemupValidate, SwitchVendorBeforeVersion) {
  ASSERT_TRUE(db_.Exec("INSERT INTO yult_dvs VALUES (1, 'foreign', 'Other Corp', 'cswitch', '7.0.0', ''),"
                       "(2, 'oldsw', 'Tarvik', 'cswitch', '5.5.0', '')"));
  // A vendor finding keeps the version check from reporting. oldsw is in the table from the start,
  // yet its 5.5.0 is named only once the foreign switch is gone.
  std::string err = Checks();
  EXPECT_NE(err.find("ERROR: invalid-dvs-vendor\n{DVSwitch: foreign, Vendor: Other Corp}\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("invalid-dvs-version"), std::string::npos);
  ASSERT_TRUE(db_.Exec("DELETE FROM yult_dvs WHERE id = 1"));
  EXPECT_NE(Checks().find("ERROR: invalid-dvs-version\n{DVSwitch: oldsw, Version: 5.5.0}\n"), std::string::npos);
}

TEST_F(SchemupValidate, CheckErrorsAreReportedAndTheRestGoesOn) {
  // The dropped tables make the cluster and host version queries fail, while the singleLag row
  // gives a check on another table something to find. The failures are printed, not returned, so
  // the status stays good.
  ASSERT_TRUE(db_.Exec("DROP TABLE yult_host; DROP TABLE yult_entity;"
                       "INSERT INTO yult_dvs VALUES (1, 'sw1', 'Tarvik', 'cswitch', '7.0.0', 'singleLag')"));
  auto conn = Connect();
  Captured cap;
  ASSERT_TRUE(RunDBValidate(*conn, kDbPostgres, 663, true, false, false, ""));
  const std::string err = cap.err.str();
  // The whole statement is pinned, with its limit of 96, so a change to the query has to be made
  // here too. The host version check words its error differently, hence the second pattern.
  EXPECT_NE(err.find("Error executing 'SELECT MIN(e1.NAME) AS CL FROM YULT_ENTITY e1 JOIN YULT_ENTITY e2 ON "
                     "e1.ID = e2.PARENT_ID WHERE e1.TYPE_ID = 3 AND e2.TYPE_ID = 1 GROUP BY e2.PARENT_ID HAVING "
                     "COUNT(0) > 96'. Reason: Statement failure(rc=-1).\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Error executing statement 'SELECT PRODUCT_VERSION, IP_ADDRESS FROM YULT_HOST', reason: "),
            std::string::npos);
  EXPECT_NE(err.find("ERROR: invalid-lacpApi-version"), std::string::npos);
  EXPECT_NE(cap.out.str().find("Validating NODR hosts versions...\n"), std::string::npos);
  EXPECT_NE(cap.out.str().find("failed.\n"), std::string::npos);
}

TEST_F(SchemupValidate, WarningsFileFromValidationScripts) {
  ASSERT_TRUE(db_.Exec("INSERT INTO yult_version VALUES (650);"
                       "INSERT INTO yult_host VALUES ('7.0.3', '10.2.0.1'), ('8.0.0', '10.2.0.2'), ('8.0.1', '10.2.0.3')"));
  Scripts("Upgrade-v2017-to-v2018", "validate_schema_PostgreSQL.sql",
          "INSERT INTO YULT_PREUPGRADE_VERIFICATION VALUES ('table YULT_X misses column A')\n/\n"
          "INSERT INTO YULT_PREUPGRADE_VERIFICATION SELECT 'host ' || ip_address FROM yult_host\n"
          "WHERE product_version = '7.0.3'\n");
  // Source schema 650 is below base 670, which selects the schema script without a version in its
  // name. Equal versions, as in the 700 and 800 cases, select the one that carries the number.
  ToolRun r = Validate({"-b", "670"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Each row of the verification table becomes one line. These findings go to the file and not to
  // the error output, which is compared exactly below and holds just the host check's lines.
  EXPECT_EQ(ReadFile(work_ + "/out.txt"), "table YULT_X misses column A\nhost 10.2.0.1\n");
  EXPECT_EQ(r.err, "WARNING: nodr-version -> 7.0.3 host IP: 10.2.0.1\nERROR: wrong-host-version-count -> 1\n");
  EXPECT_NE(r.out.find("Run KRDB schema validation\nSource schema version is: 650\n"
                       "validate schema script used for major upgrade is: validate_schema_PostgreSQL.sql\n"
                       "schemaScript: validate_schema_PostgreSQL.sql\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Validating NODR hosts versions...\n"), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("Validation completed.\nExiting. Status=0\n")) << r.out;
  // If the table stayed behind, the schema script's CREATE TABLE would fail on the next run.
  // pg_tables holds the folded, lower-case name.
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM pg_tables WHERE tablename = 'yult_preupgrade_verification'"), "0");
}

TEST_F(SchemupValidate, SchemaStageCases) {
  // The first case fails because source 660 is above base 650. In the second the source is above
  // the base too, but 610 has no script folder and that error is the one returned. With -i the
  // same pair passes, as the stage is skipped. The fourth has no version row to read. The last
  // gets as far as opening the schema script, which this test doesn't write.
  struct Case {
    std::string version;  // source schema version ("" = no row)
    std::vector<std::string> args;
    int status;
    std::string err_part;
    bool checks_ran;
  } cases[] = {
      {"660", {"-b", "650"}, 1, "ERROR: RunDBValidate() Invalid validate schema script.\n", false},
      {"650", {"-b", "610"}, 1, "ERROR: GetScriptFolder() Invalid base version.\n", false},
      {"650", {"-b", "610", "-i"}, 0, "", true},
      {"", {"-b", "650"}, 1, "ERROR: Cannot get the result data as Int32 at position 1 (rc=-1).", false},
      {"700", {"-b", "700"}, 1,
       "ERROR: Cannot open block command script file './Upgrade-v2017-to-v2018/postgresql/"
       "validate_schema_700_PostgreSQL.sql'.\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + " " + ::testing::PrintToString(c.args));
    // Rows outlive a turn of the loop, so the version of the previous case has to go first.
    ASSERT_TRUE(db_.Exec("TRUNCATE yult_version"));
    if (!c.version.empty()) {
      ASSERT_TRUE(db_.Exec("INSERT INTO yult_version VALUES (" + c.version + ")"));
    }
    ToolRun r = Validate(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Validating NODR hosts versions...") != std::string::npos, c.checks_ran) << r.out;
    // No case gets as far as reading findings, so the warnings file must not appear, not even
    // empty.
    EXPECT_FALSE(std::filesystem::exists(work_ + "/out.txt"));
  }
}

TEST_F(SchemupValidate, MissingVerificationTableEndsWithDropError) {
  ASSERT_TRUE(db_.Exec("INSERT INTO yult_version VALUES (800)"));
  // The first block succeeds but creates the wrong table, and the second is broken. Whatever later
  // touches YULT_PREUPGRADE_VERIFICATION therefore fails.
  WriteFile(work_ + "/Upgrade-v2017-to-v2018/postgresql/validate_schema_800_PostgreSQL.sql",
            "CREATE TABLE wrong_name (x int)\n/\nSELECT broken FROM\n/\n");
  WriteFile(work_ + "/Upgrade-v2017-to-v2018/postgresql/validate_PostgreSQL.sql", "SELECT 1\n");
  ToolRun r = Validate({"-b", "800", "-e"});
  EXPECT_EQ(r.status, 1);
  // The failing validation statement is reported and the stage goes on.
  EXPECT_NE(r.err.find("Error while executing ./Upgrade-v2017-to-v2018/postgresql/validate_schema_800_PostgreSQL.sql"
                       ", reason: Statement failure"),
            std::string::npos)
      << r.err;
  // Failing to read the findings is reported without stopping the stage. The DROP that follows
  // fails as well, and its error is the one behind status 1.
  EXPECT_NE(r.err.find("Error storing 'SELECT INCONSISTENCIE FROM YULT_PREUPGRADE_VERIFICATION' into file. Reason: "
                       "Statement failure(rc=-1)."),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("ERROR: Statement failure(rc=-1).\nDROP TABLE YULT_PREUPGRADE_VERIFICATION\n"),
            std::string::npos);
  // PostgreSQL has no permission script: nothing is read or sent for it.
  EXPECT_EQ(r.out.find("** ./"), std::string::npos);
  EXPECT_EQ(r.err.find("insufficient-permissions"), std::string::npos);
  EXPECT_EQ(ReadFile(work_ + "/out.txt"), "");
  EXPECT_TRUE(r.out.ends_with("Exiting. Status=1\n"));
}

TEST(SchemupVersions, ParseAndCompare) {
  // The result is padded to three numbers and longer versions keep their extra ones. Parsing stops
  // at the first part that isn't a number: 8.x.1 gives 8, 0, 0, and the 1 is lost, not moved up.
  EXPECT_EQ(ParseVersion("7.0.3"), (std::vector<int>{7, 0, 3}));
  EXPECT_EQ(ParseVersion("10.0."), (std::vector<int>{10, 0, 0}));
  EXPECT_EQ(ParseVersion(""), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(ParseVersion(" 8.1.2.4 build"), (std::vector<int>{8, 1, 2, 4}));
  EXPECT_EQ(ParseVersion("8.x.1"), (std::vector<int>{8, 0, 0}));
  struct Case {
    const char *a, *b;
    bool at_least;
  } cases[] = {
      {"10.0.0", "8.0.0", true}, {"8.0.0", "8.0.0", true},  {"8.0", "8.0.0", true},   {"8.0.0.1", "8.0.0", true},
      {"7.0.3", "8.0.0", false}, {"", "8.0.0", false},      {"8.0.0", "8.0.0.1", false}, {"7.10.0", "7.9.9", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsVersionAtLeast(c.a, c.b), c.at_least) << c.a << " vs " << c.b;
}

// SQL Server branches on the scripted database.
class SchemupValidateMssql : public ::testing::Test {
 protected:
  void SetUp() override {
    // The scripts are opened through ./, so the process itself has to move into dir_. The old
    // folder is saved first because the change is process-wide; TearDown goes back before dir_ is
    // destroyed.
    ASSERT_EQ(::getcwd(old_, sizeof old_), old_);
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
    db_.On("SELECT ver_id FROM YULT_VERSION", FakeResult::Rows({{"700"}}));
  }
  void TearDown() override { ASSERT_EQ(::chdir(old_), 0); }
  char old_[4096] = {};
  zelc::testutil::TempDir dir_;
  FakeDb db_;
};

TEST_F(SchemupValidateMssql, PermissionRowsSkipTheSchemaStage) {
  WriteFile(dir_ / "mssql_permissions_check.sql", "SELECT missing\nFROM perms\n");
  db_.On("FROM perms", FakeResult::Rows({{"no VIEW SERVER STATE"}, {"no ALTER"}}));
  FakeConnection conn(db_);
  Captured cap;
  ASSERT_TRUE(RunDBValidate(conn, kDbMssql, 700, false, true, false, "w.txt"));
  EXPECT_TRUE(cap.err.str().starts_with("ERROR: insufficient-permissions\nno VIEW SERVER STATE\nno ALTER\n"))
      << cap.err.str();
  EXPECT_NE(cap.out.str().find("** ./mssql_permissions_check.sql **\nCommand: SELECT missing\nFROM perms\n"),
            std::string::npos);
  // skip_jobs is false here, so it is the permission finding that keeps the jobs from being
  // queried. Missing permissions are printed and skip the stage, but the call still succeeds.
  EXPECT_FALSE(db_.Ran("sysjobs"));
  EXPECT_FALSE(db_.Ran("PREUPGRADE"));
  // The inventory still runs, in the SQL Server form.
  EXPECT_TRUE(db_.Ran("FROM YULT_ENTITY e1 WITH (NOLOCK) JOIN YULT_ENTITY e2 WITH (NOLOCK) ON"));
  EXPECT_TRUE(db_.Ran("SELECT PRODUCT_VERSION, IP_ADDRESS FROM YULT_HOST WITH (NOLOCK)"));
  EXPECT_TRUE(db_.Ran("FROM YULT_DVPORTGROUP WITH (NOLOCK) WHERE DVPORTGROUP_NAME IN (SELECT NAME FROM YULT_DVS "
                      "WITH (NOLOCK) GROUP BY NAME) AND DVPORTGROUP_NAME IN (SELECT NAME FROM YULT_ENTITY WITH "
                      "(NOLOCK) GROUP BY"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "w.txt"));
}

TEST_F(SchemupValidateMssql, JobsCheckAndScripts) {
  WriteFile(dir_ / "mssql_permissions_check.sql", "SELECT missing FROM perms\n");
  db_.On("sysjobs", FakeResult::Rows({{"nightly purge"}, {"stats"}}));
  {
    // The permission query has no scripted rows this time, so the run gets to the jobs. The two
    // jobs found then skip the scripts just as missing permissions do, again with a good status.
    FakeConnection conn(db_);
    Captured cap;
    ASSERT_TRUE(RunDBValidate(conn, kDbMssql, 700, false, true, false, "w.txt"));
    EXPECT_NE(cap.out.str().find("Validating MSSQL jobs...\nExecuted: SELECT distinct j.name FROM msdb.dbo.sysjobs j"),
              std::string::npos);
    EXPECT_TRUE(cap.err.str().starts_with("ERROR! The following jobs should be cleaned up:\nnightly purge\nstats\n"));
    EXPECT_FALSE(db_.Ran("PREUPGRADE"));
  }
  // With -m the jobs are not looked at and the scripts of the kind run.
  db_.executed.clear();
  WriteFile(dir_ / "Upgrade-v2017-to-v2018/mssql/validate_schema_mssql.sql", "CREATE TABLE a\ngo\n");
  // The lower-case go ends the block; the upper-case GO line stays part of the statement that is
  // sent.
  WriteFile(dir_ / "Upgrade-v2017-to-v2018/mssql/validate_mssql.sql", "INSERT b\nGO\ngo\n");
  // A NULL finding still takes a line of its own, which is why the expected file ends in two
  // newlines.
  db_.On("SELECT INCONSISTENCIE", FakeResult::Rows({{"finding one"}, {std::nullopt}}));
  FakeConnection conn(db_);
  Captured cap;
  ASSERT_TRUE(RunDBValidate(conn, kDbMssql, 700, false, true, true, "w.txt")) << cap.err.str();
  EXPECT_FALSE(db_.Ran("sysjobs"));
  EXPECT_TRUE(db_.Ran("CREATE TABLE a"));
  EXPECT_TRUE(db_.Ran("INSERT b\nGO"));
  EXPECT_TRUE(db_.Ran("DROP TABLE YULT_PREUPGRADE_VERIFICATION"));
  EXPECT_EQ(ReadFile(dir_ / "w.txt"), "finding one\n\n");
  EXPECT_NE(cap.out.str().find("schemaScript: validate_schema_mssql.sql\n"), std::string::npos);
  EXPECT_EQ(cap.out.str().find("validate schema script used for major upgrade"), std::string::npos);
}

TEST_F(SchemupValidateMssql, OracleScriptsAndOverflowInACheck) {
  // Base 650 leads to the v2016-to-v2017 folder, and the source version 700 above it is no error
  // for Oracle, unlike in the PostgreSQL cases.
  WriteFile(dir_ / "Upgrade-v2016-to-v2017/oracle/validate_schema_oracle.sql", "CREATE TABLE a\n/\n");
  WriteFile(dir_ / "Upgrade-v2016-to-v2017/oracle/validate_oracle.sql", "");
  // The version text is 16 characters, too long for the buffer the check reads into. The read
  // error ends that check, so 5.5.0 isn't reported as too old, and the run still succeeds.
  db_.On("PRODUCT_VERSION FROM YULT_DVS", FakeResult::Rows({{"sw", "5.5.0-extra-long"}}));
  FakeConnection conn(db_);
  Captured cap;
  ASSERT_TRUE(RunDBValidate(conn, kDbOracle, 650, false, false, false, "w.txt"));
  EXPECT_TRUE(db_.Ran("CREATE TABLE a"));
  EXPECT_NE(cap.err.str().find("'. Reason: The operation required too much data to be stored in the specified "
                               "buffer.\n"),
            std::string::npos)
      << cap.err.str();
  EXPECT_EQ(cap.err.str().find("ERROR: invalid-dvs-version"), std::string::npos);
}

}  // namespace
}  // namespace schemup
