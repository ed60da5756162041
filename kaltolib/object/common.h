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

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "kaltolib/zyvo25/client.h"
#include "kaltolib/zyvo25/mo/mo.h"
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

class ResourcePool : public Common {
 public:
  using Common::Common;
  // The compute resource or cluster that owns the pool.
  zelc::Result<std::shared_ptr<Common>> Owner(const zelc::Context& ctx) const;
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
};

class ClusterComputeResource : public ComputeResource {
 public:
  using ComputeResource::ComputeResource;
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

class VirtualMachine : public Common {
 public:
  using Common::Common;
  zelc::Result<std::string> PowerState(const zelc::Context& ctx) const;
  zelc::Result<object::HostSystem> HostSystem(const zelc::Context& ctx) const;
  zelc::Result<object::ResourcePool> ResourcePool(const zelc::Context& ctx) const;
};

class SearchIndex : public Common {
 public:
  explicit SearchIndex(const zyvo25::ClientPtr& c);
  // The wrapper of the object at the path, with that path; null when the
  // server knows no such path.
  zelc::Result<std::shared_ptr<Common>> FindByInventoryPath(const zelc::Context& ctx, const std::string& path) const;
};

// The root folder of the service content, with the path "/".
Folder NewRootFolder(const zyvo25::ClientPtr& c);

// The wrapper for the reference's type. A type without a wrapper is an
// error (references come from the server and need not be of a known type).
zelc::Result<std::shared_ptr<Common>> NewReference(const zyvo25::ClientPtr& c, const types::ManagedObjectReference& ref);

// "Type:value" of a known managed-object type, or a bare value whose
// prefix names the type ("vm-42", "domain-c7"); nullopt otherwise.
std::optional<types::ManagedObjectReference> ReferenceFromString(std::string_view s);

}  // namespace kalto::object

namespace kalto::internal {
// The inventory path of the last entity of a chain from the root down.
std::string InventoryPath(const std::vector<mo::ManagedEntity>& chain);
}  // namespace kalto::internal
