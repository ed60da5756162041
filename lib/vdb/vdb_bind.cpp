// Parameters of statements: setters, arrays, copies, binding and logging.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "lib/fennix/exception.h"
#include "lib/vdb/vdb_connection.h"
#include "lib/vdb/vdb_log.h"
#include "lib/vdb/vdb_statement.h"

namespace ZyvoVdb {

using BindValue = VdbStatement::BindValue;

// Gives the C side of a binding, which tells the driver how to read the bytes behind the data
// pointer, so each answer must agree with how BindValue stores that kind. Null needs a valid type
// too, although no value is ever read for it. The switch has no default label, so a compiler that
// checks enum switches can report a newly added kind.
SQLSMALLINT VdbStatement::CType(Kind k) {
  switch (k) {
    case TinyInt: return SQL_C_TINYINT;
    case Int: return SQL_C_LONG;
    case UInt: return SQL_C_ULONG;
    case Long: return SQL_C_SBIGINT;
    case ULong: return SQL_C_UBIGINT;
    case Float: return SQL_C_FLOAT;
    case Double: return SQL_C_DOUBLE;
    case String:
    case Text: return SQL_C_CHAR;
    case Null: return SQL_C_LONG;
    case Timestamp: return SQL_C_TYPE_TIMESTAMP;
    case Binary: return SQL_C_BINARY;
  }
  Fennix::Panic("NOT_REACHED %s:%d \n", "lib/vdb/vdb", __LINE__);
}

// Gives the database side of the same binding. String and Text share one C type and differ only
// here, as VARCHAR against LONGVARCHAR.
SQLSMALLINT VdbStatement::SqlType(Kind k) {
  switch (k) {
    case TinyInt: return SQL_TINYINT;
    case Int:
    case UInt: return SQL_INTEGER;
    // 64-bit integers go to the server as NUMERIC, which is why both bind methods give them an
    // explicit precision of 20.
    case Long:
    case ULong: return SQL_NUMERIC;
    case Float: return SQL_FLOAT;
    case Double: return SQL_DOUBLE;
    case String: return SQL_VARCHAR;
    case Text: return SQL_LONGVARCHAR;
    case Null: return SQL_INTEGER;
    case Timestamp: return SQL_TYPE_TIMESTAMP;
    case Binary: return SQL_LONGVARBINARY;
  }
  Fennix::Panic("NOT_REACHED %s:%d \n", "lib/vdb/vdb", __LINE__);
}

// --- BindValue --------------------------------------------------------------

BindValue::BindValue(const BindValue& o) : Fennix::ObjectImpl(), batchSize_(o.batchSize_) { CopyFrom(o); }

// CopyFrom starts by clearing the target, so without the self check an assignment to itself would
// lose its arrays and timestamp.
BindValue& BindValue::operator=(const BindValue& o) {
  if (this != &o) CopyFrom(o);
  return *this;
}

BindValue::~BindValue() = default;

// Drops only the arrays and the timestamp. Scalar fields, string_ and kind_ keep their old
// contents, so callers must overwrite them as CopyFrom and the move assignment do.
void BindValue::Clear() {
  ReleaseArrays();
  timestamp_.reset();
}

// Makes a deep copy of arrays, strings and timestamp, so that both objects can be changed or
// destroyed independently. The source must not be this object.
void BindValue::CopyFrom(const BindValue& o) {
  Clear();
  value_ = o.value_;
  length_ = o.length_;
  // Only the pointer is copied. Both objects then refer to the same bytes, which must outlive
  // every bind that uses them.
  binary_ = o.binary_;
  kind_ = o.kind_;
  batchSize_ = o.batchSize_;
  string_ = o.string_;
  secret_ = o.secret_;
  // A source with capacity but no elements leaves this object with capacity 0, and the next append
  // allocates through Grow.
  if (o.arrayLength_ > 0) {
    arrayCapacity_ = o.arrayCapacity_;
    arrayLength_ = o.arrayLength_;
    indicators_.reset(new SQLLEN[arrayCapacity_]);
    // Only the first arrayLength_ entries are copied, since the rest of the capacity was never
    // initialised.
    std::copy(o.indicators_.get(), o.indicators_.get() + arrayLength_, indicators_.get());
    // For strings the texts are enough: the packed character buffer is built from them by
    // ArrayBindParameters.
    if (kind_ == String) {
      arrayStrings_ = o.arrayStrings_;
    } else if (kind_ != Null && o.arrayData_) {
      // For fixed-size kinds length_ is the size of one element, for example 4 for Int, so 3
      // elements take 12 bytes.
      size_t es = static_cast<size_t>(length_);
      arrayData_.reset(new char[es * arrayCapacity_]);
      std::memcpy(arrayData_.get(), o.arrayData_.get(), es * arrayLength_);
    }
  }
  if (kind_ == Timestamp && length_ != -1 && o.timestamp_)
    timestamp_ = std::make_unique<SQL_TIMESTAMP_STRUCT>(*o.timestamp_);
}

// Takes over the buffers instead of copying them and leaves the source as an empty array, ready
// for new appends.
BindValue& BindValue::operator=(BindValue&& o) noexcept {
  if (this == &o) return *this;
  Clear();
  value_ = o.value_;
  length_ = o.length_;
  binary_ = o.binary_;
  kind_ = o.kind_;
  batchSize_ = o.batchSize_;
  secret_ = o.secret_;
  string_ = std::move(o.string_);
  arrayLength_ = o.arrayLength_;
  arrayCapacity_ = o.arrayCapacity_;
  indicators_ = std::move(o.indicators_);
  arrayStrings_ = std::move(o.arrayStrings_);
  arrayData_ = std::move(o.arrayData_);
  timestamp_ = std::move(o.timestamp_);
  // The source has just lost its timestamp, so it is marked as NULL; otherwise its length would
  // promise a value behind a null pointer.
  if (kind_ == Timestamp) o.length_ = -1;
  // Both counters must go to zero along with the moved buffers: Grow allocates afresh only when
  // both are 0, and a length left behind would make readers index a null indicator array.
  o.arrayLength_ = 0;
  o.arrayCapacity_ = 0;
  return *this;
}

// The four bytes are placed at the start of the 8-byte slot, because BindParameters passes the
// slot's address and the driver reads an SQL_C_LONG from there. Zeroing first removes the remains
// of an earlier 64-bit value.
void BindValue::SetInt(int32_t v) {
  value_ = 0;
  std::memcpy(&value_, &v, sizeof v);
  length_ = 4;
  kind_ = Int;
}

void BindValue::SetLong(int64_t v) {
  value_ = v;
  length_ = 8;
  kind_ = Long;
}

void BindValue::SetString(const std::string& s) {
  string_ = s;
  length_ = static_cast<SQLLEN>(string_.size());
  // The limit counts bytes, not characters: 4000 bytes still bind as VARCHAR, 4001 as LONGVARCHAR.
  kind_ = string_.size() <= 4000 ? String : Text;
}

void BindValue::SetString(std::string&& s) {
  string_ = std::move(s);
  // A moved-from string has an unspecified value; clearing it gives the caller a definite empty
  // one. The length below is therefore taken from string_, not from s.
  s.clear();
  length_ = static_cast<SQLLEN>(string_.size());
  kind_ = string_.size() <= 4000 ? String : Text;
}

// Makes room for one more element and must run before each write at arrayLength_. An element size
// of 0 means that only indicators are kept here, as for strings.
void BindValue::Grow(size_t elementSize) {
  if (arrayLength_ == 0 && arrayCapacity_ == 0) {
    // The expected batch size is the first capacity, so a batch that keeps to it never
    // reallocates. With a batch size of 3 the fourth append doubles the capacity to 6 and the
    // seventh to 12; the minimum of 1 keeps the doubling from sticking at 0.
    arrayCapacity_ = std::max(1, batchSize_);
    indicators_.reset(new SQLLEN[arrayCapacity_]);
    if (elementSize) arrayData_.reset(new char[elementSize * arrayCapacity_]);
    return;
  }
  if (arrayLength_ < arrayCapacity_) return;
  int cap = arrayCapacity_ * 2;
  std::unique_ptr<SQLLEN[]> ind(new SQLLEN[cap]);
  std::copy(indicators_.get(), indicators_.get() + arrayLength_, ind.get());
  indicators_ = std::move(ind);
  if (elementSize) {
    std::unique_ptr<char[]> data(new char[elementSize * cap]);
    if (arrayData_) std::memcpy(data.get(), arrayData_.get(), elementSize * arrayLength_);
    arrayData_ = std::move(data);
  }
  arrayCapacity_ = cap;
}

void BindValue::AppendInt(int32_t v) {
  if (kind_ == Null) kind_ = Int;
  length_ = 4;
  Grow(4);
  std::memcpy(arrayData_.get() + 4 * arrayLength_, &v, 4);
  indicators_[arrayLength_++] = 4;
}

// An empty string leaves an indicator of 0 but no entry in arrayStrings_. Positions in the two
// containers therefore differ after the first empty element, and readers must advance a separate
// string index only for lengths above 0.
void BindValue::AppendString(const std::string& s) {
  if (kind_ == Null || arrayLength_ == 0) {
    kind_ = String;
    // A length left from earlier use would otherwise count as the longest element and widen every
    // slot of the packed buffer.
    if (arrayLength_ == 0) length_ = 0;
  }
  Grow(0);
  indicators_[arrayLength_++] = static_cast<SQLLEN>(s.size());
  if (!s.empty()) arrayStrings_.push_back(s);
  // For string arrays length_ is the longest element so far, which becomes the slot width at
  // binding.
  length_ = std::max<SQLLEN>(length_, static_cast<SQLLEN>(s.size()));
}

// The caller must ensure that this is an Int array and that i is below arrayLength_; neither is
// checked. The copy avoids reading an int through a char buffer.
int32_t BindValue::GetIntElement(int i) const {
  int32_t v;
  std::memcpy(&v, arrayData_.get() + 4 * i, 4);
  return v;
}

void BindValue::ReleaseArrays() {
  arrayData_.reset();
  indicators_.reset();
  arrayStrings_.clear();
  arrayLength_ = 0;
  arrayCapacity_ = 0;
}

// --- binding --------------------------------------------------------------

void VdbStatement::BindParameters() {
  for (size_t i = 0; i < params_.size(); ++i) {
    BindValue& p = *params_[i];
    SQLPOINTER data = &p.value_;
    SQLULEN colSize = static_cast<SQLULEN>(p.length_);
    SQLSMALLINT digits = 0;
    SQLLEN bufLen = p.length_;
    switch (p.kind_) {
      case String:
      case Text:
        data = p.string_.data();
        // An empty string would give a column size of 0, so a nominal 4000 is declared; the actual
        // length still comes from length_.
        colSize = p.string_.empty() ? 4000 : p.string_.size();
        break;
      case Null:
        // The value -1 is ODBC's SQL_NULL_DATA. The driver reads it through the pointer to length_
        // passed below, and that alone makes the parameter NULL.
        p.length_ = -1;
        data = nullptr;
        colSize = 4000;
        bufLen = 0;
        break;
      case Timestamp:
        data = p.timestamp_.get();
        // A timestamp with three fractional digits takes 23 characters: 19 for date and time, one
        // for the point and 3 for the fraction.
        colSize = p.length_ == -1 ? 23 : static_cast<SQLULEN>(p.length_);
        digits = 3;
        bufLen = p.timestamp_ ? p.length_ : 0;
        break;
      case Long:
      // The largest unsigned 64-bit value, 18446744073709551615, has 20 digits.
      case ULong: colSize = 20; break;
      case Binary:
        data = const_cast<void*>(p.binary_);
        colSize = p.length_ == -1 ? 4000 : static_cast<SQLULEN>(p.length_);
        bufLen = static_cast<SQLLEN>(colSize);
        break;
      default: break;
    }
    SQLRETURN rc = SQLBindParameter(hstmt_, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, CType(p.kind_),
                                    SqlType(p.kind_), colSize, digits, data, bufLen, &p.length_);
    if (!SQL_SUCCEEDED(rc)) {
      VdbLog(3,
             "[VdbStatement::BindParameters] Error on binding for SQL \"%1\", Pos: %2, ctype: %3, sqltype: %4, "
             "size: %5, decimalDigits: %6",
             sql_, i, CType(p.kind_), SqlType(p.kind_), p.length_, digits);
      throw VdbODBCError(SQL_HANDLE_STMT, hstmt_);
    }
    // Set inside the loop, so the state is recorded even if a later parameter fails and the method
    // throws.
    handleState_ |= 2;
  }
}

// Binds whole arrays column by column: the driver finds element e at data plus e times the element
// size, and its length or NULL mark in indicators_[e]. As with single values, the buffers must
// stay in place until execution.
void VdbStatement::ArrayBindParameters() {
  for (size_t i = 0; i < params_.size(); ++i) {
    BindValue& p = *params_[i];
    SQLPOINTER data = p.arrayData_.get();
    SQLULEN colSize = static_cast<SQLULEN>(p.length_);
    SQLSMALLINT digits = 0;
    SQLLEN bufLen = p.length_;
    SQLSMALLINT sqlType = SqlType(p.kind_);
    switch (p.kind_) {
      case Timestamp:
        colSize = 23;
        digits = 3;
        break;
      case String:
        // The driver needs slots of equal width, so the separate strings are packed into one
        // block. For "ab", "" and "xyz" the width is 3 and the indicators are 2, 0 and 3; "ab"
        // goes to offset 0 and "xyz" to offset 6. Slots hold no terminator, as the indicators
        // carry the lengths.
        if (p.length_ > 0) {
          size_t es = static_cast<size_t>(p.length_);
          char* buf = new (std::nothrow) char[es * static_cast<size_t>(p.arrayLength_)];
          if (!buf) {
            VdbLog(3,
                   "[VdbStatement::ArrayBindParameters] Cannot allocate memory for %1 number of string of size: %2",
                   p.arrayLength_, es);
            throw VdbError(kFormat, -27, p.arrayLength_, es);
          }
          p.arrayData_.reset(buf);
          size_t next = 0;
          for (int e = 0; e < p.arrayLength_; ++e) {
            SQLLEN len = p.indicators_[e];
            // The string index moves only for elements that have an entry in arrayStrings_, which
            // keeps it in step with AppendString.
            if (len > 0) std::memcpy(buf + es * e, p.arrayStrings_[next++].data(), static_cast<size_t>(len));
          }
          data = buf;
          // The kind of an array stays String however long its elements are, so the switch to the
          // long type that SetString makes through Text is made here.
          if (p.length_ >= 4001) sqlType = SQL_LONGVARCHAR;
        } else {
          // With only empty or NULL elements there is nothing to pack. The indicator array merely
          // serves as a non-null address with a width of 1, and no characters are read from it.
          data = p.indicators_.get();
          colSize = 1;
          bufLen = 1;
        }
        break;
      case Null: data = p.indicators_.get(); break;
      case Long:
      case ULong: colSize = 20; break;
      default: break;
    }
    SQLRETURN rc = SQLBindParameter(hstmt_, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, CType(p.kind_),
                                    sqlType, colSize, digits, data, bufLen, p.indicators_.get());
    if (!SQL_SUCCEEDED(rc)) {
      VdbLog(3,
             "[VdbStatement::ArrayBindParameters] Error on binding for SQL \"%1\", Pos: %2, ctype: %3, sqltype: %4, "
             "bindSize: %5, decimalDigits: %6",
             sql_, i, CType(p.kind_), sqlType, bufLen, digits);
      throw VdbODBCError(SQL_HANDLE_STMT, hstmt_);
    }
    handleState_ |= 2;
  }
}

// Releases only the packed copies; strings and indicators stay, so ArrayBindParameters can build
// the block again. The driver still holds the old address, so the parameters must be bound again
// before another execution.
void VdbStatement::FreeStringBuffers() {
  for (auto& p : params_)
    if (p->kind_ == String && p->arrayLength_ > 0) p->arrayData_.reset();
}

// --- logging ----------------------------------------------------------------

namespace {

std::string Cut(const std::string& s) { return s.size() > 200 ? s.substr(0, 200) + "..." : s; }

// Turns an 8-byte slot into text according to its kind. Narrow kinds are copied from the start of
// the slot, where SetInt puts them: on a little-endian machine -1 stored as Int would otherwise
// print as 4294967295.
std::string Scalar(const BindValue& p, VdbStatement::Kind k, int64_t slot) {
  switch (k) {
    case VdbStatement::TinyInt: return std::to_string(static_cast<int8_t>(slot));
    case VdbStatement::Int: {
      int32_t v;
      std::memcpy(&v, &slot, 4);
      return std::to_string(v);
    }
    case VdbStatement::UInt: {
      uint32_t v;
      std::memcpy(&v, &slot, 4);
      return std::to_string(v);
    }
    case VdbStatement::ULong: return std::to_string(static_cast<uint64_t>(slot));
    case VdbStatement::Float: {
      float v;
      std::memcpy(&v, &slot, 4);
      return Fennix::Service::LogArg(static_cast<double>(v));
    }
    case VdbStatement::Double: {
      double v;
      std::memcpy(&v, &slot, 8);
      return Fennix::Service::LogArg(v);
    }
    default: (void)p; return std::to_string(slot);
  }
}

const char kMask[] = "*****";

}  // namespace

// The last indicator is checked first because empty elements have no stored string: after "a" and
// "" the back of arrayStrings_ is still "a", while the last element is empty.
std::string BindValue::GetLastArrayString() const {
  if (arrayLength_ == 0) return {};
  SQLLEN len = indicators_[arrayLength_ - 1];
  if (len <= 0 || arrayStrings_.empty()) return {};
  return arrayStrings_.back();
}

std::string BindValue::GetScalarText() const { return Scalar(*this, kind_, value_); }

// Collects the texts of secret parameters in the form that Redact searches for. A parameter counts
// as secret by its own flag or by the name of the column it is compared with or inserted into.
std::vector<std::string> VdbStatement::SecretValues() const {
  std::vector<std::string> out;
  std::vector<std::string> columns;
  bool parsed = false;
  for (size_t pos = 0; pos < params_.size(); ++pos) {
    const BindValue& p = *params_[pos];
    bool secret = p.IsSecret();
    if (!secret) {
      // The SQL is parsed at most once, and only if some parameter lacks the secret flag.
      if (!parsed) columns = ParameterColumns(sql_);
      parsed = true;
      secret = pos < columns.size() && IsSecretColumn(columns[pos]);
    }
    if (!secret || p.kind_ == Null) continue;
    if (p.arrayLength_ > 0) {
      if (p.kind_ == String) out.insert(out.end(), p.arrayStrings_.begin(), p.arrayStrings_.end());
      else if (p.kind_ == Int)
        for (int e = 0; e < p.arrayLength_; ++e) out.push_back(std::to_string(p.GetIntElement(e)));
    } else if (p.kind_ == String || p.kind_ == Text) {
      if (!p.string_.empty()) out.push_back(p.string_);
    } else if (p.length_ != -1 && p.kind_ != Binary && p.kind_ != Timestamp) {
      out.push_back(Scalar(p, p.kind_, p.value_));
    }
  }
  return out;
}

// Masks the given values in the diagnostic records in place, at statement, connection and
// environment level.
void VdbStatement::Redact(VdbODBCDiagList& diags, const std::vector<std::string>& secrets) {
  if (secrets.empty()) return;
  for (auto* list : {&diags.StatementRecords, &diags.ConnectionRecords, &diags.EnvironmentRecords}) {
    for (auto& r : *list) {
      // The search for the end stops one byte before the end of the buffer, so a message without a
      // terminator is not read past its array.
      size_t n = strnlen(r->messageText, sizeof r->messageText - 1);
      std::string text(r->messageText, n);
      for (const auto& s : secrets) {
        // An empty search text matches at every position and would fill the message with masks.
        if (s.empty()) continue;
        // The search goes on behind the inserted mask. Otherwise a secret such as "*" would be
        // found in its own mask again and the loop would not end.
        for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + sizeof kMask - 1))
          text.replace(at, s.size(), kMask);
      }
      // A mask can be longer than the secret: "ab" grows by 3 characters at each hit. The text is
      // cut to leave room for the terminator, and textLength is set to match.
      size_t m = std::min(text.size(), sizeof r->messageText - 1);
      std::memcpy(r->messageText, text.data(), m);
      r->messageText[m] = '\0';
      r->textLength = static_cast<SQLSMALLINT>(m);
    }
  }
}

// Matches any part of the name in any case, so user_password_hash counts as secret. The cast to
// unsigned char is needed because toupper is undefined for negative values other than EOF.
bool VdbStatement::IsSecretColumn(const std::string& column) {
  std::string u;
  for (char c : column) u += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const char* w : {"PASSWORD", "PASSWD", "SECRET", "CREDENTIAL"})
    if (u.find(w) != std::string::npos) return true;
  return false;
}

// Returns one entry for each "?" outside string literals, empty if no column is recognised, so
// that positions match the parameter list. For "UPDATE t SET a = ? WHERE b >= ?" the result is a,
// b. This is a token scan, not a full SQL parser.
std::vector<std::string> VdbStatement::ParameterColumns(const std::string& sql) {
  // Tokens outside quotes; "?" marks stay in order.
  std::vector<std::string> toks;
  for (size_t i = 0; i < sql.size();) {
    char c = sql[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '\'') {
      // A doubled quote is stepped over as part of the literal, and the whole literal becomes a
      // single token. A question mark inside 'it''s ?' is thus not taken for a parameter.
      size_t j = i + 1;
      while (j < sql.size() && !(sql[j] == '\'' && (j + 1 >= sql.size() || sql[j + 1] != '\''))) j += sql[j] == '\'' ? 2 : 1;
      toks.push_back("'");
      i = j + 1;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '"' || c == '.') {
      size_t j = i;
      while (j < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '_' || sql[j] == '"' ||
                                sql[j] == '.'))
        ++j;
      toks.push_back(sql.substr(i, j - i));
      i = j;
    } else {
      toks.push_back(std::string(1, c));
      ++i;
    }
  }
  // Reduces a qualified or quoted name to the plain column name: x."Col" becomes Col.
  auto bare = [](std::string s) {
    auto dot = s.rfind('.');
    if (dot != std::string::npos) s = s.substr(dot + 1);
    s.erase(std::remove(s.begin(), s.end(), '"'), s.end());
    return s;
  };
  std::vector<std::string> cols;
  std::vector<std::string> insertCols;
  bool inValues = false;
  size_t valueIndex = 0;
  int depth = 0;
  for (size_t i = 0; i < toks.size(); ++i) {
    const std::string& t = toks[i];
    if (strcasecmp(t.c_str(), "INSERT") == 0) {
      // INSERT INTO name ( c1 , c2 ... ) VALUES (
      size_t j = i + 1;
      while (j < toks.size() && toks[j] != "(" && strcasecmp(toks[j].c_str(), "VALUES") != 0 &&
             strcasecmp(toks[j].c_str(), "SELECT") != 0)
        ++j;
      // Cleared before the check below, so that an INSERT without a column list does not inherit
      // the names of an earlier one.
      insertCols.clear();
      if (j >= toks.size() || toks[j] != "(") continue;
      for (++j; j < toks.size() && toks[j] != ")"; ++j)
        if (toks[j] != ",") insertCols.push_back(bare(toks[j]));
      // Continues behind the closing parenthesis of the column list, so its names are not examined
      // as ordinary tokens.
      i = j;
      continue;
    }
    if (strcasecmp(t.c_str(), "VALUES") == 0 && i + 1 < toks.size() && toks[i + 1] == "(") {
      // The opening parenthesis is not skipped here; the next turn of the loop reads it and raises
      // the depth to 1.
      inValues = true;
      valueIndex = 0;
      depth = 0;
      continue;
    }
    if (inValues) {
      if (t == "(") ++depth;
      if (t == ")" && --depth == 0) inValues = false;
      // Only commas directly inside the value list separate columns. In "INSERT INTO t (a, b, c)
      // VALUES (1, f(?, 2), ?)" the comma inside f is at depth 2, so the two parameters belong to
      // b and c.
      if (t == "," && depth == 1) ++valueIndex;
    }
    if (t != "?") continue;
    std::string col;
    if (inValues && valueIndex < insertCols.size()) {
      col = insertCols[valueIndex];
    } else if (i >= 2 && (toks[i - 1] == "=" || toks[i - 1] == ">" || toks[i - 1] == "<")) {
      // Operators such as >= or != arrive as single-character tokens, so the walk back passes all
      // of them to reach the name on the left.
      size_t k = i - 1;
      while (k > 0 && (toks[k] == "=" || toks[k] == ">" || toks[k] == "<" || toks[k] == "!")) --k;
      col = bare(toks[k]);
    }
    // Unrecognised parameters are added as empty names too; leaving them out would shift the names
    // of all later ones.
    cols.push_back(col);
  }
  return cols;
}

void VdbStatement::LogBindParameters(int level, const std::vector<Fennix::Ref<BindValue>>& params, int limit,
                                     const std::string& sql) {
  int loggerLevel = VdbLogger()->GetLevel();
  // Messages above level 3 are written only if the logger itself stands at 6 or higher. Both
  // checks come before the SQL is parsed, so that switched-off logging costs little.
  if (loggerLevel <= 5 && level > 3) return;
  if (!VdbLogEnabled(level)) return;
  std::vector<std::string> columns = ParameterColumns(sql);
  VdbLog(level, "[VdbStatement] Bind parameters:");
  for (size_t pos = 0; pos < params.size(); ++pos) {
    const BindValue& p = *params[pos];
    bool secret = p.IsSecret() || (pos < columns.size() && IsSecretColumn(columns[pos]));
    VdbLog(level, "[VdbStatement] [%1]datatype: %2, size: %3, arraySize: %4", pos, static_cast<int>(p.kind_),
           p.length_, p.arrayLength_);
    if (p.arrayLength_ == 0) {
      // NULL is tested before the secret mark, so a missing secret is logged as NULL and not as a
      // mask.
      if (p.length_ == -1 || p.kind_ == Null) {
        VdbLog(level, "[VdbStatement] value = NULL");
      } else if (secret) {
        VdbLog(level, "[VdbStatement] value = %1", kMask);
      } else if (p.kind_ == Timestamp && p.timestamp_) {
        const auto& t = *p.timestamp_;
        VdbLog(level, "[VdbStatement] value = %1-%2-%3 %4:%5:%6.%7", t.year, t.month, t.day, t.hour, t.minute,
               t.second, t.fraction);
      } else if (p.kind_ == Binary) {
        VdbLog(level, "[VdbStatement] value = BLOB");
      } else if (p.kind_ == String || p.kind_ == Text) {
        VdbLog(level, "[VdbStatement] value = \"%1\"", Cut(p.string_));
      } else {
        VdbLog(level, "[VdbStatement] value = %1", Scalar(p, p.kind_, p.value_));
      }
      continue;
    }
    if (p.kind_ == Null || p.kind_ == Binary) {
      VdbLog(level, "[VdbStatement] array of %1 values", p.kind_ == Null ? "NULL" : "BLOB");
      continue;
    }
    size_t nextString = 0;
    for (int e = 0; e < p.arrayLength_; ++e) {
      if (e >= limit) {
        // With 10 elements and a limit of 3 the values 0 to 2 are logged and the message reports 7
        // skipped.
        VdbLog(level, "[VdbStatement] Skipping %1 more values as configured...", p.arrayLength_ - e);
        break;
      }
      SQLLEN len = p.indicators_[e];
      if (len == -1) {
        VdbLog(level, "[VdbStatement] value[%1] = NULL", e);
      } else if (p.kind_ == String) {
        // The index advances only for non-empty elements, as empty ones have no entry in
        // arrayStrings_.
        std::string s = len == 0 ? std::string() : p.arrayStrings_[nextString++];
        if (secret && len != 0) s = kMask;
        VdbLog(level, "[VdbStatement] value[%1] = \"%2\"", e, Cut(s));
      } else if (secret) {
        VdbLog(level, "[VdbStatement] value[%1] = %2", e, kMask);
      } else if (p.kind_ == Timestamp) {
        SQL_TIMESTAMP_STRUCT t;
        std::memcpy(&t, p.arrayData_.get() + sizeof t * e, sizeof t);
        VdbLog(level, "[VdbStatement] value[%1] = %2-%3-%4 %5:%6:%7.%8", e, t.year, t.month, t.day, t.hour, t.minute,
               t.second, t.fraction);
      } else {
        // Elements narrower than 8 bytes are copied to the start of a zeroed slot, the same layout
        // SetInt produces, so Scalar can treat array elements and single values alike.
        int64_t slot = 0;
        size_t es = static_cast<size_t>(p.length_);
        if (p.arrayData_) std::memcpy(&slot, p.arrayData_.get() + es * e, std::min<size_t>(es, 8));
        VdbLog(level, "[VdbStatement] value[%1] = %2", e, Scalar(p, p.kind_, slot));
      }
    }
  }
}

}  // namespace ZyvoVdb
