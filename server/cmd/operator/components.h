// The component start-up, the API wiring and the stop steps that fill the
// places of the process frame.
//
// Each component adds itself by one entry: a served interface to
// ServedInterfaces() (in the order of registration), a start-up step in
// InitializeComponents (or InitializeBeforeServing, for what only the
// requests themselves need), a stop step in FirstStopSteps/LastStopSteps.
// docs/startup.md lists what is still missing.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "quarnrt/core/method.h"
#include "http/http.h"

namespace quarn::tasks {
class InMemoryManager;
}
namespace zelc::quarnapi::korvane::lcm::deployment {
class MigrationUpgradeProvider;
class PrechecksProvider;
namespace migration_upgrade {
class StatusProvider;
class PlannedDowntimeProvider;
}  // namespace migration_upgrade
}  // namespace zelc::quarnapi::korvane::lcm::deployment
namespace zelc::quarnapi::korvane::lcm::update {
class PrecheckReportProvider;
}
namespace zelc::quarnimpl::korvane::lcm::draft {
class DraftImpl;
}  // namespace zelc::quarnimpl::korvane::lcm::draft
namespace zelc::discovery::updateprovider {
class Provider;
}
namespace zelc::upgrade::patcher {
class Zelc;
}
namespace zelc::interop::compatibility {
class CompatibilityBundle;
using CompatibilityBundlePtr = std::shared_ptr<CompatibilityBundle>;
}  // namespace zelc::interop::compatibility

namespace zelc::zelctask {
class ReportTasks;
}
namespace zelc::depot {
class ServicesManager;
}
namespace zelc::upgrade::iso {
class Manager;
}
namespace zelc::upgrade::dataproviders {
class UpgradeContextProvider;
}

namespace zelc::cmd {

class StartGate;

// What the interfaces are built from.
struct ApiDeps {
  std::shared_ptr<quarn::tasks::InMemoryManager> taskManager;
  // The providers of the upgrade's interfaces; an interface whose provider
  // is not set is not served.
  std::shared_ptr<quarnapi::korvane::lcm::deployment::MigrationUpgradeProvider> migrationUpgrade;
  std::shared_ptr<quarnapi::korvane::lcm::deployment::migration_upgrade::StatusProvider> status;
  std::shared_ptr<quarnapi::korvane::lcm::deployment::migration_upgrade::PlannedDowntimeProvider> plannedDowntime;
  // The one draft service, for the upgrade-draft interface.
  std::shared_ptr<quarnimpl::korvane::lcm::draft::DraftImpl> draft;
  // The unified prechecks' task provider.
  std::shared_ptr<quarnapi::korvane::lcm::deployment::PrechecksProvider> prechecks;
  // The pending updates' provider; the patcher check, for the patcher
  // interface.
  std::shared_ptr<discovery::updateprovider::Provider> pendingUpdates;
  std::shared_ptr<upgrade::patcher::Zelc> patcher;
  // The local copy of the compatibility bundle that the interoperability
  // checks refresh and read.
  interop::compatibility::CompatibilityBundlePtr interopBundle;
  // The planning report tasks (interoperability report and validation,
  // bundle import, precheck report) on the one task manager; the precheck
  // report's, the interoperability report's, the bundle import's and the
  // validation's interfaces start them.
  std::shared_ptr<zelctask::ReportTasks> reportTasks;
  // For the depot services interface: the one depot services manager,
  // only while the depot integration is supported.
  std::shared_ptr<depot::ServicesManager> depotServices;
  // The precheck report's task provider, over reportTasks.
  std::shared_ptr<quarnapi::korvane::lcm::update::PrecheckReportProvider> precheckReport;
  // The one payload stage manager, for the upgrade-payload interface.
  std::shared_ptr<upgrade::iso::Manager> payloadStage;
};

struct ServedInterface {
  std::string name;
  // Empty: always registered. Otherwise the interface is registered only
  // while this answers true.
  std::function<bool(const Context&)> condition;
  // Null: not served (what it needs is missing).
  std::function<quarn::core::DualInterfacePtr(const ApiDeps&)> make;
};

// The served interfaces in the order of registration.
const std::vector<ServedInterface>& ServedInterfaces();

// The process's one draft service, built on first use (by the API wiring);
// its policy restore goes through the one payload stage manager.
std::shared_ptr<quarnimpl::korvane::lcm::draft::DraftImpl> DraftService();
std::shared_ptr<upgrade::iso::Manager> PayloadStageManager();
// The process's one pending update provider and patcher check, built on
// first use (by the API wiring).
std::shared_ptr<discovery::updateprovider::Provider> PendingUpdateProvider();
std::shared_ptr<upgrade::patcher::Zelc> PatcherCheck();
// The process's one store of the compatibility bundle, built on first use
// (by the API wiring).
interop::compatibility::CompatibilityBundlePtr InteropBundleStore();
// The process's one starter of the planning report tasks, over the task
// manager, the bundle store and the precheck runner, built on first use (by
// the API wiring).
std::shared_ptr<zelctask::ReportTasks> ReportTaskStarter();
// The process's one depot services manager while the depot integration is
// supported (a failed check counts as unsupported), else null; logs which.
std::shared_ptr<depot::ServicesManager> DepotServicesManager(const Context& ctx);
// The process's one provider of the precheck report interface, over the
// report tasks' precheck report.
std::shared_ptr<quarnapi::korvane::lcm::update::PrecheckReportProvider> PrecheckReportService();
// The process's one task manager (finished tasks kept 24 hours).
std::shared_ptr<quarn::tasks::InMemoryManager> GetTaskManager();

// Component steps of the start-up, after the configuration is loaded (once
// the socket accepts; requests wait for them). They start the upgrade's
// first steps on a thread of their own, which InitializeBeforeServing
// waits for: the message bundles, the upgrade's wiring and the first half
// of its controller (the state store opened, the process assembled). The
// log file's folder becomes the folder of the upgrade's reports.
void InitializeComponents(const Context& root, const std::string& logFile);
// The start-up steps that run once the socket accepts and before it serves
// a request, since nothing the API's wiring builds depends on them: the
// end of what InitializeComponents started, then the upgrade's controller
// started, the orchestrator and the upgrade an earlier instance left.
void InitializeBeforeServing(const Context& root, const Context& apiCtx);
// Builds the API and mounts "/lcm/api", "/lcm/rest/" and "/lcm-ui/" on mux.
// Their requests are served once started is open, apart from the API's
// calls that need only the wired API (NeedsOnlyTheWiring).
void InitializeQuarnEndpoints(const Context& apiCtx, zelc::http::ServeMux& mux, std::shared_ptr<StartGate> started);
// The API steps of the process start: the wiring, then "/lcm-reports/" and
// the not-found answer of every other path, both once started is open.
// They run once the socket accepts, after the components and before
// InitializeBeforeServing, and the process opens started once all have
// ended.
void ApiSteps(const Context& apiCtx, zelc::http::ServeMux& mux, const std::shared_ptr<StartGate>& started);
// A call that is answered from the wired API alone, before the start has
// ended: a call of the introspection services (the API's description,
// complete once the API is wired) without credentials for the
// authentication filter to check (the sessions it would check them against
// may be loaded later in the start).
bool NeedsOnlyTheWiring(const std::string& serviceId, const quarn::core::ExecutionContext& ec);
// The start-up steps that run once the start has ended (the process calls
// it after opening started), beside the serving: the authentication start,
// and the interfaces' method definitions built ahead of the calls that
// need them. No request waits for them.
void AfterStartSteps(const Context& root);
void FirstStopSteps(const Context& root);
void LastStopSteps(const Context& root);

// The pooled managed-object sessions: token connections log in with the
// service's holder-of-key token (service account, else solution user).
void ConfigureManagedObjectSessions(const Context& ctx);

// Reloads the sessions a previous instance handed over and removes the
// sessions file after the delay (60 s in the service).
void LoadHandedOverSessions(const Context& ctx, std::chrono::milliseconds removalDelay);
// The HTTP server's known callers: a request whose head names a live
// session of the API's store ("tarvik-api-session-id") is its user's
// (SessionUserKey; root's own key), one caller for all that user's
// sessions: privileged for root and for a user the authorization filter
// lately confirmed may upgrade (UpgradeConfirmations), else signed in.
// Every other request is anonymous, and so is every request before wired
// has opened: the store is made during the start-up. It answers from
// memory, with neither logging nor more than a short shared lock.
std::function<zelc::http::Caller(const zelc::http::Request&)> KnownCaller(std::shared_ptr<StartGate> wired);

// The web-client session the source kept for the switchover, read back
// while the stored upgrade is in "SWITCHOVER" or "CANCELING"; a failed read
// is logged and returned.
Status LoadPersistedUISessionForZORSwitchover(
    const Context& ctx, const std::shared_ptr<upgrade::dataproviders::UpgradeContextProvider>& store);

// PLUG-IN REGISTRATION, once the server runs: the web-client plug-in's
// extension record over a pooled token session. Without a session it
// warns and the service serves on (a record that could not be updated is
// the registration's own warning and no error); an error here stops the
// service (its cause is logged by the registration).
Status RegisterPluginAtStart(const Context& ctx);

// The web-client files under dir, without listings and without following
// links out of dir, apart from the allowed old file-server folders and the
// resolved paths that staged answers true for: a staged repository's
// folders are listed by name, since its clients and the stage's own check
// fetch them.
zelc::http::Handler NewWebClientFileServer(std::string dir, std::vector<std::string> allowedLinkTargets,
                                           std::function<bool(const std::string&)> staged = {});
void CreateFileServerSymlinks(const Context& ctx);

}  // namespace zelc::cmd
