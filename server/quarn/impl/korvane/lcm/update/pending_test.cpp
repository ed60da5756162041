// The pending updates service over a fake update provider and fake
// settings: the error map, the version lists, release dates, the listing's
// counts, language, quick-patch fields, HVFOLD warning and its telemetry.
#include "server/quarn/impl/korvane/lcm/update/pending.h"

#include <gtest/gtest.h>

#include "quarnrt/common/std_errors.h"
#include "server/component/upgraderepo/config/config.h"
#include "server/discovery/error.h"
#include "server/discovery/stats/stats.h"
#include "server/localization/localization_testing.h"

namespace zelc::quarnimpl::korvane::lcm::update {
namespace {

namespace lt = localization::testing;
namespace rc = component::upgraderepo::config;
using internal::Mapped;
using internal::Op;
using Update = upgrade::datamodels::Update;
using namespace std::chrono_literals;

std::string MsgID(const Error& e) {
  const auto* p = e.Payload<quarn::bindings::StructurePayload>();
  const auto* f = p ? dynamic_cast<const quarn::common::StandardErrorFields*>(p->record.get()) : nullptr;
  return f && !f->Messages.empty() ? f->Messages[0].Id : "not a standard error: " + e.Text();
}

TEST(PendingErrorMap, EachFailureHasItsMessage) {
  const Mapped general{kPendingGeneralError, {}};
  const Mapped fileRead{{"com.tarvik.korvane.zelc.depotmanager.fileread.error",
                         "com.tarvik.korvane.zelc.depotmanager.fileread.resolution"},
                        {}};
  const Mapped corrupted{{"com.tarvik.korvane.zelc.depotmanager.repository_corrupted.error",
                          "com.tarvik.korvane.zelc.depotmanager.repository_corrupted.resolution"},
                         {}};
  const Mapped unreachable{{"com.tarvik.korvane.zelc.depotmanager.repository_not_reachable.error",
                            "com.tarvik.korvane.zelc.depotmanager.repository_not_reachable.resolution"},
                           {}};
  const Mapped badURL{{"com.tarvik.korvane.zelc.discovery.invalid_url_format",
                       "com.tarvik.korvane.zelc.depotmanager.repository_not_reachable.resolution"},
                      {}};
  const Mapped notFound{{"com.tarvik.korvane.zelc.discovery.update.not_found", "com.tarvik.korvane.zelc.general_resolution"},
                        {"9.0.1.0"}};
  const Mapped directory{{"com.tarvik.korvane.zelc.depotmanager.directory.error",
                          "com.tarvik.korvane.zelc.depotmanager.directory.resolution"},
                         {}};
  const Mapped metadata{{"com.tarvik.korvane.zelc.depotmanager.metadata_parse.error",
                         "com.tarvik.korvane.zelc.depotmanager.metadata_parse.resolution"},
                        {}};
  const Mapped signature{{"com.tarvik.korvane.zelc.depotmanager.signature_verification.error",
                          "com.tarvik.korvane.zelc.depotmanager.signature_verification.resolution"},
                         {}};
  const Mapped timeout{{"com.tarvik.korvane.zelc.depotmanager.repository_timeout.error",
                        "com.tarvik.korvane.zelc.depotmanager.repository_not_reachable.resolution"},
                       {}};
  auto d = [](discovery::ErrorCode c) { return discovery::NewError(c, "x"); };
  struct Case {
    const char* name;
    Error err;
    Mapped list, get;
  } cases[] = {
      {"code 1", d(discovery::FileReadError), fileRead, fileRead},
      {"code 2", d(discovery::RepositoryCorruptedError), corrupted, corrupted},
      {"code 3", d(discovery::InvalidURLFormatError), unreachable, badURL},
      {"code 4", d(discovery::UpdateNotFoundError), general, notFound},
      {"code 5", d(discovery::DirectoryError), directory, directory},
      {"code 15", d(discovery::GeneralError), general, general},
      {"code 16", d(discovery::MetadataParseError), metadata, metadata},
      {"code 12", d(discovery::BundleParseError), general, general},
      {"a wrapped discovery error", Error::Wrap(d(discovery::FileReadError), "reading"), general, general},
      {"download", rc::MakeError(rc::ErrDownload, "refused"), unreachable, unreachable},
      {"verification along the chain", Error::Wrap(rc::MakeError(rc::ErrVerify, "bad sum"), "fetching"), signature,
       signature},
      {"time-out", rc::MakeError(rc::ErrTimeout, "slow"), timeout, timeout},
      {"another repository cause", rc::MakeError(rc::ErrPVC, "pvc"), general, general},
      {"anything else", Error("disk full"), general, general},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::MapError(c.err, Op::kList, "9.0.1.0"), c.list);
    EXPECT_EQ(internal::MapError(c.err, Op::kGet, "9.0.1.0"), c.get);
  }
}

TEST(PendingVersionLists, PrintedListsBecomeVersions) {
  using V = std::vector<std::string>;
  struct Case {
    V in, out;
  } cases[] = {
      {{"[u'1.2.3.00100', u'1.2.3.00200']"}, {"1.2.3.00100", "1.2.3.00200"}},
      {{"['1.2.3.00100']"}, {"1.2.3.00100"}},
      {{"1.2.3.00100", " 1.2.3.00200 "}, {"1.2.3.00100", "1.2.3.00200"}},
      {{"[]"}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::SplitVersions(c.in), c.out) << ::testing::PrintToString(c.in);
}

TEST(PendingReleaseDates, OnlyTheFullForm) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"2024-03-05T14:07:09.123Z", true},  {"2024-03-05T14:07:09Z", false},      {"2024-03-05T14:07:09.123", false},
      {"2024-03-05T14:07:09.12Z", false},  {"2024-13-05T14:07:09.123Z", false}, {"2024-02-30T14:07:09.123Z", false},
      {"2024-03-05 14:07:09.123Z", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::ParseReleaseDate(c.text).has_value(), c.ok) << c.text;
  EXPECT_EQ(*internal::ParseReleaseDate("2024-03-05T14:07:09.123Z"), quarn::bindings::TimePoint(1709647629123ms));
}

TEST(PendingVersionText, OnlyDottedNumbers) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"9.0.1.0", true},  {"9", true},       {"", false},          {"../../etc/passwd", false}, {"9.0.1.0/x", false},
      {"9..1", false},    {".9", false},     {"9.", false},        {"9.0.1.0a", false},         {std::string(64, '9'), true},
      {std::string(65, '9'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::IsVersionText(c.text), c.ok) << c.text;
  EXPECT_EQ(internal::ReleaseNotesURL("https://docs.example/en/notes/en/x.html", "es"),
            "https://docs.example/es/notes/en/x.html");
  EXPECT_EQ(internal::ReleaseNotesURL("https://docs.example/notes.html", "ja"), "https://docs.example/notes.html");
}

struct FakeUpdates : discovery::updateprovider::Provider {
  Result<discovery::updateprovider::Updates> ListPendingUpdates(const Context&, const discovery::config::KrConfig&) override {
    ++listed;
    if (fail) return Fail(*fail);
    return updates;
  }
  Result<Update> GetUpdate(const Context&, const std::string& version, const discovery::config::KrConfig&) override {
    asked.push_back(version);
    if (fail) return Fail(*fail);
    for (const auto& u : updates)
      if (u.Version == version) return u;
    return Fail(discovery::NewError(discovery::UpdateNotFoundError, "no update " + version));
  }
  std::vector<Update> updates;
  std::optional<Error> fail;
  int listed = 0;
  std::vector<std::string> asked;
};

Update U(std::string version, std::string type) {
  Update u;
  u.Version = std::move(version);
  u.Type = std::move(type);
  u.ReleaseDate = "2024-03-05T14:07:09.123Z";
  u.Build = "24000";
  u.Severity = "CRITICAL";
  u.Category = "SECURITY";
  u.PayloadType = "SECURITY";
  u.Kb = "https://docs.example/en/notes.html";
  u.ExecuteURL = "https://appliance.example:5480/#/ui/update";
  u.QuickPatchSource = {"[u'9.0.1.00100', u'9.0.1.00200']"};
  return u;
}

class PendingService : public ::testing::Test {
 protected:
  PendingImpl Make() {
    return PendingImpl(PendingDeps{
        .provider = updates_,
        .getKrConfig =
            [this](const Context&) -> Result<discovery::config::KrConfig> {
              if (krFails_) return Fail(discovery::NewError(discovery::FileReadError, "no update.conf"));
              discovery::config::KrConfig kr;
              kr.Version = "9.0.1.00200";
              kr.IsCustomURL = true;
              kr.CustomURLType = std::string(discovery::config::kUpgradeRepo);
              kr.ProxyConfig.Enabled = false;
              return kr;
            },
        .featureEnabled = [this](const Context&, const std::string& s) -> Result<bool> { return s == livePatching_; },
        .isHVFOLD = [this](const Context&) { return hvfold_; },
        .publish =
            [this](const Context&, telemetry::Data& d) {
              published_.push_back(*dynamic_cast<discovery::stats::DepotManagerTelemetryData*>(&d));
              return true;
            },
    });
  }
  int Logged(lt::Level level, const std::string& text) const {
    int n = 0;
    for (const auto& m : loc_.log->Messages(level)) n += m.find(text) != std::string::npos;
    return n;
  }

  lt::Localized loc_{lt::FourLocales()};
  std::shared_ptr<FakeUpdates> updates_ = std::make_shared<FakeUpdates>();
  bool krFails_ = false;
  std::string livePatching_ = "none";
  Result<bool> hvfold_ = false;
  std::vector<discovery::stats::DepotManagerTelemetryData> published_;
};

TEST_F(PendingService, TheListCountsTranslatesAndReports) {
  updates_->updates = {U("9.0.1.00300", "PATCH"), U("9.0.2.00000", "UPDATE"), U("9.1.0.00000", "UPGRADE"),
                       U("9.0.1.00400", "ODD")};
  livePatching_ = std::string(kLivePatchingSwitch);
  struct Case {
    const char* name;
    Result<bool> hvfold;
    bool warned;
  } cases[] = {
      {"no HVFOLD", false, false},
      {"HVFOLD", true, true},
      {"the option query fails", Fail("no session"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hvfold_ = c.hvfold;
    published_.clear();
    loc_.log->lines.clear();
    auto ec = lt::CallerIn("es");
    auto r = Make().List(*ec);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->UpdateCount, 2);
    EXPECT_EQ(r->UpgradeCount, 1);
    ASSERT_EQ(r->Updates.size(), 4u);  // the one of unknown type is listed, counted nowhere
    EXPECT_EQ(Logged(lt::Level::Warning, "Unknown update type: ODD"), 1);
    const auto& first = r->Updates[0];
    EXPECT_EQ(first.Version, "9.0.1.00300");
    EXPECT_EQ(first.UpdateType.Text(), "PATCH");
    EXPECT_EQ(first.ReleaseDate, quarn::bindings::TimePoint(1709647629123ms));
    ASSERT_EQ(first.ReleaseNotes.size(), 1u);
    EXPECT_EQ(first.ReleaseNotes[0].String(), "https://docs.example/es/notes.html");
    EXPECT_EQ(first.Critical, true);
    EXPECT_EQ(first.QuickPatch, true);  // the appliance's version is a quick-patch source
    EXPECT_EQ(first.WorkloadManagementImpact, false);
    if (c.warned) {
      ASSERT_TRUE(r->Issues && r->Issues->Warnings);
      ASSERT_EQ(r->Issues->Warnings->size(), 1u);
      EXPECT_EQ((*r->Issues->Warnings)[0].Id, kSDDCTypeWarning.MsgID);
      EXPECT_FALSE(r->Issues->Errors);
    } else {
      EXPECT_FALSE(r->Issues);
    }
    ASSERT_EQ(published_.size(), 1u);
    const auto& t = published_[0];
    EXPECT_EQ(t.Status, "SUCCESS");
    EXPECT_EQ(t.RepoType, "CUSTOM_SINGLE");
    EXPECT_EQ(t.SourceVersion, "9.0.1.00200");
    EXPECT_EQ(t.NoOfUpdates, 4);
    EXPECT_EQ(t.ProxyEnabled, "false");
    EXPECT_EQ(t.PatchesAvailable, "true");
  }
}

TEST_F(PendingService, WithoutLivePatchingNoQuickPatchFields) {
  updates_->updates = {U("9.0.1.00300", "PATCH")};
  auto r = Make().List(*lt::CallerIn(""));
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->Updates.size(), 1u);
  EXPECT_FALSE(r->Updates[0].QuickPatch);
  EXPECT_FALSE(r->Updates[0].WorkloadManagementImpact);
  EXPECT_EQ(r->Updates[0].ReleaseNotes[0].String(), "https://docs.example/en/notes.html");
}

TEST_F(PendingService, FailuresOfTheListAreReported) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string id;
    const char* logged;  // at error level
  } cases[] = {
      {"settings", [&] { krFails_ = true; }, "com.tarvik.korvane.zelc.depotmanager.fileread.error",
       "Error while getting krConfig: "},
      {"provider",
       [&] { updates_->fail = discovery::NewError(discovery::InvalidURLFormatError, "bad url"); },
       "com.tarvik.korvane.zelc.depotmanager.repository_not_reachable.error", "Error while getting pending updates: "},
      {"a date without milliseconds",
       [&] {
         auto bad = U("9.0.2.00000", "UPDATE");
         bad.ReleaseDate = "2024-03-05T14:07:09Z";
         updates_->updates = {U("9.0.1.00300", "PATCH"), bad};
       },
       std::string(kPendingGeneralError.MsgID), "(update 9.0.2.00000)"},
      {"a date without Z",
       [&] {
         auto bad = U("9.0.2.00000", "UPDATE");
         bad.ReleaseDate = "2024-03-05T14:07:09.123";
         updates_->updates = {bad};
       },
       std::string(kPendingGeneralError.MsgID), "Cannot parse release date 2024-03-05T14:07:09.123"},
      {"an execute URL",
       [&] {
         auto bad = U("9.0.2.00000", "UPDATE");
         bad.ExecuteURL = "https://[bad";
         updates_->updates = {bad};
       },
       std::string(kPendingGeneralError.MsgID), "(update 9.0.2.00000)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    krFails_ = false;
    updates_->fail.reset();
    updates_->updates.clear();
    published_.clear();
    loc_.log->lines.clear();
    c.arrange();
    auto r = Make().List(*lt::CallerIn(""));
    ASSERT_FALSE(r);
    EXPECT_EQ(MsgID(r.error()), c.id);
    EXPECT_EQ(Logged(lt::Level::Error, c.logged), 1);
    ASSERT_EQ(published_.size(), 1u);
    EXPECT_EQ(published_[0].Status, "FAILED");
  }
}

TEST_F(PendingService, OneUpdate) {
  updates_->updates = {U("9.0.2.00000", "UPDATE")};
  auto ec = lt::CallerIn("fr");
  auto r = Make().Get("9.0.2.00000", *ec);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Version, "9.0.2.00000");
  EXPECT_EQ(r->Description, "");
  EXPECT_EQ(r->ReleaseNotes[0].String(), "https://docs.example/fr/notes.html");

  auto missing = Make().Get("9.0.3.00000", *ec);
  ASSERT_FALSE(missing);
  EXPECT_EQ(MsgID(missing.error()), "com.tarvik.korvane.zelc.discovery.update.not_found");
  // Text that is no version never reaches the provider's URLs and files.
  for (const std::string bad : {"../../etc/shadow", "9.0.2.00000/../x", "", "latest"}) {
    updates_->asked.clear();
    auto refused = Make().Get(bad, *ec);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(MsgID(refused.error()), "com.tarvik.korvane.zelc.discovery.update.not_found") << bad;
    EXPECT_TRUE(updates_->asked.empty()) << bad;
  }
  EXPECT_TRUE(published_.empty());  // only the listing is reported
}

}  // namespace
}  // namespace zelc::quarnimpl::korvane::lcm::update
