#include <fmt/format.h>
#include <pwd.h>

#include <charconv>
#include <cstdlib>

#include "server/component/dbreplication/dbreplication.h"
#include "server/component/dbreplication/internal/internal.h"
#include "server/database/database.h"
#include "server/logger/logger.h"
#include "server/util/file/file.h"

namespace zelc::component::dbreplication {

using pkg::logger::Level;

namespace {

// A password-file line cut at colons; a backslash takes the next character
// literally.
std::vector<std::string> PgPassFields(std::string_view line) {
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\\' && i + 1 < line.size()) {
      fields.back() += line[++i];
    } else if (c == ':') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

}  // namespace

Status Checkpoint(const Context& ctx, const DatabaseName& name) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Executing a db checkpoint in {}", name);
  if (name != datamodel::kKRDB) return Fail(Error(fmt::format("unknown database name: {}", name)));
  auto r = internal::PsqlNoDB(ctx, "CHECKPOINT");
  if (!r.status) {
    logger::LogOutputAndError(log, Level::Error, r.output, &r.status.error(), fmt::format("{} checkpoint failed", name));
    return r.status;
  }
  log.Infof("Successfully executed db checkpoint for {}", name);
  return {};
}

Result<Bytes> GetDatabaseSize(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  auto rows = database::GetSQLDb()->Query(ctx, "SELECT SUM(pg_database_size(datname))::bigint As size FROM pg_database;");
  auto fail = [&](Error e) -> Result<Bytes> {
    log.Errorf("Failed to retrieve database size: {}", e.Text());
    return Fail(e);
  };
  if (!rows) return fail(rows.error());
  if (rows->rows.empty() || rows->rows[0].empty() || !rows->rows[0][0]) return fail(Error("sql: no rows in result set"));
  const std::string& t = *rows->rows[0][0];
  Bytes v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return fail(Error("invalid database size " + t));
  log.Infof("Database size: {}", v);
  return v;
}

Result<bool> IsLogical(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Checking if it is logical replication");
  auto r = internal::Psql(ctx, {"SHOW wal_level"});
  if (!r.status) {
    logger::LogOutputAndError(log, Level::Error, r.output, &r.status.error(), "Failed to get the WAL level");
    return Fail(r.status.error());
  }
  std::string level(internal::Trim(r.output));
  for (auto& c : level) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  bool logical = level == "logical";
  if (logical) {
    log.Infof("Logical replication is enabled, WAL level: {}", level);
  } else {
    log.Infof("Logical replication is disabled, WAL level: {}", level);
  }
  return logical;
}

Result<datamodel::PgPassEntry> GetPgPassEntry(const Context& ctx, const std::string& host, const std::string& db) {
  auto log = logger::WithCtxOpID(ctx);
  log.Infof("Getting pgpass entry for {}{}", host, db);
  auto text = util::file::ReadBytes(util::file::Name(kPgPass));
  if (!text) {
    log.Errorf("Unable to read '{}': {}", kPgPass, text.error().Text());
    return Fail(text.error());
  }
  std::string_view rest = *text;
  while (true) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    auto f = PgPassFields(line);
    if (f.size() == 5 && f[0] == host && f[2] == db) {
      int port = 0;
      auto [p, ec] = std::from_chars(f[1].data(), f[1].data() + f[1].size(), port);
      if (ec != std::errc() || p != f[1].data() + f[1].size()) {
        return Fail(Error(fmt::format("strconv.Atoi: parsing \"{}\": invalid syntax", f[1])));
      }
      return datamodel::PgPassEntry{f[0], port, f[2], f[3], util::crypto::Sensitive(f[4])};
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  log.Errorf("Failed to find {}:{}", host, db);
  return Fail(Error(fmt::format("failed to find {}:{}", host, db)));
}

std::string sanitizeConnInfoPassword(std::string_view password) {
  std::string out;
  for (char c : password) {
    if (c == '\r' || c == '\n' || c == '\0') continue;
    if (c == '\\') {
      out += "\\\\\\\\";
    } else if (c == '\'') {
      out += "\\\\''";
    } else {
      out += c;
    }
  }
  return out;
}

Result<std::string> getConnectionStr(const Context& ctx, bool withPassword, const std::string& host, int port,
                                     const std::string& user, const std::string& password,
                                     const std::string& certPath) {
  auto log = logger::WithCtxOpID(ctx);
  log.Info("Generating pg connection string");
  if (host.empty() || port == 0 || user.empty()) {
    log.Error("Failed to create PG Connection string.");
    log.Errorf("Active Node IP: {}", host);
    log.Errorf("Active Node Port: {}", port);
    log.Errorf("Replication User: {}", user);
    return Fail(Error(ErrConnectionString));
  }
  // The string sits in a single-quoted value of the configuration file: a
  // value that could close that quote or break the line is refused.
  for (const std::string* v : {&host, &user, &certPath}) {
    if (v->find_first_of("'\\\r\n \t") != std::string::npos) {
      return Fail(Error(ErrUnsafeSQLValue, "unsafe value in a connection string: \"" + *v + "\""));
    }
  }
  std::string s = fmt::format("host={} port={} user={} sslmode=verify-ca sslrootcert={}", host, port, user, certPath);
  if (withPassword) s += " password=''" + sanitizeConnInfoPassword(password) + "''";
  return s;
}

Result<OSUser> getPostgresUser(const Context& ctx) {
  auto log = logger::WithCtxOpID(ctx);
  const char* env = std::getenv("TARVIK_POSTGRES_OS_ADMIN");
  std::string name = env ? env : "";
  log.Infof("Searching for the {} user", name);
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0 || found == nullptr) {
    Error e = rc != 0 ? Error::FromErrno("user: lookup username", name, rc) : Error("user: unknown user " + name);
    log.Errorf("Lookup for {} failed, err: {}", name, e.Text());
    return Fail(e);
  }
  return OSUser{static_cast<uint32_t>(found->pw_uid), static_cast<uint32_t>(found->pw_gid)};
}

}  // namespace zelc::component::dbreplication
