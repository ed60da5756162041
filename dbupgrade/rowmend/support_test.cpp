/*
 * Exercises configuration, logging, directories, TLS profiles and thread records against temporary
 * files and a captured log. Much of what is tested is process-wide: the application configuration,
 * the default logger's level, TMPDIR and the directory settings. Fixtures reset part of that state
 * around each test, and other tests put back by hand what they changed, so a new test that alters
 * such state has to restore it too. Log expectations search everything captured so far, which
 * makes the order of checks within a test significant.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "lib/fennix/system.h"

#include "lib/fennix/service.h"
#include "lib/fennix/ssl.h"
#include "dbupgrade/rowmend/os_layer.h"
#include "tests/dbtest/dbtest.h"
#include "dbupgrade/rowmend/tls_profiles.h"
#include "dbupgrade/rowmend/yult_config.h"
#include "dbupgrade/rowmend/yultd_log.h"

using namespace dbtest;

namespace {

// Resets the application on both sides of each test, so a configuration loaded by one is not seen
// by the next, even when an assertion ends the test early.
class RowmendConfig : public ::testing::Test {
 protected:
  void SetUp() override { Fennix::Service::ResetApp(); }
  void TearDown() override { Fennix::Service::ResetApp(); }
  TempDir dir;
  LogCapture log;
};

// "lots" and "maybe" are deliberately not a number and not a boolean; they drive the invalid-value
// checks, while the remaining entries are well formed.
const char kCfg[] = R"(<?xml version="1.0"?>
<config>
  <log><level>verbose</level><directory>/var/log/yult</directory></log>
  <yultd>
    <odbc><dsn>KR</dsn><connections>8</connections><recoverForAllError>true</recoverForAllError></odbc>
    <orm><maxStringSizeForBatch>lots</maxStringSizeForBatch><useBatchInsertion>maybe</useBatchInsertion></orm>
  </yultd>
  <registry><DB><key_1>Tarvik Test DSN</key_1></DB></registry>
</config>
)";

// A bracket protects the dots after it until it closes. In "x.[open.end" it never closes, so the
// first dot becomes a slash and the second stays.
TEST(RowmendConfigKey, DotsBecomeSlashesOutsideBrackets) {
  struct {
    const char* key;
    const char* path;
  } cases[] = {{"log.level", "log/level"},
               {"plain", "plain"},
               {"a.[b.c].d", "a/[b.c]/d"},
               {"registry.DB.key_1", "registry/DB/key_1"},
               {"x.[open.end", "x/[open.end"}};
  for (auto& c : cases) EXPECT_EQ(ConfigKeyToPath(c.key), c.path) << c.key;
}

TEST_F(RowmendConfig, ReadsTypedPropertiesByDottedKeys) {
  auto scratch = Fennix::Service::CreateScratchConfig();
  // Stored by slashed path before the file is loaded and read back by dotted key afterwards, which
  // shows that loading keeps values already in the configuration.
  scratch->SetString("only/in/scratch", "s");
  ASSERT_TRUE(InitAppFromConfig(scratch.get(), dir.Write("yultd.cfg", kCfg)));
  EXPECT_EQ(YultConfig::GetStringProperty("yultd.odbc.dsn"), "KR");
  EXPECT_EQ(YultConfig::GetStringProperty("only.in.scratch"), "s");
  EXPECT_EQ(YultConfig::GetStringProperty("yultd.odbc.absent", "dflt"), "dflt");
  EXPECT_EQ(YultConfig::GetLongProperty(4, "yultd.odbc.connections"), 8);
  EXPECT_TRUE(YultConfig::GetBoolProperty(false, "yultd.odbc.recoverForAllError"));
  // The default is true here because false could not be told apart from a missing flag read as
  // false.
  EXPECT_TRUE(YultConfig::GetBoolProperty(true, "yultd.odbc.absentFlag"));
  // Has to come before the reads of malformed values below, since the log accumulates and they add
  // "Invalid" messages. Absent keys fall back silently.
  EXPECT_FALSE(log.Has("Invalid")) << log.All();
  EXPECT_TRUE(log.Has("Log path: /var/log/yult"));

  // A value that does not parse gives the caller's default, as an absent one does, but also leaves
  // exactly one warning.
  EXPECT_EQ(YultConfig::GetLongProperty(20480, "yultd.orm.maxStringSizeForBatch"), 20480);
  auto warn = log.Find("[YultConfig] Invalid long property: yultd.orm.maxStringSizeForBatch");
  ASSERT_EQ(warn.size(), 1u) << log.All();
  EXPECT_EQ(warn[0].level, 4);
  EXPECT_EQ(warn[0].logger, "yultCommon");
  EXPECT_TRUE(YultConfig::GetBoolProperty(true, "yultd.orm.useBatchInsertion"));
  EXPECT_TRUE(log.Has("[YultConfig] Invalid boolean property: yultd.orm.useBatchInsertion"));

  YultConfig::SetStringProperty("log.level", "info");
  EXPECT_EQ(YultConfig::GetStringProperty("log.level"), "info");
  EXPECT_EQ(YultOsLayer::GetRegistryValue("Tarvik KorvaneHub", "DB", "1"), "Tarvik Test DSN");
  // Asks for "registry.DB.key_5", which the file lacks, so the empty default comes back.
  EXPECT_EQ(YultOsLayer::GetRegistryValue("", "DB", "5"), "");
  EXPECT_EQ(YultOsLayer::GetLogDirectory(), "/var/log/yult");
}

TEST_F(RowmendConfig, BrokenConfigFileIsReportedEarlyAndAppendedWithoutSeparator) {
  // Copied into a string because setenv may invalidate the pointer from getenv. An unset and an
  // empty TMPDIR both end up unset afterwards.
  std::string oldTmp = getenv("TMPDIR") ? getenv("TMPDIR") : "";
  // Redirects the early crash file into the test's own directory, which also makes its full path
  // predictable.
  setenv("TMPDIR", dir.path().c_str(), 1);
  std::string bad = dir.Write("yultd.cfg", "<config>\n<log>\n</lg>\n</config>\n");
  auto scratch = Fennix::Service::CreateScratchConfig();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(InitAppFromConfig(scratch.get(), bad));
  EXPECT_FALSE(InitAppFromConfig(scratch.get(), dir.File("missing.cfg")));
  std::string err = testing::internal::GetCapturedStderr();

  std::string first = "Failed reading config file " + bad + "; Line 3; ";
  EXPECT_NE(err.find(first), std::string::npos) << err;
  EXPECT_NE(err.find("Failed reading " + dir.File("missing.cfg") + "; "), std::string::npos) << err;
  EXPECT_EQ(log.Find("Failed reading").size(), 2u);
  std::string crash = EarlyCrashFilePath();
  EXPECT_EQ(crash, dir.File("early-crash-log-" + std::to_string(getpid())));
  std::string content = ReadFile(crash);
  // rfind with position 0 tests for a prefix: the first failure opens the file and the second
  // follows it.
  EXPECT_EQ(content.rfind(first, 0), 0u) << content;
  EXPECT_NE(content.find("Failed reading " + dir.File("missing.cfg")), std::string::npos);
  EXPECT_EQ(content.find('\n'), std::string::npos) << "no separator between the texts";
  struct stat st;
  ASSERT_EQ(stat(crash.c_str(), &st), 0);
  // Only the owner may read or write the crash file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Without a configuration the defaults hold.
  EXPECT_EQ(YultConfig::GetLongProperty(7, "yultd.odbc.connections"), 7);
  unlink(crash.c_str());
  if (oldTmp.empty()) unsetenv("TMPDIR"); else setenv("TMPDIR", oldTmp.c_str(), 1);
}

TEST_F(RowmendConfig, EarlyCrashFileNeverFollowsALinkNorAppendsToAForeignFile) {
  std::string oldTmp = getenv("TMPDIR") ? getenv("TMPDIR") : "";
  setenv("TMPDIR", dir.path().c_str(), 1);
  std::string target = dir.Write("victim", "keep");
  std::string crash = EarlyCrashFilePath();
  // The link occupies the exact name the report would use, so writing through it would change
  // "keep" in the target.
  ASSERT_EQ(symlink(target.c_str(), crash.c_str()), 0);
  testing::internal::CaptureStderr();
  ReportEarlyCrash("secret start-up text");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "secret start-up text\n");
  EXPECT_EQ(ReadFile(target), "keep");
  unlink(crash.c_str());
  // A planted FIFO neither blocks the report nor receives it.
  ASSERT_EQ(mkfifo(crash.c_str(), 0600), 0);
  testing::internal::CaptureStderr();
  // Opening a FIFO for writing normally waits for a reader, and none exists here; a blocking open
  // would hang the test at this call.
  ReportEarlyCrash("fifo");
  testing::internal::GetCapturedStderr();
  unlink(crash.c_str());
  // A plain file that others may read is not ours to append to.
  dir.Write(crash.substr(dir.path().size() + 1), "");
  // Sets the mode explicitly so that the umask has no influence on the case. The file starts
  // empty, so any appended text would show.
  chmod(crash.c_str(), 0644);
  testing::internal::CaptureStderr();
  ReportEarlyCrash("again");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(ReadFile(crash), "");
  unlink(crash.c_str());
  if (oldTmp.empty()) unsetenv("TMPDIR"); else setenv("TMPDIR", oldTmp.c_str(), 1);
}

// Depends on being the first caller of InitYultdLog in the process, because later calls leave
// level and configuration alone. The unknown "loud" becomes level 5, and "info" is written back to
// the configuration.
TEST_F(RowmendConfig, LogSetUpTakesTheConfiguredLevelAndRepairsAnUnknownOne) {
  auto scratch = Fennix::Service::CreateScratchConfig();
  ASSERT_TRUE(InitAppFromConfig(scratch.get(), dir.Write("yultd.cfg", "<config><log><level>loud</level></log></config>")));
  ASSERT_TRUE(InitYultdLog("rowmend"));
  EXPECT_EQ(Fennix::Service::GetDefaultLogger()->GetLevel(), 5);
  EXPECT_EQ(YultConfig::GetStringProperty("log.level"), "info");
  // Set up once per process: a second call changes nothing.
  Fennix::Service::GetDefaultLogger()->SetLevel(7);
  EXPECT_TRUE(InitYultdLog("rowmend"));
  EXPECT_EQ(Fennix::Service::GetDefaultLogger()->GetLevel(), 7);
  // The default logger outlives the test, so its level is put back for those that follow.
  Fennix::Service::GetDefaultLogger()->SetLevel(5);
}

// The cases bracket the level each code needs: -1 is dropped at 5 and written at 6, -2 is dropped
// at 6 and written at 7, and at level 3 code 13 passes while 12 does not.
TEST(RowmendLog, LevelCodesAndLongMessages) {
  LogCapture log;
  auto* def = Fennix::Service::GetDefaultLogger();
  struct {
    int code;
    int loggerLevel;
    bool written;
  } cases[] = {{13, 3, true}, {12, 3, false}, {11, 5, true}, {-1, 5, false}, {-1, 6, true}, {-2, 6, false}, {-2, 7, true}};
  for (auto& c : cases) {
    def->SetLevel(c.loggerLevel);
    YultdLog(c.code, "code %d at %d", c.code, c.loggerLevel);
    std::string want = "code " + std::to_string(c.code) + " at " + std::to_string(c.loggerLevel);
    EXPECT_EQ(log.Has(want), c.written) << want;
  }
  def->SetLevel(5);

  std::string big(3000, 'x');
  // A format with a single string argument arrives whole, here 6 + 3000 = 3006 characters.
  YultdLog(11, "whole:%s", big.c_str());
  auto lines = log.Find("whole:");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "whole:" + big);
  EXPECT_EQ(lines[0].level, 5);

  // With a number in the format as well, the text is cut to 2047 characters: "cut:7:" takes 6,
  // leaving 2041 of the 3000.
  YultdLog(11, "cut:%ld:%s", 7L, big.c_str());
  lines = log.Find("cut:7:");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text.size(), 2047u);
}

TEST(RowmendOsLayer, ConfigDirectoryAndRegistryKeys) {
  struct {
    const char* dir;
    const char* path;
  } cases[] = {{"/etc/tarvik-yult", "/etc/tarvik-yult/yultd.cfg"},
               {"/etc/tarvik-yult/", "/etc/tarvik-yult/yultd.cfg"},
               {"", "yultd.cfg"}};
  // Saved for the restore below. The next check expects the built-in default, so no earlier test
  // may leave another directory set.
  std::string old = YultOsLayer::GetConfigDirectory();
  EXPECT_EQ(old, "/etc/tarvik/");
  for (auto& c : cases) {
    YultOsLayer::SetConfigDirectory(c.dir);
    EXPECT_EQ(YultOsLayer::GetConfigPath("yultd.cfg"), c.path) << c.dir;
  }
  YultOsLayer::SetConfigDirectory(old);
  EXPECT_EQ(YultOsLayer::FormatRegistryKey("DB", "1"), "registry.DB.key_1");
  EXPECT_EQ(YultOsLayer::FormatRegistryKey("", "1"), "registry.key_1");

  std::string exe = YultdOsLayer::GetExecPath();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(exe.back(), '/');
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  // The directory must be a prefix of the link text read independently here.
  EXPECT_EQ(std::string(self, n).rfind(exe, 0), 0u);
  EXPECT_EQ(YultdOsLayer::CutExecPath("noslash", 7), "noslash");
  // 4095 is the most that GetExecPath can read into its buffer. Cut there, the text is "/" and
  // 4094 letters; the second slash is lost, so only the root remains.
  std::string longPath = "/" + std::string(4200, 'a') + "/b";
  EXPECT_EQ(YultdOsLayer::CutExecPath(longPath.c_str(), 4095), "/");
}

// The settings directory is global to KrTlsProfiles, so it points at the temporary directory only
// while a test runs.
class RowmendTls : public ::testing::Test {
 protected:
  void SetUp() override { KrTlsProfiles::SetSettingsDirectory(dir.path()); }
  void TearDown() override { KrTlsProfiles::SetSettingsDirectory("/var/lib/tls_settings/"); }
  TempDir dir;
  LogCapture log;
};

TEST_F(RowmendTls, ProfilesFromGlobalAndOverrideFiles) {
  struct Case {
    const char* name;
    const char* global;   // null: no file
    const char* profile;  // null: no file
    const char* protocols;
    const char* groups;
    // With TLS 1.2 alone the expected text keeps its trailing comma, "tls1.2,"; with TLS 1.3 alone
    // there is none.
    const char* tls12;
    // Lowest and highest protocol version, 0x0303 being TLS 1.2 and 0x0304 TLS 1.3. Without
    // protocols the pair is reversed, {0x0304, 0x0303}, which is an empty range.
    std::pair<int, int> range;
    // Absent or malformed global settings give the built-in defaults and an error. A malformed
    // override also logs one but keeps the global values, where the later of two entries for the
    // same version wins ("A2"). A valid override replaces the global protocol list instead of
    // merging with it.
    bool errorLogged;
  } cases[] = {
      {"no files", nullptr, nullptr, "tls1.2,tls1.3", "prime256v1:secp384r1:secp521r1",
       "ECDHE+AESGCM:RSA+AESGCM:ECDHE+AES:RSA+AES", {0x0303, 0x0304}, true},
      {"broken global", "{not json", nullptr, "tls1.2,tls1.3", "prime256v1:secp384r1:secp521r1",
       "ECDHE+AESGCM:RSA+AESGCM:ECDHE+AES:RSA+AES", {0x0303, 0x0304}, true},
      {"tls13 only", R"({"groups":"X25519","tls_protocols":[{"version":"tlsv1_3","ciphers":"TLS_AES_256_GCM_SHA384"}]})",
       nullptr, "tls1.3", "X25519", "", {0x0304, 0x0304}, false},
      {"no protocols", R"({"groups":"X25519"})", nullptr, "", "X25519", "", {0x0304, 0x0303}, false},
      {"override applies whole",
       R"({"allow_overrides":true,"groups":"G","tls_protocols":[{"version":"tlsv1_2","ciphers":"A"},{"version":"tlsv1_3","ciphers":"B"}]})",
       R"({"groups":"P","tls_protocols":[{"version":"tlsv1_2","ciphers":"C"}]})", "tls1.2,", "P", "C", {0x0303, 0x0303},
       false},
      {"override as string is off", R"({"allow_overrides":"true","groups":"G","tls_protocols":[{"version":"tlsv1_2","ciphers":"A"}]})",
       R"({"groups":"P"})", "tls1.2,", "G", "A", {0x0303, 0x0303}, false},
      {"broken override keeps global",
       R"({"allow_overrides":true,"groups":"G","tls_protocols":[{"version":"tlsv1_2","ciphers":"A"},{"version":"tlsv1_2","ciphers":"A2"}]})",
       R"({"groups":5})", "tls1.2,", "G", "A2", {0x0303, 0x0303}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The directory is shared by all cases, so files of the previous one must go first; removing a
    // missing file is no error.
    std::filesystem::remove(dir.File("global_openssl.json"));
    std::filesystem::remove(dir.File("yultd.json"));
    if (c.global) dir.Write("global_openssl.json", c.global);
    if (c.profile) dir.Write("yultd.json", c.profile);
    // The log also spans all cases, so only growth in the count shows that this one reported
    // something.
    size_t errorsBefore = log.Find("[KrTlsProfiles]").size();
    KrTlsProfiles::Fennix::TlsConfigurator t("yultd");
    t.Reload();
    EXPECT_EQ(t.GetProtocols(), c.protocols);
    EXPECT_EQ(t.GetGroups(), c.groups);
    EXPECT_EQ(t.GetTls12CipherList(), c.tls12);
    EXPECT_EQ(t.GetProtocolVersionRange(), c.range);
    auto errs = log.Find("[KrTlsProfiles]");
    EXPECT_EQ(errs.size() > errorsBefore, c.errorLogged) << log.All();
    if (errs.size() > errorsBefore) {
      EXPECT_EQ(errs.back().level, 3);
    }
  }
}

TEST_F(RowmendTls, ParseFileReportsOsAndSyntaxErrors) {
  // Reused for all three calls on purpose: the last one must clear the EINVAL left by the second.
  std::error_code ec;
  EXPECT_FALSE(KrTlsProfiles::ParseFile(dir.File("none.json"), ec));
  EXPECT_EQ(ec.value(), ENOENT);
  EXPECT_FALSE(KrTlsProfiles::ParseFile(dir.Write("bad.json", "[1,"), ec));
  EXPECT_EQ(ec.value(), EINVAL);
  auto s = KrTlsProfiles::ParseFile(dir.Write("ok.json", R"({"groups":"g","extra":1})"), ec);
  ASSERT_TRUE(s);
  EXPECT_EQ(ec.value(), 0);
  // A missing "allow_overrides" means false, and the unknown member "extra" does not make parsing
  // fail.
  EXPECT_FALSE(s->allowOverrides);
}

TEST_F(RowmendTls, SupportLibraryHandsTheConfiguratorToTheSslLayer) {
  // Written before the set-up call, so the configurator finds it whenever it loads; the distinct
  // group "X448" proves that the values come from this file.
  dir.Write("global_openssl.json", R"({"groups":"X448","tls_protocols":[{"version":"tlsv1_2","ciphers":"A"}]})");
  InitSupportLibrary("");
  EXPECT_TRUE(log.Has("Initializing SSL"));
  auto* c = Fennix::Ssl::GetTlsConfigurator();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->GetGroups(), "X448");
  EXPECT_EQ(c->GetSslOptions(), 0);
  EXPECT_EQ(GetMutexToleranceThresholdMS(), 1000);
}

TEST(RowmendThreadRecord, EveryEnlistedThreadGetsItsOwn) {
  // Registered before the pool exists, so that its threads start with the callbacks in place.
  RegisterThreadRecordCallbacks();
  EXPECT_EQ(GetYultThreadRecord(), nullptr);  // this thread was never enlisted
  std::atomic<int> done{0};
  std::mutex mu;
  std::set<YultThreadRecord*> records;
  {
    // The inner scope ends the pool's life before the set is read below without the lock.
    Fennix::System::ThreadPool pool(2);
    for (int i = 0; i < 8; ++i)
      pool.GetExecutor()->Enqueue([&] {
        YultThreadRecord* r = GetYultThreadRecord();
        // A fresh record has no connection yet and a nonzero random state; one that fails this is
        // not counted.
        if (r && r->writeConnection == nullptr && r->randomState != 0) {
          std::lock_guard lk(mu);
          records.insert(r);
        }
        // Keeps a thread busy long enough for the other to take tasks too; otherwise one thread
        // might drain the queue and the set would hold a single record.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ++done;
      });
    // Polls for at most 6000 * 5 ms = 30 seconds and stops as soon as all eight tasks are done.
    for (int i = 0; i < 6000 && done < 8; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(done, 8);
  // Eight tasks ran on two threads, and the set drops repeated pointers: two entries mean one
  // stable record per thread.
  EXPECT_EQ(records.size(), 2u);
}

}  // namespace
