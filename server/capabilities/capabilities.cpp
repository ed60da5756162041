/*
 * Answers whether the HA resource-optimised deployment is on, and switches it, with the existence
 * of one marker file as the only state. Get builds its answer on GetHaResourceOptimisedEnabled and
 * passes a file error on, while the free function turns such an error into no. Nothing is cached,
 * so a change to the marker shows at the next call.
 */
#include "server/capabilities/capabilities.h"

#include "server/logger/logger.h"
#include "server/util/file/file.h"

namespace zelc::capabilities {

namespace {

class provider : public Provider {
 public:
  explicit provider(std::string path) : haOptimisedStateFile{std::move(path)} {}

  Result<AvailableCapabilities> Get(const Context& ctx) override {
    auto log = logger::WithCtxOpID(ctx);
    log.Info("Calculating available capabilities on the Korvane.");
    auto enabled = GetHaResourceOptimisedEnabled(ctx);
    if (!enabled) {
      log.Error("Unable to fetch value of HAResourceOptimisedDeploymentEnabled capability");
      return Fail(enabled.error());
    }
    // Notifications stays unset here; a caller can't count on it having a value.
    AvailableCapabilities out;
    out.HAResourceOptimisedDeploymentEnabled = *enabled;
    log.Info("Returning available capabilities on the Korvane.");
    return out;
  }

  Result<bool> GetHaResourceOptimisedEnabled(const Context& ctx) override {
    auto log = logger::WithCtxOpID(ctx);
    log.Info("Fetching HAResourceOptimisedDeploymentEnabled capability");
    auto exists = haOptimisedStateFile.Exists();
    // A missing marker is a good result holding false. This return is for a failed look at the
    // file.
    if (!exists) return exists;
    log.Infof("HAResourceOptimisedDeploymentEnabled value:{}", *exists);
    return exists;
  }

  Status Set(const Context&, const CapabilitySetting& setting) override {
    if (setting.HAResourceOptimisedDeploymentEnabled) return haOptimisedStateFile.Set("");
    auto removed = util::file::Remove(haOptimisedStateFile.path);
    if (!removed) return Fail(removed.error());
    return Ok();
  }

 private:
  os::statefile::StateFile haOptimisedStateFile;
};

}  // namespace

std::unique_ptr<Provider> NewProvider(std::string path) { return std::make_unique<provider>(std::move(path)); }

bool IsZorHAIntegrationCapabilityEnabled(const Context& ctx) {
  // The provider is built anew for each call, so the root prefix is applied at that moment and not
  // once at start-up.
  auto p = NewProvider(util::file::Name(kHaOptimisedDeploymentMarker));
  auto enabled = p->GetHaResourceOptimisedEnabled(ctx);
  return enabled && *enabled;
}

std::function<bool(const Context&)> IsZorHAAndResourceOptimisedEnabled = IsZorHAIntegrationCapabilityEnabled;

}  // namespace zelc::capabilities
