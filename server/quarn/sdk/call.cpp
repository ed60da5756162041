#include "server/quarn/sdk/call.h"

#include <fmt/format.h>

#include "quarnlib/quarn/std/errors/errors.h"
#include "quarnrt/bindings/error_values.h"
#include "quarnrt/core/method.h"
#include "quarnrt/protocol/client/internal/transport.h"

namespace zelc::quarnsdk {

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
  if (!r->IsSuccess()) {
    auto ev = r->Error();
    if (!ev) return Fail("com.tarvik.quarn.std.errors.internal_server_error");
    if (auto e = quarn::standard::errors::StandardErrorFromValue(ev)) return Fail(*e);
    return Fail(fmt::format("cannot convert the error value {}", ev->Name()));
  }
  return r->Output();
}

}  // namespace zelc::quarnsdk
