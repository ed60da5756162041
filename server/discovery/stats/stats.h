// Telemetry records of the planning side. Keys are written in a fixed order.
//
//   stats::PreCheckReport r;
//   r.SourceVersion = "9.0.1.0";
//   r.SetNotifications(result.Issues);
//   telemetry::Publish(ctx, r);
#pragma once

#include <cstdint>
#include <string>

#include "server/quarn/notifications/notifications.h"
#include "server/telemetry/telemetry.h"

namespace zelc::discovery::stats {

// "@type" "precheck_report".
struct PreCheckReport final : telemetry::Data {
  std::string ID;  // "@id"
  std::string Type = "precheck_report";
  std::string SourceVersion, TargetVersion, RepoType;
  bool ProxyEnabled = false;
  std::string UpgradeType, Errors, Warning, Status;

  // errors / warning: the IDs of the error / warning notifications joined
  // with ","; info is ignored.
  void SetNotifications(const quarnapi::notifications::Notifications& n);
  void SetKrID(const std::string& id) override { ID = id; }
  Result<std::string> MarshalJSON() const override;
  std::string String() const override;
};

// The products a planning interoperability run found, each source's as
// "name:version" items joined with ",".
struct Interop final : telemetry::Data {
  std::string ID;  // "@id"
  std::string Type = "interop";
  std::string TargetVersion;
  std::string RegisteredProducts;  // "registered_prods": lookup-service products
  std::string Extensions;          // "extension_prods"
  std::string ManualProducts;      // "manual_registered_prods"
  std::string InventoryProducts;   // "inventory_prods": hypervisor releases

  void SetKrID(const std::string& id) override { ID = id; }
  Result<std::string> MarshalJSON() const override;
  std::string String() const override;
};

// "@type" "available_update_list": one listing of the pending updates.
struct DepotManagerTelemetryData final : telemetry::Data {
  std::string ID;  // "@id"
  std::string Type = "available_update_list";
  std::string SourceVersion, RepoType, ErrorID;
  std::int64_t NoOfUpdates = 0;
  std::string CheckTime, Status;
  std::string ProxyEnabled, PatchesAvailable;  // "true" or "false"

  void SetKrID(const std::string& id) override { ID = id; }
  Result<std::string> MarshalJSON() const override;
  std::string String() const override;
};

}  // namespace zelc::discovery::stats
