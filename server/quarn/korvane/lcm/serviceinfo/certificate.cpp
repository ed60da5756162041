#include "server/quarn/korvane/lcm/serviceinfo/certificate.h"

#include "quarnrt/bindings/record.h"

namespace zelc::quarnapi::korvane::lcm::certificate {

using namespace quarn::bindings;
namespace sk = skeleton;

namespace {
const std::string kName(kCertificateInterface);
}  // namespace

BindingTypePtr CertificateTLSCertChangeBindingType() {
  using R = CertificateTLSCertChange;
  return RecordBuilder<R>(kName + ".TLS_cert_change")
      .Field("subscription", QUARN_MEMBER(R, Subscription),
             NewIdType({"com.tarvik.korvane.certificate_management.korvane.subscriptions"}))
      .Field("cert_chain", QUARN_MEMBER(R, CertChain), NewOptionalType(NewListType(NewStringType())))
      .Field("certificate_store", QUARN_MEMBER(R, CertificateStore),
             NewEnumType<CertificateChangeTypeEnum>(kName + ".change_type"))
      .Struct();
}

BindingTypePtr CertificateWebHookErrorBindingType() {
  using R = CertificateWebHookError;
  return RecordBuilder<R>(std::string(kWebHookError))
      .Field("error_type", QUARN_MEMBER(R, ErrorType), NewStringType())
      .Error();
}

BindingTypePtr CertificateTLSCertChange::Type__() {
  static const BindingTypePtr t = CertificateTLSCertChangeBindingType();
  return t;
}
BindingTypePtr CertificateWebHookError::Type__() {
  static const BindingTypePtr t = CertificateWebHookErrorBindingType();
  return t;
}

sk::ApiInterfacePtr NewCertificateApiInterface(std::shared_ptr<CertificateProvider> provider) {
  using P = CertificateProvider;
  sk::Table<P> t{"Certificate", std::string(kCertificateInterface), {}};
  // unauthenticated is declared too: a caller whose authentication fails
  // is told so (401), not that the request is unsupported.
  t.operations = {{.wire = "notify",
                   .invokeName = "notify",
                   .inputs = {{"notification", "Notification", NewReferenceType(&CertificateTLSCertChangeBindingType),
                               sk::Placement::kBody}},
                   .output = NewVoidType(),
                   .errors = {{"web_hook_error", "WebHookError", 500, &CertificateWebHookError::Type__,
                               std::string(kWebHookError)},
                              sk::Unauthorized(), sk::ErrorKind(), sk::Unauthenticated()},
                   .httpMethod = "POST",
                   .urlTemplate = "/korvane/lcm/notifications/ndc/certificate",
                   .call = sk::Call(&P::Notify)}};
  return sk::NewApiInterface(std::move(t), std::move(provider));
}

}  // namespace zelc::quarnapi::korvane::lcm::certificate
