/*
 * Checks a patch of the upgrade draft against the live source and target and returns the draft
 * with the accepted choices, the findings and possibly an error. For a server target the path runs
 * through source, connection, folder, compute resource, appliance, size, datastore and network,
 * and then the switchover schedule; a host target takes a shorter one. All steps share one Call
 * object with working copies of patch and draft. Later choices depend on earlier ones, so a
 * changed early choice clears those after it and ends the call. Findings become notifications,
 * whereas an Error returned by a check ends the call.
 */
#include "server/upgrade/draft/validation.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "server/component/deployment/planning.h"
#include "server/localization/localization.h"
#include "server/logger/logger.h"
#include "server/logger/request_context.h"
#include "server/util/file/file.h"

namespace zelc::upgrade::draft {

// Named: the unity build joins this file with the engine's.
namespace validation_impl {

namespace fs = std::filesystem;
using logger::Logger;
using PV = UpgradeDraftAppliancePlacementValidation;
using util::notifications::Wrapper;

// Where layout.json is placed below the temporary folder whose path the checks receive as
// ScriptsLocation.LocalPath. The leading slash has to be removed before it is joined to another
// path.
constexpr std::string_view kLayoutFolder = "/scripts/patches/payload/components-script/hardware_component/config";

// Wraps the caller's context in a shared pointer that owns nothing: the aliasing constructor with
// an empty owner never deletes ec. The pointer is therefore good only as long as the caller's ec
// lives.
Error ErrFor(const util::message::Definition& def, ExecutionContext& ec) {
  return def.WithExecutionContext(std::shared_ptr<ExecutionContext>(std::shared_ptr<void>(), &ec)).Err();
}

// Six empty records and no notifications: where every check starts.
PV Prepared() {
  PV v;
  v.Folder.emplace();
  v.Resource.emplace();
  v.Appliance.emplace();
  v.DeploymentSize.emplace();
  v.DataStore.emplace();
  v.Network.emplace();
  return v;
}

// True for a message of any severity. A list that is present but empty counts as none, so Errors =
// {} alone gives false. Checks that use this refuse on a mere info, whereas those that use
// HasErrors let warnings pass.
bool AnyNotification(const Notifications& n) {
  auto some = [](const auto& l) { return l && !l->empty(); };
  return some(n.Errors) || some(n.Info) || some(n.Warnings);
}
bool HasErrors(const Notifications& n) { return n.Errors && !n.Errors->empty(); }
bool HasWarnings(const Notifications& n) { return n.Warnings && !n.Warnings->empty(); }

// All six fields must agree. The same host with a new password is thus a different connection, and
// the selections made under the old one are dropped.
bool SameConnection(const dep::common::Connection& a, const dep::common::Connection& b) {
  return a.Hostname == b.Hostname && a.Username == b.Username && a.Password == b.Password &&
         a.HttpsPort == b.HttpsPort && a.SslVerify == b.SslVerify && a.Certificate == b.Certificate;
}
// Two absent connections are equal; an absent one never equals a present one, even if that one is
// blank.
bool SameConnection(const std::optional<dep::common::Connection>& a, const std::optional<dep::common::Connection>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return SameConnection(*a, *b);
}

// Recognises a lookup that produced nothing: all numbers zero and no type name.
// validateApplianceSize treats this as a failed check even when no error was reported with it.
bool Zero(const component::deployment::config::VMResource& r) {
  return r.CPU == 0 && r.Memory == 0 && r.HostCount == 0 && r.VMCount == 0 && r.TotalDiskSpace == 0 &&
         r.TypeName.empty();
}

// A layout folder for one check, removed with its contents when the check
// ends, on every way out.
class LayoutDir {
 public:
  // Does not report failure to the caller directly: it keeps the first error in err_, so Err()
  // must be tested before Path() is used. A failure after the folder was made still leaves it to
  // the destructor.
  LayoutDir(const Context& ctx, const std::string& root, const std::string& layout) : ctx_(ctx) {
    auto log = logger::WithCtxOpID(ctx);
    log.Info("Creating folder structure for validation");
    // mkdtemp replaces the six X characters in place, hence a writable string and not a literal.
    // The result is a fresh folder of its own for each check, so parallel calls do not share a
    // layout.
    std::string pattern = (fs::path(root) / "deploymentSize-validation-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      err_ = Error(std::string("mkdtemp: ") + std::strerror(errno));
      log.Errorf("Error while creating temp directory for copying layout.json: {}",
                 logger::TruncatedError(err_->Text()));
      return;
    }
    // Recorded before anything is created inside, so that a failure in the next steps still gets
    // the folder removed.
    dir_ = pattern;
    // Without substr(1) the right-hand path would be absolute, and joining an absolute path
    // discards the left one: "/tmp/x" / "/scripts" is "/scripts", outside the temporary folder.
    const fs::path config = fs::path(dir_) / std::string(kLayoutFolder).substr(1);
    std::error_code ec;
    fs::create_directories(config, ec);
    if (ec) {
      err_ = Error(ec.message());
      log.Errorf("Error while creating tmp directory structure for copying target layout json: {}",
                 logger::TruncatedError(err_->Text()));
      return;
    }
    log.Infof("Copying layout json from iso to: {}", logger::Truncated(config.string()));
    if (auto s = util::file::Copy(layout, (config / "layout.json").string()); !s) {
      err_ = s.error();
      log.Errorf("Error while copying target layout.json from iso: {}", logger::TruncatedError(err_->Text()));
    }
  }
  ~LayoutDir() {
    // An empty dir_ means that mkdtemp failed and there is nothing to remove.
    if (dir_.empty()) return;
    auto log = logger::WithCtxOpID(ctx_);
    log.Infof("Cleaning up tmp dir: {}", logger::Truncated(dir_));
    std::error_code ec;
    // The overload with an error code is used because a destructor must not throw; a folder that
    // cannot be removed is only logged.
    fs::remove_all(dir_, ec);
    if (ec) log.Warnf("Error while clearing up tmp dir: {}", logger::TruncatedError(ec.message()));
  }
  // A copy would remove the same folder a second time, possibly while the other object still needs
  // it.
  LayoutDir(const LayoutDir&) = delete;
  LayoutDir& operator=(const LayoutDir&) = delete;
  const std::optional<Error>& Err() const { return err_; }
  const std::string& Path() const { return dir_; }

 private:
  // Kept as a reference for the log line in the destructor, so the context must outlive this
  // object.
  const Context& ctx_;
  std::string dir_;
  std::optional<Error> err_;
};

// Forwards each call unchanged. It exists so that the driver depends on the DepValidator interface
// and another implementation can be put into ValidationDeps.
class depValidator final : public DepValidator {
 public:
  explicit depValidator(std::shared_ptr<precheck::DeploymentValidator> v) : v_(std::move(v)) {}
  std::pair<Found, std::optional<kalto::object::ResourcePool>> GetValidKrResourcePool(
      const Context& ctx, kalto::find::Finder& f, const datamodels::KorvaneInventory& inv) override {
    return v_->GetValidKrResourcePool(ctx, f, inv);
  }
  std::pair<Found, std::optional<kalto::object::Datacenter>> GetValidDatacenter(
      const Context& ctx, const ApiClient& api, const kalto::object::ResourcePool& pool) override {
    return v_->GetValidDatacenter(ctx, api, pool);
  }
  Found ValidateVM(const Context& ctx, kalto::find::Finder& f, const datamodels::ApplianceDeployment& d) override {
    return v_->ValidateVM(ctx, f, d);
  }

 private:
  std::shared_ptr<precheck::DeploymentValidator> v_;
};

// Turns a precheck into a plain function. The precheck is captured by value because the returned
// function outlives the parameter.
ValidatorFunc Of(precheck::PrecheckPtr p) {
  return [p](const Context& ctx, const datamodels::ValidationParams& params) { return p->Validate(ctx, params); };
}

// What validateTargetConnection gives back.
struct Target {
  // Read together with error: no session and no error means that the target was refused and the
  // reason is in the placement validation's notifications.
  std::optional<Session> session;
  // True when the draft already had a location with another connection. The session is set in this
  // case as well, but the callers stop before using it.
  bool changed = false;
  std::optional<Error> error;
};

// Keeps no state between calls: what one validation works on lives in its Call, and the members
// are only the status reader and the dependencies.
class Driver final : public ValidationDriver {
 public:
  Driver(std::shared_ptr<StatusReader> status, ValidationDeps d) : status_(std::move(status)), d_(std::move(d)) {}

  DriverOutcome ValidateDraftPayload(ExecutionContext& ec, const UpgradeDraftUpdateSpec& patch,
                                     const UpgradeDraftInfo& merged) override {
    // The context and the log are locals that Call refers to, so they must be declared before it
    // and outlive Run. The deadline covers the whole validation, not each check.
    auto [rctx, log] = logger::MakeRequestContext(Context::Background(), ec);
    auto [ctx, cancel] = WithTimeout(rctx, d_.deadline);
    // The patch and the draft are copied here, so the caller's objects stay as they were whatever
    // the checks write.
    Call c{ec, ctx, log, patch, merged, Prepared()};
    DriverOutcome out = Run(c);
    cancel();
    return out;
  }

 private:
  // One call's state: the working copies of the patch and the draft and
  // the placement validation.
  struct Call {
    ExecutionContext& ec;
    const Context& ctx;
    const Logger& log;
    // A copy that gets changed: defaults such as the thin disk mode and the IP family are filled
    // in here.
    UpgradeDraftUpdateSpec p;
    // The draft that is returned. Checks write a choice into it only once it is accepted, and
    // clear choices that have lost their basis.
    UpgradeDraftInfo d;
    PV pv;
    // The patch converted for the prechecks. It is empty until ServerTarget or HostTarget sets it,
    // which must happen before any check that reads it.
    datamodels::ValidationParams params;
    bool thin = true;
  };

  // These three move the draft and, apart from Empty, the findings out of the call, so they may
  // only be used in a return. Empty drops the findings collected so far; Failed keeps them beside
  // the error.
  DriverOutcome Done(Call& c) { return {std::move(c.d), std::move(c.pv), std::nullopt}; }
  DriverOutcome Empty(Call& c) { return {std::move(c.d), PV{}, std::nullopt}; }
  DriverOutcome Failed(Call& c, Error e) { return {std::move(c.d), std::move(c.pv), std::move(e)}; }

  DriverOutcome Run(Call& c) {
    const auto& log = c.log;
    log.Info("Starting validation of draft");
    // Ensures the reference below has something to refer to when the patch has no deployment
    // config.
    if (!c.p.ApplianceDeploymentConfig) c.p.ApplianceDeploymentConfig.emplace();
    auto& adc = *c.p.ApplianceDeploymentConfig;
    auto& dadc = c.d.ApplianceDeploymentConfig;

    bool sourceChanged = false;
    // Only the hostname decides, and only if both sides have one. A first source is not a change,
    // nor is a new password for the same host.
    if (dadc.SourceContainer && adc.SourceContainer && dadc.SourceContainer->Hostname != adc.SourceContainer->Hostname) {
      log.Info("Reinitializing the draft as source container has changed.");
      reInitializeDraftOnTargetChange(c.ctx, c.d);
      // The location goes as well as the source, since the target was chosen for the old source.
      // The new source is written back by validateSourceContainer if it passes.
      dadc.SourceContainer.reset();
      dadc.Location.reset();
      sourceChanged = true;
    }

    datamodels::ValidationParams sourceParams;
    sourceParams.SourceContainer = ConvertConnection(c.ctx, adc.SourceContainer);
    // Must come before the target checks: ServerTarget may fall back to this very connection as
    // the target.
    if (auto e = validateSourceContainer(c, sourceParams)) return {UpgradeDraftInfo(c.d), PV{}, std::move(*e)};
    if (HasError(c.pv)) {
      log.Error("Source container validation failed");
      return Done(c);
    }
    // After a change of source the draft no longer has a location, so the target waits for a later
    // patch even if this one contains one.
    if (sourceChanged) return Done(c);

    // A server target wins when both kinds are given. Only the host target needs a hostname here,
    // because the server target can borrow the connection of the source container.
    const bool server = adc.Location && adc.Location->Korvane;
    const bool host = !server && adc.Location && adc.Location->Nodr && !adc.Location->Nodr->Connection.Hostname.empty();
    if (host) log.Info("Received Nodri as target deployment location.");

    bool checks = true;
    std::optional<TimePoint> reference;
    // A driver without a status reader behaves as if the lookup had failed: validation continues
    // as for an upgrade that is not running.
    auto st = status_ ? status_->Get(c.ec) : Result<quarnapi::korvane::lcm::deployment::migration_upgrade::StatusInfo>(
                                                  Fail("no upgrade status"));
    if (!st) {
      log.Info("Could not fetch upgrade status. Draft validation to continue");
    } else if (st->Status == std::string_view("RUNNING")) {
      log.Info("Upgrade is in progress not to validate the draft in this state");
      checks = false;
      reference = st->StartTime;
    } else {
      log.Info("Upgrade not in progress, validating the draft");
    }
    // In this state the required lead time no longer applies, and a new start is taken without the
    // check below.
    const bool prepared = st && st->CurrentState && st->CurrentState->Text() == "PREPARED";

    if (checks && server) {
      if (auto out = ServerTarget(c)) return std::move(*out);
    } else if (checks && host) {
      if (auto out = HostTarget(c)) return std::move(*out);
    }

    // The switchover schedule.
    if (c.p.StartSwitchover) {
      log.Info("Validating switchover start time");
      // Also reached for a running upgrade that has no start time; the current time then takes its
      // place.
      if (!reference) {
        log.Info("No upgrade configured. Validating switchover schedule from current time");
        reference = d_.now();
      }
      log.Infof("Delta to be calculated from {}", logger::Truncated(Show(*reference)));
      if (!prepared) {
        log.Infof("Current upgrade state is {} ",
                  logger::Truncated(st && st->CurrentState ? st->CurrentState->Text() : std::string()));
        // The comparison is strict, so a start exactly at the limit is accepted. With the 4 hours
        // of the log text and a reference of 10:00, 13:59 is refused and 14:00 passes. A refusal
        // ends the call with the draft's earlier start still in place.
        if (*c.p.StartSwitchover - *reference < kMinSwitchoverLead) {
          log.Info("Switchover is scheduled for a time lesser than 4 hrs");
          auto& errs = c.pv.Notifications.Errors;
          if (!errs) errs.emplace();
          errs->push_back(kEarlySwitchover.create().Notification());
          return Done(c);
        }
      }
      log.Infof("Switchover is scheduled for {} ", logger::Truncated(Show(*c.p.StartSwitchover)));
      c.d.StartSwitchover = c.p.StartSwitchover;
    }
    if (c.p.EndSwitchover) {
      log.Infof("Switchover scheduled to end at {}", logger::Truncated(Show(*c.p.EndSwitchover)));
      c.d.EndSwitchover = c.p.EndSwitchover;
    }
    // Has to follow the two assignments above: a patch that turns scheduling off but still has
    // times must end with both cleared. A patch without Switchover leaves them alone.
    if (c.p.Switchover && c.p.Switchover->Text() != "SCHEDULED") {
      log.Info("Switchover is not scheduled, reset switchover time ");
      c.d.StartSwitchover.reset();
      c.d.EndSwitchover.reset();
    }
    log.Info("Validated draft");
    log.Info(HasError(c.pv) ? "Validation of draft has issues" : "No Validation failure of draft");
    return Done(c);
  }

  static std::string Show(TimePoint t) {
    // Rounded down to whole seconds because formatting a finer time point would print the fraction
    // too: 22:13:20.123 is shown as 22:13:20Z.
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", std::chrono::floor<std::chrono::seconds>(t));
  }

  // ---- the server target; a value when the call ends there.
  std::optional<DriverOutcome> ServerTarget(Call& c) {
    const auto& log = c.log;
    auto& adc = *c.p.ApplianceDeploymentConfig;
    // While detect is true, the first changed selection clears the later ones and ends the call.
    // With "SAME" it is off, so one patch can fill in folder, resource, size, datastore and
    // network in a single pass. A changed connection ends the call either way.
    bool detect = true;
    if (c.p.DeploymentLocationConfig && c.p.DeploymentLocationConfig->Text() == "SAME") {
      log.Info("SAME CONFIG: Default thin disk mode set to true");
      adc.Appliance.ThinDiskMode = true;
      detect = false;
    }
    // Remembered now and stored only together with an accepted datastore; a patch that does not
    // mention it means thin.
    c.thin = adc.Appliance.ThinDiskMode.value_or(true);
    log.Info("Target Host Location is set. Validating target.");
    // Comes after the thin disk default, so that the converted values include it, and before the
    // connection check, whose certificate validator reads c.params.
    c.params = ConvertToUpgradeParam(c.ctx, c.p, SourceSize());

    std::optional<dep::common::Connection> target = adc.Location->Korvane->Connection;
    // Without a target connection of its own, or with a blank hostname, the new appliance goes to
    // the server that holds the source.
    if ((!target || target->Hostname.empty()) && adc.SourceContainer) {
      log.Info("Updating Source container Info");
      target = adc.SourceContainer;
    }
    Target t = validateTargetConnection(c, target, true);
    if (t.error) {
      log.Errorf("Failed to validate target connection with error {}", logger::TruncatedError(t.error->Text()));
      // The cause is only logged; the caller receives the general error.
      return Failed(c, ErrFor(kGeneral, c.ec));
    }
    // The draft has already been cleared by validateTargetConnection, so findings on the old
    // selections would mean nothing.
    if (t.changed) {
      log.Info("Change in TargetLocation, need not verify previous resource");
      return Empty(c);
    }
    // The test on the session covers a refusal that left only warnings or infos, where HasError is
    // false but there is nothing to work with.
    if (HasError(c.pv) || !t.session) {
      log.Error("Target connection validation failed");
      return Done(c);
    }
    const ApiClient api = t.session->API();
    kalto::find::Finder finder = d_.finderFactory(api, true);
    const auto& kp = adc.Location->Korvane->PlacementConfig;
    // Both dereferences hold because a successful connection has just put a server location into
    // the draft. The references also survive the assignment to c.d in validateComputeResource,
    // since engaged optionals are assigned in place. Resetting or replacing Location from here on
    // would leave them dangling.
    auto& dp = c.d.ApplianceDeploymentConfig.Location->Korvane->PlacementConfig;
    auto& dapp = c.d.ApplianceDeploymentConfig.Appliance;

    if (kp.VmFolderPath && !kp.VmFolderPath->empty()) {
      log.Infof("Validate vmFolderPath : {}", logger::Truncated(*kp.VmFolderPath));
      // Taken before the overwrite so that the old path can be compared. With the draft at
      // "/dc/vm/a" and the patch at "/dc/vm/b", the new folder is stored and all that was chosen
      // below the old one is cleared. A first folder counts as a change too.
      const auto before = dp.VmFolderPath;
      dp.VmFolderPath = kp.VmFolderPath;
      c.d.VmFolderPathMoid = c.p.VmFolderPathMoid;
      c.d.VmFolderPathMoidType = c.p.VmFolderPathMoidType;
      if (detect && before != dp.VmFolderPath) {
        c.d.TargetApplianceConfigReviewed.reset();
        c.d.NetworkConfig.reset();
        c.d.ResourcePathMoid.reset();
        c.d.ResourcePathMoidType.reset();
        dp.DatastoreName.reset();
        dp.NetworkName.reset();
        dp.ResourcePoolPath.reset();
        dp.HostPath.reset();
        dp.ClusterPath.reset();
        dapp.RootPassword.clear();
        dapp.Name.reset();
        dapp.Size.reset();
        dapp.DiskSize.reset();
        dapp.NetworkSettings.reset();
        return Empty(c);
      }
    }

    // Must be copied before the check, which overwrites the draft's id when the resource passes.
    const auto resourceBefore = c.d.ResourcePathMoid;
    auto pool = validateComputeResource(c, finder);
    if (!pool) return Failed(c, pool.error());
    // Compares the patch with the old id, whether or not the resource passed. On a failed check
    // the draft keeps its old resource, and Done returns the findings.
    if (detect && c.p.ResourcePathMoid != resourceBefore) {
      log.Info("Change in Resource, reinitializing next steps");
      dp.DatastoreName.reset();
      dp.NetworkName.reset();
      dapp.RootPassword.clear();
      dapp.Name.reset();
      dapp.Size.reset();
      dapp.DiskSize.reset();
      dapp.NetworkSettings.reset();
      c.d.TargetApplianceConfigReviewed.reset();
      c.d.NetworkConfig.reset();
      return Done(c);
    }
    // Empty when the patch names no resource or the resource was refused; the finder then has no
    // datacenter set here.
    if (*pool) {
      auto [found, dc] = d_.depValidator->GetValidDatacenter(c.ctx, api, **pool);
      // Appended before the error test, so that the findings are still returned beside the error.
      if (found.Notifications) appendNotifications(c.ctx, *found.Notifications, c.pv.Notifications);
      if (found.Err || !dc) {
        log.Errorf("The datacenter of the resource pool was not found: {}",
                   found.Err ? found.Err->Text() : std::string("none"));
        return Failed(c, ErrFor(kInventoryFetch, c.ec));
      }
      // The appliance and network checks below look up names through this same finder, so the
      // datacenter must be set first.
      finder.SetDatacenter(*dc);
      log.Infof("Datacenter set to {}",
                logger::Truncated(dc->InventoryPath().empty() ? dc->Reference().Value : dc->InventoryPath()));
    }
    if (auto e = validateVMAppliance(c, finder, false)) return Failed(c, std::move(*e));

    // The size check writes accepted values into the draft, so the old ones are saved for the
    // comparison.
    const auto sizeBefore = dapp.Size;
    const auto diskBefore = dapp.DiskSize;
    auto sizeErr = validateApplianceSize(c);
    // The error is held back until the dependent fields are cleared, because Failed returns the
    // draft as well and it must not keep a datastore chosen for another size.
    if (detect && (adc.Appliance.Size != sizeBefore || adc.Appliance.DiskSize != diskBefore)) {
      log.Info("Size has changed");
      dp.DatastoreName.reset();
      dp.NetworkName.reset();
      dapp.NetworkSettings.reset();
      c.d.TargetApplianceConfigReviewed.reset();
      c.d.NetworkConfig.reset();
      if (sizeErr) return Failed(c, std::move(*sizeErr));
      return Done(c);
    }
    if (sizeErr) return Failed(c, std::move(*sizeErr));

    // Same pattern as for the size: save, check, clear what depends on it, and only then report
    // the error.
    const auto datastoreBefore = dp.DatastoreName;
    std::optional<Error> dsErr;
    if (kp.DatastoreName && !kp.DatastoreName->empty()) dsErr = validateDraftDatastore(c, *kp.DatastoreName);
    if (detect && kp.DatastoreName != datastoreBefore) {
      log.Info("change in Datastore");
      dp.NetworkName.reset();
      dapp.NetworkSettings.reset();
      c.d.TargetApplianceConfigReviewed.reset();
      c.d.NetworkConfig.reset();
      if (dsErr) return Failed(c, std::move(*dsErr));
      return Done(c);
    }
    if (dsErr) return Failed(c, std::move(*dsErr));

    // The last selection of the chain: nothing depends on it, so there is no comparison with the
    // old value.
    if (kp.NetworkName && !kp.NetworkName->empty()) {
      if (auto e = validateDraftNetwork(c, *kp.NetworkName, finder)) return Failed(c, std::move(*e));
    }
    // Reached only if no earlier step has ended the call; a patch without a policy leaves the
    // stored one.
    if (kp.StoragePolicy) dp.StoragePolicy = kp.StoragePolicy;
    return std::nullopt;
  }

  // ---- the host target; a value when the call ends there.
  std::optional<DriverOutcome> HostTarget(Call& c) {
    const auto& log = c.log;
    auto& adc = *c.p.ApplianceDeploymentConfig;
    log.Info("Target Host Location is set. Validating target.");
    // Needed before the connection check, which reads c.params. Unlike the server path, only a
    // changed connection is detected here; the other selections are checked in one pass.
    c.params = ConvertToUpgradeParam(c.ctx, c.p, SourceSize());
    c.thin = adc.Appliance.ThinDiskMode.value_or(true);
    const dep::common::Connection conn = adc.Location->Nodr->Connection;
    Target t = validateTargetConnection(c, conn, false);
    if (t.error) {
      log.Errorf("Failed to validate target connection with error {}", logger::TruncatedError(t.error->Text()));
      return Failed(c, ErrFor(kGeneral, c.ec));
    }
    if (t.changed) {
      log.Info("Change in TargetLocation. Not verifying previous selections of resource.");
      return Empty(c);
    }
    if (HasError(c.pv) || !t.session) {
      log.Error("Target connection validation failed");
      return Done(c);
    }
    // Without a value for the second argument the factory uses the finder's own default.
    kalto::find::Finder finder = d_.finderFactory(t.session->API(), std::nullopt);
    // Findings from the host do not stop the call; only an error of the checks themselves does.
    if (auto e = validateTargetNodri(c)) {
      log.Errorf("Error while validating target Nodri host: {}", logger::TruncatedError(e->Text()));
      return Failed(c, std::move(*e));
    }
    log.Info("Setting the NODR location in draft");
    // A fresh location is built rather than the old one updated. Network and datastore of an
    // earlier call are thereby dropped and return only if this patch names them and they pass.
    dep::common::Location loc;
    loc.Nodr.emplace();
    loc.Nodr->Connection = conn;
    c.d.ApplianceDeploymentConfig.Location = std::move(loc);
    if (auto e = validateVMAppliance(c, finder, true)) return Failed(c, std::move(*e));
    if (auto e = validateApplianceSize(c)) return Failed(c, std::move(*e));
    const auto& np = adc.Location->Nodr->PlacementConfig;
    if (np.NetworkName && !np.NetworkName->empty()) {
      if (auto e = validateDraftNetwork(c, *np.NetworkName, finder)) return Failed(c, std::move(*e));
    }
    // For a host the datastore name is a plain string, so empty stands for "not given".
    if (!np.DatastoreName.empty()) {
      if (auto e = validateDraftDatastore(c, np.DatastoreName)) return Failed(c, std::move(*e));
    }
    return std::nullopt;
  }

  SourceSizeFunc SourceSize() const {
    // Captures the driver itself, so the function must not be kept longer than the driver lives.
    return [this](const Context& ctx) { return GetSourceApplianceDeploymentSize(ctx, d_.access); };
  }

  // ---- source container and target connection

  std::optional<Error> validateSourceContainer(Call& c, const datamodels::ValidationParams& params) {
    const auto& log = c.log;
    const auto& sc = c.p.ApplianceDeploymentConfig->SourceContainer;
    if (!sc) return std::nullopt;
    log.Infof("Validating source container {}", logger::Truncated(sc->Hostname));
    auto o = d_.sourceContainerValidator(c.ctx, params);
    // An error means that the check could not be carried out and ends the call, unlike the
    // notifications below, which are findings about the source.
    if (o.Err) {
      log.Errorf("Failed to connect to target container {}", logger::Truncated(sc->Hostname));
      return ErrFor(kConnectionError, c.ec);
    }
    // A message of any severity, even an info, keeps the source from being stored. Whether the
    // call goes on is decided by Run, which stops only on errors.
    if (o.Notifications && AnyNotification(*o.Notifications)) {
      log.Info("Source Container is not valid");
      appendNotifications(c.ctx, *o.Notifications, c.pv.Notifications);
      return std::nullopt;
    }
    log.Info("Finished source container validation. Updating draft with container info");
    c.d.ApplianceDeploymentConfig.SourceContainer = sc;
    return std::nullopt;
  }

  // Checks the certificate, opens a session, compares the connection with the draft's and then
  // stores it. Nothing in the draft is touched before the session is open, so a refused target
  // leaves the earlier selections as they were.
  Target validateTargetConnection(Call& c, std::optional<dep::common::Connection> target, bool server) {
    const auto& log = c.log;
    Target out;
    auto conn = ConvertConnection(c.ctx, target);
    auto cert = d_.certificateValidator(c.ctx, c.params);
    if (cert.Err) {
      log.Errorf("Error while validating target certificate: {}", logger::TruncatedError(cert.Err->Text()));
      out.error = cert.Err;
      return out;
    }
    if (cert.Notifications && AnyNotification(*cert.Notifications)) {
      log.Error("TargetLocation certificate is not valid");
      appendNotifications(c.ctx, *cert.Notifications, c.pv.Notifications);
      return out;
    }
    Session s = d_.access.Open(c.ctx, conn);
    // A failed login is a finding for the user, not an error of the call: it becomes a
    // notification, and the result has neither session nor error.
    if (!s) {
      log.Errorf("Failed to connect to target container: {}", logger::TruncatedError(s.Err().Text()));
      Wrapper w = util::notifications::NewWrapper();
      w.AppendQuarnError(s.Err(), util::notifications::kError);
      appendNotifications(c.ctx, w, c.pv.Notifications);
      return out;
    }
    // If the conversion gave no connection, the target counts as absent for the comparison and for
    // storing too.
    if (!conn) target.reset();
    auto& dadc = c.d.ApplianceDeploymentConfig;
    if (dadc.Location) {
      const auto& loc = *dadc.Location;
      // A draft without a location has nothing to change from, so a first target is never a
      // change. Otherwise the stored connection is compared field by field, and a new password
      // alone is enough to drop the selections.
      out.changed = (loc.Korvane && !SameConnection(loc.Korvane->Connection, target)) ||
                    (loc.Nodr && (!target || !SameConnection(loc.Nodr->Connection, *target)));
      if (out.changed) {
        log.Info("Change in target location. Removing previous selections");
        reInitializeDraftOnTargetChange(c.ctx, c.d);
      }
    }
    if (server) {
      // An existing location of the same kind keeps its placement and only gets the connection.
      // Otherwise a new location replaces it, so that the draft does not hold a server and a host
      // at once.
      if (dadc.Location && dadc.Location->Korvane) {
        dadc.Location->Korvane->Connection = target;
      } else {
        dep::common::Location loc;
        loc.Korvane.emplace();
        loc.Korvane->Connection = target;
        dadc.Location = std::move(loc);
      }
    } else {
      if (dadc.Location && dadc.Location->Nodr) {
        if (target) dadc.Location->Nodr->Connection = *target;
      } else {
        dep::common::Location loc;
        loc.Nodr.emplace();
        if (target) loc.Nodr->Connection = *target;
        dadc.Location = std::move(loc);
      }
    }
    // Called last and without a result, because a missing name must not spoil an accepted target.
    setSourceVMName(c);
    out.session.emplace(std::move(s));
    return out;
  }

  // Best effort: each failure is logged and leaves SourceVmName as it is. It connects with the
  // source stored in the draft, which is the accepted one, not with that of the patch.
  void setSourceVMName(Call& c) {
    const auto& log = c.log;
    Session s = d_.access.Open(c.ctx, ConvertConnection(c.ctx, c.d.ApplianceDeploymentConfig.SourceContainer));
    if (!s) {
      log.Errorf("FetchSourceVMName: Failed to connect to source container with error:{}",
                 logger::TruncatedError(s.Err().Text()));
      return;
    }
    auto vm = d_.access.findVM(c.ctx, s.API());
    // Two ways to fail: the lookup itself went wrong, or it worked and found no appliance.
    if (!vm || !*vm) {
      log.Errorf("Failed to find kr vm with error {}",
                 logger::TruncatedError(vm ? std::string("not in the inventory") : vm.error().Text()));
      return;
    }
    log.Info("Getting source KR appliance Name For updating sourceVmName");
    auto name = d_.access.vmName(c.ctx, s.Client(), **vm);
    if (!name) {
      log.Errorf("Error retrieving vm appliance name {} ", logger::TruncatedError(name.error().Text()));
      return;
    }
    log.Infof("source appliance vm name is {}", logger::Truncated(*name));
    c.d.SourceVmName = *name;
  }

  std::optional<Error> validateTargetNodri(Call& c) {
    const auto& log = c.log;
    log.Info("Validating Target Nodri");
    const auto& loc = c.p.ApplianceDeploymentConfig->Location;
    if (!loc || !loc->Nodr) return std::nullopt;
    // Uses parameters of its own with just the host's connection and placement, not c.params.
    datamodels::ValidationParams params;
    params.Location.Connection = ConvertConnection(c.ctx, loc->Nodr->Connection);
    const auto& np = loc->Nodr->PlacementConfig;
    params.Location.NODRDeployment =
        datamodels::NodrInventory{np.ResourcePoolPath.value_or(""), np.DatastoreName, np.NetworkName.value_or("")};
    auto hm = d_.hostManagementValidator(c.ctx, params);
    if (hm.Err) return ErrFor(kGeneral, c.ec);
    // Infos alone do not trigger the append, but once there is an error or a warning, the infos
    // are copied along with it.
    if (hm.Notifications && (HasErrors(*hm.Notifications) || HasWarnings(*hm.Notifications))) {
      log.Info("Got errors/warnings while executing target host management validations");
      // Host management findings go to the resource section and container type findings to the
      // datastore section. The sections are dereferenced without a test and exist because each
      // call starts from Prepared().
      appendNotifications(c.ctx, *hm.Notifications, c.pv.Resource->Notifications);
    }
    auto ct = d_.containerTypeValidator(c.ctx, params);
    if (ct.Err) return ErrFor(kGeneral, c.ec);
    if (ct.Notifications && (HasErrors(*ct.Notifications) || HasWarnings(*ct.Notifications))) {
      log.Info("Got errors/warnings while executing container type validations");
      appendNotifications(c.ctx, *ct.Notifications, c.pv.DataStore->Notifications);
    }
    return std::nullopt;
  }

  // ---- placement

  Result<std::optional<kalto::object::ResourcePool>> validateComputeResource(Call& c, kalto::find::Finder& finder) {
    const auto& log = c.log;
    // No resource in the patch is not a failure: the empty pool tells the caller to go on without
    // a datacenter.
    if (!c.p.ResourcePathMoid || c.p.ResourcePathMoid->empty()) return std::optional<kalto::object::ResourcePool>();
    // The check writes into this copy, which replaces the draft only on success. A resource
    // refused halfway therefore leaves no trace in the draft.
    UpgradeDraftInfo copy = c.d;
    PV failure;
    failure.Resource.emplace();
    std::optional<kalto::object::ResourcePool> pool;
    std::optional<Error> err;
    bool failed = validateResourcePath(c, finder, copy, failure, pool, err);
    if (err) {
      log.Errorf("Error in resource validation {}", logger::TruncatedError(err->Text()));
      return Fail(ErrFor(kInventoryFetch, c.ec));
    }
    if (failed) {
      log.Error("Validation of Resource failed");
      // The section is replaced, not extended, so it holds the findings of this failure alone.
      c.pv.Resource = UpgradeDraftInventoryResourceInfo{};
      c.pv.Resource->Notifications = failure.Resource->Notifications;
      return std::optional<kalto::object::ResourcePool>();
    }
    c.d = std::move(copy);
    return pool;
  }

  // True with the failure record filled when the resource is not valid.
  bool validateResourcePath(Call& c, kalto::find::Finder& finder, UpgradeDraftInfo& d, PV& failure,
                            std::optional<kalto::object::ResourcePool>& pool, std::optional<Error>& err) {
    const auto& log = c.log;
    log.Info("Validating Compute Resource");
    const datamodels::KorvaneInventory inv = c.params.Location.KRDeployment.value_or(datamodels::KorvaneInventory{});
    auto [found, p] = d_.depValidator->GetValidKrResourcePool(c.ctx, finder, inv);
    if (found.Err) {
      log.Info("Failed to get resourcepool");
      err = found.Err;
      return true;
    }
    // Stricter than the cluster check below: a notification of whatever severity, or no pool at
    // all, refuses the resource, whereas there only errors count.
    if (found.Notifications || !p) {
      log.Info("Resourcepool validation failed");
      if (found.Notifications) appendNotifications(c.ctx, *found.Notifications, failure.Resource->Notifications);
      return true;
    }
    // Must stay in scope until the validator has returned, since its destructor deletes the layout
    // the validator reads.
    LayoutDir dir(c.ctx, TempRoot(), d_.layoutFile);
    if (dir.Err()) {
      log.Errorf("Error while getting target layout json directory: {}", logger::TruncatedError(dir.Err()->Text()));
      err = dir.Err();
      return true;
    }
    // The folder's path goes into a copy. In c.params it would outlive the folder and reach later
    // checks as a path that no longer exists.
    auto params = c.params;
    params.ScriptsLocation = datamodels::ScriptsLocation{};
    params.ScriptsLocation.LocalPath = dir.Path();
    auto o = d_.computeResourceValidator(c.ctx, params);
    if (o.Err) {
      log.Errorf("Cluster validation failed with error {}", logger::TruncatedError(o.Err->Text()));
      err = o.Err;
      return true;
    }
    if (o.Notifications && HasErrors(*o.Notifications)) {
      log.Error("Resource validation Failed");
      appendNotifications(c.ctx, *o.Notifications, failure.Resource->Notifications);
      return true;
    }
    const auto& kp = c.p.ApplianceDeploymentConfig->Location->Korvane->PlacementConfig;
    auto& dp = d.ApplianceDeploymentConfig.Location->Korvane->PlacementConfig;
    // Host, cluster and pool exclude each other, so each branch clears the other two. If a patch
    // gives several, the last branch wins: host and cluster together leave the cluster, and a
    // resource pool beats both.
    if (kp.HostPath && !kp.HostPath->empty()) {
      log.Infof("Validating Host Path {}", logger::Truncated(*kp.HostPath));
      dp.HostPath = kp.HostPath;
      dp.ClusterPath.reset();
      dp.ResourcePoolPath.reset();
    }
    if (kp.ClusterPath && !kp.ClusterPath->empty()) {
      dp.ClusterPath = kp.ClusterPath;
      dp.HostPath.reset();
      dp.ResourcePoolPath.reset();
    }
    if (kp.ResourcePoolPath && !kp.ResourcePoolPath->empty()) {
      log.Infof("Validating resource pool path {}", logger::Truncated(*kp.ResourcePoolPath));
      dp.ResourcePoolPath = kp.ResourcePoolPath;
      dp.ClusterPath.reset();
      dp.HostPath.reset();
    }
    d.ResourcePathMoid = c.p.ResourcePathMoid;
    d.ResourcePathMoidType = c.p.ResourcePathMoidType;
    // Handed out only at the very end, so the caller gets a pool only for a resource that passed
    // all checks.
    pool = std::move(p);
    return false;
  }

  // Does nothing unless the patch has both a name and a root password. The two are stored
  // together, and only after the name has been checked in the inventory.
  std::optional<Error> validateVMAppliance(Call& c, kalto::find::Finder& finder, bool host) {
    const auto& log = c.log;
    const auto& a = c.p.ApplianceDeploymentConfig->Appliance;
    auto& dapp = c.d.ApplianceDeploymentConfig.Appliance;
    if (!a.Name || a.RootPassword.empty()) return std::nullopt;
    if (c.p.ResourcePathMoid && !c.p.ResourcePathMoid->empty()) {
      log.Info("KR appliance validation flow");
    } else if (!host) {
      log.Info(
          "Draft patch payload is not valid. vm appliance details must be saved when compute resource is selected.");
      dapp.Name.reset();
      dapp.RootPassword.clear();
      return std::nullopt;
    } else {
      log.Info("Nodri appliance validation flow");
    }
    log.Info("Validating appliance info");
    auto found = d_.depValidator->ValidateVM(c.ctx, finder, c.params.Deployment);
    if (found.Err) {
      log.Errorf("Failed to validate vm details with error {}", logger::TruncatedError(found.Err->Text()));
      return found.Err;
    }
    if (found.Notifications && AnyNotification(*found.Notifications)) {
      log.Info("Vm Appliance Name validation Failed");
      // Replaces the section, so only the findings of this check remain; the draft keeps its
      // previous name and password.
      c.pv.Appliance = UpgradeDraftInventoryResourceInfo{};
      appendNotifications(c.ctx, *found.Notifications, c.pv.Appliance->Notifications);
      return std::nullopt;
    }
    // The name is taken from the converted parameters, because that is the one ValidateVM has just
    // checked.
    dapp.Name = c.params.Deployment.Name;
    dapp.RootPassword = a.RootPassword;
    const auto& post = c.p.PostUpgradeConfigurationPolicy;
    // The rename policy is stored only along with an accepted appliance. The other parts of the
    // draft's policy are not touched.
    if (post && post->RenameVmPolicy) {
      if (!c.d.PostUpgradeConfigurationPolicy) c.d.PostUpgradeConfigurationPolicy.emplace();
      c.d.PostUpgradeConfigurationPolicy->RenameVmPolicy = post->RenameVmPolicy;
    }
    return std::nullopt;
  }

  std::optional<Error> validateApplianceSize(Call& c) {
    const auto& log = c.log;
    const auto& a = c.p.ApplianceDeploymentConfig->Appliance;
    // Both sizes are needed, as the pair selects one deployment size. A lone one is logged and
    // otherwise ignored.
    if (!a.Size || !a.DiskSize) {
      if (a.Size || a.DiskSize) log.Warn("The patch gives only one of size and disk size: neither is stored");
      return std::nullopt;
    }
    log.Info("Validating deployment size");
    LayoutDir dir(c.ctx, TempRoot(), d_.layoutFile);
    if (dir.Err()) {
      log.Errorf("Error while getting target layout json directory: {}", logger::TruncatedError(dir.Err()->Text()));
      return ErrFor(kInventoryFetch, c.ec);
    }
    // Again a copy, for the same reason as in the resource check: the path is valid only while dir
    // lives.
    auto params = c.params;
    params.ScriptsLocation = datamodels::ScriptsLocation{};
    params.ScriptsLocation.LocalPath = dir.Path();
    log.Info("Running deployment size validation");
    auto [res, w] = d_.getTargetVMResourcesWithValidation(c.ctx, params);
    // Fails on reported errors, but also when the lookup gives no resources at all. Warnings alone
    // do not stop the size from being stored.
    if (w.HasErrors() || Zero(res)) {
      log.Infof("Received notifications while running target deployment size validation: {}",
                w.Errors ? w.Errors->size() : 0);
      c.pv.DeploymentSize = UpgradeDraftInventoryResourceInfo{};
      appendNotifications(c.ctx, w, c.pv.DeploymentSize->Notifications);
      return std::nullopt;
    }
    // The deployment's own text form leaves the root password out.
    log.Infof("Validation spec is {}", logger::Truncated(params.Deployment.String()));
    auto& dapp = c.d.ApplianceDeploymentConfig.Appliance;
    // Stored in upper case whatever the patch uses: "small" becomes "SMALL".
    dapp.Size = dep::common::ApplianceSizeEnum{Upper(a.Size->Text())};
    dapp.DiskSize = dep::common::StorageSizeEnum{Upper(a.DiskSize->Text())};
    return std::nullopt;
  }

  std::optional<Error> validateDraftDatastore(Call& c, const std::string& name) {
    const auto& log = c.log;
    log.Infof("Validating Datastore {}", logger::Truncated(name));
    LayoutDir dir(c.ctx, TempRoot(), d_.layoutFile);
    if (dir.Err()) {
      log.Errorf("Error while getting target layout json directory: {}", logger::TruncatedError(dir.Err()->Text()));
      return ErrFor(kInventoryFetch, c.ec);
    }
    auto params = c.params;
    params.ScriptsLocation = datamodels::ScriptsLocation{};
    params.ScriptsLocation.LocalPath = dir.Path();
    log.Infof("Datastore Target Location path is set to {}", logger::Truncated(dir.Path()));
    // The same validator as for the compute resource, run again here so that its errors land in
    // the datastore section and decide whether the name is stored.
    auto o = d_.computeResourceValidator(c.ctx, params);
    if (o.Err) {
      log.Errorf("Error while validating datastore {}", logger::TruncatedError(o.Err->Text()));
      return ErrFor(kInventoryFetch, c.ec);
    }
    if (o.Notifications && HasErrors(*o.Notifications)) {
      log.Error("Datastore validation Failed");
      c.pv.DataStore = UpgradeDraftInventoryResourceInfo{};
      appendNotifications(c.ctx, *o.Notifications, c.pv.DataStore->Notifications);
      return std::nullopt;
    }
    auto& loc = c.d.ApplianceDeploymentConfig.Location;
    // The name goes to whichever kind of location the draft holds; the connection check has
    // already put one there.
    if (loc && loc->Korvane) {
      loc->Korvane->PlacementConfig.DatastoreName = name;
    } else if (loc && loc->Nodr) {
      loc->Nodr->PlacementConfig.DatastoreName = name;
    }
    // The disk mode belongs to the datastore and is stored only when the datastore is accepted.
    c.d.ApplianceDeploymentConfig.Appliance.ThinDiskMode = c.thin;
    return std::nullopt;
  }

  // ---- network

  std::optional<Error> validateDraftNetwork(Call& c, const std::string& name, kalto::find::Finder& finder) {
    c.log.Infof("Validating Network {}", logger::Truncated(name));
    Wrapper byName = util::notifications::NewWrapper();
    // A network that is not found does not end the check. It becomes a notification, so the user
    // sees it in one answer together with the findings on the settings.
    if (auto s = d_.findNetwork(c.ctx, finder, name); !s) {
      c.log.Errorf("Failed to fetch network [{}] with error: {}",
                   logger::Truncated(name), logger::TruncatedError(s.error().Text()));
      byName.WithError(kInvalidNetworkName.MsgArgs(name).Notification());
    }
    return validateNetworkSettings(c, name, byName);
  }

  std::optional<Error> validateNetworkSettings(Call& c, const std::string& name, const Wrapper& byName) {
    const auto& log = c.log;
    // Starts the section afresh; the three sources of findings below add to it, and
    // validateIPFamily relies on it being present.
    c.pv.Network = UpgradeDraftNetworkInventoryInfo{};
    auto& into = c.pv.Network->Notifications;
    if (AnyNotification(byName)) {
      log.Info("NetworkName validation has notification");
      appendNotifications(c.ctx, byName, into);
    }
    auto tn = d_.targetNetworkValidator(c.ctx, c.params);
    if (tn.Err) {
      log.Errorf("Failed to validate network with error {}", logger::TruncatedError(tn.Err->Text()));
      return ErrFor(kNetworkFetch, c.ec);
    }
    if (tn.Notifications && AnyNotification(*tn.Notifications)) {
      log.Info("Network info is not valid.");
      appendNotifications(c.ctx, *tn.Notifications, into);
    }
    // A non-const reference into the working patch: the family check may fill in a default, and
    // the completed settings are what is stored in the end.
    auto& settings = c.p.ApplianceDeploymentConfig->Appliance.NetworkSettings;
    if (settings) {
      if (auto e = validateIPFamily(c, *settings)) {
        log.Errorf("Error while validating IP Family: {}", logger::TruncatedError(e->Text()));
        return e;
      }
    }
    auto sn = d_.staticTargetValidator(c.ctx, c.params);
    if (sn.Err) {
      log.Errorf("Failed to validate static target network with error {}", logger::TruncatedError(sn.Err->Text()));
      return ErrFor(kNetworkFetch, c.ec);
    }
    if (sn.Notifications && AnyNotification(*sn.Notifications)) {
      log.Info("Network info has validation notifications.");
      appendNotifications(c.ctx, *sn.Notifications, into);
    }
    // Only errors count: warnings and infos are returned to the user, but the network is stored
    // all the same.
    const bool bad = HasErrors(byName) || (tn.Notifications && HasErrors(*tn.Notifications)) ||
                     (sn.Notifications && HasErrors(*sn.Notifications));
    if (!bad) {
      auto& loc = c.d.ApplianceDeploymentConfig.Location;
      if (loc && loc->Korvane) {
        loc->Korvane->PlacementConfig.NetworkName = name;
      } else if (loc && loc->Nodr) {
        loc->Nodr->PlacementConfig.NetworkName = name;
      }
      c.d.ApplianceDeploymentConfig.Appliance.NetworkSettings = settings;
    }
    return std::nullopt;
  }

  // Compares the wanted IP family with those of the running source appliance. An absent family is
  // not an error: it is filled in from the source. Needs c.pv.Network to be present, which
  // validateNetworkSettings sees to.
  std::optional<Error> validateIPFamily(Call& c, dep::common::Network& settings) {
    const auto& log = c.log;
    const std::string target = settings.IpFamily ? settings.IpFamily->Text() : std::string();
    log.Info("Getting VMClient");
    Session s = d_.access.Open(c.ctx, ConvertConnection(c.ctx, c.p.ApplianceDeploymentConfig->SourceContainer));
    if (!s) {
      log.Errorf("Failed to connect to source container with error:{}", logger::TruncatedError(s.Err().Text()));
      return ErrFor(kConnectionError, c.ec);
    }
    log.Info("Successfully retrieved VMClient");
    auto vm = d_.access.findVM(c.ctx, s.API());
    if (!vm || !*vm) {
      log.Errorf("Failed to fetch vm with error {}",
                 logger::TruncatedError(vm ? std::string("not in the inventory") : vm.error().Text()));
      return ErrFor(kConnectionError, c.ec);
    }
    log.Info("Successfully retrieved Korvane VM");
    auto net = d_.access.getNetwork(c.ctx, **vm, s.API());
    // A network without families is treated like a failed lookup; this is also what makes front()
    // below valid.
    if (!net || net->Families.empty()) {
      log.Errorf("Error while getting source network details: {}",
                 logger::TruncatedError(net ? std::string("no IP family") : net.error().Text()));
      return ErrFor(kNetworkFetch, c.ec);
    }
    const std::string& first = net->Families.front();
    if (target.empty()) {
      log.Infof("Target IP family is not set. Defaulting to source IP family: {}",
                fmt::join(net->Families, ","));
      // If the source has families A and B and the patch names none, the target gets A. The value
      // is written into the patch's settings, from where the caller stores it.
      settings.IpFamily = dep::common::NetworkIpTypeEnum{first};
      return std::nullopt;
    }
    // One match is enough: a source with A and B accepts a target of either. The comparison is of
    // exact texts.
    for (const auto& f : net->Families) {
      if (f == target) {
        log.Infof("Target IP: {} is in the same network as the source: {}",
                  logger::Truncated(target), logger::Truncated(f));
        return std::nullopt;
      }
    }
    log.Error("Source IP family does not match with target IP family");
    Notification n;
    n.Id = std::string(kIncorrectIPFamily);
    // Both texts name the first source family and the requested one, in that order, even if the
    // source has several.
    n.Message = localization::NewMessageWithCtx(c.ec, kIncorrectIPFamily, {first, target});
    n.Resolution = localization::NewMessageWithCtx(c.ec, kIncorrectIPFamilyResolution, {first, target});
    auto& errs = c.pv.Network->Notifications.Errors;
    if (!errs) errs.emplace();
    errs->push_back(std::move(n));
    return std::nullopt;
  }

  std::string TempRoot() const {
    // The configured folder wins, then TMPDIR, then /tmp. A TMPDIR that is set but empty counts as
    // not set; otherwise the pattern for mkdtemp would be relative to the working directory.
    if (!d_.tempRoot.empty()) return d_.tempRoot;
    const char* t = std::getenv("TMPDIR");
    return t != nullptr && *t != '\0' ? t : "/tmp";
  }

  // May be null; Run then treats the status as not available.
  std::shared_ptr<StatusReader> status_;
  ValidationDeps d_;
};

}  // namespace validation_impl

// v must not be null: the adapter dereferences it on each call without a test.
std::shared_ptr<DepValidator> NewDepValidator(std::shared_ptr<precheck::DeploymentValidator> v) {
  return std::make_shared<validation_impl::depValidator>(std::move(v));
}

// Adds to what is already there and keeps the order. A list absent in the source stays as it is in
// the target. The two must be different objects, since inserting a vector's own range into itself
// is not allowed.
void appendNotifications(const Context& ctx, const Notifications& from, Notifications& to) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Append notifications to validation result {}",
            (from.Errors ? from.Errors->size() : 0) + (from.Info ? from.Info->size() : 0) +
                (from.Warnings ? from.Warnings->size() : 0));
  // Dereferences src without a test, so each call below is guarded by one.
  auto add = [](const std::optional<std::vector<Notification>>& src, std::optional<std::vector<Notification>>& dst) {
    if (!dst) dst.emplace();
    dst->insert(dst->end(), src->begin(), src->end());
  };
  if (from.Errors) {
    log.Info("Appending Errors to Notification");
    add(from.Errors, to.Errors);
  }
  if (from.Info) {
    log.Info("Appending Info to Notification");
    add(from.Info, to.Info);
  }
  if (from.Warnings) {
    log.Info("Appending Warnings to Notification");
    add(from.Warnings, to.Warnings);
  }
  log.Info("Notification Appended");
}

// Fills in only the dependencies that are not set, so a caller can replace single checks, the
// clock or the finder and keep the rest. Every function the driver calls unconditionally gets a
// value here; the driver itself does not test them again.
std::shared_ptr<ValidationDriver> NewValidationDriver(std::shared_ptr<StatusReader> status, ValidationDeps d) {
  d.access = WithDefaults(std::move(d.access));
  if (!d.depValidator) d.depValidator = NewDepValidator(precheck::NewDeploymentValidator());
  if (!d.sourceContainerValidator) d.sourceContainerValidator = validation_impl::Of(precheck::NewPrecheck("SourceContainerValidator"));
  if (!d.certificateValidator) d.certificateValidator = validation_impl::Of(precheck::NewPrecheck("CertificateValidator"));
  if (!d.computeResourceValidator) d.computeResourceValidator = validation_impl::Of(precheck::NewPrecheck("ResourcesValidator"));
  if (!d.targetNetworkValidator) d.targetNetworkValidator = validation_impl::Of(precheck::NewPrecheck("NetworkValidator"));
  if (!d.staticTargetValidator) d.staticTargetValidator = validation_impl::Of(precheck::NewPrecheck("TargetStaticNetworkValidator"));
  if (!d.hostManagementValidator) d.hostManagementValidator = validation_impl::Of(precheck::NewPrecheck("TargetHostManagement"));
  if (!d.containerTypeValidator) d.containerTypeValidator = validation_impl::Of(precheck::NewPrecheck("ContainerTypeValidator"));
  if (!d.getTargetVMResourcesWithValidation) {
    d.getTargetVMResourcesWithValidation = component::deployment::GetTargetVMResourcesWithValidation;
  }
  if (!d.finderFactory) {
    // Passes the flag on only if there is one: the server path asks with true, the host path with
    // none and thus gets the finder's own default.
    d.finderFactory = [](const ApiClient& api, std::optional<bool> all) {
      return all ? kalto::find::NewFinder(api, *all) : kalto::find::NewFinder(api);
    };
  }
  if (!d.findNetwork) {
    // Only whether the lookup succeeds matters here, so the network that was found is dropped.
    d.findNetwork = [](const Context& ctx, kalto::find::Finder& f, const std::string& name) -> Status {
      auto n = f.Network(ctx, name);
      if (!n) return Fail(n.error());
      return Ok();
    };
  }
  // An empty path means the target's standard layout; each LayoutDir copies this file.
  if (d.layoutFile.empty()) d.layoutFile = component::deployment::TargetLayoutPath();
  // Replaceable so that the lead time of the switchover can be checked against a fixed time.
  if (!d.now) d.now = [] { return std::chrono::system_clock::now(); };
  // Zero and negative values select the default, as such a timeout would expire before the first
  // check.
  if (d.deadline <= std::chrono::nanoseconds::zero()) d.deadline = kValidationDeadline;
  return std::make_shared<validation_impl::Driver>(std::move(status), std::move(d));
}

}  // namespace zelc::upgrade::draft
