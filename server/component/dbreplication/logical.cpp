#include <fmt/format.h>

#include <charconv>
#include <mutex>

#include "server/component/dbreplication/dbreplication.h"
#include "server/component/dbreplication/internal/internal.h"
#include "server/database/database.h"
#include "server/logger/logger.h"
#include "server/util/retry/retry.h"

namespace zelc::component::dbreplication {

namespace exec = util::exec;
using pkg::logger::Level;

namespace {

Status Refuse(std::string_view what, std::string_view value) {
  return Fail(Error(ErrUnsafeSQLValue, fmt::format("unsafe value for a database statement: {} \"{}\"", what, value)));
}

Status CheckName(std::string_view what, std::string_view name) {
  if (!ValidIdentifier(name)) return Refuse(what, name);
  return {};
}

constexpr std::string_view kSequenceTag = "zelc-sequence ";

bool ParseInteger(std::string_view v, long long* out) {
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), *out);
  return ec == std::errc() && p == v.data() + v.size();
}

bool ValidInteger(std::string_view v) {
  if (!v.empty() && v[0] == '-') v.remove_prefix(1);
  if (v.empty() || v.size() > 19) return false;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A statement failed: logged with its output, returned unchanged.
Status Failed(const Context& ctx, const internal::PsqlResult& r, const std::string& msg) {
  logger::LogOutputAndError(logger::WithCtxOpID(ctx), Level::Error, r.output, &r.status.error(), msg);
  return r.status;
}

// The libpq conninfo value in single quotes, backslashes and quotes escaped.
std::string ConnInfoValue(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string Literal(std::string_view text) {
  bool backslash = text.find('\\') != std::string_view::npos;
  std::string out = backslash ? " E'" : "'";
  for (char c : text) {
    if (c == '\'') out += "''";
    else if (c == '\\' && backslash) out += "\\\\";
    else out += c;
  }
  return out + "'";
}

std::mutex slotPauseMu;
SlotPauseFunc& SlotPause() {
  static SlotPauseFunc f = [] { return std::chrono::nanoseconds(kSlotTerminatePause); };
  return f;
}

}  // namespace

SlotPauseFunc SetSlotTerminatePause(SlotPauseFunc f) {
  std::lock_guard l(slotPauseMu);
  std::swap(SlotPause(), f);
  return f;
}

bool ValidIdentifier(std::string_view name) {
  if (name.empty() || name.size() > 63) return false;
  if (!(std::islower(static_cast<unsigned char>(name[0])) || name[0] == '_')) return false;
  for (char c : name) {
    if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '_')) {
      return false;
    }
  }
  return true;
}

bool ValidLSN(std::string_view lsn) {
  size_t slash = lsn.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash > 8 || lsn.size() - slash - 1 == 0 ||
      lsn.size() - slash - 1 > 8) {
    return false;
  }
  for (size_t i = 0; i < lsn.size(); ++i) {
    if (i != slash && !std::isxdigit(static_cast<unsigned char>(lsn[i]))) return false;
  }
  return true;
}

std::string QuoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

Result<std::vector<std::vector<std::string>>> ParseCSV(std::string_view text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false, wasQuoted = false, any = false;
  size_t i = 0;
  auto endRow = [&]() -> Status {
    row.push_back(std::move(field));
    field.clear();
    if (!rows.empty() && row.size() != rows[0].size()) {
      return Fail(Error(fmt::format("record on line {}: wrong number of fields", rows.size() + 1)));
    }
    rows.push_back(std::move(row));
    row.clear();
    any = false;
    return {};
  };
  while (i < text.size()) {
    char c = text[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field += '"';
          i += 2;
          continue;
        }
        quoted = false;
      } else {
        field += c;
      }
      ++i;
      continue;
    }
    if (c == '"' && field.empty() && !wasQuoted) {
      quoted = wasQuoted = any = true;
    } else if (c == ',') {
      row.push_back(std::move(field));
      field.clear();
      wasQuoted = false;
      any = true;
    } else if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      if (any || !field.empty()) {
        if (auto s = endRow(); !s) return Fail(s.error());
      }
      wasQuoted = false;
    } else if (wasQuoted) {
      return Fail(Error("extraneous \" in field"));
    } else {
      field += c;
      any = true;
    }
    ++i;
  }
  if (quoted) return Fail(Error("extraneous or missing \" in quoted-field"));
  if (any || !field.empty()) {
    if (auto s = endRow(); !s) return Fail(s.error());
  }
  return rows;
}

Status CreatePublication(const Context& ctx, const std::string& name) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Creating publication {}", name);
  if (auto s = CheckName("publication", name); !s) return s;
  auto r = internal::Psql(ctx, {fmt::format("CREATE PUBLICATION {} FOR ALL TABLES", name)});
  if (!r.status) return Failed(ctx, r, "Failed to create publication " + name);
  log.Infof("Successfully created publication {}", name);
  return {};
}

Status DeletePublication(const Context& ctx, const std::string& name) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Deleting publication {}", name);
  if (auto s = CheckName("publication", name); !s) return s;
  auto r = internal::Psql(ctx, {"DROP PUBLICATION IF EXISTS " + name});
  if (!r.status) return Failed(ctx, r, "Failed to delete publication " + name);
  log.Infof("Successfully deleted publication {}", name);
  return {};
}

Result<std::string> CreateReplicationSlot(const Context& ctx, const std::string& name) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Creating replication slot {}", name);
  if (auto s = CheckName("replication slot", name); !s) return Fail(s.error());
  auto r = internal::Psql(ctx, {fmt::format("SELECT pg_create_logical_replication_slot('{}', 'pgoutput')", name)});
  if (!r.status) return Fail(Failed(ctx, r, "Failed to create replication slot " + name).error());
  auto rows = database::GetSQLDb()->Query(ctx, "SELECT confirmed_flush_lsn as lsn FROM pg_replication_slots where slot_name=$1;",
                                          {name});
  std::optional<Error> err;
  if (!rows) err = rows.error();
  else if (rows->rows.empty() || rows->rows[0].empty() || !rows->rows[0][0]) err = Error("sql: no rows in result set");
  if (err) {
    log.Errorf("Failed to get confirmed flush LSN: {}", err->Text());
    return Fail(*err);
  }
  log.Infof("Successfully created replication slot {}", name);
  return *rows->rows[0][0];
}

Status DeleteReplicationSlot(const Context& ctx, const std::string& name) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Deleting replication slot {}", name);
  if (auto s = CheckName("replication slot", name); !s) return s;
  std::optional<Status> terminateFailed;
  SlotPauseFunc pause;
  {
    std::lock_guard l(slotPauseMu);
    pause = SlotPause();
  }
  auto terminate = [&]() -> util::retry::Attempt {
    auto r = internal::Psql(ctx, {fmt::format(
                                     "select pg_terminate_backend(active_pid) from pg_replication_slots where slot_name = '{}'", name)});
    if (!r.status) {
      terminateFailed = Failed(ctx, r, "Failed to terminate replication slot " + name);
      return util::retry::Done(r.status.error());
    }
    if (internal::Trim(r.output) == "t") return util::retry::Again();
    return util::retry::Done();
  };
  Status s = util::retry::UntilInterval(ctx, pause, kSlotTerminateAttempts, std::chrono::nanoseconds(0), terminate);
  if (!s) {
    if (!terminateFailed) log.Errorf("Failed to delete replication slot {}", name);
    return s;
  }
  auto r = internal::Psql(ctx, {fmt::format(
                                   "select pg_drop_replication_slot('{}') from pg_replication_slots where slot_name = '{}'", name, name)});
  if (!r.status) return Failed(ctx, r, "Failed to delete replication slot " + name);
  log.Infof("Successfully deleted replication slot {}", name);
  return {};
}

Status SetReplicationSlotAdvance(const Context& ctx, const std::string& slot, const std::string& lsn) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Setting replication slot({}) advance to {}", slot, lsn);
  if (auto s = CheckName("replication slot", slot); !s) return s;
  if (!ValidLSN(lsn)) return Refuse("LSN", lsn);
  auto r = internal::Psql(ctx, {fmt::format("SELECT pg_replication_slot_advance('{}','{}')", slot, lsn)});
  if (!r.status) return Failed(ctx, r, "Failed to set advance for replication slot  " + slot);
  log.Infof("Successfully set replication slot({}) advance to {}", slot, lsn);
  return {};
}

Status CreateSubscription(const Context& ctx, const std::string& name, const std::string& publication,
                          const std::string& host, int port, const std::string& user, const std::string& password,
                          const std::string& certPath) {
  auto log = logger::WithCtxOpID(ctx);
  datamodel::DbConnection c{host, port, user, util::crypto::Sensitive(password), certPath};
  log.Infof("Creating subsription {} for {}", name, c.String());
  if (auto s = CheckName("subscription", name); !s) return s;
  if (auto s = CheckName("publication", publication); !s) return s;
  // Every value is a quoted conninfo value, so none can add a keyword.
  std::string conn = fmt::format("host={} port={} user={} sslmode=verify-ca sslrootcert={} dbname=KRDB password={}",
                                 ConnInfoValue(host), port, ConnInfoValue(user), ConnInfoValue(certPath),
                                 ConnInfoValue(password));
  std::string stmt = fmt::format("CREATE SUBSCRIPTION {} CONNECTION {} PUBLICATION {} WITH (copy_data=false, create_slot=false)",
                                 name, Literal(conn), publication);
  log.Infof("Run statement [CREATE SUBSCRIPTION {} CONNECTION *** PUBLICATION {} WITH (copy_data=false, create_slot=false)]",
            name, publication);
  auto r = internal::PsqlSecret(ctx, stmt);
  if (!r.status) return Failed(ctx, r, "Failed to create subsription " + name);
  log.Infof("Successfully created subsription {}", name);
  return {};
}

Status DeleteSubscription(const Context& ctx, const std::string& name) {
  auto log = logger::WithCtxOpID(ctx);
  if (auto s = CheckName("subscription", name); !s) return s;
  auto rows = database::GetSQLDb()->Query(ctx, "select count(*) from pg_subscription where subname=$1;", {name});
  if (!rows || rows->rows.empty() || rows->rows[0].empty() || !rows->rows[0][0]) {
    Error e = rows ? Error("sql: no rows in result set") : rows.error();
    log.Errorf("Failed to check if {} subscription exist: {}", name, e.Text());
    log.Errorf("Failed to check if subsription {} exist: {}", name, e.Text());
    return Fail(e);
  }
  if (*rows->rows[0][0] == "0") {
    log.Infof("No subsription {} exists", name);
    return {};
  }
  const std::pair<std::string, std::string> steps[] = {
      {fmt::format("ALTER SUBSCRIPTION {} DISABLE", name), "Failed to disable subscription "},
      {fmt::format("ALTER SUBSCRIPTION {} SET (slot_name = NONE)", name), "Failed to remove slot from subscription "},
      {"DROP SUBSCRIPTION IF EXISTS " + name, "Failed to delete subscription "},
  };
  for (const auto& [sql, msg] : steps) {
    auto r = internal::Psql(ctx, {sql});
    if (!r.status) return Failed(ctx, r, msg + name);
  }
  log.Infof("Successfully deleted subsription {}", name);
  return {};
}

Result<std::string> GetLastReplayedLSN(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  auto rows = database::GetSQLDb()->Query(ctx, "SELECT pg_last_wal_replay_lsn();");
  std::optional<Error> err;
  if (!rows) err = rows.error();
  else if (rows->rows.empty() || rows->rows[0].empty() || !rows->rows[0][0]) err = Error("sql: Scan error: converting NULL to string is unsupported");
  if (err) {
    log.Errorf("Failed to get the last replayed LSN: {}", err->Text());
    return Fail(*err);
  }
  log.Infof("Last replayed LSN: {}", *rows->rows[0][0]);
  return *rows->rows[0][0];
}

Result<std::vector<SequenceRow>> GetSequences(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Retrieving sequences");
  auto r = internal::Psql(
      ctx, {"COPY (select schemaname, sequencename, nextval('\"' || schemaname || '\".\"' || sequencename || '\"') from "
            "pg_sequences where schemaname not in ('information_schema', 'pg_catalog')) TO STDOUT WITH CSV"});
  if (!r.status) return Fail(Failed(ctx, r, "Failed to retrieve sequences").error());
  auto rows = ParseCSV(r.output);
  if (!rows) {
    log.Errorf("Failed to parse get sequences output: {}", rows.error().Text());
    return Fail(rows.error());
  }
  log.Info("Successfully retrieved sequences");
  return *rows;
}

Status SetSequences(const Context& ctx, const std::vector<SequenceRow>& rows) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Setting sequences");
  std::vector<exec::Arg> stmts;
  std::vector<std::string> names;
  std::vector<long long> values;
  for (const auto& row : rows) {
    if (row.size() < 3) return Refuse("sequence row with fields", std::to_string(row.size()));
    long long value = 0;
    if (!ValidInteger(row[2]) || !ParseInteger(row[2], &value)) return Refuse("sequence value", row[2]);
    // The name goes into a text literal that nextval/setval parse as an
    // identifier: quoted as identifier, then as literal.
    std::string qualified = QuoteIdentifier(row[0]) + "." + QuoteIdentifier(row[1]);
    std::string lit;
    for (char c : qualified) lit += c == '\'' ? std::string("''") : std::string(1, c);
    if (qualified.find('\\') != std::string::npos) return Refuse("sequence name", qualified);
    // psql's status tells only whether the run stopped; the tagged result
    // line of each statement tells which ones took effect.
    stmts.emplace_back(fmt::format("select '{}{}:' || setval('{}',{})", kSequenceTag, stmts.size(), lit, value));
    names.push_back(std::move(qualified));
    values.push_back(value);
  }
  if (stmts.empty()) {
    log.Info("Successfully set sequences");
    return {};
  }
  auto r = internal::PsqlStopOnError(ctx, stmts);
  std::vector<bool> done(stmts.size(), false);
  std::string_view out = r.output;
  while (!out.empty()) {
    size_t nl = out.find('\n');
    std::string_view line = internal::Trim(out.substr(0, nl));
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    if (!line.starts_with(kSequenceTag)) continue;
    line.remove_prefix(kSequenceTag.size());
    size_t colon = line.find(':');
    long long index = 0, set = 0;
    if (colon == std::string_view::npos || !ParseInteger(line.substr(0, colon), &index) ||
        !ParseInteger(line.substr(colon + 1), &set) || index < 0 || static_cast<size_t>(index) >= done.size()) {
      continue;
    }
    done[index] = set == values[index];
  }
  for (size_t i = 0; i < done.size(); ++i) {
    if (done[i]) continue;
    std::string msg = fmt::format("Failed to set sequence {} to {}", names[i], values[i]);
    Error cause = r.status ? Error("no result for the statement") : r.status.error();
    Error e = Error::WithCause(fmt::format("{}: {}", msg, cause.Text()), cause);
    logger::LogOutputAndError(log, Level::Error, r.output, &e, "Failed to set sequences");
    return Fail(e);
  }
  if (!r.status) return Failed(ctx, r, "Failed to set sequences");
  log.Info("Successfully set sequences");
  return {};
}

}  // namespace zelc::component::dbreplication
