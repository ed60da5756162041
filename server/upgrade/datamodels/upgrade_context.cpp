/*
 * Works out what an upgrade may do next from the records of its states, and builds the values that
 * hooks and prechecks read. SetCombinedStatus turns the sorted sub-statuses into StatusState, and
 * the predicates then read StatusState and single records through Status. SetDesiredState stores
 * the wanted state first and passes the reworked records through SetCombinedStatus, which masks
 * failures according to it. GetAnswersWithSpecInfo stands apart from that flow and reads the
 * parameters alone.
 */
#include "server/upgrade/datamodels/upgrade_context.h"

#include <fmt/format.h>
#include <openssl/x509.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/gotext.h"
#include "server/logger/logger.h"
#include "server/upgrade/progress/gojson.h"
#include "server/util/certificates/certificates.h"

namespace zelc::upgrade::datamodels {

namespace {

// These texts are the CompleteStatus of "PostUpgrade" and "Cancel" in the state table. If they
// drift apart, a finished upgrade counts as still running.
bool Ended(std::string_view statusState) { return statusState == "UPGRADED" || statusState == "CANCELED"; }

std::string OptText(const std::optional<std::string>& v) { return v ? *v : "nil"; }
// An unset flag prints as "nil", which keeps it apart from an explicit "false".
std::string OptFlag(const std::optional<bool>& v) { return v ? (*v ? "true" : "false") : "nil"; }

}  // namespace

std::string NetworkInformation::String() const {
  return fmt::format("NetworkInformation[Family: {}, Mode: {}]", IPFamily, Mode);
}

std::string ApplianceDeployment::String() const {
  return fmt::format("ApplianceDeployment-[Name: {}, Size: {}, DiskSize: {}, ThinDiskMode: {}, CEIP: {},\n Network: {}]",
                     OptText(Name), Size, DiskSize, OptFlag(ThinDiskMode), OptFlag(CEIP), NetworkInfo.String());
}

// Defined here, not in the header: every file that included it checked each
// defaulted comparison again.
bool operator==(const Connection&, const Connection&) = default;
bool operator==(const NetworkInformation&, const NetworkInformation&) = default;
bool operator==(const OvaInformation&, const OvaInformation&) = default;
bool operator==(const ResourceAllocationInfo&, const ResourceAllocationInfo&) = default;
bool operator==(const DesiredState&, const DesiredState&) = default;
bool operator==(const ApplianceDeployment&, const ApplianceDeployment&) = default;
bool operator==(const KorvaneInventory&, const KorvaneInventory&) = default;
bool operator==(const NodrInventory&, const NodrInventory&) = default;
bool operator==(const Location&, const Location&) = default;
bool operator==(const RepositorySettings&, const RepositorySettings&) = default;
bool operator==(const ScriptsLocation&, const ScriptsLocation&) = default;
bool operator==(const SourceConnection&, const SourceConnection&) = default;
bool operator==(const CancellationPolicy&, const CancellationPolicy&) = default;
bool operator==(const RenameVMPolicy&, const RenameVMPolicy&) = default;
bool operator==(const DeleteVMPolicy&, const DeleteVMPolicy&) = default;
bool operator==(const PostUpgradeConfiguration&, const PostUpgradeConfiguration&) = default;
bool operator==(const KrhaConfiguration&, const KrhaConfiguration&) = default;
bool operator==(const UpgradeParameters&, const UpgradeParameters&) = default;
bool operator==(const SourceDeployment&, const SourceDeployment&) = default;
bool operator==(const ApplySpec&, const ApplySpec&) = default;
// Compares all members, the cache counters and status times included; the target deployment goes
// through the handwritten comparison below.
bool operator==(const UpgradeContext&, const UpgradeContext&) = default;

// A defaulted comparison would compare the certificate pointers by address, so two contexts read
// separately from one file would differ.
bool operator==(const TargetDeployment& a, const TargetDeployment& b) {
  if (a.Address != b.Address || a.Username != b.Username || a.Password != b.Password || a.PrivateKey != b.PrivateKey ||
      a.Knownhosts != b.Knownhosts || a.InstanceUUID != b.InstanceUUID || a.TargetTopology != b.TargetTopology) {
    return false;
  }
  // Past this test the pointers are both null or both set, so checking a alone on the next line is
  // enough before both are encoded.
  if ((a.PublicCert == nullptr) != (b.PublicCert == nullptr)) return false;
  if (!a.PublicCert) return true;
  return util::certificates::EncodeDER(a.PublicCert.get()) == util::certificates::EncodeDER(b.PublicCert.get());
}

UpgradeContext NewUpgradeContext(std::string id, UpgradeParameters params, std::string version) {
  UpgradeContext c;
  c.UUID = std::move(id);
  c.UpgradeParameters = std::move(params);
  c.CurrentZelcVersion = std::move(version);
  // Set by hand because there are no sub-statuses yet, and SetCombinedStatus leaves StatusState
  // alone when the list is empty.
  c.StatusState = "INITIALIZING";
  c.DesiredState = StateByName("Initialize");
  return c;
}

void SortByStateOrder(std::vector<progress::Status>& statuses) {
  // Unknown keys have order 0 and "Cancel" has 14, so a "Cancel" record ends up last, which
  // SetCombinedStatus relies on. The stable sort keeps records of equal order as they came.
  std::stable_sort(statuses.begin(), statuses.end(), [](const progress::Status& a, const progress::Status& b) {
    return OrderOf(a.Key) < OrderOf(b.Key);
  });
}

progress::Status UpgradeContext::Status(std::string_view stateName) const {
  for (const auto& s : CombinedStatus.SubStatus) {
    if (s.Key == stateName) return s;
  }
  progress::Status s;
  s.Key = std::string(stateName);
  return s;
}

progress::Status UpgradeContext::Status(const ZORState& state) const { return Status(std::string_view(state.Name)); }

bool UpgradeContext::IsUpgradeCompleted() const { return Ended(StatusState); }
bool UpgradeContext::IsUpgradeRunning() const { return !IsUpgradeCompleted() && !IsEmpty(); }
bool UpgradeContext::IsUpgradeInitialized() const {
  return IsUpgradeRunning() && Status("Initialize").TaskStatus() == progress::kSucceeded;
}

bool UpgradeContext::CanInitializeNewUpgrade() const {
  progress::Status init = Status("Initialize");
  // Allowed when there is no upgrade, when it has ended, or before anything follows
  // initialization. With "Stage" running StatusState is "STAGING" and "Initialize" has succeeded,
  // so the answer is false.
  if (!IsUpgradeRunning() || StatusState == "INITIALIZED" || init.IsFailed()) return true;
  return init.IsPending();
}

// Stays true while a cancellation is under way, since "PostUpgrade" is then still pending.
bool UpgradeContext::CanCancelUpgrade() const { return IsUpgradeRunning() && Status("PostUpgrade").IsPending(); }
// Asking for "Cancel" is not enough: SetCombinedStatus yields this text once a "Cancel" record is
// the last one and below 100.
bool UpgradeContext::IsUpgradeCanceling() const { return StatusState == "CANCELING"; }
// A failure counts as a pause because SetDesiredState resumes both in the same way.
bool UpgradeContext::IsPaused() const { return CombinedStatus.PausedAt.has_value() || CombinedStatus.IsFailed(); }

ValidationParams UpgradeContext::GetValidationParams() const {
  ValidationParams v;
  // The cast assigns only the inherited part. The type needs its namespace here because the member
  // of the same name hides it.
  static_cast<datamodels::UpgradeParameters&>(v) = UpgradeParameters;
  v.SourceDeployment = SourceDeployment;
  v.TargetDeployment = TargetDeployment;
  v.UpgradeState.StageStatus = Status("Stage");
  v.UpgradeState.ExpandStatus = Status("Expand");
  v.UpgradeState.PrepareStatus = Status("Prepare");
  v.UpgradeState.ScheduleWaitStatus = Status("ScheduleWait");
  v.UpgradeState.SwitchoverStatus = Status("Switchover");
  return v;
}

void UpgradeContext::SetCombinedStatus(progress::CombinedStatus c) {
  SortByStateOrder(c.SubStatus);
  if (!c.SubStatus.empty()) {
    const progress::Status& last = c.SubStatus.back();
    c.StartTime = c.SubStatus.front().StartTime;
    const ZORState* ls = FindState(last.Key);
    if (!ls) {
      StatusState.clear();
    } else {
      // The furthest state decides: "Stage" at 30 gives "STAGING", at 100 "STAGED".
      StatusState = last.Progress >= 100 ? ls->CompleteStatus : ls->RunningStatus;
    }
    if (DesiredState == StateByName("Cancel")) {
      // During a cancellation only the "Cancel" record's own failure, pause and end show in the
      // combined status. Until that record exists, the failure that led to the cancellation is
      // hidden.
      if (last.Key == "Cancel") {
        c.FailureError = last.FailureError;
        c.PausedAt = last.PausedAt;
        c.EndTime = last.EndTime;
        c.Progress = last.Progress;
      } else {
        c.FailureError.reset();
        c.PausedAt.reset();
        c.EndTime.reset();
      }
    }
  }
  // The first known start wins, so a resumed or replaced record can't move it.
  if (CombinedStatus.StartTime) c.StartTime = CombinedStatus.StartTime;
  if (Ended(StatusState)) {
    c.FailureError.reset();
    c.PausedAt.reset();
    c.Progress = 100;
  }
  if (Ended(StatusState) || c.FailureError) {
    // The end time is fixed once: a stored one wins over the incoming one, and the clock is read
    // only when neither exists.
    if (CombinedStatus.EndTime) {
      c.EndTime = CombinedStatus.EndTime;
    } else if (!c.EndTime) {
      c.EndTime = std::chrono::system_clock::now();
    }
  }
  c.Blocked = WaitingForCADRIXUpgrade;
  // Incoming records don't know of the wait, so the flag is applied again on each update.
  for (auto& s : c.SubStatus) {
    if (s.Key == "Switchover") s.Blocked = WaitingForCADRIXUpgrade;
  }
  // Must come last, as the steps above still read the old start and end times.
  CombinedStatus = std::move(c);
}

void UpgradeContext::SetDesiredState(const ZORState& s) {
  DesiredState = s;
  if (CombinedStatus.SubStatus.empty()) return;
  bool cancel = s == StateByName("Cancel");
  std::vector<progress::Status> subs = CombinedStatus.SubStatus;
  for (auto& sub : subs) {
    if (!sub.PausedAt && !sub.IsFailed()) continue;
    // A cancellation leaves the other failed or paused records as they are and resumes only an
    // earlier "Cancel" attempt.
    if (cancel && sub.Key != "Cancel") continue;
    // Starting from a fresh record drops the failure and the pause; only the key and start time
    // carry over.
    progress::Status resumed;
    resumed.Key = sub.Key;
    resumed.StartTime = sub.StartTime;
    resumed.ResumeRequested = true;
    sub = std::move(resumed);
  }
  SetCombinedStatus(progress::NewCombinedStatus(CombinedStatus.Key, StateCount(), std::move(subs)));
  if (Notifications && !cancel) Notifications->Errors = std::vector<quarnapi::notifications::Notification>{};
}

std::map<std::string, std::string> UpgradeParameters::GetAnswersWithSpecInfo(
    const Context& ctx, const std::map<std::string, std::string>& extra) const {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Adding additional entries to Answers to be used in hook call.");
  std::map<std::string, std::string> add;
  auto endpoint = [&add](const std::string& prefix, const Connection& c) {
    add[prefix + "Address"] = c.Hostname;
    add[prefix + "Username"] = c.Username;
    add[prefix + "Password"] = c.Password;
    add[prefix + "Port"] = std::to_string(c.HTTPSPort);
    add[prefix + "SSLVerify"] = c.SSLVerify ? "true" : "false";
    add[prefix + "Certificate"] = c.Certificate;
  };
  if (Location.Connection) endpoint("targetManagement", *Location.Connection);
  if (SourceContainer) endpoint("sourceManagement", *SourceContainer);
  if (KrhaConfiguration) {
    endpoint("passiveContainer", KrhaConfiguration->PassiveNodeContainerConnection);
    endpoint("witnessContainer", KrhaConfiguration->WitnessNodeContainerConnection);
  }
  std::string placement;
  if (Location.KRDeployment) {
    const auto& kr = *Location.KRDeployment;
    // The most general non-empty path wins: cluster, then resource pool, then host.
    placement = !kr.ClusterPath.empty() ? kr.ClusterPath : !kr.ResourcePoolPath.empty() ? kr.ResourcePoolPath : kr.HostPath;
  } else if (Location.NODRDeployment) {
    placement = Location.NODRDeployment->ResourcePoolPath;
  }
  add["targetPlacement"] = placement;
  // Caller entries override the endpoint and placement keys, but the target name set below
  // overrides them in turn.
  for (const auto& [k, v] : extra) add[k] = v;
  if (Deployment.Name) add["targetName"] = *Deployment.Name;
  if (PostUpgradeConfiguration.RenameVMPolicy && PostUpgradeConfiguration.RenameVMPolicy->PreserveOriginalVMName) {
    if (!SourceKRName.empty()) {
      // Preserving the original name beats Deployment.Name.
      add["targetName"] = SourceKRName;
    } else {
      log.Info("Target name will not be set as source KR name wasn't preserved");
    }
  }
  progress::gojson::json obj = progress::gojson::json::object();
  std::vector<std::string> keys;
  for (const auto& [k, v] : add) {
    obj[k] = v;
    keys.push_back(k);
  }
  std::map<std::string, std::string> out;
  out["optional"] = progress::gojson::Marshal(obj, false);
  // Only the keys reach the log: the values hold endpoint passwords.
  log.Infof("Additional Answers entries added : {}", FormatList(keys));
  // Copied last, so an answer that is itself named "optional" replaces the JSON object.
  for (const auto& [k, v] : Answers) out[k] = v;
  return out;
}

}  // namespace zelc::upgrade::datamodels
