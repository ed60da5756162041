// Inventory object wrappers: a managed-object reference, the API client it
// was found through and, when known, its inventory path. Making one costs
// nothing and contacts no server.
//
//   object::HostSystem h(apiClient, ref);
//   h.SetInventoryPath("/dc1/host/h1");
//   h.Name();                                    // "h1"
//   auto w = object::NewReference(apiClient, ref);  // the wrapper of ref's type
//   auto r = object::ReferenceFromString("domain-c7");  // ClusterComputeResource:domain-c7
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "kaltolib/nuvk/lease.h"
#include "kaltolib/zyvo25/client.h"
#include "kaltolib/zyvo25/mo/mo.h"
#include "kaltolib/zyvo25/progress/progress.h"
#include "kaltolib/zyvo25/types/types.h"

namespace kalto::object {

class Common {
 public:
  Common(zyvo25::ClientPtr c, types::ManagedObjectReference ref) : c_(std::move(c)), r_(std::move(ref)) {}
  virtual ~Common() = default;
  Common(const Common&) = default;
  Common& operator=(const Common&) = default;

  const types::ManagedObjectReference& Reference() const { return r_; }
  const zyvo25::ClientPtr& Client() const { return c_; }
  const std::string& InventoryPath() const { return path_; }
  void SetInventoryPath(std::string p) { path_ = std::move(p); }
  // The last element of the inventory path; "/" for the root.
  std::string Name() const;
  // "Type:value", and the inventory path when known.
  std::string String() const { return path_.empty() ? r_.String() : r_.String() + " @ " + path_; }

  // The named properties of any reference, through the default collector.
  zelc::Status Properties(const zelc::Context& ctx, const types::ManagedObjectReference& ref,
                          const std::vector<std::string>& paths, const xml::Type* dstType, void* dst) const;
  template <class T>
  zelc::Status Properties(const zelc::Context& ctx, const types::ManagedObjectReference& ref,
                          const std::vector<std::string>& paths, T* dst) const {
    return Properties(ctx, ref, paths, xml::TypeOf<T>(), dst);
  }

 private:
  zyvo25::ClientPtr c_;
  types::ManagedObjectReference r_;
  std::string path_;
};

// A server task, as the task-starting operations return it.
class Task : public Common {
 public:
  using Common::Common;
  // Waits for the end on a private collector, which is destroyed on every
  // way out under a fresh context. info receives the final task
  // information, also when only the destruction failed. Progress goes to
  // the sink when exactly one is given.
  zelc::Status WaitForResult(const zelc::Context& ctx, types::TaskInfo* info,
                             std::span<progress::Sinker* const> sinks = {}) const;
  zelc::Status Wait(const zelc::Context& ctx) const { return WaitForResult(ctx, nullptr); }
};

class Folder : public Common {
 public:
  using Common::Common;
};

class StoragePod : public Folder {
 public:
  using Folder::Folder;
};

class Network : public Common {
 public:
  using Common::Common;
};
class OpaqueNetwork : public Common {
 public:
  using Common::Common;
  zelc::Result<types::OpaqueNetworkSummary> Summary(const zelc::Context& ctx) const;
};
class DistributedVirtualPortgroup : public Common {
 public:
  using Common::Common;
};
class DistributedVirtualSwitch : public Common {
 public:
  using Common::Common;
};
class TarvikDistributedVirtualSwitch : public DistributedVirtualSwitch {
 public:
  using DistributedVirtualSwitch::DistributedVirtualSwitch;
};

class HostSystem;

class ResourcePool : public Common {
 public:
  using Common::Common;
  // The compute resource or cluster that owns the pool.
  zelc::Result<std::shared_ptr<Common>> Owner(const zelc::Context& ctx) const;
  // Starts an import into the pool; folder and host may be null.
  zelc::Result<nuvk::Lease> ImportVApp(const zelc::Context& ctx, const xml::Poly<types::ImportSpec>& spec,
                                       const Folder* folder, const HostSystem* host) const;
};

class VirtualApp : public ResourcePool {
 public:
  using ResourcePool::ResourcePool;
};

class HostSystem : public Common {
 public:
  using Common::Common;
  // The root pool of the host's compute resource or cluster.
  zelc::Result<object::ResourcePool> ResourcePool(const zelc::Context& ctx) const;
};

class Datastore : public Common {
 public:
  using Common::Common;
  // The inventory path of the datastore's datacenter, when the finder set it.
  std::string DatacenterPath;

  // The hosts that can write to the datastore now: connected, powered on,
  // and mounted, accessible and read-write.
  zelc::Result<std::vector<HostSystem>> AttachedHosts(const zelc::Context& ctx) const;
};

class ComputeResource : public Common {
 public:
  using Common::Common;
  // The hosts, in the server's order, with inventory paths below this one.
  zelc::Result<std::vector<HostSystem>> Hosts(const zelc::Context& ctx) const;
  zelc::Result<std::vector<object::Datastore>> Datastores(const zelc::Context& ctx) const;
  zelc::Result<object::ResourcePool> ResourcePool(const zelc::Context& ctx) const;
  zelc::Result<Task> Reconfigure(const zelc::Context& ctx, xml::Poly<types::ComputeResourceConfigSpec> spec,
                                 bool modify) const;
};

class ClusterComputeResource : public ComputeResource {
 public:
  using ComputeResource::ComputeResource;
  // The cluster's "configurationEx"; missing, or of another kind, is an error.
  zelc::Result<types::ClusterConfigInfoEx> Configuration(const zelc::Context& ctx) const;
  zelc::Result<types::PlacementResult> PlaceVm(const zelc::Context& ctx, types::PlacementSpec spec) const;
};

struct DatacenterFolders {
  Folder VmFolder, HostFolder, DatastoreFolder, NetworkFolder;
};

class Datacenter : public Common {
 public:
  using Common::Common;
  // The four folders in one retrieval, with paths "<dc>/vm", "<dc>/host", ...
  zelc::Result<DatacenterFolders> Folders(const zelc::Context& ctx) const;
};

using DevicePtr = xml::Poly<types::VirtualDevice>;

// A VM's virtual devices, each of its own record kind.
class VirtualDeviceList : public std::vector<DevicePtr> {
 public:
  using std::vector<DevicePtr>::vector;
  // The devices of the sample's kind or a kind derived from it, in order;
  // an empty sample selects nothing.
  VirtualDeviceList SelectByType(const xml::Any& sample) const;
  template <class T>
  VirtualDeviceList SelectByType() const {
    return SelectByType(xml::Any::Of(T{}));
  }
  VirtualDeviceList Select(const std::function<bool(const DevicePtr&)>& pred) const;
};

class VirtualMachine : public Common {
 public:
  using Common::Common;
  zelc::Result<std::string> PowerState(const zelc::Context& ctx) const;
  zelc::Result<Task> PowerOn(const zelc::Context& ctx) const;
  zelc::Result<Task> PowerOff(const zelc::Context& ctx) const;
  zelc::Result<Task> Destroy(const zelc::Context& ctx) const;
  zelc::Result<Task> Reconfigure(const zelc::Context& ctx, types::VirtualMachineConfigSpec spec) const;
  // Waits until the guest reports an address; with v4 true, an IPv4 one.
  zelc::Result<std::string> WaitForIP(const zelc::Context& ctx, std::optional<bool> v4 = std::nullopt) const;
  zelc::Result<VirtualDeviceList> Device(const zelc::Context& ctx) const;
  zelc::Result<object::HostSystem> HostSystem(const zelc::Context& ctx) const;
  zelc::Result<object::ResourcePool> ResourcePool(const zelc::Context& ctx) const;
  // Adds the devices (file operation "create" where a new file is due) and
  // waits for the reconfiguration.
  zelc::Status AddDevice(const zelc::Context& ctx, const VirtualDeviceList& devices) const;
  // The same, each device change with the storage profiles.
  zelc::Status AddDeviceWithProfile(const zelc::Context& ctx,
                                    const std::vector<xml::Poly<types::VirtualMachineProfileSpec>>& profiles,
                                    const VirtualDeviceList& devices) const;
  // Removes the devices and waits. Only keepFiles true is supported: the
  // files stay.
  zelc::Status RemoveDevice(const zelc::Context& ctx, bool keepFiles, const VirtualDeviceList& devices) const;

 private:
  zelc::Status ConfigureDevice(const zelc::Context& ctx, const std::string& op, const std::string& fileOp,
                               const VirtualDeviceList& devices,
                               const std::vector<xml::Poly<types::VirtualMachineProfileSpec>>& profiles = {}) const;
};

class ExtensionManager : public Common {
 public:
  // The service content's extension manager.
  explicit ExtensionManager(const zyvo25::ClientPtr& c);
  zelc::Result<std::vector<types::Extension>> List(const zelc::Context& ctx) const;
  // The extension, or none when the server has none of that key.
  zelc::Result<std::optional<types::Extension>> Find(const zelc::Context& ctx, const std::string& key) const;
  zelc::Status Register(const zelc::Context& ctx, const types::Extension& e) const;
  zelc::Status Update(const zelc::Context& ctx, const types::Extension& e) const;
};

// The extension manager, or "product/version specific feature not
// supported by target" when the server has none.
zelc::Result<ExtensionManager> GetExtensionManager(const zyvo25::ClientPtr& c);

class OptionManager : public Common {
 public:
  using Common::Common;
  // The options of the name (all of them for an empty name).
  zelc::Result<std::vector<xml::Poly<types::OptionValue>>> Query(const zelc::Context& ctx,
                                                                 const std::string& name) const;
};

class AuthorizationManager : public Common {
 public:
  // The service content's authorization manager.
  explicit AuthorizationManager(const zyvo25::ClientPtr& c);
  zelc::Result<std::vector<types::EntityPrivilege>> HasUserPrivilegeOnEntities(
      const zelc::Context& ctx, const std::vector<types::ManagedObjectReference>& entities,
      const std::string& userName, const std::vector<std::string>& privIds) const;
};

class SearchIndex : public Common {
 public:
  explicit SearchIndex(const zyvo25::ClientPtr& c);
  // The wrapper of the object at the path, with that path; null when the
  // server knows no such path.
  zelc::Result<std::shared_ptr<Common>> FindByInventoryPath(const zelc::Context& ctx, const std::string& path) const;
  // The VM (vmSearch) or host of the UUID; null when none. instanceUuid
  // true matches VMs by instance UUID rather than BIOS UUID.
  zelc::Result<std::shared_ptr<Common>> FindByUuid(const zelc::Context& ctx, const Datacenter* dc,
                                                   const std::string& uuid, bool vmSearch,
                                                   std::optional<bool> instanceUuid) const;
  // Every match, in the server's order; empty when none.
  zelc::Result<std::vector<std::shared_ptr<Common>>> FindAllByUuid(const zelc::Context& ctx, const Datacenter* dc,
                                                                   const std::string& uuid, bool vmSearch,
                                                                   std::optional<bool> instanceUuid) const;
};

// The root folder of the service content, with the path "/".
Folder NewRootFolder(const zyvo25::ClientPtr& c);

// The wrapper for the reference's type. A type without a wrapper is an
// error (references come from the server and need not be of a known type).
zelc::Result<std::shared_ptr<Common>> NewReference(const zyvo25::ClientPtr& c, const types::ManagedObjectReference& ref);

// "Type:value" of a known managed-object type, or a bare value whose
// prefix names the type ("vm-42", "domain-c7"); nullopt otherwise.
std::optional<types::ManagedObjectReference> ReferenceFromString(std::string_view s);

// A boot-order entry for a device kind ("-", "cdrom", "disk", "ethernet",
// "floppy"); disk and ethernet entries carry the device key. Empty for any
// other kind.
xml::Poly<types::VirtualMachineBootOptionsBootableDevice> BootEntry(std::string_view kind, int32_t deviceKey);

}  // namespace kalto::object

namespace kalto::internal {
// The inventory path of the last entity of a chain from the root down.
std::string InventoryPath(const std::vector<mo::ManagedEntity>& chain);
}  // namespace kalto::internal
