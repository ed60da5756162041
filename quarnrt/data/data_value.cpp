#include "quarnrt/data/data_value.h"

#include <charconv>
#include <cmath>

#include "quarnrt/data/nesting.h"

namespace quarn::data {

namespace {

constexpr std::string_view kTypeNames[] = {"",     "VOID",     "INTEGER", "DOUBLE",        "BOOLEAN",
                                           "BLOB", "STRING",   "ERROR",   "OPTIONAL",      "LIST",
                                           "STRUCTURE", "OPAQUE", "SECRET", "STRUCTURE_REF", "DYNAMIC_STRUCTURE",
                                           "ANY_ERROR"};

bool IsContainer(const DataValue& v) {
  switch (v.Type()) {
    case DataType::OPTIONAL:
    case DataType::LIST:
    case DataType::STRUCTURE:
    case DataType::ERROR:
      return true;
    default:
      return false;
  }
}

// Trees may be far deeper than the stack allows to unwind recursively: the
// outermost destructor on a thread takes over the children that would die
// with their parent and releases them one at a time.
thread_local std::vector<DataValuePtr>* pendingRelease = nullptr;

template <class Take>
void ReleaseChildren(Take&& take) {
  if (pendingRelease != nullptr) {
    take(*pendingRelease);
    return;
  }
  std::vector<DataValuePtr> pending;
  take(pending);
  if (pending.empty()) return;
  pendingRelease = &pending;
  while (!pending.empty()) {
    DataValuePtr p = std::move(pending.back());
    pending.pop_back();
    p.reset();
  }
  pendingRelease = nullptr;
}

void Defer(DataValuePtr& child, std::vector<DataValuePtr>& into) {
  if (child && child.use_count() == 1 && IsContainer(*child)) into.push_back(std::move(child));
}

}  // namespace

std::string_view String(DataType t) {
  int n = static_cast<int>(t);
  if (n < 1 || n > 15) return {};
  return kTypeNames[n];
}

std::string_view TypeName(const DataValue* v) { return v ? String(v->Type()) : std::string_view("nil"); }

std::string FormatDouble(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, sci.ptr - buf);
  auto e = s.find('e');
  int exp = 0;
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  if (exp < -4 || exp >= 6) return std::string(s);
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr - buf);
}

std::string DoubleValue::String() const { return FormatDouble(value_); }

OptionalValue::~OptionalValue() {
  ReleaseChildren([this](std::vector<DataValuePtr>& into) { Defer(value_, into); });
}

ListValue::~ListValue() {
  ReleaseChildren([this](std::vector<DataValuePtr>& into) {
    for (auto& c : list_) Defer(c, into);
  });
}

StructValue::~StructValue() {
  ReleaseChildren([this](std::vector<DataValuePtr>& into) {
    for (auto& [_, c] : fields_) Defer(c, into);
  });
}

zelc::Result<DataValuePtr> StructValue::Field(std::string_view name) const {
  auto it = fields_.find(name);
  if (it == fields_.end()) return zelc::Fail("quarn.data.structure.getfield.unknown " + std::string(name));
  return it->second;
}

const DataValue* StructValue::FindField(std::string_view name) const {
  auto it = fields_.find(name);
  return it == fields_.end() ? nullptr : it->second.get();
}

std::vector<std::string> StructValue::FieldNames() const {
  std::vector<std::string> out;
  out.reserve(fields_.size());
  for (const auto& [name, _] : fields_) out.push_back(name);
  return out;
}

void StructValue::SetField(std::string name, DataValuePtr value) {
  fields_.insert_or_assign(std::move(name), std::move(value));
}

void StructValue::SetStringField(std::string name, std::string text) {
  SetField(std::move(name), NewStringValue(std::move(text)));
}

zelc::Result<std::string> StructValue::StringField(std::string_view name) const {
  auto it = fields_.find(name);
  if (it == fields_.end()) return zelc::Fail("quarn.data.structure.getfield.unknown " + std::string(name));
  const DataValue* v = it->second.get();
  if (v == nullptr || v->Type() != DataType::STRING) {
    return zelc::Fail("quarn.data.structure.getfield.mismatch. Expected string but got " +
                      std::string(TypeName(v)));
  }
  return static_cast<const StringValue*>(v)->Value();
}

// --- nesting

namespace {
thread_local int nestingDepth = 0;
}

NestingGuard::NestingGuard() : tooDeep_(++nestingDepth > kMaxNesting) {}
NestingGuard::~NestingGuard() { --nestingDepth; }

l10n::Error NestingTooDeepError() {
  return l10n::NewRuntimeError("quarn.data.nesting.too.deep", {{"limit", std::to_string(kMaxNesting)}});
}

}  // namespace quarn::data
