// The planning report tasks: the interoperability report, the validation
// of components against the discovered environment, the import of a
// compatibility bundle and the precheck report, each the work of one API
// task. ReportTasks builds them on the service's task manager and starts
// each beside the call that asked for it.
//
//   auto tasks = zelctask::NewReportTasks(zelctask::DefaultReportTaskDependencies(manager, store, precheck));
//   auto id = tasks->StartPrecheckReport(ec, "9.0.2.0");   // ec carries the call's task invocation context
//
// Failures the user should act on come back as notifications of a
// successful result where the report allows it (the interoperability
// report's discovery errors); the precheck report fails with one message
// pair and an empty partial result.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "quarnlib/tasks/manager.h"
#include "quarnrt/core/execution_context.h"
#include "server/discovery/config/config.h"
#include "server/discovery/interop/planning_report.h"
#include "server/discovery/precheck/precheck.h"
#include "server/discovery/products/collector.h"
#include "server/discovery/products/whitelist.h"
#include "server/interop/compatibility/store.h"
#include "server/interop/discovery/collector.h"
#include "server/interop/manager.h"
#include "server/quarn/korvane/lcm/discovery/interop_report.h"
#include "server/quarn/korvane/lcm/update/update.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/upgrade/zor/tasks/tasks.h"
#include "server/util/kaltoclient/kaltoclient.h"
#include "server/util/message/message.h"
#include "server/util/quarn/pool.h"
#include "server/util/quarn/task.h"

namespace zelc::zelctask {

namespace dapi = quarnapi::korvane::lcm::discovery;
namespace uapi = quarnapi::korvane::lcm::update;

// The most bytes an imported bundle may inflate to.
inline constexpr size_t kMaxInflatedBundleBytes = size_t{64} << 20;

inline constexpr util::message::Definition kInteropUnexpectedError{"com.tarvik.korvane.zelc.interop.unexpected.error",
                                                                   "com.tarvik.korvane.zelc.general_resolution"};
// A discovery error whose code the report has no message for.
inline constexpr util::message::Definition kInteropGeneralError{"com.tarvik.korvane.zelc.interop.general.error",
                                                                "com.tarvik.korvane.zelc.general_resolution"};
inline constexpr util::message::Definition kPrecheckNotFound{"com.tarvik.korvane.lcm.precheck.update.notfound.error",
                                                             "com.tarvik.korvane.lcm.precheck.update.notfound.resolution"};
inline constexpr util::message::Definition kPrecheckRunning{"com.tarvik.korvane.zelc.precheck.running.error",
                                                            "com.tarvik.korvane.zelc.precheck.running.resolution"};
inline constexpr util::message::Definition kPrecheckUR{"com.tarvik.korvane.zelc.precheck.ur.error",
                                                       "com.tarvik.korvane.zelc.precheck.ur.resolution"};

// What the tasks are built from; the service fills it once
// (DefaultReportTaskDependencies), tests with stand-ins.
struct ReportTaskDependencies {
  quarn::tasks::ManagerPtr taskManager;
  // Interoperability report: a token session to the local server and its
  // release, the product collector, the settings, the catalogue and the
  // planning manager made from them.
  std::function<Result<util::kaltoclient::ClientPtr>(const Context&)> session;
  std::function<void(const Context&, const util::kaltoclient::ClientPtr&)> release;
  std::function<Result<discovery::products::CollectorPtr>(const Context&)> productCollector;
  std::function<Result<discovery::config::ReportGeneratorConfig>(const Context&)> reportConfig;
  std::function<Result<serviceconfig::UpdateConfig>(const Context&)> updateConfig;
  std::function<Result<discovery::products::ProductWhitelistPtr>(const Context&)> whitelist;
  std::function<Result<discovery::interop::ManagerPtr>(
      const Context&, discovery::products::CollectorPtr, discovery::config::ReportGeneratorConfig,
      serviceconfig::UpdateConfig, discovery::products::ProductWhitelistPtr)>
      interopManager;
  // The appliance's own version, named when an empty target is invalid.
  std::function<Result<std::string>(const Context&)> applianceVersion;
  // Validation: the component collector over a connection, and the manager.
  std::function<Result<interop::discovery::ComponentCollectorPtr>(const Context&,
                                                                  const util::kaltoclient::Connection&)>
      componentCollector;
  std::function<interop::ManagerPtr(const Context&, interop::discovery::ComponentCollectorPtr)> validationManager;
  // Bundle import.
  interop::compatibility::CompatibilityBundlePtr bundleStore;
  // Precheck report: a new reporter per report, the update settings.
  std::function<discovery::precheck::ReporterPtr(const Context&)> reporter;
  std::function<Result<discovery::config::KrConfig>(const Context&)> krConfig;
};

// The local token session, the product collector over the service's
// database, the default settings files, the process's catalogue, the
// planning and validation managers, the given bundle store and a reporter
// over the precheck runner's validation.
ReportTaskDependencies DefaultReportTaskDependencies(quarn::tasks::ManagerPtr taskManager,
                                                     interop::compatibility::CompatibilityBundlePtr bundleStore,
                                                     upgrade::zor::tasks::precheckFunc precheckFn);

// The reporter of one precheck report: the readiness executor over
// precheckFn, the CSV writer, the report retention and the telemetry.
discovery::precheck::ReporterPtr initReportGenerator(const Context& ctx, upgrade::zor::tasks::precheckFunc precheckFn);

// A copy of the caller's application context (its language), kept by a
// task beyond the call.
quarn::core::ExecutionContextPtr KeptExecutionContext(const quarn::core::ExecutionContext& ec);

class InteropReportTask final : public util::quarn::TaskImplementation {
 public:
  // spec: nullopt when the call carried none (the installed release).
  InteropReportTask(std::optional<dapi::InteropReportSpec> spec, quarn::core::ExecutionContextPtr ectx,
                    std::shared_ptr<const ReportTaskDependencies> deps)
      : spec_(std::move(spec)), ectx_(std::move(ectx)), deps_(std::move(deps)) {}
  util::quarn::TaskOutcome Run(const Context& ctx) override;
  Result<dapi::InteropReportResult> getInteropReport(const Context& ctx);

 private:
  std::optional<dapi::InteropReportSpec> spec_;
  quarn::core::ExecutionContextPtr ectx_;
  std::shared_ptr<const ReportTaskDependencies> deps_;
};

class SDDCInteropReportTask final : public util::quarn::TaskImplementation {
 public:
  SDDCInteropReportTask(std::vector<interop::iv::InteropValidationComponentSpec> spec, std::optional<interop::iv::InteropValidationFilterSpec> filter,
                        quarn::core::ExecutionContextPtr ectx, std::shared_ptr<const ReportTaskDependencies> deps)
      : spec_(std::move(spec)), filter_(std::move(filter)), ectx_(std::move(ectx)), deps_(std::move(deps)) {}
  util::quarn::TaskOutcome Run(const Context& ctx) override;

 private:
  std::vector<interop::iv::InteropValidationComponentSpec> spec_;
  std::optional<interop::iv::InteropValidationFilterSpec> filter_;
  quarn::core::ExecutionContextPtr ectx_;
  std::shared_ptr<const ReportTaskDependencies> deps_;
};

class InteropBundleTask final : public util::quarn::TaskImplementation {
 public:
  InteropBundleTask(std::string data, interop::compatibility::CompatibilityBundlePtr store)
      : data_(std::move(data)), store_(std::move(store)) {}
  util::quarn::TaskOutcome Run(const Context& ctx) override;

 private:
  std::string data_;
  interop::compatibility::CompatibilityBundlePtr store_;
};

class PrecheckReportTask final : public util::quarn::TaskImplementation {
 public:
  PrecheckReportTask(std::string version, quarn::core::ExecutionContextPtr ectx,
                     std::shared_ptr<const ReportTaskDependencies> deps)
      : version_(std::move(version)), ectx_(std::move(ectx)), deps_(std::move(deps)) {}
  util::quarn::TaskOutcome Run(const Context& ctx) override;

 private:
  Error handleError(const Error& err) const;
  std::string version_;
  quarn::core::ExecutionContextPtr ectx_;
  std::shared_ptr<const ReportTaskDependencies> deps_;
};

// The wire form of an interoperability result.
dapi::InteropReportResult ToWire(const discovery::interop::InteropResult& r);
// The inflated bytes of a gzip stream (its members one after another), at
// most limit of them.
Result<std::string> Gunzip(std::string_view bytes, size_t limit);

// The report tasks run on a few workers with a short queue: past them a
// start answers the limit error at once. One caller holds at most a
// quarter of those places: past that its own starts answer the limit
// error, while other callers' still find room.
inline constexpr size_t kReportTaskWorkers = 4;
inline constexpr size_t kReportTaskQueue = 32;
inline constexpr size_t kReportTaskPerCaller = (kReportTaskWorkers + kReportTaskQueue) / 4;

// The four tasks on the one task manager: each call builds its task from
// the caller's call (ec carries its task invocation context), bound to the
// caller as its user, queues it on the tasks' pool and answers with its
// identifier.
class ReportTasks {
 public:
  // REQUIRES: perCaller >= 1.
  explicit ReportTasks(ReportTaskDependencies deps, size_t workers = kReportTaskWorkers,
                       size_t queue = kReportTaskQueue, size_t perCaller = kReportTaskPerCaller)
      : deps_(std::make_shared<const ReportTaskDependencies>(std::move(deps))),
        perCaller_(perCaller),
        holds_(std::make_shared<Holds>()),
        pool_(std::make_unique<util::quarn::TaskPool>(workers, queue)) {}
  Result<std::string> StartInteropReport(quarn::core::ExecutionContext& ec,
                                         const std::optional<dapi::InteropReportSpec>& spec);
  Result<std::string> StartInteropValidation(quarn::core::ExecutionContext& ec,
                                             const std::vector<interop::iv::InteropValidationComponentSpec>& spec,
                                             const std::optional<interop::iv::InteropValidationFilterSpec>& filter);
  Result<std::string> StartInteropBundle(quarn::core::ExecutionContext& ec, std::string data);
  Result<std::string> StartPrecheckReport(quarn::core::ExecutionContext& ec, const std::string& version);
  const ReportTaskDependencies& Dependencies() const { return *deps_; }
  // Refuses new tasks, fails the queued ones and waits for the running ones.
  void Stop() { pool_->Stop(); }

 private:
  // The tasks each caller has queued or running; shared with the tasks,
  // which give their place back as they go, whenever that is.
  struct Holds {
    std::mutex mu;
    std::unordered_map<std::string, size_t> byCaller;
  };
  // creating: the line logged once the task's context is made (none when
  // the API layer logs its own).
  Result<std::string> start(quarn::core::ExecutionContext& ec, std::string_view description,
                            util::quarn::TaskImplementationPtr work, std::string_view creating = {});
  std::shared_ptr<const ReportTaskDependencies> deps_;
  const size_t perCaller_;
  std::shared_ptr<Holds> holds_;
  std::unique_ptr<util::quarn::TaskPool> pool_;
};
using ReportTasksPtr = std::shared_ptr<ReportTasks>;

}  // namespace zelc::zelctask
