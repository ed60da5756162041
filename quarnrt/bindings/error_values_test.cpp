/*
 * Checks the standard error tables, the conversion of messages into error values, the merging with
 * an existing error value and the fallback for plain errors. The helpers reach into an error
 * value's message list with unchecked casts, so they suit only values whose "messages" field is a
 * list. One test swaps the process-wide logger for a capturing one and puts a default logger back
 * before it asserts anything.
 */
#include <gtest/gtest.h>

#include "quarnrt/bindings/error_values.h"
#include "quarnrt/bindings/localizable_message.h"
#include "quarnrt/log/logger.h"

namespace quarn::bindings {
namespace {

using data::DataType;

// Keeps error lines only, so the size of lines is the number of errors logged. Each line is
// copied, as the view passed in need not outlive the call.
class CaptureLogger : public log::Logger {
 public:
  void Debug(std::string_view) override {}
  void Error(std::string_view m) override { lines.emplace_back(m); }
  void Info(std::string_view) override {}
  std::vector<std::string> lines;
};

// The first dereference opens the lookup result, the second the value it holds. The returned
// reference points into ev's data, so ev has to stay alive while it is used.
const data::ListValue& MessagesOf(const data::ErrorValuePtr& ev) {
  return static_cast<const data::ListValue&>(**ev->Field("messages"));
}

std::string IdAt(const data::ErrorValuePtr& ev, std::size_t i) {
  // at() throws on a list that is too short, which fails the test instead of reading past the end.
  return *static_cast<const data::StructValue&>(*MessagesOf(ev).List().at(i)).StringField("id");
}

TEST(StdErrors, TablesAndDefinitions) {
  ASSERT_EQ(StdErrorNames().size(), 25u);
  // The map having as many entries as the list shows that no name occurs twice, since a duplicate
  // would have been dropped while the map was built.
  ASSERT_EQ(StdErrorDefinitions().size(), 25u);
  for (const auto& n : StdErrorNames()) {
    std::string name(n.name);
    // rfind with position 0 can match only at the start, so this is a prefix test. It is an ASSERT
    // because the substr below relies on the prefix being there.
    ASSERT_EQ(name.rfind("com.tarvik.quarn.std.errors.", 0), 0u) << name;
    std::string upper = name.substr(kStdErrorPrefix.size());
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF. Underscores pass through unchanged, so "timed_out" becomes "TIMED_OUT".
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(n.errorType, upper);
    EXPECT_EQ(ErrorTypeOfName(name), std::string(n.errorType));
    EXPECT_EQ(ErrorNameOfType(n.errorType), name);
    auto def = StdErrorDefinition(name);
    ASSERT_NE(def, nullptr);
    // The expected names are in alphabetical order, which is why "challenge" stands first below
    // although the definition adds it last.
    std::vector<std::string> want{"data", "error_type", "messages"};
    if (name == "com.tarvik.quarn.std.errors.unauthenticated") want = {"challenge", "data", "error_type", "messages"};
    EXPECT_EQ(def->FieldNames(), want) << name;
    EXPECT_EQ(def->Field("messages")->Type(), DataType::LIST);
    EXPECT_EQ(def->Field("data")->Type(), DataType::OPTIONAL);
    EXPECT_EQ(std::static_pointer_cast<const data::OptionalDefinition>(def->Field("data"))->ElementType()->Type(),
              DataType::DYNAMIC_STRUCTURE);
  }
  EXPECT_EQ(ErrorTypeOfName("com.example.no"), std::nullopt);
  EXPECT_EQ(InternalServerErrorDefinition()->Name(), "com.tarvik.quarn.std.errors.internal_server_error");
  EXPECT_EQ(InvalidArgumentDefinition()->Name(), "com.tarvik.quarn.std.errors.invalid_argument");
  EXPECT_EQ(TimedOutDefinition()->Name(), "com.tarvik.quarn.std.errors.timed_out");
  // Follows the list definition to its element type, to show that the messages are declared as
  // localizable messages and not merely as some list.
  auto msgDef = std::static_pointer_cast<const data::ListDefinition>(NotFoundDefinition()->Field("messages"));
  EXPECT_EQ(std::static_pointer_cast<const data::StructDefinition>(msgDef->ElementType())->Name(),
            "com.tarvik.quarn.std.localizable_message");
}

TEST(ErrorValues, FromMessages) {
  l10n::Messages msgs{
      l10n::NewRuntimeError("quarn.data.structure.field.missing", {{"structName", "s"}, {"fieldName", "f"}}),
      l10n::NewRuntimeErrorNoParam("quarn.bindings.typeconverter.value.nil")};
  auto ev = CreateErrorValueFromMessages(InvalidArgumentDefinition(), msgs);
  EXPECT_EQ(ev->Name(), "com.tarvik.quarn.std.errors.invalid_argument");
  ASSERT_EQ(MessagesOf(ev).List().size(), 2u);
  EXPECT_EQ(IdAt(ev, 0), "quarn.data.structure.field.missing");
  EXPECT_EQ(IdAt(ev, 1), "quarn.bindings.typeconverter.value.nil");
  const auto& first = static_cast<const data::StructValue&>(*MessagesOf(ev).List()[0]);
  EXPECT_EQ(*first.StringField("default_message"), "Field 'f' missing from structure 's'");
  const auto& args = static_cast<const data::ListValue&>(**first.Field("args"));
  ASSERT_EQ(args.List().size(), 2u);
  // Collected into a set because the order of the arguments follows Params, which this test does
  // not pin down.
  std::set<std::string> argTexts;
  for (const auto& a : args.List()) argTexts.emplace(static_cast<const data::StringValue&>(*a).Value());
  EXPECT_EQ(argTexts, (std::set<std::string>{"s", "f"}));
  EXPECT_FALSE(static_cast<const data::OptionalValue&>(**first.Field("localized")).IsSet());
  EXPECT_FALSE(static_cast<const data::OptionalValue&>(**first.Field("params")).IsSet());
  EXPECT_FALSE(static_cast<const data::OptionalValue&>(**ev->Field("data")).IsSet());
  const auto& et = static_cast<const data::OptionalValue&>(**ev->Field("error_type"));
  // Dereferencing Value() requires the optional to be set, which MakeErrorValue ensures for every
  // name.
  EXPECT_EQ(static_cast<const data::StringValue&>(*et.Value()).Value(), "INVALID_ARGUMENT");
  // The value fits its standard definition.
  EXPECT_TRUE(InvalidArgumentDefinition()->Validate(ev.get()).empty());

  // Plain errors are logged and skipped.
  auto capture = std::make_shared<CaptureLogger>();
  // The logger is shared by the whole process, so it is swapped only around the one call that
  // should log.
  log::SetLogger(capture);
  // The first error wraps a framework message and is converted; the second has only text. Two
  // inputs therefore give one message and one log line.
  auto mixed = CreateErrorValueFromMessages(NotFoundDefinition(),
                                            std::vector<zelc::Error>{msgs[0].ToError(), zelc::Error("plain")});
  // Restored before the checks, because a failing ASSERT leaves the function at once and would
  // keep the capturing logger in place for later tests.
  log::SetLogger(std::make_shared<log::DefaultLogger>());
  EXPECT_EQ(MessagesOf(mixed).List().size(), 1u);
  ASSERT_EQ(capture->lines.size(), 1u);
  EXPECT_EQ(capture->lines[0].rfind("Expected msg of type *l10n.Error but found", 0), 0u);

  // A name outside the table has the empty error type.
  auto custom = CreateErrorValueFromMessages(data::NewErrorDefinition("com.example.custom", {}), msgs);
  const auto& cet = static_cast<const data::OptionalValue&>(**custom->Field("error_type"));
  // The optional is set and holds an empty string, which differs from an unset one.
  EXPECT_EQ(static_cast<const data::StringValue&>(*cet.Value()).Value(), "");
}

TEST(ErrorValues, NewMessagesComeFirst) {
  auto existing = CreateErrorValueFromMessages(
      NotFoundDefinition(), l10n::Messages{l10n::NewRuntimeErrorNoParam("quarn.protocol.server.rest.http_not_found"),
                                           l10n::NewRuntimeErrorNoParam("quarn.server.unavailable")});
  // Gives existing a set "data" field, so that the check further down can show it is not carried
  // into the new value.
  existing->SetField("data", data::NewOptionalValue(data::NewStructValue("extra")));
  auto ev = CreateErrorValueFromErrorValueAndMessages(
      InternalServerErrorDefinition(), existing,
      l10n::Messages{l10n::NewRuntimeError("quarn.method.status.errors.invalid", {{"errorName", "x"}, {"methodName", "m"}})});
  ASSERT_EQ(MessagesOf(ev).List().size(), 3u);
  EXPECT_EQ(IdAt(ev, 0), "quarn.method.status.errors.invalid");
  EXPECT_EQ(IdAt(ev, 1), "quarn.protocol.server.rest.http_not_found");
  // Compares addresses, not contents: the old message is shared between both error values rather
  // than copied. Index 1 here is index 0 there, as one new message comes before it.
  EXPECT_EQ(MessagesOf(ev).List()[1].get(), MessagesOf(existing).List()[0].get());
  EXPECT_FALSE(static_cast<const data::OptionalValue&>(**ev->Field("data")).IsSet());
  // The name comes from the definition passed in, not from existing, which was a not_found error.
  EXPECT_EQ(ev->Name(), "com.tarvik.quarn.std.errors.internal_server_error");
}

TEST(ErrorValues, PlainErrorsBecomeInternalServerErrors) {
  EXPECT_EQ(GetQUARNError(nullptr), nullptr);
  // Carries no payload, so GetQUARNError finds no record to unwrap and takes its fallback.
  zelc::Error plain("disk on fire");
  auto ev = GetQUARNError(&plain);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->Name(), "com.tarvik.quarn.std.errors.internal_server_error");
  ASSERT_EQ(MessagesOf(ev).List().size(), 1u);
  const auto& m = static_cast<const data::StructValue&>(*MessagesOf(ev).List()[0]);
  EXPECT_EQ(*m.StringField("id"), "quarn.bindings.error.internal");
  // The text appears twice in the message: filled into the default text here, and as the only
  // entry of "args" below.
  EXPECT_EQ(*m.StringField("default_message"), "Internal server error occurred: disk on fire");
  const auto& args = static_cast<const data::ListValue&>(**m.Field("args"));
  ASSERT_EQ(args.List().size(), 1u);
  EXPECT_EQ(static_cast<const data::StringValue&>(*args.List()[0]).Value(), "disk on fire");

  EXPECT_EQ(QUARNerrorsToError(std::vector<zelc::Error>{}).Text(), "");
  // The leading blank is part of the expected text, as each entry brings its own.
  EXPECT_EQ(QUARNerrorsToError(std::vector<zelc::Error>{zelc::Error("a"), zelc::Error("b")}).Text(), " a b");
}

}  // namespace
}  // namespace quarn::bindings
