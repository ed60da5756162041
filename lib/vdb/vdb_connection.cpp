#include "lib/vdb/vdb_connection.h"

#include <exception>

#include "lib/vdb/vdb_log.h"

namespace ZyvoVdb {

// --- connection objects ---------------------------------------------------

VdbWriteConnection::VdbWriteConnection(Vdb* db, bool beginHook) : VdbConnectionBase(db), beginHook_(beginHook) {
  if (VdbWriteConnection* outer = db_->GetTLSConnection()) {
    conn_ = outer->GetConnection();
    savedAutocommit_ = conn_->autocommit;
    nested_ = true;
  } else {
    conn_ = db_->GetConnection();
    db_->SetTLSConnection(this);
    if (beginHook_) db_->CallBeginHook();
  }
  conn_->inTransaction = true;
  try {
    conn_->SetAutoCommit(false);
  } catch (...) {
    if (!nested_) {
      db_->SetTLSConnection(nullptr);
      conn_->Release();
    }
    throw;
  }
  queryTimeout_ = db_->GetQueryTimeout();
}

VdbWriteConnection::~VdbWriteConnection() {
  if (!nested_) {
    if (conn_->HasUncommittedStatements() && std::uncaught_exceptions() == 0) {
      VdbLog(4, "[Vdb::~VdbWriteConnection] Connection is released with uncommitted SQL statements");
      conn_->LogTransaction(4, "~VdbWriteConnection", true);
    }
    conn_->inTransaction = true;
    db_->SetTLSConnection(nullptr);
    conn_->Release();
  } else {
    try {
      conn_->SetAutoCommit(savedAutocommit_);
    } catch (const VdbError& e) {
      VdbLog(4, "[Vdb::~VdbWriteConnection] %1", e.GetMessage());
    }
  }
}

void VdbWriteConnection::Commit() {
  if (nested_) return;
  if (beginHook_) db_->CallBeginHook();
  conn_->Commit(*this);
}

VdbReadConnection::VdbReadConnection(Vdb* db) : VdbConnectionBase(db) {
  if (VdbWriteConnection* w = db_->GetTLSConnection()) {
    conn_ = w->GetConnection();
  } else {
    conn_ = db_->GetConnection();
    conn_->inTransaction = false;
    own_ = true;
  }
  queryTimeout_ = db_->GetQueryTimeout();
}

VdbReadConnection::~VdbReadConnection() {
  if (own_) conn_->Release();
}

VdbNestedWriteConnection::VdbNestedWriteConnection(Vdb* db) : VdbConnectionBase(db) {
  conn_ = db_->GetConnection();
  try {
    conn_->SetAutoCommit(false);
  } catch (...) {
    conn_->Release();
    throw;
  }
  conn_->inTransaction = true;
  queryTimeout_ = db_->GetQueryTimeout();
}

VdbNestedWriteConnection::~VdbNestedWriteConnection() {
  if (conn_->HasUncommittedStatements()) {
    VdbLog(4, "Connection is released with uncommitted SQL statements");
    conn_->LogTransaction(4, "~VdbNestedWriteConnection", true);
  }
  conn_->inTransaction = true;
  conn_->Release();
}

void VdbNestedWriteConnection::Commit() { conn_->Commit(*this); }

}  // namespace ZyvoVdb
