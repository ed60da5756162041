#include "kaltolib/session/session.h"

#include <cstdlib>

#include "kaltolib/zyvo25/methods/methods.h"

namespace kalto::session {

namespace {

zelc::Result<types::ManagedObjectReference> Ref(const zyvo25::Client& c) {
  if (!c.ServiceContent.SessionManager) return zelc::Fail("the server names no session manager");
  return *c.ServiceContent.SessionManager;
}

}  // namespace

const std::optional<std::string>& LoginLocale() {
  static const std::optional<std::string> loc = []() -> std::optional<std::string> {
    const char* v = std::getenv("KALTOLIB_LOCALE");
    if (v == nullptr || *v == '\0') return std::string("en_US");
    if (std::string_view(v) == "_") return std::nullopt;
    return std::string(v);
  }();
  return loc;
}

zelc::Status Manager::Login(const zelc::Context& ctx, const std::optional<UserInfo>& u) {
  auto ref = Ref(*client_);
  if (!ref) return zelc::Fail(ref.error());
  types::Login req;
  req.This = *ref;
  req.Locale = LoginLocale().value_or("");
  if (u) {
    req.UserName = u->Username;
    if (u->Password) req.Password = *u->Password;
  }
  auto res = methods::Login(ctx, *client_, std::move(req));
  if (!res) return zelc::Fail(res.error());
  std::lock_guard l(mu_);
  userSession_ = std::move(res->Returnval);
  return zelc::Ok();
}

zelc::Status Manager::LoginByToken(const zelc::Context& ctx) {
  auto ref = Ref(*client_);
  if (!ref) return zelc::Fail(ref.error());
  types::LoginByToken req;
  req.This = *ref;
  req.Locale = LoginLocale().value_or("");
  auto res = methods::LoginByToken(ctx, *client_, std::move(req));
  if (!res) return zelc::Fail(res.error());
  std::lock_guard l(mu_);
  userSession_ = std::move(res->Returnval);
  return zelc::Ok();
}

zelc::Status Manager::Logout(const zelc::Context& ctx) {
  auto ref = Ref(*client_);
  if (!ref) return zelc::Fail(ref.error());
  types::Logout req;
  req.This = *ref;
  auto res = methods::Logout(ctx, *client_, std::move(req));
  if (!res) return zelc::Fail(res.error());
  std::lock_guard l(mu_);
  userSession_.reset();
  return zelc::Ok();
}

types::ManagedObjectReference Manager::Reference() const {
  return client_->ServiceContent.SessionManager ? *client_->ServiceContent.SessionManager
                                                : types::ManagedObjectReference{};
}

std::optional<types::UserSession> Manager::UserSession() const {
  std::lock_guard l(mu_);
  return userSession_;
}

}  // namespace kalto::session
