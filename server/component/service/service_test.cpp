#include "server/component/service/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/component/service/internal/kmon/kmon.h"
#include "server/component/service/internal/servicecontrol/servicecontrol.h"
#include "server/component/service/internal/systemd/systemd.h"
#include "server/localization/localization_testing.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/exec/exec.h"
#include "tests/fakes/fakes.h"
#include "tests/fakes/standins.h"
#include "tests/testutil/testutil.h"

namespace zelc::component::service {
namespace {

namespace fs = std::filesystem;
namespace kmon = internal::kmon;
namespace servicecontrol = internal::servicecontrol;
namespace systemd = internal::systemd;
using config::Type;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

Service Svc(std::string name, Type t, bool running = false, std::string start = "") {
  return Service{.Name = std::move(name), .Type = t, .Running = running, .StartType = std::move(start)};
}

TEST(ServiceRecord, PrintedForms) {
  struct Case {
    Service s;
    const char* want;
  } cases[] = {
      {{.Name = "alpha", .Type = Type::kKMon, .Running = true, .StartType = "AUTOMATIC", .DefaultStartType = "AUTOMATIC"},
       "alpha(kmon,running,auto,default:auto)"},
      {{.Name = "sshd", .Type = Type::kOS, .Running = true, .StartType = "AUTOMATIC"}, "sshd(os,running,auto,default:?)"},
      {{.Name = "b", .Type = Type::kSystemd, .StartType = "MANUAL", .DefaultStartType = "DISABLED"},
       "b(systemd,stopped,manual,default:disabled)"},
      {{.Name = "c", .Type = Type::kUnset, .StartType = "automatic"}, "c(?,stopped,?,default:?)"},
      {{.Name = "d", .Type = static_cast<Type>(-7)}, "d(?,stopped,?,default:?)"},
  };
  for (const auto& c : cases) EXPECT_EQ(config::String(c.s), c.want);
  EXPECT_EQ(config::Format({}), "");
  EXPECT_EQ(config::Format({cases[0].s, cases[1].s}),
            "alpha(kmon,running,auto,default:auto) sshd(os,running,auto,default:?)");
}

TEST(ServiceRecord, JSONFormOfThePeers) {
  Service s{.Name = "alpha", .Type = Type::kSystemd, .Running = true, .StartType = "MANUAL",
            .DefaultStartType = "", .MainProcessId = 42};
  EXPECT_EQ(config::ToJSON(s),
            R"({"DefaultStartType":"","Name":"alpha","Running":true,"StartType":"MANUAL","Type":2})");
  auto back = config::ListFromJSON(config::ToJSON(std::vector<Service>{s, s}));
  ASSERT_TRUE(back) << back.error().Text();
  s.MainProcessId = 0;  // never travels
  EXPECT_THAT(*back, ElementsAre(s, s));
  EXPECT_EQ(config::ToJSON(std::vector<Service>{}), "null");
  EXPECT_THAT(*config::ListFromJSON("null"), IsEmpty());
  // Keys a peer leaves out read as zero values; others are ignored.
  auto peer = config::FromJSON(R"({"Name":"x","Type":-1,"MainProcessId":9,"Extra":[1]})");
  ASSERT_TRUE(peer);
  EXPECT_EQ(*peer, (Service{.Name = "x", .Type = static_cast<Type>(-1)}));

  for (std::string bad : std::vector<std::string>{R"({"Name":"x","Type":128})", R"({"Name":"x","Type":1.5})", R"({"Name":1})",
                          R"({"Running":"yes"})", R"([{"Name":"x"}])", "{", std::string(config::kMaxJSONBytes + 1, ' ')}) {
    EXPECT_FALSE(config::FromJSON(bad)) << bad.substr(0, 40);
  }
  std::string many = "[";
  for (size_t i = 0; i <= config::kMaxServices; ++i) many += std::string(i ? "," : "") + "{}";
  EXPECT_FALSE(config::ListFromJSON(many + "]"));
  EXPECT_FALSE(config::ListFromJSON(R"({"Name":"x"})"));
}

// The service-control, kmon-cli and systemctl stand-ins share one services
// file: "name kind runstate starttype pid" lines.
class ServiceTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    tools_ = std::make_unique<fakes::StandIns>(root_.path().string());
    ::setenv("ZELC_FAKE_SERVICES", Real("/services").c_str(), 1);
    serviceconfig::ResetForTest();
    kmon::ResetCacheForTest();
  }
  void TearDown() override {
    for (const char* v : {"ZELC_FAKE_SERVICES", "ZELC_FAKE_SERVICE_CONTROL", "ZELC_FAKE_KMON_FAIL",
                          "ZELC_FAKE_SYSTEMCTL_FAIL"}) {
      ::unsetenv(v);
    }
    kmon::ResetCacheForTest();
    serviceconfig::ResetForTest();
    tools_.reset();
    RootedTest::TearDown();
  }
  void Services(const std::string& lines) { Put("/services", lines); }
  std::string State() const { return testutil::ReadFile(Real("/services")); }
  // A monitor configuration file naming the service.
  void Cfg(const std::string& file, const std::string& text) { Put(std::string(kmon::kCfgFolder) + "/" + file, text); }
  void Timeouts(const std::string& lines) {
    Put("/var/lib/tarvik-zelc/operator/current/zelc_config.yaml", "timeouts:\n  default:\n" + lines);
    ASSERT_TRUE(serviceconfig::RefreshConfig(ctx_));
  }

  Context ctx_;
  std::unique_ptr<fakes::StandIns> tools_;
  // Findings are localized messages.
  localization::testing::Localized loc_{
      {{"en",
        "korvane.deployment.migration_upgrade.unable_to_get_service_status.error = Unreadable {0}\n"
        "com.tarvik.korvane.zelc.general_resolution = Retry\n"
        "korvane.deployment.migration_upgrade.services_are_not_running.error = Stopped {0}\n"
        "korvane.deployment.migration_upgrade.services_are_not_running.resolution = Start them\n"}}};
  fakes::LogCapture log_;
};

TEST_F(ServiceTest, SystemctlReadsUnitsWhateverTheExitStatus) {
  struct Case {
    const char* state;  // the unit's runstate and start type in the services file
    std::optional<Service> want;
  } cases[] = {
      {"STARTED AUTOMATIC", Service{.Name = "u", .Type = Type::kOS, .Running = true, .StartType = "AUTOMATIC"}},
      {"STOPPED MANUAL", Service{.Name = "u", .Type = Type::kOS, .StartType = "MANUAL"}},
      {"STOPPED DISABLED", Service{.Name = "u", .Type = Type::kOS, .StartType = "DISABLED"}},
      {"STOPPED Disabled/1", Service{.Name = "u", .Type = Type::kOS, .StartType = "MANUAL"}},
      {"STARTED MASKED/4", Service{.Name = "u", .Type = Type::kOS, .Running = true, .StartType = "DISABLED"}},
      {"STOPPED static/0", Service{.Name = "u", .Type = Type::kOS, .StartType = "AUTOMATIC"}},
      {"STOPPED static/1", std::nullopt},
  };
  for (const auto& c : cases) {
    Services(std::string("u os ") + c.state + " N/A\n");
    auto got = systemd::Get(ctx_, "u");
    if (!c.want) {
      ASSERT_FALSE(got) << c.state;
      EXPECT_EQ(got.error().Text(), "unknown start type: static");
      continue;
    }
    ASSERT_TRUE(got) << c.state << ": " << got.error().Text();
    EXPECT_EQ(*got, *c.want) << c.state;
  }
  EXPECT_TRUE(log_.Has("Unknown start type: static"));
}

TEST_F(ServiceTest, MonitorServiceState) {
  Cfg("alpha.json", R"({"Name": "alpha", "StartupType": "MANUAL"})");
  struct Case {
    const char* line;  // runstate starttype pid
    const char* start;
    bool running;
    int pid;
    bool parseError;
  } cases[] = {
      {"STARTED AUTOMATIC 4321", "AUTOMATIC", true, 4321, false},
      {"STARTING MANUALX N/A", "MANUALX", false, 0, false},
      {"STOPPED DISABLED abc", "DISABLED", false, 0, true},
      // Beyond an int: 0, not a clamped value that would name another process.
      {"STARTED AUTOMATIC 99999999999", "AUTOMATIC", true, 0, true},
      {"STARTED AUTOMATIC -2147483649", "AUTOMATIC", true, 0, true},
  };
  for (const auto& c : cases) {
    log_.Clear();
    Services(std::string("alpha kmon ") + c.line + "\n");
    auto got = kmon::Get(ctx_, "alpha");
    ASSERT_TRUE(got) << c.line << ": " << got.error().Text();
    EXPECT_EQ(got->Type, Type::kKMon);
    EXPECT_EQ(got->Running, c.running) << c.line;
    EXPECT_EQ(got->MainProcessId, c.pid) << c.line;
    EXPECT_EQ(got->DefaultStartType, "MANUAL");
    EXPECT_EQ(got->StartType, c.start) << c.line;
    EXPECT_EQ(log_.Containing("Get kMon config for [alpha] error: ").size(), c.parseError ? 1u : 0u) << c.line;
  }

  // Known to the monitor, but no configuration file names it.
  Services("beta kmon STARTED AUTOMATIC 1\n");
  auto beta = kmon::Get(ctx_, "beta");
  ASSERT_FALSE(beta);
  EXPECT_EQ(beta.error().Text(), "failed to find the configuration file for service: beta");
}

TEST_F(ServiceTest, MonitorConfigurationFiles) {
  Cfg("a.json", "// header\n   // indented comment\n{\"Name\": \"a\"}\n");
  Cfg(".state-b.json", R"({"Name": "b"})");
  Cfg("c.json.bak", R"({"Name": "c"})");
  Cfg("d.json", "{\"Name\": \"d\", \"StartupType\": \"DISABLED\"} // trailing text stays\n");
  Cfg("e1.json", R"({"Name": "e", "StartupType": "MANUAL"})");
  Cfg("e2.json", R"({"Name": "e", "StartupType": "DISABLED"})");
  Cfg("f.json", R"({"Name": "f", "StartupType": ""})");
  struct Case {
    const char* name;
    const char* want;  // empty: no file names it
  } cases[] = {{"a", "AUTOMATIC"}, {"b", ""}, {"c", ""}, {"d", ""}, {"e", "DISABLED"}, {"f", "AUTOMATIC"}};
  for (const auto& c : cases) {
    auto got = kmon::getDefaultStartupType(ctx_, c.name);
    if (*c.want == '\0') {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  EXPECT_EQ(log_.Containing("Failed to parse kmon config file(" + Real(std::string(kmon::kCfgFolder) + "/d.json")).size(),
            4u);  // read again by each lookup that missed

  // A rewritten file is read again once its modification time changes.
  const std::string a = Real(std::string(kmon::kCfgFolder) + "/a.json");
  const auto before = fs::last_write_time(a);
  testutil::WriteFile(a, R"({"Name": "a", "StartupType": "MANUAL"})");
  fs::last_write_time(a, before);
  EXPECT_EQ(*kmon::getDefaultStartupType(ctx_, "a"), "AUTOMATIC");  // the cached entry
  fs::last_write_time(a, before + std::chrono::seconds(1));
  EXPECT_EQ(*kmon::getDefaultStartupType(ctx_, "a"), "MANUAL");
  // Its file gone: no longer found.
  fs::remove(a);
  EXPECT_FALSE(kmon::getDefaultStartupType(ctx_, "a"));
}

TEST_F(ServiceTest, ServiceControlRuns) {
  Services("k1 kmon STOPPED AUTOMATIC N/A\ns1 systemd STOPPED AUTOMATIC N/A\no1 os STOPPED AUTOMATIC N/A\n");
  auto names = servicecontrol::List(ctx_);
  ASSERT_TRUE(names) << names.error().Text();
  EXPECT_THAT(*names, ElementsAre("k1", "s1"));
  ASSERT_TRUE(servicecontrol::Start(ctx_, {}));
  EXPECT_THAT(tools_->Calls("service-control"), ElementsAre("--list-services", "--start --all"));
  EXPECT_EQ(State(), "k1 kmon STARTED AUTOMATIC N/A\ns1 systemd STARTED AUTOMATIC N/A\no1 os STOPPED AUTOMATIC N/A\n");

  ::setenv("ZELC_FAKE_SERVICE_CONTROL", "fail:--stop", 1);
  auto s = servicecontrol::Stop(ctx_, {Svc("k1", Type::kKMon)});
  ASSERT_FALSE(s);
  EXPECT_EQ(util::exec::GetExitStatus(s.error())->code, 1);
  EXPECT_TRUE(log_.Has("service-control failed"));
  EXPECT_TRUE(log_.Has("OUT:001 service-control: --stop failed"));

  // A run that hangs is killed when its time-out ends.
  Timeouts("    services-startup: 1s\n");
  ::setenv("ZELC_FAKE_SERVICE_CONTROL", "hang", 1);
  s = servicecontrol::Start(ctx_, {Svc("k1", Type::kKMon)});
  ASSERT_FALSE(s);
  ASSERT_NE(util::exec::GetExitStatus(s.error()), nullptr);
  EXPECT_EQ(util::exec::GetExitStatus(s.error())->signal, SIGKILL);
}

TEST_F(ServiceTest, StartAndStopByGroup) {
  Services("k1 kmon STOPPED AUTOMATIC N/A\nu1 kmon STOPPED AUTOMATIC N/A\ns1 systemd STOPPED AUTOMATIC N/A\n"
           "o1 os STOPPED AUTOMATIC N/A\n");
  const std::vector<Service> mixed{Svc("o1", Type::kOS), Svc("k1", Type::kKMon), Svc("s1", Type::kSystemd),
                                   Svc("u1", Type::kUnset)};
  ASSERT_TRUE(Start(ctx_, mixed));
  EXPECT_THAT(tools_->Lines(), ElementsAre("systemctl start o1", "service-control --start k1 u1 s1"));
  EXPECT_EQ(State(), "k1 kmon STARTED AUTOMATIC N/A\nu1 kmon STARTED AUTOMATIC N/A\n"
                     "s1 systemd STARTED AUTOMATIC N/A\no1 os STARTED AUTOMATIC N/A\n");
  EXPECT_TRUE(log_.Has("Start services [o1(os,stopped,?,default:?) k1(kmon,stopped,?,default:?) "
                       "s1(systemd,stopped,?,default:?) u1(?,stopped,?,default:?)]"));
  tools_->Clear();
  ASSERT_TRUE(Stop(ctx_, mixed));
  EXPECT_THAT(tools_->Lines(), ElementsAre("service-control --stop k1 u1 s1", "systemctl stop o1"));

  // Only os units: the service-control tool is never run; empty: all.
  tools_->Clear();
  ASSERT_TRUE(Start(ctx_, {Svc("o1", Type::kOS)}));
  ASSERT_TRUE(Stop(ctx_, {Svc("o1", Type::kOS)}));
  ASSERT_TRUE(Start(ctx_, {}));
  ASSERT_TRUE(Stop(ctx_, {}));
  EXPECT_THAT(tools_->Lines(), ElementsAre("systemctl start o1", "systemctl stop o1", "service-control --start --all",
                                           "service-control --stop --all"));

  // The first failure ends the operation; its message joins with ",".
  tools_->Clear();
  ::setenv("ZELC_FAKE_SYSTEMCTL_FAIL", "start", 1);
  ASSERT_FALSE(Start(ctx_, mixed));
  EXPECT_THAT(tools_->Lines(), ElementsAre("systemctl start o1"));
  EXPECT_FALSE(log_.Containing("Failed to start Vardel systemd services [o1]: exit status 5").empty());
  ::setenv("ZELC_FAKE_SERVICE_CONTROL", "fail:--stop", 1);
  ASSERT_FALSE(Stop(ctx_, mixed));
  EXPECT_FALSE(log_.Containing("Failed to stop TarVik services [k1,u1,s1] via service-control: exit status 1").empty());
}

TEST_F(ServiceTest, EnableDisableAndSet) {
  Services("k1 kmon STARTED AUTOMATIC 7\nk2 kmon STOPPED AUTOMATIC N/A\ns1 systemd STARTED DISABLED N/A\n"
           "o1 os STARTED AUTOMATIC N/A\n");
  const std::vector<Service> list{Svc("o1", Type::kOS), Svc("k1", Type::kKMon, true, "MANUAL"),
                                  Svc("s1", Type::kSystemd), Svc("k2", Type::kUnset, false, "DISABLED")};
  ASSERT_TRUE(Enable(ctx_, list));
  ASSERT_TRUE(Disable(ctx_, list));
  EXPECT_THAT(tools_->Lines(), ElementsAre("kmon-cli -S MANUAL -U k1", "kmon-cli -S AUTOMATIC -U k2",
                                           "systemctl unmask s1 o1", "kmon-cli -S DISABLED -U k1",
                                           "kmon-cli -S DISABLED -U k2", "systemctl mask s1 o1"));

  // Set: DISABLED stops, then disables; MANUAL only enables; AUTOMATIC
  // enables, then starts.
  struct Case {
    Service s;
    std::vector<std::string> want;
  } cases[] = {
      {Svc("k1", Type::kKMon, true, "DISABLED"), {"service-control --stop k1", "kmon-cli -S DISABLED -U k1"}},
      {Svc("o1", Type::kOS, true, "DISABLED"), {"systemctl stop o1", "systemctl mask o1"}},
      {Svc("k1", Type::kKMon, false, "MANUAL"), {"kmon-cli -S MANUAL -U k1"}},
      {Svc("s1", Type::kSystemd, false, "AUTOMATIC"), {"systemctl unmask s1", "service-control --start s1"}},
  };
  for (const auto& c : cases) {
    tools_->Clear();
    ASSERT_TRUE(Set(ctx_, c.s)) << config::String(c.s);
    EXPECT_EQ(tools_->Lines(), c.want) << config::String(c.s);
  }
  EXPECT_EQ(State(), "k1 kmon STOPPED MANUAL 7\nk2 kmon STOPPED DISABLED N/A\ns1 systemd STARTED MANUAL N/A\n"
                     "o1 os STOPPED DISABLED N/A\n");

  tools_->Clear();
  ::setenv("ZELC_FAKE_KMON_FAIL", "-S:k2", 1);
  ASSERT_FALSE(Enable(ctx_, list));
  EXPECT_THAT(tools_->Lines(), ElementsAre("kmon-cli -S MANUAL -U k1", "kmon-cli -S AUTOMATIC -U k2"));
  EXPECT_FALSE(log_.Containing("Failed to enable KMon services [k1,k2]: exit status 1").empty());
  EXPECT_TRUE(log_.Has("Enable services [o1(os,stopped,?,default:?) k1(kmon,running,manual,default:?) "
                       "s1(systemd,stopped,?,default:?) k2(?,stopped,disabled,default:?)]"));
}

TEST_F(ServiceTest, ListAndGetChooseTheBackEnd) {
  Cfg("k.json", R"({"Name": "k", "StartupType": "MANUAL"})");
  Services("s1 systemd STARTED MANUAL N/A\nk kmon STARTED AUTOMATIC 12\no1 os STARTED AUTOMATIC N/A\n");
  auto all = List(ctx_);
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_THAT(*all, ElementsAre(Service{.Name = "s1", .Type = Type::kSystemd, .Running = true, .StartType = "MANUAL"},
                                Service{.Name = "k", .Type = Type::kKMon, .Running = true, .StartType = "AUTOMATIC",
                                        .DefaultStartType = "MANUAL", .MainProcessId = 12}));
  EXPECT_TRUE(log_.Has("Successfully retrieved all TarVik services [s1(systemd,running,manual,default:?) "
                       "k(kmon,running,auto,default:manual)]"));

  auto k = Get(ctx_, "k");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->Type, Type::kKMon);
  auto s1 = Get(ctx_, "s1");  // unknown to the monitor: an os unit now
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->Type, Type::kOS);

  // The same service is started by systemctl as read by Get, by the
  // service-control tool as listed.
  tools_->Clear();
  ASSERT_TRUE(Start(ctx_, {*s1}));
  ASSERT_TRUE(Start(ctx_, {(*all)[0]}));
  EXPECT_THAT(tools_->Lines(), ElementsAre("systemctl start s1", "service-control --start s1"));

  // One unreadable service fails the listing.
  Services("s1 systemd STARTED MANUAL N/A\nk kmon STARTED AUTOMATIC 12\nx systemd STARTED weird N/A\n");
  auto failed = List(ctx_);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(log_.Has("Failed to get systemd service configuration for 'x': unknown start type: weird"));
}

TEST_F(ServiceTest, PreStartRestartsTheListedServicesAsManual) {
  Services("k1 kmon STARTED AUTOMATIC 5\nk2 kmon STOPPED AUTOMATIC N/A\ns1 systemd STOPPED DISABLED N/A\n");
  Put(kPreStartFile, "k1\nnot-given\n s1\ns1\nk1 \n");
  const std::vector<Service> given{Svc("k2", Type::kKMon, false, "AUTOMATIC"), Svc("s1", Type::kSystemd),
                                   Svc("k1", Type::kKMon, true, "AUTOMATIC")};
  ASSERT_TRUE(PreStart(ctx_, kPreStartFile, given));
  EXPECT_THAT(tools_->Lines(), ElementsAre("service-control --stop k1", "kmon-cli -S MANUAL -U k1",
                                           "systemctl unmask s1", "service-control --start k1 s1"));
  EXPECT_EQ(State(), "k1 kmon STARTED MANUAL 5\nk2 kmon STOPPED AUTOMATIC N/A\ns1 systemd STARTED MANUAL N/A\n");

  // A file that names none of the given services starts nothing (not
  // every service of the appliance); an empty file neither.
  for (const char* text : {"other\n\n", ""}) {
    tools_->Clear();
    Put(kPreStartFile, text);
    ASSERT_TRUE(PreStart(ctx_, kPreStartFile, given));
    EXPECT_THAT(tools_->Lines(), IsEmpty()) << text;
  }

  fs::remove(Real(kPreStartFile));
  ASSERT_FALSE(PreStart(ctx_, kPreStartFile, given));
  EXPECT_FALSE(log_.Containing("Reading file with list of pre-startable services failed with: ").empty());
}

// A finding's arguments, from its message's positional parameters.
std::vector<std::string> ArgsOf(const util::notifications::Notification& n) {
  std::vector<std::string> out;
  if (!n.Message.Params) return out;
  for (size_t i = 0;; ++i) {
    auto it = n.Message.Params->find(std::to_string(i));
    if (it == n.Message.Params->end() || !it->second.S) return out;
    out.push_back(*it->second.S);
  }
}

TEST_F(ServiceTest, ValidateHealth) {
  Cfg("a.json", R"({"Name": "a"})");
  Services("a kmon STARTED AUTOMATIC 3\nb kmon STOPPED AUTOMATIC N/A\nc os STOPPED AUTOMATIC N/A\n"
           "d os STARTED AUTOMATIC N/A\n");
  // b lacks a configuration file: read through systemctl, stopped.
  auto w = ValidateHealth(ctx_, {"a", "x", "b", "c", "d"});
  ASSERT_TRUE(w.Errors);
  ASSERT_EQ(w.Errors->size(), 2u);
  const auto& unreadable = (*w.Errors)[0];
  EXPECT_EQ(unreadable.Id, "korvane.deployment.migration_upgrade.unable_to_get_service_status.error");
  EXPECT_THAT(ArgsOf(unreadable), ElementsAre("[x]"));
  ASSERT_TRUE(unreadable.Resolution);
  EXPECT_EQ(unreadable.Resolution->Id, "com.tarvik.korvane.zelc.general_resolution");
  const auto& stopped = (*w.Errors)[1];
  EXPECT_EQ(stopped.Id, "korvane.deployment.migration_upgrade.services_are_not_running.error");
  EXPECT_THAT(ArgsOf(stopped), ElementsAre("[b, c]"));
  ASSERT_TRUE(stopped.Resolution);
  EXPECT_EQ(stopped.Resolution->Id, "korvane.deployment.migration_upgrade.services_are_not_running.resolution");
  EXPECT_TRUE(log_.Has("Notifications (ValidateServiceHealth):"));

  EXPECT_TRUE(ValidateHealth(ctx_, {"a", "d"}).Empty());
}

TEST_F(ServiceTest, SendSIGHUPToTheMainProcess) {
  Cfg("m.json", R"({"Name": "m"})");
  pid_t child = 0;
  char arg0[] = "sleep", arg1[] = "300";
  char* argv[] = {arg0, arg1, nullptr};
  ASSERT_EQ(::posix_spawn(&child, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  Services("m kmon STARTED AUTOMATIC " + std::to_string(child) + "\n");
  ASSERT_TRUE(SendSIGHUP(ctx_, "m"));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGHUP);
  EXPECT_TRUE(log_.Has("Sending [hangup] to process [m] (" + std::to_string(child) + ")"));

  // No main process, or one that does not read as a process ID: nothing sent.
  for (const char* pid : {"N/A", "0", "-1", "9223372036854775807"}) {
    Services(std::string("m kmon STARTED AUTOMATIC ") + pid + "\n");
    ASSERT_EQ(kmon::Get(ctx_, "m")->MainProcessId <= 0, true) << pid;
    EXPECT_TRUE(SendSIGHUP(ctx_, "m")) << pid;
  }
  // Only a monitor service can be signalled.
  Services("o os STARTED AUTOMATIC N/A\n");
  EXPECT_FALSE(SendSIGHUP(ctx_, "o"));
  EXPECT_FALSE(log_.Containing("Failed to get service configuration for o: ").empty());
}

TEST_F(ServiceTest, NamesReadAsOptionsAreRefused) {
  Services("a kmon STARTED AUTOMATIC N/A\n");
  for (const char* bad : {"--all", "-x", ""}) {
    EXPECT_FALSE(Stop(ctx_, {Svc("a", Type::kKMon), Svc(bad, Type::kKMon)})) << bad;
    EXPECT_FALSE(Stop(ctx_, {Svc(bad, Type::kOS)})) << bad;
    EXPECT_FALSE(Disable(ctx_, {Svc(bad, Type::kKMon), Svc("a", Type::kSystemd)})) << bad;
    EXPECT_FALSE(Disable(ctx_, {Svc(bad, Type::kSystemd)})) << bad;
    EXPECT_FALSE(Get(ctx_, bad)) << bad;
  }
  EXPECT_THAT(tools_->Lines(), IsEmpty());
}

}  // namespace
}  // namespace zelc::component::service
