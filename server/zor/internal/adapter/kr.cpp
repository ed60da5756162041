// The managed-server adapter: an appliance's version, its own VM in a
// container, the wait until a new appliance has configured itself, the
// passwords removed from its VM, its machine certificate and the server
// features the upgrade records.
#include <fmt/format.h>

#include "server/component/kr/facts.h"
#include "server/component/kr/kr.h"
#include "server/component/kr/validation.h"
#include "server/logger/logger.h"
#include "server/zor/internal/adapter/infra.h"
#include "server/zor/internal/adapter/steps.h"

namespace zelc::zor::internal::adapter {

namespace {

constexpr const char* kKrM = "korvane.deployment.migration_upgrade.";

std::string krM(std::string_view rest) { return std::string(kKrM) + std::string(rest); }

Error krUnset(const char* what) { return Error(std::string("the managed-server operation ") + what + " is not available"); }

// The container and the VM of a peer; values never stored load as empty
// records, which the component then fails to reach.
struct krPair {
  component::vm::config::Connection conn;
  component::vm::config::Reference ref;
};
krPair krLoad(const Context& ctx, const std::string& peer) {
  krPair p;
  if (auto c = LoadConnection(ctx, cfg::VmConn.For(peer))) p.conn = std::move(*c);
  else logger::WithCtxOpID(ctx).Warnf("The VM container of {} does not load: {}",
                                      logger::Truncated(peer), logger::TruncatedError(c.error().Text()));
  if (auto r = LoadReference(ctx, cfg::VmVirtualMachine.For(peer))) p.ref = std::move(*r);
  else logger::WithCtxOpID(ctx).Warnf("The VM of {} does not load: {}",
                                      logger::Truncated(peer), logger::TruncatedError(r.error().Text()));
  return p;
}

// The message of a wait that gave up, by its kind, tested in this order.
std::string krWaitMessage(const Error& e) {
  if (e.Is(component::kr::ErrCanceled().Kind())) return krM("deployment.operation_stopped");
  if (e.Is(component::kr::ErrTimeout().Kind())) return krM("deployment.operation_time_out");
  if (e.Is(component::kr::ErrUnreachable().Kind())) return krM("target_deployment_unreachable_error");
  return krM("target_deployment_failed_error");
}

}  // namespace

krOps KRComponentOps() {
  krOps o;
  o.getVersion = component::kr::GetVersion;
  o.findVirtualMachine = component::kr::FindVirtualMachine;
  o.waitConfigured = [](const Context& ctx, const krOps::Conn& c, const krOps::Ref& r, cfg::Address a) {
    return component::kr::WaitConfigured(ctx, 0, c, r, std::move(a));
  };
  o.removeSensitiveConfig = component::kr::RemoveSensitiveConfig;
  o.getYiq = component::kr::GetYiq;
  o.getHVFOLD = component::kr::GetHVFOLD;
  o.getKRHA = [](const Context& ctx, const Provider& ucp) -> Result<std::string> {
    if (!ucp) return Fail("no upgrade context");
    return component::kr::GetKRHA(ctx, *ucp);
  };
  o.publicCertificate = component::kr::GetPublicCertificateViaGuestOps;
  o.setCeip = component::kr::SetCeip;
  return o;
}

std::shared_ptr<KR> NewKR() {
  auto k = std::make_shared<krImpl>();
  k->ops = KRComponentOps();
  return k;
}

Step krImpl::GetVersion(std::string peer) const {
  auto f = ops.getVersion;
  return NewStep(kPrefix, "GetVersion", {peer}, [f, peer](const Context& ctx) -> steps::ExecResult {
    // The version is always this appliance's; the peer names the variable.
    auto [v, s] = f ? f(ctx) : std::pair{util::appliance::Version{}, Status(Fail(krUnset("GetVersion")))};
    if (!s) {
      logger::WithCtxOpID(ctx).Errorf("Failed to read the appliance version: {}",
                                      logger::TruncatedError(s.error().Text()));
      return steps::Failed(steps::Localized(
          peer == "source" ? krM("version_not_found_error") : krM("target_version_not_found_error"), steps::kUR));
    }
    if (auto st = cfg::KrApplianceVersion.For(peer).Store(ctx, v); !st) return steps::Failed(st.error());
    return steps::Done(v.String());
  });
}

Step krImpl::FindVirtualMachine(std::string peer) const {
  auto f = ops.findVirtualMachine;
  return NewStep(kPrefix, "FindVirtualMachine", {peer}, [f, peer](const Context& ctx) -> steps::ExecResult {
    auto log = logger::WithCtxOpID(ctx);
    component::vm::config::Connection c;
    if (auto loaded = LoadConnection(ctx, cfg::VmConn.For(peer))) c = std::move(*loaded);
    else log.Warnf("The VM container of {} does not load: {}",
                   logger::Truncated(peer), logger::TruncatedError(loaded.error().Text()));
    auto failed = [&](const Error& e) {
      log.Errorf("Failed to find the VM of {} through {}: {}",
                 logger::Truncated(peer), logger::Truncated(c.String()), logger::TruncatedError(e.Text()));
      if (auto q = quarnErrConnect(e)) return steps::Failed(*q);
      return steps::Failed(steps::Localized(krM("vm_not_found.source"), krM("vm_not_found.source.resolution"), {c.Host}));
    };
    auto find = [&](const component::vm::config::Connection& in) -> Result<component::vm::config::Reference> {
      if (!f) return Fail(krUnset("FindVirtualMachine"));
      return f(ctx, in);
    };
    auto ref = find(c);
    if (!ref) return failed(ref.error());
    std::optional<component::vm::config::Connection> replaced;
    if (peer == "source" && ref->UUID.empty()) {
      // A source VM that only the target's container holds: later steps
      // reach it through that container.
      component::vm::config::Connection t;
      if (auto loaded = LoadConnection(ctx, cfg::VmConn.For("target"))) t = std::move(*loaded);
      else log.Warnf("The VM container of target does not load: {}", logger::TruncatedError(loaded.error().Text()));
      auto viaTarget = find(t);
      if (!viaTarget) return failed(viaTarget.error());
      if (!viaTarget->UUID.empty()) {
        log.Warnf("Found source VM with UUID {} in the target container will use it for source connection from now "
                  "on overriding the provided source container",
                  viaTarget->UUID);
        ref = std::move(viaTarget);
        replaced = std::move(t);
      }
    }
    if (replaced) {
      if (auto s = StoreConnection(ctx, cfg::VmConn.For("source"), *replaced); !s) return steps::Failed(s.error());
    }
    if (auto s = StoreReference(ctx, cfg::VmVirtualMachine.For(peer), *ref); !s) return steps::Failed(s.error());
    return steps::Done(c.String() + ", " + ref->String());
  });
}

Step krImpl::WaitConfigured(std::string peer) const {
  auto f = ops.waitConfigured;
  return NewStep(kPrefix, "WaitConfigured", {peer}, [f, peer](const Context& ctx) -> steps::ExecResult {
    auto log = logger::WithCtxOpID(ctx);
    auto p = krLoad(ctx, peer);
    cfg::Address want;
    if (auto a = cfg::NetAddress.For(peer).Load(ctx)) want = std::move(*a);
    else log.Infof("No address is expected for {}: {}",
                   logger::Truncated(peer), logger::TruncatedError(a.error().Text()));
    auto autoCancel = cfg::ParamAutoCancel.Load(ctx);
    const std::string resolution = autoCancel && *autoCancel == "yes"
                                       ? krM("deployment.operation_problem_auto_cancel.resolution")
                                       : krM("deployment.operation_problem.resolution");
    auto [got, s] = f ? f(ctx, p.conn, p.ref, want) : std::pair{want, Status(Fail(krUnset("WaitConfigured")))};
    if (!s) {
      log.Errorf("The new appliance {} did not report itself configured: {}",
                 logger::Truncated(p.ref.String()), logger::TruncatedError(s.error().Text()));
      if (auto q = quarnErrConnect(s.error())) return steps::Failed(*q);
      return steps::Failed(steps::Localized(krWaitMessage(s.error()), resolution, {p.ref.Name}));
    }
    if (auto st = cfg::NetAddress.For(peer).Store(ctx, got); !st) return steps::Failed(st.error());
    return steps::Done(fmt::format("{}:{}:{}", got.Family, got.Type, got.AsStringWithPrefix()));
  });
}

Step krImpl::RemoveSensitiveConfig(std::string peer) const {
  auto f = ops.removeSensitiveConfig;
  return NewStep(kPrefix, "RemoveSensitiveConfig", {peer}, [f, peer](const Context& ctx) -> steps::ExecResult {
    auto p = krLoad(ctx, peer);
    Status s = f ? f(ctx, p.conn, p.ref) : Fail(krUnset("RemoveSensitiveConfig"));
    if (s) return steps::Done();
    logger::WithCtxOpID(ctx).Errorf("Failed to remove the passwords from {}: {}",
                                    logger::Truncated(p.ref.String()), logger::TruncatedError(s.error().Text()));
    if (auto q = quarnErrConnect(s.error())) return steps::Failed(*q);
    return steps::Failed(BareError());
  });
}

Step krImpl::GetYiq() const {
  auto f = ops.getYiq;
  return NewStep(kPrefix, "GetYiq", {}, [f](const Context& ctx) -> steps::ExecResult {
    // "no" stands even when the question fails.
    if (auto s = cfg::KrYIQ.Store(ctx, "no"); !s) return steps::Failed(s.error());
    auto yes = f ? f(ctx) : Result<bool>(Fail(krUnset("GetYiq")));
    if (!yes) {
      logger::WithCtxOpID(ctx).Errorf("Failed to learn whether the server is in linked mode: {}",
                                      logger::TruncatedError(yes.error().Text()));
      return steps::Failed(BareError());
    }
    if (*yes) {
      if (auto s = cfg::KrYIQ.Store(ctx, "yes"); !s) return steps::Failed(s.error());
    }
    return steps::Done();
  });
}

Step krImpl::GetHVFOLD(std::string peer) const {
  auto f = ops.getHVFOLD;
  if (peer.empty()) peer = "source";
  return NewStep(kPrefix, "GetHVFOLD", {}, [f, peer](const Context& ctx) -> steps::ExecResult {
    auto log = logger::WithCtxOpID(ctx);
    component::vm::config::Connection c;
    if (auto loaded = LoadConnection(ctx, cfg::VmConnSelf.For(peer))) c = std::move(*loaded);
    else log.Warnf("The server connection of {} does not load: {}",
                   logger::Truncated(peer), logger::TruncatedError(loaded.error().Text()));
    auto yes = f ? f(ctx, c) : Result<bool>(Fail(krUnset("GetHVFOLD")));
    if (!yes) {
      log.Errorf("Failed to learn whether the server is part of the cloud platform bundle: {}",
                 logger::TruncatedError(yes.error().Text()));
      return steps::Failed(BareError());
    }
    // Outside the bundle the variable keeps what it holds ("HVBASE").
    if (*yes) {
      if (auto s = cfg::KrHVFOLD.Store(ctx, "HVFOLD"); !s) return steps::Failed(s.error());
    }
    return steps::Done();
  });
}

Step krImpl::GetKRHA(Provider ucp) const {
  auto f = ops.getKRHA;
  return NewStep(kPrefix, "GetKRHA", {}, [f, ucp](const Context& ctx) -> steps::ExecResult {
    auto kind = f ? f(ctx, ucp) : Result<std::string>(Fail(krUnset("GetKRHA")));
    if (!kind) {
      logger::WithCtxOpID(ctx).Errorf("Failed to learn the KRHA configuration: {}",
                                      logger::TruncatedError(kind.error().Text()));
      return steps::Failed(BareError());
    }
    if (auto s = cfg::KrKRHA.Store(ctx, *kind); !s) return steps::Failed(s.error());
    return steps::Done();
  });
}

Step krImpl::CollectPublicCertificate() const {
  auto f = ops.publicCertificate;
  return NewStep(kPrefix, "CollectPublicCertificate", {}, [f](const Context& ctx) -> steps::ExecResult {
    auto p = krLoad(ctx, "target");
    auto pem = f ? f(ctx, p.conn, p.ref) : Result<std::string>(Fail(krUnset("CollectPublicCertificate")));
    if (!pem) {
      logger::WithCtxOpID(ctx).Errorf("Failed to read the machine certificate of {}: {}", p.ref.String(),
                                      pem.error().Text());
      return steps::Failed(steps::Localized(krM("stage.cannot_download_target_cert_error"),
                                            krM("stage.cannot_download_target_cert_resolution")));
    }
    if (auto s = cfg::KrTargetPublicCert.Store(ctx, *pem); !s) return steps::Failed(s.error());
    return steps::Done();
  });
}

Step krImpl::SetCeip(Provider ucp) const {
  auto f = ops.setCeip;
  return NewStep(kPrefix, "SetCeip", {}, [f, ucp](const Context& ctx) -> steps::ExecResult {
    bool on = false;  // no flag is no consent
    if (ucp) {
      if (auto c = ucp->Get().UpgradeParameters.Deployment.CEIP) on = *c;
    }
    Status s = f ? f(ctx, on) : Fail(krUnset("SetCeip"));
    if (s) return steps::Done();
    logger::WithCtxOpID(ctx).Errorf("Failed to set the usage-data programme to {}: {}",
                                    on, logger::TruncatedError(s.error().Text()));
    return steps::Failed(steps::Localized(krM("set_ceip.error"), krM("set_ceip.resolution")));
  });
}

}  // namespace zelc::zor::internal::adapter
