#include "quarnrt/core/execution_context.h"

#include <uuid/uuid.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "quarnrt/l10n/message_factory.h"

namespace quarn::core {

namespace {

using nlohmann::json;

// Property values nest no deeper than this in a JSON form: the encoders and
// decoders below recurse.
constexpr int kMaxPropertyDepth = 512;

struct TooDeep : std::runtime_error {
  TooDeep() : std::runtime_error("properties nested deeper than 512 levels") {}
};

// Values that travel; nullopt for those that stay in the process.
std::optional<json> ToJSON(const std::any& v, int depth = 0) {
  if (depth > kMaxPropertyDepth) throw TooDeep();
  if (const auto* s = std::any_cast<std::string>(&v)) return json(*s);
  if (const auto* c = std::any_cast<const char*>(&v)) return json(std::string(*c));
  if (const auto* b = std::any_cast<bool>(&v)) return json(*b);
  if (const auto* i = std::any_cast<int64_t>(&v)) return json(*i);
  if (const auto* i = std::any_cast<int>(&v)) return json(*i);
  if (const auto* d = std::any_cast<double>(&v)) return json(*d);
  if (const auto* m = std::any_cast<PropertyMap>(&v)) {
    json o = json::object();
    for (const auto& [k, x] : *m) {
      if (auto j = ToJSON(x, depth + 1)) o[k] = std::move(*j);
    }
    return o;
  }
  if (const auto* l = std::any_cast<PropertyList>(&v)) {
    json a = json::array();
    for (const auto& x : *l) {
      if (auto j = ToJSON(x, depth + 1)) a.push_back(std::move(*j));
    }
    return a;
  }
  if (!v.has_value()) return json(nullptr);
  return std::nullopt;
}

std::any FromJSON(const json& j, int depth = 0) {
  if (depth > kMaxPropertyDepth) throw TooDeep();
  switch (j.type()) {
    case json::value_t::string: return j.get<std::string>();
    case json::value_t::boolean: return j.get<bool>();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return j.get<int64_t>();
    case json::value_t::number_float: return j.get<double>();
    case json::value_t::object: {
      PropertyMap m;
      for (auto it = j.begin(); it != j.end(); ++it) m[it.key()] = FromJSON(it.value(), depth + 1);
      return m;
    }
    case json::value_t::array: {
      PropertyList l;
      for (const auto& x : j) l.push_back(FromJSON(x, depth + 1));
      return l;
    }
    default: return std::any();
  }
}

json PropertiesObject(const PropertyMap& props, bool skipPrivateKey) {
  json o = json::object();
  for (const auto& [k, v] : props) {
    if (skipPrivateKey && k == kPrivateKey) continue;
    if (auto j = ToJSON(v)) o[k] = std::move(*j);
  }
  return o;
}

struct ConnectionMetadataMap {
  std::map<std::string, std::any> entries;
};
constexpr zelc::ContextKey<std::shared_ptr<const ConnectionMetadataMap>> kConnectionMetadataKey{"connection metadata"};
constexpr zelc::ContextKey<TaskInvocationContext> kTaskInvocationKey{"task invocation context"};

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string TrimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

bool IsTokenChar(char c) {
  return c > 0x20 && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// "type/subtype" lowered, parameters dropped; nullopt when it does not parse.
std::optional<std::string> ParseMediaType(std::string_view v) {
  std::string base = TrimSpace(v.substr(0, v.find(';')));
  size_t slash = base.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 >= base.size()) return std::nullopt;
  for (size_t i = 0; i < base.size(); ++i) {
    if (i != slash && !IsTokenChar(base[i])) return std::nullopt;
  }
  // Parameters must be name=value pairs.
  std::string_view rest = v.find(';') == std::string_view::npos ? std::string_view() : v.substr(v.find(';') + 1);
  while (!rest.empty()) {
    size_t semi = rest.find(';');
    std::string p = TrimSpace(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    if (p.empty()) continue;
    size_t eq = p.find('=');
    if (eq == std::string::npos || eq == 0) return std::nullopt;
  }
  return Lower(base);
}

}  // namespace

std::string PropertiesToJSON(const PropertyMap& props) { return PropertiesObject(props, true).dump(); }

zelc::Result<PropertyMap> PropertiesFromJSON(const std::string& text) {
  try {
    json j = json::parse(text);
    if (!j.is_object()) return zelc::Fail("security context is not a JSON object");
    return std::any_cast<PropertyMap>(FromJSON(j));
  } catch (const std::exception& e) {
    return zelc::Fail(std::string("invalid security context: ") + e.what());
  }
}

std::string SecurityContext::StringProperty(const std::string& key) const {
  const std::any* v = Property(key);
  if (!v) return "";
  if (const auto* s = std::any_cast<std::string>(v)) return *s;
  return "";
}

const std::any* SecurityContextImpl::Property(const std::string& key) const {
  auto it = props_.find(key);
  return it == props_.end() ? nullptr : &it->second;
}

std::string SecurityContextImpl::MarshalJSON() const { return PropertiesObject(props_, true).dump(); }

std::string SAMLSecurityContext::MarshalJSON() const {
  if (StringProperty(kSchemeID) == kSAMLHokSchemeID) return json{{kSchemeID, kSAMLHokSchemeID}}.dump();
  return PropertiesObject(props_, true).dump();
}

std::shared_ptr<SecurityContextImpl> NewSecurityContextImpl(PropertyMap props) {
  return std::make_shared<SecurityContextImpl>(std::move(props));
}

std::shared_ptr<SessionSecurityContext> NewSessionSecurityContext(const std::string& sessionID) {
  auto c = std::make_shared<SessionSecurityContext>();
  c->SetProperty(kSessionID, sessionID);
  c->SetProperty(kSchemeID, std::string(kSessionSchemeID));
  return c;
}

std::shared_ptr<UserPasswordSecurityContext> NewUserPasswordSecurityContext(const std::string& user,
                                                                            const std::string& password) {
  auto c = std::make_shared<UserPasswordSecurityContext>();
  c->SetProperty(kUserKey, user);
  c->SetProperty(kPasswordKey, password);
  c->SetProperty(kSchemeID, std::string(kUserPasswordSchemeID));
  return c;
}

std::shared_ptr<SAMLSecurityContext> NewSAMLSecurityContext(const std::string& token, std::any privateKey) {
  auto c = std::make_shared<SAMLSecurityContext>();
  c->SetProperty(kSchemeID, std::string(kSAMLHokSchemeID));
  c->SetProperty(kSAMLTokenKey, token);
  c->SetProperty(kPrivateKey, std::move(privateKey));
  c->SetProperty(kSignatureAlgorithmKey, std::string("RS256"));
  return c;
}

std::optional<std::string> ApplicationContext::GetProperty(const std::string& key) const {
  auto it = wireData_.find(key);
  return it == wireData_.end() ? std::nullopt : it->second;
}

std::string ApplicationContext::MarshalJSON() const {
  json o = json::object();
  for (const auto& [k, v] : wireData_) o[k] = v ? json(*v) : json(nullptr);
  return o.dump();
}

std::shared_ptr<ApplicationContext> NewApplicationContext(ApplicationContext::Map m) {
  return std::make_shared<ApplicationContext>(std::move(m));
}

std::shared_ptr<ApplicationContext> NewDefaultApplicationContext() {
  return NewApplicationContext({{"opId", NewUUID()}});
}

void InsertOperationId(ApplicationContext& ac) {
  if (!ac.HasProperty("opId")) ac.SetProperty("opId", NewUUID());
}

std::shared_ptr<RuntimeData> NewRuntimeData(std::vector<RequestProcessor> p, std::vector<ResponseAcceptor> a) {
  return std::make_shared<RuntimeData>(std::move(p), std::move(a));
}

zelc::Context WithTaskInvocationContext(const zelc::Context& ctx, TaskInvocationContext tic) {
  return zelc::WithValue(ctx, kTaskInvocationKey, std::move(tic));
}

zelc::Result<TaskInvocationContext> GetTaskInvocationContext(const zelc::Context& ctx) {
  if (const auto* t = ctx.Value(kTaskInvocationKey)) return *t;
  return zelc::Fail("context with key task invocation context not found");
}

ExecutionContext::ExecutionContext(std::shared_ptr<quarn::core::ApplicationContext> ac,
                                   std::shared_ptr<quarn::core::SecurityContext> sc)
    : securityContext_(std::move(sc)),
      applicationContext_(ac ? std::move(ac) : std::make_shared<quarn::core::ApplicationContext>()),
      runtimeData_(std::make_shared<quarn::core::RuntimeData>()),
      ctx_(zelc::Context::Background()) {}

ExecutionContextPtr NewExecutionContext(std::shared_ptr<ApplicationContext> ac, std::shared_ptr<SecurityContext> sc) {
  return std::make_shared<ExecutionContext>(std::move(ac), std::move(sc));
}

void ExecutionContext::SetConnectionMetadata(const std::string& key, std::any value) {
  auto m = std::make_shared<ConnectionMetadataMap>();
  if (const auto* cur = ctx_.Value(kConnectionMetadataKey)) m->entries = (*cur)->entries;
  m->entries[key] = std::move(value);
  ctx_ = zelc::WithValue(ctx_, kConnectionMetadataKey, std::shared_ptr<const ConnectionMetadataMap>(std::move(m)));
}

zelc::Result<std::shared_ptr<const std::any>> ExecutionContext::ConnectionMetadata(const std::string& key) const {
  if (const auto* cur = ctx_.Value(kConnectionMetadataKey)) {
    if (auto it = (*cur)->entries.find(key); it != (*cur)->entries.end()) {
      return std::shared_ptr<const std::any>(*cur, &it->second);
    }
  }
  return zelc::Fail("cannot fetch metadata, it has not been set");
}

l10n::MessageFormatter ExecutionContext::GetMessageFormatter(const l10n::LocalizableMessageFactory& f) const {
  if (!applicationContext_) return f.GetDefaultFormatter();
  auto get = [&](const char* k) { return applicationContext_->GetProperty(k).value_or(""); };
  auto formatter = f.GetFormatterForLocalizationParams(get("accept-language"), get("format-locale"), get("timezone"));
  if (!formatter) return f.GetDefaultFormatter();
  return *formatter;
}

// Failures come back as errors: a context that cannot be encoded is the
// caller's to report, not a reason to end the service.
zelc::Result<std::string> ExecutionContext::MarshalJSON() const {
  try {
    json o = json::object();
    if (securityContext_) o["securityCtx"] = json::parse(securityContext_->MarshalJSON());
    o["appCtx"] = json::parse(applicationContext_->MarshalJSON());
    return o.dump();
  } catch (const std::exception& e) {
    return zelc::Fail(std::string("Error occurred trying to marshal execution context: ") + e.what());
  }
}

zelc::Result<PropertyMap> ExecutionContext::JSON() const {
  auto text = MarshalJSON();
  if (!text) return zelc::Fail(text.error());
  try {
    json j = json::parse(*text);
    if (!j.is_object()) throw std::runtime_error("not a JSON object");
    return std::any_cast<PropertyMap>(FromJSON(j));
  } catch (const std::exception& e) {
    return zelc::Fail(std::string("Error occurred trying to unmarshal execution context: ") + e.what());
  }
}

ErrorContext::ErrorContext(const zelc::Context& parent) {
  auto [c, cancel] = zelc::WithCancel(parent);
  ctx_ = c;
  cancel_ = cancel;
}

std::optional<zelc::Error> ErrorContext::Err() const {
  if (err_) return err_;
  return ctx_.Err();
}

void ErrorContext::Cancel(std::optional<zelc::Error> err) {
  err_ = std::move(err);
  cancel_();
}

std::string NewUUID() {
  uuid_t u;
  uuid_generate_random(u);
  char buf[37];
  uuid_unparse_lower(u, buf);
  return buf;
}

bool MediaTypeContains(const std::vector<std::string>& headerValues, const std::vector<std::string>& wanted) {
  for (const auto& hv : headerValues) {
    std::string_view rest = hv;
    for (;;) {
      size_t comma = rest.find(',');
      if (auto mt = ParseMediaType(rest.substr(0, comma))) {
        for (const auto& w : wanted) {
          if (*mt == w) return true;
        }
      }
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  }
  return false;
}

std::string GetErrorsString(const std::vector<zelc::Error>& errs) {
  std::string out;
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i) out += "; ";
    out += errs[i].Text();
  }
  return out;
}

}  // namespace quarn::core
