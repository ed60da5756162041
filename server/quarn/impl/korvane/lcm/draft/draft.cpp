#include "server/quarn/impl/korvane/lcm/draft/draft.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "server/localization/localization.h"
#include "server/logger/logger.h"
#include "server/logger/request_context.h"
#include "server/upgrade/draft/draft_file.h"
#include "server/upgrade/license/license.h"

namespace zelc::quarnimpl::korvane::lcm::draft {

namespace {

using quarn::bindings::LocalizableMessage;

Error ErrFor(const util::message::Definition& def, ExecutionContext& ec) {
  return def.WithExecutionContext(std::shared_ptr<ExecutionContext>(std::shared_ptr<void>(), &ec)).Err();
}

// Parameter keys are argument positions; a key that is no number sorts
// after them, by its text.
bool KeyBefore(const std::string& a, const std::string& b) {
  auto num = [](const std::string& k, std::uint64_t* v) {
    auto [p, ec] = std::from_chars(k.data(), k.data() + k.size(), *v);
    return !k.empty() && ec == std::errc() && p == k.data() + k.size();
  };
  std::uint64_t x = 0, y = 0;
  const bool nx = num(a, &x), ny = num(b, &y);
  if (nx != ny) return nx;
  if (nx && x != y) return x < y;
  return a < b;
}

template <class S>
void Relocalise(const DraftImpl& self, ExecutionContext& ec, std::optional<S>& section) {
  if (section) section->Notifications = self.getLocalisedNotifications(ec, section->Notifications);
}

}  // namespace

Result<DraftLock::Hold> DraftLock::Acquire(const Context& ctx) {
  std::unique_lock l(m_);
  if (!held_) {
    held_ = true;
    return Hold(this);
  }
  if (waiting_ >= maxWaiting_) return Fail(Error("busy: " + std::to_string(waiting_) + " calls wait already"));
  ++waiting_;
  const bool got = ctx.WaitUntil(cv_, l, Clock::now() + wait_, [this] { return !held_; });
  --waiting_;
  if (!got) {
    if (auto e = ctx.Err()) return Fail(*e);
    return Fail(Error("busy: the lock was not free within " + std::to_string(wait_.count()) + " ms"));
  }
  held_ = true;
  return Hold(this);
}

int DraftLock::Waiting() {
  std::lock_guard l(m_);
  return waiting_;
}

void DraftLock::Release() {
  {
    std::lock_guard l(m_);
    held_ = false;
  }
  cv_.notify_one();
}

DraftImpl::DraftImpl(std::shared_ptr<ud::UpgradeDraft> du, LocalizationFunc localizationFunc,
                     std::chrono::milliseconds lockWait, int maxWaiting)
    : mutex(lockWait, maxWaiting), du(std::move(du)), localizationFunc(std::move(localizationFunc)) {}

Result<DraftLock::Hold> DraftImpl::Lock(ExecutionContext& ec, std::string_view operation) {
  auto h = mutex.Acquire(ec.GetContext());
  if (!h) {
    logger::WithCtxOpID(ec.GetContext()).Errorf("The draft operation {} did not get the draft lock: {}", operation,
                                                h.error().Text());
    return Fail(ErrFor(kBusy, ec));
  }
  return h;
}

Result<std::string> DraftImpl::Create(const ud::UpgradeDraftCreateSpec& spec, ExecutionContext& ec) {
  auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
  auto hold = Lock(ec, "create");
  if (!hold) return Fail(hold.error());
  log.Info("Checking if file exists");
  const std::string path = ud::DraftFilePath();
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    auto v = du->CreateDraft(spec, ec);
    if (!v) {
      log.Errorf("Failed to create the draft : {}", logger::TruncatedError(v.error().Text()));
      return v;
    }
    log.Infof("Created Draft Successfully with version {}", logger::Truncated(*v));
    return v;
  }
  log.Errorf("File already exists {}", logger::Truncated(std::string(ud::kDraftFile)));
  return Fail(ErrFor(kAlreadyExist, ec));
}

Status DraftImpl::Delete(const std::string& version, ExecutionContext& ec) {
  auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
  log.Infof("Deleting the draft with version: {}", logger::Truncated(version));
  auto hold = Lock(ec, "delete");
  if (!hold) return Fail(hold.error());
  auto s = du->DeleteDraft(ec, version);
  if (!s) {
    log.Errorf("Failed to delete the draft with version {}: {}",
               logger::Truncated(version), logger::TruncatedError(s.error().Text()));
    return s;
  }
  log.Infof("Successfully deleted the draft with version {}", logger::Truncated(version));
  return s;
}

Result<ud::UpgradeDraftInfo> DraftImpl::Get(const std::optional<std::string>& version, ExecutionContext& ec) {
  auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
  log.Info("Fetching Draft Version");
  auto hold = Lock(ec, "get");
  if (!hold) return Fail(hold.error());
  return du->FetchDraft(ec, version);
}

namespace {

// The frame of the browsing operations: the lock, the start line, the
// engine's call and its failure line.
template <class F>
auto Browse(const logger::Logger& log, Result<DraftLock::Hold> hold, std::string_view start, std::string_view failure,
            F&& call) -> decltype(call()) {
  if (!hold) return Fail(hold.error());
  log.Info(start);
  auto r = call();
  if (!r) log.Errorf("{} : {}", logger::Truncated(failure), logger::TruncatedError(r.error().Text()));
  return r;
}

}  // namespace

Result<ud::UpgradeDraftCeip> DraftImpl::GetCeip(ExecutionContext& ec) {
  auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
  return Browse(log, Lock(ec, "get_ceip"), "Fetching CEIP Information", "Failed to fetch the CEIP spec",
                [&] { return du->FetchCeip(ec); });
}

Result<ud::UpgradeDraftEula> DraftImpl::GetEula(ExecutionContext& ec) {
  auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
  return Browse(log, Lock(ec, "get_eula"), "Fetching EULA Information", "Failed to fetch the Eula spec",
                [&] { return du->FetchEula(ec); });
}

Result<ud::UpgradeDraftResource> DraftImpl::GetComputeResource(
    const std::optional<ud::UpgradeDraftResourceMoRef>& parent, ExecutionContext& ec) {
  auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
  return Browse(log, Lock(ec, "get_compute_resource"), "Fetching Compute Resource",
                "Failed to fetch the Compute Resource", [&] { return du->FetchComputeResource(parent, ec); });
}

Result<ud::UpgradeDraftDatastore> DraftImpl::GetDatastore(ExecutionContext& ec) {
  auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
  return Browse(log, Lock(ec, "get_datastore"), "Fetching Datastore Information",
                "Failed to fetch the Datastore info from target container", [&] { return du->FetchDatastore(ec); });
}

Result<ud::UpgradeDraftDeploymentSizeSummary> DraftImpl::GetDeploymentSize(ExecutionContext& ec) {
  auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
  return Browse(log, Lock(ec, "get_deployment_size"), "Fetching Deployment Size",
                "Failed to fetch the Deployment Size", [&] { return du->FetchDeploymentSize(ec); });
}

Result<ud::UpgradeDraftFolder> DraftImpl::GetFolder(const std::optional<ud::UpgradeDraftFolderMoRef>& parent,
                                                    ExecutionContext& ec) {
  auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
  return Browse(log, Lock(ec, "get_folder"), "Fetching Folder Information", "Failed to fetch the Folders",
                [&] { return du->FetchUpgradeDraftFolder(parent, ec); });
}

Result<ud::UpgradeDraftNetworkInfo> DraftImpl::GetNetwork(ExecutionContext& ec) {
  auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
  return Browse(log, Lock(ec, "get_network"), "Fetching Network Information",
                "Failed to fetch the Network info from target container", [&] { return du->FetchNetwork(ec); });
}

Result<ud::UpgradeDraftSourceDeploymentConfig> DraftImpl::GetSourceConfig(ExecutionContext& ec) {
  auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
  auto r = Browse(log, Lock(ec, "get_source_config"), "Fetching Source Container Inventory Information",
                  "Failed to fetch the SourceConfig Inventory", [&] { return du->FetchSourceDeploymentConfig(ec); });
  if (!r) return r;
  r->Notifications = getLocalisedNotifications(ec, r->Notifications);
  r->Folder.Notifications = getLocalisedNotifications(ec, r->Folder.Notifications);
  r->DataStore.Notifications = getLocalisedNotifications(ec, r->DataStore.Notifications);
  r->Resource.Notifications = getLocalisedNotifications(ec, r->Resource.Notifications);
  r->Network.Notifications = getLocalisedNotifications(ec, r->Network.Notifications);
  return r;
}

Result<ud::UpgradeDraftAppliancePlacementValidation> DraftImpl::Update(const ud::UpgradeDraftUpdateSpec& spec,
                                                                       ExecutionContext& ec) {
  auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
  log.Infof("Updating the draft with version : {}", logger::Truncated(spec.Version));
  auto hold = Lock(ec, "update");
  if (!hold) return Fail(hold.error());
  auto r = du->UpdateDraft(spec, ec);
  if (!r) {
    log.Infof("Failed to update the draft with version : {}", logger::Truncated(spec.Version));
    return r;
  }
  Relocalise(*this, ec, r->DeploymentSize);
  Relocalise(*this, ec, r->Folder);
  Relocalise(*this, ec, r->Resource);
  Relocalise(*this, ec, r->Appliance);
  Relocalise(*this, ec, r->DataStore);
  Relocalise(*this, ec, r->Network);
  r->Notifications = getLocalisedNotifications(ec, r->Notifications);
  return r;
}

Result<ud::UpgradeDraftAppliancePlacementValidation> DraftImpl::Validate(ExecutionContext& ec) {
  auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
  auto hold = Lock(ec, "validate");
  if (!hold) return Fail(hold.error());
  log.Info("Validating the draft");
  auto r = du->Validate(ec);
  if (!r) {
    log.Errorf("Failed to validate the draft : {}", logger::TruncatedError(r.error().Text()));
    return r;
  }
  Relocalise(*this, ec, r->Folder);
  Relocalise(*this, ec, r->Resource);
  Relocalise(*this, ec, r->Appliance);
  Relocalise(*this, ec, r->DeploymentSize);
  Relocalise(*this, ec, r->DataStore);
  Relocalise(*this, ec, r->Network);
  r->Notifications = getLocalisedNotifications(ec, r->Notifications);
  return r;
}

Notifications DraftImpl::getLocalisedNotifications(ExecutionContext& ec, const Notifications& n) const {
  auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
  Notifications out;
  // Each kind's lines are written with their own texts.
  auto rebuild = [&](const std::optional<std::vector<Notification>>& in, std::optional<std::vector<Notification>>& dst,
                     std::string_view heading, pkg::logger::FormatLoc<std::string, std::string> creating) {
    if (!in || in->empty()) return;
    log.Info(heading);
    auto& list = dst.emplace();
    for (const auto& x : *in) {
      log.Infof(creating, logger::Truncated(x.Id), logger::Truncated(x.Message.DefaultMessage));
      list.push_back(localizeNotification(ec, x));
    }
  };
  rebuild(n.Errors, out.Errors, "Appending Errors to Notification",
          "Creating Error notification with ID:{} And Message: {}");
  rebuild(n.Warnings, out.Warnings, "Appending Warnings to Notification",
          "Creating Warning notification with ID:{} And Message: {}");
  rebuild(n.Info, out.Info, "Appending Info to Notification", "Creating Info notification with ID:{} And Message: {}");
  return out;
}

Notification DraftImpl::localizeNotification(ExecutionContext& ec, const Notification& n) const {
  std::vector<std::pair<std::string, std::string>> params;
  if (n.Message.Params) {
    for (const auto& [key, p] : *n.Message.Params) {
      if (p.S) {
        params.emplace_back(key, *p.S);
      } else if (p.I) {
        params.emplace_back(key, std::to_string(*p.I));
      }
    }
  }
  std::sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return KeyBefore(a.first, b.first); });
  std::vector<std::string> args;
  args.reserve(params.size());
  for (auto& [k, v] : params) args.push_back(std::move(v));
  Notification out;
  out.Id = n.Id;
  out.Message = localizationFunc(ec, n.Id, args);
  return out;
}

std::shared_ptr<DraftImpl> NewDraftImpl(std::shared_ptr<ud::PolicyRestorer> restorer,
                                        std::shared_ptr<ud::ValidationDriver> driver) {
  auto engine = ud::NewDraftUpgrade(upgrade::license::NewReader(upgrade::license::kEULA),
                                    upgrade::license::NewReader(upgrade::license::kCEIP), std::move(restorer),
                                    std::move(driver));
  return std::make_shared<DraftImpl>(
      std::move(engine), [](ExecutionContext& ec, std::string_view id, const std::vector<std::string>& args) {
        return localization::NewMessageWithCtx(ec, id, args);
      });
}

}  // namespace zelc::quarnimpl::korvane::lcm::draft
