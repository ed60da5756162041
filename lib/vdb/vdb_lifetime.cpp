// Vdb's construction, teardown and table definitions, apart from vdb.cpp
// because they make and drop the objects of the units that include vdb.h.
#include "lib/vdb/vdb.h"

#include "lib/vdb/vdb_connection.h"
#include "lib/vdb/vdb_schema_loader.h"
#include "lib/vdb/vdb_sequence.h"
#include "lib/vdb/vdb_statement.h"
#include "lib/vdb/vdb_table_def.h"

namespace ZyvoVdb {

Vdb::Vdb() : tableDefs_(kTableDefSlots), schemaLoader_(new VdbSchemaLoader(this)), proxy_(new VdbProxy(this)) {}

VdbTableDef* Vdb::CreateTableDef(int id, const std::string& table) {
  if (id < 0 || id >= kTableDefSlots) throw VdbError(kFormat, -8, id);
  Fennix::Ref<VdbTableDef> def(new VdbTableDef(this, id, table));
  std::lock_guard lk(*this);
  tableDefs_[static_cast<size_t>(id)] = def;
  return def.get();
}

VdbTableDef* Vdb::GetTableDef(int id) {
  if (id < 0 || id >= kTableDefSlots) return nullptr;
  std::lock_guard lk(*this);
  return tableDefs_[static_cast<size_t>(id)].get();
}

Vdb::~Vdb() {
  stopping_ = true;
  {
    std::lock_guard lk(*proxy_);
    proxy_->Clear();
  }
  if (heartBeatItem_) heartBeatItem_->Cancel();
  if (lockConnection_) {
    lockConnection_->healthy = false;
    lockConnection_->Release();
    lockConnection_ = nullptr;
  }
  if (env_) Terminate();
}

void Vdb::Terminate() {
  {
    std::lock_guard lk(*this);
    if (maintenance_) maintenance_->Cancel();
    maintenance_ = nullptr;
  }
  for (auto& slot : pool_)  // every slot, whatever the size in use
    if (Connection* c = slot.exchange(nullptr)) CloseConnection(c);
  {
    std::lock_guard lk(*this);
    if (env_) SQLFreeHandle(SQL_HANDLE_ENV, env_);
    env_ = nullptr;
    sequences_.clear();
    for (auto& d : tableDefs_) d = nullptr;
    schemaLoader_ = Fennix::Ref<VdbSchemaLoader>(new VdbSchemaLoader(this));
  }
}

}  // namespace ZyvoVdb
