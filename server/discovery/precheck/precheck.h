// The planning side's check runners and the precheck report:
// - the general readiness executor runs the service's own prechecks in the
//   readiness perspective;
// - the update precheck executor asks the appliance management to precheck
//   an in-place update to a version;
// - the reporter runs the readiness executor, writes the CSV report, sends
//   a telemetry record and applies the report retention.
//
//   auto exec = precheck::NewUpdatePreCheckExecutor(connector::LocalSAMLConnector,
//                                                   precheck::getApplianceMgmtRPCClient,
//                                                   localization::NewMessage, Clock);
//   auto r = exec->Execute(ctx, {.TargetVersion = "9.0.2.0", .KrConfig = *kr});   // r->Issues
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "quarnlib/quarn/std/std_types.h"
#include "quarnrt/protocol/client/connector.h"
#include "server/discovery/config/config.h"
#include "server/discovery/utils/utils.h"
#include "server/quarn/notifications/notifications.h"
#include "server/quarn/sdk/appliance/update/pending.h"
#include "server/telemetry/telemetry.h"
#include "server/upgrade/zor/tasks/tasks.h"
#include "server/util/quarnurl/quarnurl.h"

namespace zelc::discovery::precheck {

using Notifications = quarnapi::notifications::Notifications;
using TimePoint = std::chrono::system_clock::time_point;

struct ExecutionRequest {
  std::string TargetVersion;
  config::KrConfig KrConfig;
};

struct ExecutionResult {
  Notifications Issues;
  TimePoint ExecutedAt{};
  std::int64_t EstimatedTimeToUpdate = 0;
};

struct Report {
  std::string FilePath;  // the bare file name
  ExecutionResult PreCheckResult;
};

class Executor {
 public:
  virtual ~Executor() = default;
  virtual Result<ExecutionResult> Execute(const Context& ctx, const ExecutionRequest& req) = 0;
};
using ExecutorPtr = std::shared_ptr<Executor>;

class ReportWriter {
 public:
  virtual ~ReportWriter() = default;
  // The bare name of the file written.
  virtual Result<std::string> Write(const Context& ctx, const ExecutionResult* result,
                                    const config::ReportGeneratorConfig* settings) = 0;
};
using ReportWriterPtr = std::shared_ptr<ReportWriter>;

class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual Result<precheck::Report> Report(const Context& ctx, const ExecutionRequest& req,
                                 const config::ReportGeneratorConfig& settings) = 0;
};
using ReporterPtr = std::shared_ptr<Reporter>;

using ValidateFunc = upgrade::zor::tasks::precheckFunc;
using RPCConnectorFunc =
    std::function<Result<quarn::protocol::client::ConnectorPtr>(const Context&, const util::quarnurl::Uri&)>;
using InitialiseRPCClientFunc = std::function<update::PendingClientPtr(quarn::protocol::client::ConnectorPtr)>;
using ErrorLocalisationFunc =
    std::function<::quarn::standard::LocalizableMessage(std::string_view id, const std::vector<std::string>& args)>;
using TimeFunc = std::function<TimePoint()>;

ExecutorPtr NewGeneralUpgradeReadinessExecutor(ValidateFunc validate);
ExecutorPtr NewUpdatePreCheckExecutor(RPCConnectorFunc rpcConnector, InitialiseRPCClientFunc initialiseRPCClient,
                                      ErrorLocalisationFunc errorLocalisation, TimeFunc timeNow);
update::PendingClientPtr getApplianceMgmtRPCClient(quarn::protocol::client::ConnectorPtr connector);

// True when the first "."-separated components differ as text.
bool isMajorUpdate(const std::string& current, const std::string& target);

// The CSV precheck report.
using OSCreateFunc = std::function<Result<int>(const std::string& path)>;  // an open descriptor
// Syncs a descriptor as fsync does (0, or -1 with errno); empty: fsync.
using SyncFunc = std::function<int(int fd)>;
// The report goes to a locked temporary beside its name, is synced, renamed
// over the name, and its folder synced; a folder that cannot be synced only
// warns, the report being whole and served under its name by then.
ReportWriterPtr NewCSVReportWriter(OSCreateFunc create, TimeFunc timeNow, SyncFunc sync = {});
// The writer over file creation (0666 less the umask) and the system clock.
ReportWriterPtr NewDefaultCSVReportWriter();
// The rows of the report as written, for a result at a time.
std::vector<std::vector<std::string>> getCSVRecords(const Context& ctx, const ExecutionResult& result,
                                                    const config::ReportGeneratorConfig& settings, TimePoint now);
// One record in the report's CSV form, with its line feed.
std::string CSVLine(const std::vector<std::string>& fields);
// "<prefix><local time stamp>.<extension>".
std::string getCSVFileName(const config::ReportGeneratorConfig& settings, TimePoint now);

using DeleteOldReportsFunc =
    std::function<Status(const Context&, const config::ReportGeneratorConfig&, utils::ReportType)>;
using PublishFunc = std::function<bool(const Context&, telemetry::Data&)>;
ReporterPtr NewPreCheckReporter(ExecutorPtr readiness, ReportWriterPtr writer, DeleteOldReportsFunc deleteOldReports,
                                PublishFunc publish);

}  // namespace zelc::discovery::precheck
