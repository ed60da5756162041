/*
 * Exercises the stored upgrade repository through its Manager, on a settings file that the tests
 * also write and read directly. The fixture puts a recorder into the global ValidateRepository, so
 * a test sees what the trial download was handed and decides its answer. Errors are compared as
 * one string, the error's text followed by its message ids in order. The last test covers
 * RedactURL and needs none of this state.
 */
#include "server/upgrade/repository/repository.h"

#include <gtest/gtest.h>

#include <fstream>

#include "quarnrt/common/std_errors.h"
#include "server/component/upgraderepo/upgraderepo.h"
#include "server/localization/localization_testing.h"
#include "server/util/certificates/certificates.h"
#include "server/util/crypto/crypto.h"
#include "tests/testutil/testutil.h"

namespace zelc::upgrade::repository {
namespace {

// Joins the error's text and its message ids with single spaces, so one comparison pins the error,
// the ids and their order. An error without the standard payload comes back in angle brackets: it
// matches no expected value here, and the failure output still shows its text.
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
    // The lambda captures this and sits in a global, so TearDown has to clear it: a call after the
    // fixture is gone would reach a destroyed object.
    ValidateRepository = [this](const Context&, const component::upgraderepo::Repository& r) -> Status {
      // Recorded before the answer is given, so an entry tells that the check was reached, not
      // that it passed.
      checked_.push_back(r);
      return checkAnswer_;
    };
  }
  void TearDown() override {
    ValidateRepository = nullptr;
    RootedTest::TearDown();
  }
  // The raw bytes rather than what Get decodes: they show whether a password stands there in clear
  // and whether a refused Set touched the file. A file that cannot be opened gives an empty
  // string.
  std::string FileText() {
    std::ifstream in(Real(std::string(kPolicyFile)));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  localization::testing::Localized loc_{localization::testing::FourLocales()};
  Context ctx_ = Context::Background();
  ManagerPtr m_;
  std::vector<component::upgraderepo::Repository> checked_;
  // The recorder's answer to each call; Ok until a test puts a failure here.
  Status checkAnswer_ = Ok();
};

// Valid from an hour ago to an hour ahead, so the test does not hang on the exact moment of the
// check. If generation fails the text is empty, which in a record means no certificate.
std::string Pem() {
  auto now = std::chrono::system_clock::now();
  auto made = util::certificates::GenerateSelfSigned("repo", now - std::chrono::hours(1), now + std::chrono::hours(1));
  return made ? made->first : "";
}

TEST_F(RepositoryTest, SetGetDeleteRoundTripWithThePasswordEncrypted) {
  auto none = m_->Get(ctx_);
  // Two layers: the outer Result tells whether reading worked, the inner optional whether there is
  // a record.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  datamodels::RepositorySettings r{"https://repo.example/u", "bob", util::crypto::Sensitive("Pa55!word"), true, Pem()};
  ASSERT_TRUE(m_->Set(ctx_, r));
  EXPECT_EQ(FileText().find("Pa55!word"), std::string::npos);
  // The trial download got what was stored, its certificate as DER.
  ASSERT_EQ(checked_.size(), 1u);
  EXPECT_EQ(checked_[0].Password.Value(), "Pa55!word");
  // The record's SSLVerify and the check's InsecureSkipVerify are opposites: true was stored, so
  // false must arrive.
  EXPECT_FALSE(checked_[0].InsecureSkipVerify);
  EXPECT_EQ(checked_[0].Certificate, util::certificates::EncodeDER(util::certificates::Parse(r.Certificate)->get()));
  auto got = m_->Get(ctx_);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, r);

  ASSERT_TRUE(m_->Delete(ctx_));
  // The second call finds nothing to delete and must still succeed.
  ASSERT_TRUE(m_->Delete(ctx_));
  EXPECT_FALSE(m_->Get(ctx_)->has_value());
}

// Feeds hand-written files straight to Get. A missing password and an empty one both read as
// empty, and an unknown key is ignored. A password that is not base64, an empty file and a list at
// the top level all give the same error. So a file that is present but empty is a failure, whereas
// the round trip above gets none, without an error, before anything is stored.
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

// The stored record wins whatever the switch says: the last row has the switch off and still gets
// its record. Only without a record does the switch decide between none and the error.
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
    // The rows rewrite one file within one test and expect different answers, so the switch has to
    // be looked up anew and not remembered from the first row.
    Put("/etc/tarvik/velmoraFeatures/b2b_fss_override.json", c.overrides);
    // Each row starts from an empty store; Delete also succeeds when nothing is there, as in the
    // first row.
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

// Each refusal comes before the trial download and leaves the stored
// record as it was. A local repository is copied from as root: it must lie
// below the storage folder and climb nowhere.
TEST_F(RepositoryTest, SetRefusesBeforeItWrites) {
  const std::string invalid = "com.tarvik.quarn.std.errors.invalid_argument "
                              "korvane.deployment.migration_upgrade.repository.invalid_repository_uri_error "
                              "korvane.deployment.migration_upgrade.repository.invalid_repository_uri_resolution";
  // The local paths probe the edge of the allowed folder. "/storage" is the folder itself and not
  // below it, "/storagex/r" only shares its first letters, and "/storage/updates/../../etc" starts
  // inside but climbs out. "/storage/updates/r" is accepted, plain or as a file URL whose host is
  // localhost; another host is refused as remote.
  struct Case {
    std::string url, certificate;
    bool checkFails;
    std::string want;  // "" for stored
  } cases[] = {
      {"http://repo.example/u", "", false,
       "com.tarvik.quarn.std.errors.invalid_argument "
       "korvane.deployment.migration_upgrade.repository.invalid_repository_uri_scheme_error "
       "korvane.deployment.migration_upgrade.repository.invalid_repository_uri_resolution"},
      {"file://other/storage/r", "", false,
       "com.tarvik.quarn.std.errors.invalid_argument "
       "korvane.deployment.migration_upgrade.repository.remote_file_not_supported_error "
       "korvane.deployment.migration_upgrade.repository.invalid_repository_uri_resolution"},
      {"file:///etc/tarvik-zelc", "", false, invalid},
      {"/root/.ssh", "", false, invalid},
      {"/storage/../etc", "", false, invalid},
      {"file:///storage/updates/../../etc", "", false, invalid},
      {"/storage", "", false, invalid},
      {"/storagex/r", "", false, invalid},
      {"https://repo.example/u", "-----BEGIN CERTIFICATE-----\nAA\n-----END CERTIFICATE-----", false,
       "com.tarvik.quarn.std.errors.error "
       "korvane.deployment.migration_upgrade.certificate_validations.failed_to_parse.error "
       "korvane.deployment.migration_upgrade.certificate_validations.failed_to_parse.resolution"},
      {"https://repo.example/u", "", true,
       "com.tarvik.quarn.std.errors.error korvane.deployment.migration_upgrade.repository.download_fail_error "
       "korvane.deployment.migration_upgrade.repository.download_fail_resolution"},
      {"/storage/updates/r", "", false, ""},
      {"file://localhost/storage/updates/r", "", false, ""},
  };
  // A known record to lose: every refused row below must leave exactly these bytes.
  ASSERT_TRUE(m_->Set(ctx_, {"https://kept", "u", util::crypto::Sensitive("p"), false, ""}));
  std::string kept = FileText();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The Set above and the accepted rows also went through the recorder, so it is emptied to
    // count this row's call alone.
    checked_.clear();
    checkAnswer_ = c.checkFails ? Status(Fail("download: 401")) : Ok();
    Status s = m_->Set(ctx_, {c.url, "u", util::crypto::Sensitive("p"), true, c.certificate});
    if (c.want.empty()) {
      EXPECT_TRUE(s);
      EXPECT_EQ(checked_.size(), 1u);
      // The accepted row replaced the known record. It is stored again and its bytes are read
      // anew, so the test does not count on equal records giving equal bytes.
      ASSERT_TRUE(m_->Set(ctx_, {"https://kept", "u", util::crypto::Sensitive("p"), false, ""}));
      kept = FileText();
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(MsgIds(s.error()), c.want);
    // The failing download is refused by the check itself and so leaves one entry; the other
    // refusals must leave none.
    EXPECT_EQ(checked_.size(), c.checkFails ? 1u : 0u);
    EXPECT_EQ(FileText(), kept);
  }
  // Without a check the service set, nothing is stored.
  ValidateRepository = nullptr;
  // The failing-download row showed that this address gets as far as the check, so here it is the
  // missing check that refuses it.
  EXPECT_FALSE(m_->Set(ctx_, {"https://repo.example/u", "u", util::crypto::Sensitive("p"), true, ""}));
  EXPECT_EQ(FileText(), kept);
}

TEST(RedactURL, DropsTheUserInfoOnly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://u:pw@repo.example:8443/a@b?x=@y", "https://repo.example:8443/a@b?x=@y"},
      {"https://u@repo.example", "https://repo.example"},
      {"https://p%40ss:w@rd@repo.example/", "https://repo.example/"},
      {"https://repo.example/u", "https://repo.example/u"},
      {"/storage/a@b", "/storage/a@b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(component::upgraderepo::RedactURL(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zelc::upgrade::repository
