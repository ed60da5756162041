#include "server/interop/compatibility/manager.h"

#include <fmt/format.h>

#include "base/gotext.h"
#include "server/logger/logger.h"

namespace zelc::interop::compatibility {

namespace {

using SysClock = std::chrono::system_clock;
using util::notifications::Wrapper;

std::string FormatMillis(int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} +0000 UTC", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

class compatManager final : public BundleManager {
 public:
  compatManager(discovery::lookup::ProductWhitelistPtr wl, CompatibilityBundlePtr bundle, BundleSources s)
      : beximClient_(std::move(s.bexim)), depotClient_(std::move(s.depot)), bundle_(std::move(bundle)),
        productWhitelist_(std::move(wl)), now_(s.now ? std::move(s.now) : WallClock([] { return SysClock::now(); })) {}

  std::pair<std::optional<Wrapper>, Status> Download(const Context& ctx) override {
    auto log = logger::WithCtxOpID(ctx);
    Wrapper w = util::notifications::NewWrapper();
    auto [present, recent, interval] = isLocalDataPresentAndRecent(ctx);
    if (!present) {
      if (auto s = downloadBundle(ctx); !s) {
        log.Error("Unable to fetch the interop data. Interop Validation cannot be executed");
        return {std::nullopt, s};
      }
    } else if (!recent) {
      if (auto s = downloadBundle(ctx); !s) {
        log.Warn("Unable to refresh the interop data. Interop Validation using local bundle");
        w.WithWarning(StaleBundleWarning(interval).Notification());
      }
    }
    Status loaded = loadInteropData(ctx);
    return {std::move(w), loaded};
  }

  datamodel::InteropInfo GetInterop(const Context& ctx, std::string_view internalName) override {
    if (auto it = productInteropData_.find(internalName); it != productInteropData_.end()) return it->second;
    // A miss refreshes at most once per run: a second download in the
    // same run would not bring another bundle.
    if (missRefreshed_) return {};
    missRefreshed_ = true;
    if (!downloadBundle(ctx) || !loadInteropData(ctx)) return {};
    if (auto it = productInteropData_.find(internalName); it != productInteropData_.end()) return it->second;
    return {};
  }

 private:
  struct Freshness {
    bool present = false;
    bool recent = false;
    std::chrono::nanoseconds interval{};
  };

  // A file that is missing or does not decode alike leaves nothing to use.
  Freshness isLocalDataPresentAndRecent(const Context& ctx) {
    auto log = logger::WithCtxOpID(ctx);
    log.Info("Checking if local interop data is present & is recent");
    const BundleFreshness b = CheckFreshness(ctx, *bundle_, now_());
    Freshness f{b.state == BundleState::Stale || b.state == BundleState::Recent, b.state == BundleState::Recent,
                b.interval};
    if (!f.present) return f;
    if (!b.metadata) {
      log.Warn("Local interop data has no metadata. Shoud attempt refresh.");
    } else if (!f.recent) {
      log.Infof("Local interop data is older than the refresh duration {}. Shoud attempt refresh. RefreshedAt: {}",
                FormatDuration(f.interval), FormatMillis(b.metadata->Timestamp));
    } else {
      log.Infof("Local interop data is present & recent than duration {} & can be used for interop computation. "
                "RefreshedAt: {}",
                FormatDuration(f.interval), FormatMillis(b.metadata->Timestamp));
    }
    return f;
  }

  Status downloadBundle(const Context& ctx) {
    auto log = logger::WithCtxOpID(ctx);
    log.Info("Fetching latest data for computing interop");
    std::string checksum;
    if (auto md = bundle_->GetMetadata(ctx); md && *md) checksum = (*md)->Checksum;
    auto doc = depotClient_->GetCompatibilityData(ctx, checksum);
    std::string locale = "en";
    if (const std::string* l = ctx.Value(kLocaleKey)) locale = *l;
    if (!doc) {
      log.Warnf("Error while fetching compatibility data from PRELD: {}", logger::TruncatedError(doc.error().Text()));
      doc = beximClient_->GetCompatibilityData(ctx, checksum);
      if (!doc) {
        log.Errorf("Error while fetching compatibility data from BEXIM: {}",
                   logger::TruncatedError(doc.error().Text()));
        return Fail(doc.error());
      }
    }
    if (!*doc) {
      log.Info("local bundle is the same as remote one");
      return Ok();
    }
    if (auto s = bundle_->Save(ctx, **doc); !s) {
      log.Errorf("Error while persisting latest compatibility data: {}", logger::TruncatedError(s.error().Text()));
      return Fail(kMissingBundleError.create().WithLocale(locale).Err());
    }
    return Ok();
  }

  Status loadInteropData(const Context& ctx) {
    auto log = logger::WithCtxOpID(ctx);
    log.Info("Reading Local data for computing interop");
    auto doc = bundle_->Get(ctx);
    if (!doc) {
      log.Errorf("Error while reading local interop data: {}", logger::TruncatedError(doc.error().Text()));
      return Fail(doc.error());
    }
    for (auto& p : doc->ProductInteropInfos) {
      const auto* w = productWhitelist_->GetProductByID(p.ProductId);
      if (!w) continue;
      productInteropData_.insert_or_assign(w->InternalName, std::move(p));
    }
    return Ok();
  }

  depot::DepotClientPtr beximClient_;
  depot::DepotClientPtr depotClient_;
  CompatibilityBundlePtr bundle_;
  std::map<std::string, datamodel::InteropInfo, std::less<>> productInteropData_;
  discovery::lookup::ProductWhitelistPtr productWhitelist_;
  WallClock now_;
  bool missRefreshed_ = false;
};

}  // namespace

BundleManagerPtr NewBundleManager(const Context& ctx, discovery::lookup::ProductWhitelistPtr whitelist,
                                  CompatibilityBundlePtr bundle) {
  return NewBundleManager(std::move(whitelist), std::move(bundle),
                          BundleSources{depot::NewBEXIMClient(ctx), depot::NewDepotClient(), {}});
}

BundleManagerPtr NewBundleManager(discovery::lookup::ProductWhitelistPtr whitelist, CompatibilityBundlePtr bundle,
                                  BundleSources sources) {
  return std::make_shared<compatManager>(std::move(whitelist), std::move(bundle), std::move(sources));
}

}  // namespace zelc::interop::compatibility
