// The step adapters of the upgrade: one interface per component whose every
// method returns a ready workflow step, and the conventions they share.
//
// A step is an activity named by the adapter's prefix and the method
// ("os.SetShadowFileRecord"), with its textual inputs in parentheses
// ("net.RestoreInterfaces(target,disable)"). A step's run loads its inputs
// from the configuration catalogue, calls one component operation, stores
// the results and returns an outcome ("", "yes"/"no", or a short text) and
// one of the failure forms below. Adapters never decorate their steps with
// error options; the pools do.
//
//   auto s = adapter::NewStep(adapter::Network::kPrefix, "RestoreInterfaces", {"target", "disable"}, run);
//   auto p = adapter::Testing("Pause", "StartAllServices");     // blocks while "Pause" is "UntilCancel"
//   if (auto e = adapter::quarnErrConnect(err)) return {"", *e};
//
// Adapters is built once per process (process::CreateAdapters) and passed
// by value to every pool builder; its stateful members are shared.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "server/workflow/controller/adapter.h"
#include "server/workflow/process/process.h"
#include "server/zor/internal/cfg/cfg.h"

namespace zelc::component::dbreplication {
class Monitor;
}
namespace zelc::component::filereplication {
class Replicator;
}

namespace zelc::zor::internal::adapter {

namespace process = workflow::process;

// The progress callback of the replication adapters: the remaining-size
// variable and its new value in bytes.
using ReplicationProgressFunc = std::function<void(const Context&, const cfg::Cfg<cfg::Bytes>&, cfg::Bytes)>;

// An activity named prefix+method, followed by "(p1,p2)" when params is not
// empty.
process::ObjectPtr NewStep(std::string_view prefix, std::string_view method, std::vector<std::string> params,
                           process::Execute run);

// The pause step "<kind>:<name>", tagged with the same text. Of kind
// "Pause" it blocks while the running step's property "Pause" holds
// "UntilCancel", until the execution is cancelled (and then fails with the
// cancellation); every other case completes at once with an empty outcome.
process::ObjectPtr Testing(std::string_view kind, std::string_view name);
inline constexpr const char* kPropPause = "Pause";
inline constexpr const char* kPauseUntilCancel = "UntilCancel";

// Failure forms.
// A standard error of kind "ERROR" with no messages.
Error BareError();
// The general message and resolution, both without arguments.
Error GeneralError();

// A failed connection to a managed server as the user should read it: the
// remote message with "[host:port]" for a password connection, the local one
// for a token connection; none for an error of any other kind.
std::optional<Error> quarnErrConnect(const Error& err);

inline constexpr std::string_view kMsgPrefix = "korvane.deployment.migration_upgrade.";
inline constexpr std::string_view kGeneralResolution = "korvane.deployment.migration_upgrade.general_resolution";

// The 28 step adapters. Their methods are added by the components' own
// adapters; each carries its step-name prefix.
#define ZELC_ADAPTER_INTERFACE(Name, prefix)              \
  class Name {                                            \
   public:                                                \
    static constexpr std::string_view kPrefix = prefix;   \
    virtual ~Name() = default;                            \
  };
ZELC_ADAPTER_INTERFACE(ZOR, "zor.")
ZELC_ADAPTER_INTERFACE(FSS, "fss.")
ZELC_ADAPTER_INTERFACE(DBReplication, "dbRepl.")
ZELC_ADAPTER_INTERFACE(DBUpgrade, "dbUpgrade.")
ZELC_ADAPTER_INTERFACE(Deployment, "deployment.")
ZELC_ADAPTER_INTERFACE(EnvoyProxy, "envoy.")
ZELC_ADAPTER_INTERFACE(FileReplication, "fileRepl.")
ZELC_ADAPTER_INTERFACE(HA, "ha.")
ZELC_ADAPTER_INTERFACE(NDC, "ndc.")
ZELC_ADAPTER_INTERFACE(Network, "net.")
ZELC_ADAPTER_INTERFACE(NetworkSwap, "netSwap.")
ZELC_ADAPTER_INTERFACE(CADRIX, "cadrix.")
ZELC_ADAPTER_INTERFACE(NTP, "ntp.")
ZELC_ADAPTER_INTERFACE(Appliance, "os.")
ZELC_ADAPTER_INTERFACE(PatchRunner, "patchRunner.")
ZELC_ADAPTER_INTERFACE(Plugin, "plugin.")
ZELC_ADAPTER_INTERFACE(ServiceAccount, "svcaccount.")
ZELC_ADAPTER_INTERFACE(SSH, "ssh.")
ZELC_ADAPTER_INTERFACE(UpgradeRepo, "upgradeRepo.")
ZELC_ADAPTER_INTERFACE(KR, "kr.")
ZELC_ADAPTER_INTERFACE(VM, "vm.")
ZELC_ADAPTER_INTERFACE(QUARNAuth, "quarnauth.")
ZELC_ADAPTER_INTERFACE(Telemetry, "telemetry.")
ZELC_ADAPTER_INTERFACE(PlomVar, "applianceManagement.")
ZELC_ADAPTER_INTERFACE(Operator, "operator.")
ZELC_ADAPTER_INTERFACE(Mirvo, "mirvo.")
ZELC_ADAPTER_INTERFACE(AutoPopulation, "autoPopulation.")
#undef ZELC_ADAPTER_INTERFACE

// The service adapter also names steps of one service.
class Service {
 public:
  static constexpr std::string_view kPrefix = "service.";
  static constexpr std::string_view kPrefixSshd = "service(sshd).";
  static constexpr std::string_view kPrefixKtafd = "service(ktafd).";
  static constexpr std::string_view kPrefixJwh = "service(jwh).";
  virtual ~Service() = default;
};

// The state the stateful implementations hold, fixed at construction.
struct dbReplicationImpl : DBReplication {
  std::shared_ptr<component::dbreplication::Monitor> monitor;
  ReplicationProgressFunc updateProgress;
};
struct fileReplicationImpl : FileReplication {
  std::string sshPrivateKey;
  std::string sshKnownHosts;
  std::string tempDir;
  ReplicationProgressFunc updateProgress;
  std::shared_ptr<component::filereplication::Replicator> replicator;
};
// The two-sided "NetConfig Swap" wait: its name and time-out.
struct netSwapAdapter : NetworkSwap {
  std::string waitName;
  std::chrono::seconds waitTimeout{0};
};
struct sshImpl : SSH {
  std::string sshDir;
  std::string sshUpgradeKey;
};
// The sizing functions of target planning, set where that component exists.
struct autoPopulationImpl : AutoPopulation {
  std::function<Result<cfg::RawJSON>(const Context&)> getSourceDeploymentSize;
  std::function<Result<cfg::RawJSON>(const Context&)> getTargetDeploymentSize;
};

// The workflow adapter, then the 28 step adapters in their fixed order.
struct Adapters {
  std::shared_ptr<workflow::controller::Adapter> Workflow;
  std::shared_ptr<adapter::ZOR> ZOR;
  std::shared_ptr<adapter::FSS> FSS;
  std::shared_ptr<adapter::DBReplication> DBReplication;
  std::shared_ptr<adapter::DBUpgrade> DBUpgrade;
  std::shared_ptr<adapter::Deployment> Deployment;
  std::shared_ptr<adapter::EnvoyProxy> EnvoyProxy;
  std::shared_ptr<adapter::FileReplication> FileReplication;
  std::shared_ptr<adapter::HA> HA;
  std::shared_ptr<adapter::NDC> NDC;
  std::shared_ptr<adapter::Network> Network;
  std::shared_ptr<adapter::NetworkSwap> NetworkSwap;
  std::shared_ptr<adapter::CADRIX> CADRIX;
  std::shared_ptr<adapter::NTP> NTP;
  std::shared_ptr<adapter::Appliance> Appliance;
  std::shared_ptr<adapter::PatchRunner> PatchRunner;
  std::shared_ptr<adapter::Plugin> Plugin;
  std::shared_ptr<adapter::Service> Service;
  std::shared_ptr<adapter::ServiceAccount> ServiceAccount;
  std::shared_ptr<adapter::SSH> SSH;
  std::shared_ptr<adapter::UpgradeRepo> UpgradeRepo;
  std::shared_ptr<adapter::KR> KR;
  std::shared_ptr<adapter::VM> VM;
  std::shared_ptr<adapter::QUARNAuth> QUARNAuth;
  std::shared_ptr<adapter::Telemetry> Telemetry;
  std::shared_ptr<adapter::PlomVar> PlomVar;
  std::shared_ptr<adapter::Operator> Operator;
  std::shared_ptr<adapter::Mirvo> Mirvo;
  std::shared_ptr<adapter::AutoPopulation> AutoPopulation;
};

// The step-name prefixes of Adapters' 28 step adapters, in order.
std::vector<std::string_view> Prefixes();

}  // namespace zelc::zor::internal::adapter
