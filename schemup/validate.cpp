/*
 * Checks a database before its upgrade and prints what it finds to the error console.
 * RunDBValidate drives it: first an optional schema stage, which runs script files and copies
 * their findings to a warnings file, then a row of inventory checks. An inventory check is mostly
 * a query that returns only offending rows, with a small function that turns a row into a line of
 * text, both handed to FindingCheck. The inventory checks report by printing, and their results do
 * not change the status RunDBValidate returns; only an error raised in the schema stage does.
 */
#include "schemup/validate.h"

#include <cctype>
#include <climits>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>

#include "schemup/console.h"
#include "schemup/options.h"
#include "schemup/runners.h"
#include "schemup/steps.h"

namespace schemup {
namespace {

using Detail = std::function<zelc::Result<std::string>(Statement&)>;

// Runs a check's statement (echoed with times); for each row prints the
// header once and then the detail line. Returns the rows seen, or the error.
zelc::Result<int> Findings(Connection& conn, const std::string& sql, const std::string& header,
                           const Detail& detail) {
  auto st = AllocStatement(conn);
  if (!st) return zelc::Fail(st.error());
  if (auto s = ExecuteLogged(**st, sql); !s) return zelc::Fail(s.error());
  int rows = 0;
  for (;;) {
    // Two answers are nested here: an empty result is a fetch error, while a result holding false
    // means that the rows have ended.
    auto row = FetchRow(**st);
    if (!row) return zelc::Fail(row.error());
    if (!*row) break;
    // The line is built before the header is printed, so a first row that cannot be read leaves no
    // header without details.
    auto line = detail(**st);
    if (!line) return zelc::Fail(line.error());
    if (rows++ == 0) Err() << header << '\n';
    Err() << *line << '\n';
  }
  return rows;
}

// True only when the query ran and gave no row. A failed query is printed and also counts as
// false, so a caller cannot tell it from a finding.
bool FindingCheck(Connection& conn, const std::string& sql, const std::string& header, const Detail& detail) {
  auto r = Findings(conn, sql, header, detail);
  if (!r) {
    Err() << "Error executing '" << sql << "'. Reason: " << r.error().Text() << '\n';
    return false;
  }
  return *r == 0;
}

// The size is captured by value because the returned function is used after this call has ended.
Detail Column1(long size) {
  return [size](Statement& st) { return GetText(st, 1, size); };
}

// The leading space lets the hint be appended directly to a table name. On SQL Server it reads
// without shared locks, so uncommitted rows may be seen; other databases get no hint.
std::string Nolock(int kind) { return kind == kDbMssql ? " WITH (NOLOCK)" : ""; }

// Joins each parent to its children and yields one row per parent with more than limit children.
// With a limit of 96, a parent with 96 children passes and one with 97 is reported. MIN(e1.NAME)
// is there because NAME is not in the GROUP BY; within a group there is one parent, so it simply
// gives that parent's name.
std::string CountStatement(int kind, int parent, int child, int limit) {
  std::string n = Nolock(kind);
  return "SELECT MIN(e1.NAME) AS CL FROM YULT_ENTITY e1" + n + " JOIN YULT_ENTITY e2" + n +
         " ON e1.ID = e2.PARENT_ID WHERE e1.TYPE_ID = " + std::to_string(parent) +
         " AND e2.TYPE_ID = " + std::to_string(child) + " GROUP BY e2.PARENT_ID HAVING COUNT(0) > " +
         std::to_string(limit);
}

// An empty name means that the database kind has no script, and CheckPermissions tests for it
// before it touches a file.
const char* PermissionScript(int kind) {
  switch (kind) {
    case kDbMssql: return "mssql_permissions_check.sql";
    case kDbOracle: return "oracle_permissions_check.sql";
    default: return "";  // PostgreSQL has none
  }
}

struct ValidationScripts {
  std::string schema;
  std::string validation;
};

// Only PostgreSQL looks at the source version. 650 and 670 share one schema script, while 702, for
// example, gives "validate_schema_702_PostgreSQL.sql". A version not listed, such as 660, is an
// error, so a new source version needs a case here.
zelc::Result<ValidationScripts> ChooseScripts(int kind, int source_version) {
  switch (kind) {
    case kDbMssql: return ValidationScripts{"validate_schema_mssql.sql", "validate_mssql.sql"};
    case kDbOracle: return ValidationScripts{"validate_schema_oracle.sql", "validate_oracle.sql"};
    case kDbPostgres: {
      std::string schema;
      switch (source_version) {
        case 650:
        case 670: schema = "validate_schema_PostgreSQL.sql"; break;
        case 700:
        case 701:
        case 702:
        case 703:
        case 800: schema = "validate_schema_" + std::to_string(source_version) + "_PostgreSQL.sql"; break;
        default: return zelc::Fail("RunDBValidate() Invalid validate schema script.");
      }
      return ValidationScripts{schema, "validate_PostgreSQL.sql"};
    }
    default: return zelc::Fail("RunDBValidate() Invalid DB type.");
  }
}

// The permission step; false when the rest of the schema stage is skipped.
zelc::Result<bool> CheckPermissions(Connection& conn, int kind) {
  // PostgreSQL has no permission script: nothing to read or send.
  if (*PermissionScript(kind) == '\0') return true;
  // The file is looked up in the working directory, not in the script folder that SchemaStage
  // uses. A file that cannot be read is raised as an error, but an empty one passes.
  auto text = ReadBatchFile(std::string("./") + PermissionScript(kind), kind);
  if (!text) return zelc::Fail(text.error());
  if (text->empty()) return true;
  // The lambda gathers the different ways to fail into one result, so the message is printed in
  // one place below.
  auto result = [&]() -> zelc::Result<bool> {
    auto st = AllocStatement(conn);
    if (!st) return zelc::Fail(st.error());
    if (auto s = ExecuteStatement(**st, *text); !s) return zelc::Fail(s.error());
    bool any = false;
    for (;;) {
      auto row = FetchRow(**st);
      if (!row) return zelc::Fail(row.error());
      if (!*row) break;
      // Any row at all means a missing permission; the rows are the details under this single
      // heading.
      if (!any) Err() << "ERROR: insufficient-permissions\n";
      any = true;
      auto v = GetText(**st, 1, 2501);
      if (!v) return zelc::Fail(v.error());
      Err() << *v << '\n';
    }
    return !any;
  }();
  // A script that fails to run is printed and treated like a missing permission: the schema stage
  // is skipped, but validation goes on.
  if (!result) {
    Err() << "Error executing '" << *text << "'. Reason: " << result.error().Text() << '\n';
    return false;
  }
  return *result;
}

void StoreFindings(Connection& conn, const std::string& warnings_file) {
  const std::string query = "SELECT INCONSISTENCIE FROM YULT_PREUPGRADE_VERIFICATION";
  // The file is emptied before the query runs, so after a failure it holds just the rows copied so
  // far and nothing from an earlier run.
  std::ofstream out(warnings_file, std::ios::trunc);
  auto copied = [&]() -> zelc::Status {
    auto st = AllocStatement(conn);
    if (!st) return zelc::Fail(st.error());
    if (auto s = ExecuteStatement(**st, query); !s) return s;
    for (;;) {
      auto row = FetchRow(**st);
      if (!row) return zelc::Fail(row.error());
      if (!*row) break;
      auto v = GetText(**st, 1, 2501);
      if (!v) return zelc::Fail(v.error());
      out << *v << '\n';
    }
    return zelc::Ok();
  }();
  // The error is printed and not returned, so SchemaStage still goes on to drop the table.
  if (!copied) {
    Err() << "Error storing '" << query << "' into file. Reason: " << copied.error().Text() << '\n';
  }
}

// A block script of the validation: its statement errors are already
// printed and do not stop the validation; other errors are raised.
zelc::Status RunValidationScript(const std::string& path, Connection& conn, int kind) {
  // Only kBlockScriptError is swallowed. Any other error, such as one from opening the script,
  // goes back to the caller and ends the stage.
  auto s = RunSqlBlockCommandScript(path, conn, kind);
  if (!s && !s.error().Is(kBlockScriptError)) return s;
  return zelc::Ok();
}

// Has two ways to stop early. A finding in the permission or job check returns Ok, so the
// inventory checks still run; an error is returned as such and ends the whole validation.
zelc::Status SchemaStage(Connection& conn, int kind, int base_version, bool external, bool skip_jobs,
                         const std::string& warnings_file) {
  Out() << "Run KRDB schema validation\n";
  // Two versions are in play: the one read from the database selects the schema script, while
  // base_version selects the folder it is taken from.
  auto version = GetSourceSchemaVersion(conn);
  if (!version) return zelc::Fail(version.error());
  Out() << "Source schema version is: " << *version << '\n';
  if (external) {
    auto go_on = CheckPermissions(conn, kind);
    if (!go_on) return zelc::Fail(go_on.error());
    if (!*go_on) return zelc::Ok();
    if (!skip_jobs && kind == kDbMssql) {
      Out() << "Validating MSSQL jobs...\n";
      bool ok = CheckMssqlJobs(conn);
      Out() << "Validation completed.\n";
      if (!ok) return zelc::Ok();
    }
  }
  auto scripts = ChooseScripts(kind, *version);
  if (!scripts) return zelc::Fail(scripts.error());
  if (kind == kDbPostgres) Out() << "validate schema script used for major upgrade is: " << scripts->schema << '\n';
  auto folder = GetScriptFolder(base_version, kind);
  if (!folder) return zelc::Fail(folder.error());
  std::string prefix = "./" + *folder + "/";
  Out() << "schemaScript: " << scripts->schema << '\n';
  // The schema script runs before the general one, and a statement error in it does not keep the
  // second from running.
  if (auto s = RunValidationScript(prefix + scripts->schema, conn, kind); !s) return s;
  if (auto s = RunValidationScript(prefix + scripts->validation, conn, kind); !s) return s;
  // Must come before the DROP, which removes the rows being copied. The result of the DROP is the
  // result of the stage, so a missing table makes the stage fail.
  StoreFindings(conn, warnings_file);
  return ExecuteSql(conn, "DROP TABLE YULT_PREUPGRADE_VERIFICATION");
}

}  // namespace

zelc::Result<int> GetSourceSchemaVersion(Connection& conn) {
  auto st = AllocStatement(conn);
  if (!st) return zelc::Fail(st.error());
  if (auto s = ExecuteStatement(**st, "SELECT ver_id FROM YULT_VERSION"); !s) return zelc::Fail(s.error());
  if (auto row = FetchRow(**st); !row) return zelc::Fail(row.error());
  // The number is used as it stands, for example 670, and ChooseScripts compares it with its
  // cases.
  return GetInt32Column(**st, 1);
}

// Looks for jobs with a step in the current database that are in sysjobs but not in sysjobs_view,
// a view that shows a login the jobs it may see. The LEFT JOIN with IS NULL keeps exactly the
// names without a match. Returns true when there are none; a failed query is printed and gives
// false.
bool CheckMssqlJobs(Connection& conn) {
  const std::string sql =
      "SELECT distinct j.name FROM msdb.dbo.sysjobs j JOIN msdb.dbo.sysjobsteps t ON j.job_id = t.job_id "
      "AND t.database_name = db_name() LEFT JOIN msdb.dbo.sysjobs_view v ON v.name = j.name WHERE v.name IS NULL";
  auto result = [&]() -> zelc::Result<bool> {
    auto st = AllocStatement(conn);
    if (!st) return zelc::Fail(st.error());
    if (auto s = ExecuteStatement(**st, sql); !s) return zelc::Fail(s.error());
    Out() << "Executed: " << sql << '\n';
    bool none = true;
    for (;;) {
      auto row = FetchRow(**st);
      if (!row) return zelc::Fail(row.error());
      if (!*row) break;
      auto name = GetText(**st, 1, 101);
      if (!name) return zelc::Fail(name.error());
      if (none) Err() << "ERROR! The following jobs should be cleaned up:\n";
      none = false;
      Err() << *name << '\n';
    }
    return none;
  }();
  if (!result) {
    Err() << "Error executing statement '" << sql << "', reason: " << result.error().Text() << '\n';
    return false;
  }
  return *result;
}

bool CheckClusterCount(Connection& conn, int kind) {
  // Reports a parent of type 3 with more than 96 children of type 1.
  return FindingCheck(conn, CountStatement(kind, 3, 1, 96), "ERROR: wrong-cluster-count", Column1(2501));
}

bool CheckStoragePodCount(Connection& conn, int kind) {
  // Reports a parent of type 20 with more than 64 children of type 18.
  return FindingCheck(conn, CountStatement(kind, 20, 18, 64), "ERROR: wrong-storagepod-count", Column1(2501));
}

// Runs two queries in turn. The version query is reached only when the first one reports no
// switch, so one run never prints both kinds of finding.
bool CheckDvsVendorAndVersion(Connection& conn) {
  const std::string vendor_sql =
      "SELECT NAME, PRODUCT_VENDOR FROM YULT_DVS WHERE PRODUCT_FORWARDING_CLASS not in ('cswitch', 'etherswitch') "
      "OR PRODUCT_VENDOR not in ('Tarvik, Inc.', 'Tarvik')";
  // The return type is spelled out because the lambda returns a failed result in some places and a
  // plain string in another, and a lambda cannot deduce one type from both.
  auto vendors = Findings(conn, vendor_sql, "ERROR: invalid-dvs-vendor", [](Statement& st) -> zelc::Result<std::string> {
    auto name = GetText(st, 1, 256);
    if (!name) return name;
    auto vendor = GetText(st, 2, 256);
    if (!vendor) return vendor;
    return "{DVSwitch: " + *name + ", Vendor: " + *vendor + "}";
  });
  if (!vendors) {
    Err() << "Error executing '" << vendor_sql << "'. Reason: " << vendors.error().Text() << '\n';
    return false;
  }
  if (*vendors > 0) return false;
  // Versions are compared as text with a fixed list, so "6.5.0" is reported while "6.5.1", not
  // being listed, is not.
  const std::string version_sql =
      "SELECT NAME, PRODUCT_VERSION FROM YULT_DVS WHERE PRODUCT_VERSION IN ('4.0', '4.1.0', '5.0.0', '5.1.0', "
      "'5.5.0', '6.0.0', '6.5.0', '6.6.0') AND PRODUCT_VENDOR IN ('Tarvik, Inc.', 'Tarvik')";
  return FindingCheck(conn, version_sql, "ERROR: invalid-dvs-version", [](Statement& st) -> zelc::Result<std::string> {
    auto name = GetText(st, 1, 256);
    if (!name) return name;
    auto version = GetText(st, 2, 10);
    if (!version) return version;
    return "{DVSwitch: " + *name + ", Version: " + *version + "}";
  });
}

bool CheckVspanTeaming(Connection& conn) {
  // Finds mirror sessions that forbid normal traffic and use an uplink that also appears in a
  // teaming row of the same switch. DISTINCT folds the repeats that arise when several teaming
  // rows match.
  const std::string sql =
      "SELECT DISTINCT t4.NAME, t3.UPLINK_NAME, t1.NAME FROM YULT_DVS_VSPAN_SESSION t1 JOIN YULT_DVS_VSPAN_PORTS t2 "
      "ON t1.VSPAN_SESSION_KEY = t2.VSPAN_SESSION_KEY AND t1.DVS_ID = t2.DVS_ID AND t1.NORMAL_TRAFFIC_ALLOWED = 0 "
      "AND t2.PORT_IDENTIFIER_TYPE = 'UplinkPortName' JOIN YULT_UPLINK_TEAMING t3 ON t2.PORT_IDENTIFIER_VALUE = "
      "t3.UPLINK_NAME AND (t3.DVPORT_KEY != ' ' OR t3.DVPORTGROUP_ID = 0) AND t3.DVS_ID = t2.DVS_ID JOIN YULT_DVS t4 "
      "ON t4.ID = t1.DVS_ID";
  return FindingCheck(conn, sql, "ERROR: invalid-vspan-teaming", [](Statement& st) -> zelc::Result<std::string> {
    std::string c[3];
    for (int i = 0; i < 3; ++i) {
      auto v = GetText(st, i + 1, 256);
      if (!v) return v;
      c[i] = *v;
    }
    // The query returns switch, uplink, session, but the line prints the session before the
    // uplink, hence the index order 0, 2, 1.
    return "{DVSwitch: " + c[0] + ", Session: " + c[2] + ", Uplink: " + c[1] + "}";
  });
}

bool CheckVspanVlan(Connection& conn) {
  // Works in three stages: collect the VLANs named by mirror sessions or their ports, add the
  // session names, then match them against the standard, non-uplink port groups of the same
  // switch. The LEFT JOINs keep a port group that has a row in only one of the two VLAN tables.
  // VLAN 120 conflicts with a group set to 120, with private VLAN 120 or with a range such as 100
  // to 120, since BETWEEN includes both ends.
  const std::string sql =
      "WITH mirror_vlans AS ( SELECT dvs_id, encapsulation_vlanid AS vlan_id, vspan_session_key FROM "
      "yult_dvs_vspan_session WHERE encapsulation_vlanid IS NOT NULL UNION ALL SELECT dvs_id, vlan_id, "
      "vspan_session_key FROM yult_dvs_vspan_ports WHERE vlan_id IS NOT NULL ), mirror_info AS ( SELECT mv.dvs_id, "
      "mv.vlan_id, vsess.name AS session_name FROM mirror_vlans mv LEFT JOIN yult_dvs_vspan_session vsess ON "
      "mv.dvs_id = vsess.dvs_id AND mv.vspan_session_key = vsess.vspan_session_key ), conflicts AS ( SELECT "
      "mi.dvs_id, mi.vlan_id, mi.session_name, pg.dvportgroup_name, dvs.name AS dvs_name FROM mirror_info mi JOIN "
      "yult_dvportgroup pg ON pg.dvs_id = mi.dvs_id JOIN yult_dvs dvs ON mi.dvs_id = dvs.id LEFT JOIN "
      "yult_dvport_setting setting ON pg.id = setting.dvportgroup_id AND pg.dvs_id = setting.dvs_id LEFT JOIN "
      "yult_dvport_vlan vlan ON pg.id = vlan.dvportgroup_id AND pg.dvs_id = vlan.dvs_id AND vlan.runtimeinfo_flg = "
      "0 WHERE (pg.uplink_portgroup_flg IS NULL OR pg.uplink_portgroup_flg = 0) AND pg.backing_type = 'standard' "
      "AND ( mi.vlan_id = setting.vlan_id OR mi.vlan_id = setting.pvlan_id OR (mi.vlan_id BETWEEN "
      "vlan.vlan_id_start AND vlan.vlan_id_end) ) ) SELECT dvs_name, vlan_id, dvportgroup_name, session_name FROM "
      "conflicts ORDER BY dvs_name, vlan_id;";
  return FindingCheck(conn, sql, "ERROR: invalid-vspan-vlan", [](Statement& st) -> zelc::Result<std::string> {
    auto dvs = GetText(st, 1, 256);
    if (!dvs) return dvs;
    auto vlan = GetInt32Column(st, 2);
    // The integer result has another type than the lambda returns, so its error is wrapped again,
    // while the text results can be returned as they are.
    if (!vlan) return zelc::Fail(vlan.error());
    auto pg = GetText(st, 3, 256);
    if (!pg) return pg;
    auto session = GetText(st, 4, 256);
    if (!session) return session;
    return "{DVSwitch: " + *dvs + ", Session: " + *session + ", DVPG: " + *pg + ", VLAN: " + std::to_string(*vlan) +
           "}";
  });
}

bool CheckLacpApiVersion(Connection& conn) {
  // The filter accepts one value only, so every line printed shows "singleLag".
  const std::string sql = "SELECT NAME, LACP_API_VERSION FROM YULT_DVS WHERE LACP_API_VERSION = 'singleLag'";
  return FindingCheck(conn, sql, "ERROR: invalid-lacpApi-version", [](Statement& st) -> zelc::Result<std::string> {
    auto name = GetText(st, 1, 256);
    if (!name) return name;
    auto value = GetText(st, 2, 15);
    if (!value) return value;
    return "{DVSwitch: " + *name + ", LacpApiVersion: " + *value + "}";
  });
}

bool CheckIpfixIdleTimeout(Connection& conn) {
  // A timeout of 15 passes and 30 is reported. A NULL timeout is not, because comparing NULL with
  // != is never true in SQL.
  const std::string sql =
      "select name, idle_flow_timeout from yult_dvs_ipfix, yult_dvs where idle_flow_timeout != 15 and id=dvs_id";
  return FindingCheck(conn, sql, "ERROR: Has-NonDefault-IdleFlowTimeout",
                      [](Statement& st) -> zelc::Result<std::string> {
                        auto name = GetText(st, 1, 256);
                        if (!name) return name;
                        auto value = GetInt32Column(st, 2);
                        if (!value) return zelc::Fail(value.error());
                        return "[DVSwitch: " + *name + ", idleFlowTimeout: " + std::to_string(*value) + "]";
                      });
}

bool CheckUplinkIpfix(Connection& conn) {
  // Looks only at uplink port groups, and any one of the three conditions is enough, including a
  // NULL ipfix_object_flg. A group may have several setting rows, so DISTINCT prints it once.
  const std::string sql =
      "SELECT DISTINCT dvpg.dvportgroup_name FROM YULT_DVPORT_SETTING dvport JOIN yult_dvportgroup dvpg ON "
      "dvport.dvportgroup_id = dvpg.id WHERE (dvport.ipfix_enabled = 1 OR dvport.ipfix_object_flg IS NULL OR "
      "dvpg.policy_ipfix_override = 1) AND dvpg.uplink_portgroup_flg = 1;";
  return FindingCheck(conn, sql, "ERROR: invalid-uplink-ipfix", [](Statement& st) -> zelc::Result<std::string> {
    auto name = GetText(st, 1, 256);
    if (!name) return name;
    return "{DVPG: " + *name + "}";
  });
}

bool CheckHostProfileVersions(Connection& conn, const std::string& min_version) {
  const std::string sql = "SELECT PROFILE_NAME, CONFIG_INFO FROM YULT_PROFILE WHERE TYPE_CODE = 0";
  // This is 15 * 1024 * 1024 bytes. The buffer lives on the heap, as it would be too large for
  // many stacks, and is allocated once for all rows.
  const long kTextSize = 15728640;
  std::vector<char> text(static_cast<std::size_t>(kTextSize));
  int count = 0;
  std::map<std::string, std::string> found;
  auto result = [&]() -> zelc::Status {
    auto st = AllocStatement(conn);
    if (!st) return zelc::Fail(st.error());
    if (auto s = ExecuteLogged(**st, sql); !s) return s;
    for (;;) {
      auto row = FetchRow(**st);
      if (!row) return zelc::Fail(row.error());
      if (!*row) break;
      auto name = GetText(**st, 1, 512);
      if (!name) return zelc::Fail(name.error());
      // The buffer is shared by all rows, so without this a row with a NULL column would be judged
      // by the profile of the row before it.
      text[0] = '\0';  // a NULL profile reads as empty
      if (auto s = GetStringColumn(**st, 2, text.data(), kTextSize); !s) return s;
      std::string_view body(text.data());
      std::string version;
      static constexpr std::string_view kMarker = "<profileVersion>";
      if (auto at = body.find(kMarker); at != std::string_view::npos) {
        // Takes at most five characters after the marker. "10.0.0" is cut to "10.0.", which still
        // parses as 10, 0, 0, and "7.0</" parses as 7, 0, 0. Without a marker the version stays
        // empty and counts as 0.0.0.
        version = std::string(body.substr(at + kMarker.size(), 5));
      }
      // By numbers: "10.0." is not below "8.0.0".
      if (!IsVersionAtLeast(version, min_version)) {
        ++count;
        // The map sorts the report by name and keeps one version per name, while count covers
        // every row. Two low profiles with the same name therefore give a count of 2 but one line.
        found[*name] = version;
      }
    }
    return zelc::Ok();
  }();
  // Findings are printed after the loop, so when a later row fails, only the error appears and not
  // the profiles found before it.
  if (!result) {
    Err() << "Error executing '" << sql << "'. Reason: " << result.error().Text() << '\n';
    return false;
  }
  if (count > 0) {
    Err() << "ERROR: invalid-hostprofile-version -> " << count << '\n';
    for (const auto& [name, version] : found) Err() << "{HostProfile: " << name << ", Version: " << version << "}\n";
    Err() << "ERROR: invalid-hostprofile-version-count -> " << count << '\n';
  }
  return count == 0;
}

bool CheckDuplicateNames(Connection& conn, int kind) {
  std::string n = Nolock(kind);
  // A port group is reported when its name is also the name of a switch and, in addition, occurs
  // more than once under one parent in YULT_ENTITY. A name meeting only one of the two conditions
  // passes.
  std::string sql = "SELECT DVPORTGROUP_NAME FROM YULT_DVPORTGROUP" + n +
                    " WHERE DVPORTGROUP_NAME IN (SELECT NAME FROM YULT_DVS" + n +
                    " GROUP BY NAME) AND DVPORTGROUP_NAME IN (SELECT NAME FROM YULT_ENTITY" + n +
                    " GROUP BY NAME, PARENT_ID HAVING COUNT(*) > 1)";
  return FindingCheck(conn, sql, "ERROR: duplicate-names: ", Column1(256));
}

// The versions are compared here and not in SQL, because text order would put "10.0.0" before
// "8.0.0".
bool CheckHostVersions(Connection& conn, int kind, const std::string& min_version) {
  std::string sql = "SELECT PRODUCT_VERSION, IP_ADDRESS FROM YULT_HOST" + Nolock(kind);
  int count = 0;
  auto result = [&]() -> zelc::Status {
    auto st = AllocStatement(conn);
    if (!st) return zelc::Fail(st.error());
    if (auto s = ExecuteLogged(**st, sql); !s) return s;
    for (;;) {
      auto row = FetchRow(**st);
      if (!row) return zelc::Fail(row.error());
      if (!*row) break;
      auto version = GetText(**st, 1, 256);
      if (!version) return zelc::Fail(version.error());
      if (IsVersionAtLeast(*version, min_version)) continue;
      auto address = GetText(**st, 2, 256);
      if (!address) return zelc::Fail(address.error());
      // Unlike the profile check, this prints while reading, so warnings already shown stay on the
      // console if a later row fails.
      Err() << "WARNING: nodr-version -> " << *version << " host IP: " << *address << '\n';
      ++count;
    }
    return zelc::Ok();
  }();
  if (!result) {
    Out() << "failed.\n";
    Err() << "Error executing statement '" << sql << "', reason: " << result.error().Text() << '\n';
    return false;
  }
  if (count > 0) Err() << "ERROR: wrong-host-version-count -> " << count << '\n';
  return count == 0;
}

bool CheckLegacyFtVms(Connection& conn, int kind) {
  // The lines have the form "name:path", without the braces that the switch checks use.
  std::string sql = "SELECT NAME, FILES_VM_PATH_NAME FROM YULT_VM_CONFIG_INFO" + Nolock(kind) +
                    " WHERE FAULT_TOLERANCE_TYPE='recordReplay'";
  return FindingCheck(conn, sql, "ERROR: legacy-ft-vms: ", [](Statement& st) -> zelc::Result<std::string> {
    auto name = GetText(st, 1, 256);
    if (!name) return name;
    auto path = GetText(st, 2, 513);
    if (!path) return path;
    return *name + ":" + *path;
  });
}

std::vector<int> ParseVersion(std::string_view text) {
  std::vector<int> parts;
  std::size_t i = 0;
  for (;;) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t start = i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    // Marks the place after the sign, so that a lone "-" is seen as having no digits.
    std::size_t digits = i;
    long long v = 0;
    bool overflow = false;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      v = v * 10 + (text[i] - '0');
      if (v > INT_MAX) overflow = true;
      ++i;
    }
    // Every pass must consume a digit or leave here, which is what ends the loop at the end of the
    // text. A part above INT_MAX is dropped with everything after it, so "3000000000.1" becomes 0,
    // 0, 0.
    if (i == digits || overflow) break;
    parts.push_back(static_cast<int>(text[start] == '-' ? -v : v));
    if (i < text.size() && text[i] == '.') ++i;
  }
  while (parts.size() < 3) parts.push_back(0);
  return parts;
}

bool IsVersionAtLeast(std::string_view a, std::string_view b) {
  auto x = ParseVersion(a);
  auto y = ParseVersion(b);
  for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
    if (x[i] != y[i]) return x[i] > y[i];
  }
  return x.size() >= y.size();
}

zelc::Status RunDBValidate(Connection& conn, int kind, int base_version, bool ignore_schema, bool external,
                           bool skip_jobs, const std::string& warnings_file) {
  Out() << "Validating source version, inventory, db schema and permissions...\n";
  if (!ignore_schema) {
    // An error here returns before any inventory check has run. With ignore_schema set, the source
    // version is not read and the warnings file is not written.
    if (auto s = SchemaStage(conn, kind, base_version, external, skip_jobs, warnings_file); !s) return s;
  }
  // The results of this check and those below are not used: each prints its own findings, and the
  // next one runs whatever the outcome.
  CheckClusterCount(conn, kind);
  CheckStoragePodCount(conn, kind);
  CheckDvsVendorAndVersion(conn);
  CheckVspanTeaming(conn);
  CheckVspanVlan(conn);
  CheckLacpApiVersion(conn);
  CheckIpfixIdleTimeout(conn);
  CheckUplinkIpfix(conn);
  CheckHostProfileVersions(conn, kMinHostVersion);
  CheckDuplicateNames(conn, kind);
  Out() << "Validating NODR hosts versions...\n";
  CheckHostVersions(conn, kind, kMinHostVersion);
  Out() << "Validation completed.\n";
  // The legacy check applies to base versions up to and including 662, so it runs for 600 and 650
  // but not for 670.
  if (base_version <= 662) CheckLegacyFtVms(conn, kind);
  return zelc::Ok();
}

}  // namespace schemup
