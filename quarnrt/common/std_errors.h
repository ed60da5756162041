// The 25 standard error records of the framework.
//
// Every error an API operation reports, and every error received from
// another Quarn API, is one of these. They share one shape (messages,
// optional data, optional error type; Unauthenticated adds a challenge),
// each with its own wire name and binding type. The standard library builds
// on them; this is their one definition.
//
//   quarn::common::NotFound nf;
//   nf.ErrorType = quarn::common::ErrorTypeEnum("NOT_FOUND");
//   zelc::Error e = nf.ToError();                           // text: the wire name
//   quarn::data::ErrorValuePtr v = quarn::bindings::GetQUARNError(&e);
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "quarnrt/bindings/binding_type.h"
#include "quarnrt/bindings/localizable_message.h"
#include "quarnrt/bindings/type_converter.h"
#include "quarnrt/data/data_value.h"

namespace quarn::common {

inline constexpr std::string_view kErrorTypeEnumName = "com.tarvik.quarn.std.errors.error.type";

// "NOT_FOUND", "INVALID_ARGUMENT", ...
struct ErrorTypeEnum : bindings::Enum {
  using Enum::Enum;
};

// The fields every standard error has.
struct StandardErrorFields {
  std::vector<bindings::LocalizableMessage> Messages;
  data::StructValuePtr Data;  // optional: null is absent
  std::optional<ErrorTypeEnum> ErrorType;
};

// One standard error kind. Self names its wire name (kWireName) and
// defines Type__ with StandardErrorType<Self>().
template <class Self>
struct StandardError : StandardErrorFields, bindings::StructureOf<Self> {
  // The error text is the wire name, whatever the messages say.
  std::string Error() const { return std::string(Self::kWireName); }
  // The record as a service error that GetQUARNError turns back into it.
  zelc::Error ToError() const {
    return zelc::Error(Error()).WithPayload(
        bindings::StructurePayload{std::make_shared<const Self>(static_cast<const Self&>(*this))});
  }
};


#define QUARN_STANDARD_ERROR(Type, suffix)                                                 \
  struct Type : StandardError<Type> {                                                      \
    static constexpr std::string_view kWireName = "com.tarvik.quarn.std.errors." suffix; \
    static bindings::BindingTypePtr Type__();                                              \
  };                                                                                       \
  inline bindings::BindingTypePtr Type##BindingType() { return Type::Type__(); }

QUARN_STANDARD_ERROR(AlreadyExists, "already_exists")
QUARN_STANDARD_ERROR(AlreadyInDesiredState, "already_in_desired_state")
QUARN_STANDARD_ERROR(Canceled, "canceled")
QUARN_STANDARD_ERROR(ConcurrentChange, "concurrent_change")
QUARN_STANDARD_ERROR(Error, "error")
QUARN_STANDARD_ERROR(FeatureInUse, "feature_in_use")
QUARN_STANDARD_ERROR(InternalServerError, "internal_server_error")
QUARN_STANDARD_ERROR(InvalidArgument, "invalid_argument")
QUARN_STANDARD_ERROR(InvalidElementConfiguration, "invalid_element_configuration")
QUARN_STANDARD_ERROR(InvalidElementType, "invalid_element_type")
QUARN_STANDARD_ERROR(InvalidRequest, "invalid_request")
QUARN_STANDARD_ERROR(NotAllowedInCurrentState, "not_allowed_in_current_state")
QUARN_STANDARD_ERROR(NotFound, "not_found")
QUARN_STANDARD_ERROR(OperationNotFound, "operation_not_found")
QUARN_STANDARD_ERROR(ResourceBusy, "resource_busy")
QUARN_STANDARD_ERROR(ResourceInUse, "resource_in_use")
QUARN_STANDARD_ERROR(ResourceInaccessible, "resource_inaccessible")
QUARN_STANDARD_ERROR(ServiceUnavailable, "service_unavailable")
QUARN_STANDARD_ERROR(TimedOut, "timed_out")
QUARN_STANDARD_ERROR(UnableToAllocateResource, "unable_to_allocate_resource")
QUARN_STANDARD_ERROR(Unauthorized, "unauthorized")
QUARN_STANDARD_ERROR(UnexpectedInput, "unexpected_input")
QUARN_STANDARD_ERROR(Unsupported, "unsupported")
QUARN_STANDARD_ERROR(UnverifiedPeer, "unverified_peer")
#undef QUARN_STANDARD_ERROR

struct Unauthenticated : StandardError<Unauthenticated> {
  static constexpr std::string_view kWireName = "com.tarvik.quarn.std.errors.unauthenticated";
  std::optional<std::string> Challenge;
  static bindings::BindingTypePtr Type__();
};
inline bindings::BindingTypePtr UnauthenticatedBindingType() { return Unauthenticated::Type__(); }

// Wire name to binding type of the 25 records, built once.
const std::map<std::string, bindings::BindingTypePtr, std::less<>>& StandardErrorBindings();

}  // namespace quarn::common
