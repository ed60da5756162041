// Questions about one VM of the server's inventory, as a rule the
// appliance's own ("source Korvane VM"): its ethernet cards, placement,
// datastore, folder, the networks behind its cards, dual stack; and a VM
// found by a name taken literally.
//
//   auto vc = krlib::NewVMClient(api);
//   auto place = vc->GetPlacementPath(ctx, vm);    // one of the three paths set
//   auto nets = vc->GetNetworksForVM(ctx, vm, ifaces);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "kaltolib/find/find.h"
#include "kaltolib/object/common.h"
#include "server/component/network/config/interface.h"

namespace zelc::krlib {

using NetInterface = component::network::config::Interface;

struct PlacementPath {
  std::string HostPath;
  std::string ClusterPath;
  std::string ResourcePoolPath;
};

struct DatastoreInfo {
  std::string DatastoreName;
  std::string DatastoreClusterName;  // left empty
};

struct NetworkInfo {
  // A mo::Network, mo::DistributedVirtualPortgroup or mo::OpaqueNetwork
  // record, or empty.
  ::kalto::xml::Any NetworkRef;
  // The address type of the interface's first address; empty without one.
  component::network::config::AddressType NetworkMode;
};

struct Networks {
  std::vector<::kalto::mo::Network> Standard;
  std::vector<::kalto::mo::DistributedVirtualPortgroup> Portgroups;
  std::vector<::kalto::mo::OpaqueNetwork> Opaque;
};

class VMClient {
 public:
  virtual ~VMClient() = default;
  // Sorted by label length, then label ("... 2" before "... 10").
  virtual Result<::kalto::object::VirtualDeviceList> EthernetCard(const Context& ctx,
                                                                  const ::kalto::object::VirtualMachine& vm) = 0;
  virtual Result<DatastoreInfo> GetDatastoreInfo(const Context& ctx, const ::kalto::object::VirtualMachine& vm) = 0;
  virtual Result<Networks> GetNetworks(const Context& ctx, const ::kalto::object::Datacenter* dc,
                                       const std::string& path) = 0;
  // One entry per interface, in order: the network of the first card (in
  // device order) whose MAC address is the interface's, or empty.
  virtual Result<std::vector<::kalto::xml::Any>> GetNetworksForVM(const Context& ctx,
                                                                  const ::kalto::object::VirtualMachine& vm,
                                                                  const std::vector<NetInterface>& ifaces) = 0;
  virtual Result<std::vector<NetworkInfo>> GetNetworksWithModeForVM(const Context& ctx,
                                                                    const ::kalto::object::VirtualMachine& vm,
                                                                    const std::vector<NetInterface>& ifaces) = 0;
  virtual Result<PlacementPath> GetPlacementPath(const Context& ctx, const ::kalto::object::VirtualMachine& vm) = 0;
  virtual Result<std::string> GetVMFolderPath(const Context& ctx, const ::kalto::types::ManagedObjectReference& vm) = 0;
  virtual Result<bool> IsDualStackKRNetwork(const Context& ctx, const ::kalto::object::VirtualMachine& vm,
                                            const NetInterface& iface) = 0;
};

using VMClientFactory = std::function<std::unique_ptr<VMClient>(::kalto::zyvo25::ClientPtr)>;

std::unique_ptr<VMClient> NewVMClient(::kalto::zyvo25::ClientPtr c);

class VMFinder {
 public:
  virtual ~VMFinder() = default;
  // The VM at the path (relative to the finder's datacenter), or none. The
  // name is taken literally: pattern characters in it match only themselves.
  virtual Result<std::optional<::kalto::object::VirtualMachine>> FindByName(const Context& ctx,
                                                                            const std::string& name,
                                                                            ::kalto::find::Finder& finder) = 0;
};

struct vmFinder final : VMFinder {
  Result<std::optional<::kalto::object::VirtualMachine>> FindByName(const Context& ctx, const std::string& name,
                                                                    ::kalto::find::Finder& finder) override;
};

// The name with the finder's pattern characters escaped.
std::string LiteralName(std::string_view name);

}  // namespace zelc::krlib
