#include "lib/vdb/vdb_bulk_load_rec.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "lib/vdb/vdb_connection.h"
#include "lib/vdb/vdb_log.h"

namespace ZyvoVdb {

using Column = VdbBulkLoadRecBuf::Column;

namespace {
// The largest text value a row may bring (PostgreSQL's own field limit).
constexpr SQLLEN kMaxText = SQLLEN{1} << 30;

std::shared_ptr<char[]> NewText(size_t n) {
  std::shared_ptr<char[]> p(new char[n]);
  std::memset(p.get(), 0, n);
  return p;
}
}  // namespace

// --- columns ------------------------------------------------------------------

bool Column::HasValue() const { return kind == VdbBulkLoadRecBuf::kString ? length > 0 : length != SQL_NULL_DATA; }

void Column::ThrowNull() const {
  std::string name = table ? table->GetTableName() + "." + table->ColumnAt(static_cast<size_t>(position)).name : "";
  throw VdbError(kFormat, -5, position, name.c_str());
}

int64_t Column::GetLong() const {
  if (!HasValue()) ThrowNull();
  if (kind != VdbBulkLoadRecBuf::kString && kind != VdbBulkLoadRecBuf::kLongText) return value;
  if (!text) return 0;
  // Decimal prefix of the text; no digits give 0, out of range saturates.
  errno = 0;
  long long v = std::strtoll(text.get(), nullptr, 10);
  return static_cast<int64_t>(v);
}

bool Column::GetBool() const {
  if (!HasValue()) ThrowNull();
  if (kind == VdbBulkLoadRecBuf::kBit) {
    unsigned char b;
    std::memcpy(&b, &value, 1);
    return b != 0;
  }
  return GetLong() != 0;
}

Column::DateTime Column::GetDateTime() const {
  if (!HasValue() || !timestamp) ThrowNull();
  const auto& t = *timestamp;
  return {t.year, t.month, t.day, t.hour, t.minute, t.second + t.fraction / 1e9};
}

std::string Column::GetString() {
  if (!HasValue()) {
    length = 0;
    return {};
  }
  if (length > size) {
    VdbLog(4, "Truncating result for %1.%2", table->GetTableName(), table->ColumnAt(static_cast<size_t>(position)).name);
    length = size;
  }
  if (!text) return {};
  return std::string(text.get(), static_cast<size_t>(length));
}

// --- row buffer -------------------------------------------------------------

VdbBulkLoadRecBuf::VdbBulkLoadRecBuf(VdbTableDef* def) : def_(def) {
  for (size_t i = 0; i < def->GetColumnCount(); ++i) {
    const auto& col = def->GetColumn(i);
    Column c;
    c.position = static_cast<int32_t>(i);
    c.table = def;
    switch (col.sqlType) {
      case SQL_CHAR:
      case SQL_VARCHAR:
        c.kind = kString;
        c.size = kStringSize;
        c.text = NewText(kStringSize + 1);
        break;
      case SQL_NUMERIC:
      case SQL_DECIMAL:
      case SQL_INTEGER:
      case SQL_BIGINT:
      case SQL_SMALLINT:
      case SQL_TINYINT:
        c.kind = kLong;
        c.size = 8;
        break;
      case SQL_TYPE_TIMESTAMP:
        c.kind = kTimestamp;
        c.size = sizeof(SQL_TIMESTAMP_STRUCT);
        c.timestamp = std::make_shared<SQL_TIMESTAMP_STRUCT>();
        break;
      case SQL_BIT:
        c.kind = kBit;
        c.size = 1;
        break;
      case SQL_LONGVARCHAR: c.kind = kLongText; break;
      case SQL_UNKNOWN_TYPE:
        VdbLog(6, "[Vdb::VdbBulkLoadRec] Unknown type for column %1", col.name);
        break;
      default:
        VdbLog(6, "[Vdb::VdbBulkLoadRecBuf] Unknown type for table %1 column %2, type: %3", def->GetTableName(),
               col.name, col.sqlType);
        break;
    }
    auto [it, _] = columns_.emplace(col.name, std::move(c));
    ordered_.push_back(&it->second);
  }
}

VdbBulkLoadRecBuf::VdbBulkLoadRecBuf(const VdbBulkLoadRecBuf& o) : def_(o.def_) {
  for (const Column* src : o.ordered_) {
    Column c;
    c.kind = src->kind;
    c.length = src->length;
    c.position = src->position;
    c.table = src->table;
    switch (c.kind) {
      case kString:
      case kLongText:
        if (src->length < 1) break;
        if (src->length > src->size || !src->text) {
          VdbLog(4, "Size of data for %1 exceeds buffer size. Skipping load.",
                 def_->ColumnAt(static_cast<size_t>(c.position)).name);
          break;
        }
        c.size = src->length;
        c.text = NewText(static_cast<size_t>(src->length) + 1);
        std::memcpy(c.text.get(), src->text.get(), static_cast<size_t>(src->length));
        break;
      case kTimestamp:
        if (src->length > 0 && src->timestamp) c.timestamp = std::make_shared<SQL_TIMESTAMP_STRUCT>(*src->timestamp);
        break;
      default:
        if (src->length > 0) c.value = src->value;
        break;
    }
    auto [it, _] = columns_.emplace(def_->ColumnAt(static_cast<size_t>(c.position)).name, std::move(c));
    ordered_.push_back(&it->second);
  }
}

Column& VdbBulkLoadRecBuf::GetColumn(const std::string& name) {
  auto it = columns_.find(name);
  if (it == columns_.end()) it = columns_.find(def_->ColumnAt(def_->GetColumnIndex(name)).name);
  if (it == columns_.end()) throw VdbError(kFormat, -10, name.c_str(), def_->GetTableName().c_str());
  return it->second;
}

Column& VdbBulkLoadRecBuf::GetColumn(size_t pos) { return GetColumn(def_->GetColumn(pos).name); }

// --- record -------------------------------------------------------------------

namespace {
// The arrays of one block stay within this many bytes; wide rows get fewer
// rows per block.
constexpr SQLLEN kBlockBytes = SQLLEN{4} << 20;

// Room for the declared length in UTF-8; a longer value is read again whole,
// so this only sizes the common case.
SQLLEN TextWidth(const VdbTableDef::Column& col) {
  const SQLLEN limit = VdbBulkLoadRecBuf::kStringSize;
  return (col.length > 0 && col.length < limit / 4 ? SQLLEN{col.length} * 4 : limit) + 1;
}

std::atomic<uint64_t> gCursors{0};

// Columns whose text the row text carries as the driver would hand it:
// integers in decimal, booleans as "t" or "f", characters as stored (when
// the driver changes no line feeds). By the server's own type, as the
// driver may describe other types (booleans) as characters and hand them
// in a form of its own; timestamps, numerics and the rest stay fields of
// their own.
bool Packable(const VdbTableDef::Column& col, const std::string& serverType, bool rawCharText) {
  switch (col.sqlType) {
    case SQL_CHAR:
    case SQL_VARCHAR:
      return rawCharText && (serverType == "varchar" || serverType == "bpchar" || serverType == "text");
    case SQL_SMALLINT:
    case SQL_INTEGER:
    case SQL_BIGINT:
    case SQL_TINYINT: return serverType == "int2" || serverType == "int4" || serverType == "int8";
    case SQL_BIT: return serverType == "bool";
    default: return false;
  }
}

// One row of a small query of the loader's own, unrecorded.
std::vector<std::pair<std::string, std::string>> AskServer(VdbConnectionBase& conn, const std::string& sql,
                                                           int columns, const std::vector<std::string>& params = {}) {
  VdbStatement q(conn, sql);
  q.SetRecorded(false);
  for (size_t i = 0; i < params.size(); ++i) q.GetParam(i).SetString(params[i]);
  q.Execute();
  std::vector<std::pair<std::string, std::string>> rows;
  while (q.Fetch()) rows.emplace_back(q.GetResult(0).GetString(), columns > 1 ? q.GetResult(1).GetString() : "");
  return rows;
}

bool IsText(const VdbTableDef::Column& col) { return col.sqlType == SQL_CHAR || col.sqlType == SQL_VARCHAR; }
}  // namespace

SQLULEN VdbBulkLoadRec::RowsPerBlock() const {
  // Long texts are read value by value after the row is positioned; a row
  // at a time keeps that the driver's plain single-row reading.
  if (def_->GetLongTextCount() != 0) return 1;
  SQLLEN rowBytes = 1;
  for (size_t p = 0; p < fields_.size(); ++p) {
    const auto& col = def_->GetFetchColumn(p);
    const bool text = col.sqlType == SQL_CHAR || col.sqlType == SQL_VARCHAR;
    rowBytes += (text ? TextWidth(col) : SQLLEN{sizeof(SQL_TIMESTAMP_STRUCT)}) + SQLLEN{sizeof(SQLLEN)};
  }
  return static_cast<SQLULEN>(std::clamp<SQLLEN>(kBlockBytes / rowBytes, 1, kBlockRows));
}

void VdbBulkLoadRec::Query(VdbConnectionBase& conn) {
  if (conn.GetVdb()->GetDBType() == None) {
    noDatabase_ = true;
    return;
  }
  std::string cond;
  std::vector<size_t> set;
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (!fields_[i].IsSet()) continue;
    cond += (set.empty() ? " WHERE " : " AND ") + fields_[i].GetColumn()->name + " = ?";
    set.push_back(i);
  }
  std::string sql = def_->GetFetchOrderSql() + cond;
  statement_.reset();
  conn_ = &conn;
  packed_.clear();
  cursor_.clear();
  ended_ = false;
  resultRows_ = 0;
  const Vdb::Connection* c = conn.GetConnection();
  if (conn.GetVdb()->GetDBType() == PostgreSQL && c && !c->autocommit) {
    // A cursor of this record's own, in the connection's transaction: the
    // driver keeps one FETCH of rows instead of the whole result. The
    // cursor's statements are not the caller's: a replay leaves them out.
    std::string name = "vdb_bulk_" + std::to_string(gCursors.fetch_add(1) + 1);
    const SQLULEN block = RowsPerBlock();
    cursorRows_ = block == 1 ? kBlockRows : block * kBlocksPerFetch;
    if (block != 1) {
      ChoosePacked(conn);
      if (!packed_.empty()) sql = PackedSql(cond);
    }
    {
      VdbStatement declare(conn, "DECLARE " + name + " NO SCROLL CURSOR FOR " + sql);
      declare.SetRecorded(false);
      size_t pos = 0;
      for (size_t i : set) BindField(declare, pos++, fields_[i], false);
      if (declare.Execute() != 0) LogRecordField(3);
    }
    cursor_ = name;
    statement_ = std::make_unique<VdbStatement>(conn, "FETCH FORWARD " + std::to_string(cursorRows_) + " FROM " + name);
    statement_->SetRecorded(false);
    try {
      statement_->Execute();
    } catch (...) {
      CloseCursor();
      throw;
    }
    return;
  }
  statement_ = std::make_unique<VdbStatement>(conn, sql);
  size_t pos = 0;
  for (size_t i : set) BindField(*statement_, pos++, fields_[i], false);
  if (statement_->Execute() != 0) LogRecordField(3);
}

void VdbBulkLoadRec::ChoosePacked(VdbConnectionBase& conn) {
  Vdb::Connection* c = conn.GetConnection();
  std::map<std::string, std::string> types;
  try {
    if (c->rawCharText < 0) c->rawCharText = AskServer(conn, "SELECT E'a\\nb'", 1).at(0).first == "a\nb" ? 1 : 0;
    std::lock_guard lk(*def_);
    if (!def_->GetServerTypes()) {
      // No rows for a table the server does not know: its statement then
      // fails as it always did.
      // The name is a parameter: no text of the definition becomes SQL.
      for (auto& [column, type] :
           AskServer(conn,
                     "SELECT upper(a.attname), t.typname FROM pg_attribute a JOIN pg_type t ON t.oid = a.atttypid "
                     "WHERE a.attrelid = to_regclass(?) AND a.attnum > 0 AND NOT a.attisdropped",
                     2, {def_->GetQualifiedName()}))
        types[column] = type;
      def_->SetServerTypes(types);
    } else {
      types = *def_->GetServerTypes();
    }
  } catch (const VdbError& e) {
    // A transaction that refuses statements refuses the read's own too,
    // with the error it always gave; every column is then a field.
    VdbLog(6, "[VdbBulkLoadRec] Column types of %1 not read: %2", def_->GetTableName(), e.GetMessage());
    return;
  }
  for (size_t p = 0; p < fields_.size(); ++p) {
    const auto& col = def_->GetFetchColumn(p);
    auto it = types.find(col.name);
    if (it != types.end() && Packable(col, it->second, c->rawCharText == 1)) packed_.push_back(p);
  }
  // One column gains nothing from a row text.
  if (packed_.size() < 2) packed_.clear();
}

std::string VdbBulkLoadRec::PackedSql(const std::string& cond) {
  // The row text first, then the other columns in fetch order.
  std::string row, rest;
  size_t k = 0;
  for (size_t p = 0; p < fields_.size(); ++p) {
    const std::string& name = def_->GetFetchColumn(p).name;
    if (k < packed_.size() && packed_[k] == p) {
      row += (k++ == 0 ? "" : ",") + name;
    } else {
      rest += "," + name;
    }
  }
  return "SELECT ROW(" + row + ")::text" + rest + " FROM " + def_->GetQualifiedName() + cond;
}

void VdbBulkLoadRec::NextResult() {
  SQLFreeStmt(statement_->GetHandle(), SQL_CLOSE);
  resultRows_ = 0;
  try {
    statement_->Execute();
  } catch (...) {
    CloseCursor();
    throw;
  }
}

void VdbBulkLoadRec::CloseCursor() {
  ended_ = true;
  if (cursor_.empty() || !conn_) return;
  std::string name = std::move(cursor_);
  cursor_.clear();
  try {
    VdbStatement close(*conn_, "CLOSE " + name);
    close.SetRecorded(false);
    close.Execute();
  } catch (const VdbError& e) {
    // After a failed statement the transaction may refuse it; the cursor
    // goes with the transaction then.
    VdbLog(6, "[VdbBulkLoadRec] Cursor %1 left to its transaction: %2", name, e.GetMessage());
  }
}

void VdbBulkLoadRec::BindColumn(Column& c, SQLUSMALLINT number) {
  const auto& col = def_->ColumnAt(static_cast<size_t>(c.position));
  SQLLEN width = c.size;
  SQLSMALLINT ctype;
  switch (c.kind) {
    case VdbBulkLoadRecBuf::kString:
      width = TextWidth(col);
      ctype = SQL_C_CHAR;
      break;
    case VdbBulkLoadRecBuf::kTimestamp:
      width = sizeof(SQL_TIMESTAMP_STRUCT);
      ctype = SQL_C_TYPE_TIMESTAMP;
      break;
    case VdbBulkLoadRecBuf::kLong:
      width = sizeof(int64_t);
      ctype = SQL_C_SBIGINT;
      break;
    default:
      // Kinds the buffer has no room for are not read: they have no value.
      if (col.sqlType != SQL_BIT) return;
      width = 1;
      ctype = SQL_C_BIT;
      break;
  }
  Bound b;
  b.column = &c;
  b.number = number;
  b.width = width;
  b.data = std::make_unique<char[]>(static_cast<size_t>(width) * blockRows_);
  b.indicators = std::make_unique<SQLLEN[]>(blockRows_);
  statement_->BindCol(number, ctype, b.data.get(), width, b.indicators.get());
  bound_.push_back(std::move(b));
}

void VdbBulkLoadRec::BindCols(VdbBulkLoadRecBuf& buf) {
  buf_ = &buf;
  bound_.clear();
  fetchColumns_.clear();
  fetched_ = next_ = 0;
  rowError_.reset();
  if (noDatabase_) return;
  blockRows_ = RowsPerBlock();
  packedColumns_.clear();
  row_ = Bound{};
  SQLUSMALLINT number = 0;
  if (!packed_.empty()) {
    // The row text's longest common form: every value at its array's width
    // and quoted; a longer one is read again whole.
    SQLLEN width = 3;
    for (size_t p : packed_) {
      const auto& col = def_->GetFetchColumn(p);
      width += (IsText(col) ? TextWidth(col) - 1 : col.sqlType == SQL_BIT ? 1 : 20) + 3;
    }
    row_.number = ++number;
    row_.width = width;
    row_.data = std::make_unique<char[]>(static_cast<size_t>(width) * blockRows_);
    row_.indicators = std::make_unique<SQLLEN[]>(blockRows_);
    statement_->BindCol(row_.number, SQL_C_CHAR, row_.data.get(), width, row_.indicators.get());
  }
  size_t k = 0;
  for (size_t p = 0; p < fields_.size(); ++p) {
    // The statement's result columns come in fetch order, after the row
    // text if there is one.
    Column& c = buf.GetColumn(def_->GetFetchColumn(p).name);
    fetchColumns_.push_back(&c);
    const bool packed = k < packed_.size() && packed_[k] == p;
    if (packed) {
      ++k;
      packedColumns_.push_back(&c);
    } else {
      ++number;
    }
    if (c.kind == VdbBulkLoadRecBuf::kLongText) continue;
    if (c.kind == VdbBulkLoadRecBuf::kTimestamp && !c.timestamp) c.timestamp = std::make_shared<SQL_TIMESTAMP_STRUCT>();
    if (c.kind == VdbBulkLoadRecBuf::kString && c.size <= 3999) {
      c.size = VdbBulkLoadRecBuf::kStringSize;
      c.text = NewText(VdbBulkLoadRecBuf::kStringSize + 1);
    }
    if (packed) continue;
    try {
      BindColumn(c, number);
    } catch (const VdbODBCError&) {
      VdbLog(3,
             "[VdbBulkLoadRec::BindCols] Error on outbound buffer: column: %1.%2, datatype: %3, size: %4, pos: %5",
             def_->GetTableName(), def_->GetFetchColumn(p).name, static_cast<int>(c.kind), c.size, p);
      throw;
    }
  }
  status_ = std::make_unique<SQLUSMALLINT[]>(blockRows_);
  statement_->SetRowArray(blockRows_, &fetched_, status_.get());
}

bool VdbBulkLoadRec::NextBlock() {
  fetched_ = next_ = 0;
  SQLRETURN rc = SQLFetch(statement_->GetHandle());
  // A FETCH used up: the cursor's next one, unless this one came short.
  if (rc == SQL_NO_DATA && !cursor_.empty()) {
    if (resultRows_ < cursorRows_) {
      CloseCursor();
      return false;
    }
    NextResult();
    rc = SQLFetch(statement_->GetHandle());
  }
  SQLHSTMT h = statement_->GetHandle();
  if (rc == SQL_ERROR) {
    VdbSQLExecError err(h, statement_->GetSQL());
    VdbLog(3, "[VdbBulkLoadRec::Fetch] SQLError was thrown: %1", err.GetMessage());
    CloseCursor();
    throw err;
  }
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) {
    CloseCursor();
    return false;
  }
  fetched_ = std::min(fetched_, blockRows_);
  resultRows_ += fetched_;
  // The first row the driver failed on ends the block once the rows before
  // it have been read; its diagnostics are those of this call.
  for (SQLULEN i = 0; i < fetched_; ++i) {
    if (status_[i] == SQL_ROW_ERROR) {
      rowError_.emplace(h, statement_->GetSQL());
      rowErrorAt_ = i;
      break;
    }
  }
  return fetched_ > 0;
}

bool VdbBulkLoadRec::LoadPacked(SQLULEN row, bool& positioned) {
  const SQLLEN ind = row_.indicators[row];
  if (ind == SQL_NULL_DATA) return SplitRow(nullptr, 0);
  if (ind != SQL_NO_TOTAL && ind >= 0 && ind <= row_.width - 1)
    return SplitRow(row_.data.get() + static_cast<size_t>(row_.width) * row, static_cast<size_t>(ind));
  // Cut by the array: read the row text again, whole.
  SQLHSTMT h = statement_->GetHandle();
  if (!positioned &&
      !SQL_SUCCEEDED(SQLSetPos(h, static_cast<SQLSETPOSIROW>(row + 1), SQL_POSITION, SQL_LOCK_NO_CHANGE))) {
    VdbODBCError e(SQL_HANDLE_STMT, h);
    VdbLog(3, "[VdbBulkLoadRec::Fetch] Error to position on row %1: %2", row + 1, e.GetMessage());
    return false;
  }
  positioned = true;
  if (ReadText(row_.number, wholeRow_) != 1) return false;
  return SplitRow(wholeRow_.data(), wholeRow_.size());
}

bool VdbBulkLoadRec::SplitRow(const char* s, size_t n) {
  // The server's row text: "(" values ")" split by ","; NULL is nothing,
  // a value with a space, quote, backslash, comma or parenthesis or an
  // empty one is quoted, with quotes and backslashes doubled inside.
  // The server never sends such a row; if one comes, the read stops with
  // an error instead of ending as if the rows were all read.
  auto bad = [&]() -> bool {
    std::string what = "Row text of " + std::to_string(n) + " bytes does not hold the " +
                       std::to_string(packedColumns_.size()) + " columns of " + def_->GetTableName();
    VdbLog(3, "[VdbBulkLoadRec::Fetch] %1", what);
    std::string sql = statement_->GetSQL();
    CloseCursor();
    throw VdbError(kFormat, -17, what.c_str(), sql.c_str());
  };
  if (n < 2 || s[0] != '(' || s[n - 1] != ')') return bad();
  const size_t end = n - 1;
  size_t i = 1;
  for (size_t k = 0; k < packedColumns_.size(); ++k) {
    Column& c = *packedColumns_[k];
    if (k > 0) {
      if (i >= end || s[i] != ',') return bad();
      ++i;
    }
    if (i == end || s[i] == ',') {
      c.length = SQL_NULL_DATA;
      continue;
    }
    const char* v = s + i;
    size_t len = 0;
    if (s[i] == '"') {
      value_.clear();
      for (++i;;) {
        if (i >= end) return bad();
        const char* run = s + i;
        while (i < end && s[i] != '"' && s[i] != '\\') ++i;
        value_.append(run, static_cast<size_t>(s + i - run));
        if (i >= end) return bad();
        if (s[i] == '\\' || (s[i] == '"' && i + 1 < end && s[i + 1] == '"')) {
          if (i + 1 >= end) return bad();
          value_ += s[i + 1];
          i += 2;
          continue;
        }
        ++i;  // the closing quote
        break;
      }
      v = value_.data();
      len = value_.size();
    } else {
      while (i < end && s[i] != ',') ++i;
      len = static_cast<size_t>(s + i - v);
    }
    if (c.kind == VdbBulkLoadRecBuf::kString) {
      if (static_cast<int64_t>(len) > c.size || !c.text) {
        c.size = std::max<int64_t>(static_cast<int64_t>(len), VdbBulkLoadRecBuf::kStringSize);
        c.text = NewText(static_cast<size_t>(c.size) + 1);
      }
      std::memcpy(c.text.get(), v, len);
      c.text.get()[len] = '\0';
      c.length = static_cast<SQLLEN>(len);
    } else if (c.kind == VdbBulkLoadRecBuf::kBit) {
      if (len != 1 || (*v != 't' && *v != 'f')) return bad();
      c.value = *v == 't' ? 1 : 0;
      c.length = 1;
    } else {
      int64_t x = 0;
      auto [at, ec] = std::from_chars(v, v + len, x);
      if (ec != std::errc() || at != v + len) return bad();
      c.value = x;
      c.length = sizeof(int64_t);
    }
  }
  return i == end || bad();
}

bool VdbBulkLoadRec::LoadRow(SQLULEN row) {
  SQLHSTMT h = statement_->GetHandle();
  bool positioned = row == 0;
  if (!packed_.empty() && !LoadPacked(row, positioned)) return false;
  for (Bound& b : bound_) {
    Column& c = *b.column;
    const SQLLEN ind = b.indicators[row];
    const char* at = b.data.get() + static_cast<size_t>(b.width) * row;
    c.length = ind;
    if (ind == SQL_NULL_DATA) continue;
    switch (c.kind) {
      case VdbBulkLoadRecBuf::kString:
        if (ind == SQL_NO_TOTAL || ind > b.width - 1) {
          // Cut by the array: read the value again, whole.
          if (!positioned && !SQL_SUCCEEDED(SQLSetPos(h, static_cast<SQLSETPOSIROW>(row + 1), SQL_POSITION,
                                                      SQL_LOCK_NO_CHANGE))) {
            VdbODBCError e(SQL_HANDLE_STMT, h);
            VdbLog(3, "[VdbBulkLoadRec::Fetch] Error to position on row %1: %2", row + 1, e.GetMessage());
            return false;
          }
          positioned = true;
          if (!ReadWhole(c, b.number)) return false;
        } else if (ind >= 0) {
          std::memcpy(c.text.get(), at, static_cast<size_t>(ind));
          c.text.get()[ind] = '\0';
        }
        break;
      case VdbBulkLoadRecBuf::kTimestamp: std::memcpy(c.timestamp.get(), at, sizeof(SQL_TIMESTAMP_STRUCT)); break;
      case VdbBulkLoadRecBuf::kLong: std::memcpy(&c.value, at, sizeof(int64_t)); break;
      default: std::memcpy(&c.value, at, 1); break;  // bit
    }
  }
  return true;
}

bool VdbBulkLoadRec::Fetch() {
  if (noDatabase_) return false;
  if (!statement_) {
    VdbLog(3, "[VdbBulkLoadRec::Fetch] VdbStatement is not initalized");
    return false;
  }
  if (!buf_) {
    VdbLog(3, "[VdbBulkLoadRec::Fetch] Statement has not been bound yet");
    return false;
  }
  if (ended_) return false;
  if (rowError_ && next_ == rowErrorAt_) {
    VdbSQLExecError err = *rowError_;
    rowError_.reset();
    fetched_ = next_ = 0;
    VdbLog(3, "[VdbBulkLoadRec::Fetch] SQLError was thrown: %1", err.GetMessage());
    throw err;
  }
  if (next_ >= fetched_ && !NextBlock()) return false;
  if (rowError_ && next_ == rowErrorAt_) return Fetch();
  if (!LoadRow(next_++)) return false;
  if (blockRows_ != 1) return true;

  SQLHSTMT h = statement_->GetHandle();
  size_t n = fetchColumns_.size();
  int32_t longCount = def_->GetLongTextCount();
  for (size_t p = n - static_cast<size_t>(std::min<int64_t>(longCount, static_cast<int64_t>(n))); p < n; ++p) {
    Column& c = *fetchColumns_[p];
    auto col = static_cast<SQLUSMALLINT>(p + 1);
    char probe[1];
    SQLRETURN r = SQLGetData(h, col, SQL_C_CHAR, probe, 0, &c.length);
    if (!SQL_SUCCEEDED(r)) {
      VdbODBCError e(SQL_HANDLE_STMT, h);
      VdbLog(3, "[VdbBulkLoadRec::Fetch] Error to get the CLOB size for column position %1: %2", col, e.GetMessage());
      return false;
    }
    if (c.length == SQL_NO_TOTAL) {
      if (!ReadWhole(c, col)) return false;
      continue;
    }
    if (c.length < 1) continue;
    if (c.length > kMaxText) {
      VdbLog(3, "[VdbBulkLoadRec::Fetch] Value of %1 bytes at column position %2 is too large", c.length, col);
      return false;
    }
    if (c.length + 1 > c.size) {
      c.size = std::max<int64_t>(c.length + 1, 4001);
      c.text = NewText(static_cast<size_t>(c.size));
    }
    r = SQLGetData(h, col, SQL_C_CHAR, c.text.get(), c.size, &c.length);
    if (!SQL_SUCCEEDED(r)) {
      VdbODBCError e(SQL_HANDLE_STMT, h);
      VdbLog(3, "[VdbBulkLoadRec::Fetch] Error to get the CLOB data for column position %1: %2", col, e.GetMessage());
      return false;
    }
  }
  return true;
}

bool VdbBulkLoadRec::ReadWhole(Column& c, SQLUSMALLINT col) {
  std::string value;
  const int got = ReadText(col, value);
  if (got < 0) return false;
  if (got == 0) {
    c.length = SQL_NULL_DATA;
    return true;
  }
  int64_t need = std::max<int64_t>(static_cast<int64_t>(value.size()), c.kind == VdbBulkLoadRecBuf::kString
                                                                           ? VdbBulkLoadRecBuf::kStringSize
                                                                           : 4000);
  if (need > c.size || !c.text) {
    c.size = need;
    c.text = NewText(static_cast<size_t>(need) + 1);
  }
  std::memcpy(c.text.get(), value.data(), value.size());
  c.text.get()[value.size()] = '\0';
  c.length = static_cast<SQLLEN>(value.size());
  return true;
}

int VdbBulkLoadRec::ReadText(SQLUSMALLINT col, std::string& value) {
  SQLHSTMT h = statement_->GetHandle();
  // The driver hands the value from its start again (getdata on bound columns).
  value.clear();
  char piece[4096];
  for (;;) {
    SQLLEN ind = 0;
    SQLRETURN r = SQLGetData(h, col, SQL_C_CHAR, piece, sizeof piece, &ind);
    if (r == SQL_NO_DATA) break;
    if (!SQL_SUCCEEDED(r)) {
      VdbODBCError e(SQL_HANDLE_STMT, h);
      VdbLog(3, "[VdbBulkLoadRec::Fetch] Error to get the CLOB data for column position %1: %2", col, e.GetMessage());
      return -1;
    }
    if (ind == SQL_NULL_DATA) return 0;
    size_t got = (ind == SQL_NO_TOTAL || ind >= static_cast<SQLLEN>(sizeof piece)) ? sizeof piece - 1
                                                                                    : static_cast<size_t>(ind);
    value.append(piece, got);
    if (static_cast<SQLLEN>(value.size()) > kMaxText) {
      VdbLog(3, "[VdbBulkLoadRec::Fetch] Value at column position %1 is larger than %2 bytes", col, kMaxText);
      return -1;
    }
    if (r == SQL_SUCCESS) break;
  }
  return 1;
}

}  // namespace ZyvoVdb
