#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>

#include "server/component/cadrix/cadrix.h"
#include "server/component/cadrix/config/config.h"
#include "server/localization/localization_testing.h"
#include "tests/sim/sim_server.h"

namespace zelc::component::cadrix {
namespace {

using json = nlohmann::json;
using util::notifications::Notification;

constexpr std::string_view kKey = config::kExtensionKey;

std::vector<std::string> Ids(const std::optional<std::vector<Notification>>& v) {
  std::vector<std::string> out;
  for (const auto& n : v.value_or(std::vector<Notification>{})) out.push_back(n.Id);
  return out;
}
std::vector<std::string> ArgsOf(const ::quarn::standard::LocalizableMessage& m) {
  std::vector<std::string> out(m.Params ? m.Params->size() : 0);
  for (const auto& [k, p] : m.Params.value_or(std::map<std::string, ::quarn::standard::LocalizationParam>{}))
    if (size_t i = std::stoul(k); i < out.size()) out[i] = p.S.value_or("?");
  return out;
}
localization::testing::Bundles Shipped() {
  const char* src = std::getenv("ZELC_SOURCE_DIR");
  std::ifstream in(std::string(src != nullptr ? src : ".") + "/server/localization/locale/en/zelc.kelmsg");
  return {{"en", std::string(std::istreambuf_iterator<char>(in), {})}};
}

TEST(GetMinimumSupportedVersion, MajorAndMinorOfTheBuild) {
  struct Case {
    std::string build;
    bool ok;
    std::string want;
  } cases[] = {{"9.0.1.2", true, "9.0"}, {"9.0", true, "9.0"}, {"10.2.0", true, "10.2"}, {"9", false, ""},
               {"", false, ""},         {"a.b.1", false, ""}};
  for (const auto& c : cases) {
    serviceconfig::BuildConfig b;
    b.Version = c.build;
    auto v = GetMinimumSupportedVersion(b);
    ASSERT_EQ(bool(v), c.ok) << c.build;
    if (v) { EXPECT_EQ(config::VersionText(*v), c.want); }
  }
}

// The simulator's extension manager with the extensions of a control.
class Extensions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = testsim::SimServer::Start();
    ASSERT_TRUE(s) << s.error().Text();
    sim_ = s->release();
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(sim_->Control("reset")); }
  void TearDown() override { util::kaltoclient::ReleaseAll(ctx_); }
  void Registered(const json& list) { ASSERT_TRUE(sim_->Control("extensions", json{{"extensions", list}}.dump())); }
  static util::kaltoclient::Connection Conn() {
    util::kaltoclient::Connection c;
    c.Name = "kr";
    c.Auth = "password";
    c.Host = sim_->Info().host;
    c.Port = sim_->Info().httpsPort;
    c.Username = "administrator@tarvik.local";
    c.Password = util::crypto::Sensitive("Sim-Admin-1!");
    c.Certificate = sim_->Info().certPem;
    return c;
  }
  util::appliance::SemVer Min() {
    serviceconfig::BuildConfig b;
    b.Version = "9.0.1.22000";
    return *GetMinimumSupportedVersion(b);
  }
  static testsim::SimServer* sim_;
  Context ctx_ = Context::Background();
  localization::testing::Localized loc_{Shipped()};
};
testsim::SimServer* Extensions::sim_ = nullptr;

TEST_F(Extensions, OlderVersionsOfTheProductAreWarnings) {
  Registered(json::array({{{"key", kKey}, {"version", "4.2.1"}},
                          {{"key", kKey}, {"version", "9.0"}},
                          {{"key", kKey}, {"version", "9.1.0"}},
                          {{"key", "com.example.other"}, {"version", "1.0"}}}));
  auto w = ValidateUnsupported(ctx_, Min(), Conn());
  EXPECT_FALSE(w.HasErrors());
  ASSERT_EQ(Ids(w.Warnings), std::vector<std::string>{"unsupported.cadrix.version.text"});
  EXPECT_EQ(ArgsOf((*w.Warnings)[0].Message), (std::vector<std::string>{"4.2.1", std::string(kKey)}));

  Registered(json::array({{{"key", "com.example.other"}, {"version", "1.0"}}}));
  EXPECT_TRUE(ValidateUnsupported(ctx_, Min(), Conn()).Empty());
}

TEST_F(Extensions, AnyFailureIsTheOneGeneralError) {
  // One version that does not parse hides the old one too.
  Registered(json::array({{{"key", kKey}, {"version", "4.2.1"}}, {{"key", kKey}, {"version", "four"}}}));
  auto w = ValidateUnsupported(ctx_, Min(), Conn());
  EXPECT_EQ(Ids(w.Errors), std::vector<std::string>{"unsupported.cadrix.general_error"});
  EXPECT_FALSE(w.HasWarnings());
  // A server that cannot be reached.
  auto c = Conn();
  c.Port = 1;
  w = ValidateUnsupported(ctx_, Min(), c);
  EXPECT_EQ(Ids(w.Errors), std::vector<std::string>{"unsupported.cadrix.general_error"});
  // Wrong credentials.
  c = Conn();
  c.Password = util::crypto::Sensitive("wrong");
  w = ValidateUnsupported(ctx_, Min(), c);
  EXPECT_EQ(Ids(w.Errors), std::vector<std::string>{"unsupported.cadrix.general_error"});
}

}  // namespace
}  // namespace zelc::component::cadrix
