/*
 * Reads and changes settings of one VM: the provisioning of its disks, its name, and its CPU and
 * memory reservations. The work runs in a callback of util::kaltovm::Do, and results leave through
 * captured locals that are read after Do has succeeded. The two writers send a config spec with
 * just the fields to change. GetResourceAllocation also takes a client of its own, needed for the
 * property request, and hides failures without a structured payload behind one general message.
 */
#include "kaltolib/object/common.h"
#include "quarnrt/bindings/binding_type.h"
#include "server/component/vm/internal.h"
#include "server/component/vm/vm.h"
#include "server/logger/logger.h"
#include "server/util/kaltovm/kaltovm.h"
#include "server/util/message/message.h"
#include "server/util/retry/retry.h"

namespace zelc::component::vm {

namespace types = kalto::types;
using namespace std::chrono_literals;

Result<bool> ThinkDiskMode(const Context& ctx, const Connection& conn, const Reference& ref) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Finding disk mode for VM {}({})", logger::Truncated(ref.Name), logger::Truncated(ref.UUID));
  // Stays true unless a disk says otherwise, so a VM without flat disks counts as thin.
  bool thin = true;
  auto st = util::kaltovm::Do(ctx, ref.UUID, [&](const Context& c, const kalto::object::VirtualMachine& vm) -> Status {
    auto devs = vm.Device(c);
    if (!devs) {
      log.Errorf("Failed to get the disk objects from the request VM: {}", logger::TruncatedError(devs.error().Text()));
      return Fail(devs.error());
    }
    for (const auto& d : *devs) {
      const auto* dev = d.Get();
      const auto* b = dev ? dev->Backing.As<types::VirtualDiskFlatVer2BackingInfo>() : nullptr;
      // Both the optional and its value are tested, so a disk that leaves the flag out doesn't
      // count as thick. Flags of true and unset give true, true and false give false, and the
      // first thick disk ends the search.
      if (b && b->ThinProvisioned && !*b->ThinProvisioned) {
        log.Infof("Found a device on the VM with thin provisioning set to false, assuming false for the target machine.");
        thin = false;
        break;
      }
    }
    return Ok();
  }, conn);
  if (!st) {
    log.Errorf("Failed to find disk mode for VM {}({}): {}",
               logger::Truncated(ref.Name), logger::Truncated(ref.UUID), logger::TruncatedError(st.error().Text()));
    return Fail(st.error());
  }
  return thin;
}

Result<Reference> Rename(const Context& ctx, const std::string& name, const Connection& conn, Reference ref) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Rename VM {} @ {}", logger::Truncated(ref.String()), logger::Truncated(conn.String()));
  auto st = util::kaltovm::Do(ctx, ref.UUID, [&](const Context& c, const kalto::object::VirtualMachine& vm) -> Status {
    // Saves a reconfigure task when the name is right already. The reference is still given the
    // name below, since the caller's may hold an old one.
    if (vm.Name() == name) {
      log.Infof("VM[{}] is already with name {}, nothing to do", logger::Truncated(ref.UUID), logger::Truncated(name));
      return Ok();
    }
    return util::retry::Do(c, 2s, 2, [&]() -> Status {
      // Built anew in each attempt, because the spec is handed to Reconfigure by move.
      types::VirtualMachineConfigSpec spec;
      spec.Name = name;
      return util::kaltovm::Reconfigure(c, vm, std::move(spec));
    });
  }, conn);
  if (!st) {
    Error e = ErrRename().Wrap(st.error());
    log.Errorf("Rename VM {} @ {} failed: {}",
               logger::Truncated(ref.String()), logger::Truncated(conn.String()), logger::TruncatedError(e.Text()));
    return Fail(std::move(e));
  }
  // ref is this function's own copy, so the caller's original keeps its name and the new one
  // travels in the result.
  ref.Name = name;
  log.Infof("Rename VM {} @ {} done: [{}]",
            logger::Truncated(ref.String()), logger::Truncated(conn.String()), logger::Truncated(name));
  return ref;
}

Status UpdateResourceAllocation(const Context& ctx, const std::vector<config::ResourceAllocation>& list,
                                const Connection& conn, const Reference& ref) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Update resource allocation {} in {} @ {}",
            logger::Truncated(config::String(list)), logger::Truncated(ref.String()), logger::Truncated(conn.String()));
  auto st = util::kaltovm::Do(ctx, ref.UUID, [&](const Context& c, const kalto::object::VirtualMachine& vm) -> Status {
    types::VirtualMachineConfigSpec spec;
    // Entries are applied in order, so a later one of the same type wins: cpu 1000 followed by cpu
    // 2000 sends 2000. Types other than cpu and memory are passed over, and if nothing matches, an
    // empty spec is still sent.
    for (const auto& a : list) {
      types::ResourceAllocationInfo info;
      info.Reservation = a.Allocation.Reservation;
      if (a.Type == "cpu") spec.CpuAllocation = info;
      else if (a.Type == "memory") spec.MemoryAllocation = info;
    }
    return util::kaltovm::Reconfigure(c, vm, std::move(spec));
  }, conn);
  if (!st) {
    Error e = ErrResourceAlloc().Wrap(st.error());
    log.Errorf("Update resource allocation in {} @ {} failed: {}",
               logger::Truncated(ref.String()), logger::Truncated(conn.String()), logger::TruncatedError(e.Text()));
    return Fail(std::move(e));
  }
  log.Infof("Update resource allocation in {} @ {} completed",
            logger::Truncated(ref.String()), logger::Truncated(conn.String()));
  return Ok();
}

namespace {

// Message and resolution keys given to the caller in place of the underlying error.
inline constexpr util::message::Definition kGeneralError{"com.tarvik.korvane.zelc.undetected.product.general.error",
                                                         "korvane.deployment.migration_upgrade.general_resolution"};

// Accepts both integer widths because the value arrives as a dynamically typed Any; a missing key
// and a value of another type both give nullopt.
std::optional<int64_t> Int(const std::map<std::string, kalto::xml::Any>& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  if (const auto* v = it->second.As<int64_t>()) return *v;
  if (const auto* v = it->second.As<int32_t>()) return *v;
  return std::nullopt;
}

}  // namespace

Result<Reservations> GetResourceAllocation(const Context& ctx, const Connection& conn, const Reference& ref) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Get resource allocation in {} @ {}", logger::Truncated(ref.String()), logger::Truncated(conn.String()));
  auto c = util::kaltoclient::Get(ctx, conn);
  if (!c) {
    log.Errorf("Error occurred while getting the kalto client to target placement. {}",
               logger::TruncatedError(c.error().Text()));
    return Fail(kGeneralError.Err());
  }
  // Gives the client back on each return below. It holds references, so it is declared after the
  // client it releases and destroyed before it.
  struct Releaser {
    const Context& ctx;
    const util::kaltoclient::ClientPtr& c;
    ~Releaser() { util::kaltoclient::Release(ctx, c); }
  } releaser{ctx, *c};
  Reservations out;
  auto st = util::kaltovm::Do(ctx, ref.UUID, [&](const Context& cx, const kalto::object::VirtualMachine& vm) -> Status {
    auto props = internal::Props(cx, (*c)->API(), vm.Reference(),
                                 {"config.cpuAllocation.reservation", "config.memoryAllocation.reservation"});
    if (!props) {
      log.Errorf("Error occurred while getting the resource config. {}", logger::TruncatedError(props.error().Text()));
      return Fail(props.error());
    }
    // Zero is reported as no reservation, just like a property the server didn't send.
    if (auto v = Int(*props, "config.cpuAllocation.reservation"); v && *v != 0)
      out.CPU = config::ResourceAllocation{"cpu", {*v}};
    if (auto v = Int(*props, "config.memoryAllocation.reservation"); v && *v != 0)
      out.Memory = config::ResourceAllocation{"memory", {*v}};
    return Ok();
  }, conn);
  if (!st) {
    // An error that carries a structured payload is passed on whole; others are replaced by the
    // general message.
    if (st.error().Payload<quarn::bindings::StructurePayload>()) return Fail(st.error());
    return Fail(kGeneralError.Err());
  }
  return out;
}

}  // namespace zelc::component::vm
