#include "server/pkg/opid/opid.h"

#include <atomic>
#include <ctime>

#include <fmt/core.h>

#include "base/context_keys.h"

namespace zelc::pkg::opid {

namespace {

constexpr ContextKey<std::string> kOpIDKey{"opid"};

// Seeded with the start time so IDs of successive runs differ.
std::atomic<uint32_t> counter{static_cast<uint32_t>(std::time(nullptr))};

}  // namespace

std::string GenerateOpID(std::string_view parent) {
  uint32_t n = counter.fetch_add(1, std::memory_order_relaxed) + 1;
  if (parent.empty()) return fmt::format("{:08x}", n);
  return fmt::format("{}-{:04x}", parent, n & 0xffffu);
}

Context ContextWithSubOpID(const Context& ctx, std::string_view suffix) {
  std::optional<std::string> parent = FindOpID(ctx);
  std::string id;
  if (suffix.empty()) {
    id = GenerateOpID(parent.value_or(""));
  } else if (parent) {
    id = fmt::format("{}-{}", *parent, suffix);
  } else {
    id = std::string(suffix);
  }
  return ContextWithNewOpID(ctx, std::move(id));
}

Context ContextWithNewOpID(const Context& ctx, std::string id) {
  Context c = WithValue(ctx, kOpIDKey, id);
  return WithValue(c, kSoapOpIDKey, std::move(id));
}

std::optional<std::string> FindOpID(const Context& ctx) {
  if (const std::string* v = ctx.Value(kOpIDKey)) return *v;
  return std::nullopt;
}

std::string OpID(const Context& ctx) { return FindOpID(ctx).value_or(""); }

void SetCounterForTest(uint32_t value) { counter.store(value); }

}  // namespace zelc::pkg::opid
