#include "server/discovery/interop/interop.h"

#include <charconv>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/gotext.h"
#include "server/datamodels/datamodels_json.h"
#include "server/discovery/error.h"
#include "server/discovery/interop/csv.h"
#include "server/discovery/interop/ovix.h"
#include "server/discovery/utils/utils.h"
#include "server/interop/compatibility/manager.h"
#include "server/interop/validator.h"
#include "server/logger/logger.h"
#include "server/util/message/message.h"
#include "server/util/notifications/notifications.h"

namespace zelc::discovery::interop {

using json = nlohmann::json;
namespace bundle = ::zelc::interop::datamodel;

std::string InteropResult::String() const {
  return fmt::format("{{target: {}, rows: {}, compatible: {}, incompatible: {}, csv: {}}}",
                     Report.TargetProduct.String(), Report.Interops.size(), Report.Summary.CompatibleCount,
                     Report.Summary.IncompatibleCount, CsvReport);
}

// ---- wire forms

void to_json(json& j, const CompatibleRelease& r) {
  j = json{{"version", r.Version}, {"note", r.ReleaseNote ? json(*r.ReleaseNote) : json(nullptr)}};
}

void to_json(json& j, const Interop& r) {
  j = json{{"product", json(r.Product)}, {"compatible", r.Compatible}, {"compatible_releases", r.CompatibleReleases}};
}

void to_json(json& j, const Report& r) {
  j = json{{"target_product", json(r.TargetProduct)},
           {"interops", r.Interops},
           {"summary", {{"compatible_count", r.Summary.CompatibleCount},
                        {"incompatible_count", r.Summary.IncompatibleCount}}}};
}

namespace {

bool SameFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

const json* Member(const json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  if (auto it = j.find(key); it != j.end()) return &*it;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (SameFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

template <class T>
Status Read(const json& j, std::string_view key, T* out) {
  const json* v = Member(j, key);
  if (!v || v->is_null()) return Ok();
  try {
    *out = v->get<T>();
  } catch (const json::exception&) {
    return Fail(fmt::format("{}: a value of the wrong kind", key));
  }
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v->is_string()) return Fail(fmt::format("{}: not a string", key));
  }
  return Ok();
}

Status ReadProduct(const json& j, datamodels::Product* p) {
  if (!j.is_null() && !j.is_object()) return Fail("product: not an object");
  for (auto s : {Read(j, "Identifier", &p->Identifier), Read(j, "name", &p->Name),
                 Read(j, "internal_name", &p->InternalName), Read(j, "version", &p->Version), Read(j, "auto", &p->Auto),
                 Read(j, "deployments", &p->Deployments), Read(j, "Category", &p->Category)}) {
    if (!s) return s;
  }
  return Ok();
}

}  // namespace

Result<datamodels::Product> ProductFromJSON(const json& j) {
  datamodels::Product p;
  if (auto s = ReadProduct(j, &p); !s) return Fail(s.error());
  return p;
}

Result<Report> ReportFromJSON(const json& j) {
  if (!j.is_object()) return Fail("report: not an object");
  Report r;
  if (const json* t = Member(j, "target_product"); t && !t->is_null()) {
    if (auto s = ReadProduct(*t, &r.TargetProduct.product); !s) return Fail(s.error());
    if (auto s = Read(*t, "target_version", &r.TargetProduct.TargetVersion); !s) return Fail(s.error());
    if (auto s = Read(*t, "upgrade_rank", &r.TargetProduct.UpgradeRank); !s) return Fail(s.error());
  }
  if (const json* rows = Member(j, "interops"); rows && !rows->is_null()) {
    if (!rows->is_array()) return Fail("interops: not a list");
    for (const auto& row : *rows) {
      if (!row.is_object()) return Fail("interops: an entry is not an object");
      Interop out;
      if (const json* p = Member(row, "product"); p && !p->is_null()) {
        if (auto s = ReadProduct(*p, &out.Product); !s) return Fail(s.error());
      }
      if (auto s = Read(row, "compatible", &out.Compatible); !s) return Fail(s.error());
      if (const json* rel = Member(row, "compatible_releases"); rel && !rel->is_null()) {
        if (!rel->is_array()) return Fail("compatible_releases: not a list");
        for (const auto& e : *rel) {
          if (!e.is_object()) return Fail("compatible_releases: an entry is not an object");
          CompatibleRelease cr;
          if (auto s = Read(e, "version", &cr.Version); !s) return Fail(s.error());
          if (const json* n = Member(e, "note"); n && !n->is_null()) {
            if (!n->is_string()) return Fail("note: not a string");
            cr.ReleaseNote = n->get<std::string>();
          }
          out.CompatibleReleases.push_back(std::move(cr));
        }
      }
      r.Interops.push_back(std::move(out));
    }
  }
  if (const json* s = Member(j, "summary"); s && !s->is_null()) {
    if (auto st = Read(*s, "compatible_count", &r.Summary.CompatibleCount); !st) return Fail(st.error());
    if (auto st = Read(*s, "incompatible_count", &r.Summary.IncompatibleCount); !st) return Fail(st.error());
  }
  return r;
}

// ---- versions

namespace {

std::optional<std::int64_t> Number(std::string_view part) {
  std::string_view digits = part;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || p != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return v;
}

}  // namespace

std::vector<std::int64_t> ParseVersion(const Context& ctx, std::string_view text) {
  std::vector<std::int64_t> out;
  if (text.empty()) return out;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (auto n = Number(part)) {
      out.push_back(*n);
    } else {
      auto log = logger::WithCtxOpID(ctx);
      log.Infof("Version {} contains non-numeric characters. Attempting to parse legacy version format", text);
      // "0 U3": the update of an older release.
      if (part.size() == 4 && part.find(" U") != std::string_view::npos && std::isdigit(static_cast<unsigned char>(part[0])) &&
          std::isdigit(static_cast<unsigned char>(part[3]))) {
        out.push_back(part[0] - '0');
        out.push_back(part[3] - '0');
        return out;
      }
      log.Infof("Could not parse legacy version format: {}", part);
      return out;
    }
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

std::int64_t CompareVersions(const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& b) {
  const size_t n = std::min<size_t>({3, a.size(), b.size()});
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;  // the sign alone: no overflow
  }
  return 0;
}

// ---- the manager

namespace {

using Clock = std::chrono::system_clock;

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
    auto [present, recent, metadata] = isLocalDataPresentAndRecent(ctx);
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
        const auto interval = serviceconfig::GetTimeout(ctx, std::string(::zelc::interop::compatibility::kRefreshIntervalKey),
                                                        ::zelc::interop::compatibility::kDefaultRefreshInterval);
        *warnings = util::notifications::NewWrapper();
        (*warnings)->WithWarning(
            ::zelc::interop::compatibility::kStaleBundleWarning.MsgArgs(FormatDuration(interval)).Notification());
      } else if (*fetched) {
        if (auto s = d_.compatibilityData->Save(ctx, **fetched); !s) {
          log.Warnf("Unable to save the refreshed interop data: {}", s.error().Text());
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
  };

  Freshness isLocalDataPresentAndRecent(const Context& ctx) {
    auto md = d_.compatibilityData->GetMetadata(ctx);
    if (!md) {
      if (md.error().Is(ErrLocalBundleMissing)) return {false, false, std::nullopt};
      return {true, false, std::nullopt};  // unreadable: refetched without a checksum
    }
    // Without metadata nothing tells the bundle's age: refresh it.
    if (!*md) return {true, false, std::nullopt};
    const auto interval = serviceconfig::GetTimeout(ctx, std::string(::zelc::interop::compatibility::kRefreshIntervalKey),
                                                    ::zelc::interop::compatibility::kDefaultRefreshInterval);
    const std::int64_t nowMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(d_.now().time_since_epoch()).count();
    const std::int64_t intervalMs = std::chrono::duration_cast<std::chrono::milliseconds>(interval).count();
    const std::int64_t at = (*md)->Timestamp;
    // A time stamp in the future would keep the bundle recent for good.
    const bool stale = at > nowMs || nowMs - at > intervalMs;
    return {true, !stale, *md};
  }

  std::vector<std::int64_t> releaseVersion(const Context& ctx, bool updateLevel, const bundle::ProductInteropRelease& r) {
    if (r.Major != 0) return {r.Major, r.Medium, updateLevel ? r.Update : r.Minor};
    return ParseVersion(ctx, r.Version);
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
    const auto wanted = ParseVersion(ctx, target.TargetVersion);
    // An empty or non-numeric target names no release (it would match
    // every release on zero compared parts).
    if (wanted.empty()) return {};
    for (const auto& r : it->second.Releases) {
      if (CompareVersions(releaseVersion(ctx, UpdateLevel(name), r), wanted) == 0) return r.Interops;
    }
    return {};
  }

  Interop getOtherProductInteropResult(const Context& ctx, const std::vector<bundle::ProductInteropRelease>& list,
                                       const datamodels::Product& p) {
    Interop row;
    row.Product = p;
    const std::int64_t id = bundleID(p.Name);
    const bool updateLevel = UpdateLevel(p.Name);
    const auto current = ParseVersion(ctx, p.Version);
    for (const auto& e : list) {
      if (e.ProductId != id) continue;
      std::int64_t cmp = p.InternalName == kSupervisorInternalName
                             ? ::zelc::interop::CompareToComponent(ctx, e.Version, p.InternalName, p.Version)
                             : CompareVersions(releaseVersion(ctx, updateLevel, e), current);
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
      log.Infof("Target Version {} is not present in the bundle", target.TargetVersion);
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
