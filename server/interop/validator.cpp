#include "server/interop/validator.h"

#include <charconv>
#include <optional>

#include "server/logger/logger.h"

namespace zelc::interop {

namespace {

constexpr std::string_view kSupervisorMarker = "-vsc";

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + sep.size();
  }
}

// A signed decimal integer, as the whole text.
std::optional<int64_t> Int(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view digits = s;
  if (digits.front() == '+') digits.remove_prefix(1);
  int64_t v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return v;
}

bool IsLegacy(std::string_view product) {
  return product == discovery::lookup::kKorvaneProduct || product == discovery::lookup::kNodriProduct;
}

// Semantic version: optional "v", dot-separated numbers, then an optional
// pre-release after "-" and build metadata after "+", padded to three.
std::optional<std::vector<int64_t>> SemVer(std::string_view s) {
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  size_t end = s.find_first_of("-+");
  std::string_view core = s.substr(0, end);
  if (end != std::string_view::npos) {
    std::string_view rest = s.substr(end + 1);
    if (rest.empty()) return std::nullopt;
  }
  if (core.empty()) return std::nullopt;
  std::vector<int64_t> out;
  for (auto part : Split(core, ".")) {
    if (part.empty()) return std::nullopt;
    for (char c : part)
      if (c < '0' || c > '9') return std::nullopt;
    int64_t v = 0;
    auto r = std::from_chars(part.data(), part.data() + part.size(), v);
    if (r.ec != std::errc()) return std::nullopt;
    out.push_back(v);
  }
  while (out.size() < 3) out.push_back(0);
  return out;
}

int ComparePrefix(const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
  }
  return 0;
}

struct SupervisorVersion {
  std::vector<int64_t> release;
  std::vector<int64_t> kubernetes;
};

SupervisorVersion normalizeSupervisorVersion(std::string_view v) {
  auto pieces = Split(v, kSupervisorMarker);
  if (pieces.size() < 2) return {};
  auto rel = SemVer(pieces[1]);
  auto kube = SemVer(pieces[0]);
  if (!rel || !kube) return {};
  return {std::move(*rel), std::move(*kube)};
}

}  // namespace

std::string_view StatusText(CompatibilityStatus s) {
  switch (s) {
    case CompatibilityStatus::Compatible:
      return "COMPATIBLE";
    case CompatibilityStatus::Incompatible:
      return "INCOMPATIBLE";
    case CompatibilityStatus::Unknown:
      break;
  }
  return "UNKNOWN";
}

int compareVersion(std::string_view a, std::string_view b) {
  auto pa = Split(a, ".");
  auto pb = Split(b, ".");
  for (size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    int64_t x = Int(pa[i]).value_or(0);
    int64_t y = Int(pb[i]).value_or(0);
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}

std::string parseVersion(const Context& ctx, std::string_view v) {
  auto parts = Split(v, ".");
  std::string kept;
  auto keep = [&](std::string_view p) {
    if (!kept.empty()) kept += '.';
    kept += p;
  };
  size_t i = 0;
  for (; i < parts.size(); ++i) {
    if (!Int(parts[i])) break;
    if (i > 0) kept += '.';
    kept += parts[i];
  }
  if (i == parts.size()) return std::string(v);
  std::string_view part = parts[i];
  if (part.find(" U") != std::string_view::npos && part.size() == 4) {
    char first = part[0], fourth = part[3];
    if (first < '0' || first > '9' || fourth < '0' || fourth > '9') {
      logger::WithCtxOpID(ctx).Errorf("Could not parse legacy version format: {}", v);
      return "";
    }
    keep(std::string_view(&first, 1));
    keep(std::string_view(&fourth, 1));
    return kept;
  }
  logger::WithCtxOpID(ctx).Errorf("Could not parse legacy version format: {}", v);
  return kept;
}

std::string normalizeSupervisorServiceVersion(std::string_view v) {
  if (size_t p = v.find('-'); p != std::string_view::npos) return std::string(v.substr(0, p));
  if (size_t p = v.find('+'); p != std::string_view::npos) return std::string(v.substr(0, p));
  return std::string(v);
}

int compareSVVersion(std::string_view a, std::string_view b) {
  auto x = normalizeSupervisorVersion(a);
  auto y = normalizeSupervisorVersion(b);
  if (x.release.empty() || x.kubernetes.empty() || y.release.empty() || y.kubernetes.empty()) return -1;
  int p = ComparePrefix(x.release, y.release);
  int k = ComparePrefix(x.kubernetes, y.kubernetes);
  if (p == 0) return k;
  if (p > 0 && k >= 0) return 1;
  return -1;
}

int CompareToComponent(const Context& ctx, std::string_view bundleVersion, std::string_view internalName,
                       std::string_view componentVersion) {
  if (internalName == discovery::lookup::kKubernetesRuntimeServiceProduct) {
    return compareVersion(normalizeSupervisorServiceVersion(bundleVersion),
                          normalizeSupervisorServiceVersion(componentVersion));
  }
  if (internalName == discovery::lookup::kSupervisorProduct) return compareSVVersion(bundleVersion, componentVersion);
  return compareVersion(bundleVersion, parseVersion(ctx, componentVersion));
}

std::string getReleaseVersion(bool legacy, const datamodel::ProductInteropRelease& r) {
  return std::to_string(r.Major) + "." + std::to_string(r.Medium) + "." +
         std::to_string(legacy ? r.Update : r.Minor);
}

Validator::Validator(Context ctx, discovery::lookup::ProductWhitelistPtr whitelist,
                     compatibility::BundleManagerPtr bundles)
    : ctx_(std::move(ctx)), productWhitelist_(std::move(whitelist)), bundleManager_(std::move(bundles)),
      issues_(std::make_shared<util::notifications::Wrapper>(util::notifications::NewWrapper())) {}

Validator NewValidator(const Context& ctx, discovery::lookup::ProductWhitelistPtr whitelist,
                       compatibility::BundleManagerPtr bundles) {
  return Validator(ctx, std::move(whitelist), std::move(bundles));
}

Validator Validator::ForTarget(datamodel::ComponentInstancePtr target) const {
  Validator v = *this;
  v.targetComponent_ = std::move(target);
  return v;
}

Validator Validator::WithTargetVersion(std::string version) const {
  Validator v = *this;
  v.targetVersion_ = std::move(version);
  return v;
}

Validator Validator::WithDependency(datamodel::ComponentInstancePtr associated) const {
  Validator v = *this;
  v.associatedComponent_ = std::move(associated);
  return v;
}

namespace {

std::string InternalName(const datamodel::ComponentInstancePtr& c) {
  return c && c->Product ? c->Product->InternalName : std::string();
}

ValidationAnswer Unchecked() {
  return {CompatibilityStatus::Unknown, {},
          std::make_shared<util::notifications::Wrapper>(util::notifications::NewWrapper())};
}

}  // namespace

const std::vector<datamodel::ProductInteropRelease>* Validator::findRelease(const std::string& internalName,
                                                                           const std::string& version, bool upgrades,
                                                                           datamodel::InteropInfo& holder) const {
  holder = bundleManager_->GetInterop(ctx_, internalName);
  for (const auto& r : holder.Releases) {
    if (CompareToComponent(ctx_, r.Version, internalName, version) == 0) return upgrades ? &r.Upgrades : &r.Interops;
  }
  return nullptr;
}

ValidationAnswer Validator::ValidateInterop() const {
  if (!targetComponent_ || !associatedComponent_ || targetVersion_.empty()) return Unchecked();
  const std::string target = InternalName(targetComponent_);
  datamodel::InteropInfo holder;
  static const std::vector<datamodel::ProductInteropRelease> kNone;
  const auto* relations = findRelease(target, targetVersion_, false, holder);
  if (!relations) {
    logger::WithCtxOpID(ctx_).Warnf(
        "Couldn't find Interop definition for the component {} with target version {} in the BEXIM bundle", target,
        targetVersion_);
    issues_->WithWarning(kInvalidTargetVersionWarning.MsgArgs(target, targetVersion_).Notification());
    relations = &kNone;
  }
  return judge(InternalName(associatedComponent_), associatedComponent_->Version, *relations, true,
               CompatibilityStatus::Unknown);
}

ValidationAnswer Validator::ValidateUpgrade() const {
  if (!targetComponent_ || targetVersion_.empty()) return Unchecked();
  const std::string name = InternalName(targetComponent_);
  datamodel::InteropInfo holder;
  static const std::vector<datamodel::ProductInteropRelease> kNone;
  const auto* relations = findRelease(name, targetComponent_->Version, true, holder);
  if (!relations) {
    logger::WithCtxOpID(ctx_).Warnf(
        "Couldn't find Upgrade Path definition for the component {} with version {} in the BEXIM bundle", name,
        targetComponent_->Version);
    relations = &kNone;
  }
  return judge(name, targetVersion_, *relations, false, CompatibilityStatus::Incompatible);
}

ValidationAnswer Validator::judge(const std::string& product, const std::string& version,
                                  const std::vector<datamodel::ProductInteropRelease>& relations, bool filterByProduct,
                                  CompatibilityStatus def) const {
  ValidationAnswer a{def, {}, issues_};
  const auto* entry = productWhitelist_->GetProductByInternalName(product);
  if (!entry) {
    logger::WithCtxOpID(ctx_).Warnf("Associated component {} is not certified yet", product);
    issues_->WithWarning(kInvalidAssociatedVersionWarning.MsgArgs(product).Notification());
    return a;
  }
  const bool legacy = IsLegacy(product);
  for (const auto& r : relations) {
    if (filterByProduct && r.ProductId != entry->BEXIMProductID) continue;
    const std::string text = r.Major > 0 ? getReleaseVersion(legacy, r) : r.Version;
    const int c = CompareToComponent(ctx_, text, product, version);
    if (c == 0) {
      a.Status = r.Compatible ? CompatibilityStatus::Compatible : CompatibilityStatus::Incompatible;
    } else if (c > 0 && r.Compatible) {
      a.CompatibleReleases.push_back({r.Version, ""});
    }
  }
  return a;
}

}  // namespace zelc::interop
