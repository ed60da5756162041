// The server operations of the wrappers beyond plain property reads: tasks,
// VM power and devices, cluster placement, search by UUID and the managers.
#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstring>

#include "kaltolib/object/common.h"
#include "kaltolib/property/property.h"
#include "kaltolib/task/task.h"
#include "kaltolib/zyvo25/methods/methods.h"

namespace kalto::object {

using Ref = types::ManagedObjectReference;

namespace {

// "*types.X" for a record held by a slot, "<nil>" for an empty one: the
// type names that the error texts quote.
std::string TypeName(const xml::Any& a) {
  if (a.Empty()) return "<nil>";
  return "*" + std::string(a.ConcreteType()->printed);
}

template <class R>
zelc::Result<Task> TaskOf(const Common& w, zelc::Result<R> r) {
  if (!r) return zelc::Fail(r.error());
  return Task(w.Client(), r->Returnval);
}

bool IsIPv4(const std::string& s) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return true;
  if (inet_pton(AF_INET6, s.c_str(), buf) != 1) return false;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(buf, kMapped, sizeof kMapped) == 0;
}

}  // namespace

// --- Task -------------------------------------------------------------------

zelc::Status Task::WaitForResult(const zelc::Context& ctx, types::TaskInfo* info,
                                 std::span<progress::Sinker* const> sinks) const {
  progress::Sinker* sink = sinks.size() == 1 ? sinks[0] : nullptr;
  auto pc = property::DefaultCollector(Client())->Create(ctx);
  if (!pc) return zelc::Fail(pc.error());
  types::TaskInfo got;
  zelc::Status st = task::WaitEx(ctx, Reference(), **pc, sink, &got);
  if (info != nullptr) *info = got;
  // The caller's context may be over already; the collector must go anyway.
  zelc::Status dst = (*pc)->Destroy(zelc::Context::Background());
  if (!dst) {
    if (!st) {
      return zelc::Fail(zelc::Error::WithCause(
          fmt::format("destroy property collector failed with {} after failing to wait for updates: {}",
                      dst.error().Text(), st.error().Text()),
          st.error()));
    }
    return dst;
  }
  return st;
}

// --- compute resources ------------------------------------------------------

zelc::Result<Task> ComputeResource::Reconfigure(const zelc::Context& ctx,
                                                xml::Poly<types::ComputeResourceConfigSpec> spec,
                                                bool modify) const {
  types::ReconfigureComputeResourceTask req;
  req.This = Reference();
  req.Spec = std::move(spec);
  req.Modify = modify;
  return TaskOf(*this, methods::ReconfigureComputeResourceTask(ctx, *Client(), std::move(req)));
}

zelc::Result<types::ClusterConfigInfoEx> ClusterComputeResource::Configuration(const zelc::Context& ctx) const {
  mo::ComputeResource cl;  // the base record, so that a wrong kind of object is told by its configuration
  if (auto st = Properties(ctx, Reference(), {"configurationEx"}, &cl); !st) return zelc::Fail(st.error());
  if (const auto* ex = cl.ConfigurationEx.As<types::ClusterConfigInfoEx>()) return *ex;
  return zelc::Fail(
      fmt::format("{} unsupported cluster configuration type: {}", String(), TypeName(cl.ConfigurationEx)));
}

zelc::Result<types::PlacementResult> ClusterComputeResource::PlaceVm(const zelc::Context& ctx,
                                                                     types::PlacementSpec spec) const {
  types::PlaceVm req;
  req.This = Reference();
  req.PlacementSpec = std::move(spec);
  auto r = methods::PlaceVm(ctx, *Client(), std::move(req));
  if (!r) return zelc::Fail(r.error());
  return std::move(r->Returnval);
}

// --- networks ---------------------------------------------------------------

zelc::Result<types::OpaqueNetworkSummary> OpaqueNetwork::Summary(const zelc::Context& ctx) const {
  mo::Network n;
  if (auto st = Properties(ctx, Reference(), {"summary"}, &n); !st) return zelc::Fail(st.error());
  if (const auto* s = n.Summary.As<types::OpaqueNetworkSummary>()) return *s;
  return zelc::Fail(fmt::format("{} unsupported network summary type: {}", String(), TypeName(n.Summary)));
}

// --- virtual machines -------------------------------------------------------

zelc::Result<Task> VirtualMachine::PowerOn(const zelc::Context& ctx) const {
  types::PowerOnVMTask req;
  req.This = Reference();
  return TaskOf(*this, methods::PowerOnVMTask(ctx, *Client(), std::move(req)));
}

zelc::Result<Task> VirtualMachine::PowerOff(const zelc::Context& ctx) const {
  types::PowerOffVMTask req;
  req.This = Reference();
  return TaskOf(*this, methods::PowerOffVMTask(ctx, *Client(), std::move(req)));
}

zelc::Result<Task> VirtualMachine::Destroy(const zelc::Context& ctx) const {
  types::DestroyTask req;
  req.This = Reference();
  return TaskOf(*this, methods::DestroyTask(ctx, *Client(), std::move(req)));
}

zelc::Result<Task> VirtualMachine::Reconfigure(const zelc::Context& ctx, types::VirtualMachineConfigSpec spec) const {
  types::ReconfigVMTask req;
  req.This = Reference();
  req.Spec = std::move(spec);
  return TaskOf(*this, methods::ReconfigVMTask(ctx, *Client(), std::move(req)));
}

zelc::Result<std::string> VirtualMachine::WaitForIP(const zelc::Context& ctx, std::optional<bool> v4) const {
  bool wantV4 = v4.value_or(false);
  std::string ip;
  auto st = property::Wait(ctx, *property::DefaultCollector(Client()), Reference(), {"guest.ipAddress"},
                           [&](std::vector<types::PropertyChange>& changes) {
                             bool done = false;
                             for (const types::PropertyChange& c : changes) {
                               if (c.Name != "guest.ipAddress" || c.Op != types::PropertyChangeOpAssign) continue;
                               const auto* s = c.Val.As<std::string>();
                               if (s == nullptr || s->empty()) continue;
                               ip = *s;
                               if (wantV4 && !IsIPv4(ip)) return false;
                               done = true;
                             }
                             return done;
                           });
  if (!st) return zelc::Fail(st.error());
  return ip;
}

zelc::Result<VirtualDeviceList> VirtualMachine::Device(const zelc::Context& ctx) const {
  mo::VirtualMachine vm;
  auto st = Properties(ctx, Reference(), {"config.hardware.device", "summary.runtime.connectionState"}, &vm);
  if (!st) return zelc::Fail(st.error());
  if (!vm.Config) {
    return zelc::Fail(fmt::format("{} Config is not available, connectionState={}", Reference().String(),
                                  std::string(vm.Summary.Runtime.ConnectionState)));
  }
  return VirtualDeviceList(vm.Config->Hardware.Device.begin(), vm.Config->Hardware.Device.end());
}

zelc::Status VirtualMachine::ConfigureDevice(
    const zelc::Context& ctx, const std::string& op, const std::string& fileOp, const VirtualDeviceList& devices,
    const std::vector<xml::Poly<types::VirtualMachineProfileSpec>>& profiles) const {
  types::VirtualMachineConfigSpec spec;
  for (const DevicePtr& d : devices) {
    types::VirtualDeviceConfigSpec ch;
    ch.Operation = op;
    ch.FileOperation = fileOp;
    ch.Device = d;
    ch.Profile = profiles;
    const xml::Type* diskType = xml::TypeOf<types::VirtualDisk>();
    if (op == "add" && !d.Empty() && xml::Extends(d.ConcreteType(), diskType)) {
      // A disk without a size and without a parent backing is an existing
      // file to attach: creating it would fail or clobber it.
      const auto* disk = static_cast<const types::VirtualDisk*>(
          xml::Upcast(d.ConcreteType(), const_cast<void*>(d.Ptr()), diskType));
      const auto* flat = disk->Backing.As<types::VirtualDiskFlatVer2BackingInfo>();
      bool create = disk->CapacityInKB != 0 || disk->CapacityInBytes != 0 || (flat != nullptr && flat->Parent);
      if (!create) ch.FileOperation = "";
    }
    spec.DeviceChange.emplace_back(std::move(ch));
  }
  auto t = Reconfigure(ctx, std::move(spec));
  if (!t) return zelc::Fail(t.error());
  return t->Wait(ctx);
}

zelc::Status VirtualMachine::AddDevice(const zelc::Context& ctx, const VirtualDeviceList& devices) const {
  return AddDeviceWithProfile(ctx, {}, devices);
}

zelc::Status VirtualMachine::AddDeviceWithProfile(
    const zelc::Context& ctx, const std::vector<xml::Poly<types::VirtualMachineProfileSpec>>& profiles,
    const VirtualDeviceList& devices) const {
  return ConfigureDevice(ctx, "add", "create", devices, profiles);
}

zelc::Status VirtualMachine::RemoveDevice(const zelc::Context& ctx, bool keepFiles,
                                          const VirtualDeviceList& devices) const {
  return ConfigureDevice(ctx, "remove", keepFiles ? "" : "destroy", devices);
}

VirtualDeviceList VirtualDeviceList::SelectByType(const xml::Any& sample) const {
  VirtualDeviceList out;
  if (sample.Empty()) return out;
  const xml::Type* t = sample.ConcreteType();
  for (const DevicePtr& d : *this) {
    if (!d.Empty() && xml::Extends(d.ConcreteType(), t)) out.push_back(d);
  }
  return out;
}

VirtualDeviceList VirtualDeviceList::Select(const std::function<bool(const DevicePtr&)>& pred) const {
  VirtualDeviceList out;
  for (const DevicePtr& d : *this) {
    if (pred(d)) out.push_back(d);
  }
  return out;
}

// --- search index -----------------------------------------------------------

namespace {

template <class Req>
Req UuidRequest(const Ref& self, const Datacenter* dc, const std::string& uuid, bool vmSearch,
                std::optional<bool> instanceUuid) {
  Req req;
  req.This = self;
  if (dc != nullptr) req.Datacenter = dc->Reference();
  req.Uuid = uuid;
  req.VmSearch = vmSearch;
  req.InstanceUuid = instanceUuid;
  return req;
}

}  // namespace

zelc::Result<std::shared_ptr<Common>> SearchIndex::FindByUuid(const zelc::Context& ctx, const Datacenter* dc,
                                                              const std::string& uuid, bool vmSearch,
                                                              std::optional<bool> instanceUuid) const {
  auto r = methods::FindByUuid(
      ctx, *Client(), UuidRequest<types::FindByUuid>(Reference(), dc, uuid, vmSearch, instanceUuid));
  if (!r) return zelc::Fail(r.error());
  if (!r->Returnval) return std::shared_ptr<Common>();
  return NewReference(Client(), *r->Returnval);
}

zelc::Result<std::vector<std::shared_ptr<Common>>> SearchIndex::FindAllByUuid(
    const zelc::Context& ctx, const Datacenter* dc, const std::string& uuid, bool vmSearch,
    std::optional<bool> instanceUuid) const {
  auto r = methods::FindAllByUuid(
      ctx, *Client(), UuidRequest<types::FindAllByUuid>(Reference(), dc, uuid, vmSearch, instanceUuid));
  if (!r) return zelc::Fail(r.error());
  std::vector<std::shared_ptr<Common>> out;
  for (const Ref& ref : r->Returnval) {
    auto w = NewReference(Client(), ref);
    if (!w) return zelc::Fail(w.error());
    out.push_back(std::move(*w));
  }
  return out;
}

// --- managers ---------------------------------------------------------------

ExtensionManager::ExtensionManager(const zyvo25::ClientPtr& c)
    : Common(c, c->ServiceContent.ExtensionManager ? *c->ServiceContent.ExtensionManager : Ref{}) {}

zelc::Result<ExtensionManager> GetExtensionManager(const zyvo25::ClientPtr& c) {
  if (!c->ServiceContent.ExtensionManager) return zelc::Fail("product/version specific feature not supported by target");
  return ExtensionManager(c);
}

zelc::Result<std::vector<types::Extension>> ExtensionManager::List(const zelc::Context& ctx) const {
  mo::ExtensionManager em;
  if (auto st = Properties(ctx, Reference(), {"extensionList"}, &em); !st) return zelc::Fail(st.error());
  return std::move(em.ExtensionList);
}

zelc::Result<std::optional<types::Extension>> ExtensionManager::Find(const zelc::Context& ctx,
                                                                     const std::string& key) const {
  types::FindExtension req;
  req.This = Reference();
  req.ExtensionKey = key;
  auto r = methods::FindExtension(ctx, *Client(), std::move(req));
  if (!r) return zelc::Fail(r.error());
  if (!r->Returnval) return std::optional<types::Extension>();
  return std::optional<types::Extension>(*r->Returnval);
}

zelc::Status ExtensionManager::Register(const zelc::Context& ctx, const types::Extension& e) const {
  types::RegisterExtension req;
  req.This = Reference();
  req.Extension = e;
  auto r = methods::RegisterExtension(ctx, *Client(), std::move(req));
  if (!r) return zelc::Fail(r.error());
  return zelc::Ok();
}

zelc::Status ExtensionManager::Update(const zelc::Context& ctx, const types::Extension& e) const {
  types::UpdateExtension req;
  req.This = Reference();
  req.Extension = e;
  auto r = methods::UpdateExtension(ctx, *Client(), std::move(req));
  if (!r) return zelc::Fail(r.error());
  return zelc::Ok();
}

zelc::Result<std::vector<xml::Poly<types::OptionValue>>> OptionManager::Query(const zelc::Context& ctx,
                                                                              const std::string& name) const {
  types::QueryOptions req;
  req.This = Reference();
  req.Name = name;
  auto r = methods::QueryOptions(ctx, *Client(), std::move(req));
  if (!r) return zelc::Fail(r.error());
  return std::move(r->Returnval);
}

AuthorizationManager::AuthorizationManager(const zyvo25::ClientPtr& c)
    : Common(c, c->ServiceContent.AuthorizationManager ? *c->ServiceContent.AuthorizationManager : Ref{}) {}

zelc::Result<std::vector<types::EntityPrivilege>> AuthorizationManager::HasUserPrivilegeOnEntities(
    const zelc::Context& ctx, const std::vector<Ref>& entities, const std::string& userName,
    const std::vector<std::string>& privIds) const {
  types::HasUserPrivilegeOnEntities req;
  req.This = Reference();
  req.Entities = entities;
  req.UserName = userName;
  req.PrivId = privIds;
  auto r = methods::HasUserPrivilegeOnEntities(ctx, *Client(), std::move(req));
  if (!r) return zelc::Fail(r.error());
  return std::move(r->Returnval);
}

// --- boot entries -----------------------------------------------------------

xml::Poly<types::VirtualMachineBootOptionsBootableDevice> BootEntry(std::string_view kind, int32_t deviceKey) {
  if (kind == "-") return types::VirtualMachineBootOptionsBootableDevice{};
  if (kind == "cdrom") return types::VirtualMachineBootOptionsBootableCdromDevice{};
  if (kind == "floppy") return types::VirtualMachineBootOptionsBootableFloppyDevice{};
  if (kind == "disk") {
    types::VirtualMachineBootOptionsBootableDiskDevice d;
    d.DeviceKey = deviceKey;
    return d;
  }
  if (kind == "ethernet") {
    types::VirtualMachineBootOptionsBootableEthernetDevice d;
    d.DeviceKey = deviceKey;
    return d;
  }
  return {};
}

}  // namespace kalto::object
