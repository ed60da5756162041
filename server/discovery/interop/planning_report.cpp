#include "server/discovery/interop/planning_report.h"

#include <map>

#include <fmt/format.h>

#include "server/discovery/error.h"
#include "server/discovery/interop/csv.h"
#include "server/discovery/interop/ovix.h"
#include "server/discovery/utils/utils.h"
#include "server/interop/compatibility/freshness.h"
#include "server/interop/version.h"
#include "server/logger/logger.h"
#include "server/util/message/message.h"
#include "server/util/notifications/notifications.h"

namespace zelc::discovery::interop {

namespace bundle = ::zelc::interop::datamodel;

// ---- the manager

namespace {

using Clock = std::chrono::system_clock;
// The version rules are the validation's, in their numeric form.
using ::zelc::interop::CompareVersionNumbers;
using ::zelc::interop::ParseVersionNumbers;

const char* const kUpdateLevelProducts[] = {"Tarvik Velmora Hypervisor (Nodri)", "Tarvik Nodri", "Tarvik Korvane Server"};
constexpr std::string_view kSupervisorInternalName = "com.tarvik.korvane.supervisor";

bool UpdateLevel(std::string_view publicName) {
  for (const char* p : kUpdateLevelProducts) {
    if (publicName == p) return true;
  }
  return false;
}

class manager final : public Manager {
 public:
  explicit manager(ManagerDeps d) : d_(std::move(d)) {
    if (!d_.now) d_.now = [] { return Clock::now(); };
  }

  Result<std::shared_ptr<InteropResult>> Generate(const Context& ctx, const ::kalto::zyvo25::ClientPtr& client,
                                                  const std::string& targetVersion) override {
    auto log = logger::WithCtxOpID(ctx);
    log.Info("Getting product details");
    auto tp = getTargetAndProducts(ctx, client, targetVersion);
    if (!tp) return Fail(tp.error());
    auto& [target, products] = *tp;
    if (products.empty()) {
      log.Warn("No products found besides the Korvane server");
      return Fail(NewError(NoProductsError, ""));
    }
    Result<InteropResult> r = Fail(Error("no computation"));
    if (d_.localInterop(ctx)) {
      r = generateReport(ctx, target, products);
    } else {
      auto ceip = d_.ovixClient->IsCEIPEnabled(ctx);
      if (!ceip) return Fail(NewError(AnalyticsServiceError, ""));
      if (!*ceip) return Fail(NewError(ConsentDisabledError, ""));
      r = generateReportUsingOVIX(ctx, target, products);
    }
    if (!r) return Fail(r.error());
    if (d_.publish && !d_.publish(ctx, telemetryData_)) log.Warn("Failed to publish the interop telemetry");
    return std::make_shared<InteropResult>(std::move(*r));
  }

 private:
  using TargetAndProducts = std::pair<datamodels::TargetProduct, std::vector<datamodels::Product>>;

  Result<TargetAndProducts> getTargetAndProducts(const Context& ctx, const ::kalto::zyvo25::ClientPtr& client,
                                                 const std::string& targetVersion) {
    std::string serverName;
    if (d_.whitelist) {
      if (const auto* e = d_.whitelist->ByInternalName(kKorvaneInternalName)) serverName = e->PublicName;
    }
    auto found = d_.collector->Collect(ctx, client, products::ProductFilter{}, &telemetryData_);
    if (!found) return Fail(found.error());
    TargetAndProducts out;
    for (auto& p : *found) {
      // Without a catalogue entry for the server nothing is the target.
      if (!serverName.empty() && p.Name == serverName) {
        out.first.product = std::move(p);
      } else {
        out.second.push_back(std::move(p));
      }
    }
    const std::string version = targetVersion.empty() ? out.first.product.Version : targetVersion;
    telemetryData_.TargetVersion = version;
    out.first.TargetVersion = version;
    return out;
  }

  // ---- local

  Result<InteropResult> generateReport(const Context& ctx, const datamodels::TargetProduct& target,
                                       const std::vector<datamodels::Product>& products) {
    std::optional<util::notifications::Wrapper> warnings;
    auto doc = getBundleData(ctx, &warnings);
    if (!doc) return Fail(doc.error());
    productInteropData_.clear();
    for (auto& p : doc->ProductInteropInfos) productInteropData_.insert_or_assign(p.ProductId, std::move(p));
    auto r = calculateInterop(ctx, target, products);
    if (!r) return Fail(r.error());
    if (warnings && warnings->HasWarnings()) {
      if (!r->Issues) r->Issues = quarnapi::notifications::Notifications{};
      auto& w = r->Issues->Warnings;
      if (!w) w.emplace();
      w->insert(w->end(), warnings->Warnings->begin(), warnings->Warnings->end());
    }
    auto name = d_.csvWriter->Write(ctx, *r, d_.reportConfig, d_.updateConfig);
    if (!name) return Fail(name.error());
    r->CsvReport = *name;
    return r;
  }

  Result<bundle::ProductInterop> getBundleData(const Context& ctx, std::optional<util::notifications::Wrapper>* warnings) {
    auto log = logger::WithCtxOpID(ctx);
    supportedProducts_.clear();
    if (d_.whitelist) {
      for (const auto& e : d_.whitelist->GetProducts()) supportedProducts_[e->PublicName] = e->BEXIMProductID;
    }
    auto [present, recent, metadata, interval] = isLocalDataPresentAndRecent(ctx);
    if (!present) {
      auto fetched = getCompatibilityData(ctx, "");
      // A source that calls a bundle current when none is stored leaves
      // nothing to compute from: the same as no bundle.
      if (!fetched || !*fetched) {
        return Fail(NewError(BundleMissingError, "local bundle does not exist & could not be fetched from online source"));
      }
      if (auto s = d_.compatibilityData->Save(ctx, **fetched); !s) return Fail(s.error());
      return std::move(**fetched);
    }
    if (!recent) {
      auto fetched = getCompatibilityData(ctx, metadata ? metadata->Checksum : "");
      if (!fetched) {
        log.Warn("Unable to refresh the interop data. Generating report using data which is present locally");
        *warnings = util::notifications::NewWrapper();
        (*warnings)->WithWarning(::zelc::interop::compatibility::StaleBundleWarning(interval).Notification());
      } else if (*fetched) {
        if (auto s = d_.compatibilityData->Save(ctx, **fetched); !s) {
          log.Warnf("Unable to save the refreshed interop data: {}", logger::TruncatedError(s.error().Text()));
        }
        return std::move(**fetched);
      }
    }
    log.Info("Reading Local data for computing interop");
    auto doc = d_.compatibilityData->Get(ctx);
    if (!doc) return Fail(doc.error());
    return doc;
  }

  Result<std::optional<bundle::ProductInterop>> getCompatibilityData(const Context& ctx, const std::string& checksum) {
    auto r = d_.depotClient ? d_.depotClient->GetCompatibilityData(ctx, checksum)
                            : Result<std::optional<bundle::ProductInterop>>(Fail(Error("no depot client")));
    if (r) return r;
    logger::WithCtxOpID(ctx).Warnf("Error while getting compatibility data from depot: {}. Falling back to BEXIM",
                                   r.error().Text());
    if (!d_.beximClient) return Fail(Error("no versioning service client"));
    return d_.beximClient->GetCompatibilityData(ctx, checksum);
  }

  struct Freshness {
    bool present = false, recent = false;
    std::optional<bundle::InteropBundleMetadata> metadata;
    std::chrono::nanoseconds interval{};
  };

  // A bundle that does not decode is there but refetched without a
  // checksum; one without metadata is refreshed, as nothing tells its age.
  Freshness isLocalDataPresentAndRecent(const Context& ctx) {
    auto f = ::zelc::interop::compatibility::CheckFreshness(ctx, *d_.compatibilityData, d_.now());
    using State = ::zelc::interop::compatibility::BundleState;
    return {f.state != State::Missing, f.state == State::Recent, std::move(f.metadata), f.interval};
  }

  std::vector<std::int64_t> releaseVersion(const Context& ctx, bool updateLevel, const bundle::ProductInteropRelease& r) {
    if (r.Major != 0) return {r.Major, r.Medium, updateLevel ? r.Update : r.Minor};
    return ParseVersionNumbers(ctx, r.Version);
  }

  std::int64_t bundleID(const std::string& publicName) const {
    auto it = supportedProducts_.find(publicName);
    return it == supportedProducts_.end() ? 0 : it->second;
  }

  std::vector<bundle::ProductInteropRelease> getTargetProductInterop(const Context& ctx,
                                                                      const datamodels::TargetProduct& target) {
    const std::string& name = target.product.Name;
    auto it = productInteropData_.find(bundleID(name));
    if (it == productInteropData_.end()) return {};
    const auto wanted = ParseVersionNumbers(ctx, target.TargetVersion);
    // An empty or non-numeric target names no release (it would match
    // every release on zero compared parts).
    if (wanted.empty()) return {};
    for (const auto& r : it->second.Releases) {
      if (CompareVersionNumbers(releaseVersion(ctx, UpdateLevel(name), r), wanted) == 0) return r.Interops;
    }
    return {};
  }

  Interop getOtherProductInteropResult(const Context& ctx, const std::vector<bundle::ProductInteropRelease>& list,
                                       const datamodels::Product& p) {
    Interop row;
    row.Product = p;
    const std::int64_t id = bundleID(p.Name);
    const bool updateLevel = UpdateLevel(p.Name);
    const auto current = ParseVersionNumbers(ctx, p.Version);
    for (const auto& e : list) {
      if (e.ProductId != id) continue;
      std::int64_t cmp = p.InternalName == kSupervisorInternalName
                             ? ::zelc::interop::CompareToComponent(ctx, e.Version, p.InternalName, p.Version)
                             : CompareVersionNumbers(releaseVersion(ctx, updateLevel, e), current);
      if (!e.Compatible) continue;
      if (cmp == 0) row.Compatible = true;
      if (cmp > 0) {
        // Nothing fills the release notes of the bundle's releases.
        row.CompatibleReleases.push_back({e.Version, std::string()});
      }
    }
    return row;
  }

  Result<InteropResult> calculateInterop(const Context& ctx, const datamodels::TargetProduct& target,
                                         const std::vector<datamodels::Product>& products) {
    auto log = logger::WithCtxOpID(ctx);
    const auto list = getTargetProductInterop(ctx, target);
    if (list.empty()) {
      log.Infof("Target Version {} is not present in the bundle", logger::Truncated(target.TargetVersion));
      return Fail(NewError(InvalidTargetVersionError, "target version is invalid"));
    }
    InteropResult r;
    r.Report.TargetProduct = target;
    for (const auto& p : products) {
      Interop row = getOtherProductInteropResult(ctx, list, p);
      (row.Compatible ? r.Report.Summary.CompatibleCount : r.Report.Summary.IncompatibleCount)++;
      r.Report.Interops.push_back(std::move(row));
    }
    log.Infof("Compatible count: {}, incompatible count: {}", r.Report.Summary.CompatibleCount,
              r.Report.Summary.IncompatibleCount);
    r.DateCreated = d_.now();
    return r;
  }

  // ---- remote

  Result<InteropResult> generateReportUsingOVIX(const Context& ctx, const datamodels::TargetProduct& target,
                                                const std::vector<datamodels::Product>& products) {
    auto log = logger::WithCtxOpID(ctx);
    log.Info("Calling OVIX");
    if (auto s = d_.ovixClient->SendRequest(ctx, OvixInteropInput{target, products}); !s) return Fail(s.error());
    auto answer = d_.ovixClient->RetrieveResult(ctx);
    if (!answer) return Fail(answer.error());
    log.Info("Parsing OVIX Response");
    resultParser_.now = d_.now;
    InteropResult r = resultParser_.ParseOVIXResponse(ctx, *answer);
    const bool errors = r.Issues && r.Issues->Errors && !r.Issues->Errors->empty();
    if (!errors) {
      auto name = d_.csvWriter->Write(ctx, r, d_.reportConfig, d_.updateConfig);
      if (!name) return Fail(name.error());
      r.CsvReport = *name;
    }
    return r;
  }

  ManagerDeps d_;
  stats::Interop telemetryData_;
  std::map<std::string, std::int64_t> supportedProducts_;
  std::map<std::int64_t, bundle::InteropInfo> productInteropData_;
  ResultParser resultParser_;
};

}  // namespace

Result<ManagerPtr> NewManagerWith(ManagerDeps deps) {
  if (!deps.collector) return Fail(Error("no product collector"));
  if (!deps.csvWriter || !deps.compatibilityData || !deps.ovixClient || !deps.localInterop) {
    return Fail(Error("the interoperability manager is missing a part"));
  }
  return ManagerPtr(std::make_shared<manager>(std::move(deps)));
}

Result<ManagerPtr> NewManager(const Context& ctx, products::CollectorPtr collector,
                              config::ReportGeneratorConfig reportConfig, serviceconfig::UpdateConfig updateConfig,
                              products::ProductWhitelistPtr whitelist) {
  ManagerDeps d;
  d.collector = std::move(collector);
  d.whitelist = std::move(whitelist);
  d.reportConfig = std::move(reportConfig);
  d.updateConfig = std::move(updateConfig);
  d.csvWriter = NewCSVReportWriter({});
  d.ovixClient = NewDataAppClient(ctx, std::string(kOvixCollectorID), std::string(kAnalyticsBaseURL));
  d.depotClient = ::zelc::interop::depot::NewDepotClient();
  d.beximClient = ::zelc::interop::depot::NewBEXIMClient(ctx);
  d.compatibilityData = ::zelc::interop::compatibility::NewFileDataStore();
  d.localInterop = utils::IsZeZInteropSupportedLocally;
  d.publish = [](const Context& c, telemetry::Data& rec) { return telemetry::Publish(c, rec); };
  return NewManagerWith(std::move(d));
}

}  // namespace zelc::discovery::interop
