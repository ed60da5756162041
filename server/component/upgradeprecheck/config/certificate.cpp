#include "server/component/upgradeprecheck/config/validators.h"
#include "server/logger/logger.h"
#include "server/util/certificates/certificates.h"
#include "server/util/message/message.h"

namespace zelc::component::upgradeprecheck::config {

namespace {

constexpr util::message::Definition kUnparsable{
    "korvane.deployment.migration_upgrade.certificate_validations.failed_to_parse.error",
    "korvane.deployment.migration_upgrade.certificate_validations.failed_to_parse.resolution"};

// The text as shown to the user: without any private-key block (a key
// pasted by mistake must not reach the task result or the log), bounded.
std::string Quoted(std::string_view text) {
  std::string out;
  constexpr std::string_view kBegin = "-----BEGIN ", kEnd = "-----END ";
  size_t pos = 0;
  while (pos < text.size()) {
    size_t b = text.find(kBegin, pos);
    if (b == std::string_view::npos) break;
    size_t lineEnd = text.find('\n', b);
    std::string_view header = text.substr(b, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - b);
    if (header.find("PRIVATE KEY") == std::string_view::npos) {
      out.append(text.substr(pos, b + kBegin.size() - pos));
      pos = b + kBegin.size();
      continue;
    }
    out.append(text.substr(pos, b - pos));
    // Up to the end of the footer line; an unterminated block runs to the end.
    size_t e = text.find(kEnd, b);
    while (e != std::string_view::npos) {
      size_t fe = text.find('\n', e);
      std::string_view footer = text.substr(e, fe == std::string_view::npos ? std::string_view::npos : fe - e);
      if (footer.find("PRIVATE KEY") != std::string_view::npos) {
        pos = fe == std::string_view::npos ? text.size() : fe + 1;
        break;
      }
      e = text.find(kEnd, e + kEnd.size());
    }
    if (e == std::string_view::npos) pos = text.size();
  }
  if (pos < text.size()) out.append(text.substr(pos));
  if (out.size() > CertificateValidator::kMaxQuoted) {
    out.resize(CertificateValidator::kMaxQuoted);
    out += "...";
  }
  return out;
}

bool ToCheck(bool sslVerify, const std::string& cert) { return sslVerify && !cert.empty(); }

}  // namespace

Result<bool> CertificateValidator::IsApplicable(const Context& ctx, const Params& params) {
  logger::WithCtxOpID(ctx).Debug("Validating if certificate check is needed.");
  return !IsTargetDeployed(params);
}

Wrapper CertificateValidator::validateCertificate(const Context& ctx, const std::string& text) const {
  Wrapper w = util::notifications::NewWrapper();
  auto cert = util::certificates::Parse(text);
  if (!cert) {
    logger::WithCtxOpID(ctx).Errorf("Failed to parse certificate: {}", logger::TruncatedError(cert.error().Text()));
    w.WithError(kUnparsable.MsgArgs(Quoted(text)).Notification());
  }
  return w;
}

Outcome CertificateValidator::Validate(const Context& ctx, const Params& params) {
  return Guarded(ctx, TypeName(), [&]() -> Outcome {
    auto log = logger::WithCtxOpID(ctx);
    Wrapper w = util::notifications::NewWrapper();
    if (const auto& c = params.Location.Connection; !c) {
      log.Info("No need to validate the target container certificate as the KR is self-managed");
    } else if (ToCheck(c->SSLVerify, c->Certificate)) {
      log.Info("Validating format for provided target container certificate");
      w.Append(validateCertificate(ctx, c->Certificate));
    } else {
      log.Info(
          "No need to validate the target container certificate as either sslVerify is set to false or certificate "
          "is not provided");
    }
    if (const auto& o = params.Deployment.Ova; ToCheck(o.SSLVerify, o.Certificate)) {
      log.Info("Validating format for provided OVA certificate");
      w.Append(validateCertificate(ctx, o.Certificate));
    } else {
      log.Info(
          "No need to validate the OVA location certificate as either sslVerify is set to false or certificate is not "
          "provided");
    }
    if (const auto& r = params.ScriptsLocation.RepositorySettings; ToCheck(r.SSLVerify, r.Certificate)) {
      log.Info("Validating format for provided Repository certificate");
      w.Append(validateCertificate(ctx, r.Certificate));
    } else {
      log.Info(
          "No need to validate the Repository location certificate as either sslVerify is set to false or "
          "certificate is not provided");
    }
    if (const auto& ha = params.KrhaConfiguration) {
      if (const auto& n = ha->WitnessNodeContainerConnection; ToCheck(n.SSLVerify, n.Certificate)) {
        log.Info("Validating format for provided KRHA witness node certificate");
        w.Append(validateCertificate(ctx, n.Certificate));
      }
      if (const auto& n = ha->PassiveNodeContainerConnection; ToCheck(n.SSLVerify, n.Certificate)) {
        log.Info("Validating format for provided KRHA passive node certificate");
        w.Append(validateCertificate(ctx, n.Certificate));
      }
    }
    return {std::move(w), std::nullopt};
  });
}

}  // namespace zelc::component::upgradeprecheck::config
