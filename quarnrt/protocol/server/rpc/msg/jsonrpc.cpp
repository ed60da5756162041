#include "quarnrt/protocol/server/rpc/msg/jsonrpc.h"

#include <algorithm>
#include <type_traits>

#include "quarnrt/data/serializers/json_reader.h"
#include "quarnrt/data/serializers/json_writer.h"
#include "quarnrt/log/logger.h"

namespace quarn::protocol::server::rpc::msg {

using namespace quarn::data::serializers;

std::string_view ErrorCodeMessage(std::int64_t code) {
  switch (code) {
    case kParseError:
      return "Parse Error";
    case kInvalidRequest:
      return "Invalid Request";
    case kMethodNotFound:
      return "Method not found";
    case kInvalidParams:
      return "Invalid params";
    case kInternalError:
      return "Internal Error";
    case kTransportError:
      return "Transport Error";
    case kMismatchingOperation:
      return "Mismatching operation identifier in HTTP header and payload";
    default:
      return "";
  }
}

JsonRpc20Error NewProtocolError(std::int64_t code, std::string data) {
  return JsonRpc20Error{code, JsonValue::String(std::move(data)), std::string(ErrorCodeMessage(code))};
}

zelc::Result<JsonValue> DeSerializeJson(std::string_view body) {
  auto v = ParseJson(body);
  if (!v) return zelc::Fail(v.error());
  if (!v->IsObject() && !v->IsNull()) {
    return zelc::Fail(fmt::format("json: cannot unmarshal {} into a JSON-RPC message object", v->KindName()));
  }
  return v;
}

namespace {

// The "jsonrpc" check shared by requests and responses; empty when it passes.
std::optional<std::string> CheckVersion(const JsonValue& object) {
  const JsonValue* v = object.Find("jsonrpc");
  if (v == nullptr) return "field 'jsonrpc' is required";
  if (!v->IsString()) return "field 'jsonrpc' must be a string";
  if (v->Text() != "2.0") return "unsupported 'jsonrpc' version: " + v->Text();
  return std::nullopt;
}

}  // namespace

// g++ 12 takes the unused integer of an absent id for uninitialized.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
zelc::Result<RpcId> getJsonRPCIdValue(const JsonValue& object) {
  const JsonValue* v = object.Find("id");
  if (v == nullptr || v->IsNull()) return RpcId();
  if (v->IsString()) return RpcId(v->Text());
  if (v->IsNumber()) {
    if (auto n = ParseInt64(v->Text())) {
      RpcId id;
      id.emplace<std::int64_t>(*n);
      return id;
    }
  }
  return zelc::Fail("field 'id' must be string or int");
}
#pragma GCC diagnostic pop

namespace {

template <class V>
std::expected<JsonRpc20Request, JsonRpc20Error> RequestOf(V& object) {
  auto fail = [](std::string why) { return std::unexpected(NewProtocolError(kInvalidRequest, std::move(why))); };
  if (auto why = CheckVersion(object)) return fail(std::move(*why));
  auto id = getJsonRPCIdValue(object);
  if (!id) return fail(id.error().Text());
  if (std::holds_alternative<std::monostate>(*id)) return fail("field 'id' is required");
  const JsonValue* method = object.Find("method");
  if (method == nullptr) return fail("field 'method' is required");
  if (!method->IsString()) return fail("field 'method' must be a string");
  if (method->Text() != "invoke") return fail("unsupported JSON-RPC method: " + method->Text());
  JsonRpc20Request req;
  req.id = std::move(*id);
  if (auto* params = object.Find("params"); params != nullptr && !params->IsNull()) {
    if (!params->IsObject()) return fail("field 'params' must be a JSON object");
    if constexpr (std::is_const_v<V>) {
      req.params = *params;
    } else {
      req.params = std::move(*params);
    }
  }
  return req;
}

template <class V>
std::expected<JsonRpc20Response, JsonRpc20Error> ResponseOf(V& object) {
  auto fail = [](std::string why) { return std::unexpected(NewProtocolError(kInvalidParams, std::move(why))); };
  if (auto why = CheckVersion(object)) return fail(std::move(*why));
  auto id = getJsonRPCIdValue(object);
  if (!id) return fail(id.error().Text());
  JsonRpc20Response resp;
  resp.id = std::move(*id);
  if (auto* result = object.Find("result")) {
    if constexpr (std::is_const_v<V>) {
      resp.result = ResponseResult(*result);
    } else {
      resp.result = ResponseResult(std::move(*result));
    }
    return resp;
  }
  if (auto* error = object.Find("error")) {
    if (!error->IsObject()) return fail("field 'error' must be a JSON object");
    if constexpr (std::is_const_v<V>) {
      resp.error = *error;
    } else {
      resp.error = std::move(*error);
    }
    return resp;
  }
  return fail("response must contain either 'result' or 'error' field");
}

}  // namespace

std::expected<JsonRpc20Request, JsonRpc20Error> getJsonRpc20Request(const JsonValue& object) {
  return RequestOf(object);
}
std::expected<JsonRpc20Request, JsonRpc20Error> getJsonRpc20Request(JsonValue&& object) { return RequestOf(object); }
std::expected<JsonRpc20Response, JsonRpc20Error> GetJsonRpc20Response(const JsonValue& object) {
  return ResponseOf(object);
}
std::expected<JsonRpc20Response, JsonRpc20Error> GetJsonRpc20Response(JsonValue&& object) {
  return ResponseOf(object);
}

std::expected<JsonRpc20Response, JsonRpc20Error> DeSerializeResponse(std::string_view body) {
  auto obj = DeSerializeJson(body);
  if (!obj) return std::unexpected(NewProtocolError(kParseError, obj.error().Text()));
  return GetJsonRpc20Response(std::move(*obj));
}

// --- Encoding records

std::string JsonRpc20RequestSerializer(const JsonValue& params, const RpcId& id) {
  std::string out = "{\"id\":";
  AppendRpcId(out, id);
  out.append(",\"jsonrpc\":\"2.0\",\"method\":\"invoke\",\"params\":");
  AppendJson(out, params, true);
  out.push_back('}');
  return out;
}

zelc::Result<std::string> JsonRpc20ResponseSerializer(const JsonRpc20Response& response, bool redact) {
  std::string out;
  if (response.result) {
    // Room for as much as this thread's last answer took (within a bound),
    // rather than growing step by step to it.
    thread_local std::size_t lastSize = 0;
    out.reserve(std::min<std::size_t>(lastSize, 64 * 1024));
    out.append("{\"id\":");
    AppendRpcId(out, response.id);
    out.append(",\"jsonrpc\":\"2.0\",\"result\":");
    if (auto st = AppendResponseResult(out, *response.result, redact); !st) return zelc::Fail(st.error());
    out.push_back('}');
    lastSize = out.size();
    return out;
  }
  out.append("{\"error\":");
  if (response.error) {
    AppendJson(out, *response.error, true);
  } else {
    out.append("null");
  }
  // Answers to unreadable requests carry a null id.
  bool nullId = false;
  if (response.error) {
    if (const JsonValue* code = response.error->Find("code")) {
      nullId = (code->IsString() && code->Text() == "-32700") || (code->IsNumber() && code->Text() == "-32600");
    }
  }
  out.append(",\"id\":");
  if (nullId) {
    out.append("null");
  } else {
    AppendRpcId(out, response.id);
  }
  out.append(",\"jsonrpc\":\"2.0\"}");
  return out;
}

std::string JsonRpcRequestErrorSerializer(const JsonRpcRequestError& err) {
  std::string out = "{\"error\":{\"code\":";
  AppendInt(out, err.error.code);
  if (err.error.data) {
    out.append(",\"data\":");
    AppendJson(out, *err.error.data, true);
  }
  out.append(",\"message\":");
  AppendString(out, err.error.message, true);
  out.push_back('}');
  if (err.request) {
    out.append(",\"id\":");
    AppendRpcId(out, err.request->id);
  }
  out.append(",\"jsonrpc\":\"2.0\"}");
  return out;
}

}  // namespace quarn::protocol::server::rpc::msg
