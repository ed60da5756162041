#include "kaltolib/zyvo25/client.h"

#include "kaltolib/zyvo25/methods/methods.h"

namespace kalto::zyvo25 {

zelc::Result<ClientPtr> NewClient(const zelc::Context& ctx, std::shared_ptr<soap::RoundTripper> rt) {
  auto c = std::make_shared<Client>();
  c->RoundTripper = rt;
  if (auto sc = std::dynamic_pointer_cast<soap::Client>(rt)) {
    c->SoapClient = sc;
    if (sc->Namespace.empty()) {
      sc->Namespace = "urn:" + std::string(kNamespace);
    } else if (sc->Namespace.find(':') == std::string::npos) {
      sc->Namespace = "urn:" + sc->Namespace;
    }
    if (sc->Version.empty()) sc->Version = kVersion;
  }
  auto content = methods::GetServiceContent(ctx, *rt);
  if (!content) return zelc::Fail(content.error());
  c->ServiceContent = std::move(*content);
  return c;
}

}  // namespace kalto::zyvo25
