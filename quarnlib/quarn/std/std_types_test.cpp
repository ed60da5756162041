/*
 * Converts the message records and DynamicID to structure values and checks names, fields and the
 * form absent members take. The two helpers view a value as a structure and recognise an unset
 * optional. DynamicID is also converted back and compared with the original.
 */
#include "quarnlib/quarn/std/std_types.h"

#include <gtest/gtest.h>

namespace quarn::standard {
namespace {

using namespace quarn::data;

const StructValue& Struct(const DataValuePtr& v) { return static_cast<const StructValue&>(*v); }
// A null pointer, as for a field that is not there, gives false, so a missing field cannot pass
// for an unset optional.
bool EmptyOptional(const DataValue* v) {
  return v && v->Type() == DataType::OPTIONAL && !static_cast<const OptionalValue*>(v)->IsSet();
}

TEST(LocalizableMessage, AbsentParamsEmptyArgs) {
  LocalizableMessage m{.Id = "a.b", .DefaultMessage = "Hello", .Args = {}, .Params = std::nullopt, .Localized = std::nullopt};
  auto dv = GetDataValue__(m);
  ASSERT_TRUE(dv);
  const auto& s = Struct(*dv);
  EXPECT_EQ(s.Name(), "com.tarvik.quarn.std.localizable_message");
  EXPECT_EQ(s.FieldNames(), (std::vector<std::string>{"args", "default_message", "id", "localized", "params"}));
  ASSERT_EQ(s.FindField("args")->Type(), DataType::LIST);
  // Args is a plain list, so having none gives a list of length zero, unlike Params and Localized,
  // which become unset optionals.
  EXPECT_TRUE(static_cast<const ListValue*>(s.FindField("args"))->List().empty());
  EXPECT_TRUE(EmptyOptional(s.FindField("params")));
  EXPECT_TRUE(EmptyOptional(s.FindField("localized")));
  EXPECT_EQ(GetType__(m), LocalizableMessageBindingType());
}

TEST(LocalizationParam, AllAbsentAndNestedToFullDepth) {
  auto empty = GetDataValue__(LocalizationParam{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(Struct(*empty).Name(), "com.tarvik.quarn.std.localization_param");
  for (const char* f : {"s", "dt", "i", "d", "l", "format", "precision"})
    EXPECT_TRUE(EmptyOptional(Struct(*empty).FindField(f))) << f;

  LocalizationParam inner;
  inner.I = 42;
  // Parameters and nested messages can contain each other. Here outer.L holds a message whose
  // Params maps "x" to inner, so the conversion passes through parameter, message and parameter
  // again.
  NestedLocalizableMessage nested{.Id = "n.id", .Params = std::map<std::string, LocalizationParam>{{"x", inner}}};
  LocalizationParam outer;
  outer.L = nested;
  outer.Format = LocalizationParamDateTimeFormatEnum("NOT_A_FORMAT");  // any text converts
  auto dv = GetDataValue__(outer);
  ASSERT_TRUE(dv);
  const auto* l = static_cast<const OptionalValue*>(Struct(*dv).FindField("l"));
  ASSERT_TRUE(l->IsSet());
  const auto& n = Struct(l->Value());
  EXPECT_EQ(n.Name(), "com.tarvik.quarn.std.nested_localizable_message");
  const auto* params = static_cast<const OptionalValue*>(n.FindField("params"));
  ASSERT_TRUE(params->IsSet());
  // A map is converted to a list with one element per pair, so the single "x" gives a size of 1.
  EXPECT_EQ(static_cast<const ListValue&>(*params->Value()).List().size(), 1u);
  // Building the binding type alone does not recurse.
  EXPECT_TRUE(LocalizationParamBindingType());
}

TEST(DynamicID, NameFieldsAndRoundTrip) {
  DynamicID id{"com.example.vm", "vm-12"};
  auto dv = id.GetDataValue__();
  ASSERT_TRUE(dv);
  EXPECT_EQ(Struct(*dv).Name(), "com.tarvik.quarn.std.dynamic_ID");
  EXPECT_EQ(*Struct(*dv).StringField("type"), "com.example.vm");
  EXPECT_EQ(*Struct(*dv).StringField("id"), "vm-12");
  auto back = bindings::TypeConverter().ToNative<DynamicID>(*dv, DynamicIDBindingType());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, id);
}

}  // namespace
}  // namespace quarn::standard
