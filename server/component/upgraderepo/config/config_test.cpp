/*
 * Pins down how the config records behave: how a repository URL and a listed path become a local
 * path and a remote URL, how errors keep their class, how records survive JSON, and what the
 * catalogue readers accept. The path and error tests work on plain values. The JSON test needs a
 * key file in place first, because a repository's password is stored encrypted. The catalogue
 * tests write a small file into a temporary folder, read it back through the public reader, then
 * overwrite it with a variant to try a second outcome.
 */
#include "server/component/upgraderepo/config/config.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "server/util/certificates/certificates.h"
#include "server/util/crypto/crypto.h"
#include "tests/testutil/testutil.h"

namespace zelc::component::upgraderepo::config {
namespace {

using namespace std::chrono_literals;

// The local name is the last path element, taken from localPath when that is set and from path
// otherwise, so "x/y/z.bin" gives "/d/z.bin". With skip set on a local repository the local path
// is the repository's own file and dir is not used. User info never reaches the remote URL, and
// ".." is resolved in it: "/storage/repo/" with "../etc/x" gives "/storage/etc/x".
TEST(SetPaths, LocalAndRemotePaths) {
  struct Case {
    std::string url, path, localPath, dir;
    bool skip;
    std::string wantLocal, wantRemote;
  } cases[] = {
      {"https://repo/upd/", "/manifest/manifest-latest.xml", "", "/d", false, "/d/manifest-latest.xml",
       "https://repo/upd/manifest/manifest-latest.xml"},
      {"https://repo", "a/b.zip", "x/y/z.bin", "/d", false, "/d/z.bin", "https://repo/a/b.zip"},
      {"https://repo", "a/b.zip", "", "", false, "b.zip", "https://repo/a/b.zip"},
      {"https://u:pw@repo:8443/r", "f", "", "/d", false, "/d/f", "https://repo:8443/r/f"},
      {"file:///storage/repo", "p/f.iso", "", "/d", true, "/storage/repo/p/f.iso", "file:///storage/repo/p/f.iso"},
      {"file:///storage/repo", "p/f.iso", "", "/d", false, "/d/f.iso", "file:///storage/repo/p/f.iso"},
      {"/storage/repo/", "../etc/x", "", "/d", true, "/storage/etc/x", "/storage/etc/x"},
      {"https://repo", "/", "", "/d", false, "/d", "https://repo/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.path);
    Repository r{.URL = c.url};
    auto [f, s] = r.SetPaths(File{.Path = c.path, .SkipLocalCopy = c.skip, .LocalPath = c.localPath}, c.dir);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(f.LocalPath, c.wantLocal);
    ASSERT_TRUE(f.RemotePath);
    EXPECT_EQ(f.RemotePath->String(), c.wantRemote);
  }
  // A URL that does not parse still yields a usable record: the local path is complete and the
  // remote path is "*", so callers can log or return the file beside the error.
  auto [bad, s] = Repository{.URL = "https://re po\x01"}.SetPaths(File{.Path = "m/x.xml"}, "/d");
  EXPECT_FALSE(s);
  EXPECT_EQ(bad.LocalPath, "/d/x.xml");
  EXPECT_EQ(bad.RemotePath->String(), "*");
}

// Wrapping must keep the class, since callers choose their reaction with Is() after the error has
// passed through several layers.
TEST(Errors, ClassesAndText) {
  Error e = MakeError(ErrVerify, "incorrect checksum");
  EXPECT_EQ(e.Text(), "verify: incorrect checksum");
  EXPECT_TRUE(Error::Wrap(e, "outer").Is(ErrVerify));
  EXPECT_FALSE(e.Is(ErrDownload));
}

// Writes the key file under the test's root before each test, as the password cannot be stored
// encrypted without a key. The base SetUp has to run first, because it prepares the root that Put
// writes to.
class RecordsTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    Put(std::string(util::crypto::kKeyFile), "0123456789abcdef0123456789abcdef\n");
  }
};

// Turns PEM text into the DER bytes that Repository::Certificate holds. With out null, i2d_X509
// allocates the buffer itself, so the bytes are copied into the string before OPENSSL_free
// releases it.
std::string DerOf(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  unsigned char* out = nullptr;
  int n = i2d_X509(x, &out);
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  X509_free(x);
  return der;
}

TEST_F(RecordsTest, RepositoryAndFileJSON) {
  auto now = std::chrono::system_clock::now();
  auto made = util::certificates::GenerateSelfSigned("repo", now - 1h, now + 1h);
  ASSERT_TRUE(made);
  Repository r{.URL = "https://repo", .Username = "u", .Password = util::crypto::Sensitive("s3cret"),
               .InsecureSkipVerify = true, .Certificate = DerOf(made->first)};
  nlohmann::json j = r;
  // The password must not appear in clear text in the JSON, yet the round trip below has to give
  // back an equal record.
  EXPECT_EQ(j.dump().find("s3cret"), std::string::npos);
  EXPECT_EQ(j.get<Repository>(), r);

  // A repository without a certificate writes an explicit null, and reading that null gives an
  // empty optional again rather than an empty string.
  nlohmann::json none = Repository{.URL = "https://repo"};
  EXPECT_TRUE(none["certificate"].is_null());
  EXPECT_FALSE(none.get<Repository>().Certificate);

  nlohmann::json badCert = none;
  badCert["certificate"] = "AAAA";
  EXPECT_THROW(badCert.get<Repository>(), std::exception);

  auto [f, s] = r.SetPaths(File{.Path = "m/x.xml", .Checksum = "ab", .ChecksumAlgorithm = "sha256",
                                .DownloadTimeout = 90500ms},
                           "/d");
  ASSERT_TRUE(s);
  nlohmann::json fj = f;
  // The timeout is stored as a count of nanoseconds: 90500 ms is 90,500,000,000 ns. The comparison
  // after it also covers the remote path, which travels as URL text and is parsed again.
  EXPECT_EQ(fj["downloadTimeout"], 90500000000LL);
  EXPECT_EQ(fj.get<File>(), f);
}

// Each entry covers one rule: a matching name in a bundle of the wrong type, a name with a folder,
// a build number after "-" and one after ".", a version with no build number, and text that is no
// version, which must not make the whole file unreadable. The entry under "OTHER" has the same
// version with another build number and must not be picked up.
constexpr const char* kPVC = R"({"patches":{"KORVANE":[
  {"productVersion":"9.0.2.00100-111","artifacts":{"bundles":[
     {"type":"ISO","binaries":[{"fileName":"x-9.0.2-patch.iso","size":1,"checksum":"aa"}]},
     {"type":"PATCH","binaries":[{"fileName":"dir/x-9.0.2-patch.iso","size":2,"checksum":"bb"},
                                 {"fileName":"x-9.0.2-patch.iso","size":3,"checksum":"cc"}]}]}},
  {"productVersion":"9.0.3.00000.222","artifacts":{"bundles":[]}},
  {"productVersion":"9.0.4.00000","artifacts":{"bundles":[]}},
  {"productVersion":"not a version"}],
 "OTHER":[{"productVersion":"9.0.2.00100-999"}]}})";

TEST(Catalogues, ProductVersionCatalog) {
  testutil::TempDir d;
  testutil::WriteFile(d / "productVersionCatalog.json", kPVC);
  auto pvc = ReadPVC(d.path().string());
  ASSERT_TRUE(pvc) << pvc.error().Text();
  util::appliance::Version v{.Version = "9.0.2.00100"};

  auto found = pvc->FindFile("x-*-patch.iso", v);
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->Checksum, "cc");  // not the ISO bundle, and "*" does not cross "/"
  EXPECT_EQ(found->Size, 3u);
  EXPECT_TRUE(pvc->FindFile("*/x-9.0.2-patch.iso", v));
  // A pattern that matches nothing, a malformed one with an unclosed "[", and one that covers only
  // part of a name all end in the same error text.
  for (const char* p : {"y-*", "[x-*", "x-9.0.2-patch"}) {
    auto miss = pvc->FindFile(p, v);
    ASSERT_FALSE(miss) << p;
    EXPECT_EQ(miss.error().Text(), fmt::format("could not find [{}] for version [{}] in PVC", p, v.String()));
  }

  // An empty want marks a lookup that must fail, either because the entry has no build part
  // (9.0.4.00000) or because no entry has that version (7.0).
  struct Case {
    std::string version, want;
  } builds[] = {{"9.0.2.00100", "111"}, {"9.0.3.00000", "222"}, {"9.0.4.00000", ""}, {"7.0", ""}};
  for (const auto& c : builds) {
    auto b = pvc->FindBuildnumber(util::appliance::Version{.Version = c.version});
    if (c.want.empty()) {
      ASSERT_FALSE(b) << c.version;
      EXPECT_EQ(b.error().Text(), "could not find build number from provided PVC");
    } else {
      ASSERT_TRUE(b) << c.version << ": " << b.error().Text();
      EXPECT_EQ(*b, c.want);
    }
  }

  EXPECT_FALSE(ReadPVC((d / "missing")));
  // A number where a string belongs makes the whole read fail; it is not skipped like an
  // unparsable version string.
  testutil::WriteFile(d / "productVersionCatalog.json", R"({"patches":{"KORVANE":[{"productVersion":7}]}})");
  EXPECT_FALSE(ReadPVC(d.path().string()));
}

TEST(Catalogues, RPMManifest) {
  testutil::TempDir d;
  testutil::WriteFile(d / "rpm-manifest.json", R"({"files":{"a.rpm":{"release":"1","version":"2"}},
    "header":{"buildnumber":"42","version":"9.0.2.00100","cutoff_days":"6M","supported_major_versions":["9"]}})");
  auto m = ReadRPMManifest(d.path().string());
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->Header.BuildNumber, "42");
  EXPECT_FALSE(m->Header.OnPremRduAvailable.has_value());
  ASSERT_EQ(m->Files.size(), 1u);
  EXPECT_EQ(m->Files[0].second.Version, "2");

  // A false value must stay distinct from an absent key, which is why the field is an optional:
  // the first file leaves it empty, this one sets it. The missing "files" object is accepted too.
  testutil::WriteFile(d / "rpm-manifest.json", R"({"header":{"onPremRduAvailable":false}})");
  m = ReadRPMManifest(d.path().string());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Header.OnPremRduAvailable, std::optional<bool>(false));
}

// Two packageGroups elements must become two PackageGroup entries in document order, not one
// merged list. The last part checks that "4x" fails the read instead of being taken as 4.
TEST(Catalogues, RepositoryManifest) {
  testutil::TempDir d;
  testutil::WriteFile(d / "manifest-latest.xml", R"(<?xml version="1.0"?>
<update><version>9.0.2</version><buildNumber>42</buildNumber>
 <ExtendedConfigList><ExtendedConfig name="k" value="v"/></ExtendedConfigList>
 <packageGroups><group><package name="a" size="10" non-tarvik="true"><location>p/a.rpm</location>
   <checksum256>aa</checksum256></package></group></packageGroups>
 <packageGroups><group><package name="a"><location>p/second.rpm</location></package></group></packageGroups>
</update>)");
  auto m = ReadManifest(d.path().string());
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->BuildNumber, 42);
  ASSERT_EQ(m->PackageGroups.size(), 2u);
  const auto& p = m->PackageGroups[0].Groups[0].Packages[0];
  EXPECT_EQ(p.Location, "p/a.rpm");
  EXPECT_EQ(p.Sha256, "aa");
  EXPECT_TRUE(p.NonTarvik);
  EXPECT_EQ(m->ExtendedConfigList[0].Value, "v");

  testutil::WriteFile(d / "manifest-latest.xml", "<update><buildNumber>4x</buildNumber></update>");
  EXPECT_FALSE(ReadManifest(d.path().string()));
}

}  // namespace
}  // namespace zelc::component::upgraderepo::config
