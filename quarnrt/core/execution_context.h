// The execution context every API call carries through the provider chain:
// the caller's credentials (security context), the wire data of the call
// (application context: "opId", "accept-language", ...), hooks for the HTTP
// exchange of outgoing calls, and the standard cancellable context.
//
//   auto ec = quarn::core::NewExecutionContext(nullptr, nullptr);
//   ec->GetApplicationContext()->SetProperty("opId", "abc");
//   ec->GetSecurityContext()->Property("schemeId");
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace quarn::l10n {
class LocalizableMessageFactory;
class MessageFormatter;
}  // namespace quarn::l10n
namespace quarn::bindings {
class BindingType;
}

namespace quarn::core {

// Authentication scheme identifiers.
inline constexpr const char* kNoAuthenticationSchemeID = "com.tarvik.quarn.std.security.no_authentication";
inline constexpr const char* kSessionSchemeID = "com.tarvik.quarn.std.security.session_id";
inline constexpr const char* kUserPasswordSchemeID = "com.tarvik.quarn.std.security.user_pass";
inline constexpr const char* kSAMLHokSchemeID = "com.tarvik.quarn.std.security.saml_hok_token";
inline constexpr const char* kSAMLBearerSchemeID = "com.tarvik.quarn.std.security.saml_bearer_token";
inline constexpr const char* kOAuthSchemeID = "com.tarvik.quarn.std.security.oauth";

// Well-known property keys.
inline constexpr const char* kSchemeID = "schemeId";
inline constexpr const char* kSessionID = "sessionId";
inline constexpr const char* kUserKey = "userName";
inline constexpr const char* kPasswordKey = "password";
inline constexpr const char* kSAMLTokenKey = "samlToken";
inline constexpr const char* kPrivateKey = "privateKey";
inline constexpr const char* kSignatureAlgorithmKey = "signatureAlgorithm";
inline constexpr const char* kAccessTokenKey = "accessToken";
inline constexpr const char* kTimestampKey = "timestamp";
inline constexpr const char* kSignatureKey = "signature";
inline constexpr const char* kRequestAuthenticatedKey = "requestAuthenticated";
inline constexpr const char* kAuthnIdentityKey = "authnIdentity";

// Property values are of any kind. Values that travel as JSON are
// std::string, bool, int64_t, double, PropertyMap and PropertyList; other
// kinds (identities, parsed keys) stay in the process.
using PropertyMap = std::map<std::string, std::any>;
using PropertyList = std::vector<std::any>;

// JSON text of a property map; kinds that do not travel are left out.
std::string PropertiesToJSON(const PropertyMap& props);
// Decodes a JSON object into a property map.
zelc::Result<PropertyMap> PropertiesFromJSON(const std::string& json);

class SecurityContext {
 public:
  virtual ~SecurityContext() = default;
  virtual PropertyMap& GetAllProperties() = 0;
  // nullptr when absent.
  virtual const std::any* Property(const std::string& key) const = 0;
  virtual void SetProperty(const std::string& key, std::any value) = 0;
  // The JSON form. A private key is never written.
  virtual std::string MarshalJSON() const = 0;
  // A text property, or empty.
  std::string StringProperty(const std::string& key) const;
};

class SecurityContextImpl : public SecurityContext {
 public:
  explicit SecurityContextImpl(PropertyMap props = {}) : props_(std::move(props)) {}
  PropertyMap& GetAllProperties() override { return props_; }
  const std::any* Property(const std::string& key) const override;
  void SetProperty(const std::string& key, std::any value) override { props_[key] = std::move(value); }
  std::string MarshalJSON() const override;

 protected:
  PropertyMap props_;
};

class SessionSecurityContext : public SecurityContextImpl {};
class UserPasswordSecurityContext : public SecurityContextImpl {};
// Holder-of-key: while the scheme is holder-of-key only "schemeId" is
// written; otherwise every property but the private key.
class SAMLSecurityContext : public SecurityContextImpl {
 public:
  std::string MarshalJSON() const override;
};

std::shared_ptr<SecurityContextImpl> NewSecurityContextImpl(PropertyMap props);
std::shared_ptr<SessionSecurityContext> NewSessionSecurityContext(const std::string& sessionID);
std::shared_ptr<UserPasswordSecurityContext> NewUserPasswordSecurityContext(const std::string& user,
                                                                            const std::string& password);
std::shared_ptr<SAMLSecurityContext> NewSAMLSecurityContext(const std::string& token, std::any privateKey);

// Wire data: text keys to optional texts (a value may be present but null).
class ApplicationContext {
 public:
  using Map = std::map<std::string, std::optional<std::string>>;
  explicit ApplicationContext(Map m = {}) : wireData_(std::move(m)) {}
  std::optional<std::string> GetProperty(const std::string& key) const;
  bool HasProperty(const std::string& key) const { return wireData_.count(key) > 0; }
  void SetProperty(const std::string& key, std::optional<std::string> value) { wireData_[key] = std::move(value); }
  const Map& GetAllProperties() const { return wireData_; }
  Map& GetAllProperties() { return wireData_; }
  std::shared_ptr<ApplicationContext> Copy() const { return std::make_shared<ApplicationContext>(wireData_); }
  std::string MarshalJSON() const;

 private:
  Map wireData_;
};

std::shared_ptr<ApplicationContext> NewApplicationContext(ApplicationContext::Map m);
// One entry, "opId" = NewUUID().
std::shared_ptr<ApplicationContext> NewDefaultApplicationContext();
// Sets "opId" to NewUUID() when absent.
void InsertOperationId(ApplicationContext& ac);

// The outgoing HTTP exchange as the hooks see it.
struct OutgoingRequest {
  std::string method;
  std::string url;
  std::multimap<std::string, std::string> headers;
  std::string body;
};
struct IncomingResponse {
  int status = 0;
  std::multimap<std::string, std::string> headers;
  std::string body;
};
using RequestProcessor = std::function<zelc::Status(OutgoingRequest&)>;
using ResponseAcceptor = std::function<void(const IncomingResponse&)>;

class RuntimeData {
 public:
  RuntimeData(std::vector<RequestProcessor> p = {}, std::vector<ResponseAcceptor> a = {})
      : requestProcessors_(std::move(p)), responseAcceptors_(std::move(a)) {}
  const std::vector<RequestProcessor>& GetRequestProcessors() const { return requestProcessors_; }
  const std::vector<ResponseAcceptor>& GetResponseAcceptors() const { return responseAcceptors_; }
  std::vector<RequestProcessor>& GetRequestProcessors() { return requestProcessors_; }

 private:
  std::vector<RequestProcessor> requestProcessors_;
  std::vector<ResponseAcceptor> responseAcceptors_;
};
std::shared_ptr<RuntimeData> NewRuntimeData(std::vector<RequestProcessor> p, std::vector<ResponseAcceptor> a);

struct TaskInvocationContext {
  std::string ServiceId;
  std::string OperationId;
  std::shared_ptr<const bindings::BindingType> OutputBindingType;
};

zelc::Context WithTaskInvocationContext(const zelc::Context& ctx, TaskInvocationContext tic);
// "context with key task invocation context not found" when absent.
zelc::Result<TaskInvocationContext> GetTaskInvocationContext(const zelc::Context& ctx);

class ExecutionContext {
 public:
  ExecutionContext(std::shared_ptr<ApplicationContext> ac, std::shared_ptr<quarn::core::SecurityContext> sc);

  // Get-prefixed: the plain names are the types'.
  const std::shared_ptr<quarn::core::ApplicationContext>& GetApplicationContext() const { return applicationContext_; }
  const std::shared_ptr<quarn::core::SecurityContext>& GetSecurityContext() const { return securityContext_; }
  void SetSecurityContext(std::shared_ptr<quarn::core::SecurityContext> sc) { securityContext_ = std::move(sc); }
  const std::shared_ptr<quarn::core::RuntimeData>& GetRuntimeData() const { return runtimeData_; }
  const zelc::Context& GetContext() const { return ctx_; }
  // In place.
  void WithContext(zelc::Context ctx) { ctx_ = std::move(ctx); }
  void SetConnectionMetadata(const std::string& key, std::any value);
  // "cannot fetch metadata, it has not been set" when absent. The value is
  // shared with the context, not copied; std::expected<std::any, ...> itself
  // does not compile with clang and libstdc++ 12.
  zelc::Result<std::shared_ptr<const std::any>> ConnectionMetadata(const std::string& key) const;

  // The formatter for the caller's "accept-language", "format-locale" and
  // "timezone"; the default formatter when none can be made.
  l10n::MessageFormatter GetMessageFormatter(const l10n::LocalizableMessageFactory& f) const;

  // {"securityCtx": ..., "appCtx": ...}; "securityCtx" absent without one.
  // Fails with "Error occurred trying to marshal execution context: ..."
  // when a part cannot be encoded (text that is not UTF-8, a security
  // context whose own form is not JSON, properties nested too deep).
  zelc::Result<std::string> MarshalJSON() const;
  // The same form as a generic map, as the JSON-RPC client sends it in
  // "ctx"; a decoding failure is "Error occurred trying to unmarshal
  // execution context: ...".
  zelc::Result<PropertyMap> JSON() const;

 private:
  std::shared_ptr<quarn::core::SecurityContext> securityContext_;
  std::shared_ptr<quarn::core::ApplicationContext> applicationContext_;
  std::shared_ptr<quarn::core::RuntimeData> runtimeData_;
  zelc::Context ctx_;
};

using ExecutionContextPtr = std::shared_ptr<ExecutionContext>;
ExecutionContextPtr NewExecutionContext(std::shared_ptr<ApplicationContext> ac,
                                        std::shared_ptr<quarn::core::SecurityContext> sc);

// A context that can end with an error of its own.
class ErrorContext {
 public:
  explicit ErrorContext(const zelc::Context& parent);
  const zelc::Context& GetContext() const { return ctx_; }
  // The stored error, else the wrapped context's.
  std::optional<zelc::Error> Err() const;
  // Stores err (replacing an earlier one), then cancels.
  void Cancel(std::optional<zelc::Error> err);

 private:
  zelc::Context ctx_;
  zelc::CancelFunc cancel_;
  std::optional<zelc::Error> err_;
};

// A random version 4 UUID, canonical lower-case text.
std::string NewUUID();
// True when a media type of the header values equals one of wanted.
bool MediaTypeContains(const std::vector<std::string>& headerValues, const std::vector<std::string>& wanted);
std::string GetErrorsString(const std::vector<zelc::Error>& errs);

}  // namespace quarn::core
