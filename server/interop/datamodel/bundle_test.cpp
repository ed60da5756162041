#include "server/interop/datamodel/bundle.h"

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <string>

namespace zelc::interop::datamodel {
namespace {

// What a source sends: keys the records do not know, keys in other case,
// omitted keys, nulls, a release with the defaults of every optional key,
// and text after the document.
constexpr const char* kSource = R"({
  "products": [
    {"productId": 7, "productName": "Korvane <Server> & co", "Extra": {"x": 1},
     "releases": [
       {"releaseId": 70, "version": "8.0.3", "major": 8, "medium": 0, "minor": 3, "update": 0,
        "interops": [{"releaseId": 90, "version": "8.0.2", "productId": 9, "productName": "Nodri", "compatible": true},
                     {"releaseId": 91, "version": "7.0", "productId": 9, "compatible": false, "interops": []}],
        "UPGRADES": [{"releaseId": 71, "version": "9.0.1", "compatible": true}]},
       {"releaseId": 72, "version": "9.0", "productId": 0, "productName": "", "compatible": false}
     ]},
    {"productId": 9, "productName": "Nodri", "releases": null}
  ],
  "metadata": {"size": 1234, "checksum": "abc", "timestamp": 1700000000000, "signature": "ignored"}
} trailing text that is never read)";

constexpr const char* kGolden =
    R"({"products":[{"productId":7,"productName":"Korvane <Server> & co","releases":[)"
    R"({"releaseId":70,"version":"8.0.3","major":8,"medium":0,"minor":3,"update":0,"interops":[)"
    R"({"releaseId":90,"version":"8.0.2","major":0,"medium":0,"minor":0,"update":0,"productId":9,"productName":"Nodri","compatible":true},)"
    R"({"releaseId":91,"version":"7.0","major":0,"medium":0,"minor":0,"update":0,"productId":9}],)"
    R"("upgrades":[{"releaseId":71,"version":"9.0.1","major":0,"medium":0,"minor":0,"update":0,"compatible":true}]},)"
    R"({"releaseId":72,"version":"9.0","major":0,"medium":0,"minor":0,"update":0}]},)"
    R"({"productId":9,"productName":"Nodri"}],)"
    R"("metadata":{"size":1234,"checksum":"abc","timestamp":1700000000000}})";

TEST(BundleFormat, GoldenRoundTrip) {
  auto doc = DecodeProductInterop(kSource);
  ASSERT_TRUE(doc) << doc.error().Text();
  ASSERT_EQ(doc->ProductInteropInfos.size(), 2u);
  EXPECT_EQ(doc->ProductInteropInfos[0].Releases[0].Upgrades.size(), 1u);
  const std::string out = EncodeProductInterop(*doc);
  EXPECT_EQ(out, kGolden);
  auto again = DecodeProductInterop(out);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *doc);
  EXPECT_EQ(EncodeProductInterop(*again), kGolden);
}

TEST(BundleFormat, AbsentListAndMetadataAreWrittenAsNull) {
  for (const char* text : {"{}", R"({"products": null, "metadata": null})", "null", R"({"products": []})"}) {
    auto doc = DecodeProductInterop(text);
    ASSERT_TRUE(doc) << text;
    EXPECT_TRUE(doc->ProductInteropInfos.empty());
    EXPECT_FALSE(doc->Metadata.has_value());
    EXPECT_EQ(EncodeProductInterop(*doc), R"({"products":null,"metadata":null})") << text;
  }
}

TEST(BundleFormat, RefusesWhatDoesNotFit) {
  const std::string deep = [] {
    std::string s = R"({"products":[{"releases":[)";
    for (int i = 0; i < kMaxNesting; ++i) s += R"({"interops":[)";
    return s;
  }();
  struct Case {
    std::string text;
    const char* why;
  } cases[] = {
      {"", "empty"},
      {"   \n", "blank"},
      {"[1]", "not an object"},
      {R"({"products": {}})", "products not a list"},
      {R"({"products": [{"productId": "7"}]})", "identifier as text"},
      {R"({"products": [{"productId": 1.5}]})", "identifier not whole"},
      {R"({"products": [{"productId": 18446744073709551615}]})", "identifier beyond 64 bits"},
      {R"({"products": [{"releases": [{"compatible": "yes"}]}]})", "flag as text"},
      {R"({"metadata": {"timestamp": "1700000000000"}})", "timestamp as text"},
      {R"({"products": [)", "cut short"},
      {deep, "nested too deep"},
  };
  for (const auto& c : cases) EXPECT_FALSE(DecodeProductInterop(c.text)) << c.why;
}

// The document, its list, its product and the releases list take four
// levels, each release two more (the release and its "interops" list):
// the last list lies at the deepest level allowed, holding innermost.
std::string NestedToTheBound(const std::string& innermost) {
  std::string s = R"({"products":[{"productId":1,"releases":[)";
  const int releases = (kMaxNesting - 4) / 2;
  for (int i = 0; i < releases; ++i) s += R"({"version":"1","interops":[)";
  s += innermost;
  for (int i = 0; i < releases; ++i) s += "]}";
  return s + "]}]}";
}

TEST(BundleFormat, NestingUpToTheBoundIsRead) {
  auto doc = DecodeProductInterop(NestedToTheBound(""));
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(doc->ProductInteropInfos[0].ProductId, 1);
}

// A whole, well-formed document one level past the bound (a release with
// nothing in the deepest list) is refused for its depth, not read.
TEST(BundleFormat, NestingOneLevelPastTheBoundFails) {
  auto doc = DecodeProductInterop(NestedToTheBound("{}"));
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().Text(), "json: nesting deeper than " + std::to_string(kMaxNesting));
}

// One product with one release that holds n interoperability entries, the
// shape of a large bundle.
std::string OneReleaseWith(int n) {
  std::string s = R"({"products":[{"productId":1,"productName":"Korvane","releases":[{"releaseId":1,"version":"9.0","interops":[)";
  for (int i = 0; i < n; ++i) {
    if (i) s += ',';
    s += R"({"releaseId":)" + std::to_string(i) + R"(,"version":"8.0.)" + std::to_string(i % 100) +
         R"(","productId":9,"compatible":true})";
  }
  return s + R"(]}]}],"metadata":{"size":1,"checksum":"c","timestamp":1}})";
}

// The processor time this thread spent decoding text, the least of three
// runs: a loaded machine delays the thread but adds little to its own time.
double DecodeSeconds(const std::string& text, size_t entries) {
  double best = 1e9;
  for (int run = 0; run < 3; ++run) {
    timespec a{}, b{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    auto doc = DecodeProductInterop(text);
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    EXPECT_TRUE(doc && doc->ProductInteropInfos[0].Releases[0].Interops.size() == entries);
    best = std::min(best, double(b.tv_sec - a.tv_sec) + double(b.tv_nsec - a.tv_nsec) / 1e9);
  }
  return best;
}

TEST(BundleFormat, DecodeTimePerEntryStaysFlatAsTheEntriesGrow) {
  // Eight times the entries may cost at most about three times as much
  // per entry: a decode whose work grows with the square of a list's
  // length costs near eight times as much per entry there.
  const int small = 2000, large = 16000;
  const double perSmall = DecodeSeconds(OneReleaseWith(small), small) / small;
  const double perLarge = DecodeSeconds(OneReleaseWith(large), large) / large;
  EXPECT_LT(perLarge, 3 * perSmall) << "per entry: " << perSmall * 1e6 << " us at " << small << ", "
                                    << perLarge * 1e6 << " us at " << large;
}

// A decode under a context that ends stops with the context's error, in the
// parse and in the reading of the records alike; a live context changes
// nothing.
TEST(BundleFormat, ADecodeEndsWithItsContext) {
  const std::string text = OneReleaseWith(5000);
  auto live = DecodeProductInterop(Context::Background(), text);
  ASSERT_TRUE(live) << live.error().Text();
  EXPECT_EQ(live->ProductInteropInfos[0].Releases[0].Interops.size(), 5000u);
  EXPECT_EQ(*live, *DecodeProductInterop(text));

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto ended = DecodeProductInterop(ctx, text);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().Is(ErrCanceled)) << ended.error().Text();
  // Few values, but thousands of records: the reading asks too.
  std::string records = R"({"products":[)";
  for (int i = 0; i < 10000; ++i) records += i ? ",{}" : "{}";
  records += "]}";
  ASSERT_TRUE(DecodeProductInterop(records));
  EXPECT_TRUE(DecodeProductInterop(ctx, records).error().Is(ErrCanceled));
}

}  // namespace
}  // namespace zelc::interop::datamodel
