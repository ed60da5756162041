// The service adapter: lists, start types, enable, start, stop, pre-start,
// health and the switchover tasks of single services.
#include "server/component/service/service.h"

#include <fmt/format.h>

#include <algorithm>

#include "server/logger/logger.h"
#include "server/workflow/engine/env_access.h"
#include "server/zor/internal/adapter/json_lists.h"
#include "server/zor/internal/adapter/steps.h"

namespace zelc::zor::internal::adapter {

namespace {

namespace svc = component::service;
using Rec = svc::config::Service;
using Services = std::vector<Rec>;
using steps::Done;
using steps::Failed;
using steps::kUR;
using steps::kZR;
using steps::Localized;

constexpr const char* kFailedToEnable = "korvane.deployment.migration_upgrade.service.failed_to_enable.error";
constexpr const char* kFailedToStart = "korvane.deployment.migration_upgrade.service.failed_to_start.error";
constexpr const char* kUnableToStop = "korvane.deployment.migration_upgrade.unable_to_stop_services_error";

Result<Services> LoadList(const Context& ctx, const std::string& peer) {
  auto raw = cfg::ServiceTarvik.For(peer).Load(ctx);
  if (!raw) return Fail(raw.error());
  return svc::config::ListFromJSON(steps::Array(*raw));
}
Status StoreList(const Context& ctx, const std::string& peer, const Services& list) {
  auto raw = steps::Elements(svc::config::ToJSON(list));
  if (!raw) return Fail(raw.error());
  return cfg::ServiceTarvik.For(peer).Store(ctx, *raw);
}
cfg::Cfg<cfg::Service> One(const std::string& peer, const std::string& name) {
  return cfg::ServiceOs.For(peer).WithExt(name);
}
Result<Rec> LoadOne(const Context& ctx, const std::string& peer, const std::string& name) {
  auto raw = One(peer, name).Load(ctx);
  if (!raw) return Fail(raw.error());
  if (raw->Text.empty() || raw->Text == "null") return Rec{};
  return svc::config::FromJSON(raw->Text);
}

// The one record of the name: stored singly, else the first of the list.
Result<Services> svcConfig(const Context& ctx, const std::string& peer, const std::string& name) {
  auto one = LoadOne(ctx, peer, name);
  if (!one) return Fail(one.error());
  if (!one->Name.empty()) return Services{*one};
  auto list = LoadList(ctx, peer);
  if (!list) return Fail(list.error());
  for (const auto& s : *list) {
    if (s.Name == name) return Services{s};
  }
  return Services{};
}

Services Without(Services list, const std::vector<std::string>& excluded) {
  std::erase_if(list,
                [&](const Rec& s) { return std::find(excluded.begin(), excluded.end(), s.Name) != excluded.end(); });
  return list;
}

// The stored records that are set to start automatically, less the excluded.
Result<Services> automatic(const Context& ctx, const std::string& peer, const std::vector<std::string>& excluded) {
  auto list = LoadList(ctx, peer);
  if (!list) return Fail(list.error());
  Services out;
  for (auto& s : Without(std::move(*list), excluded)) {
    if (s.StartType == svc::config::kAutomatic) out.push_back(std::move(s));
  }
  return out;
}

std::vector<std::string> ListParams(const std::string& peer, const std::vector<std::string>& excluded) {
  if (excluded.empty()) return {peer};
  return {peer, fmt::format("EXCLUDE:{}", fmt::join(excluded, ","))};
}

struct serviceImpl final : adapter::Service {
  Step Get(std::string peer, std::string name) const override {
    return NewStep(kPrefix, "Get", {peer, name}, [=](const Context& ctx) -> steps::ExecResult {
      auto s = svc::Get(ctx, name);
      if (!s) {
        return Failed(
            Localized("korvane.deployment.migration_upgrade.service.failed_to_read_config.error", kZR, {name}));
      }
      if (auto st = One(peer, name).Store(ctx, cfg::RawJSON{svc::config::ToJSON(*s)}); !st) return Failed(st.error());
      return Done();
    });
  }
  Step Set(std::string peer, std::string name) const override {
    return steps::Supporting(NewStep(kPrefix, "Set", {peer, name}, [=](const Context& ctx) -> steps::ExecResult {
      auto rec = LoadOne(ctx, peer, name);
      if (!rec) return Failed(rec.error());
      if (rec->Name.empty()) return Done("unknown: " + name);
      Status s = Ok();
      const std::string spec = workflow::engine::TestSpec(ctx);
      if (!spec.empty()) {
        if (spec == "error") s = Fail("error");
      } else {
        s = svc::Set(ctx, *rec);
      }
      if (s) return Done(svc::config::String(*rec));
      return Failed(
          Localized("korvane.deployment.migration_upgrade.service.failed_to_update_config.error", kZR, {name}));
    }));
  }
  Step List(std::string peer) const override {
    return NewStep(kPrefix, "List", {peer}, [peer](const Context& ctx) -> steps::ExecResult {
      auto list = svc::List(ctx);
      if (!list) {
        return Failed(
            Localized("korvane.deployment.migration_upgrade.service.failed_to_read_config.error", kZR, {"ALL"}));
      }
      if (auto s = StoreList(ctx, peer, *list); !s) return Failed(s.error());
      return Done(svc::config::Format(*list));
    });
  }
  Step Enable(std::string peer, std::string name) const override {
    return NewStep(kPrefix, "Enable", {peer, name}, [=](const Context& ctx) -> steps::ExecResult {
      auto sel = svcConfig(ctx, peer, name);
      if (!sel) return Failed(sel.error());
      std::string out = svc::config::Format(*sel);
      if (svc::Enable(ctx, *sel)) return Done(out);
      return Failed(Localized(kFailedToEnable, kZR, {svc::config::Names(*sel, ",")}), out);
    });
  }
  Step EnableAll(std::string peer, std::vector<std::string> excluded) const override {
    return NewStep(kPrefix, "EnableAll", ListParams(peer, excluded), [=](const Context& ctx) -> steps::ExecResult {
      auto sel = automatic(ctx, peer, excluded);
      if (!sel) return Failed(sel.error());
      std::string out = svc::config::Format(*sel);
      if (svc::Enable(ctx, *sel)) return Done(out);
      return Failed(Localized(kFailedToEnable, kZR, {svc::config::Names(*sel, ",")}), out);
    });
  }
  Step DisableAll(std::string peer, std::vector<std::string> excluded) const override {
    return NewStep(kPrefix, "DisableAll", ListParams(peer, excluded), [=](const Context& ctx) -> steps::ExecResult {
      auto sel = automatic(ctx, peer, excluded);
      if (!sel) return Failed(sel.error());
      std::string out = svc::config::Format(*sel);
      if (svc::Disable(ctx, *sel)) return Done(out);
      return Failed(Localized(kUnableToStop, kUR), out);
    });
  }
  Step Start(std::string peer, std::string name) const override {
    return NewStep(kPrefix, "Start", {peer, name}, [=](const Context& ctx) -> steps::ExecResult {
      auto sel = svcConfig(ctx, peer, name);
      if (!sel) return Failed(sel.error());
      if (sel->empty()) return Done("unknown: " + name);
      std::string out = svc::config::Format(*sel);
      if (svc::Start(ctx, *sel)) return Done(out);
      return Failed(Localized(kFailedToStart, kZR, {svc::config::Names(*sel, ",")}), out);
    });
  }
  Step StartAll(std::string peer, std::vector<std::string> excluded) const override {
    return NewStep(kPrefix, "StartAll", ListParams(peer, excluded), [=](const Context& ctx) -> steps::ExecResult {
      auto list = LoadList(ctx, peer);
      if (!list) return Failed(list.error());
      Services rest = Without(std::move(*list), excluded);
      if (rest.empty()) return Done("all services are excluded");
      std::string out = svc::config::Format(rest);
      if (excluded.empty()) {
        if (svc::Start(ctx, {})) return Done(out);
        return Failed(Localized("korvane.deployment.migration_upgrade.unable_to_start_services_error", kZR), out);
      }
      if (svc::Start(ctx, rest)) return Done(out);
      return Failed(Localized(kFailedToStart, kZR, {svc::config::Names(rest, ",")}), out);
    });
  }
  Step Stop(std::string peer, std::string name) const override {
    return NewStep(kPrefix, "Stop", {peer, name}, [=](const Context& ctx) -> steps::ExecResult {
      auto sel = svcConfig(ctx, peer, name);
      if (!sel) return Failed(sel.error());
      if (sel->empty()) return Done("unknown: " + name);
      std::string out = svc::config::Format(*sel);
      if (svc::Stop(ctx, *sel)) return Done(out);
      return Failed(Localized(kUnableToStop, kUR), out);
    });
  }
  Step StopAll(std::string peer, std::vector<std::string> excluded) const override {
    return NewStep(kPrefix, "StopAll", ListParams(peer, excluded), [=](const Context& ctx) -> steps::ExecResult {
      auto list = LoadList(ctx, peer);
      if (!list) return Failed(list.error());
      Services rest = Without(std::move(*list), excluded);
      if (rest.empty()) return Done("all services are excluded");
      std::string out = svc::config::Format(rest);
      if (svc::Stop(ctx, rest)) return Done(out);
      return Failed(Localized(kUnableToStop, kUR), out);
    });
  }
  Step PreStart(std::string peer) const override {
    return NewStep(kPrefix, "PreStart", {peer}, [peer](const Context& ctx) -> steps::ExecResult {
      auto list = LoadList(ctx, peer);
      if (!list) return Failed(list.error());
      if (svc::PreStart(ctx, svc::kPreStartFile, *list)) return Done();
      return Failed(Localized(kFailedToStart, kZR, {"PreStart"}));
    });
  }
  Step AlignStartType(std::string peer, std::string fromPeer) const override {
    return NewStep(kPrefix, "AlignStartType", {peer, fromPeer}, [=](const Context& ctx) -> steps::ExecResult {
      auto mine = LoadList(ctx, peer);
      if (!mine) return Failed(mine.error());
      auto theirs = LoadList(ctx, fromPeer);
      if (!theirs) return Failed(theirs.error());
      for (auto& r : *mine) {
        if (r.StartType == svc::config::kAutomatic) continue;
        auto q = std::find_if(theirs->begin(), theirs->end(), [&](const Rec& s) { return s.Name == r.Name; });
        if (q != theirs->end() && q->StartType != q->DefaultStartType) r.StartType = q->StartType;
      }
      if (auto s = StoreList(ctx, peer, *mine); !s) return Failed(s.error());
      return Done(svc::config::Format(*mine));
    });
  }
  Step ValidateHealth(std::shared_ptr<status::Notifications> notifications,
                      std::vector<std::string> names) const override {
    return NewStep(kPrefix, "ValidateHealth", {}, [=](const Context& ctx) -> steps::ExecResult {
      auto w = svc::ValidateHealth(ctx, names);
      if (notifications) {
        if (auto s = notifications->Add(ctx, &w); !s) {
          logger::WithCtxOpID(ctx).Warnf("Health findings not recorded: {}", logger::TruncatedError(s.error().Text()));
        }
      }
      std::size_t errors = w.Errors ? w.Errors->size() : 0;
      std::size_t warnings = w.Warnings ? w.Warnings->size() : 0;
      if (errors == 0) return Done();
      return Done(fmt::format("errors:{}; warnings:{}", errors, warnings));
    });
  }
  Step SendSIGHUP(std::string name) const override {
    return NewStep(kPrefix, "SendSIGHUP", {}, [name](const Context& ctx) -> steps::ExecResult {
      if (svc::SendSIGHUP(ctx, name)) return Done();
      return Failed(Localized("korvane.deployment.migration_upgrade.service.failed_to_signal.error", kZR, {name}));
    });
  }
  Step KtafdUpdateFilesOwnership() const override {
    return NewStep(kPrefixKtafd, "UpdateFilesOwnership", {}, [](const Context& ctx) -> steps::ExecResult {
      if (svc::Ktafd().UpdateFilesOwnership(ctx)) return Done();
      return Failed(
          Localized("korvane.deployment.migration_update.target_switchover.change_ktfad_file_ownership_failed", kZR));
    });
  }
  Step SshdWaitDisabledPostFirstBoot() const override {
    return NewStep(kPrefixSshd, "WaitDisabledPostFirstBoot", {}, [](const Context& ctx) -> steps::ExecResult {
      return svc::Sshd().WaitDisabledPostFirstBoot(ctx) ? Done() : Failed(BareError());
    });
  }
  Step SshdAllowRunning(bool allow) const override {
    return NewStep(kPrefixSshd, "AllowRunning", {steps::Flag(allow)}, [allow](const Context& ctx) -> steps::ExecResult {
      if (svc::Sshd().AllowRunning(ctx, allow)) return Done();
      if (allow) return Failed(BareError());
      return Failed(Localized("korvane.deployment.migration_upgrade.cleanup.warning",
                              "korvane.deployment.migration_upgrade.cleanup.resolution"));
    });
  }
  Step CleanDXQCache() const override {
    return NewStep(kPrefixJwh, "CleanupCache", {}, [](const Context& ctx) -> steps::ExecResult {
      if (svc::CleanDxqRegistryCache(ctx)) return Done();
      return Failed(Localized("korvane.deployment.migration_upgrade.failed_to_clean_dxq_cache.error", kZR));
    });
  }
  Step GetZELCVersion() const override {
    return NewStep(kPrefix, "GetZELCVersion", {}, [](const Context& ctx) -> steps::ExecResult {
      auto v = svc::GetZELCVersion(ctx);
      if (auto s = cfg::ServiceZELCVersion.Store(ctx, v); !s) return Failed(s.error());
      return Done(v.String());
    });
  }
};

}  // namespace

std::shared_ptr<adapter::Service> NewService() { return std::make_shared<serviceImpl>(); }

}  // namespace zelc::zor::internal::adapter
