// The 25 standard errors under their standard-library names.
//
// The records are defined once, by the data model (quarnrt/common); an
// error's text is its wire name, and each converts to and from an error
// value through its own binding type.
//
//   quarn::standard::errors::NotFound nf;
//   nf.ErrorType = quarn::standard::errors::ErrorTypeEnum("NOT_FOUND");
//   return zelc::Fail(nf.ToError());          // text "com.tarvik.quarn.std.errors.not_found"
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quarnrt/bindings/type_converter.h"
#include "quarnrt/common/std_errors.h"

namespace quarn::standard::errors {

using common::ErrorTypeEnum;
using common::kErrorTypeEnumName;
using common::StandardErrorBindings;

#define QUARN_STD_ERROR_NAME(Type) \
  using common::Type;              \
  using common::Type##BindingType;
QUARN_STD_ERROR_NAME(AlreadyExists)
QUARN_STD_ERROR_NAME(AlreadyInDesiredState)
QUARN_STD_ERROR_NAME(Canceled)
QUARN_STD_ERROR_NAME(ConcurrentChange)
QUARN_STD_ERROR_NAME(Error)
QUARN_STD_ERROR_NAME(FeatureInUse)
QUARN_STD_ERROR_NAME(InternalServerError)
QUARN_STD_ERROR_NAME(InvalidArgument)
QUARN_STD_ERROR_NAME(InvalidElementConfiguration)
QUARN_STD_ERROR_NAME(InvalidElementType)
QUARN_STD_ERROR_NAME(InvalidRequest)
QUARN_STD_ERROR_NAME(NotAllowedInCurrentState)
QUARN_STD_ERROR_NAME(NotFound)
QUARN_STD_ERROR_NAME(OperationNotFound)
QUARN_STD_ERROR_NAME(ResourceBusy)
QUARN_STD_ERROR_NAME(ResourceInUse)
QUARN_STD_ERROR_NAME(ResourceInaccessible)
QUARN_STD_ERROR_NAME(ServiceUnavailable)
QUARN_STD_ERROR_NAME(TimedOut)
QUARN_STD_ERROR_NAME(UnableToAllocateResource)
QUARN_STD_ERROR_NAME(Unauthenticated)
QUARN_STD_ERROR_NAME(Unauthorized)
QUARN_STD_ERROR_NAME(UnexpectedInput)
QUARN_STD_ERROR_NAME(Unsupported)
QUARN_STD_ERROR_NAME(UnverifiedPeer)
#undef QUARN_STD_ERROR_NAME

// A received standard error value turned back into its native record, as a
// service error whose text is the wire name and whose payload is the record
// (GetQUARNError gives its value again). Nothing for a name that is no
// standard error or a value that does not convert.
std::optional<zelc::Error> StandardErrorFromValue(const data::ErrorValuePtr& value);
// The same, or why not: "quarn.bindings.typeconverter.nil.type" for a name
// that is no standard error, the converter's messages for a value that
// does not convert.
l10n::MessagesOr<zelc::Error> ConvertStandardError(const data::ErrorValuePtr& value);

// The native record inside a service error made by ToError or
// StandardErrorFromValue, or nullptr.
template <class E>
const E* AsStandardError(const zelc::Error& e) {
  const auto* p = e.Payload<bindings::StructurePayload>();
  return p ? dynamic_cast<const E*>(p->record.get()) : nullptr;
}

}  // namespace quarn::standard::errors
