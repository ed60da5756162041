// Progress records of the upgrade: one Status per upgrade state, folded into
// one CombinedStatus for the whole upgrade, and the Reporter through which a
// running state publishes its progress.
//
//   auto r = progress::NewReporter(subscriber, progress::Status{.Key = "Stage"});
//   r->Start(ctx);
//   r->UpdateProgress(ctx, 40, msg);
//   auto all = progress::NewCombinedStatus("zor", 14, records);
//   all.TaskStatus() == progress::kRunning
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "quarnrt/bindings/localizable_message.h"

namespace zelc::upgrade::progress {

using TimePoint = std::chrono::system_clock::time_point;
using quarn::bindings::LocalizableMessage;

// The task statuses of the deployment API.
inline constexpr std::string_view kPending = "PENDING";
inline constexpr std::string_view kRunning = "RUNNING";
inline constexpr std::string_view kBlocked = "BLOCKED";
inline constexpr std::string_view kSucceeded = "SUCCEEDED";
inline constexpr std::string_view kFailed = "FAILED";

// The unset LastUpdate; written as the zero time of year 1.
inline constexpr TimePoint kZeroTime{};

struct Status {
  std::string Key;
  std::optional<TimePoint> StartTime;
  std::optional<TimePoint> EndTime;
  TimePoint LastUpdate = kZeroTime;
  std::int64_t Progress = 0;
  std::optional<LocalizableMessage> ProgressMessage;
  std::optional<Error> FailureError;  // set means failed
  bool Blocked = false;
  std::optional<std::string> PausedAt;  // a breakpoint name
  bool ResumeRequested = false;

  // FAILED, BLOCKED, PENDING, SUCCEEDED, RUNNING: the first that holds.
  std::string_view TaskStatus() const;
  bool IsCompleted() const;
  bool IsFailed() const;
  bool IsPaused() const { return PausedAt.has_value(); }
  bool IsPending() const;
  bool IsRunning() const;
  bool IsSuccessful() const;

  // Errors compare by text and by their standard record's messages and kind.
  friend bool operator==(const Status& a, const Status& b);
};

struct CombinedStatus : Status {
  std::vector<Status> SubStatus;  // at most one record per key

  friend bool operator==(const CombinedStatus& a, const CombinedStatus& b);
};

// Whether two optional errors are the same failure.
bool SameError(const std::optional<Error>& a, const std::optional<Error>& b);

// The records in order, their average progress over expected (a missing
// record counts as 0) and the earliest failure. An expected count below 1 is
// taken as 1, so the average never divides by zero.
CombinedStatus NewCombinedStatus(std::string key, std::int64_t expected, std::vector<Status> records);

// Publishes one record; the context store's status update is the usual one.
using Subscriber = std::function<zelc::Status(const Context&, const Status&)>;

// Every operation returns the subscriber's error. Reports of one reporter
// are serialised, publication included.
class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual zelc::Status Failure(const Context& ctx, std::optional<Error> err,
                               std::optional<LocalizableMessage> msg = std::nullopt) = 0;
  virtual zelc::Status IncrementProgress(const Context& ctx, std::int64_t increment,
                                         std::optional<LocalizableMessage> msg = std::nullopt) = 0;
  virtual zelc::Status Pause(const Context& ctx, std::string breakpoint,
                             std::optional<LocalizableMessage> msg = std::nullopt) = 0;
  virtual zelc::Status Start(const Context& ctx, std::optional<LocalizableMessage> msg = std::nullopt) = 0;
  virtual zelc::Status Success(const Context& ctx, std::optional<LocalizableMessage> msg = std::nullopt) = 0;
  virtual zelc::Status UpdateProgress(const Context& ctx, std::int64_t percent,
                                      std::optional<LocalizableMessage> msg = std::nullopt) = 0;
};

std::shared_ptr<Reporter> NewReporter(Subscriber subscriber, Status initial);

}  // namespace zelc::upgrade::progress
