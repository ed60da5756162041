// Finds inventory objects of one kind by inventory path ("/dc1/host/c1"),
// relative path ("cluster1", "web-*"), or reference string ("vm-42").
//
//   auto f = find::NewFinder(apiClient);           // with the default datacenter, if one
//   auto hosts = f.HostSystemList(ctx, "cluster1/*");
//   auto vm = f.VirtualMachine(ctx, "/dc1/vm/web01");
//   if (!vm && vm.error().Is(find::kNotFound)) { ... }
//   auto p = find::InventoryPath(ctx, apiClient, ref);   // "/dc1/vm/web01"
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
#include "kaltolib/object/common.h"
#include "kaltolib/property/property.h"

namespace kalto::find {

// The error kinds; the kind word ("host", "vm", ...) and the path as given
// are the payload.
inline constexpr zelc::ErrorKind kNotFound{"not found"};
inline constexpr zelc::ErrorKind kMultipleFound{"multiple found"};
inline constexpr zelc::ErrorKind kDefaultNotFound{"no default found"};
inline constexpr zelc::ErrorKind kDefaultMultipleFound{"default multiple found"};
struct Lookup {
  std::string Kind, Path;
};

// Shell-style match of a whole name ("*", "?", "[a-z]", "[^x]", "\x").
// A malformed pattern gives "syntax error in pattern".
zelc::Result<bool> MatchName(std::string_view pattern, std::string_view name);

// The inventory path of any managed object.
zelc::Result<std::string> InventoryPath(const zelc::Context& ctx, const zyvo25::ClientPtr& c,
                                        const types::ManagedObjectReference& ref);

// A found object: its path, its reference, and its record (empty for the
// start objects of a search, which are wrappers).
struct Node {
  std::string Path;
  types::ManagedObjectReference Ref;
  xml::Any Rec;
  bool Start = false;
};

class Finder {
 public:
  Finder(zyvo25::ClientPtr c, bool all);

  Finder& SetDatacenter(object::Datacenter dc);
  const std::optional<object::Datacenter>& Datacenter() const { return dc_; }

  zelc::Result<std::vector<object::Datacenter>> DatacenterList(const zelc::Context& ctx, const std::string& path);
  zelc::Result<std::vector<object::Datastore>> DatastoreList(const zelc::Context& ctx, const std::string& path);
  zelc::Result<std::vector<object::StoragePod>> DatastoreClusterList(const zelc::Context& ctx, const std::string& path);
  zelc::Result<std::vector<object::ComputeResource>> ComputeResourceList(const zelc::Context& ctx,
                                                                         const std::string& path);
  zelc::Result<std::vector<object::ClusterComputeResource>> ClusterComputeResourceList(const zelc::Context& ctx,
                                                                                       const std::string& path);
  zelc::Result<std::vector<object::HostSystem>> HostSystemList(const zelc::Context& ctx, const std::string& path);
  zelc::Result<std::vector<std::shared_ptr<object::Common>>> NetworkList(const zelc::Context& ctx,
                                                                         const std::string& path);
  zelc::Result<std::vector<object::ResourcePool>> ResourcePoolList(const zelc::Context& ctx, const std::string& path);
  zelc::Result<std::vector<object::VirtualMachine>> VirtualMachineList(const zelc::Context& ctx,
                                                                       const std::string& path);
  zelc::Result<std::vector<object::Folder>> FolderList(const zelc::Context& ctx, const std::string& path);

  zelc::Result<object::Datacenter> Datacenter(const zelc::Context& ctx, const std::string& path);
  zelc::Result<object::Datastore> Datastore(const zelc::Context& ctx, const std::string& path);
  zelc::Result<object::StoragePod> DatastoreCluster(const zelc::Context& ctx, const std::string& path);
  zelc::Result<object::ComputeResource> ComputeResource(const zelc::Context& ctx, const std::string& path);
  zelc::Result<object::ClusterComputeResource> ClusterComputeResource(const zelc::Context& ctx,
                                                                      const std::string& path);
  zelc::Result<object::HostSystem> HostSystem(const zelc::Context& ctx, const std::string& path);
  zelc::Result<std::shared_ptr<object::Common>> Network(const zelc::Context& ctx, const std::string& path);
  zelc::Result<object::ResourcePool> ResourcePool(const zelc::Context& ctx, const std::string& path);
  zelc::Result<object::VirtualMachine> VirtualMachine(const zelc::Context& ctx, const std::string& path);
  zelc::Result<object::Folder> Folder(const zelc::Context& ctx, const std::string& path);

  zelc::Result<object::Datacenter> DefaultDatacenter(const zelc::Context& ctx);
  zelc::Result<object::HostSystem> DefaultHostSystem(const zelc::Context& ctx);
  zelc::Result<object::Folder> DefaultFolder(const zelc::Context& ctx);
  zelc::Result<object::Folder> FolderOrDefault(const zelc::Context& ctx, const std::string& path);

  struct Spec;

 private:
  zelc::Result<std::vector<Node>> Find(const zelc::Context& ctx, const std::string& path, Spec& s);
  zelc::Result<object::DatacenterFolders> DcFolders(const zelc::Context& ctx);
  zelc::Result<std::vector<Node>> ListLevel(const zelc::Context& ctx, const Spec& s, const Node& root,
                                            std::span<const std::string> parts, int depth);
  zelc::Status FindLevel(const zelc::Context& ctx, const Spec& s, const Node& root,
                         std::span<const std::string> parts, int depth, std::vector<Node>* out);
  zelc::Result<std::string> DatacenterPathOf(const zelc::Context& ctx, const types::ManagedObjectReference& ref);
  zelc::Result<std::shared_ptr<object::Common>> NetworkByID(const zelc::Context& ctx, const std::string& id);

  zyvo25::ClientPtr c_;
  std::shared_ptr<property::Collector> pc_;
  bool all_;
  std::optional<object::Datacenter> dc_;
  std::optional<object::DatacenterFolders> folders_;
};

// A finder with the default datacenter when there is exactly one (looked
// up under a background context; a failure leaves it unset).
Finder NewFinder(zyvo25::ClientPtr c);
// A finder without a datacenter; all: fetch every property at the last
// level of a list-mode walk.
Finder NewFinder(zyvo25::ClientPtr c, bool all);

}  // namespace kalto::find
