// The source appliance's state prechecks as the catalogue builds them, over
#include "server/component/upgradeprecheck/config/config.h"
// the simulated managed server and appliance management, the service-tool
// stand-ins and real files under the test's root.
#include "server/component/upgradeprecheck/config/source_state.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "server/component/kr/facts.h"
#include "server/component/kr/validation.h"
#include "server/component/plomvar/plomvar.h"
#include "server/component/upgradeprecheck/config/source_network.h"
#include "server/component/upgradeprecheck/config/notifications_testing.h"
#include "server/localization/localization_testing.h"
#include "server/quarn/sdk/appliance/recovery/backup/job/details.h"
#include "server/upgrade/zor/client/client.h"
#include "server/util/appliance/pnid.h"
#include "server/util/file/file.h"
#include "server/util/http/http.h"
#include "server/util/kaltoclient/kaltoclient.h"
#include "tests/fakes/fakes.h"
#include "tests/fakes/standins.h"
#include "tests/sim/login/sim_login.h"
#include "tests/testutil/testutil.h"

namespace zelc::component::upgradeprecheck::config {
namespace source_state_test {

namespace fs = std::filesystem;
namespace dm = upgrade::datamodels;
namespace client = upgrade::zor::client;
using json = nlohmann::json;
using network::config::Interface;
using util::notifications::Notification;
using V = std::vector<std::string>;
using namespace std::chrono_literals;

// Handed to testing::Show as the prefix of the message ids, so the expected lists below can name
// an id by its tail, such as "yiq_setup.warning".
const std::string M = "korvane.deployment.migration_upgrade.";
// SetUp hands this UUID to the firmware tool, and it belongs to the VM the simulator knows as
// vm-41. A case that sets any other UUID makes the search for the appliance's own VM end without a
// result.
const std::string kSelfUuid = "4210a0b1-1111-4c2d-8e3f-000000000041";  // korvane-src, vm-41
const std::string kNode = "kr.sim.local";

V Show(const std::optional<std::vector<Notification>>& list) { return testing::Show(list, M); }

// The five helpers differ just in the fields they set; the state itself is derived from them by
// TaskStatus(). A start time with progress 40 is running and with 100 has succeeded, Blocked
// overrides neither field, and a failure needs nothing but its error.
upgrade::progress::Status Pending() { return {}; }
upgrade::progress::Status Running() { return {.StartTime = std::chrono::system_clock::now(), .Progress = 40}; }
upgrade::progress::Status Blocked() { return {.StartTime = std::chrono::system_clock::now(), .Blocked = true}; }
upgrade::progress::Status Succeeded() { return {.StartTime = std::chrono::system_clock::now(), .Progress = 100}; }
upgrade::progress::Status Failed() { return {.FailureError = Error("no space")}; }

// Takes the precheck out of the catalogue rather than constructing it, so a test also covers the
// functions the catalogue has set on it. The first entry whose dynamic type fits is returned.
template <class T>
std::shared_ptr<T> Built() {
  for (const auto& p : GetPrechecks())
    if (auto t = std::dynamic_pointer_cast<T>(p)) return t;
  // ADD_FAILURE records the failure and goes on, because a fatal assertion cannot be used in a
  // function that returns a value. The default object after it spares callers a null pointer, but
  // its function members without a default are empty.
  ADD_FAILURE() << "the catalogue builds no " << T::TypeName();
  return std::make_shared<T>();
}

// The simulator plays the managed server on this appliance (token
// connections reach it through the pool), the source container (password
// connections) and the appliance management; its VM "korvane-src" is this
// appliance, proved through the guest-tools and firmware stand-ins.
class SourceStateTest : public testsim::LoggedInTest {
 protected:
  // The file root is set before anything that resolves an appliance path, and the tools are built
  // from the same root. Tests may then change single settings, since all of this is set again for
  // the next test.
  void SetUp() override {
    LoggedInTest::SetUp();
    util::file::SetRoot(root_.path().string());
    // The state script's output file goes to /tmp under the root, and Tmp() iterates that folder,
    // which throws if it does not exist.
    fs::create_directories(root_ / "tmp");
    tools_.emplace(root_.path().string());
    // Connections to the appliance's own server come from this pool. They need both the signer for
    // the token and the simulator's address; the container test later removes the signer to make
    // that server unreachable.
    util::kaltoclient::ConfigurePool(
        {.hokSigner = testsim::HolderOfKeySigner(*sim_), .localURL = sim_->Info().httpUrl + "/sdk"});
    // No address of this appliance is the simulator's: a given container
    // is a password connection.
    client::SetInterfacesReader([](const Context&) -> Result<std::vector<Interface>> { return std::vector<Interface>{}; });
    ::setenv("ZELC_SIM_URL", sim_->Info().httpUrl.c_str(), 1);
    ::setenv("ZELC_SIM_SELF_VM", "vm-41", 1);
    ::setenv("ZELC_FAKE_BIOS_UUID", kSelfUuid.c_str(), 1);
    kr::SetKRConnectorForTest([this](const Context&) { return Connector(); });
  }
  // The connector, the pool, the environment and the file root belong to the whole process, so
  // what is left set here would reach the next test.
  void TearDown() override {
    kr::SetKRConnectorForTest(nullptr);
    // Connections are released while the pool still has its configuration; clearing the
    // configuration comes after.
    util::kaltoclient::ReleaseAll(bg_);
    util::kaltoclient::ConfigurePool({});
    client::SetInterfacesReader(nullptr);
    // ZELC_FAKE_MIRVO_HANG is set at the end of the linked-mode test and cleared nowhere else. The
    // others are listed too because a fatal assertion can leave a test before its own clean-up.
    for (auto v : {"ZELC_SIM_URL", "ZELC_SIM_SELF_VM", "ZELC_FAKE_BIOS_UUID", "ZELC_FAKE_MIRVO_STATE",
                   "ZELC_FAKE_MIRVO_EXIT", "ZELC_FAKE_MIRVO_HANG"})
      ::unsetenv(v);
    tools_.reset();
    util::file::SetRoot("");
  }
  // The simulator's JSON-RPC "/api", as the local server's and the
  // appliance management's API.
  Result<quarn::protocol::client::ConnectorPtr> Connector() {
    return quarn::protocol::client::NewConnector(
        sim_->Info().httpUrl + "/api", {quarn::protocol::client::WithHttpClient(util::http::NewClient(bg_))});
  }
  // Port 0 stands for the simulator's own HTTPS port. Container(1) keeps the right host and
  // credentials but names a port where the simulator does not listen, which gives the unreachable
  // cases their "[host:1]" text.
  dm::Connection Container(int port = 0) const {
    return {.Hostname = sim_->Info().host,
            .Username = std::string(testsim::kAdminUser),
            .Password = std::string(testsim::kAdminPassword),
            .HTTPSPort = port ? port : sim_->Info().httpsPort,
            .SSLVerify = true,
            .Certificate = sim_->Info().certPem};
  }
  // Turns a fixed appliance path such as /etc/plomvar/appliance/update.conf into its place under
  // the test's root, the same mapping the code under test goes through.
  std::string Real(const std::string& fixed) const { return util::file::Name(fixed); }
  void Put(const std::string& fixed, const std::string& text) const { testutil::WriteFile(Real(fixed), text); }
  // The iterator gives names in no fixed order, so the result suits a comparison with an empty
  // list, which is how it is used; a comparison with several names would need sorting.
  V Tmp() const {
    V out;
    for (const auto& e : fs::directory_iterator(root_ / "tmp")) out.push_back(e.path().filename());
    return out;
  }

  localization::testing::Localized loc_{localization::testing::FourLocales()};
  testutil::TempDir root_;
  // Optional because it can be built only in SetUp, once the root's path is known. It is declared
  // after root_, so it would also be destroyed before the folder is.
  std::optional<fakes::StandIns> tools_;
};

// Searches the whole log captured so far. Nothing here clears it between cases, so a text proves
// something about a case only if no earlier case logs the same text.
bool Logged(const localization::testing::Localized& loc, std::string_view text) {
  for (const auto& l : loc.log->lines)
    if (l.msg.find(text) != std::string::npos) return true;
  return false;
}

// Linked when the node has partners; then the directory service's state
// from the state script decides; the state file never stays behind.
TEST_F(SourceStateTest, LinkedModeAndTheDirectoryService) {
  fs::create_directories(Real("/usr/lib/tarvik-zelc/scripts"));
  fs::create_symlink(fakes::BinDir() + "/mirvo_state_wrapper.py", Real("/usr/lib/tarvik-zelc/scripts/mirvo_state_wrapper.py"));
  // With the script linked at its appliance path, the validator's own defaults for the script and
  // the output folder stay in force; just the topology client and the node name are replaced.
  auto v = Built<YIQValidator>();
  v->nodesYiqClient = [this](const Context&) -> Result<topology::NodesClientPtr> {
    auto c = Connector();
    if (!c) return Fail(c.error());
    return topology::NewNodesClient(*c);
  };
  // The simulator's topology is keyed by node name, so this must be the same name the loop uses as
  // the key in nodes.
  v->pnid = [] { return kNode; };
  // The linked-mode warning is expected even when the state check fails, so the two findings are
  // independent. " NORMAL\n" passes after trimming and ignoring case, "Maintenance" does not, and
  // 5000 bytes exceed the limit kMaxStateBytes of 4096 and are refused instead of being cut.
  struct Case {
    std::string name;
    json partners;  // null: the node is unknown
    std::map<std::string, std::string> env;
    V errors, warnings;
    std::string logged;
  } cases[] = {
      {"no partner", json::array(), {}, {}, {}},
      {"one partner, normal with blanks and capitals", {"kr2.sim.local"}, {{"ZELC_FAKE_MIRVO_STATE", " NORMAL\n"}}, {},
       {"yiq_setup.warning"}},
      {"another word", {"kr2.sim.local"}, {{"ZELC_FAKE_MIRVO_STATE", "Maintenance\n"}}, {"mirvo_state.error"},
       {"yiq_setup.warning"}, "It is in Maintenance mode."},
      {"the script fails", {"kr2.sim.local"}, {{"ZELC_FAKE_MIRVO_EXIT", "3"}}, {"failed_to_validate_mirvo.error"},
       {"yiq_setup.warning"}, "Failed to run mirvo_state_wrapper.py"},
      {"a state file beyond its bound", {"kr2.sim.local"}, {{"ZELC_FAKE_MIRVO_STATE", std::string(5000, 'N')}},
       {"failed_to_validate_mirvo.error"}, {"yiq_setup.warning"}, "larger than 4096 bytes"},
      {"the node is unknown", nullptr, {}, {"unable_to_detect_yiq.error"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json nodes = json::object();
    // An empty partner list and a null one are different cases: the first gives a known node
    // without partners and no finding, the second leaves nodes empty, so the node is unknown and
    // the mode cannot be detected.
    if (!c.partners.is_null()) nodes[kNode] = {{"replication_partners", c.partners}};
    Control("server_facts", {{"nodes", nodes}});
    for (const auto& [k, val] : c.env) ::setenv(k.c_str(), val.c_str(), 1);
    // Forgets the calls of the previous case; without it the count of exactly one call below would
    // grow from case to case.
    tools_->Clear();
    auto o = v->Validate(bg_, {});
    // Unset before the assertions, because a failing ASSERT returns from the test at once and
    // would leave the variables set.
    for (const auto& [k, val] : c.env) ::unsetenv(k.c_str());
    EXPECT_FALSE(o.Err);
    ASSERT_TRUE(o.Notifications);
    EXPECT_EQ(Show(o.Notifications->Errors), c.errors);
    EXPECT_EQ(Show(o.Notifications->Warnings), c.warnings);
    if (!c.logged.empty()) { EXPECT_TRUE(Logged(loc_, c.logged)); }
    // Holds in the failing cases as well: the output file must be gone after exit status 3 and
    // after the oversized state.
    EXPECT_EQ(Tmp(), V{});
    auto calls = tools_->Calls("mirvo_state_wrapper.py");
    // The script may run only for a server with partners. An unknown node has a null here, which
    // is no array, so it falls into the branch that expects no call.
    if (c.partners.is_array() && !c.partners.empty()) {
      ASSERT_EQ(calls.size(), 1u);
      // Only the start of the command line is compared, since the rest of the file name is not
      // fixed here. The path must be the one under the root, as the script itself does not know of
      // that root.
      EXPECT_TRUE(calls[0].starts_with("get --outputFile " + Real("/tmp/yiqStatus-"))) << calls[0];
    } else {
      EXPECT_TRUE(calls.empty());
    }
  }
  // The script is bound to the request: an ended request stops it.
  Control("server_facts", {{"nodes", {{kNode, {{"replication_partners", {"kr2.sim.local"}}}}}}});
  ::setenv("ZELC_FAKE_MIRVO_HANG", "1", 1);
  // The script now hangs, so the call can end only through the deadline of one second. The bound
  // of 30 seconds below is wide on purpose: it tells an ended call from a hanging one without
  // failing on a slow machine.
  auto [ctx, cancel] = WithTimeout(bg_, 1s);
  const auto start = std::chrono::steady_clock::now();
  auto o = v->Validate(ctx, {});
  cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  ASSERT_TRUE(o.Notifications);
  // The expired deadline shows up as the same finding as a failing script, in line with the
  // validator's rule that it returns findings and no error.
  EXPECT_EQ(Show(o.Notifications->Errors), V{"failed_to_validate_mirvo.error"});
  EXPECT_EQ(Tmp(), V{});

  // Applies until the stage has completed.
  struct Stage {
    upgrade::progress::Status status;
    bool applies;
  } stages[] = {{Pending(), true}, {Running(), true}, {Blocked(), true}, {Succeeded(), false}, {Failed(), false}};
  // Completed includes failed: a failed stage switches the precheck off just as a successful one
  // does, while a blocked stage still counts as not completed.
  for (const auto& s : stages) {
    Params p;
    p.UpgradeState.StageStatus = s.status;
    EXPECT_EQ(*v->IsApplicable(bg_, p), s.applies) << s.status.TaskStatus();
  }
}

// The catalogue's backup precheck over the appliance management's job list
// and the server's topology: only successful jobs count, a linked server
// is skipped, an unknown mode and an unreadable list are reported.
TEST_F(SourceStateTest, BackupOverTheJobListAndTheTopology) {
  // The node's partners are looked up under the appliance's PNID, so the file must name kNode;
  // ReadPNID then loads it before the precheck runs.
  Put("/etc/tarvik/systemname_info.json", R"({"PNID": ")" + kNode + "\"}");
  ASSERT_TRUE(util::appliance::ReadPNID(bg_));
  // The factory is a variable shared by the whole process. It is kept here and put back at the
  // end, so later tests get the original one.
  auto savedClient = plomvar::newBackupJobsDetailClient;
  plomvar::newBackupJobsDetailClient = [this](const Context&) -> Result<backup::DetailsClientPtr> {
    auto c = Connector();
    if (!c) return Fail(c.error());
    return backup::NewDetailsClient(*c);
  };
  auto v = Built<BackupValidator>();
  const std::string recent = "2026-12-01T01:00:00.000Z";
  auto job = [&](const std::string& status) {
    return json{{"status", status}, {"duration", 60}, {"size", 1024}, {"progress", json::object()},
                {"start_time", "2026-12-01T00:59:00.000Z"}, {"end_time", recent}};
  };
  // A fixed clock at 02:00 on the day of the job, one hour after its end at 01:00, so the job
  // stays recent whatever the real date is.
  v->now = [] { return std::chrono::sys_days{std::chrono::year{2026} / 12 / 1} + 2h; };
  // The linked case has no jobs and still no finding, while an unlinked server without a
  // successful job gets no_korvane_backups.warning; that difference shows the skip. With an
  // unknown mode the single warning says that nothing was validated, not that backups are missing.
  struct Case {
    std::string name;
    json nodes, jobs;
    bool fail;
    V errors, warnings;
  } cases[] = {
      {"a recent job", {{kNode, {{"replication_partners", json::array()}}}},
       {{"b-1", job("SUCCEEDED")}}, false, {}, {}},
      {"only failed jobs", {{kNode, {{"replication_partners", json::array()}}}},
       {{"b-1", job("FAILED")}}, false, {}, {"no_korvane_backups.warning"}},
      {"linked: skipped", {{kNode, {{"replication_partners", {"kr2"}}}}}, json::object(), false, {}, {}},
      {"mode unknown", json::object(), json::object(), false, {}, {"backup_not_validated.warning"}},
      {"the list fails", {{kNode, {{"replication_partners", json::array()}}}}, json::object(), true,
       {"failed_to_list_backups"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Control("server_facts", {{"nodes", c.nodes}});
    Control("backup_jobs", {{"jobs", c.jobs}, {"fail", c.fail}});
    auto o = v->Validate(bg_, {});
    EXPECT_FALSE(o.Err);
    ASSERT_TRUE(o.Notifications);
    EXPECT_EQ(Show(o.Notifications->Errors), c.errors);
    EXPECT_EQ(Show(o.Notifications->Warnings), c.warnings);
  }
  plomvar::newBackupJobsDetailClient = savedClient;
}

// The source release against the repository's: the cut-off, the change
// numbers and the order, over the manifest, the appliance's version file
// and the minimum source version of the current operator.
TEST_F(SourceStateTest, SourceVersionAgainstTheRepository) {
  // The validator has no function members to replace, so the cases steer it through real files
  // under the root: the minimum version, the appliance's version file and the manifest.
  auto v = Built<SourceVersionValidator>();
  const std::string scripts = "/storage/lifecycle/zelc/current/stage";
  Put("/var/lib/tarvik-zelc/operator/current/min_supported_host_inventory.yaml", "MIN_HOST_VERSION: 7.0\n");
  // From March 1 to September 1, 2023 are 184 days. A cut-off of 90 days ends on June 3, after the
  // source's release, and passes; one of 200 days ends on February 13, before it, and fails. For
  // equal versions a lower change number passes, 11 or 0 against 12, and an equal one fails.
  struct Case {
    std::string name;
    std::string source, sourceChange, sourceDate;
    std::string target, targetChange, targetDate, cutoff;
    V errors;
  } cases[] = {
      {"released before the cut-off", "8.0.2", "1", "March 01, 2023", "8.0.3", "2", "September 01, 2023", "90D", {}},
      {"released within the cut-off", "8.0.2", "1", "March 01, 2023", "8.0.3", "2", "September 01, 2023", "200D",
       {"back_in_time_upgrade.error(8.0.2;8.0.3|8.0.2)"}},
      {"equal, change numbers 12 and 12", "8.0.3", "12", "March 01, 2023", "8.0.3", "12", "March 01, 2023", "0D",
       {"back_in_time_upgrade.error(8.0.3;8.0.3|8.0.3)"}},
      {"equal, change numbers 11 and 12", "8.0.3", "11", "March 01, 2023", "8.0.3", "12", "March 01, 2023", "0D", {}},
      {"equal, change numbers 0 and 12", "8.0.3", "0", "March 01, 2023", "8.0.3", "12", "March 01, 2023", "0D", {}},
      {"newer than the target", "8.0.3", "1", "September 01, 2023", "8.0.2", "2", "March 01, 2023", "0D",
       {"version_not_supported_error(8.0.3;8.0.2|8.0.3)"}},
      {"below the minimum and too late", "6.7.0", "1", "October 01, 2023", "8.0.3", "2", "September 01, 2023", "0D",
       {"version_not_supported_error(6.7.0;8.0.3|7.0.0;6.7.0;8.0.3)", "back_in_time_upgrade.error(6.7.0;8.0.3|6.7.0)"}},
  };
  // Writes both sides of a case: the source's release into the appliance's version file and the
  // target's into the manifest header. Each call replaces both files, so it also restores one that
  // was removed.
  auto write = [&](const Case& c) {
    Put("/etc/plomvar/appliance/update.conf", json{{"version", c.source}, {"build", "100"},
                                                  {"changeset", c.sourceChange}, {"releasedate", c.sourceDate}}
                                                  .dump());
    testutil::WriteFile(Real(scripts + "/rpm-manifest.json"),
                        json{{"header", {{"version", c.target}, {"buildnumber", "200"}, {"changesetnumber", c.targetChange},
                                         {"releasedate", c.targetDate}, {"cutoff_days", c.cutoff}}}}
                            .dump());
  };
  Params p;
  // The location is given as the appliance names it, without the root; the manifest written
  // through Real() is found because the reading side adds the root too.
  p.ScriptsLocation.LocalPath = scripts;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c);
    auto o = v->Validate(bg_, p);
    EXPECT_FALSE(o.Err);
    ASSERT_TRUE(o.Notifications);
    // The order of the errors counts. In the last case 6.7.0 is below the minimum, shown as 7.0.0,
    // and its October date is after the target's, so both errors are expected, the version first.
    // A source newer than the target gets the version error alone, although its date is later as
    // well.
    EXPECT_EQ(Show(o.Notifications->Errors), c.errors);
  }
  // A newer source reads no minimum: without the file it is the same.
  fs::remove(Real("/var/lib/tarvik-zelc/operator/current/min_supported_host_inventory.yaml"));
  write(cases[5]);
  EXPECT_EQ(Show(v->Validate(bg_, p).Notifications->Errors), cases[5].errors);
  // An older one needs it.
  write(cases[0]);
  EXPECT_EQ(Show(v->Validate(bg_, p).Notifications->Errors),
            V{"krdb_validations.failed_to_parse_min_host_version.error(min_supported_host_inventory.yaml)"});
  // An unreadable manifest: only the repository's error; an unreadable
  // version file: only the source's.
  fs::remove(Real(scripts + "/rpm-manifest.json"));
  // The minimum version file is still missing at this point, yet just the manifest's error is
  // expected: a manifest that cannot be read ends the check before the minimum is needed.
  EXPECT_EQ(Show(v->Validate(bg_, p).Notifications->Errors), V{"repository.manifest.load.error"});
  // Brings the manifest back, so that the version file removed next is the one new cause. The
  // missing minimum again adds no error of its own.
  write(cases[0]);
  fs::remove(Real("/etc/plomvar/appliance/update.conf"));
  EXPECT_EQ(Show(v->Validate(bg_, p).Notifications->Errors), V{"version_not_found_error"});
}

// The appliance's VM on the given container or on its own server; the
// post-upgrade policies need it.
TEST_F(SourceStateTest, SourceContainerHoldsTheAppliancesVM) {
  auto v = Built<SourceContainerValidator>();
  const std::string host = sim_->Info().host;
  // Keeping the VM's name and deleting the source both act on the source VM, so asking for both
  // shows which of them are refused when it cannot be found.
  dm::PostUpgradeConfiguration both{.RenameVMPolicy = dm::RenameVMPolicy{.PreserveOriginalVMName = true},
                                    .DeleteVMPolicy = dm::DeleteVMPolicy{.SourceKR = true}};
  // How a missing VM counts depends on where it was sought. On the appliance's own server it is a
  // warning, plus one error for each policy that needs the VM; on a container the user named it is
  // an error by itself, and the policies add nothing. A failed search is reported like a missing
  // VM there.
  struct Case {
    std::string name;
    std::optional<dm::Connection> container;
    std::string uuid;  // empty: the firmware stand-in fails
    dm::PostUpgradeConfiguration post;
    V errors, warnings;
  } cases[] = {
      {"own server, VM found", std::nullopt, kSelfUuid, {}, {}, {}},
      {"given container, VM found", Container(), kSelfUuid, both, {}, {}},
      {"own server, not found", std::nullopt, "4210a0b1-0000-0000-0000-000000000000", {}, {},
       {"source_container.korvane_vm_not_found_warning"}},
      {"own server, not found, both policies", std::nullopt, "4210a0b1-0000-0000-0000-000000000000", both,
       {"preserve_original_vm_name_not_allowed", "delete_source_not_allowed"},
       {"source_container.korvane_vm_not_found_warning"}},
      {"given container without it", Container(), "4210a0b1-0000-0000-0000-000000000000", {},
       {"vm_not_found.source(" + host + ")"}, {}},
      {"the search fails", Container(), "", both, {"vm_not_found.source(" + host + ")"}, {}},
      {"the container is unreachable", Container(1), kSelfUuid, both,
       {"container.remote_sdk_unable_to_connect([" + host + ":1])"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set or cleared anew in each case, because the value of the case before would otherwise still
    // be in force.
    if (c.uuid.empty()) {
      ::unsetenv("ZELC_FAKE_BIOS_UUID");
    } else {
      ::setenv("ZELC_FAKE_BIOS_UUID", c.uuid.c_str(), 1);
    }
    Params p;
    p.SourceContainer = c.container;
    p.PostUpgradeConfiguration = c.post;
    auto o = v->Validate(bg_, p);
    EXPECT_FALSE(o.Err);
    ASSERT_TRUE(o.Notifications);
    EXPECT_EQ(Show(o.Notifications->Errors), c.errors);
    EXPECT_EQ(Show(o.Notifications->Warnings), c.warnings);
  }
  // Without the pool's signer the own server cannot be reached.
  util::kaltoclient::ReleaseAll(bg_);
  // The connections were released just before, so none made with the old signer can be reused. The
  // last case left the right UUID set, which means the error can come only from the connection.
  util::kaltoclient::ConfigurePool({});
  auto o = v->Validate(bg_, {});
  EXPECT_EQ(Show(o.Notifications->Errors), V{"container.local_sdk_unable_to_connect"});
  EXPECT_TRUE(*v->IsApplicable(bg_, {}));
  Params deployed;
  // An empty deployment is enough: its presence, not its content, ends the time in which this
  // precheck applies.
  deployed.TargetDeployment.emplace();
  EXPECT_FALSE(*v->IsApplicable(bg_, deployed));
}

// The network product's extensions on this appliance's own server against
// this build's major and minor version.
TEST_F(SourceStateTest, NetworkProductExtensionsAgainstTheBuild) {
  auto v = Built<CADRIXValidator>();
  // Captured by reference below, so the assignment in the loop changes what the validator reads
  // without replacing the function again.
  std::string build = "9.0.1.2";
  v->serviceConfig = [&] {
    serviceconfig::ServiceConfig c;
    c.Build.Version = build;
    c.KrPort = 443;
    return c;
  };
  const std::string key = "com.tarvik.cadrix.management.cadrixt";
  struct Case {
    std::string name, build;
    json extensions;
    V errors, warnings;
  } cases[] = {
      {"none registered", "9.0.1.2", json::array(), {}, {}},
      {"one old, one current, another product", "9.0.1.2",
       {{{"key", key}, {"version", "8.9.5"}}, {{"key", key}, {"version", "9.0.0"}},
        {{"key", "com.example.other"}, {"version", "1.0"}}},
       {},
       {"unsupported.cadrix.version.text(8.9.5;" + key + ")"}},
      {"a version that does not parse", "9.0.1.2", {{{"key", key}, {"version", "nine"}}},
       {"unsupported.cadrix.general_error"}, {}},
      {"a build version of one part", "9", {{{"key", key}, {"version", "8.9.5"}}}, {"unsupported.cadrix.general_error"},
       {}},
      {"no build version yet", "", {{{"key", key}, {"version", "8.9.5"}}}, {"unsupported.cadrix.general_error"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    build = c.build;
    Control("extensions", {{"extensions", c.extensions}});
    auto o = v->Validate(bg_, {});
    EXPECT_FALSE(o.Err);
    ASSERT_TRUE(o.Notifications);
    // No prefix is given here, as these ids do not begin with M and are compared in full.
    EXPECT_EQ(testing::Show(o.Notifications->Errors, ""), c.errors);
    EXPECT_EQ(testing::Show(o.Notifications->Warnings, ""), c.warnings);
  }
}

// The core services through the lifecycle monitor's and systemd's
// stand-ins: the unreadable ones first, then those that do not run.
TEST_F(SourceStateTest, CoreServicesRun) {
  auto v = Built<CoreServicesHealthValidator>();
  // The order matters as well as the names, since it is the order in which the services are read.
  EXPECT_EQ(v->coreServices, (V{"yultd", "tarvik-zpostgres", "mirvod", "ktafd", "sts", "quall-health", "lookupsvc"}));
  // A service without a line in the text is one whose status cannot be read: the second case
  // leaves out lookupsvc and stops sts, so one run yields both errors.
  struct Case {
    std::string name, services;
    V errors;
  } cases[] = {
      {"all run",
       "yultd kmon STARTED AUTOMATIC 1\ntarvik-zpostgres kmon STARTED AUTOMATIC 2\nmirvod kmon STARTED AUTOMATIC 3\n"
       "ktafd kmon STARTED AUTOMATIC 4\nsts kmon STARTED AUTOMATIC 5\nquall-health kmon STARTED AUTOMATIC 6\n"
       "lookupsvc kmon STARTED AUTOMATIC 7\n",
       {}},
      {"sts stopped, lookupsvc unreadable",
       "yultd kmon STARTED AUTOMATIC 1\ntarvik-zpostgres kmon STARTED AUTOMATIC 2\nmirvod kmon STARTED AUTOMATIC 3\n"
       "ktafd kmon STARTED AUTOMATIC 4\nsts kmon STOPPED AUTOMATIC 0\nquall-health kmon STARTED AUTOMATIC 6\n",
       {"unable_to_get_service_status.error([lookupsvc])", "services_are_not_running.error([sts])"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::WriteFile(root_ / "services", c.services);
    ::setenv("ZELC_FAKE_SERVICES", (root_ / "services").c_str(), 1);
    auto o = v->Validate(bg_, {});
    ::unsetenv("ZELC_FAKE_SERVICES");
    EXPECT_FALSE(o.Err);
    ASSERT_TRUE(o.Notifications);
    EXPECT_EQ(Show(o.Notifications->Errors), c.errors);
  }
}

// The three health prechecks of the catalogue over the appliance
// management's levels, and the running update over its update state.
TEST_F(SourceStateTest, ApplianceHealthAndTheRunningUpdate) {
  kr::SetHealthConnectorForTest([this](const Context&) { return Connector(); });
  // Picked by id, not by type as Built does, which keeps the three health prechecks apart even if
  // they share a class.
  std::map<std::string, PrecheckPtr> health;
  for (const auto& p : GetPrechecks())
    for (const char* item : {"memory", "storage", "system"})
      if (p->ID() == std::string(kIDPrefix) + "health." + item) health[item] = p;
  // Fatal, because health["memory"] further down would otherwise insert a null pointer and call
  // through it.
  ASSERT_EQ(health.size(), 3u);
  struct Case {
    std::string level;
    bool error, warning;
  } cases[] = {{"gray", true, false},    {"red", true, false}, {"orange", false, true},
               {"yellow", false, false}, {"", false, false},   {"green", false, false}};  // only the four levels count
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    // All three items get the same level, so one pass of the loop checks that each precheck maps
    // it alike and reports under its own id.
    Control("appliance_health",
            {{"levels", {{"system", c.level}, {"storage", c.level}, {"memory", c.level}}}, {"fail", json::array()}});
    for (const auto& [item, p] : health) {
      auto o = p->Validate(bg_, {});
      EXPECT_FALSE(o.Err);
      ASSERT_TRUE(o.Notifications);
      const std::string id = "appliance_health." + item;
      EXPECT_EQ(Show(o.Notifications->Errors), c.error ? V{id} : V{}) << item;
      EXPECT_EQ(Show(o.Notifications->Warnings), c.warning ? V{id + ".warning"} : V{}) << item;
    }
  }
  Control("appliance_health", {{"levels", json::object()}, {"fail", {"memory"}}});
  // A level that cannot be read is an error with a common id that does not name the item, unlike
  // the findings for a level.
  EXPECT_EQ(Show(health["memory"]->Validate(bg_, {}).Notifications->Errors), V{"appliance_health.connection"});
  kr::SetHealthConnectorForTest(nullptr);

  // Both are shared by the whole process, so they are kept and put back after the update cases.
  auto savedURL = plomvar::plomvarURL;
  auto savedSigner = plomvar::hokSigner;
  plomvar::plomvarURL = [this](const Context&, std::string_view path) -> Result<std::string> {
    return sim_->Info().httpUrl + std::string(path);
  };
  plomvar::hokSigner = testsim::HolderOfKeySigner(*sim_);
  auto running = Built<RunningUpgrade>();
  // An update in progress is an error, but a state that cannot be read, here an answer of 503, is
  // just a warning and does not stop the upgrade by itself.
  struct Update {
    json answer;
    V errors, warnings;
  } updates[] = {
      {{{"status", 200}, {"body", R"({"state": "UP_TO_DATE"})"}}, {}, {}},
      {{{"status", 200}, {"body", R"({"state": "INSTALL_IN_PROGRESS"})"}}, {"running.patching"}, {}},
      {{{"status", 503}, {"body", "unavailable"}}, {}, {"failed.to.get.state"}},
  };
  for (const auto& u : updates) {
    SCOPED_TRACE(u.answer.dump());
    Control("appliance_update", {{"answers", {u.answer}}});
    auto o = running->Validate(bg_, {});
    ASSERT_TRUE(o.Notifications);
    EXPECT_EQ(Show(o.Notifications->Errors), u.errors);
    EXPECT_EQ(Show(o.Notifications->Warnings), u.warnings);
  }
  plomvar::plomvarURL = savedURL;
  plomvar::hokSigner = savedSigner;
}

// The source network precheck's adapter comparison over the appliance's
// VM: one model passes, any other model is one error, an unreachable
// container is a warning, a VM that cannot be found skips it. The settings
// and the name checks are replaced; the source container, the VM search
// and the adapters are the real ones.
TEST_F(SourceStateTest, SourceNetworkAdaptersOfTheVM) {
  auto v = Built<SourceNetworkValidator>();
  const std::string host = sim_->Info().host;
  // This and the other replacements up to validatePNID are chosen to give no finding, so whatever
  // the cases report comes from the adapter comparison.
  v->getNTP = [](const Context&) -> Result<ntp::config::NTP> { return ntp::config::NTP{}; };
  v->getInterfaces = [](const Context&) -> Result<SourceNetworkValidator::Interfaces> {
    // "eth0" prevents the missing-adapter error, and "eth1" makes a second adapter, without which
    // the source container is not contacted at all. "all" is a pseudo-interface and does not
    // count.
    return SourceNetworkValidator::Interfaces{{.Name = "all"}, {.Name = "eth0"}, {.Name = "eth1"}};
  };
  v->getDNS = [](const Context&, const SourceNetworkValidator::Interfaces&) -> Result<network::DNSConfig> {
    return network::DNSConfig{};
  };
  v->getHostName = [](const Context&) -> Result<network::HostNameConfig> {
    return network::HostNameConfig{.name = "kr.sim.local"};
  };
  // The same name as the host name above; a different one would add the mismatch warning to every
  // case.
  v->pnid = [] { return std::string("kr.sim.local"); };
  v->validateNTP = [](const Context&, const ntp::config::NTP&) -> Result<std::optional<Wrapper>> {
    return std::optional<Wrapper>{};
  };
  v->validateDNS = [](const Context&, const network::config::DNS&, const std::string&)
      -> Result<std::optional<Wrapper>> { return std::optional<Wrapper>{}; };
  v->validatePNID = [](const Context&, const std::string&, const V&, const Interface&) {
    return std::pair<Wrapper, Status>{util::notifications::NewWrapper(), Ok()};
  };
  // However many adapters differ, one error is expected. VirtualE1000 and VirtualE1000e count as
  // two models despite their names. A VM that is not found or a container that cannot be reached
  // skips the comparison with a warning, while a search that fails is an error.
  struct Case {
    std::string name;
    std::optional<dm::Connection> container;
    std::string uuid;  // empty: the firmware stand-in fails
    V classes, errors, warnings;
  } cases[] = {
      {"one model", std::nullopt, kSelfUuid, {"VirtualVmxnet3", "VirtualVmxnet3"}, {}, {}},
      {"one model, given container", Container(), kSelfUuid, {"VirtualE1000", "VirtualE1000"}, {}, {}},
      {"two models", std::nullopt, kSelfUuid, {"VirtualVmxnet3", "VirtualE1000"},
       {"network_adapters_validation.error"}, {}},
      {"three, the last two differ from the first", Container(), kSelfUuid,
       {"VirtualE1000", "VirtualE1000e", "VirtualVmxnet3"}, {"network_adapters_validation.error"}, {}},
      {"the related models are not one", std::nullopt, kSelfUuid, {"VirtualE1000", "VirtualE1000e"},
       {"network_adapters_validation.error"}, {}},
      {"the VM is not found", std::nullopt, "4210a0b1-0000-0000-0000-000000000000", {"VirtualVmxnet3", "VirtualE1000"},
       {}, {"check.source.card_compatibility_skipped_warning"}},
      {"the search fails", Container(), "", {"VirtualVmxnet3", "VirtualE1000"}, {"vm_not_found.source(" + host + ")"},
       {}},
      {"the container is unreachable", Container(1), kSelfUuid, {"VirtualVmxnet3", "VirtualE1000"}, {},
       {"container.remote_sdk_unable_to_connect([" + host + ":1])"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json nics = json::array();
    for (const auto& k : c.classes) nics.push_back({{"class", k}});
    // Replaces the adapters of vm-41, the VM the search must find. Their number need not match the
    // interfaces above: the case with three classes still has two interfaces.
    Control("vm_nics", {{"vm", "vm-41"}, {"nics", nics}});
    if (c.uuid.empty()) {
      ::unsetenv("ZELC_FAKE_BIOS_UUID");
    } else {
      ::setenv("ZELC_FAKE_BIOS_UUID", c.uuid.c_str(), 1);
    }
    Params p;
    p.SourceContainer = c.container;
    auto o = v->Validate(bg_, p);
    EXPECT_FALSE(o.Err);
    ASSERT_TRUE(o.Notifications);
    EXPECT_EQ(Show(o.Notifications->Errors), c.errors);
    EXPECT_EQ(Show(o.Notifications->Warnings), c.warnings);
  }
}

}  // namespace source_state_test
}  // namespace zelc::component::upgradeprecheck::config
