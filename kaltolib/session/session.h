// The session manager: log in by user name and password or by token, log out.
//
//   session::Manager m(apiClient);
//   if (auto st = m.Login(ctx, session::UserInfo{"admin@tarvik.local", "secret"}); !st) ...
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "kaltolib/zyvo25/client.h"

namespace kalto::session {

struct UserInfo {
  std::string Username;
  std::optional<std::string> Password;
};

// The login locale: $KALTOLIB_LOCALE, "en_US" when unset or empty, none
// when it is "_"; read once.
const std::optional<std::string>& LoginLocale();

class Manager {
 public:
  explicit Manager(zyvo25::ClientPtr c) : client_(std::move(c)) {}

  zelc::Status Login(const zelc::Context& ctx, const std::optional<UserInfo>& u);
  // The token travels in the header's Security (soap::WithHeader).
  zelc::Status LoginByToken(const zelc::Context& ctx);
  zelc::Status Logout(const zelc::Context& ctx);
  types::ManagedObjectReference Reference() const;
  std::optional<types::UserSession> UserSession() const;

 private:
  zyvo25::ClientPtr client_;
  mutable std::mutex mu_;
  std::optional<types::UserSession> userSession_;
};

}  // namespace kalto::session
