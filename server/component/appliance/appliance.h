// Single-step operating-system operations of one appliance: the system
// clock, power off, the process's own proxy exclusions, waiting until
// another host stops accepting TCP connections, and the guest tools'
// network information refresh.
//
//   if (!appliance::WaitHostUnreachable(ctx, oldAddress, 0, 600)) ... // still up
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/result.h"

namespace zelc::component::appliance {

// Milliseconds since 1970-01-01T00:00:00 UTC.
int64_t GetTime();
// Sets the system clock (UTC) to the given time value.
Status SetTime(const Context& ctx, int64_t millis);

// Powers the appliance off; returns once the command has returned.
Status Shutdown(const Context& ctx);

// The process's proxy exclusion list (empty when unset).
std::string GetProcessNO_PROXY(const Context& ctx);
// Replaces it and makes the service's HTTP clients use it.
Status SetProcessNO_PROXY(const Context& ctx, const std::string& value);

// Probes host:port (port <= 0: 22) every 250 ms after the previous probe
// until a connection fails. timeoutSeconds <= 0: no limit. False when the
// host still accepted connections at the time-out or the context ended.
bool WaitHostUnreachable(const Context& ctx, const std::string& host, int port, int64_t timeoutSeconds);

// Asks the guest tools to refresh the network information of the VM.
Status UpdateGuestInfo(const Context& ctx);

namespace internal {
inline constexpr const char* kReachable = "reachable";
inline constexpr const char* kUnreachable = "unreachable";
// "host:port", with an IPv6 host in square brackets; port <= 0 is 22.
std::string address(const std::string& host, int port);
// The date text handed to the date tool: "YYYY-MM-DD hh:mm:ss[.fff]".
Result<std::string> formatTime(int64_t millis);
// One probe of addr: kReachable or kUnreachable.
const char* connect(const Context& ctx, const std::string& addr);
bool checkReachable(const Context& ctx, const std::string& addr, const char* wanted, int64_t timeoutSeconds);
}  // namespace internal

}  // namespace zelc::component::appliance
