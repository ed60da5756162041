// Conversions between the served migration-upgrade API's records and the
// upgrade model. Inbound, the init spec becomes UpgradeParameters, every
// field checked; a refusal is an invalid-argument error with two messages,
// the message and its resolution. Outbound, stored parameters become an init
// spec for reading, every secret shown as "CENSORED" and the stored values
// left as they are.
//
//   auto params = converters::migrationInitSpecConverter{}.GetInternalModel(ctx, spec);
//   auto shown = converters::migrationInitSpecConverter{}.GetQuarnModel(ctx, *params);
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "server/quarn/korvane/lcm/deployment/types.h"
#include "server/upgrade/datamodels/upgrade_context.h"
#include "server/util/message/message.h"

namespace zelc::upgrade::zor::converters {

namespace api = quarnapi::korvane::lcm::deployment;
namespace common = quarnapi::korvane::lcm::deployment::common;

inline constexpr std::string_view kCensored = "CENSORED";

inline constexpr util::message::Definition kValidationFailure{
    "korvane.deployment.migration_upgrade.validation_failure_error",
    "korvane.deployment.migration_upgrade.validation_failure_resolution"};
inline constexpr util::message::Definition kUnknownApplianceSize{
    "korvane.deployment.migration_upgrade.spec.unknown_appliance_size",
    "korvane.deployment.migration_upgrade.spec.unknown_appliance_size.resolution"};
inline constexpr util::message::Definition kUnknownStorageSize{
    "korvane.deployment.migration_upgrade.spec.unknown_storage_size",
    "korvane.deployment.migration_upgrade.spec.unknown_storage_size.resolution"};
inline constexpr util::message::Definition kInvalidTargetName{
    "korvane.deployment.migration_upgrade.desired_state.invalid_target_appliance_name_error",
    "korvane.deployment.migration_upgrade.desired_state.invalid_target_appliance_name_resolution"};
inline constexpr util::message::Definition kKrOrHostNeeded{
    "korvane.deployment.migration_upgrade.spec.kr_or_host_needed",
    "korvane.deployment.migration_upgrade.spec.kr_or_host_needed.resolution"};
inline constexpr util::message::Definition kInvalidCancelMethod{
    "korvane.deployment.migration_upgrade.spec.cancellation_policy.invalid_method",
    "korvane.deployment.migration_upgrade.spec.cancellation_policy.invalid_method.resolution"};
inline constexpr util::message::Definition kOvaUriStructure{
    "korvane.deployment.migration_upgrade.spec.ova_uri_structure",
    "korvane.deployment.migration_upgrade.spec.ova_uri_structure.resolution"};

// The repository-address check; replaceable for tests. The default is the
// repository component's own check.
using RepositoryURIValidator = std::function<zelc::Status(const Context&, std::string_view)>;
extern RepositoryURIValidator ValidateRepositoryURI;
zelc::Status DefaultValidateRepositoryURI(const Context& ctx, std::string_view uri);

struct migrationInitSpecConverter {
  Result<datamodels::UpgradeParameters> GetInternalModel(const Context& ctx, const api::MigrationUpgradeInitSpec& spec) const;
  Result<api::MigrationUpgradeInitSpec> GetQuarnModel(const Context& ctx, const datamodels::UpgradeParameters& p) const;
};

datamodels::RepositorySettings ToRepositorySettings(const api::RepositorySpec& spec);
std::optional<api::RepositorySpec> ToRepository(const Context& ctx, const std::string& url, const std::string& user,
                                                const std::string& password, bool sslVerify,
                                                const std::string& certificate);
Result<std::string> ToSizeSpec(const Context& ctx, std::string_view size);
Result<std::string> ToStorageSizeSpec(const Context& ctx, std::string_view size);
datamodels::ApplySpec ApplySpecToInternalModel(const std::optional<api::MigrationUpgradeApplySpec>& spec);
datamodels::DesiredState CreateInternalDesiredStateModel(std::optional<bool> haResourceOptimisedDeploymentEnabled);

}  // namespace zelc::upgrade::zor::converters
