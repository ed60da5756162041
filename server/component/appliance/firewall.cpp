#include "server/component/appliance/firewall.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/gotext.h"
#include "server/component/appliance/internal/iptables/cmd.h"
#include "server/logger/logger.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/exec/exec.h"
#include "server/util/retry/retry.h"

namespace zelc::component::appliance {

namespace exec = util::exec;
using namespace std::chrono_literals;

namespace {

constexpr const char* kFirewallReload = "/usr/lib/plomvar/networking/bin/firewall-reload";
constexpr int kReloadAttempts = 3;

std::string ErrText(const exec::RunResult& r) { return r.ok() ? std::string("<nil>") : r.status.error().Text(); }

}  // namespace

Status AppendFirewallRulesIfMissing(const Context& ctx, const std::string& family,
                                    const std::vector<FirewallRule>& rules) {
  auto log = logger::WithCtxOpID(ctx);
  for (const auto& rule : rules) {
    log.Infof("Append firewall rule {} ({})", FormatList(rule), family);
    // A missing rule is the expected answer of the check.
    if (iptables::Iptables(ctx, family, "-C", rule, nullptr, {.WarnOnFailure = true}).ok()) {
      log.Info("Firewall rule already exists");
      continue;
    }
    auto r = iptables::Iptables(ctx, family, "-A", rule);
    if (!r.ok()) {
      logger::LogOutputAndError(log, pkg::logger::Level::Error, r.output, &r.status.error(),
                                "Failed to add firewall rule " + FormatList(rule));
      return r.status;
    }
    log.Info("Firewall rule appended");
  }
  return Ok();
}

Status DeleteFirewallRulesIfPresent(const Context& ctx, const std::string& family,
                                    const std::vector<FirewallRule>& rules) {
  auto log = logger::WithCtxOpID(ctx);
  for (const auto& rule : rules) {
    log.Infof("Delete firewall rule {} ({})", FormatList(rule), family);
    auto check = iptables::Iptables(ctx, family, "-C", rule, nullptr, {.WarnOnFailure = true});
    // Only an answer of the tool means absent: a tool that did not run
    // (no program for the family, a cancelled request) is an error.
    if (!check.ok() && !exec::GetExitStatus(check.status.error())) {
      log.Errorf("Failed to check firewall rule {}: out: {}, err: {}", FormatList(rule),
                 logger::TruncatedError(check.output),
                 ErrText(check));
      return check.status;
    }
    if (!check.ok()) {
      log.Infof("Firewall rule does not exist: out: {}, err: {}", logger::TruncatedError(check.output), ErrText(check));
      continue;
    }
    auto r = iptables::Iptables(ctx, family, "-D", rule);
    if (!r.ok()) {
      logger::LogOutputAndError(log, pkg::logger::Level::Error, r.output, &r.status.error(),
                                "Failed to delete firewall rule " + FormatList(rule));
      return r.status;
    }
    log.Info("Firewall rule deleted");
  }
  return Ok();
}

Result<std::vector<std::string>> GetFirewall(const Context& ctx, const std::string& family) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Retrieve firewall rules ({})", family);
  auto saved = iptables::Save(ctx, family);
  if (!saved.status) {
    log.Errorf("Failed to retrieve firewall rules: out: {}, err: {}", logger::TruncatedError(saved.output),
               saved.status.error().Text());
    return Fail(saved.status.error());
  }
  log.Info("Firewall rules retrieved");
  return std::move(saved.lines);
}

Status SetFirewall(const Context& ctx, const std::string& family, const std::vector<std::string>& ruleSet) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Update firewall rules ({})", family);
  auto r = iptables::Restore(ctx, family, ruleSet);
  if (!r.ok()) {
    log.Errorf("Failed to update firewall rules: out: {}, err: {}", logger::TruncatedError(r.output), ErrText(r));
    return r.status;
  }
  log.Info("Firewall rules updated");
  return Ok();
}

Status ReloadFirewall(const Context& ctx, util::clock::ClockPtr clock) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Reload appliance firewall");
  // A configured value past a day would only overflow the deadline.
  auto timeout = std::min<serviceconfig::Duration>(serviceconfig::GetTimeout(ctx, "reload-firewall", 5s), 24h);
  auto program = exec::Program(kFirewallReload);
  Status s = util::retry::Do(ctx, 100ms, kReloadAttempts, [&]() -> Status {
    // The script lies outside the service: a hanging one is killed with its
    // process group when its own time-out ends.
    auto [attemptCtx, cancel] = clock->WithDeadline(ctx, clock->Now() + timeout);
    auto r = exec::RunOptions(attemptCtx, {.UseContext = true}, program, {});
    cancel();
    if (!r.ok()) {
      log.Errorf("Reload appliance firewall failed: out: {}, err: {}", logger::TruncatedError(r.output), ErrText(r));
    }
    return r.status;
  });
  if (!s) {
    log.Error("Reload appliance firewall failed");
    return s;
  }
  log.Info("Reload appliance firewall completed");
  return Ok();
}

}  // namespace zelc::component::appliance
