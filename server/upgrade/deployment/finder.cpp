#include "server/upgrade/deployment/finder.h"

#include <fmt/format.h>

#include "server/logger/logger.h"

namespace zelc::upgrade::deployment {

namespace k = kalto;

std::string ResourceFinderError::Error() const { return fmt::format("The requested {}[{}] is not found.", typ_, path_); }

namespace {
zelc::Error typed(std::string path, ResourceType typ, bool multiple) {
  ResourceFinderError p(std::move(path), std::move(typ), multiple);
  std::string text = p.Error();
  return zelc::Error(multiple ? kMultipleResourcesFound : kResourceNotFound, std::move(text)).WithPayload(std::move(p));
}
}  // namespace

Error ResourceNotFoundError(std::string path, ResourceType typ) { return typed(std::move(path), std::move(typ), false); }
Error MultipleResourcesFoundError(std::string path, ResourceType typ) {
  return typed(std::move(path), std::move(typ), true);
}
Error GeneralLookupError() { return Error(kGeneralLookup, "general error while looking for requested resource"); }

const ResourceFinderError* AsFinderError(const Error& e) { return e.Payload<ResourceFinderError>(); }

Error castFinderError(const Context& ctx, const std::string& path, const ResourceType& typ, const Error& err) {
  if (err.Is(k::find::kNotFound)) return ResourceNotFoundError(path, typ);
  if (err.Is(k::find::kMultipleFound)) return MultipleResourcesFoundError(path, typ);
  logger::WithCtxOpID(ctx).Errorf("Failed to find the requested resource {} due to {}", path, err.Text());
  return GeneralLookupError();
}

Result<k::object::ResourcePool> resourceDeploymentFinder::FindByResourcePool(const Context& ctx, k::find::Finder& f,
                                                                             const std::string& path) const {
  auto rp = f.ResourcePool(ctx, path);
  if (!rp) return Fail(castFinderError(ctx, path, kResourcePool, rp.error()));
  return std::move(*rp);
}

Result<k::object::ResourcePool> resourceDeploymentFinder::FindByCluster(const Context& ctx, k::find::Finder& f,
                                                                        const std::string& path) const {
  auto cl = f.ClusterComputeResource(ctx, path);
  if (!cl) return Fail(castFinderError(ctx, path, kCluster, cl.error()));
  auto rp = cl->ResourcePool(ctx);
  if (!rp) {
    logger::WithCtxOpID(ctx).Errorf("Getting the root resource pool failed with error {}", rp.error().Text());
    return Fail(GeneralLookupError());
  }
  return std::move(*rp);
}

Result<Deployment> resourceDeploymentFinder::FindByHost(const Context& ctx, k::find::Finder& f,
                                                        const std::string& path) const {
  auto h = f.HostSystem(ctx, path);
  if (!h) return Fail(castFinderError(ctx, path, kHost, h.error()));
  auto rp = h->ResourcePool(ctx);
  if (!rp) {
    logger::WithCtxOpID(ctx).Errorf("Getting the root resource pool failed with error {}", rp.error().Text());
    return Fail(GeneralLookupError());
  }
  return Deployment{std::move(*rp), std::move(*h)};
}

Result<Deployment> resourceDeploymentFinder::FindByKRInventory(const Context& ctx, k::find::Finder& f,
                                                               const datamodels::KorvaneInventory& inv) const {
  auto log = logger::WithCtxOpID(ctx);
  log.Debug("Finding resource deployment based on KR Inventory.");
  if (!inv.ResourcePoolPath.empty()) {
    auto rp = FindByResourcePool(ctx, f, inv.ResourcePoolPath);
    if (!rp) {
      log.Errorf("Could not find requested resource pool({}) due to {}", inv.ResourcePoolPath, rp.error().Text());
      return Fail(rp.error());
    }
    return Deployment{std::move(*rp), std::nullopt};
  }
  if (!inv.ClusterPath.empty()) {
    auto rp = FindByCluster(ctx, f, inv.ClusterPath);
    if (!rp) {
      log.Errorf("Could not find requested cluster({}) due to {}", inv.ClusterPath, rp.error().Text());
      return Fail(rp.error());
    }
    return Deployment{std::move(*rp), std::nullopt};
  }
  if (!inv.HostPath.empty()) {
    auto d = FindByHost(ctx, f, inv.HostPath);
    if (!d) log.Errorf("Could not find requested host({}) due to {}", inv.HostPath, d.error().Text());
    return d;
  }
  log.Error("Not known type of resource requested");
  return Fail(ResourceNotFoundError("unsupported", kUnsupported));
}

}  // namespace zelc::upgrade::deployment
