// Waiting for a server task: watches its "info" through the property
// collector, reports progress and returns the final task information.
//
//   types::TaskInfo info;
//   zelc::Status st = task::WaitEx(ctx, taskRef, *pc, &sink, &info);
//   if (!st && fault::Is<types::InvalidPowerState>(st.error())) ...
#pragma once

#include "base/context.h"
#include "base/result.h"
#include "kaltolib/fault/fault.h"
#include "kaltolib/property/property.h"
#include "kaltolib/zyvo25/progress/progress.h"

namespace kalto::task {

// What a task wait reports: the task's progress and, at the end, its error.
class Progress : public progress::Report {
 public:
  explicit Progress(types::TaskInfo info) : info_(std::move(info)) {}
  float Percentage() const override { return static_cast<float>(info_.Progress); }
  std::optional<zelc::Error> Error() const override;
  std::string Detail() const override { return std::string(info_.State); }
  const types::TaskInfo& Info() const { return info_; }

 private:
  types::TaskInfo info_;
};

// The task error: its text is the server's localized message, and
// fault::Is finds the task's fault through it.
zelc::Error NewError(const types::LocalizedMethodFault& f, const std::optional<types::LocalizableMessage>& desc);

// Waits until the task ends. info (when given) receives the final task
// information; a task that ended in "error" gives it and the task error.
// An ended context gives its error; the server's task goes on.
zelc::Status WaitEx(const zelc::Context& ctx, const types::ManagedObjectReference& task, property::Collector& pc,
                    progress::Sinker* sink, types::TaskInfo* info);

}  // namespace kalto::task
