#include "server/quarn/sdk/call.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "quarnlib/quarn/std/errors/errors.h"
#include "quarnrt/bindings/error_values.h"
#include "quarnrt/core/method.h"
#include "quarnrt/log/logger.h"
#include "quarnrt/protocol/client/internal/transport.h"

namespace zelc::quarnsdk {

namespace {

std::atomic<std::int64_t> gPlainMs{std::chrono::duration_cast<std::chrono::milliseconds>(kPlainCallTimeout).count()};

std::pair<Context, CancelFunc> PlainContext() {
  return WithTimeout(Context::Background(), std::chrono::milliseconds(gPlainMs.load()));
}

}  // namespace

void SetPlainCallTimeoutForTest(std::optional<std::chrono::milliseconds> d) {
  gPlainMs.store((d ? *d : std::chrono::duration_cast<std::chrono::milliseconds>(kPlainCallTimeout)).count());
}

Error ErrorFromValue(const quarn::data::ErrorValuePtr& ev) {
  if (!ev) return Error("com.tarvik.quarn.std.errors.internal_server_error");
  auto e = quarn::standard::errors::ConvertStandardError(ev);
  if (!e) return quarn::bindings::QUARNerrorsToError(e.error());
  return std::move(*e);
}

bool HasMessage(const Error& err, std::string_view id) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    const auto* p = e->OwnPayload<quarn::bindings::StructurePayload>();
    const auto* f = p ? dynamic_cast<const quarn::common::StandardErrorFields*>(p->record.get()) : nullptr;
    if (!f) continue;
    for (const auto& m : f->Messages)
      if (m.Id == id) return true;
  }
  return false;
}

Result<quarn::data::DataValuePtr> Call(const Context& ctx, const quarn::protocol::client::Connector& c,
                                       std::string_view iface, std::string_view op,
                                       const quarn::protocol::OperationRestMetadata& rest,
                                       const quarn::bindings::StructValueBuilder& input) {
  auto ec = c.NewExecutionContext();
  ec->WithContext(ctx);
  ec->SetConnectionMetadata(quarn::protocol::client::internal::kRESTMetadataKey, rest);
  ec->SetConnectionMetadata(quarn::core::kResponseTypeKey, quarn::core::ResponseType{true, false});
  auto in = input.GetStructValue();
  if (!in) return Fail(quarn::bindings::QUARNerrorsToError(in.error()));
  auto r = c.GetApiProvider()->Invoke(std::string(iface), std::string(op), *in, ec);
  if (!r->IsSuccess()) return Fail(ErrorFromValue(r->Error()));
  return r->Output();
}

Result<quarn::data::DataValuePtr> CallPlain(const quarn::protocol::client::Connector& c, std::string_view iface,
                                            std::string_view op, const quarn::protocol::OperationRestMetadata& rest,
                                            const quarn::bindings::StructValueBuilder& input) {
  auto [ctx, cancel] = PlainContext();
  auto r = Call(ctx, c, iface, op, rest, input);
  cancel();
  return r;
}

const quarnapi::skeleton::BoundOperation& Interface::Operation(std::string_view wire) const {
  for (const auto& o : operations_)
    if (o.wire == wire) return o;
  quarn::log::Errorf("{} has no operation {}", identifier_, wire);
  std::abort();
}

namespace {

// The input structure and the REST mapping are made afresh for each call,
// as the operation's table gives them.
Result<quarn::data::DataValuePtr> invoke(const Context& ctx, const quarn::protocol::client::Connector& c,
                                         const Interface& iface, std::string_view wire, const Arguments& args) {
  const auto& op = iface.Operation(wire);
  quarn::bindings::StructValueBuilder b(quarnapi::skeleton::InputType(op.inputs), c.TypeConverter());
  if (args) args(b);
  return Call(ctx, c, iface.Identifier(), op.Key(), quarnapi::skeleton::RestMetadataOf(op), b);
}

}  // namespace

Result<quarn::data::DataValuePtr> Invoke(const Context& ctx, const quarn::protocol::client::Connector& c,
                                         const Interface& iface, std::string_view wire, const Arguments& args) {
  return invoke(ctx, c, iface, wire, args);
}

Result<quarn::data::DataValuePtr> InvokePlain(const quarn::protocol::client::Connector& c, const Interface& iface,
                                              std::string_view wire, const Arguments& args) {
  auto [ctx, cancel] = PlainContext();
  auto r = invoke(ctx, c, iface, wire, args);
  cancel();
  return r;
}

}  // namespace zelc::quarnsdk
