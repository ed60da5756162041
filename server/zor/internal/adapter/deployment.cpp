// The deployment adapter: the target's OVA (its location, an ISO image
// around it, its version and signature) and the deployment spec that the
// VM adapter deploys.
#include <fmt/format.h>

#include "server/component/upgradeprecheck/upgradeprecheck.h"
#include "server/logger/logger.h"
#include "server/testability/testability.h"
#include "server/util/crypto/crypto.h"
#include "server/zor/internal/adapter/infra.h"
#include "server/zor/internal/adapter/steps.h"

namespace zelc::zor::internal::adapter {

namespace dep = component::deployment;
namespace repo = component::upgraderepo::config;
namespace vmc = component::vm::config;

namespace {

constexpr const char* kDpIsoMount = "iso-mount";
constexpr const char* kDpSameNetwork = "migration_upgrade.precheck.same_network";

std::string dpCounts(const util::notifications::Wrapper& w, bool warnings) {
  std::size_t e = w.Errors ? w.Errors->size() : 0;
  if (e == 0) return "";
  if (!warnings) return fmt::format("errors:{}", e);
  return fmt::format("errors:{}, warnings:{}", e, w.Warnings ? w.Warnings->size() : 0);
}

steps::ExecResult dpLoadFailed(const Context& ctx, const Error& e) {
  logger::WithCtxOpID(ctx).Errorf("Failed to load the deployment's variables: {}", logger::TruncatedError(e.Text()));
  return steps::Failed(e);
}

std::string dpUnset(const char* what) { return fmt::format("the deployment operation {} is not available", what); }

}  // namespace

// ---- records

cfg::File ToCatalogue(const repo::File& f) {
  cfg::File out;
  out.PackageName = f.PackageName;
  out.Path = f.Path;
  out.Checksum = f.Checksum;
  out.ChecksumAlgorithm = f.ChecksumAlgorithm;
  out.ValidationType = f.ValidationType;
  out.Size = f.Size;
  out.DownloadTimeout = f.DownloadTimeout.count();
  out.SkipLocalCopy = f.SkipLocalCopy;
  out.LocalPath = f.LocalPath;
  if (f.RemotePath) out.RemotePath = f.RemotePath->String();
  return out;
}

repo::File FromCatalogue(const cfg::File& f) {
  repo::File out;
  out.PackageName = f.PackageName;
  out.Path = f.Path;
  out.Checksum = f.Checksum;
  out.ChecksumAlgorithm = f.ChecksumAlgorithm;
  out.ValidationType = f.ValidationType;
  out.Size = f.Size;
  out.DownloadTimeout = std::chrono::nanoseconds(f.DownloadTimeout);
  out.SkipLocalCopy = f.SkipLocalCopy;
  out.LocalPath = f.LocalPath;
  // A remote path that no longer parses is derived again by SetPaths.
  if (f.RemotePath)
    if (auto u = quarn::bindings::Uri::Parse(*f.RemotePath)) out.RemotePath = std::move(*u);
  return out;
}

namespace {

std::string dpUnescape(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

cfg::Repository ToCatalogue(const repo::Repository& r) {
  cfg::Repository out;
  out.URL = r.URL;
  out.Username = r.Username;
  out.Password = r.Password;
  // Credentials written into the location's URL would be kept in the clear
  // with the execution; they move to the record's own (encrypted) fields,
  // which the downloads use the same way.
  const auto scheme = out.URL.find("://");
  const auto at = scheme == std::string::npos ? std::string::npos : out.URL.find('@', scheme + 3);
  const auto end = scheme == std::string::npos ? std::string::npos : out.URL.find_first_of("/?#", scheme + 3);
  if (at != std::string::npos && (end == std::string::npos || at < end)) {
    std::string info = out.URL.substr(scheme + 3, at - scheme - 3);
    out.URL.erase(scheme + 3, at - scheme - 2);
    if (out.Username.empty()) {
      auto colon = info.find(':');
      out.Username = dpUnescape(info.substr(0, colon));
      if (colon != std::string::npos) out.Password = util::crypto::Sensitive(dpUnescape(info.substr(colon + 1)));
    }
  }
  out.InsecureSkipVerify = r.InsecureSkipVerify;
  if (r.Certificate) out.Certificate = util::crypto::Base64Encode(*r.Certificate);
  return out;
}

Result<repo::Repository> FromCatalogue(const cfg::Repository& r) {
  repo::Repository out;
  out.URL = r.URL;
  out.Username = r.Username;
  out.Password = r.Password;
  out.InsecureSkipVerify = r.InsecureSkipVerify;
  if (!r.Certificate.empty()) {
    auto der = util::crypto::Base64Decode(r.Certificate);
    if (!der) return Fail(Error::Wrap(der.error(), "repository certificate"));
    out.Certificate = std::move(*der);
  }
  return out;
}

deploymentOps DeploymentComponentOps() {
  deploymentOps o;
  o.createDownloadParams = dep::CreateDownloadParams;
  o.getOvaPathInIso = dep::GetOvaPathInIso;
  o.getOvaVersion = dep::GetOvaVersion;
  o.validateOvaVersion = dep::ValidateOvaVersion;
  o.verifyOvaSignature = dep::VerifyOvaSignature;
  o.createDeploySpec = dep::CreateDeploySpec;
  o.updateDeploySpec = dep::UpdateDeploySpec;
  o.validateSameNetwork = [](const Context& ctx,
                             const zelc::upgrade::datamodels::ValidationParams& p) -> Result<util::notifications::Wrapper> {
    component::upgradeprecheck::ValidationOptions opts;
    opts.IDs = {kDpSameNetwork};
    opts.MaxConcurrency = 0;
    opts.ForcePrechecks = true;
    opts.Perspective = 0;
    auto [r, err] = component::upgradeprecheck::Validate(ctx, opts, p);
    if (err) return Fail(*err);
    return r.Notifications();
  };
  return o;
}

std::shared_ptr<Deployment> NewDeployment() {
  auto d = std::make_shared<deploymentImpl>();
  d->ops = DeploymentComponentOps();
  return d;
}

// ---- steps

Step deploymentImpl::SetDeploymentDir(std::string dir) const {
  return NewStep(kPrefix, "SetDeploymentDir", {}, [dir](const Context& ctx) -> steps::ExecResult {
    if (auto s = cfg::DeploymentDir.Store(ctx, dir); !s) return steps::Failed(s.error());
    return steps::Done("dir:" + dir);
  });
}

Step deploymentImpl::SetCustomFileLocation(Provider ucp) const {
  auto f = ops.createDownloadParams;
  return NewStep(kPrefix, "SetCustomFileLocation", {}, [f, ucp](const Context& ctx) -> steps::ExecResult {
    auto log = logger::WithCtxOpID(ctx);
    auto params = ucp->Get().UpgradeParameters;
    dep::DownloadParams d = f ? f(ctx, params) : dep::DownloadParams{{}, {}, Fail(dpUnset("CreateDownloadParams"))};
    if (!d.Status) {
      log.Errorf("Failed to create the OVA download parameters: {}", logger::TruncatedError(d.Status.error().Text()));
      return steps::Failed(BareError());
    }
    if (auto s = cfg::DeploymentRepository.Store(ctx, ToCatalogue(d.Repository)); !s) return steps::Failed(s.error());
    auto dir = cfg::DeploymentDir.Load(ctx);
    if (!dir) return dpLoadFailed(ctx, dir.error());
    const std::string& location = params.Deployment.Ova.Location;
    // Only the exact lower-case extension marks an ISO image.
    if (location.size() > 3 && location.ends_with(".iso")) {
      if (auto s = cfg::DeploymentIsoWrappingOva.Store(ctx, "yes"); !s) return steps::Failed(s.error());
      if (auto s = cfg::DeploymentIsoFile.Store(ctx, ToCatalogue(d.File)); !s) return steps::Failed(s.error());
      if (auto s = cfg::DeploymentIsoMountDir.Store(ctx, *dir + "/" + kDpIsoMount); !s) return steps::Failed(s.error());
    } else if (auto s = cfg::DeploymentFile.Store(ctx, ToCatalogue(d.File)); !s) {
      return steps::Failed(s.error());
    }
    auto [derived, st] = d.Repository.SetPaths(d.File, *dir);
    if (!st) log.Warnf("The OVA's remote path could not be derived: {}", logger::TruncatedError(st.error().Text()));
    return steps::Done(fmt::format("dir:{},file:{}", *dir, derived.RemotePath ? derived.RemotePath->String() : ""));
  });
}

Step deploymentImpl::SetOvaFromIso(Var<std::string> mountDir) const {
  auto f = ops.getOvaPathInIso;
  return NewStep(kPrefix, "SetOvaFromIso", {}, [f, mountDir](const Context& ctx) -> steps::ExecResult {
    auto dir = mountDir.Load(ctx);
    if (!dir) return dpLoadFailed(ctx, dir.error());
    auto file = f ? f(ctx, *dir) : Fail(dpUnset("GetOvaPathInIso"));
    if (!file) {
      logger::WithCtxOpID(ctx).Errorf("Failed to find the OVA in the ISO image mounted at {}: {}", *dir,
                                      file.error().Text());
      return steps::Failed(steps::Localized("korvane.deployment.migration_upgrade.unable_to_use_ova_in_iso",
                                            "korvane.deployment.migration_upgrade.unable_to_use_ova_in_iso.resolution"));
    }
    if (auto s = cfg::DeploymentFile.Store(ctx, ToCatalogue(*file)); !s) return steps::Failed(s.error());
    return steps::Done();
  });
}

Step deploymentImpl::GetOvaVersion(Var<util::appliance::Version> version, Var<std::string> ovaPath) const {
  auto f = ops.getOvaVersion;
  return NewStep(kPrefix, "GetOvaVersion", {version.String(), ovaPath.String()},
                 [f, version, ovaPath](const Context& ctx) -> steps::ExecResult {
                   auto path = ovaPath.Load(ctx);
                   if (!path) return dpLoadFailed(ctx, path.error());
                   auto v = f ? f(ctx, *path) : Fail(dpUnset("GetOvaVersion"));
                   if (!v) {
                     logger::WithCtxOpID(ctx).Errorf("Failed to read the version of the OVA {}: {}", *path,
                                                     v.error().Text());
                     return steps::Failed(
                         steps::Localized("com.tarvik.korvane.zelc.failed_to_retrieve_ova_version.error",
                                          "korvane.deployment.migration_upgrade.ova_signature_mismatch_resolution"));
                   }
                   if (auto s = version.Store(ctx, *v); !s) return steps::Failed(s.error());
                   return steps::Done(v->String());
                 });
}

Step deploymentImpl::ValidateOvaVersion(std::shared_ptr<status::Notifications> n, Var<util::appliance::Version> ova,
                                        Var<util::appliance::Version> repository) const {
  auto f = ops.validateOvaVersion;
  return NewStep(kPrefix, "ValidateOvaVersion", {n->Cfg.String(), ova.String(), repository.String()},
                 [f, n, ova, repository](const Context& ctx) -> steps::ExecResult {
                   auto a = ova.Load(ctx);
                   if (!a) return dpLoadFailed(ctx, a.error());
                   auto b = repository.Load(ctx);
                   if (!b) return dpLoadFailed(ctx, b.error());
                   util::notifications::Wrapper w = f ? f(ctx, *a, *b) : util::notifications::Wrapper{};
                   if (auto s = n->Add(ctx, &w); !s) return steps::Failed(s.error());
                   return steps::Done(dpCounts(w, false));
                 });
}

Step deploymentImpl::UpdateOvaSpec(Provider ucp) const {
  return NewStep(kPrefix, "UpdateOvaSpec", {}, [ucp](const Context& ctx) -> steps::ExecResult {
    auto file = cfg::DeploymentFile.Load(ctx);
    if (!file) return dpLoadFailed(ctx, file.error());
    auto params = ucp->Get().UpgradeParameters;
    auto& ova = params.Deployment.Ova;
    // A local copy counts only with the checksum that proves it.
    bool local = !file->LocalPath.empty() && !file->Checksum.empty();
    ova.LocalStorage = local ? file->LocalPath : "";
    ova.Checksum = local ? file->Checksum : "";
    ova.ChecksumAlgorithm = file->ChecksumAlgorithm;
    if (auto s = ucp->UpdateUpgradeParameters(ctx, params); !s) {
      logger::WithCtxOpID(ctx).Errorf("Failed to update offline OVA file local storage; err: {}",
                                      logger::TruncatedError(s.error().Text()));
      return steps::Failed(s.error());
    }
    return steps::Done();
  });
}

Step deploymentImpl::ValidateSameNetwork(std::shared_ptr<status::Notifications> n, Provider ucp) const {
  auto f = ops.validateSameNetwork;
  return NewStep(kPrefix, "ValidateSameNetwork", {n->Cfg.String()}, [f, n, ucp](const Context& ctx) -> steps::ExecResult {
    if (auto s = testability::SimulateFailureAt(ctx, "stage"); !s) return steps::Failed(s.error());
    auto log = logger::WithCtxOpID(ctx);
    log.Info("Validating if target and source are in the same network.");
    auto w = f ? f(ctx, ucp->Get().GetValidationParams())
               : Result<util::notifications::Wrapper>(Fail(fmt::format("the precheck {} is not available", kDpSameNetwork)));
    if (!w) return steps::Failed(w.error());
    if (auto s = n->Add(ctx, &*w); !s) return steps::Failed(s.error());
    return steps::Done(dpCounts(*w, false));
  });
}

Step deploymentImpl::CreateDeploySpec(std::string peer, std::shared_ptr<status::Notifications> n, Provider ucp) const {
  auto f = ops.createDeploySpec;
  return NewStep(kPrefix, "CreateDeploySpec", {n->Cfg.String()},
                 [f, peer, n, ucp](const Context& ctx) -> steps::ExecResult {
                   auto conn = LoadConnection(ctx, cfg::VmConn.For(peer));
                   if (!conn) return dpLoadFailed(ctx, conn.error());
                   dep::CreateDeploySpecResult r;
                   if (f) r = f(ctx, *conn, ucp->Get());
                   else r.Err = Fail(dpUnset("CreateDeploySpec"));
                   if (auto s = n->Add(ctx, &r.Notifications); !s) return steps::Failed(s.error());
                   if (!r.Err) {
                     logger::WithCtxOpID(ctx).Errorf("Failed to create the deployment spec: {}",
                                                     logger::TruncatedError(r.Err.error().Text()));
                     return steps::Failed(
                         steps::Localized("korvane.deployment.migration_upgrade.validation_failure_error",
                                          "korvane.deployment.migration_upgrade.validation_failure_resolution"));
                   }
                   if (r.Notifications.HasErrors()) return steps::Done(dpCounts(r.Notifications, true));
                   auto text = vmc::MarshalDeploy(r.Spec);
                   if (!text) return steps::Failed(text.error());
                   if (auto s = cfg::VmDeploy.Store(ctx, cfg::RawJSON{*text}); !s) return steps::Failed(s.error());
                   if (auto s = cfg::DeploymentInventoryLocation.Store(ctx, r.InventoryLocation); !s)
                     return steps::Failed(s.error());
                   if (auto s = cfg::DeploymentInventoryDatastoreType.Store(ctx, r.DatastoreType); !s)
                     return steps::Failed(s.error());
                   return steps::Done();
                 });
}

Step deploymentImpl::VerifyOvaSignature(Var<std::string> ovaPath) const {
  auto f = ops.verifyOvaSignature;
  return NewStep(kPrefix, "VerifyOvaSignature", {ovaPath.String()}, [f, ovaPath](const Context& ctx) -> steps::ExecResult {
    auto path = ovaPath.Load(ctx);
    if (!path) return dpLoadFailed(ctx, path.error());
    Status s = f ? f(ctx, *path) : Fail(dpUnset("VerifyOvaSignature"));
    if (!s) {
      logger::WithCtxOpID(ctx).Errorf("The signature of the OVA {} does not hold: {}",
                                      logger::Truncated(*path), logger::TruncatedError(s.error().Text()));
      return steps::Failed(steps::Localized("korvane.deployment.migration_upgrade.ova_signature_mismatch_error",
                                            "korvane.deployment.migration_upgrade.ova_signature_mismatch_resolution"));
    }
    return steps::Done(*path);
  });
}

Step deploymentImpl::UpdateDeploySpec(std::string peer, Provider ucp) const {
  auto f = ops.updateDeploySpec;
  return NewStep(kPrefix, "UpdateDeploySpec", {}, [f, peer, ucp](const Context& ctx) -> steps::ExecResult {
    auto ref = LoadReference(ctx, cfg::VmVirtualMachine.For(peer));
    if (!ref) return dpLoadFailed(ctx, ref.error());
    auto raw = cfg::VmDeploy.Load(ctx);
    if (!raw) return dpLoadFailed(ctx, raw.error());
    vmc::Deploy spec;
    if (auto s = vmc::UnmarshalDeploy(raw->Text, &spec); !s) return dpLoadFailed(ctx, s.error());
    auto local = cfg::DeploymentFileLocalPath.Load(ctx);
    if (!local) return dpLoadFailed(ctx, local.error());
    auto overrides = cfg::FssOverrides.Load(ctx);
    if (!overrides) return dpLoadFailed(ctx, overrides.error());
    dep::UpdateDeploySpecParams p;
    p.OvaPath = *local;
    p.FeatureStates = *overrides;
    p.Deployment = ucp->Get().UpgradeParameters.Deployment;
    auto done = f ? f(ctx, *ref, std::move(spec), std::move(p)) : Fail(dpUnset("UpdateDeploySpec"));
    if (!done) {
      logger::WithCtxOpID(ctx).Errorf("Failed to complete the deployment spec: {}",
                                      logger::TruncatedError(done.error().Text()));
      return steps::Failed(BareError());
    }
    auto text = vmc::MarshalDeploy(*done);
    if (!text) return steps::Failed(text.error());
    if (auto s = cfg::VmDeploy.Store(ctx, cfg::RawJSON{*text}); !s) return steps::Failed(s.error());
    return steps::Done();
  });
}

}  // namespace zelc::zor::internal::adapter
