// Client of the managed server's service-account password interface
// "com.tarvik.korvane.svcaccountmgmt.password": change (the account name and
// its current password for a new one), reset, status and expire. The
// service itself calls only change.
//
//   auto c = svcaccountmgmt::NewPasswordClient(connector);
//   svcaccountmgmt::PasswordChangeSpec spec;
//   spec.AccountName = "zelc-1";
//   spec.OldPassword = old;
//   auto out = c->ChangeWithContext(ctx, spec);   // out->NewPassword
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "quarnrt/bindings/native.h"
#include "quarnrt/bindings/type_converter.h"
#include "quarnrt/protocol/client/connector.h"

namespace zelc::svcaccountmgmt {

inline constexpr std::string_view kPasswordInterface = "com.tarvik.korvane.svcaccountmgmt.password";

// Each record converts itself with GetDataValue__ (a failure is logged).
struct PasswordChangeSpec : quarn::bindings::StructureOf<PasswordChangeSpec> {
  std::string AccountName;  // "account_name"
  std::string OldPassword;  // "old_password", a secret
  static quarn::bindings::BindingTypePtr Type__();
};
struct PasswordResetSpec : quarn::bindings::StructureOf<PasswordResetSpec> {
  std::string AccountName;  // "account_name"
  static quarn::bindings::BindingTypePtr Type__();
};
struct PasswordOutputSpec : quarn::bindings::StructureOf<PasswordOutputSpec> {
  std::string NewPassword;  // "new_password", a secret
  static quarn::bindings::BindingTypePtr Type__();
};
struct PasswordStatusSpec : quarn::bindings::StructureOf<PasswordStatusSpec> {
  std::string AccountName;  // "account_name"
  static quarn::bindings::BindingTypePtr Type__();
};
struct PasswordPasswordStatusEnum : quarn::bindings::Enum {
  using Enum::Enum;
};
inline const PasswordPasswordStatusEnum kPasswordStatusValid{"VALID"};
inline const PasswordPasswordStatusEnum kPasswordStatusInvalid{"INVALID"};
struct PasswordResultSpec : quarn::bindings::StructureOf<PasswordResultSpec> {
  PasswordPasswordStatusEnum Status;  // "status", the union's tag
  int64_t ValidUpto = 0;              // "valid_upto"
  static quarn::bindings::BindingTypePtr Type__();
};
struct PasswordExpireSpec : quarn::bindings::StructureOf<PasswordExpireSpec> {
  std::string AccountName;    // "account_name"
  std::string AdminPassword;  // "admin_password", a secret
  static quarn::bindings::BindingTypePtr Type__();
};

class PasswordClient {
 public:
  virtual ~PasswordClient() = default;
  virtual Result<PasswordOutputSpec> Change(const PasswordChangeSpec& spec) = 0;
  virtual Result<PasswordOutputSpec> ChangeWithContext(const Context& ctx, const PasswordChangeSpec& spec) = 0;
  virtual Result<PasswordOutputSpec> Reset(const PasswordResetSpec& spec) = 0;
  virtual Result<PasswordOutputSpec> ResetWithContext(const Context& ctx, const PasswordResetSpec& spec) = 0;
  virtual Result<PasswordResultSpec> Status(const PasswordStatusSpec& spec) = 0;
  virtual Result<PasswordResultSpec> StatusWithContext(const Context& ctx, const PasswordStatusSpec& spec) = 0;
  virtual zelc::Status Expire(const PasswordExpireSpec& spec) = 0;
  virtual zelc::Status ExpireWithContext(const Context& ctx, const PasswordExpireSpec& spec) = 0;
};
using PasswordClientPtr = std::shared_ptr<PasswordClient>;

// Makes no call and cannot fail.
PasswordClientPtr NewPasswordClient(quarn::protocol::client::ConnectorPtr connector);

}  // namespace zelc::svcaccountmgmt
