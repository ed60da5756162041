// The service's own account at the managed server's single-sign-on service
// (appliances of version 9.0.0 and later): "zelc-<machine ID>", its
// principal name "zelc-<machine ID>@<domain>", and its password, kept in
// the password file as URL-safe Base64. An expired password is changed
// through the server's password interface and the new one stored.
//
//   if (auto s = svcaccount::Supported(ctx); s && *s) {
//     auto acct = svcaccount::Get(ctx);   // acct->UPN, acct->Password
//   }
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "server/quarn/sdk/korvane/svcaccountmgmt/password.h"

namespace zelc::util::svcaccount {

inline constexpr std::string_view kPasswordFile = "/var/cache/svcaccounts/zelc/.zelc";
// The most the password file may hold.
inline constexpr size_t kMaxPasswordFile = 64 * 1024;

struct ServiceAccount {
  std::string UserName;
  std::string UPN;
  std::string Password;
};

// Whether service accounts exist here; a failed test is not remembered.
Result<bool> Supported(const Context& ctx);
Status Reload(const Context& ctx);
// The current record, loaded on first use.
Result<ServiceAccount> Get(const Context& ctx);
// Sets the password in the record and in the file (replaced atomically).
Status UpdatePassword(const Context& ctx, const std::string& password);
// Changes the password at the server and stores the new one.
Status ChangePassword(const Context& ctx);

using PasswordClientFactory = std::function<Result<svcaccountmgmt::PasswordClientPtr>(const Context&)>;
// Replaces the factory of the password client (empty: the default, the
// local server's "/api" endpoint).
void SetPasswordClientFactory(PasswordClientFactory f);
// The default factory.
Result<svcaccountmgmt::PasswordClientPtr> DefaultPasswordClient(const Context& ctx);

// For tests: forget the record and the support flag.
void ResetForTest();

}  // namespace zelc::util::svcaccount
