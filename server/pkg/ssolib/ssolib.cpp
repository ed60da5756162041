#include "server/pkg/ssolib/ssolib.h"

#include <fmt/format.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "server/logger/logger.h"
#include "server/util/certificates/certificates.h"
#include "server/util/exec/exec.h"
#include "server/util/http/http.h"
#include "server/util/installparam/installparam.h"
#include "server/util/quarnurl/quarnurl.h"
#include "server/util/svcaccount/svcaccount.h"
#include "server/util/tls/tls.h"

namespace zelc::ssolib {

namespace {

using Clock = std::chrono::system_clock;
namespace tls = util::tls;

std::mutex gDomainMu;
std::string gDomain;
// Set from InitializeInBackground until its thread holds gDomainMu: a
// reader that comes in between waits for the domain instead of reading none.
bool gDomainPending = false;
std::condition_variable gDomainCv;

std::mutex gClientMu;
std::shared_ptr<kalto::sts::Client> gClient;

struct certCache {
  std::string certPEM, keyPEM;
  Clock::time_point notAfter;
};
std::mutex gCertMu;
std::optional<certCache> gCert;

struct tokenRef {
  std::string store, alias;
  auto operator<=>(const tokenRef&) const = default;
};
std::shared_mutex gSignersMu;
std::map<tokenRef, SignerPtr> gSigners;

std::mutex gServiceAccountMu;

std::mutex gHookMu;
IssueFunc gIssue;
std::function<Status(const Context&)> gChanger;
std::function<Clock::time_point()> gNow;

Clock::time_point Now() {
  std::lock_guard l(gHookMu);
  return gNow ? gNow() : Clock::now();
}

Result<SignerPtr> Issue(const Context& ctx, kalto::sts::Client& c, const kalto::sts::TokenRequest& req) {
  IssueFunc f;
  {
    std::lock_guard l(gHookMu);
    f = gIssue;
  }
  if (f) return f(ctx, c, req);
  return c.Issue(ctx, req);
}

Status ChangePassword(const Context& ctx) {
  std::function<Status(const Context&)> f;
  {
    std::lock_guard l(gHookMu);
    f = gChanger;
  }
  return f ? f(ctx) : util::svcaccount::ChangePassword(ctx);
}

// Under the client lock.
Status ReloadLocked(const Context& ctx) {
  auto url = util::quarnurl::Local(ctx, "");
  if (!url) return Fail(url.error());
  const bool insecure = url->Scheme() == "http";
  auto sc = kalto::soap::NewClient(url->String(), insecure);
  if (!sc) return Fail(sc.error());
  kalto::soap::Transport& t = (*sc)->HttpTransport();
  t.Proxy = [](const std::string& u) { return util::http::Proxy(u); };
  tls::Settings settings;
  settings.InsecureSkipVerify = insecure;
  auto cfg = std::make_shared<tls::Config>(tls::ClientConfig(ctx, settings));
  t.TLS.Configure = [cfg](ssl_ctx_st* c) { return tls::Apply(*cfg, c); };
  gClient = std::make_shared<kalto::sts::Client>(
      (*sc)->NewServiceClient("/sts/STSService/" + GetSsoDomain(), "oasis:names:tc:SAML:2.0:assertion"));
  return Ok();
}

Result<SignerPtr> IssueServiceAccount(const Context& ctx, kalto::sts::Client& client, const RequestModifier& modifier) {
  auto log = logger::WithCtxOpID(ctx);
  auto acct = util::svcaccount::Get(ctx);
  if (!acct) return Fail(acct.error());
  auto cert = EphemeralCert(ctx);
  if (!cert) {
    log.Errorf("Failed to get the ephemeral certificate for service account authentication: {}", cert.error().Text());
    return Fail(cert.error());
  }
  kalto::sts::TokenRequest req;
  req.Userinfo = kalto::sts::UserInfo{acct->UPN, acct->Password};
  req.Certificate = std::move(*cert);
  req.Lifetime = std::chrono::hours(1);
  req.Renewable = true;
  req.Delegatable = true;
  if (modifier) modifier(req);
  auto s = Issue(ctx, client, req);
  if (!s) {
    log.Errorf("STS Issue HOK for service account failed: {}", s.error().Text());
    return Fail(s.error());
  }
  return s;
}

Result<std::string> Lumbo(const Context& ctx, const std::string& what, const std::string& store,
                          const std::string& alias) {
  auto r = util::exec::RunOptions(ctx, {}, util::exec::Program(std::string(kLumboCLI)),
                                  {"entry", what, "--store", store, "--alias", alias});
  if (!r.ok()) {
    Error err = r.status.error();
    logger::LogOutputAndError(logger::WithCtxOpID(ctx), pkg::logger::Level::Error, r.output, &err, "lumbo-cli failed");
    return Fail(err);
  }
  return r.output;
}

// With gDomainMu held.
Status initializeLocked(const Context& ctx) {
  if (!gDomain.empty()) return Ok();
  auto log = logger::WithCtxOpID(ctx);
  auto v = util::installparam::Get(ctx, "mirvo.domain-name");
  // An unset parameter reads as empty; an empty domain would name no token service.
  if (v && v->empty()) v = Fail("install parameter mirvo.domain-name is not set");
  if (!v) {
    gDomain = std::string(kDefaultSsoDomain);
    log.Errorf("Failed to retrieve system domain: {}. Using default value: {}", v.error().Text(), gDomain);
    return Fail(v.error());
  }
  gDomain = *v;
  log.Infof("Initialized SSO domain to: {}", gDomain);
  return Ok();
}

}  // namespace

Status Initialize(const Context& ctx) {
  std::unique_lock l(gDomainMu);
  gDomainCv.wait(l, [] { return !gDomainPending; });
  return initializeLocked(ctx);
}

void InitializeInBackground(const Context& ctx) {
  {
    std::lock_guard l(gDomainMu);
    if (!gDomain.empty() || gDomainPending) return;
    gDomainPending = true;
  }
  std::thread([ctx] {
    std::unique_lock l(gDomainMu);
    gDomainPending = false;
    // Readers wake only once the lock is free again, with the domain set.
    gDomainCv.notify_all();
    IgnoreError(initializeLocked(ctx));
  }).detach();
}

std::string GetSsoDomain() {
  std::unique_lock l(gDomainMu);
  gDomainCv.wait(l, [] { return !gDomainPending; });
  return gDomain;
}

Result<std::shared_ptr<kalto::sts::Client>> GetSTSClient(const Context& ctx) {
  std::lock_guard l(gClientMu);
  if (!gClient) {
    if (auto st = ReloadLocked(ctx); !st) return Fail(st.error());
  }
  return gClient;
}

Status ReloadSTSClient(const Context& ctx) {
  std::lock_guard l(gClientMu);
  return ReloadLocked(ctx);
}

Result<SignerPtr> GetHOKSigner(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  auto s = util::svcaccount::Supported(ctx);
  if (!s) {
    log.Errorf("Failed to check if service accounts are supported: {}", s.error().Text());
    return Fail(s.error());
  }
  if (*s) {
    log.Infof("Using service account HOK signer");
    return GetHOKSignerServiceAccount(ctx);
  }
  log.Infof("Using solution user HOK signer");
  return GetHOKSignerSolutionUser(ctx, std::string(kSolutionUser), std::string(kSolutionUser), true);
}

Result<SignerPtr> GetHOKSignerServiceAccount(const Context& ctx, const RequestModifier& modifier) {
  auto log = logger::WithCtxOpID(ctx);
  auto client = GetSTSClient(ctx);
  if (!client) return Fail(client.error());
  std::lock_guard l(gServiceAccountMu);
  auto s = IssueServiceAccount(ctx, **client, modifier);
  if (!s && PasswordExpired(s.error())) {
    log.Warnf("Service account password expired, changing the password");
    if (auto st = ChangePassword(ctx); !st) {
      log.Errorf("Service account password change failed: {}", st.error().Text());
      return Fail(st.error());
    }
    log.Infof("Retrying to issue HOK signer after password change");
    s = IssueServiceAccount(ctx, **client, modifier);
  }
  if (!s) {
    log.Errorf("Failed to get HOK signer for the service account: {}", s.error().Text());
    return Fail(s.error());
  }
  return s;
}

Result<SignerPtr> GetHOKSignerSolutionUser(const Context& ctx, const std::string& store, const std::string& alias,
                                           bool forceNew) {
  auto log = logger::WithCtxOpID(ctx);
  log.Debugf("Getting HOK signer; store: {}, alias: {}", store, alias);
  tokenRef ref{store, alias};
  if (!forceNew) {
    std::shared_lock l(gSignersMu);
    auto it = gSigners.find(ref);
    if (it != gSigners.end() && Now() < it->second->Life.Expires) return it->second;
  }
  auto client = GetSTSClient(ctx);
  if (!client) return Fail(client.error());
  auto pair = LUMBOGetKeyPair(ctx, store, alias);
  if (!pair) return Fail(pair.error());
  auto cert = kalto::sts::Certificate::FromPEM(pair->first, pair->second);
  if (!cert) {
    log.Errorf("Failed to create x509 cert from cert/key pair (store: {}, alias: {}): {}", store, alias,
               cert.error().Text());
    return Fail(cert.error());
  }
  kalto::sts::TokenRequest req;
  req.Certificate = std::move(*cert);
  req.Renewable = true;
  req.Delegatable = true;
  auto s = Issue(ctx, **client, req);
  if (!s) {
    log.Errorf("STS Issue HOK request failed: {}", s.error().Text());
    return Fail(s.error());
  }
  std::unique_lock l(gSignersMu);
  gSigners[ref] = *s;
  return s;
}

Result<std::pair<std::string, std::string>> LUMBOGetKeyPair(const Context& ctx, const std::string& store,
                                                            const std::string& alias) {
  auto cert = Lumbo(ctx, "getcert", store, alias);
  if (!cert) return Fail(cert.error());
  auto key = Lumbo(ctx, "getkey", store, alias);
  if (!key) return Fail(key.error());
  return std::pair{std::move(*cert), std::move(*key)};
}

Result<std::pair<std::string, std::string>> EphemeralCertPEM(const Context& ctx) {
  std::lock_guard l(gCertMu);
  auto now = Now();
  if (gCert && gCert->notAfter - now > std::chrono::hours(24)) return std::pair{gCert->certPEM, gCert->keyPEM};
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Generating the ephemeral certificate for service account authentication");
  auto acct = util::svcaccount::Get(ctx);
  if (!acct) return Fail(acct.error());
  auto notBefore = now - std::chrono::minutes(10);
  auto notAfter = now + std::chrono::hours(24 * 7);
  auto made = util::certificates::GenerateSelfSigned(acct->UserName, notBefore, notAfter);
  if (!made) {
    log.Errorf("Failed to generate the ephemeral certificate: {}", made.error().Text());
    return Fail(made.error());
  }
  gCert = certCache{made->first, made->second, notAfter};
  return *made;
}

Result<kalto::sts::Certificate> EphemeralCert(const Context& ctx) {
  auto pem = EphemeralCertPEM(ctx);
  if (!pem) return Fail(pem.error());
  auto c = kalto::sts::Certificate::FromPEM(pem->first, pem->second);
  if (!c) {
    logger::WithCtxOpID(ctx).Errorf("Failed to instantiate a X509 certificate from PEM: {}", c.error().Text());
    return Fail(c.error());
  }
  return c;
}

bool PasswordExpired(const Error& err) {
  const auto* f = err.Payload<kalto::soap::SoapFaultError>();
  return f && f->Fault.Code == "ns0:FailedAuthentication" &&
         f->Fault.String.find("Password of the user logging on is expired.") != std::string::npos;
}

void SetIssueHook(IssueFunc f) {
  std::lock_guard l(gHookMu);
  gIssue = std::move(f);
}
void SetPasswordChanger(std::function<Status(const Context&)> f) {
  std::lock_guard l(gHookMu);
  gChanger = std::move(f);
}
void SetClockForTest(std::function<Clock::time_point()> now) {
  std::lock_guard l(gHookMu);
  gNow = std::move(now);
}

void ResetForTest() {
  {
    std::unique_lock l(gDomainMu);
    gDomainCv.wait(l, [] { return !gDomainPending; });
    gDomain.clear();
  }
  {
    std::lock_guard l(gClientMu);
    gClient.reset();
  }
  {
    std::lock_guard l(gCertMu);
    gCert.reset();
  }
  std::unique_lock l(gSignersMu);
  gSigners.clear();
}

}  // namespace zelc::ssolib
