// rowmend's conversions in-process and the program end to end, against
// PostgreSQL through unixODBC.
#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <type_traits>

#include "lib/fennix/service.h"
#include "lib/fennix/strutil.h"
#include "lib/kalto/types.h"
#include "dbupgrade/rowmend/app/conversions.h"
#include "dbupgrade/rowmend/app/object_text.h"
#include "dbupgrade/rowmend/app/orm.h"
#include "dbupgrade/rowmend/os_layer.h"
#include "dbupgrade/rowmend/yult_config.h"
#include "dbupgrade/rowmend/yultd_vdb.h"
#include "tests/dbtest/vdb_fixture.h"

// Tests the conversions in two ways: some tests call them in this process after InitInProcess,
// others start the built program through RunRowmend and judge it by exit status, log and the rows
// it leaves. Both use the schema, the DSN and the temporary root made in SetUp, which the program
// finds through ZELC_ROOT. The application and database instances are process-wide, so the fixture
// resets them around a test. Stored object text is compared by reading it back, not character by
// character.
extern char** environ;

using namespace ZyvoVdb;
using dbtest::LogCapture;
using dbtest::TempDir;

namespace {

// The 64 hex digits stand for 32 bytes; SetUp writes them to symkey.dat, without which the program
// ends before its login.
const char kKeyHex[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

std::string B64(const std::string& s) { return Fennix::StringUtil::Base64Encode(s); }

class RowmendDb : public ::testing::Test {
 protected:
  void SetUp() override {
    // Instances left by an earlier test would still refer to that test's database, so they go
    // before the new one is made.
    Fennix::Service::ResetApp();
    YultdVdb::ResetForTests();
    pg = std::make_unique<zelc::testpg::Database>();
    ASSERT_TRUE(vdb_test::MakeKrSchema(*pg));
    ASSERT_TRUE(pg->Exec(vdb_test::kRowmendTables));
    dsn = vdb_test::NewDsn(*pg);
    // One call makes both folders, since ssl lies below the one that takes yultd.cfg.
    std::filesystem::create_directories(root.File("etc/tarvik-yult/ssl"));
    // The verbose level is needed by the tests that search the program's log for lines such as
    // "Starting Rowmend", which it writes at level 6.
    Config("<yultd><odbc><maxDatabaseDowntime>5</maxDatabaseDowntime><lockTimeout>1</lockTimeout></odbc></yultd>"
           "<log><level>verbose</level></log>");
    root.Write("etc/tarvik-yult/ssl/symkey.dat", std::string(kKeyHex) + "\n");
  }
  void TearDown() override {
    // Tests that only start the program have no instance here. Where there is one, it is unlocked
    // and closed while pg, a member destroyed after TearDown, still has its database.
    if (auto v = YultdVdb::GetInstance()) {
      v->UnlockRepository();
      v->GetVdb()->Terminate();
    }
    YultdVdb::ResetForTests();
    Fennix::Service::ResetApp();
    // InitInProcess raises the level to 6, and the default logger outlives the fixture.
    Fennix::Service::GetDefaultLogger()->SetLevel(5);
  }
  void Config(const std::string& inner) { root.Write("etc/tarvik-yult/yultd.cfg", "<config>" + inner + "</config>"); }
  // The database instance of this process, as rowmend's start makes it.
  void InitInProcess() {
    // Keeps the order of RowmendMain: configuration, login, Init, then definitions. The event and
    // task definitions, the static types and the mapping are left out; ParentClassCycleIsBounded
    // loads a mapping of its own.
    auto scratch = Fennix::Service::CreateScratchConfig();
    ASSERT_TRUE(InitAppFromConfig(scratch.get(), root.File("etc/tarvik-yult/yultd.cfg")));
    Fennix::Service::GetDefaultLogger()->SetLevel(6);
    YultdVdb::SetPostgresLogin();
    ASSERT_TRUE(YultdVdb::Init(false, false, dsn.c_str())) << log.All();
    Rowmend::CreateVmTableDefs();
    Rowmend::CreateClobTableDefs();
  }

  // The status is the exit code, 128 plus the signal number for a killed program, or -1 when it
  // could not be started.
  struct Run {
    int status;
    std::string log;
  };
  // Runs the rowmend executable with the arguments, the test's DSN file and
  // the temporary root.
  Run RunRowmend(const std::vector<std::string>& args) {
    // An inherited ZELC_ROOT is left out before the test's own is added, since with two entries
    // getenv could return the wrong one. The 10 compared characters include the equals sign, so a
    // longer name with the same beginning is kept.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (strncmp(*e, "ZELC_ROOT=", 10) != 0) env.push_back(*e);
    env.push_back("ZELC_ROOT=" + root.path());
    // These vectors hold pointers into the strings of env and all. Both must be complete before
    // the pointers are taken, since growing a vector can move its strings, and must live until the
    // spawn. Both pointer lists end with a null.
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = ROWMEND_BIN;
    // The program's path takes argv[0], so the first test argument arrives as argv[1], the
    // version.
    std::vector<std::string> all = {bin};
    all.insert(all.end(), args.begin(), args.end());
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string out = root.File("rowmend.log");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Descriptor 1 goes to the file before 2 is copied from it; in the other order the error
    // output would still go to the test's own output.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid;
    int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // Without a child, pid has no value to wait for.
    if (rc != 0) return {-1, "spawn failed"};
    int st = 0;
    waitpid(pid, &st, 0);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), dbtest::ReadFile(out)};
  }
  std::string Param(const std::string& name) {
    // The name goes into the SQL text as it is, so it must not contain a quote. A missing row
    // reads as "", which the case with a deleted parameter expects.
    return pg->Scalar("SELECT VALUE FROM kr.YULT_PARAMETER WHERE NAME = '" + name + "'");
  }

  TempDir root;
  LogCapture log;
  std::unique_ptr<zelc::testpg::Database> pg;
  std::string dsn;
};

const char kDatastores[] =
    "INSERT INTO kr.YULT_DATASTORE (ID, NAME, STORAGE_URL) VALUES (1, 'ds1', 'ds:///vmfs/volumes/aaaa/'),"
    " (2, 'ds two', 'ds:///vmfs/volumes/bbbb/');";

std::string Snap(const std::string& inner) { return "<snapshotFile>" + inner + "</snapshotFile>"; }

TEST_F(RowmendDb, SnapshotPathsOfTemplatesBecomeStorageUrls) {
  ASSERT_TRUE(pg->Exec(kDatastores));
  // 6 + 300 + 1 = 307 bytes, more than the 259 that a URL may have here.
  std::string longUrl = "ds:///" + std::string(300, 'u') + "/";
  ASSERT_TRUE(pg->Exec("INSERT INTO kr.YULT_DATASTORE (ID, NAME, STORAGE_URL) VALUES (3, 'long', '" + longUrl + "')"));
  InitInProcess();
  // The order of the elements matters. A first path without a bracket stops the conversion, so the
  // good second path stays as it was; a datastore missing for the second path leaves the first one
  // converted.
  struct {
    const char* what;
    std::string in, out;
  } cases[] = {
      {"two files on two datastores", Snap("[ds1] a.vmsn") + Snap("[ds two] d/b.vmsn"),
       Snap("ds:///vmfs/volumes/aaaa/a.vmsn") + Snap("ds:///vmfs/volumes/bbbb/d/b.vmsn")},
      {"no bracket", Snap("a.vmsn") + Snap("[ds1] b.vmsn"), Snap("a.vmsn") + Snap("[ds1] b.vmsn")},
      {"second datastore gone", Snap("[ds1] a.vmsn") + Snap("[gone] b.vmsn"),
       Snap("ds:///vmfs/volumes/aaaa/a.vmsn") + Snap("[gone] b.vmsn")},
      {"no element", "<config><name>t</name></config>", "<config><name>t</name></config>"},
      {"url longer than the buffer", Snap("[long] a.vmsn"), Snap("[long] a.vmsn")},
      // The closing tag is not taken for the separating character.
      {"no path", Snap("[ds1]"), Snap("ds:///vmfs/volumes/aaaa/")},
      {"bracket name empty", Snap("[] a"), Snap("[] a")},
  };
  for (auto& c : cases) EXPECT_EQ(Rowmend::ConvertSnapshotPaths(c.in), c.out) << c.what;
  EXPECT_TRUE(log.Has("CLOB String is not Well-formed"));
  // The run of blanks belongs to the message and has to match exactly.
  EXPECT_TRUE(log.Has("Conversion of Datastore Name 'gone'                      to its Storage URL failed"));
  EXPECT_TRUE(log.Has("Failed to retrieve storageUrl buffer: 100"));
  EXPECT_TRUE(log.Has("Storage URL of datastore 'long' is longer than 259 bytes"));

  // Only templates are read and written, each in its own transaction.
  ASSERT_TRUE(pg->Exec("INSERT INTO kr.YULT_VM (ID, IS_TEMPLATE, CONFIG) VALUES "
                       "(1, true, '" + Snap("[ds1] a.vmsn") + "'), (2, false, '" + Snap("[ds1] b.vmsn") + "'),"
                       "(3, true, '<config/>'), (4, true, NULL)"));
  Rowmend::ConvertTemplateDatastorePaths();
  EXPECT_EQ(pg->Scalar("SELECT CONFIG FROM kr.YULT_VM WHERE ID = 1"), Snap("ds:///vmfs/volumes/aaaa/a.vmsn"));
  // VM 2 has a path that could be converted, so only its template flag keeps it unchanged.
  EXPECT_EQ(pg->Scalar("SELECT CONFIG FROM kr.YULT_VM WHERE ID = 2"), Snap("[ds1] b.vmsn"));
  EXPECT_EQ(pg->Scalar("SELECT CONFIG FROM kr.YULT_VM WHERE ID = 3"), "<config/>");
  // The final line shows that the pass also got beyond VM 4, whose CONFIG is NULL.
  EXPECT_TRUE(log.Has("Done upgrading the VM clobs."));
}

TEST_F(RowmendDb, RetentionOfTheOldDefaultIsLowered) {
  InitInProcess();
  struct {
    const char* what;
    std::string setup;
    // The age changes only from exactly 180, to 30. The enabled flags are expected to turn true in
    // each case, also for an age that was kept and when one age parameter is missing.
    std::string event, task, enabled;
  } cases[] = {
      {"both at the old default", "", "30", "30", "true"},
      {"events chosen by the user", "UPDATE kr.YULT_PARAMETER SET VALUE = '90' WHERE NAME = 'event.maxAge'", "90",
       "30", "true"},
      // 1800 begins with the digits of 180 but is a setting of its own.
      {"a long retention stays", "UPDATE kr.YULT_PARAMETER SET VALUE = '1800' WHERE NAME = 'task.maxAge'", "30",
       "1800", "true"},
      {"one parameter missing", "DELETE FROM kr.YULT_PARAMETER WHERE NAME = 'task.maxAge'", "30", "", "true"},
  };
  for (auto& c : cases) {
    // Brings the parameters back to the old defaults for the next case. The INSERT restores a row
    // that an earlier case deleted and does nothing when the row is there.
    ASSERT_TRUE(pg->Exec("UPDATE kr.YULT_PARAMETER SET VALUE = '180' WHERE NAME LIKE '%.maxAge';"
                         "UPDATE kr.YULT_PARAMETER SET VALUE = 'false' WHERE NAME LIKE '%Enabled';"
                         "INSERT INTO kr.YULT_PARAMETER VALUES ('task.maxAge', '180') ON CONFLICT DO NOTHING"));
    if (!c.setup.empty()) {
      ASSERT_TRUE(pg->Exec(c.setup));
    }
    Rowmend::UpdateEventTaskMaxAge();
    EXPECT_EQ(Param("event.maxAge"), c.event) << c.what;
    EXPECT_EQ(Param("task.maxAge"), c.task) << c.what;
    EXPECT_EQ(Param("event.maxAgeEnabled"), c.enabled) << c.what;
    EXPECT_EQ(Param("task.maxAgeEnabled"), c.enabled) << c.what;
  }
  // The capture collects the lines of all the cases, so one look after the loop is enough.
  EXPECT_TRUE(log.Has("Parameter task.maxAge not found in YULT_PARAMETER"));
  // A failing statement changes nothing at all.
  ASSERT_TRUE(pg->Exec("UPDATE kr.YULT_PARAMETER SET VALUE = '180' WHERE NAME LIKE '%.maxAge';"
                       "UPDATE kr.YULT_PARAMETER SET VALUE = 'false' WHERE NAME LIKE '%Enabled';"
                       "ALTER TABLE kr.YULT_PARAMETER ADD CONSTRAINT short CHECK (VALUE <> 'true')"));
  // PostgreSQL checks existing rows when a constraint is added, so the flags had to be back at
  // 'false' first. Now setting a flag to 'true' fails, and the ages must still read 180 rather
  // than 30.
  Rowmend::UpdateEventTaskMaxAge();
  EXPECT_EQ(Param("event.maxAge"), "180");
  EXPECT_EQ(Param("event.maxAgeEnabled"), "false");
  EXPECT_TRUE(log.Has("Failed to update yult_parameter value to TRUE: -1"));
  EXPECT_TRUE(log.Has("Updated Events and Tasks maxAge"));
}

TEST_F(RowmendDb, Release700ConvertsAndLeavesTheRepositoryUnlocked) {
  ASSERT_TRUE(pg->Exec(kDatastores));
  ASSERT_TRUE(pg->Exec("INSERT INTO kr.YULT_VM (ID, IS_TEMPLATE, CONFIG) VALUES (1, true, '" + Snap("[ds1] a.vmsn") +
                       "')"));
  // Version 700 has no pass of its own, so this run shows the common conversions alone.
  Run r = RunRowmend({"700", B64(dsn)});
  ASSERT_EQ(r.status, 0) << r.log;
  EXPECT_EQ(pg->Scalar("SELECT CONFIG FROM kr.YULT_VM WHERE ID = 1"), Snap("ds:///vmfs/volumes/aaaa/a.vmsn"));
  EXPECT_EQ(Param("event.maxAge"), "30");
  EXPECT_EQ(Param("task.maxAgeEnabled"), "true");
  for (const char* line : {"Starting Rowmend", "Initial DB version: 700", "Successfully locked Korvane repository",
                           "Created event_arg and task table definitions", "Successfully unlocked KR repository",
                           "Stopping Rowmend"})
    EXPECT_NE(r.log.find(line), std::string::npos) << line << "\n" << r.log;
  // pg_locks lists the locks of the whole server, so the count is limited to this database; other
  // tests may hold advisory locks in theirs.
  EXPECT_EQ(pg->Scalar("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND database = "
                       "(SELECT oid FROM pg_database WHERE datname = current_database())"), "0");
}

TEST_F(RowmendDb, BadStartsEndWith255BeforeTouchingTheDatabase) {
  // line has to appear in the log and hidden must not. The case with 256 valid characters and a
  // '*' passes the first check and fails while decoding, yet gives the same masked message.
  struct {
    const char* what;
    std::vector<std::string> args;
    std::string line;
    std::string hidden;
  } cases[] = {
      {"no argument", {}, "Number of arguments expected to be 1, 2 or 4, but actually is 0", ""},
      {"three arguments", {"700", B64(dsn), B64("u")}, "Number of arguments expected to be 1, 2 or 4, but actually is 3",
       ""},
      {"dsn not Base64", {"700", "not*b64"}, "DSN is not a valid base64 string: 'not*b64'", ""},
      {"dsn not Base64, four", {"700", "not*b64", "", ""}, "[Rowmend]: DSN is not a valid base64 string: 'not*b64'", ""},
      {"password not Base64", {"700", B64(dsn), B64("u"), "s3cr*t"}, "Password is not a valid base64 string: '*****'",
       "s3cr*t"},
      {"past the checked part", {"700", B64(dsn), B64("u"), std::string(256, 'A') + "*"},
       "Password is not a valid base64 string: '*****'", ""},
      {"version not a number", {"x700", B64(dsn)}, "Failed during initialization.", ""},
      {"version out of range", {"99999999999", B64(dsn)}, "Failed during initialization.", ""},
  };
  for (auto& c : cases) {
    Run r = RunRowmend(c.args);
    EXPECT_EQ(r.status, 255) << c.what << "\n" << r.log;
    EXPECT_NE(r.log.find(c.line), std::string::npos) << c.what << "\n" << r.log;
    // Searching for an empty string finds it at position 0, so the check would fail for the cases
    // that hide nothing.
    if (!c.hidden.empty()) {
      EXPECT_EQ(r.log.find(c.hidden), std::string::npos) << c.what;
    }
    // The DSN is valid in several of these cases, so the missing login line shows that the
    // arguments are judged before a connection is tried.
    EXPECT_EQ(r.log.find("Logging in to DSN"), std::string::npos) << c.what;
  }
  // A key file that cannot be used: no database change.
  std::filesystem::remove(root.File("etc/tarvik-yult/ssl/symkey.dat"));
  // The arguments are good this time; the run fails in Crypter::Init, which comes before the
  // database is opened.
  Run r = RunRowmend({"700", B64(dsn)});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.log.find("Failed during initialization."), std::string::npos) << r.log;
  EXPECT_EQ(r.log.find("Logging in to DSN"), std::string::npos) << r.log;
  // A conversion would have lowered the schema's 180 to 30.
  EXPECT_EQ(Param("event.maxAge"), "180");
}

TEST_F(RowmendDb, DatabaseErrorInAConversionEndsWith255Unlocked) {
  // The login does not depend on this column, so the error comes up only once the upgrade itself
  // works with YULT_VM.
  ASSERT_TRUE(pg->Exec("ALTER TABLE kr.YULT_VM DROP COLUMN QUESTION_INFO;"
                       "INSERT INTO kr.YULT_VM (ID, IS_TEMPLATE, CONFIG) VALUES (1, true, '<config/>')"));
  // Also shows that the text after the number is ignored: "650abc" runs as 650.
  Run r = RunRowmend({"650abc", B64(dsn)});
  EXPECT_EQ(r.status, 255) << r.log;
  EXPECT_NE(r.log.find("Initial DB version: 650"), std::string::npos);
  EXPECT_NE(r.log.find("Failed to upgrade the database: "), std::string::npos) << r.log;
  // The error path leaves through ExitWithStatus as well, so the lock is given back as after a
  // good run.
  EXPECT_NE(r.log.find("Successfully unlocked KR repository"), std::string::npos) << r.log;
}

using Kalto::DynamicData;

// A device as the mapping stores it, built with the runtime for comparison.
Fennix::Ref<DynamicData> Device(const char* type, int key, const char* label, const char* summary,
                                std::optional<int> controller, std::optional<int> unit) {
  auto d = Kalto::DataObjectType::Find(type)->CreateInstance();
  // The kind of value is chosen at compile time: a C string converts to std::string and goes to
  // SetText, an int does not and goes to SetInt. A plain if would have to compile both calls for
  // both types.
  auto set = [&](DynamicData& o, const char* name, auto v) {
    auto* p = o.GetDataType()->GetProperty(name);
    if constexpr (std::is_convertible_v<decltype(v), std::string>) p->SetText(o, v);
    else p->SetInt(o, v);
  };
  set(*d, "key", key);
  // A null label leaves out the whole description and ignores the summary, as expected for a row
  // where both columns are NULL.
  if (label) {
    auto info = Kalto::DataObjectType::Find("zyvo.Description")->CreateInstance();
    set(*info, "label", label);
    set(*info, "summary", summary);
    d->GetDataType()->GetProperty("deviceInfo")->Set(*d, info);
  }
  // The optional tells a missing number from 0: the disk has unit number 0, which must be set,
  // while the bare device has none.
  if (controller) set(*d, "controllerKey", *controller);
  if (unit) set(*d, "unitNumber", *unit);
  return d;
}

// Gives the device its connection information.
void Connect(DynamicData& device, int startConnected, int allowGuestControl, int connected, const char* status) {
  auto conn = Kalto::DataObjectType::Find("zyvo.vm.device.VirtualDevice.ConnectInfo")->CreateInstance();
  // Naming std::pair in the first entry fixes the element type, so the others can be plain braces.
  for (auto [n, v] : {std::pair{"startConnected", startConnected}, {"allowGuestControl", allowGuestControl},
                      {"connected", connected}})
    conn->GetDataType()->GetProperty(n)->SetInt(*conn, v);
  // Null leaves the property unset. The disk is built this way, though its row in the device table
  // shows an empty CONN_STATUS between two colons and not the '-' of NULL.
  if (status) conn->GetDataType()->GetProperty("status")->SetText(*conn, status);
  device.GetDataType()->GetProperty("connectable")->Set(device, conn);
}

// The rows of a device table, every column but the text in the table's
// order, "-" for NULL.
std::string DeviceRows(zelc::testpg::Database& pg, const std::string& table) {
  static const char* const kColumns[] = {"ID", "DEVICE_KEY", "CONN_AL_GU_CONTROL_FLAG", "CONN_CONNECTED_FLAG",
                                         "CONN_START_CONNECTED_FLAG", "CONN_STATUS", "DEVICE_INFO_SUMMARY",
                                         "DEVICE_INFO_LABEL", "DEVICE_CONTROLLER_KEY", "DEVICE_UNIT_NUMBER",
                                         "DEVICE_TYPE"};
  // Joining text with || gives NULL as soon as one part is NULL, and string_agg skips NULL, so a
  // single empty column would drop its whole row from the result. Hence the coalesce around each
  // column.
  std::string row;
  for (const char* c : kColumns)
    row += std::string(row.empty() ? "" : " || ':' || ") + "coalesce(" + c + "::text, '-')";
  // Sorting inside the aggregate fixes the order of the rows, which SQL otherwise leaves open.
  return pg.Scalar("SELECT string_agg(" + row + ", ',' ORDER BY ID, DEVICE_KEY) FROM kr." + table);
}

// VM 1 has a configuration, three devices and two files; VM 2 has a configuration and a layout but
// no devices or files; VM 3 has its YULT_VM row alone, so the passes for 600 and 650 each skip it
// with a warning. Device 600 is NULL in all columns after its type. Snapshot 10 has a
// configuration and a disk of its own, with another size than the disk of VM 1.
const char kOrmRows[] =
    "INSERT INTO kr.YULT_VM (ID, IS_TEMPLATE) VALUES (1, false), (2, false), (3, false);"
    "INSERT INTO kr.YULT_VM_CONFIG_INFO VALUES (1, 'vm1', 'otherGuest', 2, 4096), (2, 'vm2', NULL, 1, 512);"
    "INSERT INTO kr.YULT_VIRTUAL_DEVICE VALUES"
    " (1, 2000, 'zyvo.vm.device.VirtualDisk', 'Hard disk 1', '16 GB', true, false, true, NULL, 1000, 0, 16777216,"
    "  NULL),"
    " (1, 4000, 'zyvo.vm.device.VirtualEthernetCard', 'Network adapter 1', 'VM Network', true, true, false, 'ok',"
    "  100, 7, NULL, '00:50:56:aa:bb:cc'),"
    " (1, 600, 'zyvo.vm.device.VirtualDevice', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);"
    "INSERT INTO kr.YULT_SNAPSHOT (ID, VM_ID) VALUES (10, 1);"
    "INSERT INTO kr.YULT_SN_CONFIG_INFO VALUES (10, 'vm1', NULL, 2, 4096);"
    "INSERT INTO kr.YULT_SN_VIRTUAL_DEVICE VALUES"
    " (10, 2000, 'zyvo.vm.device.VirtualDisk', 'Hard disk 1', '8 GB', NULL, NULL, NULL, NULL, 1000, 0, 8388608, NULL);"
    "INSERT INTO kr.YULT_VM_FILE_LAYOUT_EX VALUES (1), (2);"
    "INSERT INTO kr.YULT_VM_FLE_FILE_INFO VALUES (1, 0, '[ds1] vm1/vm1.vmx', 'config', 2048, NULL),"
    " (1, 1, '[ds1] vm1/vm1.vmdk', 'diskDescriptor', 500, 400);";

// The whole lines of a log from the one that ends with first up to the one
// that ends with last.
std::vector<std::string> PassLines(const std::string& log, const std::string& first, const std::string& last) {
  // Stays empty when first is not found, which the callers assert against. When last is not found,
  // the rest of the log is returned.
  std::vector<std::string> out;
  bool in = false;
  size_t start = 0;
  while (start < log.size()) {
    size_t nl = log.find('\n', start);
    std::string line = log.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // A final line without a newline is taken whole, and moving start to the end of the log ends
    // the loop.
    start = nl == std::string::npos ? log.size() : nl + 1;
    // Compares the end of the line because time, level and logger name stand in front of the
    // message.
    if (!in && line.ends_with(first)) in = true;
    if (!in) continue;
    out.push_back(line);
    if (line.ends_with(last)) break;
  }
  return out;
}

// The level's name of the first line whose message is msg exactly, "" if
// no line has it. A line reads "<time> <level> [<logger>] <message>".
std::string LevelOf(const std::vector<std::string>& lines, const std::string& msg) {
  for (const std::string& l : lines) {
    // For "T verbose [Rowmend] Done." level is 2, bracket 9 and text 18, so the name is the 7
    // characters from 2 and the message starts at 20. Without a blank, npos + 1 wraps to 0, which
    // the next line checks.
    size_t level = l.find(' ') + 1, bracket = l.find(" [", level), text = l.find("] ", bracket);
    if (level == 0 || bracket == std::string::npos || text == std::string::npos) continue;
    // The comparison runs to the end of the line, so "Done." does not match "Done populating the
    // devices tables from ORM tables."
    if (l.compare(text + 2, std::string::npos, msg) == 0) return l.substr(level, bracket - level);
  }
  return "";
}

TEST_F(RowmendDb, Release600WritesDeviceRowsWhoseTextReadsBackEqual) {
  ASSERT_TRUE(pg->Exec(kOrmRows));
  Run r = RunRowmend({"600", B64(dsn)});
  ASSERT_EQ(r.status, 0) << r.log;
  // Only the lines of the device pass are kept, so a "Done." logged elsewhere is not counted
  // below.
  auto pass = PassLines(r.log, "Populating the VM/SN devices tables from ORM tables.",
                        "Done populating the devices tables from ORM tables.");
  ASSERT_FALSE(pass.empty()) << r.log;
  EXPECT_EQ(LevelOf(pass, "Loading config for VM 1 from ORM tables."), "verbose") << r.log;
  // VM 3 has no configuration row. The run still ends with 0, so a skipped VM is a warning and not
  // a failure.
  EXPECT_EQ(LevelOf(pass, "Failed to load config for VM 3. Skipping."), "warning") << r.log;
  EXPECT_EQ(LevelOf(pass, "Loading config for snapshot 10 from ORM tables."), "verbose") << r.log;
  // LevelOf reports the first match only, so each line is handed over in a list of its own to
  // count them all.
  EXPECT_EQ(std::count_if(pass.begin(), pass.end(),
                          [](const std::string& l) { return LevelOf({l}, "Done.") == "verbose"; }),
            2)
      << "one after each of the two queries\n" << r.log;
  // Columns: id, key, allow guest control, connected, start connected,
  // status, summary, label, controller, unit, type. The two connectable
  // devices' flags differ pairwise, so no flag can take another's column.
  EXPECT_EQ(DeviceRows(*pg, "YULT_VM_VIRTUAL_DEVICE"),
            "1:600:-:-:-:-:-:-:-:-:zyvo.vm.device.VirtualDevice,"
            "1:2000:0:1:1::16 GB:Hard disk 1:1000:0:zyvo.vm.device.VirtualDisk,"
            "1:4000:1:0:1:ok:VM Network:Network adapter 1:100:7:zyvo.vm.device.VirtualEthernetCard");
  // The ID is that of the snapshot, 10, and not of its VM. The source row has no connection
  // values, so the flags and the status are all NULL.
  EXPECT_EQ(DeviceRows(*pg, "YULT_VM_SN_VIRTUAL_DEVICE"),
            "10:2000:-:-:-:-:8 GB:Hard disk 1:1000:0:zyvo.vm.device.VirtualDisk");

  // The types set up in the started program do not exist in this process, and Find needs them
  // below.
  Kalto::InitializeStaticTypes();
  auto disk = Device("zyvo.vm.device.VirtualDisk", 2000, "Hard disk 1", "16 GB", 1000, 0);
  disk->GetDataType()->GetProperty("capacityInKB")->SetInt(*disk, 16777216);
  // The arguments follow the source row: start connected, allow guest control, connected.
  // DeviceRows prints allow, connected, start, so 1, 0, 1 here appears there as 0:1:1.
  Connect(*disk, 1, 0, 1, nullptr);
  auto nic = Device("zyvo.vm.device.VirtualEthernetCard", 4000, "Network adapter 1", "VM Network", 100, 7);
  nic->GetDataType()->GetProperty("macAddress")->SetText(*nic, "00:50:56:aa:bb:cc");
  Connect(*nic, 1, 1, 0, "ok");
  auto bare = Device("zyvo.vm.device.VirtualDevice", 600, nullptr, nullptr, std::nullopt, std::nullopt);
  struct {
    int key;
    Fennix::Ref<DynamicData> want;
  } rows[] = {{2000, disk}, {4000, nic}, {600, bare}};
  for (auto& row : rows) {
    std::string text =
        pg->Scalar("SELECT DEVICE_TEXT FROM kr.YULT_VM_VIRTUAL_DEVICE WHERE ID = 1 AND DEVICE_KEY = " +
                   std::to_string(row.key));
    // With true, unreadable text throws with its reason instead of giving null.
    auto back = Yultd::DeserializeFromString(text, true);
    ASSERT_TRUE(back) << text;
    // Comparing objects leaves the layout of the text open; on a mismatch both texts are printed.
    EXPECT_TRUE(back->Equals(*row.want)) << text << "\n" << Yultd::SerializeToString(row.want.get());
  }
}

TEST_F(RowmendDb, Release650WritesFileRowsAndTheLayoutText) {
  ASSERT_TRUE(pg->Exec(kOrmRows));
  Run r = RunRowmend({"650", B64(dsn)});
  ASSERT_EQ(r.status, 0) << r.log;
  // Cuts out the lines of the layout pass, so the search for "Done." below sees nothing of other
  // passes.
  auto pass = PassLines(r.log, "Populating the VM FileLayoutEx from ORM tables",
                        "Done populating the VM FileLayoutEx tables from ORM tables");
  ASSERT_FALSE(pass.empty()) << r.log;
  EXPECT_EQ(LevelOf(pass, "Loading FileLayoutEx for VM 1 from ORM tables"), "verbose") << r.log;
  EXPECT_EQ(LevelOf(pass, "Writing FileLayoutEx for VM 1"), "verbose") << r.log;
  EXPECT_EQ(LevelOf(pass, "Failed to load FileLayoutEx for VM 3. Skipping"), "warning") << r.log;
  EXPECT_EQ(LevelOf(pass, "Done."), "") << "the pass logs no line of the device passes' queries\n" << r.log;
  // Only the unique size may be NULL in these rows, so it alone has a coalesce. VM 2 has a layout
  // without files and adds no row.
  EXPECT_EQ(pg->Scalar("SELECT string_agg(VM_ID || ':' || KEY_VAL || ':' || NAME || ':' || FILE_SIZE || ':' || "
                       "coalesce(FILE_UNIQUESIZE::text, '-') || ':' || TYPE, ',' ORDER BY KEY_VAL) FROM "
                       "kr.YULT_NORM_VM_FLE_FILE_INFO"),
            "1:0:[ds1] vm1/vm1.vmx:2048:-:config,1:1:[ds1] vm1/vm1.vmdk:500:400:diskDescriptor");
  // One text row per VM, the list of files or not; the id is stored twice.
  EXPECT_EQ(pg->Scalar("SELECT string_agg(ID || ':' || TYPE_ID || ':' || VM_ID, ',' ORDER BY ID) FROM kr.YULT_VM_TEXT"),
            "1:88:1,2:88:2");
  Kalto::InitializeStaticTypes();
  auto layout = Yultd::DeserializeFromString(pg->Scalar("SELECT TEXT_VALUE FROM kr.YULT_VM_TEXT WHERE ID = 1"), true);
  ASSERT_TRUE(layout);
  // The static_cast is valid only for a data object, so the type is compared first. Another type
  // gives null, as does a property that is not an array, and the assertion below reports either
  // one.
  auto* files = dynamic_cast<Kalto::Array*>(
      layout->GetType() == Kalto::TypeMap::GetTypeNoLock("zyvo.vm.FileLayoutEx")
          ? static_cast<DynamicData*>(layout.get())->GetDataType()->GetProperty("file")->Get(
                *static_cast<DynamicData*>(layout.get())).get()
          : nullptr);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->Size(), 2u);
  // Index 1 is the vmdk file with KEY_VAL 1. Its unique size of 400 differs from its size of 500,
  // so a mix-up of the two would show.
  auto* second = static_cast<DynamicData*>(files->Get(1));
  EXPECT_EQ(static_cast<Kalto::Primitive*>(second->GetDataType()->GetProperty("uniqueSize")->Get(*second).get())->GetInt(),
            400);
  // A layout without files is still stored as text, and it reads back equal to a newly created
  // object with nothing set.
  auto empty = Yultd::DeserializeFromString(pg->Scalar("SELECT TEXT_VALUE FROM kr.YULT_VM_TEXT WHERE ID = 2"), true);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Equals(*Kalto::DataObjectType::Find("zyvo.vm.FileLayoutEx")->CreateInstance()));
}

// Two tables that are each other's parent class with one parent attribute:
// the walk up the parents stops at its bound with an error line, and the
// mapping still loads.
TEST_F(RowmendDb, ParentClassCycleIsBounded) {
  // Loading the mapping also sets up tables, which needs the database instance.
  InitInProcess();
  Yultd::DbHelper::ResetOrmMapping();
  TempDir mapping;
  // Y names Z as its parent class and Z names Y, both through p, so the walk from either one never
  // reaches a top. X has no parent and serves as the normal case.
  mapping.Write("vmConfigInfo.xml", R"(<m><Dobject name="X">
      <Table name="YULT_VIRTUAL_DISK" kaldl_name="X"><Column name="ID" type="int"/></Table>
      <Table name="YULT_VIRTUAL_USB" kaldl_name="Y" parentClass="Z" parentAttr="p"><Column name="ID" type="int"/></Table>
      <Table name="YULT_VIRTUAL_VMCIDEVICE" kaldl_name="Z" parentClass="Y" parentAttr="p"><Column name="ID" type="int"/></Table>
    </Dobject></m>)");
  EXPECT_TRUE(Yultd::DbHelper::LoadOrmMapping(700, mapping.path() + "/"));
  EXPECT_TRUE(log.Has("GetParentTables: more than 64 parent tables above"));
  std::vector<std::string> parents;
  EXPECT_FALSE(Yultd::DbHelper::GetParentTables("YULT_VIRTUAL_USB", parents));
  // The bound is 64, so the list may hold 65 names at most when the walk gives up.
  EXPECT_LE(parents.size(), Yultd::DbHelper::kMaxParentDepth + 1);
  // Names left over from the failed walk would otherwise look like parents of the disk table.
  parents.clear();
  // A table without a parent is a success with an empty list; false is the answer for the cycle.
  EXPECT_TRUE(Yultd::DbHelper::GetParentTables("YULT_VIRTUAL_DISK", parents));
  EXPECT_TRUE(parents.empty());
  // The missing mapping file names the file and the folder.
  Yultd::DbHelper::ResetOrmMapping();
  // The root folder holds only the etc tree, so no mapping file lies directly in it.
  EXPECT_FALSE(Yultd::DbHelper::LoadOrmMapping(700, root.path() + "/"));
  EXPECT_TRUE(log.Has("No vmConfigInfo.xml mapping file found in " + root.path() + "/ directory"));
  // TearDown resets the application and the database but not the mapping, which later tests in
  // this process would otherwise find.
  Yultd::DbHelper::ResetOrmMapping();
}

}  // namespace
