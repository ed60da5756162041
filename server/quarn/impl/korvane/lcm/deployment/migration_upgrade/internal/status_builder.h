// The status info builder: the orchestrator's view of the upgrade (one
// progress status per state) turned into the client's view: the subtasks
// "precheck", "preparation", "switchover", "post_upgrade_tasks" (and
// "cancel" once a cancel began), an overall status, progress and error, and
// every stored message rendered in the caller's language.
//
//   api::StatusInfo s = internal::NewStatusInfoBuilder(ec).WithStatus(orchestrator->Status(ctx)).Build();
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quarnrt/core/execution_context.h"
#include "server/quarn/korvane/lcm/deployment/migration_upgrade.h"
#include "server/upgrade/zor/config/status.h"

namespace zelc::quarnimpl::korvane::lcm::deployment::migration_upgrade::internal {

namespace api = quarnapi::korvane::lcm::deployment::migration_upgrade;
namespace common = quarnapi::korvane::lcm::deployment::common;

struct taskInfo {
  std::string name;
  quarn::standard::LocalizableMessage description;
  std::int64_t phase = 0;
  std::int64_t order = 0;
  api::StatusTask status;
};

class statusBuilder {
 public:
  explicit statusBuilder(quarn::core::ExecutionContextPtr ec);
  // An empty status changes nothing.
  statusBuilder& WithStatus(const std::optional<upgrade::zor::config::Status>& status);
  // Works on a copy: the builder may be built again.
  api::StatusInfo Build() const;

 private:
  void withEmptyTaskStructure();
  void withCombinedStatus(const std::optional<upgrade::progress::CombinedStatus>& c);
  void withNotifications(const std::optional<upgrade::datamodels::Notifications>& n);
  void updateWithCombinedStatus();
  void updateInternalTasks();
  void updateUpgradeError();
  void updateCanceledStatus();

  quarn::core::ExecutionContextPtr ectx_;
  api::StatusInfo result_;
  std::optional<upgrade::progress::CombinedStatus> combinedStatus_;
  std::vector<taskInfo> allTasks_;
  bool includeCancelTask_ = false;
};

statusBuilder NewStatusInfoBuilder(quarn::core::ExecutionContextPtr ec);

// The caller's locale: "accept-language" sanitised, "en" without one.
std::string getLocale(quarn::core::ExecutionContext& ec);
// Exactly "en" in lower case.
bool isEnglishLocale(quarn::core::ExecutionContext& ec);
// The five subtasks with their descriptions in the caller's locale, from a
// cache keyed by the bundle locale the messages render in.
std::vector<taskInfo> getAllTasks(quarn::core::ExecutionContext& ec);
// For tests: the number of cache entries.
std::size_t taskCacheSize();

}  // namespace zelc::quarnimpl::korvane::lcm::deployment::migration_upgrade::internal
