/*
 * Converts the report model to and from the analytics data app's JSON. The readers throw
 * DecodeError from any depth, and the two public functions turn it into a failed Result, so one
 * bad value rejects the whole document. Fields that are absent keep the defaults of a newly made
 * struct.
 */
#include "server/discovery/interop/model.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "server/datamodels/datamodels_json.h"
#include "server/interop/datamodel/json_read.h"

namespace zelc::discovery::interop {

using json = nlohmann::json;
namespace jr = ::zelc::interop::datamodel::jsonread;

std::string InteropResult::String() const {
  return fmt::format("{{target: {}, rows: {}, compatible: {}, incompatible: {}, csv: {}}}",
                     Report.TargetProduct.String(), Report.Interops.size(), Report.Summary.CompatibleCount,
                     Report.Summary.IncompatibleCount, CsvReport);
}

void to_json(json& j, const CompatibleRelease& r) {
  // The key is written even without a note, as null, so a reader can tell no note from an empty
  // one.
  j = json{{"version", r.Version}, {"note", r.ReleaseNote ? json(*r.ReleaseNote) : json(nullptr)}};
}

void to_json(json& j, const Interop& r) {
  j = json{{"product", json(r.Product)}, {"compatible", r.Compatible}, {"compatible_releases", r.CompatibleReleases}};
}

void to_json(json& j, const Report& r) {
  j = json{{"target_product", json(r.TargetProduct)},
           {"interops", r.Interops},
           {"summary", {{"compatible_count", r.Summary.CompatibleCount},
                        {"incompatible_count", r.Summary.IncompatibleCount}}}};
}

namespace {

// Fills a product the caller owns, so the same code serves a row's product and the product inside
// the target. A throw can leave it half filled; the callers then drop it.
void ReadProduct(const json& j, datamodels::Product* p) {
  jr::RequireObject(j, "product");
  jr::ReadString(j, "Identifier", &p->Identifier);
  jr::ReadString(j, "name", &p->Name);
  jr::ReadString(j, "internal_name", &p->InternalName);
  jr::ReadString(j, "version", &p->Version);
  jr::ReadBool(j, "auto", &p->Auto);
  jr::ReadStrings(j, "deployments", &p->Deployments);
  jr::ReadString(j, "Category", &p->Category);
}

Report ReadReport(const json& j) {
  jr::RequireObject(j, "report");
  Report r;
  if (const json* t = jr::Member(j, "target_product")) {
    // The target is flat on the wire: its product fields and its own two fields sit in one object,
    // so both reads use the same node.
    ReadProduct(*t, &r.TargetProduct.product);
    jr::ReadString(*t, "target_version", &r.TargetProduct.TargetVersion);
    jr::ReadString(*t, "upgrade_rank", &r.TargetProduct.UpgradeRank);
  }
  if (const json* rows = jr::Member(j, "interops")) {
    jr::RequireArray(*rows, "interops");
    for (const auto& row : *rows) {
      jr::RequireObject(row, "interops");
      Interop out;
      if (const json* p = jr::Member(row, "product")) ReadProduct(*p, &out.Product);
      jr::ReadBool(row, "compatible", &out.Compatible);
      if (const json* rel = jr::Member(row, "compatible_releases")) {
        jr::RequireArray(*rel, "compatible_releases");
        for (const auto& e : *rel) {
          jr::RequireObject(e, "compatible_releases");
          CompatibleRelease cr;
          jr::ReadString(e, "version", &cr.Version);
          // Null counts as missing here, so the note stays unset; an empty string still makes a
          // note that is present and empty.
          if (jr::Member(e, "note")) {
            cr.ReleaseNote.emplace();
            jr::ReadString(e, "note", &*cr.ReleaseNote);
          }
          out.CompatibleReleases.push_back(std::move(cr));
        }
      }
      r.Interops.push_back(std::move(out));
    }
  }
  // The counts are taken as sent and not recounted from the rows, so they can differ from the
  // number of Interops.
  if (const json* s = jr::Member(j, "summary")) {
    jr::RequireObject(*s, "summary");
    jr::ReadInt(*s, "compatible_count", &r.Summary.CompatibleCount);
    jr::ReadInt(*s, "incompatible_count", &r.Summary.IncompatibleCount);
  }
  return r;
}

}  // namespace

Result<datamodels::Product> ProductFromJSON(const json& j) {
  datamodels::Product p;
  // Null gives an empty product, not an error, and has to be tested before ReadProduct asks for an
  // object.
  if (j.is_null()) return p;
  try {
    ReadProduct(j, &p);
  } catch (const jr::DecodeError& e) {
    return Fail(e.what());
  }
  return p;
}

Result<Report> ReportFromJSON(const json& j) {
  try {
    return ReadReport(j);
  } catch (const jr::DecodeError& e) {
    return Fail(e.what());
  }
}

}  // namespace zelc::discovery::interop
