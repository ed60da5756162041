// The service's failures at the API: standard errors to and from the
// framework's error values, and standard errors read back from the JSON form
// in which the service stores them (an upgrade's failure, a peer's answer).
//
//   Error e = locerrors::NewQuarnErrorFromJSON(R"({"error_type":"NOT_FOUND","Messages":[...]})");
//   auto ev = locerrors::ConvertQuarnErrorToErrorValue(e);   // ev->Name(): "...errors.not_found"
//   Error back = locerrors::ConvertErrorValueToQuarnError(ctx, ev);
//
// A standard error is a zelc::Error carrying one of the 25 records of
// quarnrt/common (made with ToError); it is found through wrapping.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "quarnlib/quarn/std/std_types.h"
#include "quarnrt/data/data_value.h"

namespace zelc::locerrors {

using quarn::standard::LocalizableMessage;
using MessageTransformation = std::function<std::vector<LocalizableMessage>(std::vector<LocalizableMessage>)>;

// Never fails: input that cannot be read gives the generic internal error (a
// standard Error with the general error message and resolution).
// REQUIRES: localization is initialised.
Error NewQuarnErrorFromJSON(std::string_view bytes);

// The error value of a standard error, its messages passed once through
// transform; any other error, and no error, gives an internal_server_error
// value whose error type reads "ERROR" and whose messages are the transformed
// general pair. nullptr when the converter rejects the record.
quarn::data::ErrorValuePtr ConvertQuarnErrorToErrorValueWithMessageTransformation(
    const std::optional<Error>& err, const MessageTransformation& transform);
quarn::data::ErrorValuePtr ConvertQuarnErrorToErrorValue(const std::optional<Error>& err);

// Any framework error value read as a standard Error; when it does not
// convert, a plain error joining the converter's messages.
Error ConvertErrorValueToQuarnError(const Context& ctx, const quarn::data::ErrorValuePtr& value);

}  // namespace zelc::locerrors
