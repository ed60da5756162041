// The CSV copy of a planning interoperability report, in the reports
// folder of "report_generator.conf", named
// "<software_interop_prefix><local time stamp>.<csv_extn>"; the oldest
// interoperability reports are removed so that at most max_report_num
// remain (the retention of the planning reports).
//
//   auto w = interop::NewCSVReportWriter({});            // the system clock and zone
//   auto name = w->Write(ctx, result, reportCfg, updateCfg);   // bare file name
//
// The file is written whole (mode 0640) or not at all; every cell that a
// spreadsheet would run as a formula ("=", "+", "-", "@" or a tab first) is
// written with a leading "'", but the report's own rule lines.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "server/discovery/config/config.h"
#include "server/discovery/interop/model.h"
#include "server/serviceconfig/serviceconfig.h"

namespace zelc::discovery::interop {

class ReportWriter {
 public:
  virtual ~ReportWriter() = default;
  virtual Result<std::string> Write(const Context& ctx, const InteropResult& result,
                                    const config::ReportGeneratorConfig& settings,
                                    const serviceconfig::UpdateConfig& update) = 0;
};
using ReportWriterPtr = std::shared_ptr<ReportWriter>;

struct CSVWriterOptions {
  std::function<std::chrono::system_clock::time_point()> now;        // unset: the system clock
  std::function<std::tm(std::chrono::system_clock::time_point)> zone;  // unset: the local zone
  std::function<std::string()> pnid;                                 // unset: the appliance's PNID
  // unset: the planning reports' retention.
  std::function<Status(const Context&, const config::ReportGeneratorConfig&)> deleteOldReports;
};

ReportWriterPtr NewCSVReportWriter(CSVWriterOptions opts);

// The records of the file, before the formula guard.
std::vector<std::vector<std::string>> GetCSVRecords(const Context& ctx, const InteropResult& result,
                                                    const serviceconfig::UpdateConfig& update, const std::tm& local,
                                                    const std::string& pnid);
// "2026-12-13-23-05-07-12" (a fraction of a second) or "2026-12-13-23-05-07".
std::string CSVTimeStamp(std::chrono::system_clock::time_point t, const std::tm& local);

}  // namespace zelc::discovery::interop
