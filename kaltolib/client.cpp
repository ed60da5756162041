#include "kaltolib/client.h"

namespace kalto {

zelc::Status Client::Logout(const zelc::Context& ctx) {
  zelc::Status st = SessionManager.Logout(ctx);
  if (Client_->SoapClient) Client_->SoapClient->CloseIdleConnections();
  return st;
}

zelc::Result<std::shared_ptr<Client>> NewClient(const zelc::Context& ctx, const soap::ClientPtr& sc) {
  auto api = zyvo25::NewClient(ctx, sc);
  if (!api) return zelc::Fail(api.error());
  return std::make_shared<Client>(*api);
}

}  // namespace kalto
