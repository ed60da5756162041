/*
 * Holds JSON trees in a tagged union: kind_ says which union member is alive, and each change of
 * kind ends the old member before it starts another. Arrays and objects take their blocks from the
 * arena open on the current thread, or from the heap when none is open. Object members stay sorted
 * by name, which lookup, insertion, removal and comparison all build on. Releasing a tree recurses
 * for a bounded number of levels and then carries on from a list, so a deep tree cannot exhaust
 * the stack.
 */
#include "quarnrt/data/serializers/json_value.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <new>

#include "quarnrt/data/bump_arena.h"

namespace quarn::data::serializers {

// --- block arenas

namespace {

using bump::Chunk;

// Chunks are of one size and wait in a bounded pool between arenas, so that
// a parse neither maps nor faults in fresh pages each time: chunks freed to
// the heap at every parse left its top free and made it give the pages back
// and fault them in again on the next.
struct TreeChunks {
  static constexpr std::size_t kChunkBytes = std::size_t{64} << 10;
  static constexpr std::size_t kPooledChunks = 64;  // 4 MB

  std::size_t ChunkBytes(std::size_t) { return kChunkBytes; }  // blocks are at most 4 KB

  struct Pool {
    std::mutex mu;
    Chunk* free = nullptr;
    std::size_t count = 0;
  };
  static Pool& ThePool() {
    static Pool* p = new Pool();  // never destroyed: trees may die during exit
    return *p;
  }
  // Returns null when the pool is empty. The size is ignored because pooled chunks are all of one
  // size.
  static Chunk* TakePooled(std::size_t) {
    Pool& p = ThePool();
    std::lock_guard l(p.mu);
    Chunk* c = p.free;
    if (c != nullptr) {
      p.free = c->next;
      --p.count;
    }
    return c;
  }
  // On false the pool is full and has not taken the chunk, so it is still the caller's to free.
  static bool GivePooled(Chunk* c) {
    Pool& p = ThePool();
    std::lock_guard l(p.mu);
    if (p.count >= kPooledChunks) return false;
    c->next = p.free;
    p.free = c;
    ++p.count;
    return true;
  }
};

using BlockArena = bump::Arena<TreeChunks>;

// Null while no arena is open on this thread. Each thread has its own pointer, so opening an arena
// on one thread does not affect another.
thread_local BlockArena* openBlockArena = nullptr;

}  // namespace

namespace json_blocks {

void* Allocate(std::size_t bytes) { return bump::Allocate(openBlockArena, bytes); }

void Deallocate(void* p) noexcept { bump::Deallocate<BlockArena>(p); }

}  // namespace json_blocks

JsonBlockArena::JsonBlockArena() : arena_(nullptr) {
  if (openBlockArena != nullptr) return;
  auto* a = new BlockArena();
  openBlockArena = a;
  arena_ = a;
}

// Must run on the thread that opened the arena, since it clears that thread's pointer. An inner
// arena has a null arena_ and leaves the outer one open.
JsonBlockArena::~JsonBlockArena() {
  if (arena_ == nullptr) return;
  auto* a = static_cast<BlockArena*>(arena_);
  openBlockArena = nullptr;
  a->Close();
}

// --- values

void JsonValue::Destroy() {
  // Leaves kind_ as it was, so the caller must set a new kind or start a new member before this
  // value's destructor runs; otherwise the same member would be ended twice.
  switch (kind_) {
    case Kind::kString:
    case Kind::kNumber:
      text_.~basic_string();
      break;
    case Kind::kArray:
      items_.~Array();
      break;
    case Kind::kObject:
      members_.~Object();
      break;
    case Kind::kNull:
    case Kind::kBool:
      break;
  }
}

void JsonValue::Become(Kind k) {
  Destroy();
  kind_ = k;
  switch (k) {
    case Kind::kString:
    case Kind::kNumber:
      new (&text_) std::string();
      break;
    case Kind::kArray:
      new (&items_) Array();
      break;
    case Kind::kObject:
      new (&members_) Object();
      break;
    case Kind::kNull:
    case Kind::kBool:
      none_ = 0;
      break;
  }
}

JsonValue::JsonValue(const JsonValue& o) : kind_(o.kind_), bool_(o.bool_) {
  switch (kind_) {
    case Kind::kString:
    case Kind::kNumber:
      new (&text_) std::string(o.text_);
      break;
    case Kind::kArray:
      new (&items_) Array(o.items_);
      break;
    case Kind::kObject:
      new (&members_) Object(o.members_);
      break;
    case Kind::kNull:
    case Kind::kBool:
      none_ = 0;
      break;
  }
}

// The source keeps its kind and a moved-out but live member, which its own destructor still ends.
JsonValue::JsonValue(JsonValue&& o) noexcept : kind_(o.kind_), bool_(o.bool_) {
  switch (kind_) {
    case Kind::kString:
    case Kind::kNumber:
      new (&text_) std::string(std::move(o.text_));
      break;
    case Kind::kArray:
      new (&items_) Array(std::move(o.items_));
      break;
    case Kind::kObject:
      new (&members_) Object(std::move(o.members_));
      break;
    case Kind::kNull:
    case Kind::kBool:
      none_ = 0;
      break;
  }
}

JsonValue& JsonValue::operator=(const JsonValue& o) {
  if (this != &o) {
    // Copying first means that an allocation failure leaves this value as it was, and that o may
    // be a part of this value.
    JsonValue copy(o);
    *this = std::move(copy);
  }
  return *this;
}

JsonValue& JsonValue::operator=(JsonValue&& o) noexcept {
  if (this == &o) return *this;
  // The source may sit inside this value (v = std::move(v.Items()[0])):
  // take it out before this value's own member ends.
  JsonValue taken(std::move(o));
  Destroy();
  kind_ = taken.kind_;
  bool_ = taken.bool_;
  switch (kind_) {
    case Kind::kString:
    case Kind::kNumber:
      new (&text_) std::string(std::move(taken.text_));
      break;
    case Kind::kArray:
      new (&items_) Array(std::move(taken.items_));
      break;
    case Kind::kObject:
      new (&members_) Object(std::move(taken.members_));
      break;
    case Kind::kNull:
    case Kind::kBool:
      none_ = 0;
      break;
  }
  return *this;
}

void JsonValue::ReleaseChildren(int depth, std::vector<JsonValue>& pending) {
  constexpr int kRecursiveLevels = 64;
  auto release = [&](JsonValue& c) {
    if (!c.IsFilledContainer()) return;
    if (depth >= kRecursiveLevels) {
      // The move takes over the container's storage and leaves c an empty container, so c's own
      // destructor has no children left to visit.
      pending.push_back(std::move(c));
      return;
    }
    c.ReleaseChildren(depth + 1, pending);
    c.Destroy();
    c.kind_ = Kind::kNull;
  };
  if (kind_ == Kind::kArray) {
    for (JsonValue& v : items_) release(v);
  } else if (kind_ == Kind::kObject) {
    for (JsonMember& m : members_) release(m.value);
  }
}

void JsonValue::Release() {
  if (IsFilledContainer()) {
    // A tree as deep as the reader allows must not cost stack per level:
    // containers below a few dozen levels are ended from a list instead.
    std::vector<JsonValue> pending;
    // The root is depth 0. Containers down to level 64 are emptied by recursion, and filled ones
    // at level 65 go to pending, where each restarts as a root at depth 0.
    ReleaseChildren(0, pending);
    while (!pending.empty()) {
      // Taken out of the list before its children are released: ReleaseChildren may push to
      // pending, and a reference into the vector could then dangle.
      JsonValue v = std::move(pending.back());
      pending.pop_back();
      v.ReleaseChildren(0, pending);
      v.Destroy();
      v.kind_ = Kind::kNull;
    }
  }
  // By now the children are nulls, scalars or empty containers, so ending the vector goes just one
  // level deeper.
  Destroy();
}

const std::string& JsonValue::EmptyText() {
  static const std::string empty;
  return empty;
}
const JsonValue::Array& JsonValue::EmptyItems() {
  static const Array empty;
  return empty;
}
const JsonValue::Object& JsonValue::EmptyMembers() {
  static const Object empty;
  return empty;
}

JsonValue JsonValue::Bool(bool b) {
  JsonValue v;
  // Null and bool share none_, so the kind can change without ending or starting a union member.
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}

// The text is not checked here, and AppendJson later writes it out unchanged.
JsonValue JsonValue::Number(std::string text) {
  JsonValue v;
  v.Become(Kind::kNumber);
  v.text_ = std::move(text);
  return v;
}

JsonValue JsonValue::Integer(std::int64_t n) { return Number(std::to_string(n)); }

JsonValue JsonValue::String(std::string s) {
  JsonValue v;
  v.Become(Kind::kString);
  v.text_ = std::move(s);
  return v;
}

JsonValue JsonValue::MakeArray(Array items) {
  JsonValue v;
  v.Become(Kind::kArray);
  v.items_ = std::move(items);
  return v;
}

JsonValue JsonValue::MakeObject() {
  JsonValue v;
  v.Become(Kind::kObject);
  return v;
}

namespace {
struct NameLess {
  bool operator()(const JsonMember& m, std::string_view n) const { return m.name < n; }
};
}  // namespace

// A binary search, so it needs sorted members: whoever appends through Members() must call
// NormalizeMembers first. The pointer is lost once the member vector grows or shifts.
const JsonValue* JsonValue::Find(std::string_view name) const {
  if (kind_ != Kind::kObject) return nullptr;
  const Object* obj = &members_;
  auto it = std::lower_bound(obj->begin(), obj->end(), name, NameLess{});
  if (it == obj->end() || it->name != name) return nullptr;
  return &it->value;
}

JsonValue* JsonValue::Find(std::string_view name) {
  return const_cast<JsonValue*>(static_cast<const JsonValue*>(this)->Find(name));
}

// A value of another kind loses its content here, because Members() turns it into an empty object.
// An existing name keeps its place and gets the new value; a new one is inserted where the order
// stays ascending.
void JsonValue::Set(std::string name, JsonValue value) {
  auto& obj = Members();
  auto it = std::lower_bound(obj.begin(), obj.end(), name, NameLess{});
  if (it != obj.end() && it->name == name) {
    it->value = std::move(value);
    return;
  }
  obj.insert(it, JsonMember{std::move(name), std::move(value)});
}

void JsonValue::Erase(std::string_view name) {
  if (kind_ != Kind::kObject) return;
  auto& obj = members_;
  auto it = std::lower_bound(obj.begin(), obj.end(), name, NameLess{});
  if (it != obj.end() && it->name == name) obj.erase(it);
}

std::string_view JsonValue::KindName() const {
  // Indexed by the kind's number, so the order must match the Kind enum.
  static constexpr std::string_view kNames[] = {"null", "bool", "number", "string", "array", "object"};
  return kNames[static_cast<int>(kind_)];
}

bool operator==(const JsonValue& a, const JsonValue& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case JsonValue::Kind::kNull:
      return true;
    case JsonValue::Kind::kBool:
      return a.bool_ == b.bool_;
    case JsonValue::Kind::kNumber:
    case JsonValue::Kind::kString:
      // Numbers compare by their text, so 1 and 1.0 are different values.
      return a.text_ == b.text_;
    case JsonValue::Kind::kArray:
      return a.items_ == b.items_;
    case JsonValue::Kind::kObject:
      return a.members_ == b.members_;
  }
  return false;
}

void NormalizeMembers(JsonValue::Object& members) {
  if (members.size() < 2) return;
  bool sorted = true;
  for (std::size_t i = 1; i < members.size(); ++i) {
    // Equal neighbours also count as unsorted, so that duplicates reach the pass below.
    if (!(members[i - 1].name < members[i].name)) {
      sorted = false;
      break;
    }
  }
  if (sorted) return;
  // Stability keeps equal names in order of arrival, which is how the last one can win: b:1, a:2,
  // b:3 sorts to a:2, b:1, b:3 and ends as a:2, b:3.
  std::stable_sort(members.begin(), members.end(),
                   [](const JsonMember& a, const JsonMember& b) { return a.name < b.name; });
  // Keep the last of each run of equal names.
  std::size_t out = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].name == members[i].name) continue;
    // The test avoids moving a member onto itself while nothing has been dropped yet.
    if (out != i) members[out] = std::move(members[i]);
    ++out;
  }
  members.resize(out);
}

}  // namespace quarn::data::serializers
