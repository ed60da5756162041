#include "server/component/kr/facts.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>

#include "server/util/appliance/pnid.h"
#include "server/util/http/http.h"
#include "server/util/kaltoclient/kaltoclient.h"
#include "tests/fakes/fakes.h"
#include "tests/sim/sim_server.h"
#include "tests/testutil/testutil.h"

namespace zelc::component::kr {
namespace {

namespace fs = std::filesystem;

class FactsTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    tmp_ = root_.path() / "tmp";
    fs::create_directories(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    for (auto v : {"TMPDIR", "ZELC_FAKE_IMPORT_HISTORY", "ZELC_FAKE_IMPORT_HISTORY_EXIT", "ZELC_FAKE_IMPORT_HISTORY_RUNS"})
      ::unsetenv(v);
    RootedTest::TearDown();
  }
  bool TmpEmpty() const { return fs::is_empty(tmp_); }
  fakes::FakePath path_;
  fs::path tmp_;
  Context ctx_ = Context::Background();
};

TEST_F(FactsTest, KRHAKindByMarkerAndParameters) {
  auto store = upgrade::dataproviders::NewUpgradeContextProvider(
      upgrade::dataproviders::NewInMemoryUpgradeContextProvider());
  upgrade::datamodels::UpgradeContext with;
  with.UpgradeParameters.KrhaConfiguration = upgrade::datamodels::KrhaConfiguration{};
  struct Case {
    bool marker, configured;
    std::string kind;
  } cases[] = {{false, false, ""}, {false, true, ""}, {true, false, "automatic"}, {true, true, "manual"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + (c.configured ? " configured" : ""));
    fs::remove(Real(std::string(kKRHAMarker)));
    if (c.marker) Put(std::string(kKRHAMarker), "");
    ASSERT_TRUE(store->Save(ctx_, c.configured ? with : upgrade::datamodels::UpgradeContext{}));
    auto k = GetKRHA(ctx_, *store);
    ASSERT_TRUE(k) << k.error().Text();
    EXPECT_EQ(*k, c.kind);
  }
}

TEST_F(FactsTest, DeferImportStatusThroughATemporaryFile) {
  ::setenv("ZELC_FAKE_IMPORT_HISTORY", R"({"status":"running","in_transition_state":true,"cancelable":false})", 1);
  ::setenv("ZELC_FAKE_IMPORT_HISTORY_RUNS", (root_.path() / "runs").c_str(), 1);
  auto st = GetDeferImportStatus(ctx_);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->Status, "running");
  EXPECT_TRUE(st->InTransitionState);
  EXPECT_FALSE(st->Cancelable);
  auto runs = testutil::ReadFile((root_.path() / "runs").string());
  EXPECT_EQ(runs.rfind("status " + (tmp_ / "defer-import-status-").string(), 0), 0u) << runs;
  EXPECT_TRUE(TmpEmpty());

  // The tool succeeds but writes no JSON: the decoding error, the file gone.
  ::unsetenv("ZELC_FAKE_IMPORT_HISTORY");
  EXPECT_FALSE(GetDeferImportStatus(ctx_));
  EXPECT_TRUE(TmpEmpty());
  for (const char* bad : {"[1]", "{\"status\": 5}", "{"}) {
    ::setenv("ZELC_FAKE_IMPORT_HISTORY", bad, 1);
    EXPECT_FALSE(GetDeferImportStatus(ctx_)) << bad;
  }
  ::setenv("ZELC_FAKE_IMPORT_HISTORY", "{}", 1);
  ::setenv("ZELC_FAKE_IMPORT_HISTORY_EXIT", "4", 1);
  EXPECT_FALSE(GetDeferImportStatus(ctx_));
  EXPECT_TRUE(TmpEmpty());
}

}  // namespace
}  // namespace zelc::component::kr

namespace zelc::component::kr {
namespace {

// The simulator stands in for the local server's API (usage-data
// programme, topology nodes) and for its managed-object API (options).
class ServerFactsTest : public testutil::RootedTest {
 protected:
  static void SetUpTestSuite() {
    auto s = testsim::SimServer::Start();
    ASSERT_TRUE(s) << s.error().Text();
    sim_ = s->release();
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override {
    RootedTest::SetUp();
    ASSERT_TRUE(sim_);
    ASSERT_TRUE(sim_->Control("reset"));
    SetKRConnectorForTest([this](const Context&) -> Result<quarn::protocol::client::ConnectorPtr> {
      if (!reachable_) return Fail("dial tcp: connection refused");
      return quarn::protocol::client::NewConnector(
          sim_->Info().httpUrl + "/api", {quarn::protocol::client::WithHttpClient(util::http::NewClient(ctx_))});
    });
  }
  void TearDown() override {
    SetKRConnectorForTest(nullptr);
    util::kaltoclient::ReleaseAll(ctx_);
    RootedTest::TearDown();
  }
  nlohmann::json Facts(const nlohmann::json& args) {
    auto r = sim_->Control("server_facts", args.dump());
    EXPECT_TRUE(r) << r.error().Text();
    return r ? nlohmann::json::parse(*r) : nlohmann::json();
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

  static inline testsim::SimServer* sim_ = nullptr;
  bool reachable_ = true;
  Context ctx_ = Context::Background();
};

TEST_F(ServerFactsTest, UsageDataProgrammeReadAndSet) {
  Facts({{"ceip", true}});
  auto on = GetCeip(ctx_);
  ASSERT_TRUE(on) << on.error().Text();
  EXPECT_TRUE(*on);
  auto s = SetCeip(ctx_, false);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(Facts(nlohmann::json::object())["ceip_sets"], nlohmann::json::array({false}));
  auto off = GetCeip(ctx_);
  ASSERT_TRUE(off) << off.error().Text();
  EXPECT_FALSE(*off);

  reachable_ = false;
  EXPECT_FALSE(GetCeip(ctx_));
  EXPECT_FALSE(SetCeip(ctx_, true));
  EXPECT_EQ(Facts(nlohmann::json::object())["ceip_sets"], nlohmann::json::array({false}));
}

TEST_F(ServerFactsTest, LinkedModeByReplicationPartners) {
  Put(std::string(util::appliance::kSystemNameFile), R"({"PNID":"kr1.sim.local"})");
  ASSERT_TRUE(util::appliance::ReadPNID(ctx_));
  struct Case {
    const char* name;
    nlohmann::json nodes;
    bool ok, linked;
  } cases[] = {
      {"one partner", {{"kr1.sim.local", {{"replication_partners", {"kr2.sim.local"}}}}}, true, true},
      {"no partner", {{"kr1.sim.local", {{"replication_partners", nlohmann::json::array()}}}}, true, false},
      {"unknown node", {{"kr9.sim.local", {{"replication_partners", {"kr1.sim.local"}}}}}, false, false},
      // The node's type selects its fields: an external appliance has a
      // client affinity and no partners, so it is not linked.
      {"external", {{"kr1.sim.local", {{"type", "KRSA_EXTERNAL"}, {"client_affinity", "kr2.sim.local"}}}}, true, false},
      {"external with partners", {{"kr1.sim.local", {{"type", "KRSA_EXTERNAL"}, {"client_affinity", "kr2.sim.local"},
                                                     {"replication_partners", {"kr2.sim.local"}}}}},
       false, false},
      {"embedded without partners", {{"kr1.sim.local", {{"type", "KRSA_EMBEDDED"}}}}, false, false},
      {"other type, no fields", {{"kr1.sim.local", {{"type", "VIRTUAL"}}}}, true, false},
      {"other type with partners", {{"kr1.sim.local", {{"type", "VIRTUAL"}, {"replication_partners", {"kr2"}}}}}, false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Facts({{"nodes", c.nodes}});
    auto linked = GetYiq(ctx_);
    ASSERT_EQ(bool(linked), c.ok) << (linked ? "" : linked.error().Text());
    if (linked) {
      EXPECT_EQ(*linked, c.linked);
    }
  }
  reachable_ = false;
  EXPECT_FALSE(GetYiq(ctx_));
}

TEST_F(ServerFactsTest, CloudPlatformBundleFromTheServersOption) {
  struct Case {
    nlohmann::json value;
    bool bundle;
  } cases[] = {{nullptr, false}, {"HVFOLD-EXTENDED", true}, {"HVFOLD", true}, {"standalone", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    ASSERT_TRUE(sim_->Control("options", nlohmann::json{{"set", {{"config.SDDC.Deployed.Type", c.value}}}}.dump()));
    auto yes = GetHVFOLD(ctx_, Conn());
    ASSERT_TRUE(yes) << yes.error().Text();
    EXPECT_EQ(*yes, c.bundle);
  }
  auto bad = Conn();
  bad.Password = util::crypto::Sensitive(std::string("wrong"));
  EXPECT_FALSE(GetHVFOLD(ctx_, bad));
}

}  // namespace
}  // namespace zelc::component::kr
