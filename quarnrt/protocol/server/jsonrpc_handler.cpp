/*
 * Turns a POSTed JSON-RPC body into one provider call and writes the answer as a single response
 * or as stream frames. ServeHTTP checks method and size, has the body read in one pass and lets
 * the pre-processors judge an Envelope over the result. If one cannot decide from that, ServeWhole
 * parses the body again as a full tree and runs the remaining pre-processors on it. Both paths end
 * in ProcessRequest, which checks the operation's identity, fills the execution context before
 * invoking and passes a streaming result to HandleStream.
 */
#include "quarnrt/protocol/server/jsonrpc_handler.h"

#include <cstdlib>
#include <string>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "quarnrt/data/serializers/cleanjson/cleanjson.h"
#include "quarnrt/data/serializers/json_reader.h"
#include "quarnrt/data/serializers/json_writer.h"
#include "quarnrt/log/logger.h"
#include "quarnrt/protocol/json_shape.h"
#include "quarnrt/protocol/server/rpc/msg/jsonrpc.h"
#include "quarnrt/security/sso.h"

namespace quarn::protocol::server {

namespace msg = rpc::msg;
using protocol::JsonShape;
using protocol::kMaxRequestJsonDepth;
using protocol::ScanJson;
using data::serializers::JsonValue;
using data::serializers::RpcId;

namespace {

// Recurses once per nesting level, so callers must have bounded the depth first, as ServeWhole
// does with ScanJson. If a member name repeats, the last value wins.
nlohmann::json ToNlohmann(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::kNull:
      return nullptr;
    case JsonValue::Kind::kBool:
      return v.AsBool();
    case JsonValue::Kind::kNumber: {
      // Tries the 64-bit integer first so that whole numbers stay exact. 1.5 falls through to the
      // parser, which runs with exceptions off; text it cannot read is kept as a string instead of
      // failing the request.
      if (auto i = data::serializers::ParseInt64(v.Text())) return *i;
      auto n = nlohmann::json::parse(v.Text(), nullptr, false);
      return n.is_discarded() ? nlohmann::json(v.Text()) : n;
    }
    case JsonValue::Kind::kString:
      return v.Text();
    case JsonValue::Kind::kArray: {
      auto a = nlohmann::json::array();
      for (const auto& e : v.Items()) a.push_back(ToNlohmann(e));
      return a;
    }
    case JsonValue::Kind::kObject: {
      auto o = nlohmann::json::object();
      for (const auto& m : v.Members()) o[m.name] = ToNlohmann(m.value);
      return o;
    }
  }
  return nullptr;
}

void WriteJson(ResponseWriter& w, const std::string& text) {
  w.GetHeader().Set("Content-Type", kJsonContentType);
  w.Write(text);
}

// A protocol error; without a request the answer carries no id at all.
void SendRequestError(ResponseWriter& w, msg::JsonRpc20Error err, const RpcId* id) {
  msg::JsonRpcRequestError re{std::move(err), std::nullopt};
  if (id) re.request = msg::JsonRpc20Request{std::nullopt, *id};
  WriteJson(w, msg::JsonRpcRequestErrorSerializer(re));
}

// data says which header was absent. A plain disagreement between headers and payload passes
// nullopt, and only the code and its message are sent.
msg::JsonRpc20Error Mismatch(std::optional<std::string> data) {
  msg::JsonRpc20Error e{msg::kMismatchingOperation, std::nullopt,
                        std::string(msg::ErrorCodeMessage(msg::kMismatchingOperation))};
  if (data) e.data = JsonValue::String(std::move(*data));
  return e;
}

// Only the presence of the variable counts, so setting it to "0" turns the log on too.
bool WireLogging() { return std::getenv(kWireLoggingEnv) != nullptr; }
// A request or answer in the wire log: a usual one whole, a stuffed one cut.
constexpr std::size_t kWireLogBytes = 64 * log::kCallerTextLimit;

// Each frame reaches the client as soon as it is written.
zelc::Status WriteFrame(ResponseWriter& w, const std::string& frame) {
  // HTTP chunk framing: the size in hex, CRLF, the bytes, CRLF. A 26-byte frame goes out as "1a",
  // CRLF, the frame, CRLF. The size must be that of the frame alone, without the final CRLF.
  std::string out = fmt::format("{:x}\r\n", frame.size());
  out += frame;
  out += "\r\n";
  w.Write(out);
  return w.Flush();
}

// The application-context key a "quarn-ctx-" header names.
std::string ContextKey(const std::string& lowered) {
  // Header names arrive lowercased, so the mixed-case spelling of known keys has to be restored
  // here: "opid" becomes "opId". A new key with capitals needs an entry, or it is stored in lower
  // case.
  static const std::map<std::string, std::string, std::less<>> table{
      {"opid", "opId"},
      {"actid", "actId"},
      {"$showunreleasedapis", "$showUnreleasedAPIs"},
      {"$useragent", "$userAgent"},
      {"$donotroute", "$doNotRoute"},
      {"tarviksessionid", "tarvikSessionId"},
      {"activationid", "ActivationId"},
  };
  auto it = table.find(lowered);
  return it == table.end() ? lowered : it->second;
}

void HandleStream(ResponseWriter& w, const Request& r, core::MethodResult& result, const RpcId& id,
                  tracing::ServerSpan& span, const zelc::Context& ctx) {
  // The clean form wins when the client accepts both stream types. The choice is made once and
  // holds for each frame and for the Content-Type.
  const bool clean = core::MediaTypeContains(r.header.Values("Accept"), {kCleanStreamContentType});
  data::serializers::cleanjson::CleanJsonStreamEncoder cleanEncoder;
  auto encodeFrame = [&](data::serializers::ResultValue rv) -> zelc::Result<std::string> {
    if (clean) return cleanEncoder.EncodeMonoResult(id, rv);
    return msg::JsonRpc20ResponseSerializer(msg::JsonRpc20Response{id, msg::ResponseResult(std::move(rv)), std::nullopt},
                                            false);
  };
  auto encodeTerminal = [&]() -> zelc::Result<std::string> {
    if (clean) return cleanEncoder.EncodeTerminalFrame(id);
    return msg::JsonRpc20ResponseSerializer(
        msg::JsonRpc20Response{id, msg::ResponseResult(JsonValue::MakeObject()), std::nullopt}, false);
  };
  w.GetHeader().Set("Content-Type", clean ? kCleanStreamContentType : kStreamContentType);
  // The status is sent before the first result is known, so a later operation failure can only
  // travel inside a frame.
  w.WriteHeader(200);
  auto stream = result.ResponseStream();
  for (;;) {
    auto next = stream->Receive(ctx);
    if (!next) {
      // An empty receive means either a cancelled context or the end of the stream. Only the
      // latter goes on to the terminal frame.
      if (ctx.Done()) return;  // the client went away
      break;                   // closed
    }
    if (!*next) continue;
    auto rv = msg::FromMonoResult(**next);
    const bool failed = !rv.IsSuccess();
    // Copied because rv is moved into encodeFrame on the next line, while the span still needs the
    // error after the frame has been written.
    auto err = rv.error;
    auto frame = encodeFrame(std::move(rv));
    // Returns rather than breaks: after a frame that could not be encoded or sent, no terminal
    // frame follows, so the client does not take the stream for a complete one.
    if (!frame) {
      log::Errorf("Failed to encode stream frame: {}", frame.error().Text());
      span.LogError(frame.error());
      return;
    }
    if (auto st = WriteFrame(w, *frame); !st) {
      log::Errorf("Sending stream response failed with: {}", st.error().Text());
      span.LogError(st.error());
      return;
    }
    // An operation error ends the stream, but the error frame has already gone out and the
    // terminal frame still follows it.
    if (failed) {
      span.LogQuarnError(err);
      break;
    }
  }
  auto terminal = encodeTerminal();
  if (!terminal) {
    log::Errorf("Failed to encode terminal frame: {}", terminal.error().Text());
    return;
  }
  log::Debug("Sending terminal frame");
  if (auto st = WriteFrame(w, *terminal); !st) log::Errorf("Sending stream response failed with: {}", st.error().Text());
}

// decodedInput: the input the one-pass reader decoded, when it read the
// body (absent there: the params had no input); null: decode the params' own.
void ProcessRequest(const JsonRpcHandler& h, ResponseWriter& w, const Request& r, const JsonValue* params,
                    const RpcId& id, std::optional<zelc::Result<data::DataValuePtr>>* decodedInput) {
  // The checks run from the identity of the operation to its context and then its input, each
  // answering with the request's id and returning. Nothing is invoked until they have all passed.
  const msg::JsonRpcDecoder decoder;
  auto invalidParams = [&](std::string data) {
    SendRequestError(w, msg::NewProtocolError(msg::kInvalidParams, std::move(data)), &id);
  };
  auto invalidRequest = [&](std::string data) {
    SendRequestError(w, msg::NewProtocolError(msg::kInvalidRequest, std::move(data)), &id);
  };
  // A null params pointer takes the same path as params without a serviceId, so the lines below
  // can dereference it.
  const JsonValue* svc = params ? params->Find("serviceId") : nullptr;
  if (!svc) return invalidParams("params does not have key: serviceId");
  const JsonValue* op = params->Find("operationId");
  if (!op) return invalidParams("params does not have key: operationId");
  if (!svc->IsString()) return invalidParams("params key serviceId must be a string");
  if (!op->IsString()) return invalidParams("params key operationId must be a string");
  // These refer to text inside params, which must therefore outlive the call, a running stream
  // included.
  const std::string& serviceId = svc->Text();
  const std::string& operationId = op->Text();

  // The two headers are optional but go together. With neither, the payload alone names the
  // operation; with one, the request is refused; with both, each must equal its counterpart in the
  // payload, case included.
  const std::string s = r.header.Get("quarn-service");
  const std::string o = r.header.Get("quarn-operation");
  if (s.empty() && !o.empty()) {
    log::Error("service identifier missing in HTTP header");
    return SendRequestError(w, Mismatch("service identifier missing in HTTP header"), &id);
  }
  if (!s.empty() && o.empty()) {
    log::Error("operation identifier missing in HTTP header");
    return SendRequestError(w, Mismatch("operation identifier missing in HTTP header"), &id);
  }
  if (!s.empty() && (s != serviceId || o != operationId)) {
    log::Error("Mismatching operation identifier in HTTP header and payload");
    return SendRequestError(w, Mismatch(std::nullopt), &id);
  }

  const JsonValue* ctxJson = params->Find("ctx");
  if (!ctxJson) return invalidRequest("params does not have key: ctx");
  auto ec = decoder.DeSerializeExecutionContext(*ctxJson);
  if (!ec) return invalidRequest("error de-serializing execution context");

  // Here s and o are either both empty or both set, so testing s alone tells the two protocol
  // labels apart.
  auto [spanCtx, span] = h.tracer(serviceId, operationId, s.empty() ? "jsonrpc" : "jsonrpc1.1", r);
  tracing::SpanFinisher finish(span);
  // Work bound to this context ends with the exchange. The HTTP server
  // ends a request's context when the handler returns; only one that can
  // never end gets a cancel of its own.
  zelc::Context callCtx = spanCtx;
  zelc::CancelFunc cancel;
  if (!spanCtx.StopToken().stop_possible()) std::tie(callCtx, cancel) = zelc::WithCancel(spanCtx);
  // Covers each of the returns below. The function is empty when spanCtx can already be stopped,
  // hence the test before the call. Locals die in reverse order, so result is released before the
  // cancel runs.
  struct Cancel {
    zelc::CancelFunc f;
    ~Cancel() {
      if (f) f();
    }
  } cancelOnReturn{cancel};
  (*ec)->WithContext(callCtx);

  static const std::vector<std::string> kMonoTypes{kJsonContentType};
  static const std::vector<std::string> kStreamTypes{kStreamContentType, kCleanStreamContentType};
  const auto accept = r.header.Values("Accept");
  const bool mono = core::MediaTypeContains(accept, kMonoTypes);
  const bool stream = core::MediaTypeContains(accept, kStreamTypes);
  // The key is set only if the client accepts a known type. With "application/json" alone the pair
  // is {true, false}; with neither kind no metadata is set at all.
  if (mono || stream) (*ec)->SetConnectionMetadata(core::kResponseTypeKey, core::ResponseType{mono, stream});

  // Must come before the opId lookup and Invoke, since a "quarn-ctx-opid" header can supply the
  // opId that is logged here and the provider reads its context from ec.
  CopyHeadersToContexts(**ec, r);
  if (auto opId = (*ec)->GetApplicationContext()->GetProperty("opId")) {
    log::Debugf("Processing operation with opId {}", log::Bounded{*opId});
  } else {
    log::Debug("opId was not present for the request");
  }

  zelc::Result<data::DataValuePtr> input = nullptr;
  // The outer pointer says who decodes, the optional whether an input was there, and the Result
  // whether it could be decoded. The last is checked once for both branches, below them.
  if (decodedInput) {
    if (!decodedInput->has_value()) return invalidRequest("params does not have key: input");
    input = std::move(**decodedInput);
  } else {
    const JsonValue* inputJson = params->Find("input");
    if (!inputJson) return invalidRequest("params does not have key: input");
    input = decoder.GetDataValue(*inputJson);
  }
  if (!input) return invalidRequest(input.error().Text());

  // Read once per request, so the input and the answer are either both logged or both left out.
  const bool wireLog = WireLogging();
  if (wireLog) {
    std::string text;
    if (auto st = msg::AppendTyped(text, input->get(), true); !st) return invalidRequest(st.error().Text());
    log::Debugf("Handling new request with input {}", log::Truncated(text, kWireLogBytes));
  }

  core::MethodResultPtr result = h.apiProvider->Invoke(serviceId, operationId, *input, *ec);
  // Has to be tested before FromMonoResult, which treats the result as a single answer.
  if (result->IsResponseStream()) return HandleStream(w, r, *result, id, *span, callCtx);

  auto rv = msg::FromMonoResult(*result);
  if (!rv.IsSuccess()) span->LogQuarnError(rv.error);
  // Taken now because the next line moves rv into the response, and the header is set only after
  // that.
  const std::string errorName = rv.IsSuccess() ? std::string() : rv.error->Name();
  msg::JsonRpc20Response resp{id, msg::ResponseResult(std::move(rv)), std::nullopt};
  if (wireLog) {
    // The log gets a serialization of its own, with true where the answer passes false. Do not
    // reuse this text as the response to save a pass.
    if (auto logged = msg::JsonRpc20ResponseSerializer(resp, true)) {
      log::Debugf("Sending response with output {}", log::Truncated(*logged, kWireLogBytes));
    }
  }
  auto text = msg::JsonRpc20ResponseSerializer(resp, false);
  if (!text) log::Errorf("Error serializing jsonrpc response: {}", text.error().Text());
  w.GetHeader().Set("Content-Type", kJsonContentType);
  // Headers have to be complete before the first write of the body. A success leaves errorName
  // empty and sends no "quarn-error".
  if (!errorName.empty()) w.GetHeader().Set("quarn-error", errorName);
  if (text) {
    w.WriteOwned(std::move(*text));
  } else {
    w.Write(std::string_view());
  }
}

}  // namespace

JsonRpcHandler::JsonRpcHandler(core::APIProviderPtr provider)
    : apiProvider(std::move(provider)), tracer(tracing::DefaultStartSpan) {}

std::shared_ptr<JsonRpcHandler> NewJsonRpcHandler(core::APIProviderPtr provider,
                                                  const std::vector<JsonRpcHandlerOption>& options) {
  auto h = std::make_shared<JsonRpcHandler>(std::move(provider));
  // Options run on the finished object in the order given, so they can replace the default tracer
  // or the size limit, and a later one has the last word.
  for (const auto& o : options) o(*h);
  return h;
}

// The lambda holds a bare this and does not share ownership: the JsonRpcHandler must be kept alive
// as long as the returned handler may be called.
zelc::http::Handler JsonRpcHandler::AsHandler() const {
  return [this](ResponseWriter& w, const Request& r) { ServeHTTP(w, r); };
}

namespace {

using Kind = security::RequestEnvelope::Kind;

// Keeps a member that is not there apart from one that is JSON null. Booleans, numbers and arrays
// all become kOther.
Kind KindOf(const JsonValue* v) {
  if (!v) return Kind::kAbsent;
  switch (v->kind()) {
    case JsonValue::Kind::kNull:
      return Kind::kNull;
    case JsonValue::Kind::kString:
      return Kind::kString;
    case JsonValue::Kind::kObject:
      return Kind::kObject;
    default:
      return Kind::kOther;
  }
}

// The envelope over what the one-pass reader kept: "params" holds its
// "ctx" whole.
class Envelope final : public security::RequestEnvelope {
 public:
  // Copies nothing: the body and the params tree must outlive the envelope.
  Envelope(std::string_view body, const JsonValue* params, bool paramsNull)
      : body_(body), params_(params), paramsNull_(paramsNull) {}
  std::string_view Body() const override { return body_; }
  // paramsNull_ is needed because a null pointer alone cannot tell "params": null from no params
  // at all.
  Kind Params() const override { return params_ ? Kind::kObject : paramsNull_ ? Kind::kNull : Kind::kAbsent; }
  Kind Ctx() const override { return KindOf(CtxValue()); }
  Kind SecurityCtx() const override { return KindOf(Security()); }
  // text is written only when the member is a string and is left untouched otherwise, so callers
  // must look at the returned kind before using it. A securityCtx that is not an object reads as
  // having no members.
  Kind SecurityMember(std::string_view name, std::string_view* text) const override {
    const JsonValue* sc = Security();
    const JsonValue* m = sc && sc->IsObject() ? sc->Find(name) : nullptr;
    if (m && m->IsString() && text) *text = m->Text();
    return KindOf(m);
  }

 private:
  const JsonValue* CtxValue() const { return params_ ? params_->Find("ctx") : nullptr; }
  const JsonValue* Security() const {
    const JsonValue* c = CtxValue();
    return c && c->IsObject() ? c->Find("securityCtx") : nullptr;
  }
  std::string_view body_;
  const JsonValue* params_;
  bool paramsNull_;
};

// The tree form of what a pre-processor left; the request it came from was
// nested no deeper than the limit.
zelc::Result<JsonValue> FromNlohmann(const nlohmann::json& v, std::size_t depth) {
  // A pre-processor may have added levels, so the limit is applied again here, before the
  // recursion goes on.
  if (depth > kMaxRequestJsonDepth) return zelc::Fail("json: nested too deeply");
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return JsonValue();
    case nlohmann::json::value_t::boolean:
      return JsonValue::Bool(v.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return JsonValue::Integer(v.get<std::int64_t>());
    // Unsigned values may exceed the signed 64-bit range, so these go over as text instead of
    // through Integer.
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return JsonValue::Number(v.dump());
    case nlohmann::json::value_t::string:
      return JsonValue::String(v.get<std::string>());
    case nlohmann::json::value_t::array: {
      JsonValue a = JsonValue::MakeArray();
      for (const auto& e : v) {
        auto item = FromNlohmann(e, depth + 1);
        if (!item) return item;
        a.Items().push_back(std::move(*item));
      }
      return a;
    }
    case nlohmann::json::value_t::object: {
      JsonValue o = JsonValue::MakeObject();
      for (const auto& [k, e] : v.items()) {
        auto item = FromNlohmann(e, depth + 1);
        if (!item) return item;
        o.Set(k, std::move(*item));
      }
      return o;
    }
    case nlohmann::json::value_t::binary:
      break;
  }
  return zelc::Fail("json: unsupported value");
}

// "params"."ctx"."securityCtx" of a whole request, if it is there.
const nlohmann::json* SecurityOf(const nlohmann::json& request) {
  // Each level is checked to be an object before the search goes on. The result points into
  // request, so it must be fetched again after anything has changed that tree.
  auto p = request.find("params");
  if (p == request.end() || !p->is_object()) return nullptr;
  auto c = p->find("ctx");
  if (c == p->end() || !c->is_object()) return nullptr;
  auto s = c->find("securityCtx");
  return s == c->end() ? nullptr : &*s;
}

// The parser's own words go only to the log, cut to size; the client gets a fixed text. There is
// no id to echo, as the request was never read.
void RefuseUnreadable(ResponseWriter& w, const zelc::Error& e) {
  log::Error("Error deserializing jsonrpc request");
  log::Error(log::TruncatedError(e.Text()));
  SendRequestError(w, msg::NewProtocolError(msg::kInvalidRequest, "Error deserializing jsonrpc request"), nullptr);
}

// Here the body was JSON but not a proper request, and the client receives the error e as it
// stands, without an id.
void RefuseRequest(ResponseWriter& w, const msg::JsonRpc20Error& e) {
  log::Errorf("Error deserializing jsonrpc request: {}: {}", log::TruncatedError(e.message),
              log::TruncatedError(e.data && e.data->IsString() ? e.data->Text() : std::string()));
  SendRequestError(w, e, nullptr);
}

// The request has been read by now, so the answer carries its id, and the pre-processor's reason
// reaches the client as well as the log.
void RefusePreProcessed(ResponseWriter& w, const zelc::Error& e, const RpcId& id) {
  log::Errorf("Error while preprocessing jsonrpc request: {}", log::TruncatedError(e.Text()));
  SendRequestError(w, msg::NewProtocolError(msg::kInvalidRequest, e.Text()), &id);
}

}  // namespace

void JsonRpcHandler::ServeHTTP(ResponseWriter& w, const Request& r) const {
  // These two refusals are plain HTTP errors, as nothing has been parsed yet. A body of exactly
  // maxBodyBytes still passes.
  if (r.method != "POST") return zelc::http::WriteError(w, "Invalid request method", 405);
  if (r.body.size() > maxBodyBytes) return zelc::http::WriteError(w, "Request body too large", 413);

  // One JSON object, nested no deeper than every later walk can bear. One
  // pass reads only what the checks and the dispatch need; pre-processors
  // decide on that when they can, and otherwise see the whole request.
  auto decoded = msg::DecodeRequestBody(r.body, kMaxRequestJsonDepth);
  if (!decoded) return RefuseUnreadable(w, decoded.error());
  const JsonValue* rawParams = decoded->members.Find("params");
  // Must be worked out before decoded->members is moved away on the next line; rawParams is not to
  // be used after that.
  const bool paramsNull = rawParams && rawParams->IsNull();
  auto req = msg::getJsonRpc20Request(std::move(decoded->members));
  if (!req) return RefuseRequest(w, req.error());
  // Points into req, which has to stay in place until ProcessRequest returns.
  const JsonValue* params = req->params ? &*req->params : nullptr;
  if (!requestProcessors.empty()) {
    const Envelope envelope(r.body, params, paramsNull);
    for (std::size_t i = 0; i < requestProcessors.size(); ++i) {
      auto decided = requestProcessors[i]->ProcessEnvelope(envelope);
      // An empty optional means the envelope was not enough. Passing i hands over this
      // pre-processor and those after it; the ones before have already accepted and are not run
      // again.
      if (!decided) return ServeWhole(w, r, i);
      if (!*decided) return RefusePreProcessed(w, decided->error(), req->id);
    }
  }
  ProcessRequest(*this, w, r, params, req->id, &decoded->input);
}

void JsonRpcHandler::ServeWhole(ResponseWriter& w, const Request& r, std::size_t from) const {
  zelc::Status readable = zelc::Ok();
  zelc::Result<JsonValue> obj = JsonValue();
  // The scan comes before the parse so that a body nested too deeply is turned away without
  // building a tree from it.
  if (const JsonShape shape = ScanJson(r.body); shape.trailing) {
    readable = zelc::Fail("json: invalid character after top-level value");
  } else if (shape.depth > kMaxRequestJsonDepth) {
    readable = zelc::Fail("json: nested too deeply");
  } else {
    obj = msg::DeSerializeJson(r.body);
    if (!obj) readable = zelc::Fail(obj.error());
  }
  if (!readable) return RefuseUnreadable(w, readable.error());
  // obj is copied from, not moved, because the next step still converts it for the pre-processors.
  auto req = msg::getJsonRpc20Request(*obj);
  if (!req) return RefuseRequest(w, req.error());
  nlohmann::json whole = ToNlohmann(*obj);
  const nlohmann::json* sc = SecurityOf(whole);
  // A copy, since Process may change the very tree that sc points into. Without a securityCtx it
  // is JSON null.
  const nlohmann::json before = sc ? *sc : nlohmann::json();
  for (std::size_t i = from; i < requestProcessors.size(); ++i) {
    if (auto st = requestProcessors[i]->Process(whole); !st) return RefusePreProcessed(w, st.error(), req->id);
  }
  // The call's security context is the one the pre-processors left: the
  // verifier takes the signature out and marks a request it verified.
  sc = SecurityOf(whole);
  JsonValue* ctx = req->params ? req->params->Find("ctx") : nullptr;
  // Only a changed securityCtx is carried back into the request. Other edits a pre-processor makes
  // to whole do not reach the call.
  if (sc && ctx && ctx->IsObject() && *sc != before) {
    // The 3 counts the steps down from the request: params, ctx, securityCtx. Starting at 0 would
    // allow three levels too many.
    auto left = FromNlohmann(*sc, 3);
    if (!left) return RefusePreProcessed(w, left.error(), req->id);
    ctx->Set("securityCtx", std::move(*left));
  }
  // The null pointer makes ProcessRequest decode "input" from params, as no one-pass result exists
  // on this path.
  ProcessRequest(*this, w, r, req->params ? &*req->params : nullptr, req->id, nullptr);
}

void CopyHeadersToContexts(core::ExecutionContext& ec, const Request& r) {
  auto& app = *ec.GetApplicationContext();
  static constexpr std::string_view kCtx = "quarn-ctx-";
  std::string lower, lastName;
  for (const auto& [name, value] : r.header.All()) {
    lower.assign(name);  // header names are ASCII tokens
    for (auto& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // Compares with the previous name only, so it relies on repeated headers standing next to each
    // other. Of "X-A: 1" and "X-A: 2" in a row, the second is skipped.
    if (lower == lastName) continue;  // the first value of each header counts
    lastName = lower;
    if (auto at = lower.find(kCtx); at != std::string::npos) {
      std::string rest = lower.substr(at + kCtx.size());
      // The key ends where a second marker begins: "quarn-ctx-a-quarn-ctx-b" leaves
      // "a-quarn-ctx-b", which is cut to "a-".
      if (auto again = rest.find(kCtx); again != std::string::npos) rest.resize(again);
      app.SetProperty(ContextKey(rest), value);
    } else if (lower == "accept-language") {
      app.SetProperty("accept-language", value);
    } else if (lower == "tarvik-api-session-id") {
      // Without a security context the session id is dropped; none is created for it. The scheme
      // is set together with the id so that the two agree.
      if (const auto& sc = ec.GetSecurityContext()) {
        sc->SetProperty(core::kSessionID, value);
        sc->SetProperty(core::kSchemeID, std::string(core::kSessionSchemeID));
      }
    }
  }
  // Comes after the loop, so the real User-Agent is set later than a "quarn-ctx-$useragent"
  // header, which maps to the same key.
  if (r.header.Has("User-Agent")) app.SetProperty("$userAgent", r.header.Get("User-Agent"));
}

}  // namespace quarn::protocol::server
