#include <fmt/format.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include "server/component/kr/validation.h"
#include "server/component/vm/vm.h"
#include "server/logger/logger.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/appliance/pnid.h"
#include "server/util/exec/exec.h"
#include "server/util/message/message.h"
#include "server/util/retry/retry.h"

namespace zelc::component::kr {

namespace {

using util::message::Definition;

constexpr Definition kCertNotFound{"korvane.deployment.migration_upgrade.certificate_not_found",
                                   "com.tarvik.korvane.zelc.general_resolution"};
constexpr Definition kCertInvalid{"korvane.deployment.migration_upgrade.certificate_invalid",
                                  "korvane.deployment.migration_upgrade.certificate_invalid.resolution"};
constexpr Definition kCertExpiry{"korvane.deployment.migration_upgrade.certificate_expiry",
                                 "korvane.deployment.migration_upgrade.certificate_expiry.resolution"};
constexpr Definition kCertName{"korvane.deployment.migration_upgrade.certificate_sans_invalid",
                               "korvane.deployment.migration_upgrade.certificate_sans_invalid.resolution"};

constexpr int kGuestAttempts = 5;

std::vector<util::exec::Arg> lumboArgs() {
  return {"entry", "getcert", "--store", std::string(kMachineStore), "--alias", std::string(kMachineAlias)};
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string commonName(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  int i = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
  if (i < 0) return "";
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// Host-name verification against the alternative names only (an IP address
// against the IP entries), as current TLS clients do.
bool validFor(X509* cert, const std::string& name) {
  if (name.empty()) return false;
  if (X509_check_ip_asc(cert, name.c_str(), 0) == 1) return true;
  return X509_check_host(cert, name.data(), name.size(), X509_CHECK_FLAG_NEVER_CHECK_SUBJECT, nullptr) == 1;
}

}  // namespace

Result<util::certificates::Certificate> GetPublicCertificate(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Reading Korvane public certificate");
  auto r = util::exec::RunOptions(ctx, {}, util::exec::Program(kLumboCLI), lumboArgs());
  if (!r.ok()) {
    Error err = r.status.error();
    logger::LogOutputAndError(log, pkg::logger::Level::Error, r.output, &err, "Failed to read Korvane public cert");
    return Fail(err);
  }
  auto cert = util::certificates::Parse(r.output);
  if (!cert) {
    log.Errorf("Failed to parse Korvane public cert: {}", logger::TruncatedError(cert.error().Text()));
    return Fail(cert.error());
  }
  return cert;
}

Result<std::string> GetPublicCertificateViaGuestOps(const Context& ctx, const vm::config::Connection& conn,
                                                    const vm::config::Reference& ref) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Downloading Korvane public certificate");
  auto interval = serviceconfig::GetTimeout(ctx, "download-certificates", std::chrono::seconds(2));
  std::string out;
  const auto args = lumboArgs();
  Status st = util::retry::Do(ctx, interval, kGuestAttempts, [&]() -> Status {
    auto r = vm::StartProgram(ctx, std::string(kLumboCLI), args, conn, ref);
    if (!r) {
      log.Errorf("Failed to read public cert from VM: {}", logger::TruncatedError(r.error().Text()));
      return Fail(r.error());
    }
    out = std::move(r->first);
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

util::notifications::Wrapper ValidatePublicCertificate(const Context& ctx) {
  auto w = util::notifications::NewWrapper();
  auto cert = GetPublicCertificate(ctx);
  if (!cert) {
    w.WithError(kCertNotFound.create().Notification());
    return w;
  }
  X509* x = cert->get();
  std::time_t now = std::time(nullptr);
  if (X509_cmp_time(X509_get0_notBefore(x), &now) > 0 || X509_cmp_time(X509_get0_notAfter(x), &now) < 0) {
    w.WithError(kCertInvalid.create().Notification());
  } else {
    const int days = serviceconfig::Get().Upgrade.CertificateMinExpiryDays;
    std::time_t until = now + static_cast<std::time_t>(std::max(days, 0)) * 24 * 3600;
    if (X509_cmp_time(X509_get0_notAfter(x), &until) < 0)
      w.WithWarning(kCertExpiry.MsgArgs(std::to_string(days)).Notification());
  }
  const std::string name = lower(util::appliance::PNID());
  if (name != lower(commonName(x)) && !validFor(x, name)) w.WithWarning(kCertName.create().Notification());
  util::notifications::Log(ctx, "ValidatePublicCertificate", &w);
  return w;
}

}  // namespace zelc::component::kr
