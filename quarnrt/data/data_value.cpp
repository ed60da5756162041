#include "quarnrt/data/data_value.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>

#include "quarnrt/data/bump_arena.h"
#include "quarnrt/data/nesting.h"

namespace quarn::data {

// --- value arenas

namespace {

using bump::Chunk;

// Chunks grow from 4 KB to 1 MB, each twice the last.
struct ValueChunks {
  static constexpr std::size_t kFirstChunk = 4096;
  static constexpr std::size_t kMaxChunk = std::size_t{1} << 20;
  std::size_t nextChunk = kFirstChunk;

  std::size_t ChunkBytes(std::size_t room) {
    std::size_t n = nextChunk;
    while (n - sizeof(Chunk) < room) n *= 2;
    nextChunk = std::min(std::max(n, nextChunk * 2), kMaxChunk);
    return n;
  }

  // Chunks of arenas that died wait here, per size, for the next arenas,
  // up to kPooledBytes in all, so that a decode neither maps nor faults in
  // fresh pages each time: freed to the heap, the chunks below 1 MB left
  // its top free above the trim threshold, and the heap gave those pages
  // back after every decode. The first chunk of each size still goes back
  // to the heap: the heap raises its own mapping and trimming thresholds
  // only when it sees a large mapped block come back, and without that the
  // process's other large texts (answers, request bodies) were mapped and
  // trimmed on each use.
  // A 10 MB text's values take about 45 MB of chunks.
  static constexpr std::size_t kPooledBytes = std::size_t{64} << 20;
  static constexpr int kClasses = 9;  // 4 KB to 1 MB
  struct Pool {
    std::mutex mu;
    Chunk* free[kClasses] = {};
    bool gaveBack[kClasses] = {};
    std::size_t bytes = 0;
  };
  static Pool& ThePool() {
    static Pool* p = new Pool();  // never destroyed: arenas may die during exit
    return *p;
  }
  static int ClassOf(std::size_t n) {
    int c = 0;
    while ((kFirstChunk << c) < n) ++c;
    return (kFirstChunk << c) == n && c < kClasses ? c : -1;
  }
  // Besides, each thread keeps one first-size chunk of its own: an arena
  // of a small answer, made and dropped on the same thread, then takes no
  // lock shared with the other threads.
  struct ThreadChunk {
    Chunk* chunk = nullptr;
    ~ThreadChunk();
  };
  static inline thread_local bool threadChunkGone = false;
  static ThreadChunk& Mine() {
    static thread_local ThreadChunk t;
    return t;
  }
  static Chunk* TakePooled(std::size_t n) {
    const int k = ClassOf(n);
    if (k < 0) return nullptr;
    if (k == 0 && !threadChunkGone) {
      if (Chunk* c = std::exchange(Mine().chunk, nullptr)) return c;
    }
    return TakeShared(k, n);
  }
  static bool GivePooled(Chunk* c) {
    const int k = ClassOf(c->bytes);
    if (k < 0) return false;
    if (k == 0 && !threadChunkGone) {
      ThreadChunk& t = Mine();
      if (t.chunk == nullptr) {
        t.chunk = c;
        return true;
      }
    }
    return GiveShared(c, k);
  }
  static Chunk* TakeShared(int k, std::size_t n) {
    Pool& p = ThePool();
    std::lock_guard l(p.mu);
    Chunk* c = p.free[k];
    if (c != nullptr) {
      p.free[k] = c->next;
      p.bytes -= n;
    }
    return c;
  }
  static bool GiveShared(Chunk* c, int k) {
    Pool& p = ThePool();
    std::lock_guard l(p.mu);
    if (!p.gaveBack[k]) {
      p.gaveBack[k] = true;
      return false;
    }
    if (p.bytes + c->bytes > kPooledBytes) return false;
    c->next = p.free[k];
    p.free[k] = c;
    p.bytes += c->bytes;
    return true;
  }
};

ValueChunks::ThreadChunk::~ThreadChunk() {
  threadChunkGone = true;
  if (chunk != nullptr && !GiveShared(chunk, 0)) {
    QUARN_UNPOISON(chunk, chunk->bytes);
    std::free(chunk);
  }
}

using Arena = bump::Arena<ValueChunks>;

thread_local Arena* openArena = nullptr;

}  // namespace

namespace node_alloc {
// Held by a dying container: the blocks released meanwhile are dropped
// from their arena together (see Deallocate).
struct ReleaseBatch {
  ReleaseBatch() noexcept;
  ~ReleaseBatch();
  ReleaseBatch(const ReleaseBatch&) = delete;
  ReleaseBatch& operator=(const ReleaseBatch&) = delete;
};
}  // namespace node_alloc

ValueArena::ValueArena() : arena_(nullptr), saved_(nullptr) {
  if (openArena != nullptr) return;
  auto* a = new Arena();
  openArena = a;
  arena_ = a;
}

ValueArena::ValueArena(Compact) : arena_(nullptr), saved_(openArena) {
  auto* a = new Arena();
  a->heapLeft = 0;
  openArena = a;
  arena_ = a;
}

ValueArena::~ValueArena() {
  if (arena_ == nullptr) return;
  auto* a = static_cast<Arena*>(arena_);
  openArena = static_cast<Arena*>(saved_);
  a->Close();
}

ValueArena::Suspend::Suspend() : saved_(openArena) { openArena = nullptr; }
ValueArena::Suspend::~Suspend() { openArena = static_cast<Arena*>(saved_); }

namespace node_alloc {

void* Allocate(std::size_t bytes) { return bump::Allocate(openArena, bytes); }

// The arena outlives the batch: the dying container's own block is still
// counted.
namespace {
static_assert(sizeof(bump::BlockHeader) == kBlockHeaderBytes && offsetof(bump::BlockHeader, arena) == 0);

void FlushBatch() {
  if (batch.count > 0) static_cast<Arena*>(batch.arena)->Drop(batch.count);
  batch.arena = nullptr;
  batch.count = 0;
}
}  // namespace

void DeallocateSlow(void* p) noexcept {
  if (batch.depth > 0 && p != nullptr) {
    auto* h = static_cast<bump::BlockHeader*>(p) - 1;
    if (auto* a = static_cast<Arena*>(h->arena); a != nullptr) {
      bump::PoisonBlock(h);
      FlushBatch();
      batch.arena = a;
      ++batch.count;
      return;
    }
  }
  bump::Deallocate<Arena>(p);
}

ReleaseBatch::ReleaseBatch() noexcept { ++batch.depth; }
ReleaseBatch::~ReleaseBatch() {
  if (--batch.depth == 0) FlushBatch();
}

}  // namespace node_alloc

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

// Trees may be far deeper than the stack allows to unwind recursively. A
// release recurses through at most kInlineRelease levels; below that the
// children that would die with their parent are handed to a drain loop,
// which releases them one at a time from a fresh depth. Ordinary trees
// thus die without the drain's list, whose growth in the middle of many
// frees costs more than the frees.
constexpr int kInlineRelease = 64;
thread_local int releaseDepth = 0;
thread_local std::vector<DataValuePtr>* pendingRelease = nullptr;

template <class Take, class Clear>
void ReleaseChildren(Take&& take, Clear&& clear) {
  if (releaseDepth < kInlineRelease) {
    ++releaseDepth;
    clear();
    --releaseDepth;
    return;
  }
  if (pendingRelease != nullptr) {
    take(*pendingRelease);
    return;
  }
  std::vector<DataValuePtr> pending;
  take(pending);
  if (pending.empty()) return;
  pendingRelease = &pending;
  const int depth = releaseDepth;
  releaseDepth = 0;
  while (!pending.empty()) {
    DataValuePtr p = std::move(pending.back());
    pending.pop_back();
    p.reset();
  }
  releaseDepth = depth;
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
  node_alloc::ReleaseBatch batch;
  ReleaseChildren([this](std::vector<DataValuePtr>& into) { Defer(value_, into); }, [this] { value_.reset(); });
}

ListValue::~ListValue() {
  node_alloc::ReleaseBatch batch;
  ReleaseChildren(
      [this](std::vector<DataValuePtr>& into) {
        for (auto& c : list_) Defer(c, into);
      },
      [this] {
        // The items of a long list lie apart: their counts are asked for a few
        // items ahead of their release, so that the misses overlap.
        constexpr std::size_t kAhead = 16;
        const std::size_t n = list_.size();
        for (std::size_t i = 0; i < n; ++i) {
          if (i + kAhead < n) __builtin_prefetch(list_[i + kAhead].get(), 1);
          list_[i].reset();
        }
        list_.clear();
      });
}

StructValue::~StructValue() {
  node_alloc::ReleaseBatch batch;
  ReleaseChildren([this](std::vector<DataValuePtr>& into) {
    for (auto& [_, c] : fields_) Defer(c, into);
  }, [this] { fields_.clear(); });
}

// --- sealed trees

void AbortSealedChange() {
  std::fputs("quarn::data: a sealed value was changed\n", stderr);
  std::abort();
}

namespace {

// The tree's height in container levels, v's own counted; stops counting
// past the limit, so that a deeper tree costs no deeper recursion.
int HeightOf(const DataValue* v, int limit) {
  if (v == nullptr || !IsContainer(*v)) return 0;
  if (limit <= 0) return 1;
  int below = 0;
  auto child = [&](const DataValue* c) {
    if (below < limit) below = std::max(below, HeightOf(c, limit - 1));
  };
  switch (v->Type()) {
    case DataType::OPTIONAL:
      child(static_cast<const OptionalValue*>(v)->Value().get());
      break;
    case DataType::LIST:
      for (const auto& c : static_cast<const ListValue*>(v)->List()) child(c.get());
      break;
    default:
      for (const auto& [_, c] : static_cast<const StructValue*>(v)->Fields()) child(c.get());
      break;
  }
  return below + 1;
}

}  // namespace

bool Seal(const DataValue* root) {
  if (root == nullptr) return true;
  if (HeightOf(root, kMaxSealedHeight) > kMaxSealedHeight) return false;
  // Bounded by the height checked above.
  auto seal = [](auto& self, const DataValue* v) -> void {
    if (v == nullptr) return;
    std::uint16_t open = 0;
    v->seal_.compare_exchange_strong(open, 1, std::memory_order_relaxed);
    if (!IsContainer(*v)) return;
    switch (v->Type()) {
      case DataType::OPTIONAL:
        self(self, static_cast<const OptionalValue*>(v)->Value().get());
        break;
      case DataType::LIST:
        for (const auto& c : static_cast<const ListValue*>(v)->List()) self(self, c.get());
        break;
      default:
        for (const auto& [_, c] : static_cast<const StructValue*>(v)->Fields()) self(self, c.get());
        break;
    }
  };
  seal(seal, root);
  return true;
}

// --- field tables

FieldTable::FieldTable(std::initializer_list<value_type> init) {
  v_.reserve(init.size());
  for (const auto& f : init) try_emplace(f.first, f.second);
}

FieldTable::iterator FieldTable::lower_bound(std::string_view name) {
  return std::lower_bound(v_.begin(), v_.end(), name,
                          [](const value_type& f, std::string_view n) { return std::string_view(f.first) < n; });
}

FieldTable::const_iterator FieldTable::lower_bound(std::string_view name) const {
  return std::lower_bound(v_.begin(), v_.end(), name,
                          [](const value_type& f, std::string_view n) { return std::string_view(f.first) < n; });
}

FieldTable::iterator FieldTable::find(std::string_view name) {
  auto it = lower_bound(name);
  return it != v_.end() && it->first == name ? it : v_.end();
}

FieldTable::const_iterator FieldTable::find(std::string_view name) const {
  auto it = lower_bound(name);
  return it != v_.end() && it->first == name ? it : v_.end();
}

DataValuePtr& FieldTable::at(std::string_view name) {
  auto it = find(name);
  if (it == v_.end()) throw std::out_of_range("FieldTable::at");
  return it->second;
}

const DataValuePtr& FieldTable::at(std::string_view name) const {
  auto it = find(name);
  if (it == v_.end()) throw std::out_of_range("FieldTable::at");
  return it->second;
}

std::pair<FieldTable::iterator, bool> FieldTable::Slot(std::string_view name) {
  // Fields mostly arrive in name order: then the new one goes last.
  if (v_.empty() || Before(v_.back().first, name)) return {v_.end(), false};
  auto it = lower_bound(name);
  return {it, it != v_.end() && it->first == name};
}

void FieldTable::PutSlow(std::string_view name, DataValuePtr value) {
  insert_or_assign(std::string(name), std::move(value));
}

std::pair<FieldTable::iterator, bool> FieldTable::insert_or_assign(std::string name, DataValuePtr value) {
  auto [it, found] = Slot(name);
  if (found) {
    it->second = std::move(value);
    return {it, false};
  }
  return {v_.emplace(it, std::move(name), std::move(value)), true};
}

std::pair<FieldTable::iterator, bool> FieldTable::try_emplace(std::string name, DataValuePtr value) {
  auto [it, found] = Slot(name);
  if (found) return {it, false};
  return {v_.emplace(it, std::move(name), std::move(value)), true};
}

FieldTable::size_type FieldTable::erase(std::string_view name) {
  auto it = find(name);
  if (it == v_.end()) return 0;
  v_.erase(it);
  return 1;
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
  if (IsSealed()) AbortSealedChange();
  fields_.insert_or_assign(std::move(name), std::move(value));
}

void StructValue::SetStringField(std::string name, std::string_view text) {
  SetField(std::move(name), NewStringValue(text));
}

zelc::Result<std::string> StructValue::StringField(std::string_view name) const {
  auto it = fields_.find(name);
  if (it == fields_.end()) return zelc::Fail("quarn.data.structure.getfield.unknown " + std::string(name));
  const DataValue* v = it->second.get();
  if (v == nullptr || v->Type() != DataType::STRING) {
    return zelc::Fail("quarn.data.structure.getfield.mismatch. Expected string but got " +
                      std::string(TypeName(v)));
  }
  return std::string(static_cast<const StringValue*>(v)->Value());
}

// --- nesting

namespace {
thread_local int nestingDepth = 0;
}

NestingGuard::NestingGuard() : depth_(++nestingDepth) {}
NestingGuard::~NestingGuard() { --nestingDepth; }

l10n::Error NestingTooDeepError() {
  return l10n::NewRuntimeError("quarn.data.nesting.too.deep", {{"limit", std::to_string(kMaxNesting)}});
}

}  // namespace quarn::data
