#include "server/upgrade/repository/repository.h"

#include <gtest/gtest.h>

#include <fstream>

#include "quarnrt/common/std_errors.h"
#include "server/localization/localization_testing.h"
#include "server/util/crypto/crypto.h"
#include "tests/testutil/testutil.h"

namespace zelc::upgrade::repository {
namespace {

std::string MsgIds(const Error& e) {
  const auto* p = e.Payload<quarn::bindings::StructurePayload>();
  const auto* f = p ? dynamic_cast<const quarn::common::StandardErrorFields*>(p->record.get()) : nullptr;
  if (!f) return "<" + e.Text() + ">";
  std::string out = e.Text();
  for (const auto& m : f->Messages) out += " " + m.Id;
  return out;
}

class RepositoryTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    Put("/etc/tarvik-zelc/zelc_db/encrypt.txt", "0123456789abcdef0123456789abcdef");
    m_ = NewManager(Real(std::string(kPolicyFile)));
  }
  std::string FileText() {
    std::ifstream in(Real(std::string(kPolicyFile)));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  localization::testing::Localized loc_{localization::testing::FourLocales()};
  Context ctx_ = Context::Background();
  ManagerPtr m_;
};

TEST_F(RepositoryTest, SetGetDeleteRoundTripWithThePasswordEncrypted) {
  auto none = m_->Get(ctx_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  datamodels::RepositorySettings r{"https://repo.example/u", "bob", util::crypto::Sensitive("Pa55!word"), true,
                                   "-----BEGIN CERTIFICATE-----\nAA\n-----END CERTIFICATE-----"};
  ASSERT_TRUE(m_->Set(ctx_, r));
  EXPECT_EQ(FileText().find("Pa55!word"), std::string::npos);
  auto got = m_->Get(ctx_);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, r);

  ASSERT_TRUE(m_->Delete(ctx_));
  ASSERT_TRUE(m_->Delete(ctx_));
  EXPECT_FALSE(m_->Get(ctx_)->has_value());
}

TEST_F(RepositoryTest, FileForms) {
  struct Case {
    const char* text;
    bool ok;
    bool sslVerify;
  } cases[] = {
      {"url: https://r\nusername: u\npassword: ''\n", true, false},  // no "sslverify": off
      {"url: https://r\nsslverify: true\nother: 1\n", true, true},
      {"url: https://r\npassword: '!!not base64'\n", false, false},
      {"", false, false},
      {"[1, 2]\n", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Put(std::string(kPolicyFile), c.text);
    auto got = m_->Get(ctx_);
    if (!c.ok) {
      ASSERT_FALSE(got);
      EXPECT_EQ(MsgIds(got.error()), "com.tarvik.quarn.std.errors.error "
                                     "korvane.deployment.migration_upgrade.repository.not_readable_error "
                                     "korvane.deployment.migration_upgrade.general_resolution");
      continue;
    }
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ((*got)->URL, "https://r");
    EXPECT_EQ((*got)->SSLVerify, c.sslVerify);
    EXPECT_TRUE((*got)->Password.Empty());
  }
}

TEST_F(RepositoryTest, DefaultRepoTakesTheStoredOneElseAsksTheDepotSwitch) {
  const std::string notSet = "com.tarvik.quarn.std.errors.error "
                             "korvane.deployment.migration_upgrade.repository.not_set_error "
                             "korvane.deployment.migration_upgrade.repository.not_set_resolution";
  struct Case {
    const char* overrides;  // null: no override file
    bool stored;
    std::string want;  // "stored", "none" or the error
  } cases[] = {
      {R"({"KORVANE_PRELD_INTEGRATION": true})", false, "none"},
      {R"({"KORVANE_PRELD_INTEGRATION": false})", false, notSet},
      {"not json", false, notSet},  // a failed switch query counts as off
      {R"({"KORVANE_PRELD_INTEGRATION": false})", true, "stored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.overrides);
    Put("/etc/tarvik/velmoraFeatures/b2b_fss_override.json", c.overrides);
    ASSERT_TRUE(m_->Delete(ctx_));
    if (c.stored) {
      ASSERT_TRUE(m_->Set(ctx_, {"https://stored", "u", util::crypto::Sensitive("p"), true, ""}));
    }
    auto got = GetDefaultRepo(ctx_, *m_);
    if (c.want == "stored") {
      ASSERT_TRUE(got && got->has_value());
      EXPECT_EQ((*got)->URL, "https://stored");
      EXPECT_EQ((*got)->Password.Value(), "p");
    } else if (c.want == "none") {
      ASSERT_TRUE(got);
      EXPECT_FALSE(got->has_value());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(MsgIds(got.error()), c.want);
    }
  }
}

}  // namespace
}  // namespace zelc::upgrade::repository
