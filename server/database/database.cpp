#include "server/database/database.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string_view>

#include "server/pkg/logger/logger.h"

namespace zelc::database {

struct Pool::Conn {
  PGconn* pg = nullptr;
  ~Conn() {
    if (pg) PQfinish(pg);
  }
};

namespace {

std::mutex slotMu;
std::shared_ptr<Pool> slot;

std::string PgError(PGconn* c) {
  std::string s = c ? PQerrorMessage(c) : "out of memory";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Waits until the connection's socket is ready, honouring the context.
Status WaitSocket(const Context& ctx, PGconn* c, short events) {
  for (;;) {
    if (auto e = ctx.Err()) return Fail(*e);
    pollfd p{PQsocket(c), events, 0};
    int rc = ::poll(&p, 1, 50);
    if (rc > 0) return Ok();
    if (rc < 0 && errno != EINTR) return Fail(Error::FromErrno("poll", "", errno));
  }
}

}  // namespace

namespace {

// Whether libpq's parser accepts conninfo for certain: keyword=value pairs
// of the keywords the service configuration writes, each value plain or
// quoted as it quotes them (serviceconfig's PgValue). Such a string needs no
// libpq at start-up; any other is left to libpq's verdict and message.
bool PlainConnectionString(std::string_view s) {
  static constexpr std::string_view kKeys[] = {"user", "dbname", "host", "password", "port", "sslmode"};
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  if (s.find('\0') != std::string_view::npos) return false;
  size_t i = 0;
  bool any = false;
  for (;;) {
    while (i < s.size() && space(s[i])) ++i;
    if (i == s.size()) return any;
    size_t eq = s.find('=', i);
    if (eq == std::string_view::npos) return false;
    if (std::find(std::begin(kKeys), std::end(kKeys), s.substr(i, eq - i)) == std::end(kKeys)) return false;
    i = eq + 1;
    if (i < s.size() && s[i] == '\'') {
      for (++i;; ++i) {
        if (i >= s.size()) return false;
        if (s[i] == '\\') {
          if (++i >= s.size()) return false;
        } else if (s[i] == '\'') {
          ++i;
          break;
        }
      }
    } else {
      const size_t start = i;
      for (; i < s.size() && !space(s[i]); ++i) {
        if (s[i] == '\'' || s[i] == '\\') return false;
      }
      if (i == start) return false;
    }
    if (i < s.size() && !space(s[i])) return false;
    any = true;
  }
}

}  // namespace

Result<std::shared_ptr<Pool>> Pool::Open(const std::string& conninfo) {
  if (PlainConnectionString(conninfo)) return std::shared_ptr<Pool>(new Pool(conninfo));
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
  if (!opts) {
    std::string msg = err ? err : "invalid connection string";
    if (err) PQfreemem(err);
    while (!msg.empty() && msg.back() == '\n') msg.pop_back();
    return Fail(msg);
  }
  PQconninfoFree(opts);
  return std::shared_ptr<Pool>(new Pool(conninfo));
}

Pool::Pool(std::string conninfo) : conninfo_(std::move(conninfo)) {}

Pool::~Pool() { IgnoreError(Close()); }

void Pool::SetMaxOpenConns(int n) {
  std::lock_guard l(mu_);
  maxOpen_ = n;
  if (maxOpen_ > 0 && maxIdle_ > maxOpen_) maxIdle_ = maxOpen_;
}

void Pool::SetMaxIdleConns(int n) {
  std::lock_guard l(mu_);
  maxIdle_ = (maxOpen_ > 0 && n > maxOpen_) ? maxOpen_ : n;
  while (static_cast<int>(idle_.size()) > maxIdle_) {
    idle_.pop_back();
    --open_;
  }
}

int Pool::OpenConnections() const {
  std::lock_guard l(mu_);
  return open_;
}

Result<std::unique_ptr<Pool::Conn>> Pool::Acquire(const Context& ctx) {
  std::unique_lock l(mu_);
  ctx.Wait(cv_, l, [&] { return closed_ || !idle_.empty() || maxOpen_ <= 0 || open_ < maxOpen_; });
  if (closed_) return Fail("sql: database is closed");
  if (!idle_.empty()) {
    auto c = std::move(idle_.back());
    idle_.pop_back();
    return c;
  }
  if (maxOpen_ > 0 && open_ >= maxOpen_) return Fail(*ctx.Err());
  ++open_;
  l.unlock();

  auto c = std::make_unique<Conn>();
  c->pg = PQconnectStart(conninfo_.c_str());
  Status s = Ok();
  if (!c->pg || PQstatus(c->pg) == CONNECTION_BAD) {
    s = Fail(PgError(c->pg));
  } else {
    for (;;) {
      PostgresPollingStatusType st = PQconnectPoll(c->pg);
      if (st == PGRES_POLLING_OK) break;
      if (st == PGRES_POLLING_FAILED) {
        s = Fail(PgError(c->pg));
        break;
      }
      s = WaitSocket(ctx, c->pg, st == PGRES_POLLING_READING ? POLLIN : POLLOUT);
      if (!s) break;
    }
  }
  if (!s) {
    Release(nullptr, false);
    return Fail(s.error());
  }
  return c;
}

void Pool::Release(std::unique_ptr<Conn> c, bool healthy) {
  std::lock_guard l(mu_);
  if (c && healthy && !closed_ && static_cast<int>(idle_.size()) < maxIdle_ && PQstatus(c->pg) == CONNECTION_OK) {
    idle_.push_back(std::move(c));
  } else {
    --open_;
  }
  cv_.notify_all();
}

Result<Rows> Pool::Query(const Context& ctx, const std::string& sql, const std::vector<Param>& params) {
  auto conn = Acquire(ctx);
  if (!conn) return Fail(conn.error());
  PGconn* pg = (*conn)->pg;
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  if (!PQsendQueryParams(pg, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                         nullptr, 0)) {
    std::string e = PgError(pg);
    Release(std::move(*conn), false);
    return Fail(e);
  }
  // Wait for the answer; a cancelled context cancels the statement.
  bool cancelled = false;
  while (PQisBusy(pg)) {
    if (!cancelled && ctx.Done()) {
      if (PGcancel* cn = PQgetCancel(pg)) {
        char buf[256];
        PQcancel(cn, buf, sizeof buf);
        PQfreeCancel(cn);
      }
      cancelled = true;
    }
    pollfd p{PQsocket(pg), POLLIN, 0};
    ::poll(&p, 1, 50);
    if (!PQconsumeInput(pg)) break;
  }
  Rows out;
  std::optional<std::string> error;
  std::string sqlState;
  while (PGresult* r = PQgetResult(pg)) {
    ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK) {
      if (!error) {
        out = Rows{};
        int nf = PQnfields(r), nt = PQntuples(r);
        for (int f = 0; f < nf; ++f) out.columns.emplace_back(PQfname(r, f));
        out.rows.reserve(nt);
        for (int t = 0; t < nt; ++t) {
          std::vector<std::optional<std::string>> row;
          row.reserve(nf);
          for (int f = 0; f < nf; ++f) {
            if (PQgetisnull(r, t, f)) {
              row.emplace_back(std::nullopt);
            } else {
              row.emplace_back(std::string(PQgetvalue(r, t, f), PQgetlength(r, t, f)));
            }
          }
          out.rows.push_back(std::move(row));
        }
        const char* n = PQcmdTuples(r);
        out.affected = (n && *n) ? std::atoll(n) : 0;
      }
    } else if (!error) {
      std::string e = PQresultErrorMessage(r);
      while (!e.empty() && e.back() == '\n') e.pop_back();
      error = e.empty() ? PgError(pg) : e;
      if (const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE)) sqlState = code;
    }
    PQclear(r);
  }
  if (!error && PQstatus(pg) != CONNECTION_OK) error = PgError(pg);
  bool healthy = PQstatus(pg) == CONNECTION_OK;
  Release(std::move(*conn), healthy);
  if (cancelled && ctx.Err()) return Fail(*ctx.Err());
  if (error) {
    Error e("pq: " + *error);
    return Fail(sqlState.empty() ? e : e.WithPayload(SQLState{sqlState}));
  }
  return out;
}

Status Pool::Close() {
  std::lock_guard l(mu_);
  closed_ = true;
  open_ -= static_cast<int>(idle_.size());
  idle_.clear();
  cv_.notify_all();
  return Ok();
}

Status InitDb(const Context& ctx, const serviceconfig::ServiceConfig& cfg) {
  auto log = pkg::logger::GetFromContext(ctx);
  if (::unsetenv("PGSERVICEFILE") != 0) {
    log.Error("Unable to unset environment variable for db init");
    return Fail(Error::FromErrno("unsetenv", "PGSERVICEFILE", errno));
  }
  auto pool = Pool::Open(cfg.Db.ConnectionString);
  if (!pool) {
    log.Errorf("Failed to connect to the database: {}", pool.error().Text());
    return Fail(pool.error());
  }
  (*pool)->SetMaxOpenConns(cfg.Db.MaxDBConnections);
  (*pool)->SetMaxIdleConns(cfg.Db.MaxDBConnections);
  log.Info("Connected to KRDB!");
  std::lock_guard l(slotMu);
  slot = std::move(*pool);
  return Ok();
}

Status CloseDb(const Context& ctx) {
  std::shared_ptr<Pool> p;
  {
    std::lock_guard l(slotMu);
    p = slot;
  }
  if (!p) return Ok();
  if (auto s = p->Close(); !s) {
    pkg::logger::GetFromContext(ctx).Errorf("Failed to close the db handle: {}", s.error().Text());
    return s;
  }
  return Ok();
}

std::shared_ptr<Pool> GetSQLDb() {
  std::lock_guard l(slotMu);
  if (!slot) {
    std::fputs("GetSQLDb called before initializing db connection!\n", stderr);
    std::abort();
  }
  return slot;
}

bool IsUniqueViolation(const Error& e) {
  const auto* s = e.Payload<SQLState>();
  return s != nullptr && s->code == kUniqueViolation;
}

bool HasSQLDb() {
  std::lock_guard l(slotMu);
  return slot != nullptr;
}

Result<std::vector<std::string>> ParseTextArray(const std::string& s) {
  auto bad = [&] { return Fail("pq: unable to parse array; malformed array literal: \"" + s + "\""); };
  if (s.size() < 2 || s.front() != '{' || s.back() != '}') return bad();
  std::vector<std::string> out;
  size_t i = 1;
  const size_t end = s.size() - 1;
  if (i == end) return out;
  for (;;) {
    std::string item;
    bool quoted = false;
    if (s[i] == '"') {
      quoted = true;
      ++i;
      while (i < end && s[i] != '"') {
        if (s[i] == '\\') ++i;
        if (i >= end) return bad();
        item += s[i++];
      }
      if (i >= end) return bad();
      ++i;  // closing quote
    } else {
      while (i < end && s[i] != ',') {
        if (s[i] == '{' || s[i] == '}' || s[i] == '"') return bad();
        item += s[i++];
      }
      if (item.empty()) return bad();
    }
    if (quoted || item != "NULL") out.push_back(std::move(item));
    if (i == end) return out;
    if (s[i] != ',') return bad();
    ++i;
    if (i == end) return bad();
  }
}

std::string FormatTextArray(const std::vector<std::string>& items) {
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

}  // namespace zelc::database
