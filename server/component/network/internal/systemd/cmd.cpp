#include <charconv>

#include "server/component/network/internal/systemd/systemd.h"
#include "server/logger/logger.h"
#include "server/util/exec/exec.h"

namespace zelc::component::network::internal::systemd {

namespace exec = util::exec;
using pkg::logger::Level;

namespace {

exec::RunResult Run(const Context& ctx, std::string_view program, std::vector<exec::Arg> args) {
  return exec::RunOptions(ctx, {}, exec::Program(program), std::move(args));
}

Result<std::string> Output(exec::RunResult r) {
  if (!r.ok()) return Fail(r.status.error());
  return std::move(r.output);
}

}  // namespace

void NetworkctlReload(const Context& ctx, const std::vector<Interface>& list) {
  auto log = logger::WithCtxOpID(ctx);
  auto r = Run(ctx, kNetworkctl, {"reload"});
  if (!r.ok()) {
    logger::LogOutputAndError(log, Level::Warning, r.output, &r.status.error(),
                              "networkctl failed (might not support reload)");
    return;
  }
  std::vector<exec::Arg> args{"reconfigure"};
  for (size_t i = 1; i < list.size(); ++i) args.emplace_back(list[i].Name);
  r = Run(ctx, kNetworkctl, std::move(args));
  if (!r.ok()) {
    logger::LogOutputAndError(log, Level::Warning, r.output, &r.status.error(),
                              "networkctl failed (might not support reconfigure)");
  }
}

Result<std::string> networkctlStatus(const Context& ctx, std::string_view name) {
  auto r = Run(ctx, kNetworkctl, {"-n", "0", "-l", "status", name});
  if (r.ok()) return std::move(r.output);
  return Output(Run(ctx, kNetworkctl, {"status", name}));
}

std::pair<int, std::optional<Error>> Version(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  auto r = Run(ctx, kSystemctl, {"--version"});
  if (!r.ok()) {
    logger::LogOutputAndError(log, Level::Warning, r.output, &r.status.error(), "systemd: failed to retrieve version");
    return {0, r.status.error()};
  }
  // The first "systemd " followed by digits.
  std::string digits;
  for (size_t at = r.output.find("systemd "); at != std::string::npos; at = r.output.find("systemd ", at + 1)) {
    size_t d = at + 8;
    while (d < r.output.size() && r.output[d] >= '0' && r.output[d] <= '9') ++d;
    if (d > at + 8) {
      digits = r.output.substr(at + 8, d - at - 8);
      break;
    }
  }
  if (digits.empty()) {
    logger::LogOutputAndError(log, Level::Warning, r.output, nullptr, "systemd: unexpected version format");
    return {0, std::nullopt};
  }
  int v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || p != digits.data() + digits.size()) {
    Error err("strconv.Atoi: parsing \"" + digits + "\": value out of range");
    logger::LogOutputAndError(log, Level::Warning, r.output, &err, "systemd: failed to parse version");
    return {0, err};
  }
  return {v, std::nullopt};
}

Status RestartSystemdService(const Context& ctx, std::string_view unit) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Restart {} service", logger::Truncated(unit));
  (void)Run(ctx, kSystemctl, {"reset-failed", unit});
  auto r = Run(ctx, kSystemctl, {"restart", unit});
  if (!r.ok()) return Fail(r.status.error());
  log.Infof("Service {} restarted", logger::Truncated(unit));
  return {};
}

Result<std::string> hostnamectlStatus(const Context& ctx) { return Output(Run(ctx, kHostnamectl, {"status"})); }

Status hostnamectlSetHostName(const Context& ctx, std::string_view name) {
  auto r = Run(ctx, kHostnamectl, {"set-hostname", name});
  if (!r.ok()) return Fail(r.status.error());
  return {};
}

}  // namespace zelc::component::network::internal::systemd
