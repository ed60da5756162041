// Bump arenas whose blocks each start with a header naming their arena, so
// that a block can be released on any thread, in or out of the arena; the
// arena's chunks go back once its last block is released. Shared by the data
// values' arenas and the parsed JSON tree's block arenas, which differ only
// in how they size and pool their chunks (the Source).
//
// A Source provides:
//   std::size_t ChunkBytes(std::size_t room);  // size of a new chunk that has
//                                              // room bytes after its header
//   static Chunk* TakePooled(std::size_t bytes);  // a kept chunk, or null
//   static bool GivePooled(Chunk* c);             // kept (true) or to be freed
// Include only from .cpp files.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "quarnrt/data/arena_poison.h"

namespace quarn::data::bump {

struct Chunk {
  Chunk* next;
  std::size_t bytes;  // with this header
};

// Only the sanitizer's marks need a block's size: other builds keep the
// header to one word, which most blocks (small nodes) feel.
struct alignas(8) BlockHeader {
  void* arena;  // null: the heap
#if defined(QUARN_ARENA_ASAN)
  std::size_t bytes;  // with this header
#endif
};

static_assert(sizeof(Chunk) % 8 == 0 && sizeof(BlockHeader) % 8 == 0);

inline void SetBlockBytes(BlockHeader* h, std::size_t total) {
#if defined(QUARN_ARENA_ASAN)
  h->bytes = total;
#else
  (void)h, (void)total;
#endif
}
inline void PoisonBlock(BlockHeader* h) {
#if defined(QUARN_ARENA_ASAN)
  QUARN_POISON(h, h->bytes);
#else
  (void)h;
#endif
}

// Bump allocation for one thread while open; afterwards only released.
// refs counts live blocks, plus a bias while the arena is open so that
// releases during the build never reach zero; Close adds the count of
// handed-out blocks.
template <class Source>
struct Arena {
  static constexpr std::int64_t kOpenBias = std::int64_t{1} << 62;
  static constexpr std::size_t kMaxBlock = 4096;  // larger blocks go to the heap
  // The first blocks come from the heap: a small tree, perhaps kept long, is
  // not worth a chunk.
  static constexpr int kHeapFirst = 32;

  int heapLeft = kHeapFirst;
  std::atomic<std::int64_t> refs{kOpenBias};
  std::int64_t handedOut = 0;
  char* cur = nullptr;
  char* end = nullptr;
  Chunk* chunks = nullptr;
  Source source;

  void* Take(std::size_t bytes) {
    if (static_cast<std::size_t>(end - cur) < bytes) Grow(bytes);
    void* p = cur;
    cur += bytes;
    ++handedOut;
    return p;
  }
  void Grow(std::size_t bytes) {
    const std::size_t n = source.ChunkBytes(bytes);
    Chunk* c = Source::TakePooled(n);
    if (c == nullptr) c = static_cast<Chunk*>(std::malloc(n));
    if (c == nullptr) throw std::bad_alloc();
    c->next = chunks;
    c->bytes = n;
    chunks = c;
    cur = reinterpret_cast<char*>(c + 1);
    end = reinterpret_cast<char*>(c) + n;
    QUARN_POISON(cur, static_cast<std::size_t>(end - cur));
  }
  void Drop(std::int64_t n) {
    if (refs.fetch_sub(n, std::memory_order_acq_rel) == n) Destroy();
  }
  // The owner is done: live blocks are what was handed out less what was
  // released.
  void Close() { Drop(kOpenBias - handedOut); }
  void Destroy() {
    for (Chunk* c = chunks; c != nullptr;) {
      Chunk* next = c->next;
      QUARN_POISON(c + 1, c->bytes - sizeof(Chunk));
      if (!Source::GivePooled(c)) {
        QUARN_UNPOISON(c, c->bytes);
        std::free(c);
      }
      c = next;
    }
    delete this;
  }
};

// The rest of Allocate: the heap, or a new chunk. Out of line, so that the
// common bump keeps to a few registers.
template <class A>
[[gnu::noinline]] void* AllocateSlow(A* a, std::size_t total) {
  if (a != nullptr && a->heapLeft > 0) {
    --a->heapLeft;
    a = nullptr;
  }
  BlockHeader* h;
  if (a != nullptr && total <= A::kMaxBlock) {
    h = static_cast<BlockHeader*>(a->Take(total));
    QUARN_UNPOISON(h, total);
  } else {
    a = nullptr;
    h = static_cast<BlockHeader*>(std::malloc(total));
    if (h == nullptr) throw std::bad_alloc();
  }
  h->arena = a;
  SetBlockBytes(h, total);
  return h + 1;
}

// A block from the open arena (null: none), or from the heap while the
// arena's first blocks are taken or when the block is large.
template <class A>
inline void* Allocate(A* open, std::size_t bytes) {
  const std::size_t total = (bytes + sizeof(BlockHeader) + 7) & ~std::size_t{7};
  if (open != nullptr && open->heapLeft <= 0 && total <= A::kMaxBlock &&
      static_cast<std::size_t>(open->end - open->cur) >= total) {
    auto* h = reinterpret_cast<BlockHeader*>(open->cur);
    open->cur += total;
    ++open->handedOut;
    QUARN_UNPOISON(h, total);
    h->arena = open;
    SetBlockBytes(h, total);
    return h + 1;
  }
  return AllocateSlow(open, total);
}

template <class A>
[[gnu::noinline]] void Deallocate(void* p) noexcept {
  if (p == nullptr) return;
  BlockHeader* h = static_cast<BlockHeader*>(p) - 1;
  auto* a = static_cast<A*>(h->arena);
  if (a == nullptr) {
    std::free(h);
    return;
  }
  PoisonBlock(h);
  a->Drop(1);
}

}  // namespace quarn::data::bump
