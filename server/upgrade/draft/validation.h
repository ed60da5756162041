// The draft validation driver: checks one draft patch along the wizard's
// chain of choices (source container, target location, folder, compute
// resource, appliance name, size, datastore, network) against the target's
// inventory and the source appliance, clears the later choices when an
// earlier one changed, and keeps the switchover at least four hours ahead.
// Findings are notifications in the placement validation; the call fails
// only when a check could not be carried out.
//
//   auto driver = NewValidationDriver(status);       // the running upgrade's status
//   DriverOutcome o = driver->ValidateDraftPayload(ec, patch, merged);
//   if (!o.error && !HasError(o.result)) store(o.draft);
//
// Every session it takes is handed back, and every layout folder removed,
// before it returns; all its calls share one deadline.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "kaltolib/find/find.h"
#include "server/component/upgradeprecheck/config/config.h"
#include "server/component/upgradeprecheck/config/target.h"
#include "server/quarn/korvane/lcm/deployment/status_api.h"
#include "server/upgrade/draft/conversion.h"
#include "server/upgrade/draft/driver.h"
#include "server/upgrade/draft/messages.h"
#include "server/upgrade/draft/source.h"

namespace zelc::upgrade::draft {

namespace precheck = component::upgradeprecheck::config;
using StatusReader = quarnapi::korvane::lcm::deployment::migration_upgrade::StatusProvider;

inline constexpr util::message::Definition kConnectionError{"korvane.deployment.upgrade_draft.connection.error",
                                                            "korvane.deployment.upgrade_draft.connection.resolution"};
inline constexpr util::message::Definition kInventoryFetch{"korvane.deployment.upgrade_draft.inventory_fetch.error",
                                                           "korvane.deployment.upgrade_draft.inventory_fetch.resolution"};
inline constexpr util::message::Definition kNetworkFetch{"korvane.deployment.upgrade_draft.network_fetch.error",
                                                         "korvane.deployment.upgrade_draft.network_fetch.resolution"};
inline constexpr util::message::Definition kEarlySwitchover{"korvane.deployment.upgrade_draft.early_switchover_time",
                                                            "korvane.deployment.migration_upgrade.general_resolution"};
inline constexpr util::message::Definition kInvalidNetworkName{
    "korvane.deployment.migration_upgrade.invalid_network_name",
    "korvane.deployment.migration_upgrade.general_resolution"};
inline constexpr std::string_view kIncorrectIPFamily = "korvane.deployment.upgrade_draft.incorrect_ip_family";
inline constexpr std::string_view kIncorrectIPFamilyResolution =
    "korvane.deployment.upgrade_draft.incorrect_ip_family.resolution";

// The shortest lead of a scheduled switchover.
inline constexpr std::chrono::hours kMinSwitchoverLead{4};
// The bound of one validation's calls to the target and the source.
inline constexpr std::chrono::minutes kValidationDeadline{3};

// A validator of the upgrade prechecks: notifications or an error.
using ValidatorFunc = std::function<precheck::Outcome(const Context&, const datamodels::ValidationParams&)>;

// The placement lookups of the deployment validator.
class DepValidator {
 public:
  using Found = precheck::DeploymentValidator::Found;
  virtual ~DepValidator() = default;
  virtual std::pair<Found, std::optional<kalto::object::ResourcePool>> GetValidKrResourcePool(
      const Context& ctx, kalto::find::Finder& f, const datamodels::KorvaneInventory& inv) = 0;
  virtual std::pair<Found, std::optional<kalto::object::Datacenter>> GetValidDatacenter(
      const Context& ctx, const ApiClient& api, const kalto::object::ResourcePool& pool) = 0;
  virtual Found ValidateVM(const Context& ctx, kalto::find::Finder& f, const datamodels::ApplianceDeployment& d) = 0;
};
std::shared_ptr<DepValidator> NewDepValidator(std::shared_ptr<precheck::DeploymentValidator> v);

// Each empty member takes the service's own.
struct ValidationDeps {
  ServerAccess access;
  std::shared_ptr<DepValidator> depValidator;
  ValidatorFunc sourceContainerValidator;
  ValidatorFunc certificateValidator;
  ValidatorFunc computeResourceValidator;  // the resources precheck
  ValidatorFunc targetNetworkValidator;
  ValidatorFunc staticTargetValidator;
  ValidatorFunc hostManagementValidator;
  ValidatorFunc containerTypeValidator;
  precheck::SizingFunc getTargetVMResourcesWithValidation;
  std::function<kalto::find::Finder(const ApiClient&, std::optional<bool>)> finderFactory;
  std::function<Status(const Context&, kalto::find::Finder&, const std::string&)> findNetwork;
  // The folder that takes the layout folders; empty: TMPDIR, else "/tmp".
  std::string tempRoot;
  // The current operator's size layout; empty: the service's.
  std::string layoutFile;
  std::function<TimePoint()> now;
  std::chrono::nanoseconds deadline{0};  // 0: kValidationDeadline
};

// The driver over the running upgrade's status (null: never readable).
std::shared_ptr<ValidationDriver> NewValidationDriver(std::shared_ptr<StatusReader> status, ValidationDeps deps = {});

// Appends each list of from that is present to the same list of to, in
// the order errors, information, warnings; nothing is merged.
void appendNotifications(const Context& ctx, const Notifications& from, Notifications& to);

}  // namespace zelc::upgrade::draft
