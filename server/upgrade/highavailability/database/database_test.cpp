#include "server/upgrade/highavailability/database/database.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "server/database/database.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/crypto/crypto.h"
#include "server/util/crypto/stored_value.h"
#include "server/util/file/file.h"
#include "tests/fakes/netns.h"
#include "tests/pg/server.h"
#include "tests/testutil/testutil.h"

namespace zelc::upgrade::highavailability::database {
namespace {

const char* kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// A KRDB of the test's own on a unix socket, reached through PGHOST as the
// service's fixed connection string and psql command expect.
class HaDatabase : public testutil::RootedTest {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir();
    std::filesystem::permissions(dir_->path(), std::filesystem::perms(0755));
    server_ = new testpg::Server({.dataDir = *dir_ / "data", .socketDir = *dir_ / "sock", .listen = "", .netns = "", .settings = {}, .hba = {}});
    ASSERT_TRUE(server_->Init());
    ASSERT_TRUE(server_->Start());
    ASSERT_TRUE(server_->Exec("postgres", "CREATE DATABASE \"KRDB\""));
    ::setenv("PGHOST", server_->options().socketDir.c_str(), 1);
    ::setenv("PGPORT", "5432", 1);
    serviceconfig::ServiceConfig cfg;
    cfg.Db.ConnectionString = server_->Conninfo("KRDB");
    cfg.Db.MaxDBConnections = 2;
    ASSERT_TRUE(zelc::database::InitDb(Context(), cfg));
  }
  static void TearDownTestSuite() {
    (void)zelc::database::CloseDb(Context());
    delete server_;
    delete dir_;
  }
  void SetUp() override {
    RootedTest::SetUp();
    Put(std::string(util::crypto::kSymKeyFile), std::string(kKey) + "\n");
    // The engine's psql at its fixed path under the root: the cluster's.
    std::filesystem::create_directories(Real("/opt/tarvik/zpostgres/current/bin"));
    std::filesystem::create_symlink(server_->options().bin + "/psql", Real("/opt/tarvik/zpostgres/current/bin/psql"));
    ASSERT_TRUE(server_->Exec("KRDB",
                              "DROP TABLE IF EXISTS YULT_COMPUTE_RESOURCE, yult_host;"
                              "CREATE TABLE YULT_COMPUTE_RESOURCE (id bigint PRIMARY KEY, das_preemptive_pair_info text,"
                              " cluster_config_version bigint, DAS_CLUSTER_LCCV text);"
                              "INSERT INTO YULT_COMPUTE_RESOURCE VALUES (7, '<pair/>', 10, '2.1'), (9, '<other/>', 20, NULL),"
                              " (11, NULL, NULL, NULL);"
                              "CREATE TABLE yult_host (dns_name text, user_name text, password text, soap_port text,"
                              " maintenance_mode text, power_state text, expected_ssl_thumbprint text);"));
  }
  std::string Encrypt(const std::string& plain) {
    auto e = util::crypto::EncryptStoredValue(plain);
    EXPECT_TRUE(e);
    return e ? *e : "";
  }
  void AddHost(const std::string& name, const std::string& stored, const std::string& port, const std::string& mm,
               const std::string& power) {
    ASSERT_TRUE(server_->Exec("KRDB", "INSERT INTO yult_host VALUES ('" + name + "', 'vpxuser', '" + stored + "', '" +
                                          port + "', '" + mm + "', '" + power + "', 'AA:BB')"));
  }
  std::string Rows() {
    return server_->Query("KRDB",
                          "SELECT id, coalesce(das_preemptive_pair_info, 'NULL'), coalesce(cluster_config_version::text,"
                          " 'NULL') FROM YULT_COMPUTE_RESOURCE ORDER BY id");
  }
  static testutil::TempDir* dir_;
  static testpg::Server* server_;
};
testutil::TempDir* HaDatabase::dir_ = nullptr;
testpg::Server* HaDatabase::server_ = nullptr;

TEST_F(HaDatabase, PairRecordAndVersionChangeOnlyTheUpgradesCluster) {
  Context ctx;
  auto db = NewHaPreemtiveDB(ctx);
  ASSERT_TRUE(db) << db.error().Text();
  auto again = GetSQLDb(ctx);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *GetSQLDb(ctx)) << "one shared handle";

  ASSERT_TRUE((*db)->SelectPreemtivePairInfo(ctx, 7));
  ASSERT_TRUE((*db)->UpdatePreemtivePairInfoToNull(ctx, 7));
  ASSERT_TRUE((*db)->UpdateClusterConfigVersion(ctx, 7, 2));
  EXPECT_EQ(Rows(), "7|NULL|12\n9|<other/>|20\n11|NULL|NULL");
  ASSERT_TRUE((*db)->UpdateClusterConfigVersion(ctx, 7, 1));
  ASSERT_TRUE((*db)->UpdateClusterConfigVersion(ctx, 11, 1));
  EXPECT_EQ(Rows(), "7|NULL|13\n9|<other/>|20\n11|NULL|NULL");

  // A failed statement comes back as an error; the process goes on.
  ASSERT_TRUE(server_->Exec("KRDB", "ALTER TABLE YULT_COMPUTE_RESOURCE RENAME TO gone"));
  auto s = (*db)->SelectPreemtivePairInfo(ctx, 7);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("yult_compute_resource"), std::string::npos) << s.error().Text();
  EXPECT_FALSE((*db)->UpdateClusterConfigVersion(ctx, 7, 1));
  ASSERT_TRUE(server_->Exec("KRDB", "DROP TABLE gone"));

  ASSERT_TRUE((*db)->ClosePreemtiveDB(ctx));
  EXPECT_FALSE((*db)->UpdateClusterConfigVersion(ctx, 7, 1));
}

TEST_F(HaDatabase, AgentApiVersionOfTheCachedCluster) {
  Context ctx;
  struct Case {
    const char* ref;
    bool ok;
    const char* version;
  } cases[] = {
      {"domain-7", true, "2.1"},  {"domain-12", true, "1.0"},  // no row
      {"domain-9", false, ""},    // NULL
      {"domain", false, ""},      {"domain-", false, ""},
      {"domain-7x", false, ""},   {"domain-99999999999999999999", false, ""},
      {"domain-c7", true, "2.1"},  {"domain-c", false, ""},  {"domain-cc7", false, ""},
  };
  for (const auto& c : cases) {
    SetCachedClusterID(c.ref);
    auto v = GetKAVDApiVersion(ctx);
    EXPECT_EQ(bool(v), c.ok) << c.ref;
    if (v && c.ok) {
      EXPECT_EQ(*v, c.version) << c.ref;
    }
  }
  EXPECT_EQ(*ExtractClusterID("group-d-7"), 7);
  SetCachedClusterID("");
}

TEST_F(HaDatabase, HostSecretsFromTheTable) {
  Context ctx;
  AddHost("127.0.0.11", "*" + Encrypt("s3cret|x"), "8443", "0", "0");
  AddHost("127.0.0.12", "*" + Encrypt("other"), "443", "1", "0");
  auto hosts = NewHostDetails();
  auto s = hosts->GetSecret(ctx, "127.0.0.11");  // a miss fills the table
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->username, "vpxuser");
  EXPECT_EQ(s->password, "s3cret|x");
  EXPECT_EQ(s->port, "8443");
  EXPECT_EQ(s->maintenanceMode, "0");
  EXPECT_EQ(s->powerOn, "0");
  EXPECT_EQ(s->thumbprint, "AA:BB");
  auto m = hosts->GetSecret(ctx, "127.0.0.12");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->maintenanceMode, "1");

  auto missing = hosts->GetSecret(ctx, "127.0.0.13");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "Failed to get host secret");

  // Another key file: the padding check refuses the value, except when the
  // wrongly decrypted bytes happen to end in valid padding (about 1 in 256
  // encryptions, the IV being random); the secret never comes out.
  Put(std::string(util::crypto::kSymKeyFile), std::string(64, 'f'));
  auto wrong = hosts->GetSecret(ctx, "127.0.0.11");
  EXPECT_TRUE(!wrong || wrong->password != "s3cret|x");
}

TEST_F(HaDatabase, NoHostRowsIsAParseError) {
  auto s = NewHostDetails()->UpdateHostSecret(Context());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "failed to parse the host secret from db query output");
}

TEST(HostRow, Fields) {
  struct Case {
    const char* line;
    bool ok;
    const char* password;
  } cases[] = {
      {"esx1 | root | *abc | 443 | 0 | 0 | AA", true, "abc"},
      {"esx1 | root | *a | 443 | 0 | 0 | AA", true, "*a"},
      {"esx1 | root | ** | 443 | 0 | 0 | AA", true, "**"},
      {"esx1 | root | plain | 443 | 0 | 0 | ||", true, "plain"},
      {"", false, ""},
      {"esx1 | root | *abc | 443 | 0 | 0", false, ""},
      {"esx1 | root | *abc | 443 | 0 | 0 | AA | 9", false, ""},
  };
  for (const auto& c : cases) {
    auto r = ParseHostRow(c.line);
    EXPECT_EQ(bool(r), c.ok) << c.line;
    if (r && c.ok) {
      EXPECT_EQ(r->name, "esx1");
      EXPECT_EQ(r->secret.password, c.password) << c.line;
      EXPECT_EQ(r->secret.powerOn, "0");
    }
  }
}

// Names come from a hosts file of the test's own: an unknown one fails
// without a query reaching the machine's name server.
TEST(HostAddressKey, LiteralsAndNames) {
  fakes::ThreadHosts hosts("192.0.2.21 esx1.zelc.test\n");
  ASSERT_TRUE(hosts.ok()) << "no network or mount namespace";
  Context ctx;
  EXPECT_EQ(*HostAddressKey(ctx, "127.0.0.11"), "127.0.0.11");
  EXPECT_EQ(*HostAddressKey(ctx, "::1"), "::1");
  EXPECT_EQ(*HostAddressKey(ctx, "esx1.zelc.test"), "192.0.2.21");
  EXPECT_FALSE(HostAddressKey(ctx, ""));
  EXPECT_FALSE(HostAddressKey(ctx, "no-such-host.invalid"));
}

class Decrypt : public testutil::RootedTest {};

TEST_F(Decrypt, CheckedPaddingAndWholeBlocks) {
  Context ctx;
  Put(std::string(util::crypto::kSymKeyFile), kKey);
  auto good = util::crypto::EncryptStoredValue("pw");
  ASSERT_TRUE(good);
  EXPECT_EQ(*DecryptPassword(ctx, kKey, *good), "pw");
  // A fresh IV gives valid padding under a wrong key once in about 255
  // draws, so the rows below use a stored value with a fixed IV
  // (00 01 .. 0f) whose last block under the wrong key ends in 0x5b.
  const std::string fixed = "AAECAwQFBgcICQoLDA0OD0vLBssjJ4tOQDZwQAOIlDc=";
  EXPECT_EQ(*DecryptPassword(ctx, kKey, fixed), "pw");
  auto raw = *util::crypto::Base64Decode(fixed);
  struct Case {
    const char* name;
    std::string key;
    std::string stored;
  } cases[] = {
      {"wrong key", std::string(64, '1'), fixed},
      {"odd hex key", "abc", fixed},
      {"key of 20 bytes", std::string(40, 'a'), fixed},
      {"not base64", kKey, "abc"},
      {"shorter than the IV", kKey, util::crypto::Base64Encode(raw.substr(0, 10))},
      {"IV only", kKey, util::crypto::Base64Encode(raw.substr(0, 16))},
      {"partial block", kKey, util::crypto::Base64Encode(raw.substr(0, 24))},
  };
  for (const auto& c : cases) EXPECT_FALSE(DecryptPassword(ctx, c.key, c.stored)) << c.name;
}

}  // namespace
}  // namespace zelc::upgrade::highavailability::database
