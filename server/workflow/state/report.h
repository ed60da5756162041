// Workflow reports for support staff, built from a process definition and a
// copy of an execution state: the events report (every object with its
// events), the summary (one line per object with wall and run time) and the
// performance report (the tree of spans, as JSON).
//
//   for (auto& line : state::Print(def, "", /*events=*/true, e->State())) ...
//   state::WriteReportFile(ctx, {.Dir = logDir, .Link = "report",
//                                .Name = [](const std::string& id) { return id; }}, def, st);
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "server/workflow/process/process.h"
#include "server/workflow/state/state.h"

namespace zelc::workflow::state {

struct ReportDirectory {
  std::string Dir;   // empty: no report files
  std::string Link;  // empty: no link
  std::function<std::string(const std::string& executionID)> Name;
};

// The numbered lines of one pool, or of every pool for an empty name.
std::vector<std::string> Print(const process::Process& def, const std::string& pool, bool events,
                               const Process& st);
// (events report, summary report), each with its three header lines.
std::pair<std::vector<std::string>, std::vector<std::string>> createReport(
    const process::Process& def, const std::string& pool, const Process& st);
// The events report to the context's log, one entry per line.
void WriteReportLog(const Context& ctx, const process::Process& def, const std::string& pool,
                    const Process& st);
// "events.txt", "summary.txt" and "perf.json" in the execution's report
// directory, and the link moved to it. Failures are logged, never returned.
void WriteReportFile(const Context& ctx, const ReportDirectory& rd, const process::Process& def,
                     const Process& st);
std::vector<Span> CreatePerfReport(const process::Process& def, const Process& st);

using Duration = std::chrono::nanoseconds;
// (wall, run), rounded to the millisecond; (-1, -1) for no events.
std::pair<Duration, Duration> getDuration(const std::vector<Event>& events);

}  // namespace zelc::workflow::state
