#include "server/discovery/interop/csv.h"

#include <fmt/format.h>

#include "server/discovery/precheck/precheck.h"
#include "server/discovery/utils/utils.h"
#include "server/logger/logger.h"
#include "server/util/appliance/pnid.h"
#include "server/util/file/file.h"
#include "server/util/quarn/task.h"

namespace zelc::discovery::interop {

namespace {

using Clock = std::chrono::system_clock;
using Records = std::vector<std::vector<std::string>>;

constexpr const char* kRule = "========================";
constexpr const char* kNoDocument = "No Document Found ";
constexpr util::file::Mode kReportMode = 0640;

std::string Strftime(const char* f, const std::tm& tm) {
  char buf[128];
  size_t n = std::strftime(buf, sizeof buf, f, &tm);
  return std::string(buf, n);
}

std::tm LocalZone(Clock::time_point t) {
  std::time_t s = Clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&s, &tm);
  return tm;
}

// A cell a spreadsheet would evaluate is kept as text: one that begins
// with "=", "+", "-", "@" or a tab. Every cell of the file is guarded, but
// the report's own rule lines.
std::string Guarded(const std::string& cell) {
  if (cell.empty() || cell == kRule) return cell;
  switch (cell[0]) {
    case '=':
    case '+':
    case '-':
    case '@':
    case '\t':
      return "'" + cell;
    default:
      return cell;
  }
}

std::string CompatibilityText(const Interop& row) { return row.Compatible ? "Compatible" : "Not Compatible"; }

void DeploymentRows(Records& out, const std::string& deployment, bool host, const Interop& row) {
  std::vector<CompatibleRelease> releases = row.CompatibleReleases;
  if (releases.empty()) releases.push_back({row.Compatible ? row.Product.Version : "Not Found", kNoDocument});
  bool first = true;
  for (const auto& r : releases) {
    const std::string note = r.ReleaseNote && !r.ReleaseNote->empty() ? *r.ReleaseNote : kNoDocument;
    if (host) {
      out.push_back(first ? std::vector<std::string>{deployment, row.Product.Version, "", r.Version, note}
                          : std::vector<std::string>{"", "", "", r.Version, note});
    } else {
      out.push_back(first ? std::vector<std::string>{row.Product.Name, deployment, row.Product.Version,
                                                     CompatibilityText(row), r.Version, note}
                          : std::vector<std::string>{"", "", "", "", r.Version, note});
    }
    first = false;
  }
}

void ProductRows(Records& out, const Interop& row, bool host) {
  bool noted = false;
  std::string joined;
  for (const auto& r : row.CompatibleReleases) {
    if (r.ReleaseNote && !r.ReleaseNote->empty()) noted = true;
    if (!joined.empty()) joined += ", ";
    joined += r.Version;
  }
  if (row.Product.Deployments.empty()) {
    DeploymentRows(out, " ", host, row);
    return;
  }
  for (const auto& d : row.Product.Deployments) {
    if (noted) {
      DeploymentRows(out, d, host, row);
    } else if (host) {
      out.push_back({d, row.Product.Version, CompatibilityText(row), joined, "(No Document Found)"});
    } else {
      out.push_back({row.Product.Name, d, row.Product.Version, CompatibilityText(row), joined, "(No Document Found)"});
    }
  }
}

class csvReportWriter final : public ReportWriter {
 public:
  explicit csvReportWriter(CSVWriterOptions o) : o_(std::move(o)) {
    if (!o_.now) o_.now = [] { return Clock::now(); };
    if (!o_.zone) o_.zone = LocalZone;
    if (!o_.pnid) o_.pnid = [] { return util::appliance::PNID(); };
    if (!o_.deleteOldReports) {
      o_.deleteOldReports = [](const Context& ctx, const config::ReportGeneratorConfig& s) {
        return utils::DeleteOldReports(ctx, s, utils::ReportTypeSoftwareInterop);
      };
    }
  }

  Result<std::string> Write(const Context& ctx, const InteropResult& result,
                            const config::ReportGeneratorConfig& settings,
                            const serviceconfig::UpdateConfig& update) override {
    auto log = logger::WithCtxOpID(ctx);
    const Clock::time_point now = o_.now();
    const std::tm local = o_.zone(now);
    const std::string name = settings.SoftwareInteropPrefix + CSVTimeStamp(now, local) + "." + settings.CsvExtension;
    // The name is made here, not given: only the prefix and extension of the
    // appliance's own settings can add a separator.
    if (name.find('/') != std::string::npos) {
      log.Errorf("Error while creating pre check report file: {}", "the report name holds a separator");
      return Fail("error creating report file");
    }
    const std::string path = util::file::Clean(settings.DirPath + "/" + name);
    log.Infof("Generating the CSV preCheck report at location: {}", logger::Truncated(path));
    std::string text;
    for (auto& rec : GetCSVRecords(ctx, result, update, local, o_.pnid())) {
      for (auto& cell : rec) cell = Guarded(cell);
      text += precheck::CSVLine(rec);
    }
    // Whole or not at all: the temporary file is removed on any failure.
    Status st = util::file::WriteAtomic(path, kReportMode, static_cast<uid_t>(-1), static_cast<gid_t>(-1),
                                        [&](util::file::File& f) { return f.Write(text); });
    if (!st) {
      log.Errorf("Error while writing records to the file {}: {}",
                 logger::Truncated(path), logger::TruncatedError(st.error().Text()));
      return Fail(st.error());
    }
    if (auto d = o_.deleteOldReports(ctx, settings); !d) {
      log.Warnf("Error while cleaning up older reports: {}", logger::TruncatedError(d.error().Text()));
    }
    log.Info("Successfully generated interop CSV report");
    return name;
  }

 private:
  CSVWriterOptions o_;
};

}  // namespace

std::string CSVTimeStamp(Clock::time_point t, const std::tm& local) {
  std::string stamp = Strftime("%Y-%m-%d-%H-%M-%S", local);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() % 1000000;
  if (micros < 0) micros += 1000000;
  if (micros != 0) {
    std::string frac = fmt::format("{:06d}", micros);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    stamp += "-" + frac;
  }
  return stamp;
}

Records GetCSVRecords(const Context& ctx, const InteropResult& result, const serviceconfig::UpdateConfig& update,
                      const std::tm& local, const std::string& pnid) {
  std::string user;
  if (const std::string* u = ctx.Value(util::quarn::kUsernameKey)) {
    user = *u;
  } else {
    logger::WithCtxOpID(ctx).Warn("Username is not set");
  }
  Records out = {
      {"Summary"},
      {kRule},
      {"This Korvane Server interoperability report provides a breakdown of the product and host interoperability "
       "within your environment. The report is broken into two primary tabs"},
      {"products and hosts. If a product is missing from this report it may need to be manually added using the add "
       "product option within the product interoperability sections and "},
      {"the interoperability report will need to be regenerated. Only hosts that are currently part of the Korvane "
       "Server inventory will be reported, any hosts in a disconnected state"},
      {"are not considered part of the inventory and will not show up in the interoperability report."},
      {kRule},
      {},
      {"Korvane Server Information"},
      {},
      {"Korvane Server :", pnid},
      {"Version :", update.Version},
      {"Build number :", update.Build},
      {"Target Korvane Version: ", result.Report.TargetProduct.TargetVersion},
      {"Report Date :", Strftime("%A, %B ", local) + std::to_string(local.tm_mday) + Strftime(", %Y", local)},
      {"Report Generated By :", user},
      {},
      {"Product Interoperability"},
      {kRule},
      {"Name", "FQDN", "Current Version", "Current Version Compatibility", "Compatible Target Versions",
       "Release Notes"},
  };
  for (const auto& row : result.Report.Interops) {
    if (row.Product.Name.find("Nodri") == std::string::npos) ProductRows(out, row, false);
  }
  out.push_back({});
  out.push_back({"Host Interoperability"});
  out.push_back({kRule});
  out.push_back({"FQDN / IP Address", "Current Version", "Current Version Compatibility", "Compatible Target Versions",
                 "Release Notes"});
  for (const auto& row : result.Report.Interops) {
    if (row.Product.Name.find("Nodri") != std::string::npos) ProductRows(out, row, true);
  }
  return out;
}

ReportWriterPtr NewCSVReportWriter(CSVWriterOptions opts) { return std::make_shared<csvReportWriter>(std::move(opts)); }

}  // namespace zelc::discovery::interop
