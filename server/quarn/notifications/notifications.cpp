/*
 * Describes the two notification records to the binding runtime and converts them to and from data
 * values. The type of the list record refers to that of the single one, and the converter follows
 * these descriptions in both directions. Field names given here are the wire names, so changing
 * one changes the served API.
 */
#include "server/quarn/notifications/notifications.h"

#include "quarnrt/bindings/record.h"
#include "quarnrt/bindings/type_converter.h"

namespace zelc::quarnapi::notifications {

using namespace quarn::bindings;
using quarn::data::DataValuePtr;
using quarn::l10n::MessagesOr;

BindingTypePtr Notification::Type__() {
  // Built on the first call and shared by later ones; initialisation of a local static is
  // thread-safe.
  static const BindingTypePtr t =
      RecordBuilder<Notification>(std::string(kNotificationName))
          .Field("id", QUARN_MEMBER(Notification, Id), NewStringType())
          .Field("time", QUARN_MEMBER(Notification, Time), NewOptionalType(NewDateTimeType()))
          .Field("message", QUARN_MEMBER(Notification, Message), NewReferenceType<LocalizableMessage>())
          .Field("resolution", QUARN_MEMBER(Notification, Resolution),
                 NewOptionalType(NewReferenceType<LocalizableMessage>()))
          .Struct();
  return t;
}

// Each list is an optional around a list, which is what lets an unset list and an empty one
// survive conversion as different values.
BindingTypePtr Notifications::Type__() {
  static const BindingTypePtr t =
      RecordBuilder<Notifications>(std::string(kNotificationsName))
          .Field("info", QUARN_MEMBER(Notifications, Info),
                 NewOptionalType(NewListType(NewReferenceType<Notification>())))
          .Field("warnings", QUARN_MEMBER(Notifications, Warnings),
                 NewOptionalType(NewListType(NewReferenceType<Notification>())))
          .Field("errors", QUARN_MEMBER(Notifications, Errors),
                 NewOptionalType(NewListType(NewReferenceType<Notification>())))
          .Struct();
  return t;
}

// Defined here, not in the header: every file that included it checked the
// defaulted comparisons again.
bool operator==(const Notification&, const Notification&) = default;
bool operator==(const Notifications&, const Notifications&) = default;

namespace {
template <class R>
MessagesOr<DataValuePtr> Convert(const R& r, std::string_view name) {
  // The record type selects its own description; name serves only to label the log entry. The
  // error is logged and still returned to the caller.
  auto out = TypeConverter().ToQuarn(r, R::Type__());
  if (!out) converter_detail::LogGetDataValueFailure(name, out.error());
  return out;
}
}  // namespace

MessagesOr<DataValuePtr> GetDataValue__(const Notification& n) { return Convert(n, "Notification"); }
MessagesOr<DataValuePtr> GetDataValue__(const Notifications& n) { return Convert(n, "Notifications"); }

// Unlike the other direction, a failure here is not logged, only returned.
MessagesOr<Notifications> NotificationsFromDataValue(const DataValuePtr& value) {
  return TypeConverter().ToNative<Notifications>(value, Notifications::Type__());
}

}  // namespace zelc::quarnapi::notifications
