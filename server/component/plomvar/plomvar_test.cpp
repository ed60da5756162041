#include "server/component/plomvar/plomvar.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "kaltolib/sts/sts.h"
#include "server/localization/localization_testing.h"
#include "server/upgrade/dataproviders/upgrade_context_provider.h"
#include "server/util/http/http.h"
#include "tests/sim/sim_server.h"
#include "tests/testutil/testutil.h"

namespace zelc::component::plomvar {
namespace {

namespace fs = std::filesystem;

class PlomvarTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    fs::create_directories(Real("/storage/lifecycle/zelc/current"));
  }
  nlohmann::json State() { return nlohmann::json::parse(testutil::ReadFile(Real(kStateFile))); }
  Context ctx;
};

TEST_F(PlomvarTest, InProgressThenCompletedKeepsTheServicesOwnKeys) {
  Put(kStateFile, R"({"version":"9.0.1","build":12,"state":"UP_TO_DATE"})");
  ASSERT_TRUE(SetUpgradeInProgress(ctx));
  auto s = State();
  EXPECT_EQ(s["state"], "INSTALL_IN_PROGRESS");
  EXPECT_EQ(s["operation_id"], kInstallOperationFile);
  EXPECT_EQ(s["build"], 12);
  EXPECT_EQ(s["version"], "9.0.1");
  // One JSON string holding the record's indented text.
  auto text = nlohmann::json::parse(testutil::ReadFile(Real(kInstallOperationFile)));
  ASSERT_TRUE(text.is_string());
  EXPECT_TRUE(text.get<std::string>().starts_with("\n    {\n\t\"cancelable\": false,"));
  EXPECT_TRUE(text.get<std::string>().ends_with("\n\t"));
  auto rec = nlohmann::json::parse(text.get<std::string>());
  EXPECT_EQ(rec["status"], "RUNNING");
  EXPECT_EQ(rec["service"], "zelc/zor");
  EXPECT_EQ(rec["progress"]["completed"], 50);
  struct stat st {};
  ASSERT_EQ(::stat(Real(kInstallOperationFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(SetUpgradeCompleted(ctx));
  s = State();
  EXPECT_EQ(s["state"], "UP_TO_DATE");
  EXPECT_FALSE(s.contains("operation_id"));
  EXPECT_EQ(s["build"], 12);
  EXPECT_FALSE(fs::exists(Real(kInstallOperationFile)));
  EXPECT_TRUE(SetUpgradeCompleted(ctx));  // the record already gone
}

TEST_F(PlomvarTest, AStateFileThatIsNoObjectIsLeftAlone) {
  EXPECT_FALSE(SetUpgradeInProgress(ctx));  // missing
  for (const char* bad : {"[1]", "{broken", "\"text\""}) {
    Put(kStateFile, bad);
    EXPECT_FALSE(SetUpgradeCompleted(ctx)) << bad;
    EXPECT_EQ(testutil::ReadFile(Real(kStateFile)), bad);
  }
}


TEST(HistoryTest, ReleaseAndPayloadTypes) {
  struct Release {
    const char *source, *target, *want;
  };
  const Release releases[] = {
      {"8.0.2", "8.0.3", "PATCH"},  {"8.0", "8.1", "UPDATE"},   {"8.0", "9.0", "UPGRADE"},
      {"8", "8", "PATCH"},          {"9.0", "10.0", "UPGRADE"}, {"8.9", "8.10", "UPDATE"},
      {"10.0", "9.0", "PATCH"},     {"8.0.1", "8", "PATCH"},
  };
  for (const auto& r : releases) EXPECT_EQ(internal::getReleaseType(r.source, r.target), r.want) << r.source << " " << r.target;

  struct Payload {
    const char *type, *release, *want;
  };
  const Payload payloads[] = {
      {"Security", "PATCH", "SECURITY"},   {"bugfix", "PATCH", "BUGFIX"},
      {"ENHANCEMENT", "PATCH", "ENHANCEMENT"}, {"informational", "PATCH", "INFORMATIONAL"},
      {"bugfix_and_security", "PATCH", "BUGFIX_AND_SECURITY"}, {"", "PATCH", "BUGFIX"},
      {"other", "PATCH", "BUGFIX"},        {"security", "UPDATE", "ENHANCEMENT"},
      {"bugfix", "UPGRADE", "ENHANCEMENT"},
  };
  for (const auto& p : payloads) EXPECT_EQ(internal::getPayloadType(p.type, p.release), p.want) << p.type << " " << p.release;
}

TEST(HistoryTest, ReleaseDatesAndBuildNumbers) {
  using std::chrono::sys_days;
  using namespace std::chrono;
  EXPECT_EQ(internal::getReleaseDate("March 5, 2024"), sys_days{2024y / March / 5});
  EXPECT_EQ(internal::getReleaseDate("March 05, 2024"), sys_days{2024y / March / 5});
  for (const char* bad : {"2024-03-05", "march 5, 2024", "March 5 2024", "February 30, 2024", "March 5, 24", ""}) {
    EXPECT_FALSE(internal::getReleaseDate(bad)) << bad;
  }
  EXPECT_EQ(internal::getBuildNumber("12345"), 12345);
  for (const char* bad : {"", "12a", "99999999999999999999", " 1"}) EXPECT_FALSE(internal::getBuildNumber(bad)) << bad;
}

// The simulator stands in for the appliance management service; the
// update-endpoint request carries a holder-of-key token its token service
// issued, which the simulator checks.
class SimTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir;
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=zelc-ext -keyout " +
                      (*dir_ / "key.pem") + " -out " + (*dir_ / "cert.pem") + " >/dev/null 2>&1";
    ASSERT_EQ(WEXITSTATUS(std::system(cmd.c_str())), 0);
    auto s = testsim::SimServer::Start();
    ASSERT_TRUE(s) << s.error().Text();
    sim_ = s->release();
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(sim_);
    ASSERT_TRUE(sim_->Control("reset"));
    savedURL_ = plomvarURL;
    savedSigner_ = hokSigner;
    savedHistory_ = newInternalHistoryClient;
    savedBackup_ = newBackupJobsDetailClient;
    plomvarURL = [](const Context&, std::string_view path) -> Result<std::string> {
      return sim_->Info().httpUrl + std::string(path);
    };
    hokSigner = [](const Context& ctx) -> Result<std::shared_ptr<kalto::sts::Signer>> {
      auto sc = kalto::soap::NewClient(sim_->SdkUrl(), true);
      if (!sc) return Fail(sc.error());
      kalto::sts::Client sts((*sc)->NewServiceClient("/sts/STSService/tarvik.local", "oasis:names:tc:SAML:2.0:assertion"));
      auto cert = kalto::sts::Certificate::FromPEM(testutil::ReadFile(*dir_ / "cert.pem"),
                                                   testutil::ReadFile(*dir_ / "key.pem"));
      if (!cert) return Fail(cert.error());
      kalto::sts::TokenRequest req;
      req.Certificate = *cert;
      return sts.Issue(ctx, req);
    };
    newInternalHistoryClient = [this](const Context&) -> Result<update::HistoryInternalClientPtr> {
      return update::NewHistoryInternalClient(Connector());
    };
    newBackupJobsDetailClient = [this](const Context&) -> Result<backup::DetailsClientPtr> {
      return backup::NewDetailsClient(Connector());
    };
  }
  void TearDown() override {
    plomvarURL = savedURL_;
    hokSigner = savedSigner_;
    newInternalHistoryClient = savedHistory_;
    newBackupJobsDetailClient = savedBackup_;
  }
  quarn::protocol::client::ConnectorPtr Connector() {
    return quarn::protocol::client::NewConnector(
        sim_->Info().httpUrl + "/api", {quarn::protocol::client::WithHttpClient(util::http::NewClient(ctx_))});
  }
  static nlohmann::json Control(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    auto r = sim_->Control(name, args.dump());
    EXPECT_TRUE(r) << name;
    return r ? nlohmann::json::parse(*r) : nlohmann::json();
  }

  // Whether a caught line contains the text; Forget drops the lines so far.
  bool Logged(const std::string& text) const {
    return std::any_of(loc_.log->lines.begin(), loc_.log->lines.end(),
                       [&](const auto& l) { return l.msg.find(text) != std::string::npos; });
  }
  void Forget() { loc_.log->lines.clear(); }

  static inline testsim::SimServer* sim_ = nullptr;
  static inline testutil::TempDir* dir_ = nullptr;
  localization::testing::Localized loc_{localization::testing::FourLocales()};
  Context ctx_;
  decltype(plomvarURL) savedURL_;
  decltype(hokSigner) savedSigner_;
  decltype(newInternalHistoryClient) savedHistory_;
  decltype(newBackupJobsDetailClient) savedBackup_;
};

using StatusTest = SimTest;

TEST_F(StatusTest, OnlyAnIdleStateIsNoRunningUpdate) {
  struct Case {
    int status;
    std::string body;
    bool running, err;
  };
  const Case cases[] = {
      {200, R"({"state":"UP_TO_DATE"})", false, false},
      {200, "{}", false, false},
      {200, R"({"state":""})", false, false},
      {200, R"({"state":"INSTALL_IN_PROGRESS"})", true, false},
      {500, R"({"state":"UP_TO_DATE"})", true, true},  // an error page is no idle state
      {404, "{}", true, true},
      {200, "<html>", true, true},
      {200, R"({"state":7})", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    Control("appliance_update", {{"answers", {{{"status", c.status}, {"body", c.body}}}}});
    auto [running, err] = IsInPlaceUpgradeRunning(ctx_);
    EXPECT_EQ(running, c.running);
    EXPECT_EQ(err.has_value(), c.err);
  }
  // Every request was signed, and the simulator accepted the token.
  auto served = Control("appliance_update");
  ASSERT_EQ(served.size(), std::size(cases));
  for (const auto& r : served) EXPECT_EQ(r["auth"], "SIGN");
}

TEST_F(StatusTest, UnreachableServiceOrNoSignerReadsAsRunning) {
  plomvarURL = [](const Context&, std::string_view path) -> Result<std::string> {
    return "http://127.0.0.1:9" + std::string(path);
  };
  auto [running, err] = IsInPlaceUpgradeRunning(ctx_);
  EXPECT_TRUE(running);
  EXPECT_TRUE(err.has_value());

  plomvarURL = [](const Context&, std::string_view path) -> Result<std::string> {
    return sim_->Info().httpUrl + std::string(path);
  };
  hokSigner = [](const Context&) -> Result<std::shared_ptr<kalto::sts::Signer>> { return Fail("no token"); };
  auto [r2, e2] = IsInPlaceUpgradeRunning(ctx_);
  EXPECT_TRUE(r2);
  ASSERT_TRUE(e2.has_value());
  EXPECT_TRUE(Logged("Failed to get HOK Signer: no token"));
  EXPECT_TRUE(Control("appliance_update").empty());  // nothing went out unsigned
}

class RecordTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    savedManifest_ = internal::readRPMManifest;
    internal::readRPMManifest = [this](const std::string& dir) -> Result<upgraderepo::config::RPMManifest> {
      dirs_.push_back(dir);
      if (!manifest_) return Fail("open rpm-manifest.json: no such file or directory");
      return *manifest_;
    };
    store_ = upgrade::dataproviders::NewUpgradeContextProvider(upgrade::dataproviders::NewInMemoryUpgradeContextProvider());
    upgrade::datamodels::UpgradeContext c;
    c.UUID = "u-1";
    c.UpgradeParameters.ScriptsLocation.LocalPath = "/storage/stage";
    c.UpgradeParameters.ScriptsLocation.RepositorySettings.URL = "https://depot.example/9.0";
    c.CombinedStatus.StartTime = std::chrono::sys_days{std::chrono::year{2024} / 4 / 1};
    ASSERT_TRUE(store_->Save(ctx_, c));
  }
  void TearDown() override {
    internal::readRPMManifest = savedManifest_;
    SimTest::TearDown();
  }
  upgraderepo::config::RPMHeader Header() {
    upgraderepo::config::RPMHeader h;
    h.Name = "tarvik-korvane";
    h.Version = "9.0.0.0";
    h.BuildNumber = "12345";
    h.ProductName = "Korvane";
    h.Vendor = "Tarvik";
    h.Kb = "https://kb.example/1";
    h.Summary = "The 9.0 release";
    h.Severity = "CRITICAL";
    h.PayloadType = "security";
    h.ReleaseDate = "March 5, 2024";
    return h;
  }
  // The records the simulator filed.
  static nlohmann::json Filed() { return Control("appliance_history"); }

  std::shared_ptr<upgrade::dataproviders::UpgradeContextProvider> store_;
  std::optional<upgraderepo::config::RPMManifest> manifest_;
  std::vector<std::string> dirs_;
  decltype(internal::readRPMManifest) savedManifest_;
};

TEST_F(RecordTest, RecordFiledUnderTheManifestVersion) {
  manifest_ = upgraderepo::config::RPMManifest{{}, Header()};
  ASSERT_TRUE(RecordUpgradeHistory(ctx_, *store_, "8.0.2"));
  EXPECT_EQ(dirs_, std::vector<std::string>{"/storage/stage"});
  auto filed = Filed();
  ASSERT_EQ(filed.size(), 1u);
  EXPECT_EQ(filed[0]["path"], "/appliance/update/history/9.0.0.0");
  const auto& i = filed[0]["info"];
  EXPECT_EQ(i["name"], "tarvik-korvane");
  EXPECT_EQ(i["product"], "Korvane");
  EXPECT_EQ(i["build"], 12345);
  EXPECT_EQ(i["release_type"], "UPGRADE");
  EXPECT_EQ(i["payload_type"], "ENHANCEMENT");
  EXPECT_EQ(i["critical"], true);
  EXPECT_EQ(i["release_date"], "2024-03-05T00:00:00.000Z");
  EXPECT_EQ(i["eula_accept_time"], "2024-04-01T00:00:00.000Z");
  EXPECT_EQ(i["update_repo"], "https://depot.example/9.0");
  EXPECT_EQ(i["knowledge_base"], "https://kb.example/1");
  EXPECT_EQ(i["description"]["id"], "korvane.deployment.migration_upgrade.post_upgrade.upgrade_description");
  EXPECT_EQ(i["description"]["default_message"], "The 9.0 release");
  for (const char* unset : {"tags", "upgrade_type", "quick_patch"}) EXPECT_TRUE(i[unset].is_null()) << unset;
  for (const char* empty : {"priority", "severity", "update_type"}) EXPECT_EQ(i[empty], "") << empty;
  EXPECT_EQ(i["reboot_required"], false);
  EXPECT_EQ(i["size"], 0);

  // A second record of the same version is refused with the service's error.
  Status again = RecordUpgradeHistory(ctx_, *store_, "8.0.2");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "com.tarvik.quarn.std.errors.already_exists");
  EXPECT_EQ(Filed().size(), 1u);
}

// Values that do not read lose only their field; the record is still sent.
TEST_F(RecordTest, BadManifestValuesFallBack) {
  auto h = Header();
  h.Severity = "critical";
  h.ReleaseDate = "2024-03-05";
  h.BuildNumber = "12a";
  h.Version = "8.0.3";
  h.Kb = "http://bad host/%zz";
  manifest_ = upgraderepo::config::RPMManifest{{}, h};
  ASSERT_TRUE(RecordUpgradeHistory(ctx_, *store_, "8.0.2"));
  auto filed = Filed();
  ASSERT_EQ(filed.size(), 1u);
  const auto& i = filed[0]["info"];
  EXPECT_EQ(filed[0]["version"], "8.0.3");
  EXPECT_EQ(i["critical"], false);
  EXPECT_EQ(i["release_date"], "1970-01-01T00:00:00.000Z");  // the zero time
  EXPECT_EQ(i["build"], 0);
  EXPECT_EQ(i["knowledge_base"], "");
  EXPECT_EQ(i["release_type"], "PATCH");
  EXPECT_EQ(i["payload_type"], "SECURITY");
}

TEST_F(RecordTest, MissingManifestRefusedWriteOrNoClientFails) {
  EXPECT_FALSE(RecordUpgradeHistory(ctx_, *store_, "8.0.2"));  // no manifest
  EXPECT_TRUE(Filed().empty());
  manifest_ = upgraderepo::config::RPMManifest{{}, Header()};

  Control("appliance_history", {{"fail", "unauthorized"}});
  Status refused = RecordUpgradeHistory(ctx_, *store_, "8.0.2");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "com.tarvik.quarn.std.errors.unauthorized");
  EXPECT_TRUE(Logged("Error calling plomvar API to preserve history upgrade information: "
                     "com.tarvik.quarn.std.errors.unauthorized"));

  // The default constructor without the service's token: the general error.
  newInternalHistoryClient = savedHistory_;
  Status s = RecordUpgradeHistory(ctx_, *store_, "8.0.2");
  ASSERT_FALSE(s);
  EXPECT_TRUE(Logged("Unable to instantiate the Quarn controller: "));
  EXPECT_TRUE(Logged("Unable to initialize the internal history client: "));
}

using BackupTest = SimTest;

TEST_F(BackupTest, JobsByIdentifierOrTheWholeListFails) {
  auto none = ListBackupJobsDetails(ctx_);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty());

  const nlohmann::json done = {{"status", "SUCCEEDED"},       {"duration", 42},
                               {"size", 1024},                {"progress", {{"total", 100}, {"completed", 100}}},
                               {"start_time", "2026-12-01T01:00:00.000Z"}, {"end_time", "2026-12-01T01:00:42.000Z"}};
  nlohmann::json failed = done;
  failed["status"] = "FAILED";  // without an error: still a job
  Control("backup_jobs", {{"jobs", {{"b-1", done}, {"b-2", failed}, {"b-3", {{"status", "PENDING"}}}}}});
  auto jobs = ListBackupJobsDetails(ctx_);
  ASSERT_TRUE(jobs) << jobs.error().Text();
  ASSERT_EQ(jobs->size(), 3u);
  const auto& b1 = jobs->at("b-1");
  EXPECT_EQ(b1.Status, quarn::pqy::task::kSucceeded);
  ASSERT_TRUE(b1.EndTime);
  EXPECT_EQ(*b1.EndTime, std::chrono::sys_days{std::chrono::year{2026} / 12 / 1} + std::chrono::hours(1) +
                             std::chrono::seconds(42));
  EXPECT_EQ(b1.Size, 1024);
  EXPECT_EQ(jobs->at("b-2").Status, quarn::pqy::task::kFailed);
  EXPECT_FALSE(jobs->at("b-3").StartTime);

  // One job that breaks the rule of its status fails the whole list.
  struct Case {
    std::string name;
    nlohmann::json job;
  };
  nlohmann::json noEnd = done, noSize = failed, pendingStarted = {{"status", "PENDING"}};
  noEnd.erase("end_time");
  noSize.erase("size");
  pendingStarted["start_time"] = "2026-12-01T01:00:00.000Z";
  for (const auto& c : {Case{"succeeded without end", noEnd}, Case{"failed without size", noSize},
                        Case{"pending with a start", pendingStarted}}) {
    SCOPED_TRACE(c.name);
    Control("backup_jobs", {{"jobs", {{"b-1", done}, {"b-9", c.job}}}});
    Forget();
    auto bad = ListBackupJobsDetails(ctx_);
    EXPECT_FALSE(bad);
    EXPECT_TRUE(Logged("Failed to get Korvane's backups."));
  }

  Control("backup_jobs", {{"fail", true}});
  EXPECT_FALSE(ListBackupJobsDetails(ctx_));

  newBackupJobsDetailClient = savedBackup_;  // no service token here
  EXPECT_FALSE(ListBackupJobsDetails(ctx_));
  EXPECT_TRUE(Logged("Failed to create quarn connector: "));
  EXPECT_TRUE(Logged("Failed to create backup client: "));
}

}  // namespace
}  // namespace zelc::component::plomvar
