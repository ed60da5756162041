#include "server/upgrade/draft/draft.h"

#include <charconv>
#include <chrono>
#include <limits>

#include "server/localization/localization.h"
#include "server/logger/logger.h"
#include "server/logger/request_context.h"
#include "server/pkg/util/locale.h"
#include "server/quarn/auth/identity.h"
#include "server/component/deployment/planning.h"
#include "server/upgrade/draft/browse.h"
#include "server/upgrade/draft/draft_file.h"
#include "server/util/crypto/crypto.h"
#include "server/util/appliance/version.h"
#include "server/util/fss/fss.h"

namespace zelc::upgrade::draft {

namespace {

using logger::Logger;

// A whole draft or patch in the log: a usual one fits, a stuffed one is cut.
constexpr size_t kLoggedDraftBytes = 32 * logger::kCallerTextLimit;

// The caller's own execution context, so that the messages follow its
// locale; not owned.
Error ErrFor(const util::message::Definition& def, ExecutionContext& ec) {
  return def.WithExecutionContext(std::shared_ptr<ExecutionContext>(std::shared_ptr<void>(), &ec)).Err();
}

Error InvalidFor(ExecutionContext& ec) {
  return kInvalidInput.WithExecutionContext(std::shared_ptr<ExecutionContext>(std::shared_ptr<void>(), &ec))
      .InvalidArgumentErr();
}

// A draft too large for its file is the caller's input; other write
// failures are the service's.
Error WriteErrFor(const Error& err, ExecutionContext& ec) {
  if (err.Is(kDraftTooLarge)) return InvalidFor(ec);
  return ErrFor(kPersistFailed, ec);
}

// What makes a create or update request unfit to store: a text with a
// control character anywhere in it, or a target version that is no
// version text (empty stays allowed: the patch always carries one).
template <class R>
std::optional<std::string> Unfit(const R& spec, std::string_view version) {
  auto text = EncodeNative(spec);
  if (!text) return "it cannot be encoded: " + logger::Truncated(text.error().Text());
  if (auto field = ControlCharacterField(*text)) return "a control character in " + logger::Truncated(*field);
  if (!version.empty() && !util::appliance::IsVersionText(version)) {
    return "the target version '" + logger::Truncated(version) + "' is no version";
  }
  return std::nullopt;
}

std::string getUserName(const Context& ctx, const ExecutionContext& ec) {
  auto id = quarnapi::auth::GetIdentity(ctx, ec);
  if (!id) return {};
  if (!id->Domain()) return id->UserName();
  logger::WithCtxOpID(ctx).Infof("The Domain name is {}", logger::Truncated(*id->Domain()));
  return id->UserName() + "@" + *id->Domain();
}

void logDraftDetails(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  auto text = ReadDraftText(DraftFilePath());
  if (!text) {
    log.Errorf("Error while reading draft details: {}. Not logging draft details",
               logger::TruncatedError(text.error().Text()));
    return;
  }
  // The certificates are in clear in the file, the passwords encrypted:
  // neither belongs in the log.
  log.Infof("Draft: {}", logger::Truncated(Redacted<UpgradeDraftInfo>(*text), kLoggedDraftBytes));
}

bool IsEmpty(const UpgradeDraftAppliancePlacementValidation& v) {
  return !v.Folder && !v.Resource && !v.Appliance && !v.DeploymentSize && !v.DataStore && !v.Network &&
         v.Notifications == quarnapi::notifications::Notifications{};
}

struct Merge {
  UpgradeDraftInfo draft;
  UpgradeDraftAppliancePlacementValidation result;
  std::optional<Error> error;
};

class draftUpgrade final : public UpgradeDraft {
 public:
  explicit draftUpgrade(Deps d) : d_(std::move(d)) {}

  Result<std::string> CreateDraft(const UpgradeDraftCreateSpec& spec, ExecutionContext& ec) override {
    auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
    if (auto why = Unfit(spec, spec.TargetKorvaneVersion)) {
      log.Errorf("Refusing the draft: {}", logger::Truncated(*why));
      return Fail(InvalidFor(ec));
    }
    const TimePoint now = Now();
    UpgradeDraftInfo d;
    d.Version = NextVersion(now, "");
    d.TargetVersion = spec.TargetKorvaneVersion;
    d.TargetKorvaneBuildNumber = spec.TargetKorvaneBuildNumber;
    d.CreatedTime = now;
    d.SubsectionOnFocus = UpgradeDraftSubsectionEnum{"None"};
    d.UserName = getUserName(ctx, ec);
    // Written 0600 from the start: the file is never readable by others,
    // not even between the write and a later change of mode.
    if (auto s = d_.writeToFile(DraftFilePath(), d, 0600); !s) {
      log.Errorf("Failed Writing to file with err : {}", logger::TruncatedError(s.error().Text()));
      return Fail(WriteErrFor(s.error(), ec));
    }
    return d.Version;
  }

  Result<UpgradeDraftInfo> FetchDraft(ExecutionContext& ec, const std::optional<std::string>& version) override {
    auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
    return Fetch(ctx, log, ec, version);
  }

  Status DeleteDraft(ExecutionContext& ec, const std::string& version) override {
    auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
    // No decryption: a password that cannot be decrypted must not keep a
    // broken draft from being removed (create would refuse for ever).
    auto stored = ReadDraftFile(DraftFilePath());
    if (!stored && !stored.error().Is(ErrNotExist)) {
      // A file that cannot be read has no version to compare; kept, it
      // would lock the draft for good (create refuses while it is there).
      log.Errorf("Removing the draft file that cannot be read: {}", logger::TruncatedError(stored.error().Text()));
      if (auto r = d_.removeDraft(DraftFilePath()); !r) {
        log.Errorf("Failed to delete the Draft file from system: {}", logger::TruncatedError(r.error().Text()));
        return Fail(ErrFor(kDeleteFailed, ec));
      }
      return Ok();
    }
    if (!stored) {
      log.Errorf("Failed to retrieve Draft Information : {}", logger::TruncatedError(stored.error().Text()));
      Error e = ErrFor(kNotFound, ec);
      log.Errorf("Couldn't retrieve the draft from system : {} ", logger::TruncatedError(e.Text()));
      return Fail(std::move(e));
    }
    if (!version.empty() && version != stored->Version) {
      log.Errorf("Draft Info not found for draft version {} ", logger::Truncated(version));
      Error e = ErrFor(kNotFound, ec);
      log.Errorf("Couldn't retrieve the draft from system : {} ", logger::TruncatedError(e.Text()));
      return Fail(std::move(e));
    }
    if (version == stored->Version) {
      if (auto r = d_.removeDraft(DraftFilePath()); !r) {
        log.Errorf("Failed to delete the Draft file from system: {}", logger::TruncatedError(r.error().Text()));
        return Fail(ErrFor(kDeleteFailed, ec));
      }
      return Ok();
    }
    log.Errorf("Draft not found for the empty version");
    return Fail(ErrFor(kNotFound, ec));
  }

  Result<UpgradeDraftEula> FetchEula(ExecutionContext& ec) override {
    auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
    auto d = Fetch(ctx, log, ec, std::nullopt);
    if (!d) {
      log.Errorf("Failed to fetch the Draft Info: {}", logger::TruncatedError(d.error().Text()));
      return Fail(d.error());
    }
    log.Info("Reading EULA details from staged Repo");
    auto text = d_.eulaReader->Read(ctx, pkg::util::Locale(ctx), license::EulaFolder());
    if (!text) {
      log.Errorf("Error while reading EULA: {}", logger::TruncatedError(text.error().Text()));
      return Fail(ErrFor(kEulaRead, ec));
    }
    UpgradeDraftEula out;
    out.Eula = localization::NewMessageWithCtx(ec, kFetchLocaleMessage, {*text});
    if (d->EulaAccepted) out.PreviousSelection = UpgradeDraftEulaSelection{.EulaAccepted = *d->EulaAccepted};
    return out;
  }

  Result<UpgradeDraftCeip> FetchCeip(ExecutionContext& ec) override {
    auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
    log.Info("Reading CEIP details from staged Repo");
    auto text = d_.ceipReader->Read(ctx, pkg::util::Locale(ctx), license::CeipFolder());
    if (!text) {
      log.Errorf("Failed to fetch the config for CEIP: {}", logger::TruncatedError(text.error().Text()));
      return Fail(ErrFor(kCeipRead, ec));
    }
    UpgradeDraftCeip out;
    out.Ceip = localization::NewMessageWithCtx(ec, kFetchLocaleMessage, {*text});
    auto d = Fetch(ctx, log, ec, std::nullopt);
    if (!d) {
      log.Errorf("Fetching Draft failed : {}", logger::TruncatedError(d.error().Text()));
      return Fail(d.error());
    }
    if (const auto& c = d->ApplianceDeploymentConfig.Appliance.CeipEnabled) {
      out.PreviousSelection = UpgradeDraftCeipSelection{.CeipEnabled = *c};
    }
    return out;
  }

  Result<UpgradeDraftAppliancePlacementValidation> UpdateDraft(const UpgradeDraftUpdateSpec& patch,
                                                               ExecutionContext& ec) override {
    auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
    if (auto why = Unfit(patch, patch.TargetVersion)) {
      log.Errorf("Refusing the draft patch: {}", logger::Truncated(*why));
      return Fail(InvalidFor(ec));
    }
    DraftTelemetryData rec;
    log.Info("Fetching the latest draft");
    auto stored = Fetch(ctx, log, ec, std::nullopt);
    if (!stored) return Fail(stored.error());
    // The version first: a stale patch must have no effect at all, the
    // policy restore included.
    if (patch.Version != stored->Version) {
      log.Errorf("Requested Draft : {} not latest", logger::Truncated(patch.Version));
      return Fail(ErrFor(kNotLatest, ec));
    }
    if (patch.SubsectionOnFocus == kTargetPreparation) {
      if (!d_.isoManager) {
        log.Error("The software policy restore of the payload staging is not available; the update needs it");
        return Fail(ErrFor(kGeneral, ec));
      }
      if (auto s = d_.isoManager->RestoreSoftwarePolicyFile(ctx); !s) {
        log.Errorf("Error while restoring the software policy file: {}", logger::TruncatedError(s.error().Text()));
        return Fail(ErrFor(kGeneral, ec));
      }
    }
    Merge m = formUpdatePayload(ctx, log, ec, patch, *stored);
    log.Info("Calling set of draft telemetry");
    auto filled = setDraftTelemetry(ctx, d_.getSourceConfig, std::move(rec), m.draft, m.result);
    if (m.error) {
      log.Errorf("Draft validation failed with err {}", logger::TruncatedError(m.error->Text()));
      return Fail(*m.error);
    }
    if (HasError(m.result)) {
      log.Info("Draft patch is not valid");
      if (filled) d_.sendTelemetry(ctx, *filled);
      return m.result;
    }
    if (auto s = handleDraftMasking(ctx, "encrypt", &util::crypto::EncryptString, m.draft); !s) {
      log.Error("Draft mask failed. Can not patch draft");
      return Fail(ErrFor(kInvalidInput, ec));
    }
    if (auto s = d_.writeToFile(DraftFilePath(), m.draft, 0600); !s) {
      log.Errorf("Failed Writing to file with err : {}", logger::TruncatedError(s.error().Text()));
      return Fail(WriteErrFor(s.error(), ec));
    }
    log.Info("Successfully updated the upgrade draft");
    log.Infof("The updated draft version is {}", logger::Truncated(m.draft.Version));
    // After the write: the record reports a complete draft only once it
    // is stored.
    if (filled && filled->IsDraftComplete) {
      log.Info("Draft is in a complete state. Sending telemetry");
      d_.sendTelemetry(ctx, *filled);
    }
    return m.result;
  }

  Result<UpgradeDraftAppliancePlacementValidation> Validate(ExecutionContext& ec) override {
    auto [ctx, log] = logger::MakeRequestContext(Context::Background(), ec);
    log.Info("Draft Validation");
    auto stored = Fetch(ctx, log, ec, std::nullopt);
    if (!stored) {
      log.Error("Failed to fetch Latest Draft");
      return Fail(stored.error());
    }
    logDraftDetails(ctx);
    UpgradeDraftUpdateSpec patch;
    patch.Version = stored->Version;
    patch.TargetVersion = stored->TargetVersion;
    patch.SubsectionOnFocus = stored->SubsectionOnFocus;
    patch.BackupTaken = stored->BackupTaken;
    patch.EulaAccepted = stored->EulaAccepted;
    patch.VmFolderPathMoid = stored->VmFolderPathMoid;
    patch.ResourcePathMoid = stored->ResourcePathMoid;
    patch.VmFolderPathMoidType = stored->VmFolderPathMoidType;
    patch.ResourcePathMoidType = stored->ResourcePathMoidType;
    patch.DeploymentLocationConfig = stored->DeploymentLocationConfig;
    patch.ApplianceDeploymentConfig = stored->ApplianceDeploymentConfig;
    if (!d_.driver) {
      log.Error("The draft validation driver is not available; validate needs it");
      return Fail(ErrFor(kGeneral, ec));
    }
    DriverOutcome out = d_.driver->ValidateDraftPayload(ec, patch, *stored);
    if (out.error) {
      log.Errorf("Failed validating draft with error {}", logger::TruncatedError(out.error->Text()));
      return Fail(*out.error);
    }
    if (!IsEmpty(out.result)) log.Info("Validation failed for draft.");
    return out.result;
  }

  Result<UpgradeDraftResource> FetchComputeResource(const std::optional<UpgradeDraftResourceMoRef>& parent,
                                                    ExecutionContext& ec) override {
    return FetchResources(Browse(), parent, ec);
  }
  Result<UpgradeDraftDatastore> FetchDatastore(ExecutionContext& ec) override { return FetchDatastores(Browse(), ec); }
  Result<UpgradeDraftDeploymentSizeSummary> FetchDeploymentSize(ExecutionContext& ec) override {
    return FetchSizes(Browse(), ec);
  }
  Result<UpgradeDraftNetworkInfo> FetchNetwork(ExecutionContext& ec) override { return FetchNetworks(Browse(), ec); }
  Result<UpgradeDraftSourceDeploymentConfig> FetchSourceDeploymentConfig(ExecutionContext& ec) override {
    return FetchSourceConfig(Browse(), ec);
  }
  Result<UpgradeDraftFolder> FetchUpgradeDraftFolder(const std::optional<UpgradeDraftFolderMoRef>& parent,
                                                     ExecutionContext& ec) override {
    return FetchFolder(Browse(), parent, ec);
  }

 private:
  TimePoint Now() const {
    // The file keeps milliseconds; a time set here reads back equal.
    return std::chrono::floor<std::chrono::milliseconds>(d_.now());
  }

  BrowseDeps Browse() {
    return BrowseDeps{.access = d_.access,
                      .datacenters = d_.datacenters,
                      .fetchDraft = [this](ExecutionContext& ec) { return FetchDraft(ec, std::nullopt); },
                      .readFile = d_.readFile,
                      .layoutFile = d_.layoutFile,
                      .driver = d_.driver,
                      .deadline = d_.browseDeadline};
  }

  Result<UpgradeDraftInfo> Fetch(const Context& ctx, const Logger& log, ExecutionContext& ec,
                                 const std::optional<std::string>& version) {
    auto d = ReadDraftFile(DraftFilePath());
    if (!d) {
      log.Errorf("Failed to retrieve Draft Information : {}", logger::TruncatedError(d.error().Text()));
      return Fail(ErrFor(kNotFound, ec));
    }
    if (auto s = handleDraftMasking(ctx, "decrypt", &util::crypto::DecryptString, *d); !s) {
      log.Error("Draft fetch failed. Unable to decrypt password.");
      return Fail(ErrFor(kFetchFailed, ec));
    }
    d->CurrentSystemTime = std::chrono::floor<std::chrono::milliseconds>(d_.now());
    if (version && !version->empty() && *version != d->Version) {
      log.Errorf("Draft Info not found for draft version {} ", logger::Truncated(*version));
      return Fail(ErrFor(kNotFound, ec));
    }
    return d;
  }

  Merge formUpdatePayload(const Context& ctx, const Logger& log, ExecutionContext& ec,
                          const UpgradeDraftUpdateSpec& patch, const UpgradeDraftInfo& stored) {
    auto text = EncodeNative(patch);
    log.Infof("Spec Param for draft update is {}",
              text ? logger::Truncated(Redacted<UpgradeDraftUpdateSpec>(*text), kLoggedDraftBytes)
                   : std::string("<unprintable>"));
    const TimePoint now = Now();
    Merge m{stored, {}, std::nullopt};
    UpgradeDraftInfo& d = m.draft;
    d.Version = NextVersion(now, stored.Version);
    d.TargetVersion = patch.TargetVersion;
    d.LastUpdatedTime = now;
    d.SubsectionOnFocus = patch.SubsectionOnFocus;
    if (patch.EulaAccepted) d.EulaAccepted = patch.EulaAccepted;
    if (patch.NetworkConfig) d.NetworkConfig = patch.NetworkConfig;
    if (patch.DeploymentLocationConfig) d.DeploymentLocationConfig = patch.DeploymentLocationConfig;
    if (patch.TargetApplianceConfigReviewed) d.TargetApplianceConfigReviewed = patch.TargetApplianceConfigReviewed;
    if (patch.Switchover) d.Switchover = patch.Switchover;
    if (patch.SourceShutdownPolicy) d.SourceShutdownPolicy = patch.SourceShutdownPolicy;
    if (patch.PostUpgradeConfigurationPolicy) d.PostUpgradeConfigurationPolicy = patch.PostUpgradeConfigurationPolicy;
    if (patch.CancellationPolicy) d.CancellationPolicy = patch.CancellationPolicy;
    if (patch.BackupTaken) d.BackupTaken = *patch.BackupTaken;
    auto krha = d_.featureEnabled(ctx, std::string(kKrhaSwitch));
    if (krha && *krha) {
      d.KrhaSpec = patch.KrhaSpec;
      if (d.KrhaSpec) {
        log.Infof("KRHA witness host is {}", logger::Truncated(d.KrhaSpec->WitnessNodeContainer.Hostname));
        log.Infof("KRHA passive host is {}", logger::Truncated(d.KrhaSpec->PassiveNodeContainer.Hostname));
      }
    }
    d.UpgradePayloadType = patch.UpgradePayloadType ? *patch.UpgradePayloadType : UpgradeDraftUpgradePayloadTypeEnum{"ISO"};
    d.UserName = getUserName(ctx, ec);
    const auto& adc = patch.ApplianceDeploymentConfig;
    if (adc && adc->Appliance.CeipEnabled) d.ApplianceDeploymentConfig.Appliance.CeipEnabled = adc->Appliance.CeipEnabled;
    if (adc && (adc->Location || adc->SourceContainer)) {
      if (!d_.driver) {
        log.Error("The draft validation driver is not available; a patch of the target needs it");
        m.error = ErrFor(kGeneral, ec);
        return m;
      }
      DriverOutcome out = d_.driver->ValidateDraftPayload(ec, patch, d);
      if (out.error) {
        m.error = std::move(out.error);
        return m;
      }
      logDraftDetails(ctx);
      m.draft = std::move(out.draft);
      m.result = std::move(out.result);
      return m;
    }
    logDraftDetails(ctx);
    return m;
  }

  Deps d_;
};

}  // namespace

std::string DraftFilePath() { return util::file::Name(kDraftFile); }

std::string NextVersion(TimePoint now, std::string_view stored) {
  const std::int64_t secs = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  std::uint64_t clock = secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
  std::uint64_t prev = 0;
  const bool plain = !stored.empty() && (stored.size() == 1 || stored[0] != '0');
  auto [p, ec] = std::from_chars(stored.data(), stored.data() + stored.size(), prev);
  if (plain && ec == std::errc() && p == stored.data() + stored.size() && prev >= clock &&
      prev < std::numeric_limits<std::uint64_t>::max()) {
    return std::to_string(prev + 1);
  }
  return std::to_string(clock);
}

Status handleDraftMasking(const Context& ctx, std::string_view operation,
                          const std::function<Result<std::string>(std::string_view)>& transform,
                          UpgradeDraftInfo& draft) {
  auto log = logger::WithCtxOpID(ctx);
  // Each field's failure line is its own call site, with its own text.
  auto apply = [&](std::string& field, pkg::logger::FormatLoc<std::string, std::string> failed) -> Status {
    auto r = transform(field);
    if (!r) {
      log.Errorf(failed, logger::Truncated(operation), logger::TruncatedError(r.error().Text()));
      return Fail(r.error());
    }
    field = std::move(*r);
    return Ok();
  };
  auto& adc = draft.ApplianceDeploymentConfig;
  if (adc.Location && adc.Location->Korvane && adc.Location->Korvane->Connection &&
      !adc.Location->Korvane->Connection->Password.empty()) {
    if (auto s = apply(adc.Location->Korvane->Connection->Password,
                       "Error while performing {} on connection password {}");
        !s) {
      return s;
    }
  }
  if (adc.Location && adc.Location->Nodr) {
    if (auto s = apply(adc.Location->Nodr->Connection.Password,
                       "Error while performing {} on connection password {}");
        !s) {
      return s;
    }
  }
  if (!adc.Appliance.RootPassword.empty()) {
    if (auto s = apply(adc.Appliance.RootPassword,
                       "Error while performing {} on appliance root password {}");
        !s) {
      return s;
    }
  }
  if (adc.SourceContainer) {
    if (auto s = apply(adc.SourceContainer->Password,
                       "Error while performing {} on source container password {}");
        !s) {
      return s;
    }
  }
  if (draft.KrhaSpec && !draft.KrhaSpec->WitnessNodeContainer.Password.empty()) {
    if (auto s = apply(draft.KrhaSpec->WitnessNodeContainer.Password,
                       "Error while performing {} on KRHA witness node container password {}");
        !s) {
      return s;
    }
  }
  if (draft.KrhaSpec && !draft.KrhaSpec->PassiveNodeContainer.Password.empty()) {
    if (auto s = apply(draft.KrhaSpec->PassiveNodeContainer.Password,
                       "Error while performing {} on KRHA passive node container password {}");
        !s) {
      return s;
    }
  }
  log.Infof("Successfully handled operation: {}", logger::Truncated(operation));
  return Ok();
}

void reInitializeDraftOnTargetChange(const Context&, UpgradeDraftInfo& d) {
  auto& adc = d.ApplianceDeploymentConfig;
  if (adc.Location) {
    adc.Location->Korvane.reset();
    adc.Location->Nodr.reset();
  }
  adc.Appliance.NetworkSettings.reset();
  adc.Appliance.Name.reset();
  adc.Appliance.DiskSize.reset();
  adc.Appliance.RootPassword.clear();
  adc.Appliance.ThinDiskMode = false;
  adc.Appliance.Size.reset();
  d.ResourcePathMoid.reset();
  d.ResourcePathMoidType.reset();
  d.VmFolderPathMoid.reset();
  d.DeploymentLocationConfig.reset();
  d.VmFolderPathMoidType.reset();
  d.TargetApplianceConfigReviewed.reset();
  d.NetworkConfig.reset();
}

std::shared_ptr<UpgradeDraft> NewDraftUpgradeWith(Deps d) {
  if (!d.eulaReader) d.eulaReader = license::NewReader(license::kEULA);
  if (!d.ceipReader) d.ceipReader = license::NewReader(license::kCEIP);
  if (!d.now) d.now = [] { return std::chrono::system_clock::now(); };
  if (!d.writeToFile) d.writeToFile = &WriteDraftFile;
  if (!d.removeDraft) d.removeDraft = &util::file::Remove;
  if (!d.getSourceConfig) {
    d.getSourceConfig = [](const Context& ctx) { return serviceconfig::GetUpdateConfig(ctx, ""); };
  }
  if (!d.featureEnabled) d.featureEnabled = &util::fss::Enabled;
  if (!d.sendTelemetry) d.sendTelemetry = &sendTelemetry;
  d.access = WithDefaults(std::move(d.access));
  if (!d.datacenters) d.datacenters = std::make_shared<deployment::datacenterInfo>();
  if (!d.readFile) d.readFile = &util::file::ReadBytes;
  if (d.layoutFile.empty()) d.layoutFile = component::deployment::TargetLayoutPath();
  if (d.browseDeadline <= std::chrono::nanoseconds::zero()) d.browseDeadline = kBrowseDeadline;
  return std::make_shared<draftUpgrade>(std::move(d));
}

std::shared_ptr<UpgradeDraft> NewDraftUpgrade(std::shared_ptr<license::Reader> eulaReader,
                                              std::shared_ptr<license::Reader> ceipReader,
                                              std::shared_ptr<PolicyRestorer> isoManager,
                                              std::shared_ptr<ValidationDriver> driver) {
  Deps d;
  d.eulaReader = std::move(eulaReader);
  d.ceipReader = std::move(ceipReader);
  d.isoManager = std::move(isoManager);
  d.driver = std::move(driver);
  return NewDraftUpgradeWith(std::move(d));
}

}  // namespace zelc::upgrade::draft
