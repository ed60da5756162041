#include "server/component/ha/cluster.h"

#include <fmt/format.h>

#include "server/component/ha/kavd.h"
#include "server/logger/logger.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/retry/retry.h"

namespace zelc::component::ha {
namespace {

std::mutex gMu;
std::optional<Host> gPrimary;

}  // namespace

void ResetHostCacheForTest();  // inventory.cpp

std::optional<Host> CachedHAPrimary() {
  std::lock_guard l(gMu);
  return gPrimary;
}

void ResetCachesForTest() {
  {
    std::lock_guard l(gMu);
    gPrimary.reset();
  }
  ResetHostCacheForTest();
}

Result<std::optional<Host>> HAInventory::ScanForHAPrimary(const Context& ctx, const datamodels::Location& location,
                                                          const std::vector<Host>& hosts) {
  auto log = logger::WithCtxOpID(ctx);
  auto enabled = IsHaEnabled(ctx, location);
  if (!enabled || !*enabled) {
    log.Info("HA is not enabled for the cluster");
    if (!enabled) return Fail(enabled.error());
    return std::optional<Host>();
  }
  log.Info("Scanning for kavd primary...");
  for (const auto& h : hosts) {
    if (h.ConnectionState != "connected") continue;
    if (!h.DasHostState) {
      log.Infof("Host({}) doesn't have DasHostState", h.Name);
      continue;
    }
    if (*h.DasHostState == "master") {
      std::lock_guard l(gMu);
      gPrimary = h;
      return std::optional<Host>(h);
    }
  }
  log.Info("Master not found in the cluster");
  std::lock_guard l(gMu);
  if (gPrimary && !gPrimary->Name.empty()) {
    log.Info("Returning haPrimary from cache");
    return std::optional<Host>(gPrimary);
  }
  return Fail("Master not found in the cluster");
}

Result<VersionMap> UpdateHostVersionMap(const Context& ctx, HAInventory& inventory,
                                        upgrade::highavailability::database::HostDetails& table,
                                        const datamodels::Location& location, const VersionMap& confirmed) {
  auto log = logger::WithCtxOpID(ctx);
  auto hosts = inventory.GetHostList(ctx, location);
  if (!hosts) {
    log.Errorf("Failed to get list of host: {}", hosts.error().Text());
    return Fail(hosts.error());
  }
  std::vector<std::shared_ptr<KavdClient>> loggedIn;
  auto logoutAll = [&] {
    for (auto it = loggedIn.rbegin(); it != loggedIn.rend(); ++it) (void)(*it)->Logout(ctx);
  };
  VersionMap out;
  for (const auto& h : *hosts) {
    if (confirmed.contains(h.Name)) continue;
    auto secret = table.GetSecret(ctx, h.Name);
    if (!secret) {
      log.Errorf("Failed to get host secret for {}: {}", h.Name, secret.error().Text());
      logoutAll();
      return Fail(secret.error());
    }
    if (secret->powerOn != "0" || secret->maintenanceMode != "0") {
      log.Errorf("Skipping host {} due to power on state {} and maintenance mode state {}", h.Name, secret->powerOn,
                 secret->maintenanceMode);
      out[h.Name] = kSkipped;
      continue;
    }
    log.Info("Attempting to Login into host");
    auto c = GetKavdClientFactory()(ctx, h.Name);
    if (!c) {
      log.Errorf("Failed to get kavd client for {}: {}", h.Name, c.error().Text());
      logoutAll();
      return Fail(c.error());
    }
    if (auto s = (*c)->Login(ctx); !s) {
      log.Errorf("Could not login to host: {}: {}", h.Name, s.error().Text());
      logoutAll();
      return Fail(s.error());
    }
    loggedIn.push_back(*c);
    log.Info("Successfully logged into host");
    auto info = (*c)->RetrieveClusterInfo(ctx);
    if (!info) {
      log.Errorf("Could not retrieve Cluster info on host: {}: {}", h.Name, info.error().Text());
      logoutAll();
      return Fail(info.error());
    }
    log.Infof("Updating the version map for the host: {}", h.Name);
    out[h.Name] = info->ConfigVersion;
  }
  logoutAll();
  return out;
}

PollSettings GetPollSettings() {
  auto up = serviceconfig::Get().Upgrade;
  PollSettings s{up.KavdMaxRetryCount, up.KavdRetryInterval, up.KavdRetryIntervalStep};
  if (s.maxRetryCount <= 0) s.maxRetryCount = kDefaultKavdMaxRetryCount;
  if (s.interval <= std::chrono::nanoseconds::zero()) s.interval = kDefaultKavdRetryInterval;
  if (s.step < std::chrono::nanoseconds::zero()) s.step = std::chrono::nanoseconds::zero();
  return s;
}

Status WaitForVersions(const Context& ctx, const PollSettings& settings, HAInventory& inventory,
                       upgrade::highavailability::database::HostDetails& table,
                       const datamodels::Location& location, const VersionMap& before, const PollTexts& texts,
                       const std::function<Error(Error)>& readFailed, const std::function<Error()>& notUpdated) {
  auto log = logger::WithCtxOpID(ctx);
  VersionMap confirmed;
  int n = 0;
  auto interval = [&]() -> util::retry::Duration { return settings.interval + ++n * settings.step; };
  return util::retry::UntilInterval(ctx, interval, settings.maxRetryCount, {}, [&]() -> util::retry::Attempt {
    log.Info(texts.attempt);
    auto after = UpdateHostVersionMap(ctx, inventory, table, location, confirmed);
    if (!after) {
      log.Errorf("{}{}", texts.failed, logger::TruncatedError(after.error().Text()));
      return util::retry::Again(readFailed(after.error()));
    }
    for (const auto& [host, v] : *after) {
      auto b = before.find(host);
      uint64_t was = b == before.end() ? 0 : b->second;
      if (v == kSkipped || was == kSkipped) {
        log.Infof("Skipping over host: {}", host);
        continue;
      }
      if (was >= v) {
        if (!texts.notUpdatedBefore.empty()) {
          log.Errorf("{}{}{}", texts.notUpdatedBefore, host, texts.notUpdatedAfter);
        }
        return util::retry::Again(notUpdated());
      }
      log.Infof("The config version has been updated for host: {}", host);
      confirmed[host] = v;
    }
    return util::retry::Done();
  });
}

}  // namespace zelc::component::ha
