#include "server/component/plugin/registration.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>

#include "kaltolib/object/common.h"
#include "server/logger/logger.h"
#include "server/pkg/ssolib/ssolib.h"
#include "server/util/appliance/pnid.h"
#include "server/util/appliance/version.h"

namespace zelc::component::plugin {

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

struct Pieces {
  std::string thumbprint, certificate;
};

Result<Pieces> serverInfoThumbprintAndCertificate(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  auto v = util::appliance::GetVersion(ctx);
  if (!v) {
    log.Errorf("Register plugin extension: failed to fetch appliance version: {}", v.error().Text());
    return Fail(v.error());
  }
  if (thumbprintOnly(v->Version)) {
    log.Infof("Register plugin extension: appliance version {} does not support full cert registration", v->Version);
    auto t = generateThumbprint(ctx, v->Version);
    if (!t) {
      log.Errorf("Register plugin extension: failed to generate thumbprint: {}", t.error().Text());
      return Fail(t.error());
    }
    return Pieces{*t, ""};
  }
  log.Infof("Register plugin extension: appliance version {} supports full cert registration", v->Version);
  auto cert = getMachineSSLCert(ctx);
  if (!cert) {
    log.Errorf("Register plugin extension: failed to get Machine SSL cert: {}", cert.error().Text());
    return Fail(cert.error());
  }
  return Pieces{"", *cert};
}

}  // namespace

std::string pluginManifestURL(const std::string& host, int port) {
  return fmt::format("https://{}:{}/lcm-ui/plugin.zip", IsIPv6(host) ? "[" + host + "]" : host, port);
}

std::string pluginManifestURL(const serviceconfig::ServiceConfig& cfg) {
  return pluginManifestURL(util::appliance::PNID(), cfg.KrPort);
}

bool thumbprintOnly(const std::string& version) {
  std::string_view head = std::string_view(version).substr(0, 5);
  return version.starts_with("7.") || head == "8.0.0" || head == "8.0.1";
}

Result<std::string> thumbprintOf(const std::string& version, const std::string& pem) {
  auto log = logger::Process();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    log.Error("No PEM formatted blocks found, certificate decoding failed");
    return Fail("certificate decoding failed");
  }
  std::string der(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  if (!x || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    log.Errorf("Error while parsing certificate, err: {}", "not a DER certificate");
    return Fail("x509: malformed certificate");
  }
  bool sha1 = version.starts_with("7.");
  log.Info(sha1 ? "Using SHA1 for server thumbprint in ExtensionManager"
                : "Using SHA256 for server thumbprint in ExtensionManager");
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  if (EVP_Digest(der.data(), der.size(), md, &mdLen, sha1 ? EVP_sha1() : EVP_sha256(), nullptr) != 1) {
    return Fail("certificate digest failed");
  }
  std::string out;
  for (unsigned i = 0; i < mdLen; ++i) out += fmt::format("{}{:02X}", i ? ":" : "", md[i]);
  log.Infof("Got thumbprint {}", out);
  return out;
}

Result<std::string> getMachineSSLCert(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Attempting to get machine SSL cert");
  auto pair = ssolib::LUMBOGetKeyPair(ctx, kMachineCertStore, kMachineCertAlias);
  if (!pair) {
    log.Errorf("Error while getting cert-key pair: {}", pair.error().Text());
    return Fail(pair.error());
  }
  return std::move(pair->first);
}

Result<std::string> generateThumbprint(const Context& ctx, const std::string& version) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Getting thumbprint details for appliance version [{}]", version);
  auto cert = getMachineSSLCert(ctx);
  if (!cert) {
    log.Errorf("Error while getting Machine SSL cert: {}", cert.error().Text());
    return Fail(cert.error());
  }
  return thumbprintOf(version, *cert);
}

Result<kalto::types::Extension> buildPluginExtension(const Context& ctx, const serviceconfig::ServiceConfig& cfg) {
  auto pieces = serverInfoThumbprintAndCertificate(ctx);
  if (!pieces) return Fail(pieces.error());
  const std::string url = pluginManifestURL(cfg);
  const std::string& version = cfg.Build.Version;
  kalto::types::Description d;
  d.Label = kLabel;
  d.Summary = kSummary;
  kalto::types::Extension e;
  e.Description = d;
  e.Key = kExtensionKey;
  e.Company = kCompany;
  e.Type = kClientType;
  e.Version = version;
  kalto::types::ExtensionServerInfo server;
  server.Url = url;
  server.Description = d;
  server.Company = kCompany;
  server.Type = kServerType;
  server.AdminEmail = {kAdminEmail};
  server.ServerThumbprint = pieces->thumbprint;
  server.ServerCertificate = pieces->certificate;
  e.Server.push_back(std::move(server));
  kalto::types::ExtensionClientInfo client;
  client.Version = version;
  client.Description = d;
  client.Company = kCompany;
  client.Type = kClientType;
  client.Url = url;
  e.Client.push_back(std::move(client));
  auto now = std::chrono::system_clock::now();
  e.LastHeartbeatTime = kalto::xml::Time::FromUnix(
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  logger::WithCtxOpID(ctx).Infof("Plugin Extension Version: {}", version);
  return e;
}

Status RegisterZyvo(const Context& ctx, const serviceconfig::ServiceConfig& cfg, const kalto::zyvo25::ClientPtr& c) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Register plugin extension");
  auto em = kalto::object::GetExtensionManager(c);
  if (!em) {
    log.Errorf("Register plugin extension: failed to get ExtensionManager: {}", em.error().Text());
    return Fail(em.error());
  }
  auto record = buildPluginExtension(ctx, cfg);
  if (!record) {
    log.Errorf("Register plugin extension: failed to build the plugin extension: {}", record.error().Text());
    return Fail(record.error());
  }
  auto existing = em->Find(ctx, record->Key);
  if (!existing) {
    log.Errorf("Register plugin extension: failed to find an existing extension: {}", existing.error().Text());
    return Fail(existing.error());
  }
  if (*existing) {
    // A record that cannot be replaced still names this service's plug-in:
    // every caller (the start, the certificate change, the switchover's last
    // step) goes on with it.
    if (auto s = em->Update(ctx, *record); !s) {
      log.Errorf("Register plugin extension: failed to update the existing extension: {}", s.error().Text());
      log.Warn("Register plugin extension: failed to update the existing extension: error is ignored");
      return Ok();
    }
    log.Info("Register plugin extension completed: updated existing extension");
    return Ok();
  }
  if (auto s = em->Register(ctx, *record); !s) {
    log.Errorf("Register plugin extension failed: {}", s.error().Text());
    return Fail(s.error());
  }
  log.Info("Register plugin extension completed");
  return Ok();
}

Status Register(const Context& ctx, const serviceconfig::ServiceConfig& cfg, const util::kaltoclient::Connection& conn) {
  auto c = util::kaltoclient::Get(ctx, conn);
  if (!c) {
    logger::WithCtxOpID(ctx).Errorf("Register plugin extension failed: {}", c.error().Text());
    return Fail(c.error());
  }
  Status s = RegisterZyvo(ctx, cfg, (*c)->API());
  util::kaltoclient::Release(ctx, *c);
  return s;
}

}  // namespace zelc::component::plugin
