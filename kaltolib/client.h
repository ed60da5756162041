// The root client: the API client and its session manager.
//
//   auto soapClient = kalto::soap::NewClient(url, false);
//   auto c = kalto::NewClient(ctx, soapClient);
//   c->Login(ctx, kalto::session::UserInfo{"admin@tarvik.local", "secret"});
//   mo::Folder root;
//   c->RetrieveOne(ctx, c->Client->ServiceContent.RootFolder, {"name"}, &root);
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kaltolib/property/property.h"
#include "kaltolib/session/session.h"
#include "kaltolib/zyvo25/client.h"

namespace kalto {

class Client {
 public:
  explicit Client(zyvo25::ClientPtr c) : Client_(c), SessionManager(std::move(c)) {}

  zyvo25::ClientPtr Client_;
  session::Manager SessionManager;

  const zyvo25::ClientPtr& API() const { return Client_; }
  zelc::Status Login(const zelc::Context& ctx, const std::optional<session::UserInfo>& u) {
    return SessionManager.Login(ctx, u);
  }
  // Logs out, then closes the idle connections whatever the logout gave.
  zelc::Status Logout(const zelc::Context& ctx);
  template <class T>
  zelc::Status RetrieveOne(const zelc::Context& ctx, const types::ManagedObjectReference& obj,
                           const std::vector<std::string>& paths, T* dst) {
    return property::DefaultCollector(Client_)->RetrieveOne(ctx, obj, paths, dst);
  }
  // Whether the server is the managed server rather than a hypervisor host.
  bool IsKR() const { return Client_->ServiceContent.About.ApiType == "KorvaneHub"; }
};

zelc::Result<std::shared_ptr<Client>> NewClient(const zelc::Context& ctx, const soap::ClientPtr& sc);

}  // namespace kalto
