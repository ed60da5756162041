#include "quarnrt/core/method.h"

#include <algorithm>
#include <cstdlib>

#include "quarnrt/bindings/error_values.h"
#include "quarnrt/l10n/error.h"
#include "quarnrt/log/logger.h"

namespace quarn::core {

namespace {

// A misuse of a result by the code that holds it, never by a caller's input.
[[noreturn]] void ProgrammingError(std::string_view msg) {
  log::Error(msg);
  std::abort();
}

constexpr std::string_view kInternalServerError = "com.tarvik.quarn.std.errors.internal_server_error";
constexpr std::string_view kInvalidArgument = "com.tarvik.quarn.std.errors.invalid_argument";
constexpr std::string_view kUnexpectedInput = "com.tarvik.quarn.std.errors.unexpected_input";
constexpr std::string_view kOperationNotFound = "com.tarvik.quarn.std.errors.operation_not_found";

}  // namespace

std::string MethodIdentifier::String() const {
  return "{{" + interfaceIdentifier_.Name() + "} " + methodName_ + "}";
}

InterfaceDefinition NewInterfaceDefinition(InterfaceIdentifier id, const std::vector<MethodIdentifier>& methods) {
  InterfaceDefinition::MethodIds ids;
  for (const auto& m : methods) ids.emplace(m.Name(), m);
  return InterfaceDefinition(std::move(id), std::move(ids));
}

const std::vector<data::ErrorDefinitionPtr>& ImplicitErrorDefinitions() {
  static const std::vector<data::ErrorDefinitionPtr> defs = {
      bindings::StdErrorDefinition(kInternalServerError),
      bindings::StdErrorDefinition(kInvalidArgument),
      bindings::StdErrorDefinition(kUnexpectedInput),
      bindings::StdErrorDefinition(kOperationNotFound),
  };
  return defs;
}

MethodDefinition NewMethodDefinition(std::string interfaceName, std::string methodName,
                                     data::DataDefinitionPtr input, data::DataDefinitionPtr output,
                                     const std::vector<data::ErrorDefinitionPtr>& errors) {
  MethodIdentifier id(InterfaceIdentifier(std::move(interfaceName)), std::move(methodName));
  if (!input) {
    log::Errorf("Input data definition of the MethodIdentifier: {} is missing.", id.String());
    return MethodDefinition();
  }
  if (!output) {
    log::Errorf("Output data definition of the MethodIdentifier: {} is missing.", id.String());
    return MethodDefinition();
  }
  MethodDefinition def;
  def.id_ = std::move(id);
  def.input_ = std::move(input);
  def.output_ = std::move(output);
  for (const auto& e : ImplicitErrorDefinitions()) {
    if (e) def.errors_[e->Name()] = e;
  }
  for (const auto& e : errors) {
    if (e) def.errors_[e->Name()] = e;
  }
  return def;
}

data::ErrorDefinitionPtr MethodDefinition::ErrorDefinition(std::string_view name) const {
  auto it = errors_.find(name);
  return it == errors_.end() ? nullptr : it->second;
}

std::vector<data::ErrorDefinitionPtr> MethodDefinition::ErrorDefinitions() const {
  // The map is ordered by name already.
  std::vector<data::ErrorDefinitionPtr> out;
  out.reserve(errors_.size());
  for (const auto& [name, def] : errors_) out.push_back(def);
  return out;
}

std::string MethodDefinition::String() const {
  std::string s;
  if (!id_.IsEmpty()) s += "Name: " + id_.GetInterfaceIdentifier().Name() + "." + id_.Name();
  if (input_) s += "Input: " + input_->String();
  if (output_) s += "Output: " + output_->String();
  for (const auto& [name, def] : errors_) s += "Error: " + name;
  return s;
}

// ---------------------------------------------------------------------------

namespace {

class DefaultMonoResult final : public MonoResult {
 public:
  DefaultMonoResult(data::DataValuePtr output, data::ErrorValuePtr error)
      : output_(std::move(output)), error_(std::move(error)) {}
  data::ErrorValuePtr Error() override { return error_; }
  bool IsSuccess() override { return error_ == nullptr; }
  data::DataValuePtr Output() override { return output_; }

 private:
  data::DataValuePtr output_;
  data::ErrorValuePtr error_;
};

ResponseStreamPtr ClosedStreamOf(MonoResultPtr r) {
  auto q = std::make_shared<ResponseStreamChannel>(1);
  (void)q->TrySend(std::move(r));
  q->Close();
  return q;
}

}  // namespace

MethodResult::MethodResult(bool initAsStream, ResponseStreamPtr stream, std::function<void()> closer,
                           std::optional<MethodResultRuntimeData> runtimeData)
    : initAsStream_(initAsStream),
      responseStream_(std::move(stream)),
      closer_(std::move(closer)),
      runtimeData_(std::move(runtimeData)) {}

MethodResult::MethodResult(MonoResultPtr ready, std::optional<MethodResultRuntimeData> runtimeData)
    : initAsStream_(false), result_(std::move(ready)), runtimeData_(std::move(runtimeData)) {}

void MethodResult::ReadMono() {
  if (resultState_ == 2) return;
  if (resultState_ == 1) {
    ProgrammingError("MethodResult is already consumed as stream and cannot be converted to mono result");
  }
  if (!responseStream_) {  // made ready
    resultState_ = 2;
    return;
  }
  auto next = responseStream_->Receive(zelc::Context::Background());
  if (next && *next) {
    result_ = std::move(*next);
  } else {
    // A producer that closed its stream without a result: report it rather
    // than hand the caller a success without output.
    result_ = NewMonoResult(nullptr, bindings::CreateErrorValueFromMessageId(
                                         bindings::InternalServerErrorDefinition(), "quarn.bindings.error.internal",
                                         {{"err", "method result stream closed without a result"}}));
  }
  resultState_ = 2;
  if (closer_) closer_();
}

data::ErrorValuePtr MethodResult::Error() {
  ReadMono();
  return result_->Error();
}

bool MethodResult::IsSuccess() {
  ReadMono();
  return result_->IsSuccess();
}

data::DataValuePtr MethodResult::Output() {
  ReadMono();
  return result_->Output();
}

ResponseStreamPtr MethodResult::ResponseStream() {
  if (resultState_ == 2) {
    ProgrammingError("MethodResult is already consumed as mono result and cannot be converted to stream");
  }
  resultState_ = 1;
  if (!responseStream_) responseStream_ = ClosedStreamOf(std::move(result_));
  return responseStream_;
}

MonoResultPtr NewMonoResult(data::DataValuePtr output, data::ErrorValuePtr error) {
  return std::make_shared<DefaultMonoResult>(std::move(output), std::move(error));
}

MethodResultPtr NewMethodResult(data::DataValuePtr output, data::ErrorValuePtr error) {
  return std::make_shared<MethodResult>(NewMonoResult(std::move(output), std::move(error)), std::nullopt);
}

MethodResultPtr NewDataResult(data::DataValuePtr output) { return NewMethodResult(std::move(output), nullptr); }

MethodResultPtr NewErrorResult(data::ErrorValuePtr error) { return NewMethodResult(nullptr, std::move(error)); }

MethodResultPtr NewDataResultWithData(data::DataValuePtr output, MethodResultRuntimeData runtimeData) {
  return std::make_shared<MethodResult>(NewMonoResult(std::move(output), nullptr), std::move(runtimeData));
}

MethodResultPtr NewErrorResultWithData(data::ErrorValuePtr error, MethodResultRuntimeData runtimeData) {
  return std::make_shared<MethodResult>(NewMonoResult(nullptr, std::move(error)), std::move(runtimeData));
}

MethodResultPtr NewStreamMethodResult(ResponseStreamPtr stream, std::function<void()> closer) {
  if (!stream || !closer) ProgrammingError("core.NewStreamMethodResult requires result channel and closer function");
  return std::make_shared<MethodResult>(true, std::move(stream), std::move(closer), std::nullopt);
}

MethodResultPtr NewStreamErrorMethodResult(ExecutionContext& ec, data::ErrorValuePtr error) {
  auto [child, cancel] = zelc::WithCancel(ec.GetContext());
  ec.WithContext(child);
  // The error result itself is the stream's one element.
  return NewStreamMethodResult(ClosedStreamOf(NewErrorResult(std::move(error))), std::move(cancel));
}

// ---------------------------------------------------------------------------

namespace {

ResponseType ResponseTypeOf(const ExecutionContext& ec) {
  auto v = ec.ConnectionMetadata(kResponseTypeKey);
  if (!v) return ResponseType{};
  if (const auto* rt = std::any_cast<ResponseType>(v->get())) return *rt;
  return ResponseType{};
}

}  // namespace

ResponseType GetResponseType(const zelc::Context& ctx) {
  // Connection metadata is read through an execution context over ctx.
  ExecutionContext probe(nullptr, nullptr);
  probe.WithContext(ctx);
  return ResponseTypeOf(probe);
}

bool ClientAcceptsStream(const zelc::Context& ctx) { return GetResponseType(ctx).streamResponse; }

bool ClientAcceptsMono(const zelc::Context& ctx) { return GetResponseType(ctx).monoResponse; }

namespace {

data::ErrorValuePtr InvalidRequest(std::string_view id) {
  return bindings::CreateErrorValueFromMessages(bindings::InvalidRequestDefinition(),
                                                l10n::Messages{l10n::NewRuntimeError(id)});
}

}  // namespace

BindingCheck ValidateServerBindings(ExecutionContext& ec, const ServerBindingInfo& binding) {
  const ResponseType rt = ResponseTypeOf(ec);
  if (binding.ProducesStream && !rt.streamResponse) {
    return {false, NewStreamErrorMethodResult(
                       ec, InvalidRequest("quarn.protocol.server.response.stream_type_not_acceptable"))};
  }
  if (!binding.ProducesStream && !rt.monoResponse) {
    return {false, NewErrorResult(InvalidRequest("quarn.protocol.server.response.mono_type_not_acceptable"))};
  }
  if (binding.IsTaskOperation && !std::string_view(binding.MethodName).ends_with(kTaskSuffix)) {
    return {false, NewErrorResult(InvalidRequest("quarn.protocol.server.response.non_task_not_acceptable"))};
  }
  return {true, nullptr};
}

}  // namespace quarn::core
