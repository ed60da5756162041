// The parts of the codec that meet the provider chain: execution contexts
// and method results.
#include "quarnrt/data/serializers/json_reader.h"
#include "quarnrt/data/serializers/json_writer.h"
#include "quarnrt/log/logger.h"
#include "quarnrt/protocol/server/rpc/msg/jsonrpc.h"

namespace quarn::protocol::server::rpc::msg {

using namespace quarn::data::serializers;

// --- Execution context

namespace {

// Security-context properties keep the kinds the property model has:
// texts, booleans, integers (else doubles), maps and lists; null is an
// empty value.
std::any ToProperty(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::kNull:
      return {};
    case JsonValue::Kind::kBool:
      return v.AsBool();
    case JsonValue::Kind::kNumber:
      if (auto n = ParseInt64(v.Text())) return *n;
      if (auto d = ParseFloat64(v.Text())) return *d;
      return v.Text();
    case JsonValue::Kind::kString:
      return v.Text();
    case JsonValue::Kind::kArray: {
      core::PropertyList l;
      l.reserve(v.Items().size());
      for (const auto& item : v.Items()) l.push_back(ToProperty(item));
      return l;
    }
    case JsonValue::Kind::kObject: {
      core::PropertyMap m;
      for (const auto& mem : v.Members()) m.emplace(mem.name, ToProperty(mem.value));
      return m;
    }
  }
  return {};
}

}  // namespace

zelc::Result<std::shared_ptr<core::ApplicationContext>> JsonRpcDecoder::DeSerializeApplicationContext(
    const JsonValue& v) const {
  core::ApplicationContext::Map m;
  if (v.IsNull()) return core::NewApplicationContext(std::move(m));
  if (!v.IsObject()) return zelc::Fail("error de-serializing application context: 'appCtx' must be a JSON object");
  for (const auto& mem : v.Members()) {
    if (mem.value.IsString()) {
      m.emplace(mem.name, mem.value.Text());
    } else {
      m.emplace(mem.name, std::nullopt);
    }
  }
  return core::NewApplicationContext(std::move(m));
}

zelc::Result<core::ExecutionContextPtr> JsonRpcDecoder::DeSerializeExecutionContext(const JsonValue& ctx) const {
  if (!ctx.IsObject()) return core::NewExecutionContext(nullptr, nullptr);
  std::shared_ptr<core::ApplicationContext> app;
  if (const JsonValue* a = ctx.Find("appCtx")) {
    auto ac = DeSerializeApplicationContext(*a);
    if (!ac) return zelc::Fail(ac.error());
    app = std::move(*ac);
  }
  core::PropertyMap props;
  if (const JsonValue* s = ctx.Find("securityCtx")) {
    if (!s->IsObject()) return zelc::Fail("error de-serializing security context: 'securityCtx' must be a JSON object");
    for (const auto& mem : s->Members()) props.emplace(mem.name, ToProperty(mem.value));
  } else {
    log::Debug("SecurityContext not passed in the request. Creating an empty security context");
  }
  return core::NewExecutionContext(std::move(app), core::NewSecurityContextImpl(std::move(props)));
}

ResultValue FromMonoResult(core::MonoResult& r) {
  if (r.IsSuccess()) return ResultValue{r.Output(), nullptr};
  return ResultValue{nullptr, r.Error()};
}

core::MethodResultPtr ToMethodResult(ResultValue r) {
  return core::NewMethodResult(std::move(r.output), std::move(r.error));
}


std::string ExecutionContextJson(const core::ExecutionContext& ec) {
  std::string out = "{";
  if (const auto& sc = ec.GetSecurityContext()) {
    out.append("\"securityCtx\":");
    out.append(sc->MarshalJSON());
    out.push_back(',');
  }
  out.append("\"appCtx\":{");
  bool first = true;
  if (const auto& ac = ec.GetApplicationContext()) {
    for (const auto& [k, v] : ac->GetAllProperties()) {
      if (!first) out.push_back(',');
      first = false;
      AppendString(out, k, true);
      out.push_back(':');
      if (v) {
        AppendString(out, *v, true);
      } else {
        out.append("null");
      }
    }
  }
  out.append("}}");
  return out;
}

zelc::Result<std::string> dispatcher(const core::ExecutionContext& ec) { return ExecutionContextJson(ec); }

}  // namespace quarn::protocol::server::rpc::msg
