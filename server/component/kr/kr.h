// Facts of the managed server about VMs: which VM is this appliance (proved
// from inside through a guest property), the removal of the guest settings
// that carry passwords, and the wait until a new appliance reports itself
// configured.
//
//   auto me = kr::FindVirtualMachine(ctx, conn);           // empty UUID: not found
//   auto st = kr::RemoveSensitiveConfig(ctx, conn, target);
//   auto [addr, err] = kr::WaitConfigured(ctx, 0, conn, target, address);
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "kaltolib/object/common.h"
#include "server/component/network/config/interface.h"
#include "server/component/vm/config/config.h"
#include "server/errorx/errorx.h"

namespace zelc::component::kr {

using vm::config::Connection;
using vm::config::Reference;

const errorx::ErrorKind& ErrWaitConfigured();
const errorx::ErrorKind& ErrCanceled();
const errorx::ErrorKind& ErrTimeout();
const errorx::ErrorKind& ErrUnreachable();
const errorx::ErrorKind& ErrRemoveSensitiveConfig();

inline constexpr std::string_view kProbePrefix = "guestinfo.pqy.zor.currentKorvaneVM.";
inline constexpr std::string_view kProbeValue = "zor-probe";

// This appliance's VM, or an empty reference.
Result<Reference> FindVirtualMachine(const Context& ctx, const Connection& conn);
Result<std::optional<kalto::object::VirtualMachine>> FindVirtualMachineZyvo(const Context& ctx,
                                                                            const kalto::zyvo25::ClientPtr& c);
// The UUID with bytes 0-3, 4-5 and 6-7 reversed, lower case; "" for no UUID.
std::string SwitchBiosUuidEndianness(std::string_view uuid);
// Clears the root and directory passwords handed to a new appliance.
Status RemoveSensitiveConfig(const Context& ctx, const Connection& conn, const Reference& ref);

// Waits until the appliance's management interface reports "CONFIGURED";
// the address with the learnt IP, or the given address and the error.
std::pair<network::config::Address, Status> WaitConfigured(const Context& ctx, int port, const Connection& conn,
                                                           const Reference& ref, network::config::Address address);
// The extensions registered with the server, as it lists them; a server
// without extension manager is an error.
Result<std::vector<kalto::types::Extension>> GetRegisteredExtensions(const Context& ctx, const Connection& conn);
// The certificate the VM's management interface serves, read inside it.
Result<std::string> GetWelviServingCertViaGuestOps(const Context& ctx, const Connection& conn, const Reference& ref,
                                                   int port);

}  // namespace zelc::component::kr
