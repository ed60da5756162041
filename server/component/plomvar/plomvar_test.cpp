#include "server/component/plomvar/plomvar.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "server/upgrade/dataproviders/upgrade_context_provider.h"
#include "server/localization/localization_testing.h"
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


TEST(StatusTest, OnlyAnIdleStateIsNoRunningUpdate) {
  struct Case {
    Result<StatusAnswer> answer;
    bool running, err;
  };
  const Case cases[] = {
      {StatusAnswer{200, R"({"state":"UP_TO_DATE"})"}, false, false},
      {StatusAnswer{200, "{}"}, false, false},
      {StatusAnswer{200, R"({"state":""})"}, false, false},
      {StatusAnswer{200, R"({"state":"INSTALL_IN_PROGRESS"})"}, true, false},
      {StatusAnswer{500, R"({"state":"UP_TO_DATE"})"}, true, true},  // an error page is no idle state
      {StatusAnswer{404, "{}"}, true, true},
      {StatusAnswer{200, "<html>"}, true, true},
      {StatusAnswer{200, R"({"state":7})"}, true, true},
      {Fail("connect: connection refused"), true, true},
  };
  auto saved = statusRequest;
  Context ctx;
  for (const auto& c : cases) {
    statusRequest = [&](const Context&) { return c.answer; };
    auto [running, err] = IsInPlaceUpgradeRunning(ctx);
    const std::string what = c.answer ? std::to_string(c.answer->code) + " " + c.answer->body : "failed";
    EXPECT_EQ(running, c.running) << what;
    EXPECT_EQ(err.has_value(), c.err) << what;
  }
  statusRequest = saved;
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

// The history client's calls, recorded.
struct RecordingClient : internal::HistoryClient {
  std::vector<std::pair<std::string, internal::HistoryInternalInfo>> calls;
  Status SetWithContext(const Context&, const std::string& version, const internal::HistoryInternalInfo& info) override {
    calls.emplace_back(version, info);
    return Ok();
  }
};

class RecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedManifest_ = internal::readRPMManifest;
    savedClient_ = newInternalHistoryClient;
    internal::readRPMManifest = [this](const std::string& dir) -> Result<upgraderepo::config::RPMManifest> {
      dirs_.push_back(dir);
      if (!manifest_) return Fail("open rpm-manifest.json: no such file or directory");
      return *manifest_;
    };
    newInternalHistoryClient = [this](const Context&) -> Result<std::shared_ptr<internal::HistoryClient>> {
      return client_;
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
    newInternalHistoryClient = savedClient_;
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
  localization::testing::Localized loc_{localization::testing::FourLocales()};
  Context ctx_;
  std::shared_ptr<upgrade::dataproviders::UpgradeContextProvider> store_;
  std::optional<upgraderepo::config::RPMManifest> manifest_;
  std::shared_ptr<RecordingClient> client_ = std::make_shared<RecordingClient>();
  std::vector<std::string> dirs_;
  decltype(internal::readRPMManifest) savedManifest_;
  decltype(newInternalHistoryClient) savedClient_;
};

TEST_F(RecordTest, RecordFiledUnderTheManifestVersion) {
  manifest_ = upgraderepo::config::RPMManifest{{}, Header()};
  ASSERT_TRUE(RecordUpgradeHistory(ctx_, *store_, "8.0.2"));
  EXPECT_EQ(dirs_, std::vector<std::string>{"/storage/stage"});
  ASSERT_EQ(client_->calls.size(), 1u);
  const auto& [version, i] = client_->calls[0];
  EXPECT_EQ(version, "9.0.0.0");
  EXPECT_EQ(i.Name, "tarvik-korvane");
  EXPECT_EQ(i.Build, 12345);
  EXPECT_EQ(i.ReleaseType, "UPGRADE");
  EXPECT_EQ(i.PayloadType, "ENHANCEMENT");
  EXPECT_EQ(i.Critical, true);
  EXPECT_EQ(i.ReleaseDate, std::chrono::sys_days{std::chrono::year{2024} / 3 / 5});
  EXPECT_EQ(i.EulaAcceptTime, std::chrono::sys_days{std::chrono::year{2024} / 4 / 1});
  EXPECT_EQ(i.UpdateRepo, "https://depot.example/9.0");
  EXPECT_EQ(i.Description.ID, "korvane.deployment.migration_upgrade.post_upgrade.upgrade_description");
  EXPECT_EQ(i.Description.DefaultMessage, "The 9.0 release");
  auto j = nlohmann::json::parse(internal::ToJSON(i));
  EXPECT_EQ(j["release_date"], "2024-03-05T00:00:00.000Z");
  EXPECT_FALSE(j.contains("tags"));
  EXPECT_FALSE(j.contains("upgrade_type"));
  EXPECT_EQ(j["reboot_required"], false);
}

// Values that do not read lose only their field; the record is still sent.
TEST_F(RecordTest, BadManifestValuesFallBack) {
  auto h = Header();
  h.Severity = "critical";
  h.ReleaseDate = "2024-03-05";
  h.BuildNumber = "12a";
  h.Version = "8.0.3";
  manifest_ = upgraderepo::config::RPMManifest{{}, h};
  ASSERT_TRUE(RecordUpgradeHistory(ctx_, *store_, "8.0.2"));
  ASSERT_EQ(client_->calls.size(), 1u);
  const auto& i = client_->calls[0].second;
  EXPECT_EQ(i.Critical, false);
  EXPECT_EQ(i.ReleaseDate, internal::TimePoint{});
  EXPECT_EQ(nlohmann::json::parse(internal::ToJSON(i))["release_date"], "0001-01-01T00:00:00.000Z");
  EXPECT_EQ(i.Build, 0);
  EXPECT_EQ(i.ReleaseType, "PATCH");
  EXPECT_EQ(i.PayloadType, "SECURITY");
}

TEST_F(RecordTest, MissingManifestOrClientFails) {
  EXPECT_FALSE(RecordUpgradeHistory(ctx_, *store_, "8.0.2"));  // no manifest
  EXPECT_TRUE(client_->calls.empty());
  manifest_ = upgraderepo::config::RPMManifest{{}, Header()};
  client_ = nullptr;
  Status s = RecordUpgradeHistory(ctx_, *store_, "8.0.2");
  ASSERT_FALSE(s);
  auto warnings = loc_.log->Messages(localization::testing::Level::Warning);
  EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const std::string& m) {
    return m.starts_with("Unable to initialize the internal history client");
  }));
}

}  // namespace
}  // namespace zelc::component::plomvar
