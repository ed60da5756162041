#include "kaltolib/guest/guest.h"

#include <gtest/gtest.h>

#include "kaltolib/fault/fault.h"
#include "tests/sim/login/sim_login.h"

namespace kalto::guest {
namespace {

using json = nlohmann::json;

TEST(GuestSwitchTest, TransferIPSwitch) {
  struct Case {
    const char* value;
    bool on;
  } cases[] = {{nullptr, true}, {"", true}, {"false", false}, {"FALSE", true}, {"False", true}, {"0", true}};
  for (const Case& tc : cases) EXPECT_EQ(UseTransferIP(tc.value), tc.on) << (tc.value ? tc.value : "unset");
}

// A host's NIC configuration with the given management addresses (IPv6
// ones go in the IPv6 part) and one selected vmotion NIC that is ignored.
json NetConfig(const std::vector<std::string>& mgmt) {
  json cands = json::array(), selected = json::array();
  for (size_t i = 0; i < mgmt.size(); ++i) {
    std::string key = "management.vmk" + std::to_string(i);
    bool v6 = mgmt[i].find(':') != std::string::npos;
    json ip = {{"_type", "HostIpConfig"}, {"dhcp", false}};
    if (v6) {
      ip["ipV6Config"] = {{"_type", "HostIpConfigIpV6AddressConfiguration"},
                          {"ipV6Address",
                           {{{"_type", "HostIpConfigIpV6Address"}, {"ipAddress", "fe80::1"}, {"prefixLength", 64}},
                            {{"_type", "HostIpConfigIpV6Address"}, {"ipAddress", mgmt[i]}, {"prefixLength", 64}}}}};
    } else {
      ip["ipAddress"] = mgmt[i];
    }
    cands.push_back({{"_type", "HostVirtualNic"},
                     {"device", "vmk" + std::to_string(i)},
                     {"key", key},
                     {"portgroup", "Management Network"},
                     {"spec", {{"_type", "HostVirtualNicSpec"}, {"ip", ip}}}});
    selected.push_back(key);
  }
  json vmotion = {{"_type", "VirtualNicManagerNetConfig"},
                  {"nicType", "vmotion"},
                  {"multiSelectAllowed", true},
                  {"candidateVnic",
                   {{{"_type", "HostVirtualNic"},
                     {"device", "vmk9"},
                     {"key", "vmotion.vmk9"},
                     {"portgroup", "vMotion"},
                     {"spec", {{"_type", "HostVirtualNicSpec"}, {"ip", {{"_type", "HostIpConfig"}, {"dhcp", false}, {"ipAddress", "10.9.9.9"}}}}}}}},
                  {"selectedVnic", {"vmotion.vmk9"}}};
  json mgmtCfg = {{"_type", "VirtualNicManagerNetConfig"},
                  {"nicType", "management"},
                  {"multiSelectAllowed", true},
                  {"candidateVnic", cands},
                  {"selectedVnic", selected}};
  return {{"_type", "HostConfigInfo"},
          {"virtualNicManagerInfo",
           {{"_type", "HostVirtualNicManagerInfo"}, {"netConfig", {vmotion, mgmtCfg}}}}};
}

class GuestTest : public zelc::testsim::LoggedInTest {
 protected:
  void TearDown() override { SetUseGuestTransferIPForTest(true); }
  FileManager Files() {
    auto fm = OperationsManager(api_, {"VirtualMachine", "vm-42", ""}).FileManager(bg_);
    EXPECT_TRUE(fm) << fm.error().Text();
    return *fm;
  }
  static Auth Login() {
    types::NamePasswordAuthentication a;
    a.Username = "root";
    a.Password = "guest-pw";
    return a;
  }
  void HostConfig(const json& cfg) {
    Control("property", {{"obj", "HostSystem:host-22"}, {"name", "config"}, {"value", cfg}});
  }
  std::string Transfer(const FileManager& fm, const std::string& url) {
    auto u = fm.TransferURL(bg_, url);
    EXPECT_TRUE(u) << u.error().Text();
    return u ? u->HostPort() : "";
  }
};

TEST_F(GuestTest, TransferURLCases) {
  const std::string self = api_->SoapClient->URL().HostPort();
  Control("property", {{"obj", "HostSystem:host-22"}, {"name", "summary.config.sslThumbprint"}, {"value", "AA:22"}});
  struct Case {
    const char* what;
    std::vector<std::string> mgmt;
    bool transferIP;
    const char* url;
    std::string want;
    const char* pinned;  // host:port that gets the host's thumbprint
  } cases[] = {
      {"one address", {"10.0.0.22"}, true, "https://host02.sim.local:443/guestFile?id=1", "10.0.0.22:443",
       "10.0.0.22:443"},
      {"no port", {"10.0.0.23"}, true, "https://host02.sim.local/guestFile?id=1", "10.0.0.23", "10.0.0.23:443"},
      {"one IPv6 address", {"fd00::22"}, true, "https://host02.sim.local:443/f", "[fd00::22]:443", "[fd00::22]:443"},
      {"switch off", {"10.0.0.24"}, false, "https://host02.sim.local:443/f", "host02.sim.local:443",
       "host02.sim.local:443"},
      {"two addresses", {"10.0.0.25", "10.0.0.26"}, true, "https://host02.sim.local:443/f", "host02.sim.local:443",
       "host02.sim.local:443"},
      {"an address is kept", {"10.0.0.27"}, true, "https://192.0.2.7:443/f", "192.0.2.7:443", "192.0.2.7:443"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    HostConfig(NetConfig(tc.mgmt));
    SetUseGuestTransferIPForTest(tc.transferIP);
    api_->SoapClient->SetThumbprint(tc.pinned, "");
    FileManager fm = Files();
    Mark();
    EXPECT_EQ(Transfer(fm, tc.url), tc.want);
    EXPECT_EQ(api_->SoapClient->Thumbprint(tc.pinned), "AA:22");
    bool isIP = std::string_view(tc.url).starts_with("https://192.");
    bool askedNics = false;
    for (const std::string& body : Requests("RetrievePropertiesEx")) {
      askedNics = askedNics || body.find("virtualNicManagerInfo") != std::string::npos;
    }
    EXPECT_EQ(askedNics, !isIP);
    // A copy shares the cache: no request, no new pin.
    FileManager copy = fm;
    api_->SoapClient->SetThumbprint(tc.pinned, "");
    Mark();
    EXPECT_EQ(Transfer(copy, tc.url), tc.want);
    EXPECT_TRUE(Requests("").empty());
    EXPECT_EQ(api_->SoapClient->Thumbprint(tc.pinned), "");
  }

  // "*" is the client's own server; a host without configuration fails.
  SetUseGuestTransferIPForTest(true);
  HostConfig(nullptr);
  auto bad = Files().TransferURL(bg_, "https://host02.sim.local/f");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "guest TransferURL failed for vm \"web01\" (VirtualMachine:vm-42): host \"host02.sim.local\" "
            "(HostSystem:host-22) config==nil, connectionState==connected");
  EXPECT_EQ(Transfer(Files(), "https://*/f"), self);

  // A host without a thumbprint keeps the pin there is.
  Control("property", {{"obj", "HostSystem:host-22"}, {"name", "summary.config.sslThumbprint"}, {"value", nullptr}});
  HostConfig(NetConfig({"10.0.0.28"}));
  api_->SoapClient->SetThumbprint("10.0.0.28:443", "BB:28");
  EXPECT_EQ(Transfer(Files(), "https://host02.sim.local/f"), "10.0.0.28");
  EXPECT_EQ(api_->SoapClient->Thumbprint("10.0.0.28:443"), "BB:28");
}

TEST_F(GuestTest, TransferURLWithoutServerOrHost) {
  // Straight to a hypervisor host: "*" becomes the client's host, nothing is asked.
  auto direct = std::make_shared<zyvo25::Client>(*api_);
  direct->ServiceContent.About.ApiType = "HostAgent";
  FileManager fm(direct, *api_->ServiceContent.GuestOperationsManager, {"VirtualMachine", "vm-42", ""});
  Mark();
  auto u = fm.TransferURL(bg_, "https://*/guestFile?id=9");
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(u->HostPort(), api_->SoapClient->URL().HostPort());
  EXPECT_EQ(u->Path, "/guestFile");
  EXPECT_TRUE(Requests("").empty());

  // A VM without a host: the URL as it is, nothing cached.
  Control("entities", {{"entities", {{{"type", "VirtualMachine"}, {"name", "nohost"}, {"parent", "/dc1/vm"}, {"id", "vm-90"}}}}});
  auto nf = OperationsManager(api_, {"VirtualMachine", "vm-90", ""}).FileManager(bg_);
  ASSERT_TRUE(nf);
  for (int i = 0; i < 2; ++i) {
    Mark();
    EXPECT_EQ(Transfer(*nf, "https://esx.example/f"), "esx.example");
    EXPECT_EQ(Requests("RetrievePropertiesEx").size(), 1u);
  }
}

TEST_F(GuestTest, FilesAndPrograms) {
  Control("guest", {{"files", {{"vm-42:/var/log/out.log", "hello"}}}, {"exitCode", 3}});
  FileManager fm = Files();
  auto info = fm.InitiateFileTransferFromGuest(bg_, Login(), "/var/log/out.log");
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->Size, 5);
  EXPECT_TRUE(info->Url.starts_with("https://*/guestFile")) << info->Url;
  auto missing = fm.InitiateFileTransferFromGuest(bg_, Login(), "/nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(fault::Is<types::FileNotFound>(missing.error())) << missing.error().Text();
  auto put = fm.InitiateFileTransferToGuest(bg_, Login(), "/tmp/in", types::GuestPosixFileAttributes{}, 10, false);
  ASSERT_TRUE(put) << put.error().Text();
  ASSERT_TRUE(fm.DeleteFile(bg_, Login(), "/tmp/in"));
  EXPECT_FALSE(fm.DeleteFile(bg_, Login(), "/tmp/in"));
  auto body = Requests("InitiateFileTransferToGuest");
  ASSERT_EQ(body.size(), 1u);
  EXPECT_NE(body[0].find(":type=\"NamePasswordAuthentication\""), std::string::npos) << body[0];

  auto pm = OperationsManager(api_, {"VirtualMachine", "vm-42", ""}).ProcessManager(bg_);
  ASSERT_TRUE(pm) << pm.error().Text();
  types::GuestProgramSpec spec;
  spec.ProgramPath = "/bin/true";
  spec.Arguments = "-x";
  auto pid = pm->StartProgram(bg_, Login(), spec);
  ASSERT_TRUE(pid) << pid.error().Text();
  auto procs = pm->ListProcesses(bg_, Login(), {*pid});
  ASSERT_TRUE(procs) << procs.error().Text();
  ASSERT_EQ(procs->size(), 1u);
  EXPECT_EQ((*procs)[0].Pid, *pid);
  ASSERT_TRUE((*procs)[0].EndTime);
  ASSERT_TRUE((*procs)[0].ExitCode);
  EXPECT_EQ(*(*procs)[0].ExitCode, 3);
  Mark();
  auto all = pm->ListProcesses(bg_, Login(), {});
  ASSERT_TRUE(all);
  auto lists = Requests("ListProcessesInGuest");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].find("pids"), std::string::npos) << lists[0];
}

}  // namespace
}  // namespace kalto::guest
