// The served certificate change notification: the web hook through which
// certificate management tells the service that certificates changed. One
// table of the generic skeleton.
//
//   auto api = NewCertificateApiInterface(std::make_shared<MyHook>());
//
// REST, below the router's prefix:
//   "/korvane/lcm/notifications/ndc/certificate"  POST 200
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "quarnrt/core/execution_context.h"
#include "server/quarn/korvane/lcm/deployment/common.h"
#include "server/quarn/skeleton/skeleton.h"

namespace zelc::quarnapi::korvane::lcm::certificate {

using quarn::bindings::BindingTypePtr;
using quarn::core::ExecutionContext;
namespace common = deployment::common;

inline constexpr std::string_view kCertificateInterface = "com.tarvik.korvane.lcm.notifications.ndc.certificate";
inline constexpr std::string_view kWebHookError = "com.tarvik.korvane.lcm.notifications.ndc.certificate.web_hook_error";

// Any text: only logged.
struct CertificateChangeTypeEnum : common::TextEnum {
  using TextEnum::TextEnum;
};

// "...certificate.TLS_cert_change"
struct CertificateTLSCertChange : common::Record<CertificateTLSCertChange> {
  std::string Subscription;
  std::optional<std::vector<std::string>> CertChain;
  CertificateChangeTypeEnum CertificateStore;
  static BindingTypePtr Type__();
};

// The interface's own declared error; never returned by the service.
struct CertificateWebHookError : common::Record<CertificateWebHookError> {
  std::string ErrorType;
  static BindingTypePtr Type__();
};

BindingTypePtr CertificateTLSCertChangeBindingType();
BindingTypePtr CertificateWebHookErrorBindingType();

class CertificateProvider {
 public:
  virtual ~CertificateProvider() = default;
  virtual Status Notify(const CertificateTLSCertChange& notification, ExecutionContext& ec) = 0;
};

skeleton::ApiInterfacePtr NewCertificateApiInterface(std::shared_ptr<CertificateProvider> provider);

}  // namespace zelc::quarnapi::korvane::lcm::certificate
