// The upgrade-control adapter: process parameters from the user's upgrade
// parameters, the steps over a notification collector, the prechecks run
// in the workflow, the target's record and failure, and the service's
// re-initialisation after the switchover.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <chrono>

#include <nlohmann/json.hpp>

#include "quarnrt/bindings/binding_type.h"
#include "server/component/patchrunner/config/config.h"
#include "server/database/database.h"
#include "server/locerrors/locerrors.h"
#include "server/logger/logger.h"
#include "server/pkg/tes/tes.h"
#include "server/serviceconfig/serviceconfig.h"
#include "server/upgrade/progress/gojson.h"
#include "server/util/appliance/pnid.h"
#include "server/util/appliance/version.h"
#include "server/util/certificates/certificates.h"
#include "server/util/kaltoclient/kaltoclient.h"
#include "server/util/message/message.h"
#include "server/util/notifications/notifications.h"
#include "server/zor/internal/adapter/steps.h"

namespace zelc::zor::internal::adapter {

namespace {

using steps::Done;
using steps::ExecResult;
using steps::Failed;

constexpr const char* kCleanUp = "CLEAN_UP";

std::string Key(const cfg::Cfg<std::string>& v) { return v.String(); }

std::optional<zelc::upgrade::datamodels::CancellationPolicy> Policy(const Provider& ucp) {
  if (!ucp) return std::nullopt;
  return ucp->Get().UpgradeParameters.CancellationPolicy;
}

// Stores a text parameter and answers with it.
ExecResult StoreText(const Context& ctx, const Var<std::string>& v, std::string value) {
  if (auto s = v.Store(ctx, value); !s) return Failed(s.error());
  return Done(std::move(value));
}

constexpr const char* kValidationFailure = "korvane.deployment.migration_upgrade.validation_failure_error";
constexpr const char* kValidationFailureRes = "korvane.deployment.migration_upgrade.validation_failure_resolution";
constexpr const char* kTargetHealth = "korvane.deployment.migration_upgrade.target_health_error";
constexpr const char* kTargetHealthRes = "korvane.deployment.migration_upgrade.target_health_resolution";
constexpr const char* kInvalidVersion = "korvane.deployment.migration_upgrade.invalid_target_version";
constexpr const char* kInvalidVersionRes = "korvane.deployment.migration_upgrade.invalid_target_version.resolution";
constexpr const char* kTargetHealthCheck = "migration_upgrade.precheck.target.health";
constexpr const char* kCancelState = "Cancel";
constexpr const char* kTargetSwitchoverState = "TargetSwitchover";

using Wrapper = util::notifications::Wrapper;

bool IsFrameworkError(const Error& e) { return e.Payload<quarn::bindings::StructurePayload>() != nullptr; }

Error ValidationFailure() {
  return util::message::Definition{kValidationFailure, kValidationFailureRes}.InvalidArgumentErr();
}

// Every execution's notifications, list by list, without duplicates.
Wrapper Gathered(const PrecheckFindings& f) {
  Wrapper w;
  for (const auto& n : f.Executions) w.Append(n);
  w.RemoveDuplicates();
  return w;
}

// A step body that needs the upgrade context fails plainly without one.
std::optional<ExecResult> NoProvider(const Context& ctx, const Provider& ucp) {
  if (ucp) return std::nullopt;
  logger::WithCtxOpID(ctx).Error("The step has no upgrade context");
  return Failed(GeneralError());
}

// The patch hooks' discovery record; a record that does not read is left
// out with a log line, as the precheck tasks do.
std::optional<component::patchrunner::config::Discovery> LoadDiscovery(const Context& ctx) {
  auto raw = cfg::PatchRunnerHookDiscovery.Load(ctx);
  if (!raw || raw->Text.empty() || raw->Text == "null") return std::nullopt;
  auto d = component::patchrunner::config::ParseDiscovery(raw->Text);
  if (!d) {
    logger::WithCtxOpID(ctx).Errorf("Failed to read the discovery result: {}",
                                    logger::TruncatedError(d.error().Text()));
    return std::nullopt;
  }
  return std::move(*d);
}

// A certificate body without its block markers is accepted too.
Result<util::certificates::Certificate> ParseCertificate(const std::string& text) {
  if (text.find("-----BEGIN") != std::string::npos) return util::certificates::Parse(text);
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return Fail("the certificate is empty");
  const auto last = text.find_last_not_of(" \t\r\n");
  return util::certificates::Parse("-----BEGIN CERTIFICATE-----\n" + text.substr(first, last - first + 1) +
                                   "\n-----END CERTIFICATE-----\n");
}

}  // namespace

ServiceOps::ServiceOps()
    : readPNID(util::appliance::ReadPNID),
      renewTokenClient(tes::RenewSharedClient),
      initConfig(serviceconfig::Initialize),
      refreshConfig(serviceconfig::RefreshConfig),
      currentConfig(serviceconfig::Get) {}

Status reopenDatabase(const Context& ctx, const serviceconfig::ServiceConfig& c) {
  std::shared_ptr<database::Pool> old = database::HasSQLDb() ? database::GetSQLDb() : nullptr;
  // Opening first: a handle that does not open leaves the service its old one.
  if (auto s = database::InitDb(ctx, c); !s) return s;
  if (old) {
    if (auto s = old->Close(); !s)
      logger::WithCtxOpID(ctx).Errorf("Failed to close the replaced db handle: {}",
                                      logger::TruncatedError(s.error().Text()));
  }
  return Ok();
}

Step zorImpl::InitParamNetSwap(Provider ucp, Var<std::string> v) const {
  return NewStep(kPrefix, "InitParam", {Key(v)}, [ucp, v](const Context& ctx) -> ExecResult {
    auto p = Policy(ucp);
    // Only the exact upper-case type asks for a direct connection.
    bool direct = p && p->SourceConnection && p->SourceConnection->ConnectionType == "DIRECT";
    return StoreText(ctx, v, steps::YesNo(direct));
  });
}

Step zorImpl::InitParamSourceShutdown(Provider ucp, Var<std::string> v) const {
  return NewStep(kPrefix, "InitParam", {Key(v)}, [ucp, v](const Context& ctx) -> ExecResult {
    return StoreText(ctx, v, ucp ? ucp->Get().UpgradeParameters.SourceShutdownPolicy : std::string());
  });
}

Step zorImpl::InitParamWorkDir(std::string dir, Var<std::string> v) const {
  return steps::Supporting(NewStep(kPrefix, "InitParam", {Key(v)}, [dir, v](const Context& ctx) -> ExecResult {
    return StoreText(ctx, v, dir);
  }));
}

Step zorImpl::InitParamAutoCancel(Provider ucp, Var<std::string> v) const {
  return NewStep(kPrefix, "InitParam", {Key(v)}, [ucp, v](const Context& ctx) -> ExecResult {
    auto p = Policy(ucp);
    bool on = p && p->AutoCancel && !serviceconfig::Get().Upgrade.DisableAutoCancellation;
    return StoreText(ctx, v, steps::YesNo(on));
  });
}

Step zorImpl::InitParamCancelMethod(Provider ucp, Var<std::vector<std::string>> v) const {
  return steps::Supporting(
      NewStep(kPrefix, "InitParamCancelMethod", {v.String()}, [ucp, v](const Context& ctx) -> ExecResult {
        std::vector<std::string> accepted, shown;
        if (auto p = Policy(ucp)) {
          for (const auto& m : p->Methods) {
            if (m == kCleanUp) {
              accepted.push_back(m);
              shown.push_back(m);
            } else {
              shown.push_back(m + "(ignored)");
            }
          }
        }
        if (accepted.empty()) {
          shown.push_back(std::string(kCleanUp) + "(default)");
          accepted.push_back(kCleanUp);
        }
        if (auto s = v.Store(ctx, accepted); !s) return Failed(s.error());
        return Done(fmt::format("Cancel via: {}", fmt::join(shown, ", ")));
      }));
}

Step zorImpl::ClearNotifications(std::shared_ptr<status::Notifications> n) const {
  return steps::Supporting(
      NewStep(kPrefix, "ClearNotifications", {n->Cfg.String()}, [n](const Context& ctx) -> ExecResult {
        if (auto s = n->Clear(ctx); !s) return Failed(s.error());
        return Done();
      }));
}

Step zorImpl::FailOnErrors(std::shared_ptr<status::Notifications> n) const {
  return steps::Supporting(NewStep(kPrefix, "FailOnErrors", {n->Cfg.String()}, [n](const Context& ctx) -> ExecResult {
    if (auto s = n->ConvertToError(ctx); !s) return Failed(s.error());
    return Done();
  }));
}

Step zorImpl::PublishNotifications(std::shared_ptr<status::Notifications> n, bool dropErrors,
                                   bool failOnErrors) const {
  return steps::Supporting(
      NewStep(kPrefix, "PublishNotifications", {n->Cfg.String()},
              [n, dropErrors, failOnErrors](const Context& ctx) -> ExecResult {
                auto shown = n->PublishNotifications(ctx, dropErrors);
                if (!shown) return Failed(shown.error());
                if (failOnErrors && shown->HasErrors())
                  return Failed(steps::Localized("korvane.deployment.migration_upgrade.validation_failure_error",
                                                 "korvane.deployment.migration_upgrade.validation_failure_resolution"));
                return Done();
              }));
}

Step zorImpl::Validate(std::shared_ptr<status::Notifications> n, Provider ucp) const {
  return NewStep(kPrefix, "Validate", {}, [n, ucp, run = validate](const Context& ctx) -> ExecResult {
    if (auto f = NoProvider(ctx, ucp)) return *f;
    auto log = logger::WithCtxOpID(ctx);
    auto uc = ucp->Get();
    log.Infof("Prechecking upgrade {}", logger::Truncated(uc.UUID));
    if (!run) {
      log.Error("No precheck runner is set");
      return Failed(GeneralError());
    }
    PrecheckOptions o;
    o.MaxConcurrency = serviceconfig::Get().Upgrade.PrecheckMaxConcurrency;
    PrecheckFindings found = run(ctx, uc.GetValidationParams(), o);
    auto discovery = LoadDiscovery(ctx);

    Wrapper all;
    if (discovery) all.Append(component::patchrunner::config::ConvertMismatches(discovery->MisMatches));
    all.Append(Gathered(found));
    if (!all.Empty()) {
      if (auto s = n->Add(ctx, &all); !s) return Failed(s.error());
      if (auto p = n->PublishNotifications(ctx, false); !p) return Failed(p.error());
    }

    if (found.Err) {
      log.Errorf("Error while prechecking upgrade: {}", logger::TruncatedError(found.Err->Text()));
      return Failed(IsFrameworkError(*found.Err) ? *found.Err : ValidationFailure());
    }
    if (all.HasErrors()) return Failed(ValidationFailure());
    if (discovery && !discovery->Requirements.Questions.empty()) {
      std::vector<std::string> qs;
      for (const auto& q : discovery->Requirements.Questions) qs.push_back(q.DataItem);
      log.Errorf("There are questions asked by the B2B even though that is not supported: {}",
                 fmt::join(qs, ", "));
      return Failed(GeneralError());
    }
    return Done();
  });
}

Step zorImpl::ValidateTargetHealth(Provider ucp) const {
  return NewStep(kPrefix, "ValidateTargetHealth", {}, [ucp, run = validate](const Context& ctx) -> ExecResult {
    if (auto f = NoProvider(ctx, ucp)) return *f;
    auto log = logger::WithCtxOpID(ctx);
    if (!run) {
      log.Error("No precheck runner is set");
      return Failed(GeneralError());
    }
    auto params = ucp->Get().GetValidationParams();
    PrecheckOptions o;
    o.IDs = {kTargetHealthCheck};
    o.ForcePrechecks = true;  // also when the user disabled it
    PrecheckFindings found = run(ctx, params, o);
    if (found.Err) {
      log.Error("Cannot verify target health.");
      return Failed(*found.Err);
    }
    if (!Gathered(found).HasErrors()) return Done();
    log.Error("Target machine is not in a healthy state to continue with the upgrade.");
    if (params.TargetDeployment)
      return Failed(steps::Localized(kTargetHealth, kTargetHealthRes, {}, {params.TargetDeployment->Address}));
    // Without a recorded target the resolution cannot name its address.
    log.Error("The upgrade holds no target deployment record");
    return Failed(steps::Localized(kTargetHealth, steps::kUR));
  });
}

Step zorImpl::SetTargetVersion(Provider ucp) const {
  return NewStep(kPrefix, "SetTargetVersion", {}, [ucp](const Context& ctx) -> ExecResult {
    if (auto f = NoProvider(ctx, ucp)) return *f;
    std::string text = ucp->Get().UpgradeParameters.Version;
    auto v = util::appliance::ParseUnifiedVersion(text);
    if (!v) {
      logger::WithCtxOpID(ctx).Errorf("Invalid target version {}: {}",
                                      logger::Truncated(text), logger::TruncatedError(v.error().Text()));
      return Failed(steps::Localized(kInvalidVersion, kInvalidVersionRes, {text}), text);
    }
    util::appliance::Version record;
    record.Version = v->Version;
    record.Build = v->Build;
    if (auto s = cfg::KrApplianceVersion.For("target").Store(ctx, record); !s) return Failed(s.error(), text);
    return Done(text);
  });
}

Step zorImpl::GetTargetTopology() const {
  return NewStep(kPrefix, "GetTargetTopology", {}, [](const Context& ctx) -> ExecResult {
    auto conn = LoadConnection(ctx, cfg::VmConn.For("target"));
    if (!conn) return Failed(conn.error());
    // Taken also for a token connection: an unreachable container fails
    // the step whatever the authentication.
    auto c = util::kaltoclient::Get(ctx, *conn);
    if (!c) return Failed(c.error());
    std::string topology = conn->Auth == "token" ? "self_managed_kr"
                           : (*c)->IsKR()        ? "uber_managed_kr"
                                                 : "host_managed_kr";
    auto s = cfg::ZorTargetTopology.Store(ctx, topology);
    util::kaltoclient::Release(ctx, *c);
    if (!s) return Failed(s.error());
    return Done();
  });
}

Step zorImpl::SetTargetDeployment(Provider ucp, std::string privateKey, std::string knownHosts) const {
  return NewStep(kPrefix, "SetTargetDeployment", {},
                 [ucp, privateKey, knownHosts](const Context& ctx) -> ExecResult {
                   if (auto f = NoProvider(ctx, ucp)) return *f;
                   auto vm = cfg::VmVirtualMachine.For("target").Load(ctx);
                   if (!vm) return Failed(vm.error());
                   auto addr = cfg::NetAddress.For("target").Load(ctx);
                   if (!addr) return Failed(addr.error());
                   auto topology = cfg::ZorTargetTopology.Load(ctx);
                   if (!topology) return Failed(topology.error());
                   auto cert = cfg::KrTargetPublicCert.Load(ctx);
                   if (!cert) return Failed(cert.error());
                   zelc::upgrade::datamodels::TargetDeployment t;
                   if (!cert->empty()) {
                     auto parsed = ParseCertificate(*cert);
                     if (!parsed) return Failed(parsed.error());
                     t.PublicCert = *parsed;
                   }
                   t.Address = addr->AsString();
                   t.Username = vm->Username;
                   t.Password = vm->Password.Value();
                   t.PrivateKey = privateKey;
                   t.Knownhosts = knownHosts;
                   t.InstanceUUID = vm->UUID;
                   t.TargetTopology = *topology;
                   if (auto s = ucp->UpdateTargetDeployment(ctx, t); !s) return Failed(s.error());
                   return Done();
                 });
}

Step zorImpl::PreserveTargetError(Provider ucp) const {
  return NewStep(kPrefix, "PreserveTargetError", {}, [ucp](const Context& ctx) -> ExecResult {
    if (auto f = NoProvider(ctx, ucp)) return *f;
    std::optional<Error> chosen;
    for (const auto& st : ucp->Get().CombinedStatus.SubStatus) {
      if (st.FailureError && st.Key != kCancelState) {
        chosen = st.FailureError;
        break;
      }
    }
    namespace gojson = zelc::upgrade::progress::gojson;
    std::string text;
    try {
      text = gojson::Marshal(gojson::ErrorToJSON(chosen ? *chosen : GeneralError()), false);
    } catch (const std::exception& e) {
      return Failed(Error(std::string("encoding the target error: ") + e.what()));
    }
    if (auto s = cfg::ZorTargetError.Store(ctx, cfg::ByteString(text.begin(), text.end())); !s)
      return Failed(s.error());
    return Done();
  });
}

Step zorImpl::UpdateTargetError(Provider ucp) const {
  return NewStep(kPrefix, "UpdateTargetError", {}, [ucp](const Context& ctx) -> ExecResult {
    if (auto f = NoProvider(ctx, ucp)) return *f;
    auto log = logger::WithCtxOpID(ctx);
    auto bytes = cfg::ZorTargetError.Load(ctx);
    if (!bytes) return Failed(bytes.error());
    if (bytes->empty()) {
      log.Info("No target error on source");
      return Done();
    }
    log.Info("Reporting target error on source as if it was reported by TargetSwitchover");
    zelc::upgrade::progress::Status st;
    st.Key = kTargetSwitchoverState;
    for (const auto& s : ucp->Get().CombinedStatus.SubStatus) {
      if (s.Key == kTargetSwitchoverState) st = s;
    }
    st.StartTime = std::chrono::system_clock::now();
    auto reporter = zelc::upgrade::progress::NewReporter(
        [ucp](const Context& c, const zelc::upgrade::progress::Status& s) { return ucp->SetStatus(c, s); }, st);
    Error err = locerrors::NewQuarnErrorFromJSON(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (auto s = reporter->Failure(ctx, err); !s) {
      log.Errorf("Failed to report target error on source: {}", logger::TruncatedError(s.error().Text()));
      return Failed(s.error());
    }
    return Done();
  });
}

Step zorImpl::WaitScheduledSwitchover(Provider ucp) const {
  return NewStep(kPrefix, "WaitScheduledSwitchover", {}, [ucp, wait = waitForSchedule](const Context& ctx) -> ExecResult {
    if (auto f = NoProvider(ctx, ucp)) return *f;
    if (!wait) {
      logger::WithCtxOpID(ctx).Error("No upgrade schedule waiter is set");
      return Failed(GeneralError());
    }
    if (auto s = wait(ctx, ucp); !s) return Failed(s.error());
    return Done();
  });
}

Step zorImpl::ReloadUpgradeContext(Provider ucp) const {
  return NewStep(kPrefix, "ReloadUpgradeContext", {}, [ucp](const Context& ctx) -> ExecResult {
    if (auto f = NoProvider(ctx, ucp)) return *f;
    if (auto s = ucp->Reload(ctx); !s) {
      logger::WithCtxOpID(ctx).Errorf("Failed to reload the upgrade context: {}",
                                      logger::TruncatedError(s.error().Text()));
      return Failed(steps::Localized("com.tarvik.korvane.zelc.undetected.product.general.error", steps::kUR));
    }
    return Done();
  });
}

Step zorImpl::InitializeService() const {
  return NewStep(kPrefix, "InitializeService", {}, [ops = service](const Context& ctx) -> ExecResult {
    auto log = logger::WithCtxOpID(ctx);
    auto bare = [&](const char* what, const Error& e) {
      log.Errorf("Failed to {}: {}", logger::Truncated(what), logger::TruncatedError(e.Text()));
      return Failed(BareError());
    };
    if (auto s = ops.readPNID(ctx); !s) return bare("read the system name", s.error());
    if (auto s = ops.renewTokenClient(ctx); !s) return bare("renew the token-exchange client", s.error());
    if (auto s = ops.initConfig(ctx); !s) return bare("initialize the service configuration", s.error());
    if (auto s = reopenDatabase(ctx, ops.currentConfig()); !s) return bare("open the database", s.error());
    return Done();
  });
}

Step zorImpl::RefreshServiceConfig() const {
  return NewStep(kPrefix, "RefreshServiceConfig", {}, [ops = service](const Context& ctx) -> ExecResult {
    if (auto s = ops.refreshConfig(ctx); !s) {
      logger::WithCtxOpID(ctx).Errorf("Failed to refresh the service configuration: {}",
                                      logger::TruncatedError(s.error().Text()));
      return Failed(BareError());
    }
    return Done();
  });
}

Step zorImpl::UpdateServicesPrestarted(Provider ucp, bool prestarted) const {
  return NewStep(kPrefix, "UpdateServicesPrestarted", {}, [ucp, prestarted](const Context& ctx) -> ExecResult {
    if (ucp) ucp->UpdateServicesPrestarted(ctx, prestarted);
    return Done();
  });
}

Step zorImpl::GetVersion(std::string peer) const {
  return NewStep(kPrefix, "GetVersion", {peer}, [](const Context&) -> ExecResult { return Done(); });
}

Step zorImpl::CheckVersion() const {
  return NewStep(kPrefix, "CheckVersion", {}, [](const Context&) -> ExecResult { return Done(); });
}

}  // namespace zelc::zor::internal::adapter
