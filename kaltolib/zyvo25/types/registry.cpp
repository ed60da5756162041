/*
 * Resolves type names to descriptors from two tables: a generated one, filled once and then read
 * without a lock, and one that grows through Add under a shared mutex. It also holds the text
 * forms of object references and counter names.
 */
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "kaltolib/zyvo25/types/types.h"

namespace kalto::types {

namespace {

const std::unordered_map<std::string_view, const xml::Type*>& Registry() {
  // Allocated and not freed, so lookups still work while other statics are destroyed. The keys are
  // views, so the entry names must live as long as the table.
  static const auto* m = [] {
    auto* r = new std::unordered_map<std::string_view, const xml::Type*>();
    auto entries = GeneratedRegistry();
    r->reserve(entries.size());
    for (const RegistryEntry& e : entries) (*r)[e.name] = e.type();  // the last registration wins
    return r;
  }();
  return *m;
}

struct Added {
  std::shared_mutex mu;
  std::map<std::string, const xml::Type*, std::less<>> names;
};
Added& Extra() {
  static auto* a = new Added();
  return *a;
}

std::pair<const xml::Type*, bool> Find(std::string_view name) {
  const auto& r = Registry();
  if (auto it = r.find(name); it != r.end()) return {it->second, true};
  Added& a = Extra();
  std::shared_lock l(a.mu);
  if (auto it = a.names.find(name); it != a.names.end()) return {it->second, true};
  return {nullptr, false};
}

}  // namespace

// Adding a name again replaces its type, but a name in the generated table keeps its generated
// type, because Find looks there first.
void Add(std::string_view name, const xml::Type* t) {
  Added& a = Extra();
  std::unique_lock l(a.mu);
  a.names[std::string(name)] = t;
}

std::pair<const xml::Type*, bool> Lookup(std::string_view name) {
  if (auto f = Find(name); f.second) return f;
  constexpr std::string_view kPrefix = "zyvo25:";
  // "zyvo25:TaskInfo" misses as a whole and is then looked up as "TaskInfo". A name shorter than
  // the prefix is harmless, since substr clamps the length.
  if (name.substr(0, kPrefix.size()) == kPrefix) return Find(name.substr(kPrefix.size()));
  return {nullptr, false};
}

Func TypeFunc() {
  Registry();  // complete before the first reader uses it
  return [](std::string_view name) { return Lookup(name); };
}

std::string ManagedObjectReference::String() const { return Type + ":" + Value; }

// Splits at the first colon, so "A:b:c" gives Type "A" and Value "b:c". Without a colon the object
// stays unchanged.
bool ManagedObjectReference::FromString(std::string_view text) {
  size_t c = text.find(':');
  if (c == std::string_view::npos) return false;
  Type = std::string(text.substr(0, c));
  Value = std::string(text.substr(c + 1));
  return true;
}

// A null description counts as an empty key and the dots remain: group "cpu", no name and rollup
// "average" give "cpu..average".
std::string PerfCounterInfo::Name() const {
  auto key = [](const xml::Poly<ElementDescription>& p) {
    const ElementDescription* d = p.Get();
    return d != nullptr ? d->Key : std::string();
  };
  return key(GroupInfo) + "." + key(NameInfo) + "." + RollupType;
}

}  // namespace kalto::types
