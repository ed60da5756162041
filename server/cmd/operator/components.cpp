/*
 * Builds the operator's long-lived services and takes them through start and stop.
 * InitializeComponents comes first and launches PrepareUpgrade on its own thread. ApiSteps then
 * wires the interfaces and web paths, InitializeBeforeServing collects the prepared upgrade and
 * starts it, and AfterStartSteps begins the work that requests need not wait for. Two stop steps
 * end the work and then close what it used. The steps share state through function-local statics
 * such as GetTaskManager and ServedApi. Calls that arrive early are held on a StartGate, which
 * lets the API be mounted before the upgrade has been resumed.
 */
#include "server/cmd/operator/components.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "quarnlib/pqy/server/tasks_api.h"
#include "quarnlib/tasks/manager.h"
#include "quarnrt/protocol/server/endpoints.h"
#include "quarnrt/provider/local/local_provider.h"
#include "quarnrt/security/authn_filter.h"
#include "quarnrt/security/jwt.h"
#include "quarnrt/security/sso.h"
#include "server/cmd/operator/serving.h"
#include "server/cmd/operator/upgrade_wiring.h"
#include "server/component/dbreplication/dbreplication.h"
#include "server/component/plugin/registration.h"
#include "server/component/plugin/saml_hook.h"
#include "server/component/plugin/session_store.h"
#include "server/component/quarnauth/sessions.h"
#include "server/component/upgraderepo/upgraderepo.h"
#include "server/quarn/korvane/lcm/deployment/migration_upgrade_api.h"
#include "server/quarn/korvane/lcm/deployment/status_api.h"
#include "server/quarn/korvane/lcm/deployment/draft_checks/container.h"
#include "server/quarn/korvane/lcm/deployment/draft_checks/source_config.h"
#include "server/quarn/korvane/lcm/deployment/draft_checks/target.h"
#include "server/quarn/korvane/lcm/deployment/upgrade_draft/upgrade_draft.h"
#include "server/quarn/korvane/lcm/deployment/upgrade_support.h"
#include "server/quarn/impl/korvane/lcm/deployment/upgrade_support.h"
#include "server/component/upgradeprecheck/upgradeprecheck.h"
#include "server/component/upgradeprecheck/tasks/tasks.h"
#include "server/quarn/korvane/lcm/deployment/migration_upgrade_internal/migration_upgrade_internal.h"
#include "server/quarn/korvane/lcm/deployment/migration_upgrade/recommendation/recommendation.h"
#include "server/quarn/impl/korvane/lcm/deployment/migration_upgrade_internal_provider.h"
#include "server/quarn/impl/korvane/lcm/deployment/migration_upgrade_provider.h"
#include "server/quarn/impl/korvane/lcm/deployment/migration_upgrade/recommendation/recommendation.h"
#include "server/quarn/impl/korvane/lcm/deployment/migration_upgrade/status.h"
#include "server/quarn/impl/korvane/lcm/container/container.h"
#include "server/quarn/impl/korvane/lcm/draft/draft.h"
#include "server/quarn/impl/korvane/lcm/serviceinfo/serviceinfo.h"
#include "server/quarn/impl/korvane/lcm/discovery/associated_products.h"
#include "server/quarn/impl/korvane/lcm/discovery/product_catalog.h"
#include "server/quarn/korvane/lcm/discovery/associated_products.h"
#include "server/quarn/korvane/lcm/discovery/product_catalog.h"
#include "server/quarn/impl/korvane/lcm/update/pending.h"
#include "server/quarn/impl/korvane/lcm/update/precheck_report.h"
#include "server/quarn/impl/korvane/lcm/discovery/interop_report.h"
#include "server/quarn/impl/korvane/lcm/upgrade_payload/upgrade_payload.h"
#include "server/quarn/korvane/lcm/update/update.h"
#include "server/quarn/korvane/lcm/upgrade_payload/upgrade_payload.h"
#include "server/quarn/impl/korvane/lcm/sourceConfig/source_config.h"
#include "server/quarn/impl/korvane/lcm/target/target.h"
#include "server/upgrade/container/container.h"
#include "server/upgrade/draft/draft.h"
#include "server/upgrade/draft/validation.h"
#include "server/upgrade/iso/iso.h"
#include "server/upgrade/target/target.h"
#include "server/database/database.h"
#include "server/discovery/node/node.h"
#include "server/discovery/updateprovider/updateprovider.h"
#include "server/interop/compatibility/store.h"
#include "server/quarn/impl/korvane/lcm/interop/interop.h"
#include "server/quarn/korvane/lcm/interop/interop_bundle.h"
#include "server/quarn/korvane/lcm/interop/interop_validation.h"
#include "server/util/fss/fss.h"
#include "server/zelctask/report_tasks.h"
#include "server/depot/depot.h"
#include "server/util/preld/preld.h"
#include "server/localization/localization.h"
#include "server/pkg/ssolib/ssolib.h"
#include "server/logger/logger.h"
#include "http/serve_file.h"
#include "server/quarn/auth/authz_filter.h"
#include "server/quarn/auth/handlers.h"
#include "server/quarn/auth/identity.h"
#include "server/quarn/auth/privilege_memory.h"
#include "server/quarn/auth/session_manager.h"
#include "server/quarn/auth/task_filter.h"
#include "server/quarn/impl/pqy/session.h"
#include "server/quarn/pqy/session_api.h"
#include "server/report/report.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/appliance/pnid.h"
#include "server/upgrade/dataproviders/upgrade_context_provider.h"
#include "server/upgrade/highavailability/operations.h"
#include "server/upgrade/patcher/patcher.h"
#include "server/upgrade/zor/engine/engine.h"
#include "server/upgrade/zor/startup.h"
#include "server/upgrade/zor/stateexecutors/stateexecutors.h"
#include "server/util/file/file.h"
#include "server/util/kaltoclient/kaltoclient.h"
#include "server/zor/operatorctl/controller.h"
#include "server/zor/precheck/controller.h"
#include "server/zor/precheck/process/process.h"
#include "server/zor/upgrade/controller.h"
#include "server/zor/upgrade/orchestrator_engine.h"
#include "server/zor/upgrade/process/pools.h"
#include "server/zor/upgrade/process/process.h"
#include "server/zor/upgrade/process/target_pools.h"
#include "server/zor/upgrade/telemetry/telemetry.h"

namespace zelc::cmd {

namespace {

// Absolute appliance names; the uses below pass them through util::file::Name before touching the
// disk, and a new use should do the same.
constexpr const char* kMetadataDir = "/var/lib/tarvik-zelc/operator/current/quarn/metadata";
constexpr const char* kWebAppDir = "/var/lib/tarvik-zelc/operator/current/htdocs/webapp";
constexpr const char* kOldWebAppDir = "/var/tarvik-zelc/htdocs/webapp/";

// Resolves links and dot segments through realpath, which needs the path to exist. A missing or
// unreadable path gives "", so callers have to treat "" as "no such place" and not as a folder.
std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

// Compares text only, so both arguments have to be resolved already. The added slash keeps
// siblings apart: "/a/web2" is not under "/a/web", while "/a/web/x" and "/a/web" itself are. An
// empty dir, which is what RealPath gives for a missing folder, contains nothing.
bool Under(const std::string& path, const std::string& dir) {
  return !dir.empty() && (path == dir || path.rfind(dir + "/", 0) == 0);
}

// What the start-up hands to the API steps and the stop steps.
struct UpgradeHost {
  upgrade::zor::Store store;
  // Empty until InitializeBeforeServing sets it, so a stop that comes earlier has to test it
  // before the call.
  std::function<void()> cancelOrchestrator;
};
// Made at the first call and kept for the life of the process, so the start and stop steps reach
// the same object without passing it along.
UpgradeHost& Upgrade() {
  static UpgradeHost h;
  return h;
}

// The feature switch of a served interface; a failed query counts as off.
bool isFSSEnabled(const Context& ctx, const std::string& name) {
  // Three outcomes become two: a successful query gives the switch's own state, and a failed one
  // gives false with a warning. A caller therefore cannot tell "off" from "unknown" except in the
  // log.
  auto on = util::fss::Enabled(ctx, name);
  if (!on) {
    logger::WithCtxOpID(ctx).Warnf("Failed to find the state of FeatureState {} due to: {}",
                                   logger::Truncated(name), logger::TruncatedError(on.error().Text()));
    return false;
  }
  return *on;
}

// Both interoperability entries below ask for this one switch, each with its own query.
constexpr const char* kInteropV2Switch = "ZEZ_INTEROP_V2";

}  // namespace

// Each entry has a name, an optional condition and a maker. InitializeQuarnEndpoints goes through
// the list in order: an empty condition, written {}, means the entry is not conditional, a false
// condition drops it before its maker runs, and a null from the maker drops it with a warning. The
// list itself is built once, but a maker runs every time it is called, so anything that must exist
// once belongs in an accessor or in ApiDeps, not in a maker.
const std::vector<ServedInterface>& ServedInterfaces() {
  static const std::vector<ServedInterface> list = {
      {"com.tarvik.pqy.session", {},
       [](const ApiDeps&) -> quarn::core::DualInterfacePtr {
         return quarnapi::pqy::NewSessionApiInterface(std::make_shared<quarnapi::impl::pqy::SessionImpl>());
       }},
      // A user's populate-defaults tasks are that user's alone.
      {"com.tarvik.pqy.tasks", {},
       [](const ApiDeps& d) -> quarn::core::DualInterfacePtr {
         return quarn::pqy::server::NewTasksApiInterface(std::make_shared<quarnapi::auth::TaskFilter>(d.taskManager));
       }},
      {"com.tarvik.korvane.lcm.discovery.product_catalog", {},
       [](const ApiDeps&) -> quarn::core::DualInterfacePtr {
         return quarnapi::korvane::lcm::discovery::NewProductCatalogApiInterface(
             std::make_shared<quarnimpl::korvane::lcm::discovery::ProductCatalogImpl>());
       }},
      // The products beside the server, over the service's own database
      // pool (opened before the API is wired); the catalog above lists
      // those a user may add.
      {"com.tarvik.korvane.lcm.discovery.associated_products", {},
       [](const ApiDeps&) -> quarn::core::DualInterfacePtr {
         std::shared_ptr<dataproviders::ManualDiscoverProductProviderIf> store;
         // Without a database pool the store stays null and the interface is still served, unlike
         // the entries that return null when their provider is missing. The pool is looked up
         // while the API is wired, so a pool opened later would not reach this object.
         if (database::HasSQLDb()) store = std::make_shared<dataproviders::ManualDiscoverProductProvider>(database::GetSQLDb());
         return quarnapi::korvane::lcm::discovery::NewAssociatedProductsApiInterface(
             std::make_shared<quarnimpl::korvane::lcm::discovery::AssociatedProductsImpl>(
                 quarnimpl::korvane::lcm::discovery::AssociatedProductsDeps{.store = std::move(store)}));
       }},
      // The planning interoperability report over the report tasks.
      {"com.tarvik.korvane.lcm.discovery.interop_report", {},
       [](const ApiDeps& d) -> quarn::core::DualInterfacePtr {
         // Null tells the wiring to leave the interface out; the name is logged there, so nothing
         // is logged here.
         if (!d.reportTasks) return nullptr;
         return quarnapi::korvane::lcm::discovery::NewInteropReportApiInterface(
             std::make_shared<quarnimpl::korvane::lcm::discovery::InteropReportImpl>(
                 [tasks = d.reportTasks](quarn::core::ExecutionContext& ec,
                                         const std::optional<quarnapi::korvane::lcm::discovery::InteropReportSpec>& spec) {
                   // The lambda keeps its own shared pointer to the report tasks, because the
                   // ApiDeps it came from is a local of the wiring function and is gone by the
                   // time a call arrives.
                   return tasks->StartInteropReport(ec, spec);
                 },
                 d.taskManager));
       }},
      // The bundle import and the interoperability validation, only while
      // their feature switch is on.
      {"com.tarvik.korvane.lcm.interop.interop_bundle",
       [](const Context& ctx) {
         // Asked while the API is wired, not at each call: flipping the switch later neither adds
         // nor removes the interface in a running process.
         const bool on = isFSSEnabled(ctx, kInteropV2Switch);
         logger::WithCtxOpID(ctx).Info(on ? "Adding Bundle Upload API" : "Skipping Bundle Upload API");
         return on;
       },
       [](const ApiDeps& d) -> quarn::core::DualInterfacePtr {
         if (!d.reportTasks) return nullptr;
         return quarnapi::korvane::lcm::interop::NewInteropBundleApiInterface(
             std::make_shared<quarnimpl::korvane::lcm::interop::InteropBundleImpl>(
                 [tasks = d.reportTasks](quarn::core::ExecutionContext& ec, std::string data) {
                   // The bundle's bytes are moved on into the task, so a large upload is not
                   // copied again at this step.
                   return tasks->StartInteropBundle(ec, std::move(data));
                 },
                 d.taskManager));
       }},
      {"com.tarvik.korvane.lcm.interop.interop_validation",
       [](const Context& ctx) {
         const bool on = isFSSEnabled(ctx, kInteropV2Switch);
         if (on) logger::WithCtxOpID(ctx).Info("Adding interop v2 api");
         return on;
       },
       [](const ApiDeps& d) -> quarn::core::DualInterfacePtr {
         // Checked even though the switch is on, since the switch says nothing about whether the
         // report tasks were built.
         if (!d.reportTasks) return nullptr;
         return quarnapi::korvane::lcm::interop::NewInteropValidationApiInterface(
             std::make_shared<quarnimpl::korvane::lcm::interop::InteropValidationImpl>(
                 [tasks = d.reportTasks](quarn::core::ExecutionContext& ec,
                                         const std::vector<quarnapi::korvane::lcm::interop::InteropValidationComponentSpec>& spec,
                                         const std::optional<quarnapi::korvane::lcm::interop::InteropValidationFilterSpec>& filter) {
                   return tasks->StartInteropValidation(ec, spec, filter);
                 },
                 d.taskManager));
       }},
      // A finder of its own, over the appliance's directory.
      {"com.tarvik.korvane.lcm.topology.nodes", {},
       [](const ApiDeps&) -> quarn::core::DualInterfacePtr {
         return quarnapi::korvane::lcm::topology::NewNodesApiInterface(
             std::make_shared<quarnimpl::korvane::lcm::serviceinfo::NodesImpl>(
                 quarnimpl::korvane::lcm::serviceinfo::NodesDeps{
                     .finder = discovery::node::NewFinder(discovery::node::NewLDAPClient())}));
       }},
      {"com.tarvik.korvane.lcm.update.pending", {},
       [](const ApiDeps& d) -> quarn::core::DualInterfacePtr {
         // A null provider has to be caught here: the implementation would otherwise be built
         // around it and the interface served.
         if (!d.pendingUpdates) return nullptr;
         return quarnapi::korvane::lcm::update::NewPendingApiInterface(
             std::make_shared<quarnimpl::korvane::lcm::update::PendingImpl>(
                 quarnimpl::korvane::lcm::update::PendingDeps{.provider = d.pendingUpdates}));
       }},
      {"com.tarvik.korvane.lcm.update.precheck_report", {},
       [](const ApiDeps& d) -> quarn::core::DualInterfacePtr {
         if (!d.precheckReport) return nullptr;
         return quarnapi::korvane::lcm::update::NewPrecheckReportApiInterface(d.precheckReport);
       }},
      {"com.tarvik.korvane.lcm.reports", {},
       [](const ApiDeps&) -> quarn::core::DualInterfacePtr {
         return quarnapi::korvane::lcm::reports::NewReportsApiInterface(
             std::make_shared<quarnimpl::korvane::lcm::serviceinfo::LocationImpl>());
       }},
      // On every appliance and in every state: the refresher's switch
      // decides what a notification renews.
      {"com.tarvik.korvane.lcm.notifications.ndc.certificate", {},
       [](const ApiDeps&) -> quarn::core::DualInterfacePtr {
         return quarnapi::korvane::lcm::certificate::NewCertificateApiInterface(
             std::make_shared<quarnimpl::korvane::lcm::serviceinfo::CertificateImpl>(
                 quarnimpl::korvane::lcm::serviceinfo::CertificateDeps{}));
       }},
      // The upgrade-support interfaces, each over its store.
      {"com.tarvik.korvane.lcm.deployment.ZOR_upgrade_controller", {},
       [](const ApiDeps& d) -> quarn::core::DualInterfacePtr {
         return quarnapi::korvane::lcm::deployment::NewZORUpgradeControllerApiInterface(
             std::make_shared<quarnimpl::korvane::lcm::deployment::ZORUpgradeController>(d.taskManager));
       }},
      {"com.tarvik.korvane.lcm.deployment.desired_state", {},
       [](const ApiDeps&) -> quarn::core::DualInterfacePtr {
         return quarnapi::korvane::lcm::deployment::NewDesiredStateApiInterface(
             std::make_shared<quarnimpl::korvane::lcm::deployment::DesiredStateProvider>(
                 upgrade::desiredstate::NewManager(util::file::Name(upgrade::desiredstate::kDesiredStateFile))));
       }},
      {"com.tarvik.korvane.lcm.deployment.precheck_list", {},
       [](const ApiDeps&) -> quarn::core::DualInterfacePtr {
         // The three functions are handed over uncalled, so the lists are worked out when a
         // request asks and not frozen at wiring time.
         return quarnapi::korvane::lcm::deployment::NewPrecheckListApiInterface(
             std::make_shared<quarnimpl::korvane::lcm::deployment::PrecheckList>(
                 component::upgradeprecheck::GetAllPrecheckIDs, component::upgradeprecheck::GetDisabledPrecheckIDs,
                 component::upgradeprecheck::UpdatePrecheckStatus));
       }},
      {"com.tarvik.korvane.lcm.deployment.repository", {},
       [](const ApiDeps&) -> quarn::core::DualInterfacePtr {
         return quarnapi::korvane::lcm::deployment::NewRepositoryApiInterface(
             std::make_shared<quarnimpl::korvane::lcm::deployment::Repository>(
                 upgrade::repository::NewManager(util::file::Name(upgrade::repository::kPolicyFile))));
       }},
      {"com.tarvik.korvane.lcm.deployment.migration_upgrade", {},
       [](const ApiDeps& d) -> quarn::core::DualInterfacePtr {
         if (!d.migrationUpgrade) return nullptr;
         // The provider goes in as it is, with no wrapper made here. The wiring creates it before
         // it walks this list, and the same holds for the status, draft, planned downtime and
         // precheck providers.
         return quarnapi::korvane::lcm::deployment::NewMigrationUpgradeApiInterface(d.migrationUpgrade);
       }},
      {"com.tarvik.korvane.lcm.deployment.migration_upgrade.status", {},
       [](const ApiDeps& d) -> quarn::core::DualInterfacePtr {
         if (!d.status) return nullptr;
         return quarnapi::korvane::lcm::deployment::migration_upgrade::NewStatusApiInterface(d.status);
       }},
      {"com.tarvik.korvane.lcm.deployment.capabilities", {},
       [](const ApiDeps&) -> quarn::core::DualInterfacePtr {
         return quarnapi::korvane::lcm::deployment::NewCapabilitiesApiInterface(
             quarnimpl::korvane::lcm::deployment::NewCapabilitiesProvider());
       }},
      {"com.tarvik.korvane.lcm.patcher", {},
       [](const ApiDeps& d) -> quarn::core::DualInterfacePtr {
         if (!d.patcher) return nullptr;
         return quarnapi::korvane::lcm::patcher::NewPatcherApiInterface(
             std::make_shared<quarnimpl::korvane::lcm::serviceinfo::PatcherImpl>(d.patcher));
       }},
      // The draft wizard over the one draft service.
      {"com.tarvik.korvane.lcm.deployment.upgrade_draft", {},
       [](const ApiDeps& d) -> quarn::core::DualInterfacePtr {
         if (!d.draft) return nullptr;
         return quarnapi::korvane::lcm::deployment::upgrade_draft::NewUpgradeDraftApiInterface(d.draft);
       }},
      {"com.tarvik.korvane.lcm.deployment.target", {},
       [](const ApiDeps&) -> quarn::core::DualInterfacePtr {
         // The version check is bound here as a function pointer, so this container is complete
         // once built and needs no later step.
         return quarnapi::korvane::lcm::deployment::target::NewTargetApiInterface(
             quarnimpl::korvane::lcm::target::NewTargetDeployment(upgrade::target::NewTargetContainer(
                 {.validateVersion = &upgrade::target::validateTargetContainerVersion})));
       }},
      // The wizard's check of the source (the target location's check
      // above has its version check bound at start-up).
      {"com.tarvik.korvane.lcm.deployment.source_config", {},
       [](const ApiDeps&) -> quarn::core::DualInterfacePtr {
         return quarnapi::korvane::lcm::deployment::source_config::NewSourceConfigApiInterface(
             quarnimpl::korvane::lcm::source_config::NewSourceConfigImpl({}));
       }},
      {"com.tarvik.korvane.lcm.upgrade_payload", {},
       [](const ApiDeps& d) -> quarn::core::DualInterfacePtr {
         // The stage manager behind this interface is the one DraftService hands to its policy
         // restorer, as both come from PayloadStageManager. Building another here would break the
         // rule that a restore never runs beside a stage.
         if (!d.payloadStage) return nullptr;
         return quarnapi::korvane::lcm::upgrade_payload::NewUpgradePayloadApiInterface(
             std::make_shared<quarnimpl::korvane::lcm::upgrade_payload::UpgradePayloadImpl>(
                 quarnimpl::korvane::lcm::upgrade_payload::UpgradePayloadDeps{.manager = d.payloadStage}));
       }},
      {"com.tarvik.korvane.lcm.deployment.migration_upgrade_internal", {},
       [](const ApiDeps& d) -> quarn::core::DualInterfacePtr {
         // The policy manager is built from the same policy file name as the repository entry's,
         // so a change of that file's location has to reach both entries.
         return quarnapi::korvane::lcm::deployment::NewMigrationUpgradeInternalApiInterface(
             std::make_shared<quarnimpl::korvane::lcm::deployment::MigrationUpgradeInternal>(
                 d.taskManager, upgrade::repository::NewManager(util::file::Name(upgrade::repository::kPolicyFile)),
                 util::file::Name(quarnimpl::korvane::lcm::deployment::kDownloadPartition)));
       }},
      {"com.tarvik.korvane.lcm.deployment.container", {},
       [](const ApiDeps&) -> quarn::core::DualInterfacePtr {
         return quarnapi::korvane::lcm::deployment::container::NewContainerApiInterface(
             quarnimpl::korvane::lcm::container::NewManagementContainerImpl(
                 upgrade::container::NewManagementContainer()));
       }},
      {"com.tarvik.korvane.lcm.deployment.migration_upgrade.recommendation.capacity", {},
       [](const ApiDeps&) -> quarn::core::DualInterfacePtr {
         return quarnapi::korvane::lcm::deployment::migration_upgrade::recommendation::NewCapacityApiInterface(
             std::make_shared<quarnimpl::korvane::lcm::deployment::migration_upgrade::recommendation::Capacity>());
       }},
      {"com.tarvik.korvane.lcm.deployment.migration_upgrade.recommendation.time_estimates", {},
       [](const ApiDeps&) -> quarn::core::DualInterfacePtr {
         return quarnapi::korvane::lcm::deployment::migration_upgrade::recommendation::NewTimeEstimatesApiInterface(
             std::make_shared<quarnimpl::korvane::lcm::deployment::migration_upgrade::recommendation::TimeEstimates>());
       }},
      {"com.tarvik.korvane.lcm.deployment.migration_upgrade.planned_downtime", {},
       [](const ApiDeps& d) -> quarn::core::DualInterfacePtr {
         if (!d.plannedDowntime) return nullptr;
         return quarnapi::korvane::lcm::deployment::migration_upgrade::NewPlannedDowntimeApiInterface(d.plannedDowntime);
       }},
      {"com.tarvik.korvane.lcm.deployment.prechecks", {},
       [](const ApiDeps& d) -> quarn::core::DualInterfacePtr {
         if (!d.prechecks) return nullptr;
         return quarnapi::korvane::lcm::deployment::NewPrechecksApiInterface(d.prechecks);
       }},
      // Last, and only while the depot integration is supported (the wiring
      // then has the one services manager).
      {"com.tarvik.korvane.lcm.depot.services", {},
       [](const ApiDeps& d) -> quarn::core::DualInterfacePtr {
         // Null is the ordinary result on an appliance without depot support, so the "provider is
         // missing" warning in the log is expected there.
         if (!d.depotServices) return nullptr;
         return quarnapi::korvane::lcm::depot::NewServicesApiInterface(
             std::make_shared<quarnimpl::korvane::lcm::serviceinfo::ServicesImpl>(d.depotServices));
       }},
  };
  return list;
}

namespace {

// The draft's hand-back of the update policy after an ISO stage, through
// the stage manager itself, so that it never runs beside a stage.
class StagePolicyRestorer final : public upgrade::draft::PolicyRestorer {
 public:
  // Shares ownership of the manager, so it outlives neither the draft that holds this object nor a
  // stage in progress.
  explicit StagePolicyRestorer(std::shared_ptr<upgrade::iso::Manager> m) : m_(std::move(m)) {}
  Status RestoreSoftwarePolicyFile(const Context& ctx) override { return m_->RestoreSoftwarePolicyFile(ctx); }

 private:
  std::shared_ptr<upgrade::iso::Manager> m_;
};

}  // namespace

// The first call builds the manager and later calls return the same one. C++ runs the initializer
// of a function-local static once even when several threads arrive together, so this accessor and
// the similar ones below need no lock of their own for creation.
std::shared_ptr<upgrade::iso::Manager> PayloadStageManager() {
  static const auto m = upgrade::iso::NewManager();
  return m;
}

// One draft for the process. Its policy restorer is built around the shared stage manager, which
// the first call here creates if nothing has asked for it yet.
std::shared_ptr<quarnimpl::korvane::lcm::draft::DraftImpl> DraftService() {
  // The validation reads the running upgrade's status: target checks wait
  // while it runs.
  static const auto draft = quarnimpl::korvane::lcm::draft::NewDraftImpl(
      std::make_shared<StagePolicyRestorer>(PayloadStageManager()),
      upgrade::draft::NewValidationDriver(quarnimpl::korvane::lcm::deployment::migration_upgrade::NewStatus()));
  return draft;
}

// The one task manager that the task interface, the report tasks, the prechecks and the upgrade
// providers are given. A task started through one of them can therefore be looked up through the
// task interface, and a single CancelRunning at stop reaches them all. The preservation time
// passed in is 24 hours.
std::shared_ptr<quarn::tasks::InMemoryManager> GetTaskManager() {
  static auto manager = quarn::tasks::NewInMemoryManager({quarn::tasks::WithTaskPreservationTime(std::chrono::hours(24))});
  return manager;
}

// Reads the sessions that LastStopSteps of the previous operator wrote to this path, and has the
// file deleted after removalDelay. A failed load is logged and the start goes on, so users then
// have to sign in again. The delay has to be longer than the load takes, since both work on the
// same file.
void LoadHandedOverSessions(const Context& ctx, std::chrono::milliseconds removalDelay) {
  const std::string path = component::quarnauth::SessionsFilePath();
  // A writer killed while writing the file leaves live session IDs behind.
  util::file::RemoveStaleTemporaries(path);
  struct stat st{};
  // Leaves early only when the file is known to be absent, the normal case with no upgrade before.
  // Any other stat failure goes on, so that the load reports it and the deletion is still tried.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return;
  // Started before the load, so the file is deleted whether or not the load succeeds. The thread
  // is detached and outlives this function, which is why path and delay are captured by value;
  // references would dangle long before the sleep ends.
  std::thread([path, removalDelay] {
    std::this_thread::sleep_for(removalDelay);
    auto removed = util::file::Remove(path);
    if (removed) {
      logger::Process().Info("Session file was cleaned up");
    } else {
      logger::Process().Warnf("Failed to delete the session file: {}", logger::TruncatedError(removed.error().Text()));
    }
  }).detach();
  // Runs on the caller's thread, so when this function returns the sessions are either in place or
  // reported as lost.
  if (auto s = component::quarnauth::LoadSessions(ctx, path); !s) {
    logger::WithCtxOpID(ctx).Errorf("Failed to reload previous operator sessions: {}",
                                    logger::TruncatedError(s.error().Text()));
  }
}

// Makes a function that sorts a request by its head alone into unknown, signed in or privileged,
// together with the session's user key. A default Caller stands for unknown and is the answer to
// each failed lookup. The sorting does not authenticate the request: the handlers of the
// authentication filter do that later.
std::function<zelc::http::Caller(const zelc::http::Request&)> KnownCaller(std::shared_ptr<StartGate> wired) {
  return [wired = std::move(wired)](const zelc::http::Request& head) -> zelc::http::Caller {
    using zelc::http::Caller;
    // Has to come first, because the session manager may not be set up before the gate opens.
    // IsOpen answers at once where Wait would block, so an early request is sorted as unknown and
    // not held up here.
    if (!wired->IsOpen()) return {};
    const std::string id = head.header.Get("tarvik-api-session-id");
    auto* store = quarnapi::auth::GetSessionManager();
    // Covers both a request that carries no session header and a process that has no session
    // manager, so store is not null from here on.
    if (id.empty() || !store) return {};
    auto user = store->Peek(id);
    if (!user) return {};
    // A root session counts as privileged without a look at the remembered confirmations. The key
    // is moved out, which is fine because user is a local that is not read again on this path.
    if (user->Root) return {Caller::kPrivileged, std::move(user->Key)};
    // The privilege is asked of the server for the user as the checks name it.
    const std::string asked = user->Domain ? user->Username + "@" + *user->Domain : user->Username;
    return {quarnapi::auth::UpgradeConfirmations().Holds(asked) ? Caller::kPrivileged : Caller::kSignedIn,
            std::move(user->Key)};
  };
}

// Has to run before PrepareUpgrade starts, whose wiring checks for these sessions.
void ConfigureManagedObjectSessions(const Context& ctx) {
  // The SSO domain names the token service; without it the default one is
  // used, which the library logs. Its lookup runs the install-parameter
  // tool: it goes on beside the start, and what needs the domain waits.
  ssolib::InitializeInBackground(ctx);
  // The signer is handed over as a function and not called here, so setting up the pool does not
  // wait for the background lookup.
  util::kaltoclient::ConfigurePool({.hokSigner = ssolib::GetHOKSigner});
}

namespace {

// The authentication start fetches the token-signing keys, up to five times
// with pauses; requests do not wait for it, since every token check fetches
// the keys itself. The first stop step ends it.
struct AuthStart {
  // Has to be joined before the process tears down its statics: destroying a std::thread that is
  // still joinable ends the program through std::terminate. FirstStopSteps does the join.
  std::thread thread;
  std::function<void()> cancel;
};
AuthStart& Auth() {
  static AuthStart a;
  return a;
}

// To be called once per process, since assigning to a std::thread that is still joinable also ends
// in std::terminate.
void StartAuthentication(const Context& root) {
  auto [ctx, cancel] = WithCancel(root);
  // Stored before the thread starts, so there is no moment when the thread runs and the stop step
  // has nothing to cancel it with.
  Auth().cancel = cancel;
  Auth().thread = std::thread([ctx = ctx] {
    // Failure is logged and changes nothing else: the service keeps running, and there is no
    // further attempt from this thread.
    if (auto s = quarnapi::auth::Initialize(ctx); !s) {
      logger::WithCtxOpID(ctx).Errorf("Unable to init auth: {}", logger::TruncatedError(s.error().Text()));
    }
  });
}

}  // namespace

// The folders of the files the service persists: a write killed before
// its rename (kill -9, power loss) left its temporary there.
constexpr const char* kStateFolders[] = {
    "/var/lib/tarvik-zelc", "/etc/tarvik-zelc", "/var/tarvik-zelc", "/storage/lifecycle/zelc/current",
    "/storage/lifecycle/zelc/upgrade/db/current", "/storage/lifecycle/zelc/interop"};

namespace {

// The upgrade's start-up steps that need nothing the API's wiring, the
// sessions or the database make, and start nothing: they run on a thread
// of their own beside those (InitializeComponents starts it), and
// InitializeBeforeServing takes their outcome.
struct UpgradePreparation {
  upgrade::zor::Store store;
  upgrade::zor::Executions executions;
  // Prepared but not started. It has no engine running until InitializeBeforeServing passes it to
  // StartController.
  std::shared_ptr<zor::upgrade::PreparedController> controller;
};
// Holds a result only between InitializeComponents, which fills it, and InitializeBeforeServing,
// which takes it. A future's get can be used once, so a second taker would fail, and so would one
// that comes before the launch.
std::future<UpgradePreparation>& PreparingUpgrade() {
  static std::future<UpgradePreparation> f;
  return f;
}

// The reports folder as the report writers read it ("dir_path" of the
// report settings); "" when the settings name none.
std::string ReportsFolder(const Context& ctx) {
  const std::string path = report::SettingsPath();
  // A missing settings file is an ordinary case and ends here, before LoadConfig is asked to read
  // it.
  if (::access(path.c_str(), F_OK) != 0) return "";
  auto settings = report::LoadConfig(ctx, path, '=');
  if (!settings) return "";
  auto it = settings->find("dir_path");
  // The raw entry goes through SettingValue, so the caller gets the folder in the form the report
  // writers use.
  return it == settings->end() ? "" : report::SettingValue(it->second);
}

// Runs beside the rest of InitializeComponents, so it may use only what was set up before its
// launch: the settings, the PNID and the token sessions. The steps that return an error are fatal
// here. The code relies on Fatalf not returning, as the lines after two of the checks dereference
// the result without another test.
UpgradePreparation PrepareUpgrade(const Context& root, const std::string& logFile) {
  auto log = logger::Process();
  UpgradePreparation p;
  // The messages are read by the upgrade's steps and by requests only.
  if (auto s = localization::Initialize(root, util::file::Name(serviceconfig::Get().LocalesFolder)); !s) {
    log.Fatalf("Unable to initialize localizer, err: {}", logger::TruncatedError(s.error().Text()));
  }
  // A catalogue type without its validator would silently never run.
  if (auto s = component::upgradeprecheck::config::CheckCatalogue(); !s) {
    log.Fatalf("Unable to build the upgrade prechecks: {}", logger::TruncatedError(s.error().Text()));
  }
  log.Info("Starting ZOR Public Orchestrator.");
  // Empty until the orchestrator's Init loads the file.
  p.store = upgrade::dataproviders::NewUpgradeContextProvider(upgrade::dataproviders::NewUpgradeContextFileProvider());
  // The state executions, the HA operations and the controller are all given this same store, so
  // what one of them records about the upgrade is there for the others. The store therefore has to
  // be created first.
  p.executions = upgrade::zor::stateexecutors::All(p.store);
  // The cluster HA operations of the Switchover state; the switchover object
  // opens the server database on first use, not here.
  upgrade::zor::stateexecutors::SetHaOperations(upgrade::highavailability::NewHaOperations(p.store));
  auto config = ConfigureUpgrade(logFile);
  if (!config) log.Fatalf("Failed to initialize service map: {}", logger::TruncatedError(config.error().Text()));
  // The configuration is moved into the controller and must not be read afterwards.
  // PrepareController builds without starting; a pool left from an earlier run stays at rest until
  // StartController.
  auto prepared = zor::upgrade::PrepareController(root, p.store, std::move(*config));
  if (!prepared) log.Fatalf("Failed to initialize service map: {}", logger::TruncatedError(prepared.error().Text()));
  p.controller = std::move(*prepared);
  return p;
}

}  // namespace

// The order matters. Leftover temporaries go first, before the later steps begin work in those
// folders. The PNID and the token sessions come before the upgrade's thread, which may need them,
// and the session manager comes before the sessions handed over to it. The database is opened
// last, beside the running preparation, which for that reason must not use it.
void InitializeComponents(const Context& root, const std::string& logFile) {
  auto log = logger::Process();
  for (const char* dir : kStateFolders) util::file::RemoveStaleTemporariesIn(util::file::Name(dir));
  // The settings file can hold any text, so only an absolute path is swept. A relative one would
  // be taken from whatever the working directory is. The empty test also guards front(), which is
  // undefined on an empty string.
  if (const std::string dir = ReportsFolder(root); !dir.empty() && dir.front() == '/') {
    util::file::RemoveStaleTemporariesIn(util::file::Clean(dir));
  }
  serviceconfig::ServiceConfig cfg = serviceconfig::Get();
  if (auto s = util::appliance::ReadPNID(root); !s) {
    log.Fatalf("Failed to initialize Korvane PNID helper: {}", logger::TruncatedError(s.error().Text()));
  }
  ConfigureManagedObjectSessions(root);
  // After the token sessions, which the upgrade's wiring checks for.
  PreparingUpgrade() = std::async(std::launch::async, PrepareUpgrade, root, logFile);
  quarnapi::auth::InitializeSessionManager(cfg.Sessions);
  // 60 seconds is the time until the file is deleted, not a wait: the call returns when the load
  // has ended.
  LoadHandedOverSessions(root, std::chrono::seconds(60));
  // The associated-products entry looks for this pool when the API is wired, so it has to be open
  // by then.
  if (auto s = database::InitDb(root, cfg); !s) {
    log.Fatalf("Unable to init db {}", logger::TruncatedError(s.error().Text()));
  }
}

// Only the two exact states SWITCHOVER and CANCELING lead to a read; for any other, including the
// empty state of a fresh appliance, the result is Ok and nothing is read. The store must already
// hold the persisted state, because before that it is empty and the session would be passed over
// in silence.
Status LoadPersistedUISessionForZORSwitchover(
    const Context& ctx, const std::shared_ptr<upgrade::dataproviders::UpgradeContextProvider>& store) {
  const std::string state = store->Get().StatusState;
  if (state != "SWITCHOVER" && state != "CANCELING") return Ok();
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Attempting to load persisted UI session as migration upgrade is in progress");
  if (auto s = component::plugin::Sessions()->ReadFromFile(ctx, component::plugin::kExtendTarget); !s) {
    log.Errorf("Error while loading persisted UI session: {}", logger::TruncatedError(s.error().Text()));
    return s;
  }
  return Ok();
}

// Turns the prepared upgrade into a running one. It needs InitializeComponents to have launched
// the preparation and the API to be wired already. Hooks are set before the controller starts, the
// controller starts before the orchestrator that drives it, and the unfinished upgrade is handled
// at the end, when everything it can call is in place.
void InitializeBeforeServing(const Context& root, const Context& apiCtx) {
  auto log = logger::Process();
  // Blocks until PrepareUpgrade has finished and passes on an exception thrown there. The result
  // is moved out, so this function can run once per launch.
  UpgradePreparation prepared = PreparingUpgrade().get();
  auto store = prepared.store;
  // A pool that resumes as the controller starts may reach its cancel or
  // target-switchover step before the orchestrator's Init: those hooks wait
  // for it.
  zor::upgrade::process::SetCancelHook(upgrade::zor::AwaitingCancelHook());
  zor::upgrade::process::SetTargetSwitchoverHook(upgrade::zor::AwaitingTargetSwitchoverHook());
  // The controller's engine, transports and control socket start, and a
  // pool left running resumes, only once the API is wired.
  if (auto s = zor::upgrade::StartController(root, prepared.controller); !s) {
    log.Fatalf("Failed to initialize service map: {}", logger::TruncatedError(s.error().Text()));
  }
  upgrade::zor::SetUpgradeEngine(zor::upgrade::NewOrchestratorEngine(zor::upgrade::GetController()));
  // The database reports an unsigned size while the orchestrator wants a signed one. The largest
  // value that passes is 9223372036854775807; one byte more would turn into a negative number if
  // it were cast, so it is refused with an error.
  upgrade::zor::SetDatabaseSizeFunc([](const Context& ctx) -> Result<std::int64_t> {
    auto size = component::dbreplication::GetDatabaseSize(ctx);
    if (!size) return Fail(size.error());
    if (*size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Fail(Error("database size out of range"));
    }
    return static_cast<std::int64_t>(*size);
  });
  // Set before Init and ProcessUpgrade, like the engine and the size function above, since a
  // resumed upgrade may need them straight away.
  upgrade::zor::SetVersionCheck(component::upgraderepo::ValidateZelcVersionWithSpecVersion);
  // A child of root with a cancel of its own, so the first stop step can end the orchestrator
  // while root stays usable for the remaining stop steps.
  auto [orchestratorCtx, cancel] = WithCancel(root);
  Upgrade().store = store;
  Upgrade().cancelOrchestrator = cancel;
  // The executions are moved in, so prepared.executions must not be used after this line. The
  // store is shared and remains valid here.
  if (auto s = upgrade::zor::Init(orchestratorCtx, store, std::move(prepared.executions)); !s) {
    log.Fatalf("Unable to start ZOR Public Orchestrator {}", logger::TruncatedError(s.error().Text()));
  }
  // Once the store is loaded: the web-client session the source kept for
  // the switchover.
  if (auto s = LoadPersistedUISessionForZORSwitchover(root, store); !s) {
    log.Warnf("Unable to load persisted UI session: {}", logger::TruncatedError(s.error().Text()));
  }
  log.Info("Starting ZOR Private Orchestrator.");
  // An upgrade an earlier instance left unfinished resumes or is cancelled
  // before the service answers requests.
  if (auto s = upgrade::zor::ProcessUpgrade(apiCtx, store); !s) {
    log.Fatalf("Unable to process upgrade further: {}", logger::TruncatedError(s.error().Text()));
  }
}

namespace {

// Goes over the input once and writes to a new string, so the ampersand that begins a replacement
// is never escaped a second time. Both kinds of quote are replaced as well, which makes the result
// usable inside a quoted attribute and not just as text.
std::string HTMLEscaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Works on bytes: "a b" becomes "a%20b", and a letter that takes two bytes in UTF-8 becomes two
// percent groups. A slash is escaped too, so the argument has to be a single path segment.
std::string PathEscaped(std::string_view s) {
  std::string out;
  // The bytes are read as unsigned because std::isalnum is undefined for negative values, which a
  // plain char may hold for bytes from 0x80 up.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The entries of a folder by name, folders with a trailing "/".
void ServeListing(zelc::http::ResponseWriter& w, const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code, a folder that cannot be opened gives an empty loop instead of an
  // exception, and the check below answers 500.
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    // A separate code for each entry, so that an entry whose type cannot be read does not turn the
    // whole listing into an error. Such an entry is listed as a plain file.
    std::error_code dirEc;
    names.push_back(e.path().filename().string() + (e.is_directory(dirEc) ? "/" : ""));
  }
  if (ec) {
    zelc::http::WriteError(w, "Error reading directory", 500);
    return;
  }
  // Directory order is unspecified, hence the sort. It compares bytes with the trailing slash
  // included, so "a-b/" comes before "a/", as "-" is smaller than "/", and capitals come before
  // small letters.
  std::sort(names.begin(), names.end());
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& n : names) {
    // back() is valid because a directory entry has a name. The slash is cut off before escaping
    // and put back after it, otherwise it would become "%2F": the folder "my repo/" gets the link
    // "my%20repo/" and the text "my repo/".
    const bool folder = n.back() == '/';
    body += "<a href=\"" + PathEscaped(folder ? n.substr(0, n.size() - 1) : n) + (folder ? "/" : "") + "\">" +
            HTMLEscaped(n) + "</a>\n";
  }
  body += "</pre>\n";
  // Headers have to be set before WriteHeader sends them.
  w.GetHeader().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.Write(body);
}

}  // namespace

// Answers from files under dir, but decides by where a path really ends after all links are
// followed. A target is served when it lies under dir, under one of the allowed link targets, or
// in a place that staged accepts; everything else is a 404. The staged function may be empty. The
// returned handler owns copies of its arguments and keeps no state between requests.
zelc::http::Handler NewWebClientFileServer(std::string dir, std::vector<std::string> allowedLinkTargets,
                                           std::function<bool(const std::string&)> staged) {
  return [dir = std::move(dir), allowed = std::move(allowedLinkTargets), staged = std::move(staged)](
             zelc::http::ResponseWriter& w, const zelc::http::Request& r) {
    // Resolved anew at each request, so a folder or link that appears after the start is taken
    // into account without building the handler again.
    const std::string root = RealPath(dir);
    std::string rel = util::file::Clean("/" + r.path);
    // "" when nothing exists at the path, which leads to the same 404 as a path outside the
    // permitted folders.
    std::string target = RealPath(dir + rel);
    // An empty std::function must not be called, and staged is asked about the resolved path, not
    // about the one requested.
    const bool inStage = staged && !target.empty() && staged(target);
    bool inside = Under(target, root) || inStage;
    // Needed for the links that CreateFileServerSymlinks makes: a request for repos/x resolves
    // into the old web folder, which is not under dir, and is let through because the old repos
    // folder is in this list. An allowed folder that does not exist resolves to "" and admits
    // nothing.
    for (const auto& a : allowed) inside = inside || Under(target, RealPath(a));
    struct stat st{};
    if (root.empty() || target.empty() || !inside || ::stat(target.c_str(), &st) != 0) {
      zelc::http::NotFound(w, r);
      return;
    }
    if (S_ISDIR(st.st_mode)) {
      // A folder is answered with its index page only; only a staged
      // repository's folders are listed.
      std::string index = target + "/index.html";
      // The index page is resolved too and has to lie within its own folder. One that is missing,
      // or that is a link leading out of the folder, counts as no index page.
      if (RealPath(index).empty() || !Under(RealPath(index), RealPath(target))) {
        // Methods other than GET and HEAD on a staged folder fall through to the 404 below.
        if (inStage && (r.method == "GET" || r.method == "HEAD")) {
          ServeListing(w, target);
          return;
        }
        zelc::http::NotFound(w, r);
        return;
      }
      zelc::http::ServeFile(w, r, index);
      return;
    }
    // Serves the resolved path, the very one the checks above were made on.
    zelc::http::ServeFile(w, r, target);
  };
}

// Links the two repository folders of the old web location into the new one, for example
// webapp/repos to the old repos folder. It can run at every start: a link that is already right is
// kept, and a failure is logged without stopping the start. The linked folders also have to be in
// the file server's list of allowed targets, or their files would be answered with 404.
void CreateFileServerSymlinks(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Create symlinks from old files server location to new one if needed");
  for (const char* name : {"repos", "patcher_repo"}) {
    // The trailing slash becomes part of the link's text, and the comparison below is by exact
    // text, so it must not be dropped in one place only.
    std::string oldDir = util::file::Name(kOldWebAppDir) + "/" + name + "/";
    std::string newPlace = util::file::Name(kWebAppDir, name);
    struct stat st{};
    // Only an old folder known to be absent is skipped; with any other stat error the link is
    // still tried.
    if (::stat(oldDir.c_str(), &st) != 0 && errno == ENOENT) {
      log.Infof("There is no need to create symlink to {} dir in the old file server location.",
                logger::Truncated(name));
      continue;
    }
    // The link made at an earlier start is left as it is.
    char target[4096];
    // readlink writes no terminating zero, so the text is bounded by n. It returns -1 when the
    // place is empty or is not a link. A result that fills all 4096 bytes may have been cut off,
    // so it is not taken as a match.
    ssize_t n = ::readlink(newPlace.c_str(), target, sizeof target);
    if (n > 0 && static_cast<size_t>(n) < sizeof target && std::string_view(target, static_cast<size_t>(n)) == oldDir) {
      log.Infof("Symlink {} to {} exists already.", logger::Truncated(newPlace), logger::Truncated(oldDir));
      continue;
    }
    int rc;
    do {
      // symlink does not replace anything: a folder, a file or a link to another target already at
      // newPlace makes it fail, is left untouched and ends up in the log line below.
      rc = ::symlink(oldDir.c_str(), newPlace.c_str());
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) log.Errorf("Failed to create symlink: {}",
                            logger::TruncatedError(Error::FromErrno("symlink " + oldDir, newPlace, errno).Text()));
  }
}

std::shared_ptr<discovery::updateprovider::Provider> PendingUpdateProvider() {
  static const auto p = discovery::updateprovider::New();
  return p;
}

std::shared_ptr<upgrade::patcher::Zelc> PatcherCheck() {
  static const auto z = upgrade::patcher::New();
  return z;
}

// The interface dependencies and the report tasks are given this one store, so an imported bundle
// and the reports built on it go through the same object.
interop::compatibility::CompatibilityBundlePtr InteropBundleStore() {
  static const auto store = interop::compatibility::NewFileDataStore();
  return store;
}

// The first call also creates the task manager and the bundle store if they do not exist yet.
// LastStopSteps stops this object, so report work should be started through it and not through one
// built elsewhere.
std::shared_ptr<zelctask::ReportTasks> ReportTaskStarter() {
  static const auto tasks = std::make_shared<zelctask::ReportTasks>(zelctask::DefaultReportTaskDependencies(
      GetTaskManager(), InteropBundleStore(), component::upgradeprecheck::TaskPrecheck));
  return tasks;
}

std::shared_ptr<quarnapi::korvane::lcm::update::PrecheckReportProvider> PrecheckReportService() {
  static const auto p = std::make_shared<quarnimpl::korvane::lcm::update::PrecheckReportImpl>(
      [](quarn::core::ExecutionContext& ec, const std::string& version) {
        // Asks the accessor at each call and holds no pointer of its own, so building the report
        // service does not build the report tasks.
        return ReportTaskStarter()->StartPrecheckReport(ec, version);
      },
      GetTaskManager());
  return p;
}

// Null when support is absent and also when the query for it fails. The manager is a static inside
// the branch, so it is never built on an appliance that does not support the integration.
std::shared_ptr<depot::ServicesManager> DepotServicesManager(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  if (auto on = util::preld::Supported(ctx); on && *on) {
    log.Info("Adding APIs for configuring PRELD with Korvane");
    static const auto manager = depot::NewServicesManager();
    return manager;
  }
  log.Info("Skipping Korvane PRELD integration APIs");
  return nullptr;
}

namespace {

// The served interfaces, for the after-start steps.
std::vector<quarn::core::DualInterfacePtr>& ServedApi() {
  // Filled by InitializeQuarnEndpoints and read by AfterStartSteps, so it is empty for anyone who
  // asks before the API is wired.
  static std::vector<quarn::core::DualInterfacePtr> v;
  return v;
}

}  // namespace

// Tells whether a call can be answered before the start has ended. It has to be one of the three
// introspection interfaces and also carry no credentials, because checking credentials may need
// parts that are not up yet. An introspection call with, say, a session scheme therefore waits
// like the others.
bool NeedsOnlyTheWiring(const std::string& serviceId, const quarn::core::ExecutionContext& ec) {
  namespace introspection = quarn::provider::introspection;
  if (serviceId != introspection::kServiceInterface && serviceId != introspection::kOperationInterface &&
      serviceId != introspection::kProviderInterface) {
    return false;
  }
  // What the authentication filter passes on without asking a handler.
  const auto sc = ec.GetSecurityContext();
  // A missing security context and a context without a scheme both end as null, and both count as
  // a call without credentials.
  const std::any* scheme = sc ? sc->Property(quarn::core::kSchemeID) : nullptr;
  if (scheme == nullptr) return true;
  // The pointer form of any_cast gives null, not an exception, when the property holds another
  // type. Such a call is made to wait, which is the cautious choice.
  const std::string* id = std::any_cast<std::string>(scheme);
  return id != nullptr && *id == quarn::core::kNoAuthenticationSchemeID;
}

namespace {

// The outermost provider of the API's calls: holds a call until the start
// has ended, unless it needs only the wired API.
class StartFilter final : public quarn::core::APIProvider {
 public:
  StartFilter(quarn::core::APIProviderPtr next, std::shared_ptr<StartGate> started)
      : next_(std::move(next)), started_(std::move(started)) {}
  quarn::core::MethodResultPtr Invoke(const std::string& serviceId, const std::string& operationId,
                                      const quarn::data::DataValuePtr& input,
                                      const quarn::core::ExecutionContextPtr& ec) override {
    // ec is dereferenced without a test, so callers must pass a context. The wait blocks the
    // calling thread, and the call goes on to the authentication filter only afterwards.
    if (!NeedsOnlyTheWiring(serviceId, *ec)) started_->Wait();
    return next_->Invoke(serviceId, operationId, input, ec);
  }

 private:
  quarn::core::APIProviderPtr next_;
  std::shared_ptr<StartGate> started_;
};

// The web paths' counterpart of StartFilter: it wraps a handler so that a request waits for the
// gate and is then handled normally, with no error sent to those that came early. It makes no
// exceptions, so it does not suit a path that has to answer during the start.
zelc::http::Handler AfterStart(std::shared_ptr<StartGate> started, zelc::http::Handler h) {
  return [started = std::move(started), h = std::move(h)](zelc::http::ResponseWriter& w, const zelc::http::Request& r) {
    started->Wait();
    h(w, r);
  };
}

}  // namespace

// Gathers the providers, turns the list of served interfaces into objects and stacks the filters
// around them. A call passes StartFilter, then authentication, then authorization, and then
// reaches the local provider. The web client's paths are mounted after that, each behind its own
// wait for the start.
void InitializeQuarnEndpoints(const Context& apiCtx, zelc::http::ServeMux& mux, std::shared_ptr<StartGate> started) {
  auto log = logger::WithCtxOpID(apiCtx);
  log.Info("Configuring the API handlers...");
  // Only the task manager is set at this point. The other members have to be filled before the
  // loop over ServedInterfaces, since a maker that finds its provider null leaves the interface
  // out.
  ApiDeps deps{GetTaskManager()};
  // The repository store's trial download before it stores a repository.
  upgrade::repository::ValidateRepository = component::upgraderepo::ValidateRepository;
  // The API is wired before the orchestrator starts: these providers ask
  // the orchestrator's accessor at every call.
  deps.migrationUpgrade = quarnimpl::korvane::lcm::deployment::NewMigrationUpgrade(deps.taskManager, true);
  deps.status = quarnimpl::korvane::lcm::deployment::migration_upgrade::NewStatus();
  deps.plannedDowntime = quarnimpl::korvane::lcm::deployment::migration_upgrade::NewPlannedDowntime();
  deps.draft = DraftService();
  // Unified prechecks on the one task manager; a task waiting for this
  // service's own API ends when the API's context is cancelled.
  deps.prechecks = std::make_shared<quarnimpl::korvane::lcm::deployment::Prechecks>(
      deps.taskManager,
      zelctask::DefaultUnifiedPrecheckDependencies(component::upgradeprecheck::TaskPrecheck, apiCtx));
  deps.pendingUpdates = PendingUpdateProvider();
  deps.patcher = PatcherCheck();
  deps.interopBundle = InteropBundleStore();
  deps.reportTasks = ReportTaskStarter();
  deps.depotServices = DepotServicesManager(apiCtx);
  deps.precheckReport = PrecheckReportService();
  deps.payloadStage = PayloadStageManager();
  std::vector<quarn::core::DualInterfacePtr> interfaces;
  for (const auto& entry : ServedInterfaces()) {
    // A condition that says no is skipped without a word here, as the condition does its own
    // logging, and its maker is not run.
    if (entry.condition && !entry.condition(apiCtx)) continue;
    auto iface = entry.make(deps);
    if (!iface) {
      log.Warnf("{} is not served: its provider is missing", logger::Truncated(entry.name));
      continue;
    }
    interfaces.push_back(std::move(iface));
  }

  // A copy of the list, as the local provider and the endpoints below still need the original.
  ServedApi() = interfaces;

  auto local = quarn::provider::local::NewLocalProvider("localprovider", true);
  if (!local) log.Fatalf("Failed to create the local provider: {}", logger::TruncatedError(local.error().Text()));
  // A failed registration is logged and the wiring goes on, whereas a provider that could not be
  // created is fatal.
  if (auto s = (*local)->RegisterInterfaces(interfaces); !s) {
    log.Errorf("Failed to register interfaces: {}", logger::TruncatedError(s.error().Text()));
  }
  // The authorization filter stands between the authentication filter and
  // the local provider; its switch is the one the upgrade's steps flip.
  auto authz = quarnapi::auth::NewAuthorizationFilter(*local, quarnapi::auth::AuthorizationTable(),
                                                      component::quarnauth::AuthorizationEnabled);
  quarnapi::auth::PublishAuthorizationFilter(authz);
  // Turned on before the endpoints are mounted, so no call can reach the filter while the switch
  // still has its initial state.
  component::quarnauth::SetAuthorizationEnabled(true);
  quarn::core::APIProviderPtr behindAuthn = authz;

  // Session, SAML holder-of-key, SAML bearer, user and password, JWT; the
  // web-client plug-in's session handler joins as the sixth.
  auto made = quarnapi::auth::CreateAuthenticationHandlers(apiCtx);
  if (!made) log.Fatalf("Failed to create authentication handlers: {}", logger::TruncatedError(made.error().Text()));
  std::vector<std::shared_ptr<quarn::security::AuthenticationHandler>> handlers = std::move(*made);

  auto authn = quarn::security::NewAuthenticationFilter(
      handlers, behindAuthn,
      {util::file::Name(kMetadataDir, "com.tarvik.korvane.lcm_metadata.json"),
       util::file::Name(kMetadataDir, "com.tarvik.pqy_metadata.json")});
  if (!authn) log.Fatalf("Failed to create authentication handlers: {}", logger::TruncatedError(authn.error().Text()));

  auto verifier = std::make_shared<quarn::security::JSONSsoVerifier>();
  static quarn::protocol::server::Endpoints endpoints;  // published: lives with the process
  // StartFilter is put around the authentication filter and not inside it, so a held call has not
  // had its credentials checked yet and is checked once the start has ended.
  endpoints = quarn::protocol::server::MountEndpoints(mux, std::make_shared<StartFilter>(*authn, started), interfaces,
                                                     {verifier}, ZelcPanicHandler);

  CreateFileServerSymlinks(apiCtx);
  auto webClient = std::make_shared<zelc::http::ServeMux>();
  // The two old folders named here are the ones CreateFileServerSymlinks links to; a folder added
  // there has to be added here too.
  auto files = NewWebClientFileServer(util::file::Name(kWebAppDir),
                                      {util::file::Name(kOldWebAppDir, "repos"), util::file::Name(kOldWebAppDir, "patcher_repo")},
                                      upgrade::iso::IsInStagedPayload);
  webClient->Handle("/lcm-ui/", [files](zelc::http::ResponseWriter& w, const zelc::http::Request& r) {
    // The request is const, so the shortened path goes into a copy.
    zelc::http::Request stripped = r;
    // Cuts the 8 characters of the prefix: "/lcm-ui/repos/a" becomes "repos/a". substr throws when
    // the path is shorter than that, so this handler has to stay behind a route that guarantees
    // the prefix.
    stripped.path = r.path.substr(std::string("/lcm-ui/").size());
    files(w, stripped);
  });
  log.Info("Configuring the API Servers...");
  mux.Handle("/lcm-ui/", AfterStart(started, ZelcPanicHandler([webClient](zelc::http::ResponseWriter& w,
                                                                          const zelc::http::Request& r) {
               webClient->Serve(w, r);
             })));
  // The web client's pushes: the handler restores the path it strips.
  mux.Handle(component::plugin::kHookPath,
             AfterStart(started, ZelcPanicHandler([](zelc::http::ResponseWriter& w, const zelc::http::Request& r) {
               zelc::http::Request stripped = r;
               // The cut goes by length alone, so the hook path has to begin with "/lcm-ui/" for
               // the remainder to be right.
               stripped.path = r.path.substr(std::string("/lcm-ui/").size());
               component::plugin::SAMLSessionHandler(w, stripped);
             })));
}

// Treats two failures differently. Without a client there is nothing to register with, so the step
// is skipped with a warning and reported as Ok; an error of the registration itself is returned to
// the caller.
Status RegisterPluginAtStart(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  util::kaltoclient::Connection conn;
  conn.Auth = "token";
  auto c = util::kaltoclient::Get(ctx, conn);
  if (!c) {
    log.Warnf("Skip plugin registration: KALTO client failed (yultd might be down): {}",
              logger::TruncatedError(c.error().Text()));
    return Ok();
  }
  Status s = component::plugin::RegisterZyvo(ctx, serviceconfig::Get(), (*c)->API());
  // The client goes back to the pool whether the registration worked or not, and its API is not
  // used after this line.
  util::kaltoclient::Release(ctx, *c);
  return s;
}

// Mounts everything on the multiplexer without waiting for the start, because the gate is
// consulted when a request arrives and not while mounting.
void ApiSteps(const Context& apiCtx, zelc::http::ServeMux& mux, const std::shared_ptr<StartGate>& started) {
  InitializeQuarnEndpoints(apiCtx, mux, started);
  mux.Handle("/lcm-reports/", AfterStart(started, report::DownloadHandler));
  // Every other path: the multiplexer's own answer, once the start has ended.
  mux.Handle("/", AfterStart(started, zelc::http::NotFound));
}

// Has to follow ApiSteps, which fills the list copied below; called earlier, it would find no
// interfaces and prepare nothing.
void AfterStartSteps(const Context& root) {
  StartAuthentication(root);
  // The method definitions that the interfaces build at their first use,
  // built now on a thread of their own, so that the first calls seldom do.
  std::thread([interfaces = ServedApi()] {
    for (const auto& i : interfaces) {
      // The definition itself is thrown away. The call is made for its side effect, that the
      // interface has built it. The thread is detached and holds shared pointers of its own, so
      // the interfaces stay alive while it runs.
      for (const auto& [name, id] : i->Definition().MethodIdentifiers()) (void)i->GetMethodDefinition(id);
    }
  }).detach();
}

// Ends running work while the stores and the database are still open. The stop can come before the
// start has finished, so each part is tested for existence before it is used.
void FirstStopSteps(const Context&) {
  // Every task's work ends with the service, within moments (an import, a
  // report, a precheck): the last stop steps wait for the workers.
  GetTaskManager()->CancelRunning();
  // Cancelled before the join. The other way round, the join could sit through the remaining
  // attempts to fetch the keys and the pauses between them.
  if (Auth().cancel) Auth().cancel();
  if (Auth().thread.joinable()) Auth().thread.join();
  // The orchestrator is cancelled before the engine is shut down, so that it is told to stop
  // before the wait for the engine's activities begins.
  if (Upgrade().cancelOrchestrator) Upgrade().cancelOrchestrator();
  // Returns once the running activities have ended; no time limit.
  if (auto c = zor::upgrade::GetController()) c->ShutdownEngine();
}

void LastStopSteps(const Context& root) {
  auto log = logger::Process();
  // The servers are down: no new task comes, and none runs on past here.
  ReportTaskStarter()->Stop();
  // Comes before the database is closed, since a task still running could be using the pool.
  quarnimpl::korvane::lcm::deployment::StopTasks();
  if (database::HasSQLDb()) IgnoreError(database::CloseDb(root));
  // The flag decides whether an operator follows that should take over the sessions. Without it no
  // file is written, and the sessions end with this process.
  if (zor::operatorctl::UpgradeFlagExists()) {
    log.Info("Dumping sessions to move them to new operator");
    // A background context, so that a cancelled root at this late point does not cut the write
    // short. The path is the one LoadHandedOverSessions reads at the next start, and a failure is
    // only logged, as the process is ending anyway.
    if (auto s = component::quarnauth::PersistSessions(Context::Background(), component::quarnauth::SessionsFilePath()); !s) {
      log.Errorf("The operator cannot preserve sessions due to {} and thus sessions will not be preserved",
                 logger::TruncatedError(s.error().Text()));
    }
  }
}

}  // namespace zelc::cmd
