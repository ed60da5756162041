// The providers of the service-information interfaces: the patcher (this
// service's version and the check of its upgrade), the reports' download
// locations, the linked topology nodes with their mixed-version telemetry,
// the depot services over the one services manager, and the certificate
// change hook that renews trust and registers the web-client plug-in again.
//
//   auto patcher = std::make_shared<PatcherImpl>(PatcherCheck());
//   auto nodes = std::make_shared<NodesImpl>(NodesDeps{.finder = node::NewFinder(node::NewLDAPClient())});
//   auto hook = std::make_shared<CertificateImpl>(CertificateDeps{});   // ndc::Service(), plugin::Register
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "server/component/certrefresh/certrefresh.h"
#include "server/discovery/node/node.h"
#include "server/quarn/korvane/lcm/serviceinfo/certificate.h"
#include "server/quarn/korvane/lcm/serviceinfo/depot_services.h"
#include "server/quarn/korvane/lcm/serviceinfo/nodes.h"
#include "server/quarn/korvane/lcm/serviceinfo/patcher.h"
#include "server/quarn/korvane/lcm/serviceinfo/reports.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/telemetry/telemetry.h"
#include "server/util/kaltoclient/kaltoclient.h"

namespace zelc::upgrade::patcher {
class Zelc;
}
namespace zelc::depot {
class ServicesManager;
}

namespace zelc::quarnimpl::korvane::lcm::serviceinfo {

using quarn::core::ExecutionContext;
namespace patcherapi = quarnapi::korvane::lcm::patcher;
namespace reportsapi = quarnapi::korvane::lcm::reports;
namespace topologyapi = quarnapi::korvane::lcm::topology;
namespace certapi = quarnapi::korvane::lcm::certificate;
namespace depotapi = quarnapi::korvane::lcm::depot;

// The target versions the check takes: the appliance's version-text check
// (util::appliance::IsVersionText).
bool IsVersionText(const std::string& v);

class PatcherImpl final : public patcherapi::PatcherProvider {
 public:
  explicit PatcherImpl(std::shared_ptr<upgrade::patcher::Zelc> pv) : pv_(std::move(pv)) {}
  Result<patcherapi::PatcherCheckResult> Check(const patcherapi::PatcherUpgradeSpec& spec, ExecutionContext& ec) override;
  Result<patcherapi::PatcherUpgradeInfo> Get(ExecutionContext& ec) override;
  Result<patcherapi::PatcherUpgradeResult> GetStatus(ExecutionContext& ec) override;
  Result<patcherapi::PatcherVersionInfo> GetVersion(ExecutionContext& ec) override;
  Status Upgrade(const patcherapi::PatcherUpgradeSpec& spec, ExecutionContext& ec) override;

 private:
  std::shared_ptr<upgrade::patcher::Zelc> pv_;
};

class LocationImpl final : public reportsapi::ReportsProvider {
 public:
  Result<reportsapi::ReportsLocation> Get(const std::string& report, ExecutionContext& ec) override;
};

// The mixed-version record of a topology listing.
class MixedMode final : public telemetry::Data {
 public:
  std::string ID, Type = "mixed_mode", KorvaneVersions, Mixed, Status;
  void SetKrID(const std::string& id) override { ID = id; }
  Result<std::string> MarshalJSON() const override;
  std::string String() const override;
};

// The longest a listing waits for the analytics service.
inline constexpr std::chrono::seconds kTelemetryTimeout{10};

struct NodesDeps {
  std::shared_ptr<discovery::node::Finder> finder;
  // Empty: telemetry::Publish.
  std::function<bool(const Context&, telemetry::Data&)> publish;
};

class NodesImpl final : public topologyapi::NodesProvider {
 public:
  explicit NodesImpl(NodesDeps d);
  Result<std::vector<topologyapi::NodesKrNode>> List(ExecutionContext& ec) override;

 private:
  NodesDeps d_;
};

class ServicesImpl final : public depotapi::ServicesProvider {
 public:
  explicit ServicesImpl(std::shared_ptr<depot::ServicesManager> manager) : manager_(std::move(manager)) {}
  Result<depotapi::ServicesInfo> Get(ExecutionContext& ec) override;
  Result<depotapi::ServicesService> GetServiceSpec(const std::string& serviceType, ExecutionContext& ec) override;
  Status Set(const depotapi::ServicesSetSpec& config, ExecutionContext& ec) override;

 private:
  std::shared_ptr<depot::ServicesManager> manager_;
};

using RegisterFunc = std::function<Status(const Context&, const serviceconfig::ServiceConfig&,
                                          const util::kaltoclient::Connection&)>;
struct CertificateDeps {
  // Null: ndc::Service(), the refresher the upgrade's steps switch.
  std::shared_ptr<component::certrefresh::Refresher> refresher;
  // Empty: plugin::Register.
  RegisterFunc registerPlugin;
};

class CertificateImpl final : public certapi::CertificateProvider {
 public:
  explicit CertificateImpl(CertificateDeps d);
  Status Notify(const certapi::CertificateTLSCertChange& notification, ExecutionContext& ec) override;

 private:
  CertificateDeps d_;
};

}  // namespace zelc::quarnimpl::korvane::lcm::serviceinfo
