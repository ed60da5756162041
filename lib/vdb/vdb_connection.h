// Stack objects through which code borrows a connection for one unit of work.
//
//   { VdbWriteConnection w(db);          // opens or joins the thread's transaction
//     VdbStatement s(w, "INSERT ...");  s.Execute();
//     w.Commit(); }                      // only the outermost object commits
//   { VdbReadConnection r(db); ... }     // the thread's transaction, else a pool connection
//   { VdbNestedWriteConnection n(db); ...; n.Commit(); }  // a transaction of its own
#pragma once

#include "lib/fennix/system.h"
#include "lib/vdb/vdb.h"

namespace ZyvoVdb {

class VdbConnectionBase {
 public:
  Vdb* GetVdb() const { return db_; }
  Vdb::Connection* GetConnection() const { return conn_; }
  int GetQueryTimeout() const { return queryTimeout_; }
  bool IsMended() const { return mended_; }
  void SetMended(bool m) { mended_ = m; }

 protected:
  explicit VdbConnectionBase(Vdb* db) : state_("vdb connection", ""), db_(db) {}
  ~VdbConnectionBase() = default;
  VdbConnectionBase(const VdbConnectionBase&) = delete;
  VdbConnectionBase& operator=(const VdbConnectionBase&) = delete;

  Fennix::System::ScopedThreadState state_;
  Vdb* db_;
  Vdb::Connection* conn_ = nullptr;
  int queryTimeout_ = 0;
  bool mended_ = false;
};

class VdbWriteConnection : public VdbConnectionBase {
 public:
  explicit VdbWriteConnection(Vdb* db, bool beginHook = false);
  ~VdbWriteConnection();
  void Commit();
  bool IsOutermost() { return db_->GetTLSConnection() == this; }

 private:
  bool savedAutocommit_ = false;
  bool beginHook_;
  bool nested_ = false;
};

class VdbReadConnection : public VdbConnectionBase {
 public:
  explicit VdbReadConnection(Vdb* db);
  ~VdbReadConnection();

 private:
  bool own_ = false;
};

class VdbNestedWriteConnection : public VdbConnectionBase {
 public:
  explicit VdbNestedWriteConnection(Vdb* db);
  ~VdbNestedWriteConnection();
  void Commit();
};

}  // namespace ZyvoVdb
