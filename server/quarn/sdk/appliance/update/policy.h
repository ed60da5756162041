// Client of the appliance management's update-policy interface
// "com.tarvik.appliance.update.policy": read the policy, and set it.
//
//   auto c = update::NewPolicyClient(connector);      // makes no call
//   auto p = c->GetWithContext(ctx);                  // p->CustomURL, p->DefaultURL
//   update::PolicyConfig cfg;
//   cfg.CustomURL = "https://host/repo";
//   auto st = c->SetWithContext(ctx, cfg);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "quarnrt/bindings/native.h"
#include "quarnrt/bindings/type_converter.h"
#include "quarnrt/protocol/client/connector.h"

namespace zelc::update {

inline constexpr std::string_view kPolicyInterface = "com.tarvik.appliance.update.policy";

// Days are passed through as the appliance names them.
struct PolicyDayOfWeekEnum : quarn::bindings::Enum {
  using Enum::Enum;
};

struct PolicyTime : quarn::bindings::StructureOf<PolicyTime> {
  PolicyDayOfWeekEnum Day;  // "day"
  int64_t Hour = 0;         // "hour"
  int64_t Minute = 0;       // "minute"
  static quarn::bindings::BindingTypePtr Type__();
};

// The policy as read.
struct PolicyInfo : quarn::bindings::StructureOf<PolicyInfo> {
  std::optional<std::string> CustomURL;  // "custom_URL"
  std::string DefaultURL;                // "default_URL"
  std::optional<std::string> Username;   // "username"
  std::vector<PolicyTime> CheckSchedule;  // "check_schedule"
  bool AutoStage = false;                 // "auto_stage"
  bool AutoUpdate = false;                // "auto_update"
  bool ManualControl = false;             // "manual_control"
  bool CertificateCheck = false;          // "certificate_check"
  static quarn::bindings::BindingTypePtr Type__();
};

// The policy as set; absent optional fields are sent unset.
struct PolicyConfig : quarn::bindings::StructureOf<PolicyConfig> {
  std::optional<std::string> CustomURL;  // "custom_URL"
  std::optional<std::string> Username;   // "username"
  std::optional<std::string> Password;   // "password", a secret
  std::vector<PolicyTime> CheckSchedule;  // "check_schedule"
  bool AutoStage = false;                 // "auto_stage"
  std::optional<bool> CertificateCheck;   // "certificate_check"
  static quarn::bindings::BindingTypePtr Type__();
};

class PolicyClient {
 public:
  virtual ~PolicyClient() = default;
  virtual Result<PolicyInfo> Get() = 0;
  virtual Result<PolicyInfo> GetWithContext(const Context& ctx) = 0;
  virtual zelc::Status Set(const PolicyConfig& policy) = 0;
  virtual zelc::Status SetWithContext(const Context& ctx, const PolicyConfig& policy) = 0;
};
using PolicyClientPtr = std::shared_ptr<PolicyClient>;

// Makes no call and cannot fail.
PolicyClientPtr NewPolicyClient(quarn::protocol::client::ConnectorPtr connector);

}  // namespace zelc::update
