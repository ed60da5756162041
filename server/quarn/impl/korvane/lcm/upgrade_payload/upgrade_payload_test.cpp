// The upgrade payload service over a fake stage manager: which message each
// staging error gets, the topology errors' version argument and telemetry,
// the generic error of everything else, and the bounded telemetry push.
#include "server/quarn/impl/korvane/lcm/upgrade_payload/upgrade_payload.h"

#include <gtest/gtest.h>

#include "quarnrt/common/std_errors.h"
#include "server/localization/localization_testing.h"

namespace zelc::quarnimpl::korvane::lcm::upgrade_payload {
namespace {

namespace lt = localization::testing;
namespace iso = upgrade::iso;
using namespace std::chrono_literals;

constexpr std::string_view kPrefix = "com.tarvik.korvane.zelc.rdu_on_prem.";

std::string MsgID(const Error& e) {
  const auto* p = e.Payload<quarn::bindings::StructurePayload>();
  const auto* f = p ? dynamic_cast<const quarn::common::StandardErrorFields*>(p->record.get()) : nullptr;
  return f && !f->Messages.empty() ? f->Messages[0].Id : "not a standard error: " + e.Text();
}

TEST(StageMessages, EachStagingErrorHasItsMessage) {
  struct Case {
    iso::ErrorCode code;
    std::string message;
    std::string id;
    std::vector<std::string> args;
    std::string topology;
  } cases[] = {
      {1, "", "staged_iso_changed.error", {}, ""},
      {2, "", "multiple_iso_attached", {}, ""},
      {3, "", "no_iso_attached", {}, ""},
      {4, "", "corrupted_iso", {}, ""},
      {5, "", "invalid_iso", {}, ""},
      {6, "", "upgrade_not_supported", {}, ""},
      {7, "", "invalid_device_attached", {}, ""},
      {9, "", "ova_not_found", {}, ""},
      {42, "", "iso_generic_error", {}, ""},
      {8, "targetVersion=9.0.2.00000,sourceTopology=Dual Stack", "invalid_topology.dual_stack", {"9.0.2.00000"},
       "Dual Stack"},
      {8, "targetVersion=9.0.2.00000,sourceTopology=Uber Managed", "invalid_topology.uber_managed", {"9.0.2.00000"},
       "Uber Managed"},
      {8, "targetVersion=9.0.2.00000,sourceTopology=KRHA-MANUAL", "invalid_topology.krha-manual", {"9.0.2.00000"},
       "KRHA-MANUAL"},
      {8, "targetVersion=9.0.2.00000,sourceTopology=YIQ", "invalid_topology.yiq", {"9.0.2.00000"}, "YIQ"},
      {8, "targetVersion=9.0.2.00000,sourceTopology=KRHA", "invalid_topology.krha", {"9.0.2.00000"}, "KRHA"},
      {8, "a = 9 , b = Dual Stack", "invalid_topology._dual_stack", {" 9 "}, " Dual Stack"},  // nothing is trimmed
      {8, "targetVersion=9.0.2.00000;sourceTopology=YIQ", "iso_generic_error", {}, ""},
      {8, "targetVersion=9,sourceTopology=YIQ,more", "iso_generic_error", {}, ""},
      {8, "targetVersion,sourceTopology=YIQ", "iso_generic_error", {}, ""},
      {8, "targetVersion=9,sourceTopology=Y=Q", "iso_generic_error", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + c.message);
    auto chosen = internal::ChooseMessage(iso::StageError{c.code, c.message});
    EXPECT_EQ(chosen.id, std::string(kPrefix) + c.id);
    EXPECT_EQ(chosen.args, c.args);
    EXPECT_EQ(chosen.topology, c.topology);
  }
}

TEST(StageMessages, TheRecordsErrorField) {
  quarn::bindings::LocalizableMessage m{.Id = "a.b", .DefaultMessage = "A <b>", .Args = {"9"}, .Params = {}, .Localized = {}};
  EXPECT_EQ(*internal::MessageJSON(m),
            "{\n\t\"Id\": \"a.b\",\n\t\"DefaultMessage\": \"A <b>\",\n\t\"Args\": [\n\t\t\"9\"\n\t],\n\t\"Params\": null,\n"
            "\t\"Localized\": null\n}");
}

struct FakeManager : iso::Manager {
  Status RestoreSoftwarePolicyFile(const Context&) override { return Ok(); }
  iso::StageOutcome Stage(const Context&, const std::string& type, const std::optional<std::string>& version) override {
    asked.push_back(type + " " + version.value_or("-"));
    return outcome;
  }
  Status Unstage(const Context&) override {
    asked.push_back("unstage");
    return unstage;
  }
  iso::StageOutcome outcome;
  Status unstage = Ok();
  std::vector<std::string> asked;
};

class PayloadService : public ::testing::Test {
 protected:
  UpgradePayloadImpl Make() {
    return UpgradePayloadImpl(UpgradePayloadDeps{
        .manager = manager_,
        .localize = {},
        .readInstanceUUID = [this](const Context&) -> Result<std::string> {
          if (!uuid_) return Fail("no uuid file");
          return *uuid_;
        },
        .publish =
            [this](const Context& ctx, telemetry::Data& d) {
              published_.push_back(*dynamic_cast<iso::stats::StageTelemetryData*>(&d));
              deadlines_.push_back(ctx.Deadline());
              return false;  // not looked at
            },
    });
  }
  iso::stats::StageTelemetryData Record() {
    iso::stats::StageTelemetryData t;
    t.SourceVersion = "9.0.1.00200";
    t.TargetVersion = "9.0.2.00000";
    return t;
  }

  lt::Localized loc_{{{"en",
                       "com.tarvik.korvane.zelc.rdu_on_prem.invalid_topology.dual_stack = Dual stack blocks {0}.\n"
                       "com.tarvik.korvane.zelc.rdu_on_prem.no_iso_attached = No image.\n"},
                      {"es",
                       "com.tarvik.korvane.zelc.rdu_on_prem.invalid_topology.dual_stack = Doble pila bloquea {0}.\n"
                       "com.tarvik.korvane.zelc.rdu_on_prem.no_iso_attached = Sin imagen.\n"}}};
  std::shared_ptr<FakeManager> manager_ = std::make_shared<FakeManager>();
  std::optional<std::string> uuid_ = "kr-uuid-1";
  std::vector<iso::stats::StageTelemetryData> published_;
  std::vector<std::optional<Clock::time_point>> deadlines_;
};

TEST_F(PayloadService, AStagingErrorIsOneErrorNotification) {
  manager_->outcome = {.Details = std::nullopt,
                       .Telemetry = Record(),
                       .Err = iso::NewError(iso::ErrBlockedTopology, "targetVersion=9.0.2.00000,sourceTopology=Dual Stack")};
  auto ec = lt::CallerIn("es");
  const auto before = Clock::now();
  auto r = Make().Stage(api::UpgradePayloadPayloadTypeEnum("ISO"), std::nullopt, *ec);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(manager_->asked, std::vector<std::string>{"ISO -"});
  EXPECT_FALSE(r->Version || r->Build || r->UpgraderRepo || r->OvaPath);
  EXPECT_FALSE(r->Notifications.Info || r->Notifications.Warnings);
  ASSERT_TRUE(r->Notifications.Errors);
  ASSERT_EQ(r->Notifications.Errors->size(), 1u);
  const auto& n = (*r->Notifications.Errors)[0];
  EXPECT_EQ(n.Id, "com.tarvik.korvane.zelc.rdu_on_prem.invalid_topology.dual_stack");
  // The localizer carries the argument as the parameter "0".
  ASSERT_TRUE(n.Message.Params && n.Message.Params->count("0"));
  EXPECT_EQ(n.Message.Params->at("0").S, "9.0.2.00000");
  EXPECT_EQ(n.Message.DefaultMessage, "Dual stack blocks 9.0.2.00000.");
  EXPECT_EQ(n.Message.Localized, "Doble pila bloquea 9.0.2.00000.");
  EXPECT_FALSE(n.Time || n.Resolution);

  ASSERT_EQ(published_.size(), 1u);
  const auto& t = published_[0];
  EXPECT_EQ(t.KrUUID, "kr-uuid-1");
  EXPECT_EQ(t.InvalidSourceTopology, "Dual Stack");
  EXPECT_NE(t.Error.find("\"Id\": \"com.tarvik.korvane.zelc.rdu_on_prem.invalid_topology.dual_stack\""), std::string::npos)
      << t.Error;
  // The answer waits for the analytics service only so long.
  ASSERT_TRUE(deadlines_[0]);
  EXPECT_LE(*deadlines_[0], before + kTelemetryTimeout + 1s);
}

TEST_F(PayloadService, TelemetryGoesOutWhenItCanAndCame) {
  struct Case {
    const char* name;
    bool telemetry;
    bool uuid;
    size_t published;
  } cases[] = {
      {"both", true, true, 1},
      {"no record came", false, true, 0},
      {"no instance UUID", true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    published_.clear();
    uuid_ = c.uuid ? std::optional<std::string>("kr-uuid-1") : std::nullopt;
    manager_->outcome = {.Details = std::nullopt,
                         .Telemetry = c.telemetry ? std::optional(Record()) : std::nullopt,
                         .Err = iso::NewError(iso::ErrNoISO, "no cdrom")};
    auto r = Make().Stage(api::UpgradePayloadPayloadTypeEnum("ISO"), std::nullopt, *lt::CallerIn(""));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ((*r->Notifications.Errors)[0].Id, "com.tarvik.korvane.zelc.rdu_on_prem.no_iso_attached");
    EXPECT_EQ(published_.size(), c.published);
  }
}

TEST_F(PayloadService, AStagedPayload) {
  struct Case {
    const char* name;
    std::string repo, ova;
    bool ok;
  } cases[] = {
      {"both", "https://127.0.0.1:443/lcm-ui/repos/upgrader", "https://127.0.0.1:443/lcm-ui/repos/x.ova", true},
      {"no OVA", "https://127.0.0.1:443/lcm-ui/repos/upgrader", "", true},
      {"a repository URL that does not parse", "https://[bad", "", false},
      {"an OVA location that does not parse", "https://127.0.0.1/", "https://[bad", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    published_.clear();
    manager_->outcome = {.Details = iso::StageDetails{.Version = "9.0.2.00000", .Build = "", .OvaPath = c.ova,
                                                      .UpgradeRepo = c.repo},
                         .Telemetry = Record(),
                         .Err = std::nullopt};
    auto r = Make().Stage(api::UpgradePayloadPayloadTypeEnum("UPDATE_REPO"), "9.0.2.00000", *lt::CallerIn(""));
    if (!c.ok) {
      ASSERT_FALSE(r);
      EXPECT_EQ(MsgID(r.error()), kGenericStageError.MsgID);
      EXPECT_TRUE(published_.empty());
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Version, "9.0.2.00000");
    EXPECT_EQ(r->Build, "");  // present, also when empty
    EXPECT_EQ(r->UpgraderRepo->String(), c.repo);
    EXPECT_EQ(r->OvaPath->String(), c.ova);
    EXPECT_FALSE(r->Notifications.Info || r->Notifications.Warnings || r->Notifications.Errors);
    EXPECT_EQ(published_.size(), 1u);
  }
}

// A payload type the manager does not know is the caller's fault: the
// invalid argument error, no notification and no telemetry.
TEST_F(PayloadService, AnUnknownPayloadTypeIsAnInvalidArgument) {
  manager_->outcome = {.Details = std::nullopt, .Telemetry = Record(),
                       .Err = Error(iso::kUnknownPayloadType, "unknown payload type \"BOGUS\"")};
  auto r = Make().Stage(api::UpgradePayloadPayloadTypeEnum("BOGUS"), std::nullopt, *lt::CallerIn(""));
  ASSERT_FALSE(r);
  const auto* p = r.error().Payload<quarn::bindings::StructurePayload>();
  const auto* f = p ? dynamic_cast<const quarn::common::StandardErrorFields*>(p->record.get()) : nullptr;
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->ErrorType->Text(), "INVALID_ARGUMENT");
  EXPECT_EQ(f->Messages.at(0).Id, kGenericStageError.MsgID);
  EXPECT_TRUE(published_.empty());
}

TEST_F(PayloadService, OtherFailuresAreTheGenericError) {
  // The manager refuses a repository stage without a version with a plain
  // error; one that wraps a staging error is no staging error either.
  for (const auto& err : {Error("a version is required"), Error::Wrap(iso::NewError(iso::ErrNoISO, "x"), "staging")}) {
    SCOPED_TRACE(err.Text());
    published_.clear();
    manager_->outcome = {.Details = std::nullopt, .Telemetry = Record(), .Err = err};
    auto r = Make().Stage(api::UpgradePayloadPayloadTypeEnum("UPDATE_REPO"), std::nullopt, *lt::CallerIn(""));
    ASSERT_FALSE(r);
    EXPECT_EQ(MsgID(r.error()), kGenericStageError.MsgID);
    EXPECT_TRUE(published_.empty());
  }
  EXPECT_TRUE(Make().Unstage(*lt::CallerIn("")));
  manager_->unstage = Fail(iso::NewError(iso::ErrNoISO, "busy"));
  auto s = Make().Unstage(*lt::CallerIn(""));
  ASSERT_FALSE(s);
  EXPECT_EQ(MsgID(s.error()), kGenericStageError.MsgID);
}

}  // namespace
}  // namespace zelc::quarnimpl::korvane::lcm::upgrade_payload
