/*
 * Brings a VM object to the running or stopped state by reading its power state first and starting
 * a task only when that state calls for one. PowerOn then waits for a guest address under a
 * timeout of its own, while PowerOff puts the state check and the task together inside a retry
 * loop. Failures leave both under the kind of their direction, with the VM's reference in the
 * text.
 */
#include "server/component/vm/internal/power/power.h"

#include <fmt/format.h>

#include "server/logger/logger.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/util/retry/retry.h"

namespace zelc::component::vm::power {

using namespace std::chrono_literals;

const errorx::ErrorKind& ErrPowerOn() {
  static const errorx::ErrorKind& k = errorx::New("powerOn");
  return k;
}

const errorx::ErrorKind& ErrPowerOff() {
  static const errorx::ErrorKind& k = errorx::New("powerOff");
  return k;
}

// Rounds to whole seconds, then adds larger units once the total reaches them, so a zero in the
// middle stays: 3600 s gives "1h0m0s" and 59.6 s gives "1m0s".
std::string FormatSeconds(std::chrono::nanoseconds d) {
  auto s = std::chrono::round<std::chrono::seconds>(d).count();
  std::string out;
  if (s >= 3600) out += fmt::format("{}h", s / 3600);
  if (s >= 60) out += fmt::format("{}m", (s % 3600) / 60);
  out += fmt::format("{}s", s % 60);
  return out;
}

Result<std::string> PowerOn(const Context& ctx, const kalto::object::VirtualMachine& vm, bool ipv4) {
  auto log = logger::WithCtxOpID(ctx);
  const std::string name = vm.Reference().String();
  log.Infof("Power on VM [{}]", logger::Truncated(name));
  auto state = vm.PowerState(ctx);
  if (!state) return Fail(ErrPowerOn().Wrapf(state.error(), "failed to get vm({}) power state", name));
  log.Infof("Power on VM [{}] in '{}' state", logger::Truncated(name), logger::Truncated(*state));
  // Every state but "poweredOn" leads to a start; a running VM goes straight to the wait for its
  // address.
  if (*state != "poweredOn") {
    auto t = vm.PowerOn(ctx);
    if (!t) return Fail(ErrPowerOn().Wrapf(t.error(), "failed to powerOn vm({})", name));
    if (auto st = t->WaitForResult(ctx, nullptr); !st)
      return Fail(ErrPowerOn().Wrapf(st.error(), "failed to powerOn vm({}) task", name));
  }
  auto timeout = serviceconfig::GetTimeout(ctx, "vm-power-on-timeout", 15min);
  log.Infof("Power on VM [{}] waiting for guest.ipAddress with timeout {}",
            logger::Truncated(name), logger::Truncated(FormatSeconds(timeout)));
  auto wctx = WithTimeout(ctx, std::chrono::duration_cast<Clock::duration>(timeout));
  auto ip = vm.WaitForIP(wctx.first, ipv4);
  // The derived context is ended before the result is looked at, so that this happens on failure
  // as well as on success.
  wctx.second();
  if (!ip) return Fail(ErrPowerOn().Wrapf(ip.error(), "failed to get vm({}) guest.ipAddress", name));
  log.Infof("Power on VM [{}] completed, guest.ipAddress: [{}]", logger::Truncated(name), logger::Truncated(*ip));
  return *ip;
}

Status PowerOff(const Context& ctx, const kalto::object::VirtualMachine& vm) {
  auto log = logger::WithCtxOpID(ctx);
  const std::string name = vm.Reference().String();
  log.Infof("Power off VM [{}]", logger::Truncated(name));
  return util::retry::Do(ctx, 2s, 10, [&]() -> Status {
    // Read afresh in each attempt: if a failed attempt stopped the VM after all, the next one
    // finds it off and ends in success without another task.
    auto state = vm.PowerState(ctx);
    if (!state) return Fail(ErrPowerOff().Wrapf(state.error(), "failed to get vm({}) power state", name));
    log.Infof("Power off VM [{}] in '{}' state", logger::Truncated(name), logger::Truncated(*state));
    if (*state == "poweredOn") {
      auto t = vm.PowerOff(ctx);
      if (!t) return Fail(ErrPowerOff().Wrapf(t.error(), "failed to powerOff vm({})", name));
      if (auto st = t->WaitForResult(ctx, nullptr); !st)
        return Fail(ErrPowerOff().Wrapf(st.error(), "failed to powerOff vm({}) task", name));
    }
    log.Infof("Power off VM [{}] completed", logger::Truncated(name));
    return Ok();
  });
}

}  // namespace zelc::component::vm::power
