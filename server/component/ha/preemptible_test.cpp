#include "server/component/ha/preemptible.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "server/database/database.h"
#include "server/localization/localization_testing.h"
#include "server/logger/logger.h"
#include "server/pkg/logger/output.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/crypto/stored_value.h"
#include "server/upgrade/zor/client/client.h"
#include "server/util/kaltoclient/kaltoclient.h"
#include "server/util/quarnurl/quarnurl.h"
#include "tests/pg/server.h"
#include "tests/sim/sim_server.h"
#include "tests/testutil/testutil.h"

namespace zelc::component::ha {
namespace {

using nlohmann::json;
namespace hadb = upgrade::highavailability::database;

const char* kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

class Inventory : public HAInventory {
 public:
  std::vector<Host> hosts;
  Result<std::vector<Host>> GetHostList(const Context&, const datamodels::Location&) override { return hosts; }

 protected:
  Result<bool> IsHaEnabled(const Context&, const datamodels::Location&) override { return true; }
};

class Store : public upgrade::dataproviders::UpgradeContextProvider {
 public:
  upgrade::datamodels::UpgradeContext c;
  upgrade::datamodels::UpgradeContext Get() override { return c; }
  Status Reload(const Context&) override { return {}; }
  Status Save(const Context&, upgrade::datamodels::UpgradeContext) override { return {}; }
  Status SetStatus(const Context&, const upgrade::progress::Status&) override { return {}; }
  Status UpdateStatus(const Context&, const upgrade::progress::Status&) override { return {}; }
  upgrade::dataproviders::StatusQueue Subscribe(upgrade::dataproviders::SubscriptionFilter) override { return nullptr; }
  void Unsubscribe(const upgrade::dataproviders::StatusQueue&) override {}
  upgrade::dataproviders::SignalQueue SubscribeSwitchoverBehaviorChanges() override { return nullptr; }
  void UnsubscribeSwitchoverBehaviorChanges(const upgrade::dataproviders::SignalQueue&) override {}
  Status UpdateApplySpec(const Context&, const upgrade::datamodels::ApplySpec&) override { return {}; }
  Status UpdateDesiredState(const Context&, const upgrade::datamodels::ZORState&) override { return {}; }
  Status UpdateNotifications(const Context&, std::optional<upgrade::datamodels::Notifications>) override { return {}; }
  void UpdateRemainingDbData(const Context&, std::int64_t) override {}
  void UpdateRemainingFileData(const Context&, std::int64_t) override {}
  void UpdateServicesPrestarted(const Context&, bool) override {}
  Status UpdateTargetDeployment(const Context&, const upgrade::datamodels::TargetDeployment&) override { return {}; }
  Status UpdateUpgradeParameters(const Context&, const upgrade::datamodels::UpgradeParameters&) override { return {}; }
  Status UpdateWaitingForCADRIXUpgrade(const Context&, bool) override { return {}; }
};

// The simulator's VMs and one HA agent, KRDB of the test's own with the
// agent's credentials, and the process's reconfiguration object over them.
class Preemptible : public testutil::RootedTest {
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
    // An appliance without the proxy service, answered before any call
    // asks: the first asking of a process looks for the appliance's version,
    // which this root lacks, and logs an error into whichever test asks first.
    util::quarnurl::ResetForTest(false);
    Put(std::string(util::crypto::kSymKeyFile), kKey);
    // The engine's psql at its fixed path under the root: the cluster's.
    std::filesystem::create_directories(Real("/opt/tarvik/zpostgres/current/bin"));
    std::filesystem::create_symlink(pg_->options().bin + "/psql", Real("/opt/tarvik/zpostgres/current/bin/psql"));
    auto s = testsim::SimServer::Start();
    ASSERT_TRUE(s) << s.error().Text();
    sim_ = std::move(*s);
    util::kaltoclient::ConfigurePool(util::kaltoclient::PoolSettings{});
    auto r = sim_->Control("kavd_hosts", R"({"hosts":[{"address":"127.0.0.31","port":0,"user":"root",)"
                                         R"("password":"agent pw","raise":"now"}]})");
    ASSERT_TRUE(r) << r.error().Text();
    int port = json::parse(*r)[0]["port"];
    ASSERT_TRUE(pg_->Exec("KRDB",
                          "DROP TABLE IF EXISTS YULT_COMPUTE_RESOURCE, yult_host;"
                          "CREATE TABLE YULT_COMPUTE_RESOURCE (id bigint PRIMARY KEY, das_preemptive_pair_info text,"
                          " cluster_config_version bigint, DAS_CLUSTER_LCCV text);"
                          "INSERT INTO YULT_COMPUTE_RESOURCE VALUES (20, NULL, 1, '1.0');"
                          "CREATE TABLE yult_host (dns_name text, user_name text, password text, soap_port text,"
                          " maintenance_mode text, power_state text, expected_ssl_thumbprint text);"
                          "INSERT INTO yult_host VALUES ('127.0.0.31', 'root', '*" +
                              *util::crypto::EncryptStoredValue("agent pw") + "', '" + std::to_string(port) +
                              "', '0', '0', '" + sim_->Info().thumbprintSha256 + "')"));
    hadb::SetCachedClusterID("domain-20");
    inv_ = std::make_shared<Inventory>();
    inv_->hosts = {{"127.0.0.31", "connected", "master"}};
    SetClusterReconfigureObject(NewClusterReconfigure(
        {.inventory = inv_,
         .hosts = hadb::NewHostDetails(),
         .poll = {3, std::chrono::milliseconds(10), std::chrono::milliseconds(5)},
         .cluster = [](const Context&, const datamodels::Location&) -> Result<MoRef> {
           return MoRef{"ClusterComputeResource", "domain-c20", ""};
         },
         .sourceVM = [](const Context&, const kalto::zyvo25::ClientPtr&) -> Result<MoRef> {
           return MoRef{"VirtualMachine", "vm-41", ""};
         }}));
    store_ = std::make_shared<Store>();
    // This appliance's own server, which the pair calls go to, is the
    // simulator too.
    auto conn = Conn();
    upgrade::zor::client::SetConnectionCreator([conn](const Context&, const std::optional<datamodels::Connection>&) {
      return upgrade::zor::client::Created{conn, std::nullopt};
    });
  }
  void TearDown() override {
    upgrade::zor::client::SetConnectionCreator(upgrade::zor::client::DefaultConnectionCreator);
    SetClusterReconfigureObject(nullptr);
    util::kaltoclient::ReleaseAll(Context());
    util::quarnurl::ResetForTest();
    RootedTest::TearDown();
  }
  vm::config::Connection Conn() const {
    vm::config::Connection c;
    c.Name = "source";
    c.Auth = "password";
    c.Host = sim_->Info().host;
    c.Port = sim_->Info().httpsPort;
    c.Username = "administrator@tarvik.local";
    c.Password = util::crypto::Sensitive(std::string("Sim-Admin-1!"));
    c.Certificate = sim_->Info().certPem;
    return c;
  }
  json Control(std::string_view name, const json& args) {
    auto r = sim_->Control(name, args.dump());
    EXPECT_TRUE(r) << r.error().Text();
    return r ? json::parse(*r) : json();
  }
  vm::config::Reference Ref(const std::string& vm) {
    return {.UUID = Control("get", {{"obj", "VirtualMachine:" + vm}, {"name", "config.instanceUuid"}}), .Name = vm};
  }
  std::string ExtraConfig(const std::string& vm) {
    return Control("get", {{"obj", "VirtualMachine:" + vm}, {"name", "config.extraConfig"}}).dump();
  }
  int Applies() {
    int n = 0;
    const json state = Control("kavd_state", json::object());
    for (const auto& c : state["calls"]) n += c["method"] == "ApplyPreemptibleVmPairSpec";
    return n;
  }

  static testutil::TempDir* dir_;
  static testpg::Server* pg_;
  std::unique_ptr<testsim::SimServer> sim_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<Inventory> inv_;
  // An unreachable server's error is a localized message.
  localization::testing::Localized loc_{{{"en", ""}, {"es", ""}, {"fr", ""}, {"ja", ""}}};
};
testutil::TempDir* Preemptible::dir_ = nullptr;
testpg::Server* Preemptible::pg_ = nullptr;

TEST_F(Preemptible, MarksTheTargetAndAddsThePairOnce) {
  Context ctx;
  auto target = Ref("vm-42");
  ASSERT_TRUE(AddPreemptible(ctx, store_, Conn(), target));
  EXPECT_NE(ExtraConfig("vm-42").find("haPreemptible"), std::string::npos) << ExtraConfig("vm-42");
  EXPECT_NE(ExtraConfig("vm-42").find("TRUE"), std::string::npos) << ExtraConfig("vm-42");
  EXPECT_EQ(Applies(), 1);
  auto pairs = Control("kavd_pairs", json::object());
  ASSERT_EQ(pairs["domain-c20"].size(), 1u) << pairs.dump();
  EXPECT_EQ(pairs["domain-c20"][0]["monitored"], "vm-41");
  EXPECT_EQ(pairs["domain-c20"][0]["preemptible"], "vm-42");

  // Again: the pair is there, nothing is sent, and no agent's version rises.
  auto again = AddPreemptible(ctx, store_, Conn(), target);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrPreemptible().Kind()));
  EXPECT_TRUE(again.error().Is(ErrInitialize().Kind()));
  EXPECT_NE(again.error().Text().find("config version is not updated on the host even after retries"),
            std::string::npos)
      << again.error().Text();
  EXPECT_EQ(Applies(), 1);

  // Removing the mark sends the key with an empty value, which takes it off
  // the VM, and leaves the cluster's pair alone.
  EXPECT_EQ(Control("guestinfo", {{"vm", "vm-42"}, {"key", "haPreemptible"}}), "TRUE");
  ASSERT_TRUE(RemovePreemptible(ctx, Conn(), target));
  EXPECT_TRUE(Control("guestinfo", {{"vm", "vm-42"}, {"key", "haPreemptible"}}).is_null()) << ExtraConfig("vm-42");
  EXPECT_EQ(Control("kavd_pairs", json::object())["domain-c20"].size(), 1u);
}

TEST_F(Preemptible, FailuresKeepTheirKindInTheChain) {
  Context ctx;
  Control("fault", {{"method", "ApplyPreemptibleVmPairSpec"}, {"fault", "SystemError"}, {"message", "no"}});
  auto failed = AddPreemptible(ctx, store_, Conn(), Ref("vm-42"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(ErrPreemptible().Kind()));
  EXPECT_TRUE(failed.error().Is(ErrInitialize().Kind()));
  EXPECT_FALSE(failed.error().Is(ErrExtraConfig().Kind()));
  EXPECT_NE(ExtraConfig("vm-42").find("TRUE"), std::string::npos) << "the mark stays";

  auto missing = AddPreemptible(ctx, store_, Conn(), vm::config::Reference{.UUID = "no-such-uuid", .Name = "x"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrPreemptible().Kind()));
  EXPECT_FALSE(missing.error().Is(ErrInitialize().Kind()));
  EXPECT_EQ(Applies(), 0);

  // The pair calls need this appliance's own server, not the caller's.
  upgrade::zor::client::SetConnectionCreator([](const Context&, const std::optional<datamodels::Connection>&) {
    return upgrade::zor::client::Created{{}, Error("local server unreachable")};
  });
  auto noLocal = AddPreemptible(ctx, store_, Conn(), Ref("vm-42"));
  ASSERT_FALSE(noLocal);
  EXPECT_TRUE(noLocal.error().Is(ErrInitialize().Kind()));
  EXPECT_EQ(Applies(), 0);
}

}  // namespace
}  // namespace zelc::component::ha

namespace zelc::component::ha {
namespace {

class Poll : public testutil::RootedTest {};

// Left out or zero, the retry settings fall back to shipped values, so the
// version polling always pauses and always ends; a negative step is none.
TEST_F(Poll, SettingsFloorZeros) {
  struct Case {
    const char* yaml;
    int count;
    std::chrono::nanoseconds interval, step;
  } cases[] = {
      {"upgrade: {}\n", kDefaultKavdMaxRetryCount, kDefaultKavdRetryInterval, {}},
      {"upgrade:\n  kavd-max-retry-count: 0\n  kavd-retry-interval: 0s\n", kDefaultKavdMaxRetryCount,
       kDefaultKavdRetryInterval, {}},
      {"upgrade:\n  kavd-max-retry-count: 4\n  kavd-retry-interval: 2s\n  kavd-retry-interval-step: 1s\n", 4,
       std::chrono::seconds(2), std::chrono::seconds(1)},
      // A negative step is none: the pause never shrinks below the interval.
      {"upgrade:\n  kavd-max-retry-count: 6\n  kavd-retry-interval: 3s\n  kavd-retry-interval-step: -2s\n", 6,
       std::chrono::seconds(3), {}},
  };
  for (const auto& c : cases) {
    serviceconfig::ResetForTest();
    Put("/var/lib/tarvik-zelc/operator/current/zelc_config.yaml",
        std::string("timeouts:\n  default:\n    x: 1s\n") + c.yaml);
    ASSERT_TRUE(serviceconfig::RefreshConfig(Context())) << c.yaml;
    auto s = GetPollSettings();
    EXPECT_EQ(s.maxRetryCount, c.count) << c.yaml;
    EXPECT_EQ(s.interval, c.interval) << c.yaml;
    EXPECT_EQ(s.step, c.step) << c.yaml;
  }
  serviceconfig::ResetForTest();
}

}  // namespace
}  // namespace zelc::component::ha

namespace zelc::component::ha {
namespace {

// The process's default reconfiguration over the managed server itself:
// the cluster of the upgrade's location and the hosts it lists, whose
// agents confirm the new pair.
TEST_F(Preemptible, DefaultReconfigurationFindsTheLocationsClusterAndItsHosts) {
  Context ctx;
  Control("entities", {{"entities",
                        {{{"type", "ClusterComputeResource"}, {"name", "pair"}, {"parent", "/dc1/host"},
                          {"id", "domain-c80"}},
                         {{"type", "HostSystem"}, {"name", "127.0.0.31"}, {"parent", "/dc1/host/pair"},
                          {"id", "host-80"}}}}});
  ASSERT_TRUE(pg_->Exec("KRDB", "INSERT INTO YULT_COMPUTE_RESOURCE VALUES (80, NULL, 1, '1.0')"));
  ResetCachesForTest();
  hadb::SetCachedClusterID("");
  auto deps = DefaultClusterReconfigureDeps();
  deps.poll = {3, std::chrono::milliseconds(10), std::chrono::milliseconds(5)};
  deps.sourceVM = [](const Context&, const kalto::zyvo25::ClientPtr&) -> Result<MoRef> {
    return MoRef{"VirtualMachine", "vm-41", ""};
  };
  SetClusterReconfigureObject(NewClusterReconfigure(deps));
  store_->c.UpgradeParameters.Location.KRDeployment = datamodels::KorvaneInventory{};
  store_->c.UpgradeParameters.Location.KRDeployment->ClusterPath = "/dc1/host/pair";

  auto s = AddPreemptible(ctx, store_, Conn(), Ref("vm-42"));
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(hadb::CachedClusterID(), "domain-c80");
  auto pairs = Control("kavd_pairs", json::object());
  ASSERT_EQ(pairs["domain-c80"].size(), 1u) << pairs.dump();
  EXPECT_EQ(pairs["domain-c80"][0]["monitored"], "vm-41");
  EXPECT_EQ(pairs["domain-c80"][0]["preemptible"], "vm-42");
  int polls = 0;
  const json state = Control("kavd_state", json::object());
  for (const auto& c : state["calls"]) polls += c["method"] == "RetrieveClusterInfo" && c["host"] == "127.0.0.31";
  EXPECT_GE(polls, 2);  // before and after the change
}

}  // namespace
}  // namespace zelc::component::ha

namespace zelc::component::ha {
namespace {

// The reconfiguration compares whole references: a pair whose monitored VM
// has the same value on another server is not this pair.
TEST_F(Preemptible, APairOfAnotherServersVmIsNotThePair) {
  Context ctx;
  auto withSource = [this](std::string guid) {
    return NewClusterReconfigure(
        {.inventory = inv_,
         .hosts = hadb::NewHostDetails(),
         .poll = {3, std::chrono::milliseconds(10), std::chrono::milliseconds(5)},
         .cluster = [](const Context&, const datamodels::Location&) -> Result<MoRef> {
           return MoRef{"ClusterComputeResource", "domain-c20", ""};
         },
         .sourceVM = [guid](const Context&, const kalto::zyvo25::ClientPtr&) -> Result<MoRef> {
           return MoRef{"VirtualMachine", "vm-41", guid};
         }});
  };
  SetClusterReconfigureObject(withSource("other-server"));
  ASSERT_TRUE(AddPreemptible(ctx, store_, Conn(), Ref("vm-42")));
  SetClusterReconfigureObject(withSource(""));
  ASSERT_TRUE(AddPreemptible(ctx, store_, Conn(), Ref("vm-42")));
  EXPECT_EQ(Applies(), 2);
  EXPECT_EQ(Control("kavd_pairs", json::object())["domain-c20"].size(), 2u);
}

// Records the process log's messages.
class Messages : public pkg::logger::Output {
 public:
  void Write(const pkg::logger::Entry& e) override {
    std::lock_guard l(mu_);
    msgs_.emplace_back(e.message);
    if (e.level <= pkg::logger::Level::Error) errors_.emplace_back(e.message);
  }
  std::vector<std::string> StartingWith(std::string_view head) {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const auto& m : msgs_)
      if (m.starts_with(head)) out.push_back(m);
    return out;
  }
  std::vector<std::string> Errors() {
    std::lock_guard l(mu_);
    return errors_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> msgs_;
  std::vector<std::string> errors_;
};

TEST_F(Preemptible, ReconfigurationLogsItsVersionUpdateAndThePairs) {
  auto log = std::make_shared<Messages>();
  log->level = pkg::logger::Level::Debug;
  logger::SetProcessLoggerForTest(logger::Logger(log));
  struct Restore {
    ~Restore() { logger::SetProcessLoggerForTest(pkg::logger::DefaultLogger()); }
  } restore;
  // The agent takes the new configuration's version at its second poll.
  ASSERT_TRUE(sim_->Control("kavd_raise", R"({"address":"127.0.0.31","raise":"polls","polls":1})"));
  Context ctx;
  ASSERT_TRUE(AddPreemptible(ctx, store_, Conn(), Ref("vm-42")));
  EXPECT_FALSE(log->StartingWith("Updating the version after reconfigure").empty());
  EXPECT_TRUE(log->StartingWith("Fetching cluster versions after updating").empty());
  // The first poll finds the host not updated yet and writes no line for it.
  EXPECT_EQ(log->StartingWith("Updating the version after reconfigure").size(), 2u);
  EXPECT_EQ(log->StartingWith("The config version has been updated for host: "),
            std::vector<std::string>{"The config version has been updated for host: 127.0.0.31"});
  EXPECT_EQ(log->Errors(), std::vector<std::string>{});
  EXPECT_EQ(log->StartingWith("Fetched preemptible pairs: "),
            std::vector<std::string>{"Fetched preemptible pairs: []"});
  ASSERT_FALSE(AddPreemptible(ctx, store_, Conn(), Ref("vm-42")));
  auto fetched = log->StartingWith("Fetched preemptible pairs: ");
  ASSERT_EQ(fetched.size(), 2u);
  EXPECT_EQ(fetched[1].rfind("Fetched preemptible pairs: [{ID:", 0), 0u) << fetched[1];
  EXPECT_NE(fetched[1].find(" MonitoredVm:{Type:VirtualMachine Value:vm-41 ServerGUID:} "
                            "PreemptibleVm:{Type:VirtualMachine Value:vm-42 ServerGUID:"),
            std::string::npos)
      << fetched[1];

  // Without a cluster nothing is sent.
  SetClusterReconfigureObject(NewClusterReconfigure(
      {.inventory = inv_,
       .hosts = hadb::NewHostDetails(),
       .poll = {3, std::chrono::milliseconds(10), std::chrono::milliseconds(5)},
       .cluster = [](const Context&, const datamodels::Location&) -> Result<MoRef> { return MoRef{}; },
       .sourceVM = [](const Context&, const kalto::zyvo25::ClientPtr&) -> Result<MoRef> {
         return MoRef{"VirtualMachine", "vm-41", ""};
       }}));
  auto nil = AddPreemptible(ctx, store_, Conn(), Ref("vm-42"));
  ASSERT_FALSE(nil);
  EXPECT_NE(nil.error().Text().find("Cluster object is nil"), std::string::npos) << nil.error().Text();
  EXPECT_EQ(Applies(), 1);
}

}  // namespace
}  // namespace zelc::component::ha
