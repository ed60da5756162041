/*
 * Runs the OVA precheck end to end and compares the notifications it returns, written as short
 * texts by Show. OvaTest prepares a scripts folder and a depot switch under the test's root and
 * replaces the size and free-space queries with fixed answers, recording what was asked for.
 * OvaServerTest builds on it with an nginx in a network namespace, so that the real size query is
 * used. Most tests walk a table of cases through Validate, and state shared between cases is reset
 * inside the loop.
 */
#include "server/component/upgradeprecheck/config/ova_validator.h"
#include "server/component/upgradeprecheck/config/config.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

#include "server/local/local.h"
#include "server/localization/localization_testing.h"
#include "server/util/quarnurl/quarnurl.h"
#include "tests/fakes/fakes.h"
#include "tests/fakes/mountns.h"
#include "tests/fakes/namespaces.h"
#include "server/component/upgradeprecheck/config/notifications_testing.h"
#include "tests/testutil/testutil.h"

namespace zelc::component::upgradeprecheck::config {
namespace ova_precheck_test {

namespace fs = std::filesystem;
using util::notifications::Notification;
using V = std::vector<std::string>;
using PStatus = upgrade::progress::Status;

// Show drops this prefix from the IDs. An ID that begins otherwise, such as
// "com.tarvik.korvane.zelc.failed_to_retrieve_ova_version.error", is shown whole.
const std::string M = "korvane.deployment.migration_upgrade.";
constexpr int64_t k5G = 5368709120;  // 5120.00 MB

// Inside this namespace "testing" finds config::testing before gtest's global namespace of the
// same name.
V Show(const std::optional<std::vector<Notification>>& list) { return testing::Show(list, M); }

// Returns the raw status of std::system, so callers compare it with 0 for success and read nothing
// else from it.
int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }

class OvaTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    fs::create_directories(Scripts());
    // The switch starts off, so a test takes the local or online route unless it turns the depot
    // on.
    Depot(false);
  }
  // Writes the switch as an override file. Validate looks the switch up on each run, so a test may
  // change it between cases.
  void Depot(bool on) {
    Put("/etc/tarvik/velmoraFeatures/b2b_fss_override.json",
        std::string(R"({"KORVANE_PRELD_INTEGRATION":)") + (on ? "true" : "false") + "}");
  }
  // The catalogue of the depot in the scripts folder: the 9.1.0 OVA of the size.
  void Catalogue(uint64_t size) {
    // Doubled braces are fmt's escape for literal ones; the single pair after "size" is the only
    // place filled in.
    testutil::WriteFile(fs::path(Scripts()) / "productVersionCatalog.json",
                        fmt::format(R"({{"patches":{{"KORVANE":[{{"productVersion":"9.1.0.00000.500",
      "artifacts":{{"bundles":[{{"type":"PATCH","binaries":[{{"fileName":"Tarvik-Korvane-Server-Appliance-9.1.0.ova",
      "size":{},"checksum":"ab"}}]}}]}}}}]}}}})",
                                    size));
  }
  // With this file in place the repository's version can be read, so a version check gets as far
  // as the OVA itself.
  void Manifest() {
    testutil::WriteFile(fs::path(Scripts()) / "rpm-manifest.json",
                        R"({"header":{"version":"9.1.0.00000","buildnumber":"500","changesetnumber":"7",)"
                        R"("releasedate":"March 01, 2027","cutoff_days":"6M"}})");
  }
  Params Remote(std::string location) const {
    Params p;
    // The checksum keeps Validate from comparing versions, so tests using these parameters as they
    // are see only findings about location, size and space.
    p.Deployment.Ova = {.Location = std::move(location), .Checksum = "ab"};
    // The parameters carry the path without the test's root, while the helpers write through
    // Scripts(), which adds it.
    p.ScriptsLocation.LocalPath = kScripts;
    return p;
  }
  // The validator with the remote size and free space answered by the test.
  OVAValidator Fake(int64_t size, std::optional<uint64_t> free) {
    // The size callback keeps a pointer to the fixture, so the validator must not outlive the test
    // that made it.
    OVAValidator v("/storage/lifecycle/zelc");
    v.getFileSize = [this, size](const Context&, const OVAValidator::Repository& r, OVAValidator::File f) {
      // Recorded as the folder URL, a space and the file name, which shows how the location was
      // split. An empty record proves that no size was asked for.
      asked_.push_back(r.URL + " " + f.Path);
      return std::pair<int64_t, Status>{size, Ok()};
    };
    v.getFreeSpace = [free](const Context&, const std::string&) -> Result<uint64_t> {
      // An empty optional stands for a failing query, which the validator must turn into a
      // warning.
      if (!free) return Fail("statfs: permission denied");
      return *free;
    };
    return v;
  }

  localization::testing::Localized loc_{localization::testing::FourLocales()};
  // The scripts folder, a fixed path under the test's root.
  static constexpr const char* kScripts = "/storage/scripts";
  std::string Scripts() const { return Real(kScripts); }
  // Grows with each size query, so a table that checks it per case has to clear it first.
  V asked_;
  Context ctx_;
};

const std::string kWork = "/storage/lifecycle/zelc";

// The parameters leave the stage status at its default, which counts as pending, so these cases
// reach the online route. They pin the limit of the space check to the byte and show which
// locations are refused before any query.
TEST_F(OvaTest, RemoteLocationSizeAndSpace) {
  const std::string insecure = "insecure_ova_url_error";
  struct Case {
    std::string name, location;
    int64_t size;
    std::optional<uint64_t> free;
    V errors, warnings, asked;
  } cases[] = {
      {"https, room to spare", "https://ova.example/dir/x.ova", k5G, uint64_t(k5G) * 2, {}, {},
       {"https://ova.example/dir x.ova"}},
      {"free space equal to the size passes", "https://ova.example/x.ova", k5G, uint64_t(k5G), {}, {},
       {"https://ova.example/ x.ova"}},
      {"one byte short", "https://ova.example/x.ova", k5G, uint64_t(k5G) - 1,
       {"not_enough_free_storage_space_error(" + kWork + ";5120.00;5120.00)"}, {}, {"https://ova.example/ x.ova"}},
      {"free space unknown", "https://ova.example/x.ova", k5G, std::nullopt, {},
       {"cannot_check_free_storage_space_warning(" + kWork + "|" + kWork + ";5120.00)"},
       {"https://ova.example/ x.ova"}},
      {"no length announced: one warning, no space check", "https://ova.example/x.ova", -1, std::nullopt, {},
       {"unknown_size_ova_warning"}, {"https://ova.example/ x.ova"}},
      {"scheme in capitals: insecure, still sized", "HTTPS://ova.example/x.ova", k5G, uint64_t(k5G) - 1,
       {insecure, "not_enough_free_storage_space_error(" + kWork + ";5120.00;5120.00)"}, {},
       {"HTTPS://ova.example/ x.ova"}},
      // Only HTTPS goes out: a plain-HTTP location could reach the
      // appliance's own services, a file location its files.
      {"plain http: insecure and not asked", "http://localhost:1080/x.ova", k5G, uint64_t(k5G), 
       {insecure, "inaccessible_url_error(http://localhost:1080/x.ova)"}, {}, {}},
      {"FILE in capitals reads nothing", "FILE:///etc/passwd", k5G, uint64_t(k5G),
       {insecure, "inaccessible_url_error(FILE:///etc/passwd)"}, {}, {}},
      {"empty location", "", k5G, uint64_t(k5G), {insecure, "inaccessible_url_error"}, {}, {}},
      // Schemes that only begin with "https" are other schemes.
      {"httpsx scheme", "httpsx://ova.example/x.ova", k5G, uint64_t(k5G),
       {insecure, "inaccessible_url_error(httpsx://ova.example/x.ova)"}, {}, {}},
      {"https- scheme", "https-x:ova.example/x.ova", k5G, uint64_t(k5G),
       {insecure, "inaccessible_url_error(https-x:ova.example/x.ova)"}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asked_.clear();
    auto v = Fake(c.size, c.free);
    ASSERT_TRUE(*v.IsApplicable(ctx_, Remote(c.location)));
    auto o = v.Validate(ctx_, Remote(c.location));
    // A bad location or too little space is a finding; the run itself succeeds.
    EXPECT_FALSE(o.Err);
    ASSERT_TRUE(o.Notifications);
    EXPECT_EQ(Show(o.Notifications->Errors), c.errors);
    EXPECT_EQ(Show(o.Notifications->Warnings), c.warnings);
    EXPECT_EQ(asked_, c.asked);
  }
  Params deployed;
  // An empty deployment is enough, since its presence alone makes the precheck not applicable.
  deployed.TargetDeployment.emplace();
  OVAValidator v(kWork);
  EXPECT_FALSE(*v.IsApplicable(ctx_, deployed));
  EXPECT_EQ(v.Name(), "*validator.OVAValidator");
  // The server fixture finds the precheck in the catalogue by this ID, so the two texts must
  // agree.
  EXPECT_EQ(v.ID(), "migration_upgrade.precheck.ova");
}

// A cancellation met by the size query is returned with what was gathered.
TEST_F(OvaTest, CancelledDuringTheSizeQuery) {
  auto [ctx, cancel] = WithCancel(ctx_);
  OVAValidator v(kWork);
  v.getFileSize = [&](const Context& c, const OVAValidator::Repository&, OVAValidator::File) {
    // Cancelling inside the query and returning the context's own error imitates a download check
    // cut short midway.
    cancel();
    return std::pair<int64_t, Status>{-1, Fail(*c.Err())};
  };
  // Zero bytes free would add a space error if the check went on, so the single expected error
  // also shows that it stopped.
  v.getFreeSpace = [](const Context&, const std::string&) -> Result<uint64_t> { return 0; };
  // The capital scheme causes an insecure finding before the size query, which gives the cancelled
  // run something to keep.
  auto o = v.Validate(ctx, Remote("HTTPS://ova.example/x.ova"));
  ASSERT_TRUE(o.Err);
  ASSERT_TRUE(o.Notifications);
  EXPECT_EQ(Show(o.Notifications->Errors), V{"insecure_ova_url_error"});
}

TEST_F(OvaTest, DepotCatalogueAndSize) {
  // Written as the recorder in Fake writes it: the depot folder, a space, then the catalogued file
  // name.
  const std::string url = "http://localhost:1080/depot/PROD/COMP/KORVANE Tarvik-Korvane-Server-Appliance-9.1.0.ova";
  struct Case {
    std::string name;
    bool on;
    std::string repoURL, location, version;
    std::optional<uint64_t> catalogued;  // none: no catalogue
    int64_t found;
    V errors, asked;
  } cases[] = {
      {"catalogued size found, room", true, "", "", "9.1.0.00000.500", k5G, k5G, {}, {url}},
      {"size mismatch names both", true, "", "", "9.1.0.00000.500", 7, k5G,
       {"preld_file_size_mismatch.text(Tarvik-Korvane-Server-Appliance-9.1.0.ova;7;" + std::to_string(k5G) + ")"},
       {url}},
      {"no length is -1", true, "", "", "9.1.0.00000.500", 7, -1,
       {"preld_file_size_mismatch.text(Tarvik-Korvane-Server-Appliance-9.1.0.ova;7;-1)"}, {url}},
      {"not in the depot", true, "", "", "9.1.0.00000.500", std::nullopt, k5G,
       {"preld_file_not_found.text(Tarvik-Korvane-Server-Appliance*.ova;9.1.0.00000.500|"
        "Tarvik-Korvane-Server-Appliance*.ova;9.1.0.00000.500)"},
       {}},
      {"target version does not parse", true, "", "", "9.x", k5G, k5G, {"invalid_target_version(9.x)"}, {}},
      // The remote case then: an empty location fails the HTTPS rule.
      {"a repository URL given: no depot case", true, "https://repo.example/r", "", "9.1.0.00000.500", k5G, k5G,
       {"insecure_ova_url_error", "inaccessible_url_error"}, {}},
      {"switch off: no depot case", false, "", "", "9.1.0.00000.500", k5G, k5G,
       {"insecure_ova_url_error", "inaccessible_url_error"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Depot(c.on);
    // Removed for each case so that the one without a catalogue does not inherit the file of the
    // case before; removing a missing file is no error.
    fs::remove(fs::path(Scripts()) / "productVersionCatalog.json");
    if (c.catalogued) Catalogue(*c.catalogued);
    asked_.clear();
    // Free space equals the catalogued size, so the case with matching sizes passes exactly at the
    // limit.
    auto v = Fake(c.found, uint64_t(k5G));
    Params p = Remote(c.location);
    p.Version = c.version;
    p.ScriptsLocation.RepositorySettings.URL = c.repoURL;
    // The depot case looks at neither the stage nor the version.
    if (c.on && c.repoURL.empty()) {
      p.Deployment.Ova.Checksum.clear();
      // The stage is then no longer pending. Had the run left the depot route, nothing would be
      // asked for, and the recorded URL would be missing.
      p.UpgradeState.StageStatus = PStatus{.StartTime = std::chrono::system_clock::now(), .Progress = 40};
    }
    auto o = v.Validate(ctx_, p);
    EXPECT_FALSE(o.Err);
    ASSERT_TRUE(o.Notifications);
    EXPECT_EQ(Show(o.Notifications->Errors), c.errors);
    EXPECT_EQ(asked_, c.asked);
  }
}

TEST_F(OvaTest, LocalFileStageAndVersion) {
  fakes::LogCapture log;
  // The file exists but holds plain text, so a finding in its cases comes from the version check
  // and not from a missing file.
  testutil::WriteFile(root_ / "x.ova", "not really an OVA");
  const std::string missingOva = (root_ / "missing.ova");
  struct Case {
    std::string name, location, checksum;
    bool pending = true, manifest = false;
    V errors;
    bool err = false;
    bool downloaded = true;
  } cases[] = {
      {"local file present, version: repository manifest unreadable, OVA not read", "file://" + (root_ / "x.ova"),
       "", true, false, {"repository.manifest.load.error"}},
      {"local file missing", "file:" + missingOva, "x", true, false,
       {"failed_to_find_offline_ova.error(" + missingOva + ")"}},
      {"manifest read, then the OVA's version", "file://" + (root_ / "x.ova"), "", true, true,
       {"com.tarvik.korvane.zelc.failed_to_retrieve_ova_version.error"}},
      {"stage not pending: only the version", "https://ova.example/x.ova", "", false, false,
       {"repository.manifest.load.error"}},
      {"checksum given: no version check", "https://ova.example/x.ova", "ab", false, false, {}},
      // Before the download there is no OVA to read: the check of a new
      // upgrade must not fail on it.
      {"not downloaded yet: no version check", "https://ova.example/x.ova", "", false, true, {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a manifest, and only those that ask for one get it back.
    fs::remove(fs::path(Scripts()) / "rpm-manifest.json");
    if (c.manifest) Manifest();
    log.Clear();
    auto v = Fake(k5G, uint64_t(k5G));
    Params p = Remote(c.location);
    p.Deployment.Ova.Checksum = c.checksum;
    // LocalStorage names a file that does not exist, so reading the OVA's version must fail. Where
    // only the manifest error is expected, this shows that the manifest is tried first.
    p.Deployment.Ova.LocalStorage = c.downloaded ? missingOva : "";
    // A start time with 40 percent progress takes the stage out of pending, so the https locations
    // here are not checked.
    if (!c.pending) p.UpgradeState.StageStatus = PStatus{.StartTime = std::chrono::system_clock::now(), .Progress = 40};
    auto o = v.Validate(ctx_, p);
    EXPECT_EQ(o.Err.has_value(), c.err);
    ASSERT_TRUE(o.Notifications);
    EXPECT_EQ(Show(o.Notifications->Errors), c.errors);
    // The record is not cleared in this loop, so it covers the cases run so far: local files and
    // stages already begun query no remote size.
    EXPECT_TRUE(asked_.empty());
    // A skipped version check leaves no notification, so the log line is what tells it apart from
    // a check that passed.
    if (!c.checksum.empty() && !c.pending) {
      EXPECT_TRUE(log.Has("OVA version is not validated: checksum given: true, target deployed: false"));
    }
    if (!c.downloaded) {
      EXPECT_TRUE(log.Has("OVA version is not validated: the OVA is not downloaded yet"));
    }
  }
}

// Real free space: a small tmpfs of the test's own mount namespace.
TEST_F(OvaTest, FreeSpaceOfARealFileSystem) {
  // Mounting in a namespace of its own keeps the tmpfs out of the host's mount table; where that
  // is not permitted the test is skipped.
  fakes::ThreadMountNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << "no mount namespaces here";
  const std::string dir = (root_ / "work");
  fs::create_directories(dir);
  ASSERT_EQ(Sh("mount -t tmpfs -o size=4m zelc-ova " + dir), 0);
  OVAValidator v(dir);
  v.getFreeSpace = local::GetFreeSpace;
  auto free = local::GetFreeSpace(ctx_, dir);
  ASSERT_TRUE(free) << free.error().Text();
  // An empty tmpfs has its whole size free: 4 << 20 is 4194304 bytes.
  EXPECT_EQ(*free, uint64_t{4} << 20);
  EXPECT_EQ(Show(v.validateEnoughStorageSpace(ctx_, *free, dir).Errors), V{});
  // 4194305 bytes are one too many, yet both figures round to 4.00 in the message.
  EXPECT_EQ(Show(v.validateEnoughStorageSpace(ctx_, *free + 1, dir).Errors),
            V{"not_enough_free_storage_space_error(" + dir + ";4.00;4.00)"});
  Sh("umount " + dir);
}

// ---- through the real curl to nginx in a namespace of the test's own

class OvaServerTest : public OvaTest {
 protected:
  // The order matters: certificates and files must exist before nginx starts, and both ports must
  // answer before a test runs. A skip here returns early, so TearDown has to cope with an in_ that
  // was not created.
  void SetUp() override {
    OvaTest::SetUp();
    ns_ = fakes::NetNamespace::New();
    if (!ns_ || Sh("command -v nginx >/dev/null") != 0) GTEST_SKIP() << "no network namespace or nginx here";
    const std::string d = srv_.path();
    ASSERT_EQ(Sh("cd " + d + " && openssl req -x509 -days 2 -subj /CN=zelc-test-ca -newkey ec -pkeyopt "
                 "ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem 2>/dev/null && "
                 "openssl req -subj /CN=127.0.0.1 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                 "-keyout server.key -out server.csr 2>/dev/null && "
                 "printf 'subjectAltName=IP:127.0.0.1\\n' > server.ext && "
                 "openssl x509 -req -days 2 -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                 "-extfile server.ext -out server.pem 2>/dev/null"),
              0);
    fs::create_directories(srv_ / "www/ova");
    fs::create_directories(srv_ / "www/nolength");
    fs::create_directories(srv_ / "www/depot/PROD/COMP/KORVANE");
    // Sparse: the sizes are announced, never sent.
    ASSERT_EQ(Sh("truncate -s " + std::to_string(k5G) + " " + d + "/www/ova/x.ova " + d +
                 "/www/depot/PROD/COMP/KORVANE/Tarvik-Korvane-Server-Appliance-9.1.0.ova"),
              0);
    // Served through sub_filter in the configuration below. As nginx may change the body there, it
    // sends no Content-Length, which gives the case of an unknown size.
    testutil::WriteFile(srv_ / "www/nolength/x.ova", "abc");
    // {0} is the server's folder, and the logs, pid file and temporary paths are all kept inside
    // it. With "daemon off" nginx stays the spawned process itself and does not detach.
    testutil::WriteFile(srv_ / "nginx.conf", fmt::format(R"(daemon off; master_process off; worker_processes 1;
pid {0}/nginx.pid; error_log {0}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log {0}/access.log;
  client_body_temp_path {0}/t1; proxy_temp_path {0}/t2; fastcgi_temp_path {0}/t3; uwsgi_temp_path {0}/t4; scgi_temp_path {0}/t5;
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:8443 ssl; ssl_certificate {0}/server.pem; ssl_certificate_key {0}/server.key;
    root {0}/www;
    location /nolength/ {{ sub_filter 'a' 'b'; sub_filter_types *; }}
  }}
  server {{ listen 127.0.0.1:1080; root {0}/www; }}
}}
)",
                                                         d));
    ns_->Spawn({"nginx", "-p", d, "-c", d + "/nginx.conf"}, d + "/nginx.out");
    // Tries up to 200 times with 0.05 s between, about ten seconds plus the time curl takes. Both
    // ports must answer in the same round, and -k is needed because the test's CA is unknown to
    // curl.
    int up = ns_->Run("for i in $(seq 200); do curl -s -o /dev/null http://127.0.0.1:1080/ova/x.ova --head && "
                      "curl -sk -o /dev/null --head https://127.0.0.1:8443/ova/x.ova && exit 0; sleep 0.05; done; exit 1");
    ASSERT_EQ(up, 0) << testutil::ReadFile(srv_ / "error.log") << testutil::ReadFile(srv_ / "nginx.out");
    util::quarnurl::ResetForTest(false);
    in_ = std::make_unique<fakes::ThreadIn>(*ns_);
    ASSERT_TRUE(in_->ok());
  }
  void TearDown() override {
    // Dropped first, before the shared URL state is reset and the base fixture is taken down.
    in_.reset();
    util::quarnurl::ResetForTest();
    OvaTest::TearDown();
  }
  // The catalogue's validator, its free space answered by the test.
  OVAValidator Built(uint64_t free) {
    // Taking the validator from GetPrechecks tests the size query it is really wired with; only
    // the free space is replaced.
    PrecheckPtr built;
    for (const auto& p : GetPrechecks())
      if (p->ID() == "migration_upgrade.precheck.ova") built = p;
    auto* real = dynamic_cast<OVAValidator*>(built.get());
    EXPECT_NE(real, nullptr) << "the catalogue builds a stand-in";
    // Works on a copy, so the catalogue's object keeps its own free-space query. If the cast
    // fails, the expectation above has already failed the test, and the plain validator avoids a
    // null dereference.
    OVAValidator v = real ? *real : OVAValidator(kWork);
    v.getFreeSpace = [free](const Context&, const std::string&) -> Result<uint64_t> { return free; };
    return v;
  }
  Params Pinned(const std::string& path) const {
    Params p = Remote("https://127.0.0.1:8443/" + path);
    p.Deployment.Ova.SSLVerify = true;
    // Pins the server's own certificate, so the connection does not depend on the system's trusted
    // CAs.
    p.Deployment.Ova.Certificate = testutil::ReadFile(srv_ / "server.pem");
    return p;
  }

  testutil::TempDir srv_;
  // Declared before in_, so that in_, which was built from this namespace, is destroyed first.
  std::unique_ptr<fakes::NetNamespace> ns_;
  std::unique_ptr<fakes::ThreadIn> in_;
};

// The same size rules as with the fakes, now with sizes taken from real response headers. Two
// cases offer 0 bytes of free space, so a space check made without a known size would show up as
// an extra error.
TEST_F(OvaServerTest, SizesAsTheServerAnnouncesThem) {
  struct Case {
    std::string name;
    Params params;
    uint64_t free;
    V errors, warnings;
  } cases[] = {
      {"pinned, one byte short", Pinned("ova/x.ova"), uint64_t(k5G) - 1,
       {"not_enough_free_storage_space_error(" + kWork + ";5120.00;5120.00)"}, {}},
      {"pinned, exactly enough", Pinned("ova/x.ova"), uint64_t(k5G), {}, {}},
      {"no length", Pinned("nolength/x.ova"), 0, {}, {"unknown_size_ova_warning"}},
      {"not there", Pinned("ova/none.ova"), 0, {"inaccessible_url_error(https://127.0.0.1:8443/ova/none.ova)"}, {}},
      {"another server's certificate", [&] {
         Params p = Pinned("ova/x.ova");
         // The CA did sign the server's certificate, yet pinning it must fail: the pin has to be
         // the certificate the server presents.
         p.Deployment.Ova.Certificate = testutil::ReadFile(srv_ / "ca.pem");
         return p;
       }(), uint64_t(k5G), {"inaccessible_url_error(https://127.0.0.1:8443/ova/x.ova)"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = Built(c.free);
    auto o = v.Validate(ctx_, c.params);
    EXPECT_FALSE(o.Err);
    ASSERT_TRUE(o.Notifications);
    EXPECT_EQ(Show(o.Notifications->Errors), c.errors);
    EXPECT_EQ(Show(o.Notifications->Warnings), c.warnings);
  }
  // The depot on its own plain-HTTP port.
  Depot(true);
  // The file on the server is 5368709120 bytes long. A catalogue entry of that size passes with
  // equal free space, and an entry of 7 gives a mismatch naming both numbers.
  for (auto [catalogued, want] : std::vector<std::pair<uint64_t, V>>{
           {uint64_t(k5G), {}},
           {7, {"preld_file_size_mismatch.text(Tarvik-Korvane-Server-Appliance-9.1.0.ova;7;" + std::to_string(k5G) + ")"}}}) {
    Catalogue(catalogued);
    // The OVA location and the repository URL stay empty, as the depot route requires.
    Params p;
    p.Version = "9.1.0.00000.500";
    p.ScriptsLocation.LocalPath = kScripts;
    auto o = Built(uint64_t(k5G)).Validate(ctx_, p);
    EXPECT_FALSE(o.Err);
    ASSERT_TRUE(o.Notifications);
    EXPECT_EQ(Show(o.Notifications->Errors), want);
  }
}

}  // namespace ova_precheck_test
}  // namespace zelc::component::upgradeprecheck::config
