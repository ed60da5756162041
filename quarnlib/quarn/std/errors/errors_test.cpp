/*
 * Checks the standard errors from both sides: the names and fields a record produces as an error
 * value, and the native record recovered from such a value. Values are made either by a record's
 * GetDataValue__ or by hand with NewErrorValue, the latter to reach inputs that must be refused.
 * StandardErrorFromValue and AsStandardError are used in sequence, first to convert by name and
 * then to get at the typed record.
 */
#include "quarnlib/quarn/std/errors/errors.h"

#include <gtest/gtest.h>

#include "quarnrt/bindings/error_values.h"

namespace quarn::standard::errors {
namespace {

using namespace quarn::data;

TEST(StandardErrors, TextIsTheWireName) {
  NotFound none;
  NotFound three;
  // One record has no messages and the other has three, which shows that the text does not depend
  // on the message list.
  three.Messages.resize(3);
  EXPECT_EQ(none.Error(), "com.tarvik.quarn.std.errors.not_found");
  EXPECT_EQ(three.ToError().Text(), "com.tarvik.quarn.std.errors.not_found");
  const char* names[] = {"already_exists", "already_in_desired_state", "canceled", "concurrent_change", "error",
                         "feature_in_use", "internal_server_error", "invalid_argument", "invalid_element_configuration",
                         "invalid_element_type", "invalid_request", "not_allowed_in_current_state", "not_found",
                         "operation_not_found", "resource_busy", "resource_in_use", "resource_inaccessible",
                         "service_unavailable", "timed_out", "unable_to_allocate_resource", "unauthenticated",
                         "unauthorized", "unexpected_input", "unsupported", "unverified_peer"};
  std::vector<std::string> want;
  for (const char* n : names) want.push_back(std::string("com.tarvik.quarn.std.errors.") + n);
  std::vector<std::string> keys;
  // The comparison below is sensitive to order: keys are collected as the bindings iterate, and
  // the names above are listed alphabetically. A new error name therefore belongs at its sorted
  // place, not at the end.
  for (const auto& [k, v] : StandardErrorBindings()) {
    keys.push_back(k);
    EXPECT_EQ(static_cast<const bindings::RecordType&>(*v).Name(), k);
  }
  EXPECT_EQ(keys, want);
  // Indexes into want count from zero, so 2 is canceled and 16 is resource_inaccessible. A name
  // inserted ahead of either shifts its index.
  EXPECT_EQ(std::string(Canceled::kWireName), want[2]);
  EXPECT_EQ(std::string(ResourceInaccessible::kWireName), want[16]);
}

TEST(StandardErrors, ErrorTypeAndFields) {
  NotAllowedInCurrentState withKind;
  withKind.ErrorType = ErrorTypeEnum("NOT_ALLOWED_IN_CURRENT_STATE");
  auto v = withKind.GetDataValue__();
  ASSERT_TRUE(v);
  const auto& ev = static_cast<const ErrorValue&>(**v);
  EXPECT_EQ((*v)->Type(), DataType::ERROR);
  EXPECT_EQ(ev.FieldNames(), (std::vector<std::string>{"data", "error_type", "messages"}));
  const auto* et = static_cast<const OptionalValue*>(ev.FindField("error_type"));
  ASSERT_TRUE(et->IsSet());
  EXPECT_EQ(static_cast<const StringValue&>(*et->Value()).Value(), "NOT_ALLOWED_IN_CURRENT_STATE");

  auto bare = NotAllowedInCurrentState().GetDataValue__();
  ASSERT_TRUE(bare);
  EXPECT_FALSE(static_cast<const OptionalValue*>(static_cast<const ErrorValue&>(**bare).FindField("error_type"))->IsSet());

  auto un = Unauthenticated().GetDataValue__();
  ASSERT_TRUE(un);
  // Compared with the three fields checked above, this error has a fourth, challenge, which comes
  // first in the expected order.
  EXPECT_EQ(static_cast<const ErrorValue&>(**un).FieldNames(),
            (std::vector<std::string>{"challenge", "data", "error_type", "messages"}));
}

TEST(StandardErrors, DataAcceptsAnyStructure) {
  Error e;
  // The structure's name belongs to no declared type, and the value must still come through with
  // that name intact.
  e.Data = NewStructValue("any.name", {{"k", NewIntegerValue(1)}});
  auto v = e.GetDataValue__();
  ASSERT_TRUE(v);
  const auto* d = static_cast<const OptionalValue*>(static_cast<const ErrorValue&>(**v).FindField("data"));
  ASSERT_TRUE(d->IsSet());
  EXPECT_EQ(static_cast<const StructValue&>(*d->Value()).Name(), "any.name");
  auto absent = Error().GetDataValue__();
  EXPECT_FALSE(static_cast<const OptionalValue*>(static_cast<const ErrorValue&>(**absent).FindField("data"))->IsSet());
}

TEST(StandardErrors, UndeclaredValueConvertsThroughTheStandardTable) {
  ResourceBusy busy;
  busy.Messages.push_back({.Id = "m", .DefaultMessage = "busy", .Args = {"a"}, .Params = std::nullopt, .Localized = std::nullopt});
  busy.ErrorType = ErrorTypeEnum("RESOURCE_BUSY");
  auto v = busy.GetDataValue__();
  ASSERT_TRUE(v);
  // GetDataValue__ returns a general data value, while the lookup takes an error value, hence the
  // cast.
  auto back = StandardErrorFromValue(static_pointer_cast<ErrorValue>(*v));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Text(), "com.tarvik.quarn.std.errors.resource_busy");
  // The record type is asked for explicitly, and a different one would give nullptr from the
  // dynamic_cast, so the pointer is checked before its fields are read.
  const ResourceBusy* rec = AsStandardError<ResourceBusy>(*back);
  ASSERT_NE(rec, nullptr);
  ASSERT_EQ(rec->Messages.size(), 1u);
  EXPECT_EQ(rec->Messages[0].DefaultMessage, "busy");
  EXPECT_EQ(rec->ErrorType->Text(), "RESOURCE_BUSY");
  EXPECT_EQ(bindings::GetQUARNError(&*back)->Name(), "com.tarvik.quarn.std.errors.resource_busy");
  // Two separate refusals: this name has no entry in the converter table, while the next one has
  // an entry but carries a string where the message list belongs, so its conversion fails.
  EXPECT_FALSE(StandardErrorFromValue(NewErrorValue("com.example.other")));
  EXPECT_FALSE(StandardErrorFromValue(NewErrorValue("com.tarvik.quarn.std.errors.not_found",
                                                    {{"messages", NewStringValue("wrong")}})));
}

TEST(StandardErrors, AbsentMessagesRefused) {
  // A record always has a message list; a value without one does not convert.
  auto v = NewErrorValue("com.tarvik.quarn.std.errors.timed_out",
                         {{"data", NewOptionalValue()}, {"error_type", NewOptionalValue()}});
  // The other two fields are present as unset optionals, which leaves the missing messages field
  // as the cause of the refusal.
  EXPECT_FALSE(StandardErrorFromValue(v));
}

}  // namespace
}  // namespace quarn::standard::errors
