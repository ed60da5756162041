#include "server/upgrade/draft/conversion.h"

#include <algorithm>
#include <cctype>

#include "server/logger/logger.h"

namespace zelc::upgrade::draft {

std::string Lower(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string Upper(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

std::optional<datamodels::Connection> ConvertConnection(const Context& ctx,
                                                        const std::optional<dep::common::Connection>& c) {
  if (!c || c->Hostname.empty()) return std::nullopt;
  datamodels::Connection out;
  out.Hostname = c->Hostname;
  out.Username = c->Username;
  out.Password = c->Password;
  out.HTTPSPort = c->HttpsPort && *c->HttpsPort != 0 ? *c->HttpsPort : 0;
  out.SSLVerify = c->SslVerify.value_or(false);
  out.Certificate = c->Certificate.value_or("");
  if (!out.Certificate.empty()) {
    out.SSLVerify = true;
  } else if (!out.SSLVerify) {
    logger::WithCtxOpID(ctx).Warnf("The connection to {} is not verified: it carries no certificate",
                                   logger::Truncated(out.Hostname));
  }
  return out;
}

datamodels::KorvaneInventory CreateKRInventoryFromKrPlacementConfig(const dep::common::KrPlacementConfig& p) {
  datamodels::KorvaneInventory inv;
  inv.ResourcePoolPath = p.ResourcePoolPath.value_or("");
  inv.ClusterPath = p.ClusterPath.value_or("");
  inv.HostPath = p.HostPath.value_or("");
  inv.DatastoreName = p.DatastoreName.value_or("");
  inv.DatastoreClusterName = p.DatastoreClusterName.value_or("");
  inv.NetworkName = p.NetworkName.value_or("");
  return inv;
}

datamodels::ValidationParams ConvertToUpgradeParam(const Context& ctx, const UpgradeDraftUpdateSpec& patch,
                                                   const SourceSizeFunc& sourceSize) {
  auto log = logger::WithCtxOpID(ctx);
  datamodels::ValidationParams out;
  const auto& adc = *patch.ApplianceDeploymentConfig;
  const auto& a = adc.Appliance;
  auto& d = out.Deployment;
  d.Name = a.Name;
  d.RootPassword = a.RootPassword;
  if (a.Size) {
    log.Infof("Draft ApplianceSize is {}", logger::TruncatedError(a.Size->Text()));
    d.Size = Lower(a.Size->Text());
  }
  if (a.DiskSize) {
    log.Infof("Draft ApplianceDiskSize is {}", logger::TruncatedError(a.DiskSize->Text()));
    d.DiskSize = Lower(a.DiskSize->Text());
  }
  if (a.Size && a.DiskSize) {
    log.Info("Source Appliance size is already set");
  } else {
    log.Info("Setting default size");
    auto src = sourceSize ? sourceSize(ctx) : Result<std::pair<std::string, std::string>>(Fail("no source size"));
    if (src) {
      d.Size = Lower(src->first);
      d.DiskSize = Lower(src->second);
      log.Infof("Source appliance size set to {}-{}", d.Size, d.DiskSize);
    } else {
      log.Infof("Error in finding source appliance size in validation call {}",
                logger::TruncatedError(src.error().Text()));
    }
  }
  d.ThinDiskMode = a.ThinDiskMode.value_or(true);
  d.NetworkInfo.AutoTargetNetwork = false;
  if (const auto& n = a.NetworkSettings) {
    auto& ni = d.NetworkInfo;
    if (n->IpFamily) ni.IPFamily = n->IpFamily->Text();
    ni.Mode = n->Mode.Text();
    ni.IPAddress = n->Ip.value_or("");
    if (n->Prefix) ni.IPPrefix = std::to_string(*n->Prefix);
    ni.IPGateway = n->Gateway.value_or("");
    ni.DNSServers = n->DnsServers.value_or(std::vector<std::string>{});
    ni.Hostname = n->Hostname.value_or("");
  }
  out.SourceContainer = ConvertConnection(ctx, adc.SourceContainer);
  if (const auto& loc = adc.Location) {
    if (loc->Korvane) {
      out.Location.Connection = ConvertConnection(ctx, loc->Korvane->Connection);
      out.Location.KRDeployment = CreateKRInventoryFromKrPlacementConfig(loc->Korvane->PlacementConfig);
    } else if (loc->Nodr) {
      out.Location.Connection = ConvertConnection(ctx, loc->Nodr->Connection);
      const auto& np = loc->Nodr->PlacementConfig;
      out.Location.NODRDeployment =
          datamodels::NodrInventory{np.ResourcePoolPath.value_or(""), np.DatastoreName, np.NetworkName.value_or("")};
    }
  }
  return out;
}

std::optional<datamodels::Connection> TargetContainerConnection(const Context& ctx, const UpgradeDraftInfo& draft) {
  auto log = logger::WithCtxOpID(ctx);
  const auto& loc = draft.ApplianceDeploymentConfig.Location;
  if (!loc) {
    log.Info("Location is not set in draft. Invalid Draft State. Must set Location before calling other APIs");
    return std::nullopt;
  }
  if (loc->Nodr && !loc->Nodr->Connection.Hostname.empty()) return ConvertConnection(ctx, loc->Nodr->Connection);
  if (!loc->Korvane) {
    log.Info("Invalid Draft. Location not set in draft.");
    return std::nullopt;
  }
  if (!loc->Korvane->Connection || loc->Korvane->Connection->Hostname.empty()) {
    log.Debug("Connecting to self managed source");
    return std::nullopt;
  }
  return ConvertConnection(ctx, loc->Korvane->Connection);
}

}  // namespace zelc::upgrade::draft
