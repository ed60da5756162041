/*
 * Writes whitelist files under the fixture's root and loads them through GetProductWhitelist,
 * checking first which entries are found and then how unusable files are reported. The second test
 * is a table whose cases differ only in the file's text.
 */
#include "server/interop/discovery/lookup/whitelist.h"

#include <gtest/gtest.h>

#include "tests/testutil/testutil.h"

namespace zelc::interop::discovery::lookup {
namespace {

class Whitelist : public testutil::RootedTest {
 protected:
  Context ctx_;
};

TEST_F(Whitelist, EntriesByInternalNameAndIdentifier) {
  // The first entry carries its own public_name, which must lose to the member name, and the
  // second spells its key INTERNAL_NAME, which must still be read. The twins share both keys.
  Put(std::string(kWhitelistFile), R"({
    "products": {
      "Korvane Server": {"public_name": "something else", "internal_name": "com.tarvik.Korvane",
                         "Versions": ["8.0", "9.0"], "bexim_product_id": 7},
      "Nodri": {"INTERNAL_NAME": "com.tarvik.Nodri", "bexim_product_id": 9},
      "First twin": {"internal_name": "com.tarvik.twin", "bexim_product_id": 11},
      "Second twin": {"internal_name": "com.tarvik.twin", "bexim_product_id": 11},
      "No identifier A": {"internal_name": "com.tarvik.a"},
      "No identifier B": {"internal_name": "com.tarvik.b"}
    },
    "categories": {"Other": {"internal_name": "ignored"}, "Empty": null}
  })");
  auto [wl, err] = GetProductWhitelist(ctx_);
  ASSERT_TRUE(err) << err.error().Text();
  const Product* k = wl->GetProductByInternalName("com.tarvik.Korvane");
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->PublicName, "Korvane Server");
  EXPECT_EQ(k->Versions, (std::vector<std::string>{"8.0", "9.0"}));
  ASSERT_NE(wl->GetProductByID(9), nullptr);
  EXPECT_EQ(wl->GetProductByID(9)->InternalName, "com.tarvik.Nodri");
  // Shared names and identifiers: the first in the file's order.
  EXPECT_EQ(wl->GetProductByInternalName("com.tarvik.twin")->PublicName, "First twin");
  EXPECT_EQ(wl->GetProductByID(11)->PublicName, "First twin");
  // Neither of the last two entries has an identifier, so both are indexed under 0 and A, the
  // earlier, is found.
  EXPECT_EQ(wl->GetProductByID(0)->InternalName, "com.tarvik.a");
  // Only "products" counts.
  EXPECT_EQ(wl->GetProductByInternalName("ignored"), nullptr);
  EXPECT_EQ(wl->GetProductByInternalName("com.tarvik.korvane"), nullptr) << "names are exact";
}

TEST_F(Whitelist, FilesThatCannotBeLoaded) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file
    // Whether the load reports success. An absent or null "products" is a success with nothing in
    // it, unlike a wrong shape anywhere in the file.
    bool ok;
    size_t size;
  } cases[] = {
      {"no file", std::nullopt, false, 0},
      {"not JSON", "{products", false, 0},
      {"a member beside products that is a string", R"({"products": {}, "version": "1"})", false, 0},
      {"an entry that is a list", R"({"products": {"A": []}})", false, 0},
      {"an identifier as text", R"({"products": {"A": {"bexim_product_id": "7"}}})", false, 0},
      {"versions that are not texts", R"({"products": {"A": {"Versions": [1]}}})", false, 0},
      {"no products", R"({"other": {}})", true, 0},
      {"products null", R"({"products": null})", true, 0},
  };
  for (const auto& c : cases) {
    // Removes the previous case's file, so a case without text really runs with none.
    std::filesystem::remove(Real(std::string(kWhitelistFile)));
    if (c.text) Put(std::string(kWhitelistFile), *c.text);
    auto [wl, err] = GetProductWhitelist(ctx_);
    // A Status converts to true on success, so err is true when there was no error.
    EXPECT_EQ(bool(err), c.ok) << c.name;
    // Holds for the failing cases too: callers may use the whitelist without checking it for null.
    ASSERT_NE(wl, nullptr) << c.name;
    EXPECT_EQ(wl->Size(), c.size) << c.name;
  }
}

}  // namespace
}  // namespace zelc::interop::discovery::lookup
