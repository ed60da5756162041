/*
 * Checks what a manager made by NewManager does with its collector's outcome: an empty list, a
 * failure, or one product. Every case expects Generate to fail, so the cases differ only in the
 * error's code and text.
 */
#include "server/discovery/interop/interop.h"

#include <gtest/gtest.h>

#include "server/discovery/error.h"

namespace zelc::discovery::interop {
namespace {

// Returns one fixed outcome and records how it was called, so the test can see the arguments
// Generate chose.
class FixedCollector final : public products::Collector {
 public:
  explicit FixedCollector(Result<std::vector<datamodels::Product>> r) : r_(std::move(r)) {}
  Result<std::vector<datamodels::Product>> Collect(const Context&, const ::kalto::zyvo25::ClientPtr&,
                                                   const std::optional<products::ProductFilter>& f,
                                                   stats::Interop* st) override {
    // No filter at all counts as asking every source; a filter that is present, even an empty one,
    // would leave this false.
    everySource = !f.has_value();
    withStats = st != nullptr;
    return r_;
  }
  bool everySource = false, withStats = false;

 private:
  Result<std::vector<datamodels::Product>> r_;
};

TEST(Manager, CollectsWithEverySourceAndTellsNoProductsByCode11) {
  struct Case {
    std::string name;
    Result<std::vector<datamodels::Product>> collected;
    // Without a value, the error must carry no discovery code at all.
    std::optional<ErrorCode> code;
    // Empty means the text is not compared.
    std::string text;
  } cases[] = {
      {"no products", std::vector<datamodels::Product>{}, NoProductsError, ""},
      {"collector failed", Fail(Error("inventory down")), std::nullopt, "inventory down"},
      {"products, computation not built", std::vector<datamodels::Product>{{.Name = "Korvane Server"}}, std::nullopt,
       "the interoperability computation is not available yet"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh collector per case starts both flags at false, so a call from an earlier case cannot
    // satisfy the checks below.
    auto col = std::make_shared<FixedCollector>(c.collected);
    auto m = NewManager(Context::Background(), col, {}, {}, nullptr);
    ASSERT_TRUE(m);
    auto r = (*m)->Generate(Context::Background(), nullptr, "9.0.2");
    ASSERT_FALSE(r);
    EXPECT_EQ(CodeOf(r.error()), c.code);
    if (!c.text.empty()) EXPECT_EQ(r.error().Text(), c.text);
    EXPECT_TRUE(col->everySource);
    EXPECT_TRUE(col->withStats);
  }
  // A null collector is refused when the manager is built, not at the first Generate.
  EXPECT_FALSE(NewManager(Context::Background(), nullptr, {}, {}, nullptr));
}

}  // namespace
}  // namespace zelc::discovery::interop
