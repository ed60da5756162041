// Reads a REST call's input: path variables, headers and the query
// (converted by the parameter's binding type), then the body (JSON or
// URL-encoded form). Dotted names are placed into nested structures.
//
//   auto errs = ParsePathParams(r, vars, input, rest);
//   if (errs.empty()) errs = ParseQueryParams(r, input, rest);
#pragma once

#include <string>
#include <vector>

#include "quarnrt/data/data_value.h"
#include "quarnrt/l10n/error.h"
#include "quarnrt/protocol/operation_metadata.h"
#include "quarnrt/protocol/server/rest/router.h"

namespace quarn::protocol::rest {

l10n::Messages ParsePathParams(const Request& r, const Vars& vars, data::StructValue& input,
                               const OperationRestMetadata& rest);
l10n::Messages ParseHeaderParams(const Request& r, data::StructValue& input, const OperationRestMetadata& rest);
l10n::Messages ParseQueryParams(const Request& r, data::StructValue& input, const OperationRestMetadata& rest);
// Body failures may also be plain errors (a blob that is not Base64).
std::vector<zelc::Error> ParseBodyParams(const Request& r, const std::string& name, data::StructValue& input,
                                         const OperationRestMetadata& rest);
std::vector<zelc::Error> ParseBodyFieldParams(const Request& r, data::StructValue& input,
                                              const OperationRestMetadata& rest);

void ConvertToDataValueIfNested(data::StructValue& st, const std::vector<std::string>& names,
                                const data::DataValuePtr& value, const bindings::BindingTypePtr& binding);

}  // namespace quarn::protocol::rest
