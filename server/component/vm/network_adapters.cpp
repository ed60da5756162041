/*
 * Replaces the network adapters of a target VM by fresh copies of a source VM's.
 * CopyNetworkAdapters opens the source and, nested inside it, the target, so both objects are at
 * hand when Copy runs. Copy collects the two lists in label order, lends the target's first
 * network to the first source adapter, removes the target's adapters and then adds the new ones in
 * one call. The source VM itself is only read.
 */
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <random>

#include "kaltolib/object/common.h"
#include "server/component/vm/vm.h"
#include "server/logger/logger.h"
#include "server/util/kaltovm/kaltovm.h"

namespace zelc::component::vm {

namespace types = kalto::types;
namespace xml = kalto::xml;
using kalto::object::DevicePtr;
using kalto::object::VirtualDeviceList;

namespace {

// Empty for a null device or one without a description, so sorting and logging need no check of
// their own.
std::string Label(const DevicePtr& d) {
  const auto* info = d.Get() ? d.Get()->DeviceInfo.Get() : nullptr;
  return info ? info->Label : std::string();
}
std::string Summary(const DevicePtr& d) {
  const auto* info = d.Get() ? d.Get()->DeviceInfo.Get() : nullptr;
  return info ? info->Summary : std::string();
}

// A device is held by its concrete type, such as an E1000 card; the upcast finds the shared card
// part within it.
types::VirtualEthernetCard* Card(DevicePtr& d) {
  return static_cast<types::VirtualEthernetCard*>(
      xml::Upcast(d.ConcreteType(), d.Ptr(), xml::TypeOf<types::VirtualEthernetCard>()));
}
const types::VirtualEthernetCard* Card(const DevicePtr& d) { return Card(const_cast<DevicePtr&>(d)); }

Result<VirtualDeviceList> Collect(const Context& ctx, const kalto::object::VirtualMachine& vm) {
  auto devs = vm.Device(ctx);
  if (!devs) return Fail(devs.error());
  VirtualDeviceList nics = devs->SelectByType<types::VirtualEthernetCard>();
  // "…2" before "…10": shorter labels first.
  std::stable_sort(nics.begin(), nics.end(), [](const DevicePtr& a, const DevicePtr& b) {
    // "Network adapter 2" has 17 characters and "Network adapter 10" has 18, so 2 comes first,
    // where plain text order would put 10 before it. Equal labels keep the order they came in, as
    // the sort is stable.
    std::string la = Label(a), lb = Label(b);
    return la.size() != lb.size() ? la.size() < lb.size() : la < lb;
  });
  return nics;
}

// Draws from 0 to 0x7fffffff and negates, so the key lies between -2147483647 and -1, with zero
// turned into -1. The range stops short of the lowest int32_t, so the negation can't overflow.
int32_t TemporaryKey() {
  // On the heap: 5 KB of thread-local storage would be cleared by every
  // thread of the process when it starts, whether it draws a number or not.
  static thread_local std::unique_ptr<std::mt19937> rng;
  if (!rng) rng = std::make_unique<std::mt19937>(std::random_device{}());
  int32_t n = static_cast<int32_t>(std::uniform_int_distribution<uint32_t>(0, 0x7fffffff)(*rng));
  return n == 0 ? -1 : -n;
}

// Makes an empty card of the template's concrete type and fills in chosen fields. The MAC address
// isn't among them, so with the address type "generated" the new card gets an address of its own.
DevicePtr NewAdapter(const DevicePtr& tmpl) {
  DevicePtr d;
  d.Adopt(tmpl.ConcreteType(), tmpl.ConcreteType()->make(), true);
  const types::VirtualEthernetCard* src = Card(tmpl);
  types::VirtualEthernetCard* dst = Card(d);
  dst->DeviceInfo = src->DeviceInfo;
  dst->Backing = src->Backing;
  dst->Connectable = src->Connectable;
  dst->NumaNode = src->NumaNode;
  dst->AddressType = "generated";
  dst->WakeOnLanEnabled = src->WakeOnLanEnabled;
  dst->ResourceAllocation = src->ResourceAllocation;
  dst->UptCompatibilityEnabled = src->UptCompatibilityEnabled;
  dst->Key = TemporaryKey();
  // Slot, controller and unit describe the card's place in the source's hardware and don't carry
  // over to the target.
  dst->SlotInfo.Reset();
  dst->ControllerKey = 0;
  dst->UnitNumber.reset();
  // The port key and cookie point at the one port the source adapter uses; with them cleared, the
  // switch and port group still say where to connect. The edit is made on a copy, so the template
  // keeps its values.
  if (const auto* dvs = src->Backing.As<types::VirtualEthernetCardDistributedVirtualPortBackingInfo>()) {
    auto b = *dvs;
    b.Port.PortKey.clear();
    b.Port.ConnectionCookie = 0;
    dst->Backing = xml::Poly<types::VirtualDeviceBackingInfo>(std::move(b));
  } else if (const auto* net = src->Backing.As<types::VirtualEthernetCardNetworkBackingInfo>()) {
    // Without the object reference the network is given by its device name alone.
    auto b = *net;
    b.Network.reset();
    dst->Backing = xml::Poly<types::VirtualDeviceBackingInfo>(std::move(b));
    dst->ResourceAllocation.reset();
  }
  return d;
}

Result<size_t> Copy(const Context& ctx, const kalto::object::VirtualMachine& src,
                    const kalto::object::VirtualMachine& tgt) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Collect source NICs");
  auto s = Collect(ctx, src);
  if (!s) return Fail(ErrCopyNetAdapters().Wrap(s.error()).Msg("failed to collect source NICs"));
  // Returns before the target is read, so a source without adapters leaves the target's in place.
  if (s->empty()) return size_t{0};
  log.Infof("Collect target NICs");
  auto t = Collect(ctx, tgt);
  if (!t) return Fail(ErrCopyNetAdapters().Wrap(t.error()).Msg("failed to collect target NICs"));
  for (auto [side, list] : {std::pair{"source", &*s}, std::pair{"target", &*t}})
    for (size_t i = 0; i < list->size(); ++i)
      log.Infof("Copy NICs: {}[{}]: {}, label:[{}], summary:[{}]", side, i, (*list)[i].ConcreteType()->name,
                Label((*list)[i]), Summary((*list)[i]));
  if (!t->empty()) {
    // Done before NewAdapter runs, so the borrowed backing goes through the same clearing of port
    // key or network reference.
    Card((*s)[0])->Backing = Card((*t)[0])->Backing;  // the working copy only
    log.Infof("Remove target NICs");
    if (auto st = tgt.RemoveDevice(ctx, true, *t); !st)
      return Fail(ErrCopyNetAdapters().Wrap(st.error()).Msg("failed to remove target NICs"));
  }
  log.Infof("Add target NICs");
  VirtualDeviceList add;
  for (const auto& d : *s) add.push_back(NewAdapter(d));
  if (auto st = tgt.AddDevice(ctx, add); !st)
    return Fail(ErrCopyNetAdapters().Wrap(st.error()).Msg("failed to add target NICs"));
  return s->size();
}

}  // namespace

Status CopyNetworkAdapters(const Context& ctx, const Connection& srcConn, const Reference& src,
                           const Connection& tgtConn, const Reference& tgt) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Copy NICs from VM {} @ {} to VM {} @ {}",
            logger::Truncated(src.String()), logger::Truncated(srcConn.String()), logger::Truncated(tgt.String()),
            logger::Truncated(tgtConn.String()));
  // Set inside the inner callback and read after both have returned, for the closing log line.
  size_t n = 0;
  auto st = util::kaltovm::Do(ctx, src.UUID, [&](const Context& c, const kalto::object::VirtualMachine& s) -> Status {
    auto inner = util::kaltovm::Do(c, tgt.UUID, [&](const Context& c2, const kalto::object::VirtualMachine& t) -> Status {
      auto r = Copy(c2, s, t);
      if (!r) return Fail(r.error());
      n = *r;
      return Ok();
    }, tgtConn);
    if (!inner) return Fail(ErrCopyNetAdapters().Wrap(inner.error()));
    return Ok();
  }, srcConn);
  if (!st) {
    Error e = ErrCopyNetAdapters().Wrap(st.error());
    log.Errorf("Copy NICs failed: {}", logger::TruncatedError(e.Text()));
    return Fail(std::move(e));
  }
  log.Infof("Copy NICs completed: copied {} network adapter(s)", n);
  return Ok();
}

}  // namespace zelc::component::vm
