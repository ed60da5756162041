#include "server/component/upgraderepo/upgraderepo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "server/component/upgraderepo/internal/curl/curl.h"
#include "server/localization/localization_testing.h"
#include "server/util/checksum/checksum.h"
#include "server/util/file/file.h"
#include "server/util/quarnurl/quarnurl.h"
#include "tests/fakes/fakes.h"
#include "tests/fakes/namespaces.h"
#include "tests/testutil/testutil.h"

namespace zelc::component::upgraderepo {
namespace {

using namespace std::chrono_literals;
namespace curl = internal::curl;
namespace fs = std::filesystem;

int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }

std::string Sha256(const std::string& path) {
  auto s = util::checksum::GetFile(Context::Background(), path, "sha256");
  return s ? *s : "";
}

// Texts of the arguments, for looking at what curl would get.
std::vector<std::string> Texts(const std::vector<util::exec::Arg>& args) {
  std::vector<std::string> out;
  for (const auto& a : args) out.push_back(a.Text());
  return out;
}
bool HasSeq(const std::vector<std::string>& v, std::vector<std::string> seq) {
  return std::search(v.begin(), v.end(), seq.begin(), seq.end()) != v.end();
}
bool Has(const std::vector<std::string>& v, const std::string& x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// ---- checks without a network

TEST(RepositoryURI, AcceptedAndRefused) {
  struct Case {
    std::string uri, wantMsg;
  } cases[] = {
      {"https://repo.example/upd", ""},
      {"HTTPS://repo.example/upd", ""},
      {"file:///storage/repo", ""},
      {"file://LocalHost/storage/repo", ""},
      {"/storage/repo", ""},
      {"file://other/storage/repo", "korvane.deployment.migration_upgrade.repository.remote_file_not_supported_error"},
      {"ftp://repo.example/upd", "korvane.deployment.migration_upgrade.repository.invalid_repository_uri_scheme_error"},
      {"http://repo.example/upd", "korvane.deployment.migration_upgrade.repository.invalid_repository_uri_scheme_error"},
      {"storage/repo", "korvane.deployment.migration_upgrade.repository.invalid_repository_uri_error"},
      {"https://bad host\x01/", "korvane.deployment.migration_upgrade.repository.invalid_repository_uri_error"},
  };
  localization::testing::Localized loc{localization::testing::FourLocales()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto s = ValidateRepositoryURI(Context::Background(), c.uri);
    if (c.wantMsg.empty()) {
      EXPECT_TRUE(s) << s.error().Text();
      continue;
    }
    ASSERT_FALSE(s);
    auto errs = loc.log->Messages(localization::testing::Level::Error);
    EXPECT_FALSE(errs.empty());
  }
  auto errs = loc.log->Messages(localization::testing::Level::Error);
  EXPECT_NE(std::find(errs.begin(), errs.end(), "URI 'ftp://repo.example/upd' has scheme 'ftp' which is not valid for repository URI"),
            errs.end());
}

// A caller's address or version of 100 KB, refused: the log takes a
// bounded part of it.
TEST(RepositoryURI, AHugeRefusedTextTakesABoundedLog) {
  localization::testing::Localized loc{localization::testing::FourLocales()};
  const std::string huge(100 * 1024, 'x');
  for (const std::string& uri : {"https://bad host\x01/" + huge, "file://other/" + huge, "ftp://repo/" + huge,
                                 "ftp" + huge + "://repo/"}) {
    EXPECT_FALSE(ValidateRepositoryURI(Context::Background(), uri));
  }
  EXPECT_TRUE(
      ValidateZelcVersionWithSpecVersion(Context::Background(), "9.0." + huge, {.Version = "9.0.1.00100"}).HasErrors());
  std::size_t bytes = 0;
  for (const auto& line : loc.log->lines) bytes += line.msg.size();
  EXPECT_LT(bytes, 8u * 1024u);
}

TEST(Versions, CutoffDays) {
  struct Case {
    std::string text;
    int want;
    bool ok;
  } cases[] = {{"6M", 180, true}, {"6m", 180, true}, {"45d", 45, true}, {"45D", 45, true}, {"", 0, true},
               {"7", 0, true},    {"12X", 12, true}, {"xD", 0, false},  {"99999999999M", 0, false},
               {"80000000M", 0, false}};
  for (const auto& c : cases) {
    auto r = internal::ParseCutoffDays(Context::Background(), c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (c.ok) { EXPECT_EQ(*r, c.want) << c.text; }
  }
}

TEST(Versions, FromTheRPMManifest) {
  testutil::TempDir d;
  auto write = [&](std::string date, std::string build) {
    testutil::WriteFile(d / "rpm-manifest.json",
                        R"({"header":{"version":"9.0.2.00100","buildnumber":")" + build +
                            R"(","changesetnumber":"7","releasedate":")" + date + R"(","cutoff_days":"6M"}})");
  };
  write("March 05, 2024", "42");
  auto v = GetVersion(Context::Background(), d.path().string());
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v->Version, "9.0.2.00100");
  EXPECT_EQ(v->Build, 42);
  EXPECT_EQ(v->Change, 7);
  EXPECT_EQ(v->CutoffDays, 180);
  EXPECT_EQ(util::appliance::FormatTime(v->ReleaseDate), "2024-03-05 00:00:00 +0000 UTC");
  for (auto [date, build] : {std::pair{"March 5, 2024", "42"}, std::pair{"March 05, 2024", "4x2"}}) {
    write(date, build);
    EXPECT_FALSE(GetVersion(Context::Background(), d.path().string())) << date << " " << build;
  }
}

TEST(Versions, InstalledAgainstTarget) {
  localization::testing::Localized loc{localization::testing::FourLocales()};
  struct Case {
    std::string target;
    util::appliance::Version installed;
    std::string wantID;
  } cases[] = {
      {"9.0.2.00100", {.Version = "9.0.2.00100", .Build = 42}, ""},
      {"9.0.2.00100.42", {.Version = "9.0.2.00100"}, ""},
      {"9.0.2.00100.42", {.Version = "9.0.2.00100", .Build = 42}, ""},
      {"9.0.2.00100.43",
       {.Version = "9.0.2.00100", .Build = 42},
       "korvane.deployment.migration_upgrade.operator_validation.spec_version_mismatch"},
      {"9.0.3", {.Version = "9.0.2"}, "korvane.deployment.migration_upgrade.operator_validation.spec_version_mismatch"},
      {"1.2.3.4.5.6", {.Version = "9.0.2"}, "korvane.deployment.migration_upgrade.spec.version.invalid_format"},
      {"9.0.2", {.Version = "bad!"}, "korvane.deployment.migration_upgrade.zelc_validation.invalid_version_format_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto w = ValidateZelcVersionWithSpecVersion(Context::Background(), c.target, c.installed);
    if (c.wantID.empty()) {
      EXPECT_FALSE(util::notifications::HasErrors(&w));
      continue;
    }
    ASSERT_TRUE(w.Errors && w.Errors->size() == 1u);
    EXPECT_EQ((*w.Errors)[0].Id, c.wantID);
  }
  config::RPMManifest m;
  m.Header.Version = "9.0.3";
  auto w = ValidateZELCVersion(Context::Background(), m, {.Version = "9.0.2"});
  ASSERT_TRUE(w.Errors && w.Errors->size() == 1u);
  EXPECT_EQ((*w.Errors)[0].Id, "korvane.deployment.migration_upgrade.operator_validation.version_mismatch");
}

// Both messages name the versions; no placeholder is left for the user.
TEST(Versions, MismatchNamesTheVersionToUse) {
  const std::string id = "korvane.deployment.migration_upgrade.operator_validation.version_mismatch";
  localization::testing::Localized loc{
      localization::testing::Bundles{{"en", id + " = repo {1} service {0}\n" + id + "_resolution = use {0}\n"}}};
  config::RPMManifest m;
  m.Header.Version = "9.0.3";
  auto w = ValidateZELCVersion(Context::Background(), m, {.Version = "9.0.2", .Build = 7});
  ASSERT_TRUE(w.Errors && w.Errors->size() == 1u);
  EXPECT_EQ((*w.Errors)[0].Message.DefaultMessage, "repo 9.0.3 service 9.0.2.7");
  ASSERT_TRUE((*w.Errors)[0].Resolution);
  EXPECT_EQ((*w.Errors)[0].Resolution->DefaultMessage, "use 9.0.2.7");
}

TEST(CurlArgs, WhatTheProgramGets) {
  Context ctx;
  util::quarnurl::ResetForTest(false);
  auto params = [](std::string url, std::chrono::nanoseconds timeout, std::string user, std::string pw) {
    config::Repository r{.URL = url, .Username = user, .Password = util::crypto::Sensitive(pw)};
    auto [f, s] = r.SetPaths(config::File{.Path = "f.bin", .DownloadTimeout = timeout}, "/d");
    return curl::Params{r, f};
  };
  auto a = curl::detail::BuildArgs(ctx, params("https://repo", 90500ms, "u", "p\"w\\"));
  auto v = Texts(a.argv);
  EXPECT_TRUE(HasSeq(v, {"--max-time", "90"}));
  EXPECT_TRUE(HasSeq(v, {"--connect-timeout", "15"}));
  EXPECT_TRUE(HasSeq(v, {"--capath", "/etc/ssl/certs"}));
  EXPECT_TRUE(HasSeq(v, {"--proto", "=http,https"}));
  EXPECT_TRUE(HasSeq(v, {"--config", "-"}));
  for (const auto& x : v) EXPECT_EQ(x.find("p\"w"), std::string::npos) << x;  // the password is not in argv
  EXPECT_EQ(a.config, "user = \"u:p\\\"w\\\\\"\n");

  v = Texts(curl::detail::BuildArgs(ctx, params("https://repo", 900ms, "u", "")).argv);
  EXPECT_FALSE(Has(v, "--max-time"));
  EXPECT_FALSE(Has(v, "--config"));

  // The depot on localhost: no TLS, proxy or pinning options.
  auto local = params("http://localhost:1080/depot", 0ns, "", "");
  local.Repository.Certificate = "not used";
  v = Texts(curl::detail::BuildArgs(ctx, local).argv);
  for (const char* opt : {"--capath", "--insecure", "--pinnedpubkey", "--proxy", "--noproxy"}) EXPECT_FALSE(Has(v, opt)) << opt;

  auto insecure = params("https://repo", 0ns, "", "");
  insecure.Repository.InsecureSkipVerify = true;
  insecure.Repository.Certificate = "x";
  v = Texts(curl::detail::BuildArgs(ctx, insecure).argv);
  EXPECT_TRUE(Has(v, "--insecure"));
  EXPECT_FALSE(Has(v, "--pinnedpubkey"));
  util::quarnurl::ResetForTest();
}

// The proxy URL, credentials and all, goes to curl on standard input.
class CurlProxyTest : public testutil::RootedTest {};

TEST_F(CurlProxyTest, ProxyStaysOffArgv) {
  Context ctx;
  util::quarnurl::ResetForTest(false);
  Put("/etc/sysconfig/proxy", "PROXY_ENABLED=\"yes\"\nHTTPS_PROXY=\"http://pu:ppw@proxy.example:3128\"\nNO_PROXY=\"localhost\"\n");
  config::Repository r{.URL = "https://repo"};
  auto [f, s] = r.SetPaths(config::File{.Path = "f.bin"}, "/d");
  auto a = curl::detail::BuildArgs(ctx, {r, f});
  auto v = Texts(a.argv);
  for (const auto& x : v) EXPECT_EQ(x.find("ppw"), std::string::npos) << x;
  EXPECT_FALSE(Has(v, "--proxy"));
  EXPECT_TRUE(HasSeq(v, {"--noproxy", "localhost"}));
  EXPECT_TRUE(HasSeq(v, {"--config", "-"}));
  EXPECT_EQ(a.config, "proxy = \"http://pu:ppw@proxy.example:3128\"\n");

  // The depot on localhost takes no proxy at all.
  auto [d, ds] = GetDepot().SetPaths(config::File{.Path = "f.bin"}, "/d");
  auto depot = curl::detail::BuildArgs(ctx, {GetDepot(), d});
  EXPECT_TRUE(depot.config.empty());
  EXPECT_FALSE(Has(Texts(depot.argv), "--noproxy"));
  util::quarnurl::ResetForTest();
}

TEST(CurlOutput, HeadersAndLogText) {
  struct Case {
    std::string out, name;
    int64_t want;
    bool ok;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 42\r\n\r\nzelc_http_code: 200\nzelc_redirect_url: \n", "content-length:", 42, true},
      {"HTTP/1.1 200 OK\r\n\r\nzelc_http_code: 200\n", "content-length:", -1, true},
      {"noise\n  ZELC_HTTP_CODE:   302  \n", "zelc_http_code:", 302, true},
      {"zelc_http_code: abc\n", "zelc_http_code:", 0, false},
      {std::string(70000, 'x') + "\nzelc_http_code: 200\n", "zelc_http_code:", -1, false},
  };
  for (const auto& c : cases) {
    auto [v, s] = curl::detail::HTTPIntHeader(c.out, c.name);
    EXPECT_EQ(s.has_value(), c.ok) << c.out.substr(0, 40);
    if (c.ok) { EXPECT_EQ(v, c.want) << c.out.substr(0, 40); }
  }
  std::string trace = "* Connected\r\n> GET / HTTP/1.1\r\n> Authorization: Basic dTpwdw==\r\n{ data\r\n< HTTP/1.1 200\r\n"
                      "\r1\r2\r3\r4\r5\r6\r7\r8\r9\r10\r\nzelc_http_code: 200";
  EXPECT_EQ(curl::detail::CurlOutput(trace, false), "1\n2\n3\n...\n8\n9\n10\nzelc_http_code: 200");
  EXPECT_EQ(curl::detail::CurlOutput(trace, true),
            "* Connected\n> GET / HTTP/1.1\n> Authorization: ***\n< HTTP/1.1 200\n1\n2\n3\n...\n8\n9\n10\nzelc_http_code: 200");
}

class LocalRepoTest : public ::testing::Test {
 protected:
  testutil::TempDir repo_, dir_;
};

TEST_F(LocalRepoTest, FileRepositoryIsNeverTouched) {
  testutil::WriteFile(repo_ / "p/f.iso", "payload");
  const std::string sum = Sha256(repo_ / "p/f.iso");
  config::Repository r{.URL = "file://" + repo_.path().string()};
  Context ctx;

  auto [copy, s] = DownloadFile(ctx, dir_.path().string(), r, {.Path = "p/f.iso", .Checksum = sum, .ChecksumAlgorithm = "sha256"});
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(copy.LocalPath, dir_ / "f.iso");
  EXPECT_EQ(testutil::ReadFile(copy.LocalPath), "payload");

  // In place, with a wrong checksum: refused, and the repository's file stays.
  auto [inPlace, bad] = DownloadFile(ctx, dir_.path().string(), r,
                                     {.Path = "p/f.iso", .Checksum = std::string(64, '0'), .ChecksumAlgorithm = "sha256",
                                      .SkipLocalCopy = true});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(config::ErrVerify));
  EXPECT_EQ(inPlace.LocalPath, repo_ / "p/f.iso");
  EXPECT_TRUE(fs::exists(repo_ / "p/f.iso"));

  // A checksum of only separators proves nothing: refused, the copy removed.
  auto [sep, sepErr] = DownloadFile(ctx, dir_.path().string(), r, {.Path = "p/f.iso", .Checksum = ": :", .ChecksumAlgorithm = "sha256"});
  ASSERT_FALSE(sepErr);
  EXPECT_TRUE(sepErr.error().Is(config::ErrVerify)) << sepErr.error().Text();
  EXPECT_FALSE(fs::exists(sep.LocalPath));

  auto [calc, cs] = CalculateChecksum(ctx, {.ChecksumAlgorithm = "sha256", .LocalPath = repo_ / "p/f.iso"});
  ASSERT_TRUE(cs);
  EXPECT_EQ(calc.Checksum, sum);
}

// A local repository below the storage folder is copied (as root) only
// from what lies beneath that folder: a link leading out of it, or any
// absolute one, is refused, and so is anything but a regular file.
class StorageRepoTest : public testutil::RootedTest {};

TEST_F(StorageRepoTest, LinksLeadTheCopyNowhereOutsideTheFolder) {
  Put("/secret", "root's own");
  Put("/storage/repo/p/f.iso", "payload");
  Put("/outside/f.iso", "not the repository's");
  fs::create_directories(Real("/dl"));
  fs::create_symlink(Real("/secret"), Real("/storage/repo/absolute"));
  fs::create_symlink("../../secret", Real("/storage/repo/climbs"));
  fs::create_symlink("/storage/repo/p/f.iso", Real("/storage/repo/rooted"));
  fs::create_symlink(Real("/outside"), Real("/storage/repo/away"));
  fs::create_symlink("p/f.iso", Real("/storage/repo/beside"));
  ASSERT_EQ(::mkfifo(Real("/storage/repo/fifo").c_str(), 0600), 0);
  // Without openat2 (older kernels) each step is opened without following
  // a link: a link that stays inside is refused too.
  struct Case {
    const char* path;
    bool copied, copiedStepwise;
  } cases[] = {
      {"p/f.iso", true, true},     {"beside", true, false},      {"absolute", false, false},
      {"climbs", false, false},    {"rooted", false, false},     {"away/f.iso", false, false},
      {"fifo", false, false},      {"p/../../secret", false, false},
  };
  config::Repository r{.URL = "file:///storage/repo"};
  struct Stepwise {
    ~Stepwise() { util::file::UseStepwiseOpenForTest(false); }
  } reset;
  for (bool stepwise : {false, true}) {
    util::file::UseStepwiseOpenForTest(stepwise);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.path) + (stepwise ? " stepwise" : ""));
      auto [f, s] = DownloadFile(Context::Background(), "/dl", r, {.Path = c.path, .LocalPath = "got"});
      if (stepwise ? c.copiedStepwise : c.copied) {
        ASSERT_TRUE(s) << s.error().Text();
        EXPECT_EQ(testutil::ReadFile(Real("/dl/got")), "payload");
      } else {
        EXPECT_FALSE(s);
        EXPECT_FALSE(fs::exists(Real("/dl/got")));
      }
      fs::remove(Real("/dl/got"));
    }
  }
}

// A listing's path whose clean form leaves the repository's own folder
// is refused with the reason, whether it climbs to a sibling folder, to
// the storage folder itself or past the root prefix; nothing is copied.
TEST_F(StorageRepoTest, AListedPathThatLeavesTheRepositoryIsRefused) {
  Put("/storage/repo/p/f.iso", "payload");
  Put("/storage/other/f.iso", "another repository's");
  Put("/storage/f.iso", "the storage folder's");
  Put("/secret", "outside the storage folder");
  fs::create_directories(Real("/dl"));
  config::Repository r{.URL = "file:///storage/repo/"};
  const std::string climbs = "../../../../../../../../../../../../../../../../../../..";
  for (const std::string& path : {std::string("../other/f.iso"), std::string("p/../../f.iso"),
                                  std::string("../repo-x/../other/f.iso"), climbs + Real("/secret"),
                                  climbs + "/etc/hostname", std::string("..")}) {
    SCOPED_TRACE(path);
    auto [f, s] = DownloadFile(Context::Background(), "/dl", r, {.Path = path, .LocalPath = "got"});
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(config::ErrDownload)) << s.error().Text();
    EXPECT_NE(s.error().Text().find("leaves the repository folder /storage/repo"), std::string::npos)
        << s.error().Text();
    EXPECT_FALSE(fs::exists(Real("/dl/got")));
  }
  auto [f, s] = DownloadFile(Context::Background(), "/dl", r, {.Path = "p/../p/f.iso", .LocalPath = "got"});
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(testutil::ReadFile(Real("/dl/got")), "payload");
}

// The check of a repository fetches its manifest into a folder of the
// temporary folder: the root's own "/tmp", or TMPDIR, which names a real
// folder also when it lies below the root prefix. Nothing stays there.
TEST_F(StorageRepoTest, TheCheckFetchesIntoTheTemporaryFolder) {
  fakes::FakePath path;  // the signature check's stand-in
  Put("/storage/repo/manifest/manifest-latest.xml", "<update><version>9.0.2</version></update>\n");
  Put("/storage/repo/manifest/manifest-latest.xml.sha256", Sha256(Real("/storage/repo/manifest/manifest-latest.xml")) + "\n");
  fs::create_directories(Real("/tmp"));
  struct Case {
    const char* name;
    std::string tmpdir;  // empty: unset
  } cases[] = {{"unset", ""}, {"below the root prefix", Real("/tmp")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::ScopedEnv tmpdir("TMPDIR", c.tmpdir.empty() ? std::nullopt : std::optional(c.tmpdir));
    Status s = ValidateRepository(Context::Background(), {.URL = "file:///storage/repo"});
    EXPECT_TRUE(s) << s.error().Text();
    EXPECT_TRUE(fs::is_empty(Real("/tmp")));
  }
}

// A location that begins with "-" reaches curl as a URL, never as an
// option: "-K" would read the named file as curl's configuration, which
// here would write the file it names.
TEST_F(LocalRepoTest, ADashLocationIsNoCurlOption) {
  const std::string leaked = dir_ / "leaked", cfg = repo_ / "cfg";
  testutil::WriteFile(cfg, "proto = \"=file\"\nurl = \"file://" + cfg + "\"\noutput = \"" + leaked + "\"\n");
  auto [size, s] = GetFileSize(Context::Background(), {.URL = "-K" + repo_.path().string()}, {.Path = "cfg"});
  EXPECT_FALSE(s);
  EXPECT_EQ(size, -1);
  EXPECT_FALSE(fs::exists(leaked));
}

TEST_F(LocalRepoTest, DepotLookupsAndPackages) {
  Context ctx;
  util::appliance::Version v{.Version = "9.0.2.00100"};
  auto [none, ns] = LocateFile(ctx, dir_.path().string(), "x-*.iso", v);
  ASSERT_FALSE(ns);
  EXPECT_TRUE(ns.error().Is(config::ErrPVC));
  testutil::WriteFile(dir_ / "productVersionCatalog.json", R"({"patches":{"KORVANE":[{"productVersion":"9.0.2.00100.42",
    "artifacts":{"bundles":[{"type":"PATCH","binaries":[{"fileName":"x-9.0.2.iso","size":7,"checksum":"ab"}]}]}}]}})");
  auto [f, s] = LocateFile(ctx, dir_.path().string(), "x-*.iso", v);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(f.Path, "PROD/COMP/KORVANE/x-9.0.2.iso");
  EXPECT_EQ(f.Checksum, "ab");
  EXPECT_EQ(f.ChecksumAlgorithm, "sha256");
  EXPECT_EQ(f.Size, 7u);
  auto [miss, ms] = LocateFile(ctx, dir_.path().string(), "y-*.iso", v);
  ASSERT_FALSE(ms);
  EXPECT_TRUE(ms.error().Is(config::ErrFind));
  EXPECT_EQ(GetDepot().URL, "http://localhost:1080/depot");

  testutil::WriteFile(dir_ / "manifest-latest.xml", R"(<u><packageGroups><group>
    <package name="a"><location>p/first.rpm</location><checksum256>aa</checksum256></package></group>
    <group><package name="a"><location>p/second.rpm</location></package></group></packageGroups></u>)");
  auto [pkg, ps] = FindPackage(ctx, dir_.path().string(), "a");
  ASSERT_TRUE(ps);
  EXPECT_EQ(pkg.Path, "p/first.rpm");
  EXPECT_EQ(pkg.ChecksumAlgorithm, "sha256");
  auto [nopkg, nps] = FindPackage(ctx, dir_.path().string(), "b");
  EXPECT_TRUE(nps);
  EXPECT_TRUE(nopkg.Path.empty());
}

TEST_F(LocalRepoTest, UnzipStaysInside) {
  const std::string zip = repo_ / "a.zip";
  // The stand-in runs the system's python3, not a version manager's shim.
  ASSERT_EQ(Sh("'" + fakes::BinDir() + "/python' - '" + zip + R"(' <<'EOF'
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1], 'w')
def add(name, data, mode):
    i = zipfile.ZipInfo(name); i.external_attr = mode << 16; z.writestr(i, data)
add('x', 'up', 0o100644)
add('d/', '', 0o040755)
add('d/suid', 'run me', 0o104755)
add('link', '/etc/passwd', 0o120777)
z.close()
EOF)"),
            0);
  const std::string dest = dir_ / "out";
  ASSERT_TRUE(Unzip(Context::Background(), zip, dest));
  EXPECT_EQ(testutil::ReadFile(dest + "/x"), "up");
  struct stat st{};
  ASSERT_EQ(stat((dest + "/d/suid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(lstat((dest + "/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));  // a link entry becomes a file holding its target

  // A link already in the destination is not written through.
  const std::string dest2 = dir_ / "out2";
  fs::create_directories(dest2);
  fs::create_symlink(repo_.path(), dest2 + "/d");
  EXPECT_FALSE(Unzip(Context::Background(), zip, dest2));
  EXPECT_FALSE(fs::exists(repo_ / "suid"));
  fs::remove(dest2 + "/x");
  fs::create_symlink(repo_ / "victim", dest2 + "/x");
  EXPECT_FALSE(Unzip(Context::Background(), zip, dest2));
  EXPECT_FALSE(fs::exists(repo_ / "victim"));

  EXPECT_FALSE(Unzip(Context::Background(), repo_ / "missing.zip", dest));
}

// An entry whose name leads out of the destination fails the whole
// unpacking and writes nothing outside; the unpacked bytes are bounded,
// the bound itself still allowed.
TEST_F(LocalRepoTest, UnzipRefusesEscapingEntriesAndBoundsItsSize) {
  auto make = [&](const std::string& zip, const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string adds;
    for (const auto& [name, data] : entries) adds += "add('" + name + "', '" + data + "')\n";
    return Sh("'" + fakes::BinDir() + "/python' - '" + zip + "' <<'EOF'\n"
              "import sys, zipfile\n"
              "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
              "def add(name, data):\n"
              "    i = zipfile.ZipInfo(name); i.external_attr = 0o100644 << 16; z.writestr(i, data)\n" +
              adds + "z.close()\nEOF");
  };
  const std::string dest = dir_ / "deep/out";
  for (const char* name : {"../x", "../../x", "a/../../x", "/../x", "a/b/../../../x"}) {
    const std::string zip = repo_ / "escape.zip";
    ASSERT_EQ(make(zip, {{"first", "1"}, {name, "up"}}), 0) << name;
    auto s = Unzip(Context::Background(), zip, dest);
    ASSERT_FALSE(s) << name;
    EXPECT_THAT(s.error().Text(), ::testing::HasSubstr("leads out of the destination")) << name;
    EXPECT_FALSE(fs::exists(dir_ / "deep/x")) << name;
    EXPECT_FALSE(fs::exists(dir_ / "x")) << name;
    EXPECT_FALSE(fs::exists(dest + "/x")) << name << ": bent back inside";
  }
  // Inside after all: taken.
  ASSERT_EQ(make(repo_ / "inside.zip", {{"a/../x", "in"}}), 0);
  ASSERT_TRUE(Unzip(Context::Background(), repo_ / "inside.zip", dest));
  EXPECT_EQ(testutil::ReadFile(dest + "/x"), "in");

  ASSERT_EQ(make(repo_ / "ten.zip", {{"a", "12345"}, {"b", "67890"}}), 0);
  EXPECT_TRUE(Unzip(Context::Background(), repo_ / "ten.zip", dir_ / "at", 10));
  auto over = Unzip(Context::Background(), repo_ / "ten.zip", dir_ / "over", 9);
  ASSERT_FALSE(over);
  EXPECT_THAT(over.error().Text(), ::testing::HasSubstr("exceeds its limit"));
}

// ---- nginx in a namespace of the test's own

struct Depot {
  std::unique_ptr<fakes::NetNamespace> ns;
  std::unique_ptr<testutil::TempDir> dir;
  std::string serverDER, otherDER;
  std::string D(const std::string& rel) const { return *dir / rel; }
  // Access-log lines for a request path.
  std::vector<std::string> Requests(const std::string& path) const {
    std::ifstream in(D("access.log"));
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);)
      if (l.starts_with(path + " ")) out.push_back(l);
    return out;
  }
  // The server logs a request once it has answered it, which can be after
  // the client is done: the count of a path is waited for (bounded).
  size_t RequestsOnceAtLeast(const std::string& path, size_t atLeast) const {
    for (int i = 0; i < 1000 && Requests(path).size() < atLeast; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Requests(path).size();
  }
};
Depot* gDepot = nullptr;

std::string Der(const std::string& pem, const std::string& der) {
  if (Sh("openssl x509 -in '" + pem + "' -outform DER -out '" + der + "'") != 0) return "";
  return testutil::ReadFile(der);
}

std::string NginxConf(const std::string& d) {
  std::string hops;
  for (int i = 1; i <= 11; ++i) hops += fmt::format("location = /hop{} {{ return 302 /hop{}; }}\n", i, i - 1);
  return fmt::format(R"(daemon off; master_process off; worker_processes 1;
pid {0}/nginx.pid; error_log {0}/error.log;
events {{ worker_connections 64; }}
http {{
  log_format t '$request_uri $status "$http_authorization"';
  access_log {0}/access.log t;
  client_body_temp_path {0}/t1; proxy_temp_path {0}/t2; fastcgi_temp_path {0}/t3; uwsgi_temp_path {0}/t4; scgi_temp_path {0}/t5;
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:8443 ssl; ssl_certificate {0}/server.pem; ssl_certificate_key {0}/server.key;
    root {0}/www;
    location = /busy {{ return 429; }}
    location = /down {{ return 503; }}
    location = /hop0 {{ return 302 /repo/file.bin; }}
    {1}
    location = /away {{ return 302 http://localhost:1080/depot/file.bin; }}
    location = /elsewhere {{ return 302 ftp://127.0.0.1/x; }}
    location /secret/ {{ if ($http_authorization != "Basic dTpwdw==") {{ return 401; }} }}
    location /norange/ {{ max_ranges 0; }}
  }}
  server {{ listen 127.0.0.1:1080; root {0}/www; }}
}}
)",
                     d, hops);
}

class DepotTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    auto dep = std::make_unique<Depot>();
    dep->ns = fakes::NetNamespace::New();
    if (!dep->ns || Sh("command -v nginx >/dev/null") != 0) return;
    dep->dir = std::make_unique<testutil::TempDir>();
    const std::string d = dep->dir->path().string();
    auto key = [&](const std::string& name, const std::string& subj, const std::string& signer) {
      std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d + "/" + name + ".key";
      if (signer.empty())
        return Sh("cd " + d + " && openssl req -x509 -days 2 -subj " + subj + ec + " -out " + name + ".pem 2>/dev/null") == 0;
      return Sh("cd " + d + " && openssl req -subj " + subj + ec + " -out " + name + ".csr 2>/dev/null && "
                "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > " + name + ".ext && "
                "openssl x509 -req -days 2 -in " + name + ".csr -CA " + signer + ".pem -CAkey " + signer +
                ".key -CAcreateserial -extfile " + name + ".ext -out " + name + ".pem 2>/dev/null") == 0;
    };
    ASSERT_TRUE(key("ca", "/CN=zelc-test-ca", "") && key("server", "/CN=127.0.0.1", "ca") &&
                key("other", "/CN=other", "") && key("signer", "/CN=zelc-test-signer", "ca"));
    dep->serverDER = Der(d + "/server.pem", d + "/server.der");
    dep->otherDER = Der(d + "/other.pem", d + "/other.der");

    auto put = [&](const std::string& rel, const std::string& text) { testutil::WriteFile(d + "/www/" + rel, text); };
    auto sign = [&](const std::string& file, const std::string& sig) {
      ASSERT_EQ(Sh("openssl dgst -sha256 -sign " + d + "/signer.key -out '" + d + "/www/" + sig + "' '" + d + "/www/" + file + "'"), 0);
    };
    put("repo/file.bin", "payload-1\n");
    put("secret/file.bin", "secret payload\n");
    put("norange/file.bin", "complete payload\n");
    put("depot/file.bin", "depot payload\n");
    put("repo/manifest/manifest-latest.xml", "<update><version>9.0.2</version></update>\n");
    sign("repo/manifest/manifest-latest.xml", "repo/manifest/manifest-latest.sig");
    sign("repo/manifest/manifest-latest.xml", "repo/manifest/manifest-latest.xml.sha256");
    // Copies under paths of their own, so that a test counts only its own
    // requests of them.
    for (const char* own : {"asc", "refused"}) {
      put(std::string(own) + "/manifest/manifest-latest.xml", "<update><version>9.0.2</version></update>\n");
      sign(std::string(own) + "/manifest/manifest-latest.xml", std::string(own) + "/manifest/manifest-latest.sig");
    }
    put("forged/manifest/manifest-latest.xml", "<update><version>6.6.6</version></update>\n");
    sign("repo/manifest/manifest-latest.xml", "forged/manifest/manifest-latest.xml.sha256");
    put("depot/manifest/manifest-latest.xml", "<update><version>9.0.2</version></update>\n");
    sign("depot/manifest/manifest-latest.xml", "depot/manifest/manifest-latest.xml.sha256");
    put("sum/manifest-latest.xml", "<update/>\n");
    put("sum/manifest-latest.xml.sha256", Sha256(d + "/www/sum/manifest-latest.xml") + "\n");
    put("empty/manifest-latest.xml", "<update/>\n");
    put("empty/manifest-latest.xml.sha256", "\nabc\n");
    testutil::WriteFile(d + "/nginx.conf", NginxConf(d));

    dep->ns->Spawn({"nginx", "-p", d, "-c", d + "/nginx.conf"}, d + "/nginx.out");
    // Wait until both listeners answer (bounded).
    int up = dep->ns->Run("for i in $(seq 200); do curl -s -o /dev/null http://127.0.0.1:1080/depot/file.bin && "
                          "curl -sk -o /dev/null https://127.0.0.1:8443/repo/file.bin && exit 0; sleep 0.05; done; exit 1");
    ASSERT_EQ(up, 0) << testutil::ReadFile(d + "/error.log") << testutil::ReadFile(d + "/nginx.out");
    setenv("ZELC_TEST_SIGNER_CERT", (d + "/signer.pem").c_str(), 1);
    setenv("ZELC_TEST_SIGNER_CA", (d + "/ca.pem").c_str(), 1);
    gDepot = dep.release();
  }
  static void TearDownTestSuite() {
    delete gDepot;  // the namespace's holder and nginx end with it
    gDepot = nullptr;
  }

 protected:
  void SetUp() override {
    if (!gDepot) GTEST_SKIP() << "no network namespace or nginx here";
    util::quarnurl::ResetForTest(false);
    in_ = std::make_unique<fakes::ThreadIn>(*gDepot->ns);
    ASSERT_TRUE(in_->ok());
  }
  void TearDown() override {
    in_.reset();
    util::quarnurl::ResetForTest();
  }
  config::Repository Pinned(const std::string& path = "repo") const {
    return {.URL = "https://127.0.0.1:8443/" + path, .Certificate = gDepot->serverDER};
  }
  std::string Dir() const { return out_.path().string(); }

  Context ctx_;
  testutil::TempDir out_;
  std::unique_ptr<fakes::ThreadIn> in_;
};

TEST_F(DepotTest, CertificatePinning) {
  struct Case {
    const char* name;
    std::optional<std::string> cert;
    bool insecure;
    int wantExit;  // 0: fetched
  } cases[] = {
      {"right pin", gDepot->serverDER, false, 0},
      {"wrong pin", gDepot->otherDER, false, 90},
      {"untrusted CA", std::nullopt, false, 60},
      {"skip verification", gDepot->otherDER, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Repository r{.URL = "https://127.0.0.1:8443/repo", .InsecureSkipVerify = c.insecure, .Certificate = c.cert};
    auto [f, s] = DownloadFile(ctx_, Dir(), r, {.Path = "file.bin"});
    if (c.wantExit == 0) {
      ASSERT_TRUE(s) << s.error().Text();
      EXPECT_EQ(testutil::ReadFile(f.LocalPath), "payload-1\n");
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(config::ErrDownload));
    EXPECT_NE(s.error().Text().find(fmt::format("exit status {}", c.wantExit)), std::string::npos) << s.error().Text();
    EXPECT_FALSE(fs::exists(f.LocalPath));
  }
}

TEST_F(DepotTest, KnownChecksumSkipsOrRefetches) {
  fakes::LogCapture log;
  // A file of its own, so only this test's requests are counted; the server
  // logs a request once it has answered it, which can be after the client
  // is done: the counts are waited for.
  testutil::WriteFile(gDepot->D("www/repo/known.bin"), testutil::ReadFile(gDepot->D("www/repo/file.bin")));
  auto requests = [](size_t atLeast) {
    for (int i = 0; i < 1000 && gDepot->Requests("/repo/known.bin").size() < atLeast; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return gDepot->Requests("/repo/known.bin").size();
  };
  const std::string sum = Sha256(gDepot->D("www/repo/known.bin"));
  config::File want{.Path = "known.bin", .Checksum = sum, .ChecksumAlgorithm = "sha256"};
  auto [f, s] = DownloadFile(ctx_, Dir(), Pinned(), want);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(requests(1), 1u);

  log.Clear();
  auto [again, s2] = DownloadFile(ctx_, Dir(), Pinned(), want);
  ASSERT_TRUE(s2);
  EXPECT_TRUE(log.Has(fmt::format("Download file [{}] already downloaded", again.RemotePath->String())));

  testutil::WriteFile(f.LocalPath, "payload-X\n");  // same size, other bytes
  auto [fixed, s3] = DownloadFile(ctx_, Dir(), Pinned(), want);
  ASSERT_TRUE(s3) << s3.error().Text();
  EXPECT_EQ(testutil::ReadFile(fixed.LocalPath), "payload-1\n");
  // One more request: the skipped download made none.
  EXPECT_EQ(requests(2), 2u);

  auto [bad, s4] = DownloadFile(ctx_, Dir(), Pinned(), {.Path = "known.bin", .Checksum = std::string(64, 'a'), .ChecksumAlgorithm = "sha256"});
  ASSERT_FALSE(s4);
  EXPECT_TRUE(s4.error().Is(config::ErrVerify));
  EXPECT_EQ(s4.error().Text(), "verify: incorrect checksum");
  EXPECT_FALSE(fs::exists(bad.LocalPath));
}

TEST_F(DepotTest, RedirectsAndStatusCodes) {
  fakes::LogCapture log;
  auto run = [&](const std::string& path) {
    auto [f, s] = Pinned("").SetPaths({.Path = path, .LocalPath = "got"}, Dir());
    return std::pair{f, curl::Run(ctx_, {Pinned(""), f})};
  };
  // hop9 -> ... -> hop0 -> the file: ten redirects.
  auto [f10, s10] = run("hop9");
  ASSERT_TRUE(s10) << s10.error().Text();
  EXPECT_EQ(testutil::ReadFile(f10.LocalPath), "payload-1\n");
  EXPECT_TRUE(log.Has("curl redirect done after 10 redirect(s)"));

  auto [f11, s11] = run("hop10");
  ASSERT_FALSE(s11);
  EXPECT_EQ(s11.error().Text(), "exhausted redirects 10");
  EXPECT_TRUE(s11.error().Is(curl::ErrCurl));

  auto [ff, sf] = run("elsewhere");
  ASSERT_FALSE(sf);
  EXPECT_NE(sf.error().Text().find("unsupported scheme"), std::string::npos) << sf.error().Text();

  struct Case {
    const char* path;
    const char* logged;
  } codes[] = {{"nothing-here", "Got status code [404], retries should stop"},
               {"busy", "Got status code [429], retries should not stop"},
               {"down", "Got status code [503], retries should not stop"}};
  for (const auto& c : codes) {
    auto [f, s] = run(c.path);
    EXPECT_FALSE(s) << c.path;
    EXPECT_TRUE(log.Has(c.logged)) << c.path;
  }
}

TEST_F(DepotTest, CredentialsStayOffArgvAndOtherOrigins) {
  fakes::LogCapture log;
  config::Repository r = Pinned("secret");
  r.Username = "u";
  r.Password = util::crypto::Sensitive("pw");
  auto [f, s] = DownloadFile(ctx_, Dir(), r, {.Path = "file.bin"});
  ASSERT_TRUE(s) << s.error().Text();
  for (const auto& l : log.Containing("Run command [")) EXPECT_EQ(l.msg.find("u:pw"), std::string::npos) << l.msg;
  for (const auto& l : log.Messages()) EXPECT_EQ(l.find("dTpwdw=="), std::string::npos) << l;

  r.Password = util::crypto::Sensitive("wrong");
  auto [g, s2] = DownloadFile(ctx_, Dir(), r, {.Path = "file.bin"});
  EXPECT_FALSE(s2);

  // A redirect to another origin does not take the credentials along.
  config::Repository away = Pinned("");
  away.Username = "u";
  away.Password = util::crypto::Sensitive("pw");
  auto [h, s3] = DownloadFile(ctx_, Dir(), away, {.Path = "away", .LocalPath = "away.bin"});
  ASSERT_TRUE(s3) << s3.error().Text();
  EXPECT_EQ(testutil::ReadFile(h.LocalPath), "depot payload\n");
  auto depot = gDepot->Requests("/depot/file.bin");
  ASSERT_FALSE(depot.empty());
  EXPECT_NE(depot.back().find("\"-\""), std::string::npos) << depot.back();
}

TEST_F(DepotTest, RefusedResumeStartsOver) {
  auto [f, ps] = Pinned("norange").SetPaths({.Path = "file.bin"}, Dir());
  testutil::WriteFile(f.LocalPath, "comp");  // a partial copy; the server ignores ranges
  fakes::LogCapture log;
  auto s = curl::Run(ctx_, {Pinned("norange"), f});
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(testutil::ReadFile(f.LocalPath), "complete payload\n");
  EXPECT_EQ(log.Containing("curl failed").size(), 1u);
}

TEST_F(DepotTest, FileSizes) {
  auto [size, s] = GetFileSize(ctx_, Pinned(), {.Path = "file.bin"});
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(size, 10);
  auto [dsize, ds] = GetFileSize(ctx_, GetDepot(), {.Path = "file.bin"});
  ASSERT_TRUE(ds) << ds.error().Text();
  EXPECT_EQ(dsize, 14);
  auto [f, ps] = Pinned().SetPaths({.Path = "file.bin"}, "");
  auto [none, ns] = curl::RunHead(ctx_, "x-not-sent:", {Pinned(), f});
  EXPECT_TRUE(ns);
  EXPECT_EQ(none, -1);
  auto [missing, ms] = GetFileSize(ctx_, Pinned(), {.Path = "nothing-here"});
  EXPECT_FALSE(ms);
  EXPECT_EQ(missing, -1);
}

TEST_F(DepotTest, DepotDownload) {
  auto [f, s] = DownloadFile(ctx_, Dir(), GetDepot(),
                             {.Path = "file.bin", .Checksum = Sha256(gDepot->D("www/depot/file.bin")), .ChecksumAlgorithm = "sha256"});
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(testutil::ReadFile(f.LocalPath), "depot payload\n");
}

TEST_F(DepotTest, SignedManifests) {
  fakes::FakePath path({fakes::BinDir() + "/signed"});
  auto [m, s] = DownloadManifest(ctx_, Dir(), Pinned(), {.Path = "manifest/manifest-latest.xml", .ValidationType = ".sig"});
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(m.LocalPath, out_ / "manifest-latest.xml");
  EXPECT_TRUE(fs::exists(out_ / "manifest-latest.xml.sha256"));
  EXPECT_EQ(gDepot->Requests("/repo/manifest/manifest-latest.sig").size(), 1u);

  EXPECT_TRUE(ValidateRepository(ctx_, Pinned()));
  auto forged = ValidateRepository(ctx_, Pinned("forged"));
  ASSERT_FALSE(forged);
  EXPECT_TRUE(forged.error().Is(config::ErrVerify)) << forged.error().Text();

  auto [u, us] = DownloadManifest(ctx_, Dir(), Pinned("asc"), {.Path = "manifest/manifest-latest.xml", .ValidationType = ".asc"});
  ASSERT_FALSE(us);
  EXPECT_TRUE(us.error().Is(config::ErrVerify));
  EXPECT_EQ(us.error().Text(), "verify: invalid signature pattern: '.asc'");
  EXPECT_EQ(gDepot->RequestsOnceAtLeast("/asc/manifest/manifest-latest.xml", 1), 1u);
}

// The scripts the manifest names run as root: a ".sha256" beside it is
// taken only where no one between could have replaced both.
TEST_F(DepotTest, ChecksummedManifestOnlyOverVerifiedTLSOrTheLoopbackDepot) {
  fakes::FakePath path({fakes::BinDir() + "/signed"});
  const config::File m{.Path = "manifest/manifest-latest.xml"};
  auto [pinned, ps] = DownloadManifest(ctx_, Dir(), Pinned(), m);
  ASSERT_TRUE(ps) << ps.error().Text();
  auto [depot, ds] = DownloadManifest(ctx_, Dir(), GetDepot(), m);
  ASSERT_TRUE(ds) << ds.error().Text();
  EXPECT_EQ(testutil::ReadFile(depot.LocalPath), "<update><version>9.0.2</version></update>\n");

  config::Repository insecure = Pinned("refused");
  insecure.InsecureSkipVerify = true;
  struct Case {
    const char* name;
    config::Repository repo;
  } refused[] = {{"TLS without verification", insecure},
                 {"plain HTTP to another host", {.URL = "http://192.0.2.1/repo"}}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    for (auto* fetch : {&DownloadManifest, &DownloadManifestWithChecksum}) {
      auto [f, s] = (*fetch)(ctx_, Dir(), c.repo, m);
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().Is(config::ErrVerify)) << s.error().Text();
      EXPECT_NE(s.error().Text().find("accepted only over verified TLS or from the local depot"), std::string::npos);
    }
  }
  // A signature file proves itself whatever the channel.
  auto [sig, ss] = DownloadManifest(ctx_, Dir(), insecure, {.Path = "manifest/manifest-latest.xml", .ValidationType = ".sig"});
  EXPECT_TRUE(ss) << ss.error().Text();
  // Its manifest came before its signature, and the refused fetches before
  // both: once the signature is logged, the one manifest logged is its own.
  EXPECT_EQ(gDepot->RequestsOnceAtLeast("/refused/manifest/manifest-latest.sig", 1), 1u);
  EXPECT_EQ(gDepot->RequestsOnceAtLeast("/refused/manifest/manifest-latest.xml", 1), 1u);  // nothing else was fetched
}

TEST_F(DepotTest, ManifestWithChecksum) {
  auto [m, s] = DownloadManifestWithChecksum(ctx_, Dir(), Pinned("sum"), {.Path = "manifest-latest.xml"});
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(m.ChecksumAlgorithm, "sha256");
  EXPECT_EQ(testutil::ReadFile(m.LocalPath), "<update/>\n");

  auto [e, es] = DownloadManifestWithChecksum(ctx_, Dir(), Pinned("empty"), {.Path = "manifest-latest.xml"});
  ASSERT_FALSE(es);
  EXPECT_TRUE(es.error().Is(config::ErrVerify));
  EXPECT_EQ(es.error().Text(),
            fmt::format("verify: missing checksum in {} for manifest-latest.xml", out_ / "manifest-latest.xml.sha256"));
}

}  // namespace
}  // namespace zelc::component::upgraderepo
