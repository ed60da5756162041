// VdbTableDef's reading of its columns through the schema loader, apart from
// vdb_table_def.cpp because the loader's header includes the table definitions.
#include "lib/fennix/exception.h"
#include "lib/fennix/strutil.h"
#include "lib/vdb/vdb_log.h"
#include "lib/vdb/vdb_schema_loader.h"
#include "lib/vdb/vdb_table_def.h"

namespace ZyvoVdb {

// Fills in column types, fetch order, key list and SQL texts under the definition's lock; a throw
// on the way leaves populated_ false, so the next use tries again.
void VdbTableDef::PopulateSchemaInfo() {
  std::lock_guard lk(*this);
  // EnsurePopulated tests the flag without the lock, so another thread may have finished while
  // this one waited.
  if (populated_.load()) return;
  if (db_->GetDBType() == None) {
    populated_ = true;
    return;
  }
  VdbColumnInfoMap cols;
  VdbIndexInfo indexes;
  db_->GetSchemaLoader()->LookupSchema(schema_, table_, cols, indexes);
  if (cols.empty()) {
    VdbLog(3,
           "[VdbTableDef::PopulateSchemaInfo] Failed to retrieve column information for table %1. Usually this is the "
           "result of a mismatch between the DB schema and the product/build.",
           table_);
    Fennix::PanicExit("[VdbTableDef::PopulateSchemaInfo] Exiting. Unable to retrieve schema information.");
  }
  // Loader names can be lower case ("id") while columns_ holds upper case.
  for (const auto& [name, ci] : cols) info_[Fennix::StringUtil::ToUpper(name)] = {ci.sqlType, ci.length};
  std::vector<const Column*> front, longText, keys;
  int32_t longCount = 0;
  for (auto& c : columns_) {
    auto it = info_.find(c->name);
    if (it != info_.end()) {
      c->sqlType = it->second.first;
      c->length = it->second.second;
      if (c->key) keys.push_back(c.get());
      if (c->sqlType == SQL_LONGVARCHAR) {
        ++longCount;
        longText.push_back(c.get());
      } else {
        // Inserting at the front reverses definition order, and long texts are appended last: ID,
        // NAME, DESCR (long), TYPE gives TYPE, NAME, ID, DESCR.
        front.insert(front.begin(), c.get());
      }
    } else if (noDatabase_) {
      c->sqlType = 0;
      c->length = -1;
      if (c->key) keys.push_back(c.get());
      front.insert(front.begin(), c.get());
    } else {
      throw VdbError(kFormat, -10, c->name.c_str(), table_.c_str());
    }
  }
  fetchOrder_ = std::move(front);
  fetchOrder_.insert(fetchOrder_.end(), longText.begin(), longText.end());
  keys_ = std::move(keys);
  longTextCount_ = longCount;
  BuildTexts();
  // Set last, because unlocked readers take true to mean that the lists and texts are complete.
  populated_ = true;
}

}  // namespace ZyvoVdb
