#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "quarnrt/data/serializers/cleanjson/cleanjson.h"
#include "quarnrt/data/serializers/json_reader.h"
#include "quarnrt/data/serializers/json_writer.h"
#include "quarnrt/l10n/error.h"
#include "quarnrt/log/logger.h"
#include "quarnrt/protocol/client/internal/transport.h"
#include "quarnrt/protocol/http/internal/frame_reader.h"
#include "quarnrt/protocol/server/rpc/msg/jsonrpc.h"
#include "quarnrt/security/sso.h"

namespace quarn::protocol::client::internal {

namespace http = zelc::util::http;
namespace msg = server::rpc::msg;
namespace frames = quarn::protocol::http::internal;
using data::serializers::JsonValue;
using zelc::Fail;

namespace {

std::string RuntimeText(std::string_view id, l10n::Params p = {}) { return l10n::NewRuntimeError(id, std::move(p)).Text(); }

class SsoSigningProcessor final : public ClientJSONRPCRequestProcessor {
 public:
  zelc::Status Process(JsonValue& request, const std::string&, const std::string&, const data::DataValuePtr&,
                       const core::ExecutionContext& ec) override {
    const auto& sc = ec.GetSecurityContext();
    // The signer acts for holder-of-key contexts only; others keep the
    // request exactly as encoded.
    if (!sc || sc->StringProperty(core::kSchemeID) != core::kSAMLHokSchemeID) return zelc::Ok();
    nlohmann::json j = nlohmann::json::parse(data::serializers::ToJsonText(request), nullptr, false);
    if (j.is_discarded()) return Fail("request object is not JSON");
    if (auto st = security::JSONSsoSigner().Process(j, &ec); !st) return st;
    auto back = data::serializers::ParseJson(j.dump());
    if (!back) return Fail(back.error());
    request = std::move(*back);
    return zelc::Ok();
  }
};

// Frames of a streamed answer read from the response body.
class BodySource final : public frames::ByteSource {
 public:
  explicit BodySource(http::Body* b) : body_(b) {}
  zelc::Result<std::size_t> Read(char* buf, std::size_t n) override { return body_->Read(buf, n); }

 private:
  http::Body* body_;
};

core::MethodResultPtr ResponseError(const std::string& errMsg) {
  return ErrorMethodResult(ResponseErrorValue(errMsg));
}

core::MonoResultPtr MonoError(const std::string& errMsg) { return core::NewMonoResult(nullptr, ResponseErrorValue(errMsg)); }

// Decodes one answer object's result or error into a mono result.
zelc::Result<data::serializers::ResultValue> DecodeAnswer(const JsonValue& response,
                                                          const data::serializers::MethodResultDeserializer& dec,
                                                          std::string_view invalidId, bool* terminal) {
  const JsonValue* result = response.Find("result");
  const JsonValue* error = response.Find("error");
  if (result && result->IsObject()) {
    if (terminal && result->Members().empty()) {
      *terminal = true;
      return data::serializers::ResultValue{};
    }
    return dec.DeserializeMethodResult(*result);
  }
  if (error && error->IsObject()) return dec.DeserializeMethodResult(*error);
  return Fail(RuntimeText(invalidId));
}

std::string CodecMessage(const msg::JsonRpc20Error& e) {
  if (e.data && e.data->IsString()) return e.data->Text();
  return e.message;
}

// The shared state of one streamed call.
struct StreamState {
  http::Response resp;
  std::shared_ptr<zelc::Channel<std::string>> raw = std::make_shared<zelc::Channel<std::string>>(1);
  core::ResponseStreamPtr results = std::make_shared<core::ResponseStreamChannel>(1);
  zelc::Context consumerCtx;  // ends when the consumer closes the stream
  zelc::Context readerCtx;    // also ends when reading fails or decoding stops
  zelc::CancelFunc cancelReader;
  std::mutex mu;
  std::optional<std::string> slot;  // the reader's failure

  void SetSlot(std::optional<std::string> e) {
    std::lock_guard l(mu);
    slot = std::move(e);
  }
  std::optional<std::string> Slot() {
    std::lock_guard l(mu);
    return slot;
  }
};

void RunReader(std::shared_ptr<StreamState> s) {
  BodySource src(s->resp.BodyReader.get());
  frames::QuarnFrameReader reader(src);
  for (;;) {
    if (s->readerCtx.Done()) {
      log::Info("Client canceled request");
      break;
    }
    auto frame = reader.ReadFrame();
    if (!frame) {
      if (frame.error().Is(zelc::ErrEOF) || s->consumerCtx.Done() || s->readerCtx.Done()) break;
      s->SetSlot(frame.error().Text());
      s->cancelReader();
      break;
    }
    if (!s->raw->Send(s->readerCtx, std::move(*frame))) {
      log::Info("Client canceled request while sending frame");
      break;
    }
  }
  s->resp.Close();
  s->raw->Close();
}

// Hands a result to the consumer; false once the consumer closed the stream
// or let go of it (the state's is then the only reference to the queue).
bool Offer(StreamState& s, core::MonoResultPtr r) {
  for (;;) {
    if (s.consumerCtx.Done()) return false;
    if (s.results->TrySend(r)) return true;
    if (s.results.use_count() <= 1) return false;
    auto [ctx, cancel] = zelc::WithTimeout(s.consumerCtx, std::chrono::milliseconds(200));
    auto st = s.results->Send(ctx, r);
    cancel();
    if (st) return true;
    if (st.error().Is(zelc::ErrClosed)) return false;
  }
}

void RunDecoder(std::shared_ptr<StreamState> s, bool clean) {
  msg::JsonRpcDecoder typed;
  data::serializers::cleanjson::JsonToDataValueDecoder cleanDec;
  const data::serializers::MethodResultDeserializer& dec =
      clean ? static_cast<const data::serializers::MethodResultDeserializer&>(cleanDec) : typed;
  auto offer = [&](core::MonoResultPtr r) { return Offer(*s, std::move(r)); };
  for (;;) {
    auto frame = s->raw->Receive(s->readerCtx);
    if (!frame) {
      // The reader stores its failure before it cancels and closes.
      if (auto e = s->Slot(); e && !s->consumerCtx.Done()) offer(MonoError(*e));
      break;
    }
    auto parsed = data::serializers::ParseJson(*frame);
    if (!parsed) {
      offer(MonoError(parsed.error().Text()));
      break;
    }
    auto checked = msg::GetJsonRpc20Response(*parsed);
    if (!checked) {
      offer(MonoError(CodecMessage(checked.error())));
      break;
    }
    bool terminal = false;
    auto r = DecodeAnswer(*parsed, dec, "quarn.protocol.client.response.error.invalidFrame", &terminal);
    if (terminal) {
      log::Debug("Received terminal frame");
      break;
    }
    if (!r) {
      offer(MonoError(r.error().Text()));
      break;
    }
    if (!offer(core::NewMonoResult(r->output, r->error))) break;
  }
  s->results->Close();
  s->cancelReader();
}

}  // namespace

ClientJSONRPCRequestProcessorPtr NewSsoSigningProcessor() { return std::make_shared<SsoSigningProcessor>(); }

JsonRpcHttpProtocol::JsonRpcHttpProtocol(std::string address)
    : address_(std::move(address)), requestPreProcessors_{NewSsoSigningProcessor()} {}

std::shared_ptr<JsonRpcHttpProtocol> NewJsonRpcHttpProtocol(std::string address) {
  return std::make_shared<JsonRpcHttpProtocol>(std::move(address));
}

zelc::Result<core::OutgoingRequest> JsonRpcHttpProtocol::BuildRequest(const std::string& serviceId,
                                                                      const std::string& operationId,
                                                                      const data::DataValuePtr& input,
                                                                      core::ExecutionContext& ec) {
  auto ac = ec.GetApplicationContext();
  if (ac) core::InsertOperationId(*ac);

  auto typed = msg::dispatcher(input.get(), false);
  if (!typed) return Fail(typed.error());
  auto inputJson = data::serializers::ParseJson(*typed);
  if (!inputJson) return Fail(inputJson.error());
  if (auto redacted = msg::dispatcher(input.get(), true)) log::Debugf("Invoking with input {}", *redacted);

  auto ctxJson = data::serializers::ParseJson(msg::ExecutionContextJson(ec));
  if (!ctxJson) return Fail(ctxJson.error());

  JsonValue params = JsonValue::MakeObject();
  params.Set("ctx", std::move(*ctxJson));
  params.Set("input", std::move(*inputJson));
  params.Set("operationId", JsonValue::String(operationId));
  params.Set("serviceId", JsonValue::String(serviceId));
  JsonValue request = JsonValue::MakeObject();
  request.Set("id", JsonValue::String(core::NewUUID()));
  request.Set("jsonrpc", JsonValue::String("2.0"));
  request.Set("method", JsonValue::String("invoke"));
  request.Set("params", std::move(params));
  for (const auto& p : requestPreProcessors_) {
    if (auto st = p->Process(request, serviceId, operationId, input, ec); !st) return Fail(st.error());
  }

  core::OutgoingRequest req;
  req.method = "POST";
  req.url = address_;
  req.body = data::serializers::ToJsonText(request);
  req.headers.emplace("Content-Type", "application/json");
  req.headers.emplace("Quarn-Service", serviceId);
  req.headers.emplace("Quarn-Operation", operationId);
  req.headers.emplace("User-Agent", AgentText());
  req.headers.emplace("Accept", "application/json");
  if (core::ClientAcceptsStream(ec.GetContext())) req.headers.emplace("Accept", streamingAcceptHeader_);
  copyContextsToHeaders(ec, req);
  return req;
}

core::MethodResultPtr JsonRpcHttpProtocol::Invoke(const std::string& serviceId, const std::string& operationId,
                                                  const data::DataValuePtr& input,
                                                  const core::ExecutionContextPtr& ec) {
  auto req = BuildRequest(serviceId, operationId, input, *ec);
  if (!req) return ErrorMethodResult(RequestErrorValue(req.error()));
  // A stream's consumer may close it early: the exchange is bound to a
  // child of the call's context that the close cancels.
  auto [consumerCtx, closeConsumer] = zelc::WithCancel(ec->GetContext());
  auto resp = transport_.executeRequest(*ec, *req, consumerCtx);
  if (!resp) {
    closeConsumer();
    return ErrorMethodResult(TransportErrorValue(resp.error()));
  }
  return HandleResponse(std::move(*resp), consumerCtx, closeConsumer);
}

core::MethodResultPtr JsonRpcHttpProtocol::HandleResponse(http::Response resp, const zelc::Context& consumerCtx,
                                                          zelc::CancelFunc closeConsumer) {
  auto values = resp.Headers.Values("Content-Type");
  if (values.empty()) {
    resp.Close();
    closeConsumer();
    return ResponseError(RuntimeText("quarn.protocol.client.response.error.missingContentType"));
  }
  const bool stream = core::MediaTypeContains(values, {kStreamMediaType});
  const bool clean = !stream && core::MediaTypeContains(values, {kCleanStreamMediaType});
  if (stream || clean) {
    auto s = std::make_shared<StreamState>();
    s->resp = std::move(resp);
    s->consumerCtx = consumerCtx;
    auto [readerCtx, cancelReader] = zelc::WithCancel(consumerCtx);
    s->readerCtx = readerCtx;
    s->cancelReader = cancelReader;
    // The result holds the queue before the decoder starts: the decoder
    // takes a queue that only it holds for one whose consumer let go, and
    // would end the stream after its first result.
    auto result = core::NewStreamMethodResult(s->results, [s, closeConsumer] {
      s->SetSlot(std::nullopt);
      closeConsumer();
    });
    std::thread(RunReader, s).detach();
    std::thread(RunDecoder, s, clean).detach();
    return result;
  }
  if (core::MediaTypeContains(values, {"application/json"})) {
    auto body = resp.ReadAll(kMaxResponseBody);
    resp.Close();
    closeConsumer();
    if (!body) return ResponseError(body.error().Text());
    auto parsed = data::serializers::ParseJson(*body);
    if (!parsed) return ResponseError(parsed.error().Text());
    auto checked = msg::GetJsonRpc20Response(*parsed);
    if (!checked) return ResponseError(CodecMessage(checked.error()));
    auto r = DecodeAnswer(*parsed, msg::JsonRpcDecoder(), "quarn.protocol.client.response.error.invalidResponse",
                          nullptr);
    if (!r) return ResponseError(r.error().Text());
    return core::NewMethodResult(r->output, r->error);
  }
  std::string joined;
  for (const auto& v : values) joined += (joined.empty() ? "" : ", ") + v;
  log::Errorf("Unknown content type of response: {}", joined);
  resp.Close();
  closeConsumer();
  // The catalogue text does not show the type; it is logged above.
  return ResponseError(RuntimeText("quarn.protocol.client.response.error.unknownContentType"));
}

}  // namespace quarn::protocol::client::internal
