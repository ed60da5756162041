// The deployment record of the target VM: where it goes (CreateDeploySpec:
// the chosen size, the collected placement and the host choice) and what it
// becomes (UpdateDeploySpec: OVA, deployment option, network mapping, disk
// provisioning and the guest properties the new appliance reads at first
// boot). The root and directory passwords ride in the guest properties;
// they are never logged, and the record's stored form encrypts them.
//
//   auto r = deployment::CreateDeploySpec(ctx, conn, upgradeContext);
//   if (r.Notifications.HasErrors()) ...;          // planning failed
//   auto spec = deployment::UpdateDeploySpec(ctx, vmRef, r.Spec, params);
#pragma once

#include <map>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "server/component/deployment/planning.h"
#include "server/component/vm/config/config.h"
#include "server/upgrade/datamodels/upgrade_context.h"
#include "server/util/crypto/sensitive.h"
#include "server/util/edgeproxy/edgeproxy.h"
#include "server/util/kaltoclient/kaltoclient.h"

namespace zelc::component::deployment {

using vm::config::Deploy;

struct CreateDeploySpecResult {
  Wrapper Notifications;
  std::string InventoryLocation;  // the placement kind, for telemetry
  std::string DatastoreType;
  Deploy Spec;  // only the placement references
  Status Err;   // only when no session could be had
};
CreateDeploySpecResult CreateDeploySpec(const Context& ctx, const util::kaltoclient::Connection& conn,
                                        const upgrade::datamodels::UpgradeContext& upgrade);

struct UpdateDeploySpecParams {
  std::string OvaPath;
  std::map<std::string, bool> FeatureStates;
  upgrade::datamodels::ApplianceDeployment Deployment;
  // Filled by UpdateDeploySpec.
  util::crypto::Sensitive DirectoryPassword;
  std::string DirectoryDomainName;
  std::string NetworkName;
  util::edgeproxy::Config ProxyConfig;
  std::map<std::string, std::string> AdditionalProperties;

  // The size with "-lstorage" or "-xlstorage" for the storage size.
  std::string DeploymentOption() const;
  void setHadcsEnabled(const Context& ctx);
  void setFeatureStates();
  Status setNetworkName(const Context& ctx);
};

Result<Deploy> UpdateDeploySpec(const Context& ctx, const vm::config::Reference& vm, Deploy spec,
                                UpdateDeploySpecParams params);

// Internal steps, exposed for tests.
std::pair<Wrapper, VMResource> getTargetVMResources(const Context& ctx,
                                                    const upgrade::datamodels::UpgradeParameters& p);
Status retrieveAdditionalData(const Context& ctx, UpdateDeploySpecParams& p);

}  // namespace zelc::component::deployment
