// The kernel's runtime network state through "/usr/sbin/ip": links and
// addresses changed, the runtime interface list read from the tool's JSON
// ("all" first, then the "eth" interfaces), and a bounded verification
// that a desired list has come up, restarting the interfaces that lag.
//
//   auto list = iproute2::GetInterfaces(ctx);
//   Status s = iproute2::VerifyInterfaces(ctx, desired, {{25, 200ms}, {40, 250ms}});
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "server/component/network/config/interface.h"

namespace zelc::component::network::internal::iproute2 {

using config::Interface;

inline constexpr std::string_view kIP = "/usr/sbin/ip";
inline constexpr ErrorKind ErrVerifyTimeout{"VerifyInterfaces: timeout"};
// Output of the show command beyond this is refused.
inline constexpr size_t kMaxShowOutput = 16 << 20;

struct VerifyIteration {
  int Repeat = 0;
  std::chrono::milliseconds Wait{0};
};

Status IPLinkUp(const Context& ctx, std::string_view name);
Status IPLinkDown(const Context& ctx, std::string_view name);
Status IPLinkSetAddress(const Context& ctx, std::string_view name, std::string_view mac);
Result<std::string> IPAddressShow(const Context& ctx);
Status IPAddressFlush(const Context& ctx, std::string_view name);
Status IPAddressAdd(const Context& ctx, std::string_view name, const config::Address& a);
Status IPAddressDelete(const Context& ctx, std::string_view name, const config::Address& a);

Result<std::vector<Interface>> GetInterfaces(const Context& ctx);
// Fails while any managed "eth" entry is not in place when the iterations
// are used up, naming the pending ones.
Status VerifyInterfaces(const Context& ctx, const std::vector<Interface>& desired,
                        const std::vector<VerifyIteration>& iterations);

// Exposed for tests.
Result<std::vector<Interface>> parseAddressShow0(const Context& ctx, std::string_view output);
void updateAddressType(config::Address* a);
bool verifyInterface(const Interface& desired, const Interface& runtime);

}  // namespace zelc::component::network::internal::iproute2
