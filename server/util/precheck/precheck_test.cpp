/*
 * Pins the exact text, order and level of the summary lines through a log capture, for two empty
 * lists, for failures alone and for both kinds together.
 */
#include "server/util/precheck/precheck.h"

#include <gtest/gtest.h>

#include "tests/fakes/fakes.h"

namespace zelc::util::precheck {
namespace {

TEST(PrecheckSummary, Lines) {
  fakes::LogCapture log;
  LogSummary(Context::Background(), {}, {});
  EXPECT_TRUE(log.Messages().empty());

  LogSummary(Context::Background(), {{"root-password", "expired"}}, {});
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"=============== Precheck Summary ===============",
                                                      "Failed prechecks (1):", "  - root-password: expired",
                                                      std::string(48, '=')}));
  // The title line is 15 + 1 + 16 + 1 + 15 = 48 characters, as wide as the closing rule.
  EXPECT_EQ(log.Messages()[0].size(), 48u);

  // Without this the four lines of the previous call would come first in the next comparison.
  log.Clear();
  LogSummary(Context::Background(), {{"a", "x"}}, {{"b", "y"}, {"c", "z"}});
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"=============== Precheck Summary ===============",
                                                      "Failed prechecks (1):", "  - a: x",
                                                      "Prechecks with warnings (2):", "  - b: y", "  - c: z",
                                                      std::string(48, '=')}));
  for (const auto& l : log.Lines()) EXPECT_EQ(l.level, pkg::logger::Level::Info);
}

}  // namespace
}  // namespace zelc::util::precheck
