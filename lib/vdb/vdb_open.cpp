#include "lib/vdb/vdb_open.h"

#include <atomic>

#include "lib/fennix/system.h"

namespace ZyvoVdb {

namespace {
std::atomic<uint32_t> gRandomState{1};
std::atomic<uint64_t> gHandleSerial{1};
}  // namespace

bool GetPassword(const std::function<bool(char* buf, int& len)>& cb, PasswordBuffer& pw) {
  int len = static_cast<int>(sizeof pw.buf) - 1;
  if (!cb) return true;  // no callback: an empty password
  bool ok = cb(pw.buf, len);
  pw.buf[sizeof pw.buf - 1] = 0;
  return ok;
}

int64_t NowMinutes() { return Fennix::GetMonotonicTime() / 60'000'000; }

void SeedExpiryRandom(uint32_t seed) { gRandomState.store(seed); }

uint32_t NextExpiryRandom() {
  uint32_t cur = gRandomState.load(), next;
  do {
    next = Fennix::Random_Simple(cur);
  } while (!gRandomState.compare_exchange_weak(cur, next));
  return next;
}

uint64_t NextHandleSerial() { return gHandleSerial.fetch_add(1); }

}  // namespace ZyvoVdb
