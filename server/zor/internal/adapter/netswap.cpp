// The network swap adapter: the two-sided "NetConfig Swap" rendezvous as
// four steps, with the acknowledgement carried in netSwap.Complete.
#include <fmt/format.h>

#include "quarnrt/common/std_errors.h"
#include "server/component/coordination/wait.h"
#include "server/localization/localization.h"
#include "server/zor/internal/adapter/steps.h"

namespace zelc::zor::internal::adapter {

namespace {

using steps::Done;
namespace coord = component::coordination;

// The run of an activity object in the current context.
Result<process::ExecResult> RunObject(const process::ObjectPtr& o, const Context& ctx) {
  const auto* a = o->SpecAs<process::ActivitySpec>();
  if (a == nullptr) return Fail(fmt::format("{} is not an activity", o->Name));
  return a->Execute.Call(ctx);
}

std::string NameOf(const process::ObjectPtr& o) { return o ? o->Name : "nil"; }

}  // namespace

Step netSwapAdapter::Start(process::ObjectPtr start) const {
  auto w = wait;
  return NewStep(kPrefix, "Start", {NameOf(start)}, [w, start](const Context& ctx) -> steps::ExecResult {
    if (auto s = cfg::NetSwapComplete.Store(ctx, std::string("no")); !s) return steps::Failed(s.error());
    coord::Callback cb;
    if (start) {
      cb = [start](const Context& c) -> Result<bool> {
        auto r = RunObject(start, c);
        if (!r) return Fail(r.error());
        if (r->Err) return Fail(*r->Err);
        return true;
      };
    }
    if (auto s = w->Start(ctx, start ? &cb : nullptr); !s) return steps::Failed(s.error());
    return Done();
  });
}

Step netSwapAdapter::WaitAck() const {
  auto w = wait;
  return NewStep(kPrefix, "WaitAck", {}, [w](const Context& ctx) -> steps::ExecResult {
    const std::string answer = steps::YesNo(static_cast<bool>(w->WaitAck(ctx)));
    if (auto s = cfg::NetSwapComplete.Store(ctx, answer); !s) return steps::Failed(s.error());
    return Done(answer);
  });
}

Step netSwapAdapter::Complete(process::ObjectPtr ack) const {
  auto w = wait;
  return NewStep(kPrefix, "Complete", {NameOf(ack)}, [w, ack](const Context& ctx) -> steps::ExecResult {
    coord::Callback cb;
    if (ack) {
      cb = [ack](const Context& c) -> Result<bool> {
        auto r = RunObject(ack, c);
        if (!r) return Fail(r.error());
        if (r->Err) return Fail(*r->Err);
        auto v = cfg::NetSwapComplete.Load(c);
        if (!v) return Fail(v.error());
        return *v == "yes";
      };
    }
    if (auto s = w->Complete(ctx, ack ? &cb : nullptr); !s) return steps::Failed(s.error());
    return Done();
  });
}

Step netSwapAdapter::Failed(std::vector<std::string> messageIDs) const {
  return NewStep(kPrefix, "Failed", {}, [messageIDs](const Context&) -> steps::ExecResult {
    quarn::common::Error e;
    e.ErrorType = quarn::common::ErrorTypeEnum("ERROR");
    for (const auto& id : messageIDs) e.Messages.push_back(localization::NewMessage(id));
    return steps::Failed(e.ToError());
  });
}

}  // namespace zelc::zor::internal::adapter
