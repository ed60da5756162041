// The draft engine on a temporary root with a test service key: the draft
// file as stored, the merge of patches, the protected passwords, the
// agreement texts and the telemetry of updates.
#include "server/upgrade/draft/draft.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include <nlohmann/json.hpp>

#include "quarnrt/common/std_errors.h"
#include "server/helper/instance_uuid.h"
#include "server/localization/localization_testing.h"
#include "server/telemetry/telemetry.h"
#include "server/upgrade/draft/draft_file.h"
#include "server/util/crypto/crypto.h"
#include "tests/fakes/fakes.h"
#include "tests/sim/sim_server.h"
#include "tests/testutil/testutil.h"

namespace zelc::upgrade::draft {
namespace {

namespace lt = localization::testing;
using namespace std::chrono_literals;
using Level = pkg::logger::Level;

// Without ZELC_SOURCE_DIR the path is relative to the working directory, so the tests must then be
// run from the top of the source tree.
std::string Source(const std::string& rel) {
  const char* src = std::getenv("ZELC_SOURCE_DIR");
  return std::string(src != nullptr ? src : ".") + "/" + rel;
}

// The service's own bundles, so that errors carry their real texts.
lt::Bundles Shipped() {
  lt::Bundles b;
  for (const char* loc : {"en", "es", "fr", "ja"}) {
    std::ifstream in(Source(std::string("server/localization/locale/") + loc + "/zelc.kelmsg"));
    // A bundle that cannot be opened gives an empty text and no failure here; it shows later, in
    // tests that look at messages.
    b[loc] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return b;
}

// The message ID of a standard error, and its kind.
std::string MsgID(const Error& e) {
  // The ID is given only for a standard error of type "ERROR" with exactly two messages, so a
  // comparison with MsgID checks that shape as well. An INVALID_ARGUMENT error does not pass; the
  // tests for invalid input carry their own check.
  const auto* p = e.Payload<quarn::bindings::StructurePayload>();
  const auto* f = p ? dynamic_cast<const quarn::common::StandardErrorFields*>(p->record.get()) : nullptr;
  if (!f || f->Messages.size() != 2 || !f->ErrorType || f->ErrorType->Text() != "ERROR") return "not a standard error";
  return f->Messages[0].Id;
}

// Counts the calls, so that tests can tell whether an update got as far as the restore.
struct Restorer : PolicyRestorer {
  int calls = 0;
  Status RestoreSoftwarePolicyFile(const Context&) override {
    ++calls;
    return Ok();
  }
};

// Stands in for draft validation: takes the patch's appliance
// configuration whole and reports what it is told to.
struct Driver : ValidationDriver {
  int calls = 0;
  UpgradeDraftAppliancePlacementValidation result;
  DriverOutcome ValidateDraftPayload(ExecutionContext&, const UpgradeDraftUpdateSpec& patch,
                                     const UpgradeDraftInfo& merged) override {
    ++calls;
    // result starts without findings, so an update passes validation unless a test puts an error
    // there first.
    DriverOutcome o{merged, result, std::nullopt};
    if (patch.ApplianceDeploymentConfig) o.draft.ApplianceDeploymentConfig = *patch.ApplianceDeploymentConfig;
    return o;
  }
};

Notification Note(const std::string& id, const std::string& text) {
  Notification n;
  n.Id = id;
  n.Message.Id = id;
  n.Message.DefaultMessage = text;
  return n;
}

// The fixture puts a key, a draft directory and an update.conf under a temporary root and swaps
// the engine's collaborators for recorders. The lambdas capture the fixture, so a change to now_,
// krha_ or failWrites_ reaches engines already made; a change to deps_ itself reaches just those
// made afterwards. getSourceConfig is left empty, so update.conf is read by the real reader.
class DraftTest : public testutil::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    Put(std::string(util::crypto::kKeyFile), "test-service-key-0123456789abcdef");
    std::filesystem::create_directories(Real("/etc/tarvik-zelc"));
    // The telemetry tests expect exactly this version and build as the source's.
    Put("/etc/plomvar/appliance/update.conf", R"({"version":"8.0.3.00100","build":"2200100"})");
    deps_.isoManager = restorer_;
    deps_.driver = driver_;
    deps_.now = [this] { return now_; };
    // The answer is the same whatever switch is asked for.
    deps_.featureEnabled = [this](const Context&, const std::string&) -> Result<bool> { return krha_; };
    deps_.sendTelemetry = [this](const Context&, DraftTelemetryData& r) { sent_.push_back(r); };
    deps_.writeToFile = [this](const std::string& p, const UpgradeDraftInfo& d, util::file::Mode m) -> Status {
      // Noted before the failure test, so a write that is made to fail is recorded too.
      modes_.push_back(m);
      if (failWrites_) return Fail("disk full");
      // Apart from the forced failure this is the real writer, so the tests see the real file and
      // its size bound.
      return WriteDraftFile(p, d, m);
    };
  }
  // A fresh engine for each call: whatever one operation leaves for the next has to pass through
  // the file.
  std::shared_ptr<UpgradeDraft> Engine() { return NewDraftUpgradeWith(deps_); }
  std::string File() const { return testutil::ReadFile(Real(std::string(kDraftFile))); }
  std::string Created() {
    auto v = Engine()->CreateDraft({.TargetKorvaneVersion = "9.0.0", .TargetKorvaneBuildNumber = "24000"}, *ec_);
    // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a function
    // that returns one. A failed create gives "" and the caller goes on.
    EXPECT_TRUE(v) << (v ? "" : v.error().Text());
    return v ? *v : "";
  }
  // The smallest patch the tests start from: no location, source container or appliance settings,
  // and a subsection other than "TargetPreparation", so neither the driver nor the restorer has
  // work.
  UpgradeDraftUpdateSpec Patch(const std::string& version) {
    UpgradeDraftUpdateSpec p;
    p.Version = version;
    p.TargetVersion = "9.0.0";
    p.SubsectionOnFocus = UpgradeDraftSubsectionEnum{"Placement"};
    return p;
  }
  // Reads the file past the engine, so passwords appear as stored, that is encrypted.
  UpgradeDraftInfo Stored() {
    auto d = ReadDraftFile(Real(std::string(kDraftFile)));
    EXPECT_TRUE(d) << (d ? "" : d.error().Text());
    return d ? *d : UpgradeDraftInfo{};
  }
  // Looks at the Error and Info levels alone; AllLog takes the lines of all levels, which the
  // search for leaked secrets needs.
  bool Logged(const std::string& text) const {
    for (const auto& m : loc_.log->Messages(Level::Error)) if (m.find(text) != std::string::npos) return true;
    for (const auto& m : loc_.log->Messages(Level::Info)) if (m.find(text) != std::string::npos) return true;
    return false;
  }
  std::string AllLog() const {
    std::string all;
    for (const auto& l : loc_.log->lines) all += l.msg + "\n";
    return all;
  }

  lt::Localized loc_{Shipped()};
  quarn::core::ExecutionContextPtr ec_ = lt::CallerIn("");
  std::shared_ptr<Restorer> restorer_ = std::make_shared<Restorer>();
  std::shared_ptr<Driver> driver_ = std::make_shared<Driver>();
  // 250 ms past the second: versions count whole seconds, giving "1700000000", while the stored
  // times must keep the fraction.
  TimePoint now_ = TimePoint(1700000000250ms);
  bool krha_ = true;
  bool failWrites_ = false;
  std::vector<DraftTelemetryData> sent_;
  std::vector<util::file::Mode> modes_;
  Deps deps_;
};

TEST_F(DraftTest, CreateWritesTheGoldenFileWithMode0600FromTheStart) {
  ASSERT_EQ(Created(), "1700000000");
  EXPECT_EQ(File(), testutil::ReadFile(Source("server/upgrade/draft/testdata/created_draft.json")));
  struct stat st{};
  ASSERT_EQ(::stat(Real(std::string(kDraftFile)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // One element means one write, and that write already asked for 0600; the mode found by stat
  // alone could have been set later.
  EXPECT_EQ(modes_, std::vector<util::file::Mode>{0600});
  auto got = Engine()->FetchDraft(*ec_, std::nullopt);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->CreatedTime, now_);
  // Creating does not count as an update, so this time stays zero until the first stored patch.
  EXPECT_EQ(got->LastUpdatedTime, kZeroTime);
  EXPECT_EQ(got->CurrentSystemTime, now_);
  EXPECT_EQ(got->SubsectionOnFocus, "None");
}

TEST_F(DraftTest, ReadingMatchesKeysInAnyCaseAndSkipsUnknownOnes) {
  // The keys are in mixed case, and the array and nested object under the unknown key must be
  // skipped whole.
  Put(std::string(kDraftFile),
      R"({"version":"42","TARGETVERSION":"9.1","eulaaccepted":true,"NoSuchField":[1,{"a":2}],)"
      R"("applianceDeploymentConfig":{"appliance":{"ceipenabled":false}},"LastUpdatedTime":"2024-03-05T07:08:09.5+01:00"})"
      "\n");
  auto d = Engine()->FetchDraft(*ec_, "42");
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->Version, "42");
  EXPECT_EQ(d->TargetVersion, "9.1");
  EXPECT_EQ(d->EulaAccepted, true);
  EXPECT_EQ(d->ApplianceDeploymentConfig.Appliance.CeipEnabled, false);
  // The stored offset is taken off: 07:08:09.5 at +01:00 is 06:08:09.5 in UTC.
  EXPECT_EQ(FormatFileTime(d->LastUpdatedTime), "2024-03-05T06:08:09.5Z");
  EXPECT_EQ(d->CreatedTime, kZeroTime);
  // A missing key leaves an optional record unset, not set and empty.
  EXPECT_FALSE(d->KrhaSpec);
}

TEST_F(DraftTest, FetchAndDeleteTestTheVersion) {
  const std::string v = Created();
  struct Case {
    std::optional<std::string> version;
    bool found;
  } cases[] = {{std::nullopt, true}, {"", true}, {v, true}, {"1699999999", false}, {v + " ", false}};
  // For a fetch, no version and an empty one both mean "whatever is stored"; any other text must
  // match exactly, so one trailing space is enough to miss.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version.value_or("<none>"));
    auto d = Engine()->FetchDraft(*ec_, c.version);
    EXPECT_EQ(bool(d), c.found);
    if (!d) { EXPECT_EQ(MsgID(d.error()), kNotFound.MsgID); }
  }
  // Delete is stricter than fetch: an empty version is refused as well.
  for (const std::string bad : {"", "1"}) {
    auto s = Engine()->DeleteDraft(*ec_, bad);
    ASSERT_FALSE(s);
    EXPECT_EQ(MsgID(s.error()), kNotFound.MsgID);
  }
  ASSERT_TRUE(Engine()->DeleteDraft(*ec_, v));
  EXPECT_FALSE(std::filesystem::exists(Real(std::string(kDraftFile))));
  // The draft is gone, so the version that was right a moment ago now gives the same "not found"
  // as a wrong one.
  auto gone = Engine()->DeleteDraft(*ec_, v);
  ASSERT_FALSE(gone);
  EXPECT_EQ(MsgID(gone.error()), kNotFound.MsgID);
}

// A draft too large for its file is refused as invalid input with nothing
// stored, at create and at update; the wizard goes on: the next create
// and the stored draft are as before.
TEST_F(DraftTest, ADraftTooLargeForItsFileIsRefusedUnstored) {
  // MsgID accepts type "ERROR" alone, so invalid input needs this check of the type and the first
  // message's ID.
  auto invalid = [](const Error& e) {
    const auto* p = e.Payload<quarn::bindings::StructurePayload>();
    const auto* f = p ? dynamic_cast<const quarn::common::StandardErrorFields*>(p->record.get()) : nullptr;
    return f && f->ErrorType && f->ErrorType->Text() == "INVALID_ARGUMENT" && !f->Messages.empty() &&
           f->Messages[0].Id == kInvalidInput.MsgID;
  };
  // The build number alone fills the whole bound of 1048576 bytes, so with the keys around it the
  // draft's file must be longer.
  const std::string big(kMaxDraftFileBytes, '9');
  auto v = Engine()->CreateDraft({.TargetKorvaneVersion = "9.0.0", .TargetKorvaneBuildNumber = big}, *ec_);
  ASSERT_FALSE(v);
  EXPECT_TRUE(invalid(v.error())) << v.error().Text();
  EXPECT_FALSE(std::filesystem::exists(Real(std::string(kDraftFile))));

  const std::string created = Created();
  const std::string before = File();
  auto p = Patch(created);
  p.SubsectionOnFocus = UpgradeDraftSubsectionEnum{big};
  auto up = Engine()->UpdateDraft(p, *ec_);
  ASSERT_FALSE(up);
  EXPECT_TRUE(invalid(up.error())) << up.error().Text();
  // Byte for byte as before: the refused update has not even raised the version, which is why the
  // fetch with the old one works below.
  EXPECT_EQ(File(), before);
  EXPECT_TRUE(Engine()->FetchDraft(*ec_, created));
}

// A control character in any text of a create or update request, or a
// target version that is no version text, is invalid input: nothing is
// stored, restored or validated. A certificate keeps its line ends.
TEST_F(DraftTest, HostileTextsAreInvalidInputAndNothingIsStored) {
  auto invalid = [](const Error& e) {
    const auto* p = e.Payload<quarn::bindings::StructurePayload>();
    const auto* f = p ? dynamic_cast<const quarn::common::StandardErrorFields*>(p->record.get()) : nullptr;
    return f && f->ErrorType && f->ErrorType->Text() == "INVALID_ARGUMENT" && !f->Messages.empty() &&
           f->Messages[0].Id == kInvalidInput.MsgID;
  };
  // The length is given because the text holds a NUL: six bytes are five digits and the NUL. Built
  // from the literal alone, the string would end before it.
  const std::string nul("24000\0", 6);
  // The first four carry a control character (newline, NUL, escape, 0x7f); the last two have none
  // but are no version text, one for its path, one for its trailing space.
  const UpgradeDraftCreateSpec creates[] = {
      {.TargetKorvaneVersion = "9.0.0\n", .TargetKorvaneBuildNumber = "24000"},
      {.TargetKorvaneVersion = "9.0.0", .TargetKorvaneBuildNumber = nul},
      {.TargetKorvaneVersion = "9.0.0", .TargetKorvaneBuildNumber = "24000\x1b[2J"},
      {.TargetKorvaneVersion = "9.0.0", .TargetKorvaneBuildNumber = "24\x7f"},
      {.TargetKorvaneVersion = "9.0.0/../../x", .TargetKorvaneBuildNumber = "24000"},
      {.TargetKorvaneVersion = "9.0.0 ", .TargetKorvaneBuildNumber = "24000"},
  };
  for (const auto& c : creates) {
    // Dumped as JSON so that control characters show up as escapes in the test's output.
    SCOPED_TRACE(nlohmann::json(c.TargetKorvaneVersion + "|" + c.TargetKorvaneBuildNumber).dump());
    // Cleared for each case, or the message of an earlier one would satisfy the Logged test below.
    loc_.log->lines.clear();
    auto v = Engine()->CreateDraft(c, *ec_);
    ASSERT_FALSE(v);
    EXPECT_TRUE(Logged("Refusing the draft: a control character in ") || Logged("is no version")) << AllLog();
    EXPECT_TRUE(invalid(v.error())) << v.error().Text();
    EXPECT_FALSE(std::filesystem::exists(Real(std::string(kDraftFile))));
  }

  const std::string created = Created();
  const std::string before = File();
  // Each case spoils one text of an otherwise good patch, so the refusal can be put down to that
  // text.
  struct Case {
    const char* what;
    std::function<void(UpgradeDraftUpdateSpec&)> spoil;
  } updates[] = {
      {"newline in the target version", [](auto& p) { p.TargetVersion = "9.0.0\r\n"; }},
      {"target version no version text", [](auto& p) { p.TargetVersion = "9.0.0-beta"; }},
      {"NUL in the draft's version", [&](auto& p) { p.Version = created + std::string(1, '\0'); }},
      {"a control character in a folder", [](auto& p) { p.VmFolderPathMoid = "group-v1\x01"; }},
      {"a newline in an enumeration",
       [](auto& p) { p.SubsectionOnFocus = UpgradeDraftSubsectionEnum{"TargetPreparation\n"}; }},
      {"a tab in the appliance's name",
       [](auto& p) { p.ApplianceDeploymentConfig.emplace().Appliance.Name = "vm\tx"; }},
      {"a NUL in a DNS server",
       [](auto& p) {
         auto& n = p.ApplianceDeploymentConfig.emplace().Appliance.NetworkSettings.emplace();
         n.Mode = dep::common::NetworkNetworkModeEnum("STATIC");
         n.Ip = "10.0.0.9";
         n.Prefix = 24;
         n.Gateway = "10.0.0.1";
         n.DnsServers = std::vector<std::string>{"10.0.0.1", std::string("10.0.0.2\0", 9)};
       }},
      {"a NUL in a certificate",
       [](auto& p) {
         p.ApplianceDeploymentConfig.emplace().SourceContainer.emplace().Certificate =
             std::string("-----BEGIN CERTIFICATE-----\nMIIB\0", 33);
       }},
      {"a newline in a password", [](auto& p) { p.KrhaSpec.emplace().WitnessNodeContainer.Password = "pw\nroot"; }},
  };
  for (const auto& c : updates) {
    SCOPED_TRACE(c.what);
    auto p = Patch(created);
    c.spoil(p);
    loc_.log->lines.clear();
    auto up = Engine()->UpdateDraft(p, *ec_);
    ASSERT_FALSE(up);
    EXPECT_TRUE(invalid(up.error())) << up.error().Text();
    EXPECT_TRUE(Logged("Refusing the draft patch: a control character in ") || Logged("is no version")) << AllLog();
    EXPECT_EQ(File(), before);
  }
  // Counted over all the cases above, one of which named the "TargetPreparation" subsection with a
  // newline behind it: a refused patch must be stopped before either collaborator is called.
  EXPECT_EQ(restorer_->calls, 0);
  EXPECT_EQ(driver_->calls, 0);

  auto p = Patch(created);
  // An empty target version is accepted, although it is no version text.
  p.TargetVersion = "";
  p.ApplianceDeploymentConfig.emplace().SourceContainer.emplace().Certificate =
      "-----BEGIN CERTIFICATE-----\r\nMIIB\tx\n-----END CERTIFICATE-----\n";
  ASSERT_TRUE(Engine()->UpdateDraft(p, *ec_));
  // Carriage return, line feed and tab come back unchanged; the certificate is not tidied on the
  // way to the file.
  EXPECT_EQ(Stored().ApplianceDeploymentConfig.SourceContainer->Certificate,
            p.ApplianceDeploymentConfig->SourceContainer->Certificate);
}

// A draft file that cannot be read (too long, or no draft at all) has no
// version to compare: delete removes it whatever version it is given, and
// a new draft can be made.
TEST_F(DraftTest, ADraftFileThatCannotBeReadCanStillBeDeleted) {
  // The two ways to be unreadable: one byte past the bound, and short enough but not JSON.
  for (const std::string& text : {std::string(kMaxDraftFileBytes + 1, ' '), std::string("{broken")}) {
    SCOPED_TRACE(text.size());
    Put(std::string(kDraftFile), text);
    auto got = Engine()->FetchDraft(*ec_, std::nullopt);
    ASSERT_FALSE(got);
    // An unreadable file is reported as "not found", unlike a draft that reads well but whose
    // password cannot be decrypted, which gives kFetchFailed.
    EXPECT_EQ(MsgID(got.error()), kNotFound.MsgID);
    ASSERT_TRUE(Engine()->DeleteDraft(*ec_, "1700000000"));
    EXPECT_FALSE(std::filesystem::exists(Real(std::string(kDraftFile))));
    EXPECT_EQ(Created(), "1700000000");
    // Created has just left a good draft behind; the next case starts without one.
    std::filesystem::remove(Real(std::string(kDraftFile)));
  }
}

// A stale patch changes nothing: not the file and not the software policy,
// which is restored only for the current version.
TEST_F(DraftTest, StalePatchIsNotLatestAndTouchesNothing) {
  const std::string v = Created();
  const std::string before = File();
  // One second older than the stored "1700000000".
  auto p = Patch("1699999999");
  // This subsection is the one that leads to a restore, so the count of 0 below says something:
  // the same patch with the right version brings it to 1.
  p.SubsectionOnFocus = UpgradeDraftSubsectionEnum{"TargetPreparation"};
  auto r = Engine()->UpdateDraft(p, *ec_);
  ASSERT_FALSE(r);
  EXPECT_EQ(MsgID(r.error()), kNotLatest.MsgID);
  EXPECT_EQ(File(), before);
  EXPECT_EQ(restorer_->calls, 0);
  p.Version = v;
  ASSERT_TRUE(Engine()->UpdateDraft(p, *ec_));
  EXPECT_EQ(restorer_->calls, 1);
}

// Two stored updates within one second: each gets a version of its own, so
// a client that still holds the first one is refused.
TEST_F(DraftTest, AStoredVersionIsNeverIssuedAgain) {
  const std::string v0 = Created();
  ASSERT_TRUE(Engine()->UpdateDraft(Patch(v0), *ec_));
  const std::string v1 = Stored().Version;
  ASSERT_TRUE(Engine()->UpdateDraft(Patch(v1), *ec_));
  const std::string v2 = Stored().Version;
  // The clock stands still at 1700000000, so each update takes the stored version plus one:
  // 1700000001, then 1700000002.
  EXPECT_EQ(v1, "1700000001");
  EXPECT_EQ(v2, "1700000002");
  auto stale = Engine()->UpdateDraft(Patch(v1), *ec_);
  ASSERT_FALSE(stale);
  EXPECT_EQ(MsgID(stale.error()), kNotLatest.MsgID);
  now_ += 10s;
  ASSERT_TRUE(Engine()->UpdateDraft(Patch(v2), *ec_));
  // The clock, now at 1700000010, has passed the stored 1700000002, so its seconds are used again.
  EXPECT_EQ(Stored().Version, "1700000010");
}

TEST_F(DraftTest, MergeOfFieldsThePatchLeavesOut) {
  dep::MigrationUpgradeKrhaSpec krha;
  krha.WitnessNodeContainer.Hostname = "witness.example";
  krha.PassiveNodeContainer.Hostname = "passive.example";
  struct Case {
    const char* name;
    bool krhaOn;
    bool krhaKept;
  } cases[] = {{"switch on: the patch's absent spec clears it", true, false},
               {"switch off: the stored spec stays", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(Real(std::string(kDraftFile)));
    const std::string v = Created();
    auto seed = Stored();
    seed.KrhaSpec = krha;
    seed.UpgradePayloadType = UpgradeDraftUpgradePayloadTypeEnum{"ONLINE"};
    seed.BackupTaken = true;
    // Written past the engine, so the version stays the one Created returned and the patch below
    // is still current.
    ASSERT_TRUE(WriteDraftFile(Real(std::string(kDraftFile)), seed, 0600));
    krha_ = c.krhaOn;
    ASSERT_TRUE(Engine()->UpdateDraft(Patch(v), *ec_));
    auto d = Stored();
    EXPECT_EQ(d.KrhaSpec.has_value(), c.krhaKept);
    // The seeded "ONLINE" must not survive a patch that does not set the payload type, whereas
    // BackupTaken, also not set by the patch, must.
    EXPECT_EQ(d.UpgradePayloadType, UpgradeDraftUpgradePayloadTypeEnum{"ISO"});
    EXPECT_TRUE(d.BackupTaken);
    EXPECT_EQ(d.SubsectionOnFocus, "Placement");
    EXPECT_EQ(d.LastUpdatedTime, now_);
  }
}

TEST_F(DraftTest, ApplianceOnlyPatchStoresOnlyTheProgrammeChoice) {
  const std::string v = Created();
  auto p = Patch(v);
  // An appliance record with neither location nor source container: the driver is not called, and
  // the name and root password given here must be dropped.
  p.ApplianceDeploymentConfig.emplace();
  p.ApplianceDeploymentConfig->Appliance.CeipEnabled = true;
  p.ApplianceDeploymentConfig->Appliance.Name = "new-vm";
  p.ApplianceDeploymentConfig->Appliance.RootPassword = "r00t";
  auto r = Engine()->UpdateDraft(p, *ec_);
  ASSERT_TRUE(r);
  EXPECT_EQ(driver_->calls, 0);
  EXPECT_FALSE(HasError(*r));
  auto d = Stored();
  dep::common::ApplianceDeploymentConfig want;
  want.Appliance.CeipEnabled = true;
  // Comparing the encoded texts covers all fields at once, including those that must have stayed
  // empty.
  EXPECT_EQ(EncodeNative(d.ApplianceDeploymentConfig).value(), EncodeNative(want).value());
}

// Rows 2 and 4 are encrypted even when empty; nothing readable of a
// password or certificate reaches the file's neighbours in the log.
TEST_F(DraftTest, PasswordsAreStoredEncryptedAndFetchedPlain) {
  const std::string v = Created();
  auto p = Patch(v);
  auto& adc = p.ApplianceDeploymentConfig.emplace();
  adc.Appliance.RootPassword = "R00t-Secret!";
  // Neither the source container nor the host connection is given a password, to show what is
  // stored for an empty one.
  adc.SourceContainer.emplace();
  adc.SourceContainer->Hostname = "source.example";
  adc.SourceContainer->Certificate = "-----BEGIN CERTIFICATE-----MIIBsourcecert";
  adc.Location.emplace().Nodr.emplace();
  adc.Location->Nodr->Connection.Hostname = "esx.example";
  p.KrhaSpec.emplace();
  p.KrhaSpec->WitnessNodeContainer.Password = "Witness-Secret!";
  ASSERT_TRUE(Engine()->UpdateDraft(p, *ec_));
  EXPECT_EQ(driver_->calls, 1);

  auto raw = nlohmann::json::parse(File());
  const auto& a = raw["ApplianceDeploymentConfig"];
  for (const auto& cipher : {a["Location"]["Nodr"]["Connection"]["Password"], a["SourceContainer"]["Password"]}) {
    ASSERT_TRUE(cipher.is_string());
    // 24 Base64 characters with padding stand for 16 bytes: six groups of four characters for up
    // to three bytes each. Even an empty password takes that much once encrypted.
    EXPECT_EQ(cipher.get<std::string>().size(), 24u);
    EXPECT_EQ(util::crypto::DecryptString(cipher.get<std::string>()).value(), "");
  }
  EXPECT_EQ(util::crypto::DecryptString(a["Appliance"]["RootPassword"].get<std::string>()).value(), "R00t-Secret!");
  EXPECT_EQ(util::crypto::DecryptString(raw["KrhaSpec"]["WitnessNodeContainer"]["Password"].get<std::string>()).value(),
            "Witness-Secret!");
  // The passive node's empty password stays an empty text and is not encrypted, unlike the two
  // above.
  EXPECT_EQ(raw["KrhaSpec"]["PassiveNodeContainer"]["Password"], "");
  EXPECT_TRUE(a["Location"]["Korvane"].is_null());

  auto got = Engine()->FetchDraft(*ec_, std::nullopt);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ApplianceDeploymentConfig.Appliance.RootPassword, "R00t-Secret!");
  EXPECT_EQ(got->ApplianceDeploymentConfig.SourceContainer->Password, "");
  EXPECT_EQ(got->KrhaSpec->WitnessNodeContainer.Password, "Witness-Secret!");

  const std::string log = AllLog();
  // Both records must be in the log; otherwise the search for secrets below would pass just
  // because nothing was logged.
  EXPECT_NE(log.find("Spec Param for draft update is"), std::string::npos);
  EXPECT_NE(log.find("Draft: "), std::string::npos);
  for (const std::string& secret : std::vector<std::string>{"R00t-Secret!", "Witness-Secret!", "MIIBsourcecert",
                                   a["Appliance"]["RootPassword"].get<std::string>()}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

// A cipher that is no Base64, or decodes to fewer than 16 bytes, fails
// every read with the fetch error; delete still removes the draft.
TEST_F(DraftTest, UndecryptablePasswordFailsReadsButNotDelete) {
  for (const std::string& cipher : std::vector<std::string>{"not base64!", util::crypto::Base64Encode("short-8b", true)}) {
    SCOPED_TRACE(cipher);
    std::filesystem::remove(Real(std::string(kDraftFile)));
    const std::string v = Created();
    auto d = Stored();
    // Put straight into the file, since the engine would encrypt whatever a patch brings.
    d.ApplianceDeploymentConfig.Appliance.RootPassword = cipher;
    ASSERT_TRUE(WriteDraftFile(Real(std::string(kDraftFile)), d, 0600));
    auto got = Engine()->FetchDraft(*ec_, std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_EQ(MsgID(got.error()), kFetchFailed.MsgID);
    auto up = Engine()->UpdateDraft(Patch(v), *ec_);
    ASSERT_FALSE(up);
    // An update reads and decrypts the stored draft before it merges, so it fails like a fetch,
    // even though this patch has no password.
    EXPECT_EQ(MsgID(up.error()), kFetchFailed.MsgID);
    EXPECT_TRUE(Logged("Draft fetch failed. Unable to decrypt password."));
    ASSERT_TRUE(Engine()->DeleteDraft(*ec_, v));
    EXPECT_FALSE(std::filesystem::exists(Real(std::string(kDraftFile))));
  }
}

TEST_F(DraftTest, FindingsAreReturnedAndNothingIsStored) {
  const std::string v = Created();
  const std::string before = File();
  // The driver will report this error for the folder, whatever the patch holds.
  driver_->result.Folder.emplace().Notifications.Errors.emplace().push_back(Note("folder.bad", "No such folder."));
  auto p = Patch(v);
  // A location is enough to have the driver called, even an empty one.
  p.ApplianceDeploymentConfig.emplace().Location.emplace();
  auto r = Engine()->UpdateDraft(p, *ec_);
  // Findings are a successful result with errors inside; callers need HasError to tell them from a
  // stored update.
  ASSERT_TRUE(r);
  EXPECT_TRUE(HasError(*r));
  EXPECT_EQ(File(), before);
  // The record is sent although the draft was not stored.
  ASSERT_EQ(sent_.size(), 1u);
}

TEST_F(DraftTest, AgreementTextsInTheCallersLanguage) {
  // The agreement text is what stands between the two backquotes; the words around them are
  // dropped. The programme's HTML files are taken whole, so backquotes in them stay.
  Put("/var/lib/tarvik-zelc/operator/current/agreement/eula/eula_en.ts", "export default `English terms` ;\n");
  Put("/var/lib/tarvik-zelc/operator/current/agreement/eula/eula_fr.ts", "`Conditions en français`");
  Put("/var/lib/tarvik-zelc/operator/current/agreement/ceip/ceip_en.html", "<p>`programme`</p>");
  Put("/var/lib/tarvik-zelc/operator/current/agreement/ceip/ceip_fr.html", "<p>programme fr</p>");
  const std::string v = Created();
  auto d = Stored();
  // A stored "no" is a selection too: it must come back as present and false, while the programme
  // choice that was not made comes back as absent.
  d.EulaAccepted = false;
  ASSERT_TRUE(WriteDraftFile(Real(std::string(kDraftFile)), d, 0600));
  struct Case {
    const char* acceptLanguage;
    const char* eula;
    const char* ceip;
  } cases[] = {{"", "English terms", "<p>`programme`</p>"},
               {"de-DE", "English terms", "<p>`programme`</p>"},
               {"zh-TW", "English terms", "<p>`programme`</p>"},
               {"fr-FR,fr;q=0.9", "Conditions en français", "<p>programme fr</p>"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.acceptLanguage);
    auto ec = lt::CallerIn(c.acceptLanguage);
    auto e = Engine()->FetchEula(*ec);
    ASSERT_TRUE(e) << e.error().Text();
    EXPECT_EQ(e->Eula.Id, kFetchLocaleMessage);
    EXPECT_EQ(e->Eula.DefaultMessage, c.eula);
    ASSERT_TRUE(e->PreviousSelection);
    EXPECT_FALSE(e->PreviousSelection->EulaAccepted);
    auto ce = Engine()->FetchCeip(*lt::CallerIn(c.acceptLanguage));
    ASSERT_TRUE(ce);
    EXPECT_EQ(ce->Ceip.DefaultMessage, c.ceip);
    EXPECT_FALSE(ce->PreviousSelection);
  }
  // Exactly two backquotes are needed; these texts have none, one, three and three.
  for (const std::string bad : {"no backquote", "one ` only", "`a`b`", "`a``"}) {
    SCOPED_TRACE(bad);
    Put("/var/lib/tarvik-zelc/operator/current/agreement/eula/eula_en.ts", bad);
    auto e = Engine()->FetchEula(*ec_);
    ASSERT_FALSE(e);
    EXPECT_EQ(MsgID(e.error()), kEulaRead.MsgID);
  }
  // The agreement files do not suffice: without a draft the fetch gives "not found".
  std::filesystem::remove(Real(std::string(kDraftFile)));
  auto none = Engine()->FetchEula(*ec_);
  ASSERT_FALSE(none);
  EXPECT_EQ(MsgID(none.error()), kNotFound.MsgID);
}

TEST_F(DraftTest, TelemetryRecordOfTheMergedDraft) {
  auto cfg = [](const Context&) -> Result<serviceconfig::UpdateConfig> {
    serviceconfig::UpdateConfig c;
    c.Version = "8.0.3";
    c.Build = "100";
    return c;
  };
  // A server location with or without a connection's host name and a network name, the two things
  // the expected values below turn on.
  auto kr = [](bool host, bool network) {
    dep::common::Location l;
    l.Korvane.emplace();
    if (host) l.Korvane->Connection.emplace().Hostname = "kr.example";
    if (network) l.Korvane->PlacementConfig.NetworkName = "VM Network";
    return l;
  };
  struct Case {
    const char* name;
    std::optional<dep::common::Location> location;
    bool networkSettings;
    std::optional<std::string> draftNetworkConfig;
    const char* targetLocation;
    const char* locationType;
    const char* networkConfig;
  } cases[] = {
      {"server by host name, network, settings", kr(true, true), true, std::nullopt, "DIFFERENT", "KR", "MANUAL"},
      {"server without host name, network", kr(false, true), false, std::nullopt, "SAME", "KR", "AUTOMATIC"},
      {"stored choice overrides", kr(true, true), false, "CUSTOM", "DIFFERENT", "KR", "CUSTOM"},
      {"hypervisor host", dep::common::Location{.Nodr = dep::common::Nodr{}, .Korvane = std::nullopt}, true,
       std::nullopt, "", "NODRI", ""},
      {"no location", std::nullopt, false, std::nullopt, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpgradeDraftInfo d;
    d.TargetVersion = "9.0.0";
    d.TargetKorvaneBuildNumber = "24000";
    // The last part of the path is what counts: "ResourcePool" is expected below.
    d.ResourcePathMoidType = "Folder/ClusterComputeResource/ResourcePool";
    d.ApplianceDeploymentConfig.Location = c.location;
    if (c.networkSettings) d.ApplianceDeploymentConfig.Appliance.NetworkSettings.emplace().Mode = dep::common::NetworkNetworkModeEnum{"STATIC"};
    if (c.draftNetworkConfig) d.NetworkConfig = UpgradeDraftNetworkConfigEnum{*c.draftNetworkConfig};
    UpgradeDraftAppliancePlacementValidation v;
    v.Folder.emplace().Notifications.Errors.emplace().push_back(Note("f", "Folder error."));
    v.DataStore.emplace().Notifications.Errors.emplace().push_back(Note("d", "Datastore error."));
    v.Notifications.Errors.emplace().push_back(Note("o", "Own error."));
    auto r = setDraftTelemetry(Context::Background(), cfg, DraftTelemetryData{}, d, v);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->TargetLocation, c.targetLocation);
    EXPECT_EQ(r->TargetLocationType, c.locationType);
    EXPECT_EQ(r->NetworkConfig, c.networkConfig);
    EXPECT_EQ(r->NetworkMode, c.networkSettings ? "STATIC" : "");
    EXPECT_EQ(r->ResourceType, "ResourcePool");
    // Of the three errors put in above, the folder's alone is expected in the record.
    EXPECT_EQ(r->Error, std::vector<std::string>{"Folder error."});
    EXPECT_FALSE(r->IsDraftComplete);
  }
  // A source configuration that cannot be read fails the whole record instead of leaving its
  // version empty.
  auto fails = [](const Context&) -> Result<serviceconfig::UpdateConfig> { return Fail("no update.conf"); };
  EXPECT_FALSE(setDraftTelemetry(Context::Background(), fails, {}, UpgradeDraftInfo{}, {}));
}

TEST_F(DraftTest, CompleteDraftIsReportedOnlyOnceStored) {
  const std::string v = Created();
  auto p = Patch(v);
  p.Switchover = UpgradeDraftSwitchoverTypeEnum{"MANUAL"};
  failWrites_ = true;
  auto r = Engine()->UpdateDraft(p, *ec_);
  ASSERT_FALSE(r);
  EXPECT_EQ(MsgID(r.error()), kPersistFailed.MsgID);
  // The switchover makes the draft complete, but the failed write means nothing was stored, so
  // nothing may be reported.
  EXPECT_TRUE(sent_.empty());
  failWrites_ = false;
  // The same patch works again with the same version, since the failed write left the stored one
  // alone.
  ASSERT_TRUE(Engine()->UpdateDraft(p, *ec_));
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_TRUE(sent_[0].IsDraftComplete);
  EXPECT_EQ(sent_[0].SwitchoverType, "MANUAL");
  EXPECT_EQ(sent_[0].SourceVersion, "8.0.3.00100");
  // The stored switchover keeps the draft complete: the next update reports too.
  ASSERT_TRUE(Engine()->UpdateDraft(Patch(Stored().Version), *ec_));
  // The second patch has no switchover of its own; the merged draft counts, not the patch.
  EXPECT_EQ(sent_.size(), 2u);
}

TEST_F(DraftTest, UnreadableUpdateConfigSendsNothingAndTheUpdateStores) {
  std::filesystem::remove(Real("/etc/plomvar/appliance/update.conf"));
  // An empty collaborator takes the real one, which now finds no update.conf.
  deps_.getSourceConfig = nullptr;  // the real reader
  const std::string v = Created();
  auto p = Patch(v);
  p.Switchover = UpgradeDraftSwitchoverTypeEnum{"MANUAL"};
  ASSERT_TRUE(Engine()->UpdateDraft(p, *ec_));
  // Telemetry is given up without failing the update, which is stored with its switchover all the
  // same.
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(Stored().Switchover, UpgradeDraftSwitchoverTypeEnum{"MANUAL"});
}

// The record as the simulator's analytics sink receives it.
TEST_F(DraftTest, CompleteDraftReachesTheAnalyticsSink) {
  auto sim = testsim::SimServer::Start();
  ASSERT_TRUE(sim) << sim.error().Text();
  // Starts from an empty record list, so the size test below counts this update alone.
  ASSERT_TRUE((*sim)->Control("analytics", R"({"mode":"up","clear":true})"));
  fakes::FakePath path;
  ::setenv("ZELC_FAKE_KTAF_DOMAIN_ID", "dom-42", 1);
  Put(std::string(helper::kInstanceFile), "instanceUuid=4a3b2c1d-0000-4000-8000-000000000001\n");
  const std::string base = (*sim)->Info().httpUrl;
  // base is captured by value, since the resolver outlives this statement and is held outside the
  // fixture.
  telemetry::SetLocalURLResolver([base](const Context&, std::string_view p) { return base + std::string(p); });
  deps_.sendTelemetry = nullptr;  // the real sender
  const std::string v = Created();
  auto p = Patch(v);
  p.Switchover = UpgradeDraftSwitchoverTypeEnum{"SCHEDULED"};
  auto r = Engine()->UpdateDraft(p, *ec_);
  // Reset before the first ASSERT that follows, because a failing one leaves the test at once and
  // would hand this resolver on to later tests.
  telemetry::SetLocalURLResolver(nullptr);
  ::unsetenv("ZELC_FAKE_KTAF_DOMAIN_ID");
  ASSERT_TRUE(r);
  auto seen = nlohmann::json::parse((*sim)->Control("analytics", "{}").value());
  ASSERT_EQ(seen.size(), 1u);
  // Compared as text, so the order of the keys matters, as does null for an empty error list and
  // "" for fields without a value.
  EXPECT_EQ(seen[0]["body"],
            R"({"@id":"dom-42","@type":"draft_patch_payload","kr_uuid":"4a3b2c1d-0000-4000-8000-000000000001",)"
            R"("source_version":"8.0.3.00100","source_build":"2200100","target_version":"9.0.0","target_build":"24000",)"
            R"("error":null,"target_location":"","deployment_config":"","network_mode":"","resource_type":"",)"
            R"("is_draft_complete":true,"target_location_type":"","network_config":"","switchover_type":"SCHEDULED"})");
}

}  // namespace
}  // namespace zelc::upgrade::draft
