// The VM adapter: the identity of both appliances' VMs as it flows through
// the catalogue (container connection and reference per peer), and the VM
// component's operations on them.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "server/component/kr/facts.h"
#include "server/logger/logger.h"
#include "server/util/crypto/sensitive_json.h"
#include "server/workflow/engine/env_access.h"
#include "server/zor/internal/adapter/steps.h"

namespace zelc::zor::internal::adapter {

namespace vmc = component::vm::config;
using nlohmann::json;

namespace {

constexpr const char* kVmNotFoundTarget = "korvane.deployment.migration_upgrade.vm_not_found.target";
constexpr const char* kVmNotFoundSource = "korvane.deployment.migration_upgrade.vm_not_found.source";

// The running activity's test specification, if the engine gave one.
std::optional<std::string> vmTestSpec(const Context& ctx) {
  std::string spec = workflow::engine::TestSpec(ctx);
  if (spec.empty()) return std::nullopt;
  return spec;
}

struct vmPair {
  vmc::Connection conn;
  vmc::Reference ref;
};

Result<vmPair> vmLoadPair(const Context& ctx, const std::string& peer) {
  auto c = LoadConnection(ctx, cfg::VmConn.For(peer));
  if (!c) return Fail(c.error());
  auto r = LoadReference(ctx, cfg::VmVirtualMachine.For(peer));
  if (!r) return Fail(r.error());
  return vmPair{std::move(*c), std::move(*r)};
}

steps::ExecResult vmLoadFailed(const Context& ctx, const Error& e) {
  logger::WithCtxOpID(ctx).Errorf("Failed to load the VM's variables: {}", logger::TruncatedError(e.Text()));
  return steps::Failed(GeneralError());
}

std::string vmUnset(const char* what) { return fmt::format("the VM operation {} is not available", what); }

}  // namespace

// ---- records

Result<vmc::Connection> LoadConnection(const Context& ctx, const Var<cfg::Connection>& v) {
  auto raw = v.Load(ctx);
  if (!raw) return Fail(raw.error());
  auto c = DecodeConnection(*raw);
  if (!c) return Fail(fmt::format("{}: {}", v.String(), c.error().Text()));
  return c;
}

Result<vmc::Connection> DecodeConnection(const cfg::Connection& raw) {
  vmc::Connection c;
  if (raw.Text.empty()) return c;
  try {
    json j = json::parse(raw.Text);
    if (!j.is_object()) return Fail("not a connection");
    c.Name = j.value("name", "");
    c.Auth = j.value("auth", "");
    c.Host = j.value("host", "");
    c.Port = j.value("port", 0);
    c.Username = j.value("username", "");
    if (j.contains("password") && !j["password"].is_null()) c.Password = j["password"].get<util::crypto::Sensitive>();
    c.InsecureSkipVerify = j.value("insecureSkipVerify", false);
    c.Certificate = j.value("certificate", "");
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  return c;
}

Status StoreConnection(const Context& ctx, const Var<cfg::Connection>& v, const vmc::Connection& c) {
  json j;
  try {
    j = json{{"name", c.Name},         {"auth", c.Auth},
             {"host", c.Host},         {"port", c.Port},
             {"username", c.Username}, {"password", c.Password},
             {"insecureSkipVerify", c.InsecureSkipVerify}, {"certificate", c.Certificate}};
  } catch (const std::exception& e) {
    return Fail(fmt::format("{}: {}", v.String(), e.what()));
  }
  return v.Store(ctx, cfg::RawJSON{j.dump()});
}

Result<vmc::Reference> LoadReference(const Context& ctx, const Var<cfg::Reference>& v) {
  auto r = v.Load(ctx);
  if (!r) return Fail(r.error());
  return vmc::Reference{r->UUID, r->Name, r->Username, r->Password};
}

Status StoreReference(const Context& ctx, const Var<cfg::Reference>& v, const vmc::Reference& r) {
  auto old = v.Load(ctx);
  cfg::Reference out;
  // The managed-object id stays while the VM is the same one.
  if (old && old->UUID == r.UUID) out.Value = old->Value;
  out.UUID = r.UUID;
  out.Name = r.Name;
  out.Username = r.Username;
  out.Password = r.Password;
  return v.Store(ctx, out);
}

vmOps VMComponentOps() {
  namespace vm = component::vm;
  vmOps o;
  o.exists = vm::Exists;
  o.deploy = vm::Deploy;
  o.powerOn = vm::PowerOn;
  o.destroy = vm::Destroy;
  o.copyNetworkAdapters = vm::CopyNetworkAdapters;
  o.rename = vm::Rename;
  o.updateResourceAllocation = vm::UpdateResourceAllocation;
  o.shouldUpdateVmHostRules = vm::ShouldUpdateVmHostRules;
  o.updateVmHostRules = vm::UpdateVmHostRules;
  o.startProgram = [](const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                      const vmc::Connection& c, const vmc::Reference& r) {
    std::vector<util::exec::Arg> a(args.begin(), args.end());
    return vm::StartProgram(ctx, program, a, c, r);
  };
  o.uploadFile = vm::UploadFile;
  o.downloadFile = vm::DownloadFile;
  o.thinDiskMode = vm::ThinkDiskMode;
  o.getResourceAllocation = vm::GetResourceAllocation;
  // The usage-data programme is the managed server's setting.
  o.getCeip = component::kr::GetCeip;
  return o;
}

// ---- steps

Step vmImpl::SetUpgradeSpec(Provider ucp, Var<std::vector<cfg::Interface>> interfaces) const {
  return NewStep(kPrefix, "SetUpgradeSpec", {}, [ucp, interfaces](const Context& ctx) -> steps::ExecResult {
    auto p = ucp->Get().UpgradeParameters;
    auto list = interfaces.Load(ctx);
    if (!list) return vmLoadFailed(ctx, list.error());
    vmc::Connection s = vmc::CreateConnection(ctx, p.SourceContainer ? &*p.SourceContainer : nullptr, *list);
    s.Name = "source";
    vmc::Connection t = vmc::CreateConnection(ctx, p.Location.Connection ? &*p.Location.Connection : nullptr, *list);
    t.Name = "target";
    vmc::Connection self = vmc::CreateConnection(ctx, nullptr, {});
    vmc::Reference src;
    vmc::Reference tgt{"", p.Deployment.Name.value_or(""), "root", util::crypto::Sensitive(p.Deployment.RootPassword)};
    const auto& del = p.PostUpgradeConfiguration.DeleteVMPolicy;
    std::string destroy = steps::YesNo(del && del->SourceKR);
    for (auto st : {StoreConnection(ctx, cfg::VmConn.For("source"), s),
                    StoreConnection(ctx, cfg::VmConn.For("target"), t),
                    StoreConnection(ctx, cfg::VmConnSelf.For("source"), self),
                    StoreReference(ctx, cfg::VmVirtualMachine.For("source"), src),
                    StoreReference(ctx, cfg::VmVirtualMachine.For("target"), tgt),
                    cfg::VmDestroy.For("source").Store(ctx, destroy)}) {
      if (!st) return vmLoadFailed(ctx, st.error());
    }
    return steps::Done(fmt::format("source:{},{} target:{},{} {}={}", s.String(), src.String(), t.String(),
                                   tgt.String(), cfg::VmDestroy.For("source").String(), destroy));
  });
}

Step vmImpl::SaveKorvaneNames(Provider ucp) const {
  return NewStep(kPrefix, "SaveKorvaneNames", {}, [ucp](const Context& ctx) -> steps::ExecResult {
    auto uc = ucp->Get();
    auto v = cfg::KrApplianceVersion.For("source").Load(ctx);
    if (!v) return vmLoadFailed(ctx, v.error());
    auto r = LoadReference(ctx, cfg::VmVirtualMachine.For("source"));
    if (!r) return vmLoadFailed(ctx, r.error());
    if (!r->Name.empty()) {
      auto params = ucp->Get().UpgradeParameters;
      params.SourceKRName = r->Name;
      if (auto s = ucp->UpdateUpgradeParameters(ctx, params); !s) {
        logger::WithCtxOpID(ctx).Errorf("Failed to save the source VM's name: {}",
                                        logger::TruncatedError(s.error().Text()));
        return steps::Failed(GeneralError());
      }
    }
    const auto& policy = uc.UpgradeParameters.PostUpgradeConfiguration.RenameVMPolicy;
    if (!policy || (!policy->PreserveOriginalVMName && policy->OldKorvaneVMName.empty())) return steps::Done();
    std::string oldName = r->Name + "-old-" + v->Version;
    std::string post = policy->OldKorvaneVMName.empty() ? oldName : policy->OldKorvaneVMName;
    Status st = cfg::VmVMOriginalName.For("source").Store(ctx, r->Name);
    if (st) st = cfg::VmPostUpgradeName.For("source").Store(ctx, post);
    if (st && policy->PreserveOriginalVMName) st = cfg::VmPostUpgradeName.For("target").Store(ctx, r->Name);
    if (!st) return vmLoadFailed(ctx, st.error());
    return steps::Done();
  });
}

Step vmImpl::ConfigResourceAllocation(std::string when, Provider ucp) const {
  return steps::Supporting(
      NewStep(kPrefix, "ConfigResourceAllocation", {when}, [when, ucp](const Context& ctx) -> steps::ExecResult {
        const auto d = ucp->Get().UpgradeParameters.Deployment;
        std::vector<vmc::ResourceAllocation> list;
        if (d.CPUAllocation && d.CPUAllocation->Allocate == when) {
          list.push_back({"cpu", {d.CPUAllocation->Reservation}});
        }
        if (d.MemoryAllocation && d.MemoryAllocation->Allocate == when) {
          list.push_back({"memory", {d.MemoryAllocation->Reservation}});
        }
        std::vector<cfg::RawJSON> raw;
        for (const auto& a : list) {
          auto text = vmc::MarshalResourceAllocation(a);
          if (!text) return vmLoadFailed(ctx, text.error());
          raw.push_back({*text});
        }
        if (auto s = cfg::VmResourceAllocation.WithExt(when).Store(ctx, raw); !s) return vmLoadFailed(ctx, s.error());
        return steps::Done(vmc::String(list));
      }));
}

Step vmImpl::UpdateResourceAllocation(std::string peer, std::string when) const {
  auto f = ops.updateResourceAllocation;
  return NewStep(kPrefix, "UpdateResourceAllocation", {peer, when}, [f, peer, when](const Context& ctx) -> steps::ExecResult {
    auto fail = [] {
      return steps::Failed(steps::Localized("korvane.deployment.migration_upgrade.post_upgrade.allocate_resource.warning",
                                            "korvane.deployment.migration_upgrade.post_upgrade.allocate_resource.resolution"));
    };
    auto p = vmLoadPair(ctx, peer);
    if (!p) return vmLoadFailed(ctx, p.error());
    auto raw = cfg::VmResourceAllocation.WithExt(when).Load(ctx);
    if (!raw) return vmLoadFailed(ctx, raw.error());
    std::vector<vmc::ResourceAllocation> list;
    for (const auto& r : raw->value_or(std::vector<cfg::RawJSON>{})) {
      auto a = vmc::UnmarshalResourceAllocation(r.Text);
      if (!a) return vmLoadFailed(ctx, a.error());
      list.push_back(*a);
    }
    Status s = f ? f(ctx, list, p->conn, p->ref) : Fail(vmUnset("UpdateResourceAllocation"));
    if (!s) {
      logger::WithCtxOpID(ctx).Errorf("Failed to set the reservations of {}: {}",
                                      logger::Truncated(p->ref.String()), logger::TruncatedError(s.error().Text()));
      return fail();
    }
    return steps::Done(vmc::String(list));
  });
}

Step vmImpl::Exists(std::string peer) const {
  auto f = ops.exists;
  return steps::Supporting(NewStep(kPrefix, "Exists", {peer}, [f, peer](const Context& ctx) -> steps::ExecResult {
    auto p = vmLoadPair(ctx, peer);
    if (!p) return vmLoadFailed(ctx, p.error());
    Result<bool> found = false;
    if (auto spec = vmTestSpec(ctx)) {
      if (*spec == "error") {
        found = Fail("error");
      } else {
        found = *spec == "vm.Exists()";
      }
    } else {
      found = f ? f(ctx, p->conn, p->ref) : Fail(vmUnset("Exists"));
    }
    if (!found) {
      logger::WithCtxOpID(ctx).Errorf("Failed to check whether {} exists: {}",
                                      logger::Truncated(p->ref.String()), logger::TruncatedError(found.error().Text()));
      return steps::Failed(BareError(), "no");
    }
    return steps::Done(steps::YesNo(*found));
  }));
}

Step vmImpl::Deploy(std::string peer) const {
  auto f = ops.deploy;
  return NewStep(kPrefix, "Deploy", {peer}, [f, peer](const Context& ctx) -> steps::ExecResult {
    auto p = vmLoadPair(ctx, peer);
    if (!p) return vmLoadFailed(ctx, p.error());
    auto raw = cfg::VmDeploy.Load(ctx);
    if (!raw) return vmLoadFailed(ctx, raw.error());
    vmc::Deploy d;
    if (auto s = vmc::UnmarshalDeploy(raw->Text, &d); !s) return vmLoadFailed(ctx, s.error());
    auto ref = f ? f(ctx, p->conn, p->ref, std::move(d)) : Fail(vmUnset("Deploy"));
    if (!ref) {
      logger::WithCtxOpID(ctx).Errorf("Failed to deploy {}: {}",
                                      logger::Truncated(p->ref.String()), logger::TruncatedError(ref.error().Text()));
      return steps::Failed(steps::Localized("korvane.deployment.migration_upgrade.target_unable_to_deploy_error", steps::kZR));
    }
    if (auto s = StoreReference(ctx, cfg::VmVirtualMachine.For(peer), *ref); !s) return vmLoadFailed(ctx, s.error());
    return steps::Done(ref->String());
  });
}

Step vmImpl::Destroy(std::string peer) const {
  auto f = ops.destroy;
  return NewStep(kPrefix, "Destroy", {peer}, [f, peer](const Context& ctx) -> steps::ExecResult {
    auto p = vmLoadPair(ctx, peer);
    if (!p) return vmLoadFailed(ctx, p.error());
    Status s = f ? f(ctx, p->conn, p->ref) : Fail(vmUnset("Destroy"));
    if (s) return steps::Done(p->ref.String());
    logger::WithCtxOpID(ctx).Errorf("Failed to destroy {}: {}",
                                    logger::Truncated(p->ref.String()), logger::TruncatedError(s.error().Text()));
    const std::string res = "korvane.deployment.migration_upgrade.failed_to_delete_vm.resolution";
    if (peer == "source") {
      return steps::Failed(steps::Localized("korvane.deployment.migration_upgrade.failed_to_delete_vm", res,
                                            {p->ref.Name}, {p->ref.Name}));
    }
    return steps::Failed(
        steps::Localized("korvane.deployment.migration_upgrade.failed_to_delete_target_error", res, {}, {p->ref.Name}));
  });
}

Step vmImpl::PowerOn(std::string peer) const {
  auto f = ops.powerOn;
  return NewStep(kPrefix, "PowerOn", {peer}, [f, peer](const Context& ctx) -> steps::ExecResult {
    auto p = vmLoadPair(ctx, peer);
    if (!p) return vmLoadFailed(ctx, p.error());
    auto a = cfg::NetAddress.For(peer).Load(ctx);
    if (!a) return vmLoadFailed(ctx, a.error());
    bool ipv4 = a->Family == "inet";
    auto ip = f ? f(ctx, ipv4, p->conn, p->ref) : Fail(vmUnset("PowerOn"));
    if (ip) return steps::Done(*ip);
    logger::WithCtxOpID(ctx).Errorf("Failed to power on {}: {}",
                                    logger::Truncated(p->ref.String()), logger::TruncatedError(ip.error().Text()));
    if (auto e = quarnErrConnect(ip.error())) return steps::Failed(*e);
    return steps::Failed(steps::Localized("korvane.deployment.migration_upgrade.deployer.failed_to_power_on_error", steps::kZR));
  });
}

Step vmImpl::CopyNetworkAdapters(std::string from, std::string to) const {
  auto f = ops.copyNetworkAdapters;
  return NewStep(kPrefix, "CopyNetworkAdapters", {from, to}, [f, from, to](const Context& ctx) -> steps::ExecResult {
    auto src = vmLoadPair(ctx, from);
    if (!src) return vmLoadFailed(ctx, src.error());
    auto tgt = vmLoadPair(ctx, to);
    if (!tgt) return vmLoadFailed(ctx, tgt.error());
    Status s = f ? f(ctx, src->conn, src->ref, tgt->conn, tgt->ref) : Fail(vmUnset("CopyNetworkAdapters"));
    if (s) return steps::Done();
    const Error& err = s.error();
    logger::WithCtxOpID(ctx).Errorf("Failed to copy the network adapters of {} to {}: {}", src->ref.String(),
                                    tgt->ref.String(), err.Text());
    if (auto e = quarnErrConnect(err)) return steps::Failed(*e);
    const auto& find = vmc::ErrFind();
    if (err.Is(find.Kind()) || err.Is(vmc::ErrNotFound().Kind())) {
      auto uuid = errorx::Param<std::string>(err, &find, "uuid");
      if (uuid && *uuid == tgt->ref.UUID) {
        return steps::Failed(steps::Localized(kVmNotFoundTarget, std::string(kVmNotFoundTarget) + ".resolution",
                                              {tgt->conn.Host}));
      }
      return steps::Failed(
          steps::Localized(kVmNotFoundSource, std::string(kVmNotFoundSource) + ".resolution", {src->conn.Host}));
    }
    return steps::Failed(
        steps::Localized("korvane.deployment.migration_upgrade.deployer.unable_to_add_additional_ethernet_cards.error",
                         "korvane.deployment.migration_upgrade.deployer.unable_to_add_additional_ethernet_cards.resolution"));
  });
}

Step vmImpl::StartProgram(std::string peer, Var<std::vector<cfg::RawJSON>> command) const {
  auto f = ops.startProgram;
  return steps::Supporting(NewStep(
      kPrefix, "StartProgram", {peer, command.String()}, [f, peer, command](const Context& ctx) -> steps::ExecResult {
        auto p = vmLoadPair(ctx, peer);
        if (!p) return vmLoadFailed(ctx, p.error());
        auto list = command.Load(ctx);
        if (!list) return vmLoadFailed(ctx, list.error());
        // The program's path and its arguments; a command that names no
        // program fails here rather than in the guest.
        std::vector<std::string> texts;
        for (const auto& el : *list) {
          json j = json::parse(el.Text, nullptr, false);
          if (j.is_string()) {
            texts.push_back(j.get<std::string>());
          } else if (!texts.empty() && !j.is_discarded() && !j.is_null()) {
            texts.push_back(j.dump());
          } else {
            texts.clear();
            break;
          }
        }
        if (texts.empty()) {
          std::string why = fmt::format("{} names no program", command.String());
          logger::WithCtxOpID(ctx).Errorf("Failed to start a program in {}: {}",
                                          logger::Truncated(p->ref.String()), logger::Truncated(why));
          return steps::Failed(BareError(), "err:" + why);
        }
        Status s = Ok();
        if (auto spec = vmTestSpec(ctx)) {
          if (*spec == "error") s = Fail("error");
        } else if (!f) {
          s = Fail(vmUnset("StartProgram"));
        } else {
          std::vector<std::string> args(texts.begin() + 1, texts.end());
          auto out = f(ctx, texts[0], args, p->conn, p->ref);
          if (!out) s = Fail(out.error());
        }
        if (s) return steps::Done("yes");
        logger::WithCtxOpID(ctx).Errorf("Program {} failed in {}: {}",
                                        logger::Truncated(texts[0]), logger::Truncated(p->ref.String()),
                                        logger::TruncatedError(s.error().Text()));
        return steps::Failed(BareError(), "err:" + s.error().Text());
      }));
}

namespace {

Step vmFileStep(std::string_view method, std::string peer, Var<std::string> local, Var<std::string> guest,
              std::function<Status(const Context&, const std::string&, const std::string&, const vmc::Connection&,
                                   const vmc::Reference&)>
                  f) {
  return NewStep(VM::kPrefix, method, {peer, local.String(), guest.String()},
                 [method, f, peer, local, guest](const Context& ctx) -> steps::ExecResult {
                   auto p = vmLoadPair(ctx, peer);
                   if (!p) return vmLoadFailed(ctx, p.error());
                   auto l = local.Load(ctx);
                   if (!l) return vmLoadFailed(ctx, l.error());
                   auto g = guest.Load(ctx);
                   if (!g) return vmLoadFailed(ctx, g.error());
                   std::string out = fmt::format("local:[{}], guest:[{}]", *l, *g);
                   Status s = f ? f(ctx, *l, *g, p->conn, p->ref) : Fail(vmUnset(std::string(method).c_str()));
                   if (s) return steps::Done(out);
                   logger::WithCtxOpID(ctx).Errorf("{} failed ({}): {}",
                                                   logger::Truncated(method), logger::Truncated(out),
                                                   logger::TruncatedError(s.error().Text()));
                   return steps::Failed(BareError(), out);
                 });
}

}  // namespace

Step vmImpl::UploadFile(std::string peer, Var<std::string> local, Var<std::string> guest) const {
  return vmFileStep("UploadFile", std::move(peer), std::move(local), std::move(guest), ops.uploadFile);
}

Step vmImpl::DownloadFile(std::string peer, Var<std::string> local, Var<std::string> guest) const {
  return vmFileStep("DownloadFile", std::move(peer), std::move(local), std::move(guest), ops.downloadFile);
}

Step vmImpl::Rename(std::string peer, Var<std::string> name) const {
  auto f = ops.rename;
  return NewStep(kPrefix, "Rename", {peer, name.String()}, [f, peer, name](const Context& ctx) -> steps::ExecResult {
    auto p = vmLoadPair(ctx, peer);
    if (!p) return vmLoadFailed(ctx, p.error());
    auto n = name.Load(ctx);
    if (!n) return vmLoadFailed(ctx, n.error());
    auto r = f ? f(ctx, *n, p->conn, p->ref) : Fail(vmUnset("Rename"));
    if (r) {
      if (auto s = StoreReference(ctx, cfg::VmVirtualMachine.For(peer), *r); !s) return vmLoadFailed(ctx, s.error());
      return steps::Done(fmt::format("{}: {}, name:{}", peer, p->ref.String(), *n));
    }
    logger::WithCtxOpID(ctx).Errorf("Failed to rename {} to {}: {}",
                                    logger::Truncated(p->ref.String()), logger::Truncated(*n),
                                    logger::TruncatedError(r.error().Text()));
    return steps::Failed(steps::Localized("korvane.deployment.migration_upgrade.failed_to_change_vm_name",
                                          "korvane.deployment.migration_upgrade.failed_to_change_vm_name.resolution",
                                          {p->ref.UUID, *n}));
  });
}

namespace {

constexpr const char* kVmRulesError = "korvane.deployment.migration_upgrade.vmhostrules.update_host_rules.error";
constexpr const char* kVmRulesResolution = "korvane.deployment.migration_upgrade.vmhostrules.update_host_rules.resolution";

struct vmRulesVars {
  vmc::Connection conn;
  vmc::Reference src, tgt;
};
Result<vmRulesVars> vmLoadRules(const Context& ctx) {
  auto c = LoadConnection(ctx, cfg::VmConn.For("target"));
  if (!c) return Fail(c.error());
  auto s = LoadReference(ctx, cfg::VmVirtualMachine.For("source"));
  if (!s) return Fail(s.error());
  auto t = LoadReference(ctx, cfg::VmVirtualMachine.For("target"));
  if (!t) return Fail(t.error());
  return vmRulesVars{*c, *s, *t};
}

}  // namespace

Step vmImpl::ShouldUpdateVMHostRules() const {
  auto f = ops.shouldUpdateVmHostRules;
  return NewStep(kPrefix, "ShouldUpdateVMHostRules", {}, [f](const Context& ctx) -> steps::ExecResult {
    auto v = vmLoadRules(ctx);
    if (!v) return vmLoadFailed(ctx, v.error());
    auto yes = f ? f(ctx, v->conn, v->src, v->tgt) : Fail(vmUnset("ShouldUpdateVmHostRules"));
    if (yes) return steps::Done(steps::YesNo(*yes));
    logger::WithCtxOpID(ctx).Errorf("Failed to compare the VMs' clusters: {}",
                                    logger::TruncatedError(yes.error().Text()));
    return steps::Failed(steps::Localized(kVmRulesError, kVmRulesResolution), "no");
  });
}

Step vmImpl::UpdateVMHostRules() const {
  auto f = ops.updateVmHostRules;
  return NewStep(kPrefix, "UpdateVMHostRules", {}, [f](const Context& ctx) -> steps::ExecResult {
    auto v = vmLoadRules(ctx);
    if (!v) return vmLoadFailed(ctx, v.error());
    Status s = f ? f(ctx, v->conn, v->src, v->tgt) : Fail(vmUnset("UpdateVmHostRules"));
    if (s) return steps::Done();
    logger::WithCtxOpID(ctx).Errorf("Failed to move the VM rules: {}", logger::TruncatedError(s.error().Text()));
    return steps::Failed(steps::Localized(kVmRulesError, kVmRulesResolution));
  });
}

}  // namespace zelc::zor::internal::adapter
