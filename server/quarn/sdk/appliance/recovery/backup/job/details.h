// Client of the appliance management's backup job details
// "com.tarvik.appliance.recovery.backup.job.details": every backup job of
// the appliance with its state, timing and size.
//
//   auto c = backup::NewDetailsClient(connector);   // makes no call
//   auto jobs = c->List(std::nullopt);              // job id -> DetailsInfo
//   if (jobs && jobs->at("b-1").Status == quarn::pqy::task::kSucceeded) ...
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "quarnlib/pqy/task/info.h"
#include "quarnlib/quarn/std/std_types.h"
#include "quarnrt/bindings/native.h"
#include "quarnrt/bindings/type_converter.h"
#include "quarnrt/protocol/client/connector.h"

namespace zelc::backup {

inline constexpr std::string_view kDetailsInterface = "com.tarvik.appliance.recovery.backup.job.details";

// The kinds of job pass through as the service names them.
struct DetailsTypeEnum : quarn::bindings::Enum {
  using Enum::Enum;
};

struct DetailsBuildInfo : quarn::bindings::StructureOf<DetailsBuildInfo> {
  std::string VersionName;  // "version_name"
  std::string Version;      // "version"
  std::string BuildNumber;  // "build_number"
  static quarn::bindings::BindingTypePtr Type__();
};

// One job. Its status selects which of the timing fields it carries: a job
// that breaks that rule fails the whole list.
struct DetailsInfo : quarn::bindings::StructureOf<DetailsInfo> {
  quarn::bindings::Uri Location;                                   // "location"
  std::optional<std::int64_t> Duration;                            // "duration"
  std::optional<std::int64_t> Size;                                // "size"
  std::optional<quarn::pqy::task::Progress> Progress;              // "progress"
  std::string LocationUser;                                        // "location_user"
  DetailsTypeEnum Type_;                                           // "type"
  std::vector<quarn::standard::LocalizableMessage> Messages;      // "messages"
  std::optional<DetailsBuildInfo> Build;                           // "build"
  std::optional<bool> FastBackup;                                  // "fast_backup"
  quarn::standard::LocalizableMessage Description;                 // "description"
  std::string Service;                                             // "service"
  std::string Operation;                                           // "operation"
  std::optional<std::string> Parent;                               // "parent"
  std::optional<quarn::standard::DynamicID> Target;                // "target"
  quarn::pqy::task::StatusEnum Status;                             // "status"
  bool Cancelable = false;                                         // "cancelable"
  quarn::data::ErrorValuePtr Error_;                               // "error" (null: absent)
  std::optional<quarn::bindings::TimePoint> StartTime;            // "start_time"
  std::optional<quarn::bindings::TimePoint> EndTime;              // "end_time"
  std::optional<std::string> User;                                 // "user"
  static quarn::bindings::BindingTypePtr Type__();
};

struct DetailsFilterSpec : quarn::bindings::StructureOf<DetailsFilterSpec> {
  std::optional<std::set<std::string>> Jobs;  // "jobs"
  static quarn::bindings::BindingTypePtr Type__();
};

quarn::bindings::BindingTypePtr DetailsInfoBindingType();
quarn::bindings::BindingTypePtr DetailsBuildInfoBindingType();
quarn::bindings::BindingTypePtr DetailsFilterSpecBindingType();

using Jobs = std::map<std::string, DetailsInfo>;

class DetailsClient {
 public:
  virtual ~DetailsClient() = default;
  // Under a background context bounded by quarnsdk::kPlainCallTimeout.
  virtual Result<Jobs> List(const std::optional<DetailsFilterSpec>& filter) = 0;
  // Bounded and cancelled by the caller's context.
  virtual Result<Jobs> ListWithContext(const Context& ctx, const std::optional<DetailsFilterSpec>& filter) = 0;
};
using DetailsClientPtr = std::shared_ptr<DetailsClient>;

// Makes no call and cannot fail.
DetailsClientPtr NewDetailsClient(quarn::protocol::client::ConnectorPtr connector);

}  // namespace zelc::backup
