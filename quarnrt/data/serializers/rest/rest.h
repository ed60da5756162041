// REST forms of a call on the client side: the request an operation's
// input makes (path with query, headers, body) and the method result an
// answer makes, both driven by the operation's REST description.
//
//   auto req = rest::SerializeRequestsWithSecCtxSerializers(input, ec, &meta, &serializer);
//   // req->URLPath() == "/pqy/tasks/t%201?action=cancel"
//   auto result = rest::DeserializeResponse(404, headers, body, &meta);
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "quarnrt/core/execution_context.h"
#include "quarnrt/core/method.h"
#include "quarnrt/data/data_value.h"
#include "quarnrt/protocol/operation_metadata.h"

namespace quarn::data::serializers::rest {

using Headers = std::map<std::string, std::vector<std::string>>;

class Request {
 public:
  const std::string& URLPath() const { return urlPath_; }
  void SetURLPath(std::string p) { urlPath_ = std::move(p); }
  const std::string& RequestBody() const { return requestBody_; }
  void SetRequestBody(std::string b) { requestBody_ = std::move(b); }
  Headers& InputHeaders() { return inputHeaders_; }
  const Headers& InputHeaders() const { return inputHeaders_; }

 private:
  std::string urlPath_;
  Headers inputHeaders_;
  std::string requestBody_;
};

// Turns a security context into authentication headers.
class SecurityContextSerializer {
 public:
  virtual ~SecurityContextSerializer() = default;
  virtual zelc::Result<std::map<std::string, std::any>> Serialize(const core::SecurityContext* sc) const = 0;
};
using SecurityContextSerializerPtr = std::shared_ptr<const SecurityContextSerializer>;

// "Authorization: Basic ..." from "userName" and "password".
class UserPwdSecContextSerializer final : public SecurityContextSerializer {
 public:
  zelc::Result<std::map<std::string, std::any>> Serialize(const core::SecurityContext* sc) const override;
};
// "tarvik-api-session-id" from "sessionId".
class SessionSecContextSerializer final : public SecurityContextSerializer {
 public:
  zelc::Result<std::map<std::string, std::any>> Serialize(const core::SecurityContext* sc) const override;
};
// "Authorization: Bearer ..." from "accessToken".
class OauthSecContextSerializer final : public SecurityContextSerializer {
 public:
  zelc::Result<std::map<std::string, std::any>> Serialize(const core::SecurityContext* sc) const override;
};
// "Authorization: SIGN token=\"...\"" from "samlToken", gzip and Base64.
class SamlBearerSecContextSerializer final : public SecurityContextSerializer {
 public:
  zelc::Result<std::map<std::string, std::any>> Serialize(const core::SecurityContext* sc) const override;
};

SecurityContextSerializerPtr NewUserPwdSecContextSerializer();
SecurityContextSerializerPtr NewSessionSecContextSerializer();
SecurityContextSerializerPtr NewOauthSecContextSerializer();
SecurityContextSerializerPtr NewSamlBearerSecContextSerializer();

// A text property: absent when missing or empty of value; an error for no
// context or a property of another kind.
zelc::Result<std::optional<std::string>> GetSecurityCtxStrValue(const core::SecurityContext* sc,
                                                                const std::string& key);

zelc::Result<Request> SerializeInput(const StructValuePtr& input, const protocol::OperationRestMetadata* meta);
// SerializeInput, then the serializer's headers when the call has a
// security context (they replace input headers of the same name).
zelc::Result<Request> SerializeRequestsWithSecCtxSerializers(const StructValuePtr& input,
                                                             const core::ExecutionContext& ec,
                                                             const protocol::OperationRestMetadata* meta,
                                                             const SecurityContextSerializer* serializer);

// The template with its slots filled, then the dispatch text and the query
// items.
std::string GetUrlPath(const protocol::OperationRestMetadata& meta,
                       const std::map<std::string, std::vector<std::string>>& pathParams,
                       const std::map<std::string, std::vector<std::string>>& queryParams, const std::string& dispatch);

// Never fails: problems become error results; status and headers ride on
// every result.
core::MethodResultPtr DeserializeResponse(int status, const Headers& headers, const std::string& body,
                                          const protocol::OperationRestMetadata* meta);

// Escaping of path segments ("-_.~$&+:=@" kept) and of query components
// (space as %20).
std::string PathEscape(std::string_view s);
std::string QueryEscape(std::string_view s);
// Form-component escaping (space as "+").
std::string FormEscape(std::string_view s);

// The standard error name of an HTTP status (the 500 row when none), and
// whether a status counts as success.
std::string StatusCodeStandardError(int status);
bool IsSuccessStatus(int status);

}  // namespace quarn::data::serializers::rest
