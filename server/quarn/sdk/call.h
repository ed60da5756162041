// The generated-client family: one call of a remote operation. The
// operation's REST description and the single-response type go into the
// execution context, the input structure is built from the native
// arguments (nothing is sent when they do not convert), the connector's
// provider is invoked, and an error answer comes back as the standard error
// it names. Each call has an execution context of its own, so a fresh
// "opId".
//
// The clients of this service's own API take the operation from the served
// table itself, so client and skeleton share one definition:
//
//   static const quarnsdk::Interface remote(api::MigrationUpgradeTable());
//   auto out = quarnsdk::Invoke(ctx, *conn, remote, "check",   // sends "check$task"
//                               [&](StructValueBuilder& b) { b.AddStructField("Spec", spec); });
//   auto id = quarnsdk::Output<std::string>(*conn, *out, remote.Operation("check").output);
//
// Clients of other services describe the operation themselves:
//
//   quarn::bindings::StructValueBuilder b(InputType(), conn->TypeConverter());
//   b.AddStructField("ChangeSpec", spec);
//   auto out = quarnsdk::Call(ctx, *conn, "com.example.iface", "change", Meta(), b);
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "quarnrt/bindings/error_values.h"
#include "quarnrt/bindings/struct_value_builder.h"
#include "quarnrt/data/data_value.h"
#include "quarnrt/protocol/client/connector.h"
#include "quarnrt/protocol/operation_metadata.h"
#include "server/quarn/skeleton/skeleton.h"

namespace zelc::quarnsdk {

// The longest a plain form (one that takes no context, so no caller can end
// it) may run.
inline constexpr std::chrono::minutes kPlainCallTimeout{5};
// For tests: another bound in its place (nullopt: kPlainCallTimeout again).
void SetPlainCallTimeoutForTest(std::optional<std::chrono::milliseconds> d);

// The context-taking form: ctx's cancellation and deadline govern the call.
// The operation's output; an operation without output gives a void value
// or nullptr.
Result<quarn::data::DataValuePtr> Call(const Context& ctx, const quarn::protocol::client::Connector& c,
                                       std::string_view iface, std::string_view op,
                                       const quarn::protocol::OperationRestMetadata& rest,
                                       const quarn::bindings::StructValueBuilder& input);
// The plain form: a background context bounded by kPlainCallTimeout.
Result<quarn::data::DataValuePtr> CallPlain(const quarn::protocol::client::Connector& c, std::string_view iface,
                                            std::string_view op, const quarn::protocol::OperationRestMetadata& rest,
                                            const quarn::bindings::StructValueBuilder& input);

// An error answer as the standard error it names, with the remote's
// messages; a name that is no standard error, or a value that does not
// convert, gives the joined conversion error instead.
Error ErrorFromValue(const quarn::data::ErrorValuePtr& ev);
// Whether err is a standard error one of whose messages has the identifier
// id: the remote's identifiers are found there, not in the text.
bool HasMessage(const Error& err, std::string_view id);

// The output as a native record by its binding type.
template <class R>
Result<R> Output(const quarn::protocol::client::Connector& c, const quarn::data::DataValuePtr& v,
                 const quarn::bindings::BindingTypePtr& type) {
  auto r = c.TypeConverter().ToNative<R>(v, type);
  if (!r) return Fail(quarn::bindings::QUARNerrorsToError(r.error()));
  return std::move(*r);
}

// A remote interface of this service's own API as its served table
// describes it: the interface identifier and, by wire name, each
// operation's inputs, output, errors and REST mapping. Built once; only
// read afterwards.
class Interface {
 public:
  template <class P>
  explicit Interface(const quarnapi::skeleton::Table<P>& served) : identifier_(served.identifier) {
    for (const auto& o : served.operations) operations_.push_back(quarnapi::skeleton::Describe(o));
  }
  const std::string& Identifier() const { return identifier_; }
  // The operation of that wire name; a client names only operations its
  // table has (std::abort otherwise).
  const quarnapi::skeleton::BoundOperation& Operation(std::string_view wire) const;

 private:
  std::string identifier_;
  std::vector<quarnapi::skeleton::BoundOperation> operations_;
};

// Records the native arguments of a call by their native names.
using Arguments = std::function<void(quarn::bindings::StructValueBuilder&)>;

// One operation of an Interface (a task operation is invoked as
// "<wire>$task"), in the context-taking and in the plain form.
Result<quarn::data::DataValuePtr> Invoke(const Context& ctx, const quarn::protocol::client::Connector& c,
                                         const Interface& iface, std::string_view wire, const Arguments& args = {});
Result<quarn::data::DataValuePtr> InvokePlain(const quarn::protocol::client::Connector& c, const Interface& iface,
                                              std::string_view wire, const Arguments& args = {});

}  // namespace zelc::quarnsdk
