#include "server/upgrade/highavailability/highavailability.h"
#include "server/upgrade/highavailability/operations.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <mutex>
#include <set>

#include "quarnlib/quarn/std/errors/errors.h"
#include "server/component/ha/kavd.h"
#include "server/component/ha/preemptible.h"
#include "server/upgrade/zor/client/client.h"
#include "server/util/kaltoclient/kaltoclient.h"
#include "server/database/database.h"
#include "server/helper/helper.h"
#include "server/localization/localization_testing.h"
#include "server/logger/logger.h"
#include "server/pkg/logger/output.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/crypto/stored_value.h"
#include "tests/pg/server.h"
#include "tests/sim/sim_server.h"
#include "tests/testutil/testutil.h"

namespace zelc::upgrade::highavailability {
namespace {

namespace ha = component::ha;
using nlohmann::json;

const char* kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

class Store : public dataproviders::UpgradeContextProvider {
 public:
  datamodels::UpgradeContext c;
  datamodels::UpgradeContext Get() override { return c; }
  Status Reload(const Context&) override { return {}; }
  Status Save(const Context&, datamodels::UpgradeContext n) override {
    c = std::move(n);
    return {};
  }
  Status SetStatus(const Context&, const progress::Status&) override { return {}; }
  Status UpdateStatus(const Context&, const progress::Status&) override { return {}; }
  dataproviders::StatusQueue Subscribe(dataproviders::SubscriptionFilter) override { return nullptr; }
  void Unsubscribe(const dataproviders::StatusQueue&) override {}
  dataproviders::SignalQueue SubscribeSwitchoverBehaviorChanges() override { return nullptr; }
  void UnsubscribeSwitchoverBehaviorChanges(const dataproviders::SignalQueue&) override {}
  Status UpdateApplySpec(const Context&, const datamodels::ApplySpec&) override { return {}; }
  Status UpdateDesiredState(const Context&, const datamodels::ZORState&) override { return {}; }
  Status UpdateNotifications(const Context&, std::optional<datamodels::Notifications>) override { return {}; }
  void UpdateRemainingDbData(const Context&, std::int64_t) override {}
  void UpdateRemainingFileData(const Context&, std::int64_t) override {}
  void UpdateServicesPrestarted(const Context&, bool) override {}
  Status UpdateTargetDeployment(const Context&, const datamodels::TargetDeployment&) override { return {}; }
  Status UpdateUpgradeParameters(const Context&, const datamodels::UpgradeParameters&) override { return {}; }
  Status UpdateWaitingForCADRIXUpgrade(const Context&, bool) override { return {}; }
};

// The cluster's hosts as the managed server lists them.
class Inventory : public ha::HAInventory {
 public:
  std::vector<ha::Host> hosts;
  Result<bool> enabled = true;
  Result<std::vector<ha::Host>> GetHostList(const Context&, const datamodels::Location&) override { return hosts; }

 protected:
  Result<bool> IsHaEnabled(const Context&, const datamodels::Location&) override { return enabled; }
};

// The message ids of a standard error, prefix cut.
std::vector<std::string> Ids(const Error& e) {
  std::vector<std::string> out;
  if (const auto* s = ::quarn::standard::errors::AsStandardError<::quarn::standard::errors::Error>(e)) {
    for (const auto& m : s->Messages) out.push_back(m.Id.substr(kMsgPrefix.size()));
  }
  return out;
}

const char* kConfig =
    "<vmSwapPlacement>vmDirectory</vmSwapPlacement>"
    "<dasConfig><enabled>true</enabled><option><key>das.x</key><value xsi:type=\"xsd:string\">1</value></option>"
    "</dasConfig>"
    "<drsConfig><enabled>true</enabled></drsConfig>"
    "<rule xsi:type=\"ClusterAffinityRuleSpec\"><key>1</key><name>keep &amp; hold</name></rule>"
    "<faultDomainId>fd</faultDomainId><version>41</version><drsFlattenSharesEnabled>false</drsFlattenSharesEnabled>"
    "<preemptibleVmPairList><key>5</key><monitoredVm type=\"VirtualMachine\" serverGuid=\"other\">vm-1</monitoredVm>"
    "<preemptibleVm type=\"VirtualMachine\">vm-2</preemptibleVm><monitoredVmCfgFilePath>[ds] src/src.vmx"
    "</monitoredVmCfgFilePath><preemptibleVmCfgFilePath>[ds] tgt/tgt.vmx</preemptibleVmCfgFilePath>"
    "</preemptibleVmPairList>"
    "<preemptibleVmPairList><key>6</key><monitoredVm type=\"VirtualMachine\">vm-8</monitoredVm>"
    "<preemptibleVm type=\"VirtualMachine\">vm-9</preemptibleVm><monitoredVmCfgFilePath>a</monitoredVmCfgFilePath>"
    "<preemptibleVmCfgFilePath>b</preemptibleVmCfgFilePath></preemptibleVmPairList>";

// KRDB of the test's own (cluster 7 with its pair, cluster 9 beside it),
// the simulator with one HA agent per host, and the switchover over both.
class HaSwitch : public testutil::RootedTest {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir();
    std::filesystem::permissions(dir_->path(), std::filesystem::perms(0755));
    pg_ = new testpg::Server({.dataDir = *dir_ / "data", .socketDir = *dir_ / "sock", .listen = "", .netns = "",
                              .settings = {}, .hba = {}});
    ASSERT_TRUE(pg_->Init());
    ASSERT_TRUE(pg_->Start());
    ASSERT_TRUE(pg_->Exec("postgres", "CREATE DATABASE \"KRDB\""));
    ::setenv("PGHOST", pg_->options().socketDir.c_str(), 1);
    ::setenv("PGPORT", "5432", 1);
    serviceconfig::ServiceConfig cfg;
    cfg.Db.ConnectionString = pg_->Conninfo("KRDB");
    cfg.Db.MaxDBConnections = 2;
    ASSERT_TRUE(zelc::database::InitDb(Context(), cfg));
  }
  static void TearDownTestSuite() {
    (void)zelc::database::CloseDb(Context());
    delete pg_;
    delete dir_;
  }

  void SetUp() override {
    RootedTest::SetUp();
    Put(std::string(util::crypto::kSymKeyFile), kKey);
    // The engine's psql at its fixed path under the root: the cluster's.
    std::filesystem::create_directories(Real("/opt/tarvik/zpostgres/current/bin"));
    std::filesystem::create_symlink(pg_->options().bin + "/psql", Real("/opt/tarvik/zpostgres/current/bin/psql"));
    ASSERT_TRUE(pg_->Exec("KRDB",
                          "DROP TABLE IF EXISTS YULT_COMPUTE_RESOURCE, yult_host;"
                          "CREATE TABLE YULT_COMPUTE_RESOURCE (id bigint PRIMARY KEY, das_preemptive_pair_info text,"
                          " cluster_config_version bigint, DAS_CLUSTER_LCCV text);"
                          "INSERT INTO YULT_COMPUTE_RESOURCE VALUES (7, '<pair/>', 10, '1.0'), (9, '<other/>', 20, '2.0');"
                          "CREATE TABLE yult_host (dns_name text, user_name text, password text, soap_port text,"
                          " maintenance_mode text, power_state text, expected_ssl_thumbprint text);"));
    database::SetCachedClusterID("domain-7");
    ha::ResetCachesForTest();
    store_ = std::make_shared<Store>();
    store_->c.TargetDeployment = datamodels::TargetDeployment{};
    inv_ = std::make_shared<Inventory>();
  }

  void StartSim() {
    auto s = testsim::SimServer::Start();
    ASSERT_TRUE(s) << s.error().Text();
    sim_ = std::move(*s);
  }

  // An agent on the address and a yult_host row for it; returns its port.
  int AddHost(const std::string& addr, int port, const std::string& raise, const std::string& mm = "0",
              const std::string& power = "0") {
    json h = {{"address", addr}, {"port", port}, {"user", "root"}, {"password", "pw of " + addr}, {"raise", raise},
              {"version", 3}};
    auto r = sim_->Control("kavd_hosts", json{{"hosts", {h}}}.dump());
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    if (!r) return 0;
    int got = json::parse(*r)[0]["port"];
    auto pw = util::crypto::EncryptStoredValue("pw of " + addr);
    EXPECT_TRUE(pw);
    if (!pw) return 0;
    EXPECT_TRUE(pg_->Exec("KRDB", "INSERT INTO yult_host VALUES ('" + addr + "', 'root', '*" + *pw + "', '" +
                                      std::to_string(got) + "', '" + mm + "', '" + power + "', '" +
                                      sim_->Info().thumbprintSha256 + "')"));
    inv_->hosts.push_back({addr, "connected", "slave"});
    return got;
  }

  std::shared_ptr<HaSwitchover> Make(int retries = 20) {
    HaSwitchoverDeps d;
    d.store = store_;
    d.db = database::NewHaPreemtiveDBOn(zelc::database::GetSQLDb());
    d.inventory = inv_;
    d.hosts = database::NewHostDetails();
    d.poll = {retries, std::chrono::milliseconds(20), std::chrono::milliseconds(5)};
    d.clusterID = [](const Context&) { return database::ExtractClusterID(database::CachedClusterID()); };
    d.removePair = [this](const Context&) -> Status {
      ++removals_;
      return Fail("the managed server refused the removal");
    };
    return NewHaSwitchoverWith(std::move(d));
  }

  json State() { return json::parse(*sim_->Control("kavd_state")); }
  std::string Rows() {
    return pg_->Query("KRDB",
                      "SELECT id, coalesce(das_preemptive_pair_info, 'NULL'), cluster_config_version FROM "
                      "YULT_COMPUTE_RESOURCE ORDER BY id");
  }

  static testutil::TempDir* dir_;
  static testpg::Server* pg_;
  localization::testing::Localized loc_{{{"en", ""}, {"es", ""}, {"fr", ""}, {"ja", ""}}};
  std::unique_ptr<testsim::SimServer> sim_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<Inventory> inv_;
  int removals_ = 0;
};
testutil::TempDir* HaSwitch::dir_ = nullptr;
testpg::Server* HaSwitch::pg_ = nullptr;

// Records the process log's messages.
class Messages : public pkg::logger::Output {
 public:
  void Write(const pkg::logger::Entry& e) override {
    std::lock_guard l(mu_);
    msgs_.emplace_back(e.message);
  }
  int Count(std::string_view text) {
    std::lock_guard l(mu_);
    return static_cast<int>(std::count(msgs_.begin(), msgs_.end(), text));
  }
  std::vector<std::string> StartingWith(std::string_view head) {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const auto& m : msgs_)
      if (m.starts_with(head)) out.push_back(m);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> msgs_;
};

TEST_F(HaSwitch, SwapsThePairOnThePrimaryAndWaitsForEveryAgent) {
  StartSim();
  // Each agent on the port the kernel gave it, read back from the host
  // table: the client takes the SOAP port from there, not its 443.
  ASSERT_GT(AddHost("127.0.0.11", 0, "now"), 0);
  AddHost("127.0.0.12", 0, "now", "1");   // in maintenance: never contacted
  AddHost("127.0.0.13", 0, "polls");      // raises after two polls
  ASSERT_TRUE(sim_->Control("kavd_raise", R"({"address":"127.0.0.13","raise":"polls","polls":2})"));
  ASSERT_TRUE(sim_->Control("kavd_config", json{{"config", kConfig}}.dump()));
  auto before = State()["config"];

  auto s = Make()->Switchover(Context(), "127.0.0.11", "vm-1", "vm-2");
  ASSERT_TRUE(s) << s.error().Text();

  auto st = State();
  auto after = st["config"];
  ASSERT_EQ(after.size(), before.size());
  // Everything but the version and the pair list comes back byte for byte.
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(after[i], before[i]) << i;
  EXPECT_NE(after[5].get<std::string>().find(">42<"), std::string::npos) << after[5];
  EXPECT_EQ(after[6], before[6]);
  EXPECT_EQ(after[7], before[8]) << "the other entry moves up";
  std::string moved = after[8];
  EXPECT_NE(moved.find("<ns0:key>5</ns0:key>"), std::string::npos) << moved;
  EXPECT_LT(moved.find(">vm-2</ns0:monitoredVm>"), moved.find(">vm-1</ns0:preemptibleVm>")) << moved;
  EXPECT_NE(moved.find("<ns0:monitoredVmCfgFilePath>[ds] tgt/tgt.vmx<"), std::string::npos) << moved;
  EXPECT_NE(moved.find("<ns0:preemptibleVmCfgFilePath>[ds] src/src.vmx<"), std::string::npos) << moved;

  int logins = 0, logouts = 0, sets = 0;
  for (const auto& c : st["calls"]) {
    EXPECT_NE(c["host"], "127.0.0.12") << c.dump();
    EXPECT_EQ(c["soapAction"], "urn:internalcsi/1.0");
    if (c["method"] == "KavdServiceLogin") {
      ++logins;
      EXPECT_EQ(c["nulvdPort"], "443");
      EXPECT_EQ(c["username"], "root");
    }
    logouts += c["method"] == "KavdServiceLogout";
    sets += c["method"] == "SetClusterConfig";
    if (c["method"] == "SetClusterConfig") {
      EXPECT_EQ(c["host"], "127.0.0.11");
    }
  }
  EXPECT_EQ(sets, 1);
  EXPECT_EQ(logins, logouts);
  EXPECT_GE(logins, 5);  // the primary's session, two "before" readings, the later polls
}

// The completion poll logs its own texts, not the reconfiguration's: each
// attempt, and a reading that fails (the first poll's, here).
TEST_F(HaSwitch, TheCompletionPollLogsItsOwnTexts) {
  auto log = std::make_shared<Messages>();
  log->level = pkg::logger::Level::Info;
  logger::SetProcessLoggerForTest(logger::Logger(log));
  struct Restore {
    ~Restore() { logger::SetProcessLoggerForTest(pkg::logger::DefaultLogger()); }
  } restore;
  StartSim();
  AddHost("127.0.0.31", 0, "now");
  ASSERT_TRUE(sim_->Control("kavd_config", json{{"config", kConfig}}.dump()));
  ASSERT_TRUE(sim_->Control(
      "fault", R"({"method":"RetrieveClusterInfo","endpoint":"kavd","message":"agent gone","skip":1,"count":1})"));
  auto s = Make()->Switchover(Context(), "127.0.0.31", "vm-1", "vm-2");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(log->Count("Fetching cluster versions after updating"), 2);
  EXPECT_EQ(log->StartingWith("Failed to update host version map: ").size(), 1u);
  EXPECT_EQ(log->Count("Updating the version after reconfigure"), 0);
  EXPECT_TRUE(log->StartingWith("Failed to fetch host version map: ").empty());

  // Every reading after the change fails: the last one's error, as a failed
  // call to the agent.
  ASSERT_TRUE(sim_->Control(
      "fault", R"({"method":"RetrieveClusterInfo","endpoint":"kavd","message":"agent gone","skip":1,"count":3})"));
  auto unread = Make(3)->Switchover(Context(), "127.0.0.31", "vm-1", "vm-2");
  ASSERT_FALSE(unread);
  EXPECT_EQ(Ids(unread.error()), (std::vector<std::string>{"kavd_api_call_failed", "kavd_api_call_failed.resolution"}));

  // An agent that takes the new version only at its second poll: the first
  // one logs the host not updated in the completion poll's own words.
  ASSERT_TRUE(sim_->Control("kavd_raise", R"({"address":"127.0.0.31","raise":"polls","polls":1})"));
  auto late = Make()->Switchover(Context(), "127.0.0.31", "vm-1", "vm-2");
  ASSERT_TRUE(late) << late.error().Text();
  EXPECT_EQ(log->StartingWith("Failed to set cluster config on host 127.0.0.31"),
            std::vector<std::string>{"Failed to set cluster config on host 127.0.0.31: <nil>"});
  EXPECT_TRUE(log->StartingWith("The config version has not been updated for host: ").empty());
}

TEST_F(HaSwitch, RefusesEmptyIDsAndReportsAgentsThatNeverTakeTheConfiguration) {
  StartSim();
  AddHost("127.0.0.21", 0, "never");
  ASSERT_TRUE(sim_->Control("kavd_config", json{{"config", kConfig}}.dump()));
  auto sw = Make(3);

  auto empty = sw->Switchover(Context(), "127.0.0.21", "vm-1", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(Ids(empty.error()), (std::vector<std::string>{"failed_to_set_ha_cluster_config",
                                                          "kavd_api_call_failed.resolution"}));
  EXPECT_TRUE(State()["calls"].empty());

  auto never = sw->Switchover(Context(), "127.0.0.21", "vm-1", "vm-2");
  ASSERT_FALSE(never);
  EXPECT_EQ(Ids(never.error()), (std::vector<std::string>{"deployer.failed_to_set_preemptible_pair_after_retries",
                                                          "deployer.failed_to_set_preemptible_pair.resolution"}));

  // A wrong password: the login's own message, nothing written.
  ASSERT_TRUE(pg_->Exec("KRDB", "UPDATE yult_host SET password = '*" + *util::crypto::EncryptStoredValue("wrong") + "'"));
  auto denied = Make()->Switchover(Context(), "127.0.0.21", "vm-1", "vm-2");
  ASSERT_FALSE(denied);
  EXPECT_EQ(Ids(denied.error())[0], "failed_to_login_kavd");

  // A read that outlives the switchover's deadline ends it with that
  // error, not with success; so does a deadline that a loaded machine
  // reaches earlier, while the credentials are read or at the login.
  ASSERT_TRUE(pg_->Exec("KRDB", "UPDATE yult_host SET password = '*" +
                                    *util::crypto::EncryptStoredValue("pw of 127.0.0.21") + "'"));
  ASSERT_TRUE(sim_->Control("delay", R"({"method":"GetClusterConfigInfoEx","ms":3000})"));
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(1500));
  auto late = Make()->Switchover(ctx, "127.0.0.21", "vm-1", "vm-2");
  cancel();
  ASSERT_FALSE(late);
  EXPECT_TRUE(helper::IsContextError(late.error())) << late.error().Text();
  auto [over, end] = WithTimeout(Context(), std::chrono::milliseconds(0));
  auto before = Make()->Switchover(over, "127.0.0.21", "vm-1", "vm-2");
  end();
  ASSERT_FALSE(before);
  EXPECT_TRUE(helper::IsContextError(before.error())) << before.error().Text();
}

TEST_F(HaSwitch, DatabaseRecordAfterSwitchoverOrCancel) {
  struct Case {
    const char* name;
    bool remove;
    const char* state;
    bool target;
    const char* rows;
    int removals;
  } cases[] = {
      {"cancel", true, "CANCELING", true, "7|NULL|12\n9|<other/>|20", 1},
      {"switchover", true, "RUNNING", true, "7|NULL|11\n9|<other/>|20", 0},
      {"no flag", false, "RUNNING", true, "7|<pair/>|11\n9|<other/>|20", 0},
      {"no target", true, "CANCELING", false, "7|<pair/>|10\n9|<other/>|20", 0},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(pg_->Exec("KRDB", "UPDATE YULT_COMPUTE_RESOURCE SET das_preemptive_pair_info = '<pair/>', "
                                  "cluster_config_version = 10 WHERE id = 7"));
    store_->c.StatusState = c.state;
    if (!c.target) store_->c.TargetDeployment.reset();
    removals_ = 0;
    auto s = Make()->UpdateHaClusterConfig(Context(), c.remove);
    EXPECT_TRUE(s) << c.name << ": " << (s ? "" : s.error().Text());
    EXPECT_EQ(Rows(), c.rows) << c.name;
    EXPECT_EQ(removals_, c.removals) << c.name;
  }
  // A select that fails is returned, and nothing is cleared.
  store_->c.TargetDeployment = datamodels::TargetDeployment{};
  ASSERT_TRUE(pg_->Exec("KRDB", "ALTER TABLE YULT_COMPUTE_RESOURCE RENAME COLUMN das_preemptive_pair_info TO gone"));
  EXPECT_FALSE(Make()->UpdateHaClusterConfig(Context(), true));
}

// On a cancel the pair leaves the cluster through the managed server: the
// target VM found by its instance UUID in the source container, one
// "remove" with the pair's key.
TEST_F(HaSwitch, CancelRemovesThePairThroughTheManagedServer) {
  StartSim();
  AddHost("127.0.0.41", 0, "now");
  util::kaltoclient::Connection conn;
  conn.Name = "source";
  conn.Auth = "password";
  conn.Host = sim_->Info().host;
  conn.Port = sim_->Info().httpsPort;
  conn.Username = "administrator@tarvik.local";
  conn.Password = util::crypto::Sensitive(std::string("Sim-Admin-1!"));
  conn.Certificate = sim_->Info().certPem;
  util::kaltoclient::ConfigurePool(util::kaltoclient::PoolSettings{});
  zor::client::SetConnectionCreator([conn](const Context&, const std::optional<datamodels::Connection>&) {
    return zor::client::Created{conn, std::nullopt};
  });
  ha::SetClusterReconfigureObject(ha::NewClusterReconfigure(
      {.inventory = inv_,
       .hosts = database::NewHostDetails(),
       .poll = {5, std::chrono::milliseconds(10), std::chrono::milliseconds(5)},
       .cluster = [](const Context&, const datamodels::Location&) -> Result<ha::MoRef> {
         return ha::MoRef{"ClusterComputeResource", "domain-c20", ""};
       },
       .sourceVM = [](const Context&, const kalto::zyvo25::ClientPtr&) -> Result<ha::MoRef> {
         return ha::MoRef{"VirtualMachine", "vm-41", ""};
       }}));
  std::string uuid = json::parse(*sim_->Control("get", R"({"obj":"VirtualMachine:vm-42","name":"config.instanceUuid"})"));
  ASSERT_TRUE(ha::AddPreemptible(Context(), store_, conn, {.UUID = uuid, .Name = "vm-42"}));
  ASSERT_EQ(json::parse(*sim_->Control("kavd_pairs"))["domain-c20"].size(), 1u);

  store_->c.StatusState = "CANCELING";
  store_->c.TargetDeployment->InstanceUUID = uuid;
  HaSwitchoverDeps d;
  d.store = store_;
  d.db = database::NewHaPreemtiveDBOn(zelc::database::GetSQLDb());
  d.inventory = inv_;
  d.hosts = database::NewHostDetails();
  d.poll = {5, std::chrono::milliseconds(10), std::chrono::milliseconds(5)};
  d.clusterID = [](const Context&) { return database::ExtractClusterID(database::CachedClusterID()); };
  d.removePair = DefaultRemovePair(store_);
  auto s = NewHaSwitchoverWith(std::move(d))->UpdateHaClusterConfig(Context(), true);
  EXPECT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(json::parse(*sim_->Control("kavd_pairs"))["domain-c20"].empty());
  int removes = 0;
  const json st = State();
  for (const auto& c : st["calls"]) {
    if (c["method"] != "ApplyPreemptibleVmPairSpec") continue;
    for (const auto& sp : c["specs"]) removes += sp["operation"] == "remove";
  }
  EXPECT_EQ(removes, 1);
  EXPECT_EQ(Rows(), "7|NULL|12\n9|<other/>|20");
  ha::SetClusterReconfigureObject(nullptr);
  zor::client::SetConnectionCreator(zor::client::DefaultConnectionCreator);
  util::kaltoclient::ReleaseAll(Context());
}

// The Switchover state's road over the managed server's own cluster: its
// hosts and HA primary from the inventory ("runtime.dasHostState", the HA
// flag of the cluster), both VMs' IDs, then the swap polled on those hosts.
TEST_F(HaSwitch, SwapOverTheManagedServersCluster) {
  StartSim();
  util::kaltoclient::ConfigurePool(util::kaltoclient::PoolSettings{});
  util::kaltoclient::Connection conn;
  conn.Name = "source";
  conn.Auth = "password";
  conn.Host = sim_->Info().host;
  conn.Port = sim_->Info().httpsPort;
  conn.Username = "administrator@tarvik.local";
  conn.Password = util::crypto::Sensitive(std::string("Sim-Admin-1!"));
  conn.Certificate = sim_->Info().certPem;
  zor::client::SetConnectionCreator([conn](const Context&, const std::optional<datamodels::Connection>&) {
    return zor::client::Created{conn, std::nullopt};
  });
  json entities = json::array({{{"type", "ClusterComputeResource"}, {"name", "ha"}, {"parent", "/dc1/host"},
                                {"id", "domain-c7"}}});
  for (int i = 61; i <= 63; ++i) {
    entities.push_back({{"type", "HostSystem"}, {"name", "127.0.0." + std::to_string(i)},
                        {"parent", "/dc1/host/ha"}, {"id", "host-" + std::to_string(i)}});
  }
  ASSERT_TRUE(sim_->Control("entities", json{{"entities", entities}}.dump()));
  AddHost("127.0.0.61", 0, "now");
  AddHost("127.0.0.62", 0, "now");
  AddHost("127.0.0.63", 0, "now", "1");  // in maintenance
  auto set = [&](const std::string& obj, const std::string& name, const json& v) {
    ASSERT_TRUE(sim_->Control("property", json{{"obj", obj}, {"name", name}, {"value", v}}.dump()));
  };
  set("ClusterComputeResource:domain-c7", "configurationEx.dasConfig.enabled", true);
  set("HostSystem:host-61", "runtime.dasHostState", {{"_type", "ClusterDasFdmHostState"}, {"state", "slave"}});
  set("HostSystem:host-62", "runtime.dasHostState", {{"_type", "ClusterDasFdmHostState"}, {"state", "master"}});
  ASSERT_TRUE(sim_->Control("kavd_config", json{{"config", kConfig}}.dump()));
  database::SetCachedClusterID("");

  store_->c.UpgradeParameters.Location.KRDeployment = datamodels::KorvaneInventory{};
  store_->c.UpgradeParameters.Location.KRDeployment->ClusterPath = "/dc1/host/ha";
  store_->c.TargetDeployment->InstanceUUID =
      json::parse(*sim_->Control("get", R"({"obj":"VirtualMachine:vm-42","name":"config.instanceUuid"})"));
  std::shared_ptr<HaSwitchover> sw;
  int made = 0;
  auto ops = NewHaOperations(store_, [&](const Context&, std::shared_ptr<ha::HAInventory> inv,
                                         std::shared_ptr<database::HostDetails> table)
                                         -> Result<std::shared_ptr<HaSwitchover>> {
    HaSwitchoverDeps d;
    d.store = store_;
    d.db = database::NewHaPreemtiveDBOn(zelc::database::GetSQLDb());
    d.inventory = std::move(inv);
    d.hosts = std::move(table);
    d.poll = {5, std::chrono::milliseconds(10), std::chrono::milliseconds(5)};
    d.clusterID = [](const Context&) { return database::ExtractClusterID(database::CachedClusterID()); };
    d.sourceVM = [](const Context&, const kalto::zyvo25::ClientPtr& c)
        -> Result<std::optional<kalto::object::VirtualMachine>> {
      return std::optional<kalto::object::VirtualMachine>(
          kalto::object::VirtualMachine(c, kalto::types::ManagedObjectReference{"VirtualMachine", "vm-41", ""}));
    };
    ++made;
    return sw = NewHaSwitchoverWith(std::move(d));
  });

  // As the Switchover state runs them: hosts, primary, credentials, IDs,
  // and after the services stop the swap.
  Context ctx;
  const auto& loc = store_->c.UpgradeParameters.Location;
  auto hosts = ops.GetHostList(ctx, loc);
  ASSERT_TRUE(hosts) << hosts.error().Text();
  ASSERT_EQ(hosts->size(), 3u);
  EXPECT_EQ(database::CachedClusterID(), "domain-c7");
  auto primary = ops.ScanForHAPrimary(ctx, loc, *hosts);
  ASSERT_TRUE(primary && *primary);
  EXPECT_EQ((*primary)->Name, "127.0.0.62");
  ASSERT_TRUE(ops.UpdateHostSecret(ctx));
  auto ids = ops.FindSourceAndTargetKR(ctx);
  ASSERT_TRUE(ids) << ids.error().Text();
  EXPECT_EQ(*ids, (std::pair<std::string, std::string>("vm-41", "vm-42")));

  auto s = ops.Switchover(ctx, (*primary)->Name, "vm-1", "vm-2");
  ASSERT_TRUE(s) << s.error().Text();
  std::set<std::string> polled;
  const json st = State();
  for (const auto& c : st["calls"]) {
    EXPECT_NE(c["host"], "127.0.0.63") << c.dump();
    if (c["method"] == "SetClusterConfig") {
      EXPECT_EQ(c["host"], "127.0.0.62");
    }
    if (c["method"] == "RetrieveClusterInfo") polled.insert(c["host"]);
  }
  EXPECT_EQ(polled, (std::set<std::string>{"127.0.0.61", "127.0.0.62"}));
  EXPECT_EQ(made, 1);
  ASSERT_TRUE(sw->UpdateHaClusterConfig(ctx, false));
  EXPECT_EQ(Rows(), "7|<pair/>|11\n9|<other/>|20");

  // The target VM gone: two empty IDs, no error; no instance UUID: an error.
  store_->c.TargetDeployment->InstanceUUID = "4210ffff-0000-0000-0000-000000000000";
  auto gone = ops.FindSourceAndTargetKR(ctx);
  ASSERT_TRUE(gone) << gone.error().Text();
  EXPECT_EQ(*gone, (std::pair<std::string, std::string>()));
  store_->c.TargetDeployment->InstanceUUID.clear();
  EXPECT_FALSE(ops.FindSourceAndTargetKR(ctx));
  zor::client::SetConnectionCreator(zor::client::DefaultConnectionCreator);
  util::kaltoclient::ReleaseAll(Context());
}

TEST_F(HaSwitch, ScanForThePrimary) {
  Context ctx;
  datamodels::Location loc;
  inv_->hosts = {{"a", "disconnected", "master"}, {"b", "connected", std::nullopt}, {"c", "connected", "master"},
                 {"d", "connected", "master"}};
  auto first = inv_->ScanForHAPrimary(ctx, loc, inv_->hosts);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->Name, "c");

  inv_->enabled = false;
  auto off = inv_->ScanForHAPrimary(ctx, loc, inv_->hosts);
  ASSERT_TRUE(off);
  EXPECT_FALSE(*off);

  inv_->enabled = true;
  auto cached = inv_->ScanForHAPrimary(ctx, loc, {{"e", "connected", "slave"}});
  ASSERT_TRUE(cached && *cached);
  EXPECT_EQ((*cached)->Name, "c");

  ha::ResetCachesForTest();
  auto none = inv_->ScanForHAPrimary(ctx, loc, {{"e", "connected", "slave"}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "Master not found in the cluster");
}

}  // namespace
}  // namespace zelc::upgrade::highavailability
