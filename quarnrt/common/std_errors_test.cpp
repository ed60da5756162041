#include <gtest/gtest.h>

#include "quarnrt/bindings/error_values.h"
#include "quarnrt/bindings/record.h"
#include "quarnrt/bindings/type_converter.h"
#include "quarnrt/common/std_errors.h"

namespace quarn::common {
namespace {

using bindings::TypeConverter;

TEST(StandardErrorRecords, NamesAndBindings) {
  const auto& m = StandardErrorBindings();
  ASSERT_EQ(m.size(), 25u);
  for (const auto& n : bindings::StdErrorNames()) EXPECT_EQ(m.count(std::string(n.name)), 1u) << n.name;
  NotFound nf;
  EXPECT_EQ(nf.Error(), "com.tarvik.quarn.std.errors.not_found");
  nf.Messages.resize(3);
  EXPECT_EQ(nf.Error(), "com.tarvik.quarn.std.errors.not_found");
  EXPECT_EQ(Canceled().Error(), "com.tarvik.quarn.std.errors.canceled");
  EXPECT_EQ(ResourceInaccessible().Error(), "com.tarvik.quarn.std.errors.resource_inaccessible");
}

TEST(StandardErrorRecords, ConvertWithTheirBindings) {
  TypeConverter c;
  NotAllowedInCurrentState e;
  e.ErrorType = ErrorTypeEnum("NOT_ALLOWED_IN_CURRENT_STATE");
  e.Messages.push_back(bindings::LocalizableMessage{"m.id", "text", {"a"}, std::nullopt, std::nullopt});
  auto dv = e.GetDataValue__();
  ASSERT_TRUE(dv);
  const auto& ev = static_cast<const data::ErrorValue&>(**dv);
  EXPECT_EQ(ev.Type(), data::DataType::ERROR);
  EXPECT_EQ(ev.FieldNames(), (std::vector<std::string>{"data", "error_type", "messages"}));
  const auto& et = static_cast<const data::OptionalValue&>(**ev.Field("error_type"));
  EXPECT_EQ(static_cast<const data::StringValue&>(*et.Value()).Value(), "NOT_ALLOWED_IN_CURRENT_STATE");
  EXPECT_TRUE(bindings::StdErrorDefinition(NotAllowedInCurrentState::kWireName)->Validate(dv->get()).empty());

  NotAllowedInCurrentState bare;
  auto bv = bare.GetDataValue__();
  ASSERT_TRUE(bv);
  EXPECT_FALSE(static_cast<const data::OptionalValue&>(**static_cast<const data::ErrorValue&>(**bv).Field("error_type")).IsSet());

  Unauthenticated u;
  auto uv = u.GetDataValue__();
  ASSERT_TRUE(uv);
  EXPECT_EQ(static_cast<const data::ErrorValue&>(**uv).FieldNames().size(), 4u);
  EXPECT_TRUE(bindings::StdErrorDefinition(Unauthenticated::kWireName)->Validate(uv->get()).empty());

  // Any structure is accepted as data, and comes back as the same value.
  ResourceBusy busy;
  busy.Data = data::NewStructValue("anything");
  busy.Data->SetField("x", data::NewIntegerValue(1));
  auto rv = c.ToQuarn(busy, ResourceBusy::Type__());
  ASSERT_TRUE(rv);
  auto back = c.ToNative<ResourceBusy>(*rv, StandardErrorBindings().at("com.tarvik.quarn.std.errors.resource_busy"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Data.get(), busy.Data.get());
}

TEST(StandardErrorRecords, GetQUARNErrorTakesTheRecordsOwnValue) {
  NotFound nf;
  nf.ErrorType = ErrorTypeEnum("NOT_FOUND");
  zelc::Error e = nf.ToError();
  EXPECT_EQ(e.Text(), "com.tarvik.quarn.std.errors.not_found");
  auto ev = bindings::GetQUARNError(&e);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->Name(), "com.tarvik.quarn.std.errors.not_found");
}

TEST(StandardErrorRecords, UnconvertibleRecordBecomesInternalServerError) {
  NotFound nf;
  nf.Data = data::NewErrorValue("not.a.structure");  // an error is no dynamic structure
  EXPECT_FALSE(nf.GetDataValue__());
  zelc::Error e = nf.ToError();
  auto ev = bindings::GetQUARNError(&e);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->Name(), "com.tarvik.quarn.std.errors.internal_server_error");
}

// A record whose list holds records with an integer field.
struct Cell {
  std::int64_t c = 0;
  static bindings::BindingTypePtr Type__() {
    using namespace bindings;
    static const auto t = RecordBuilder<Cell>("com.example.cell").Field("c", QUARN_MEMBER(Cell, c), NewIntegerType()).Struct();
    return t;
  }
};
struct Row {
  std::vector<Cell> cells;
  static bindings::BindingTypePtr Type__() {
    using namespace bindings;
    static const auto t = RecordBuilder<Row>("com.example.row")
                              .Field("cells", QUARN_MEMBER(Row, cells), NewListType(NewReferenceType<Cell>()))
                              .Struct();
    return t;
  }
};

TEST(StandardErrorRecords, ConversionChainRoundTripsThroughErrorValue) {
  TypeConverter c;
  auto cells = data::NewListValue();
  cells->Add(data::NewStructValue("com.example.cell", {{"c", data::NewIntegerValue(1)}}));
  cells->Add(data::NewStructValue("com.example.cell", {{"c", data::NewStringValue("x")}}));
  auto row = data::NewStructValue("com.example.row", {{"cells", cells}});
  auto r = c.ToNative<Row>(row, Row::Type__());
  ASSERT_FALSE(r);
  std::vector<std::string> chain;
  for (const auto& m : r.error()) chain.push_back(m.ID());
  ASSERT_EQ(chain, (std::vector<std::string>{"quarn.bindings.typeconverter.unexpected.runtime.value",
                                             "quarn.bindings.typeconverter.struct.field.invalid",
                                             "quarn.bindings.typeconverter.list.entry.invalid",
                                             "quarn.bindings.typeconverter.struct.field.invalid"}));
  auto ev = bindings::CreateErrorValueFromMessages(bindings::InvalidArgumentDefinition(), r.error());
  auto native = c.ToNative<InvalidArgument>(ev, InvalidArgument::Type__());
  ASSERT_TRUE(native) << l10n::GetErrorsString(native.error());
  ASSERT_EQ(native->Messages.size(), 4u);
  for (std::size_t i = 0; i < chain.size(); ++i) {
    EXPECT_EQ(native->Messages[i].Id, chain[i]);
    EXPECT_EQ(native->Messages[i].DefaultMessage, r.error()[i].Text());
  }
  EXPECT_EQ(native->ErrorType->Text(), "INVALID_ARGUMENT");
  auto again = native->GetDataValue__();
  ASSERT_TRUE(again);
  const auto& msgs = static_cast<const data::ListValue&>(**static_cast<const data::ErrorValue&>(**again).Field("messages"));
  ASSERT_EQ(msgs.List().size(), 4u);
  for (std::size_t i = 0; i < chain.size(); ++i) {
    EXPECT_EQ(*static_cast<const data::StructValue&>(*msgs.List()[i]).StringField("id"), chain[i]);
  }
}

}  // namespace
}  // namespace quarn::common
