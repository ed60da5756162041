/*
 * Describes database tables and writes or reads single rows of them. A table definition collects
 * its columns and composes SQL texts with gaps; a record fills the gaps with the columns that have
 * been set and runs the result through a VdbStatement. A field is either set, holding a value to
 * bind, or fetched, reading from the record's open statement, and setting a fetched field drops
 * the fetched side. In updates the new values are bound first and the keys last, because the key
 * condition ends the text. With takeOver, values are moved into the statement instead of copied.
 */
#include "lib/vdb/vdb_table_def.h"

#include <strings.h>

#include <algorithm>
#include <mutex>

#include "lib/fennix/exception.h"
#include "lib/fennix/strutil.h"
#include "lib/kalto/fault.h"
#include "lib/vdb/vdb_connection.h"
#include "lib/vdb/vdb_log.h"

namespace ZyvoVdb {

// Orders names without regard to case, so "Users" and "USERS" are the same entry in a container
// that sorts by it.
bool VdbNameLess::operator()(const std::string& a, const std::string& b) const {
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

// --- VdbTableDef ------------------------------------------------------------

VdbTableDef::VdbTableDef(Vdb* db, int id, std::string table, std::optional<std::string> schema)
    : schema_(std::move(schema)), table_(std::move(table)), id_(id), db_(db), noDatabase_(db->GetDBType() == None) {}

std::string VdbTableDef::GetQualifiedName() const { return schema_ ? *schema_ + "." + table_ : table_; }

// Names are unique regardless of case: adding "Id" after "ID" throws -15. They are stored in upper
// case, and that form goes into the SQL texts.
void VdbTableDef::Add(const std::string& name, bool key) {
  for (const auto& c : columns_)
    if (strcasecmp(c->name.c_str(), name.c_str()) == 0) throw VdbError(kFormat, -15, name.c_str(), table_.c_str());
  // Each column is allocated on its own so that its address survives growth of the vector; the key
  // and fetch lists and the fields point to it.
  auto c = std::make_unique<Column>();
  c->name = Fennix::StringUtil::ToUpper(name);
  c->key = key;
  c->table = this;
  columns_.push_back(std::move(c));
}

// Searches the columns present now and, unlike the getters below, does not populate the definition
// first. An unknown name throws -10.
size_t VdbTableDef::GetColumnIndex(const std::string& name) const {
  for (size_t i = 0; i < columns_.size(); ++i)
    if (strcasecmp(columns_[i]->name.c_str(), name.c_str()) == 0) return i;
  throw VdbError(kFormat, -10, name.c_str(), table_.c_str());
}

const VdbTableDef::Column& VdbTableDef::GetColumn(size_t pos) {
  EnsurePopulated();
  // The position is capped because the error text takes an int, which a large size_t would
  // overflow.
  if (pos >= columns_.size()) throw VdbError(kFormat, -9, static_cast<int>(std::min<size_t>(pos, INT32_MAX)), table_.c_str());
  return *columns_[pos];
}

// Looks up a column by its place in the fetch-order SELECT, which need not be its place in the
// definition.
const VdbTableDef::Column& VdbTableDef::GetFetchColumn(size_t pos) {
  EnsurePopulated();
  if (pos >= columns_.size()) throw VdbError(kFormat, -9, static_cast<int>(std::min<size_t>(pos, INT32_MAX)), table_.c_str());
  // Without a database nothing is fetched; the column order stands in.
  if (pos >= fetchOrder_.size()) return *columns_[pos];
  return *fetchOrder_[pos];
}

int32_t VdbTableDef::GetLongTextCount() {
  EnsurePopulated();
  return longTextCount_;
}

const std::vector<const VdbTableDef::Column*>& VdbTableDef::GetKeyColumns() {
  EnsurePopulated();
  return keys_;
}

namespace {
// Returns its own argument, so it must be given a member, not a temporary. An empty text means
// that the statement could not be composed for this table.
const std::string& NonEmpty(const std::string& s, const std::string& table) {
  if (s.empty()) throw VdbError(kFormat, -13, table.c_str());
  return s;
}
}  // namespace

const std::string& VdbTableDef::GetInsertSql() {
  EnsurePopulated();
  return NonEmpty(insertSql_, table_);
}
const std::string& VdbTableDef::GetUpdateSql() {
  EnsurePopulated();
  return NonEmpty(updateSql_, table_);
}
const std::string& VdbTableDef::GetSelectByKeySql() {
  EnsurePopulated();
  return NonEmpty(selectByKeySql_, table_);
}
const std::string& VdbTableDef::GetFetchOrderSql() {
  EnsurePopulated();
  return NonEmpty(fetchOrderSql_, table_);
}

// Needs the columns, keys and fetch order to be complete. %1 and %2 stay in the texts for
// VdbRecord, which knows which columns are set.
void VdbTableDef::BuildTexts() {
  std::string t = GetQualifiedName();
  auto list = [](const std::vector<const Column*>& cs) {
    std::string s;
    for (const Column* c : cs) {
      if (!s.empty()) s += ",";
      s += c->name;
    }
    return s;
  };
  std::vector<const Column*> all;
  for (const auto& c : columns_) all.push_back(c.get());
  insertSql_ = "INSERT INTO " + t + " (%1) VALUES (%2)";
  fetchOrderSql_ = "SELECT " + list(fetchOrder_) + " FROM " + t;
  // Without a key column there is no row to name: updates and keyed
  // selects then report the missing text (-13) when asked for.
  if (keys_.empty()) return;
  std::string cond;
  // Keys ID and PART give "ID=? AND PART=?"; BindKeys has to supply its values in this same order.
  for (const Column* k : keys_) {
    if (!cond.empty()) cond += " AND ";
    cond += k->name + "=?";
  }
  updateSql_ = "UPDATE " + t + " SET %1 WHERE " + cond;
  // Lists the columns in definition order, which lets VdbRecord::Fetch use a field's index as its
  // result position.
  selectByKeySql_ = "SELECT " + list(all) + " FROM " + t + " WHERE " + cond;
}

// --- VdbField ---------------------------------------------------------------

std::string VdbField::GetQualifiedName() const {
  // Leaves out the schema, and is empty for a field that has no column.
  return column_ ? column_->table->GetTableName() + "." + column_->name : std::string();
}

// Turns the field into one that holds a value to write. An existing value object is kept, so
// setting a field twice reuses it.
void VdbField::MakeSet() {
  if (fetched_) {
    result_.reset();
    fetchedText_.reset();
    fetched_ = false;
  }
  if (!set_) {
    value_ = Fennix::Ref<VdbStatement::BindValue>(new VdbStatement::BindValue(batchSize_));
    // A new value does not know of an earlier SetSecret, so the mark is passed on here.
    value_->SetSecret(secret_);
    set_ = true;
  }
}

// Reaches the present value as well as later ones, which get the mark in MakeSet.
void VdbField::SetSecret(bool on) {
  secret_ = on;
  if (value_) value_->SetSecret(on);
}

// A field counts as secret by its own mark or by the name of its column.
bool VdbField::IsSecret() const {
  return secret_ || (column_ && VdbStatement::IsSecretColumn(column_->name));
}

void VdbField::SetInt(int32_t v) {
  MakeSet();
  value_->SetInt(v);
}

void VdbField::SetLong(int64_t v) {
  MakeSet();
  value_->SetLong(v);
}

// Throws when a text has more bytes than the column allows: 11 bytes for a VARCHAR of length 10
// fail. A field without a column or with no positive length is not checked. The log gets the
// sizes, not the text.
void VdbField::CheckLength(size_t length) const {
  if (!column_ || column_->length <= 0 || length <= static_cast<size_t>(column_->length)) return;
  // Columns of these two types accept any length here.
  if (column_->sqlType == SQL_LONGVARCHAR || column_->sqlType == SQL_CHAR) return;
  VdbLog(3, "[Vdb::VdbField] Invalid value written to column %1 in table %2", column_->name,
         column_->table->GetTableName());
  VdbLog(3, "[Vdb::VdbField] String too large: %1 > max(%2)", length, column_->length);
  throw Kalto::Fault::SystemError("string too large for database");
}

void VdbField::SetString(const std::string& s) {
  // Checked before MakeSet, so a text that is too long leaves the field as it was.
  CheckLength(s.size());
  MakeSet();
  value_->SetString(s);
}

void VdbField::SetString(std::string&& s) {
  // Runs before the move, so the caller still has its string if this throws.
  CheckLength(s.size());
  MakeSet();
  value_->SetString(std::move(s));
}

std::string VdbField::GetString() {
  if (fetched_) {
    // Kept after the first read, because ODBC hands out a column's text once and a second read
    // would find nothing left.
    if (!fetchedText_) fetchedText_ = result_->GetString();
    return *fetchedText_;
  }
  // Neither set nor fetched: there is no value to give.
  if (!set_) throw VdbError(kFormat, -11, GetQualifiedName().c_str());
  auto k = value_->GetKind();
  if (k != VdbStatement::String && k != VdbStatement::Text) throw VdbError(kFormat, -22);
  // For an array the last element is returned; an empty or NULL one (length 0 or -1) gives "".
  if (value_->GetArrayLength() > 0) {
    int last = value_->GetArrayLength() - 1;
    SQLLEN len = value_->GetIndicator(last);
    if (len == 0 || len == -1) return {};
    return value_->GetLastArrayString();
  }
  return value_->GetString();
}

// --- VdbRecord --------------------------------------------------------------

VdbRecord::VdbRecord(VdbTableDef* def) : def_(def) {
  fields_.resize(def->GetColumnCount());
  if (!fields_.empty()) def->GetColumn(0);  // populates the definition
  // Field i belongs to column i for the life of the record, through a plain pointer, so the
  // definition must outlive the record.
  for (size_t i = 0; i < fields_.size(); ++i) fields_[i].column_ = &def->ColumnAt(i);
}

VdbRecord::~VdbRecord() = default;

// Needs a field that is set, as value_ is used unchecked. After takeOver the field's value has
// been moved from and should be set again before it is used.
void VdbRecord::BindField(VdbStatement& stmt, size_t pos, VdbField& f, bool takeOver) {
  auto& p = stmt.GetParam(pos);
  if (takeOver) p = std::move(*f.value_);
  else p = *f.value_;
  // The value itself does not know its column's name, so a secret recognised by name is marked
  // here for the statement's logging.
  if (f.IsSecret()) p.SetSecret(true);
}

namespace {
// Built once; n question marks with their commas take 2n - 1 characters, so 3 of them are the
// first 5, "?,?,?".
const std::string kPlaceholders = [] {
  std::string s;
  for (size_t i = 0; i < VdbRecord::kMaxPlaceholders; ++i) s += i ? ",?" : "?";
  return s;
}();

std::string Format2(const std::string& tmpl, const std::string& a, const std::string& b) {
  return Fennix::Service::FormatPlaceholders(tmpl, {a, b});
}
}  // namespace

// Writes the set fields as a new row, and does nothing if none is set. If kMaxPlaceholders were 4,
// a row of one key and nine values would insert the key with three values, then send two updates
// of three values and the key each.
void VdbRecord::Insert(VdbConnectionBase& conn, bool takeOver, bool onConflictDoNothing) {
  std::vector<size_t> set;
  for (size_t i = 0; i < fields_.size(); ++i)
    if (fields_[i].set_) set.push_back(i);
  if (set.empty()) return;
  // All keys are checked before any SQL is sent, so a missing one leaves the database untouched.
  for (size_t i = 0; i < fields_.size(); ++i)
    if (fields_[i].column_->key && !fields_[i].set_)
      throw VdbError(kFormat, -12, fields_[i].column_->name.c_str(), def_->GetTableName().c_str());
  // One statement carries at most kMaxPlaceholders values: a wider row is
  // inserted with its keys and the first values, and the rest follows as
  // updates of that row in the same transaction.
  std::vector<size_t> first, rest;
  size_t keyCount = 0;
  for (size_t i : set)
    if (fields_[i].column_->key) ++keyCount;
  // Without a key the updates could not name the row they complete.
  if (set.size() > kMaxPlaceholders && keyCount == 0) {
    VdbLog(3, "[VdbRecord::Insert] %1 values for table %2 without a key column", set.size(), def_->GetTableName());
    throw VdbError(kFormat, -17, "Error for Insert", def_->GetInsertSql().c_str());
  }
  // Keys that use up the limit would leave no room for values, and the update loop below would
  // step by 0.
  if (set.size() > kMaxPlaceholders && keyCount >= kMaxPlaceholders) {
    VdbLog(3, "[VdbRecord::Insert] %1 key columns for table %2", keyCount, def_->GetTableName());
    throw VdbError(kFormat, -17, "Error for Insert", def_->GetInsertSql().c_str());
  }
  // Places for the keys are set aside first, so a key is part of the insert wherever it stands
  // among the columns.
  size_t room = kMaxPlaceholders - keyCount;
  for (size_t i : set) {
    if (fields_[i].column_->key || set.size() <= kMaxPlaceholders) first.push_back(i);
    else if (room > 0) {
      first.push_back(i);
      --room;
    } else {
      rest.push_back(i);
    }
  }
  std::string cols;
  for (size_t i : first) {
    if (!cols.empty()) cols += ",";
    cols += fields_[i].column_->name;
  }
  std::string tmpl = def_->GetInsertSql();
  // This is PostgreSQL syntax and has to follow the VALUES list.
  if (onConflictDoNothing) tmpl += " ON CONFLICT DO NOTHING";
  std::string sql = Format2(tmpl, cols, kPlaceholders.substr(0, first.size() * 2 - 1));
  int rc;
  {
    // The block ends this statement before the updates start, so its handle can go back to the
    // connection and be used again.
    VdbStatement stmt(conn, sql);
    size_t pos = 0;
    // Keys are bound again to the updates: they stay in the record.
    for (size_t i : first) BindField(stmt, pos++, fields_[i], takeOver && (rest.empty() || !fields_[i].column_->key));
    rc = stmt.Execute(true);
  }
  // A row that already existed is what onConflictDoNothing asks to accept.
  if (rc != 0 && !(onConflictDoNothing && rc == 1)) throw VdbError(kFormat, -17, "Error for Insert", sql.c_str());
  // A result of 1 here means that the row already existed; sending the rest would change a row
  // that was to be left alone.
  if (rest.empty() || rc != 0) return;
  // Each update also carries the keys, so they reduce the number of values it can take.
  size_t perUpdate = kMaxPlaceholders - keyCount;
  for (size_t b = 0; b < rest.size(); b += perUpdate) {
    std::string list;
    size_t e = std::min(rest.size(), b + perUpdate);
    for (size_t j = b; j < e; ++j) list += fields_[rest[j]].column_->name + "=?,";
    // Drops the comma after the last column.
    list.pop_back();
    std::string usql = Fennix::Service::FormatPlaceholders(def_->GetUpdateSql(), {list});
    VdbStatement stmt(conn, usql);
    size_t pos = 0;
    for (size_t j = b; j < e; ++j) BindField(stmt, pos++, fields_[rest[j]], takeOver);
    // The keys were already bound to the insert; later statements copy them.
    BindKeys(stmt, pos, false);
    // The row has just been inserted, so an update that finds no row is an error.
    if (stmt.Execute(true) != 0) throw VdbError(kFormat, -17, "Error for Insert", usql.c_str());
  }
}

// Binds the keys from position first onwards, in column order. Fetch clears the set marks, so
// after a fetch the keys have to be set again before an update.
void VdbRecord::BindKeys(VdbStatement& stmt, size_t first, bool takeOver) {
  size_t pos = first;
  for (auto& f : fields_) {
    if (!f.column_->key) continue;
    if (!f.set_) throw VdbError(kFormat, -12, f.column_->name.c_str(), def_->GetTableName().c_str());
    // NULL is refused because "column=?" is not true for NULL and would match no row.
    if (f.value_->GetKind() == VdbStatement::Null)
      throw VdbError(kFormat, -16, f.column_->name.c_str(), def_->GetTableName().c_str());
    BindField(stmt, pos++, f, takeOver);
  }
}

// Writes the set fields that are not keys; the keys only select the row. Returns 0 without sending
// SQL if there is nothing to write, and 1 if no row matched.
int VdbRecord::Update(VdbConnectionBase& conn, int32_t raiseOnFailure, bool takeOver) {
  std::vector<size_t> set;
  std::string list;
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (!fields_[i].set_ || fields_[i].column_->key) continue;
    set.push_back(i);
    list += fields_[i].column_->name + "=?,";
  }
  if (set.empty()) return 0;
  list.pop_back();
  std::string sql = Fennix::Service::FormatPlaceholders(def_->GetUpdateSql(), {list});
  VdbStatement stmt(conn, sql);
  size_t pos = 0;
  for (size_t i : set) BindField(stmt, pos++, fields_[i], takeOver);
  // The keys may be moved too, since this is the only statement that needs them.
  BindKeys(stmt, pos, takeOver);
  int rc = stmt.Execute(true);
  // Only the value 1 asks for an exception; with any other the caller must look at the result.
  if (rc != 0 && raiseOnFailure == 1) throw VdbError(kFormat, -17, "Error for Update", sql.c_str());
  return rc;
}

// Reads the row named by the key fields and turns all fields to the fetched side. If no row is
// found they keep the values that were set.
bool VdbRecord::Fetch(VdbConnectionBase& conn) {
  if (conn.GetVdb()->GetDBType() == None) {
    VdbLog(3, "[VdbRecord::Query] conn.GetDBType() returns %1", static_cast<int>(None));
    return false;
  }
  // Ends the former statement before the new one starts, which lets its handle be reused. Fields
  // from an earlier fetch cannot be read after this.
  statement_.reset();
  statement_ = std::make_unique<VdbStatement>(conn, def_->GetSelectByKeySql());
  // Copied, so the keys are still there if no row is found.
  BindKeys(*statement_, 0, false);
  if (statement_->Execute() != 0) {
    VdbLog(3, "[VdbRecord::Fetch] SQL Execute failed.");
    return false;
  }
  if (!statement_->Fetch()) return false;
  for (size_t i = 0; i < fields_.size(); ++i) {
    VdbField& f = fields_[i];
    f.value_ = nullptr;
    f.set_ = false;
    f.fetched_ = true;
    f.fetchedText_.reset();
    // No data is read yet: the field reads its column from the open statement when asked, so
    // statement_ must stay alive. The field's name takes the place of the SQL in error messages.
    f.result_ = std::make_unique<VdbStatement::ResultValue>(f.GetQualifiedName(), conn.GetVdb());
    f.result_->Set(static_cast<unsigned>(i), statement_->GetHandle());
  }
  return true;
}

void VdbRecord::LogRecordField(int level) const {
  if (!VdbLogEnabled(level)) return;
  VdbLog(level, "[VdbRecord::LogRecordField] %1 fields are set for the table %2", fields_.size(),
         def_->GetTableName());
  for (size_t i = 0; i < fields_.size(); ++i) {
    const VdbField& f = fields_[i];
    // Fetched fields are not marked as set and so do not appear.
    if (!f.set_) continue;
    const auto& v = *f.value_;
    char kind[16];
    snprintf(kind, sizeof kind, "0x%x", static_cast<unsigned>(v.GetKind()));
    VdbLog(level,
           "[VdbRecord::LogRecordField] field pos: %1, column: %2, isKey: %3, isBound: %4, isArrayBound: %5, type: "
           "%6, size: %7",
           i, f.GetQualifiedName(), f.column_->key, true, v.GetArrayLength() > 0, kind, v.GetLength());
    // The mark may sit on the field, the value or the column's name; any one of them hides the
    // value.
    bool secret = f.IsSecret() || v.IsSecret();
    switch (v.GetKind()) {
      case VdbStatement::TinyInt:
      case VdbStatement::Int:
      case VdbStatement::UInt:
      case VdbStatement::Long:
      case VdbStatement::ULong:
        if (secret) VdbLog(level, "[VdbRecord::LogRecordField]  value: *****");
        else VdbLog(level, "[VdbRecord::LogRecordField]  value: %1", v.GetScalarText());
        break;
      case VdbStatement::Null: VdbLog(level, "[VdbRecord::LogRecordField]  value: NULL"); break;
      case VdbStatement::String:
      case VdbStatement::Text:
        VdbLog(level, "[VdbRecord::LogRecordField]  value: \"%1\"", secret ? std::string("*****") : v.GetString());
        break;
      // Floating, timestamp and binary values get just the line above, without their content.
      default: break;
    }
  }
}

}  // namespace ZyvoVdb
