#include "server/util/checksum/checksum.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <cstring>
#include <thread>

#include "server/util/exec/exec.h"
#include "tests/fakes/fakes.h"
#include "tests/testutil/testutil.h"

namespace zelc::util::checksum {
namespace {

// sha256("abc") and sha512("abc").
const std::string kAbc256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kAbc512 =
    "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
    "454d4423643ce80e2a9ac94fa54ca49f";

std::string Colons(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (i) out += ":";
    out += hex.substr(i, 2);
  }
  return out;
}

std::string Upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

Reader StringReader(std::string data) {
  auto pos = std::make_shared<size_t>(0);
  return [data = std::move(data), pos](char* buf, size_t n) -> Result<size_t> {
    size_t k = std::min(n, data.size() - *pos);
    std::memcpy(buf, data.data() + *pos, k);
    *pos += k;
    return k;
  };
}

class ChecksumTest : public ::testing::Test {
 protected:
  void SetUp() override { testutil::WriteFile(path_, "abc"); }
  testutil::TempDir dir_;
  std::string path_ = dir_ / "file.bin";
};

TEST_F(ChecksumTest, Digests) {
  EXPECT_EQ(*GetFile(Context::Background(), path_, "sha256"), kAbc256);
  EXPECT_EQ(*GetFile(Context::Background(), path_, "SHA512"), kAbc512);
  EXPECT_EQ(*GetFile(Context::Background(), dir_ / "absent", ""), "");
  auto unknown = GetFile(Context::Background(), path_, "md5");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "unknown algorithm [md5]");
  EXPECT_TRUE(unknown.error().Is(ErrVerify));
  auto missing = GetFile(Context::Background(), dir_ / "absent", "sha256");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotExist));
  EXPECT_FALSE(missing.error().Is(ErrVerify));
}

TEST_F(ChecksumTest, VerificationCases) {
  struct Case {
    std::string expected;
    std::string algorithm;
    std::string wantErr;  // empty: verified
    VerifyError wantRecord;
  } cases[] = {
      {kAbc256, "sha256", "", {}},
      {Upper(kAbc256), "sha256", "", {}},
      {Colons(kAbc256), "SHA256", "", {}},
      {" " + kAbc256.substr(0, 10) + " " + kAbc256.substr(10) + " ", "sha256", "", {}},
      {kAbc512, "Sha512", "", {}},
      {kAbc256.substr(2), "sha256", "incorrect checksum", {"sha256", kAbc256.substr(2), kAbc256}},
      {kAbc512, "sha256", "incorrect checksum", {"sha256", kAbc512, kAbc256}},
      {"xyz1", "sha256", "malformed checksum [xyz1]", {"sha256", "xyz1", ""}},
      {"ABC", "sha256", "malformed checksum [ABC]", {"sha256", "ABC", ""}},
      // Malformed is found before the algorithm is looked at.
      {"zz", "md5", "malformed checksum [zz]", {"md5", "zz", ""}},
      {kAbc256, "md5", "unknown algorithm [md5]", {"md5", "", ""}},
      // No checksum means nothing was verified.
      {"", "sha256", "missing checksum", {"sha256", "", "", true}},
      {" : ", "md5", "missing checksum", {"md5", "", "", true}},
  };
  for (const auto& c : cases) {
    for (bool useReader : {false, true}) {
      Status s = useReader ? VerifyReader(Context::Background(), StringReader("abc"), c.expected, c.algorithm)
                           : VerifyFile(Context::Background(), path_, c.expected, c.algorithm);
      if (c.wantErr.empty()) {
        EXPECT_TRUE(s) << c.expected << " " << c.algorithm << ": " << s.error().Text();
        continue;
      }
      ASSERT_FALSE(s) << c.expected;
      EXPECT_EQ(s.error().Text(), c.wantErr);
      EXPECT_TRUE(s.error().Is(ErrVerify));
      const VerifyError* v = s.error().Payload<VerifyError>();
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(v->Algorithm, c.wantRecord.Algorithm);
      EXPECT_EQ(v->Expected, c.wantRecord.Expected);
      EXPECT_EQ(v->Actual, c.wantRecord.Actual);
      EXPECT_EQ(v->Missing, c.wantRecord.Missing);
    }
  }
  // A missing file with an empty checksum is refused without being read.
  Status s = VerifyFile(Context::Background(), dir_ / "absent", "", "sha256");
  EXPECT_EQ(s.error().Text(), "missing checksum");
  EXPECT_TRUE(VerifyFile(Context::Background(), dir_ / "absent", kAbc256, "sha256").error().Is(ErrNotExist));
}

TEST_F(ChecksumTest, CancelledRequestStopsTheDigest) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int reads = 0;
  Reader endless = [&](char* buf, size_t n) -> Result<size_t> {
    if (++reads == 10) cancel();
    std::memset(buf, 'x', n);
    return n;
  };
  Status s = VerifyReader(ctx, endless, kAbc256, "sha256");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrCanceled));
  EXPECT_EQ(reads, 10);
  // A reader's own failure comes back as it is.
  Reader broken = [](char*, size_t) -> Result<size_t> { return Fail("disk on fire"); };
  EXPECT_EQ(VerifyReader(Context::Background(), broken, kAbc256, "sha256").error().Text(), "disk on fire");
}

TEST_F(ChecksumTest, SignatureThroughTheVerificationTool) {
  fakes::FakePath fakes;
  fakes::LogCapture log;
  testutil::WriteFile(path_ + ".sig", kAbc256 + "\n");
  EXPECT_TRUE(Signature(Context::Background(), path_, "sha256"));
  auto run = log.Containing("Run command [");
  ASSERT_EQ(run.size(), 1u);
  EXPECT_NE(run[0].msg.find("manifest-verification " + path_ + " 256]"), std::string::npos) << run[0].msg;

  log.Clear();
  testutil::WriteFile(path_ + ".sig", kAbc512 + "\n");
  Status bad = Signature(Context::Background(), path_, "sha256");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "exit status 1");
  EXPECT_TRUE(log.Has(pkg::logger::Level::Error, "Failed to validate file's signature [" + path_ + "]"));
  EXPECT_TRUE(log.Has("OUT:001 signature of " + path_ + " does not match"));

  log.Clear();
  for (std::string alg : {"SHA256", "sha512", ""}) {
    EXPECT_EQ(Signature(Context::Background(), path_, alg).error().Text(), "not supported algorithm [" + alg + "]");
  }
  EXPECT_TRUE(log.Containing("Run command").empty());
}

// A verification tool that never answers ends at the request's deadline.
TEST_F(ChecksumTest, AHungVerificationEndsAtTheDeadline) {
  testutil::TempDir dir;
  testutil::WriteFile(dir.path() / "manifest-verification", "#!/bin/sh\nexec sleep 600\n");
  std::filesystem::permissions(dir.path() / "manifest-verification", std::filesystem::perms::owner_all);
  util::exec::TestStandIns tools({dir.path().string()});
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  Status s = Signature(ctx, path_, "sha256");
  cancel();
  EXPECT_FALSE(s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

}  // namespace
}  // namespace zelc::util::checksum
