/*
 * Checks data values against definitions by recursive descent: a container's Validate checks its
 * own type, enters a nesting level and hands its children to their own definitions. Failures come
 * back as message lists with the innermost cause first and the enclosing field or entry after it.
 * Structures and errors share one merge walk over name-ordered fields, and a structure definition
 * leaves its mark on sealed values it accepted so that it can skip that walk next time. Recursive
 * shapes go through references, which ReferenceResolver must bind to their structures before
 * values are validated.
 */
#include "quarnrt/data/data_definition.h"

#include "quarnrt/data/nesting.h"
#include "quarnrt/log/logger.h"

namespace quarn::data {

namespace {

using l10n::Messages;
using l10n::NewRuntimeError;

Messages One(l10n::Error e) {
  Messages m;
  m.push_back(std::move(e));
  return m;
}

void Append(Messages& to, Messages&& from) {
  for (auto& e : from) to.push_back(std::move(e));
}

Messages Mismatch(std::string_view expected, const DataValue* v) {
  return One(NewRuntimeError("quarn.data.validate.mismatch",
                             {{"expectedType", std::string(expected)}, {"actualType", std::string(TypeName(v))}}));
}

// Values of these three structures may carry a name of their own; their fields are still checked
// as usual.
bool AcceptsAnyName(std::string_view defName) {
  return defName == kMapStruct || defName == kMapEntry || defName == kOperationInput;
}

// The field loop shared by structure and error validation. Name order.
Messages ValidateFields(const std::string& defName, const std::vector<FieldRef>& fields, const StructValue& s,
                        bool optionalMayBeAbsent) {
  // Both tables are in name order: one walk over the two finds every field.
  // A value usually holds just the defined fields, so the next one is
  // tried for the name first.
  const auto& values = s.Fields();
  // The children are read one after the other below; asking for all of
  // them first lets their cache misses overlap.
  for (const auto& v : values) __builtin_prefetch(v.second.get());
  // next only moves forward, which is correct because both sequences ascend by the same byte
  // order. With values a, c and definitions b, c, looking for b skips a and stops at c; b counts
  // as absent, and c is still there for the next round. Values without a definition are passed
  // over silently.
  auto next = values.begin();
  for (const FieldRef& f : fields) {
    while (next != values.end() && std::string_view(next->first) != f.name &&
           std::string_view(next->first) < f.name) {
      ++next;
    }
    if (next == values.end() || std::string_view(next->first) != f.name) {
      // Structures pass true here and errors false, so an absent optional field is an error only
      // in an error value.
      if (optionalMayBeAbsent && f.optional) continue;
      return One(NewRuntimeError("quarn.data.structure.field.missing",
                                 {{"structName", defName}, {"fieldName", std::string(f.name)}}));
    }
    const DataValue* value = (next++)->second.get();
    // A field without a definition must be present, but its value may be anything.
    if (f.def == nullptr) continue;
    Messages errs = f.def->Validate(value);
    if (!errs.empty()) {
      // The field's message follows its cause, so nested structures read from the inside out. The
      // walk ends at the first bad field, unlike a list, which reports each bad entry.
      errs.push_back(NewRuntimeError("quarn.data.structure.field.invalid",
                                     {{"structName", defName}, {"fieldName", std::string(f.name)}}));
      return errs;
    }
  }
  return {};
}

}  // namespace

// The result borrows from the table: the names view its keys and def is not owned, so the table
// must outlive the array and stay unchanged.
std::vector<FieldRef> FieldRefsOf(const DefinitionTable& fields) {
  std::vector<FieldRef> out;
  out.reserve(fields.size());
  for (const auto& [name, def] : fields) out.push_back({name, def.get(), def && def->Type() == DataType::OPTIONAL});
  return out;
}

Messages ValidateType(DataType expected, const DataValue* v) {
  if (v != nullptr && v->Type() == expected) return {};
  return Mismatch(String(expected), v);
}

// ANY_ERROR and OPAQUE are kinds of definition that name no single value type, so comparing type_
// with the value's type would not do for them.
Messages SimpleDefinition::Validate(const DataValue* v) const {
  switch (type_) {
    case DataType::OPAQUE:
      if (v == nullptr) return One(l10n::NewRuntimeErrorNoParam("quarn.data.opaque.definition.null.value"));
      return {};
    case DataType::ANY_ERROR:
      if (v != nullptr && v->Type() == DataType::ERROR) return {};
      return Mismatch("ANY_ERROR", v);
    default:
      return ValidateType(type_, v);
  }
}

// The function-local static is built once, on first call and safely between threads; later calls
// share that one definition.
#define QUARN_SIMPLE_DEF(fn, type)                                                  \
  DataDefinitionPtr fn() {                                                          \
    static const DataDefinitionPtr d = std::make_shared<SimpleDefinition>(type);   \
    return d;                                                                       \
  }
QUARN_SIMPLE_DEF(NewVoidDefinition, DataType::VOID)
QUARN_SIMPLE_DEF(NewIntegerDefinition, DataType::INTEGER)
QUARN_SIMPLE_DEF(NewDoubleDefinition, DataType::DOUBLE)
QUARN_SIMPLE_DEF(NewBooleanDefinition, DataType::BOOLEAN)
QUARN_SIMPLE_DEF(NewBlobDefinition, DataType::BLOB)
QUARN_SIMPLE_DEF(NewStringDefinition, DataType::STRING)
QUARN_SIMPLE_DEF(NewSecretDefinition, DataType::SECRET)
QUARN_SIMPLE_DEF(NewOpaqueDefinition, DataType::OPAQUE)
QUARN_SIMPLE_DEF(NewAnyErrorDefinition, DataType::ANY_ERROR)
#undef QUARN_SIMPLE_DEF

Messages OptionalDefinition::Validate(const DataValue* v) const {
  // A bare value is not taken as a filled optional: a STRING where an optional is expected gives a
  // mismatch. ValidateType is certain to fail here and only builds the message.
  if (v == nullptr || v->Type() != DataType::OPTIONAL) return ValidateType(DataType::OPTIONAL, v);
  const auto& inner = static_cast<const OptionalValue*>(v)->Value();
  if (!inner) return {};
  // Taken after the empty case, so an empty optional uses up no nesting level. The guard has to
  // stay in scope while the inner value is validated.
  NestingGuard guard;
  if (guard.TooDeep()) return One(NestingTooDeepError());
  return element_ ? element_->Validate(inner.get()) : Messages{};
}

Messages ListDefinition::Validate(const DataValue* v) const {
  if (v != nullptr && v->Type() == DataType::STRUCTURE) return ValidateMapStruct(*static_cast<const StructValue*>(v));
  if (v == nullptr || v->Type() != DataType::LIST) return ValidateType(DataType::LIST, v);
  NestingGuard guard;
  if (guard.TooDeep()) return One(NestingTooDeepError());
  Messages out;
  const auto& list = static_cast<const ListValue*>(v)->List();
  constexpr std::size_t kAhead = 16;  // elements asked for before they are checked
  for (std::size_t i = 0; i < list.size() && i < kAhead; ++i) __builtin_prefetch(list[i].get());
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!element_) break;
    // Keeps the requests a fixed distance ahead. In a list of 20, the loop above asks for 0 to 15,
    // and rounds 0 to 3 ask for 16 to 19.
    if (i + kAhead < list.size()) __builtin_prefetch(list[i + kAhead].get());
    Messages errs = element_->Validate(list[i].get());
    if (errs.empty()) continue;
    // Causes first, then the entry that holds them: for a list of strings holding "a" and 1, the
    // mismatch comes first, then the invalid entry with index 1.
    Append(out, std::move(errs));
    out.push_back(NewRuntimeError("quarn.data.list.invalid.entry",
                                  {{"value", std::string(TypeName(list[i].get()))}, {"index", std::to_string(i)}}));
  }
  return out;
}

Messages ListDefinition::ValidateMapStruct(const StructValue& s) const {
  // Only a map may arrive in structure form: each field is an entry whose
  // name is the key.
  const StructDefinition* entry = nullptr;
  if (element_ && element_->Type() == DataType::STRUCTURE) {
    entry = static_cast<const StructDefinition*>(element_.get());
    if (entry->Name() != kMapEntry) entry = nullptr;
  }
  // Any other element definition makes this an ordinary list, so the structure is reported as a
  // type mismatch.
  if (entry == nullptr) return Mismatch("LIST", &s);
  DataDefinitionPtr valueDef = entry->Field("value");
  // An entry definition without a "value" field sets no rule for the values, so the map passes as
  // it is.
  if (!valueDef) return {};
  NestingGuard guard;
  if (guard.TooDeep()) return One(NestingTooDeepError());
  Messages out;
  // The index is the field's place in name order, not the order of insertion: with a = 1 and b =
  // "text" against integer values, b is reported at index 1.
  std::size_t i = 0;
  for (const auto& [name, value] : s.Fields()) {
    Messages errs = valueDef->Validate(value.get());
    if (!errs.empty()) {
      Append(out, std::move(errs));
      out.push_back(NewRuntimeError("quarn.data.list.invalid.entry",
                                    {{"value", std::string(TypeName(value.get()))}, {"index", std::to_string(i)}}));
    }
    ++i;
  }
  return out;
}

DataDefinitionPtr StructDefinition::Field(std::string_view name) const {
  auto it = fields_.find(name);
  return it == fields_.end() ? nullptr : it->second;
}

std::vector<std::string> StructDefinition::FieldNames() const {
  std::vector<std::string> out;
  for (const auto& [n, _] : fields_) out.push_back(n);
  return out;
}

// Safe to call from several threads at once. Relaxed order is enough because only the number
// itself is shared, and no other data is published through it.
std::uint16_t StructDefinition::Mark() const {
  std::uint16_t m = mark_.load(std::memory_order_relaxed);
  if (m != 0) return m;
  static std::atomic<std::uint32_t> next{DataValue::kFirstMark};
  std::uint32_t n = next.load(std::memory_order_relaxed);
  std::uint16_t mine = 1;  // none left
  // A failed exchange reloads n, so the bound is tested again on the fresh value and the counter
  // never passes 0x10000. After that mine stays 1, which is stored like any mark and spares later
  // calls this loop.
  while (n <= 0xFFFF) {
    if (next.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) {
      mine = static_cast<std::uint16_t>(n);
      break;
    }
  }
  // If two threads get here with different numbers, the first one stored wins. The loser's
  // exchange loads the winner's mark into m and returns that, so the definition has a single mark
  // and the loser's number goes unused.
  return mark_.compare_exchange_strong(m, mine, std::memory_order_relaxed) ? mine : m;
}

Messages StructDefinition::Validate(const DataValue* v) const {
  if (v == nullptr || v->Type() != DataType::STRUCTURE) return ValidateType(DataType::STRUCTURE, v);
  const auto& s = *static_cast<const StructValue*>(v);
  NestingGuard guard;
  // Accepted whole before, and unchanged since: only the nesting bound,
  // which depends on where the value sits now, is left to check.
  const std::uint16_t accepted = s.AcceptedBy();
  // The test against 0 matters: a value nobody accepted and a definition that has made no mark
  // both read 0 and would otherwise match. Room is asked for the greatest height a sealed tree can
  // have; when that much is not left, the full walk below finds out whether this value really
  // fits.
  if (accepted != 0 && accepted == mark_.load(std::memory_order_relaxed) && guard.Room(kMaxSealedHeight)) return {};
  if (s.Name() != name_ && !AcceptsAnyName(name_)) {
    return One(NewRuntimeError("quarn.data.structure.name.mismatch", {{"expectedName", name_}, {"actualName", s.Name()}}));
  }
  if (guard.TooDeep()) return One(NestingTooDeepError());
  Messages errs = ValidateFields(name_, refs_, s, true);
  // An open value could still change after being accepted, so only a sealed one is marked. The
  // mark is made here, on first acceptance, so definitions that never accept a sealed value use
  // none up.
  if (errs.empty() && s.IsSealed()) s.SetAcceptedBy(Mark());
  return errs;
}

void StructRefDefinition::SetTarget(const StructDefinitionPtr& target) const {
  // A live target is never replaced, and a null or differently named one is ignored without a
  // message; CheckResolved tells whether the reference was bound.
  if (!target || !target_.expired() || target->Name() != name_) return;
  target_ = target;
}

Messages StructRefDefinition::CheckResolved() const {
  if (!target_.expired()) return {};
  return One(NewRuntimeError("quarn.data.structref.not.resolved", {{"referenceType", name_}}));
}

Messages StructRefDefinition::Validate(const DataValue* v) const {
  // The lock keeps the structure alive for the whole validation, since the reference itself does
  // not own it.
  StructDefinitionPtr target = target_.lock();
  if (!target) return CheckResolved();
  return target->Validate(v);
}

DataDefinitionPtr ErrorDefinition::Field(std::string_view name) const {
  auto it = fields_.find(name);
  return it == fields_.end() ? nullptr : it->second;
}

std::vector<std::string> ErrorDefinition::FieldNames() const {
  std::vector<std::string> out;
  for (const auto& [n, _] : fields_) out.push_back(n);
  return out;
}

// Stricter than a structure: the name must match without exception, and optional fields must be
// present, if only as empty optionals. No acceptance is remembered, so each call walks the fields.
Messages ErrorDefinition::Validate(const DataValue* v) const {
  if (v == nullptr || v->Type() != DataType::ERROR) return ValidateType(DataType::ERROR, v);
  const auto& s = *static_cast<const StructValue*>(v);
  if (s.Name() != name_) {
    return One(NewRuntimeError("quarn.data.structure.name.mismatch", {{"expectedName", name_}, {"actualName", s.Name()}}));
  }
  NestingGuard guard;
  if (guard.TooDeep()) return One(NestingTooDeepError());
  return ValidateFields(name_, refs_, s, false);
}

Messages DynamicStructDefinition::Validate(const DataValue* v) const {
  if (v != nullptr && v->Type() == DataType::STRUCTURE) return {};
  return Mismatch("DYNAMIC_STRUCTURE", v);
}

StructDefinitionPtr NewStructDefinition(std::string name, DefinitionTable fields) {
  if (name.empty()) log::Error("StructDefinition name missing");
  for (const auto& [field, def] : fields) {
    if (!def) {
      log::Errorf("Missing value for field {}", field);
      // The result is never null. Having an empty name, this definition refuses any value that has
      // a name.
      return std::make_shared<StructDefinition>(std::string(), DefinitionTable{});
    }
  }
  return std::make_shared<StructDefinition>(std::move(name), std::move(fields));
}

ErrorDefinitionPtr NewErrorDefinition(std::string name, DefinitionTable fields) {
  if (name.empty()) log::Error("ErrorDefinition name missing");
  for (const auto& [field, def] : fields) {
    // Only logged: the error definition keeps the field, whose presence is then required but whose
    // value goes unchecked.
    if (!def) log::Error("Missing value for field " + field);
  }
  return std::make_shared<ErrorDefinition>(std::move(name), std::move(fields));
}

std::shared_ptr<StructRefDefinition> NewStructRefDefinition(std::string name) {
  return std::make_shared<StructRefDefinition>(std::move(name));
}

std::shared_ptr<DynamicStructDefinition> NewDynamicStructDefinition(std::vector<DataType> validDataTypes) {
  return std::make_shared<DynamicStructDefinition>(std::move(validDataTypes));
}

void ReferenceResolver::AddDefinition(StructDefinitionPtr def) {
  if (!def) return;
  // The name is copied out before def is moved into the table. A later definition of the same name
  // replaces the earlier one.
  std::string name = def->Name();
  definitions_.insert_or_assign(std::move(name), std::move(def));
}

void ReferenceResolver::AddReference(StructRefDefinitionPtr ref) {
  if (ref) references_.push_back(std::move(ref));
}

StructDefinitionPtr ReferenceResolver::Definition(std::string_view name) const {
  auto it = definitions_.find(name);
  return it == definitions_.end() ? nullptr : it->second;
}

Messages ReferenceResolver::ResolveReferences() {
  for (const auto& ref : references_) {
    // References already bound are left alone, so the call can be repeated after adding a
    // definition that was lacking. References after a failing one stay unbound: for a, b, a with
    // only a defined, the third is not reached.
    if (ref->Target()) continue;
    StructDefinitionPtr def = Definition(ref->Name());
    if (!def) {
      return One(NewRuntimeError("quarn.data.structref.structure.not.defined", {{"referenceType", ref->Name()}}));
    }
    // The reference holds its target weakly, so something other than this resolver must keep the
    // definition alive once the resolver is gone; otherwise the reference counts as unresolved
    // again.
    ref->SetTarget(def);
  }
  return {};
}

}  // namespace quarn::data
