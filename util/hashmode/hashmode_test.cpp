/*
 * Checks both halves of the Answer, the yes or no and the status, against list files written by
 * each test. Because the loaded list outlives a single test, the fixture drops it before and after
 * every case. The tests cover matching, an empty list, and loads that fail and are later retried.
 */
#include "util/hashmode/hashmode.h"

#include <gtest/gtest.h>

#include "tests/testutil/testutil.h"

namespace zelc::util::hashmode {
namespace {

class HashModeTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    // Without this, a list loaded earlier in the same process would answer in place of the file
    // the test writes.
    ResetForTest();
  }
  void TearDown() override {
    ResetForTest();
    RootedTest::TearDown();
  }
};

TEST_F(HashModeTest, ListedNamesIgnoringCase) {
  Put(std::string(kSupportedHashFile), R"({"supported_hash":["SHA-1","sha-256"],"other":1})");
  EXPECT_TRUE(IsHashAlgorithmSupported("sha-1").supported);
  EXPECT_TRUE(IsHashAlgorithmSupported("SHA-256").supported);
  auto no = IsHashAlgorithmSupported("MD5");
  EXPECT_FALSE(no.supported);
  // An unlisted name is a plain no with an ok status; only the empty name below pairs no with an
  // error.
  EXPECT_TRUE(no.status);
  auto empty = IsHashAlgorithmSupported("");
  EXPECT_FALSE(empty.supported);
  EXPECT_EQ(empty.status.error().Text(), "Provided hashAlgorithm is empty!");
  // Loaded once: a later change of the file is not seen.
  Put(std::string(kSupportedHashFile), R"({"supported_hash":[]})");
  EXPECT_TRUE(IsHashAlgorithmSupported("SHA-1").supported);
}

// An empty list is a valid load, unlike a missing or null node: it gives no without an error.
TEST_F(HashModeTest, EmptyListSupportsNothing) {
  Put(std::string(kSupportedHashFile), R"({"supported_hash":[]})");
  auto a = IsHashAlgorithmSupported("SHA-1");
  EXPECT_FALSE(a.supported);
  EXPECT_TRUE(a.status);
}

TEST_F(HashModeTest, UnloadableListAllowsWithErrorAndRetries) {
  std::string path = Real(std::string(kSupportedHashFile));
  struct Case {
    std::optional<std::string> content;  // nullopt: no file
    // Only the start is compared, as the first case ends in system error text.
    std::string wantPrefix;
  } cases[] = {
      {std::nullopt, "Error initializing supported hash set: Error while reading the file " + path + ": "},
      {"{not json", "Error initializing supported hash set: Error while parsing the JSON content from the file " + path},
      {R"({"other":[]})", "Error initializing supported hash set: The expected JSON node `supported_hash` is missing in the file " + path},
      {R"({"supported_hash":null})", "Error initializing supported hash set: The expected JSON node `supported_hash` is missing"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(path);
    if (c.content) Put(std::string(kSupportedHashFile), *c.content);
    auto a = IsHashAlgorithmSupported("SHA-1");
    EXPECT_TRUE(a.supported);
    ASSERT_FALSE(a.status);
    // rfind with position 0 matches only at the very start, so this is a prefix test.
    EXPECT_EQ(a.status.error().Text().rfind(c.wantPrefix, 0), 0u) << a.status.error().Text();
  }
  // Fixed file: the next query loads it.
  Put(std::string(kSupportedHashFile), R"({"supported_hash":["SHA-256"]})");
  auto a = IsHashAlgorithmSupported("SHA-1");
  // The answer for SHA-1 turns from yes to no, which shows that none of the failed loads was kept.
  EXPECT_FALSE(a.supported);
  EXPECT_TRUE(a.status);
}

}  // namespace
}  // namespace zelc::util::hashmode
