// Client of the managed server's service-account password interface
// "com.tarvik.korvane.svcaccountmgmt.password". Only "change" is used: it
// takes the account name and its current password and answers the new one.
//
//   auto c = svcaccountmgmt::NewPasswordClient(connector);
//   auto out = c->ChangeWithContext(ctx, {.AccountName = "zelc-1", .OldPassword = old});
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "quarnrt/protocol/client/connector.h"

namespace zelc::svcaccountmgmt {

inline constexpr std::string_view kPasswordInterface = "com.tarvik.korvane.svcaccountmgmt.password";

struct PasswordChangeSpec {
  std::string AccountName;  // "account_name"
  std::string OldPassword;  // "old_password", a secret
};
struct PasswordOutputSpec {
  std::string NewPassword;  // "new_password", a secret
};

class PasswordClient {
 public:
  virtual ~PasswordClient() = default;
  virtual Result<PasswordOutputSpec> Change(const PasswordChangeSpec& spec) = 0;
  virtual Result<PasswordOutputSpec> ChangeWithContext(const Context& ctx, const PasswordChangeSpec& spec) = 0;
};
using PasswordClientPtr = std::shared_ptr<PasswordClient>;

PasswordClientPtr NewPasswordClient(quarn::protocol::client::ConnectorPtr connector);

}  // namespace zelc::svcaccountmgmt
