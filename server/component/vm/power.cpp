/*
 * Runs power-on and destruction for callers that hold a connection and a reference rather than a
 * VM object. Each function lets util::kaltovm::Do find the VM by UUID and works in the callback
 * with the helpers of the power namespace. A failure of the lookup or of the callback reaches the
 * same place after Do, where it is wrapped, logged and returned.
 */
#include "server/component/vm/internal/power/power.h"

#include "server/component/vm/vm.h"
#include "server/logger/logger.h"
#include "server/util/kaltovm/kaltovm.h"

namespace zelc::component::vm {

Result<std::string> PowerOn(const Context& ctx, bool ipv4, const Connection& conn, const Reference& ref) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Power on VM {} @ {}", logger::Truncated(ref.String()), logger::Truncated(conn.String()));
  std::string ip;
  auto st = util::kaltovm::Do(ctx, ref.UUID, [&](const Context& c, const kalto::object::VirtualMachine& vm) -> Status {
    auto r = power::PowerOn(c, vm, ipv4);
    if (!r) return Fail(r.error());
    // The callback can return only a Status, so the address leaves through the captured string.
    ip = std::move(*r);
    return Ok();
  }, conn);
  if (!st) {
    Error e = ErrPowerOn().Wrap(st.error());
    log.Errorf("Power on VM {} @ {} failed: {}",
               logger::Truncated(ref.String()), logger::Truncated(conn.String()), logger::TruncatedError(e.Text()));
    return Fail(std::move(e));
  }
  log.Infof("Power on VM {} @ {} completed", logger::Truncated(ref.String()), logger::Truncated(conn.String()));
  return ip;
}

Status Destroy(const Context& ctx, const Connection& conn, const Reference& ref) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Destroy VM {} @ {}", logger::Truncated(ref.String()), logger::Truncated(conn.String()));
  auto st = util::kaltovm::Do(ctx, ref.UUID, [&](const Context& c, const kalto::object::VirtualMachine& vm) -> Status {
    // A running VM is stopped first. If that fails, the destroy task isn't started, and the
    // powerOff error becomes the cause of the destroy error.
    if (auto s = power::PowerOff(c, vm); !s) return s;
    auto t = vm.Destroy(c);
    if (!t) return Fail(ErrDestroy().Wrap(t.error()).Msg("vm.Destroy() failed"));
    if (auto s = t->WaitForResult(c, nullptr); !s) return Fail(ErrDestroy().Wrap(s.error()).Msg("vm.Destroy() task failed"));
    return Ok();
  }, conn);
  if (!st) {
    Error e = ErrDestroy().Wrap(st.error());
    log.Errorf("Destroy VM {} @ {} faled: {}",
               logger::Truncated(ref.String()), logger::Truncated(conn.String()), logger::TruncatedError(e.Text()));
    return Fail(std::move(e));
  }
  log.Infof("Destroy VM {} @ {} done", logger::Truncated(ref.String()), logger::Truncated(conn.String()));
  return Ok();
}

}  // namespace zelc::component::vm
