#include "server/util/message/message.h"

#include <gtest/gtest.h>

#include <chrono>

#include "quarnrt/common/std_errors.h"
#include "server/localization/localization_testing.h"

namespace zelc::util::message {
namespace {

namespace common = quarn::common;
namespace lt = localization::testing;

// Definitions in the forms the service declares them.
constexpr Definition kDotError{"korvane.deployment.zor.disk.error", "korvane.deployment.zor.disk.resolution"};
constexpr Definition kGeneral{"korvane.deployment.migration_upgrade.spec.invalid",
                              "korvane.deployment.migration_upgrade.general_resolution"};
constexpr Definition kAppended{"com.tarvik.korvane.zelc.ova.missing", "com.tarvik.korvane.zelc.ova.missing.resolution"};
constexpr Definition kUnderscore{"korvane.deployment.applyspec.port_error", "korvane.deployment.applyspec.port_resolution"};
constexpr Definition kWarning{"korvane.deployment.upgrade_draft.ntp.warning",
                              "korvane.deployment.upgrade_draft.ntp.resolution"};
constexpr Definition kShared{"korvane.deployment.migration_upgrade.folder.invalid",
                             "korvane.deployment.migration_upgrade.placement.resolution"};

lt::Bundles PairBundles() {
  return {
      {"en",
       "com.tarvik.korvane.zelc.undetected.product.general.error = An internal error occurred.\n"
       "com.tarvik.korvane.zelc.general_resolution = Contact support.\n"
       "korvane.deployment.zor.disk.error = Disk {0} is full.\n"
       "korvane.deployment.zor.disk.resolution = Free {0} GB.\n"
       "korvane.deployment.migration_upgrade.spec.invalid = The upgrade spec is invalid.\n"
       "korvane.deployment.migration_upgrade.general_resolution = Correct the input and retry.\n"
       "com.tarvik.korvane.zelc.ova.missing = OVA {0} is missing.\n"
       "com.tarvik.korvane.zelc.ova.missing.resolution = Upload the OVA.\n"
       "korvane.deployment.applyspec.port_error = Port {0} is closed.\n"
       "korvane.deployment.applyspec.port_resolution = Open port {0}.\n"
       "korvane.deployment.upgrade_draft.ntp.warning = NTP server {0} is unreachable.\n"
       "korvane.deployment.upgrade_draft.ntp.resolution = Check NTP.\n"
       "korvane.deployment.migration_upgrade.folder.invalid = Folder {0} is invalid.\n"
       "korvane.deployment.migration_upgrade.placement.resolution = Choose another placement.\n"},
      {"es", "korvane.deployment.zor.disk.error = El disco {0} está lleno.\n"},
      {"fr",
       "korvane.deployment.zor.disk.error = Le disque {0} est plein.\n"
       "korvane.deployment.zor.disk.resolution = Libérez {0} Go.\n"},
      {"ja", "korvane.deployment.zor.disk.error = ディスク {0} がいっぱいです。\n"},
  };
}

class MessageTest : public ::testing::Test {
 protected:
  lt::Localized loc{PairBundles()};
};

const common::StandardErrorFields* Fields(const Error& e) {
  const auto* p = e.Payload<quarn::bindings::StructurePayload>();
  return p ? dynamic_cast<const common::StandardErrorFields*>(p->record.get()) : nullptr;
}

TEST_F(MessageTest, EveryDefinitionGivesItsMessageThenItsResolution) {
  struct Case {
    Definition def;
    std::vector<std::string> msgArgs, resArgs;
    std::string msg, res;
  } cases[] = {
      {kDotError, {"sdb"}, {"4"}, "Disk sdb is full.", "Free 4 GB."},
      {kGeneral, {}, {}, "The upgrade spec is invalid.", "Correct the input and retry."},
      {kAppended, {"a.ova"}, {}, "OVA a.ova is missing.", "Upload the OVA."},
      {kUnderscore, {"443"}, {"443"}, "Port 443 is closed.", "Open port 443."},
      {kWarning, {"ntp1"}, {}, "NTP server ntp1 is unreachable.", "Check NTP."},
      {kShared, {"vm"}, {}, "Folder vm is invalid.", "Choose another placement."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.def.MsgID);
    Error e = c.def.MsgArgs(c.msgArgs).ResArgs(c.resArgs).Err();
    const auto* f = Fields(e);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->Messages.size(), 2u);
    EXPECT_EQ(f->Messages[0].Id, c.def.MsgID);
    EXPECT_EQ(f->Messages[0].DefaultMessage, c.msg);
    EXPECT_EQ(f->Messages[1].Id, c.def.ResID);
    EXPECT_EQ(f->Messages[1].DefaultMessage, c.res);
    EXPECT_EQ(f->Messages[1].Params.has_value(), !c.resArgs.empty());
  }
  EXPECT_EQ(loc.log->Count(lt::Level::Warning), 0);
}

TEST_F(MessageTest, EachErrorOperationMakesItsKind) {
  struct Case {
    Error err;
    std::string_view wire;
    std::string type;
  } cases[] = {
      {kDotError.Err(), common::Error::kWireName, "ERROR"},
      {kDotError.InvalidArgumentErr(), common::InvalidArgument::kWireName, "INVALID_ARGUMENT"},
      {kDotError.NotAllowedInCurrentStateErr(), common::NotAllowedInCurrentState::kWireName,
       "NOT_ALLOWED_IN_CURRENT_STATE"},
      {kDotError.UnauthenticatedErr(), common::Unauthenticated::kWireName, "UNAUTHENTICATED"},
      {kDotError.NotFoundErr(), common::NotFound::kWireName, "NOT_FOUND"},
      {kDotError.AlreadyExistsErr(), common::AlreadyExists::kWireName, "ALREADY_EXISTS"},
      {kDotError.ServiceUnavailableErr(), common::ServiceUnavailable::kWireName, "SERVICE_UNAVAILABLE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(c.err.Text(), c.wire);
    const auto* f = Fields(c.err);
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(f->ErrorType);
    EXPECT_EQ(f->ErrorType->Text(), c.type);
    EXPECT_EQ(f->Data, nullptr);
    ASSERT_EQ(f->Messages.size(), 2u);
    EXPECT_EQ(f->Messages[0].Id, kDotError.MsgID);
    EXPECT_EQ(f->Messages[1].Id, kDotError.ResID);
  }
  Error unauth = kDotError.UnauthenticatedErr();
  const auto* p = unauth.Payload<quarn::bindings::StructurePayload>();
  EXPECT_FALSE(dynamic_cast<const common::Unauthenticated&>(*p->record).Challenge.has_value());
}

TEST_F(MessageTest, LocaleOfTheBuilder) {
  // No locale: English.
  Error enErr = kDotError.MsgArgs("sdb").ResArgs("4").Err();
  auto en = Fields(enErr);
  EXPECT_EQ(en->Messages[0].Localized, "Disk sdb is full.");

  Error frErr = kDotError.MsgArgs("sdb").ResArgs("4").WithLocale("fr").Err();
  auto fr = Fields(frErr);
  EXPECT_EQ(fr->Messages[0].Localized, "Le disque sdb est plein.");
  EXPECT_EQ(fr->Messages[1].Localized, "Libérez 4 Go.");
  EXPECT_EQ(fr->Messages[0].DefaultMessage, "Disk sdb is full.");

  // The caller's context: sanitised in place, and WithLocale writes into it.
  auto ec = lt::CallerIn("es-ES");
  Error esErr = kDotError.WithExecutionContext(ec).MsgArgs("sdb").ResArgs("4").Err();
  auto es = Fields(esErr);
  EXPECT_EQ(es->Messages[0].Localized, "El disco sdb está lleno.");
  EXPECT_EQ(es->Messages[1].Localized, "Free 4 GB.");  // the Spanish bundle lacks it
  EXPECT_EQ(ec->GetApplicationContext()->GetProperty("accept-language"), "es");
  kDotError.WithExecutionContext(ec).WithLocale("ja");
  EXPECT_EQ(ec->GetApplicationContext()->GetProperty("accept-language"), "ja");

  // Later arguments replace earlier ones.
  auto b = kDotError.MsgArgs("a");
  b.MsgArgs("b", "c");
  EXPECT_EQ(b.GetMsgArgs(), (std::vector<std::string>{"b", "c"}));
}

TEST_F(MessageTest, NotificationCarriesThePair) {
  auto before = std::chrono::system_clock::now();
  auto n = kUnderscore.MsgArgs("22").ResArgs("22").WithLocale("fr").Notification();
  auto after = std::chrono::system_clock::now();
  EXPECT_EQ(n.Id, kUnderscore.MsgID);
  EXPECT_EQ(n.Message.Id, n.Id);
  EXPECT_EQ(n.Message.Localized, "Port 22 is closed.");
  ASSERT_TRUE(n.Resolution);
  EXPECT_EQ(n.Resolution->Id, kUnderscore.ResID);
  EXPECT_EQ(n.Resolution->DefaultMessage, "Open port 22.");
  ASSERT_TRUE(n.Time);
  EXPECT_LE(before, *n.Time);
  EXPECT_LE(*n.Time, after);
  // A definition without arguments.
  auto g = kGeneral.Notification();
  EXPECT_EQ(g.Resolution->Localized, "Correct the input and retry.");
}

}  // namespace
}  // namespace zelc::util::message
