#include "server/upgrade/iso/iso.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "quarnrt/protocol/client/connector.h"
#include "server/util/checksum/checksum.h"
#include "server/util/http/http.h"
#include "tests/fakes/fakes.h"
#include "tests/fakes/mountns.h"
#include "tests/fakes/netns.h"
#include "tests/fakes/slapd.h"
#include "tests/fakes/standins.h"
#include "tests/sim/sim_server.h"
#include "tests/sim/webdav.h"
#include "tests/testutil/testutil.h"

namespace zelc::upgrade::iso {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }

TEST(StageRecord, TenKeysInOrderOnOneLine) {
  StageDetails d{.Version = "8.0.3.00500", .Build = "500", .MountPoint = "/m", .OvaPath = "file:///m/o.ova",
                 .UpgradeRepo = "https://h:443/lcm-ui/u", .PatcherRepo = "https://h:443/lcm-ui/p&<>",
                 .IsPolicyPresent = true, .SymLink = "/w/p", .RepoType = "ISO"};
  EXPECT_EQ(EncodeStageDetails(d),
            R"({"version":"8.0.3.00500","build":"500","mount_point":"/m","ova_path":"file:///m/o.ova",)"
            R"("upgrade_repo":"https://h:443/lcm-ui/u","patcher_repo":"https://h:443/lcm-ui/p&<>",)"
            R"("is_policy_present":true,"is_policy_cleaned_up":false,"sym_link":"/w/p","repo_type":"ISO"})"
            "\n");
  EXPECT_EQ(*DecodeStageDetails(EncodeStageDetails(d)), d);
  // Keys are matched without regard to case; unknown ones are ignored.
  auto other = DecodeStageDetails(R"({"Version":"1","REPO_TYPE":"UPDATE_REPO","extra":1})");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Version, "1");
  EXPECT_EQ(other->RepoType, "UPDATE_REPO");
  for (const char* bad : {"", "[]", R"({"version":1})", R"({"is_policy_present":"yes"})"}) {
    EXPECT_FALSE(DecodeStageDetails(bad)) << bad;
  }
}

TEST(RepositoryPaths, TheVersionReplacesAVersionAtTheEnd) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"https://depot.example/a/b/8.0.3.00400", "https://depot.example/a/b/8.0.3.00500"},
      {"https://depot.example/a/b/8.0.3.00400/", "https://depot.example/a/b/8.0.3.00500"},
      {" https://depot.example/a/b ", "https://depot.example/a/b/8.0.3.00500"},
      {"https://depot.example/a/latest", "https://depot.example/a/latest/8.0.3.00500"},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::getUpgradeRepoPath(c.url, "8.0.3.00500"), c.want) << c.url;
  EXPECT_EQ(internal::DropElements("https://h/a/b/c", 2), "https://h/a");
  EXPECT_EQ(internal::DropElements("https://h/a", 1), "https://h");
  EXPECT_EQ(internal::DropElements("https://h/a", 2), "https://");
  EXPECT_EQ(internal::DropElements("a", 1), "");
}

// The folder a stage's mount points live in, and what is mounted there.
constexpr const char* kPolicy = R"({"custom_url":"https://mine.example/repo","auto_stage":true})";
constexpr const char* kSource = R"({"version":"8.0.3.00400","build":"400","releasedate":"January 01, 2020"})";

// The image tree of a payload: its manifest naming the agreement folders,
// both repositories with checksummed manifests, and the OVA.
struct Payload {
  std::string version = "8.0.3.00500", build = "500";
  std::vector<std::string> blocked;
};

void WriteTree(const std::string& dir, const Payload& p) {
  const std::string ova = fmt::format("Tarvik-Korvane-Server-Appliance-{}-{}_OVF10.ova", p.version, p.build);
  testutil::WriteFile(dir + "/iso-manifest.json",
                      json{{"eula", "/eula"}, {"ceip", "/ceip"}, {"upgrader_repo", "/repos/upgrader"},
                           {"patcher_repo", "/repos/patcher"}, {"ova", "/ova/" + ova}}
                          .dump());
  testutil::WriteFile(dir + "/eula/en.txt", "agreement\n");
  testutil::WriteFile(dir + "/ceip/en.txt", "programme\n");
  testutil::WriteFile(dir + "/ova/" + ova, "ova\n");
  for (const char* repo : {"repos/patcher", "repos/upgrader"}) {
    const std::string m = dir + "/" + repo + "/package-pool/rpm-manifest.json";
    testutil::WriteFile(m, json{{"files", json::object()},
                                {"header",
                                 {{"version", p.version},
                                  {"buildnumber", p.build},
                                  {"releasedate", "March 5, 2024"},
                                  {"on_prem_rdu_blocked_topologies", p.blocked}}}}
                               .dump());
    testutil::WriteFile(m + ".sha256", *util::checksum::GetFile(Context::Background(), m, "sha256") + "\n");
  }
}

bool KernelReadsISO9660() {
  std::ifstream in("/proc/filesystems");
  for (std::string line; std::getline(in, line);) {
    if (line.ends_with("iso9660")) return true;
  }
  return false;
}

// The tree as a read-only image: an ISO 9660 image made by xorriso where
// the kernel reads one, else an ext4 image (the stage does not look at
// the file system's kind).
std::string Pack(const std::string& tree, const std::string& image) {
  const std::string cmd =
      KernelReadsISO9660()
          ? fmt::format("xorriso -as mkisofs -quiet -R -o '{}' '{}' >/dev/null 2>&1", image, tree)
          : fmt::format("truncate -s 4M '{0}' && mke2fs -q -F -t ext4 -O ^has_journal -d '{1}' '{0}' >/dev/null 2>&1",
                        image, tree);
  return Sh(cmd) == 0 ? "" : "could not build " + image;
}

// One process-wide simulator (the appliance management's update policy) in
// the test's own network namespace, where the directory server listens too.
testsim::SimServer* gSim = nullptr;

class StageTest : public testutil::RootedTest {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0 || !fakes::EnterNetNamespace()) return;
    auto s = testsim::SimServer::Start();
    ASSERT_TRUE(s) << s.error().Text();
    gSim = s->release();
  }
  static void TearDownTestSuite() {
    delete gSim;
    gSim = nullptr;
  }

  void SetUp() override {
    if (gSim == nullptr) GTEST_SKIP() << "mounting images needs root and a network namespace";
    RootedTest::SetUp();
    mounts_ = std::make_unique<fakes::ThreadMountNamespace>();
    if (!mounts_->ok()) GTEST_SKIP() << "no mount namespace";
    ASSERT_TRUE(gSim->Control("reset"));
    // The web server starts inside the mount namespace so that it serves
    // the mounted image through the web-client root's link.
    auto dav = testsim::WebDav::Start({.listFolders = true});
    ASSERT_TRUE(dav) << dav.error().Text();
    dav_ = std::move(*dav);
    tools_ = std::make_unique<fakes::StandIns>(root_.path().string());
    ::setenv("ZELC_FAKE_KTAF_EDGEPROXY_PORT", std::to_string(dav_->Port()).c_str(), 1);
    for (auto d : {kWorkDir, kWebRoot, std::string_view("/var/tarvik-zelc"), std::string_view("/dev")}) {
      fs::create_directories(Real(std::string(d)));
    }
    fs::create_symlink(Real(std::string(kWebRoot)), dav_->Root() + "/lcm-ui");
    Put("/etc/plomvar/appliance/update.conf", kSource);
    Put(std::string(kPolicyFile), kPolicy);
    images_ = root_.path().string() + "/images";
    fs::create_directories(images_);
  }
  void TearDown() override {
    for (const char* v : {"ZELC_FAKE_KTAF_EDGEPROXY_PORT", "ZELC_FAKE_DC_ACCOUNT_DN", "ZELC_FAKE_DC_ACCOUNT_PASSWORD"}) {
      ::unsetenv(v);
    }
    tools_.reset();
    dav_.reset();
    mounts_.reset();  // the images' mounts end with the namespace
    RootedTest::TearDown();
  }

  Hooks TestHooks() {
    Hooks h;
    h.pnid = [] { return std::string("127.0.0.1"); };
    h.getPolicyClient = [](const Context& ctx) -> Result<update::PolicyClientPtr> {
      namespace pc = quarn::protocol::client;
      return update::NewPolicyClient(
          pc::NewConnector(gSim->Info().httpUrl + "/api", {pc::WithHttpClient(util::http::NewClient(ctx))}));
    };
    // The sidecar's form of a hosted repository: the test's web server
    // speaks plain HTTP.
    h.externalURL = [](const Context&, const std::string& url) -> Result<std::string> {
      return url.starts_with("https://") ? "http://" + url.substr(8) : url;
    };
    h.preldSupported = [this](const Context&) -> Result<bool> { return preld_; };
    h.featureEnabled = [this](const Context&, const std::string&) -> Result<bool> { return manualKRHA_; };
    return h;
  }
  std::shared_ptr<Manager> NewTestManager() { return NewManager(TestHooks()); }

  // A payload image offered as the drive "/dev/cdrom".
  std::string Image(const std::string& name, const Payload& p = {},
                    const std::function<void(const std::string&)>& change = nullptr) {
    const std::string tree = images_ + "/" + name + ".d";
    WriteTree(tree, p);
    if (change) change(tree);
    const std::string image = images_ + "/" + name + ".img";
    EXPECT_EQ(Pack(tree, image), "");
    return image;
  }
  void Attach(const std::string& image, const std::string& device = "cdrom") {
    fs::remove(Real("/dev/" + device));
    fs::create_symlink(image, Real("/dev/" + device));
  }

  std::string Record() const { return Real(std::string(kStageDetailsFile)); }
  std::string Link() const { return Real(std::string(kSymLink)); }
  // The mount points the stage made that are still there.
  std::vector<std::string> MountPoints() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(Real(std::string(kWorkDir)))) {
      if (e.path().filename().string().starts_with(kMountPrefix)) out.push_back(e.path().string());
    }
    return out;
  }
  static bool Mounted(const std::string& dir) {
    std::ifstream in("/proc/thread-self/mountinfo");
    for (std::string line; std::getline(in, line);) {
      if (line.find(" " + dir + " ") != std::string::npos) return true;
    }
    return false;
  }
  json PolicyOnSim() const { return json::parse(*gSim->Control("appliance_policy")); }
  // Nothing of a failed stage is left: no mount, no link, no record, the
  // policy as it was.
  void ExpectNothingLeft() const {
    EXPECT_EQ(MountPoints(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(fs::symlink_status(Link())));
    EXPECT_FALSE(fs::exists(Record()));
    EXPECT_EQ(testutil::ReadFile(Real(std::string(kPolicyFile))), kPolicy);
    EXPECT_FALSE(fs::exists(Real(std::string(kPolicyBackupFile))));
  }

  std::unique_ptr<fakes::ThreadMountNamespace> mounts_;
  std::unique_ptr<testsim::WebDav> dav_;
  std::unique_ptr<fakes::StandIns> tools_;
  std::string images_;
  bool preld_ = false;
  bool manualKRHA_ = false;
  Context ctx_ = Context::Background();
};

// Only the two payload types stage: any other (whatever its case) is
// refused with nothing mounted, recorded or linked, though an image is
// attached.
TEST_F(StageTest, AnUnknownPayloadTypeIsRefusedUntouched) {
  Attach(Image("a"));
  auto m = NewTestManager();
  for (const std::string& type :
       std::vector<std::string>{"BOGUS", "", "iso", "update_repo", std::string(100000, 'X')}) {
    SCOPED_TRACE(type.substr(0, 16));
    auto out = m->Stage(ctx_, type, "8.0.3.00500");
    ASSERT_TRUE(out.Err);
    EXPECT_TRUE(out.Err->Is(kUnknownPayloadType)) << out.Err->Text();
    EXPECT_LT(out.Err->Text().size(), 200u);
    EXPECT_FALSE(out.Details);
    EXPECT_TRUE(MountPoints().empty());
    EXPECT_FALSE(fs::exists(Record()));
    EXPECT_FALSE(fs::is_symlink(Link()));
  }
}

TEST_F(StageTest, AnISOStageIsRecordedServedAndUndone) {
  Attach(Image("a"));
  auto m = NewTestManager();
  auto out = m->Stage(ctx_, "ISO", std::nullopt);
  ASSERT_FALSE(out.Err) << out.Err->Text();
  ASSERT_TRUE(out.Details);
  const StageDetails& d = *out.Details;
  const std::string base = fmt::format("https://127.0.0.1:{}/lcm-ui", dav_->Port());
  ASSERT_EQ(MountPoints(), std::vector<std::string>{d.MountPoint});
  EXPECT_TRUE(Mounted(d.MountPoint));
  EXPECT_EQ(d, (StageDetails{.Version = "8.0.3.00500", .Build = "500", .MountPoint = d.MountPoint,
                             .OvaPath = "file://" + d.MountPoint +
                                        "/ova/Tarvik-Korvane-Server-Appliance-8.0.3.00500-500_OVF10.ova",
                             .UpgradeRepo = base + "/repos/upgrader", .PatcherRepo = base + "/repos/patcher",
                             .IsPolicyPresent = true, .SymLink = Link(), .RepoType = "ISO"}));
  EXPECT_EQ(testutil::ReadFile(Record()), EncodeStageDetails(d));
  EXPECT_EQ(fs::status(Record()).permissions(), fs::perms(0644));
  EXPECT_EQ(fs::read_symlink(Link()), d.MountPoint + "/repos");
  EXPECT_EQ(PolicyOnSim()["custom_URL"], d.PatcherRepo);
  EXPECT_EQ(testutil::ReadFile(Real(std::string(kPolicyBackupFile))), kPolicy);
  ASSERT_TRUE(out.Telemetry);
  EXPECT_EQ(out.Telemetry->SourceVersion, "8.0.3.00400");
  EXPECT_EQ(out.Telemetry->TargetBuild, "500");
  EXPECT_TRUE(out.Telemetry->PayloadValid);
  EXPECT_TRUE(out.Telemetry->UpgradeSupported);

  // Again: the record, without telemetry. After a restart (the image no
  // longer mounted) the image is mounted again at the recorded point.
  auto again = m->Stage(ctx_, "ISO", std::nullopt);
  ASSERT_TRUE(again.Details);
  EXPECT_EQ(*again.Details, d);
  EXPECT_FALSE(again.Telemetry);
  ASSERT_EQ(Sh("/bin/umount '" + d.MountPoint + "'"), 0);
  auto remounted = m->Stage(ctx_, "ISO", std::nullopt);
  ASSERT_FALSE(remounted.Err) << remounted.Err->Text();
  EXPECT_EQ(*remounted.Details, d);
  EXPECT_TRUE(Mounted(d.MountPoint));

  ASSERT_TRUE(m->Unstage(ctx_));
  EXPECT_FALSE(Mounted(d.MountPoint));
  ExpectNothingLeft();
  EXPECT_TRUE(m->Unstage(ctx_));  // nothing staged
}

TEST_F(StageTest, APolicyThatDidNotExistIsRemovedAgain) {
  fs::remove(Real(std::string(kPolicyFile)));
  Attach(Image("a"));
  auto m = NewTestManager();
  auto out = m->Stage(ctx_, "ISO", std::nullopt);
  ASSERT_FALSE(out.Err) << out.Err->Text();
  EXPECT_FALSE(out.Details->IsPolicyPresent);
  // The appliance management writes the policy it was given.
  Put(std::string(kPolicyFile), R"({"custom_url":"staged"})");
  ASSERT_TRUE(m->Unstage(ctx_));
  EXPECT_FALSE(fs::exists(Real(std::string(kPolicyFile))));
  EXPECT_EQ(MountPoints(), std::vector<std::string>{});
}

TEST_F(StageTest, TheDraftsRestorePutsThePolicyBackOnce) {
  Attach(Image("a"));
  auto m = NewTestManager();
  EXPECT_FALSE(m->RestoreSoftwarePolicyFile(ctx_));  // no record
  ASSERT_FALSE(m->Stage(ctx_, "ISO", std::nullopt).Err);
  Put(std::string(kPolicyFile), R"({"custom_url":"staged"})");
  ASSERT_TRUE(m->RestoreSoftwarePolicyFile(ctx_));
  EXPECT_EQ(testutil::ReadFile(Real(std::string(kPolicyFile))), kPolicy);
  EXPECT_FALSE(fs::exists(Real(std::string(kPolicyBackupFile))));
  EXPECT_TRUE(DecodeStageDetails(testutil::ReadFile(Record()))->IsPolicyCleanedUp);
  // A policy set afterwards is the user's: neither a second restore nor
  // the unstage reverts it.
  Put(std::string(kPolicyFile), R"({"custom_url":"users"})");
  ASSERT_TRUE(m->RestoreSoftwarePolicyFile(ctx_));
  ASSERT_TRUE(m->Unstage(ctx_));
  EXPECT_EQ(testutil::ReadFile(Real(std::string(kPolicyFile))), R"({"custom_url":"users"})");
  EXPECT_EQ(MountPoints(), std::vector<std::string>{});
}

TEST_F(StageTest, ARestoreWhoseRecordCannotBeWrittenKeepsTheBackup) {
  Attach(Image("a"));
  auto m = NewTestManager();
  ASSERT_FALSE(m->Stage(ctx_, "ISO", std::nullopt).Err);
  Put(std::string(kPolicyFile), R"({"custom_url":"staged"})");
  // The record read-only (a read-only bind mount over it, inside the
  // test's mount namespace only).
  ASSERT_TRUE(mounts_->Bind(Record(), Record()));
  ASSERT_EQ(Sh("/bin/mount -o remount,bind,ro '" + Record() + "'"), 0);
  fakes::LogCapture log;
  ASSERT_TRUE(m->RestoreSoftwarePolicyFile(ctx_));
  EXPECT_FALSE(log.Containing("Custom URL if any may be lost.").empty());
  EXPECT_EQ(testutil::ReadFile(Real(std::string(kPolicyFile))), kPolicy);
  // The backup stays, so that the unstage can still put the policy back.
  EXPECT_EQ(testutil::ReadFile(Real(std::string(kPolicyBackupFile))), kPolicy);
  ASSERT_EQ(Sh("/bin/umount '" + Record() + "'"), 0);
  Put(std::string(kPolicyFile), R"({"custom_url":"staged"})");
  ASSERT_TRUE(m->Unstage(ctx_));
  ExpectNothingLeft();
}

TEST_F(StageTest, TheDrive) {
  const std::string a = Image("a");
  const std::string empty = images_ + "/blank.img";
  ASSERT_EQ(Sh("truncate -s 1M '" + empty + "'"), 0);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> devices;  // name, image
    ErrorCode code;
  } cases[] = {
      {"no drive", {}, ErrNoISO},
      {"two drives", {{"cdrom", a}, {"cdrom1", a}}, ErrMultipleISOs},
      {"no file system the mount knows", {{"cdrom", empty}}, ErrInvalidDevice},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(Real("/dev"))) fs::remove(e.path());
    for (const auto& [dev, image] : c.devices) Attach(image, dev);
    auto out = NewTestManager()->Stage(ctx_, "ISO", std::nullopt);
    ASSERT_TRUE(out.Err);
    const StageError* e = StageErrorOf(*out.Err);
    ASSERT_TRUE(e) << out.Err->Text();
    EXPECT_EQ(e->Code, c.code);
    EXPECT_FALSE(out.Telemetry);
    ExpectNothingLeft();  // the mount point of the failed mount is gone too
  }
}

TEST_F(StageTest, ImagesThatAreRefused) {
  auto manifestOf = [](const std::string& tree) { return tree + "/repos/patcher/package-pool/rpm-manifest.json"; };
  struct Case {
    const char* name;
    Payload payload;
    std::function<void(const std::string&)> change;
    ErrorCode code;  // 0: a plain error
    std::string text;
  } cases[] = {
      {"no image manifest", {}, [](const std::string& t) { fs::remove(t + "/iso-manifest.json"); }, ErrInvalidISO,
       "iso_manifest file is missing. Invalid iso mounted."},
      {"a named folder is missing", {}, [](const std::string& t) { fs::remove_all(t + "/ceip"); }, ErrInvalidISO,
       "Essential folders are missing. Invalid iso mounted."},
      {"a path that climbs out of the image", {},
       [](const std::string& t) {
         testutil::WriteFile(t + "/iso-manifest.json",
                             R"({"eula":"/../../..","ceip":"/ceip","upgrader_repo":"/repos/upgrader",)"
                             R"("patcher_repo":"/repos/patcher","ova":"/ova"})");
       },
       ErrInvalidISO, "Essential folders are missing. Invalid iso mounted."},
      {"a link that leaves the image", {},
       [](const std::string& t) {
         fs::remove_all(t + "/eula");
         fs::create_symlink("/etc", t + "/eula");
       },
       ErrInvalidISO, "Essential folders are missing. Invalid iso mounted."},
      {"a manifest that does not match its checksum", {},
       [&](const std::string& t) { testutil::WriteFile(manifestOf(t) + ".sha256", std::string(64, '0') + "\n"); },
       ErrInvalidRPMManifest, "Invalid RPM manifest file."},
      {"a manifest without its checksum", {}, [&](const std::string& t) { fs::remove(manifestOf(t) + ".sha256"); },
       0, ""},
      {"the version the appliance runs", {.version = "8.0.3.00400", .build = "400"}, nullptr, ErrUnsupportedUpgrade,
       "Unsupported upgrade."},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Attach(Image("refused" + std::to_string(n++), c.payload, c.change));
    auto out = NewTestManager()->Stage(ctx_, "ISO", std::nullopt);
    ASSERT_TRUE(out.Err);
    const StageError* e = StageErrorOf(*out.Err);
    if (c.code == 0) {
      EXPECT_FALSE(e) << out.Err->Text();
    } else {
      ASSERT_TRUE(e) << out.Err->Text();
      EXPECT_EQ(e->Code, c.code);
      EXPECT_EQ(e->Message, c.text);
    }
    EXPECT_TRUE(out.Telemetry);  // made once the image is mounted
    ExpectNothingLeft();
  }
}

TEST_F(StageTest, AnotherImageThanTheRecordedOne) {
  Attach(Image("a"));
  auto m = NewTestManager();
  auto staged = m->Stage(ctx_, "ISO", std::nullopt);
  ASSERT_FALSE(staged.Err) << staged.Err->Text();
  const std::string mp = staged.Details->MountPoint;
  ASSERT_EQ(Sh("/bin/umount '" + mp + "'"), 0);  // a restart
  Attach(Image("b", {.version = "8.0.3.00600", .build = "600"}));
  auto out = m->Stage(ctx_, "ISO", std::nullopt);
  ASSERT_TRUE(out.Err);
  ASSERT_TRUE(StageErrorOf(*out.Err));
  EXPECT_EQ(StageErrorOf(*out.Err)->Code, ErrStagedISOChanged);
  EXPECT_FALSE(Mounted(mp));
  EXPECT_EQ(testutil::ReadFile(Record()), EncodeStageDetails(*staged.Details));  // the record stays
  ASSERT_TRUE(m->Unstage(ctx_));
  ExpectNothingLeft();
}

TEST_F(StageTest, AForeignEntryOfTheWebRootIsLeftAlone) {
  testutil::WriteFile(Link() + "/index.html", "the web client's own\n");
  Attach(Image("a"));
  auto out = NewTestManager()->Stage(ctx_, "ISO", std::nullopt);
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(testutil::ReadFile(Link() + "/index.html"), "the web client's own\n");
  EXPECT_EQ(MountPoints(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(Record()));
  EXPECT_EQ(testutil::ReadFile(Real(std::string(kPolicyFile))), kPolicy);
}

TEST_F(StageTest, LinkedNodesBlockTheStage) {
  ::setenv("ZELC_FAKE_DC_ACCOUNT_DN", fakes::Slapd::DN("kr1").c_str(), 1);
  ::setenv("ZELC_FAKE_DC_ACCOUNT_PASSWORD", "machine-pw", 1);
  const std::string image = Image("yiq", {.blocked = {"yiq"}});
  Attach(image);
  struct Case {
    const char* name;
    std::string ldif;
    ErrorCode code;  // 0 with text: a plain error; 0 without: staged
    std::string text;
  } cases[] = {
      {"two nodes", fakes::Slapd::Computer("kr1", "8.0.3", "machine-pw") + fakes::Slapd::Computer("kr2", "8.0.3"),
       ErrBlockedTopology, "targetVersion=8.0.3.00500,sourceTopology=YIQ"},
      {"one node", fakes::Slapd::Computer("kr1", "8.0.3", "machine-pw"), 0, ""},
      // The machine account itself is no computer entry here.
      {"no node",
       "dn: " + fakes::Slapd::DN("kr1") + "\nobjectClass: person\ncn: kr1\nsn: kr1\nuserPassword: machine-pw\n\n", 0,
       "unable to find kr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = fakes::Slapd::Start(c.ldif);
    ASSERT_TRUE(dir) << dir.error().Text();
    auto m = NewTestManager();
    auto out = m->Stage(ctx_, "ISO", std::nullopt);
    if (c.code == 0 && c.text.empty()) {
      ASSERT_FALSE(out.Err) << out.Err->Text();
      ASSERT_TRUE(m->Unstage(ctx_));
    } else {
      ASSERT_TRUE(out.Err);
      const StageError* e = StageErrorOf(*out.Err);
      if (c.code == 0) {
        EXPECT_FALSE(e);
        EXPECT_EQ(out.Err->Text(), c.text);
      } else {
        ASSERT_TRUE(e) << out.Err->Text();
        EXPECT_EQ(e->Code, c.code);
        EXPECT_EQ(e->Message, c.text);
      }
    }
    ExpectNothingLeft();
  }
}

TEST_F(StageTest, HighAvailability) {
  struct Case {
    const char* name;
    std::vector<std::string> blocked;
    std::optional<std::string> aware;
    bool manualSupported;
    std::string topology;  // empty: staged
  } cases[] = {
      {"automatic set-up", {"krha-manual"}, "auto\n", false, ""},
      {"manual set-up", {"krha-manual"}, "AUTO", false, "KRHA-MANUAL"},
      {"manual set-up where the target supports it", {"krha-manual"}, "manual", true, ""},
      {"no set-up", {"krha-manual", "krha"}, std::nullopt, false, ""},
      {"any set-up", {"krha"}, "auto\n", false, "KRHA"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Real(std::string(kKRHAAware)));
    if (c.aware) Put(std::string(kKRHAAware), *c.aware);
    manualKRHA_ = c.manualSupported;
    Attach(Image("ha" + std::to_string(n++), {.blocked = c.blocked}));
    auto m = NewTestManager();
    auto out = m->Stage(ctx_, "ISO", std::nullopt);
    if (c.topology.empty()) {
      ASSERT_FALSE(out.Err) << out.Err->Text();
      ASSERT_TRUE(m->Unstage(ctx_));
    } else {
      ASSERT_TRUE(out.Err);
      ASSERT_TRUE(StageErrorOf(*out.Err)) << out.Err->Text();
      EXPECT_EQ(StageErrorOf(*out.Err)->Message, "targetVersion=8.0.3.00500,sourceTopology=" + c.topology);
    }
    ExpectNothingLeft();
  }
}

// The online repository and the depot, served by the test's web server: a
// signed product version catalogue and the OVA.
class OnlineStageTest : public StageTest {
 protected:
  void SetUp() override {
    StageTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The catalogue beside the repository's parents, and the OVA three
    // levels above the repository.
    Catalogue(dav_->Root() + "/a");
    testutil::WriteFile(dav_->Root() + "/a/b/c/" + kOva, "ova\n");
  }
  void Catalogue(const std::string& root) {
    const std::string pvc = root + std::string(kPVCPath);
    testutil::WriteFile(
        pvc, json{{"patches",
                   {{"KORVANE",
                     {{{"productVersion", "8.0.3.00500.555"},
                       {"artifacts",
                        {{"bundles",
                          {{{"type", "PATCH"}, {"binaries", {{{"fileName", kOva}, {"size", 4}, {"checksum", "ab"}}}}}}}}}}}}}}}
                 .dump());
    // The appliance's signature check (its stand-in): the SHA-256 in hex.
    testutil::WriteFile(pvc.substr(0, pvc.rfind('.')) + ".sig",
                        *util::checksum::GetFile(Context::Background(), pvc, "sha256") + "\n");
  }
  std::vector<std::string> DownloadFolders() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(Real(std::string(kWorkDir)))) {
      if (e.path().filename().string().starts_with("download-")) out.push_back(e.path().string());
    }
    return out;
  }
  static constexpr const char* kOva = "Tarvik-Korvane-Server-Appliance-8.0.3.00500-555_OVF10.ova";
};

TEST_F(OnlineStageTest, TheRequestedVersionOfTheCustomRepository) {
  Put(std::string(kPolicyFile), json{{"custom_url", dav_->Url("/a/b/c/d/e/8.0.3.00400")}}.dump());
  auto m = NewTestManager();
  auto out = m->Stage(ctx_, "UPDATE_REPO", "8.0.3.00500");
  ASSERT_FALSE(out.Err) << out.Err->Text();
  const StageDetails want{.Version = "8.0.3.00500", .Build = "555", .OvaPath = dav_->Url("/a/b/c/") + kOva,
                          .UpgradeRepo = dav_->Url("/a/b/c/d/e/8.0.3.00500"), .RepoType = "UPDATE_REPO"};
  EXPECT_EQ(*out.Details, want);
  EXPECT_EQ(testutil::ReadFile(Record()), EncodeStageDetails(want));
  EXPECT_EQ(DownloadFolders(), std::vector<std::string>{});
  auto same = m->Stage(ctx_, "UPDATE_REPO", "8.0.3.00500");
  ASSERT_FALSE(same.Err);
  EXPECT_EQ(*same.Details, want);
  auto other = m->Stage(ctx_, "UPDATE_REPO", "8.0.3.00600");
  ASSERT_TRUE(other.Err);
  EXPECT_EQ(other.Err->Text(), "stage already exists with a different version");
  // The draft's restore has nothing to do for an online stage.
  EXPECT_TRUE(m->RestoreSoftwarePolicyFile(ctx_));
  ASSERT_TRUE(m->Unstage(ctx_));
  EXPECT_FALSE(fs::exists(Record()));

  fs::remove(dav_->Root() + "/a/b/c/" + kOva);
  auto missing = m->Stage(ctx_, "UPDATE_REPO", "8.0.3.00500");
  ASSERT_TRUE(missing.Err);
  ASSERT_TRUE(StageErrorOf(*missing.Err));
  EXPECT_EQ(StageErrorOf(*missing.Err)->Code, ErrInvalidOVAPath);
  EXPECT_FALSE(fs::exists(Record()));
  EXPECT_EQ(DownloadFolders(), std::vector<std::string>{});
}

TEST_F(OnlineStageTest, TheDepotWithoutACustomRepository) {
  preld_ = true;
  fs::remove(Real(std::string(kPolicyFile)));
  Hooks h = TestHooks();
  h.getDepot = [this] { return component::upgraderepo::config::Repository{.URL = dav_->Url("/depot")}; };
  auto m = NewManager(h);
  auto none = m->Stage(ctx_, "UPDATE_REPO", "8.0.3.00500");
  ASSERT_TRUE(none.Err);  // the depot has no catalogue yet
  EXPECT_FALSE(fs::exists(Record()));
  // The depot's catalogue at its own path ("PROD/metadata/...").
  Catalogue(dav_->Root() + "/depot/PROD");
  fakes::LogCapture log;
  auto out = m->Stage(ctx_, "UPDATE_REPO", "8.0.3.00500");
  ASSERT_FALSE(out.Err) << out.Err->Text();
  EXPECT_TRUE(log.Has("Online Upgrade via PRELD"));
  EXPECT_EQ(*out.Details, (StageDetails{.Version = "8.0.3.00500", .Build = "555", .RepoType = "UPDATE_REPO"}));
  ASSERT_TRUE(out.Telemetry);
  EXPECT_EQ(out.Telemetry->TargetBuild, "555");
  EXPECT_EQ(out.Telemetry->SourceVersion, "8.0.3.00400");
  EXPECT_EQ(DownloadFolders(), std::vector<std::string>{});
}

TEST_F(OnlineStageTest, TheVersionIsRequiredAndOnlyNumbers) {
  auto m = NewTestManager();
  struct Case {
    std::optional<std::string> version;
    std::string text;
  } cases[] = {
      {std::nullopt, "no version selected. version is required when online repo is selected"},
      {"", "no version selected. version is required when online repo is selected"},
      {"8.0.3/../x", R"(invalid version "8.0.3/../x": not numbers separated by dots)"},
      {"8..0", R"(invalid version "8..0": not numbers separated by dots)"},
  };
  for (const auto& c : cases) {
    auto out = m->Stage(ctx_, "UPDATE_REPO", c.version);
    ASSERT_TRUE(out.Err);
    EXPECT_EQ(out.Err->Text(), c.text);
    EXPECT_FALSE(out.Telemetry);
  }
  EXPECT_FALSE(fs::exists(Record()));
}

}  // namespace
}  // namespace zelc::upgrade::iso
