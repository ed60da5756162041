// Turns a deployment placement (resource pool, cluster or host path) into the
// resource pool to deploy into and, for a host, the host.
//
//   deployment::resourceDeploymentFinder rdf;
//   auto r = rdf.FindByKRInventory(ctx, finder, *loc.KRDeployment);
//   if (!r) if (auto* fe = deployment::AsFinderError(r.error()); fe && fe->IsMultipleFound()) ...
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/result.h"
#include "kaltolib/find/find.h"
#include "kaltolib/object/common.h"
#include "server/upgrade/datamodels/upgrade_context.h"

namespace zelc::upgrade::deployment {

// "ResourcePool", "Cluster", "Host" or "Unsupported".
using ResourceType = std::string;
inline constexpr const char* kResourcePool = "ResourcePool";
inline constexpr const char* kCluster = "Cluster";
inline constexpr const char* kHost = "Host";
inline constexpr const char* kUnsupported = "Unsupported";

inline constexpr ErrorKind kResourceNotFound{"resource not found"};
inline constexpr ErrorKind kMultipleResourcesFound{"multiple resources found"};
// The one error of every other failed lookup; the cause is only logged.
inline constexpr ErrorKind kGeneralLookup{"general error while looking for requested resource"};

// The payload of the two typed errors; their text is
// "The requested <type>[<path>] is not found." for both.
class ResourceFinderError {
 public:
  ResourceFinderError(std::string path, ResourceType typ, bool multiple)
      : path_(std::move(path)), typ_(std::move(typ)), multiple_(multiple) {}
  bool IsCluster() const { return typ_ == kCluster; }
  bool IsHost() const { return typ_ == kHost; }
  bool IsMultipleFound() const { return multiple_; }
  bool IsNotFound() const { return !multiple_; }
  bool IsResourcePool() const { return typ_ == kResourcePool; }
  const std::string& Path() const { return path_; }
  const ResourceType& Type() const { return typ_; }
  std::string Error() const;

 private:
  std::string path_;
  ResourceType typ_;
  bool multiple_;
};

Error ResourceNotFoundError(std::string path, ResourceType typ);
Error MultipleResourcesFoundError(std::string path, ResourceType typ);
Error GeneralLookupError();
// The typed error's payload, or none.
const ResourceFinderError* AsFinderError(const Error& e);

// The typed error for a failed search; any other failure is logged and
// becomes the general lookup error.
Error castFinderError(const Context& ctx, const std::string& path, const ResourceType& typ, const Error& err);

struct Deployment {
  kalto::object::ResourcePool Pool;
  std::optional<kalto::object::HostSystem> Host;
};

class ResourceDeploymentFinder {
 public:
  virtual ~ResourceDeploymentFinder() = default;
  // The cluster's root resource pool.
  virtual Result<kalto::object::ResourcePool> FindByCluster(const Context& ctx, kalto::find::Finder& f,
                                                            const std::string& path) const = 0;
  // The host and the root pool of the compute resource that owns it.
  virtual Result<Deployment> FindByHost(const Context& ctx, kalto::find::Finder& f, const std::string& path) const = 0;
  virtual Result<kalto::object::ResourcePool> FindByResourcePool(const Context& ctx, kalto::find::Finder& f,
                                                                 const std::string& path) const = 0;
  // The first non-empty of pool, cluster and host path decides.
  virtual Result<Deployment> FindByKRInventory(const Context& ctx, kalto::find::Finder& f,
                                               const datamodels::KorvaneInventory& inv) const = 0;
};

class resourceDeploymentFinder : public ResourceDeploymentFinder {
 public:
  Result<kalto::object::ResourcePool> FindByCluster(const Context& ctx, kalto::find::Finder& f,
                                                    const std::string& path) const override;
  Result<Deployment> FindByHost(const Context& ctx, kalto::find::Finder& f, const std::string& path) const override;
  Result<kalto::object::ResourcePool> FindByResourcePool(const Context& ctx, kalto::find::Finder& f,
                                                         const std::string& path) const override;
  Result<Deployment> FindByKRInventory(const Context& ctx, kalto::find::Finder& f,
                                       const datamodels::KorvaneInventory& inv) const override;
};

}  // namespace zelc::upgrade::deployment
