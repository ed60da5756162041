// Client of this service's interoperability validation
// "com.tarvik.korvane.lcm.interop.interop_validation": its "create" started
// as a task ("create$task"), and the records of the task's result. Records
// and operation are the served interface's own (InteropValidationTable).
//
//   auto c = interop::NewInteropValidationClient(connector);   // makes no call
//   interop::InteropValidationComponentSpec korvane;
//   korvane.ProductName = "com.tarvik.Korvane";
//   korvane.Version = "9.0.1";
//   auto id = c->Create_TaskWithContext(ctx, {{}, {korvane}}, filter);   // nullopt filter: none sent
//   auto r = remote::ConvertTaskResult<interop::InteropValidationResult>(ctx, info,
//                                                                       interop::InteropValidationResultBindingType());
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "quarnrt/protocol/client/connector.h"
#include "server/quarn/korvane/lcm/interop/interop_validation.h"

namespace zelc::interop {

namespace api = quarnapi::korvane::lcm::interop;
using api::kCompatible;
using api::kIncompatible;
using api::kInteropValidationInterface;
using api::kUnknown;
using api::InteropValidationAssociatedComponent;
using api::InteropValidationComponent;
using api::InteropValidationComponentInstance;
using api::InteropValidationComponentSpec;
using api::InteropValidationDeploymentConfig;
using api::InteropValidationFilterSpec;
using api::InteropValidationProductInfo;
using api::InteropValidationReleaseInfo;
using api::InteropValidationReport;
using api::InteropValidationReportRow;
using api::InteropValidationResult;
using api::InteropValidationResultBindingType;
using api::InteropValidationSpec;
using api::InteropValidationSummary;
using api::InteropValidationTargetComponent;

class InteropValidationClient {
 public:
  virtual ~InteropValidationClient() = default;
  // Starts "create$task"; the task's identifier.
  virtual Result<std::string> Create_TaskWithContext(const Context& ctx, const InteropValidationSpec& spec,
                                                     const std::optional<InteropValidationFilterSpec>& filter) = 0;
};
using InteropValidationClientPtr = std::shared_ptr<InteropValidationClient>;

InteropValidationClientPtr NewInteropValidationClient(quarn::protocol::client::ConnectorPtr connector);

}  // namespace zelc::interop
