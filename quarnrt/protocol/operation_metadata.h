// The per-operation description that served skeletons and client bindings
// fill when they are built and the wire protocols only read.
//
//   quarn::protocol::OperationRestMetadata rest;
//   rest.httpMethod = "GET";
//   rest.urlTemplate = "/pqy/tasks/{task}";
//   rest.pathParamsNameMap = {{"task", "task"}};
//   rest.PathVariableFieldNames();                 // {"task"}
#pragma once

#include <map>
#include <string>
#include <vector>

#include "quarnrt/bindings/binding_type.h"
#include "quarnrt/core/method.h"

namespace quarn::protocol {

// A field path is a field name, or names joined by "." into nested structures.
struct OperationRestMetadata {
  std::map<std::string, bindings::BindingTypePtr> fields;        // top-level input field -> type
  std::map<std::string, std::string> fieldNameMap;                // wire name -> native name
  std::map<std::string, bindings::BindingTypePtr> paramsTypeMap;  // parameter -> type
  std::map<std::string, std::string> pathParamsNameMap;           // URL slot <-> field (same names here)
  std::map<std::string, std::string> queryParamsNameMap;          // field path -> query key
  std::map<std::string, std::string> headerParamsNameMap;         // field path -> header name
  std::map<std::string, std::string> dispatchHeaderParams;        // fixed header name -> value
  std::map<std::string, std::string> bodyFieldsMap;               // body key -> input field
  std::string dispatchParam;        // fixed query text, "action=change"
  std::string bodyParamActualName;  // field path of the whole body; empty: none
  std::string httpMethod;
  std::string urlTemplate;        // relative to the interface's base, "/pqy/tasks/{task}"
  std::string operationConsumes;  // body media type; empty: none
  int successCode = 0;
  std::string responseBodyName;  // non-empty: the body is this output field
  std::map<std::string, int> errorCodeMap;                                 // standard error name -> status
  std::map<std::string, std::string> resultHeadersNameMap;                 // output field -> header
  std::map<std::string, std::map<std::string, std::string>> errorHeadersNameMap;  // error -> field -> header

  // The keys of the matching maps, in byte order.
  std::vector<std::string> BodyFieldsNames() const;
  const std::string& BodyParamActualName() const { return bodyParamActualName; }
  std::vector<std::string> DispatchHeaderNames() const;
  const std::string& DispatchParam() const { return dispatchParam; }
  std::vector<std::string> HeaderFieldNames() const;
  const std::string& HttpMethod() const { return httpMethod; }
  const std::string& OperationConsumes() const { return operationConsumes; }
  std::vector<std::string> PathVariableFieldNames() const;
  std::vector<std::string> QueryParamFieldNames() const;
  const std::string& ResponseBodyName() const { return responseBodyName; }
  int SuccessCode() const { return successCode; }
  const std::string& UrlTemplate() const { return urlTemplate; }
};

struct OperationMetadata {
  core::MethodDefinition methodDefinition;
  bindings::BindingTypePtr inputType;  // a structure binding type
  bindings::BindingTypePtr outputType;
  std::map<std::string, bindings::BindingTypePtr> errorBindingMap;  // standard error name -> type
  OperationRestMetadata restMetadata;

  const bindings::BindingTypePtr& OutputType() const { return outputType; }
};

}  // namespace quarn::protocol
