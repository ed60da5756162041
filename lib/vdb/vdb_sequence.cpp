#include "lib/vdb/vdb_sequence.h"

#include <cstdio>

#include "lib/vdb/vdb_connection.h"
#include "lib/vdb/vdb_log.h"
#include "lib/vdb/vdb_statement.h"

namespace ZyvoVdb {

namespace {

std::string Fmt256(const char* fmt, const std::string& a, const std::string& b = {}) {
  char buf[256];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::snprintf(buf, sizeof buf, fmt, a.c_str(), b.c_str());
#pragma GCC diagnostic pop
  return buf;
}

std::string FmtLong(const char* fmt, const std::string& a, int64_t v) {
  char buf[256];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::snprintf(buf, sizeof buf, fmt, a.c_str(), static_cast<long>(v));
#pragma GCC diagnostic pop
  return buf;
}

}  // namespace

void Vdb::AddSequence(int id, const std::optional<std::string>& schema, const std::string& name, int compose,
                      int64_t threshold) {
  {
    std::lock_guard lk(*this);
    for (const auto& s : sequences_)
      if (s->GetId() == id) return;
  }
  Fennix::Ref<Sequence> s;
  switch (dbType_) {
    case PostgreSQL: s = Fennix::Ref<Sequence>(new PgSequence(id, schema, name, this, compose, threshold)); break;
    case SqlServer: s = Fennix::Ref<Sequence>(new EmulatedSequence(id, schema, name, this, compose, threshold)); break;
    case Oracle: s = Fennix::Ref<Sequence>(new OracleSequence(id, schema, name, this, compose, threshold)); break;
    case None: s = Fennix::Ref<Sequence>(new DummySequence(id, schema, name, this, compose, threshold)); break;
    default: throw VdbError(-3, "No sequence implementation for database kind " + std::string(DBTypeToString(dbType_)));
  }
  std::lock_guard lk(*this);
  for (const auto& e : sequences_)
    if (e->GetId() == id) return;
  sequences_.push_back(s);
}

Fennix::Ref<Vdb::Sequence> Vdb::GetSequence(int id) {
  std::lock_guard lk(*this);
  for (const auto& s : sequences_)
    if (s->GetId() == id) return s;
  return nullptr;
}

int64_t Vdb::Sequence::Compose(int64_t v) const {
  if (compose_ != 0 && db_->GetMmrNodeId() != 0 && v >= composeThreshold_)
    return v | (db_->GetMmrNodeId() << (db_->GetMmrIdOffset() % 64));
  return v;
}

int64_t Vdb::Sequence::NextValue() {
  int64_t start = Fennix::GetMonotonicTime() / 1'000'000;
  int attempts = 0;
  for (;;) {
    if (next_ < end_) return Compose(next_++);
    try {
      Refill();
      return Compose(next_++);
    } catch (const VdbODBCError& e) {
      if (!Vdb::IsRecoverableErrorCode(e.GetSQLState(), e.GetNativeError(), db_->GetDBType(), false)) {
        VdbLog(3, "Database error while getting next Sequence: %1", e.GetMessage());
        throw;
      }
      if (attempts % 16 == 0) VdbLog(3, "Failed to get next Sequence: %1. Retry attempt: %2 ...", e.GetMessage(), attempts + 1);
      ++attempts;
    }
    // The retry interval is a setting in milliseconds.
    Unlock();
    Fennix::UncheckedSleep(static_cast<int64_t>(db_->GetRetryInterval()) * 1000);
    Lock();
    if (db_->GetMaxDowntime() >= 0 && Fennix::GetMonotonicTime() / 1'000'000 - start >= db_->GetMaxDowntime()) {
      VdbLog(3, "Aborting after %1 retries", attempts);
      throw VdbError(kFormat, -28, (schema_ ? *schema_ + "." + name_ : name_).c_str());
    }
  }
}

// --- PostgreSQL -------------------------------------------------------------

PgSequence::PgSequence(int id, std::optional<std::string> schema, std::string name, Vdb* db, int compose,
                       int64_t threshold)
    : Sequence(id, std::move(schema), std::move(name), db, compose, threshold) {
  VdbLog(6, "PgSequence: using version of PostgreSQL %1", db_->GetServerVersionNumber());
  VdbReadConnection c(db_);
  std::string q;
  if (db_->GetServerVersionNumber() < 100000) {
    q = Fmt256("select increment_by from %s", QualifiedName());
  } else if (schema_) {
    q = Fmt256("select increment_by from pg_sequences where sequencename = lower('%s') and schemaname = lower('%s')",
               name_, *schema_);
  } else {
    // Without a schema the sequence is the one the search path finds.
    q = Fmt256("select increment_by from pg_sequences where sequencename = lower('%s') and schemaname = current_schema()",
               name_);
  }
  VdbStatement st(c, q);
  st.Execute();
  if (!st.Fetch()) throw VdbError(-7, name_);
  increment_ = static_cast<int>(st.GetResult(0).GetLong());
  refill_ = Fmt256("SELECT nextval('%s')", QualifiedName());
}

void PgSequence::Refill() {
  VdbNestedWriteConnection c(db_);
  VdbStatement st(c, refill_);
  st.Execute();
  if (!st.Fetch()) throw VdbError(-17, refill_);
  int64_t v = st.GetResult(0).GetLong();
  c.Commit();
  next_ = v;
  end_ = v + increment_;
}

void PgSequence::Advance(int64_t count) {
  std::lock_guard lk(*this);
  int64_t c = NextValue();
  {
    VdbNestedWriteConnection w(db_);
    char buf[256];
    std::snprintf(buf, sizeof buf, "SELECT setval('%s', %ld, FALSE);", QualifiedName().c_str(),
                  static_cast<long>(count + c));
    VdbStatement st(w, buf);
    st.Execute();
    w.Commit();
  }
  Refill();
}

// --- Oracle -----------------------------------------------------------------

OracleSequence::OracleSequence(int id, std::optional<std::string> schema, std::string name, Vdb* db, int compose,
                               int64_t threshold)
    : Sequence(id, std::move(schema), std::move(name), db, compose, threshold) {
  VdbReadConnection c(db_);
  VdbStatement st(c, "select increment_by from user_sequences where sequence_name = ?");
  st.GetParam(0).SetString(name_);
  st.Execute();
  if (!st.Fetch()) throw VdbError(-7, name_);
  increment_ = static_cast<int>(st.GetResult(0).GetLong());
  refill_ = Fmt256("select %s.nextval from dual", name_);
}

void OracleSequence::Refill() {
  VdbReadConnection c(db_);
  VdbStatement st(c, refill_);
  st.Execute();
  if (!st.Fetch()) throw VdbError(-17, refill_);
  int64_t v = st.GetResult(0).GetLong();
  next_ = v;
  end_ = v + increment_;
}

void OracleSequence::Advance(int64_t count) {
  std::lock_guard lk(*this);
  int64_t c = NextValue();
  {
    VdbNestedWriteConnection w(db_);
    {
      VdbStatement a(w, FmtLong("alter sequence %s increment by %ld", name_, count));
      a.Execute();
    }
    {
      VdbStatement r(w, refill_);
      r.Execute();
    }
    {
      VdbStatement b(w, FmtLong("alter sequence %s increment by %ld", name_, increment_));
      b.Execute();
    }
    w.Commit();
  }
  (void)c;
  Refill();
}

// --- SQL Server ---------------------------------------------------------------

EmulatedSequence::EmulatedSequence(int id, std::optional<std::string> schema, std::string name, Vdb* db, int compose,
                                   int64_t threshold)
    : Sequence(id, std::move(schema), std::move(name), db, compose, threshold) {
  VdbReadConnection c(db_);
  VdbStatement st(c, "SELECT INCREMENT_BY, ID FROM YULT_SEQUENCE WHERE NAME = ?");
  st.GetParam(0).SetString(name_);
  st.Execute();
  if (!st.Fetch()) throw VdbError(-7, name_);
  increment_ = static_cast<int>(st.GetResult(0).GetLong());
  next_ = end_ = st.GetResult(1).GetLong();
}

void EmulatedSequence::Refill() {
  VdbNestedWriteConnection c(db_);
  const char* sql = "update YULT_SEQUENCE WITH (ROWLOCK) SET ID = ? WHERE NAME = ?";
  VdbStatement st(c, sql);
  st.GetParam(0).SetLong(end_ + increment_);
  st.GetParam(1).SetString(name_);
  int r = st.Execute();
  if (r != 0) {
    VdbLog(3, "[Vdb::EmulatedSequence] SQL execution failed with return code: %1:%2", r, sql);
    throw VdbError(kFormat, -17, std::to_string(r).c_str(), sql);
  }
  c.Commit();
  end_ += increment_;
}

void EmulatedSequence::Advance(int64_t count) {
  std::lock_guard lk(*this);
  int64_t c = NextValue();
  {
    VdbNestedWriteConnection w(db_);
    VdbStatement st(w, "update YULT_SEQUENCE WITH (ROWLOCK) SET ID = ? WHERE NAME = ?");
    st.GetParam(0).SetLong(count + c);
    st.GetParam(1).SetString(name_);
    st.Execute();
    w.Commit();
  }
  Refill();
}

}  // namespace ZyvoVdb
