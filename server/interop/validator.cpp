/*
 * Answers whether two components fit together, or whether one can be upgraded, by looking up a
 * release in the bundle and judging its relations. The setters return changed copies, so a chain
 * of them describes one question and leaves the validator it started from as it was. Both checks
 * first find the list of relations for a release and then pass it to judge, which compares
 * versions and collects newer compatible releases. Warnings from the copies gather in one shared
 * wrapper.
 */
#include "server/interop/validator.h"

#include "server/logger/logger.h"

namespace zelc::interop {

namespace {

// These products take the third number of a release from Update instead of Minor: 8, 0, Minor 2,
// Update 3 reads as 8.0.3 for them and as 8.0.2 for others.
bool IsLegacy(std::string_view product) {
  return product == discovery::lookup::kKorvaneProduct || product == discovery::lookup::kNodriProduct;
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

// The wrapper is made only here; copying a validator copies the pointer, which is how the copies
// come to share it.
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

// Uses a wrapper of its own, so an answer to an incomplete question doesn't carry warnings raised
// by other copies.
ValidationAnswer Unchecked() {
  return {CompatibilityStatus::Unknown, {},
          std::make_shared<util::notifications::Wrapper>(util::notifications::NewWrapper())};
}

}  // namespace

// The result points into holder, which the caller must keep alive while using it. Null means that
// no release matches the version, whereas an empty list means the release is there without
// relations. The first matching release is taken.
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
  // Static, so that relations can point to an empty list when the release is not found. judge
  // still runs then and can add its own warning after this one.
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
  // The lookup uses the installed version, and the target version is searched among that release's
  // upgrades. With 8.0.3 installed and 9.1.0 wanted, the release is 8.0.3 and the relation 9.1.0.
  const auto* relations = findRelease(name, targetComponent_->Version, true, holder);
  if (!relations) {
    logger::WithCtxOpID(ctx_).Warnf(
        "Couldn't find Upgrade Path definition for the component {} with version {} in the BEXIM bundle", name,
        targetComponent_->Version);
    relations = &kNone;
  }
  // An upgrade that isn't listed counts as incompatible, while an unlisted interop pair is only
  // unknown. Upgrade relations aren't filtered by product, since they are looked up under the
  // product itself.
  return judge(name, targetVersion_, *relations, false, CompatibilityStatus::Incompatible);
}

ValidationAnswer Validator::judge(const std::string& product, const std::string& version,
                                  const std::vector<datamodel::ProductInteropRelease>& relations, bool filterByProduct,
                                  CompatibilityStatus def) const {
  ValidationAnswer a{def, {}, issues_};
  const auto* entry = productWhitelist_->GetProductByInternalName(product);
  if (!entry) {
    logger::WithCtxOpID(ctx_).Warnf("Associated component {} is not certified yet", logger::Truncated(product));
    issues_->WithWarning(kInvalidAssociatedVersionWarning.MsgArgs(product).Notification());
    return a;
  }
  const bool legacy = IsLegacy(product);
  for (const auto& r : relations) {
    if (filterByProduct && r.ProductId != entry->BEXIMProductID) continue;
    const std::string text = r.Major > 0 ? getReleaseVersion(legacy, r) : r.Version;
    const int c = CompareToComponent(ctx_, text, product, version);
    // An equal relation sets the status and the loop goes on, so the last equal one decides. Newer
    // compatible releases are collected whatever the status is: for 8.0.2 with compatible 8.0.3
    // and 9.0 and incompatible 9.5, the list is 8.0.3 and 9.0.
    if (c == 0) {
      a.Status = r.Compatible ? CompatibilityStatus::Compatible : CompatibilityStatus::Incompatible;
    } else if (c > 0 && r.Compatible) {
      // Reports the bundle's own version text, not the one built from numbers for the comparison.
      a.CompatibleReleases.push_back({r.Version, ""});
    }
  }
  return a;
}

}  // namespace zelc::interop
