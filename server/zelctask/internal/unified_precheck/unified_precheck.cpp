/*
 * Runs three kinds of prechecks and brings each outcome into the same list of results. The
 * in-place kind takes a flag for the whole process, reads a configuration, runs the update
 * executor and splits the issues it found into one result per notification. The migration kind
 * starts a check task through a client, waits for it, fetches its result and converts the entries
 * one by one. The readiness kind calls an injected function and moves its details across. Failures
 * return in SubOutcome's Err, and the migration path can fill results and error together.
 */
#include "server/zelctask/internal/unified_precheck/unified_precheck.h"

#include <uuid/uuid.h>

#include <atomic>
#include <cstdint>

#include "quarnrt/bindings/error_values.h"
#include "quarnrt/bindings/type_converter.h"
#include "server/logger/logger.h"
#include "server/util/message/message.h"

namespace zelc::zelctask::unified_precheck {

namespace {

using quarnapi::notifications::Notification;
using quarnapi::notifications::Notifications;

// 0 when idle, 1 while a run is on. It belongs to the process and not to an executor, so separate
// executor objects exclude each other too.
std::atomic<std::int32_t> gInPlaceRunning{0};

constexpr util::message::Definition kAlreadyRunning{"unified_precheck.inplace.already.running.error",
                                                    "unified_precheck.inplace.already.running.resolution"};

// The list number follows the order in addNotificationsToPrecheckResults: 0 errors, 1 warnings, 2
// info. The other two lists stay absent.
api::PrechecksPrecheckResult OneNotification(Notification n, int list) {
  api::PrechecksPrecheckResult r;
  r.Id = generateUUID();
  r.State = api::common::PrecheckStateEnum("EXECUTED");
  Notifications ns;
  std::vector<Notification> one{std::move(n)};
  if (list == 0) ns.Errors = std::move(one);
  if (list == 1) ns.Warnings = std::move(one);
  if (list == 2) ns.Info = std::move(one);
  r.Notifications = std::move(ns);
  return r;
}

// Two errors and one info give three results in that order, each with an ID of its own. Absent
// lists are skipped, so a run without findings gives no results.
void addNotificationsToPrecheckResults(const Notifications& issues, std::vector<api::PrechecksPrecheckResult>& out) {
  const std::optional<std::vector<Notification>>* lists[] = {&issues.Errors, &issues.Warnings, &issues.Info};
  for (int k = 0; k < 3; ++k) {
    if (!*lists[k]) continue;
    for (const auto& n : **lists[k]) out.push_back(OneNotification(n, k));
  }
}

}  // namespace

std::string generateUUID() {
  uuid_t u;
  uuid_generate_random(u);
  // 36 characters of text and the terminating zero.
  char buf[37];
  uuid_unparse_lower(u, buf);
  return buf;
}

SubOutcome InPlacePrecheckSubExecutor::Execute(const Context& ctx, const api::PrechecksPrecheckSpec& spec) {
  auto log = logger::WithCtxOpID(ctx);
  std::int32_t idle = 0;
  // Test and set happen in one step; a separate read and write could let two callers in. A failed
  // exchange overwrites idle, so it has to be a fresh local in each call.
  if (!gInPlaceRunning.compare_exchange_strong(idle, 1)) {
    Error e = kAlreadyRunning.NotAllowedInCurrentStateErr();
    log.Errorf("There already is a task running. Wait for the task to complete. {}", e.Text());
    return {{}, e};
  }
  // Declared only after the flag is won: a refused call has already returned and cannot clear the
  // flag of the run in progress. The destructor covers returns and exceptions alike.
  struct Reset {
    ~Reset() { gInPlaceRunning.exchange(0); }
  } reset;
  log.Infof("Starting In-place prechecks through unified precheck API");
  // Without an in-place spec the executor is given an empty target version.
  const std::string version = spec.InPlaceUpgradeSpec ? spec.InPlaceUpgradeSpec->Version : "";
  return runInplacePrechecks(ctx, version);
}

SubOutcome InPlacePrecheckSubExecutor::runInplacePrechecks(const Context& ctx, const std::string& version) {
  auto log = logger::WithCtxOpID(ctx);
  auto kr = getKRConfFunc_(ctx);
  if (!kr) {
    log.Errorf("Error while getting krConfig: {}", kr.error().Text());
    return {{}, kr.error()};
  }
  auto res = zezUpdatePrecheckExecutor_->Execute(ctx, {.TargetVersion = version, .KrConfig = *kr});
  if (!res) {
    log.Errorf("Found error while executing prechecks {}", res.error().Text());
    return {{}, res.error()};
  }
  std::vector<api::PrechecksPrecheckResult> results;
  addNotificationsToPrecheckResults(res->Issues, results);
  log.Infof("Finished executing In-place prechecks through unified precheck API");
  SubOutcome out;
  out.Result.PrechecksResults = std::move(results);
  return out;
}

Result<api::PrechecksPrecheckResult> convertToUPFResult(const api::MigrationUpgradePrecheckResult& r) {
  auto dv = r.GetDataValue__();
  if (!dv) return Fail(quarn::bindings::QUARNerrorsToError(dv.error()));
  auto out = quarn::bindings::TypeConverter().ToNative<api::PrechecksPrecheckResult>(
      *dv, api::PrechecksPrecheckResultBindingType());
  if (!out) return Fail(quarn::bindings::QUARNerrorsToError(out.error()));
  return std::move(*out);
}

SubOutcome MigrationUpgradePrecheckSubExecutor::Execute(const Context& ctx, const api::PrechecksPrecheckSpec& spec) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Running migration upgrade prechecks through unified precheck API");
  // The client's init spec is the served record itself: every field the
  // user set goes out as it came, secrets as secret values.
  auto id = muClient_->Check_TaskWithContext(ctx, spec.MigrationUpgradeSpec);
  if (!id) {
    log.Errorf("Failed to run RDU precheck task: {}", id.error().Text());
    return {{}, id.error()};
  }
  // The outcome of the wait is not consulted: the result, or its absence,
  // says what happened.
  IgnoreError(taskClient_->WaitForTaskToFinish(ctx, *id, wait_));
  auto fetched = util::quarn::remote::GetTaskResult<api::MigrationUpgradeValidationResult>(
      *taskClient_, ctx, *id, api::MigrationUpgradeValidationResultBindingType());
  // Without a result there is nothing to convert, so the fetch error is returned, or a general one
  // if the fetch left none.
  if (!fetched.Result) return {{}, fetched.Err.value_or(Error("no result of the check task"))};
  SubOutcome out;
  std::vector<api::PrechecksPrecheckResult> results;
  std::optional<Error> convErr;
  // Absent details count as an empty list. The vector from value_or is a temporary that the loop
  // keeps alive.
  for (const auto& d : fetched.Result->Details.value_or(std::vector<api::MigrationUpgradePrecheckResult>{})) {
    auto r = convertToUPFResult(d);
    if (!r) {
      log.Errorf("Failed to convert RDU precheck result: {}", r.error().Text());
      // The first entry that fails ends the loop, but earlier ones are kept: if the third of five
      // fails, two results go back with the error.
      convErr = r.error();
      break;
    }
    results.push_back(std::move(*r));
  }
  out.Result.PrechecksResults = std::move(results);
  // The error of the fetched task outranks a conversion error, and the results are returned in
  // both cases.
  out.Err = fetched.Err ? fetched.Err : convErr;
  return out;
}

std::shared_ptr<MigrationUpgradePrecheckSubExecutor> NewMigrationUpgradePrecheckSubExecutor(
    quarn::protocol::client::ConnectorPtr connector) {
  return std::make_shared<MigrationUpgradePrecheckSubExecutor>(
      quarnsdk::lcm::deployment::NewMigrationUpgradeClient(connector), util::quarn::remote::NewTaskClient(connector));
}

SubOutcome ReadinessPrecheckSubExecutor::Execute(const Context& ctx, const api::PrechecksPrecheckSpec&) {
  logger::WithCtxOpID(ctx).Infof("Running readinessprechecks through unified precheck API");
  upgrade::zor::tasks::ValidationOptions opts;
  opts.Perspective = 2;  // the readiness perspective
  auto v = precheckFn_(ctx, {}, opts);
  if (v.Err) return {{}, v.Err};
  std::vector<api::PrechecksPrecheckResult> results;
  for (auto& d : upgrade::zor::tasks::ConstructPrecheckDetails(v.Result.Prechecks)) {
    api::PrechecksPrecheckResult r;
    r.Id = std::move(d.id);
    r.State = api::common::PrecheckStateEnum(d.state);
    r.Notifications = std::move(d.notifications);
    r.Error_ = std::move(d.error);
    results.push_back(std::move(r));
  }
  SubOutcome out;
  out.Result.PrechecksResults = std::move(results);
  return out;
}

}  // namespace zelc::zelctask::unified_precheck
