#include "server/quarn/sdk/korvane/lcm/interop/interop_validation.h"

#include "server/quarn/sdk/call.h"

namespace zelc::interop {

namespace {

const quarnsdk::Interface& InteropRemote() {
  static const quarnsdk::Interface i(api::InteropValidationTable());
  return i;
}

class interopValidationClient final : public InteropValidationClient {
 public:
  explicit interopValidationClient(quarn::protocol::client::ConnectorPtr c) : connector_(std::move(c)) {}

  Result<std::string> Create_TaskWithContext(const Context& ctx, const InteropValidationSpec& spec,
                                             const std::optional<InteropValidationFilterSpec>& filter) override {
    auto out = quarnsdk::Invoke(ctx, *connector_, InteropRemote(), "create", [&](quarn::bindings::StructValueBuilder& b) {
      b.AddStructField("Spec", spec);
      b.AddStructField("Filter", filter);
    });
    if (!out) return Fail(out.error());
    return quarnsdk::Output<std::string>(*connector_, *out, InteropRemote().Operation("create").output);
  }

 private:
  quarn::protocol::client::ConnectorPtr connector_;
};

}  // namespace

InteropValidationClientPtr NewInteropValidationClient(quarn::protocol::client::ConnectorPtr connector) {
  return std::make_shared<interopValidationClient>(std::move(connector));
}

}  // namespace zelc::interop
