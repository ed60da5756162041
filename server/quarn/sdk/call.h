// One call of a generated client: the operation's REST description and the
// single-response type in the execution context, the input structure built
// from the native arguments, the invocation through the connector, and the
// error answer turned back into the standard error it names.
//
//   quarn::bindings::StructValueBuilder b(InputType(), conn->TypeConverter());
//   b.AddStructField("ChangeSpec", spec);
//   auto out = sdk::Call(ctx, *conn, "com.example.iface", "change", Meta(), b);
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "quarnrt/bindings/error_values.h"
#include "quarnrt/bindings/struct_value_builder.h"
#include "quarnrt/data/data_value.h"
#include "quarnrt/protocol/client/connector.h"
#include "quarnrt/protocol/operation_metadata.h"

namespace zelc::quarnsdk {

// The operation's output; an operation without output gives a void value
// or nullptr.
Result<quarn::data::DataValuePtr> Call(const Context& ctx, const quarn::protocol::client::Connector& c,
                                       std::string_view iface, std::string_view op,
                                       const quarn::protocol::OperationRestMetadata& rest,
                                       const quarn::bindings::StructValueBuilder& input);

// The output as a native record by its binding type.
template <class R>
Result<R> Output(const quarn::protocol::client::Connector& c, const quarn::data::DataValuePtr& v,
                 const quarn::bindings::BindingTypePtr& type) {
  auto r = c.TypeConverter().ToNative<R>(v, type);
  if (!r) return Fail(quarn::bindings::QUARNerrorsToError(r.error()));
  return std::move(*r);
}

}  // namespace zelc::quarnsdk
