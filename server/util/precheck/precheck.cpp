/*
 * Writes the failed prechecks and the warnings as one block of info lines between two rules,
 * leaving out a section whose list is empty.
 */
#include "server/util/precheck/precheck.h"

#include "server/logger/logger.h"

namespace zelc::util::precheck {

void LogSummary(const Context& ctx, const std::vector<SummaryItem>& failed, const std::vector<SummaryItem>& warnings) {
  if (failed.empty() && warnings.empty()) return;
  auto log = logger::WithCtxOpID(ctx);
  log.Info("=============== Precheck Summary ===============");
  if (!failed.empty()) {
    log.Infof("Failed prechecks ({}):", failed.size());
    for (const auto& i : failed) log.Infof("  - {}: {}", i.ID, i.Reason);
  }
  if (!warnings.empty()) {
    log.Infof("Prechecks with warnings ({}):", warnings.size());
    for (const auto& i : warnings) log.Infof("  - {}: {}", i.ID, i.Reason);
  }
  // The opening banner is 48 characters wide too, so both rules line up.
  log.Info(std::string(48, '='));
}

}  // namespace zelc::util::precheck
