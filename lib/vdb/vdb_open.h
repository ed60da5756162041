// What opening an ODBC connection needs, shared by Vdb (its probe of the
// database kind) and its pooled connections. Includes no other vdb header, so
// that both vdb.cpp and the pooled connection's file can include it.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>

namespace ZyvoVdb {

// Zeroes the password buffer however the scope is left.
struct PasswordBuffer {
  char buf[256];
  PasswordBuffer() { std::memset(buf, 0, sizeof buf); }
  ~PasswordBuffer() {
    volatile char* p = buf;
    for (size_t i = 0; i < sizeof buf; ++i) p[i] = 0;
  }
};

// Fills pw through the callback (Vdb::PasswordCallback); no callback is an
// empty password.
bool GetPassword(const std::function<bool(char* buf, int& len)>& cb, PasswordBuffer& pw);

int64_t NowMinutes();

// The shared state from which connections draw their expiry spread.
void SeedExpiryRandom(uint32_t seed);
uint32_t NextExpiryRandom();

// A new serial for each connection handle opened.
uint64_t NextHandleSerial();

}  // namespace ZyvoVdb
