// Pre-upgrade validation (-v): source schema version, permissions, SQL
// Server jobs, the release's validation scripts with their findings copied
// to the warnings file, and the inventory checks.
//
//   if (auto s = RunDBValidate(conn, kind, base, ignore, external, skip, "out.txt"); !s) ...
//
// Findings are printed ("ERROR: <id>" then details) and never change the
// exit status; only errors of the schema stage are returned.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "schemup/odbc.h"

namespace schemup {

inline constexpr char kMinHostVersion[] = "8.0.0";

zelc::Status RunDBValidate(Connection& conn, int kind, int base_version, bool ignore_schema, bool external,
                           bool skip_jobs, const std::string& warnings_file);

zelc::Result<int> GetSourceSchemaVersion(Connection& conn);
bool CheckMssqlJobs(Connection& conn);

// Inventory checks; each reports its own findings and errors.
bool CheckClusterCount(Connection& conn, int kind);
bool CheckStoragePodCount(Connection& conn, int kind);
bool CheckDvsVendorAndVersion(Connection& conn);
bool CheckVspanTeaming(Connection& conn);
bool CheckVspanVlan(Connection& conn);
bool CheckLacpApiVersion(Connection& conn);
bool CheckIpfixIdleTimeout(Connection& conn);
bool CheckUplinkIpfix(Connection& conn);
bool CheckHostProfileVersions(Connection& conn, const std::string& min_version);
bool CheckDuplicateNames(Connection& conn, int kind);
bool CheckHostVersions(Connection& conn, int kind, const std::string& min_version);
bool CheckLegacyFtVms(Connection& conn, int kind);

std::vector<int> ParseVersion(std::string_view text);
bool IsVersionAtLeast(std::string_view a, std::string_view b);

}  // namespace schemup
