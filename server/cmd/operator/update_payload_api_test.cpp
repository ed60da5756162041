// The pending-updates and upgrade-payload interfaces on the real zelc
// binary in the sandbox, over its own wiring: the appliance's updates from
// a release catalogue, in the caller's language,
// with the managed server's HVFOLD option and the listing's telemetry (the
// simulator on localhost:1080 and its sidecar stand-in serve the
// repository, the managed server and the analytics sink); the
// payload stage and unstage of the real stage manager with no image in
// the drive and from the online repository, and the draft's hand-back of
// the policy an ISO stage changed.
#include <gtest/gtest.h>

#include "server/cmd/operator/sandbox_zelc.h"
#include "server/upgrade/iso/iso.h"
#include "tests/sim/sim_server.h"

namespace zelc::cmd::update_payload_api {
namespace {

using namespace sandbox;

std::string Release(const std::string& version, const std::string& build, const std::string& more = "") {
  return "<upgrade><version>" + version + "</version><versionString>" + build +
         "</versionString><releaseDate>2024-03-05T10:20:30+00:00</releaseDate><severity>critical</severity>"
         "<category>security</category><kb>https://docs.example/en/rn/" +
         version + ".html</kb>" + more + "</upgrade>";
}

std::string Manifest(const std::string& version, const std::string& build) {
  return R"({"header":{"productname":"Korvane","version":")" + version + R"(","buildnumber":")" + build +
         R"(","releasedate":"2024-03-05T10:00:00+00:00","severity":"critical","category":"security","type":"security",)"
         R"("kb":"https://docs.example/en/rn/)" + version + R"(.html"},)"
         R"("files":{"zelcpkg":{"relativePath":"zelcpkg.rpm","version":"1.0"}}})";
}

class UpdatePayloadApi : public SandboxZelc {
 protected:
  void SetUp() override {
    SandboxZelc::SetUp();
    if (IsSkipped()) return;
    // The appliance (9.x) reaches the repository through its sidecar.
    sim_ = StartServerWithSidecar();
    ASSERT_TRUE(sim_);
    ASSERT_TRUE(sim_->Control("repository", json{{"prefix", "/kr-rid-9/"},
                                                 {"root", repo_.path() / "kr-rid-9"}}
                                                .dump()));
  }
  // A file of the repository and its checksum beside it.
  void Publish(const std::string& rel, const std::string& text) {
    const std::string path = (repo_.path() / rel).string();
    testutil::WriteFile(path, text);
    ASSERT_EQ(Sh("sha256sum '" + path + "' | cut -d' ' -f1 > '" + path + ".sha256'"), 0);
  }
  void StartAppliance() {
    std::vector<std::string> env = ApplianceEnv(*sim_, R"({"version":"9.0.2.00000","build":"100"})");
    testutil::WriteFile(Path("/etc/tarvik-yult/instance.cfg"), "instanceUuid=kr-instance-1\n");
    // The repository: a catalogue with a patch and an upgrade of the
    // installed release, the patch with its package manifest.
    Publish("kr-rid-9/upgrade_info.xml",
            "<updateInfo><productList><product><upgradeList>" + Release("9.0.2.00000", "200") +
                Release("10.0.0.00000", "10",
                        "<executeUrl>https://maker.example/upgrade</executeUrl>"
                        "<allowedUpgradeSourceVersions>[u'9.0.2.00000']</allowedUpgradeSourceVersions>") +
                "</upgradeList></product></productList></updateInfo>");
    Publish("kr-rid-9/9.0.2.00000/package-pool/rpm-manifest.json", Manifest("9.0.2.00000", "200"));
    testutil::WriteFile(Path("/etc/plomvar/appliance/software_update_policy.conf"),
                        R"({"custom_url":"https://127.0.0.1:8443/kr-rid-9/9.0.2.00000"})");
    testutil::WriteFile(Path("/etc/tarvik/appliance/customization.conf"), R"({"PRODUCT_RID":"kr-rid-9"})");
    testutil::WriteFile(Path("/etc/sysconfig/proxy"), "PROXY_ENABLED=\"no\"\n");
    testutil::WriteFile(Path("/etc/tarvik/appliance/firewall/welvi.conf"),
                        R"({"firewall":{"enable":true,"rules":[{"name":"ui","port":"5480","protocol":"tcp"}]}})");
    const fs::path reboot = Path("/etc/plomvar/appliance/rpm_reboot_list.conf");
    testutil::WriteFile(reboot, R"([{"rpm_name":"zelcpkg","command":["/usr/bin/printf","%s","zelcpkg 1.0"]}])");
    fs::permissions(reboot, fs::perms::owner_read | fs::perms::owner_write);
    Start(env);
  }
  // The records of one type the analytics sink received.
  std::vector<json> Sent(const std::string& type) { return AnalyticsRecords(*sim_, type); }

  testutil::TempDir repo_;
  std::unique_ptr<testsim::SimServer> sim_;
};

TEST_F(UpdatePayloadApi, PendingUpdatesInTheCallersLanguage) {
  ASSERT_NO_FATAL_FAILURE(StartAppliance());
  restBase_ = "/lcm/rest/korvane/lcm/update/";
  headers_ = {"Accept-Language: es"};
  struct Case {
    const char* name;
    json option;  // the server's "config.SDDC.Deployed.Type"; null: none
    bool fails;   // the option query fails
    bool warned;
  } cases[] = {
      {"an HVFOLD deployment", "HVFOLD-MANAGED", false, true},
      {"another deployment", "STANDALONE", false, false},
      {"no such option", nullptr, false, false},
      {"the option query fails", "HVFOLD-MANAGED", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sim_->Control("options", json{{"set", {{"config.SDDC.Deployed.Type", c.option}}}}.dump()));
    if (c.fails) {
      ASSERT_TRUE(sim_->Control("fault", R"({"method":"QueryOptions","fault":"SystemError"})"));
    }
    ASSERT_TRUE(sim_->Control("analytics", R"({"clear":true})"));
    Answer list = Rest("GET", "pending");
    ASSERT_EQ(list.status, 200) << list.body << testutil::ReadFile(log_);
    json l = list.Json();
    EXPECT_EQ(l["update_count"], 1) << list.body;  // the patch
    EXPECT_EQ(l["upgrade_count"], 1) << list.body;
    ASSERT_EQ(l["updates"].size(), 2u) << list.body;
    const json& patch = l["updates"][0];
    EXPECT_EQ(patch["update_type"], "PATCH");
    EXPECT_EQ(patch["version"], "9.0.2.00000");
    EXPECT_EQ(patch["release_date"], "2024-03-05T10:20:30.000Z");
    EXPECT_EQ(patch["release_notes"], json::array({"https://docs.example/es/rn/9.0.2.00000.html"}));
    EXPECT_EQ(patch["critical"], true);
    EXPECT_EQ(l["updates"][1]["execute_URL"], "https://maker.example/upgrade");
    if (c.warned) {
      ASSERT_EQ(l["issues"]["warnings"].size(), 1u) << list.body;
      EXPECT_EQ(l["issues"]["warnings"][0]["id"], "com.tarvik.korvane.lcm.sddc.type.warning");
      EXPECT_EQ(l["issues"]["warnings"][0]["message"]["localized"],
                "El dispositivo forma parte de una implementación administrada: sus actualizaciones las aplican "
                "las herramientas de la implementación.");
      EXPECT_FALSE(l["issues"].contains("errors"));
    } else {
      EXPECT_FALSE(l.contains("issues")) << list.body;
    }
    EXPECT_EQ(LogHas("Unable to retrieve Korvane 'config.SDDC.Deployed.Type' option due to error"), c.fails);
    auto sent = Sent("available_update_list");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["repo_type"], "CUSTOM_HYQ");
    EXPECT_EQ(sent[0]["status"], "SUCCESS");
    EXPECT_EQ(sent[0]["no_of_updates"], 2);
  }

  Answer one = Rest("GET", "pending/9.0.2.00000");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.Json()["update_type"], "PATCH");
  EXPECT_EQ(one.Json()["release_notes"], json::array({"https://docs.example/es/rn/9.0.2.00000.html"}));
  EXPECT_EQ(one.Json()["description"], "");
  // An update the repository does not hold, and text that is no version,
  // answer the error kind (not not-found) with the version named.
  for (const std::string v : {"9.9.9.00000", "latest", "9..2.00000", "9.0.2.00000%3Bx"}) {
    Answer missing = Rest("GET", "pending/" + v);
    EXPECT_EQ(missing.status, 500) << v << ": " << missing.body;
    EXPECT_EQ(missing.FirstMessage(), "com.tarvik.korvane.zelc.discovery.update.not_found") << v;
  }
  Answer post = Rest("POST", "pending");
  EXPECT_EQ(post.status, 404);
  EXPECT_EQ(post.FirstMessage(), "quarn.protocol.server.rest.http_not_found") << post.body;
  // The precheck report is served: its "create" starts the report task.
  json report = Rpc("com.tarvik.korvane.lcm.update.precheck_report", "create$task", {{"version", "9.0.2.00000"}});
  EXPECT_EQ(ErrorKind(report), "") << report.dump();
  ASSERT_TRUE(report["output"].is_string()) << report.dump();
  EXPECT_NE(report["output"].get<std::string>().find(":com.tarvik.korvane.lcm.update.precheck_report"), std::string::npos)
      << report.dump();
  // The task-only operation under its plain name: the served interface has
  // no method of that name, so the provider refuses it before the skeleton.
  json plain = Rpc("com.tarvik.korvane.lcm.update.precheck_report", "create", {{"version", "9.0.2.00000"}});
  EXPECT_EQ(ErrorKind(plain), "com.tarvik.quarn.std.errors.operation_not_found") << plain.dump();
  EXPECT_NE(plain.dump().find("quarn.method.input.invalid.method"), std::string::npos) << plain.dump();
  EXPECT_FALSE(LogHas("Invalid method call"));
  EXPECT_EQ(Stop(), 0);
}

TEST_F(UpdatePayloadApi, PayloadStageAndUnstage) {
  ASSERT_NO_FATAL_FAILURE(StartAppliance());
  restBase_ = "/lcm/rest/korvane/lcm/";
  // No image in the drive: one error notification and nothing else.
  Answer iso = Rest("POST", "upgrade-payload?action=stage&type=ISO");
  ASSERT_EQ(iso.status, 200) << iso.body << testutil::ReadFile(log_);
  json i = iso.Json();
  EXPECT_EQ(i.size(), 1u) << iso.body;
  ASSERT_EQ(i["notifications"].size(), 1u) << iso.body;
  ASSERT_EQ(i["notifications"]["errors"].size(), 1u) << iso.body;
  EXPECT_EQ(i["notifications"]["errors"][0]["id"], "com.tarvik.korvane.zelc.rdu_on_prem.no_iso_attached");
  EXPECT_FALSE(i["notifications"]["errors"][0].contains("resolution"));

  // A repository stage needs its version: the generic error, no telemetry.
  ASSERT_TRUE(sim_->Control("analytics", R"({"clear":true})"));
  for (const std::string q : {"&type=UPDATE_REPO", "&type=UPDATE_REPO&version="}) {
    Answer repo = Rest("POST", "upgrade-payload?action=stage" + q);
    EXPECT_EQ(repo.status, 500) << q << ": " << repo.body;
    EXPECT_EQ(repo.FirstMessage(), "com.tarvik.korvane.zelc.rdu_on_prem.iso_generic_error") << repo.body;
  }
  EXPECT_TRUE(Sent("stage_upgrade_payload").empty());

  EXPECT_EQ(Rest("POST", "upgrade-payload?action=stage&action=stage&type=ISO").status, 404);
  EXPECT_EQ(Rest("POST", "upgrade-payload?action=other").status, 404);
  Answer unstaged = Rest("POST", "upgrade-payload?action=unstage");
  EXPECT_EQ(unstaged.status, 204) << unstaged.body;
  // The upgrade privilege is needed.
  ASSERT_TRUE(sim_->Control("privileges", R"({"user":"alice","deny":["KrLifecycle.Upgrade"]})"));
  EXPECT_EQ(Rest("POST", "upgrade-payload?action=unstage", "", "s-alice").status, 403);
  EXPECT_EQ(Stop(), 0);
}

// A release of the online repository staged and unstaged over REST: the
// catalogue two levels above the policy's repository gives the build and
// the OVA's name, the OVA lies three levels above it; both are asked
// through the appliance's sidecar. The stage answers
// the staged release and sends its record; the same version again answers
// the stage on record, another version is refused; the unstage removes the
// record, and a second one has nothing to do.
TEST_F(UpdatePayloadApi, ARepositoryPayloadIsStagedAndUnstaged) {
  ASSERT_NO_FATAL_FAILURE(StartAppliance());
  restBase_ = "/lcm/rest/korvane/lcm/";
  const std::string ova = "Tarvik-Korvane-Server-Appliance-9.0.3.00000-300_OVF10.ova";
  testutil::WriteFile(Path(std::string(upgrade::iso::kPolicyFile)),
                      R"({"custom_url":"https://127.0.0.1:8443/kr-rid-9/a/b/c/d/e/9.0.2.00000"})");
  const json pvc = {
      {"patches",
       {{"KORVANE",
         {{{"productVersion", "9.0.3.00000.300"},
           {"artifacts",
            {{"bundles", {{{"type", "PATCH"}, {"binaries", {{{"fileName", ova}, {"size", 4}, {"checksum", "ab"}}}}}}}}}}}}}}};
  const fs::path catalogue = repo_.path() / "kr-rid-9/a/metadata/productVersionCatalog/v1/productVersionCatalog.json";
  testutil::WriteFile(catalogue, pvc.dump());
  // The appliance's signature check (its stand-in): the SHA-256 in hex.
  ASSERT_EQ(Sh("sha256sum '" + catalogue.string() + "' | cut -d' ' -f1 > '" +
               (catalogue.parent_path() / "productVersionCatalog.sig").string() + "'"),
            0);
  testutil::WriteFile(repo_.path() / "kr-rid-9/a/b/c" / ova, "ova\n");
  ASSERT_TRUE(sim_->Control("analytics", R"({"clear":true})"));

  const std::string stage = "upgrade-payload?action=stage&type=UPDATE_REPO&version=";
  Answer staged = Rest("POST", stage + "9.0.3.00000");
  ASSERT_EQ(staged.status, 200) << staged.body << testutil::ReadFile(log_);
  const json want = {{"version", "9.0.3.00000"},
                     {"notifications", json::object()},
                     {"build", "300"},
                     {"upgrader_repo", "https://127.0.0.1:8443/kr-rid-9/a/b/c/d/e/9.0.3.00000"},
                     {"ova_path", "https://127.0.0.1:8443/kr-rid-9/a/b/c/" + ova}};
  EXPECT_EQ(staged.Json(), want) << staged.body;
  const fs::path record = Path(std::string(upgrade::iso::kStageDetailsFile));
  auto details = upgrade::iso::DecodeStageDetails(testutil::ReadFile(record));
  ASSERT_TRUE(details) << testutil::ReadFile(record);
  EXPECT_EQ(details->RepoType, "UPDATE_REPO");
  EXPECT_EQ(details->Build, "300");
  auto sent = Sent("stage_upgrade_payload");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["kr_uuid"], "kr-instance-1");
  EXPECT_EQ(sent[0]["error"], "") << sent[0].dump();

  Answer again = Rest("POST", stage + "9.0.3.00000");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.Json(), want) << again.body;
  Answer other = Rest("POST", stage + "9.0.4.00000");
  EXPECT_EQ(other.status, 500) << other.body;
  EXPECT_EQ(other.FirstMessage(), "com.tarvik.korvane.zelc.rdu_on_prem.iso_generic_error") << other.body;

  for (int i = 0; i < 2; ++i) {
    Answer unstaged = Rest("POST", "upgrade-payload?action=unstage");
    EXPECT_EQ(unstaged.status, 204) << unstaged.body;
    EXPECT_FALSE(fs::exists(record));
  }
  EXPECT_TRUE(LogHas("Successfully un-staged Online depot"));
  EXPECT_TRUE(LogHas("No ISO is staged"));
  EXPECT_EQ(Stop(), 0);
}

// After an ISO stage (its record and the policy backup it made), moving the
// draft on to target preparation puts the user's policy back through the
// service's one stage manager; the unstage then leaves the policy alone.
TEST_F(UpdatePayloadApi, TheDraftPutsBackThePolicyAnISOStageChanged) {
  Start();
  namespace iso = upgrade::iso;
  const fs::path policy = Path(std::string(iso::kPolicyFile)), record = Path(std::string(iso::kStageDetailsFile));
  testutil::WriteFile(policy, R"({"custom_url":"https://127.0.0.1:443/lcm-ui/repos/patcher"})");
  testutil::WriteFile(Path(std::string(iso::kPolicyBackupFile)), R"({"custom_url":"https://mine.example/repo"})");
  testutil::WriteFile(record, iso::EncodeStageDetails({.Version = "9.0.2.00000", .Build = "2", .IsPolicyPresent = true,
                                                       .RepoType = "ISO"}));
  Answer created = Rest("POST", "draft", R"({"target_korvane_version":"9.0.2.00000","target_korvane_build_number":"2"})");
  ASSERT_EQ(created.status, 201) << created.body << testutil::ReadFile(log_);
  Answer patched = Rest("PATCH", "draft",
                        json{{"version", created.Json()}, {"target_version", "9.0.2.00000"},
                             {"subsection_on_focus", "TargetPreparation"}}
                            .dump());
  ASSERT_EQ(patched.status, 200) << patched.body << testutil::ReadFile(log_);
  EXPECT_EQ(testutil::ReadFile(policy), R"({"custom_url":"https://mine.example/repo"})");
  EXPECT_FALSE(fs::exists(Path(std::string(iso::kPolicyBackupFile))));
  auto kept = iso::DecodeStageDetails(testutil::ReadFile(record));
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->IsPolicyCleanedUp);

  testutil::WriteFile(policy, R"({"custom_url":"https://users.example/repo"})");
  restBase_ = "/lcm/rest/korvane/lcm/";
  EXPECT_EQ(Rest("POST", "upgrade-payload?action=unstage").status, 204);
  EXPECT_EQ(testutil::ReadFile(policy), R"({"custom_url":"https://users.example/repo"})");
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(Stop(), 0);
}

}  // namespace
}  // namespace zelc::cmd::update_payload_api
