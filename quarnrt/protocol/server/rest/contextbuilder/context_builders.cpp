#include "quarnrt/protocol/server/rest/contextbuilder/context_builders.h"

#include "quarnrt/data/serializers/json_writer.h"
#include "quarnrt/protocol/server/rest/utils.h"

namespace quarn::protocol::rest::contextbuilder {

zelc::Result<std::shared_ptr<core::ApplicationContext>> DefaultApplicationContextBuilderImpl::BuildApplicationContext(
    const Request& r) const {
  static const std::map<std::string, std::string> table = canonicalKeyMap({
      {"X-Request-ID", "opId"},
      {"accept-language", "accept-language"},
      {"quarn-ctx-format-locale", "format-locale"},
      {"quarn-ctx-timezone", "timezone"},
  });
  core::ApplicationContext::Map found;
  for (const auto& [header, key] : table) {
    auto values = r.header.Values(header);
    if (values.empty()) continue;
    std::string joined;
    for (size_t i = 0; i < values.size(); ++i) joined += (i ? "," : "") + values[i];
    found[key] = joined;
  }
  if (found.empty()) return core::NewDefaultApplicationContext();
  return core::NewApplicationContext(std::move(found));
}

bool SessionSecurityContextBuilderImpl::CanHandle(const Request& r) const {
  return r.header.Has("tarvik-api-session-id");
}

zelc::Result<std::shared_ptr<core::SecurityContext>> SessionSecurityContextBuilderImpl::BuildSecurityContext(
    const Request& r) const {
  return std::shared_ptr<core::SecurityContext>(core::NewSessionSecurityContext(r.header.Get("tarvik-api-session-id")));
}

bool UserPasswordSecurityContextBuilderImpl::CanHandle(const Request& r) const {
  return r.header.Has("Authorization") && r.header.Get("Authorization").starts_with(AuthType);
}

std::pair<std::string, std::string> decodeUserPass(const std::string& text) {
  size_t colon = text.find(':');
  if (colon == std::string::npos) return {text, ""};
  return {text.substr(0, colon), text.substr(colon + 1)};
}

zelc::Result<std::shared_ptr<core::SecurityContext>> UserPasswordSecurityContextBuilderImpl::BuildSecurityContext(
    const Request& r) const {
  std::string v = r.header.Get("Authorization");
  if (v.starts_with(AuthType)) v.erase(0, AuthType.size());
  size_t b = v.find_first_not_of(" \t\r\n");
  size_t e = v.find_last_not_of(" \t\r\n");
  v = b == std::string::npos ? std::string() : v.substr(b, e - b + 1);
  auto bytes = data::serializers::Base64Decode(v);
  if (!bytes) return zelc::Fail(bytes.error());
  auto [user, password] = decodeUserPass(std::string(bytes->begin(), bytes->end()));
  return std::shared_ptr<core::SecurityContext>(core::NewUserPasswordSecurityContext(user, password));
}

AppCtxBuilders DefaultAppCtxBuilders() { return {std::make_shared<DefaultApplicationContextBuilderImpl>()}; }
SecCtxBuilders DefaultSecCtxBuilders() {
  return {std::make_shared<UserPasswordSecurityContextBuilderImpl>("Basic"),
          std::make_shared<SessionSecurityContextBuilderImpl>()};
}

}  // namespace quarn::protocol::rest::contextbuilder
