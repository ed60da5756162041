// The web-client plug-in's extension record on the managed server, as far
// as the service builds it before the plug-in component exists: the
// record's identity, version and addresses, without the thumbprint of the
// appliance's machine certificate.
#include <arpa/inet.h>
#include <fmt/format.h>

#include <chrono>

#include "kaltolib/object/common.h"
#include "server/logger/logger.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/appliance/pnid.h"
#include "server/util/kaltoclient/kaltoclient.h"
#include "server/zor/upgrade/process/plugin_registration.h"
#include "server/zor/upgrade/process/process.h"

namespace zelc::zor::upgrade::process {

namespace {

constexpr const char* kLabel = "Tarvik Korvane Server Lifecycle Manager";
constexpr const char* kSummary = "Update Planner and Interoperability capabilities for Tarvik Korvane Server";
constexpr const char* kCompany = "Tarvik";
constexpr const char* kClientType = "velmora-client-remote";
constexpr const char* kServerType = "pqy.common.skipreg";
constexpr const char* kAdminEmail = "noreply@tarvik.com";

bool IsIPv6(const std::string& host) {
  in6_addr a{};
  return ::inet_pton(AF_INET6, host.c_str(), &a) == 1;
}

}  // namespace

std::string PluginManifestURL(const std::string& host, int port) {
  return fmt::format("https://{}:{}/lcm-ui/plugin.zip", IsIPv6(host) ? "[" + host + "]" : host, port);
}

kalto::types::Extension PluginExtension(const std::string& version, const std::string& manifestURL,
                                        std::chrono::system_clock::time_point now) {
  kalto::types::Description d;
  d.Label = kLabel;
  d.Summary = kSummary;
  kalto::types::Extension e;
  e.Description = d;
  e.Key = kPluginKey;
  e.Company = kCompany;
  e.Type = kClientType;
  e.Version = version;
  kalto::types::ExtensionServerInfo server;
  server.Url = manifestURL;
  server.Description = d;
  server.Company = kCompany;
  server.Type = kServerType;
  server.AdminEmail = {kAdminEmail};
  e.Server.push_back(std::move(server));
  kalto::types::ExtensionClientInfo client;
  client.Version = version;
  client.Description = d;
  client.Company = kCompany;
  client.Type = kClientType;
  client.Url = manifestURL;
  e.Client.push_back(std::move(client));
  auto sec = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  e.LastHeartbeatTime = kalto::xml::Time::FromUnix(sec);
  return e;
}

Status RegisterPluginExtension(const Context& ctx, const kalto::zyvo25::ClientPtr& c) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Register plugin extension");
  auto em = kalto::object::GetExtensionManager(c);
  if (!em) {
    log.Errorf("Register plugin extension: failed to get ExtensionManager: {}", em.error().Text());
    return Fail(em.error());
  }
  const auto& cfg = serviceconfig::Get();
  auto record = PluginExtension(cfg.Build.Version, PluginManifestURL(util::appliance::PNID(), cfg.KrPort),
                                std::chrono::system_clock::now());
  log.Infof("Plugin Extension Version: {}", record.Version);
  auto existing = em->Find(ctx, record.Key);
  if (!existing) {
    log.Errorf("Register plugin extension: failed to find an existing extension: {}", existing.error().Text());
    return Fail(existing.error());
  }
  if (*existing) {
    if (auto s = em->Update(ctx, record); !s) {
      log.Errorf("Register plugin extension: failed to update the existing extension: {}", s.error().Text());
      log.Warn("Register plugin extension: failed to update the existing extension: error is ignored");
      return Ok();
    }
    log.Info("Register plugin extension completed: updated existing extension");
    return Ok();
  }
  if (auto s = em->Register(ctx, record); !s) {
    log.Errorf("Register plugin extension failed: {}", s.error().Text());
    return Fail(s.error());
  }
  log.Info("Register plugin extension completed");
  return Ok();
}

Status RegisterPlugin(const Context& ctx) {
  util::kaltoclient::Connection conn;
  conn.Auth = "token";
  auto c = util::kaltoclient::Get(ctx, conn);
  if (!c) {
    logger::WithCtxOpID(ctx).Errorf("Register plugin extension failed: {}", c.error().Text());
    return Fail(c.error());
  }
  Status s = RegisterPluginExtension(ctx, (*c)->API());
  util::kaltoclient::Release(ctx, *c);
  return s;
}

}  // namespace zelc::zor::upgrade::process
