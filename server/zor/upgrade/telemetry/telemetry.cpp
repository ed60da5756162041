#include "server/zor/upgrade/telemetry/telemetry.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <map>

#include "quarnrt/common/std_errors.h"
#include "server/helper/instance_uuid.h"
#include "server/logger/logger.h"
#include "server/upgrade/datamodels/zor_state.h"
#include "server/upgrade/progress/gojson.h"
#include "server/util/ktaf/ktaf.h"
#include "server/workflow/engine/engine.h"
#include "server/workflow/state/report.h"
#include "server/zor/internal/cfg/catalogue.h"
#include "server/zor/upgrade/process/process.h"

namespace zelc::zor::upgrade::telemetry {

namespace {

namespace cfg = internal::cfg;
namespace dm = zelc::upgrade::datamodels;
namespace progress = zelc::upgrade::progress;
namespace gojson = progress::gojson;
using json = nlohmann::ordered_json;

constexpr const char* kUnknown = "unknown_msg_id";
constexpr std::size_t kMaxResumeDetail = 1 << 20;

// The task spans, by phase and task: the field key, the phase, the task.
struct TaskSpan {
  const char* key;
  const char* phase;
  const char* task;
};
constexpr TaskSpan kTasks[] = {
    {"autopopulation", "Initialization phase", "Autopopulation"},
    {"precheck", "Initialization phase", "Run prechecks"},
    {"target_ova_download", "Stage phase", "Download OVA"},
    {"target_deployment", "Stage phase", "Deploy Target KR VM"},
    {"target_fb", "Stage phase", "Target firstboot"},
    {"database_replication", "Prepare phase", "Database replication"},
    {"database_upgrade", "Prepare phase", "Database setup/upgrade"},
    {"services_stop", "Switchover phase", "Service stop"},
    {"services_start", "Switchover phase", "Service start"},
    {"oncancel_services_start", "Cancel upgrade phase", "Service start on cancel"},
    {"network_switchover", "Switchover phase", "Apply source network"},
    {"patchrunner_expand", "Prepare phase", "Expand phase"},
    {"patchrunner_contract", "Switchover phase", "Contract phase"},
    {"patchrunner_switchover", "Switchover phase", "Switchover hook"},
    {"patchrunner_revert", "Cancel upgrade phase", "Revert Hook"},
    {"patchrunner_onsuccess", "Post upgrade phase", "On success hook"},
    {"patchrunner_predeployment", "Stage phase", "PreDeploy Hook"},
    {"patchrunner_predeployment_cancel", "Cancel upgrade phase", "Cancel PreDeploy Hook"},
    {"source_switchover", "Switchover phase", "Source Switchover"},
    {"target_switchover", "Switchover phase", "Target Switchover"},
};

template <class T>
T LoadOr(const Context& ctx, const cfg::Cfg<T>& v, T def = T{}) {
  auto r = v.Load(ctx);
  return r ? *r : def;
}

// The message and resolution IDs of a standard error: two messages give
// both, one only the message.
std::pair<std::string, std::string> IDs(const Error& err) {
  std::pair<std::string, std::string> out{kUnknown, kUnknown};
  const auto* p = err.Payload<quarn::bindings::StructurePayload>();
  const auto* f = p ? dynamic_cast<const quarn::common::StandardErrorFields*>(p->record.get()) : nullptr;
  if (f == nullptr) return out;
  if (f->Messages.size() == 2) {
    out = {f->Messages[0].Id, f->Messages[1].Id};
  } else if (f->Messages.size() == 1) {
    out.first = f->Messages[0].Id;
  }
  return out;
}

// "[id, res], [id]" of the recorded resume errors; an entry that is not the
// JSON of a standard error is left out and logged.
std::string ResumeDetails(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  auto entries = cfg::ParamResumeDetails.Load(ctx);
  if (!entries) return "";
  std::string out;
  std::size_t index = 0;
  for (const auto& bytes : *entries) {
    ++index;
    std::string text(bytes.begin(), bytes.end());
    auto parsed = gojson::Parse(text, kMaxResumeDetail);
    std::optional<Error> err;
    if (parsed) err = gojson::ErrorFromJSON(&*parsed);
    if (!err || err->Payload<quarn::bindings::StructurePayload>() == nullptr) {
      log.Warnf("Telemetry: resume detail {} is not a recorded error, left out", index);
      continue;
    }
    auto [id, res] = IDs(*err);
    if (!out.empty()) out += ", ";
    out += res.empty() ? fmt::format("[{}]", id) : fmt::format("[{}, {}]", id, res);
  }
  return out;
}

std::int64_t RoundedSeconds(std::chrono::nanoseconds d) {
  return std::llround(std::chrono::duration<double>(d).count());
}

void AddStateDurations(const Context& ctx, const dm::UpgradeContext& uc, TimePoint now, Record* r) {
  auto log = logger::WithCtxOpID(ctx);
  for (const auto& s : uc.CombinedStatus.SubStatus) {
    const dm::ZORState* state = dm::FindState(s.Key);
    if (state == nullptr) {
      log.Warnf("Something went wrong, unknown state: {}", s.Key);
      continue;
    }
    if (state->DurationContribution == dm::NoneDuration) continue;
    std::int64_t secs = RoundedSeconds(s.EndTime.value_or(now) - s.StartTime.value_or(now));
    switch (state->DurationContribution) {
      case dm::InitializationDuration:
      case dm::StageDuration:
      case dm::PrepareDuration:
        r->OverallDuration += secs;
        break;
      case dm::SourceSwitchoverDuration:
      case dm::TargetSwitchoverDuration:
        r->OverallDuration += secs;
        r->SwitchoverDuration += secs;
        break;
      case dm::CancelDuration:
        r->OverallDuration += secs;
        r->CancelDuration += secs;
        break;
      default:
        log.Errorf("Cannot find contribution {}", state->DurationContribution);
    }
  }
}

std::vector<workflow::state::Span> Spans(const Context& ctx) {
  auto ec = workflow::engine::ExecCtx(ctx);
  if (!ec.Engine) {
    logger::WithCtxOpID(ctx).Warnf("Telemetry: no running engine, the task durations are 0");
    return {};
  }
  return workflow::state::CreatePerfReport(ec.Engine->Process(), ec.Engine->State());
}

}  // namespace

TaskDurations TasksFromSpans(const std::string& id, const std::vector<workflow::state::Span>& spans) {
  std::map<std::string, std::map<std::string, std::int64_t>> byPhase;
  for (const auto& top : spans) {
    auto& tasks = byPhase[top.Name];
    tasks.clear();
    if (!top.Children) continue;
    for (const auto& child : *top.Children) tasks[child.Name] = child.Duration / 1000;
  }
  TaskDurations t;
  t.ID = id;
  for (const auto& k : kTasks) {
    std::int64_t secs = 0;
    if (auto p = byPhase.find(k.phase); p != byPhase.end()) {
      if (auto q = p->second.find(k.task); q != p->second.end()) secs = q->second;
    }
    t.Seconds.emplace_back(k.key, secs);
  }
  return t;
}

namespace {

std::int64_t PreparationSeconds(const Context& ctx, const std::vector<workflow::state::Span>& spans) {
  auto log = logger::WithCtxOpID(ctx);
  std::optional<TimePoint> start;
  for (const auto& top : spans) {
    if (top.Name != "Initialization phase" || !top.Children) continue;
    for (const auto& child : *top.Children) {
      if (child.Name == "Autopopulation") start = child.Start;
    }
  }
  if (!start || *start == TimePoint{}) {
    log.Info("Preparation start time is not populated");
    return 0;
  }
  auto end = cfg::ParamPreparationTimeEnd.Load(ctx);
  if (!end || *end == TimePoint{}) {
    log.Info("Preparation end time is not populated");
    return 0;
  }
  return std::chrono::duration_cast<std::chrono::seconds>(*end - *start).count();
}

bool HasWarning(const dm::UpgradeContext& uc, std::initializer_list<std::string_view> ids) {
  if (!uc.Notifications || !uc.Notifications->Warnings) return false;
  for (const auto& w : *uc.Notifications->Warnings) {
    for (auto id : ids) {
      if (w.Message.Id == id) return true;
    }
  }
  return false;
}

// Where the target was placed, by the most specific part of its placement
// through the managed server; a standalone host has none.
std::string TargetLocation(const dm::Location& location) {
  if (!location.KRDeployment) return "Standalone_Nodri";
  const auto& kr = *location.KRDeployment;
  if (!kr.ClusterPath.empty()) return "Cluster";
  if (!kr.ResourcePoolPath.empty()) return "Resource_pool";
  if (!kr.HostPath.empty()) return "Host";
  return "";
}

std::string SourceNetwork(const std::vector<cfg::Interface>& ifs) {
  if (ifs.size() < 2) return "UNKNOWN";
  std::string out;
  for (const auto& a : ifs[1].Address) {
    std::string type = a.Type;
    for (auto& ch : type) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (!out.empty()) out += " + ";
    out += fmt::format("{}({})", type, a.Family == component::network::config::kInet6 ? "IPv6" : "IPv4");
  }
  return out;
}

Features CollectFeatures(const Context& ctx, const dm::UpgradeContext& uc) {
  Features f;
  f.ID = uc.UUID;
  f.ScheduledStartSwitchover = uc.ApplySpec.StartSwitchover;
  f.ScheduledEndSwitchover = uc.ApplySpec.EndSwitchover;
  f.OptimalDowntimeBehavior = !uc.ApplySpec.OptimalOverallUpgradeTime;
  f.SwitchoverStart = uc.Status("Switchover").StartTime;
  auto pauses = LoadOr(ctx, cfg::ParamPausePolicies);
  for (const auto& p : pauses) f.PausePoint += (f.PausePoint.empty() ? "" : ", ") + p;
  f.LocalUsersPreserved = !LoadOr(ctx, cfg::OsUsers.For("source")).empty();
  auto source = LoadOr(ctx, cfg::NetInterfaces.For("source"));
  auto target = LoadOr(ctx, cfg::NetInterfaces.For("target"));
  // Counted with the leading "all" entry.
  if (source.size() >= 3 && !target.empty()) f.MultipleNics = source.size() == target.size() ? "preserved" : "not_preserved";
  f.ThirdPartyToolsWarning =
      HasWarning(uc, {"korvane.deployment.migration_upgrade.third_party_products.failed_discovery_warning",
                      "korvane.deployment.migration_upgrade.third_party_products.found_unknown_products_warning"});
  f.InteropWarning = HasWarning(uc, {"com.tarvik.korvane.zelc.interop.error", "com.tarvik.korvane.zelc.interop.warning"});
  const auto& post = uc.UpgradeParameters.PostUpgradeConfiguration;
  f.PreservedVMName = post.RenameVMPolicy && post.RenameVMPolicy->PreserveOriginalVMName;
  f.SourceDelete = post.DeleteVMPolicy && post.DeleteVMPolicy->SourceKR;
  f.Yiq = LoadOr(ctx, cfg::KrYIQ) == "yes";
  f.Krha = LoadOr(ctx, cfg::KrKRHA);
  if (uc.TargetDeployment) f.TargetContainer = uc.TargetDeployment->TargetTopology;
  f.TargetLocation = TargetLocation(uc.UpgradeParameters.Location);
  f.TargetDetailLocation = LoadOr(ctx, cfg::DeploymentInventoryLocation);
  f.TargetDatastore = LoadOr(ctx, cfg::DeploymentInventoryDatastoreType);
  const auto& deploy = uc.UpgradeParameters.Deployment;
  f.TargetDiskThin = deploy.ThinDiskMode.value_or(false);
  if (LoadOr(ctx, cfg::ParamLinkLocal) == "yes") {
    f.TargetNetwork = "AUTO(IPv4)";
  } else {
    f.TargetNetwork = fmt::format("{}({})", deploy.NetworkInfo.Mode, deploy.NetworkInfo.IPFamily);
  }
  f.SourceNetwork = SourceNetwork(source);
  f.TshirtSize = deploy.Size;
  f.TshirtStorageSize = deploy.DiskSize;
  f.VMReservation = deploy.CPUAllocation.has_value() || deploy.MemoryAllocation.has_value();
  f.SourcePowerOff = uc.UpgradeParameters.SourceShutdownPolicy;
  if (const auto& c = uc.UpgradeParameters.CancellationPolicy) {
    f.CancellationPolicy = fmt::format("Auto: {}, ConnectionType: {}", c->AutoCancel,
                                       c->SourceConnection ? c->SourceConnection->ConnectionType : "None");
  }
  f.LogicalReplicationEnabled = LoadOr(ctx, cfg::DbReplLogicalReplicationEnabled) == "yes";
  return f;
}

std::optional<std::vector<NotificationData>> Notifications(const dm::UpgradeContext& uc) {
  if (!uc.Notifications) return std::nullopt;
  std::vector<NotificationData> out;
  auto add = [&](const auto& list, const char* kind) {
    if (!list) return;
    for (const auto& n : *list) {
      out.push_back({uc.UUID, n.Message.Id, n.Resolution ? n.Resolution->Id : std::string(kUnknown), kind});
    }
  };
  add(uc.Notifications->Errors, "ERROR");
  add(uc.Notifications->Warnings, "WARN");
  add(uc.Notifications->Info, "INFO");
  return out;
}

json Time(const std::optional<TimePoint>& t) { return t ? gojson::TimeToJSON(*t) : json(nullptr); }

}  // namespace

Sources DefaultSources() {
  return {.DomainID = [](const Context& ctx) { return util::ktaf::GetDomainID(ctx); },
          .InstanceUUID = [](const Context& ctx) { return helper::ReadInstanceUUID(ctx); },
          .Now = [] { return std::chrono::system_clock::now(); }};
}

Result<Record> Collect(const Context& ctx, const dm::UpgradeContext& uc, const Sources& from) {
  auto log = logger::WithCtxOpID(ctx);
  Record r;
  auto domain = from.DomainID(ctx);
  if (!domain) {
    log.Errorf("Cannot get domain ID to set it as ID for telemetry due to {}", domain.error().Text());
    return Fail(domain.error());
  }
  log.Info("Fetching the kr uuid");
  auto kr = from.InstanceUUID(ctx);
  if (!kr) {
    log.Errorf("Cannot get KR UUID to set it as ID for telemetry due to {}", kr.error().Text());
    return Fail(kr.error());
  }
  const TimePoint now = from.Now();
  r.ID = *domain;
  r.KrUUID = *kr;
  r.UpgradeUUID = uc.UUID;
  r.StartTime = uc.CombinedStatus.StartTime.value_or(now);
  r.EndTime = uc.CombinedStatus.EndTime.value_or(now);
  r.SourceVersion = LoadOr(ctx, cfg::KrApplianceVersion.For("source")).Version;
  r.TargetVersion = LoadOr(ctx, cfg::KrApplianceVersion.For("target")).Version;
  if (r.TargetVersion.empty()) r.TargetVersion = uc.UpgradeParameters.Version;
  r.Upgraded = uc.Status("Cancel").TaskStatus() == progress::kPending;
  r.Environment = LoadOr(ctx, cfg::KrHVFOLD);
  r.ResumeCount = LoadOr(ctx, cfg::ParamResumeCount);
  r.ResumeCountCancel = LoadOr(ctx, cfg::ParamResumeCountCancel);
  r.ResumeDetails = ResumeDetails(ctx);
  r.DBSize = static_cast<std::int64_t>(LoadOr(ctx, cfg::DbSize).Value / (1024 * 1024));
  auto spans = Spans(ctx);
  r.Feature = CollectFeatures(ctx, uc);
  r.Notifications = Notifications(uc);
  r.Duration = TasksFromSpans(uc.UUID, spans);
  r.PreparationDuration = PreparationSeconds(ctx, spans);
  AddStateDurations(ctx, uc, now, &r);
  // The upgrade's error: a failed cancel is not the upgrade's failure.
  std::vector<progress::Status> rest;
  for (const auto& s : uc.CombinedStatus.SubStatus) {
    if (s.Key != "Cancel") rest.push_back(s);
  }
  if (!rest.empty()) {
    auto combined = progress::NewCombinedStatus("upgradeInfo", static_cast<std::int64_t>(rest.size()), rest);
    if (combined.FailureError) std::tie(r.UpgradeErr, r.UpgradeErrRes) = IDs(*combined.FailureError);
  }
  log.Debugf("Telemetry data: {}", ToJSON(r));
  return r;
}

std::string ToJSON(const Record& r) {
  json features{{"@id", r.Feature.ID},
                {"@type", "korvane_rdu_platform_features"},
                {"scheduled_start_switchover", Time(r.Feature.ScheduledStartSwitchover)},
                {"scheduled_end_switchover", Time(r.Feature.ScheduledEndSwitchover)},
                {"switchover_start", Time(r.Feature.SwitchoverStart)},
                {"pause_point", r.Feature.PausePoint},
                {"local_users_preserved", r.Feature.LocalUsersPreserved},
                {"multiple_nics", r.Feature.MultipleNics},
                {"third_party_tools_warning", r.Feature.ThirdPartyToolsWarning},
                {"interop_warning", r.Feature.InteropWarning},
                {"optimal_downtime_behavior", r.Feature.OptimalDowntimeBehavior},
                {"preserve_vm_name", r.Feature.PreservedVMName},
                {"source_delete", r.Feature.SourceDelete},
                {"yiq", r.Feature.Yiq},
                {"krha", r.Feature.Krha},
                {"target_container", r.Feature.TargetContainer},
                {"target_location", r.Feature.TargetLocation},
                {"target_detail_location", r.Feature.TargetDetailLocation},
                {"target_datastore", r.Feature.TargetDatastore},
                {"target_disk_thin", r.Feature.TargetDiskThin},
                {"target_network", r.Feature.TargetNetwork},
                {"source_network", r.Feature.SourceNetwork},
                {"tshirt_size", r.Feature.TshirtSize},
                {"tshirt_storage_size", r.Feature.TshirtStorageSize},
                {"source_poweroff", r.Feature.SourcePowerOff},
                {"vm_reservation", r.Feature.VMReservation},
                {"cancellation_policy", r.Feature.CancellationPolicy},
                {"logical_replication_enabled", r.Feature.LogicalReplicationEnabled}};
  json tasks{{"@id", r.Duration.ID}, {"@type", "korvane_rdu_platform_tasks_duration"}};
  for (const auto& [key, secs] : r.Duration.Seconds) tasks[key] = secs;
  json notes = nullptr;
  if (r.Notifications) {
    notes = json::array();
    for (const auto& n : *r.Notifications) {
      notes.push_back({{"@id", n.ID},
                       {"@type", "korvane_rdu_platform_upgrade_notifications"},
                       {"msg_id", n.MsgID},
                       {"resolution_id", n.ResolutionID},
                       {"notification_type", n.NotificationType}});
    }
  }
  json j{{"@id", r.ID},
         {"@type", "korvane_rdu_platform_upgrade"},
         {"upgrade_uuid", r.UpgradeUUID},
         {"kr_uuid", r.KrUUID},
         {"start_time", Time(r.StartTime)},
         {"end_time", Time(r.EndTime)},
         {"source_version", r.SourceVersion},
         {"target_version", r.TargetVersion},
         {"environment", r.Environment},
         {"upgraded", r.Upgraded},
         {"upgrade_error_id", r.UpgradeErr},
         {"upgrade_error_resolution_id", r.UpgradeErrRes},
         {"resume_count", r.ResumeCount},
         {"resume_count_cancel", r.ResumeCountCancel},
         {"resume_details", r.ResumeDetails},
         {"db_size", r.DBSize},
         {"overall_duration", r.OverallDuration},
         {"preparation_duration", r.PreparationDuration},
         {"switchover_duration", r.SwitchoverDuration},
         {"post_upgrade_duration", r.PostUpgradeDuration},
         {"cancel_duration", r.CancelDuration},
         {"estimated_preparation_duration", r.EstimatedPreparationDuration},
         {"estimated_switchover_duration", r.EstimatedSwitchoverDuration},
         {"korvane_rdu_platform_features", features},
         {"korvane_rdu_platform_tasks_duration", tasks},
         {"korvane_rdu_platform_upgrade_notifications", notes}};
  return j.dump();
}

void Install() {
  process::SetTelemetryCollector(
      [](const Context& ctx, const dm::UpgradeContext& uc) -> Result<cfg::RawJSON> {
        auto r = Collect(ctx, uc);
        if (!r) return Fail(r.error());
        return cfg::RawJSON{ToJSON(*r)};
      });
}

}  // namespace zelc::zor::upgrade::telemetry
