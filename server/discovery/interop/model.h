// The planning interoperability report's model: the target release of the
// server, one row per product around it with its compatibility and its
// newer compatible releases, the counts, the notifications, the CSV file's
// name and the time it was made. The manager computes it, the analytics
// data app answers it, the CSV writer writes it.
//
//   interop::InteropResult r;
//   r.Report.Interops.push_back({.Product = p, .Compatible = true});
//   nlohmann::json j = r.Report;                   // the analytics data app's wire form
//   auto back = interop::ReportFromJSON(j);        // keys matched without regard to case
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "quarnrt/bindings/native.h"
#include "server/datamodels/datamodels.h"
#include "server/quarn/notifications/notifications.h"

namespace zelc::discovery::interop {

// A newer release of a product that works with the target.
struct CompatibleRelease {
  std::string Version;                     // "version"
  std::optional<std::string> ReleaseNote;  // "note": null when absent
};

// One product around the server ("product" nested on the wire).
struct Interop {
  datamodels::Product Product;
  bool Compatible = false;                         // "compatible"
  std::vector<CompatibleRelease> CompatibleReleases;  // "compatible_releases"
  std::string String() const { return Product.String(); }
};

struct Summary {
  std::int64_t CompatibleCount = 0;    // "compatible_count"
  std::int64_t IncompatibleCount = 0;  // "incompatible_count"
};

struct Report {
  datamodels::TargetProduct TargetProduct;  // "target_product", flat
  std::vector<Interop> Interops;            // "interops"
  interop::Summary Summary;                 // "summary"
};

struct InteropResult {
  interop::Report Report;
  std::string CsvReport;  // the bare name of the CSV report; empty: none written
  std::optional<quarnapi::notifications::Notifications> Issues;
  std::chrono::system_clock::time_point DateCreated = ::quarn::bindings::ZeroTime();  // no report: the zero time
  std::string String() const;
};

// The wire forms the analytics data app reads and answers; reading matches
// keys exactly or else without regard to case, takes null as missing and
// fails a value of the wrong kind.
void to_json(nlohmann::json& j, const CompatibleRelease& r);
void to_json(nlohmann::json& j, const Interop& r);
void to_json(nlohmann::json& j, const Report& r);
Result<Report> ReportFromJSON(const nlohmann::json& j);
Result<datamodels::Product> ProductFromJSON(const nlohmann::json& j);

}  // namespace zelc::discovery::interop
