// Turns a method result into the REST response: headers from result fields,
// the status by the operation's tables, and the clean JSON body.
//
//   auto errs = SetResponseHeader(result, rest.resultHeadersNameMap, rest.errorHeadersNameMap, w.GetHeader());
//   auto [code, reason, serrs] = CreateResponseStatus(result, rest);
//   auto [body, berrs] = CreateResponseBody(result, rest);
#pragma once

#include <map>
#include <string>
#include <tuple>
#include <utility>

#include "quarnrt/core/method.h"
#include "quarnrt/l10n/error.h"
#include "quarnrt/protocol/operation_metadata.h"
#include "http/http.h"

namespace quarn::protocol::rest {

// The outcome of a call as the writer reads it.
struct ResultView {
  data::DataValuePtr output;
  data::ErrorValuePtr error;
  bool IsSuccess() const { return error == nullptr; }
};

l10n::Messages SetResponseHeader(const ResultView& result, const std::map<std::string, std::string>& resultHeaders,
                                 const std::map<std::string, std::map<std::string, std::string>>& errorHeaders,
                                 zelc::http::Header& header);
std::tuple<int, std::string, l10n::Messages> CreateResponseStatus(const ResultView& result,
                                                                  const OperationRestMetadata& rest);
std::pair<std::string, l10n::Messages> CreateResponseBody(const ResultView& result, const OperationRestMetadata& rest);

}  // namespace quarn::protocol::rest
