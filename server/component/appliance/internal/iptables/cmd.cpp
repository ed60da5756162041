#include "server/component/appliance/internal/iptables/cmd.h"

#include <cctype>
#include <map>
#include <utility>

namespace zelc::component::appliance::iptables {

namespace exec = util::exec;

namespace {

struct Programs {
  std::string rule, save, restore;
};

const std::map<std::string, Programs, std::less<>>& Table() {
  static const std::map<std::string, Programs, std::less<>> table{
      {"v4", {"/usr/sbin/iptables", "/usr/sbin/iptables-save", "/usr/sbin/iptables-restore"}},
      {"v6", {"/usr/sbin/ip6tables", "/usr/sbin/ip6tables-save", "/usr/sbin/ip6tables-restore"}},
  };
  return table;
}

// The program of a family, or an empty path whose start fails.
std::string ProgramOf(std::string_view family, std::string Programs::*which) {
  const auto& t = Table();
  auto it = t.find(family);
  if (it == t.end()) return {};
  return exec::Tool(it->second.*which);
}

}  // namespace

exec::RunResult Iptables(const Context& ctx, std::string_view family, std::string_view option, const Rule& rule,
                         std::function<void(exec::Command&)> setup, exec::CmdOptions opts) {
  if (option != "-C" && option != "-A" && option != "-D") {
    exec::RunResult r;
    r.status = Fail("iptables: unsupported command option \"" + std::string(option) + "\"");
    return r;
  }
  std::vector<exec::Arg> args;
  args.reserve(rule.size() + 3);
  args.emplace_back(option);
  for (const auto& w : rule) args.emplace_back(w);
  args.emplace_back("--wait");
  args.emplace_back("30");
  if (setup) opts.Setup = std::move(setup);
  return exec::RunOptions(ctx, std::move(opts), ProgramOf(family, &Programs::rule), std::move(args));
}

std::vector<std::string> SplitSaved(std::string_view output) {
  size_t b = 0, e = output.size();
  while (b < e && std::isspace(static_cast<unsigned char>(output[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(output[e - 1]))) --e;
  std::string text;
  text.reserve(e - b);
  for (size_t i = b; i < e; ++i) {
    if (output[i] == '\r' && i + 1 < e && output[i + 1] == '\n') continue;
    text.push_back(output[i]);
  }
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

SaveResult Save(const Context& ctx, std::string_view family) {
  auto r = exec::RunOptions(ctx, {}, ProgramOf(family, &Programs::save), {"-t", "filter"});
  SaveResult out{.lines = {}, .output = r.output, .status = r.status};
  if (r.ok()) out.lines = SplitSaved(r.output);
  return out;
}

exec::RunResult Restore(const Context& ctx, std::string_view family, const std::vector<std::string>& lines) {
  std::string input;
  for (const auto& l : lines) {
    input += l;
    input += '\n';
  }
  exec::CmdOptions opts;
  opts.Setup = [input = std::move(input)](exec::Command& c) { c.stdinText = input; };
  return exec::RunOptions(ctx, std::move(opts), ProgramOf(family, &Programs::restore), {"--wait", "30"});
}

}  // namespace zelc::component::appliance::iptables
