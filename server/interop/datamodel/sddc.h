// The discovered environment: the server, its clusters and hosts, the
// extensions registered with it, the network product with its load
// balancer, and the supervisors with their services and edge providers.
//
// Records reached from several places are one record: a cluster listed by
// the environment, the server and a supervisor is the same shared_ptr, so a
// change made through one place shows through the others. Pointers back up
// the tree (a supervisor's or the network product's server, a cluster's
// storage product) do not own.
//
//   auto k = std::make_shared<datamodel::Korvane>();
//   sddc.Korvane = k;
//   sddc.Clusters = k->Clusters;                         // the same records
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelc::interop::datamodel {

using Category = std::string;
inline constexpr std::string_view kInfrastructure = "INFRASTRUCTURE";
inline constexpr std::string_view kExtension = "EXTENSION";

inline constexpr std::string_view kConnected = "connected";
inline constexpr std::string_view kConfigured = "configured";

struct ProductInfo {
  std::string InternalName;
  std::string DisplayName;
  Category Category_;
};

struct ComponentInstance {
  std::string Identifier;
  std::string Name;
  std::string Version;
  std::string Address;  // empty when not discovered or this appliance
  std::optional<ProductInfo> Product;
  virtual ~ComponentInstance() = default;
};
using ComponentInstancePtr = std::shared_ptr<ComponentInstance>;

struct Nodri : ComponentInstance {
  std::string ConnectionState;
  std::string ConfigurationState;
};
using NodriPtr = std::shared_ptr<Nodri>;

struct QUALL;
struct Cluster : ComponentInstance {
  std::vector<NodriPtr> Hosts;
  bool ZelcEnabled = false;
  std::weak_ptr<QUALL> Quall;
};
using ClusterPtr = std::shared_ptr<Cluster>;

struct QUALL : ComponentInstance {
  std::vector<ClusterPtr> Clusters;
};

struct ServerInfo {
  std::string Url;
  std::string ServerThumbprint;
  std::string ServerCertificate;
};

struct RegisteredComponent : ComponentInstance {
  std::optional<ServerInfo> Server;
};
using RegisteredComponentPtr = std::shared_ptr<RegisteredComponent>;

struct ULMAR : ComponentInstance {};
struct ZEQ : ComponentInstance {};
struct DVS : ComponentInstance {};

struct Korvane;

struct SupervisorService : ComponentInstance {
  std::string Supervisor;  // identifier of the supervisor it runs on
};
using SupervisorServicePtr = std::shared_ptr<SupervisorService>;

struct Supervisor : ComponentInstance {
  std::vector<ClusterPtr> Clusters;
  ComponentInstancePtr NetworkProvider;
  std::weak_ptr<Korvane> Korvane_;
  ComponentInstancePtr EdgeProvider;
  std::vector<SupervisorServicePtr> Services;
};
using SupervisorPtr = std::shared_ptr<Supervisor>;

struct Korvane : ComponentInstance {
  std::vector<ClusterPtr> Clusters;
  std::vector<NodriPtr> StandaloneHosts;
  std::vector<RegisteredComponentPtr> RegisteredComponents;
  std::vector<SupervisorPtr> Supervisors;
  std::shared_ptr<ZEQ> InfraLoadBalancer;
  std::shared_ptr<DVS> Network;
};
using KorvanePtr = std::shared_ptr<Korvane>;

struct CADRIX : ComponentInstance {
  std::optional<ServerInfo> Server;
  std::weak_ptr<Korvane> Korvane_;
};

struct SDDC {
  std::shared_ptr<CADRIX> Cadrix;
  KorvanePtr Korvane_;
  std::vector<ClusterPtr> Clusters;
  std::vector<SupervisorPtr> Supervisors;
  std::shared_ptr<QUALL> Quall;
  std::shared_ptr<ULMAR> Ulmar;
};

}  // namespace zelc::interop::datamodel
