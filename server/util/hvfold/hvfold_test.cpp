#include "server/util/hvfold/hvfold.h"

#include <gtest/gtest.h>

#include "tests/fakes/fakes.h"

namespace zelc::util::hvfold {
namespace {

constexpr ErrorKind kInvalidName{"InvalidName"};

class FakeOptions : public OptionManager {
 public:
  Result<std::vector<OptionValue>> answer = std::vector<OptionValue>{};
  std::vector<std::string> asked;
  Result<std::vector<OptionValue>> Query(const Context&, const std::string& name) override {
    asked.push_back(name);
    return answer;
  }
  bool IsInvalidName(const Error& err) const override { return err.Is(kInvalidName); }
};

TEST(HVFOLD, Answers) {
  fakes::LogCapture log;
  struct Case {
    Result<std::vector<OptionValue>> answer;
    std::optional<bool> want;  // nullopt: error
  } cases[] = {
      {std::vector<OptionValue>{{"config.SDDC.Deployed.Type", "HVFOLD"}}, true},
      {std::vector<OptionValue>{{"config.SDDC.Deployed.Type", "HVFOLD-2"}}, true},
      {std::vector<OptionValue>{{"config.SDDC.Deployed.Type", "VCF"}}, false},
      {std::vector<OptionValue>{{"config.SDDC.Deployed.Type", "hvfold"}}, false},
      {std::vector<OptionValue>{}, false},
      {std::vector<OptionValue>{{"config.SDDC.Deployed.Type", std::nullopt}}, std::nullopt},
      {Fail(Error::Wrap(Error(kInvalidName), "ServerFaultCode")), false},
      {Fail("connection reset"), std::nullopt},
  };
  for (auto& c : cases) {
    FakeOptions opts;
    opts.answer = c.answer;
    auto r = IsHVFOLD(Context::Background(), opts);
    EXPECT_EQ(opts.asked, std::vector<std::string>{"config.SDDC.Deployed.Type"});
    if (c.want) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, *c.want);
    } else {
      EXPECT_FALSE(r);
    }
  }
  EXPECT_TRUE(log.Has("Environment is HVFOLD = true"));
  EXPECT_TRUE(log.Has("Got value HVFOLD for option config.SDDC.Deployed.Type"));
  EXPECT_TRUE(log.Has(pkg::logger::Level::Warning,
                      "Option config.SDDC.Deployed.Type is not set. Assuming environment is not HVFOLD"));
  EXPECT_TRUE(log.Has(pkg::logger::Level::Warning,
                      "Failed to query option config.SDDC.Deployed.Type due to connection reset"));

  FakeOptions notText;
  notText.answer = std::vector<OptionValue>{{"k", std::nullopt}};
  EXPECT_EQ(QueryStringOption(Context::Background(), notText, "k").error().Text(), "Expected string value for key k");
}

}  // namespace
}  // namespace zelc::util::hvfold
