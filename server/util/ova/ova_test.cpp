/*
 * Runs the package reader on real archives, built with the tar command in a temporary directory,
 * and the manifest parser on plain text. The fixture creates one package before each of its tests,
 * and some tests derive further archives from the same sources or cut the package short. Captured
 * log lines show how failures are reported. The filter and manifest rules need no files and stand
 * outside the fixture.
 */
#include "server/util/ova/ova.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "server/util/checksum/checksum.h"
#include "tests/fakes/fakes.h"
#include "tests/testutil/testutil.h"

namespace zelc::util::ova {
namespace {

const std::string kOvf = "<?xml version=\"1.0\"?><Envelope><VirtualSystem ovf:id=\"kr\"/></Envelope>";
// Spans several of the 64 KiB blocks in which Read takes in the archive (200000 / 65536 is a
// little over 3).
const std::string kDisk(200000, 'd');

std::string Sha256(const std::string& path) {
  return *checksum::GetFile(Context::Background(), path, "sha256");
}

class OvaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // dir/appliance.ovf, dir/disk1.vmdk, dir/appliance.mf (with a wrong
    // digest for the disk), dir/appliance.cert.
    auto src = dir_ / "src/kr";
    testutil::WriteFile(src + "/appliance.ovf", kOvf);
    testutil::WriteFile(src + "/disk1.vmdk", kDisk);
    testutil::WriteFile(src + "/appliance.cert", "CERT");
    // The descriptor has to be written first, since its digest is taken from the file. The disk's
    // digest has the right length but the wrong value, so it parses and fails only on comparison.
    // The blank line and the trailing spaces are there for the parser to ignore.
    mf_ = "SHA256(appliance.ovf)= " + Sha256(src + "/appliance.ovf") + "\n\nSHA256(disk1.vmdk)= " +
          std::string(64, '0') + "  \n";
    testutil::WriteFile(src + "/appliance.mf", mf_);
    // Without --no-recursion, naming kr would also add the files in it, and they would appear
    // twice. The order of the members is the archive order that the tests expect.
    ASSERT_EQ(Tar("kr.ova", "--no-recursion kr kr/appliance.ovf kr/disk1.vmdk kr/appliance.mf kr/appliance.cert"), 0);
  }
  // members goes into the command line as it is, so it may hold options as well as several names.
  // The result is 0 when tar succeeded.
  int Tar(const std::string& out, const std::string& members) {
    return std::system(("tar -C " + (dir_ / "src") + " -cf " + (dir_ / out) + " " + members).c_str());
  }
  testutil::TempDir dir_;
  std::string mf_;
  fakes::LogCapture log_;
};

TEST_F(OvaTest, StreamsEntriesByBaseName) {
  std::vector<std::pair<std::string, int64_t>> seen;
  auto texts = Read(
      Context::Background(), dir_ / "kr.ova",
      [&](const Stream&, const std::string& name, int64_t size) -> Result<std::string> {
        // The data is left unread on purpose of the walk's rule that the next header is found
        // regardless of how much a callback consumed.
        seen.emplace_back(name, size);
        return "<" + name + ">";
      },
      [](const std::string&) { return true; });
  ASSERT_TRUE(texts) << texts.error().Text();
  // The directory entry goes through the filter too (by its base name).
  std::vector<std::pair<std::string, int64_t>> want = {{"kr", 0},
                                                       {"appliance.ovf", int64_t(kOvf.size())},
                                                       {"disk1.vmdk", int64_t(kDisk.size())},
                                                       {"appliance.mf", int64_t(mf_.size())},
                                                       {"appliance.cert", 4}};
  // The directory arrives as "kr" with size 0, and the 4 bytes of the certificate are "CERT".
  EXPECT_EQ(seen, want);
  EXPECT_EQ(texts->size(), 5u);
  EXPECT_EQ(texts->at(1), "<appliance.ovf>");
}

TEST_F(OvaTest, DescriptorManifestSaveAndChecksumMismatch) {
  // Descriptor.
  auto env = ReadOvf<size_t>(Context::Background(), dir_ / "kr.ova",
                             [](std::string_view text) -> Result<size_t> { return text.size(); });
  ASSERT_TRUE(env) << env.error().Text();
  // The decoder returns the length of its text in place of a parsed envelope, which is enough to
  // show that the whole descriptor reached it.
  EXPECT_EQ(*env, kOvf.size());
  EXPECT_EQ(*ReadOvfDescriptor(Context::Background(), dir_ / "kr.ova"), kOvf);

  // Manifest and certificate saved, then the manifest parsed.
  testutil::TempDir out;
  auto saved = Read(Context::Background(), dir_ / "kr.ova", SaveFile(out.path().string()), FilterExt({".mf", ".cert"}));
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(*saved, (std::vector<std::string>{out / "appliance.mf", out / "appliance.cert"}));
  EXPECT_EQ(testutil::ReadFile(out / "appliance.mf"), mf_);
  auto mf = ParseManifest(testutil::ReadFile(out / "appliance.mf"));
  ASSERT_TRUE(mf) << mf.error().Text();
  // Two entries, as the blank line between them adds none.
  ASSERT_EQ(mf->size(), 2u);
  EXPECT_EQ(mf->at("disk1.vmdk"), (ManifestEntry{"sha256", std::string(64, '0')}));

  // Every listed entry checked against the manifest while streaming.
  std::vector<std::string> failures;
  auto checked = Read(
      Context::Background(), dir_ / "kr.ova",
      [&](const Stream& data, const std::string& name, int64_t) -> Result<std::string> {
        // at() finds the name because the filter below lets through only names the manifest holds.
        const auto& e = mf->at(name);
        Status s = checksum::VerifyReader(Context::Background(), data, e.Digest, e.Algorithm);
        // A mismatch is noted and the name still returned as a success; returning the failure
        // would stop Read at the first bad file.
        if (!s) failures.push_back(name + ": " + s.error().Text());
        return name;
      },
      [&](const std::string& name) { return mf->count(name) > 0; });
  ASSERT_TRUE(checked);
  EXPECT_EQ(*checked, (std::vector<std::string>{"appliance.ovf", "disk1.vmdk"}));
  EXPECT_EQ(failures, std::vector<std::string>{"disk1.vmdk: incorrect checksum"});
}

TEST_F(OvaTest, DescriptorEdgeCases) {
  // The last of several descriptors wins; none at all is "does not exist".
  testutil::WriteFile(dir_ / "src/second.ovf", "<Envelope>second</Envelope>");
  ASSERT_EQ(Tar("two.ova", "kr/appliance.ovf second.ovf"), 0);
  // Both descriptors are read, and the later one in archive order replaces the earlier.
  EXPECT_EQ(*ReadOvfDescriptor(Context::Background(), dir_ / "two.ova"), "<Envelope>second</Envelope>");
  ASSERT_EQ(Tar("none.ova", "kr/disk1.vmdk"), 0);
  auto none = ReadOvfDescriptor(Context::Background(), dir_ / "none.ova");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNotExist));
  EXPECT_EQ(none.error().Text(), "file does not exist");

  // A plain descriptor is read as it is, not as an archive.
  EXPECT_EQ(*ReadOvfDescriptor(Context::Background(), dir_ / "src/kr/appliance.ovf"), kOvf);
  // A decoder failure is returned.
  auto bad = ReadOvf<int>(Context::Background(), dir_ / "kr.ova",
                          [](std::string_view) -> Result<int> { return Fail("XML syntax error"); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "XML syntax error");
  // The decoder runs inside Read's callback, so its error is also logged, under the name of the
  // entry.
  EXPECT_TRUE(log_.Has("ova: failed to read appliance.ovf from OVA: XML syntax error"));
}

TEST_F(OvaTest, BrokenArchiveAndShortEntry) {
  std::string full = testutil::ReadFile(dir_ / "kr.ova");
  // With one 512-byte header block for each entry, the directory takes 512 bytes, the descriptor
  // 1024 (header and one padded data block) and the disk's header 512. The cut at 2148 therefore
  // leaves 100 of the disk's 200000 bytes.
  testutil::WriteFile(dir_ / "cut.ova", full.substr(0, 512 + 1024 + 512 + 100));
  auto cut = Read(
      Context::Background(), dir_ / "cut.ova",
      [](const Stream& d, const std::string&, int64_t) -> Result<std::string> {
        // Reads each entry to its end, so that the cut is met within the disk's data.
        char buf[4096];
        for (;;) {
          auto n = d(buf, sizeof buf);
          if (!n) return Fail(n.error());
          if (*n == 0) return std::string();
        }
      },
      [](const std::string&) { return true; });
  EXPECT_FALSE(cut);
  // One line only: the failed callback is logged where Read handles it, and the walk ends there.
  EXPECT_EQ(log_.Containing("ova: failed to read").size(), 1u);

  auto missing = Read(Context::Background(), dir_ / "absent.ova", SaveFile(dir_.path().string()), FilterExt({".x"}));
  ASSERT_FALSE(missing);
  // The cause survives the way through Read, so callers can tell a missing package from a broken
  // one.
  EXPECT_TRUE(missing.error().Is(ErrNotExist));

  // An entry shorter than its header says leaves no file behind.
  testutil::TempDir out;
  std::string data = "short";
  size_t pos = 0;
  // Hands out 5 bytes and then 0 for the end, while the call below announces a size of 10.
  Stream s = [&](char* buf, size_t n) -> Result<size_t> {
    size_t k = std::min(n, data.size() - pos);
    std::copy_n(data.data() + pos, k, buf);
    pos += k;
    return k;
  };
  auto r = SaveFile(out.path().string())(s, "disk.vmdk", 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "ova: save [" + (out / "disk.vmdk") + "] failed: expected size: 10, actual size: 5");
  EXPECT_TRUE(std::filesystem::is_empty(out.path()));
}

TEST(OvaFilter, ExtensionsMatchExactly) {
  auto f = FilterExt({".ovf"});
  EXPECT_TRUE(f("a.b.ovf"));
  // A leading dot counts, so the whole name is the extension here, whereas "ovf" without a dot has
  // none.
  EXPECT_TRUE(f(".ovf"));
  EXPECT_FALSE(f("APPLIANCE.OVF"));
  EXPECT_FALSE(f("ovf"));
  EXPECT_FALSE(f("a.ovf.bak"));
  auto two = FilterExt({".mf", ".cert"});
  EXPECT_TRUE(two("x.cert"));
  EXPECT_FALSE(two("x"));
}

TEST(OvaManifest, LineRules) {
  const std::string d64(64, 'a'), d128(128, 'b');
  struct Case {
    std::string text;
    std::string wantErr;  // empty: parses
  } cases[] = {
      {"", ""},
      {"\n  \n", ""},
      {"SHA256(a.ovf)=" + d64 + "   \n\nSHA512(b.vmdk)= " + d128 + "\n", ""},
      {"SHA1(a.ovf)= " + std::string(40, 'a'), "ova: malformed manifest line: SHA1(a.ovf)= " + std::string(40, 'a')},
      {"SHA256(a.ovf)= " + std::string(63, 'a'), "ova: invalid digest length for SHA256: " + std::string(63, 'a')},
      {"SHA512(a.ovf)= " + d64, "ova: invalid digest length for SHA512: " + d64},
      {"SHA256(x.mf)= " + d64, "ova: manifest cannot contain .mf or .cert entries: x.mf"},
      {"SHA256(x.cert)= " + d64, "ova: manifest cannot contain .mf or .cert entries: x.cert"},
      {"SHA256(../a)= " + d64, "ova: invalid filename in manifest: ../a"},
      {"SHA256(a..b)= " + d64, "ova: invalid filename in manifest: a..b"},
      {"SHA256(d/a)= " + d64, "ova: invalid filename in manifest: d/a"},
      {"SHA256(d\\a)= " + d64, "ova: invalid filename in manifest: d\\a"},
      {"SHA256(a)= " + d64 + "\nSHA512(a)= " + d128, "ova: duplicate manifest entry for file: a"},
      {"sha256(a)= " + d64, "ova: malformed manifest line: sha256(a)= " + d64},
      {std::string(70000, 'x'), "ova: failed to read manifest: bufio.Scanner: token too long"},
  };
  // The 70000-byte case has no newline: the first read leaves 65536 bytes pending, which is just
  // allowed, and the second goes over the limit.
  for (const auto& c : cases) {
    auto m = ParseManifest(c.text);
    if (c.wantErr.empty()) {
      // The message is built only when the expectation fails, so error() is not called on a good
      // result.
      EXPECT_TRUE(m) << c.text << ": " << m.error().Text();
    } else {
      // Shortened because one of the texts is 70000 bytes long.
      ASSERT_FALSE(m) << c.text.substr(0, 80);
      EXPECT_EQ(m.error().Text(), c.wantErr);
    }
  }
  auto upper = ParseManifest("SHA256(a.ovf)= " + std::string(64, 'F') + "\n");
  ASSERT_TRUE(upper);
  // Upper-case digits are accepted but stored in lower case, so digests can be compared as plain
  // strings.
  EXPECT_EQ(upper->at("a.ovf").Digest, std::string(64, 'f'));
  EXPECT_TRUE(ParseManifest("")->empty());
}

}  // namespace
}  // namespace zelc::util::ova
