// The packet-filter tools of both address families ("v4", "v6"): the one
// place that knows their paths. A family without programs fails every call
// with the command runner's start error.
//
//   auto r = iptables::Iptables(ctx, "v4", "-C", {"INPUT", "-p", "tcp", "-j", "ACCEPT"});
//   auto saved = iptables::Save(ctx, "v6");
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "server/util/exec/exec.h"

namespace zelc::component::appliance::iptables {

using Rule = std::vector<std::string>;

// Runs the rule tool: option ("-C", "-A" or "-D"), the rule's words, then
// "--wait 30" so that another holder of the table lock is waited for.
util::exec::RunResult Iptables(const Context& ctx, std::string_view family, std::string_view option,
                               const Rule& rule, std::function<void(util::exec::Command&)> setup = nullptr,
                               util::exec::CmdOptions opts = {});

struct SaveResult {
  std::vector<std::string> lines;  // the filter table, one entry a line
  std::string output;
  Status status;
};
// The filter table as the save tool prints it, trimmed and split at line
// feeds (an empty output gives one empty line).
SaveResult Save(const Context& ctx, std::string_view family);

// Feeds the lines, joined by line feeds with one final line feed, to the
// restore tool, which replaces every table they name.
util::exec::RunResult Restore(const Context& ctx, std::string_view family, const std::vector<std::string>& lines);

// The trimming and splitting of Save, exposed for tests.
std::vector<std::string> SplitSaved(std::string_view output);

}  // namespace zelc::component::appliance::iptables
