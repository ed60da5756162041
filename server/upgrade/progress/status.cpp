/*
 * Derives a task status from the fields of a record, compares records, folds a list of them into
 * one combined record and implements the reporter. A report takes the mutex, derives a new record
 * from the last one, stamps and stores it, and then calls the subscriber with a copy. The mutex is
 * held through that call, so a subscriber must not report through the same reporter. The combined
 * record is built in one pass over the list, and list order decides several of its fields.
 */
#include "server/upgrade/progress/status.h"

#include <mutex>
#include <utility>

#include "quarnrt/bindings/binding_type.h"
#include "quarnrt/common/std_errors.h"

namespace zelc::upgrade::progress {

namespace {

// Gives null when the error has no structure payload, an empty one, or a record that is not a
// standard error. The pointer is borrowed from the error and must not outlive it.
const quarn::common::StandardErrorFields* StandardFields(const Error& e) {
  const auto* p = e.Payload<quarn::bindings::StructurePayload>();
  if (!p || !p->record) return nullptr;
  return dynamic_cast<const quarn::common::StandardErrorFields*>(p->record.get());
}

}  // namespace

// Two absent errors are equal. Errors with equal text that both lack a standard record are equal
// by text alone; if only one has such a record, they differ.
bool SameError(const std::optional<Error>& a, const std::optional<Error>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->Text() != b->Text()) return false;
  const auto* fa = StandardFields(*a);
  const auto* fb = StandardFields(*b);
  if ((fa == nullptr) != (fb == nullptr)) return false;
  if (!fa) return true;
  return fa->Messages == fb->Messages && fa->ErrorType == fb->ErrorType;
}

// Compares field by field, so a field added to Status must be added here too, or records differing
// only in it count as equal.
bool operator==(const Status& a, const Status& b) {
  return a.Key == b.Key && a.StartTime == b.StartTime && a.EndTime == b.EndTime && a.LastUpdate == b.LastUpdate &&
         a.Progress == b.Progress && a.ProgressMessage == b.ProgressMessage && SameError(a.FailureError, b.FailureError) &&
         a.Blocked == b.Blocked && a.PausedAt == b.PausedAt && a.ResumeRequested == b.ResumeRequested;
}

bool operator==(const CombinedStatus& a, const CombinedStatus& b) {
  // The casts select the Status comparison; without them this operator would call itself without
  // end.
  return static_cast<const Status&>(a) == static_cast<const Status&>(b) && a.SubStatus == b.SubStatus;
}

// The order matters: a failure at 100 stays FAILED, and a record paused before it started is
// BLOCKED, not PENDING.
std::string_view Status::TaskStatus() const {
  if (FailureError) return kFailed;
  if (PausedAt || Blocked) return kBlocked;
  if (!StartTime) return kPending;
  if (Progress >= 100) return kSucceeded;
  return kRunning;
}

bool Status::IsCompleted() const {
  auto t = TaskStatus();
  return t == kSucceeded || t == kFailed;
}
bool Status::IsFailed() const { return TaskStatus() == kFailed; }
bool Status::IsPending() const { return TaskStatus() == kPending; }
bool Status::IsRunning() const { return TaskStatus() == kRunning; }
bool Status::IsSuccessful() const { return TaskStatus() == kSucceeded; }

CombinedStatus NewCombinedStatus(std::string key, std::int64_t expected, std::vector<Status> records) {
  CombinedStatus c;
  c.Key = std::move(key);
  c.SubStatus.reserve(records.size());
  // A failure is taken only if its last update lies before this limit, which then moves down to
  // it. With now at 10:00, failures at 10:05 and 09:05 move it from 11:00 to 10:05 and then 09:05,
  // so the earlier one remains. On equal stamps the first in the list stays.
  TimePoint candidate = std::chrono::system_clock::now() + std::chrono::hours(1);
  std::optional<TimePoint> lastEnd;
  // Progress values are bounded by the reporter, but a record read from a
  // file may hold anything: add without overflow.
  std::int64_t sum = 0;
  for (auto& r : records) {
    // On overflow the builtin has stored a wrapped sum, so it is replaced by the limit. Overflow
    // needs two operands of the same sign, hence the sign of the record's progress gives the
    // direction.
    if (__builtin_add_overflow(sum, r.Progress, &sum)) sum = r.Progress > 0 ? INT64_MAX : INT64_MIN;
    if (!r.IsPending()) {
      // Later records override earlier ones, but one without a message leaves the previous message
      // in place.
      if (r.ProgressMessage) c.ProgressMessage = r.ProgressMessage;
      c.LastUpdate = r.LastUpdate;
    }
    if (r.FailureError && candidate > r.LastUpdate) {
      c.FailureError = r.FailureError;
      candidate = r.LastUpdate;
    }
    // The first start time in list order, not the earliest one.
    if (r.StartTime && !c.StartTime) c.StartTime = r.StartTime;
    if (r.EndTime) lastEnd = r.EndTime;
    if (r.PausedAt) c.PausedAt = r.PausedAt;
    if (r.Blocked) c.Blocked = true;
    // The record is moved from here, so every read of it has to come before.
    c.SubStatus.push_back(std::move(r));
  }
  if (expected < 1) expected = 1;
  c.Progress = sum / expected;
  c.EndTime.reset();
  // IsCompleted reads the failure, pause, start and progress set above, so this has to follow
  // them.
  if (c.IsCompleted()) c.EndTime = lastEnd;
  c.ResumeRequested = false;
  return c;
}

namespace {

class reporter final : public Reporter {
 public:
  reporter(Subscriber s, Status initial) : subscriber_(std::move(s)), lastStatus_(std::move(initial)) {}

  zelc::Status Failure(const Context& ctx, std::optional<Error> err, std::optional<LocalizableMessage> msg) override {
    std::lock_guard l(mu_);
    if (!err) {
      quarn::common::Error generic;
      generic.ErrorType = quarn::common::ErrorTypeEnum("ERROR");
      err = generic.ToError();
    }
    return publish(ctx, next(lastStatus_.Progress, std::move(msg), std::move(err)));
  }

  zelc::Status IncrementProgress(const Context& ctx, std::int64_t increment,
                                 std::optional<LocalizableMessage> msg) override {
    std::lock_guard l(mu_);
    std::int64_t p = 0;
    // Saturates first; updated then brings the value into 0 to 100.
    if (__builtin_add_overflow(lastStatus_.Progress, increment, &p)) p = increment > 0 ? INT64_MAX : INT64_MIN;
    return publish(ctx, next(updated(p), std::move(msg), std::nullopt));
  }

  zelc::Status Pause(const Context& ctx, std::string breakpoint, std::optional<LocalizableMessage> msg) override {
    std::lock_guard l(mu_);
    // A failure already recorded is kept, so pausing a failed record leaves it FAILED.
    Status s = next(lastStatus_.Progress, std::move(msg), std::nullopt);
    s.PausedAt = std::move(breakpoint);
    return publish(ctx, std::move(s));
  }

  zelc::Status Start(const Context& ctx, std::optional<LocalizableMessage> msg) override {
    std::lock_guard l(mu_);
    // Starts from an empty record, which drops failure, breakpoint, end time and message; only the
    // key and an earlier start time carry over. Progress returns to 0 because updated is not used
    // here.
    Status s;
    s.Key = lastStatus_.Key;
    s.StartTime = lastStatus_.StartTime ? lastStatus_.StartTime : std::optional(std::chrono::system_clock::now());
    s.Progress = 0;
    s.ProgressMessage = std::move(msg);
    return publish(ctx, std::move(s));
  }

  zelc::Status Success(const Context& ctx, std::optional<LocalizableMessage> msg) override {
    std::lock_guard l(mu_);
    return publish(ctx, next(100, std::move(msg), std::nullopt));
  }

  zelc::Status UpdateProgress(const Context& ctx, std::int64_t percent, std::optional<LocalizableMessage> msg) override {
    std::lock_guard l(mu_);
    return publish(ctx, next(updated(percent), std::move(msg), std::nullopt));
  }

 private:
  // Never lowered, 100 at most, never below 0.
  std::int64_t updated(std::int64_t p) const {
    // With 50 stored, 30 gives 50 and 150 gives 100. The second step matters when both values are
    // negative: -5 on a stored -3 gives -3, then 0.
    std::int64_t v = p >= 100 ? 100 : std::max(p, lastStatus_.Progress);
    return std::max<std::int64_t>(v, 0);
  }

  // Changes only what it is given: without a message the old one stays, and an earlier failure is
  // not cleared. The end time is set once and then kept.
  Status next(std::int64_t p, std::optional<LocalizableMessage> msg, std::optional<Error> failure) const {
    Status s = lastStatus_;
    s.Progress = p;
    if (msg) s.ProgressMessage = std::move(msg);
    bool failed = failure.has_value();
    if (failed) s.FailureError = std::move(failure);
    if (!s.EndTime && (p == 100 || failed)) s.EndTime = std::chrono::system_clock::now();
    return s;
  }

  zelc::Status publish(const Context& ctx, Status s) {
    s.LastUpdate = std::chrono::system_clock::now();
    // Stored before the subscriber runs, so the next report builds on this record even if
    // publishing fails.
    lastStatus_ = std::move(s);
    Status copy = lastStatus_;
    // Calling an empty std::function would throw, so a reporter without a subscriber just keeps
    // its record.
    return subscriber_ ? subscriber_(ctx, copy) : zelc::Ok();
  }

  std::mutex mu_;
  Subscriber subscriber_;
  Status lastStatus_;
};

}  // namespace

// The initial record is not published; it is the base for the first report.
std::shared_ptr<Reporter> NewReporter(Subscriber subscriber, Status initial) {
  return std::make_shared<reporter>(std::move(subscriber), std::move(initial));
}

}  // namespace zelc::upgrade::progress
