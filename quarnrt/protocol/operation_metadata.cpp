/*
 * Lists the keys of the REST name maps as new vectors through one shared template, relying on
 * std::map iteration for their order.
 */
#include "quarnrt/protocol/operation_metadata.h"

namespace quarn::protocol {

namespace {
template <class M>
std::vector<std::string> Keys(const M& m) {
  std::vector<std::string> out;
  out.reserve(m.size());
  for (const auto& [k, _] : m) out.push_back(k);
  return out;
}
}  // namespace

std::vector<std::string> OperationRestMetadata::BodyFieldsNames() const { return Keys(bodyFieldsMap); }
std::vector<std::string> OperationRestMetadata::DispatchHeaderNames() const { return Keys(dispatchHeaderParams); }
// The keys are field paths: an entry {"session", "tarvik-api-session-id"} yields "session", not
// the header name.
std::vector<std::string> OperationRestMetadata::HeaderFieldNames() const { return Keys(headerParamsNameMap); }
std::vector<std::string> OperationRestMetadata::PathVariableFieldNames() const { return Keys(pathParamsNameMap); }
std::vector<std::string> OperationRestMetadata::QueryParamFieldNames() const { return Keys(queryParamsNameMap); }

}  // namespace quarn::protocol
