// The interoperability precheck: the supervisors registered with the
// managed server must stay compatible with the target version. It asks the
// service's own interoperability validation through the service's API, as
// a task that it starts, waits for and reads back. Only an incompatible
// supervisor is an error; everything else that goes wrong is a warning.
//
//   InteropValidator v;   // the three functions set, as the catalogue does
//   auto o = v.Validate(ctx, params);   // never an error
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "quarnrt/protocol/client/connector.h"
#include "server/component/upgradeprecheck/config/validators.h"
#include "server/quarn/sdk/korvane/lcm/interop/interop_validation.h"
#include "server/util/quarn/remote/remote.h"
#include "server/util/quarnurl/quarnurl.h"

namespace zelc::component::upgradeprecheck::config {

class InteropValidator : public Precheck {
 public:
  using ConnectorPtr = quarn::protocol::client::ConnectorPtr;
  std::function<util::quarn::remote::TasksClientPtr(ConnectorPtr)> getTaskClientFn;
  std::function<Result<ConnectorPtr>(const Context&, const util::quarnurl::Uri&)> getConnector;
  std::function<Result<std::string>(const Context&, ConnectorPtr, const std::string&)> runInteropTaskFn;

  static constexpr std::string_view TypeName() { return "InteropValidator"; }
  static constexpr std::string_view kSwitch = "ZEZ_INTEROP_V2";
  static constexpr std::string_view kServerProduct = "com.tarvik.Korvane";
  static constexpr std::string_view kSupervisorProduct = "com.tarvik.korvane.supervisor";
  static constexpr std::string_view kMissingBundle = "com.tarvik.korvane.zelc.interop.missing.bundle.error";
  // The wait when "interop-report-timeout" is not set: the validation reads
  // the compatibility data of every registered product.
  static constexpr std::chrono::minutes kDefaultTimeout{10};

  std::string ID() const override { return std::string(kIDPrefix) + "source.interop"; }
  std::string Name() const override { return DisplayName(TypeName()); }
  std::vector<Perspective> Perspectives() const override { return {kCheck, kDeclared}; }
  // The switch on and before the switchover; a failed switch query is off.
  Result<bool> IsApplicable(const Context& ctx, const Params& params) override;
  Outcome Validate(const Context& ctx, const Params& params) override;

  Wrapper validateImpl(const Context& ctx, const Params& params) const;
  Wrapper handleTaskErrors(const Context& ctx, const util::quarn::remote::task::Info& info) const;
  Wrapper handleInteropIssues(const Context& ctx, const interop::InteropValidationResult& result) const;
  Wrapper handleComponentCompatibility(const Context& ctx, std::string_view product,
                                       const interop::InteropValidationResult& result) const;
  Wrapper checkComponentCompatibility(const Context& ctx, const interop::InteropValidationAssociatedComponent& component,
                                      const interop::InteropValidationReportRow& row) const;
};

// The service's task client over the connector's standard task API.
util::quarn::remote::TasksClientPtr getTaskClient(InteropValidator::ConnectorPtr connector);
// Starts the validation of the server's target version for supervisors;
// the task's identifier.
Result<std::string> runInteropTask(const Context& ctx, InteropValidator::ConnectorPtr connector,
                                   const std::string& version);
// The first row of the managed server.
Result<const interop::InteropValidationReportRow*> getKorvaneRow(const interop::InteropValidationResult& result);

}  // namespace zelc::component::upgradeprecheck::config
