// The target prechecks over the simulated managed server (and a second
#include "server/component/upgradeprecheck/config/config.h"
// instance that shows itself as a hypervisor host), through the service's
// own pooled sessions.
#include "server/component/upgradeprecheck/config/target.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "quarnrt/common/std_errors.h"
#include "server/component/appliance/validation.h"
#include "server/helper/helper.h"
#include "server/krlib/vm_client.h"
#include "server/util/message/message.h"
#include "server/localization/localization_testing.h"
#include "server/util/certificates/certificates.h"
#include "server/util/file/file.h"
#include "server/util/kaltoclient/kaltoclient.h"
#include "tests/sim/login/sim_login.h"
#include "tests/testutil/testutil.h"

namespace zelc::component::upgradeprecheck::config {
namespace target_test {

namespace dm = upgrade::datamodels;
namespace zc = upgrade::zor::client;
using json = nlohmann::json;
using util::notifications::Notification;
using PStatus = upgrade::progress::Status;
using V = std::vector<std::string>;
using namespace std::chrono_literals;

// Common prefix of most expected message IDs, so a case writes only the tail, as in M +
// "target_health_error". IDs from other bundles, such as the general error, are spelled out in
// full.
const std::string M = "korvane.deployment.migration_upgrade.";
// Several tests search the captured log for this exact text to show that the password is not
// written there, so it must stay distinctive enough not to turn up in an ordinary log line.
constexpr const char* kSpecPassword = "Fixture-Pass-77!";

// The shipped English texts, so that every message keeps its arguments.
localization::testing::Bundles Texts() {
  // Without the variable the path is taken relative to the working directory. If the file cannot
  // be opened, the stream yields no characters and the bundle is made from an empty text.
  const char* src = std::getenv("ZELC_SOURCE_DIR");
  std::ifstream in(std::string(src != nullptr ? src : ".") + "/server/localization/locale/en/zelc.kelmsg");
  std::string text(std::istreambuf_iterator<char>(in), {});
  return {{"en", text}};
}

// Joins the positional arguments of a message with commas. The keys are "0", "1" and so on, and
// the loop stops at the first index that is absent: {"0": "a", "1": "b"} gives "a,b". A parameter
// that holds no string shows as "?".
std::string Args(const ::quarn::standard::LocalizableMessage& m) {
  V out;
  if (m.Params) {
    for (size_t i = 0; m.Params->contains(std::to_string(i)); ++i) {
      out.push_back(m.Params->at(std::to_string(i)).S.value_or("?"));
    }
  }
  return fmt::format("{}", fmt::join(out, ","));
}

// "id(message args|resolution args)" of each notification of a list.
V Show(const std::optional<std::vector<Notification>>& list) {
  // An absent list and an empty list both give an empty result, so an expectation of {} covers
  // either. An entry with one message argument and no resolution argument looks like "id(web01|)".
  V out;
  for (const auto& n : list.value_or(std::vector<Notification>{})) {
    out.push_back(n.Id + "(" + Args(n.Message) + "|" + (n.Resolution ? Args(*n.Resolution) : "") + ")");
  }
  return out;
}

// The message IDs of a standard error, in order.
V MessageIds(const Error& e) {
  V out;
  // The messages can be reached only when the payload is a structure whose record is a standard
  // error. For any other error both pointers end up null and the result is empty, so the
  // comparison fails without a crash.
  const auto* p = e.Payload<quarn::bindings::StructurePayload>();
  const auto* q = p ? dynamic_cast<const quarn::common::StandardErrorFields*>(p->record.get()) : nullptr;
  if (q != nullptr)
    for (const auto& m : q->Messages) out.push_back(m.Id);
  return out;
}

// These four helpers build the stage and switchover states the validators choose by. Pending is
// the default value, with no start time and no error.
PStatus Pending() { return {}; }
// Running and Succeeded differ only in the progress: 40 is under way, 100 is done.
PStatus Running() { return {.StartTime = std::chrono::system_clock::now(), .Progress = 40}; }
PStatus Succeeded() { return {.StartTime = std::chrono::system_clock::now(), .Progress = 100}; }
// Carries an error but no start time. The tests below expect a failed stage to count as past
// pending: the size check no longer applies, while the health check does.
PStatus Failed() { return {.FailureError = Error("no space")}; }

// Common ground of the tests: a logged-in simulator, the session pool, captured log lines and the
// list of clients handed to validators. A test gives its validator Tracked() as createClient and
// calls ExpectReleased() after Validate, which shows that each borrowed session went back to the
// pool.
class TargetTest : public testsim::LoggedInTest {
 public:
  void SetUp() override {
    testsim::LoggedInTest::SetUp();
    // The pool is shared by the whole process, so each test configures it afresh here and empties
    // it again in TearDown.
    util::kaltoclient::ConfigurePool({});
    // No address of this appliance: every connection is a password one.
    zc::SetInterfacesReader([](const Context&) -> Result<std::vector<network::Interface>> {
      return std::vector<network::Interface>{};
    });
  }
  void TearDown() override {
    util::kaltoclient::ReleaseAll(bg_);
    // The reader is a process-wide hook too; cleared here so that the lambda from SetUp does not
    // stay installed for later tests.
    zc::SetInterfacesReader(nullptr);
  }
  // Verification is on and the simulator's own certificate is supplied, so the connection differs
  // from a working one only by the password a case passes. It is static because KrSpec calls it
  // without a fixture object.
  static dm::Connection Conn(const testsim::SimServer& sim, std::string password = kSpecPassword) {
    dm::Connection c;
    c.Hostname = sim.Info().host;
    c.HTTPSPort = sim.Info().httpsPort;
    c.Username = std::string(testsim::kAdminUser);
    c.Password = std::move(password);
    c.SSLVerify = true;
    c.Certificate = sim.Info().certPem;
    return c;
  }
  // The spec's user gets the fixture password.
  void SetUpUser() { Control("users", {{"name", testsim::kAdminUser}, {"password", kSpecPassword}}); }
  // CreateClient that keeps what it made, so that a case can see its
  // session given back.
  CreateClientFunc Tracked() {
    // The lambda holds the fixture by pointer, so the validator must not outlive the test. A
    // failed connection has no client and leaves nothing in made_; mu_ guards the list here and in
    // ExpectReleased.
    return [this](const Context& ctx, const std::optional<dm::Connection>& c) {
      auto r = zc::CreateClient(ctx, c);
      std::lock_guard l(mu_);
      if (r.Client) made_.push_back(r.Client);
      return r;
    };
  }
  // Every session the case took is given back.
  void ExpectReleased() {
    // Passes when no client was recorded, so it does not show that a connection was made. Clearing
    // the list lets the next call judge only the clients of the next case.
    std::lock_guard l(mu_);
    for (const auto& c : made_) EXPECT_EQ(util::kaltoclient::UseCount(c), 0);
    made_.clear();
  }
  // Searches all lines captured so far, including those of earlier cases in the same test. A test
  // that needs to tell its cases apart by their log text must clear the lines first, as
  // QuallHealth does.
  bool Logged(std::string_view text) {
    for (const auto& l : loc_.log->lines)
      if (l.msg.find(text) != std::string::npos) return true;
    return false;
  }

  // Built with the fixture object, before SetUp runs, so messages can be resolved and log lines
  // are captured from the start of the test.
  localization::testing::Localized loc_{Texts()};
  std::mutex mu_;
  // Holding the pointers keeps the clients alive after the validator has dropped them, so their
  // use count can still be asked for.
  std::vector<util::kaltoclient::ClientPtr> made_;
};

// The second instance: a hypervisor host as it shows itself, one standalone
// host in its own datacenter.
class HypervisorTest : public TargetTest {
 protected:
  // The fixture file has to exist and its path be in opts_ before the base SetUp runs. The
  // simulator starts with its usual admin password; SetUpUser then changes it to the one Conn
  // uses, which needs a simulator that is already up.
  void SetUp() override {
    const std::string path = fixtureDir_.path().string() + "/host.json";
    // Entities find their place through "parent", a path made of the names of the other entries,
    // while the tests address them by type and ID, as in "HostSystem:host-83". Renaming an entry
    // therefore means changing the parents below it and the expected messages.
    json fx = {{"users", {{{"name", testsim::kAdminUser}, {"password", testsim::kAdminPassword}}}},
               {"ssoDomain", "tarvik.local"},
               {"about", {{"apiType", "DeriZuder"}, {"name", "Nodri"}}},
               {"entities",
                {{{"type", "Datacenter"}, {"name", "ha-datacenter"}, {"parent", "/"}, {"id", "datacenter-80"}},
                 {{"type", "Datastore"},
                  {"name", "ds1"},
                  {"parent", "/ha-datacenter/datastore"},
                  {"id", "datastore-81"}},
                 {{"type", "Network"},
                  {"name", "VM Network"},
                  {"parent", "/ha-datacenter/network"},
                  {"id", "network-84"}},
                 {{"type", "ComputeResource"},
                  {"name", "esx"},
                  {"parent", "/ha-datacenter/host"},
                  {"id", "domain-s82"}},
                 {{"type", "HostSystem"},
                  {"name", "esx"},
                  {"parent", "/ha-datacenter/host/esx"},
                  {"id", "host-83"},
                  {"datastores", {"/ha-datacenter/datastore/ds1"}}}}}};
    testutil::WriteFile(path, fx.dump());
    opts_.fixture = path;
    TargetTest::SetUp();
    SetUpUser();
  }
  testutil::TempDir fixtureDir_;
};

// The smallest server placement: a connection and a cluster path, with no datastore, network or
// appliance name. It uses the fixture password, so a test must have called SetUpUser before it can
// log in with it.
Params KrSpec(const testsim::SimServer& sim) {
  Params p;
  p.Location.Connection = TargetTest::Conn(sim);
  p.Location.KRDeployment = dm::KorvaneInventory{.ClusterPath = "/dc1/host/cluster1"};
  return p;
}

// Before the stage: the connection's kind against the spec's inventory.
TEST_F(TargetTest, ContainerTypeAgainstTheSpec) {
  SetUpUser();
  ContainerTypeValidator v;
  v.createClient = Tracked();
  Params p;
  // A default Params has a pending stage, which is the only stage tried here in which the check
  // applies; the same object with a running stage is turned down.
  EXPECT_TRUE(*v.IsApplicable(bg_, p));
  p.UpgradeState.StageStatus = Running();
  EXPECT_FALSE(*v.IsApplicable(bg_, p));
  EXPECT_EQ(v.ID(), "migration_upgrade.precheck.spec.location.container_type");
  EXPECT_EQ(v.Perspectives(), std::vector<Perspective>{kCheck});

  // The type error names the host, then the kind the inventory calls for, then the kind found; the
  // resolution repeats the kind called for. A host inventory on a server thus gives
  // "DeriZuder,KorvaneHub|DeriZuder".
  const std::string host = sim_->Info().host;
  struct Case {
    const char* what;
    std::optional<dm::Connection> conn;
    bool server;
    V errors;
  } cases[] = {
      {"server inventory on a server", Conn(*sim_), true, {}},
      {"host inventory on a server", Conn(*sim_), false,
       {M + "deployment_type.error(" + host + ",DeriZuder,KorvaneHub|DeriZuder)"}},
      {"no connection: the current server", std::nullopt, false, {}},
      {"wrong password", Conn(*sim_, "nope"), true,
       {M + "container.remote_sdk_unable_to_connect(" +
        fmt::format("[{}:{}]", host, sim_->Info().httpsPort) + "|)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Params q;
    q.Location.Connection = c.conn;
    // An engaged KRDeployment, even one with no values in it, is what makes this a server
    // inventory. Left unset, the spec is taken as one for a host.
    if (c.server) q.Location.KRDeployment.emplace();
    // Sets the starting point for Requests below, so that logins of earlier cases and of the
    // fixture are not counted.
    Mark();
    auto o = v.Validate(bg_, q);
    EXPECT_FALSE(o.Err);
    ASSERT_TRUE(o.Notifications);
    EXPECT_EQ(Show(o.Notifications->Errors), c.errors);
    // With no connection in the spec the validator has to finish without logging in anywhere, not
    // merely without an error.
    if (!c.conn) { EXPECT_TRUE(Requests("Login").empty()); }
    ExpectReleased();
  }
  // A cancelled request while connecting is returned.
  auto [ctx, cancel] = WithCancel(bg_);
  // Cancelled before the call, so the result does not depend on timing. This validator returns the
  // context's error in Err, whereas ResourcesValidator turns the same situation into a
  // notification.
  cancel();
  auto o = v.Validate(ctx, KrSpec(*sim_));
  ASSERT_TRUE(o.Err);
  EXPECT_TRUE(helper::IsContextError(*o.Err));
  // Covers the lines of the whole test, the refused login and the cancelled request included, as
  // those paths are the likeliest to log connection details.
  for (const auto& l : loc_.log->lines) EXPECT_EQ(l.msg.find(kSpecPassword), std::string::npos) << l.msg;
}

// Mirror image of the server test: the simulator now reports the host API type, so a spec without
// a server inventory matches and adding one is the mismatch. The two kinds change places in the
// expected message.
TEST_F(HypervisorTest, ContainerTypeOfAHost) {
  ContainerTypeValidator v;
  v.createClient = Tracked();
  Params p;
  p.Location.Connection = Conn(*sim_);
  auto o = v.Validate(bg_, p);
  EXPECT_TRUE(Show(o.Notifications->Errors).empty());
  p.Location.KRDeployment.emplace();
  o = v.Validate(bg_, p);
  const std::string host = sim_->Info().host;
  EXPECT_EQ(Show(o.Notifications->Errors),
            V{M + "deployment_type.error(" + host + ",KorvaneHub,DeriZuder|KorvaneHub)"});
  ExpectReleased();
}

// A managed standalone host: one warning; not managed: nothing; a server
// inventory: no connection at all.
TEST_F(HypervisorTest, HostManagement) {
  TargetHostManagement v;
  v.createClient = Tracked();
  EXPECT_EQ(v.ID(), "migration_upgrade.precheck.standalone_host.managed_by_kr");
  const std::string host = sim_->Info().host;
  Params p;
  p.Location.Connection = Conn(*sim_);
  p.Location.NODRDeployment = dm::NodrInventory{};

  // Nothing has set a management address on the host yet, so the outcome is empty and the log line
  // is the only sign that the host was looked at.
  auto o = v.Validate(bg_, p);
  EXPECT_TRUE(o.Notifications->Empty());
  EXPECT_TRUE(Logged("Standalone host (" + host + ") is not managed by a Korvane Server"));

  // Uses the host's ID from the fixture file. The address set here comes back as the second
  // message argument, after the host's name.
  Control("property", {{"obj", "HostSystem:host-83"}, {"name", "summary.managementServerIp"}, {"value", "192.0.2.40"}});
  o = v.Validate(bg_, p);
  EXPECT_EQ(Show(o.Notifications->Warnings), V{M + "target_host_is_managed_by_kr.warning(" + host + ",192.0.2.40|)"});
  EXPECT_TRUE(Show(o.Notifications->Errors).empty());

  // The summary cannot be read.
  Control("missing", {{"obj", "HostSystem:host-83"}, {"name", "summary"}, {"fault", "NoPermission"}});
  // The management address set above is still in place, but the fault on the summary keeps it from
  // being read, so an error about the host replaces the warning.
  o = v.Validate(bg_, p);
  EXPECT_EQ(Show(o.Notifications->Errors), V{M + "failed_to_extract_information.error(" + host + "|)"});
  ExpectReleased();

  Mark();
  // The copy keeps its host inventory, so both kinds are set at once. The server inventory is
  // decisive, and the check ends before any login.
  Params kr = p;
  kr.Location.KRDeployment.emplace();
  o = v.Validate(bg_, kr);
  EXPECT_TRUE(o.Notifications->Empty());
  EXPECT_TRUE(Requests("Login").empty());

  // Back to the object without a server inventory, as otherwise the wrong password would never be
  // tried. Only the ID is compared; the arguments of this message are covered by the container
  // type test.
  p.Location.Connection = Conn(*sim_, "nope");
  o = v.Validate(bg_, p);
  ASSERT_EQ(Show(o.Notifications->Errors).size(), 1u);
  EXPECT_EQ(o.Notifications->Errors->at(0).Id, M + "container.remote_sdk_unable_to_connect");
  ExpectReleased();
}

// A name taken in the placement's datacenter, a free one, none at all, and
// a lookup that was cancelled.
TEST_F(TargetTest, TargetVMName) {
  SetUpUser();
  TargetVMNameValidator v;
  v.createClient = Tracked();
  // Runs the service's own finder against the simulator, so the table tests real lookups. The
  // tests after the table replace this hook to force failures.
  v.findByName = [](const Context& ctx, const std::string& name, kalto::find::Finder& f) {
    return krlib::vmFinder{}.FindByName(ctx, name, f);
  };
  Params p = KrSpec(*sim_);
  EXPECT_TRUE(*v.IsApplicable(bg_, p));
  // As a pattern, "web0?" would match the existing web01. The expected empty list shows that the
  // name is compared literally, so a user's odd but free name is not reported as taken.
  struct Case {
    const char* what;
    std::optional<std::string> name;
    V errors;
  } cases[] = {
      {"taken", "web01", {M + "appliance_name_taken_error(web01|)"}},
      {"free", "korvane-new", {}},
      {"pattern characters are literal", "web0?", {}},
      {"no name", std::nullopt, {"com.tarvik.korvane.zelc.undetected.product.general.error(|)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the name changes from case to case; the placement and connection stay as KrSpec made
    // them.
    p.Deployment.Name = c.name;
    auto o = v.Validate(bg_, p);
    EXPECT_FALSE(o.Err);
    ASSERT_TRUE(o.Notifications);
    EXPECT_EQ(Show(o.Notifications->Errors), c.errors);
    ExpectReleased();
  }
  // A placement that names nothing: the finder's own notification.
  Params none = p;
  none.Location.KRDeployment = dm::KorvaneInventory{};
  auto o = v.Validate(bg_, none);
  EXPECT_EQ(o.Notifications->Errors.value_or(std::vector<Notification>{}).size(), 1u);
  ExpectReleased();

  // From here the lookup is a stub. Cancellation must come out as the error with no notification
  // wrapper at all, which is why Notifications itself is tested for absence below.
  v.findByName = [](const Context&, const std::string&, kalto::find::Finder&)
      -> Result<std::optional<kalto::object::VirtualMachine>> { return Fail(Error(ErrCanceled)); };
  // The last case of the table left the name unset, so a name is given again for the lookups that
  // follow.
  p.Deployment.Name = "web01";
  o = v.Validate(bg_, p);
  ASSERT_TRUE(o.Err);
  EXPECT_TRUE(o.Err->Is(ErrCanceled));
  EXPECT_FALSE(o.Notifications);
  ExpectReleased();
  // A failure other than cancellation becomes a notification without arguments: the text "lookup
  // broke" does not appear in it, and Err is not how it is reported.
  v.findByName = [](const Context&, const std::string&, kalto::find::Finder&)
      -> Result<std::optional<kalto::object::VirtualMachine>> { return Fail(Error("lookup broke")); };
  o = v.Validate(bg_, p);
  EXPECT_EQ(Show(o.Notifications->Errors), V{M + "appliance_name_check_error(|)"});
  ExpectReleased();

  // Once a target deployment is recorded the name check no longer applies.
  p.TargetDeployment.emplace();
  EXPECT_FALSE(*v.IsApplicable(bg_, p));
}

// Builds the answer a stubbed check gives. Each string serves as both message ID and resolution ID
// and needs no entry in the text bundle to be compared through Ids.
Wrapper With(V errors, V warnings) {
  Wrapper w = util::notifications::NewWrapper();
  for (const auto& e : errors) w.WithError(util::message::Definition{e, e}.create().Notification());
  for (const auto& e : warnings) w.WithWarning(util::message::Definition{e, e}.create().Notification());
  return w;
}

// Compares by ID alone, for lists whose arguments do not matter. As in Show, an absent list counts
// as empty.
V Ids(const std::optional<std::vector<Notification>>& list) {
  V out;
  for (const auto& n : list.value_or(std::vector<Notification>{})) out.push_back(n.Id);
  return out;
}

TEST_F(TargetTest, DeploymentSizeTakesOnlyErrors) {
  DeploymentSizeValidator v;
  // The hook captures this by reference, so each assignment below changes what the next Validate
  // receives without a new validator.
  Wrapper answer;
  v.validateTargetVMResources = [&](const Context&, const dm::UpgradeParameters&) {
    return std::pair{deployment::config::VMResource{}, answer};
  };
  Params p;
  EXPECT_TRUE(*v.IsApplicable(bg_, p));
  // A failed stage is no longer pending, so the size check does not come back after a failed
  // attempt.
  p.UpgradeState.StageStatus = Failed();
  EXPECT_FALSE(*v.IsApplicable(bg_, p));
  // A warning by itself is dropped and the outcome stays empty. Together with an error, as in the
  // next step, the whole answer is passed on, so the same warning then appears.
  answer = With({}, {"size.warning"});
  auto o = v.Validate(bg_, p);
  EXPECT_TRUE(o.Notifications->Empty());
  answer = With({"size.error"}, {"size.warning"});
  o = v.Validate(bg_, p);
  EXPECT_EQ(Ids(o.Notifications->Errors), V{"size.error"});
  EXPECT_EQ(Ids(o.Notifications->Warnings), V{"size.warning"});
}

// Which of the capacity checks run, and what of their findings is kept.
TEST_F(TargetTest, ResourcesRunOneCapacityCheck) {
  SetUpUser();
  // The checks run in a fixed order: sizing, data collection, then one of the two capacity checks,
  // then the datastore if it has a name. An error in either of the first two ends the run, which
  // is why "calls" is empty for the two stopping cases.
  struct Case {
    const char* what;
    // Answers of the first two hooks. "Sizing warnings are not merged" shows that their warnings
    // vanish when the run goes on, while "sizing error stops" shows the sizing warning kept beside
    // its error.
    Wrapper sized, collected;
    bool drs;
    std::string datastore;
    V calls, errors, warnings;
  } cases[] = {
      {"DRS on", With({}, {}), With({}, {}), true, "ds1", {"drs", "datastore"}, {"drs.error", "ds.error"}, {}},
      {"DRS off", With({}, {}), With({}, {}), false, "ds1", {"hosts", "datastore"}, {"hosts.error", "ds.error"}, {}},
      {"no datastore name", With({}, {}), With({}, {}), false, "", {"hosts"}, {"hosts.error"}, {}},
      {"sizing warnings are not merged", With({}, {"size.warning"}), With({}, {"collect.warning"}), true, "",
       {"drs"}, {"drs.error"}, {}},
      {"sizing error stops", With({"size.error"}, {"size.warning"}), With({}, {}), true, "ds1", {}, {"size.error"},
       {"size.warning"}},
      {"collection error stops", With({}, {}), With({"collect.error"}, {}), true, "ds1", {}, {"collect.error"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new list and a new validator for each case; the stubs append to the list by reference, so
    // it records both which checks ran and in what order.
    V calls;
    ResourcesValidator v;
    v.createClient = Tracked();
    v.getTargetVMResourcesWithValidation = [&](const Context&, const dm::UpgradeParameters&) {
      return std::pair{deployment::config::VMResource{}, c.sized};
    };
    v.collectTargetResourcesData = [&](const Context&, const ResourcesValidator::ClientPtr& api, const Params&,
                                       const deployment::config::VMResource&) {
      // Collection has to be handed a live client, since the data it gathers comes over that
      // connection.
      EXPECT_TRUE(api);
      ResourcesValidator::Data d;
      // This flag alone chooses between validateDRSResources and validateNonDRSResources. The
      // table never expects both in one run.
      d.ClusterInfo.IsDRSEnabled = c.drs;
      d.DatastoreInfo.Name = c.datastore;
      // The collected path, not one from the spec, is passed to the datastore check; the stub
      // below compares it.
      d.FullPath = "/dc1/host/cluster1";
      return std::pair{d, c.collected};
    };
    v.validateDRSResources = [&](const Context&, const ResourcesValidator::ClientPtr&,
                                 const ResourcesValidator::Data&) {
      calls.push_back("drs");
      // Each stub returns an error of its own. With "DRS on" the expected errors are "drs.error"
      // and then "ds.error", so a failed capacity check does not keep the datastore check from
      // running.
      return With({"drs.error"}, {});
    };
    v.validateNonDRSResources = [&](const Context&, const ResourcesValidator::Data&) {
      calls.push_back("hosts");
      return With({"hosts.error"}, {});
    };
    v.validateDatastore = [&](const Context&, const std::string& path, const dm::Location&,
                              const ResourcesValidator::ClientPtr&, const ResourcesValidator::Data&) {
      EXPECT_EQ(path, "/dc1/host/cluster1");
      calls.push_back("datastore");
      return With({"ds.error"}, {});
    };
    auto o = v.Validate(bg_, KrSpec(*sim_));
    EXPECT_FALSE(o.Err);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(Ids(o.Notifications->Errors), c.errors);
    EXPECT_EQ(Ids(o.Notifications->Warnings), c.warnings);
    // Also holds for the cases that stop early, so a session must go back on those return paths
    // too.
    ExpectReleased();
  }
  // A failed connection is a notification, a cancelled one too.
  ResourcesValidator v;
  v.createClient = Tracked();
  auto [ctx, cancel] = WithCancel(bg_);
  cancel();
  auto o = v.Validate(ctx, KrSpec(*sim_));
  // Unlike the container type check, a cancelled connection is not returned in Err here; the
  // caller sees an ordinary outcome with errors in it.
  EXPECT_FALSE(o.Err);
  ASSERT_TRUE(o.Notifications);
  EXPECT_TRUE(o.Notifications->HasErrors());
  Params p;
  p.TargetDeployment.emplace();
  EXPECT_FALSE(*v.IsApplicable(bg_, p));
}

// Before the target exists, whatever the password; the policy's findings
// are those of the appliance's own rule, and the password is never logged.
TEST_F(TargetTest, TargetPassword) {
  TargetPasswordValidator v;
  // The real password rule is plugged in, not a stub, so the IDs expected below are those a user
  // would get.
  v.validatePassword = appliance::ValidatePassword;
  Params p;
  EXPECT_TRUE(*v.IsApplicable(bg_, p));  // an empty password is checked too
  // Two groups of nine characters and one of three make 21. The text has upper and lower case
  // letters, a digit and a special character, so that its length is the only complaint.
  p.Deployment.RootPassword = "Abcdefg1!Abcdefg1!Abc";  // 21 bytes
  auto o = v.Validate(bg_, p);
  EXPECT_FALSE(o.Err);
  EXPECT_EQ(Ids(o.Notifications->Errors), V{M + "long_password_error"});
  // Eight characters with both letter cases and a digit but no special character, so exactly one
  // other rule is broken.
  p.Deployment.RootPassword = "Abcdefg1";
  o = v.Validate(bg_, p);
  EXPECT_EQ(Ids(o.Notifications->Errors), V{M + "no_special_error"});
  // Validate logs the findings under the validator's Name(), so this heading shows that the
  // notifications were written to the log before the password search below.
  EXPECT_TRUE(Logged("Notifications (*validator.TargetPasswordValidator):"));
  // Both passwords above begin with this text, so one search covers the two of them, even if a
  // line were to hold only the start of the longer one.
  for (const auto& l : loc_.log->lines) {
    EXPECT_EQ(l.msg.find("Abcdefg1"), std::string::npos) << l.msg;
  }
  p.TargetDeployment.emplace();
  EXPECT_FALSE(*v.IsApplicable(bg_, p));
}

// A target controller that fails a set number of times before it answers.
struct Flaky : zc::ZORUpgradeControllerClient {
  int failures = 0;
  bool healthy = true;
  // One entry for each call, failed ones included: its size gives the number of attempts and its
  // times give the pauses between them.
  std::vector<std::chrono::steady_clock::time_point> calls;
  Result<zc::ZORUpgradeControllerInfo> GetWithContext(const Context&) override {
    calls.push_back(std::chrono::steady_clock::now());
    // The current call is already in the list, so with failures at 2 the first and second calls
    // fail and the third, where the size is 3, answers.
    if (static_cast<int>(calls.size()) <= failures) return Fail(Error("connection refused"));
    zc::ZORUpgradeControllerInfo info;
    info.IsHealthy = healthy;
    info.IsTarget = true;
    return info;
  }
};

TEST_F(TargetTest, TargetHealth) {
  TargetHealthValidator v;
  // Fixes the default, because the spacing check further down measures real pauses of this length.
  // The retry cases therefore take some seconds to run.
  EXPECT_EQ(v.retryDelay, 1s);
  Params p;
  EXPECT_FALSE(*v.IsApplicable(bg_, p));
  // A pending stage was turned down above. A failed stage still counts as staged here, as does a
  // finished one; only a finished switchover makes the check inapplicable again.
  p.UpgradeState.StageStatus = Failed();
  EXPECT_TRUE(*v.IsApplicable(bg_, p));
  p.UpgradeState.StageStatus = Succeeded();
  EXPECT_TRUE(*v.IsApplicable(bg_, p));
  p.UpgradeState.SwitchoverStatus = Succeeded();
  EXPECT_FALSE(*v.IsApplicable(bg_, p));

  auto o = v.Validate(bg_, p);  // no target deployment
  EXPECT_TRUE(o.Notifications->Empty());

  p.TargetDeployment = dm::TargetDeployment{.Address = "192.0.2.20", .Username = "root", .Password = kSpecPassword};
  // Captured by reference by the factory below, so a case chooses its controller by assigning this
  // before Validate. A shared pointer lets the test read the calls after the validator has let go
  // of its client.
  std::shared_ptr<Flaky> target;
  std::vector<std::string> asked;
  v.zorUpgradeProtocolClientFactory = [&](const std::string& host, const std::string& user, const std::string& pw,
                                          const std::string& cert) -> Result<zc::ZORClientPtr> {
    asked = {host, user, pw, cert};
    return target;
  };
  // The address is an argument of the resolution and not of the message, so it stands after the
  // bar.
  const V unhealthy = {M + "target_health_error(|192.0.2.20)"};
  // Three attempts are made in all: two failures still lead to an answer, three use them up. An
  // unhealthy answer is a successful call, hence a count of one.
  struct Case {
    const char* what;
    int failures;
    bool healthy;
    V errors;
    size_t calls;
  } cases[] = {
      {"answers at once", 0, true, {}, 1},
      {"answers on the third try", 2, true, {}, 3},
      {"never answers", 3, true, unhealthy, 3},
      {"not healthy is not retried", 0, false, unhealthy, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new object for each case, so that the call list starts empty and the count belongs to this
    // case alone.
    target = std::make_shared<Flaky>();
    target->failures = c.failures;
    target->healthy = c.healthy;
    o = v.Validate(bg_, p);
    EXPECT_FALSE(o.Err);
    EXPECT_EQ(Show(o.Notifications->Errors), c.errors);
    ASSERT_EQ(target->calls.size(), c.calls);
    // Compares steady clock times, which changes to the system time do not disturb. It sets only a
    // lower limit, so a slow machine does not fail the test; with a single call the loop body does
    // not run.
    for (size_t i = 1; i < target->calls.size(); ++i) EXPECT_GE(target->calls[i] - target->calls[i - 1], 1s);
  }
  // Holds what the last case passed to the factory, in the order of its parameters: address, user,
  // password, certificate.
  EXPECT_EQ(asked, (V{"192.0.2.20", "root", kSpecPassword, ""}));

  // The client cannot be made: the same error, the factory's text logged.
  v.zorUpgradeProtocolClientFactory = [](const std::string&, const std::string&, const std::string&,
                                         const std::string&) -> Result<zc::ZORClientPtr> {
    return Fail(Error("no proxy configuration"));
  };
  o = v.Validate(bg_, p);
  EXPECT_EQ(Show(o.Notifications->Errors), unhealthy);
  EXPECT_TRUE(Logged("Could not connect to the target machine to check its health: no proxy configuration"));

  // Ended before the query: the context's error.
  target = std::make_shared<Flaky>();
  // The factory installed just before always fails, so a working one has to be put back; otherwise
  // the run would end before it reaches the context check.
  v.zorUpgradeProtocolClientFactory = [&](const std::string&, const std::string&, const std::string&,
                                          const std::string&) -> Result<zc::ZORClientPtr> { return target; };
  auto [ctx, cancel] = WithCancel(bg_);
  cancel();
  o = v.Validate(ctx, p);
  ASSERT_TRUE(o.Err);
  EXPECT_TRUE(o.Err->Is(ErrCanceled));
  // The client was made but not asked: the context check sits between making the client and the
  // first query.
  EXPECT_TRUE(target->calls.empty());
  for (const auto& l : loc_.log->lines) EXPECT_EQ(l.msg.find(kSpecPassword), std::string::npos) << l.msg;
}


// The storage cluster's health behind a datastore of the storage product.
TEST_F(TargetTest, QuallHealth) {
  SetUpUser();
  QuallHealthValidator v;
  v.createClient = Tracked();
  Params p = KrSpec(*sim_);
  // The check needs both a server inventory and a pending stage. The two variants below take away
  // one condition at a time.
  EXPECT_TRUE(*v.IsApplicable(bg_, p));
  Params host = p;
  host.Location.KRDeployment.reset();
  EXPECT_FALSE(*v.IsApplicable(bg_, host));
  // Copied from the full spec again, so the inventory removed above is back and only the stage
  // differs.
  host = p;
  host.UpgradeState.StageStatus = Running();
  EXPECT_FALSE(*v.IsApplicable(bg_, host));

  // Makes one datastore look like one of the storage product. The cases that name datastore2 rely
  // on it, while datastore1 keeps its own type and leads to a skip.
  Control("property", {{"obj", "Datastore:datastore-12"}, {"name", "summary.type"}, {"value", "quall"}});
  const json enabled = {{"_type", "QuallClusterConfigInfo"}, {"enabled", true}};
  // The same cluster that "/dc1/host/cluster1" leads to; each case sets its configuration under
  // this reference, and the query is expected to carry its ID.
  const std::string cluster = "ClusterComputeResource:domain-c20";
  const V red = {M + "quall_health.error(|)"};
  // Several cases expect no errors for different reasons, so the log text and the query count tell
  // them apart. The skip cases report red health on purpose: if the query were made by mistake, an
  // error would show up.
  struct Case {
    const char* what;
    json health;        // the quall_health control's arguments
    json config;        // configurationEx.quallConfigInfo
    dm::KorvaneInventory inv;
    // In the last case datastore2 exists, but the datastore cluster name is looked up in its
    // place, so the error speaks of "nope".
    V errors;
    const char* logged;
    bool queried;
  } cases[] = {
      {"red", {{"overallHealth", "red"}, {"description", "disk group down"}}, enabled,
       {.ClusterPath = "/dc1/host/cluster1", .DatastoreName = "datastore2"}, red,
       "Possible problem is [disk group down].", true},
      {"yellow", {{"overallHealth", "yellow"}}, enabled,
       {.ClusterPath = "/dc1/host/cluster1", .DatastoreName = "datastore2"}, {},
       "Quall cluster health validation completed successfully", true},
      {"empty summary", {{"empty", true}}, enabled,
       {.ClusterPath = "/dc1/host/cluster1", .DatastoreName = "datastore2"},
       {}, "Cannot determine Quall cluster health", true},
      {"not the storage product's datastore", {{"overallHealth", "red"}}, enabled,
       {.ClusterPath = "/dc1/host/cluster1", .DatastoreName = "datastore1"}, {},
       "Target deployment datastore is not Quall. Skipping precheck", false},
      {"a standalone host", {{"overallHealth", "red"}}, enabled,
       {.HostPath = "/dc1/host/host03.sim.local/host03.sim.local", .DatastoreName = "datastore2"}, {},
       "Host is not part of Quall cluster. Skipping check", false},
      {"a pool of a standalone host", {{"overallHealth", "red"}}, enabled,
       {.ResourcePoolPath = "/dc1/host/host03.sim.local/Resources", .DatastoreName = "datastore2"}, {},
       "Resource Pool owner is a host. Skipping precheck", false},
      {"the host's cluster", {{"overallHealth", "red"}}, enabled,
       {.ClusterPath = "/dc1/host/cluster1", .HostPath = "/dc1/host/cluster1/host01.sim.local",
        .DatastoreName = "datastore2"},
       red, "Validating health status for Quall cluster parent for host", true},
      {"the pool's cluster", {{"overallHealth", "red"}}, enabled,
       {.ResourcePoolPath = "/dc1/host/cluster1/Resources/rp-mgmt", .DatastoreName = "datastore2"}, red,
       "Validating health status for Quall cluster owner for resource pool", true},
      {"the product not enabled", {{"overallHealth", "red"}}, nullptr,
       {.ClusterPath = "/dc1/host/cluster1", .DatastoreName = "datastore2"}, {},
       "Quall configuration is not enabled on cluster", false},
      {"the datastore cluster name wins", {{"overallHealth", "red"}}, enabled,
       {.ClusterPath = "/dc1/host/cluster1", .DatastoreName = "datastore2", .DatastoreClusterName = "nope"},
       {M + "deployer.cannot_find_datastore_error(nope|)"}, "Failed to find datastore nope", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Control("quall_health", c.health);
    Control("property", {{"obj", cluster}, {"name", "configurationEx.quallConfigInfo"}, {"value", c.config}});
    p.Location.KRDeployment = c.inv;
    // Logged searches everything captured so far, so without clearing, a line from an earlier case
    // could satisfy this one.
    loc_.log->lines.clear();
    Mark();
    auto o = v.Validate(bg_, p);
    EXPECT_FALSE(o.Err);
    ASSERT_TRUE(o.Notifications);
    EXPECT_EQ(Show(o.Notifications->Errors), c.errors);
    EXPECT_TRUE(Show(o.Notifications->Warnings).empty());
    EXPECT_TRUE(Logged(c.logged)) << c.logged;
    auto asked = Requests("QuallQueryKrClusterHealthSummary");
    // Exactly one query or none. The assertion also protects the access to asked[0] below.
    ASSERT_EQ(asked.size(), c.queried ? 1u : 0u);
    if (c.queried) {
      // Checks the request body itself: the object asked, the cluster, and the two options the
      // check depends on sending.
      for (const char* part : {"QuallKrClusterHealthSystem", "domain-c20", "<includeObjUuids>true</includeObjUuids>",
                               "<perspective>inPlaceUpgradeServiceMode</perspective>"}) {
        EXPECT_NE(asked[0].find(part), std::string::npos) << part << " in " << asked[0];
      }
    }
    ExpectReleased();
  }

  // The cluster's configuration cannot be read: a notification, no query.
  Control("missing", {{"obj", cluster}, {"name", "configurationEx"}, {"fault", "NoPermission"}});
  p.Location.KRDeployment = dm::KorvaneInventory{.ClusterPath = "/dc1/host/cluster1", .DatastoreName = "datastore2"};
  auto o = v.Validate(bg_, p);
  // The argument is the cluster's name, the last part of its path, and not the full path from the
  // spec.
  EXPECT_EQ(Show(o.Notifications->Errors), V{M + "failed_to_retrieve_cluster_info(cluster1|)"});
  ExpectReleased();

  // A failed connection: its messages, and the record in the log without
  // the password.
  p.Location.Connection = Conn(*sim_, "Wrong-Pass-1!");
  // The password differs from the fixture's, so the search below looks for the very value used in
  // this refused connection. The record after "conn:[" is where it could have appeared.
  o = v.Validate(bg_, p);
  ASSERT_EQ(Show(o.Notifications->Errors).size(), 1u);
  EXPECT_TRUE(Logged("Validating Quall cluster health status failed for conn:["));
  for (const auto& l : loc_.log->lines) EXPECT_EQ(l.msg.find("Wrong-Pass-1!"), std::string::npos) << l.msg;
}

// Red alarms of the placement's objects: blockers are errors, the others
// warnings, yellow ones nothing.
TEST_F(TargetTest, AlarmsOfThePlacement) {
  SetUpUser();
  Alarms v;
  v.createClient = Tracked();
  EXPECT_EQ(v.ID(), "migration_upgrade.precheck.alarms");
  // Defines the alarms that the states refer to by ID. The first has the name treated as a
  // blocker; the third differs from it only in the letter case of its first word, and is expected
  // as a mere warning.
  Control("alarms", {{"alarms", json::array({json{{"id", "alarm-1"}, {"name", "Velmora HA host status"}},
                                              json{{"id", "alarm-2"}, {"name", "Host memory usage"}},
                                              json{{"id", "alarm-3"}, {"name", "velmora HA host status"}}})}});
  // Changes only the triggered states; the definitions above remain. The simulator keeps the
  // states of objects that are not listed, so the loop sends all four objects each time to wipe
  // what the previous case left.
  auto set = [&](const json& triggered) { Control("alarms", {{"triggered", triggered}}); };
  auto state = [](const char* alarm, const char* status) { return json{{"alarm", alarm}, {"status", status}}; };
  // Both messages list the affected objects as "[kind (name), ...]", and the same text is given to
  // the message and to the resolution.
  const std::string err = M + "deployer.has_critical_alarms.error", warn = M + "deployer.has_critical_alarms.warning";
  const json none = json::array();
  // The four state lists belong, in this order, to cluster1, host01, host02 and the pool rp-mgmt.
  // An object with a blocker and another red alarm appears in both the error and the warning, as
  // host01 does in "a host in both lists".
  struct Case {
    const char* what;
    json cluster, h1, h2, pool;
    // With both a pool and a cluster path this validator looks at the cluster, so the pool's red
    // blocker yields nothing. With only a pool path it reports the pool first and then the cluster
    // that owns it.
    dm::KorvaneInventory inv;
    V errors, warnings;
  } cases[] = {
      {"blocker on the cluster, another red one on h2", json::array({state("alarm-1", "red")}), none,
       json::array({state("alarm-2", "red")}),
       none, {.ClusterPath = "/dc1/host/cluster1"}, {err + "([cluster (cluster1)]|[cluster (cluster1)])"},
       {warn + "([host (host02.sim.local)]|[host (host02.sim.local)])"}},
      {"yellow only", json::array({state("alarm-1", "yellow")}), json::array({state("alarm-2", "yellow")}), none, none,
       {.ClusterPath = "/dc1/host/cluster1"}, {}, {}},
      {"the blocker name in other letter case is critical", none, json::array({state("alarm-3", "red")}), none, none,
       {.ClusterPath = "/dc1/host/cluster1"}, {}, {warn + "([host (host01.sim.local)]|[host (host01.sim.local)])"}},
      {"a host in both lists", none, json::array({state("alarm-1", "red"), state("alarm-2", "red")}), none, none,
       {.ClusterPath = "/dc1/host/cluster1"}, {err + "([host (host01.sim.local)]|[host (host01.sim.local)])"},
       {warn + "([host (host01.sim.local)]|[host (host01.sim.local)])"}},
      {"the pool, then its cluster", json::array({state("alarm-2", "red")}), none, none,
       json::array({state("alarm-2", "red")}),
       {.ResourcePoolPath = "/dc1/host/cluster1/Resources/rp-mgmt"}, {},
       {warn + "([resource pool (rp-mgmt), cluster (cluster1)]|[resource pool (rp-mgmt), cluster (cluster1)])"}},
      {"pool and cluster: the cluster's findings", none, none, none, json::array({state("alarm-1", "red")}),
       {.ResourcePoolPath = "/dc1/host/cluster1/Resources/rp-mgmt", .ClusterPath = "/dc1/host/cluster1"}, {}, {}},
      {"no path at all", json::array({state("alarm-1", "red")}), none, none, none, {},
       {"com.tarvik.korvane.zelc.undetected.product.general.error(|)"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set(json::array({json{{"obj", "ClusterComputeResource:domain-c20"}, {"states", c.cluster}},
                     json{{"obj", "HostSystem:host-21"}, {"states", c.h1}},
                     json{{"obj", "HostSystem:host-22"}, {"states", c.h2}},
                     json{{"obj", "ResourcePool:resgroup-23"}, {"states", c.pool}}}));
    Params p = KrSpec(*sim_);
    p.Location.KRDeployment = c.inv;
    auto o = v.Validate(bg_, p);
    EXPECT_FALSE(o.Err);
    ASSERT_TRUE(o.Notifications);
    EXPECT_EQ(Show(o.Notifications->Errors), c.errors);
    EXPECT_EQ(Show(o.Notifications->Warnings), c.warnings);
    ExpectReleased();
  }
  // An alarm that cannot be read: its batch reports nothing, and nothing
  // fails.
  set(json::array({json{{"obj", "ClusterComputeResource:domain-c20"}, {"states", none}},
                   json{{"obj", "HostSystem:host-21"}, {"states", json::array({state("alarm-2", "red")})}},
                   json{{"obj", "HostSystem:host-22"}, {"states", json::array({state("alarm-9", "red")})}}}));
  // The state of host02 names alarm-9, which was never defined, so it cannot be read. The red
  // alarm-2 on host01 is perfectly readable but belongs to the same batch and is lost with it.
  auto o = v.Validate(bg_, KrSpec(*sim_));
  EXPECT_FALSE(o.Err);
  EXPECT_TRUE(o.Notifications->Empty());
  ExpectReleased();
}

// The target's own controller over the wire: the service's client through
// this appliance's proxy port, the target's certificate pinned.
class TargetWireTest : public TargetTest {
 public:
  void SetUp() override {
    TargetTest::SetUp();
    // Has to follow the base SetUp, because the file written next needs the port of the running
    // simulator. With that port in the configuration, the service's calls through its proxy arrive
    // at the simulator.
    util::file::SetRoot(root_.path().string());
    testutil::WriteFile(root_.path() / "etc/tarvik-edgeproxy/config.xml",
                        fmt::format("<config><proxy><httpsPort>{}</httpsPort></proxy></config>",
                                    sim_->Info().httpsPort));
  }
  void TearDown() override {
    // The root is a process-wide setting and must not go on pointing into this test's temporary
    // directory.
    util::file::SetRoot("");
    TargetTest::TearDown();
  }
  testutil::TempDir root_;
};

TEST_F(TargetWireTest, TargetControllerAnswersLate) {
  auto cert = util::certificates::Parse(sim_->Info().certPem);
  ASSERT_TRUE(cert) << cert.error().Text();
  Params p;
  p.UpgradeState.StageStatus = Succeeded();
  p.TargetDeployment = dm::TargetDeployment{
      .Address = sim_->Info().host, .Username = "root", .Password = kSpecPassword, .PublicCert = *cert};
  // Takes the validator from the service's own list, with the client factory it is wired with
  // there, whereas TargetHealth puts a stub in its place.
  auto all = GetPrechecks();
  auto it = std::find_if(all.begin(), all.end(),
                         [](const auto& c) { return c->ID() == std::string(kIDPrefix) + "target.health"; });
  ASSERT_NE(it, all.end());
  // The first dereference gives the list entry, the second the validator, and the outermost one
  // the value of the returned Result.
  ASSERT_TRUE(*(*it)->IsApplicable(bg_, p));
  const V unhealthy = {M + "target_health_error(|" + sim_->Info().host + ")"};
  // Five failures are more than the attempts allowed, so the expected count of three shows that it
  // is the service that gives up.
  struct Case {
    const char* what;
    int failures;
    bool healthy;
    V errors;
    size_t calls;
  } cases[] = {
      {"answers on the third try", 2, true, {}, 3},
      {"never answers", 5, true, unhealthy, 3},
      {"answers not healthy", 0, false, unhealthy, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // "clear" drops the calls recorded for the previous case, so the list read back after Validate
    // belongs to this one.
    Control("target_controller", {{"failures", c.failures}, {"healthy", c.healthy}, {"user", "root"}, {"clear", true}});
    auto o = (*it)->Validate(bg_, p);
    EXPECT_FALSE(o.Err);
    ASSERT_TRUE(o.Notifications);
    EXPECT_EQ(Show(o.Notifications->Errors), c.errors);
    json calls = Control("target_controller", json::object());
    ASSERT_EQ(calls.size(), c.calls);
    for (size_t i = 1; i < calls.size(); ++i) {
      // The times are seconds recorded on the simulator's side, so the one second pause is checked
      // with a margin of 10 ms.
      EXPECT_GE(calls[i]["time"].get<double>() - calls[i - 1]["time"].get<double>(), 0.99);
    }
    for (const auto& call : calls) EXPECT_TRUE(call["named_user"].get<bool>());
  }
  for (const auto& l : loc_.log->lines) EXPECT_EQ(l.msg.find(kSpecPassword), std::string::npos) << l.msg;
}

// The placement validation of the upgrade draft over the simulated server,
// the container's minimum version in the operator's folder.
json Red(const char* alarm) { return {{"alarm", alarm}, {"status", "red"}}; }

// Adds to the common fixture a root folder holding the minimum version file, and a second resource
// pool. The user's password is already set, so its tests can validate a placement at once.
class PlacementTest : public TargetTest {
 public:
  void SetUp() override {
    TargetTest::SetUp();
    SetUpUser();
    util::file::SetRoot(root_.path().string());
    Minimum("9.1.0");  // the simulator's own version
    // A second pool beside rp-mgmt under the same parent, so that the path ending in "rp-*" has
    // two matches.
    Control("entities", {{"entities", json::array({json{{"type", "ResourcePool"},
                                                        {"name", "rp-web"},
                                                        {"parent", "/dc1/host/cluster1/Resources"},
                                                        {"id", "resgroup-24"}}})}});
  }
  void TearDown() override {
    util::file::SetRoot("");
    TargetTest::TearDown();
  }
  // Overwrites the file, so a test can raise the minimum halfway through; the same validator is
  // expected to see the new value on its next run.
  void Minimum(const std::string& v) {
    testutil::WriteFile(root_.path() / "var/lib/tarvik-zelc/operator/current/min_supported_host_deployment.yaml",
                        "MIN_HOST_VERSION: " + v + "\n");
  }
  testutil::TempDir root_;
};

TEST_F(PlacementTest, ServerPlacement) {
  auto v = NewDeploymentValidator();
  v->createClient = Tracked();
  EXPECT_EQ(v->ID(), "<dropped_precheck>");
  EXPECT_EQ(v->ID().size(), 18u);
  // Everything in it exists in the simulator, so a case that uses it with an error expected is
  // testing something other than the placement, such as the name.
  const dm::KorvaneInventory good{.ClusterPath = "/dc1/host/cluster1", .DatastoreName = "datastore1",
                                  .NetworkName = "VM Network"};
  // The name appears twice because a standalone host sits inside a compute resource of the same
  // name.
  const std::string h3 = "/dc1/host/host03.sim.local/host03.sim.local";
  // The errors are compared as an ordered list, so they also fix the sequence of the checks: the
  // network is reported before the folder, and a bad datastore before its absence from the host.
  struct Case {
    const char* what;
    dm::KorvaneInventory inv;
    std::optional<std::string> name;
    PStatus stage;
    json property;  // one property set before the case, then unset
    V errors;
  } cases[] = {
      {"a good cluster placement", good, "korvane-new", Pending(), nullptr, {}},
      {"unknown datastore with a host path",
       {.HostPath = "/dc1/host/cluster1/host01.sim.local", .DatastoreName = "nope", .NetworkName = "VM Network"},
       "korvane-new", Pending(), nullptr,
       {M + "invalid_datastore_name(nope|)", M + "datastore_not_on_host(nope,/dc1/host/cluster1/host01.sim.local|)"}},
      {"a pool path with two matches", {.ResourcePoolPath = "/dc1/host/cluster1/Resources/rp-*"}, "korvane-new",
       Pending(), nullptr, {M + "deployer.multiple_resource_pool_error(/dc1/host/cluster1/Resources/rp-*|)"}},
      {"an unknown network does not stop the other checks",
       {.VMFolderPath = "nofolder", .ClusterPath = "/dc1/host/cluster1", .NetworkName = "nope"}, "korvane-new",
       Pending(), nullptr, {M + "invalid_network_name(nope|)", M + "invalid_vm_folder_path(nofolder|)"}},
      {"a host in maintenance passes", {.HostPath = h3, .DatastoreName = "datastore2", .NetworkName = "VM Network"},
       "korvane-new", Pending(),
       {{"obj", "HostSystem:host-31"}, {"name", "runtime.inMaintenanceMode"}, {"value", true}}, {}},
      {"a host powered off", {.HostPath = h3, .DatastoreName = "datastore2", .NetworkName = "VM Network"},
       "korvane-new", Pending(),
       {{"obj", "HostSystem:host-31"},
        {"name", "runtime.powerState"},
        {"value", {{"_type", "HostSystemPowerState"}, {"_value", "poweredOff"}}}},
       // A host powered off holds no datastore either.
       {M + "datastore_not_on_host(datastore2," + h3 + "|)",
        "com.tarvik.korvane.zelc.disconnected_host.error(host03.sim.local|)"}},
      {"a taken name while the stage is pending", good, "web01", Pending(), nullptr,
       {M + "appliance_name_taken_error(web01|)"}},
      {"a taken name once the stage runs", good, "web01", Running(), nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json undo;
    if (!c.property.is_null()) {
      undo = c.property;
      // The present value is read before the override and kept in a copy of the same request, so
      // sending that copy after the case restores the simulator for the next one.
      undo["value"] = Control("get", {{"obj", c.property["obj"]}, {"name", c.property["name"]}});
      Control("property", c.property);
    }
    Params p = KrSpec(*sim_);
    p.Location.KRDeployment = c.inv;
    p.Deployment.Name = c.name;
    // The stage decides whether the name is checked: web01 is an error while the stage is pending
    // and is accepted once it runs, since the name may by then be in use.
    p.UpgradeState.StageStatus = c.stage;
    auto o = v->Validate(bg_, p);
    EXPECT_FALSE(o.Err) << o.Err->Text();
    ASSERT_TRUE(o.Notifications);
    EXPECT_EQ(Show(o.Notifications->Errors), c.errors);
    ExpectReleased();
    if (!undo.is_null()) Control("property", undo);
  }

  // No pool, cluster or host path: the general error, no notification.
  Params p = KrSpec(*sim_);
  // A datastore alone does not say where the appliance is to run, as it names neither pool,
  // cluster nor host.
  p.Location.KRDeployment = dm::KorvaneInventory{.DatastoreName = "datastore1"};
  auto o = v->Validate(bg_, p);
  // Here the outcome carries an error and a notification wrapper together; the wrapper is present
  // but holds no errors.
  ASSERT_TRUE(o.Err);
  EXPECT_TRUE(Show(o.Notifications->Errors).empty());
  EXPECT_EQ(MessageIds(*o.Err),
            (V{"com.tarvik.korvane.zelc.undetected.product.general.error",
               "com.tarvik.korvane.zelc.general_resolution"}));
  ExpectReleased();

  // The container one version below the minimum: that error and nothing
  // more.
  Minimum("9.1.1");
  // The network is wrong on purpose. Had the checks gone on after the version error,
  // invalid_network_name would be in the list as well.
  p.Location.KRDeployment = dm::KorvaneInventory{.ClusterPath = "/dc1/host/cluster1", .NetworkName = "nope"};
  o = v->Validate(bg_, p);
  EXPECT_FALSE(o.Err);
  // The version found is the message argument and the required minimum is the resolution argument.
  EXPECT_EQ(Show(o.Notifications->Errors), V{M + "incompatible_kr_container_version.error(9.1.0|9.1.1)"});
  ExpectReleased();
  for (const auto& l : loc_.log->lines) EXPECT_EQ(l.msg.find(kSpecPassword), std::string::npos) << l.msg;
}

// The alarm step of the placement: the cluster, then its hosts in order.
TEST_F(PlacementTest, PlacementAlarms) {
  auto v = NewDeploymentValidator();
  v->createClient = Tracked();
  // One blocker on the cluster and one ordinary red alarm on its second host, so the same run has
  // to produce both an error and a warning.
  Control("alarms", {{"alarms", json::array({json{{"id", "alarm-1"}, {"name", "Velmora HA host status"}},
                                              json{{"id", "alarm-2"}, {"name", "Host memory usage"}}})},
                     {"triggered", json::array({json{{"obj", "ClusterComputeResource:domain-c20"},
                                                     {"states", json::array({Red("alarm-1")})}},
                                                json{{"obj", "HostSystem:host-22"},
                                                     {"states", json::array({Red("alarm-2")})}}})}});
  Params p = KrSpec(*sim_);
  p.Location.KRDeployment = dm::KorvaneInventory{.ClusterPath = "/dc1/host/cluster1", .NetworkName = "VM Network"};
  p.Deployment.Name = "korvane-new";
  auto o = v->Validate(bg_, p);
  EXPECT_FALSE(o.Err);
  EXPECT_EQ(Show(o.Notifications->Errors),
            V{M + "deployer.has_critical_alarms.error([cluster (cluster1)]|[cluster (cluster1)])"});
  EXPECT_EQ(Show(o.Notifications->Warnings),
            V{M + "deployer.has_critical_alarms.warning([host (host02.sim.local)]|[host (host02.sim.local)])"});
  // The pool decides: itself, its owner cluster and that cluster's hosts.
  Control("alarms", {{"triggered", json::array({json{{"obj", "ResourcePool:resgroup-23"},
                                                     {"states", json::array({Red("alarm-2")})}}})}});
  // The cluster path remains set beside the pool. In this validator the pool takes precedence, the
  // reverse of what the separate alarm check does when given both.
  p.Location.KRDeployment->ResourcePoolPath = "/dc1/host/cluster1/Resources/rp-mgmt";
  o = v->Validate(bg_, p);
  // The cluster's blocker comes from the first setup: the second one listed only the pool, and the
  // states of other objects stay triggered.
  EXPECT_EQ(Show(o.Notifications->Errors),
            V{M + "deployer.has_critical_alarms.error([cluster (cluster1)]|[cluster (cluster1)])"});
  // Pool first, then the host. The cluster between them is not listed, because its only alarm is a
  // blocker and went into the error.
  const std::string both = "[resource pool (rp-mgmt), host (host02.sim.local)]";
  EXPECT_EQ(Show(o.Notifications->Warnings), V{M + "deployer.has_critical_alarms.warning(" + both + "|" + both + ")"});
  ExpectReleased();
}

// The placement on a hypervisor host: its one host and pool, the named
// network, datastore and pool; an unknown network ends it before the
// alarms.
TEST_F(HypervisorTest, HostPlacement) {
  // This fixture has no root folder of its own, so the test makes one and writes the minimum
  // version there, in a form with two parts only.
  testutil::TempDir root;
  util::file::SetRoot(root.path().string());
  testutil::WriteFile(root.path() / "var/lib/tarvik-zelc/operator/current/min_supported_host_deployment.yaml",
                      "MIN_HOST_VERSION: 9.0\n");
  auto v = NewDeploymentValidator();
  v->createClient = Tracked();
  Control("alarms", {{"alarms", json::array({json{{"id", "alarm-1"}, {"name", "Host memory usage"}}})},
                     {"triggered", json::array({json{{"obj", "HostSystem:host-83"},
                                                     {"states", json::array({json{{"alarm", "alarm-1"},
                                                                                  {"status", "red"}}})}}})}});
  // The red alarm on the host stays triggered for both cases. The second expects no warning all
  // the same, which shows that the alarm step was not reached, although the datastore and pool
  // were still checked after the network.
  struct Case {
    const char* what;
    dm::NodrInventory inv;
    V errors, warnings;
  } cases[] = {
      {"a good placement", {.DatastoreName = "ds1", .NetworkName = "VM Network"}, {},
       {M + "deployer.has_critical_alarms.warning([host (esx)]|[host (esx)])"}},
      {"unknown network, datastore and pool",
       {.ResourcePoolPath = "/ha-datacenter/host/esx/Resources/nope", .DatastoreName = "nope", .NetworkName = "nope"},
       {M + "invalid_network_name(nope|)", M + "invalid_datastore_name(nope|)",
        M + "invalid_resource_pool_name(/ha-datacenter/host/esx/Resources/nope|)"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Params p;
    p.Location.Connection = Conn(*sim_);
    p.Location.NODRDeployment = c.inv;
    p.Deployment.Name = "korvane-new";
    auto o = v->Validate(bg_, p);
    EXPECT_FALSE(o.Err) << o.Err->Text();
    ASSERT_TRUE(o.Notifications);
    EXPECT_EQ(Show(o.Notifications->Errors), c.errors);
    EXPECT_EQ(Show(o.Notifications->Warnings), c.warnings);
    ExpectReleased();
  }
  // The directory goes out of scope with the test, so the process-wide root must not keep its
  // path.
  util::file::SetRoot("");
}
}  // namespace target_test
}  // namespace zelc::component::upgradeprecheck::config
