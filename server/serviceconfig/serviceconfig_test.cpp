/*
 * Checks the configuration loader end to end against real files placed under a test root. The
 * fixture writes a complete, valid set of files, and a test then overwrites the one it cares
 * about, calls Initialize or RefreshConfig, and looks at the result through Get and GetTimeout.
 * The snapshot is shared by the whole process, so it is emptied before and after each test. The
 * update, policy and proxy readers bypass the snapshot and are called directly on their files.
 */
#include "server/serviceconfig/serviceconfig.h"

#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "server/logger/logger.h"
#include "server/pkg/logger/output.h"
#include "tests/testutil/testutil.h"
#include "tests/testutil/thread.h"

namespace zelc::serviceconfig {
namespace {

using namespace std::chrono_literals;

constexpr const char* kProps = "/etc/tarvik-zelc/zelc_db/zelc.properties";
// Its content decides the form of the connection string: the fixture's line leads to localhost
// with a password, while the line in the peer authentication test leads to the socket folder.
constexpr const char* kHba = "/storage/db/zpostgres/pg_hba.conf";
constexpr const char* kCfg = "/var/lib/tarvik-zelc/operator/current/zelc_config.yaml";
constexpr const char* kVer = "/var/lib/tarvik-zelc/operator/current/zelc_version_info.yaml";
constexpr const char* kEdge = "/etc/tarvik-edgeproxy/config.xml";

// There is no "tiny" or "medium" section, so those sizes must fall back to "default". "small" both
// overrides a default key and adds its own. The unknown upgrade key must not fail the load, and
// keys left out here must stay unset in UpgradeConfig.
const char* kConfigYaml = R"(
timeouts:
  default:
    rsync-timeout: 60s
    vm-power-on-timeout: 15m
  small:
    rsync-timeout: 1h30m
    only-small: 5s
  xlarge:
    rsync-timeout: 2h
upgrade:
  remove-target-on-cancel: false
  precheck-max-concurrency: 4
  backup-age-warning: 24h
  unknown-key: whatever
interoperability:
  bundle-name: bundle.json
)";

// Some tests call SetUp again by hand to restore every file between cases, so it must stay
// repeatable.
class ServiceConfigTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    ResetForTest();
    // The member is read when the function is called, so a test changes the deployment size by
    // assigning it before the next load.
    SetDeploymentTypeFunc([this] { return size; });
    Put(kProps, "username=zelcuser\npassword=secret\n");
    Put(kHba, "local all all peer\n");
    // The two ports differ so that a test can tell which one is taken.
    Put(kEdge, "<config><proxy><httpPort>80</httpPort><httpsPort>443</httpsPort></proxy></config>");
    Put(kVer, "VERSION: 9.0.1\nBUILDNUMBER: '1234'\nCHANGESET: abc\n");
    Put(kCfg, kConfigYaml);
  }
  void TearDown() override {
    ResetForTest();
    RootedTest::TearDown();
  }
  Context ctx = Context::Background();
  std::string size = "small";
};

TEST(DeploymentType, ByProcessors) {
  // The values sit on the limits: 2 is still "tiny" and 3 is "small", 8 is "medium" and 9 "large",
  // 16 is "large" and 17 "xlarge".
  std::pair<int, const char*> cases[] = {{1, "tiny"},    {2, "tiny"},   {3, "small"},  {4, "small"},
                                         {8, "medium"},  {9, "large"},  {16, "large"}, {17, "xlarge"}};
  for (auto [n, want] : cases) EXPECT_EQ(DeploymentTypeFor(n), want) << n;
}

TEST_F(ServiceConfigTest, InitializeBuildsTheWholeSnapshot) {
  ASSERT_TRUE(Initialize(ctx));
  ServiceConfig c = Get();
  // The port comes from httpsPort; httpPort holds 80.
  EXPECT_EQ(c.KrPort, 443);
  EXPECT_EQ(c.TaskQueue, 252);
  EXPECT_EQ(c.TaskWorkers, 32);
  EXPECT_EQ(c.Sessions, 1000u);
  EXPECT_EQ(c.Db.Username, "zelcuser");
  EXPECT_EQ(c.Db.Password, "");
  // The whole text is compared, so the order of the keywords matters too. The properties name only
  // a user and a password; database, host and port are the loader's defaults.
  EXPECT_EQ(c.Db.ConnectionString,
            "user=zelcuser dbname=KRDB host=localhost password=secret port=5432 sslmode=disable");
  EXPECT_EQ(c.Db.MaxDBConnections, 3);
  EXPECT_EQ(c.Build.Version, "9.0.1");
  EXPECT_EQ(c.Build.BuildNumber, "1234");
  EXPECT_EQ(CurrentZelcVersion(), "9.0.1");
  // Compared with a filled optional, because an explicit false must stay distinct from a key that
  // is absent, as MinimumFreeResources is.
  EXPECT_EQ(c.Upgrade.RemoveTargetOnCancel, std::optional<bool>(false));
  EXPECT_FALSE(c.Upgrade.MinimumFreeResources.has_value());
  EXPECT_EQ(c.Upgrade.PrecheckMaxConcurrency, 4);
  EXPECT_EQ(c.Upgrade.BackupAgeWarning, 24h);
  EXPECT_EQ(c.Interoperability.BundleName, "bundle.json");
  // The size section is laid over the defaults and may add keys.
  EXPECT_EQ(GetTimeout(ctx, "rsync-timeout", 1s), 90min);
  EXPECT_EQ(GetTimeout(ctx, "vm-power-on-timeout", 1s), 15min);
  EXPECT_EQ(GetTimeout(ctx, "only-small", 1s), 5s);
  EXPECT_EQ(GetTimeout(ctx, "nobody-names-this", 42s), 42s);
}

// Sizes without a section of their own get the default 60s, "small" gets 1h30m, which is 90min,
// and "xlarge" 2h. The 1s fallback matches none of these, so a lost key cannot pass unnoticed.
TEST_F(ServiceConfigTest, SizeSections) {
  struct Case {
    std::string size;
    Duration rsync;
  } cases[] = {{"tiny", 60s}, {"small", 90min}, {"xlarge", 2h}, {"medium", 60s}};
  for (const auto& c : cases) {
    size = c.size;
    // No Initialize comes before this: a refresh must be able to fill the empty slot by itself.
    ASSERT_TRUE(RefreshConfig(ctx));
    EXPECT_EQ(GetTimeout(ctx, "rsync-timeout", 1s), c.rsync) << c.size;
  }
}

TEST_F(ServiceConfigTest, BeforeInitializeEverythingIsEmpty) {
  EXPECT_EQ(Get().KrPort, 0);
  EXPECT_EQ(CurrentZelcVersion(), "");
  EXPECT_EQ(GetTimeout(ctx, "rsync-timeout", 7s), 7s);
}

TEST_F(ServiceConfigTest, BadConfigFilesFailAndKeepThePreviousSnapshot) {
  ASSERT_TRUE(Initialize(ctx));
  // The rows cover a missing default section, durations without a valid unit, an empty file,
  // broken YAML, binary data, and values of the wrong type. The binary row gives its length
  // because its first byte is NUL, and a plain C string would end there.
  struct Case {
    std::string text;
    std::string error;  // empty: any error
  } cases[] = {
      {"timeouts:\n  small:\n    a: 1s\n", "failed to find default timeouts section"},
      {"timeouts:\n  default:\n    a: 90\n", ""},  // a bare number is no duration
      {"timeouts:\n  default:\n    a: 10x\n", ""},
      {"", ""},
      {"timeouts:\n  default:\n    a: [1s", ""},
      {std::string("\x00\x01\xff\xfe binary", 12), ""},
      {"upgrade:\n  precheck-max-concurrency: many\ntimeouts:\n  default: {}\n", ""},
      {"timeouts: 5\n", ""},
  };
  for (const auto& c : cases) {
    Put(kCfg, c.text);
    auto s = RefreshConfig(ctx);
    ASSERT_FALSE(s) << c.text;
    if (!c.error.empty()) {
      EXPECT_EQ(s.error().Text(), c.error);
    }
    // 90min is the "small" value loaded by Initialize, so the failed refresh has replaced nothing.
    EXPECT_EQ(GetTimeout(ctx, "rsync-timeout", 1s), 90min) << c.text;
  }
  // Oversized but well-formed: loads.
  std::string big = "timeouts:\n  default:\n";
  // Makes a file of nearly 900 KB. The last key is the one looked up, which shows that the text
  // was read to its end.
  for (int i = 0; i < 50000; ++i) big += "    key-" + std::to_string(i) + ": 1s\n";
  Put(kCfg, big);
  ASSERT_TRUE(RefreshConfig(ctx));
  EXPECT_EQ(GetTimeout(ctx, "key-49999", 0s), 1s);
}

// Only the first document is the configuration: what follows it, broken or
// not, neither fails the file nor changes it.
TEST_F(ServiceConfigTest, OnlyTheFirstDocumentCounts) {
  ASSERT_TRUE(Initialize(ctx));
  const std::string first = "timeouts:\n  default:\n    rsync-timeout: 7s\n";
  // The three tails are a broken second document, a valid one with another value, and garbage
  // after the end marker "...".
  for (const std::string& rest : {std::string("---\ntimeouts: [unclosed\n"),
                                  std::string("---\ntimeouts:\n  default:\n    rsync-timeout: 1s\n"),
                                  std::string("...\n\x01\xff garbage: [\n")}) {
    Put(kCfg, first + rest);
    auto s = RefreshConfig(ctx);
    ASSERT_TRUE(s) << rest << ": " << s.error().Text();
    // A result of 1s would mean that the second document won, and 1h that the key was not found.
    EXPECT_EQ(GetTimeout(ctx, "rsync-timeout", 1h), 7s) << rest;
  }
  // A broken first document still fails, whatever follows.
  Put(kCfg, "timeouts: [unclosed\n---\n" + first);
  EXPECT_FALSE(RefreshConfig(ctx));
  EXPECT_EQ(GetTimeout(ctx, "rsync-timeout", 1h), 7s);
}

TEST_F(ServiceConfigTest, InitializeFailures) {
  // One file is bad per row. In the second row the properties hold no password and the fixture's
  // pg_hba.conf does not lead to the socket, so neither way to connect is left.
  struct Case {
    const char* file;
    std::string text;
    std::string error;
  } cases[] = {
      {kProps, "password=x\n", "unable to find key entry for username"},
      {kProps, " username = zelcuser \n", "unable to find db authentication method"},
      {kEdge, "<other/>", ""},
      {kVer, "VERSION: [", ""},
      {kVer, "", ""},
      {kCfg, "timeouts: {}\n", "failed to find default timeouts section"},
  };
  for (const auto& c : cases) {
    // Restores the good files, so that a failure comes from this row's file and not from the one
    // before.
    SetUp();
    Put(c.file, c.text);
    auto s = Initialize(ctx);
    ASSERT_FALSE(s) << c.file << ": " << c.text;
    if (!c.error.empty()) {
      EXPECT_EQ(s.error().Text(), c.error);
    }
  }
  SetUp();
  std::filesystem::remove(Real(kProps));
  // A missing properties file must stay recognizable as ErrNotExist instead of turning into a
  // plain text error.
  EXPECT_TRUE(Initialize(ctx).error().Is(ErrNotExist));
}

TEST_F(ServiceConfigTest, EveryReaderSurvivesBadFiles) {
  // The length is explicit because the data starts with NUL.
  const std::string binary("\x00\xff\xfe\x01=\x02\n", 7);
  const std::string oversized = "username=" + std::string(70000, 'u') + "\n";
  // Initialize fails cleanly on each, and nothing is written.
  for (const char* file : {kProps, kVer, kEdge}) {
    for (const std::string& text : {std::string(), binary, oversized, std::string("VERSION: [1,")}) {
      SetUp();
      Put(file, text);
      auto before = testutil::ReadFile(Real(file));
      (void)Initialize(ctx);  // may pass for some (binary properties hold no username)
      EXPECT_EQ(testutil::ReadFile(Real(file)), before);
    }
  }
  SetUp();
  Put(kProps, oversized);
  EXPECT_FALSE(Initialize(ctx));
  for (const std::string& text : {binary, oversized, std::string("PROXY_ENABLED=\"no")}) {
    Put("/etc/sysconfig/proxy", text);
    // An empty path selects the default proxy file. Binary data and an unclosed quote are
    // tolerated there; only the 70000-character line makes the read fail.
    auto p = GetProxyConfig(ctx, "");
    if (text == oversized) {
      EXPECT_FALSE(p);
    } else {
      EXPECT_TRUE(p);
    }
  }
}

TEST_F(ServiceConfigTest, UnixSocketConnectionWhenPeerAuthenticationIsAllowed) {
  Put(kHba, "# comment\nlocal KRDB zelcuser peer map=zelc\n");
  // The second text holds a password, yet the socket form is expected for both: it carries no
  // password and no port.
  for (const char* props : {" username = zelcuser \n", "username=zelcuser\npassword=secret\n"}) {
    ResetForTest();
    Put(kProps, props);
    ASSERT_TRUE(Initialize(ctx)) << props;
    // The appliance's socket folder, under the file root.
    EXPECT_EQ(Get().Db.ConnectionString, "user=zelcuser dbname=KRDB host=" + Real("/var/run/zpostgres") + " sslmode=disable");
  }
  // A value may hold "=".
  Put(kProps, "username=a=b\n");
  ASSERT_TRUE(Initialize(ctx));
  EXPECT_EQ(Get().Db.Username, "a=b");
}

TEST_F(ServiceConfigTest, ConnectionValuesCannotAddKeywords) {
  // Unquoted, the blanks in this password would end the value, and libpq would read the rest as
  // host and dbname settings. Hence the single quotes around it and a backslash before each inner
  // quote and backslash.
  Put(kProps, "username=zelcuser\npassword=x host=evil.example dbname='other' \\\n");
  ASSERT_TRUE(Initialize(ctx));
  EXPECT_EQ(Get().Db.ConnectionString,
            "user=zelcuser dbname=KRDB host=localhost password='x host=evil.example dbname=\\'other\\' \\\\' "
            "port=5432 sslmode=disable");
  // libpq itself reads the password back whole.
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(Get().Db.ConnectionString.c_str(), &err);
  ASSERT_NE(opts, nullptr) << (err ? err : "");
  std::map<std::string, std::string> parsed;
  // The array ends at an entry with a null keyword, and val is null for an option that has no
  // value. The strings are copied into the map because PQconninfoFree releases them.
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (o->val) parsed[o->keyword] = o->val;
  }
  PQconninfoFree(opts);
  EXPECT_EQ(parsed["password"], "x host=evil.example dbname='other' \\");
  EXPECT_EQ(parsed["host"], "localhost");
  EXPECT_EQ(parsed["dbname"], "KRDB");
  // An empty password is not a missing one: the key is present, so the load succeeds. It must be
  // written as '' because libpq skips blanks after "=" and would otherwise take "port=5432" as the
  // password.
  Put(kProps, "username=zelcuser\npassword=\n");
  ASSERT_TRUE(Initialize(ctx));
  EXPECT_EQ(Get().Db.ConnectionString, "user=zelcuser dbname=KRDB host=localhost password='' port=5432 sslmode=disable");
}

TEST_F(ServiceConfigTest, ProxySettings) {
  // Among these rows only the quoted "no" disables the proxy; a bare no leaves it enabled.
  // Mappings are collected either way, including those after the PROXY_ENABLED line. Comments,
  // blank lines, other keys and lines without "=" are passed over.
  struct Case {
    std::string text;
    bool enabled;
    std::map<std::string, std::string> mappings;
  } cases[] = {
      {"PROXY_ENABLED=\"yes\"\nHTTP_PROXY=\"http://p:3128\"\n", true, {{"http", "http://p:3128"}}},
      {"PROXY_ENABLED=no\nHTTPS_PROXY=h\n", true, {{"https", "h"}}},
      {"HTTP_PROXY=a\nPROXY_ENABLED=\"no\"\nHTTPS_PROXY=b\n", false, {{"http", "a"}}},
      {"# HTTP_PROXY=x\n\n  \nFTP_PROXY = \"f\" \nNO_PROXY=\"localhost, 127.0.0.1\"\nOTHER=1\nnoequals\n",
       true, {{"ftp", "f"}, {"no_proxy", "localhost, 127.0.0.1"}}},
      {"HTTP_PROXY=a=b\n", true, {{"http", "a"}}},
      {"", true, {}},
  };
  for (const auto& c : cases) {
    Put("/etc/sysconfig/proxy", c.text);
    auto p = GetProxyConfig(ctx, "");
    ASSERT_TRUE(p) << c.text;
    EXPECT_EQ(p->Enabled, c.enabled) << c.text;
    EXPECT_EQ(p->Mappings, c.mappings) << c.text;
  }
  EXPECT_EQ(GetProxyConfig(ctx, Real("/nope")).error().Text(), "error while reading proxy configs");
}

// The policy file's password never reaches the log, even from a file the
// parser stops in.
TEST_F(ServiceConfigTest, APolicyFileThatDoesNotParseLogsNoPassword) {
  // Collects message texts under a mutex, since log lines can come from more than one thread.
  struct Capture : pkg::logger::Output {
    void Write(const pkg::logger::Entry& e) override {
      std::lock_guard l(mu);
      text += std::string(e.message) + "\n";
    }
    std::mutex mu;
    std::string text;
  };
  auto cap = std::make_shared<Capture>();
  logger::SetProcessLoggerForTest(logger::Logger(cap));
  // The texts break inside or right after the password: a raw newline in the string, a missing
  // comma, a missing closing quote. A parser message that quotes its input near the error would
  // reveal the secret there.
  for (const char* bad : {"{\"password\":\"Pol-Secret-1\n\"}", "{\"password\":\"Pol-Secret-1\" \"auto_stage\":true}",
                          "{\"auto_stage\":true,\"password\":\"Pol-Secret-1"}) {
    Put("/etc/plomvar/appliance/software_update_policy.conf", bad);
    EXPECT_EQ(GetPolicyConfig(Context::Background(), "").error().Text(), "error reading policy file") << bad;
  }
  // The loop uses EXPECT and not ASSERT, so a failed check does not return before the process
  // logger is put back.
  logger::SetProcessLoggerForTest(pkg::logger::DefaultLogger());
  // Proves that the failure was logged and captured; without it the password check below would
  // also pass on an empty log.
  EXPECT_NE(cap->text.find("Error while reading Policy configs"), std::string::npos) << cap->text;
  EXPECT_EQ(cap->text.find("Pol-Secret"), std::string::npos) << cap->text;
}

TEST_F(ServiceConfigTest, UpdateAndPolicyFiles) {
  Put("/etc/plomvar/appliance/update.conf", R"({"defaultURL":"https://d","version":"9.0","build":"1"})");
  auto u = GetUpdateConfig(ctx, "");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->DefaultURL, "https://d");
  EXPECT_EQ(u->Build, "1");
  Put("/etc/plomvar/appliance/software_update_policy.conf", R"({"auto_stage":true,"custom_url":"u"})");
  auto p = GetPolicyConfig(ctx, "");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->AutoStage);
  // Tests whether the optional holds a value, not what the value is: the key is absent from the
  // file.
  EXPECT_FALSE(p->CertificateCheck);
  for (const char* bad : {"", "{", "[1]", "{\"auto_stage\":\"yes\"}"}) {
    Put("/etc/plomvar/appliance/software_update_policy.conf", bad);
    EXPECT_EQ(GetPolicyConfig(ctx, "").error().Text(), "error reading policy file") << bad;
    Put("/etc/plomvar/appliance/update.conf", bad);
    // UpdateConfig has no auto_stage field, so the wrong type in the last text is an error for the
    // policy file only.
    if (std::string(bad) != "{\"auto_stage\":\"yes\"}") {
      EXPECT_EQ(GetUpdateConfig(ctx, "").error().Text(), "error while reading update configs") << bad;
    }
  }
}

TEST_F(ServiceConfigTest, ReadersSeeWholeSnapshotsDuringRefresh) {
  ASSERT_TRUE(Initialize(ctx));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  testutil::Thread reader(
      [&] {
        while (!stop) {
          ServiceConfig c = Get();
          // Both sizes used below keep "rsync-timeout", so a null table, a missing key or another
          // port would mean that a reader saw a partly built snapshot.
          if (c.KrPort != 443 || !c.Timeouts || c.Timeouts->count("rsync-timeout") != 1) ++bad;
        }
      },
      [&] { stop = true; });
  for (int i = 0; i < 200; ++i) {
    // Alternates between two different timeout tables, so that each refresh really changes the
    // content.
    size = (i % 2) ? "small" : "xlarge";
    ASSERT_TRUE(RefreshConfig(ctx));
  }
  // Must come before join, since the reader loops until the flag is set.
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace zelc::serviceconfig
