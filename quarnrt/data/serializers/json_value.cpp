#include "quarnrt/data/serializers/json_value.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define QUARN_JSON_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUARN_JSON_ASAN 1
#endif
#endif
#if defined(QUARN_JSON_ASAN)
#include <sanitizer/asan_interface.h>
#define JSON_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define JSON_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define JSON_POISON(p, n) ((void)(p), (void)(n))
#define JSON_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace quarn::data::serializers {

// --- block arenas

namespace {

struct BlockArena;

// Before every block: its arena (null: the heap) and its size with this
// header, so that a block can be released anywhere.
struct alignas(8) BlockHeader {
  BlockArena* arena;
  std::size_t bytes;
};

struct Chunk {
  Chunk* next;
};

// Chunks are of one size and wait in a bounded pool between arenas, so that
// a parse neither maps nor faults in fresh pages each time: chunks freed to
// the heap at every parse left its top free and made it give the pages back
// and fault them in again on the next.
constexpr std::size_t kChunkBytes = std::size_t{64} << 10;
constexpr std::size_t kMaxBlock = 4096;   // larger blocks go to the heap
constexpr std::size_t kPooledChunks = 64;  // 4 MB
// The first blocks of an arena come from the heap: a small tree, perhaps
// kept long, is not worth a chunk.
constexpr int kHeapFirst = 32;

struct ChunkPool {
  std::mutex mu;
  Chunk* free = nullptr;
  std::size_t count = 0;
};
ChunkPool& ThePool() {
  static ChunkPool* p = new ChunkPool();  // never destroyed: trees may die during exit
  return *p;
}
Chunk* TakeChunk() {
  {
    ChunkPool& p = ThePool();
    std::lock_guard l(p.mu);
    if (Chunk* c = p.free) {
      p.free = c->next;
      --p.count;
      return c;
    }
  }
  auto* c = static_cast<Chunk*>(std::malloc(kChunkBytes));
  if (c == nullptr) throw std::bad_alloc();
  JSON_POISON(c + 1, kChunkBytes - sizeof(Chunk));
  return c;
}
void GiveChunk(Chunk* c) {
  {
    ChunkPool& p = ThePool();
    std::lock_guard l(p.mu);
    if (p.count < kPooledChunks) {
      c->next = p.free;
      p.free = c;
      ++p.count;
      return;
    }
  }
  JSON_UNPOISON(c, kChunkBytes);
  std::free(c);
}

// Bump allocation for one thread while open; afterwards only released.
// refs counts live blocks plus a bias while the arena is open, so that
// releases during the build never reach zero; the owner adds its count of
// handed-out blocks when it closes.
struct BlockArena {
  static constexpr std::int64_t kOpenBias = std::int64_t{1} << 62;
  std::atomic<std::int64_t> refs{kOpenBias};
  std::int64_t handedOut = 0;
  int heapLeft = kHeapFirst;
  char* cur = nullptr;
  char* end = nullptr;
  Chunk* chunks = nullptr;

  void* Take(std::size_t bytes) {
    if (static_cast<std::size_t>(end - cur) < bytes) {
      Chunk* c = TakeChunk();
      c->next = chunks;
      chunks = c;
      cur = reinterpret_cast<char*>(c + 1);
      end = reinterpret_cast<char*>(c) + kChunkBytes;
    }
    void* p = cur;
    cur += bytes;
    ++handedOut;
    return p;
  }
  void Drop(std::int64_t n) {
    if (refs.fetch_sub(n, std::memory_order_acq_rel) == n) {
      for (Chunk* c = chunks; c != nullptr;) {
        Chunk* next = c->next;
        JSON_POISON(c + 1, kChunkBytes - sizeof(Chunk));
        GiveChunk(c);
        c = next;
      }
      delete this;
    }
  }
};

static_assert(sizeof(BlockHeader) == 16 && sizeof(Chunk) % 8 == 0);

thread_local BlockArena* openBlockArena = nullptr;

}  // namespace

namespace json_blocks {

void* Allocate(std::size_t bytes) {
  const std::size_t total = (bytes + sizeof(BlockHeader) + 7) & ~std::size_t{7};
  BlockArena* a = openBlockArena;
  if (a != nullptr && a->heapLeft > 0) {
    --a->heapLeft;
    a = nullptr;
  }
  BlockHeader* h;
  if (a != nullptr && total <= kMaxBlock) {
    h = static_cast<BlockHeader*>(a->Take(total));
    JSON_UNPOISON(h, total);
  } else {
    a = nullptr;
    h = static_cast<BlockHeader*>(std::malloc(total));
    if (h == nullptr) throw std::bad_alloc();
  }
  h->arena = a;
  h->bytes = total;
  return h + 1;
}

void Deallocate(void* p) noexcept {
  if (p == nullptr) return;
  BlockHeader* h = static_cast<BlockHeader*>(p) - 1;
  BlockArena* a = h->arena;
  if (a == nullptr) {
    std::free(h);
    return;
  }
  JSON_POISON(h, h->bytes);
  a->Drop(1);
}

}  // namespace json_blocks

JsonBlockArena::JsonBlockArena() : arena_(nullptr) {
  if (openBlockArena != nullptr) return;
  auto* a = new BlockArena();
  openBlockArena = a;
  arena_ = a;
}

JsonBlockArena::~JsonBlockArena() {
  if (arena_ == nullptr) return;
  auto* a = static_cast<BlockArena*>(arena_);
  openBlockArena = nullptr;
  // Close: live blocks are what was handed out less what was released.
  a->Drop(BlockArena::kOpenBias - a->handedOut);
}

// --- values

void JsonValue::Destroy() {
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
    ReleaseChildren(0, pending);
    while (!pending.empty()) {
      JsonValue v = std::move(pending.back());
      pending.pop_back();
      v.ReleaseChildren(0, pending);
      v.Destroy();
      v.kind_ = Kind::kNull;
    }
  }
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
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}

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
    if (!(members[i - 1].name < members[i].name)) {
      sorted = false;
      break;
    }
  }
  if (sorted) return;
  std::stable_sort(members.begin(), members.end(),
                   [](const JsonMember& a, const JsonMember& b) { return a.name < b.name; });
  // Keep the last of each run of equal names.
  std::size_t out = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].name == members[i].name) continue;
    if (out != i) members[out] = std::move(members[i]);
    ++out;
  }
  members.resize(out);
}

}  // namespace quarn::data::serializers
