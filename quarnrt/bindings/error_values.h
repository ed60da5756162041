// Error values and the standard-error helpers.
//
// An operation that fails answers with an ErrorValue. These helpers turn
// framework messages into error values of one of the 25 standard errors
// (or any other error definition), and native errors into error values.
//
//   auto ev = CreateErrorValueFromMessageId(InvalidArgumentDefinition(),
//                                           "quarn.method.input.invalid", {{"methodId", id}});
//   // ev->Name() == "com.tarvik.quarn.std.errors.invalid_argument"
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "quarnrt/bindings/binding_type.h"
#include "quarnrt/data/data_definition.h"
#include "quarnrt/data/data_value.h"
#include "quarnrt/l10n/error.h"

namespace quarn::bindings {

inline constexpr std::string_view kStdErrorPrefix = "com.tarvik.quarn.std.errors.";

// One standard error: its wire name and its error type.
struct StdErrorName {
  std::string_view name;       // "com.tarvik.quarn.std.errors.not_found"
  std::string_view errorType;  // "NOT_FOUND"
};

// The 25 standard errors, in name order.
const std::vector<StdErrorName>& StdErrorNames();
// Name to error type and back; nullopt for a name or type not in the table.
std::optional<std::string> ErrorTypeOfName(std::string_view name);
std::optional<std::string> ErrorNameOfType(std::string_view errorType);

// The standard error definition of a name: "messages" (list of localizable
// messages), "data" (optional dynamic structure), "error_type" (optional
// string) and, for unauthenticated only, "challenge" (optional string).
data::ErrorDefinitionPtr CreateStdErrorDefinition(std::string name);
// The 25 definitions, built once.
const std::map<std::string, data::ErrorDefinitionPtr, std::less<>>& StdErrorDefinitions();
// nullptr for a name not in the table.
data::ErrorDefinitionPtr StdErrorDefinition(std::string_view name);
data::ErrorDefinitionPtr InternalServerErrorDefinition();
data::ErrorDefinitionPtr InvalidArgumentDefinition();
data::ErrorDefinitionPtr InvalidRequestDefinition();
data::ErrorDefinitionPtr NotFoundDefinition();
data::ErrorDefinitionPtr ServiceUnavailableDefinition();
data::ErrorDefinitionPtr TimedOutDefinition();

// A framework message as a localizable-message structure: "id",
// "default_message", "args" (the parameter values), and "localized" and
// "params" as optionals without value.
data::StructValuePtr ConvertMessageToStructValue(const l10n::Error& msg);

// Of the definition only the name is used. Errors that are not framework
// messages are logged and left out.
data::ErrorValuePtr CreateErrorValueFromMessages(const data::ErrorDefinitionPtr& def,
                                                 const std::vector<zelc::Error>& errs);
data::ErrorValuePtr CreateErrorValueFromMessages(const data::ErrorDefinitionPtr& def, const l10n::Messages& msgs);
data::ErrorValuePtr CreateErrorValueFromMessageId(const data::ErrorDefinitionPtr& def, std::string_view id,
                                                  l10n::Params params = {});
// The new messages followed by those of existing (the same value objects).
data::ErrorValuePtr CreateErrorValueFromErrorValueAndMessages(const data::ErrorDefinitionPtr& def,
                                                              const data::ErrorValuePtr& existing,
                                                              const std::vector<zelc::Error>& errs);
data::ErrorValuePtr CreateErrorValueFromErrorValueAndMessages(const data::ErrorDefinitionPtr& def,
                                                              const data::ErrorValuePtr& existing,
                                                              const l10n::Messages& msgs);

// The error value an error stands for: a native error record's own value,
// else an internal_server_error carrying the error's text. nullptr for none.
data::ErrorValuePtr GetQUARNError(const zelc::Error* err);

// One plain error: each text preceded by one blank. Made from framework
// messages, it carries them as payload (Payload<l10n::Messages>()).
zelc::Error QUARNerrorsToError(const std::vector<zelc::Error>& errs);
zelc::Error QUARNerrorsToError(const l10n::Messages& msgs);

}  // namespace quarn::bindings
