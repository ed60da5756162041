// Key sequences: each reserves a block of values from the database and
// hands them out from memory.
//
//   db->AddSequence(3, "public", "yult_array_seq", 0, 0);
//   auto s = db->GetSequence(3);
//   std::lock_guard lk(*s);
//   int64_t key = s->NextValue();
#pragma once

#include <optional>
#include <string>

#include "lib/vdb/vdb.h"

namespace ZyvoVdb {

// Callers lock the object itself, as the usage above shows, because the range in next_ and end_ is
// plain shared state with no lock of its own. The derived classes differ in how they fill and move
// that range, through Refill and Advance.
class Vdb::Sequence : public Fennix::ObjectImpl, public Fennix::System::LockableObjectImpl {
 public:
  Sequence(int id, std::optional<std::string> schema, std::string name, Vdb* db, int compose, int64_t threshold)
      : id_(id), schema_(std::move(schema)), name_(std::move(name)), db_(db), compose_(compose),
        composeThreshold_(threshold) {}
  int GetId() const { return id_; }
  // The caller holds the sequence's lock.
  int64_t NextValue();
  virtual void Advance(int64_t count) = 0;
  virtual void Refill() = 0;
  int GetIncrement() const { return increment_; }

 protected:
  int64_t Compose(int64_t v) const;
  // Schema "public" and name "yult_array_seq" give "public.yult_array_seq"; without a schema the
  // bare name is used.
  std::string QualifiedName() const { return schema_ ? *schema_ + "." + name_ : name_; }

  int id_;
  std::optional<std::string> schema_;
  std::string name_;
  // A plain pointer that does not keep the database alive, so the database must outlive the
  // sequence.
  Vdb* db_;
  // Together with end_ and increment_ this stays at -1 until a derived class supplies real
  // numbers.
  int64_t next_ = -1;
  int64_t end_ = -1;
  int increment_ = -1;
  int compose_;
  int64_t composeThreshold_;
  std::string refill_;
};

class PgSequence : public Vdb::Sequence {
 public:
  PgSequence(int id, std::optional<std::string> schema, std::string name, Vdb* db, int compose, int64_t threshold);
  void Advance(int64_t count) override;
  void Refill() override;
};

class OracleSequence : public Vdb::Sequence {
 public:
  OracleSequence(int id, std::optional<std::string> schema, std::string name, Vdb* db, int compose, int64_t threshold);
  void Advance(int64_t count) override;
  void Refill() override;
};

class EmulatedSequence : public Vdb::Sequence {
 public:
  EmulatedSequence(int id, std::optional<std::string> schema, std::string name, Vdb* db, int compose,
                   int64_t threshold);
  void Advance(int64_t count) override;
  void Refill() override;
};

// Counts without a database: the constructor opens a range that starts at 1 and ends at the
// largest signed 32-bit number, and the empty Advance and Refill send no SQL. Nothing is stored,
// so each new object starts at 1 again.
class DummySequence : public Vdb::Sequence {
 public:
  DummySequence(int id, std::optional<std::string> schema, std::string name, Vdb* db, int compose, int64_t threshold)
      : Sequence(id, std::move(schema), std::move(name), db, compose, threshold) {
    next_ = 1;
    end_ = 2147483647;
    increment_ = 1;
  }
  void Advance(int64_t) override {}
  void Refill() override {}
};

}  // namespace ZyvoVdb
