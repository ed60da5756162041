#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/upgrade/dataproviders/upgrade_context_provider.h"
#include "server/util/crypto/crypto.h"
#include "server/zor/internal/adapter/adapter_testing.h"
#include "server/zor/internal/status/notifications.h"
#include "tests/fakes/fakes.h"

namespace zelc::zor::internal::adapter {
namespace {

namespace dp = zelc::upgrade::dataproviders;
namespace dm = zelc::upgrade::datamodels;
namespace vmc = component::vm::config;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kM = "korvane.deployment.migration_upgrade.";

class VMStepsTest : public testing::ContextStepTest {
 protected:
  void SetUp() override {
    ContextStepTest::SetUp();
    vmc::Connection sc{.Name = "source", .Auth = "password", .Host = "src.example", .Port = 443};
    sc.Username = "admin";
    sc.Password = util::crypto::Sensitive("conn-secret");
    vmc::Connection tc{.Name = "target", .Auth = "password", .Host = "tgt.example", .Port = 443};
    ASSERT_TRUE(StoreConnection(ctx, cfg::VmConn.For("source"), sc));
    ASSERT_TRUE(StoreConnection(ctx, cfg::VmConn.For("target"), tc));
    ASSERT_TRUE(StoreReference(ctx, cfg::VmVirtualMachine.For("source"), {"src-uuid", "kr-1", "", {}}));
    ASSERT_TRUE(StoreReference(ctx, cfg::VmVirtualMachine.For("target"),
                               {"tgt-uuid", "kr-new", "root", util::crypto::Sensitive("root-secret")}));
  }
  void SetParams(const std::function<void(dm::UpgradeParameters&)>& f) {
    auto p = ucp->Get().UpgradeParameters;
    f(p);
    ASSERT_TRUE(ucp->UpdateUpgradeParameters(ctx, p));
  }
  std::shared_ptr<vmImpl> a = std::make_shared<vmImpl>();
};

TEST_F(VMStepsTest, ConnectionAndReferenceKeepTheirSecretsEncrypted) {
  auto c = LoadConnection(ctx, cfg::VmConn.For("source"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Host, "src.example");
  EXPECT_EQ(c->Password.Value(), "conn-secret");
  auto r = LoadReference(ctx, cfg::VmVirtualMachine.For("target"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Password.Value(), "root-secret");
  EXPECT_EQ(r->Username, "root");
  for (std::string key : {"source:vm.Conn", "target:vm.VirtualMachine"}) {
    auto stored = e->Env()->Get(key);
    ASSERT_NE(stored, nullptr) << key;
    EXPECT_EQ(stored->find("secret"), std::string::npos) << key << ": " << *stored;
  }
}

TEST_F(VMStepsTest, SaveKorvaneNamesPlansTheRenames) {
  util::appliance::Version v;
  v.Version = "8.0.3";
  Set(cfg::KrApplianceVersion.For("source"), v);
  struct Case {
    const char* name;
    std::optional<dm::RenameVMPolicy> policy;
    std::string origin, sourcePost, targetPost;
  } cases[] = {
      {"preserve, no old name", dm::RenameVMPolicy{true, ""}, "kr-1", "kr-1-old-8.0.3", "kr-1"},
      {"old name only", dm::RenameVMPolicy{false, "legacy"}, "kr-1", "legacy", ""},
      {"preserve and old name", dm::RenameVMPolicy{true, "legacy"}, "kr-1", "legacy", "kr-1"},
      {"no policy", std::nullopt, "", "", ""},
  };
  for (const auto& c : cases) {
    for (auto k : {cfg::VmVMOriginalName.For("source"), cfg::VmPostUpgradeName.For("source"),
                   cfg::VmPostUpgradeName.For("target")}) {
      Set(k, std::string());
    }
    SetParams([&](dm::UpgradeParameters& p) {
      p.PostUpgradeConfiguration.RenameVMPolicy = c.policy;
      p.SourceKRName = "";
    });
    auto r = Run(a->SaveKorvaneNames(ucp));
    ASSERT_FALSE(r.Err) << c.name;
    EXPECT_EQ(ucp->Get().UpgradeParameters.SourceKRName, "kr-1") << c.name;
    EXPECT_EQ(Get(cfg::VmVMOriginalName.For("source")), c.origin) << c.name;
    EXPECT_EQ(Get(cfg::VmPostUpgradeName.For("source")), c.sourcePost) << c.name;
    EXPECT_EQ(Get(cfg::VmPostUpgradeName.For("target")), c.targetPost) << c.name;
  }
  // A source VM without a name leaves the spec alone.
  ASSERT_TRUE(StoreReference(ctx, cfg::VmVirtualMachine.For("source"), {"src-uuid", "", "", {}}));
  SetParams([](dm::UpgradeParameters& p) { p.SourceKRName = "kept"; });
  EXPECT_FALSE(Run(a->SaveKorvaneNames(ucp)).Err);
  EXPECT_EQ(ucp->Get().UpgradeParameters.SourceKRName, "kept");
}

TEST_F(VMStepsTest, CopyNetworkAdaptersNamesTheContainerOfTheMissingVM) {
  Error lookup("unset");
  a->ops.copyNetworkAdapters = [&](const Context&, const vmc::Connection&, const vmc::Reference&,
                                   const vmc::Connection&, const vmc::Reference&) -> Status { return Fail(lookup); };
  struct Case {
    Error err;
    std::string id;
    std::vector<std::string> args;
  } cases[] = {
      {Error(vmc::ErrFind().Wrap(Error("gone")).Param("uuid", std::string("tgt-uuid"))),
       std::string(kM) + "vm_not_found.target", {"tgt.example"}},
      {Error(vmc::ErrFind().Wrap(Error("gone")).Param("uuid", std::string("src-uuid"))),
       std::string(kM) + "vm_not_found.source", {"src.example"}},
      {Error(vmc::ErrNotFound().Wrap(Error("gone"))), std::string(kM) + "vm_not_found.source", {"src.example"}},
      {Error("NIC refused"), std::string(kM) + "deployer.unable_to_add_additional_ethernet_cards.error", {}},
  };
  for (const auto& c : cases) {
    lookup = c.err;
    auto r = Run(a->CopyNetworkAdapters("source", "target"));
    ASSERT_TRUE(r.Err) << c.id;
    EXPECT_EQ(testing::IDs(r.Err).at(0), c.id);
    EXPECT_EQ(testing::Args(r.Err, 0), c.args) << c.id;
  }
  a->ops.copyNetworkAdapters = [](const Context&, const vmc::Connection&, const vmc::Reference&,
                                  const vmc::Connection&, const vmc::Reference&) -> Status { return Ok(); };
  auto ok = Run(a->CopyNetworkAdapters("source", "target"));
  EXPECT_FALSE(ok.Err);
  EXPECT_EQ(ok.Outcome, "");
}

TEST_F(VMStepsTest, StartProgramRunsOnlyAProgramItWasGiven) {
  std::vector<std::vector<std::string>> calls;
  std::string fail;
  a->ops.startProgram = [&](const Context&, const std::string& prog, const std::vector<std::string>& args,
                            const vmc::Connection&, const vmc::Reference& r)
      -> Result<std::pair<std::string, std::string>> {
    EXPECT_EQ(r.Password.Value(), "root-secret");
    std::vector<std::string> all{prog};
    all.insert(all.end(), args.begin(), args.end());
    calls.push_back(all);
    if (!fail.empty()) return Fail(fail);
    return std::pair<std::string, std::string>{"out", ""};
  };
  cfg::Cfg<std::vector<cfg::RawJSON>> cmd{"", "test", "Cmd", "", {}};
  struct Case {
    std::vector<cfg::RawJSON> command;
    std::string outcome;
    bool called;
  } cases[] = {
      {{}, "err:", false},
      {{{"17"}, {"\"-c\""}}, "err:", false},
      {{{"null"}, {"\"x\""}}, "err:", false},
      {{{"\"/bin/bash\""}, {"\"-c\""}, {"\"ls /\""}}, "yes", true},
  };
  for (const auto& c : cases) {
    calls.clear();
    Set(cmd, c.command);
    auto r = Run(a->StartProgram("target", cmd));
    EXPECT_EQ(r.Outcome.substr(0, c.outcome.size()), c.outcome) << c.command.size() << " " << (c.command.empty() ? "" : c.command[0].Text);
    EXPECT_EQ(static_cast<bool>(r.Err), !c.called);
    EXPECT_EQ(!calls.empty(), c.called);
  }
  EXPECT_THAT(calls.at(0), ElementsAre("/bin/bash", "-c", "ls /"));
  fail = "exit code 2: no such file";
  auto r = Run(a->StartProgram("target", cmd));
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Outcome, "err:exit code 2: no such file");
  // Under a test specification the guest is not reached.
  calls.clear();
  EXPECT_EQ(RunWithSpec(a->StartProgram("target", cmd), "ok").Outcome, "yes");
  EXPECT_TRUE(RunWithSpec(a->StartProgram("target", cmd), "error").Err);
  EXPECT_THAT(calls, IsEmpty());
}

TEST_F(VMStepsTest, ExistsDeployAndDestroy) {
  int calls = 0;
  a->ops.exists = [&](const Context&, const vmc::Connection&, const vmc::Reference& r) -> Result<bool> {
    ++calls;
    return !r.UUID.empty();
  };
  EXPECT_EQ(Run(a->Exists("target")).Outcome, "yes");
  EXPECT_EQ(RunWithSpec(a->Exists("target"), "vm.Exists()").Outcome, "yes");
  EXPECT_EQ(RunWithSpec(a->Exists("target"), "other").Outcome, "no");
  auto err = RunWithSpec(a->Exists("target"), "error");
  EXPECT_TRUE(err.Err);
  EXPECT_EQ(err.Outcome, "no");
  EXPECT_EQ(calls, 1);

  a->ops.deploy = [](const Context&, const vmc::Connection&, vmc::Reference r, vmc::Deploy) -> Result<vmc::Reference> {
    r.UUID = "new-uuid";
    return r;
  };
  ASSERT_TRUE(cfg::VmDeploy.Store(ctx, cfg::RawJSON{"{}"}));
  auto d = Run(a->Deploy("target"));
  ASSERT_FALSE(d.Err) << d.Err->Text();
  EXPECT_EQ(d.Outcome, "ref:[new-uuid:kr-new]");
  EXPECT_EQ(Get(cfg::VmVirtualMachine.For("target")).UUID, "new-uuid");
  EXPECT_EQ(Get(cfg::VmVirtualMachine.For("target")).Password.Value(), "root-secret");

  a->ops.destroy = [](const Context&, const vmc::Connection&, const vmc::Reference&) -> Status { return Fail("busy"); };
  auto src = Run(a->Destroy("source"));
  EXPECT_THAT(testing::IDs(src.Err), ElementsAre(std::string(kM) + "failed_to_delete_vm",
                                                 std::string(kM) + "failed_to_delete_vm.resolution"));
  EXPECT_THAT(testing::Args(src.Err, 0), ElementsAre("kr-1"));
  auto tgt = Run(a->Destroy("target"));
  EXPECT_EQ(testing::IDs(tgt.Err).at(0), std::string(kM) + "failed_to_delete_target_error");
  EXPECT_THAT(testing::Args(tgt.Err, 1), ElementsAre("kr-new"));
}

TEST_F(VMStepsTest, ReservationsLandInTheirMoment) {
  SetParams([](dm::UpgradeParameters& p) {
    p.Deployment.CPUAllocation = dm::ResourceAllocationInfo{2000, "ON_DEPLOYMENT"};
    p.Deployment.MemoryAllocation = dm::ResourceAllocationInfo{4096, "ON_SUCCESSFUL_UPGRADE"};
  });
  EXPECT_EQ(Run(a->ConfigResourceAllocation("ON_DEPLOYMENT", ucp)).Outcome, "[cpu]");
  EXPECT_EQ(Run(a->ConfigResourceAllocation("ON_SUCCESSFUL_UPGRADE", ucp)).Outcome, "[memory]");
  std::vector<vmc::ResourceAllocation> applied;
  a->ops.updateResourceAllocation = [&](const Context&, const std::vector<vmc::ResourceAllocation>& l,
                                        const vmc::Connection&, const vmc::Reference&) -> Status {
    applied = l;
    return Ok();
  };
  auto r = Run(a->UpdateResourceAllocation("target", "ON_DEPLOYMENT"));
  ASSERT_FALSE(r.Err);
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].Allocation.Reservation, 2000);
  SetParams([](dm::UpgradeParameters& p) { p.Deployment.CPUAllocation.reset(); });
  EXPECT_EQ(Run(a->ConfigResourceAllocation("ON_DEPLOYMENT", ucp)).Outcome, "[]");
}


class ReservationsTest : public VMStepsTest {
 protected:
  void SetUp() override {
    VMStepsTest::SetUp();
    n = std::make_shared<status::Notifications>(cfg::AutopopulationAutopopulateNotifications, ucp);
    fill.ops.getResourceAllocation = [this](const Context&, const vmc::Connection& c,
                                            const vmc::Reference& r) -> Result<component::vm::Reservations> {
      EXPECT_EQ(c.Host, "tgt.example");  // through the placement container
      EXPECT_EQ(r.UUID, "src-uuid");
      return source;
    };
    fill.getSourceDeploymentSize = [this](const Context&) -> Result<component::deployment::config::VMResource> {
      component::deployment::config::VMResource v;
      v.Memory = sourceMemory;
      v.TypeName = "small";
      return v;
    };
    fill.getTargetDeploymentSize = [this](const Context&, const dm::UpgradeParameters&) {
      component::deployment::config::VMResource v;
      v.Memory = targetMemory;
      return std::pair{v, util::notifications::Wrapper{}};
    };
  }
  // The arguments, also when they became the text parameters "0".."n-1".
  static std::vector<std::string> ArgsOf(const quarn::standard::LocalizableMessage& m) {
    if (!m.Args.empty() || !m.Params) return m.Args;
    std::vector<std::string> out(m.Params->size());
    for (const auto& [name, p] : *m.Params) {
      std::size_t pos = std::stoul(name);
      if (pos < out.size() && p.S) out[pos] = *p.S;
    }
    return out;
  }
  static component::vm::config::ResourceAllocation Res(const char* type, std::int64_t v) { return {type, {v}}; }
  // The warnings published into the upgrade context: (message id, args, resolution args).
  std::vector<std::tuple<std::string, std::vector<std::string>, std::vector<std::string>>> Published() {
    std::vector<std::tuple<std::string, std::vector<std::string>, std::vector<std::string>>> out;
    auto uc = ucp->Get();
    if (!uc.Notifications || !uc.Notifications->Warnings) return out;
    for (const auto& w : *uc.Notifications->Warnings) {
      out.emplace_back(w.Message.Id, ArgsOf(w.Message), w.Resolution ? ArgsOf(*w.Resolution) : std::vector<std::string>{});
    }
    return out;
  }
  autoPopulationImpl fill;
  std::shared_ptr<status::Notifications> n;
  component::vm::Reservations source;
  std::int64_t sourceMemory = 16384, targetMemory = 32768;
};

TEST_F(ReservationsTest, CPUKeepsTheSourcesAndWarnsOfALowerOne) {
  source.CPU = Res("cpu", 2000);
  for (std::int64_t user : {1000, 3000}) {
    SetParams([&](dm::UpgradeParameters& p) { p.Deployment.CPUAllocation = dm::ResourceAllocationInfo{user, "ON_DEPLOYMENT"}; });
    auto r = Run(fill.PopulateReservations(n, ucp));
    ASSERT_FALSE(r.Err) << user;
    auto cpu = ucp->Get().UpgradeParameters.Deployment.CPUAllocation;
    ASSERT_TRUE(cpu);
    EXPECT_EQ(cpu->Reservation, 2000);
    EXPECT_EQ(cpu->Allocate, "ON_SUCCESSFUL_UPGRADE");
  }
  // Only the lower user value warned.
  auto w = Published();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(std::get<0>(w[0]), std::string(kM) + "reservation.cpu");
  EXPECT_THAT(std::get<1>(w[0]), ElementsAre("2000", "1000"));
  EXPECT_THAT(std::get<2>(w[0]), ElementsAre("2000"));
}

TEST_F(ReservationsTest, MemoryKeepsTheSourcesShare) {
  source.Memory = Res("memory", 4096);  // 25 % of 16384
  auto r = Run(fill.PopulateReservations(n, ucp));
  ASSERT_FALSE(r.Err);
  auto mem = ucp->Get().UpgradeParameters.Deployment.MemoryAllocation;
  ASSERT_TRUE(mem);
  EXPECT_EQ(mem->Reservation, 8192);
  EXPECT_THAT(Published(), IsEmpty());

  // A user value of 4096 is 12.5 % of the target: kept, with a warning.
  SetParams([](dm::UpgradeParameters& p) { p.Deployment.MemoryAllocation = dm::ResourceAllocationInfo{4096, "ON_DEPLOYMENT"}; });
  fakes::LogCapture lines;
  ASSERT_FALSE(Run(fill.PopulateReservations(n, ucp)).Err);
  // The shares in six decimals, as the log has always written them.
  EXPECT_TRUE(lines.Has(pkg::logger::Level::Info,
                      "Expected target memory 32768, source memory reservation percentage 25.000000%, expected target "
                      "memory reservation percentage 12.500000%"));
  EXPECT_TRUE(lines.Has(pkg::logger::Level::Warning,
                      "Adding warning that the target reservation percentage 12.500000% is lower that the source "
                      "25.000000%."));
  EXPECT_EQ(ucp->Get().UpgradeParameters.Deployment.MemoryAllocation->Reservation, 4096);
  auto w = Published();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(std::get<0>(w[0]), std::string(kM) + "reservation.memory");
  EXPECT_THAT(std::get<1>(w[0]), ElementsAre("25.00", "12.50"));
  EXPECT_THAT(std::get<2>(w[0]), ElementsAre("8192"));
}

TEST_F(ReservationsTest, ASizeWithoutMemoryFailsInsteadOfDividing) {
  source.Memory = Res("memory", 4096);
  source.CPU = Res("cpu", 2000);
  for (auto [src, tgt] : {std::pair<std::int64_t, std::int64_t>{0, 32768}, {16384, 0}}) {
    sourceMemory = src;
    targetMemory = tgt;
    auto r = Run(fill.PopulateReservations(n, ucp));
    EXPECT_EQ(testing::IDs(r.Err).at(0), std::string(kM) + "get_source_reservation") << src << "/" << tgt;
    // Nothing half-filled reaches the spec.
    EXPECT_FALSE(ucp->Get().UpgradeParameters.Deployment.MemoryAllocation);
    EXPECT_FALSE(ucp->Get().UpgradeParameters.Deployment.CPUAllocation);
  }
  EXPECT_EQ(ReservationForShare(25.0, 32768), 8192);
  EXPECT_FALSE(ReservationForShare(1e300, 32768));
  EXPECT_FALSE(ReservationForShare(25.0, 0));
}

TEST_F(ReservationsTest, FallbacksAreStoredBeforeTheWarning) {
  // No disk-mode lookup: stored as thin, and the step fails.
  auto thin = Run(fill.PopulateThinDiskMode(ucp));
  EXPECT_EQ(testing::IDs(thin.Err).at(0), std::string(kM) + "autopopulating.thin_disk_mode.warning");
  EXPECT_EQ(ucp->Get().UpgradeParameters.Deployment.ThinDiskMode, true);
  // The usage-data setting as read; one that cannot be read is no consent:
  // stored as off, and the step fails with its warning.
  struct Case {
    const char* name;
    std::function<Result<bool>(const Context&)> get;
    bool stored, fails;
  } cases[] = {
      {"on", [](const Context&) -> Result<bool> { return true; }, true, false},
      {"off", [](const Context&) -> Result<bool> { return false; }, false, false},
      {"unreadable", [](const Context&) -> Result<bool> { return Fail("connection refused"); }, false, true},
      {"no lookup", nullptr, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetParams([](dm::UpgradeParameters& p) { p.Deployment.CEIP = !p.Deployment.CEIP.value_or(false); });
    fill.ops.getCeip = c.get;
    auto r = Run(fill.PopulateCEIP(ucp));
    EXPECT_EQ(ucp->Get().UpgradeParameters.Deployment.CEIP, std::optional<bool>(c.stored));
    ASSERT_EQ(bool(r.Err), c.fails);
    if (c.fails) {
      EXPECT_EQ(testing::IDs(r.Err).at(0), std::string(kM) + "ceip.warning");
    }
  }

  SetParams([](dm::UpgradeParameters& p) {
    p.Deployment.Size = "medium";
    p.Deployment.DiskSize = "unknown";
  });
  fill.getSourceDeploymentSize = [](const Context&) -> Result<component::deployment::config::VMResource> {
    component::deployment::config::VMResource v;
    v.TypeName = "small-lstorage";
    return v;
  };
  ASSERT_FALSE(Run(fill.PopulateTargetApplianceSize(ucp)).Err);
  EXPECT_EQ(ucp->Get().UpgradeParameters.Deployment.Size, "medium");
  EXPECT_EQ(ucp->Get().UpgradeParameters.Deployment.DiskSize, "large");

  ASSERT_FALSE(Run(fill.PopulateTargetName(ucp)).Err);
  EXPECT_EQ(ucp->Get().UpgradeParameters.Deployment.Name, "korvane-upgrade-u-1");
}

}  // namespace
}  // namespace zelc::zor::internal::adapter
