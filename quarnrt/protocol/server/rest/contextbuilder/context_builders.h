// The REST context builders: the application context from the request's
// "X-Request-ID", "accept-language", "quarn-ctx-format-locale" and
// "quarn-ctx-timezone" headers; the security context from "Authorization"
// (user and password) or "tarvik-api-session-id" (session).
//
//   rest::AppCtxBuilders app{std::make_shared<DefaultApplicationContextBuilderImpl>()};
//   rest::SecCtxBuilders sec{std::make_shared<UserPasswordSecurityContextBuilderImpl>("Basic"),
//                            std::make_shared<SessionSecurityContextBuilderImpl>()};
#pragma once

#include <string>
#include <utility>

#include "quarnrt/protocol/server/rest/request_handler.h"

namespace quarn::protocol::rest::contextbuilder {

class DefaultApplicationContextBuilderImpl final : public ApplicationContextBuilder {
 public:
  zelc::Result<std::shared_ptr<core::ApplicationContext>> BuildApplicationContext(const Request& r) const override;
  bool CanHandle(const Request&) const override { return true; }
};

class SessionSecurityContextBuilderImpl final : public SecurityContextBuilder {
 public:
  zelc::Result<std::shared_ptr<core::SecurityContext>> BuildSecurityContext(const Request& r) const override;
  bool CanHandle(const Request& r) const override;
};

class UserPasswordSecurityContextBuilderImpl final : public SecurityContextBuilder {
 public:
  explicit UserPasswordSecurityContextBuilderImpl(std::string authType = "Basic") : AuthType(std::move(authType)) {}
  zelc::Result<std::shared_ptr<core::SecurityContext>> BuildSecurityContext(const Request& r) const override;
  bool CanHandle(const Request& r) const override;
  std::string AuthType;
};

// Split at the first ":"; without one the password is empty.
std::pair<std::string, std::string> decodeUserPass(const std::string& text);

// [the default builder] and [user-and-password "Basic", session]: the
// builders the service gives every interface.
AppCtxBuilders DefaultAppCtxBuilders();
SecCtxBuilders DefaultSecCtxBuilders();

}  // namespace quarn::protocol::rest::contextbuilder
