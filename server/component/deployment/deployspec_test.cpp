/*
 * Checks both halves of the deployment record. UpdateSpec feeds UpdateDeploySpec from files, a
 * fake path and a small OVA, and compares the whole property list in order. CreateSpec runs the
 * planning against a logged-in simulator, with a payload layout and a version hook put in place by
 * SetUp. Both fixtures change process-wide state, an environment variable in one and the hook in
 * the other, and undo it in TearDown.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>

#include "server/component/deployment/deployspec.h"
#include "server/component/deployment/internal/internal.h"
#include "server/localization/localization_testing.h"
#include "server/util/crypto/crypto.h"
#include "tests/fakes/fakes.h"
#include "tests/sim/login/sim_login.h"
#include "tests/testutil/testutil.h"

namespace zelc::component::deployment {
namespace {

namespace dm = upgrade::datamodels;
namespace fs = std::filesystem;
using Props = std::vector<std::pair<std::string, std::string>>;

// Two networks, so that the golden test can show the first one is picked.
constexpr const char* kNet = R"(<?xml version="1.0"?><Envelope xmlns="http://schemas.dmtf.org/ovf/envelope/1" )"
                             R"(xmlns:ovf="http://schemas.dmtf.org/ovf/envelope/1"><NetworkSection>)"
                             R"(<Network ovf:name="Network 1"/><Network ovf:name="Network 2"/></NetworkSection>)"
                             R"(<VirtualSystem ovf:id="vm"/></Envelope>)";
// A descriptor without a network section, for the path where the name stays empty and the import
// still goes ahead.
constexpr const char* kNoNet = R"(<?xml version="1.0"?><Envelope xmlns="http://schemas.dmtf.org/ovf/envelope/1" )"
                               R"(xmlns:ovf="http://schemas.dmtf.org/ovf/envelope/1"><VirtualSystem ovf:id="vm"/>)"
                               R"(</Envelope>)";

// Install parameters, the reverse proxy's ports and an OVA made with tar.
class UpdateSpec : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    path_ = std::make_unique<fakes::FakePath>();
    // Tests may call Params again later: the file is rewritten under the same path, so the
    // environment variable set next stays valid.
    Params("mirvo.domain-name=tarvik.local\n");
    ::setenv("ZELC_FAKE_INSTALL_PARAMS", Real("/params").c_str(), 1);
    Put("/etc/tarvik-edgeproxy/config.xml",
        "<config><proxy><httpPort>80</httpPort><httpsPort>443</httpsPort></proxy></config>");
    ova_ = Ova("target.ova", kNet);
    vm_.Name = "target";
    vm_.Username = "root";
    vm_.Password = util::crypto::Sensitive("Root-Pass-1!");
    // The network value has to turn up in the mapping and the host value has to survive the
    // update.
    spec_.Network.Type = "Network";
    spec_.Network.Value = "network-14";
    spec_.Host.Type = "HostSystem";
    spec_.Host.Value = "host-21";
    // A stale value that must be gone afterwards, because the import parameters are replaced and
    // not merged.
    spec_.ImportSpecParams.EntityName = "left over";
  }
  // The variable belongs to the process and would otherwise leak into later tests.
  void TearDown() override {
    ::unsetenv("ZELC_FAKE_INSTALL_PARAMS");
    path_.reset();
    RootedTest::TearDown();
  }
  void Params(const std::string& text) { Put("/params", text); }
  // Each name gets its own source directory, so a second OVA in the same test does not overwrite
  // the first one's files. The -C option keeps directories out of the archive's entry names, and
  // the descriptor goes in first, as the OVF standard asks of an OVA.
  std::string Ova(const std::string& name, const std::string& descriptor) {
    fs::path src = dir_.path() / (name + ".d");
    testutil::WriteFile(src / "t.ovf", descriptor);
    testutil::WriteFile(src / "disk1.vmdk", "disk");
    std::string ova = dir_ / name;
    std::string cmd = "tar -cf " + ova + " -C " + src.string() + " t.ovf disk1.vmdk";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return ova;
  }
  // The static address fields are filled in for every mode, so a DHCP test also shows that they
  // are left out. The mode is passed on as written, which lets a test try another spelling.
  UpdateDeploySpecParams In(std::string mode) {
    UpdateDeploySpecParams p;
    p.OvaPath = ova_;
    p.Deployment.Size = "small";
    p.Deployment.DiskSize = "large";
    p.Deployment.ThinDiskMode = true;
    auto& n = p.Deployment.NetworkInfo;
    n.IPFamily = "IPv4";
    n.Mode = std::move(mode);
    n.IPAddress = "192.0.2.20";
    n.IPPrefix = "24";
    n.IPGateway = "192.0.2.1";
    n.DNSServers = {"192.0.2.53", "192.0.2.54"};
    n.Hostname = "kr-target.example";
    return p;
  }
  // The property list with the generated directory password checked and
  // replaced by "<15>".
  static Props PropsOf(const Deploy& d) {
    Props out;
    for (const auto& kv : d.ImportSpecParams.PropertyMapping) {
      std::string v = kv.Value;
      // The password is random, so only its length can be compared. The expectation is not fatal,
      // and the placeholder goes in even when the length is wrong.
      if (kv.Key == "guestinfo.pqy.mirvo.password") {
        EXPECT_EQ(v.size(), 15u);
        v = "<15>";
      }
      out.emplace_back(kv.Key, v);
    }
    return out;
  }
  // The eleven properties every record starts with, in the order UpdateDeploySpec adds them. The
  // mode is the lower-case property value, not the "DHCP" or "STATIC" given to In.
  static Props Base(const std::string& mode) {
    return {{"guestinfo.pqy.appliance.root.shell", "/bin/bash"},
            {"guestinfo.pqy.appliance.ssh.enabled", "True"},
            {"guestinfo.pqy.deployment.autoconfig", "True"},
            {"guestinfo.pqy.appliance.time.tools-sync", "False"},
            {"guestinfo.pqy.appliance.ntp.servers", ""},
            {"guestinfo.pqy.appliance.root.passwd", "Root-Pass-1!"},
            {"guestinfo.pqy.mirvo.password", "<15>"},
            {"guestinfo.pqy.mirvo.domain-name", "tarvik.local"},
            {"guestinfo.pqy.appliance.net.addr.family", "ipv4"},
            {"guestinfo.pqy.appliance.net.mode", mode},
            {"guestinfo.pqy.appliance.net.ports", R"({"edgeproxy.ext.port1":"80","edgeproxy.ext.port2":"443"})"}};
  }
  Context ctx_ = Context::Background();
  testutil::TempDir dir_;
  std::unique_ptr<fakes::FakePath> path_;
  std::string ova_;
  vm::config::Reference vm_;
  Deploy spec_;
};

// Follows one DHCP update from the returned properties to the log and the stored form.
TEST_F(UpdateSpec, DHCPGolden) {
  // Has to exist before the call, since the checks below are about lines logged during it.
  fakes::LogCapture log;
  auto d = UpdateDeploySpec(ctx_, vm_, spec_, In("DHCP"));
  ASSERT_TRUE(d) << d.error().Text();
  // The passwords are in the properties, never in the log nor in the
  // stored record.
  std::string dirPassword;
  for (const auto& kv : d->ImportSpecParams.PropertyMapping)
    if (kv.Key == "guestinfo.pqy.mirvo.password") dirPassword = kv.Value;
  // An empty string is found in any text, so without this check the searches below would fail for
  // the wrong reason.
  ASSERT_FALSE(dirPassword.empty());
  // Shows that the capture really sees this run; otherwise the two emptiness checks could pass
  // with nothing captured.
  EXPECT_TRUE(log.Has("Update deployment spec completed"));
  EXPECT_TRUE(log.Containing("Root-Pass-1!").empty());
  EXPECT_TRUE(log.Containing(dirPassword).empty());
  // The key file is put in place before the record is marshalled, as the checks that follow are
  // about its stored form.
  Put(std::string(util::crypto::kKeyFile), "0123456789abcdef0123456789abcdef\n");
  auto stored = vm::config::MarshalDeploy(*d);
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(stored->find("Root-Pass-1!"), std::string::npos);
  EXPECT_EQ(stored->find(dirPassword), std::string::npos);
  // Equality of the whole list also shows that no static address, feature list or hadcs flag was
  // added.
  EXPECT_EQ(PropsOf(*d), Base("dhcp"));
  const auto& p = d->ImportSpecParams;
  EXPECT_EQ(p.IpAllocationPolicy, "dhcpPolicy");
  EXPECT_EQ(p.IpProtocol, "IPv4");
  EXPECT_EQ(p.DeploymentOption, "small-lstorage");
  EXPECT_EQ(p.DiskProvisioning, "thin");
  EXPECT_TRUE(p.EntityName.empty());  // replaced as a whole
  ASSERT_EQ(p.NetworkMapping.size(), 1u);
  EXPECT_EQ(p.NetworkMapping[0].Name, "Network 1");
  EXPECT_EQ(p.NetworkMapping[0].Network.Value, "network-14");
  EXPECT_EQ(d->OvaPath, ova_);
  EXPECT_EQ(d->Host.Value, "host-21");  // placement kept
}

// Covers the properties that static mode and AdditionalProperties append after the common eleven.
TEST_F(UpdateSpec, StaticGoldenWithTheAdditionalProperties) {
  // Params replaces the whole file, so the domain name has to be repeated.
  Params("mirvo.domain-name=tarvik.local\nhadcs.enabled=false\n");
  auto in = In("STATIC");
  // DROP_DEV_KALDL_KRDB is on here and off in the next test; it must be missing from the list in
  // both.
  in.FeatureStates = {{"FAST_SWITCH", true}, {"DROP_DEV_KALDL_KRDB", true}, {"OLD_UI", false}};
  auto d = UpdateDeploySpec(ctx_, vm_, spec_, in);
  ASSERT_TRUE(d) << d.error().Text();
  auto want = Base("static");
  // The static entries come first, then the additional ones in key order, "feature.states" before
  // "hadcs.enabled".
  Props more = {{"guestinfo.pqy.appliance.net.addr", "192.0.2.20"},
                {"guestinfo.pqy.appliance.net.prefix", "24"},
                {"guestinfo.pqy.appliance.net.gateway", "192.0.2.1"},
                {"guestinfo.pqy.appliance.net.dns.servers", "192.0.2.53,192.0.2.54"},
                {"guestinfo.pqy.appliance.net.pnid", "kr-target.example"},
                {"guestinfo.pqy.feature.states", "FAST_SWITCH=enabled,OLD_UI=disabled"},
                {"guestinfo.pqy.hadcs.enabled", "false"}};
  want.insert(want.end(), more.begin(), more.end());
  EXPECT_EQ(PropsOf(*d), want);
  EXPECT_EQ(d->ImportSpecParams.IpAllocationPolicy, "fixedPolicy");
  // "dhcp" in lower case is not DHCP.
  auto lower = UpdateDeploySpec(ctx_, vm_, spec_, In("dhcp"));
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->ImportSpecParams.IpAllocationPolicy, "fixedPolicy");
}

// The rows pair disk size with thin mode: an explicit false gives thick, an unset value gives
// thin, and "LARGE" does not count as "large".
TEST_F(UpdateSpec, OptionsProvisioningAndTheOVA) {
  struct Case {
    std::string disk;
    std::optional<bool> thin;
    std::string option, provisioning;
  } cases[] = {{"xlarge", false, "small-xlstorage", "thick"},
               {"LARGE", std::nullopt, "small", "thin"},
               {"regular", true, "small", "thin"}};
  for (const auto& c : cases) {
    auto in = In("DHCP");
    in.Deployment.DiskSize = c.disk;
    in.Deployment.ThinDiskMode = c.thin;
    // The only entry is one that is skipped, so the list ends up empty and the count stays at the
    // eleven common properties.
    in.FeatureStates = {{"DROP_DEV_KALDL_KRDB", false}};
    auto d = UpdateDeploySpec(ctx_, vm_, spec_, in);
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ(d->ImportSpecParams.DeploymentOption, c.option);
    EXPECT_EQ(d->ImportSpecParams.DiskProvisioning, c.provisioning);
    EXPECT_EQ(PropsOf(*d).size(), 11u);  // no feature list, no HA flag
  }
  // A readable OVA without networks succeeds with no mapping, while a missing file fails the
  // update.
  auto in = In("DHCP");
  in.OvaPath = Ova("bare.ova", kNoNet);
  auto d = UpdateDeploySpec(ctx_, vm_, spec_, in);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_TRUE(d->ImportSpecParams.NetworkMapping.empty());
  in.OvaPath = dir_ / "missing.ova";
  EXPECT_FALSE(UpdateDeploySpec(ctx_, vm_, spec_, in));
  // In goes back to the good OVA, so the missing proxy configuration is what makes this call fail.
  fs::remove(Real("/etc/tarvik-edgeproxy/config.xml"));
  EXPECT_FALSE(UpdateDeploySpec(ctx_, vm_, spec_, In("DHCP")));
}

// The whole planning against the simulator: the chosen host's references.
class CreateSpec : public testsim::LoggedInTest {
 protected:
  void SetUp() override {
    LoggedInTest::SetUp();
    const char* src = std::getenv("ZELC_SOURCE_DIR");
    std::ifstream in(std::string(src != nullptr ? src : ".") + "/server/localization/locale/en/zelc.kelmsg");
    loc_ = std::make_unique<localization::testing::Localized>(
        localization::testing::Bundles{{"en", std::string(std::istreambuf_iterator<char>(in), {})}});
    // The first character is cut off because joining an absolute path would replace the temporary
    // directory instead of extending it. The mixed-case name exercises the lowered comparison in
    // getTargetVMResources.
    testutil::WriteFile(dir_.path() / std::string(internal::kPayloadLayout).substr(1),
                        R"({"small": {"cpu": 4, "memory": 16384, "disk-root": "50"},
                            "Small-LStorage": {"cpu": 4, "memory": 16384, "disk-root": "500"}})");
    // The accessor returns a reference to a shared function, so the old one is kept and TearDown
    // puts it back.
    saved_ = internal::MinimumSupportedContainerVersion();
    internal::MinimumSupportedContainerVersion() = [](const Context&, const std::string&) {
      return util::appliance::ParseVersion("9.0.0");
    };
    auto& p = upgrade_.UpgradeParameters;
    p.ScriptsLocation.LocalPath = dir_.path().string();
    p.Deployment.Size = "small";
    p.Deployment.DiskSize = "large";
    p.Deployment.ThinDiskMode = true;
    // Only the cluster path is set, with no pool or host path, so the location is treated as a
    // cluster; the test expects it to be reported as "DRS_cluster".
    dm::KorvaneInventory kr;
    kr.ClusterPath = "/dc1/host/cluster1";
    kr.DatastoreName = "datastore2";
    kr.NetworkName = "VM Network";
    kr.VMFolderPath = "/dc1/vm/infra";
    p.Location.KRDeployment = kr;
  }
  void TearDown() override {
    internal::MinimumSupportedContainerVersion() = saved_;
    util::kaltoclient::ReleaseAll(bg_);
    loc_.reset();
  }
  // Builds a new value on every call, so a test can spoil its own copy, as the last case does with
  // the port.
  util::kaltoclient::Connection Conn() const {
    util::kaltoclient::Connection c;
    c.Name = "target";
    c.Auth = "password";
    c.Host = sim_->Info().host;
    c.Port = sim_->Info().httpsPort;
    c.Username = std::string(testsim::kAdminUser);
    c.Password = util::crypto::Sensitive(std::string(testsim::kAdminPassword));
    c.Certificate = sim_->Info().certPem;
    return c;
  }
  testutil::TempDir dir_;
  std::unique_ptr<localization::testing::Localized> loc_;
  internal::MinVersionFunc saved_;
  dm::UpgradeContext upgrade_;
};

// Walks through the three outcomes a caller has to tell apart: a full placement, a notification
// without an error status, and an error status without notifications.
TEST_F(CreateSpec, TheChosenHostsFiveReferences) {
  auto r = CreateDeploySpec(bg_, Conn(), upgrade_);
  // A true Err means success here; planning failures show up only in the notifications.
  ASSERT_TRUE(r.Err) << r.Err.error().Text();
  ASSERT_FALSE(r.Notifications.HasErrors()) << r.Notifications.Errors->front().Id;
  EXPECT_EQ(r.InventoryLocation, "DRS_cluster");
  EXPECT_EQ(r.DatastoreType, "normal");
  EXPECT_EQ(r.Spec.Host.Value, "host-21");  // the only host on datastore2
  EXPECT_EQ(r.Spec.Datastore.Value, "datastore-12");
  EXPECT_EQ(r.Spec.Network.Value, "network-14");
  EXPECT_EQ(r.Spec.Folder.Value, "group-v40");
  EXPECT_EQ(r.Spec.ResourcePool.Type, "ResourcePool");
  // Planning sets placement references only; the OVA path is left to UpdateDeploySpec.
  EXPECT_TRUE(r.Spec.OvaPath.empty());

  // A size the payload does not offer: a notification, no error.
  upgrade_.UpgradeParameters.Deployment.Size = "large";
  r = CreateDeploySpec(bg_, Conn(), upgrade_);
  EXPECT_TRUE(r.Err);
  ASSERT_TRUE(r.Notifications.HasErrors());
  EXPECT_EQ(r.Notifications.Errors->front().Id,
            "korvane.deployment.migration_upgrade.failed_to_retrieve_new_kr_deployment.error");
  // The early exit returns a fresh record, so no reference is left in it.
  EXPECT_TRUE(r.Spec.Host.Value.empty());

  // No session: the error alone.
  auto c = Conn();
  // No simulator is expected on this port, so the call ends before any step could add a
  // notification.
  c.Port = 1;
  r = CreateDeploySpec(bg_, c, upgrade_);
  EXPECT_FALSE(r.Err);
  EXPECT_TRUE(r.Notifications.Empty());
}

}  // namespace
}  // namespace zelc::component::deployment
