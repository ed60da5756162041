/*
 * Rates requested target components, the server or a supervisor, against what is found around them
 * and builds a report with one row per accepted target. Generate downloads the compatibility data,
 * settles the filter, and then for each target checks the input, discovers the environment and has
 * the validator rate each pair. Results go to resultBuilder_, whose steps act on the last row, so
 * a row must be added before its components and summarised after them. Warnings from all stages
 * gather in issues_ and are attached to the result at the end.
 */
#include "server/interop/manager.h"

#include <algorithm>
#include <cctype>

#include "server/interop/compatibility/store.h"
#include "server/interop/result_builder.h"
#include "server/interop/validator.h"
#include "server/logger/logger.h"
#include "server/util/notifications/notifications.h"

namespace zelc::interop {

namespace {

using datamodel::ComponentInstance;
using datamodel::ComponentInstancePtr;
using util::notifications::Wrapper;
namespace lookup = discovery::lookup;
using Filters = std::vector<std::string>;

// Absent, empty and white-space-only texts all count as blank. The lambda takes unsigned char
// because std::isspace is undefined for negative character values.
bool Blank(const std::optional<std::string>& s) {
  return !s || std::all_of(s->begin(), s->end(), [](unsigned char c) { return std::isspace(c); });
}

bool Has(const Filters& f, std::string_view name) { return std::find(f.begin(), f.end(), name) != f.end(); }

std::string Text(const std::optional<std::string>& s) { return s.value_or(""); }

std::string SpecText(const iv::InteropValidationComponentSpec& c) {
  return "{ProductName:" + c.ProductName + " Identifier:" + Text(c.Identifier) + " Version:" + Text(c.Version) + "}";
}

std::string JoinNames(const Filters& f) {
  std::string out = "[";
  for (size_t i = 0; i < f.size(); ++i) out += (i ? " " : "") + f[i];
  return out + "]";
}

std::string InternalName(const ComponentInstance& c) { return c.Product ? c.Product->InternalName : std::string(); }

// Copies only the base fields, so a server or supervisor passed in loses its clusters, hosts and
// services. The copy has its own shared ownership, which the callers need because they hold plain
// references.
ComponentInstancePtr CopyOf(const ComponentInstance& c) {
  auto out = std::make_shared<ComponentInstance>();
  out->Identifier = c.Identifier;
  out->Name = c.Name;
  out->Version = c.Version;
  out->Address = c.Address;
  out->Product = c.Product;
  return out;
}

class manager final : public Manager {
 public:
  manager(const Context& ctx, discovery::ComponentCollectorPtr collector, lookup::ProductWhitelistPtr whitelist,
          compatibility::BundleManagerPtr bundles)
      : productCollector_(std::move(collector)), productWhitelist_(std::move(whitelist)),
        bundleManager_(std::move(bundles)), validator_(NewValidator(ctx, productWhitelist_, bundleManager_)),
        issues_(util::notifications::NewWrapper()) {}

  // Fails only when the download fails. A target that cannot be used costs a warning and the run
  // goes on with the next one.
  Result<iv::InteropValidationResult> Generate(const Context& ctx,
                                               const std::vector<iv::InteropValidationComponentSpec>& components,
                                               const std::optional<iv::InteropValidationFilterSpec>& filter) override {
    auto log = logger::WithCtxOpID(ctx);
    log.Info("Executing Interop Validation ...");
    log.Info("Downloading interop bundle ...");
    auto [bundleIssues, downloaded] = bundleManager_->Download(ctx);
    if (!downloaded) {
      log.Errorf("Unexpected error while getting bundle data: {}", logger::TruncatedError(downloaded.error().Text()));
      return Fail(downloaded.error());
    }
    // A successful download may still bring notifications, so they are taken over here as well.
    issues_.AppendFrom(bundleIssues ? &*bundleIssues : nullptr);
    Filters filters = getFilterComponents(ctx, filter);
    // The builder is a member and outlives the call, so a new report is begun before this run's
    // first row.
    resultBuilder_.NewReport();
    for (const auto& spec : components) {
      if (auto rejected = validateInput(ctx, spec)) {
        // A rejected target gets no row; its warning is the only trace of it in the result.
        issues_.AppendFrom(&*rejected);
        continue;
      }
      log.Infof("Discovering Target Component Dependencies: {} ...", logger::Truncated(SpecText(spec)));
      datamodel::SDDC env = discoverComponentDependencies(ctx, spec.ProductName);
      log.Infof("Calculating Interop For Target Component: {} ...", logger::Truncated(SpecText(spec)));
      calculateTargetInterop(ctx, spec, env, filters);
    }
    log.Info("Creating Interop Validation Result...");
    // Several targets can raise the same notification, for instance two that name the same
    // unsupported product, so repeats are removed once all have been handled.
    issues_.RemoveDuplicates();
    return resultBuilder_.WithNotifications(issues_).Create();
  }

 private:
  // The result is never narrowed to nothing. With no filter, an empty one, or one naming only
  // unknown products, all known products are used. With one known name and "x", the known name is
  // kept and a warning is added.
  Filters getFilterComponents(const Context& ctx, const std::optional<iv::InteropValidationFilterSpec>& filter) {
    auto log = logger::WithCtxOpID(ctx);
    const Filters all(std::begin(kKnownProducts), std::end(kKnownProducts));
    log.Infof("supported filter components are {}", logger::Truncated(JoinNames(all)));
    if (!filter) {
      log.Info("FilterSpec is empty, validating against all the components");
      return all;
    }
    Filters kept;
    for (const auto& name : filter->ProductNames) {
      if (Has(all, name)) kept.push_back(name);
    }
    // Known names are kept even when repeated, so the sizes differ only if a name was unknown. An
    // empty filter list compares 0 with 0 and gives no warning.
    if (kept.size() < filter->ProductNames.size()) {
      log.Info("Found invalid filter components, ignore them");
      issues_.WithWarning(kInvalidFilterWarning.Notification());
    }
    if (kept.empty()) kept = all;
    log.Infof("Filter components to be applied to the Interop Validation Result are: {}",
              logger::Truncated(JoinNames(kept)));
    return kept;
  }

  std::optional<Wrapper> validateInput(const Context& ctx, const iv::InteropValidationComponentSpec& spec) {
    // Only the server may come with neither field, as its discovered version can stand in. A
    // supervisor needs a version to be rated for install, or an identifier to be found for
    // upgrade.
    if (Blank(spec.Version) && Blank(spec.Identifier) && spec.ProductName != lookup::kKorvaneProduct) {
      logger::WithCtxOpID(ctx).Error("Invalid input spec for interop. Version and Identifier is not set");
      Wrapper w = util::notifications::NewWrapper();
      w.WithWarning(kEmptyTargetVersionWarning.MsgArgs(spec.ProductName).Notification());
      return w;
    }
    return std::nullopt;
  }

  datamodel::SDDC discoverComponentDependencies(const Context& ctx, const std::string& product) {
    // Anything but these two products, or a run without a collector, ends in the warning below and
    // an empty environment; the later steps therefore have to cope with a null server.
    if ((product == lookup::kKorvaneProduct || product == lookup::kSupervisorProduct) && productCollector_) {
      auto& c = productCollector_->SDDC();
      auto [env, found] = product == lookup::kKorvaneProduct
                              ? c.WithKorvane().WithHostsAndClusters().WithRegisteredComponents().And().WithSupervisors().Collect()
                              : c.WithSupervisors().WithServices().WithEdgeProviders().And().WithCADRIX().Collect();
      // The collector's notifications pile up over successive targets, so only those added since
      // the last call are taken.
      appendTail(found, collectorSeen_);
      return env;
    }
    logger::WithCtxOpID(ctx).Warnf("Target component is invalid: {}", logger::Truncated(product));
    issues_.WithWarning(kInvalidTargetComponentWarning.MsgArgs(product)
                            .ResArgs(std::string(lookup::kKorvaneProduct), std::string(lookup::kSupervisorProduct))
                            .Notification());
    return {};
  }

  // Each branch must add a row, because the summary at the end goes to the last one. An
  // unsupported product gets a row that holds the target alone.
  void calculateTargetInterop(const Context& ctx, const iv::InteropValidationComponentSpec& spec,
                              const datamodel::SDDC& env, const Filters& filters) {
    if (spec.ProductName == lookup::kKorvaneProduct) {
      calculateKRInterop(ctx, env.Korvane_, spec.Version, filters);
    } else if (spec.ProductName == lookup::kSupervisorProduct) {
      calculateSVInterop(ctx, spec, env, filters);
    } else {
      logger::WithCtxOpID(ctx).Warnf("Target component is invalid: {}", logger::Truncated(spec.ProductName));
      ComponentInstance target;
      target.Product = datamodel::ProductInfo{spec.ProductName, "", ""};
      target.Version = Text(spec.Version);
      resultBuilder_.AddRow().WithTarget(target, target.Version);
    }
    // Comes after all associated components of the row are in place, since it sums them up.
    resultBuilder_.WithLastRow().AddSummary();
  }

  // ---- the server as target

  void calculateKRInterop(const Context& ctx, const datamodel::KorvanePtr& found,
                          const std::optional<std::string>& version, const Filters& filters) {
    auto log = logger::WithCtxOpID(ctx);
    // A server the discovery could not read is still a row, without its
    // own release.
    static const datamodel::Korvane kNone;
    const datamodel::Korvane& s = found ? *found : kNone;
    // An empty version counts as absent. If the request has "" and the server runs 8.0, the target
    // is 8.0, and the upgrade check below then finds equal versions and adds nothing.
    const std::string target = version && !version->empty() ? *version : s.Version;
    resultBuilder_.AddRow().WithTarget(s, target);
    if (Has(filters, lookup::kKorvaneProduct)) {
      log.Info("Calculate KR upgrade path interop");
      addTargetUpgradability(ctx, target, s);
    }
    if (!s.RegisteredComponents.empty()) {
      // Extensions have no filter name of their own: they are judged
      // whenever the filter does not narrow the run; the network product's
      // registration goes by its own name.
      const bool unnarrowed = std::all_of(std::begin(kKnownProducts), std::end(kKnownProducts),
                                          [&](std::string_view n) { return Has(filters, n); });
      bool logged = false;
      for (const auto& rc : s.RegisteredComponents) {
        // A registration without product data has an empty name here and is then treated as an
        // extension.
        const std::string name = InternalName(*rc);
        const bool known = Has(Filters(std::begin(kKnownProducts), std::end(kKnownProducts)), name);
        // With a filter that names only hosts, the network product's registration is skipped
        // because its name is not in the filter, and an extension is skipped because the filter
        // narrows the run. Without a filter both are rated.
        if (known ? !Has(filters, name) : !unnarrowed) continue;
        if (!logged) log.Info("Calculate KR registered components interop");
        // The heading is logged once, and only if at least one registration is rated.
        logged = true;
        addComponentInterop(ctx, s, target, *rc);
      }
    }
    if (Has(filters, lookup::kNodriProduct)) {
      log.Info("Calculate KR Standalone Hosts interop");
      for (const auto& h : s.StandaloneHosts) {
        // A standalone host that is not connected is left out of the row altogether, whereas in a
        // cluster only the host is left out and the cluster stays.
        if (h->ConnectionState == datamodel::kConnected) {
          addComponentInterop(ctx, s, target, *h);
        } else {
          log.Warn("Host is not in connected state skipping interop check");
        }
      }
    }
    if (Has(filters, kClusterProduct)) {
      log.Info("Calculate KR Clusters interop");
      addClustersInterop(ctx, s, target, s.Clusters);
    }
    if (Has(filters, lookup::kSupervisorProduct)) {
      log.Info("Calculate KR supervisors interop");
      // The server is the target here and each supervisor the dependency;
      // calculateSVUpgradeInterop rates the pair the other way round.
      for (const auto& sv : s.Supervisors) addComponentInterop(ctx, s, target, *sv);
    }
  }

  // ---- a supervisor as target

  ComponentInstance supervisorProduct(const std::optional<std::string>& identifier, const std::string& version) const {
    ComponentInstance t;
    // The names come from the whitelist. If it does not list the product, as when its load failed,
    // both names stay empty and the row is still built.
    const lookup::Product* p = productWhitelist_->GetProductByInternalName(lookup::kSupervisorProduct);
    t.Product = datamodel::ProductInfo{p ? p->InternalName : "", p ? p->PublicName : "", ""};
    t.Identifier = Text(identifier);
    t.Version = version;
    return t;
  }

  void calculateSVInterop(const Context& ctx, const iv::InteropValidationComponentSpec& spec,
                          const datamodel::SDDC& env, const Filters& filters) {
    auto log = logger::WithCtxOpID(ctx);
    // The identifier decides the mode: with one, an existing supervisor is upgraded; without one,
    // a new supervisor is installed and the version is what gets rated.
    if (Blank(spec.Identifier)) {
      log.Info("Calculating SV Install Interop");
      calculateSVInstallInterop(ctx, spec, env);
    } else {
      log.Info("Calculating SV Upgrade Interop");
      calculateSVUpgradeInterop(ctx, spec, env, filters);
    }
  }

  void calculateSVInstallInterop(const Context& ctx, const iv::InteropValidationComponentSpec& spec,
                                 const datamodel::SDDC& env) {
    auto log = logger::WithCtxOpID(ctx);
    // Not blank here: validateInput lets a supervisor pass only with a version or an identifier,
    // and this path is taken when the identifier is blank.
    const std::string version = Text(spec.Version);
    ComponentInstance target = supervisorProduct(std::nullopt, version);
    target.Identifier.clear();
    resultBuilder_.AddRow().WithTarget(target, version);
    // The filter is not passed to this method, so a discovered server is rated whatever the filter
    // names.
    if (env.Korvane_) {
      log.Info("Calculate KR Interop with SV");
      addComponentInterop(ctx, target, version, *env.Korvane_);
    }
    if (!spec.DeploymentConfig) return;
    Wrapper checked = validateDeploymentConfig(*spec.DeploymentConfig);
    issues_.AppendFrom(&checked);
    // Conflicting providers stop the run before any deployment target is rated. The server's
    // entry, added above, stays in the row.
    if (checked.HasWarnings()) return;
    log.Info("Calculate Deployment Config Interop with SV");
    for (const auto& dt : spec.DeploymentConfig->DeploymentTargets) {
      const std::string& name = dt.ProductName;
      if (name == lookup::kUlmarProduct || name == lookup::kCadrixProduct) {
        // These two providers have releases of their own and are rated as dependencies. The two in
        // the next branch are part of the server and get its status instead.
        if (auto rec = getProviderForDeployment(env, name, dt.Identifier)) {
          addComponentInterop(ctx, target, version, *rec);
        } else {
          // Covers both a provider that was not discovered and one whose identifier differs from
          // the requested one. The loop goes on with the next target.
          issues_.WithWarning(kInvalidDeploymentSpecWarning.MsgArgs(name).Notification());
        }
      } else if (name == kZeqProduct || name == kNetworkingProduct) {
        if (auto rec = getProviderForDeployment(env, name, dt.Identifier)) {
          addKorvaneInternalProviderInterop(ctx, target, version, env.Korvane_.get(), *rec);
        } else {
          issues_.WithWarning(kInvalidDeploymentSpecWarning.MsgArgs(name).Notification());
        }
      } else if (name == kClusterProduct) {
        auto clusters = getClustersForDeployment(env, dt.Identifier);
        // Empty means that the requested cluster is unknown or, when no identifier was given, that
        // no cluster was discovered.
        if (!clusters.empty()) {
          addClustersInterop(ctx, target, version, clusters);
        } else {
          issues_.WithWarning(kInvalidDeploymentTargetInstanceWarning.MsgArgs(name).Notification());
        }
      } else {
        log.Warn("Provided deployment config is not supported");
        issues_.WithWarning(kInvalidDeploymentSpecWarning.MsgArgs(name).Notification());
      }
    }
  }

  // Two pairs exclude each other: the two network products and the two load balancers. A config
  // that names all four gets two warnings, and naming only one of a pair, even several times, gets
  // none.
  static Wrapper validateDeploymentConfig(const iv::InteropValidationDeploymentConfig& dc) {
    Wrapper w = util::notifications::NewWrapper();
    auto named = [&](std::string_view n) {
      return std::any_of(dc.DeploymentTargets.begin(), dc.DeploymentTargets.end(),
                         [&](const iv::InteropValidationComponent& c) { return c.ProductName == n; });
    };
    auto conflict = [&](std::string_view a, std::string_view b) {
      if (!named(a) || !named(b)) return;
      w.WithWarning(kInvalidDeploymentSpecProvidersWarning.MsgArgs(std::string(a), std::string(b))
                        .ResArgs(std::string(a), std::string(b))
                        .Notification());
    };
    conflict(lookup::kCadrixProduct, kNetworkingProduct);
    conflict(kZeqProduct, lookup::kUlmarProduct);
    return w;
  }

  static ComponentInstancePtr getProviderForDeployment(const datamodel::SDDC& env, const std::string& product,
                                                       const std::optional<std::string>& identifier) {
    ComponentInstancePtr rec;
    if (product == lookup::kUlmarProduct) {
      rec = env.Ulmar;
    } else if (product == kZeqProduct) {
      if (env.Korvane_) rec = env.Korvane_->InfraLoadBalancer;
    } else if (product == kNetworkingProduct) {
      if (env.Korvane_) rec = env.Korvane_->Network;
    } else if (product == lookup::kCadrixProduct) {
      rec = env.Cadrix;
    }
    // Without an identifier the discovered record is accepted as it is; with one, it must match
    // exactly.
    if (rec && identifier && *identifier != rec->Identifier) return nullptr;
    return rec;
  }

  // Without an identifier all clusters are returned. Otherwise the first one whose identifier or
  // name equals it is returned alone, so the caller sees either one cluster or none.
  static std::vector<datamodel::ClusterPtr> getClustersForDeployment(const datamodel::SDDC& env,
                                                                     const std::optional<std::string>& identifier) {
    if (!identifier) return env.Clusters;
    for (const auto& c : env.Clusters) {
      if (c->Identifier == *identifier || c->Name == *identifier) return {c};
    }
    return {};
  }

  void calculateSVUpgradeInterop(const Context& ctx, const iv::InteropValidationComponentSpec& spec,
                                 const datamodel::SDDC& env, const Filters& filters) {
    auto log = logger::WithCtxOpID(ctx);
    const std::string id = Text(spec.Identifier);
    datamodel::SupervisorPtr v;
    for (const auto& sv : env.Supervisors) {
      if (sv->Identifier == id) {
        v = sv;
        break;
      }
    }
    // An unknown supervisor still gets a row, which shows the requested identifier and version but
    // no associated components. If the version is missing as well, two warnings are added.
    if (!v) {
      log.Warn("SV identifier is invalid. Unable to match the requested SV to any discovered one.");
      issues_.WithWarning(kInvalidTargetInstanceWarning.MsgArgs(spec.ProductName, id).Notification());
      std::string version;
      if (spec.Version && !spec.Version->empty()) {
        version = *spec.Version;
      } else {
        log.Warn("SV version is empty. Invalid or empty target identifier and empty version is not supported input "
                 "spec.");
        issues_.WithWarning(kEmptyTargetVersionWarning.MsgArgs(spec.ProductName).Notification());
      }
      resultBuilder_.AddRow().WithTarget(supervisorProduct(id, version), version);
      return;
    }
    // An empty requested version falls back to the version the supervisor runs, so the ratings
    // describe its present state and the upgrade check adds nothing.
    const std::string version = spec.Version && !spec.Version->empty() ? *spec.Version : v->Version;
    resultBuilder_.AddRow().WithTarget(*v, version);
    // The supervisor refers to its server weakly. The locked pointer keeps the server alive
    // through this method and is null if there is none, which the uses below allow for.
    auto server = v->Korvane_.lock();
    if (Has(filters, lookup::kSupervisorProduct)) {
      log.Info("Calculate SV upgrade path interop");
      addTargetUpgradability(ctx, version, *v);
    }
    // A provider built into the server shows the server's own status.
    auto provider = [&](const ComponentInstancePtr& p, std::string_view internal) {
      // The provider's internal name decides how it is rated: the built-in product goes through
      // the server and any other is rated by its own release.
      if (InternalName(*p) == internal) {
        addKorvaneInternalProviderInterop(ctx, *v, version, server.get(), *p);
      } else {
        addComponentInterop(ctx, *v, version, *p);
      }
    };
    // Either of the two names in the filter admits whichever network provider the supervisor has;
    // the edge provider below follows the same rule.
    if (v->NetworkProvider && (Has(filters, lookup::kCadrixProduct) || Has(filters, kNetworkingProduct))) {
      log.Infof("Calculate Network Provider Interop: {}", logger::Truncated(InternalName(*v->NetworkProvider)));
      provider(v->NetworkProvider, kNetworkingProduct);
    }
    if (v->EdgeProvider && (Has(filters, lookup::kUlmarProduct) || Has(filters, kZeqProduct))) {
      log.Infof("Calculate Edge Provider Interop: {}", logger::Truncated(InternalName(*v->EdgeProvider)));
      provider(v->EdgeProvider, kZeqProduct);
    }
    if (Has(filters, kClusterProduct)) {
      log.Info("Calculate Cluster Interop");
      addClustersInterop(ctx, *v, version, v->Clusters);
    }
    if (!v->Services.empty()) {
      log.Info("Calculate Supervisor Services Interop");
      // Services are rated whatever the filter names.
      for (const auto& svc : v->Services) addComponentInterop(ctx, *v, version, *svc);
    }
    if (server && Has(filters, lookup::kKorvaneProduct)) addComponentInterop(ctx, *v, version, *server);
  }

  // The validator is given the server as the dependency, while the row shows p with the resulting
  // status. Compatible releases are not attached, because the answer was worked out for the server
  // and not for p. Without a server the dependency is null.
  void addKorvaneInternalProviderInterop(const Context& ctx, const ComponentInstance& target,
                                         const std::string& version, const datamodel::Korvane* server,
                                         const ComponentInstance& p) {
    logger::WithCtxOpID(ctx).Infof("Calculating KR Internal Provider Interop: {}", logger::Truncated(p.Identifier));
    ValidationAnswer a = validator_.ForTarget(CopyOf(target))
                             .WithTargetVersion(version)
                             .WithDependency(server ? CopyOf(*server) : nullptr)
                             .ValidateInterop();
    appendValidator(a);
    resultBuilder_.WithLastRow().AddAssociatedComponent(p).With(a.Status).Done();
  }

  // ---- the row steps

  void addComponentInterop(const Context& ctx, const ComponentInstance& target, const std::string& version,
                           const ComponentInstance& c) {
    // One copy serves both as the validator's dependency and as the row's entry, so both describe
    // the same component.
    ComponentInstancePtr copy = CopyOf(c);
    ValidationAnswer a =
        validator_.ForTarget(CopyOf(target)).WithTargetVersion(version).WithDependency(copy).ValidateInterop();
    // Notifications are taken over right after the validation, which keeps them in the order in
    // which the components were rated.
    appendValidator(a);
    resultBuilder_.WithLastRow().AddAssociatedComponent(*copy).With(a.Status).WithCompatibleReleases(a.CompatibleReleases).Done();
    logger::WithCtxOpID(ctx).Infof("Calculating Component Interop: {}[{}] -> {}", c.Name, c.Identifier,
                                   StatusText(a.Status));
  }

  // Each cluster is an associated component and its connected hosts are its children, so ratings
  // belong to hosts. A cluster without a connected host is still listed, with no children.
  void addClustersInterop(const Context& ctx, const ComponentInstance& target, const std::string& version,
                          const std::vector<datamodel::ClusterPtr>& clusters) {
    auto log = logger::WithCtxOpID(ctx);
    // The target is the same for every host, so one copy is shared by all the validations.
    auto t = CopyOf(target);
    for (const auto& cluster : clusters) {
      log.Infof("Calculating Cluster Interop: {}", logger::Truncated(cluster->Identifier));
      resultBuilder_.WithLastRow().AddAssociatedComponent(*cluster);
      for (const auto& h : cluster->Hosts) {
        if (h->ConnectionState != datamodel::kConnected) {
          log.Infof("Nodri {}[{}] is not in Connected State",
                    logger::Truncated(h->Name), logger::Truncated(h->Identifier));
          continue;
        }
        ValidationAnswer a = validator_.ForTarget(t).WithTargetVersion(version).WithDependency(h).ValidateInterop();
        appendValidator(a);
        resultBuilder_.AddChildComponent(*h).With(a.Status).WithCompatibleReleases(a.CompatibleReleases);
      }
      // Closes the cluster only after its last host; closing it inside the loop would leave later
      // hosts without an open parent.
      resultBuilder_.Done();
    }
  }

  // Compares the target version with the one the component runs. From 9.0 to 8.0 gives a negative
  // result: a warning and an Incompatible entry, without asking the validator. From 8.0 to 9.0 the
  // validator judges the upgrade path. For equal versions nothing is added to the row.
  void addTargetUpgradability(const Context& ctx, const std::string& version, const ComponentInstance& c) {
    auto log = logger::WithCtxOpID(ctx);
    ComponentInstancePtr copy = CopyOf(c);
    const std::string name = InternalName(c);
    const int cmp = CompareToComponent(ctx, version, name, c.Version);
    if (cmp < 0) {
      log.Warnf("Upgrade from higher source version {} to lower target version {} is not supported", c.Version,
                version);
      issues_.WithWarning(kComponentDowngradeWarning.MsgArgs(name, c.Version, version).Notification());
      resultBuilder_.WithLastRow().AddAssociatedComponent(*copy).With(CompatibilityStatus::Incompatible).Done();
    } else if (cmp > 0) {
      log.Infof("Checking component upgradability from current version {} to target Version {}",
                logger::Truncated(c.Version), logger::Truncated(version));
      ValidationAnswer a = validator_.ForTarget(copy).WithTargetVersion(version).ValidateUpgrade();
      if (!util::notifications::Empty(a.Issues.get())) appendValidator(a);
      resultBuilder_.WithLastRow().AddAssociatedComponent(*copy).With(a.Status).WithCompatibleReleases(a.CompatibleReleases).Done();
    } else {
      log.Warnf("Upgrade from the source version {} to the same target version {}, skip the upgrade path", c.Version,
                version);
    }
  }

  // The validator's and the collector's notifications grow over the run;
  // each is appended from where the last append ended, which leaves the
  // same first appearances as appending it whole every time.
  struct Seen {
    // How many entries of each list have already been copied to issues_.
    size_t info = 0, warnings = 0, errors = 0;
  };
  // Expects lists that only grow. If 3 warnings were taken before and the list now has 5, the
  // entries at positions 3 and 4 are appended and the count becomes 5. A null wrapper changes
  // nothing.
  void appendTail(const Wrapper* w, Seen& seen) {
    if (!w) return;
    auto tail = [](std::optional<std::vector<util::notifications::Notification>>& dst,
                   const std::optional<std::vector<util::notifications::Notification>>& src, size_t& from) {
      if (!src || src->size() <= from) return;
      // The list is created only when there is something to add, so a run without notifications of
      // a kind leaves that list unset.
      if (!dst) dst.emplace();
      dst->insert(dst->end(), src->begin() + static_cast<std::ptrdiff_t>(from), src->end());
      from = src->size();
    };
    tail(issues_.Info, w->Info, seen.info);
    tail(issues_.Warnings, w->Warnings, seen.warnings);
    tail(issues_.Errors, w->Errors, seen.errors);
  }
  void appendValidator(const ValidationAnswer& a) {
    // Compares pointers, not contents. If the answer shares the validator's own growing wrapper,
    // only its new part is taken; a wrapper made for this answer alone is appended whole and
    // leaves the counts untouched.
    if (a.Issues == validator_.Issues()) {
      appendTail(a.Issues.get(), validatorSeen_);
    } else {
      issues_.AppendFrom(a.Issues.get());
    }
  }

  // May be null; discoverComponentDependencies checks it before use.
  discovery::ComponentCollectorPtr productCollector_;
  lookup::ProductWhitelistPtr productWhitelist_;
  ResultBuilder resultBuilder_;
  compatibility::BundleManagerPtr bundleManager_;
  // Must stay declared after the whitelist and the bundle manager: members are initialised in
  // declaration order, and the validator is built from those two.
  Validator validator_;
  Wrapper issues_;
  // Two separate counts, because the validator and the collector each fill a wrapper of their own.
  Seen validatorSeen_, collectorSeen_;
};

}  // namespace

ManagerPtr NewManager(const Context& ctx, discovery::ComponentCollectorPtr collector,
                      lookup::ProductWhitelistPtr whitelist, compatibility::BundleManagerPtr bundles) {
  // The manager dereferences the whitelist without a check, so a null one is replaced by an empty
  // one, in which every search finds nothing.
  if (!whitelist) whitelist = std::make_shared<const lookup::ProductWhitelist>();
  return std::make_shared<manager>(ctx, std::move(collector), std::move(whitelist), std::move(bundles));
}

ManagerPtr NewManager(const Context& ctx, discovery::ComponentCollectorPtr collector) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Creating Whitelist Lookup...");
  // A failed load leaves an empty whitelist, in which nothing is found.
  auto [whitelist, loaded] = lookup::GetProductWhitelist(ctx);
  IgnoreError(std::move(loaded));
  log.Info("Creating Bundle Manager...");
  auto bundles = compatibility::NewBundleManager(ctx, whitelist, compatibility::NewFileDataStore());
  // The whitelist is moved only now, after the bundle manager was created with it; moving it
  // earlier would have handed that one a null pointer.
  return NewManager(ctx, std::move(collector), std::move(whitelist), std::move(bundles));
}

}  // namespace zelc::interop
