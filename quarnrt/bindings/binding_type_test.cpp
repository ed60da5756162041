/*
 * Checks how binding types turn into data definitions, how validators judge structure values, and
 * how values pass through the converter, builder and extractor. Small records supply the binding
 * types through their Type__ functions, and the tests feed them to ConvertToDataDefinition,
 * TypeConverter or StructType::Validate. Failures are compared as ordered lists of message ids, so
 * both the count and the order of messages matter. One test swaps the process-wide logger and puts
 * a default one back before its remaining assertions.
 */
#include <gtest/gtest.h>

#include "quarnrt/bindings/binding_type.h"
#include "quarnrt/bindings/error_values.h"
#include "quarnrt/bindings/localizable_message.h"
#include "quarnrt/bindings/record.h"
#include "quarnrt/bindings/struct_value_builder.h"
#include "quarnrt/bindings/type_converter.h"
#include "quarnrt/log/logger.h"

namespace quarn::bindings {
namespace {

using data::DataType;

// Keeps order and duplicates, so a comparison with an expected list also fails on an extra,
// repeated or reordered message.
std::vector<std::string> Ids(const Messages& m) {
  std::vector<std::string> out;
  for (const auto& e : m) out.push_back(e.ID());
  return out;
}

// Stores error lines and drops debug and info, so a count of lines is a count of errors logged
// while it is installed.
class CaptureLogger : public log::Logger {
 public:
  void Debug(std::string_view) override {}
  void Error(std::string_view m) override { lines.emplace_back(m); }
  void Info(std::string_view) override {}
  std::vector<std::string> lines;
};

struct Tree {
  std::string label;
  std::vector<Tree> kids;
  static BindingTypePtr Type__();
};
// The static is built on the first call and the same pointer is returned afterwards. The kids
// element must be a reference type: calling Tree::Type__() inside this initialiser would re-enter
// it, which is undefined behaviour.
BindingTypePtr Tree::Type__() {
  static const auto t = RecordBuilder<Tree>("com.example.tree")
                            .Field("label", QUARN_MEMBER(Tree, label), NewStringType())
                            .Field("kids", QUARN_MEMBER(Tree, kids), NewListType(NewReferenceType<Tree>()))
                            .Struct();
  return t;
}

struct Leaf {
  std::int64_t v = 0;
  static BindingTypePtr Type__();
};
BindingTypePtr Leaf::Type__() {
  static const auto t = RecordBuilder<Leaf>("com.example.leaf").Field("v", QUARN_MEMBER(Leaf, v), NewIntegerType()).Struct();
  return t;
}
struct Pair {
  Leaf a, b;
  static BindingTypePtr Type__();
};
// Both fields name the same record type, which lets a test see whether its definition is built
// once or twice.
BindingTypePtr Pair::Type__() {
  static const auto t = RecordBuilder<Pair>("com.example.pair")
                            .Field("a", QUARN_MEMBER(Pair, a), NewReferenceType<Leaf>())
                            .Field("b", QUARN_MEMBER(Pair, b), NewReferenceType<Leaf>())
                            .Struct();
  return t;
}

// A type that contains itself would expand without end, so the inner occurrence has to become a
// STRUCTURE_REF that points back to the outer definition.
TEST(Definition, SelfReferenceBecomesResolvedRef) {
  auto def = ConvertToDataDefinition(Tree::Type__());
  ASSERT_TRUE(def);
  ASSERT_EQ((*def)->Type(), DataType::STRUCTURE);
  auto sd = std::static_pointer_cast<const data::StructDefinition>(*def);
  auto kids = std::static_pointer_cast<const data::ListDefinition>(sd->Field("kids"));
  ASSERT_EQ(kids->ElementType()->Type(), DataType::STRUCTURE_REF);
  auto ref = std::static_pointer_cast<const data::StructRefDefinition>(kids->ElementType());
  // Compares addresses, not contents: an equal but separate definition as the target would fail.
  EXPECT_EQ(ref->Target().get(), sd.get());
  // A two-level value validates through the reference.
  Tree t{"root", {Tree{"kid", {Tree{"grandkid", {}}}}}};
  auto dv = TypeConverter().ToQuarn(t, Tree::Type__());
  ASSERT_TRUE(dv);
  EXPECT_TRUE((*def)->Validate(dv->get()).empty());
  // The outer structure has a label, but its single kid has neither label nor kids. The kid still
  // yields one missing-field message, followed by the list entry and the outer field that wrap it,
  // innermost first.
  auto bad = data::NewStructValue("com.example.tree");
  bad->SetStringField("label", "x");
  auto kidsList = data::NewListValue();
  kidsList->Add(data::NewStructValue("com.example.tree"));  // lacks label
  bad->SetField("kids", kidsList);
  EXPECT_EQ(Ids((*def)->Validate(bad.get())),
            (std::vector<std::string>{"quarn.data.structure.field.missing", "quarn.data.list.invalid.entry",
                                      "quarn.data.structure.field.invalid"}));
}

TEST(Definition, RepeatedStructureExpandsOnce) {
  auto def = ConvertToDataDefinition(Pair::Type__());
  ASSERT_TRUE(def);
  auto sd = std::static_pointer_cast<const data::StructDefinition>(*def);
  EXPECT_EQ(sd->Field("a")->Type(), DataType::STRUCTURE);
  // The same address for both fields shows that the definition of the leaf is shared between them.
  EXPECT_EQ(sd->Field("a").get(), sd->Field("b").get());
}

TEST(Definition, KindsMapToDefinitions) {
  struct Case {
    BindingTypePtr type;
    std::string want;
  } cases[] = {
      {NewDateTimeType(), "STRING"},
      {NewUriType(), "STRING"},
      {NewEnumType<Enum>("e"), "STRING"},
      {NewIdType({"VM"}, "type"), "STRING"},
      {NewSecretType(), "SECRET"},
      {NewOpaqueType(), "OPAQUE"},
      {NewAnyErrorType(), "ANY_ERROR"},
      {NewDynamicStructType(), "DYNAMIC_STRUCTURE"},
      {NewOptionalType(NewIntegerType()), ""},
      {NewSetType(NewStringType()), "LIST"},
  };
  for (const auto& c : cases) {
    auto d = ConvertToDataDefinition(c.type);
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)->String(), c.want) << KindName(c.type->Kind());
  }
  // A map has no definition kind of its own here: it becomes a list whose elements are structures
  // with the fields key and value.
  auto m = ConvertToDataDefinition(NewMapType(NewStringType(), NewIntegerType()));
  ASSERT_TRUE(m);
  auto entry = std::static_pointer_cast<const data::StructDefinition>(
      std::static_pointer_cast<const data::ListDefinition>(*m)->ElementType());
  EXPECT_EQ(entry->Name(), "map-entry");
  EXPECT_EQ(entry->Field("key")->Type(), DataType::STRING);
  EXPECT_EQ(entry->Field("value")->Type(), DataType::INTEGER);
  EXPECT_EQ(Ids(ConvertToDataDefinition(nullptr).error()), (std::vector<std::string>{"quarn.bindings.typeconverter.nil.type"}));
  // A null element type gives the same single message as a null type at the top, with no list
  // message around it.
  EXPECT_EQ(Ids(ConvertToDataDefinition(NewListType(nullptr)).error()),
            (std::vector<std::string>{"quarn.bindings.typeconverter.nil.type"}));
}

// Status union: RUNNING allows an optional progress, FAILED requires error.
struct Status {
  std::string status;
  std::optional<std::int64_t> progress;
  std::optional<std::string> error;
  static BindingTypePtr Type__();
};
// The flag beside each field name says whether the field is required for that tag value: progress
// may be left out under RUNNING, while error must be set under FAILED.
BindingTypePtr Status::Type__() {
  static const auto t =
      RecordBuilder<Status>("com.example.status")
          .Field("status", QUARN_MEMBER(Status, status), NewStringType())
          .Field("progress", QUARN_MEMBER(Status, progress), NewOptionalType(NewIntegerType()))
          .Field("error", QUARN_MEMBER(Status, error), NewOptionalType(NewStringType()))
          .Validator(NewUnionValidator("status", {{"RUNNING", {{"progress", false}}}, {"FAILED", {{"error", true}}}}))
          .Struct();
  return t;
}

TEST(Union, Rules) {
  // Builds a status value from three switches. A nullopt status leaves the tag field out,
  // errorField adds the error field, and errorSet decides whether that optional holds "boom" or
  // nothing; without errorField, errorSet has no effect.
  auto value = [](std::optional<const char*> status, bool errorField, bool errorSet) {
    auto v = data::NewStructValue("com.example.status");
    if (status) v->SetStringField("status", *status);
    if (errorField) v->SetField("error", data::NewOptionalValue(errorSet ? data::NewStringValue("boom") : nullptr));
    return v;
  };
  auto st = std::static_pointer_cast<const StructType>(Status::Type__());
  // An error field that is present but unset counts as missing under FAILED and as absent under
  // RUNNING. With no tag at all, a set error is extra. An unknown tag with no error field gives no
  // message.
  struct Case {
    data::StructValuePtr v;
    std::vector<std::string> want;
    std::string field;
  } cases[] = {
      {value("FAILED", false, false), {"quarn.data.structure.union.missing"}, "error"},
      {value("FAILED", true, false), {"quarn.data.structure.union.missing"}, "error"},
      {value("FAILED", true, true), {}, ""},
      {value("RUNNING", true, true), {"quarn.data.structure.union.extra"}, "error"},
      {value("RUNNING", true, false), {}, ""},
      {value(std::nullopt, true, true), {"quarn.data.structure.union.extra"}, "error"},
      {value("UNKNOWN", false, false), {}, ""},
  };
  for (const auto& c : cases) {
    Messages errs = st->Validate(c.v.get());
    EXPECT_EQ(Ids(errs), c.want);
    // The cases that expect no message have no arguments to look at, so errs[0] is read only when
    // something was reported.
    if (!errs.empty()) {
      EXPECT_EQ(errs[0].Args().at("fieldName"), c.field);
      EXPECT_EQ(errs[0].Args().at("structName"), "com.example.status");
    }
  }
  EXPECT_EQ(Ids(st->Validate(value("FAILED", false, false).get()))[0], "quarn.data.structure.union.missing");
  // A null value is not a failure for the validator of this type; it reports nothing.
  EXPECT_EQ(Messages(st->Validate(nullptr)).size(), 0u);

  // The converters apply the rule in both directions.
  TypeConverter c;
  // The native record is well typed, so this failure comes from the union rule alone: error is set
  // while the tag says RUNNING.
  auto r = c.ToQuarn(Status{"RUNNING", 10, "oops"}, Status::Type__());
  ASSERT_FALSE(r);
  EXPECT_EQ(Ids(r.error()), (std::vector<std::string>{"quarn.data.structure.union.extra"}));
  EXPECT_FALSE(c.ToNative<Status>(value("FAILED", false, false), Status::Type__()));
  EXPECT_TRUE(c.ToNative<Status>(value("FAILED", true, true), Status::Type__()));

  // A tag of another kind is not checked, only logged.
  auto capture = std::make_shared<CaptureLogger>();
  // SetLogger replaces the logger for the whole process. The default is put back before the ASSERT
  // below, because a failing ASSERT leaves the test at once and would otherwise leave the
  // capturing logger in place for later tests.
  log::SetLogger(capture);
  auto odd = data::NewStructValue("com.example.status");
  // The integer tag comes with a set error field, which a missing tag would have reported as
  // extra. Here the result is empty and one error line is logged instead.
  odd->SetField("status", data::NewIntegerValue(1));
  odd->SetField("error", data::NewStringValue("set"));
  EXPECT_TRUE(st->Validate(odd.get()).empty());
  log::SetLogger(std::make_shared<log::DefaultLogger>());
  ASSERT_EQ(capture->lines.size(), 1u);
  EXPECT_EQ(capture->lines[0], "Expected StringValue for tag field named status. But got INTEGER value");
}

TEST(Validators, FirstFailingValidatorWins) {
  // Fails on whatever it is given and uses its own id as the message id, so the result shows which
  // validator ran to a report.
  struct Fails : Validator {
    std::string id;
    explicit Fails(std::string i) : id(std::move(i)) {}
    Messages Validate(const data::StructValue*) const override { return {l10n::NewError(id, id, {})}; }
  };
  auto t = NewStructType("s", {}, nullptr, {}, {std::make_shared<Fails>("first"), std::make_shared<Fails>("second")});
  auto v = data::NewStructValue("s");
  // Both validators would fail, yet one message comes back: checking stops after the first
  // validator that reports something.
  EXPECT_EQ(Ids(t->Validate(v.get())), (std::vector<std::string>{"first"}));
}

TEST(BuilderAndExtractor, RoundTripFields) {
  auto st = std::static_pointer_cast<const StructType>(Status::Type__());
  StructValueBuilder b(st, TypeConverter());
  b.AddStructField("status", std::string("RUNNING"));
  b.AddStructField("progress", std::optional<std::int64_t>(40));
  // Adding a field again overwrites it, so the extractor below must see 50 and not 40.
  b.AddStructField("progress", std::optional<std::int64_t>(50));  // replaces
  auto sv = b.GetStructValue();
  ASSERT_TRUE(sv) << l10n::GetErrorsString(sv.error());
  // The error field was never added. The builder still stores it as an unset optional, so the
  // finished structure has the field.
  EXPECT_FALSE(static_cast<const data::OptionalValue&>(**(*sv)->Field("error")).IsSet());
  StructValueExtractor x(st, *sv, TypeConverter());
  EXPECT_EQ(*x.ExtractValue<std::string>("status"), "RUNNING");
  EXPECT_EQ(*x.ExtractValue<std::optional<std::int64_t>>("progress"), 50);
  EXPECT_EQ(*x.ExtractValue<std::optional<std::string>>("error"), std::nullopt);
  // Neither an unknown field name nor a native type that does not match the binding throws; both
  // come back as a failed result.
  EXPECT_FALSE(x.ExtractValue<std::string>("no-such-field"));
  EXPECT_FALSE(x.ExtractValue<std::int64_t>("status"));

  // GetStructValue runs the validators of the type, so a combination that breaks the union rule is
  // refused when the value is built, not when the fields are added.
  StructValueBuilder broken(st, TypeConverter());
  broken.AddStructField("status", std::string("RUNNING"));
  broken.AddStructField("error", std::optional<std::string>("set"));
  auto bad = broken.GetStructValue();
  ASSERT_FALSE(bad);
  EXPECT_EQ(Ids(bad.error()), (std::vector<std::string>{"quarn.data.structure.union.extra"}));
}

TEST(HasFieldsOf, ChecksEveryType) {
  auto leaf = std::make_shared<ReferenceType>(&Leaf::Type__);
  auto tree = std::make_shared<ReferenceType>(&Tree::Type__);
  // With no types to check there is nothing to fail, so this validator accepts a structure without
  // fields and even null.
  auto none = NewHasFieldsOfValidator();
  auto any = data::NewStructValue("whatever");
  EXPECT_TRUE(none->Validate(any.get()).empty());
  EXPECT_TRUE(none->Validate(nullptr).empty());
  auto both = NewHasFieldsOfValidator({leaf, tree});
  // Each type that does not fit adds two messages, the missing field and then a summary naming the
  // type. Checking goes on after the first misfit, and the order follows the list given: leaf,
  // then tree.
  auto errs = both->Validate(any.get());
  EXPECT_EQ(Ids(errs), (std::vector<std::string>{"quarn.bindings.typeconverter.struct.field.missing",
                                                 "quarn.data.structure.dynamic.invalid",
                                                 "quarn.bindings.typeconverter.struct.field.missing",
                                                 "quarn.data.structure.dynamic.invalid"}));
  EXPECT_EQ(errs[1].Args().at("structName"), "com.example.leaf");
  any->SetField("v", data::NewIntegerValue(1));
  // The structure is still called "whatever", so it is the fields that count here and not the
  // name.
  EXPECT_TRUE(NewHasFieldsOfValidator({leaf})->Validate(any.get()).empty());
}

// A message holds parameters, a parameter can hold a nested message, and that message holds
// parameters again. The value below goes once round this loop, so validating it follows the
// references between the definitions.
TEST(LocalizableMessage, DefinitionResolvesMutualReferences) {
  auto def = LocalizableMessageDefinition();
  EXPECT_EQ(def->Name(), "com.tarvik.quarn.std.localizable_message");
  EXPECT_EQ(def->FieldNames(), (std::vector<std::string>{"args", "default_message", "id", "localized", "params"}));
  LocalizableMessage m;
  m.Id = "a.b";
  m.DefaultMessage = "text";
  m.Args = {"1"};
  LocalizationParam nestedParam;
  nestedParam.S = "deep";
  LocalizationParam p;
  p.L = NestedLocalizableMessage{"nested.id", std::map<std::string, LocalizationParam>{{"x", nestedParam}}};
  LocalizationParam when;
  // Midnight has no part below a millisecond, so the text form loses nothing and the final
  // comparison can demand equality.
  when.Dt = std::chrono::sys_days{std::chrono::year{2024} / 1 / 2};
  when.Format = LocalizationParam_DateTimeFormat("SHORT_DATE");
  m.Params = std::map<std::string, LocalizationParam>{{"p", p}, {"when", when}};
  TypeConverter c;
  auto dv = c.ToQuarn(m, LocalizableMessageType());
  ASSERT_TRUE(dv) << l10n::GetErrorsString(dv.error());
  EXPECT_TRUE(def->Validate(dv->get()).empty());
  auto back = c.ToNative<LocalizableMessage>(*dv, LocalizableMessageType());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

}  // namespace
}  // namespace quarn::bindings
