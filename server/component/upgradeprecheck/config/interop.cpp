#include "server/component/upgradeprecheck/config/interop.h"

#include <fmt/format.h>

#include "base/gotext.h"

#include "quarnrt/common/std_errors.h"
#include "server/logger/logger.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/fss/fss.h"
#include "server/util/message/message.h"

namespace zelc::component::upgradeprecheck::config {

namespace interop_impl {
using util::message::Definition;
namespace remote = util::quarn::remote;
constexpr std::string_view kNotRun = "korvane.deployment.migration_upgrade.interop_not_run.resolution";
constexpr Definition kFailed{"korvane.deployment.migration_upgrade.failed_to_run_interop.warn", kNotRun};
constexpr Definition kMissingBundle{"com.tarvik.korvane.zelc.interop.missing.bundle.error",
                                    "com.tarvik.korvane.zelc.interop.missing.bundle.resolution"};
constexpr Definition kUnknown{"korvane.deployment.migration_upgrade.component_unknown_compatibility", kNotRun};
constexpr Definition kIncompatible{"korvane.deployment.migration_upgrade.incompatible_component_version.err",
                                   "korvane.deployment.migration_upgrade.incompatible_component_version.resolution"};

Wrapper One(const Definition& d) {
  Wrapper w = util::notifications::NewWrapper();
  w.WithWarning(d.Notification());
  return w;
}

// A result value that is there: not null, not an unset optional.
bool HasResult(const remote::task::Info& info) {
  if (!info.Result) return false;
  if (info.Result->Type() != quarn::data::DataType::OPTIONAL) return true;
  return static_cast<const quarn::data::OptionalValue&>(*info.Result).IsSet();
}

std::string Describe(const interop::InteropValidationProductInfo& p) {
  return fmt::format("{{DisplayName:{} Name:{} Category:{}}}", p.DisplayName, p.Name, p.Category.Text());
}

const quarn::common::StandardErrorFields* StandardFields(const Error& e) {
  const auto* p = e.Payload<quarn::bindings::StructurePayload>();
  return p ? dynamic_cast<const quarn::common::StandardErrorFields*>(p->record.get()) : nullptr;
}
}  // namespace interop_impl
using namespace interop_impl;

util::quarn::remote::TasksClientPtr getTaskClient(InteropValidator::ConnectorPtr connector) {
  return remote::NewTaskClient(std::move(connector));
}

Result<std::string> runInteropTask(const Context& ctx, InteropValidator::ConnectorPtr connector,
                                   const std::string& version) {
  auto log = logger::WithCtxOpID(ctx);
  auto client = interop::NewInteropValidationClient(std::move(connector));
  interop::InteropValidationComponentSpec korvane;
  korvane.ProductName = std::string(InteropValidator::kServerProduct);
  korvane.Version = version;
  interop::InteropValidationSpec spec;
  spec.Components = {korvane};
  interop::InteropValidationFilterSpec filter;
  filter.ProductNames = {std::string(InteropValidator::kSupervisorProduct)};
  log.Infof("Running interop report for target component [{{ProductName:{} Version:{}}}] and filter spec [{}]",
            korvane.ProductName, version, filter.ProductNames[0]);
  auto id = client->Create_TaskWithContext(ctx, spec, filter);
  if (!id) {
    log.Errorf("Failed to start interopability validation task: {}", logger::TruncatedError(id.error().Text()));
    return Fail(id.error());
  }
  return id;
}

Result<const interop::InteropValidationReportRow*> getKorvaneRow(const interop::InteropValidationResult& result) {
  for (const auto& row : result.Report.Rows)
    if (row.TargetComponent.Product.Name == InteropValidator::kServerProduct) return &row;
  return Fail("no row for the Korvane target component");
}

Result<bool> InteropValidator::IsApplicable(const Context& ctx, const Params& params) {
  auto on = util::fss::Enabled(ctx, std::string(kSwitch));
  if (!on) {
    auto log = logger::WithCtxOpID(ctx);
    log.Warnf("Failed to check if {} FSS is enabled: {}",
              logger::Truncated(kSwitch), logger::TruncatedError(on.error().Text()));
    log.Info("Assuming that it is disabled");
    return false;
  }
  return *on && IsBeforeSwitchover(params);
}

Outcome InteropValidator::Validate(const Context& ctx, const Params& params) {
  return Guarded(ctx, TypeName(), [&]() -> Outcome {
    Wrapper w = validateImpl(ctx, params);
    util::notifications::Log(ctx, Name(), &w);
    return {std::move(w), std::nullopt};
  });
}

Wrapper InteropValidator::validateImpl(const Context& ctx, const Params& params) const {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Running interoperability check for the supervisor and the target Korvane version");
  Wrapper w = util::notifications::NewWrapper();
  auto url = util::quarnurl::Local(ctx, "/lcm/api");
  Result<ConnectorPtr> connector = url ? getConnector(ctx, *url) : Result<ConnectorPtr>(Fail(url.error()));
  if (!connector) {
    log.Errorf("Failed to get SAML connector {}", logger::TruncatedError(connector.error().Text()));
    return One(kFailed);
  }
  auto id = runInteropTaskFn(ctx, *connector, params.Version);
  if (!id) return One(kFailed);
  auto tasks = getTaskClientFn(*connector);
  auto timeout = serviceconfig::Get().Upgrade.InteropReportTimeout;
  if (timeout <= timeout.zero()) timeout = kDefaultTimeout;
  auto waited = tasks->WaitForTaskToFinish(ctx, *id, timeout);
  if (auto ended = ctx.Err()) {
    log.Errorf("Interop task {} was not waited for to its end: {}",
               logger::Truncated(*id), logger::TruncatedError(ended->Text()));
    return One(kFailed);
  }
  auto info = tasks->GetTaskInfo(ctx, *id);
  if (!info) {
    log.Errorf("Failed to get task info for task {}: {}",
               logger::Truncated(*id), logger::TruncatedError(info.error().Text()));
    return One(kFailed);
  }
  // A task still running after the wait has told nothing: that is no pass.
  if (!waited && info->Status != remote::task::kSucceeded && info->Status != remote::task::kFailed) {
    log.Errorf("Interop task {} did not finish within {}: {}",
               logger::Truncated(*id), FormatDuration(timeout), logger::TruncatedError(waited.error().Text()));
    return One(kFailed);
  }
  w.Append(handleTaskErrors(ctx, *info));
  if (!HasResult(*info)) {
    log.Info("Interop task returned no result.");
    return w;
  }
  auto result = remote::ConvertTaskResult<interop::InteropValidationResult>(
      ctx, *info, interop::InteropValidationResultBindingType());
  if (!result) {
    log.Errorf("Failed to convert task result to binding type for task {}: {}",
               logger::Truncated(*id), logger::TruncatedError(result.error().Text()));
    w.Append(One(kFailed));
    return w;
  }
  w.Append(handleInteropIssues(ctx, *result));
  w.Append(handleComponentCompatibility(ctx, kSupervisorProduct, *result));
  return w;
}

Wrapper InteropValidator::handleTaskErrors(const Context& ctx, const remote::task::Info& info) const {
  auto log = logger::WithCtxOpID(ctx);
  if (!info.Error_) {
    log.Info("Interop report has not returned an error");
    return util::notifications::NewWrapper();
  }
  auto err = remote::detail::TaskError(ctx, info);
  if (!err) {
    log.Errorf("Failed to convert the task's error: {}", logger::TruncatedError(err.error().Text()));
    return One(kFailed);
  }
  if (const auto* fields = StandardFields(*err)) {
    for (const auto& m : fields->Messages) {
      if (m.Id == kMissingBundle) {
        log.Error("Interop report failed to run due to missing BEXIM bundle.");
        return One(interop_impl::kMissingBundle);
      }
    }
  }
  log.Errorf("Interop report returned an error: {}", logger::TruncatedError(err->Text()));
  return One(kFailed);
}

Wrapper InteropValidator::handleInteropIssues(const Context& ctx,
                                              const interop::InteropValidationResult& result) const {
  Wrapper w = util::notifications::NewWrapper();
  if (!result.Issues) return w;
  auto log = logger::WithCtxOpID(ctx);
  for (const auto& n : result.Issues->Info.value_or(std::vector<util::notifications::Notification>{}))
    w.WithInformation(n);
  for (const auto& n : result.Issues->Warnings.value_or(std::vector<util::notifications::Notification>{}))
    w.WithWarning(n);
  for (const auto& n : result.Issues->Errors.value_or(std::vector<util::notifications::Notification>{})) {
    log.Infof("Interop returned error notification {}. Parsing it as a warning notification to not block the "
              "upgrade.",
              n.Id);
    w.WithWarning(n);
  }
  util::notifications::Log(ctx, "InteropReportIssues", &w);
  return w;
}

Wrapper InteropValidator::handleComponentCompatibility(const Context& ctx, std::string_view product,
                                                       const interop::InteropValidationResult& result) const {
  auto log = logger::WithCtxOpID(ctx);
  auto row = getKorvaneRow(result);
  if (!row) {
    log.Error("The generated interop report doesn't contain a row for the Korvane target component");
    return One(kFailed);
  }
  Wrapper w = util::notifications::NewWrapper();
  const auto& summary = (*row)->Summary;
  if (summary.IncompatibleCount == 0 && summary.UnknownCount == 0) {
    log.Info("There are no incompatible components with the target Korvane version");
    return w;
  }
  for (const auto& c : (*row)->AssociatedComponents)
    if (c.Component.Product.Name == product) w.Append(checkComponentCompatibility(ctx, c, **row));
  return w;
}

Wrapper InteropValidator::checkComponentCompatibility(const Context& ctx,
                                                      const interop::InteropValidationAssociatedComponent& component,
                                                      const interop::InteropValidationReportRow& row) const {
  auto log = logger::WithCtxOpID(ctx);
  Wrapper w = util::notifications::NewWrapper();
  const auto& c = component.Component;
  const std::string version = c.Version.value_or("unknown");
  const std::string& target = row.TargetComponent.Version;
  const std::string type = Describe(c.Product);
  if (component.Status == interop::kCompatible) {
    log.Infof("Component type {} with name {} on version {} is compatible with the terget Korvane version.", type,
              c.Name, version);
  } else if (component.Status == interop::kIncompatible) {
    log.Errorf("Component type {} with name {} on version {} is incompatible with the target Korvane version", type,
               c.Name, version);
    std::string releases;
    for (const auto& r : component.CompatibleReleases) releases += r.Version + " ";
    w.WithError(kIncompatible.MsgArgs(c.Name, version, target).ResArgs(releases).Notification());
  } else if (component.Status == interop::kUnknown) {
    log.Warnf("There is no information in the BEXIM bundle if component {} with name {} on version {} is compatible "
              "with the target Korvane version.",
              type, c.Name, version);
    w.WithWarning(kUnknown.MsgArgs(c.Name, version, target).Notification());
  }
  return w;
}

}  // namespace zelc::component::upgradeprecheck::config
