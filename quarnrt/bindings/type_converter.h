// The type converter: native values to data values and back, walked by a
// binding type.
//
// Failures are lists of framework messages, innermost first: each enclosing
// structure, list, map or set adds its own context message. A failed
// conversion hands out nothing.
//
//   quarn::bindings::TypeConverter c;
//   auto dv = c.ToQuarn(point, Point::Type__());          // MessagesOr<DataValuePtr>
//   auto back = c.ToNative<Point>(*dv, Point::Type__());   // MessagesOr<Point>
#pragma once

#include <utility>

#include "quarnrt/bindings/binding_type.h"
#include "quarnrt/bindings/native.h"
#include "quarnrt/data/data_value.h"
#include "quarnrt/l10n/error.h"

namespace quarn::bindings {

// Stateless; one value serves any number of threads.
class TypeConverter {
 public:
  // value.ptr == nullptr is no value.
  MessagesOr<data::DataValuePtr> ConvertToQuarn(NativeRef value, const BindingTypePtr& type) const;
  // Writes into out; on failure what out holds is unspecified and the
  // messages are not empty.
  Messages ConvertToNative(const data::DataValuePtr& value, const BindingTypePtr& type, NativeOut out) const;
  MessagesOr<data::DataDefinitionPtr> ConvertToDataDefinition(const BindingTypePtr& type) const {
    return bindings::ConvertToDataDefinition(type);
  }

  template <class T>
  MessagesOr<data::DataValuePtr> ToQuarn(const T& value, const BindingTypePtr& type) const {
    return ConvertToQuarn(RefOf(value), type);
  }
  template <class T>
  MessagesOr<T> ToNative(const data::DataValuePtr& value, const BindingTypePtr& type) const {
    T out{};
    Messages errs = ConvertToNative(value, type, NativeOut{&NativeTypeOf<T>(), &out});
    if (!errs.empty()) return l10n::Failed(std::move(errs));
    return out;
  }
};

// The date-time text of the wire: UTC, exactly three digits of
// milliseconds ("2024-03-05T07:08:09.123Z"); sub-millisecond digits are cut.
// ZeroTime() is written "0001-01-01T00:00:00.000Z".
std::string FormatDateTime(TimePoint t);
// Any RFC 3339 date-time, in UTC cut to whole milliseconds; the error text
// says what is wrong. Year 1 at midnight UTC reads as ZeroTime(); any other
// instant outside a TimePoint's range is refused.
zelc::Result<TimePoint> ParseDateTime(std::string_view text);

// Implements Structure for a record R through its own binding type; a
// failed conversion is logged at error level.
template <class R>
class StructureOf : public Structure {
 public:
  MessagesOr<data::DataValuePtr> GetDataValue__() const override;
  BindingTypePtr GetType__() const override { return R::Type__(); }
};

namespace converter_detail {
// "Error in ConvertToQuarn for <type>._GetDataValue method - <messages>".
void LogGetDataValueFailure(std::string_view nativeName, const Messages& errs);
}

template <class R>
MessagesOr<data::DataValuePtr> StructureOf<R>::GetDataValue__() const {
  auto out = TypeConverter().ConvertToQuarn(RefOf(static_cast<const R&>(*this)), R::Type__());
  if (!out) converter_detail::LogGetDataValueFailure(NativeTypeOf<R>().name, out.error());
  return out;
}

}  // namespace quarn::bindings
