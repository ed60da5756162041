// The upgrade-control adapter: process parameters from the user's upgrade
// parameters, and the steps over a notification collector.
#include <fmt/format.h>

#include "server/serviceconfig/serviceconfig.h"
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

}  // namespace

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

}  // namespace zelc::zor::internal::adapter
