// The JSON-RPC 2.0 message codec shared by the server endpoint and the
// client: request and response records, their well-formedness checks, the
// typed-JSON decoder and the encoders.
//
// Typed JSON wraps structures, errors, optionals, blobs and secrets in
// one-member objects ("STRUCTURE", "ERROR", "OPTIONAL", "BINARY", "SECRET")
// so that a reader rebuilds the exact data value without a description.
//
//   auto obj = quarn::protocol::server::rpc::msg::DeSerializeJson(body);
//   auto req = quarn::protocol::server::rpc::msg::getJsonRpc20Request(*obj);
//   if (!req) reply(JsonRpcRequestErrorSerializer({req.error(), std::nullopt}));
//   auto input = quarn::protocol::server::rpc::msg::JsonRpcDecoder().GetDataValue(*req->params->Find("input"));
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "quarnrt/core/execution_context.h"
#include "quarnrt/core/method.h"
#include "quarnrt/data/data_value.h"
#include "quarnrt/data/serializers/json_value.h"
#include "quarnrt/data/serializers/method_result.h"

namespace quarn::protocol::server::rpc::msg {

using data::serializers::JsonValue;
using data::serializers::ResultValue;
using data::serializers::RpcId;

// Error codes; the message of a code is fixed.
inline constexpr std::int64_t kParseError = -32700;
inline constexpr std::int64_t kInvalidRequest = -32600;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::int64_t kInternalError = -32603;
inline constexpr std::int64_t kTransportError = -32300;
inline constexpr std::int64_t kMismatchingOperation = -31001;
// "Parse Error", "Invalid Request", ...; empty for another code.
std::string_view ErrorCodeMessage(std::int64_t code);

struct JsonRpc20Request {
  std::optional<JsonValue> params;  // an object, or absent
  RpcId id;
};

struct JsonRpc20Error {
  std::int64_t code = 0;
  std::optional<JsonValue> data;
  std::string message;
};

// A protocol error of a code with its fixed message and a text as data.
JsonRpc20Error NewProtocolError(std::int64_t code, std::string data);

struct JsonRpcRequestError {
  JsonRpc20Error error;
  std::optional<JsonRpc20Request> request;  // absent: the request was unreadable
};

// What a response may carry as its result: a method result (typed), a data
// value (typed) or JSON written as it is (decoded responses hold this).
using ResponseResult = std::variant<ResultValue, data::DataValuePtr, JsonValue>;

struct JsonRpc20Response {
  RpcId id;
  std::optional<ResponseResult> result;  // absent in an error response
  std::optional<JsonValue> error;        // an object, in an error response
};

// The outcome of a mono result (taken from it, which consumes it), and a
// method result made of an outcome: a mono result in a closed queue.
ResultValue FromMonoResult(core::MonoResult& r);
core::MethodResultPtr ToMethodResult(ResultValue r);

// --- Decoding

// The body as one JSON object (whatever follows it is ignored; null gives a
// null value, which the checks treat as an empty object).
zelc::Result<JsonValue> DeSerializeJson(std::string_view body);
// The checks of a request object: code -32600 with the failed check as data.
std::expected<JsonRpc20Request, JsonRpc20Error> getJsonRpc20Request(const JsonValue& object);
// The same, moving the params out of the object.
std::expected<JsonRpc20Request, JsonRpc20Error> getJsonRpc20Request(JsonValue&& object);
// A string id as text, a 64-bit integer as the integer, null or missing as
// absent; anything else fails with "field 'id' must be string or int".
zelc::Result<RpcId> getJsonRPCIdValue(const JsonValue& object);
// The checks of a response object: code -32602 with the failed check as data.
std::expected<JsonRpc20Response, JsonRpc20Error> GetJsonRpc20Response(const JsonValue& object);
// The same, moving the result or error out of the object.
std::expected<JsonRpc20Response, JsonRpc20Error> GetJsonRpc20Response(JsonValue&& object);
// Parses and checks a response body; a body that is not JSON gives -32700.
std::expected<JsonRpc20Response, JsonRpc20Error> DeSerializeResponse(std::string_view body);

// The typed-JSON decoder.
class JsonRpcDecoder final : public data::serializers::MethodResultDeserializer {
 public:
  JsonRpcDecoder() : base_(*this) {}

  // null and objects without a tag member give no value (nullptr) and no
  // failure; so does a number beyond the double range.
  zelc::Result<data::DataValuePtr> GetDataValue(const JsonValue& value) const override;
  // The same, moving the tree's texts into the value.
  zelc::Result<data::DataValuePtr> GetDataValue(JsonValue&& value) const;
  // Decodes the first JSON value of a text directly, without a parsed tree.
  zelc::Result<data::DataValuePtr> DecodeText(std::string_view text) const;
  zelc::Result<ResultValue> DeserializeMethodResult(const JsonValue& object) const override {
    return base_.DeserializeMethodResult(object);
  }
  zelc::Result<ResultValue> DeserializeMethodResult(JsonValue&& object) const;

  // "params"."ctx" of a request: "appCtx" and "securityCtx" into a new
  // execution context. A value that is no object gives an empty one without
  // a security context.
  zelc::Result<core::ExecutionContextPtr> DeSerializeExecutionContext(const JsonValue& ctx) const;
  zelc::Result<std::shared_ptr<core::ApplicationContext>> DeSerializeApplicationContext(const JsonValue& v) const;

 private:
  data::serializers::MethodResultDeserializerBase base_;
};

// Reads a whole response body in one pass, with the checks of
// GetJsonRpc20Response; a result object's "output" or "error" is decoded as
// typed JSON on the way. A result that is not an object, or an object
// without either member, is kept as rawResult (the terminal frame's {}).
struct DecodedResponse {
  RpcId id;
  std::optional<ResultValue> result;
  std::optional<JsonValue> rawResult;
  std::optional<JsonValue> error;        // an error response's error object
  std::optional<zelc::Error> resultError;  // the result could not be decoded
};
std::expected<DecodedResponse, JsonRpc20Error> DecodeResponseBody(std::string_view body);

// Reads a whole request body in one pass for the endpoint: the members its
// checks and its dispatch read ("jsonrpc", "id", "method", and of an object
// "params" its "serviceId", "operationId" and "ctx") are parsed as JSON, and
// "params"."input" is decoded as typed JSON on the way; every other member
// is only checked as JSON. Repeated names keep the later member, as parsing
// the whole body does. Fails where DeSerializeJson fails, and also for
// containers nested deeper than maxDepth and for anything but white space
// after the object.
struct DecodedRequest {
  JsonValue members;  // for getJsonRpc20Request; "params" holds only the members named above
  std::optional<zelc::Result<data::DataValuePtr>> input;  // absent: the params object has no "input"
};
zelc::Result<DecodedRequest> DecodeRequestBody(std::string_view body, std::size_t maxDepth);

// --- Encoding

struct JsonRpcEncoder {
  bool redactSecretFields = false;
};

// The typed form of a structure, list, optional or error value, or of a
// method result; anything else prints its type on standard output and fails
// with "Could not Serialize".
zelc::Result<std::string> dispatcher(const data::DataValue* value, bool redact);
zelc::Result<std::string> dispatcher(const ResultValue& result, bool redact);
zelc::Result<std::string> dispatcher(const core::ExecutionContext& ec);
// Appends the typed form of any value (absent as null).
zelc::Status AppendTyped(std::string& out, const data::DataValue* value, bool redact);
zelc::Status AppendResponseResult(std::string& out, const ResponseResult& r, bool redact);

// {"id":..,"jsonrpc":"2.0","method":"invoke","params":..}
std::string JsonRpc20RequestSerializer(const JsonValue& params, const RpcId& id);
zelc::Result<std::string> JsonRpc20ResponseSerializer(const JsonRpc20Response& response, bool redact);
std::string JsonRpcRequestErrorSerializer(const JsonRpcRequestError& err);
// {"securityCtx":..,"appCtx":..}, the first left out without a security context.
std::string ExecutionContextJson(const core::ExecutionContext& ec);

}  // namespace quarn::protocol::server::rpc::msg
