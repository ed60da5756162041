/*
 * Checks, before a migration upgrade, that the hosts, host profiles, switches, port mirroring,
 * NetFlow and cluster sizes recorded in the KRDB database fit what the target supports. Validate
 * calls validateImpl, which first settles the minimum versions and the size limits, then runs a
 * fixed list of checks one after another and gathers their findings in one Wrapper. Each check
 * sends a SELECT through executeSQLQuery, which runs psql and has parseQueryResult turn its CSV
 * output into rows. A check answers with a Found: the notifications for the user, and an Error for
 * validateImpl to add as a further entry. Rows are read by position, so the column order of each
 * query constant and the code that reads it must change together.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <libxml/tree.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cstring>
#include <filesystem>

#include "server/component/kr/version_validation.h"
#include "server/component/upgradeprecheck/config/source_validators.h"
#include "server/logger/logger.h"
#include "server/util/exec/exec.h"
#include "server/util/file/file.h"
#include "server/util/file/file_xml.h"
#include "server/util/message/message.h"

namespace zelc::component::upgradeprecheck::config {

namespace {

using util::appliance::SemVer;
using util::message::Definition;

// Shared resolution for the failures that name no particular host, switch or cluster: unreadable
// limits, a failed query and an unparsed result.
constexpr std::string_view kGeneralRes = "korvane.deployment.migration_upgrade.general_resolution";
// The first string is the message, the second its resolution. The message takes the path of the
// constants file as its argument.
constexpr Definition kHardLimits{"korvane.deployment.migration_upgrade.krdb_validations.failed_to_parse_hard_limits.error",
                                 kGeneralRes};
// Takes two message arguments: the kind of object, such as "DVS" or "host profile", and then the
// object's name or the text that failed to parse.
constexpr Definition kVersionFormat{
    "korvane.deployment.migration_upgrade.krdb_validations.invalid_version_format",
    "korvane.deployment.migration_upgrade.krdb_validations.invalid_version_format.resolution"};
// Carries no arguments. Which query failed and why is written to the log only, by queryFailure and
// executeSQLQuery.
constexpr Definition kQueryFailed{"korvane.deployment.migration_upgrade.krdb_validations.database_query_failed",
                                  kGeneralRes};
constexpr Definition kResultUnparsed{
    "korvane.deployment.migration_upgrade.krdb_validations.failed_parsing_db_query_result", kGeneralRes};
// Message and resolution both take the list of hosts and the minimum version, so the caller has to
// fill MsgArgs and ResArgs alike.
constexpr Definition kHostVersion{"korvane.deployment.migration_upgrade.krdb_validations.invalid_host_version.error",
                                  "korvane.deployment.migration_upgrade.krdb_validations.invalid_host_version.resolution"};
constexpr Definition kProfileVersion{
    "korvane.deployment.migration_upgrade.krdb_validations.invalid_host_profile_version.error",
    "korvane.deployment.migration_upgrade.krdb_validations.invalid_host_profile_version.resolution"};
constexpr Definition kDVSVersion{"korvane.deployment.migration_upgrade.krdb_validations.invalid_dvs_version.error",
                                 "korvane.deployment.migration_upgrade.krdb_validations.invalid_dvs_version.resolution"};
constexpr Definition kVspan{"korvane.deployment.migration_upgrade.krdb_validations.vspan_disallows_traffic.error",
                            "korvane.deployment.migration_upgrade.krdb_validations.vspan_disallows_traffic.resolution"};
constexpr Definition kIpfix{"korvane.deployment.migration_upgrade.krdb_validations.uplink_ipfix.error",
                            "korvane.deployment.migration_upgrade.krdb_validations.uplink_ipfix.resolution"};
constexpr Definition kOverHosts{"korvane.deployment.migration_upgrade.krdb_validations.over_the_limit_hosts.error",
                                "korvane.deployment.migration_upgrade.krdb_validations.over_the_limit_hosts.resolution"};
constexpr Definition kOverDatastores{
    "korvane.deployment.migration_upgrade.krdb_validations.over_the_limit_datastores.error",
    "korvane.deployment.migration_upgrade.krdb_validations.over_the_limit_datastores.resolution"};
constexpr Definition kVlanConflict{
    "korvane.deployment.migration_upgrade.krdb_validations.port_mirror_dvpg_vlan_conflict.error",
    "korvane.deployment.migration_upgrade.krdb_validations.port_mirror_dvpg_vlan_conflict.resolution"};

// Kept as text because it is used twice: validateImpl parses it for the comparison, and
// validateDVSVersion shows it in the message.
constexpr std::string_view kMinDVSVersion = "7.0.0";

// Column 0 is what the messages show and column 1 is what gets compared. The profile and DVS
// queries below keep the same order, name first.
constexpr std::string_view kHostsQuery = "SELECT IP_ADDRESS, PRODUCT_VERSION FROM YULT_HOST";
constexpr std::string_view kProfilesQuery = "SELECT PROFILE_NAME, CONFIG_INFO FROM YULT_PROFILE WHERE TYPE_CODE = 0";
constexpr std::string_view kDVSQuery = "SELECT NAME, PRODUCT_VERSION FROM YULT_DVS";
// Lists the sessions that forbid normal traffic and have a port given by uplink name. Uplinks are
// matched on name and on DVS_ID, so an uplink of the same name on another switch does not count.
// DISTINCT folds a session with several such ports into one row.
constexpr std::string_view kVspanQuery =
    "SELECT DISTINCT DVS.NAME,  SESSIONS.NAME FROM YULT_DVS_VSPAN_SESSION SESSIONS JOIN YULT_DVS_VSPAN_PORTS "
    "SESSION_PORTS ON SESSIONS.VSPAN_SESSION_KEY = SESSION_PORTS.VSPAN_SESSION_KEY AND SESSIONS.DVS_ID = "
    "SESSION_PORTS.DVS_ID AND SESSIONS.NORMAL_TRAFFIC_ALLOWED = 0  AND SESSION_PORTS.PORT_IDENTIFIER_TYPE = "
    "'UplinkPortName' JOIN YULT_UPLINK_TEAMING UPLINKS ON SESSION_PORTS.PORT_IDENTIFIER_VALUE = UPLINKS.UPLINK_NAME "
    "AND (UPLINKS.DVPORT_KEY != ' ' OR UPLINKS.DVPORTGROUP_ID = 0) AND UPLINKS.DVS_ID = SESSION_PORTS.DVS_ID JOIN "
    "YULT_DVS DVS ON DVS.ID = SESSIONS.DVS_ID";
// An uplink port group is listed when any one of three conditions holds: IPFIX is enabled, the
// IPFIX object flag is NULL, or the group lets ports override the policy. The inner join means a
// port group without a row in YULT_DVPORT_SETTING is not listed.
constexpr std::string_view kIpfixQuery =
    "SELECT DISTINCT dvpg.DVPORTGROUP_NAME FROM YULT_DVPORT_SETTING dvport JOIN YULT_DVPORTGROUP dvpg ON "
    "dvport.DVPORTGROUP_ID = dvpg.ID WHERE (dvport.IPFIX_ENABLED = 1 OR dvport.IPFIX_OBJECT_FLG IS NULL OR "
    "dvpg.POLICY_IPFIX_OVERRIDE = 1) AND dvpg.UPLINK_PORTGROUP_FLG = 1";
// Incomplete on purpose: it ends in ">" and getClustersOverTheLimit appends the number. The join
// gives one row per child, so the count is the number of children of each e1. With a limit of 96,
// a parent with 96 children passes and one with 97 is returned. PostgreSQL accepts e1.Name outside
// GROUP BY only where e1.ID is the table's primary key.
constexpr std::string_view kHostLimitHead =
    "SELECT e1.Name FROM YULT_ENTITY e1 JOIN YULT_ENTITY e2 ON e1.ID = e2.PARENT_ID WHERE e1.TYPE_ID = 3 AND "
    "e2.TYPE_ID = 1 GROUP BY e1.ID HAVING COUNT(e1.id) >";
constexpr std::string_view kDatastoreLimitHead =
    "SELECT e1.Name FROM YULT_ENTITY e1 JOIN YULT_ENTITY e2 ON e1.ID = e2.PARENT_ID WHERE e1.TYPE_ID = 20 AND "
    "e2.TYPE_ID = 18 GROUP BY e1.ID HAVING COUNT(e1.id) >";
// Collects the VLANs used by mirror sessions from both the session and its ports, then pairs them
// with standard, non-uplink port groups on the same switch. A pair conflicts when the VLAN equals
// the group's vlan_id or pvlan_id or lies in one of its ranges, ends included: 150 conflicts with
// 100 to 199. The runtimeinfo_flg test sits in the ON clause so that a group without a range row
// can still match through its setting. validateMirrorVlanConflict relies on the order of the four
// output columns.
constexpr std::string_view kVlanQuery =
    "\n\t"
    "WITH mirror_vlans AS (\n"
    "\t\tSELECT dvs_id, encapsulation_vlanid AS vlan_id, vspan_session_key\n"
    "\t\tFROM yult_dvs_vspan_session\n"
    "\t\tWHERE encapsulation_vlanid IS NOT NULL\n"
    "\t\tUNION ALL\n"
    "\t\tSELECT dvs_id, vlan_id, vspan_session_key\n"
    "\t\tFROM yult_dvs_vspan_ports\n"
    "\t\tWHERE vlan_id IS NOT NULL\n"
    "\t),\n"
    "\tmirror_info AS (\n"
    "\t\tSELECT\n"
    "\t\t\tmv.dvs_id,\n"
    "\t\t\tmv.vlan_id,\n"
    "\t\t\tvsess.name AS session_name\n"
    "\t\tFROM mirror_vlans mv\n"
    "\t\tLEFT JOIN yult_dvs_vspan_session vsess\n"
    "\t\t\tON mv.dvs_id = vsess.dvs_id AND mv.vspan_session_key = vsess.vspan_session_key\n"
    "\t),\n"
    "\tconflicts AS (\n"
    "\t\tSELECT\n"
    "\t\t\tmi.dvs_id,\n"
    "\t\t\tmi.vlan_id,\n"
    "\t\t\tmi.session_name,\n"
    "\t\t\tpg.dvportgroup_name,\n"
    "\t\t\tdvs.name AS dvs_name\n"
    "\t\tFROM mirror_info mi\n"
    "\t\tJOIN yult_dvportgroup pg\n"
    "\t\t\tON pg.dvs_id = mi.dvs_id\n"
    "\t\tJOIN yult_dvs dvs\n"
    "\t\t\tON mi.dvs_id = dvs.id\n"
    "\t\tLEFT JOIN yult_dvport_setting setting\n"
    "\t\t\tON pg.id = setting.dvportgroup_id AND pg.dvs_id = setting.dvs_id\n"
    "\t\tLEFT JOIN yult_dvport_vlan vlan\n"
    "\t\t\tON pg.id = vlan.dvportgroup_id AND pg.dvs_id = vlan.dvs_id AND vlan.runtimeinfo_flg = 0\n"
    "\t\tWHERE\n"
    "\t\t\t(pg.uplink_portgroup_flg IS NULL OR pg.uplink_portgroup_flg = 0)\n"
    "\t\t\tAND pg.backing_type = 'standard'\n"
    "\t\t\tAND (\n"
    "\t\t\t\tmi.vlan_id = setting.vlan_id\n"
    "\t\t\t\tOR mi.vlan_id = setting.pvlan_id\n"
    "\t\t\t\tOR (mi.vlan_id BETWEEN vlan.vlan_id_start AND vlan.vlan_id_end)\n"
    "\t\t\t)\n"
    "\t)\n"
    "\tSELECT dvs_name, session_name, dvportgroup_name, vlan_id\n"
    "\tFROM conflicts\n"
    "\tORDER BY dvs_name, vlan_id\n"
    "\t";

// Fewer than three numbers are filled with zeros, as the minimum is.
Result<SemVer> paddedVersion(std::string_view text) {
  // "7.0" becomes 7.0.0 and "8" becomes 8.0.0, while numbers after the third are kept. A text that
  // does not parse is handed back as the failed result, so callers must test it before use.
  auto v = util::appliance::ParseVersion(text);
  if (!v) return v;
  while (v->numbers.size() < 3) v->numbers.push_back(0);
  return v;
}

// A column the row does not have reads as an empty string, which spares the checks a range test
// for each access.
std::string col(const std::vector<std::string>& row, size_t i) { return i < row.size() ? row[i] : std::string(); }

Wrapper emptyWrapper() { return util::notifications::NewWrapper(); }

// A sub-check's failed query: when the request has ended (the run was
// killed for it) its error is returned; anything else, the query's own
// time-out included, is the query-failed error.
KRDBValidator::Found queryFailure(const Context& ctx, const Error& err, std::string_view what) {
  // ctx is the request's context. The time limit is set on a child context inside executeSQLQuery,
  // so a query that merely ran out of time leaves ctx without an error and falls through to the
  // notification below.
  if (auto ended = ctx.Err()) return {emptyWrapper(), *ended};
  logger::WithCtxOpID(ctx).Errorf("Failed to query {}: {}",
                                  logger::Truncated(what), logger::TruncatedError(err.Text()));
  Wrapper w = emptyWrapper();
  w.WithError(kQueryFailed.Notification());
  return {std::move(w), std::nullopt};
}

// The text of root/applyProfile/profileVersion, root of any name. Only the
// libxml2 functions the service defines itself are called (it opens the
// library on first use).
Status extractHostProfileVersion(const std::string& xml, std::string* version) {
  // A missing applyProfile or profileVersion element is no error: the result is Ok and the
  // caller's string stays as it was.
  return util::file::DecodeXML(xml, "host profile", [&](const _xmlNode* root) -> Status {
    // Returns the first child element with that name and skips text and comment nodes. A null
    // parent gives null, which is what lets the two lookups below be nested without a test in
    // between.
    auto child = [](const _xmlNode* n, const char* name) -> const _xmlNode* {
      for (const _xmlNode* c = n ? n->children : nullptr; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(c->name), name) == 0) return c;
      return nullptr;
    };
    if (const _xmlNode* v = child(child(root, "applyProfile"), "profileVersion")) {
      // libxml2 returns a newly allocated copy here, which the caller owns. It has to be released
      // with xmlFree once the text is copied into the string.
      xmlChar* t = xmlNodeGetContent(v);
      if (t) {
        *version = reinterpret_cast<const char*>(t);
        xmlFree(t);
      }
    }
    return Ok();
  });
}

}  // namespace

// Reads CSV one character at a time: cur holds the current field, rec the current record and rows
// the finished ones. Quoted fields may contain commas, line breaks and doubled quotes. The first
// malformed record fails the whole text, so a caller gets all rows or none. Empty input gives zero
// rows, which the checks take as nothing found.
Result<KRDBValidator::Rows> KRDBValidator::parseQueryResult(const Context& ctx, std::string_view text) {
  Rows rows;
  std::vector<std::string> rec;
  std::string cur;
  size_t fields = 0;
  // inQuotes is true between an opening and a closing quote. quoted says that the current field
  // had quotes, even after they closed. any says that the current record has begun, which an empty
  // cur alone cannot show.
  bool inQuotes = false, quoted = false, any = false;
  auto fail = [&](const std::string& why) -> Result<Rows> {
    logger::WithCtxOpID(ctx).Errorf("Failed to parse query string with error: {}", logger::Truncated(why));
    return Fail(why);
  };
  // Closes the last field and stores the record. It returns false when the number of fields
  // differs from the first record's: after "a,b" sets the width to 2, a line "c" fails.
  auto endRecord = [&]() -> bool {
    rec.push_back(std::move(cur));
    // A moved-from string has an unspecified value, so it is cleared before the next field is
    // collected in it.
    cur.clear();
    // A blank line is no record.
    if (rec.size() == 1 && rec[0].empty() && !quoted) {
      // The quotes decide here: PostgreSQL writes a NULL in CSV as nothing and an empty string as
      // two quotes. In a one-column result a NULL is therefore dropped as a blank line, while an
      // empty string is kept as a record.
      rec.clear();
      return true;
    }
    // The first stored record fixes the width that all later ones must have.
    if (rows.empty()) fields = rec.size();
    if (rec.size() != fields) return false;
    rows.push_back(std::move(rec));
    rec.clear();
    return true;
  };
  size_t line = 1;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inQuotes) {
      if (c == '"') {
        // Inside quotes, two quotes stand for one: the field "a""b" is read as a"b. The second one
        // is skipped so that it does not close the field.
        if (i + 1 < text.size() && text[i + 1] == '"') {
          cur += '"';
          ++i;
        } else {
          inQuotes = false;
        }
      } else {
        // Line breaks within a quoted field are counted too, so the line number in an error stays
        // that of the text and not of the record.
        if (c == '\n') ++line;
        cur += c;
      }
      continue;
    }
    if (c == '"') {
      // A quote may only open a field. Input such as ab"c is refused here.
      if (!cur.empty()) return fail(fmt::format("record on line {}: bare \" in non-quoted field", line));
      inQuotes = quoted = any = true;
    } else if (c == ',') {
      rec.push_back(std::move(cur));
      cur.clear();
      // The flag belongs to a single field, so it starts afresh after each comma. Left set, it
      // would make the next plain field fail as text after a closing quote.
      quoted = false;
      any = true;
    } else if (c == '\n' || c == '\r') {
      // A carriage return and line feed pair counts as one line end. Without the skip the line
      // feed would be taken for a further blank line and the line number would run ahead.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      if (!endRecord()) return fail(fmt::format("record on line {}: wrong number of fields", line));
      quoted = any = false;
      ++line;
    } else {
      // Once the closing quote is passed, only a comma or a line end may follow, so "ab"c is
      // refused.
      if (quoted) return fail(fmt::format("record on line {}: extraneous or missing \" in quoted-field", line));
      cur += c;
      any = true;
    }
  }
  if (inQuotes) return fail(fmt::format("record on line {}: extraneous or missing \" in quoted-field", line));
  // Stores a last record that has no line end. The flag matters for text ending in a comma: "a,"
  // leaves cur empty but still has a second, empty field to add. After a final line end both
  // conditions are false and nothing is added.
  if ((any || !cur.empty()) && !endRecord()) return fail(fmt::format("record on line {}: wrong number of fields", line));
  return rows;
}

Result<KRDBValidator::Rows> KRDBValidator::executeSQLQuery(const Context& ctx, const std::string& query) const {
  auto log = logger::WithCtxOpID(ctx);
  // The time limit covers the psql run only. The caller's ctx is left untouched, which
  // queryFailure needs to tell a slow query from an ended request.
  auto [qctx, cancel] = WithTimeout(ctx, std::chrono::duration_cast<Clock::duration>(queryTimeout));
  // As the database's superuser: never a password prompt, no start-up file
  // (-X: a ~/.psqlrc could change the output or run statements), a
  // transaction that cannot write, no input (stdin is the null device), a
  // bounded output, and only standard output parsed.
  util::exec::CmdOptions opts{.Setup =
                                  [max = maxQueryOutput](util::exec::Command& c) {
                                    // The capture copies the limit because a data member cannot be
                                    // captured by its own name, and the copy spares the closure a
                                    // pointer to this object.
                                    c.AddEnv("PGOPTIONS=-c default_transaction_read_only=on");
                                    c.separateStderr = true;
                                    c.stdinText.reset();
                                    c.maxOutput = max;
                                  },
                              .UseContext = true};
  // The query is placed inside COPY ( ... ), so it must be a single SELECT or WITH statement
  // without a closing semicolon. No HEADER option is given, so the first line of output is already
  // data and parseQueryResult skips nothing.
  auto r = util::exec::RunOptions(qctx, opts, psql,
                                  {"-X", "-w", "-U", "postgres", "-d", "KRDB", "-c",
                                   util::exec::LogTruncate{"COPY (" + query + ") TO STDOUT WITH CSV"}});
  cancel();
  if (!r.ok()) {
    // The trailing white space of psql's error output is cut so that the log line does not end in
    // a line break. The cast to unsigned char is needed because std::isspace is undefined for
    // negative values, which bytes above 127 can be. Only the run's own error goes back to the
    // caller; psql's words stay in the log.
    Error err = r.status.error();
    // psql's own words after the error, when it wrote any.
    std::string_view said = r.errOutput;
    while (!said.empty() && std::isspace(static_cast<unsigned char>(said.back()))) said.remove_suffix(1);
    if (said.empty()) {
      log.Errorf("Querying database failed with error: {}", logger::TruncatedError(err.Text()));
    } else {
      log.Errorf("Querying database failed with error: {}: {}", logger::TruncatedError(err.Text()),
                 logger::Truncated(said));
    }
    return Fail(err);
  }
  auto rows = parseQueryResult(ctx, r.output);
  if (!rows) {
    log.Errorf("Failed to parse the query result with error: {}", logger::TruncatedError(rows.error().Text()));
    return Fail(rows.error());
  }
  return rows;
}

// Reads the host and datastore limits from a YAML file. A key that is absent leaves the value
// Limits starts with, so a file with only HOST_LIMIT changes just that one. An unreadable file, an
// oversized one or a value that is no integer fails the whole read.
Result<KRDBValidator::Limits> KRDBValidator::readYULTConstants(const Context& ctx) const {
  const std::string path = util::file::Name(kr::kOperatorCurrentDir, kConstantsFile);
  Limits out;
  Status st = util::file::ReadWithCallback(path, [&](util::file::File& f) -> Status {
    std::string text;
    char buf[4096];
    for (;;) {
      auto n = f.Read(buf, sizeof buf);
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      text.append(buf, *n);
      // Tested after each chunk, so a file that is too large stops the loop at most one buffer,
      // 4096 bytes, past the limit instead of being loaded in full.
      if (text.size() > kMaxConstantsBytes) return Fail(fmt::format("{}: larger than {} bytes", path, kMaxConstantsBytes));
    }
    // A file with nothing but white space is refused here; YAML would accept it as a null
    // document.
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return Fail("EOF");
    try {
      YAML::Node n = YAML::Load(text);
      // Looking up a key in a scalar document would throw, so the kind is tested first and gets
      // its own message. The catch below turns yaml-cpp's exceptions, for bad syntax or a value
      // that does not convert, into a Status.
      if (!n.IsMap()) return Fail("yaml: the document is no mapping");
      if (n["HOST_LIMIT"]) out.HostLimit = n["HOST_LIMIT"].as<int64_t>();
      if (n["DATASTORE_LIMIT"]) out.DatastoreLimit = n["DATASTORE_LIMIT"].as<int64_t>();
    } catch (const std::exception& e) {
      return Fail(fmt::format("yaml: {}", e.what()));
    }
    return Ok();
  });
  if (!st) {
    logger::WithCtxOpID(ctx).Errorf("Failed while reading the hard limits from file {}: {}",
                                    logger::Truncated(path), logger::TruncatedError(st.error().Text()));
    return Fail(st.error());
  }
  return out;
}

// Compares each host's version with min and reports all hosts below it in one notification. The
// first version that does not parse gets its own notification and ends the loop, so later rows are
// not compared.
KRDBValidator::Found KRDBValidator::validateNODRVersions(const Context& ctx, const SemVer& min) const {
  auto log = logger::WithCtxOpID(ctx);
  auto rows = executeSQLQuery(ctx, std::string(kHostsQuery));
  if (!rows) return queryFailure(ctx, rows.error(), "the hosts");
  Wrapper w = emptyWrapper();
  std::vector<std::string> low;
  for (const auto& row : *rows) {
    auto v = paddedVersion(col(row, 1));
    if (!v) {
      log.Error("Failed to parse the versions of the NODR hosts fetched from the database");
      w.WithError(kVersionFormat.MsgArgs("Nodri host", col(row, 0)).Notification());
      break;
    }
    // Only strictly lower versions count: with a minimum of 7.0.2, a host on 7.0.1 is listed and
    // one on 7.0.2 is not.
    if (util::appliance::CompareVersions(*v, min) < 0) low.push_back(col(row, 0));
  }
  // Hosts found below the minimum before a row that stopped the check are
  // reported too.
  if (!low.empty()) {
    const std::string hosts = fmt::format("{}", fmt::join(low, ", ")), m = kr::FormatVersion(min);
    log.Errorf("NODR hosts {} are running on a version lower than the supported minimum of {}",
               logger::Truncated(hosts), logger::Truncated(m));
    w.WithError(kHostVersion.MsgArgs(hosts, m).ResArgs(hosts, m).Notification());
  }
  return {std::move(w), std::nullopt};
}

KRDBValidator::Found KRDBValidator::validateHostProfileVersions(const Context& ctx, const SemVer& min) const {
  auto log = logger::WithCtxOpID(ctx);
  auto rows = executeSQLQuery(ctx, std::string(kProfilesQuery));
  if (!rows) return queryFailure(ctx, rows.error(), "the host profiles");
  Wrapper w = emptyWrapper();
  std::vector<std::string> low;
  for (const auto& row : *rows) {
    const std::string name = col(row, 0);
    // Declared inside the loop because extractHostProfileVersion leaves the string alone when the
    // element is missing. Declared outside, it would pass on the version of the previous profile.
    std::string text;
    if (Status st = extractHostProfileVersion(col(row, 1), &text); !st) {
      log.Errorf("Couldn't parse host profile {} config xml. Error: {}",
                 logger::Truncated(name), logger::TruncatedError(st.error().Text()));
      w.WithError(kResultUnparsed.Notification());
    }
    auto v = paddedVersion(text);
    if (!v) {
      log.Errorf("Failed to parse the version {} of host profile {}", logger::Truncated(text), logger::Truncated(name));
      w.WithError(kVersionFormat.MsgArgs("host profile", text).Notification());
      break;
    }
    if (util::appliance::CompareVersions(*v, min) < 0) low.push_back(name);
  }
  if (!low.empty()) {
    const std::string names = fmt::format("{}", fmt::join(low, ", ")), m = kr::FormatVersion(min);
    log.Errorf("Host profiles {} are running on a version lower than the supported minimum of {}",
               logger::Truncated(names), logger::Truncated(m));
    w.WithError(kProfileVersion.MsgArgs(names, m).ResArgs(names, m).Notification());
  }
  return {std::move(w), std::nullopt};
}

KRDBValidator::Found KRDBValidator::validateDVSVersion(const Context& ctx, const SemVer& min) const {
  auto log = logger::WithCtxOpID(ctx);
  auto rows = executeSQLQuery(ctx, std::string(kDVSQuery));
  if (!rows) return queryFailure(ctx, rows.error(), "the distributed switches");
  Wrapper w = emptyWrapper();
  std::vector<std::string> low;
  std::optional<Error> err;
  for (const auto& row : *rows) {
    auto v = paddedVersion(col(row, 1));
    if (!v) {
      log.Errorf("Failed to parse the version of DVS {}: {}",
                 fmt::join(row, ","), logger::TruncatedError(v.error().Text()));
      w.WithError(kVersionFormat.MsgArgs("DVS", col(row, 0)).Notification());
      // Unlike the host and profile checks, this one also returns the parse error, so validateImpl
      // adds an entry for it next to the notification made here.
      err = v.error();
      break;
    }
    if (util::appliance::CompareVersions(*v, min) < 0) low.push_back(col(row, 0));
  }
  if (!low.empty()) {
    // The minimum shown is the constant and not min. The two agree because validateImpl parses min
    // from that same constant.
    const std::string names = fmt::format("{}", fmt::join(low, ", ")), m(kMinDVSVersion);
    log.Errorf("DVS {} are running on a version lower than the supported minimum of {}",
               logger::Truncated(names), logger::Truncated(m));
    w.WithError(kDVSVersion.MsgArgs(names, m).ResArgs(names, m).Notification());
  }
  return {std::move(w), err};
}

KRDBValidator::Found KRDBValidator::validatePortMirroringSessions(const Context& ctx) const {
  auto rows = executeSQLQuery(ctx, std::string(kVspanQuery));
  if (!rows) return queryFailure(ctx, rows.error(), "the port mirroring sessions");
  Wrapper w = emptyWrapper();
  std::vector<std::string> sessions;
  // The query returns the switch first, but the text puts the session first: a row "dvs1,mirrorA"
  // becomes "mirrorA on DVS dvs1".
  for (const auto& row : *rows) sessions.push_back(col(row, 1) + " on DVS " + col(row, 0));
  if (!sessions.empty()) {
    const std::string list = fmt::format("{}", fmt::join(sessions, ", "));
    logger::WithCtxOpID(ctx).Errorf("Port mirroring sessions {} disallow normal traffic for uplinks",
                                    logger::Truncated(list));
    w.WithError(kVspan.MsgArgs(list).ResArgs(list).Notification());
  }
  return {std::move(w), std::nullopt};
}

KRDBValidator::Found KRDBValidator::validateUplinkIpfix(const Context& ctx) const {
  auto rows = executeSQLQuery(ctx, std::string(kIpfixQuery));
  if (!rows) return queryFailure(ctx, rows.error(), "the uplink port groups");
  Wrapper w = emptyWrapper();
  std::vector<std::string> names;
  for (const auto& row : *rows) names.push_back(col(row, 0));
  if (!names.empty()) {
    const std::string list = fmt::format("{}", fmt::join(names, ", "));
    logger::WithCtxOpID(ctx).Errorf(
        "NetFlow is enabled or NetFlow override port policies is enabled on uplink portgroups: {}", list);
    w.WithError(kIpfix.MsgArgs(list).ResArgs(list).Notification());
  }
  return {std::move(w), std::nullopt};
}

// Completes one of the two limit queries and returns the names from its single column. Failures go
// back unreported as notifications, since each caller describes its own query to queryFailure.
Result<std::vector<std::string>> KRDBValidator::getClustersOverTheLimit(const Context& ctx, std::string_view head,
                                                                         int64_t limit) const {
  // For a limit of 96 the query ends in "COUNT(e1.id) > 96". The limit is an integer, so it can be
  // put into the SQL text without quoting.
  auto rows = executeSQLQuery(ctx, fmt::format("{} {}", head, limit));
  if (!rows) return Fail(rows.error());
  std::vector<std::string> out;
  for (const auto& row : *rows) out.push_back(col(row, 0));
  return out;
}

KRDBValidator::Found KRDBValidator::validateClusterHostLimit(const Context& ctx, int64_t limit) const {
  auto names = getClustersOverTheLimit(ctx, kHostLimitHead, limit);
  if (!names) return queryFailure(ctx, names.error(), fmt::format("the clusters over {} hosts", limit));
  Wrapper w = emptyWrapper();
  if (!names->empty()) {
    const std::string list = fmt::format("{}", fmt::join(*names, ", "));
    logger::WithCtxOpID(ctx).Errorf("Clusters [{}] have more hosts than the allowed limit of {}",
                                    logger::Truncated(list), limit);
    w.WithError(kOverHosts.MsgArgs(list, std::to_string(limit)).Notification());
  }
  return {std::move(w), std::nullopt};
}

KRDBValidator::Found KRDBValidator::validateClusterDatastoreLimit(const Context& ctx, int64_t limit) const {
  auto names = getClustersOverTheLimit(ctx, kDatastoreLimitHead, limit);
  if (!names) return queryFailure(ctx, names.error(), fmt::format("the clusters over {} datastores", limit));
  Wrapper w = emptyWrapper();
  if (!names->empty()) {
    const std::string list = fmt::format("{}", fmt::join(*names, ", "));
    logger::WithCtxOpID(ctx).Errorf("Clusters [{}] have more datastores than the allowed limit of {}",
                                    logger::Truncated(list), limit);
    w.WithError(kOverDatastores.MsgArgs(list, std::to_string(limit)).Notification());
  }
  return {std::move(w), std::nullopt};
}

KRDBValidator::Found KRDBValidator::validateMirrorVlanConflict(const Context& ctx) const {
  auto log = logger::WithCtxOpID(ctx);
  auto rows = executeSQLQuery(ctx, std::string(kVlanQuery));
  if (!rows) return queryFailure(ctx, rows.error(), "the port mirroring VLANs");
  Wrapper w = emptyWrapper();
  std::vector<std::string> conflicts;
  for (const auto& row : *rows) {
    // The formatting below indexes the row directly instead of through col, so it needs at least
    // four columns.
    if (row.size() < 4) {
      log.Warnf("Skipping conflict row with insufficient columns: {}", fmt::join(row, " "));
      continue;
    }
    conflicts.push_back(fmt::format("DVS: {}, Session: {}, DVPG: {}, VLAN: {}", row[0], row[1], row[2], row[3]));
  }
  if (!rows->empty()) {
    const std::string list = fmt::format("{}", fmt::join(conflicts, "; "));
    log.Errorf("Problematic mirror sessions: {}", logger::Truncated(list));
    w.WithError(kVlanConflict.MsgArgs(list).Notification());
  }
  return {std::move(w), std::nullopt};
}

// Each preparation step that fails returns at once, before any query runs, because the checks need
// all three results: the host minimum, the limits and the DVS minimum.
Wrapper KRDBValidator::validateImpl(const Context& ctx) const {
  auto log = logger::WithCtxOpID(ctx);
  Wrapper w = emptyWrapper();
  auto min = getMinHostVersion(ctx);
  if (!min) {
    log.Errorf("Error while getting the minimal supported host version: {}",
               logger::TruncatedError(min.error().Text()));
    w.AppendQuarnError(min.error(), util::notifications::kError);
    return w;
  }
  auto limits = readYULTConstants(ctx);
  if (!limits) {
    log.Errorf("Error while getting the max host and datastore limits: {}",
               logger::TruncatedError(limits.error().Text()));
    w.WithError(kHardLimits.MsgArgs(util::file::Name(kr::kOperatorCurrentDir, kConstantsFile)).Notification());
    return w;
  }
  auto dvsMin = paddedVersion(kMinDVSVersion);
  if (!dvsMin) {
    log.Errorf("Invalid minimal DVS version format: {}", logger::Truncated(kMinDVSVersion));
    w.WithError(kVersionFormat.MsgArgs("DVS", std::string(kMinDVSVersion)).Notification());
    return w;
  }
  // The order here is the order of the queries and of the entries in the result. The lambdas
  // capture by reference, which holds because they run before this function returns; they must not
  // be stored beyond it.
  const std::pair<std::string, std::function<Found()>> checks[] = {
      {"Validate if any hosts are on a version unsupported by the target Korvane",
       [&] { return validateNODRVersions(ctx, *min); }},
      {"Validate if any host profiles are on a version unsupported by the target Korvane",
       [&] { return validateHostProfileVersions(ctx, *min); }},
      {"Validate if any DVS's are on a version unsupported by the target Korvane",
       [&] { return validateDVSVersion(ctx, *dvsMin); }},
      {"Validate if any port mirroring sessions are disallowing normal traffic on an uplink port",
       [&] { return validatePortMirroringSessions(ctx); }},
      {"Validate if any uplink distributed portgroups have NetFlow enabled or NetFlow override port policies enabled",
       [&] { return validateUplinkIpfix(ctx); }},
      {fmt::format("Validate if any clusters have more than {} hosts", limits->HostLimit),
       [&] { return validateClusterHostLimit(ctx, limits->HostLimit); }},
      {fmt::format("Validate if any datastore clusters have more than {} datastores", limits->DatastoreLimit),
       [&] { return validateClusterDatastoreLimit(ctx, limits->DatastoreLimit); }},
      {"Validate if there are any port mirroring session that uses the DVPG's VLAN",
       [&] { return validateMirrorVlanConflict(ctx); }},
  };
  for (const auto& [line, check] : checks) {
    log.Info(line);
    auto [found, err] = check();
    // Added before the error is looked at, since a check may return both, as validateDVSVersion
    // does. After an error the loop goes on, so one failed check does not hide what the others
    // find.
    w.Append(found);
    if (err) {
      log.Errorf("A DB validation failed with error: {}", logger::TruncatedError(err->Text()));
      w.AppendQuarnError(err, util::notifications::kError);
    }
  }
  return w;
}

// The Outcome's own error is left unset: problems met by validateImpl are entries in the Wrapper.
// Logging comes before the return because the Wrapper is moved out there.
Outcome KRDBValidator::Validate(const Context& ctx, const Params&) {
  return Guarded(ctx, TypeName(), [&]() -> Outcome {
    Wrapper w = validateImpl(ctx);
    util::notifications::Log(ctx, Name(), &w);
    return {std::move(w), std::nullopt};
  });
}

}  // namespace zelc::component::upgradeprecheck::config
