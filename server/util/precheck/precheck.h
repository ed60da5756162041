// The precheck summary that the precheck runners write into the log.
//
//   precheck::LogSummary(ctx, {{"root-password", "expires in 2 days"}}, {});
#pragma once

#include <string>
#include <vector>

#include "base/context.h"

namespace zelc::util::precheck {

struct SummaryItem {
  std::string ID;
  std::string Reason;
};

// Nothing when both lists are empty.
void LogSummary(const Context& ctx, const std::vector<SummaryItem>& failed, const std::vector<SummaryItem>& warnings);

}  // namespace zelc::util::precheck
