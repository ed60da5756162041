#include "server/component/kr/kr.h"
#include "server/component/kr/validation.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/serviceconfig/serviceconfig.h"
#include "server/util/kaltoclient/kaltoclient.h"
#include "tests/fakes/fakes.h"
#include "tests/fakes/standins.h"
#include "tests/sim/sim_server.h"
#include "tests/testutil/testutil.h"

namespace zelc::component::kr {
namespace {

using json = nlohmann::json;

TEST(EndiannessTest, FirstThreeGroupsReversed) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"00010203-0405-0607-0809-0a0b0c0d0e0f", "03020100-0504-0706-0809-0a0b0c0d0e0f"},
      {"03020100-0504-0706-0809-0A0B0C0D0E0F", "00010203-0405-0607-0809-0a0b0c0d0e0f"},
      {"000102030405060708090a0b0c0d0e0f", "03020100-0504-0706-0809-0a0b0c0d0e0f"},
      {"{00010203-0405-0607-0809-0a0b0c0d0e0f}", "03020100-0504-0706-0809-0a0b0c0d0e0f"},
      {"urn:uuid:00010203-0405-0607-0809-0a0b0c0d0e0f", "03020100-0504-0706-0809-0a0b0c0d0e0f"},
      {"VMware-42 10 a0 b1", ""},
      {"00010203-0405-0607-0809-0a0b0c0d0e0g", ""},
      {"0001020304-05-0607-0809-0a0b0c0d0e0f", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SwitchBiosUuidEndianness(c.in), c.out) << c.in;
  EXPECT_EQ(SwitchBiosUuidEndianness(SwitchBiosUuidEndianness(cases[0].in)), cases[0].in);
}

class KrTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    serviceconfig::ResetForTest();
    auto s = testsim::SimServer::Start();
    ASSERT_TRUE(s) << s.error().Text();
    sim_ = std::move(*s);
    util::kaltoclient::ConfigurePool(util::kaltoclient::PoolSettings{});
    tools_ = std::make_unique<fakes::StandIns>(root_.path().string());
    ::setenv("ZELC_SIM_URL", sim_->Info().httpUrl.c_str(), 1);
  }
  void TearDown() override {
    util::kaltoclient::ReleaseAll(ctx_);
    for (auto v : {"ZELC_SIM_URL", "ZELC_SIM_SELF_VM", "ZELC_FAKE_BIOS_UUID"}) ::unsetenv(v);
    tools_.reset();
    serviceconfig::ResetForTest();
    RootedTest::TearDown();
  }
  void Timeouts(const std::string& lines) {
    Put("/var/lib/tarvik-zelc/operator/current/zelc_config.yaml", "timeouts:\n  default:\n" + lines);
    ASSERT_TRUE(serviceconfig::RefreshConfig(ctx_));
  }
  Connection Conn() const {
    Connection c;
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
  // Probe keys still set on the VM.
  std::vector<std::string> Probes(const std::string& vm) {
    std::vector<std::string> out;
    json opts = Control("get", {{"obj", "VirtualMachine:" + vm}, {"name", "config.extraConfig"}});
    if (opts.is_object()) opts = opts.value("_items", json::array());
    for (const auto& o : opts)
      if (o.value("key", "").starts_with(kProbePrefix)) out.push_back(o["key"]);
    return out;
  }
  std::vector<std::string> ReconfiguredVms() {
    std::vector<std::string> out;
    for (const auto& r : Control("requests", {{"method", "ReconfigVM_Task"}})) {
      std::string b = r["body"];
      auto p = b.find("<_this type=\"VirtualMachine\">");
      if (p != std::string::npos) out.push_back(b.substr(p + 29, b.find('<', p + 29) - p - 29));
    }
    return out;
  }
  void Twins() {
    json e = json::array();
    for (auto [name, id, power] : {std::tuple{"twin-0", "vm-80", "poweredOff"}, {"twin-a", "vm-81", "poweredOn"},
                                   {"twin-b", "vm-82", "poweredOn"}})
      e.push_back({{"type", "VirtualMachine"}, {"name", name}, {"parent", "/dc1/vm"}, {"id", id},
                   {"uuid", "00010203-0405-0607-0809-0a0b0c0d0e0f"}, {"instanceUuid", std::string("inst-") + id},
                   {"powerState", power}, {"pool", "/dc1/host/cluster1/Resources"},
                   {"host", "/dc1/host/cluster1/host01.sim.local"}});
    Control("entities", {{"entities", e}});
  }

  Context ctx_ = Context::Background();
  std::unique_ptr<testsim::SimServer> sim_;
  std::unique_ptr<fakes::StandIns> tools_;
};

TEST_F(KrTest, OwnVmProvedFromInsideAndEveryProbeCleared) {
  Twins();
  // The firmware prints the other byte order: the second search finds them.
  ::setenv("ZELC_FAKE_BIOS_UUID", "03020100-0504-0706-0809-0A0B0C0D0E0F", 1);
  ::setenv("ZELC_SIM_SELF_VM", "vm-82", 1);
  auto ref = FindVirtualMachine(ctx_, Conn());
  ASSERT_TRUE(ref) << ref.error().Text();
  EXPECT_EQ(ref->UUID, "inst-vm-82");
  EXPECT_EQ(ref->Name, "twin-b");
  // The first candidate got its probe and lost it; the powered-off one was
  // never touched.
  EXPECT_EQ(ReconfiguredVms(), (std::vector<std::string>{"vm-81", "vm-81", "vm-82", "vm-82"}));
  EXPECT_TRUE(Probes("vm-81").empty());
  EXPECT_TRUE(Probes("vm-82").empty());

  // Nobody here: an empty reference, no error.
  ::setenv("ZELC_SIM_SELF_VM", "vm-41", 1);
  auto none = FindVirtualMachine(ctx_, Conn());
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->UUID.empty());
}

TEST_F(KrTest, FailedInGuestLookupStillClearsTheProbe) {
  Twins();
  ::setenv("ZELC_FAKE_BIOS_UUID", "00010203-0405-0607-0809-0a0b0c0d0e0f", 1);
  ::setenv("ZELC_SIM_SELF_VM", "vm-nowhere", 1);  // the guest tools fail outright
  auto ref = FindVirtualMachine(ctx_, Conn());
  ASSERT_FALSE(ref);
  EXPECT_EQ(ReconfiguredVms(), (std::vector<std::string>{"vm-81", "vm-81"}));
  EXPECT_TRUE(Probes("vm-81").empty());

  ::setenv("ZELC_FAKE_BIOS_UUID", "not a uuid", 1);
  auto odd = FindVirtualMachine(ctx_, Conn());
  ASSERT_TRUE(odd) << odd.error().Text();
  EXPECT_TRUE(odd->UUID.empty());
}

TEST_F(KrTest, SensitiveSettingsRemovedInOneReconfiguration) {
  Control("property", {{"obj", "VirtualMachine:vm-41"}, {"name", "config.extraConfig"},
                       {"value", {{"_type", "ArrayOfOptionValue"},
                                  {"_items", {{{"_type", "OptionValue"}, {"key", "guestinfo.pqy.appliance.root.passwd"}, {"value", "pw"}},
                                              {{"_type", "OptionValue"}, {"key", "guestinfo.keep"}, {"value", "1"}}}}}}});
  Reference ref{.UUID = "5010c0d1-2222-4e3f-9a4b-000000000041"};
  ASSERT_TRUE(RemoveSensitiveConfig(ctx_, Conn(), ref));
  json opts = Control("get", {{"obj", "VirtualMachine:vm-41"}, {"name", "config.extraConfig"}})["_items"];
  ASSERT_EQ(opts.size(), 1u) << opts.dump();
  EXPECT_EQ(opts[0]["key"], "guestinfo.keep");
  std::string body = Control("requests", {{"method", "ReconfigVM_Task"}})[0]["body"];
  EXPECT_LT(body.find("root.passwd"), body.find("mirvo.password"));

  auto gone = RemoveSensitiveConfig(ctx_, Conn(), Reference{.UUID = "nope"});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrRemoveSensitiveConfig().Kind()));
  EXPECT_TRUE(gone.error().Is(vm::config::ErrNotFound().Kind()));
}

TEST_F(KrTest, MachineCertificateReadInsideTheVmOnTheThirdRun) {
  Timeouts("    download-certificates: 10ms\n");
  const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  // The store's tool inside the VM fails twice, then prints the certificate.
  Control("guest", {{"files",
                     {{"vm-41:/usr/lib/tarvik-ktaf/bin/lumbo-cli",
                       "n=$(cat lumbo.runs 2>/dev/null || echo 0); n=$((n+1)); echo $n > lumbo.runs\n"
                       "[ \"$*\" = 'entry getcert --store MACHINE_SSL_CERT --alias __MACHINE_CERT' ] || exit 2\n"
                       "[ $n -ge 3 ] || { echo 'store not ready' >&2; exit 1; }\n"
                       "printf '%s\\n' -----BEGIN' CERTIFICATE-----' MIIB -----END' CERTIFICATE-----'\n"}}}});
  fakes::LogCapture log;
  const Reference ref{.UUID = "5010c0d1-2222-4e3f-9a4b-000000000041", .Name = "korvane-src", .Username = "root",
                      .Password = util::crypto::Sensitive(std::string("R00t!"))};
  auto got = GetPublicCertificateViaGuestOps(ctx_, Conn(), ref);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, pem);
  EXPECT_EQ(log.Containing("Failed to read public cert from VM: ").size(), 2u);
  EXPECT_EQ(Control("requests", {{"method", "StartProgramInGuest"}}).size(), 3u);
}

TEST_F(KrTest, RegisteredExtensionsAsListedOrNoExtensionManager) {
  Control("extensions", {{"extensions", {{{"key", "com.tarvik.b"}, {"version", "9.0.1"}}, {{"key", "com.tarvik.a"}}}}});
  auto list = GetRegisteredExtensions(ctx_, Conn());
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Key, "com.tarvik.b");
  EXPECT_EQ((*list)[0].Version, "9.0.1");
  EXPECT_EQ((*list)[1].Key, "com.tarvik.a");

  util::kaltoclient::ReleaseAll(ctx_);
  Control("service_content_omit", {{"fields", {"extensionManager"}}});
  fakes::LogCapture log;
  auto none = GetRegisteredExtensions(ctx_, Conn());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "product/version specific feature not supported by target");
  EXPECT_FALSE(log.Containing("Failed while creating ExtensionManager: ").empty());
}

class WaitConfiguredTest : public KrTest {
 protected:
  void SetUp() override {
    KrTest::SetUp();
    if (HasFatalFailure()) return;
    // Far off: a loaded machine takes several seconds a trust round (guest
    // program, two downloads, a handshake each), and these cases test states,
    // not time-outs.
    Timeouts(Fast("300s", "300s"));
  }
  static std::string Fast(const std::string& inProgress, const std::string& total) {
    return "    korvane-check-interval: 50ms\n    korvane-trust-interval: 100ms\n    korvane-trust-timeout: 10s\n"
           "    korvane-in-progress-timeout: " + inProgress + "\n    korvane-timeout: " + total + "\n";
  }
  void States(std::vector<std::string> s) {
    Control("deployment_states", {{"states", s}, {"user", "root"}, {"password", "R00t!"}});
  }
  std::pair<network::config::Address, Status> Wait() {
    network::config::Address a;
    a.Family = "inet";
    return WaitConfigured(ctx_, sim_->Info().httpsPort, Conn(), ref_, a);
  }
  size_t Served() { return Control("deployment_states", json::object()).size(); }

  const Reference ref_{.UUID = "5010c0d1-2222-4e3f-9a4b-000000000041", .Name = "korvane-src", .Username = "root",
                       .Password = util::crypto::Sensitive(std::string("R00t!"))};
};

TEST_F(WaitConfiguredTest, InProgressThenConfiguredWithTheGuestsCertificate) {
  States({"CONFIG_IN_PROGRESS", "CONFIGURED"});
  auto [addr, st] = Wait();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(addr.Address.String(), "127.0.0.1");  // learnt from guest.ipAddress
  EXPECT_EQ(addr.Family, "inet");
  EXPECT_EQ(Served(), 2u);
  auto runs = Control("requests", {{"method", "StartProgramInGuest"}});
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_NE(runs[0]["body"].get<std::string>().find("s_client -connect 127.0.0.1:" +
                                                     std::to_string(sim_->Info().httpsPort)),
            std::string::npos);
}

TEST_F(WaitConfiguredTest, FailureBudgetCountsOnlyFailuresInARow) {
  std::vector<std::string> s{"CONFIG_IN_PROGRESS"};
  for (int i = 0; i < 9; ++i) s.push_back("FAILED");
  s.push_back("CONFIG_IN_PROGRESS");
  for (int i = 0; i < 9; ++i) s.push_back("FAILED");
  s.push_back("CONFIGURED");
  States(s);
  auto [addr, st] = Wait();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(Served(), s.size());

  std::vector<std::string> ten{"CONFIG_IN_PROGRESS"};
  for (int i = 0; i < 11; ++i) ten.push_back("FAILED");
  Control("deployment_states", {{"states", ten}});
  network::config::Address given;
  given.Family = "inet";
  given.Address = *network::config::IP::Parse("127.0.0.1");
  auto [back, bad] = WaitConfigured(ctx_, sim_->Info().httpsPort, Conn(), ref_, given);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrWaitConfigured().Kind()));
  EXPECT_NE(bad.error().Text().find("retry: limit reached"), std::string::npos) << bad.error().Text();
  EXPECT_EQ(back.Address.String(), "127.0.0.1");
}

TEST_F(WaitConfiguredTest, ShortTimeOutIsATimeout) {
  Timeouts(Fast("300ms", "300ms"));
  States({"HTTP 503"});
  auto [addr, st] = Wait();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrTimeout().Kind()));
  EXPECT_TRUE(st.error().Is(ErrWaitConfigured().Kind()));
  EXPECT_EQ(st.error().Text().rfind("waitConfigured: timeout", 0), 0u) << st.error().Text();
  EXPECT_TRUE(addr.Address.Empty());
}

TEST_F(WaitConfiguredTest, AStatusRequestThatNeverAnswersIsCutShort) {
  // The simulator holds the first request for a minute: without a bound of
  // its own it would outlast the whole in-progress time-out. The bound is the
  // default 5 s, which a handshake on a loaded machine (up to 2 s under the
  // sanitizers) stays well inside; the time-out leaves room for two trust
  // rounds under load.
  Timeouts(Fast("50s", "50s") + "    korvane-request-timeout: 5s\n");
  States({"HANG", "CONFIGURED"});
  auto [addr, st] = Wait();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(Served(), 2u);
}

TEST_F(WaitConfiguredTest, UnknownVmAndWrongPassword) {
  auto [a, st] = WaitConfigured(ctx_, 0, Conn(), Reference{.UUID = "nope"}, {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrWaitConfigured().Kind()));
  EXPECT_TRUE(st.error().Is(vm::config::ErrNotFound().Kind()));

  // A refused password is a failed attempt like any other: ten in a row end
  // the wait. The limits are far off, so that a loaded machine reaches the
  // tenth failure before any of them.
  Timeouts("    korvane-check-interval: 50ms\n    korvane-trust-interval: 100ms\n    korvane-trust-timeout: 300s\n"
           "    korvane-in-progress-timeout: 300s\n    korvane-timeout: 300s\n");
  Control("deployment_states", {{"states", {"CONFIGURED"}}, {"password", "other"}});
  auto [b, unauth] = Wait();
  ASSERT_FALSE(unauth);
  EXPECT_NE(unauth.error().Text().find("unexpected status code '401"), std::string::npos) << unauth.error().Text();
  EXPECT_FALSE(unauth.error().Is(ErrTimeout().Kind()));
}

}  // namespace
}  // namespace zelc::component::kr
