/*
 * Checks the conversions between stored JSON, errors and error values by sending data through them
 * and reading the outcome back. Each test runs in a fixture that sets up localization on small
 * bundles and captures the log, so generic messages and log lines can be compared exactly. Results
 * are mostly examined through a helper that reads an error value back through the standard Error's
 * binding. Table-driven cases cover malformed input, while single tests cover field fidelity,
 * nesting depth, wrapping and the return trip.
 */
#include "server/locerrors/locerrors.h"

#include <gtest/gtest.h>

#include <chrono>

#include "quarnrt/bindings/error_values.h"
#include "quarnrt/bindings/type_converter.h"
#include "quarnrt/common/std_errors.h"
#include "server/localization/localization_testing.h"

namespace zelc::locerrors {
namespace {

using namespace std::chrono_literals;
using localization::testing::Level;
namespace common = quarn::common;

// These repeat the two general English lines of FourLocales and must change together with them.
constexpr const char* kGeneral = "An internal error occurred.";
constexpr const char* kGeneralRes = "Retry the operation or contact support.";

// What an error value says, read back through the standard Error's binding.
struct Seen {
  std::string name;
  std::string errorType;
  std::vector<LocalizableMessage> messages;
};
// A null value gives an empty Seen, so the caller's comparison of the name fails without a crash.
// The checks here are EXPECT because ASSERT cannot be used in a function that returns a value; the
// early return does its work instead.
Seen Read(const quarn::data::ErrorValuePtr& ev) {
  Seen s;
  if (!ev) return s;
  s.name = ev->Name();
  auto native = quarn::bindings::TypeConverter().ToNative<common::Error>(ev, common::Error::Type__());
  // The streamed text is evaluated only when the check fails, which is when native.error() exists.
  EXPECT_TRUE(native) << quarn::l10n::GetErrorsString(native.error());
  if (!native) return s;
  if (native->ErrorType) s.errorType = native->ErrorType->Text();
  s.messages = native->Messages;
  return s;
}

// The record an error carries, whatever its kind.
const common::StandardErrorFields* Fields(const Error& e) {
  // Casts to the shared base of the standard records, so one helper serves them all. nullptr means
  // no structure payload, or a structure of another family.
  const auto* p = e.Payload<quarn::bindings::StructurePayload>();
  return p ? dynamic_cast<const common::StandardErrorFields*>(p->record.get()) : nullptr;
}

// GoogleTest builds a new fixture for each test, so localization and the captured log start fresh
// every time. Within one test the log keeps growing unless it is cleared.
class LocErrorsTest : public ::testing::Test {
 protected:
  localization::testing::Localized loc{localization::testing::FourLocales()};

  // The name check tells this error from the converter's own fallback, which is also typed "ERROR"
  // but named internal_server_error. The ASSERT guards the indexing and leaves only this helper;
  // the calling test goes on.
  void ExpectGeneric(const Error& e) {
    Seen s = Read(ConvertQuarnErrorToErrorValue(e));
    EXPECT_EQ(s.name, common::Error::kWireName);
    EXPECT_EQ(s.errorType, "ERROR");
    ASSERT_EQ(s.messages.size(), 2u);
    EXPECT_EQ(s.messages[0].DefaultMessage, kGeneral);
    EXPECT_EQ(s.messages[1].DefaultMessage, kGeneralRes);
  }
};

TEST_F(LocErrorsTest, EveryErrorTypeReadsAsItsKindAndConvertsUnderItsName) {
  // A type added to the framework breaks this count, a reminder that the list in locerrors.cpp
  // needs it too.
  ASSERT_EQ(quarn::bindings::StdErrorNames().size(), 25u);
  for (const auto& n : quarn::bindings::StdErrorNames()) {
    SCOPED_TRACE(n.errorType);
    // Doubled braces are literal ones for fmt. The two messages differ on purpose: null Params
    // against none, Localized set against null, and empty Args against one entry.
    std::string text = fmt::format(
        R"({{"error_type":"{}","Messages":[{{"Id":"a.error","DefaultMessage":"A","Args":[],"Params":null,"Localized":"A"}},
            {{"Id":"a.resolution","DefaultMessage":"R","Args":["x"],"Localized":null}}],"Data":null}})",
        n.errorType);
    Error e = NewQuarnErrorFromJSON(text);
    int calls = 0;
    auto ev = ConvertQuarnErrorToErrorValueWithMessageTransformation(e, [&](std::vector<LocalizableMessage> m) {
      ++calls;
      EXPECT_EQ(m.size(), 2u);
      // Marks each message so that the checks below can tell the transformed messages from the
      // originals: "a.error" has to come back with "T:a.error".
      for (auto& x : m) x.Localized = "T:" + x.Id;
      return m;
    });
    // Guards against transform running once for each candidate type tried.
    EXPECT_EQ(calls, 1);
    Seen s = Read(ev);
    // The name follows from the record type and the error type from its text, so both are
    // compared.
    EXPECT_EQ(s.name, n.name);
    EXPECT_EQ(s.errorType, n.errorType);
    ASSERT_EQ(s.messages.size(), 2u);
    EXPECT_EQ(s.messages[0].Id, "a.error");
    EXPECT_EQ(s.messages[0].Localized, "T:a.error");
    EXPECT_EQ(s.messages[1].Args, std::vector<std::string>{"x"});
  }
}

TEST_F(LocErrorsTest, StoredFormCases) {
  struct Case {
    std::string name;
    std::string json;
    std::string wantName;  // empty: the generic internal error
    std::string wantType;
  } cases[] = {
      {"no type member", R"({"Messages":[{"Id":"m","DefaultMessage":"M"}]})", std::string(common::Error::kWireName),
       "ERROR"},
      {"ErrorType member", R"({"ErrorType":"NOT_FOUND","Messages":[]})", std::string(common::NotFound::kWireName),
       "NOT_FOUND"},
      // The kind comes from "error_type"; decoding the object then fills the
      // record's error type from "ErrorType".
      {"error_type picks the kind", R"({"ErrorType":"NOT_FOUND","error_type":"TIMED_OUT"})",
       std::string(common::TimedOut::kWireName), "NOT_FOUND"},
      {"lower-case type", R"({"error_type":"not_found"})", "", ""},
      {"empty type", R"({"error_type":""})", "", ""},
      {"null type", R"({"error_type":null})", "", ""},
      {"type not a string", R"({"error_type":3})", "", ""},
      {"not JSON", "error: disk full", "", ""},
      {"array", R"([{"error_type":"NOT_FOUND"}])", "", ""},
      {"string", R"("NOT_FOUND")", "", ""},
      {"empty input", "", "", ""},
      {"messages not a list", R"({"error_type":"NOT_FOUND","Messages":"gone"})", "", ""},
      {"id not a text", R"({"error_type":"NOT_FOUND","Messages":[{"Id":4}]})", "", ""},
      {"bad time", R"({"Messages":[{"Id":"m","Params":{"0":{"Dt":"yesterday"}}}]})", "", ""},
      {"fractional integer", R"({"Messages":[{"Id":"m","Params":{"0":{"I":1.5}}}]})", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error e = NewQuarnErrorFromJSON(c.json);
    // Several bad inputs have no type member and would be the standard Error named "ERROR" even if
    // decoding worked. The two general messages checked by ExpectGeneric show that it failed.
    if (c.wantName.empty()) {
      ExpectGeneric(e);
      continue;
    }
    Seen s = Read(ConvertQuarnErrorToErrorValue(e));
    EXPECT_EQ(s.name, c.wantName);
    EXPECT_EQ(s.errorType, c.wantType);
  }
}

// Field names are written in mixed case throughout, except "error_type", whose lookup is exact.
// The unknown member at the end must be ignored, not refused.
TEST_F(LocErrorsTest, StoredMessagesKeepEveryFieldWhateverTheCase) {
  Error e = NewQuarnErrorFromJSON(R"({
    "error_type": "UNAUTHENTICATED", "challenge": "Basic",
    "messages": [{"ID": "disk.error", "defaultmessage": "Disk full", "args": ["a", "b"], "LOCALIZED": "Disque plein",
                  "Params": {"0": {"S": "sdb"}, "1": {"i": -4, "Precision": 3}, "2": {"D": 2.5},
                             "3": {"Dt": "2024-03-05T08:08:09.123+01:00", "Format": "SHORT_DATE"},
                             "4": {"L": {"id": "inner", "params": {"x": {"s": "y"}}}}}}],
    "Unknown": {"ignored": true}})");
  const auto* f = Fields(e);
  ASSERT_NE(f, nullptr);
  const auto* p = e.Payload<quarn::bindings::StructurePayload>();
  // p needs no check of its own, since Fields has already found a record through the same payload.
  // The cast proves that the type text chose the Unauthenticated record.
  const auto* u = dynamic_cast<const common::Unauthenticated*>(p->record.get());
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->Challenge, "Basic");
  ASSERT_EQ(f->Messages.size(), 1u);
  const auto& m = f->Messages[0];
  EXPECT_EQ(m.Id, "disk.error");
  EXPECT_EQ(m.DefaultMessage, "Disk full");
  EXPECT_EQ(m.Args, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m.Localized, "Disque plein");
  ASSERT_TRUE(m.Params);
  const auto& ps = *m.Params;
  EXPECT_EQ(ps.at("0").S, "sdb");
  EXPECT_EQ(ps.at("1").I, -4);
  EXPECT_EQ(ps.at("1").Precision, 3);
  EXPECT_EQ(ps.at("2").D, 2.5);
  // The offset is taken off: 08:08:09.123 at +01:00 is 07:08:09.123 UTC.
  EXPECT_EQ(ps.at("3").Dt, quarn::bindings::TimePoint(std::chrono::sys_days(std::chrono::year(2024) / 3 / 5) +
                                                      7h + 8min + 9s + 123ms));
  ASSERT_TRUE(ps.at("3").Format);
  EXPECT_EQ(ps.at("3").Format->Text(), "SHORT_DATE");
  ASSERT_TRUE(ps.at("4").L);
  EXPECT_EQ(ps.at("4").L->Id, "inner");
  EXPECT_EQ(ps.at("4").L->Params->at("x").S, "y");
}

// 200 levels go far beyond the decoder's limit, which is met at the parameter inside the 16th
// nested message.
TEST_F(LocErrorsTest, DeeplyNestedParametersGiveTheGenericError) {
  std::string deep = R"({"Messages":[{"Id":"m","Params":{"0":)";
  for (int i = 0; i < 200; ++i) deep += R"({"L":{"Id":"n","Params":{"0":)";
  deep += "{}";
  // Each level opened three objects, so three braces close it. The text has to be balanced,
  // because a syntax error would also give the generic error and the depth check would never run.
  for (int i = 0; i < 200; ++i) deep += "}}}";
  deep += "}}]}";
  ExpectGeneric(NewQuarnErrorFromJSON(deep));
}

// Covers an absent error, one with plain text only, and a framework message that is not a standard
// record. All of them take the fallback branch, which still passes its messages through transform.
TEST_F(LocErrorsTest, UnknownOrNoErrorConvertsToInternalServerErrorNamedValue) {
  struct Case {
    std::string name;
    std::optional<Error> err;
  } cases[] = {
      {"none", std::nullopt},
      {"plain", Error("disk full")},
      {"framework message", quarn::l10n::NewError("quarn.x", "X", {}).ToError()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the fixture's log, so it is emptied for the count of one warning to hold in
    // each.
    loc.log->lines.clear();
    std::vector<std::string> seenIds;
    auto ev = ConvertQuarnErrorToErrorValueWithMessageTransformation(c.err, [&](std::vector<LocalizableMessage> m) {
      for (auto& x : m) seenIds.push_back(x.Id);
      return m;
    });
    Seen s = Read(ev);
    EXPECT_EQ(s.name, common::InternalServerError::kWireName);
    EXPECT_EQ(s.errorType, "ERROR");
    EXPECT_EQ(seenIds, (std::vector<std::string>{std::string(localization::kGeneralErrorMessageID),
                                                 std::string(localization::kGeneralResolutionID)}));
    // An ASSERT, because the next check takes the first warning by index.
    ASSERT_EQ(loc.log->Count(Level::Warning), 1);
    // rfind with position 0 can match only at the start, which makes this a prefix test. The rest
    // of the line depends on the error.
    EXPECT_EQ(loc.log->Messages(Level::Warning)[0].rfind("Could not cast error to ErrorValue as the error is unknown: ", 0),
              0u);
  }
}

// The conversion copies Messages, Data and ErrorType into a new record. Data must therefore
// survive, while Challenge has to be missing even when the value is read back as Unauthenticated.
TEST_F(LocErrorsTest, ConversionKeepsDataAndDropsChallenge) {
  common::Unauthenticated u;
  u.ErrorType = common::ErrorTypeEnum("UNAUTHENTICATED");
  u.Challenge = "Bearer";
  u.Data = quarn::data::MakeValue<quarn::data::StructValue>("com.example.detail");
  u.Data->SetStringField("reason", "expired");
  auto ev = ConvertQuarnErrorToErrorValue(u.ToError());
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->Name(), common::Unauthenticated::kWireName);
  auto back = quarn::bindings::TypeConverter().ToNative<common::Unauthenticated>(ev, common::Unauthenticated::Type__());
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->Challenge.has_value());
  ASSERT_NE(back->Data, nullptr);
  EXPECT_EQ(back->Data->StringField("reason").value_or(""), "expired");

  // Wrapped, a standard error is still found.
  common::NotFound nf;
  // nf is given no error type here: the value's name comes from the record's type, found beneath
  // the added context.
  EXPECT_EQ(ConvertQuarnErrorToErrorValue(Error::Wrap(nf.ToError(), "loading draft"))->Name(),
            common::NotFound::kWireName);
}

TEST_F(LocErrorsTest, ErrorValueBackToStandardError) {
  common::NotFound nf;
  nf.ErrorType = common::ErrorTypeEnum("NOT_FOUND");
  nf.Messages = {localization::NewMessage("test.disk.error", {"a", "b"})};
  auto ev = ConvertQuarnErrorToErrorValue(nf.ToError());
  // Goes through the value and back; comparing the whole message at the end shows that its ID and
  // arguments survive both steps.
  Error back = ConvertErrorValueToQuarnError(Context::Background(), ev);
  const auto* p = back.Payload<quarn::bindings::StructurePayload>();
  ASSERT_NE(p, nullptr);
  const auto* e = dynamic_cast<const common::Error*>(p->record.get());
  ASSERT_NE(e, nullptr);  // read as the standard Error whatever the value's name
  EXPECT_EQ(e->ErrorType->Text(), "NOT_FOUND");
  ASSERT_EQ(e->Messages.size(), 1u);
  EXPECT_EQ(e->Messages[0], nf.Messages[0]);

  // The name is a valid one, but a string stands where the binding expects a list, so the
  // converter rejects the value.
  auto bad = quarn::data::MakeValue<quarn::data::ErrorValue>(std::string(common::NotFound::kWireName));
  bad->SetStringField("messages", "not a list");
  Error failed = ConvertErrorValueToQuarnError(Context::Background(), bad);
  // A failed conversion gives an error with text but no record, which is how callers can tell it
  // from a converted one.
  EXPECT_EQ(failed.Payload<quarn::bindings::StructurePayload>(), nullptr);
  EXPECT_FALSE(failed.Text().empty());
  // Only the failed conversion logs at info level; going from error to value logs at debug, so one
  // line is expected for the whole test.
  EXPECT_EQ(loc.log->Count(Level::Info), 1);
}

}  // namespace
}  // namespace zelc::locerrors
