#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <optional>
#include <fmt/format.h>

#include "server/discovery/precheck/precheck.h"
#include "server/discovery/stats/stats.h"
#include "server/logger/logger.h"
#include "server/util/appliance/pnid.h"
#include "server/util/file/file.h"
#include "server/util/quarn/task.h"

namespace zelc::discovery::precheck {

namespace {

using quarnapi::notifications::Notification;

constexpr const char* kNoResolution = "Resolution is not defined. Please contact Tarvik customer support";

std::tm LocalTime(TimePoint t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&s, &tm);
  return tm;
}

std::string Strftime(const char* fmt, const std::tm& tm) {
  char buf[128];
  size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

// "5 March, 2024 14:07:09"
std::string IssueTime(TimePoint t) {
  std::tm tm = LocalTime(t);
  return std::to_string(tm.tm_mday) + Strftime(" %B, %Y %H:%M:%S", tm);
}

// "Tuesday, March 5, 2024"
std::string ReportDate(TimePoint t) {
  std::tm tm = LocalTime(t);
  return Strftime("%A, %B ", tm) + std::to_string(tm.tm_mday) + Strftime(", %Y", tm);
}

// A cell a spreadsheet would take for a formula (= + - @, or a tab or
// carriage return before one) is kept as text.
std::string GuardedCell(std::string cell) {
  if (!cell.empty() && std::string_view("=+-@\t\r").find(cell[0]) != std::string_view::npos) return "'" + cell;
  return cell;
}

bool NeedsQuotes(const std::string& f) {
  if (f.empty()) return false;
  if (f.find_first_of(",\"\r\n") != std::string::npos) return true;
  return std::isspace(static_cast<unsigned char>(f.front())) != 0;
}

void AddIssues(std::vector<std::vector<std::string>>& rows, const std::optional<std::vector<Notification>>& list,
               const char* kind, TimePoint now) {
  if (!list) return;
  for (const auto& n : *list) {
    rows.push_back({IssueTime(n.Time.value_or(now)), kind, n.Message.DefaultMessage,
                    n.Resolution ? n.Resolution->DefaultMessage : kNoResolution});
  }
}

class csvReportWriter final : public ReportWriter {
 public:
  csvReportWriter(OSCreateFunc create, TimeFunc now, SyncFunc sync)
      : osCreateFunc_(std::move(create)), timeNowFunc_(std::move(now)), syncFunc_(std::move(sync)) {
    if (!syncFunc_) syncFunc_ = [](int fd) { return ::fsync(fd); };
  }

  Result<std::string> Write(const Context& ctx, const ExecutionResult* result,
                            const config::ReportGeneratorConfig* settings) override {
    auto log = logger::WithCtxOpID(ctx);
    if (!result) {
      log.Errorf("No pre check execution details provided. Cannot generate CSV report.");
      return Fail("no pre check execution details provided");
    }
    if (!settings || !settings->UpdateConf) {
      log.Errorf("Missing essential configs. Cannot generate CSV report. Generation configs: {}",
                 settings ? "{" + settings->PreCheckPrefix + " " + settings->DirPath + "}" : "<nil>");
      return Fail("invalid generation configs");
    }
    const TimePoint now = timeNowFunc_();
    const std::string name = getCSVFileName(*settings, now);
    const std::string path = util::file::Clean(settings->DirPath + "/" + name);
    log.Infof("Generating the CSV preCheck report at location: {}", logger::Truncated(path));
    // The report is written beside its served name and renamed over it once
    // whole and synced, so a killed or failed write never leaves a short
    // report under that name. What a killed run left there goes first; a
    // writer holds its own temporary locked, so a concurrent report's stays.
    util::file::RemoveStaleTemporariesIn(settings->DirPath);
    // Between the create and the lock another report's sweep may take the
    // new temporary for a stale one and remove it: once locked it is
    // checked, and another name taken then, as the file helper does.
    int fd = -1;
    std::string tmp;
    for (int attempt = 0; attempt < kCreateAttempts && fd < 0; ++attempt) {
      tmp = path + ".tmp-" + std::to_string(::getpid()) + std::to_string(++tmpCounter_);
      auto created = osCreateFunc_(tmp);
      if (!created) {
        log.Errorf("Error while creating pre check report file: {}", logger::TruncatedError(created.error().Text()));
        return Fail("error creating report file");
      }
      int rc;
      do {
        rc = ::flock(*created, LOCK_EX);
      } while (rc != 0 && errno == EINTR);
      struct stat held {};
      if (rc != 0 || ::fstat(*created, &held) != 0) {
        Error e = Error::FromErrno("lock", tmp, errno);
        ::close(*created);
        ::unlink(tmp.c_str());
        log.Errorf("Error while creating pre check report file: {}", logger::TruncatedError(e.Text()));
        return Fail("error creating report file");
      }
      if (held.st_nlink > 0) {
        fd = *created;
      } else {
        ::close(*created);
      }
    }
    if (fd < 0) {
      log.Errorf("Error while creating pre check report file: {}: removed before it was locked, {} times",
                 logger::Truncated(path), kCreateAttempts);
      return Fail("error creating report file");
    }
    std::string text;
    for (auto& r : getCSVRecords(ctx, *result, *settings, now)) {
      for (auto& cell : r) cell = GuardedCell(std::move(cell));
      text += CSVLine(r);
    }
    Status st = Ok();
    for (size_t off = 0; off < text.size();) {
      ssize_t n = ::write(fd, text.data() + off, text.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        st = Fail(Error::FromErrno("write", path, errno));
        break;
      }
      off += static_cast<size_t>(n);
    }
    // The report is served once this returns: it must be on disk.
    if (st && syncFunc_(fd) != 0) st = Fail(Error::FromErrno("sync", path, errno));
    if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = Fail(Error::FromErrno("rename", path, errno));
    if (!st) ::unlink(tmp.c_str());
    if (::close(fd) != 0) {
      Error e = Error::FromErrno("close", path, errno);
      log.Errorf("Failed to close file {} with error: {}", logger::Truncated(path), logger::TruncatedError(e.Text()));
    }
    if (st) {
      // The rename lasts a power loss only once the folder is on disk. The
      // report is whole and served under its name already: a folder that
      // cannot be synced does not make it a failed report (the caller would
      // be told there is none while it is downloaded and counted), and
      // taking the rename back would be a folder change as unsynced.
      int dfd = ::open(settings->DirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      std::optional<Error> unsynced;
      if (dfd < 0) {
        unsynced = Error::FromErrno("open", settings->DirPath, errno);
      } else {
        if (syncFunc_(dfd) != 0) unsynced = Error::FromErrno("sync", settings->DirPath, errno);
        ::close(dfd);
      }
      if (unsynced) {
        log.Warnf("The pre check report {} is written, but its folder could not be synced: {}",
                  logger::Truncated(path), logger::TruncatedError(unsynced->Text()));
      }
    }
    if (!st) {
      log.Errorf("Error while writing records to the file {}: {}",
                 logger::Truncated(path), logger::TruncatedError(st.error().Text()));
      return Fail(st.error());
    }
    return name;
  }

 private:
  // A temporary swept away this often in a row is not a race any more.
  static constexpr int kCreateAttempts = 100;

  OSCreateFunc osCreateFunc_;
  TimeFunc timeNowFunc_;
  SyncFunc syncFunc_;
  std::atomic<unsigned> tmpCounter_{0};
};

class preCheckReporter final : public Reporter {
 public:
  preCheckReporter(ExecutorPtr e, ReportWriterPtr w, DeleteOldReportsFunc d, PublishFunc p)
      : generalUpgradeReadinessExecutor_(std::move(e)), csvReportWriter_(std::move(w)),
        deleteOldReports_(std::move(d)), publish_(std::move(p)) {}

  Result<precheck::Report> Report(const Context& ctx, const ExecutionRequest& req,
                                  const config::ReportGeneratorConfig& settings) override {
    auto log = logger::WithCtxOpID(ctx);
    stats::PreCheckReport rec;
    rec.SourceVersion = req.KrConfig.Version;
    rec.ProxyEnabled = req.KrConfig.ProxyConfig.Enabled;
    rec.RepoType = !req.KrConfig.IsCustomURL                          ? "PUBLIC_HYQ"
                   : req.KrConfig.CustomURLType == config::kUpgradeRepo ? "CUSTOM_SINGLE"
                                                                        : "CUSTOM_HYQ";
    rec.TargetVersion = req.TargetVersion;
    log.Infof("Running General Upgrade Readiness PreCheck");
    const std::string current = settings.UpdateConf ? settings.UpdateConf->Version : "";
    rec.UpgradeType = isMajorUpdate(current, req.TargetVersion) ? "UPGRADE" : "UPDATE";
    auto res = generalUpgradeReadinessExecutor_->Execute(ctx, req);
    if (!res) {
      log.Errorf("Error while running preChecks: {}", logger::TruncatedError(res.error().Text()));
      rec.Status = "FAILED";
      publish_(ctx, rec);
      return Fail(res.error());
    }
    log.Infof("Successfully executed preCheck");
    rec.SetNotifications(res->Issues);
    auto name = csvReportWriter_->Write(ctx, &*res, &settings);
    if (!name) {
      log.Errorf("Error while generating CSV report: {}", logger::TruncatedError(name.error().Text()));
      return Fail(name.error());
    }
    rec.Status = "SUCCEEDED";
    publish_(ctx, rec);
    if (auto st = deleteOldReports_(ctx, settings, utils::ReportTypePrecheck); !st) {
      log.Warnf("Error while cleaning up older precheck reports: {}", logger::TruncatedError(st.error().Text()));
    }
    return precheck::Report{*name, *res};
  }

 private:
  ExecutorPtr generalUpgradeReadinessExecutor_;
  ReportWriterPtr csvReportWriter_;
  DeleteOldReportsFunc deleteOldReports_;
  PublishFunc publish_;
};

}  // namespace

std::string CSVLine(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ',';
    const std::string& f = fields[i];
    if (!NeedsQuotes(f)) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out + "\n";
}

std::string getCSVFileName(const config::ReportGeneratorConfig& settings, TimePoint now) {
  std::tm tm = LocalTime(now);
  std::string stamp = Strftime("%Y-%m-%d-%H-%M-%S", tm);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  if (micros < 0) micros += 1000000;
  if (micros != 0) {
    std::string frac = fmt::format("{:06d}", micros);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    stamp += "-" + frac;
  }
  return settings.PreCheckPrefix + stamp + "." + settings.CsvExtension;
}

std::vector<std::vector<std::string>> getCSVRecords(const Context& ctx, const ExecutionResult& result,
                                                    const config::ReportGeneratorConfig& settings, TimePoint now) {
  std::string user;
  if (const std::string* u = ctx.Value(util::quarn::kUsernameKey)) {
    user = *u;
  } else {
    logger::WithCtxOpID(ctx).Warnf("Username is not set");
  }
  const serviceconfig::UpdateConfig uc = settings.UpdateConf.value_or(serviceconfig::UpdateConfig{});
  std::vector<std::vector<std::string>> rows = {
      {"Summary"},
      {},
      {"This Korvane Server pre-upgrade/update pre-check report provides the errors and warnings found using the "
       "Korvane Server Update Planner precheck tool."},
      {"Errors  and warnings should be resolved prior to updating or upgrading your Korvane Server. Once resolved "
       "either use the Korvane Update Planner"},
      {"upgrade/update. The report has errors and warnings, where errors are to be resolved is a must and the "},
      {"refresh option, or re-run pre-check tool. For any questions or problems please contact Tarvik Support."},
      {},
      {},
      {"Korvane Server Information"},
      {},
      {"Korvane Server :", util::appliance::PNID()},
      {"Version :", uc.Version},
      {"Build number :", uc.Build},
      {"Report Date :", ReportDate(now)},
      {"Report Generated By :", user},
      {},
      {},
      {"Pre Upgrade/Update report"},
      {},
      {"Time", "Information Type", "Message", "Resolution"},
  };
  AddIssues(rows, result.Issues.Errors, "error", now);
  AddIssues(rows, result.Issues.Warnings, "warning", now);
  return rows;
}

ReportWriterPtr NewCSVReportWriter(OSCreateFunc create, TimeFunc timeNow, SyncFunc sync) {
  return std::make_shared<csvReportWriter>(std::move(create), std::move(timeNow), std::move(sync));
}

ReportWriterPtr NewDefaultCSVReportWriter() {
  return NewCSVReportWriter(
      [](const std::string& path) -> Result<int> {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) return Fail(Error::FromErrno("open", path, errno));
        return fd;
      },
      [] { return std::chrono::system_clock::now(); });
}

ReporterPtr NewPreCheckReporter(ExecutorPtr readiness, ReportWriterPtr writer, DeleteOldReportsFunc deleteOldReports,
                                PublishFunc publish) {
  return std::make_shared<preCheckReporter>(std::move(readiness), std::move(writer), std::move(deleteOldReports),
                                            std::move(publish));
}

}  // namespace zelc::discovery::precheck
