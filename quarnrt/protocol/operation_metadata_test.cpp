/*
 * Fills an OperationRestMetadata by hand and checks that the list accessors return map keys and
 * the plain accessors the stored values, also after a copy into an OperationMetadata.
 */
#include "quarnrt/protocol/operation_metadata.h"

#include <gtest/gtest.h>

namespace quarn::protocol {
namespace {

TEST(OperationRestMetadata, AccessorsListMapKeys) {
  OperationRestMetadata r;
  r.httpMethod = "POST";
  r.urlTemplate = "/pqy/tasks/{task}";
  r.dispatchParam = "action=cancel";
  r.pathParamsNameMap = {{"task", "task"}};
  // Given out of order on purpose of the check below: the map sorts them, so "filter.status" comes
  // before "spec.return_all".
  r.queryParamsNameMap = {{"spec.return_all", "return_all"}, {"filter.status", "status"}};
  r.headerParamsNameMap = {{"session", "tarvik-api-session-id"}};
  r.dispatchHeaderParams = {{"X-B", "1"}, {"X-A", "2"}};
  r.bodyFieldsMap = {{"b", "b"}};
  r.successCode = 204;
  EXPECT_EQ(r.PathVariableFieldNames(), std::vector<std::string>{"task"});
  EXPECT_EQ(r.QueryParamFieldNames(), (std::vector<std::string>{"filter.status", "spec.return_all"}));
  EXPECT_EQ(r.HeaderFieldNames(), std::vector<std::string>{"session"});
  EXPECT_EQ(r.DispatchHeaderNames(), (std::vector<std::string>{"X-A", "X-B"}));
  EXPECT_EQ(r.BodyFieldsNames(), std::vector<std::string>{"b"});
  EXPECT_EQ(r.SuccessCode(), 204);
  EXPECT_EQ(r.HttpMethod(), "POST");
  EXPECT_EQ(r.DispatchParam(), "action=cancel");
  // Nothing set bodyParamActualName, and an empty string means that the operation has no
  // whole-body field.
  EXPECT_TRUE(r.BodyParamActualName().empty());

  OperationMetadata m;
  m.outputType = bindings::NewStringType();
  m.restMetadata = r;
  EXPECT_EQ(m.OutputType(), m.outputType);
  EXPECT_EQ(m.restMetadata.UrlTemplate(), "/pqy/tasks/{task}");
}

}  // namespace
}  // namespace quarn::protocol
