#include "server/util/svcaccount/svcaccount.h"

#include <fmt/format.h>

#include <filesystem>
#include <mutex>
#include <optional>

#include "server/logger/logger.h"
#include "server/util/appliance/version.h"
#include "server/util/crypto/crypto.h"
#include "server/util/file/file.h"
#include "server/util/http/http.h"
#include "server/util/ktaf/ktaf.h"
#include "server/util/quarnurl/quarnurl.h"

namespace zelc::util::svcaccount {

namespace {

std::mutex gAccountMu;  // the record and the password file
std::optional<ServiceAccount> gAccount;
std::mutex gSupportMu;
std::optional<bool> gSupported;
std::mutex gFactoryMu;
PasswordClientFactory gFactory;

std::string PasswordPath() { return file::Name(std::string(kPasswordFile)); }

Result<std::string> ReadPassword(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  const std::string path = PasswordPath();
  log.Infof("Reading service account password file '{}'", path);
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  Result<std::string> text = Fail("");
  if (!ec && size > kMaxPasswordFile)
    text = Fail(fmt::format("read {}: the file is larger than {} bytes", path, kMaxPasswordFile));
  else
    text = file::ReadBytes(path);
  if (!text) {
    log.Errorf("Failed to read password file '{}', err: {}", path, text.error().Text());
    return Fail(text.error());
  }
  auto pw = crypto::Base64Decode(*text, true);
  if (!pw) {
    log.Errorf("Failed to decode the password, err: {}", pw.error().Text());
    return Fail(pw.error());
  }
  return *pw;
}

// The file is replaced whole: a crash or a full disk mid-write leaves the
// old password readable rather than a cut one.
Status StorePassword(const Context& ctx, const std::string& password) {
  auto log = logger::WithCtxOpID(ctx);
  const std::string path = PasswordPath();
  log.Infof("Storing new service account password in '{}'", path);
  auto st = file::WriteBytes(path, crypto::Base64Encode(password, true), 0600);
  if (!st) log.Errorf("Failed to write password file '{}', err: {}", path, st.error().Text());
  return st;
}

Status Load(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Loading service account information");
  auto id = ktaf::GetMachineID(ctx);
  if (!id) return Fail(id.error());
  auto domain = ktaf::GetDomainName(ctx);
  if (!domain) return Fail(domain.error());
  auto pw = ReadPassword(ctx);
  if (!pw) return Fail(pw.error());
  ServiceAccount a;
  a.UserName = "zelc-" + *id;
  a.UPN = a.UserName + "@" + *domain;
  a.Password = std::move(*pw);
  log.Infof("Service account loaded, username: {}, upn: {}", a.UserName, a.UPN);
  gAccount = std::move(a);
  return Ok();
}

}  // namespace

Result<bool> Supported(const Context& ctx) {
  std::lock_guard l(gSupportMu);
  if (gSupported) return *gSupported;
  auto v = appliance::GetVersion(ctx);
  if (!v) return Fail(v.error());
  auto c = v->Compare("9.0.0");
  if (!c) return Fail(c.error());
  gSupported = *c >= 0;
  logger::WithCtxOpID(ctx).Infof("Service accounts supported: {}", *gSupported);
  return *gSupported;
}

Status Reload(const Context& ctx) {
  std::lock_guard l(gAccountMu);
  return Load(ctx);
}

Result<ServiceAccount> Get(const Context& ctx) {
  std::lock_guard l(gAccountMu);
  if (!gAccount) {
    if (auto st = Load(ctx); !st) return Fail(st.error());
  }
  return *gAccount;
}

Status UpdatePassword(const Context& ctx, const std::string& password) {
  std::lock_guard l(gAccountMu);
  logger::WithCtxOpID(ctx).Infof("Updating service account password for account {}", "zelc");
  // Memory first: the server already has the new password, so a failed
  // write must not lose it for this process.
  if (gAccount) gAccount->Password = password;
  return StorePassword(ctx, password);
}

Status ChangePassword(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  auto acct = Get(ctx);
  if (!acct) return Fail(acct.error());
  log.Infof("Changing the service account user '{}' password", acct->UserName);
  PasswordClientFactory f;
  {
    std::lock_guard l(gFactoryMu);
    f = gFactory;
  }
  auto client = f ? f(ctx) : DefaultPasswordClient(ctx);
  Result<svcaccountmgmt::PasswordOutputSpec> out = Fail("");
  if (client) {
    svcaccountmgmt::PasswordChangeSpec spec;
    spec.AccountName = acct->UserName;
    spec.OldPassword = acct->Password;
    // The caller's context: its cancellation and deadline end the call.
    out = (*client)->ChangeWithContext(ctx, spec);
  } else
    out = Fail(client.error());
  if (!out) {
    log.Errorf("Failed to change the password of service account user '{}', err: {}", acct->UserName,
               out.error().Text());
    return Fail(out.error());
  }
  if (auto st = UpdatePassword(ctx, out->NewPassword); !st) {
    log.Errorf("Failed to save the new password of '{}' to file, err: {}", acct->UserName, st.error().Text());
    return st;
  }
  return Ok();
}

void SetPasswordClientFactory(PasswordClientFactory f) {
  std::lock_guard l(gFactoryMu);
  gFactory = std::move(f);
}

Result<svcaccountmgmt::PasswordClientPtr> DefaultPasswordClient(const Context& ctx) {
  auto url = quarnurl::Local(ctx, "/api");
  if (!url) return Fail(url.error());
  auto http = http::NewClient(ctx);
  auto c = quarn::protocol::client::NewConnector(url->String(), {quarn::protocol::client::WithHttpClient(http)});
  return svcaccountmgmt::NewPasswordClient(c);
}

void ResetForTest() {
  {
    std::lock_guard l(gAccountMu);
    gAccount.reset();
  }
  std::lock_guard l(gSupportMu);
  gSupported.reset();
}

}  // namespace zelc::util::svcaccount
