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

DraftImpl::DraftImpl(std::shared_ptr<ud::UpgradeDraft> du, LocalizationFunc localizationFunc)
    : du(std::move(du)), localizationFunc(std::move(localizationFunc)) {}

Result<std::string> DraftImpl::Create(const ud::UpgradeDraftCreateSpec& spec, ExecutionContext& ec) {
  auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
  std::lock_guard lock(mutex);
  log.Info("Checking if file exists");
  const std::string path = ud::DraftFilePath();
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    auto v = du->CreateDraft(spec, ec);
    if (!v) {
      log.Errorf("Failed to create the draft : {}", v.error().Text());
      return v;
    }
    log.Infof("Created Draft Successfully with version {}", *v);
    return v;
  }
  log.Errorf("File already exists {}", std::string(ud::kDraftFile));
  return Fail(ErrFor(kAlreadyExist, ec));
}

Status DraftImpl::Delete(const std::string& version, ExecutionContext& ec) {
  auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
  log.Infof("Deleting the draft with version: {}", version);
  std::lock_guard lock(mutex);
  auto s = du->DeleteDraft(ec, version);
  if (!s) {
    log.Errorf("Failed to delete the draft with version {}: {}", version, s.error().Text());
    return s;
  }
  log.Infof("Successfully deleted the draft with version {}", version);
  return s;
}

Result<ud::UpgradeDraftInfo> DraftImpl::Get(const std::optional<std::string>& version, ExecutionContext& ec) {
  auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
  log.Info("Fetching Draft Version");
  std::lock_guard lock(mutex);
  return du->FetchDraft(ec, version);
}

Result<ud::UpgradeDraftCeip> DraftImpl::GetCeip(ExecutionContext& ec) {
  auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
  std::lock_guard lock(mutex);
  log.Info("Fetching CEIP Information");
  auto r = du->FetchCeip(ec);
  if (!r) log.Errorf("Failed to fetch the CEIP spec : {}", r.error().Text());
  return r;
}

Result<ud::UpgradeDraftEula> DraftImpl::GetEula(ExecutionContext& ec) {
  auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
  std::lock_guard lock(mutex);
  log.Info("Fetching EULA Information");
  auto r = du->FetchEula(ec);
  if (!r) log.Errorf("Failed to fetch the Eula spec : {}", r.error().Text());
  return r;
}

Result<ud::UpgradeDraftAppliancePlacementValidation> DraftImpl::Update(const ud::UpgradeDraftUpdateSpec& spec,
                                                                       ExecutionContext& ec) {
  auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
  log.Infof("Updating the draft with version : {}", spec.Version);
  std::lock_guard lock(mutex);
  auto r = du->UpdateDraft(spec, ec);
  if (!r) {
    log.Infof("Failed to update the draft with version : {}", spec.Version);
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
  std::lock_guard lock(mutex);
  log.Info("Validating the draft");
  auto r = du->Validate(ec);
  if (!r) {
    log.Errorf("Failed to validate the draft : {}", r.error().Text());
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
  auto rebuild = [&](const std::optional<std::vector<Notification>>& in, std::optional<std::vector<Notification>>& dst,
                     std::string_view heading, std::string_view kind) {
    if (!in || in->empty()) return;
    log.Infof("Appending {} to Notification", heading);
    auto& list = dst.emplace();
    for (const auto& x : *in) {
      log.Infof("Creating {} notification with ID:{} And Message: {}", kind, x.Id, x.Message.DefaultMessage);
      list.push_back(localizeNotification(ec, x));
    }
  };
  rebuild(n.Errors, out.Errors, "Errors", "Error");
  rebuild(n.Warnings, out.Warnings, "Warnings", "Warning");
  rebuild(n.Info, out.Info, "Info", "Info");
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
